#pragma once
// Which endpoint the next connection attempt goes to and how long to wait
// before it: a doubling back-off, the walk over the endpoint list, and the
// redirect protocol, a five-state machine driven by connection results and by
// the cloud's ESTABLISHED and REDIRECT answers. The protocol keeps the CloudId
// of the last established endpoint in the settings store (CI) and fills the
// redirect fields of the connect message.
//
// These objects have no thread of their own; the cloud link calls them from
// its connecting thread. Only the fallback permission is written elsewhere.

#include <atomic>

#include "cloud/link/comms_clock.h"
#include "cloud/link/comms_configurations.h"
#include "cloud/link/comms_timings.h"
#include "cloud/link/link_settings.h"

struct BACKOFF_PARAMETERS {
    LONG64 InitialTimeout; // negative
    LONG64 MaximumTimeout; // negative, at least as long as the initial one
    ULONG BackoffPolicy;   // 0 doubling, 1 constant
};

// The connection back-off of the timings.
inline constexpr BACKOFF_PARAMETERS ConnectBackoffParameters(const CommsTimings &timings)
{
    return {timings.ConnectInitialTimeout, timings.ConnectMaximumTimeout, timings.ConnectBackoffPolicy};
}

class BackoffTimeCalculator {
public:
    BackoffTimeCalculator() noexcept = default;
    virtual ~BackoffTimeCalculator() = default;

    NTSTATUS Initialize(const BACKOFF_PARAMETERS &parameters);
    // The next wait: the initial one once, then doubling up to the maximum.
    LONG64 GetNextTimeout();
    // Starts over; gives the initial wait.
    LONG64 Reset();
    LONG64 GetCurrentTimeout() const { return m_Current; }

private:
    LONG64 m_InitialTimeout = 0;
    LONG64 m_MaximumTimeout = 0;
    ULONG m_BackoffPolicy = 0;
    LONG64 m_Current = 0;
    BOOLEAN m_First = TRUE;
};

// Walks the endpoint list: every endpoint once without waiting, then the
// back-off wait before the next round.
class EndpointSelector {
public:
    EndpointSelector(CommsConfigurations *configurations, BackoffTimeCalculator *backoff) noexcept
        : m_Configurations(configurations), m_Backoff(backoff)
    {
    }

    NTSTATUS InitializeWithRandomEndpoint();
    NTSTATUS InitializeWithNextEndpoint();
    NTSTATUS InitializeWithSpecificEndpoint(USHORT cloudId);
    NTSTATUS NextEndpoint(LONG64 *wait);

    ULONG64 GetEndpointsRemainingBeforeTimeout() const { return m_EndpointsRemainingBeforeTimeout; }

private:
    CommsConfigurations *m_Configurations;
    BackoffTimeCalculator *m_Backoff;
    ULONG64 m_EndpointsRemainingBeforeTimeout = 0;
};

enum RedirectState : UCHAR {
    RedirectStateEndpointUnknown = 0,
    RedirectStateRedirected = 1,
    RedirectStateRedirectFailing = 2,
    RedirectStateEndpointKnown = 3,
    RedirectStateEndpointFallback = 4,
};

enum RedirectEvent : ULONG {
    MessageEstablished = 0,
    MessageRedirect = 1,
    ConnectFailed = 2,
    ProtocolInitialized = 3,
    EndpointTimeout = 4,
};

struct REDIRECT_HISTORY_ENTRY {
    UCHAR FromState;
    UCHAR ToState;
    ULONG Event;
};

inline constexpr ULONG REDIRECT_HISTORY_SIZE = 32;
inline constexpr ULONG REDIRECT_TOKEN_SIZE = 16;
inline constexpr UCHAR REDIRECT_REASON_MAX = 4;
inline constexpr ULONG64 REDIRECT_DEFAULT_FALLBACK_SECONDS = 1800;
inline constexpr ULONG REDIRECT_MAX_FAILED_ATTEMPTS = 3; // at a redirect target, before trying all again

// CLOUDPROTO_REDIRECT (big-endian): header {8F 08, version, total length},
// token at 8, target CloudId at 24, and in version 2 the reason at 26.
inline constexpr ULONG REDIRECT_MESSAGE_V1_SIZE = 26;
inline constexpr ULONG REDIRECT_MESSAGE_V2_SIZE = 32;
inline constexpr ULONG REDIRECT_MESSAGE_TOKEN = 8;
inline constexpr ULONG REDIRECT_MESSAGE_CLOUD_ID = 24;
inline constexpr ULONG REDIRECT_MESSAGE_REASON = 26;

