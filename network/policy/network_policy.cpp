#include "network/policy/network_policy.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "sensor/state/backend.h"

namespace {

// Creation is serialised; the pointer names the live instance and holds no
// reference (the destructor clears it).
std::recursive_mutex g_PolicyLock;
NetworkPolicyManager *g_Policy = nullptr;

constexpr ULONG64 kUnixEpochAsFileTime = 0x19DB1DED53E8000ULL;

ULONG64 CurrentFileTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ULL + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           kUnixEpochAsFileTime;
}

NTSTATUS Populate(IPopulateEvent *populate, ULONG eventId, IEventBus *bus, IEvent **event, ...)
{
    va_list args;
    va_start(args, event);
    const NTSTATUS status = populate->FastPopulateList(eventId, bus, event, args);
    va_end(args);
    return status;
}

} // namespace

NetworkPolicyManager::NetworkPolicyManager(ComponentContext *context) : Actor(context)
{
    (void)m_NfiLock.Initialize();
    (void)m_StateLock.Initialize();
}

NetworkPolicyManager::~NetworkPolicyManager()
{
    {
        std::lock_guard lock(g_PolicyLock);
        if (g_Policy == this) {
            g_Policy = nullptr;
        }
    }
    // Containment and whitelist stay in force in the back end while the
    // sensor is away; allowances go.
    m_Containers.SetDestroying(true);
    if (m_Registration != nullptr) {
        if (m_WhitelistHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_WhitelistHandle);
        }
        if (m_HbfwHandle != nullptr) {
            m_Registration->UnregisterChannelNotification(m_HbfwHandle);
        }
        ReleaseInterface(m_Registration);
    }
    if (m_Nfi != nullptr) {
        if (m_Whitelist != nullptr) {
            m_Containers.ReleaseContainer(m_Whitelist);
            m_Whitelist = nullptr;
        }
        RuleContainer *&containment = m_Containers.ContainmentContainer();
        if (containment != nullptr) {
            m_Containers.ReleaseContainer(containment);
        }
        while (RuleContainer *held = m_Containers.FirstCommitted()) {
            // Allowances still held by callers: their rules are removed.
            held->RefCount = 1;
            m_Containers.ReleaseContainer(held);
        }
    }
    if (m_WhitelistCopy != nullptr) {
        ExFreePoolWithTag(m_WhitelistCopy, QV_TAG_NPM_WHITELIST);
    }
    ReleaseInterface(m_Nfi);
    ReleaseInterface(m_UidState);
    m_StateLock.Destroy();
    m_NfiLock.Destroy();
}

