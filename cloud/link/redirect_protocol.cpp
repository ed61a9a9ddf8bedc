// Connection back-off, endpoint walk and the redirect protocol.

#define QV_TRACE_FACILITY 4

#include "cloud/link/redirect_protocol.h"

#include <climits>
#include <cstring>

#include "cloud/link/operator_message.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"
#include "sensor/stores/settings_store.h"

namespace {

USHORT ReadBe16(const UCHAR *at) { return static_cast<USHORT>(at[0] << 8 | at[1]); }

ULONG ReadBe32(const UCHAR *at)
{
    return static_cast<ULONG>(at[0]) << 24 | static_cast<ULONG>(at[1]) << 16 | static_cast<ULONG>(at[2]) << 8 | at[3];
}

void WriteBe16(UCHAR *at, USHORT value)
{
    at[0] = static_cast<UCHAR>(value >> 8);
    at[1] = static_cast<UCHAR>(value);
}

void WriteBe32(UCHAR *at, ULONG value)
{
    at[0] = static_cast<UCHAR>(value >> 24);
    at[1] = static_cast<UCHAR>(value >> 16);
    at[2] = static_cast<UCHAR>(value >> 8);
    at[3] = static_cast<UCHAR>(value);
}

// Address and reachability failures of the local network: they say nothing
// about the endpoint, so they never count towards falling back.
constexpr NTSTATUS kLocalNetworkFailures[] = {
    STATUS_CONFLICTING_ADDRESSES,  STATUS_NETWORK_ACCESS_DENIED,      STATUS_NOINTERFACE,
    STATUS_ADDRESS_ALREADY_EXISTS, STATUS_ADDRESS_ALREADY_ASSOCIATED, STATUS_ADDRESS_NOT_ASSOCIATED,
    STATUS_CONNECTION_INVALID,     STATUS_NETWORK_UNREACHABLE,        STATUS_HOST_UNREACHABLE,
    STATUS_PROTOCOL_UNREACHABLE,   STATUS_PORT_UNREACHABLE,           STATUS_REQUEST_ABORTED,
};

// The CloudId of the active endpoint.
NTSTATUS GetActiveCloudId(CommsConfigurations *configurations, USHORT *cloudId)
{
    RefHolder<CloudEndpointConfig> entry;
    const NTSTATUS status = configurations->GetActiveConfig(entry.put());
    if (NT_SUCCESS(status)) {
        *cloudId = entry->GetCloudId();
    }
    return status;
}

} // namespace

// ---- BackoffTimeCalculator ------------------------------------------------------

NTSTATUS BackoffTimeCalculator::Initialize(const BACKOFF_PARAMETERS &parameters)
{
    const LONG64 initial = parameters.InitialTimeout;
    const LONG64 maximum = parameters.MaximumTimeout;
    if (initial >= 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitialTimeout must be negative (relative timeout), got %lld",
                 static_cast<long long>(initial));
        return STATUS_INVALID_PARAMETER;
    }
    if (maximum >= 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MaximumTimeout must be negative (relative timeout), got %lld",
                 static_cast<long long>(maximum));
        return STATUS_INVALID_PARAMETER;
    }
    if (maximum > initial) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MaximumTimeout (%lld) must be <= InitialTimeout (%lld)",
                 static_cast<long long>(maximum), static_cast<long long>(initial));
        return STATUS_INVALID_PARAMETER;
    }
    if (parameters.BackoffPolicy > 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid BackoffPolicy (%d)", static_cast<int>(parameters.BackoffPolicy));
        return STATUS_INVALID_PARAMETER;
    }
    m_InitialTimeout = initial;
    m_MaximumTimeout = maximum;
    m_BackoffPolicy = parameters.BackoffPolicy;
    m_Current = initial;
    m_First = TRUE;
    return STATUS_SUCCESS;
}

LONG64 BackoffTimeCalculator::GetNextTimeout()
{
    if (m_First) {
        m_First = FALSE;
        return m_Current;
    }
    if (m_BackoffPolicy == 1) {
        m_Current = m_InitialTimeout > m_MaximumTimeout ? m_InitialTimeout : m_MaximumTimeout;
        return m_Current;
    }
    if (m_Current == 0) {
        m_Current = m_MaximumTimeout >= 0 ? m_MaximumTimeout : 0;
    } else if (m_Current < LLONG_MIN / 2 || m_Current > LLONG_MAX / 2) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Connect backoff multiplication overflow, using maximum limit");
        m_Current = m_MaximumTimeout;
    } else {
        const LONG64 doubled = 2 * m_Current;
        m_Current = doubled > m_MaximumTimeout ? doubled : m_MaximumTimeout;
    }
    return m_Current;
}

