#include "network/containment/netcontain_actor.h"

#include <mutex>

#include "core/config/event_ids.h"
#include "core/tag_collection.h"
#include "network/containment/bpf_netcontain_mgr.h"
#include "network/containment/rule_store.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

std::recursive_mutex g_ActorLock;
NetworkContainmentActor *g_Actor = nullptr;

class ExternalGuard {
public:
    explicit ExternalGuard(BpfNetContainMgr *manager) : m_Lock(manager->ExternalLock()) { m_Lock.Acquire(); }
    ~ExternalGuard() { m_Lock.Release(); }
    ExternalGuard(const ExternalGuard &) = delete;
    ExternalGuard &operator=(const ExternalGuard &) = delete;

private:
    Mutex &m_Lock;
};

} // namespace

NetworkContainmentActor::~NetworkContainmentActor()
{
    {
        std::lock_guard lock(g_ActorLock);
        if (g_Actor == this) {
            g_Actor = nullptr;
        }
    }
    if (m_Manager != nullptr) {
        m_Manager->Release();
    }
}

NTSTATUS NetworkContainmentActor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_INetworkContainmentBackend) {
        return GiveInterface(static_cast<INetworkContainmentBackend *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

NTSTATUS NetworkContainmentActor::Initialize()
{
    if (m_Manager != nullptr) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = BpfNetContainMgr::Get(&m_Manager);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get BpfNetContainMgr: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    m_Manager->SetDisabled(false);
    return STATUS_SUCCESS;
}

NTSTATUS NetworkContainmentActor::SetRules(const NfreIpRule *rules, ULONG count)
{
    ExternalGuard lock(m_Manager);
    if (m_Manager->IsContained()) {
        const NTSTATUS status = ReplaceNetContainRules(*m_Manager, rules, count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store persistent rules to maps %!STATUS!", status);
            return status;
        }
    }
    const NTSTATUS status = PersistNetworkContainmentRules(rules, count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store persistent rules %!STATUS!", status);
    }
    return status;
}

NTSTATUS NetworkContainmentActor::FetchRules(NfreIpRule **rules, ULONG *count)
{
    ExternalGuard lock(m_Manager);
    *count = 0;
    const NTSTATUS status = ReadPersistedNetworkContainmentRules(rules, count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve persistent rules %!STATUS!", status);
    }
    return status;
}

NTSTATUS NetworkContainmentActor::Contain()
{
    ExternalGuard lock(m_Manager);
    if (!m_FeatureEnabled.load()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot contain network: feature is disabled");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS contained = m_Manager->Contain();
    if (!NT_SUCCESS(contained) && !m_Manager->IsLoaded()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute BpfNetContainMgr::Contain: %!STATUS!", contained);
        return contained;
    }
    // An interface left unprotected is reported, but what is attached
    // enforces: the rules go in and enforcement starts either way.
    NfreIpRule *rules = nullptr;
    ULONG count = 0;
    NTSTATUS status = ReadPersistedNetworkContainmentRules(&rules, &count);
    if (NT_SUCCESS(status)) {
        status = ReplaceNetContainRules(*m_Manager, rules, count);
    }
    if (rules != nullptr) {
        ExFreePoolWithTag(rules, QV_TAG_NETWORK_RULES);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store persistent rules to maps %!STATUS!", status);
        return status;
    }
    status = SetNCState(*m_Manager, NC_ENABLED);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute SetNCState(%d): %!STATUS!", 1, status);
        return status;
    }
    m_Manager->SetContained(true);
    if (!NT_SUCCESS(contained)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute BpfNetContainMgr::Contain: %!STATUS!", contained);
    }
    return contained;
}

NTSTATUS NetworkContainmentActor::Uncontain()
{
    ExternalGuard lock(m_Manager);
    NTSTATUS status = SetNCState(*m_Manager, NC_DISABLED);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute SetNCState(%d): %!STATUS!", 0, status);
        return status;
    }
    status = m_Manager->Uncontain();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute BpfNetContainMgr::Uncontain: %!STATUS!", status);
        return status;
    }
    m_Manager->SetContained(false);
    return STATUS_SUCCESS;
}