NTSTATUS NetworkPolicyManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<INetPolicyManager *>(this)), object);
    case IID_INetworkPolicyManager:
        return GiveInterface(static_cast<INetPolicyManager *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS NetworkPolicyManager::RegisterChannelNotifications()
{
    void *view = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_ChannelManager,
                                                         IID_IChannelNotificationRegistration, &view);
    if (status == STATUS_NOINTERFACE) {
        // A configuration without the channel manager (safe mode) still
        // contains and uncontains; the whitelist kept so far stays.
        QV_TRACE(TRACE_LEVEL_WARNING, "No channel manager; the IP whitelist channel is not followed");
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    m_Registration = static_cast<IChannelNotificationRegistration *>(view);
    status = m_Registration->RegisterChannelNotification(IP_WHITELIST_CHANNEL, this, &m_WhitelistHandle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register for Whitelist channel notification! %!STATUS!", status);
        m_WhitelistHandle = nullptr;
        return status;
    }
    // The kernel-module build follows the IP whitelist alone.
    if (GetRunningSensorBuild() == SENSOR_BUILD_KERNEL) {
        return STATUS_SUCCESS;
    }
    status = m_Registration->RegisterChannelNotification(HBFW_CHANNEL_ID, this, &m_HbfwHandle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register for HBFW channel notification! %!STATUS!", status);
        m_HbfwHandle = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NetworkPolicyManager::OnStart()
{
    m_Started.store(1);
    const NTSTATUS status = EnsureNfiReady();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready at start time: %!STATUS!", status);
    } else if (IsHbfwSupported()) {
        const NTSTATUS applied = ApplyHbfwPolicy();
        if (!NT_SUCCESS(applied)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply HBFW rules %!STATUS!", applied);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS NetworkPolicyManager::OnStop()
{
    m_Started.store(0);
    return STATUS_SUCCESS;
}

NTSTATUS NetworkPolicyManager::EnsureNfiReady()
{
    m_NfiLock.AcquireShared();
    const bool ready = m_Nfi != nullptr;
    m_NfiLock.ReleaseShared();
    if (ready) {
        return STATUS_SUCCESS;
    }

    m_NfiLock.AcquireExclusive();
    if (m_Nfi != nullptr) {
        m_NfiLock.ReleaseExclusive();
        return STATUS_SUCCESS;
    }
    INfi *nfi = nullptr;
    NTSTATUS status = CreateNfi(GetContext(), nullptr, &m_Containers, &nfi);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create NFI: %!STATUS!", status);
        m_NfiLock.ReleaseExclusive();
        return status;
    }
    status = nfi->RegisterForNotifications();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not register for NFI firewall notifications: %!STATUS!", status);
        nfi->Release();
        m_NfiLock.ReleaseExclusive();
        return status;
    }

    m_StateLock.AcquireExclusive();
    m_Containers.SetNfi(nfi);
    const NTSTATUS enumerated = nfi->EnumerateRules();
    RuleContainer *&slot = m_Containers.ContainmentContainer();
    RuleContainer *gathered = slot;
    slot = nullptr;
    // A damaged store says nothing about the host's state: fail closed.
    const bool damaged = enumerated == STATUS_XZ_FILE_CORRUPT;
    if (!NT_SUCCESS(enumerated) && !damaged) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not enumerate existing rules: %!STATUS!", enumerated);
        if (gathered != nullptr) {
            m_Containers.ReleaseContainer(gathered);
        }
        m_Containers.SetNfi(nullptr);
        m_StateLock.ReleaseExclusive();
        nfi->Release();
        m_NfiLock.ReleaseExclusive();
        return enumerated;
    }
    m_Nfi = nfi;
    status = STATUS_SUCCESS;
    if (gathered != nullptr || damaged) {
        if (damaged) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Containment rule store is damaged; containing: %!STATUS!", enumerated);
        }
        // The new containment and whitelist are committed before the gathered
        // rules go, so a restart never leaves a moment without them.
        status = ContainLocked();
        if (gathered != nullptr) {
            m_Containers.ReleaseContainer(gathered);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not recontain machine after NFI initialization: %!STATUS!", status);
        } else if (damaged) {
            status = enumerated;
        }
    }
    m_StateLock.ReleaseExclusive();
    m_NfiLock.ReleaseExclusive();
    return status;
}

NTSTATUS NetworkPolicyManager::ContainLocked()
{
    RuleContainer *&slot = m_Containers.ContainmentContainer();
    if (slot == nullptr) {
        RuleContainer *container = AllocateRuleContainer(RULE_CONTAINER_KIND_POLICY, 4);
        if (container == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate rule container");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NetworkRule base[4];
        BuildContainmentBaseRules(base);
        for (const NetworkRule &rule : base) {
            m_Containers.AppendRule(container, &rule, nullptr);
        }
        RuleContainer *committed = nullptr;
        const NTSTATUS status = m_Containers.CommitContainer(container, nullptr, &committed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to commit container rules: %!STATUS!", status);
            return status;
        }
        m_Containers.ContainmentContainer() = committed;
    }
    // A whitelist that cannot be applied leaves the base rules in force: the
    // host stays contained and the failure is reported.
    const NTSTATUS status = ApplyWhitelistLocked();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply whitelisting rules: %!STATUS!", status);
    }
    return status;
}

bool NetworkPolicyManager::IsNfiReady()
{
    m_NfiLock.AcquireShared();
    const bool ready = m_Nfi != nullptr;
    m_NfiLock.ReleaseShared();
    return ready;
}

NTSTATUS NetworkPolicyManager::Contain()
{
    // A failure reported while the NFI came up (a damaged store) has already
    // contained the host; it is still answered.
    const NTSTATUS ready = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready: %!STATUS!", ready);
        return ready;
    }
    m_StateLock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Containers.ContainmentContainer() == nullptr) {
        status = ContainLocked();
    }
    m_StateLock.ReleaseExclusive();
    return NT_SUCCESS(status) ? ready : status;
}

