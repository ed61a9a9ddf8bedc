// The network policy manager's host-firewall side: channel 161, the
// disabling system tag and link changes, all applied through the NFI, which
// forwards to the firewall manager.
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "network/policy/network_policy.h"
#include "runtime/base/trace.h"

bool NetworkPolicyManager::IsHbfwSupported()
{
    m_NfiLock.AcquireShared();
    const bool supported = m_Nfi != nullptr && m_Nfi->IsSupported();
    m_NfiLock.ReleaseShared();
    return supported;
}

NTSTATUS NetworkPolicyManager::ApplyHbfwPolicy()
{
    void *view = nullptr;
    IThrowEvent *thrower = nullptr;
    if (NT_SUCCESS(ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent, &view))) {
        thrower = static_cast<IThrowEvent *>(view);
    }
    m_NfiLock.AcquireShared();
    const NTSTATUS status = m_Hbfw.ApplyHbfwPolicy(m_Nfi, m_StateLock, m_Started.load() != 0, thrower);
    m_NfiLock.ReleaseShared();
    ReleaseInterface(thrower);
    return status;
}

NTSTATUS NetworkPolicyManager::ApplyHbfwRules()
{
    const NTSTATUS ready = EnsureNfiReady();
    if (!NT_SUCCESS(ready)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not ensure NFI readiness: %!STATUS!", ready);
        return ready;
    }
    if (!IsHbfwSupported()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Firewall not supported on host, skip applying rules");
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = ApplyHbfwPolicy();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ApplyHbfwRules() failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS NetworkPolicyManager::OnHbfwChannelData(const void *content, ULONG64 size)
{
    // Support is the firewall manager's answer, so the NFI must exist.
    EnsureNfiReady();
    const NTSTATUS status = m_Hbfw.LoadHbfwChannel(IsHbfwSupported(), m_StateLock, content, static_cast<SIZE_T>(size));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process HBFW channel file: %!STATUS!", status);
    }
    return status;
}

void NetworkPolicyManager::OnHbfwChannelNotification()
{
    m_StateLock.AcquireExclusive();
    m_Hbfw.MarkDirty();
    m_StateLock.ReleaseExclusive();
    const NTSTATUS ready = EnsureNfiReady();
    if (!NT_SUCCESS(ready)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready: %!STATUS!", ready);
        return;
    }
    if (!IsHbfwSupported()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Firewall management is not supported on this OS.");
        return;
    }
    const NTSTATUS status = ApplyHbfwPolicy();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ApplyHbfwRules failed: %!STATUS!", status);
    }
}

void NetworkPolicyManager::OnTagsChanged(IEvent *event)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
    if (field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve pointer to the tag collection");
        return;
    }
    if (*field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve the tag collection");
        return;
    }
    const ULONG64 tag = HBFW_DISABLING_TAG;
    const bool disabled = (*field)->ContainsTag(&tag);
    m_StateLock.AcquireExclusive();
    const bool changed = m_Hbfw.SetDisabledByTag(disabled);
    m_StateLock.ReleaseExclusive();
    if (changed) {
        ApplyHbfwRules();
    }
}

void NetworkPolicyManager::OnInterfaceStatus(IEvent *event)
{
    m_StateLock.AcquireShared();
    const bool idle = m_Hbfw.IsDisabledByTag() || m_Hbfw.HasNoHbfwRules();
    m_StateLock.ReleaseShared();
    if (idle) {
        return;
    }
    if (!NT_SUCCESS(EnsureNfiReady())) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not ensure nfi readiness");
        return;
    }
    m_NfiLock.AcquireShared();
    INfi *nfi = m_Nfi;
    if (nfi == nullptr || !nfi->IsSupported()) {
        m_NfiLock.ReleaseShared();
        return;
    }
    const auto *index = static_cast<const ULONG *>(event->GetFieldData(FIELD_INTERFACE_INDEX));
    if (index == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required interface index");
        m_NfiLock.ReleaseShared();
        return;
    }
    if (!nfi->IsInterfaceEligible(*index)) {
        m_NfiLock.ReleaseShared();
        return;
    }
    const auto *link = static_cast<const ULONG *>(event->GetFieldData(FIELD_LINK_STATUS));
    if (link == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required interface status");
        m_NfiLock.ReleaseShared();
        return;
    }
    if (*link == 0) {
        const NTSTATUS status = nfi->DetachInterface(*index);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to disable firewall on interface %u: %!STATUS!", *index, status);
        }
    } else if (*link == 1 || *link == 2) {
        NTSTATUS status = nfi->AttachInterface(*index, *link - 1);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enable firewall on interface %u: %!STATUS!", *index, status);
            status = nfi->DetachInterface(*index);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Failed to disable firewall on interface %u: after we failed to enable it. %!STATUS!", *index,
                         status);
            }
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected interface status %u", *link);
    }
    m_NfiLock.ReleaseShared();
}