LONG64 BackoffTimeCalculator::Reset()
{
    m_Current = m_InitialTimeout;
    m_First = TRUE;
    return m_InitialTimeout;
}

// ---- EndpointSelector -----------------------------------------------------------

NTSTATUS EndpointSelector::InitializeWithRandomEndpoint()
{
    m_EndpointsRemainingBeforeTimeout = m_Configurations->GetCount();
    if (m_EndpointsRemainingBeforeTimeout == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeWithRandomEndpoint failed: No cloud endpoints available");
        return STATUS_INTERNAL_ERROR;
    }
    const NTSTATUS status = m_Configurations->SetRandomConfigAsActive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetRandomConfigAsActive failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EndpointSelector::InitializeWithNextEndpoint()
{
    m_EndpointsRemainingBeforeTimeout = m_Configurations->GetCount();
    if (m_EndpointsRemainingBeforeTimeout == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeWithNextEndpoint failed: No cloud endpoints available");
        return STATUS_INTERNAL_ERROR;
    }
    const NTSTATUS status = m_Configurations->SetNextConfigAsActive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetNextConfigAsActive failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EndpointSelector::InitializeWithSpecificEndpoint(USHORT cloudId)
{
    m_EndpointsRemainingBeforeTimeout = m_Configurations->GetCount();
    if (m_EndpointsRemainingBeforeTimeout == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeWithSpecificEndpoint failed: No cloud endpoints available");
        return STATUS_INTERNAL_ERROR;
    }
    const NTSTATUS status = m_Configurations->SetActiveConfig(cloudId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SetActiveConfig failed for CloudId %hu: %!STATUS!", cloudId, status);
    }
    return status;
}

NTSTATUS EndpointSelector::NextEndpoint(LONG64 *wait)
{
    if (wait == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter ConnectTimeout %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (m_EndpointsRemainingBeforeTimeout == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_EndpointsRemainingBeforeTimeout must be configured properly %!STATUS!",
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 before = m_EndpointsRemainingBeforeTimeout--;
    NTSTATUS status;
    if (before == 1) {
        // A full round has failed: start the next one after the back-off.
        m_EndpointsRemainingBeforeTimeout = m_Configurations->GetCount();
        status = m_Configurations->SetNextConfigAsActive();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetNextConfigAsActive failed after reset: %!STATUS!", status);
        }
        *wait = m_Backoff->GetNextTimeout();
    } else {
        status = m_Configurations->SetNextConfigAsActive();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetNextConfigAsActive failed: %!STATUS!", status);
        }
        *wait = 0;
    }
    return status;
}

// ---- RedirectProtocol -----------------------------------------------------------

RedirectProtocol::RedirectProtocol(CommsConfigurations *configurations, BackoffTimeCalculator *backoff,
                                   EndpointSelector *selector, ICloudLinkSettings *settings,
                                   ICommsClock *clock) noexcept
    : m_Configurations(configurations), m_Backoff(backoff), m_Selector(selector),
      m_Settings(settings != nullptr ? settings : GetSimpleStoreLinkSettings()),
      m_Clock(clock != nullptr ? clock : QvGetRawMonotonicCommsClock())
{
}

void RedirectProtocol::Transition(RedirectState to, RedirectEvent event)
{
    const UCHAR from = m_State;
    m_History[m_HistoryNext] = REDIRECT_HISTORY_ENTRY{from, static_cast<UCHAR>(to), static_cast<ULONG>(event)};
    m_HistoryNext = (m_HistoryNext + 1) % REDIRECT_HISTORY_SIZE;
    CloudLinkOperatorMessage(
        TRACE_LEVEL_INFORMATION, "Redirect Protocol current state:%lu ==> next state:%lu event: %lu",
        static_cast<unsigned long>(from), static_cast<unsigned long>(to), static_cast<unsigned long>(event));
    m_State = static_cast<UCHAR>(to);
}

NTSTATUS RedirectProtocol::ReadStoredCloudId(ULONG *cloudId)
{
    ULONG value = 0;
    ULONG length = sizeof(value);
    NTSTATUS status = m_Settings->Read(&SettingsKey::CloudId, &value, &length);
    if (NT_SUCCESS(status) && length != sizeof(value)) {
        status = STATUS_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        *cloudId = value;
    }
    return status;
}

NTSTATUS RedirectProtocol::WriteStoredCloudId(USHORT cloudId)
{
    const ULONG value = cloudId;
    return m_Settings->Write(&SettingsKey::CloudId, &value, sizeof(value));
}

NTSTATUS RedirectProtocol::InitializeRedirectProtocol()
{
    ULONG64 threshold = 0;
    ULONG length = sizeof(threshold);
    NTSTATUS status = m_Settings->Read(&SettingsKey::CloudSelectionTimeLimit, &threshold, &length);
    if (NT_SUCCESS(status) && length == sizeof(threshold)) {
        m_FallbackThreshold = threshold;
    } else {
        if (status != STATUS_NOT_FOUND) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Cannot read CUTM (%!STATUS!), falling back after %llu s", status,
                     static_cast<unsigned long long>(REDIRECT_DEFAULT_FALLBACK_SECONDS));
        }
        m_FallbackThreshold = REDIRECT_DEFAULT_FALLBACK_SECONDS;
    }

    ULONG stored = 0;
    if (NT_SUCCESS(ReadStoredCloudId(&stored))) {
        // A stored value beyond 16 bits cannot name an endpoint.
        status = stored <= 0xFFFF ? m_Configurations->SetActiveConfig(static_cast<USHORT>(stored))
                                  : STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status)) {
            Transition(RedirectStateEndpointKnown, ProtocolInitialized);
            return STATUS_SUCCESS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to configure CloudId:%lu as active: %!STATUS!",
                 static_cast<unsigned long>(stored), status);
        status = m_Settings->Delete(&SettingsKey::CloudId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete CloudId:%lu from simple store: %!STATUS!",
                     static_cast<unsigned long>(stored), status);
        }
    }

    status = m_Selector->InitializeWithRandomEndpoint();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to InitializeWithRandomEndpoint: %!STATUS!", status);
    }
    Transition(RedirectStateEndpointUnknown, ProtocolInitialized);
    return status;
}