NTSTATUS NetworkPolicyManager::Uncontain()
{
    const NTSTATUS status = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready: %!STATUS!", status);
        return status;
    }
    m_StateLock.AcquireExclusive();
    RuleContainer *&slot = m_Containers.ContainmentContainer();
    if (slot != nullptr) {
        RuleContainer *containment = slot;
        slot = nullptr;
        m_Containers.ReleaseContainer(containment);
    }
    if (m_Whitelist != nullptr) {
        m_Containers.ReleaseContainer(m_Whitelist);
        m_Whitelist = nullptr;
    }
    m_StateLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

void NetworkPolicyManager::SendContainmentReply(IEventBus *bus, IEvent *request, NTSTATUS status)
{
    const USHORT type = static_cast<USHORT>(request->GetEventId() & 0xFFFF);
    ULONG replyId = 0;
    if (type == QvEventNumber(EVENT_NETWORK_CONTAIN_REQUEST)) {
        replyId = EVENT_NETWORK_CONTAIN_REPLY;
    } else if (type == QvEventNumber(EVENT_NETWORK_UNCONTAIN_REQUEST)) {
        replyId = EVENT_NETWORK_UNCONTAIN_REPLY;
    } else {
        return;
    }
    IPopulateEvent *populate = nullptr;
    NTSTATUS result = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(result) || populate == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", result);
        return;
    }
    const void *requestId = request->GetFieldData(FIELD_REQUEST_ID);
    const ULONG64 now = CurrentFileTime();
    const ULONG value = static_cast<ULONG>(status);
    IEvent *reply = nullptr;
    if (requestId != nullptr) {
        result = Populate(populate, replyId, bus, &reply, ULONG{FIELD_REQUEST_ID}, requestId,
                          ULONG{FIELD_CONTEXT_TIME_STAMP}, &now, ULONG{FIELD_STATUS}, &value, ULONG{0});
    } else {
        result = Populate(populate, replyId, bus, &reply, ULONG{FIELD_CONTEXT_TIME_STAMP}, &now, ULONG{FIELD_STATUS},
                          &value, ULONG{0});
    }
    populate->Release();
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't fast populate response: %!STATUS!", result);
        return;
    }
    ThrowCompletedEvent(0, bus, reply);
}

void NetworkPolicyManager::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    IEventBus *bus = dispatchInfo->Bus;
    switch (type) {
    case QvEventNumber(EVENT_NETWORK_CONTAIN_REQUEST):
    case QvEventNumber(EVENT_NETWORK_UNCONTAIN_REQUEST): {
        const bool contain = type == QvEventNumber(EVENT_NETWORK_CONTAIN_REQUEST);
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        if (event->GetFieldData(FIELD_REQUEST_ID) == nullptr) {
            // Nothing to answer to: refused, not carried out.
            QV_TRACE(TRACE_LEVEL_ERROR, "Containment request without a request id");
        } else {
            status = contain ? Contain() : Uncontain();
        }
        SendContainmentReply(bus, event, status);
        if (NT_SUCCESS(status)) {
            ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, QV_TRACE_FACILITY,
                                     contain ? "Containment complete" : "Uncontainment complete");
        } else if (contain) {
            ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, "Containment failed: 0x%x",
                                     static_cast<unsigned>(status));
        } else {
            ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, "Uncontainment failed: 0x%x",
                                     static_cast<unsigned>(status));
        }
        break;
    }
    case QvEventNumber(EVENT_NETWORK_UNCONTAIN_LOCAL): {
        const NTSTATUS status = Uncontain();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UncontainMachine() failed: %!STATUS!", status);
        }
        break;
    }
    case QvEventNumber(EVENT_CURRENT_SYSTEM_TAGS):
        OnTagsChanged(event);
        break;
    case QvEventNumber(EVENT_NETWORK_LINK_CHANGED):
        OnInterfaceStatus(event);
        break;
    default:
        break;
    }
}

