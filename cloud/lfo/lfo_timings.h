#pragma once
// The large-file transfers' time constants, in one place: the download
// actor's and the upload actor's. Objects copy them when they are
// constructed; the product only ever uses the defaults and nothing (no
// environment variable, file or setting) changes them. Other values appear
// only in tests, through Scaled().

#include "runtime/base/types.h"

// 100-ns units, like the link's; waits passed to sockets are negative
// (relative).
inline constexpr LONG64 LFO_UNITS_PER_SECOND = 10000000;
inline constexpr LONG64 LFO_UNITS_PER_MS = 10000;

struct LfoTimings {
    // ---- Downloads
    // The download connection is closed this long after its last use.
    ULONG DownloadIdleMs = 20000;
    // Each wait for response bytes, and the request's send.
    LONG64 DownloadReceiveTimeout = -30 * LFO_UNITS_PER_SECOND;
    LONG64 DownloadSendTimeout = -30 * LFO_UNITS_PER_SECOND;
    // Pause after failed attempt n (of five) is n times this.
    ULONG DownloadAttemptPauseMs = 1000;

    // ---- Uploads
    // An answer of the cloud is due this long after a request or payload,
    // plus a jitter drawn from [0, ResponseJitter) above ResponseJitterBase.
    LONG64 UploadResponseDeadline = 60 * LFO_UNITS_PER_SECOND;
    LONG64 UploadResponseJitterBase = 1 * LFO_UNITS_PER_SECOND;
    LONG64 UploadResponseJitter = 5 * LFO_UNITS_PER_SECOND;
    // An idle connection (no active uploads) is closed after this, with the
    // same 1-6 s jitter.
    LONG64 UploadIdleWait = 300 * LFO_UNITS_PER_SECOND;
    // Reconnect back-off after a failed connect: doubling from the first
    // value up to the second; a connect that works starts it over.
    ULONG UploadBackoffInitialMs = 10000;
    ULONG UploadBackoffMaximumMs = 120000;
    // Wait after a protocol or wait error before the next connection.
    ULONG UploadErrorWaitMs = 10000;
    // Added to a pending reconnect wait on every close: [base, base + span).
    ULONG UploadCloseJitterBaseMs = 1000;
    ULONG UploadCloseJitterSpanMs = 5000;
    // Sends, and each wait for the hello's answer.
    LONG64 UploadSendTimeout = -30 * LFO_UNITS_PER_SECOND;
    LONG64 UploadHelloTimeout = -30 * LFO_UNITS_PER_SECOND;

    // Every interval divided by the factor (at least 1 ms where in ms).
    constexpr LfoTimings Scaled(LONG64 divisor) const
    {
        auto ms = [divisor](ULONG v) -> ULONG {
            LONG64 s = static_cast<LONG64>(v) / divisor;
            return static_cast<ULONG>(s < 1 ? 1 : s);
        };
        LfoTimings t = *this;
        t.DownloadIdleMs = ms(DownloadIdleMs);
        t.DownloadReceiveTimeout = DownloadReceiveTimeout / divisor;
        t.DownloadSendTimeout = DownloadSendTimeout / divisor;
        t.DownloadAttemptPauseMs = ms(DownloadAttemptPauseMs);
        t.UploadResponseDeadline = UploadResponseDeadline / divisor;
        t.UploadResponseJitterBase = UploadResponseJitterBase / divisor;
        t.UploadResponseJitter = UploadResponseJitter / divisor;
        t.UploadIdleWait = UploadIdleWait / divisor;
        t.UploadBackoffInitialMs = ms(UploadBackoffInitialMs);
        t.UploadBackoffMaximumMs = ms(UploadBackoffMaximumMs);
        t.UploadErrorWaitMs = ms(UploadErrorWaitMs);
        t.UploadCloseJitterBaseMs = ms(UploadCloseJitterBaseMs);
        t.UploadCloseJitterSpanMs = ms(UploadCloseJitterSpanMs);
        t.UploadSendTimeout = UploadSendTimeout / divisor;
        t.UploadHelloTimeout = UploadHelloTimeout / divisor;
        return t;
    }
};

inline constexpr LfoTimings kLfoTimings{};

// The defaults, checked where they are defined.
static_assert(kLfoTimings.DownloadIdleMs == 20000);
static_assert(kLfoTimings.DownloadReceiveTimeout == -300000000);
static_assert(kLfoTimings.UploadResponseDeadline + kLfoTimings.UploadResponseJitterBase == 61 * LFO_UNITS_PER_SECOND);
static_assert(kLfoTimings.UploadBackoffInitialMs == 10000 && kLfoTimings.UploadBackoffMaximumMs == 120000);
static_assert(kLfoTimings.Scaled(100).DownloadIdleMs == 200);