bool RedirectProtocol::IsFallbackTimeElapsed(NTSTATUS status)
{
    for (NTSTATUS local : kLocalNetworkFailures) {
        if (status == local) {
            return false;
        }
    }
    const LONG64 now = m_Clock->Now();
    if (!m_FallbackTimerRunning) {
        m_FallbackTimerRunning = TRUE;
        m_FallbackStart = now;
    }
    const LONG64 elapsed = (now - m_FallbackStart) / COMMS_UNITS_PER_SECOND;
    return elapsed >= 0 && static_cast<ULONG64>(elapsed) >= m_FallbackThreshold;
}

void RedirectProtocol::HandleConnectResult(NTSTATUS status, LONG64 *wait)
{
    if (wait == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid parameter ConnectTimeout %!STATUS!", STATUS_INVALID_PARAMETER);
        return;
    }
    if (status == STATUS_CLOUD_REDIRECTED) {
        if (m_State == RedirectStateRedirected) {
            *wait = 0;
            m_FailedAttempts = 0;
            StopFallbackTimer();
        }
        return;
    }
    if (NT_SUCCESS(status)) {
        return;
    }

    m_FailedAttempts += 1;
    switch (m_State) {
    case RedirectStateEndpointUnknown:
        m_Selector->NextEndpoint(wait);
        break;
    case RedirectStateRedirected:
        Transition(RedirectStateRedirectFailing, ConnectFailed);
        *wait = m_Backoff->GetNextTimeout();
        break;
    case RedirectStateRedirectFailing:
        if (m_FailedAttempts > REDIRECT_MAX_FAILED_ATTEMPTS) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to connect to redirected cloud trying all available endpoints once again");
            ULONG stored = 0;
            Transition(NT_SUCCESS(ReadStoredCloudId(&stored)) ? RedirectStateEndpointFallback
                                                              : RedirectStateEndpointUnknown,
                       ConnectFailed);
            m_Selector->InitializeWithNextEndpoint();
        }
        *wait = m_Backoff->GetNextTimeout();
        break;
    case RedirectStateEndpointKnown:
        if (m_FallbackPermitted.load() && IsFallbackTimeElapsed(status)) {
            *wait = 0;
            m_Backoff->Reset();
            const NTSTATUS next = m_Selector->InitializeWithNextEndpoint();
            if (!NT_SUCCESS(next)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to InitializeWithNextEndpoint: %!STATUS!", next);
            }
            Transition(RedirectStateEndpointFallback, EndpointTimeout);
        } else {
            *wait = m_Backoff->GetNextTimeout();
        }
        break;
    case RedirectStateEndpointFallback:
        if (status == STATUS_REDIRECTED_TO_KNOWN_CLOUD) {
            Transition(RedirectStateEndpointKnown, MessageRedirect);
            *wait = m_Backoff->Reset();
            m_FailedAttempts = 0;
            StopFallbackTimer();
        } else {
            m_Selector->NextEndpoint(wait);
        }
        break;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid RedirectState: %lu", static_cast<unsigned long>(m_State));
        *wait = m_Backoff->GetNextTimeout();
        break;
    }
}