NTSTATUS NetworkPolicyManager::LoadIpWhitelist(const void *content, size_t size)
{
    const NTSTATUS valid = ValidateIpWhitelist(content, size);
    if (!NT_SUCCESS(valid)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate IP whitelisting channel file: %!STATUS!", valid);
        return valid;
    }
    UCHAR *copy = nullptr;
    if (valid != STATUS_IPWL_EMPTY) {
        copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, size, QV_TAG_NPM_WHITELIST));
        if (copy == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate %zu bytes for whitelisting data", size);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(copy, content, size);
    }
    m_StateLock.AcquireExclusive();
    UCHAR *old = m_WhitelistCopy;
    m_WhitelistCopy = copy;
    m_WhitelistSize = copy != nullptr ? size : 0;
    m_StateLock.ReleaseExclusive();
    if (old != nullptr) {
        ExFreePoolWithTag(old, QV_TAG_NPM_WHITELIST);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NetworkPolicyManager::ApplyWhitelistLocked()
{
    if (m_Containers.ContainmentContainer() == nullptr) {
        return STATUS_SUCCESS;
    }
    if (m_WhitelistCopy == nullptr || IpWhitelistRecordCount(m_WhitelistCopy) == 0) {
        if (m_Whitelist != nullptr) {
            m_Containers.ReleaseContainer(m_Whitelist);
            m_Whitelist = nullptr;
        }
        return STATUS_SUCCESS;
    }
    RuleContainer *container = BuildIpWhitelistContainer(m_Containers, m_WhitelistCopy, m_WhitelistSize);
    if (container == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate rule container");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RuleContainer *committed = nullptr;
    const NTSTATUS status = m_Containers.CommitContainer(container, m_Whitelist, &committed);
    m_Whitelist = committed;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to commit whitelisting container: %!STATUS!", status);
    }
    return status;
}

NTSTATUS NetworkPolicyManager::OnChannelData(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (channel == HBFW_CHANNEL_ID) {
        // The kernel-module build leaves the firewall to its module.
        return GetRunningSensorBuild() != SENSOR_BUILD_KERNEL ? OnHbfwChannelData(content, size) : STATUS_SUCCESS;
    }
    if (channel != IP_WHITELIST_CHANNEL) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = LoadIpWhitelist(content, static_cast<size_t>(size));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process IP whitelisting channel file: %!STATUS!", status);
    }
    return status;
}

void NetworkPolicyManager::OnChannelNotification(IEventBus *, ULONG channel, ULONG)
{
    if (channel == HBFW_CHANNEL_ID && GetRunningSensorBuild() != SENSOR_BUILD_KERNEL) {
        OnHbfwChannelNotification();
        return;
    }
    if (channel != IP_WHITELIST_CHANNEL) {
        return;
    }
    const NTSTATUS ready = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready: %!STATUS!", ready);
        return;
    }
    m_StateLock.AcquireExclusive();
    const NTSTATUS status = ApplyWhitelistLocked();
    m_StateLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to apply whitelisting rules: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not apply containment whitelisting rules: %!STATUS!", status);
    }
}

NTSTATUS NetworkPolicyManager::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId != CLID_UidState || interfaceId != IID_IUidState) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *object = static_cast<IObject *>(interfacePointer);
    if (object == m_UidState) {
        return STATUS_SUCCESS;
    }
    if (object != nullptr) {
        object->AddRef();
    }
    ReleaseInterface(m_UidState);
    m_UidState = object;
    return STATUS_SUCCESS;
}

NTSTATUS CreateNetworkPolicyManagerInstance(ComponentContext *context, IObject **object)
{
    *object = nullptr;
    std::lock_guard lock(g_PolicyLock);
    if (g_Policy != nullptr && g_Policy->TryAddRef()) {
        *object = static_cast<INetPolicyManager *>(g_Policy);
        return STATUS_SUCCESS;
    }
    auto *instance = new (QvNonPaged, QV_TAG_NETWORK_POLICY) NetworkPolicyManager(context);
    if (instance == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_Policy = instance;
    const NTSTATUS status = instance->RegisterChannelNotifications();
    if (!NT_SUCCESS(status)) {
        g_Policy = nullptr;
        instance->Release();
        return status;
    }
    *object = static_cast<INetPolicyManager *>(instance);
    return STATUS_SUCCESS;
}