void NetworkContainmentActor::OnInterfaceEvent(IEvent *event, bool qdiscDeleted)
{
    const auto *index = static_cast<const ULONG *>(event->GetFieldData(FIELD_INTERFACE_INDEX));
    if (index == nullptr) {
        return;
    }
    BOOLEAN isVirtual = FALSE;
    const NTSTATUS checked = IsVirtInterface(*index, &isVirtual, m_Manager->Sysfs());
    if (!NT_SUCCESS(checked)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IsVirtInterface check failed: %!STATUS!", checked);
        return;
    }
    if (isVirtual) {
        return;
    }
    ULONG state = 1;
    if (!qdiscDeleted) {
        const auto *link = static_cast<const ULONG *>(event->GetFieldData(FIELD_LINK_STATUS));
        if (link == nullptr) {
            return;
        }
        state = *link;
    }
    if (qdiscDeleted || state == 0) {
        const NTSTATUS status = m_Manager->InterfaceDown(*index);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute InterfaceDown(%d): %!STATUS!", *index, status);
        }
    }
    if (qdiscDeleted || state == 1) {
        const NTSTATUS status = m_Manager->InterfaceUp(*index);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to execute InterfaceUp(%d): %!STATUS!", *index, status);
        }
    } else if (state != 0 && state != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected link status %u of interface %u", state, *index);
    }
}

void NetworkContainmentActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == QvEventNumber(EVENT_NETWORK_LINK_CHANGED)) {
        OnInterfaceEvent(event, false);
    } else if (type == QvEventNumber(EVENT_CLSACT_QDISC_DELETED)) {
        OnInterfaceEvent(event, true);
    } else if (type == QvEventNumber(EVENT_CURRENT_SYSTEM_TAGS)) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
            return;
        }
        static constexpr ULONG64 kFeatureTag = NETCONTAIN_FEATURE_TAG;
        m_FeatureEnabled.store((*field)->ContainsTag(MakeTagRef(&kFeatureTag)));
    }
}

BpfNetContainManager::~BpfNetContainManager()
{
    if (m_Manager != nullptr) {
        m_Manager->Release();
    }
}

NTSTATUS BpfNetContainManager::Initialize()
{
    if (!NT_SUCCESS(BpfNetContainMgr::Get(&m_Manager))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get BpfNetContainManager instance");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void BpfNetContainManager::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type == QvEventNumber(EVENT_SAFEMODE_ACTIVATED)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Safe mode: containment %s as stored",
                 m_Manager->IsContained() ? "keeps enforcing the rules" : "stays off");
        return;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Bad event type: %u", static_cast<unsigned>(type));
}

NTSTATUS CreateNetworkContainmentActorInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    std::lock_guard lock(g_ActorLock);
    if (g_Actor != nullptr && g_Actor->TryAddRef()) {
        *object = static_cast<IEventReceiver *>(g_Actor);
        return STATUS_SUCCESS;
    }
    auto *actor = new (QvNonPaged, QV_TAG_NETCONTAIN_ACTOR) NetworkContainmentActor(context);
    if (actor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        actor->Release();
        return status;
    }
    g_Actor = actor;
    *object = static_cast<IEventReceiver *>(actor);
    return STATUS_SUCCESS;
}

NTSTATUS CreateBpfNetContainManagerInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    auto *manager = new (QvNonPaged, QV_TAG_NETCONTAIN_ACTOR) BpfNetContainManager(context);
    if (manager == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = manager->Initialize();
    if (!NT_SUCCESS(status)) {
        manager->Release();
        return status;
    }
    *object = static_cast<IEventReceiver *>(manager);
    return STATUS_SUCCESS;
}