// The redirect fields of the 111-byte connect message.
inline constexpr ULONG CONNECT_MESSAGE_SIZE = 111;
inline constexpr ULONG CONNECT_REDIRECT_TOKEN = 80;   // 16 bytes
inline constexpr ULONG CONNECT_REDIRECT_REASON = 96;  // top byte of the capability word
inline constexpr ULONG CONNECT_CLOUD_ID = 100;        // u16
inline constexpr ULONG CONNECT_FAILED_ATTEMPTS = 102; // u32
inline constexpr ULONG CONNECT_REDIRECT_STATE = 106;  // u8

class RedirectProtocol {
public:
    // Null settings are the settings store's, a null clock the raw monotonic one.
    RedirectProtocol(CommsConfigurations *configurations, BackoffTimeCalculator *backoff, EndpointSelector *selector,
                     ICloudLinkSettings *settings = nullptr, ICommsClock *clock = nullptr) noexcept;

    // From CI (when it names an endpoint) to EndpointKnown, else a random start.
    NTSTATUS InitializeRedirectProtocol();
    // After a failed attempt (a negative status) or a redirect
    // (STATUS_CLOUD_REDIRECTED): chooses the next endpoint and the wait.
    void HandleConnectResult(NTSTATUS status, LONG64 *wait);
    NTSTATUS HandleMessageEstablished();
    // A CLOUDPROTO_REDIRECT frame of length bytes (header included).
    // STATUS_CLOUD_REDIRECTED when accepted.
    NTSTATUS HandleRedirectMessage(const UCHAR *message, ULONG length);
    // Writes bytes 80..95, 96 (the reason), 100..101, 102..105 and 106 of the
    // connect message; the caller builds the rest.
    NTSTATUS FillConnectRedirectFields(UCHAR *connect, ULONG length);

    ULONG GetFailedAttemptCount() const { return m_FailedAttempts; }
    void ClearFailedAttemptCount() { m_FailedAttempts = 0; }
    // Whether an established session asked for a restart; clears the request.
    BOOLEAN ReadAndClearRestartRequest() { return m_RestartRequest.exchange(FALSE); }
    void SetFallbackPermission(BOOLEAN permitted) { m_FallbackPermitted.store(permitted ? TRUE : FALSE); }
    bool IsFallbackPermitted() const { return m_FallbackPermitted.load() != FALSE; }

    RedirectState GetState() const { return static_cast<RedirectState>(m_State); }
    ULONG64 GetFallbackThreshold() const { return m_FallbackThreshold; }
    bool IsFallbackTimerRunning() const { return m_FallbackTimerRunning != 0; }
    const UCHAR *GetRedirectToken() const { return m_RedirectToken; }
    UCHAR GetRedirectReason() const { return m_RedirectReason; }
    // The history ring and the index its next entry goes to.
    const REDIRECT_HISTORY_ENTRY *GetHistory() const { return m_History; }
    ULONG GetHistoryNext() const { return m_HistoryNext; }

    // Whether the known endpoint has failed for the fallback threshold; the
    // local-network failures neither count nor start the timer.
    bool IsFallbackTimeElapsed(NTSTATUS status);

private:
    void Transition(RedirectState to, RedirectEvent event);
    NTSTATUS ReadStoredCloudId(ULONG *cloudId);
    NTSTATUS WriteStoredCloudId(USHORT cloudId);
    NTSTATUS PerformRedirect(const UCHAR *message, USHORT cloudId, bool withReason, UCHAR reason);
    void StopFallbackTimer() { m_FallbackTimerRunning = FALSE; }

    CommsConfigurations *m_Configurations;
    BackoffTimeCalculator *m_Backoff;
    EndpointSelector *m_Selector;
    ICloudLinkSettings *m_Settings;
    ICommsClock *m_Clock;

    UCHAR m_State = RedirectStateEndpointUnknown;
    UCHAR m_RedirectToken[REDIRECT_TOKEN_SIZE]{};
    UCHAR m_RedirectReason = 0;
    REDIRECT_HISTORY_ENTRY m_History[REDIRECT_HISTORY_SIZE]{};
    ULONG m_HistoryNext = 0;
    std::atomic<BOOLEAN> m_FallbackPermitted{FALSE};
    BOOLEAN m_FallbackTimerRunning = FALSE;
    LONG64 m_FallbackStart = 0;
    ULONG64 m_FallbackThreshold = REDIRECT_DEFAULT_FALLBACK_SECONDS;
    // Read by the link's other threads without its lock.
    std::atomic<ULONG> m_FailedAttempts{0};
    std::atomic<BOOLEAN> m_RestartRequest{FALSE};
};