NTSTATUS RedirectProtocol::HandleMessageEstablished()
{
    USHORT current = 0;
    NTSTATUS status = GetActiveCloudId(m_Configurations, &current);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CloudId %!STATUS!", status);
        return status;
    }

    ULONG stored = 0;
    const NTSTATUS readStatus = ReadStoredCloudId(&stored);
    switch (m_State) {
    case RedirectStateEndpointKnown:
        if (NT_SUCCESS(readStatus) && stored == current) {
            StopFallbackTimer();
            return STATUS_SUCCESS;
        }
        if (NT_SUCCESS(readStatus)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Current (%u) and Persistent (%u) CloudIds aren't identical; saving",
                     static_cast<unsigned>(current), static_cast<unsigned>(stored));
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "CloudId should be properly configured in simple store %!STATUS!", readStatus);
        }
        // A store that cannot be written must not keep the session from
        // being used: the failure is logged and the endpoint stays known.
        status = WriteStoredCloudId(current);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to persist CloudId:%lu in simple store %!STATUS!",
                     static_cast<unsigned long>(current), status);
        }
        StopFallbackTimer();
        return STATUS_SUCCESS;
    case RedirectStateEndpointUnknown:
    case RedirectStateRedirected:
    case RedirectStateRedirectFailing:
    case RedirectStateEndpointFallback:
        status = WriteStoredCloudId(current);
        if (!NT_SUCCESS(status)) {
            // Restarting would only come back to the CloudId still stored.
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to persist CloudId:%lu in simple store %!STATUS!",
                     static_cast<unsigned long>(current), status);
        } else if (NT_SUCCESS(readStatus) && stored != current) {
            m_RestartRequest.store(TRUE);
        }
        Transition(RedirectStateEndpointKnown, MessageEstablished);
        StopFallbackTimer();
        return STATUS_SUCCESS;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid state:%lu to handle MessageEstablished",
                 static_cast<unsigned long>(m_State));
        return STATUS_LOCK_NOT_INITIALIZED;
    }
}

NTSTATUS RedirectProtocol::PerformRedirect(const UCHAR *message, USHORT cloudId, bool withReason, UCHAR reason)
{
    if (cloudId == 0) {
        CloudLinkOperatorMessage(TRACE_LEVEL_WARNING, "CID is decommissioned");
        return STATUS_CLOUD_DECOMMISSIONED;
    }
    memcpy(m_RedirectToken, message + REDIRECT_MESSAGE_TOKEN, REDIRECT_TOKEN_SIZE);
    if (withReason) {
        m_RedirectReason = reason;
    }
    const NTSTATUS status = m_Configurations->SetActiveConfig(cloudId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to SetActiveConfig: %hu", cloudId);
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Redirected to invalid Cloud Id : %hu", cloudId);
        return status;
    }
    if (withReason) {
        CloudLinkOperatorMessage(TRACE_LEVEL_WARNING, "Sensor is Redirected to CloudId:%hu RedirectReason:%u", cloudId,
                                 static_cast<unsigned>(reason));
    } else {
        CloudLinkOperatorMessage(TRACE_LEVEL_WARNING, "Sensor is Redirected to CloudId:%hu", cloudId);
    }
    Transition(RedirectStateRedirected, MessageRedirect);
    return STATUS_CLOUD_REDIRECTED;
}

