#include "network/firewall/hbfw_policy.h"

#include <ctime>
#include <new>

#include "core/config/event_ids.h"
#include "core/throw_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/base/types.h"

namespace {

struct ThrowContext {
    IThrowEvent *Thrower;
};

void ReportRejected(void *context, NTSTATUS status, ULONG64 ruleId, const UCHAR policyId[16])
{
    ThrowRuleApplicationFailed(static_cast<ThrowContext *>(context)->Thrower, status, ruleId, policyId);
}

} // namespace

void ThrowRuleApplicationFailed(IThrowEvent *thrower, NTSTATUS status, ULONG64 ruleId, const UCHAR policyId[16])
{
    if (thrower == nullptr) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const ULONG64 timestamp =
        (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
        0x19DB1DED53E8000ull;
    const ULONG statusValue = static_cast<ULONG>(status);
    const SIZED_BUFFER policy{16, const_cast<PUCHAR>(policyId)};
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                        {FIELD_STATUS, &statusValue},
                                        {FIELD_HBFW_RULE_ID, &ruleId},
                                        {FIELD_HBFW_POLICY_ID, &policy}};
    const THROW_EVENT_FIELD_LIST list{fields, 4};
    const NTSTATUS thrown =
        thrower->PopulateAndThrowEvent(THROW_EVENT_NOW, EVENT_FIREWALL_RULE_APPLICATION_FAILED_EVENT, &list);
    if (!NT_SUCCESS(thrown)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw FirewallRuleApplicationFailedEvent for (%!GUID!, %lu): %!STATUS!",
                 policyId, static_cast<unsigned long>(ruleId), thrown);
    }
}

HbfwPolicy::~HbfwPolicy() { delete m_Processor; }

NTSTATUS HbfwPolicy::LoadHbfwChannel(bool supported, RwLock &stateLock, const void *content, SIZE_T size)
{
    if (!supported) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Hbfw management is not supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (content == nullptr || size < 20 || size == static_cast<SIZE_T>(-1)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Hbfw channel contents are invalid: content: %p, content-size: %llu", content,
                 static_cast<unsigned long long>(size));
        return STATUS_INVALID_PARAMETER_MIX;
    }
    auto *processor = new (std::nothrow) HbfwChannelProcessor(HBFW_DEFAULT_LIMITS);
    if (processor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = processor->Initialize(content, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelProcessor initialization failed for Hbfw channel: channel-version %u, channel-size %llu "
                 "with: %!STATUS!",
                 HbfwRead<ULONG>(static_cast<const UCHAR *>(content), HBFW_HDR_CHANNEL_VERSION),
                 static_cast<unsigned long long>(size), status);
        delete processor;
        return status;
    }
    stateLock.AcquireExclusive();
    HbfwChannelProcessor *old = m_Processor;
    m_Processor = processor;
    stateLock.ReleaseExclusive();
    delete old;
    return STATUS_SUCCESS;
}

bool HbfwPolicy::SetDisabledByTag(bool disabled)
{
    if (disabled == m_DisabledByTag) {
        return false;
    }
    m_DisabledByTag = disabled;
    m_Dirty = true;
    return true;
}

NTSTATUS HbfwPolicy::ApplyHbfwPolicy(INfi *nfi, RwLock &stateLock, bool started, IThrowEvent *thrower)
{
    if (!started || nfi == nullptr) {
        return STATUS_SUCCESS;
    }
    stateLock.AcquireExclusive();
    if (!m_Dirty) {
        stateLock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (HasNoHbfwRules() || m_DisabledByTag) {
        status = nfi->Disable();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to disable HBFW %!STATUS!", status);
        }
        stateLock.ReleaseExclusive();
        return status;
    }
    UCHAR policyId[16] = {};
    NetworkRuleList rules{};
    HbfwProfileList profiles{};
    HbfwCommonData common{};
    status = m_Processor->ProcessHbfwPolicy(policyId, &rules, &profiles, &common);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwPolicy failed to process candidate channel with version %u: %!STATUS!",
                 m_Processor->ChannelVersion(), status);
    } else {
        ThrowContext context{thrower};
        ScreenHbfwRules(&rules, policyId, ReportRejected, &context, nullptr);
        status = nfi->SetRules(policyId, &rules);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "NFI failed to commit FW rules, %!STATUS!", status);
        } else {
            status = nfi->Enable();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enable HBFW %!STATUS!", status);
            } else {
                m_Dirty = false;
            }
        }
    }
    stateLock.ReleaseExclusive();
    FreeHbfwRuleList(&rules);
    FreeHbfwProfileList(&profiles);
    FreeHbfwCommonData(&common);
    return status;
}