NTSTATUS RedirectProtocol::HandleRedirectMessage(const UCHAR *message, ULONG length)
{
    if (message == nullptr || length < 8) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad size from cloud: %08x", static_cast<unsigned>(length));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const USHORT version = ReadBe16(message + 2);
    const ULONG total = ReadBe32(message + 4);
    if (version != 1 && version != 2) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad CLOUDPROTO_REDIRECT version from cloud: %08x",
                                 static_cast<unsigned>(version));
        return STATUS_INVALID_PARAMETER;
    }
    // The header's length must be the version's, and the bytes must be there.
    const ULONG expected = version == 1 ? REDIRECT_MESSAGE_V1_SIZE : REDIRECT_MESSAGE_V2_SIZE;
    if (total != expected || length < expected) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Bad size from cloud: %08x", static_cast<unsigned>(total));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const USHORT cloudId = ReadBe16(message + REDIRECT_MESSAGE_CLOUD_ID);

    if (version == 1) {
        switch (m_State) {
        case RedirectStateEndpointUnknown:
            return PerformRedirect(message, cloudId, false, 0);
        case RedirectStateRedirected:
        case RedirectStateRedirectFailing:
            QV_TRACE(TRACE_LEVEL_ERROR, "Sensor can't be redirected twice");
            return STATUS_LOCK_NOT_INITIALIZED;
        case RedirectStateEndpointKnown:
            QV_TRACE(TRACE_LEVEL_ERROR, "Sensor can't be redirected from EndpointKnown state");
            return STATUS_NOT_SUPPORTED;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid state to handle Redirect Message");
            return STATUS_LOCK_NOT_INITIALIZED;
        }
    }

    UCHAR reason = message[REDIRECT_MESSAGE_REASON];
    if (reason > REDIRECT_REASON_MAX) {
        CloudLinkOperatorMessage(
            TRACE_LEVEL_WARNING,
            "Invalid RedirectReason value:%u max allowed:%u overwriting with RedirectReasonUnknown",
            static_cast<unsigned>(reason), REDIRECT_REASON_MAX + 1u);
        reason = 0;
    }
    switch (m_State) {
    case RedirectStateRedirected:
    case RedirectStateRedirectFailing:
        QV_TRACE(TRACE_LEVEL_ERROR, "Sensor can't be redirected twice");
        return STATUS_LOCK_NOT_INITIALIZED;
    case RedirectStateEndpointUnknown:
    case RedirectStateEndpointKnown:
        return PerformRedirect(message, cloudId, true, reason);
    case RedirectStateEndpointFallback: {
        ULONG stored = 0;
        if (!NT_SUCCESS(ReadStoredCloudId(&stored))) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get cloudId from simplestore");
            stored = 0;
        }
        if (cloudId != stored) {
            return PerformRedirect(message, cloudId, true, reason);
        }
        QV_TRACE(TRACE_LEVEL_WARNING, "Sensor redirected to the same cloud, current cloudId:%lu new cloudId:%hu",
                 static_cast<unsigned long>(stored), cloudId);
        const NTSTATUS status = m_Configurations->SetActiveConfig(cloudId);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to SetActiveConfig: %hu", cloudId);
            CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Redirected to invalid Cloud Id : %hu", cloudId);
            return status;
        }
        // Counted as a failed attempt, which takes the protocol back to the
        // known endpoint.
        return STATUS_REDIRECTED_TO_KNOWN_CLOUD;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid state to handle Redirect Message");
        return STATUS_LOCK_NOT_INITIALIZED;
    }
}

NTSTATUS RedirectProtocol::FillConnectRedirectFields(UCHAR *connect, ULONG length)
{
    if (connect == nullptr || length < CONNECT_MESSAGE_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    USHORT cloudId = 0;
    if (m_State != RedirectStateEndpointUnknown) {
        const NTSTATUS status = GetActiveCloudId(m_Configurations, &cloudId);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    const bool redirected = m_State == RedirectStateRedirected || m_State == RedirectStateRedirectFailing;
    if (redirected) {
        memcpy(connect + CONNECT_REDIRECT_TOKEN, m_RedirectToken, REDIRECT_TOKEN_SIZE);
    } else {
        memset(connect + CONNECT_REDIRECT_TOKEN, 0, REDIRECT_TOKEN_SIZE);
    }
    connect[CONNECT_REDIRECT_REASON] = redirected ? m_RedirectReason : 0;
    WriteBe16(connect + CONNECT_CLOUD_ID, cloudId);
    WriteBe32(connect + CONNECT_FAILED_ATTEMPTS, m_FailedAttempts);
    connect[CONNECT_REDIRECT_STATE] = m_State;
    return STATUS_SUCCESS;
}
