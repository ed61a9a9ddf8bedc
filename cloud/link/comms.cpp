// Comms: creation, configuration, start and stop, the shared connection and
// the connection-state events. The data path is in comms_data_path.cpp.

#define QV_TRACE_FACILITY 4

#include "cloud/link/comms.h"

#include "cloud/link/comms_factory.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "cloud/link/operator_message.h"
#include "cloud/net/ssl_socket.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/hardware_property.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "core/uid_state.h"
#include "runtime/base/pool.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "sensor/state/tls_library.h"
#include "sensor/stores/settings_store.h"

namespace {

// Fields of the connection-state events.
inline constexpr USHORT kLoadedFields[4] = {FIELD_CONFIGURATION_FORMAT_VERSION, FIELD_CONFIGURATION_HEADER_VALUE,
                                            FIELD_CONFIGURATION_BUILD, FIELD_CONFIGURATION_HEADER_VALUE2};

// Every live Comms by its context, and what the live objects share.
struct LIVE_COMMS {
    ComponentContext *Context;
    Comms *Object;
};
std::mutex g_LiveLock;
std::vector<LIVE_COMMS> g_Live;
ULONG g_LiveCount = 0;
ICommunicationsLog *g_Log = nullptr;

// Reads exactly size bytes of a value; zero when it cannot be read whole.
bool ReadExact(ICloudLinkSettings *settings, PCUNICODE_STRING name, void *buffer, ULONG size)
{
    ULONG length = size;
    const NTSTATUS status = settings->Read(name, buffer, &length);
    if (!NT_SUCCESS(status) || length != size) {
        memset(buffer, 0, size);
        return false;
    }
    return true;
}

ULONG64 WallClockFileTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec)) / 100 +
           116444736000000000ull;
}

} // namespace

Comms::Comms(ComponentContext *context, const CommsTimings &timings, ICloudLinkSettings *settings,
             ISensorRestart *restart)
    : ObjectBase(context),
      m_Timings(timings),
      m_Settings(settings != nullptr ? settings : GetSimpleStoreLinkSettings()),
      m_Restart(restart != nullptr ? restart : GetProcessSensorRestart()),
      m_Selector(&m_Configurations, &m_Backoff),
      m_Redirect(&m_Configurations, &m_Backoff, &m_Selector, m_Settings),
      m_RetransmitTimeout(timings.RetransmitInitialTimeout)
{
    std::lock_guard lock(g_LiveLock);
    ++g_LiveCount;
}

Comms::~Comms()
{
    if (m_Started.load() || m_RecvThread.joinable() || m_SendThread.joinable()) {
        Stop();
    }
    if (m_StopEvent >= 0) {
        close(m_StopEvent);
    }
    // The holders go in this order, not in reverse of declaration.
    m_KernelPath.reset();
    m_Socket.reset();
    m_NetPolicy.reset();
    m_UidState.reset();
    ReleaseTelemetry();
    m_CertificateResult.reset();
    m_SendBuffer.reset();
    FreeAckQueue();
    if (m_WaitTablesReady) {
        DestroyWaitTable(&m_AckPending.Table);
        DestroyWaitTable(&m_StopWait.Table);
        DestroyWaitTable(&m_CoalescingCut.Table);
    }
    if (m_EventReady) {
        QvDestroyEvent(&m_ConfigurationLoadedEvent);
    }
    std::lock_guard lock(g_LiveLock);
    if (m_InList) {
        for (auto it = g_Live.begin(); it != g_Live.end(); ++it) {
            if (it->Object == this) {
                g_Live.erase(it);
                break;
            }
        }
    }
    if (--g_LiveCount == 0) {
        if (GetTlsLibraryVersion() != 0) {
            SslSocket::SslGlobalCleanup();
        }
        ReleaseInterface(g_Log);
    }
}

NTSTATUS Comms::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        // Read back as IObject: the one virtual base, not a view's address.
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurable:
        return GiveInterface(static_cast<IConfigurable *>(this), object);
    case IID_IEventSource:
        return GiveInterface(static_cast<EventSource *>(this), object);
    case IID_IInterfaceReceiver:
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    case IID_ICertificateCheck:
        return GiveInterface(static_cast<ICertificateCheck *>(this), object);
    case IID_IDnsBypass:
        return GiveInterface(static_cast<IDnsBypass *>(this), object);
    case IID_IEndpointInfo:
        return GiveInterface(static_cast<IEndpointInfo *>(this), object);
    case IID_ITelemetryController:
        // The telemetry view is the component's controller.
        if (m_Telemetry) {
            m_Telemetry->AddRef();
            *object = static_cast<ITelemetryComponent *>(m_Telemetry.get());
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

ICommunicationsLog *Comms::GetCommunicationsLog()
{
    std::lock_guard lock(g_LiveLock);
    return g_Log;
}

NTSTATUS Comms::CreateInstance(ComponentContext *context, IObject **object, CommsKernelPathFactory kernelPath)
{
    *object = nullptr;
    Comms *comms = nullptr;
    const NTSTATUS status = CreateWith(context, kCommsTimings, nullptr, &comms, nullptr, kernelPath);
    if (NT_SUCCESS(status)) {
        *object = &static_cast<IEventReceiver &>(*comms);
    }
    return status;
}

NTSTATUS Comms::CreateWith(ComponentContext *context, const CommsTimings &timings, ICloudLinkSettings *settings,
                           Comms **comms, ISensorRestart *restart, CommsKernelPathFactory kernelPath)
{
    *comms = nullptr;
    {
        std::lock_guard lock(g_LiveLock);
        for (const LIVE_COMMS &live : g_Live) {
            if (live.Context == context && live.Object->TryAddRef()) {
                *comms = live.Object;
                return STATUS_SUCCESS;
            }
        }
    }
    RefHolder<Comms> created(new (QvNonPaged, QV_TAG_OBJECT) Comms(context, timings, settings, restart));
    if (!created) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed allocation of Comms");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->m_KernelPathFactory = kernelPath;
    const NTSTATUS status = created->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Comms initialization failed with status: %!STATUS!", status);
        return status;
    }
    std::lock_guard lock(g_LiveLock);
    g_Live.push_back({context, created.get()});
    created->m_InList = true;
    *comms = created.release();
    return STATUS_SUCCESS;
}

NTSTATUS Comms::Initialize()
{
    NTSTATUS status = m_Backoff.Initialize(ConnectBackoffParameters(m_Timings));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize BackoffTimeCalculator: %!STATUS!", status);
        return status;
    }
    bool first;
    {
        std::lock_guard lock(g_LiveLock);
        first = g_LiveCount == 1;
    }
    if (first) {
        // The start-up binds OpenSSL before any configuration loads.
        status = GetTlsLibraryVersion() != 0 ? SslSocket::SslGlobalInitialize() : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error initializing SSL %!STATUS!", status);
            return status;
        }
    }
    m_StopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_StopEvent < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "eventfd() failed: %!ERRNO!", errno);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = QvInitializeEvent(&m_ConfigurationLoadedEvent, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_EventReady = true;
    status = InitializeWaitTable(QV_WAIT_TABLE_LEVEL, 4, &m_AckPending.Table);
    if (NT_SUCCESS(status)) {
        status = InitializeWaitTable(QV_WAIT_TABLE_LEVEL, 4, &m_StopWait.Table);
        if (!NT_SUCCESS(status)) {
            DestroyWaitTable(&m_AckPending.Table);
        } else {
            status = InitializeWaitTable(QV_WAIT_TABLE_LEVEL, 4, &m_CoalescingCut.Table);
            if (!NT_SUCCESS(status)) {
                DestroyWaitTable(&m_AckPending.Table);
                DestroyWaitTable(&m_StopWait.Table);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_WaitTablesReady = true;

    // No registration for the fallback tag: the system-tag interfaces belong
    // to the situational model, above this layer, so the fallback stays off
    // until SystemTagsChanged is called.

    {
        std::lock_guard lock(g_LiveLock);
        if (g_Log == nullptr) {
            status = CreateCommunicationsLog(&g_Log);
            if (!NT_SUCCESS(status)) {
                g_Log = nullptr;
                return status;
            }
        }
    }

    ReadCloudLinkTunables(m_Settings, &m_Tunables);
    ReadExact(m_Settings, &SettingsKey::AgentId, m_Identity.AgentId, CLOUD_IDENTITY_SIZE);
    ReadExact(m_Settings, &SettingsKey::CustomerId, m_Identity.CustomerId, CLOUD_IDENTITY_SIZE);
    GetBootId();
    GUID bootId{};
    QvGetBootId(&bootId);
    memcpy(m_Identity.BootId, &bootId, CLOUD_IDENTITY_SIZE);

    {
        RefHolder<IHardwareProperty> hardware;
        status = ComponentContextOps.CreateInstance(GetContext(), CLID_HwFeatureManager, IID_IHardwareProperty,
                                                    hardware.put_void());
        if (!NT_SUCCESS(status) || !hardware) {
            if (NT_SUCCESS(status)) {
                status = STATUS_UNSUCCESSFUL;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create IHardwareProperty: %!STATUS!", status);
            return status;
        }
        const void *uuid = nullptr;
        ULONG64 size = CLOUD_IDENTITY_SIZE;
        if (NT_SUCCESS(hardware->GetProperty(HW_PROPERTY_SYSTEM_UUID, &uuid, &size)) && uuid != nullptr) {
            memcpy(m_Identity.HardwareId, uuid, CLOUD_IDENTITY_SIZE);
        }
    }

    m_SendBuffer = PoolHolder<UCHAR>::Allocate(CLOUD_FRAME_MAX_SIZE, QV_TAG_COMMS, NonPagedPool);
    if (!m_SendBuffer) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate send buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = InitializeTelemetry();
    if (!NT_SUCCESS(status)) {
        // The link works without its counters.
        ReleaseTelemetry();
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to Initialize Telemetry: %!STATUS!", status);
    }
    if (m_KernelPathFactory != nullptr) {
        m_KernelPath.reset(m_KernelPathFactory());
        if (m_KernelPath == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = m_KernelPath->Initialize(GetContext(), GetCommunicationsLog());
        if (!NT_SUCCESS(status)) {
            m_KernelPath.reset();
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Comms::InitializeTelemetry()
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Comms");
    NTSTATUS status = QvMakeTelemetryController(&name, m_Telemetry.put());
    if (!NT_SUCCESS(status)) {
        // Whatever a failed call left in the slot is not a reference.
        (void)m_Telemetry.release();
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeTelemetryController failed: %!STATUS!", status);
        return status;
    }
    UNICODE_STRING arrayName = RTL_CONSTANT_STRING(u"Comms Counters");
    status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_FIXED, QV_TAG_COMMS, &arrayName, 1,
                                                 2 + COMMS_LOG_PRIORITY_COUNT, m_Counters.put());
    if (!NT_SUCCESS(status)) {
        (void)m_Counters.release();
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateCounterArrayByUnicodeString failed: %!STATUS!", status);
        return status;
    }
    const struct {
        UNICODE_STRING Name;
        ULONG *Index;
    } counters[] = {
        {RTL_CONSTANT_STRING(u"CountOfDroppedEvents"), &m_DroppedIndex},
        {RTL_CONSTANT_STRING(u"CountOfLostFrames"), &m_LostIndex},
        // The refusals by the priority the frame asked for.
        {RTL_CONSTANT_STRING(u"CountOfDroppedEventsPriority0"), &m_DroppedPriorityIndex[0]},
        {RTL_CONSTANT_STRING(u"CountOfDroppedEventsPriority1"), &m_DroppedPriorityIndex[1]},
        {RTL_CONSTANT_STRING(u"CountOfDroppedEventsPriority2"), &m_DroppedPriorityIndex[2]},
        {RTL_CONSTANT_STRING(u"CountOfDroppedEventsPriority3"), &m_DroppedPriorityIndex[3]},
    };
    for (const auto &counter : counters) {
        ReferencedUnicodeString *key = nullptr;
        status = ReferencedUnicodeString::CreateVariant(&counter.Name, NonPagedPool, QV_TAG_COMMS, &key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "ReferencedUnicodeString::Create failed: %!STATUS!", status);
            return status;
        }
        ReferencedValue context = ReferencedValueString(key);
        status = m_Counters->AddCounter(&context, counter.Index);
        ReferencedUnicodeString::Release(key);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed: %!STATUS!", status);
            return status;
        }
    }
    status = m_Telemetry->Publish(m_Counters.get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "m_Telemetry->Publish failed: %!STATUS!", status);
    }
    return status;
}

void Comms::ReleaseTelemetry()
{
    if (m_Telemetry && m_Counters) {
        m_Telemetry->Unpublish(m_Counters.get());
    }
    // The counters before their controller.
    m_Counters.reset();
    m_Telemetry.reset();
}

void Comms::CountDroppedEvent(ULONG priority, NTSTATUS status)
{
    m_DroppedEvents.fetch_add(1);
    if (priority < COMMS_LOG_PRIORITY_COUNT) {
        m_DroppedByPriority[priority].fetch_add(1);
    }
    if (m_Counters) {
        m_Counters->Add(m_DroppedIndex, 1);
        if (priority < COMMS_LOG_PRIORITY_COUNT) {
            m_Counters->Add(m_DroppedPriorityIndex[priority], 1);
        }
    }
    m_LastDropStatus.store(status);
    m_DropsSinceReport.fetch_add(1);
    ReportDroppedEvents(status, false);
}

void Comms::ReportDroppedEvents(NTSTATUS status, bool force)
{
    if (m_DropsSinceReport.load() == 0) {
        return;
    }
    const LONG64 now = QvSocketNow();
    LONG64 last = m_LastDropReport.load();
    // Whoever moves the report time makes the report; the others only count.
    do {
        if (!force && last >= 0 && now - last < -m_Timings.DropReportInterval) {
            return;
        }
    } while (!m_LastDropReport.compare_exchange_weak(last, now));
    const ULONG64 count = m_DropsSinceReport.exchange(0);
    if (count != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Unable to add frame to CommunicationsLog: %!STATUS! (%I64u dropped since the last report)", status,
                 count);
    }
}

void Comms::CountLostFrame()
{
    m_LostFrames.fetch_add(1);
    if (m_Counters) {
        m_Counters->Add(m_LostIndex, 1);
    }
}

NTSTATUS Comms::SetConfiguration(const void *config, SIZE_T size)
{
    if (size < 20) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config too small: 0x%Ix", static_cast<size_t>(size));
        return STATUS_VERSION_MISMATCH;
    }
    NTSTATUS status = m_Configurations.Parse(config, static_cast<ULONG>(size));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error parsing comms configurations: %!STATUS!", status);
        return status;
    }
    if (m_Configurations.IsDontConnect()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Comms configured to never connect");
        m_DontConnect = true;
        return STATUS_SUCCESS;
    }
    status = m_Redirect.InitializeRedirectProtocol();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize redirect protocol status: %!STATUS!", status);
    }
    return status;
}

void Comms::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    // The modules are in: the kernel path opens its port. The event itself
    // is not for the cloud.
    if (m_KernelPath != nullptr && event != nullptr &&
        static_cast<USHORT>(event->GetEventId() & 0xFFFF) == QvEventNumber(EVENT_KERNEL_MODULES_LOADED)) {
        m_KernelPath->OpenKernelCommsPort();
        return;
    }
    SendEventToCloud(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event, cookie);
}

NTSTATUS Comms::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    // The kernel-module build has no identity state to keep: it refuses
    // every offer.
    if (m_KernelPath == nullptr && classId == CLID_UidState && interfaceId == IID_IUidState &&
        interfacePointer != nullptr) {
        if (!m_UidState) {
            auto *uidState = static_cast<IObject *>(interfacePointer);
            uidState->AddRef();
            m_UidState.reset(uidState);
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Bad class / interface ID in ReceiveInterface: %08x %08x", classId, interfaceId);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS Comms::CheckCertificate(const SIZED_BUFFER *certificate, USHORT chainIndex, PSIZED_BUFFER *result)
{
    return m_Configurations.CheckCertificate(certificate, chainIndex, result);
}

NTSTATUS Comms::ResolveHostName(PCUNICODE_STRING host, DNS_BYPASS_LIST *list)
{
    list->Count = 0;
    list->Addresses = nullptr;
    UnicodeStringVector addresses{QV_TAG_COMMS_CONFIG};
    NTSTATUS status = m_Configurations.ResolveHostName(host, &addresses);
    if (NT_SUCCESS(status) && addresses.Count() != 0) {
        list->Addresses = static_cast<UNICODE_STRING *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(UNICODE_STRING) * addresses.Count(), QV_TAG_NET_SOCKET));
        if (list->Addresses == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            for (ULONG i = 0; i < addresses.Count(); ++i) {
                list->Addresses[i] = addresses[i];
            }
            list->Count = addresses.Count();
            addresses.Clear(); // the strings now belong to the list
        }
    }
    FreeUnicodeStringVector(&addresses);
    return status;
}

NTSTATUS Comms::GetEndpointInfo(PUNICODE_STRING host, USHORT *port)
{
    return m_Configurations.GetEndpointInfo(host, port);
}

NTSTATUS Comms::GetLfoDownloadServerInfo(PUNICODE_STRING host, USHORT *port)
{
    return m_Configurations.GetLfoDownloadServerInfo(host, port);
}

void Comms::SystemTagsChanged(ITagCollection *tags)
{
    static constexpr ULONG64 kTag = COMMS_FALLBACK_SYSTEM_TAG;
    m_Redirect.SetFallbackPermission(tags != nullptr && tags->ContainsTag(MakeTagRef(&kTag)));
}

NTSTATUS Comms::Start()
{
    {
        RefHolder<CloudEndpointConfig> entry;
        const NTSTATUS status = m_DontConnect ? STATUS_NOT_FOUND : m_Configurations.GetActiveConfig(entry.put());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Comms configuration is disabled not starting TX/RX: %!STATUS!", status);
            return STATUS_SUCCESS;
        }
    }
    if (m_Started.load()) {
        return STATUS_SUCCESS;
    }
    if (!m_NetPolicy) {
        RefHolder<INetPolicyManager> npm;
        if (NT_SUCCESS(ComponentContextOps.CreateInstance(GetContext(), CLID_NetPolicyManager, IID_INetPolicyManager,
                                                          npm.put_void())) &&
            npm) {
            m_NetPolicy = std::move(npm);
        }
    }
    ResetWaiters(&m_AckPending.Table);
    ResetWaiters(&m_StopWait.Table);
    ResetWaiters(&m_CoalescingCut.Table);
    try {
        m_RecvThread = std::thread(RecvThreadMain, this);
    } catch (const std::system_error &error) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Unable to start RecvWorkerThread: error = %d", error.code().value());
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
        m_SendThread = std::thread(SendThreadMain, this);
    } catch (const std::system_error &error) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Unable to start SendWorkerThread: error = %d", error.code().value());
        Stop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_KernelPath != nullptr && !NT_SUCCESS(m_KernelPath->StartReadThread())) {
        Stop();
        return STATUS_UNSUCCESSFUL;
    }
    m_Started.store(true);
    return STATUS_SUCCESS;
}

void Comms::Stop()
{
    m_Started.store(false);
    ReportDroppedEvents(m_LastDropStatus.load(), true);
    const uint64_t one = 1;
    if (m_StopEvent >= 0 && write(m_StopEvent, &one, sizeof(one)) != sizeof(one)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't signal the stop event: %!ERRNO!", errno);
    }
    if (m_EventReady) {
        QvSetEvent(&m_ConfigurationLoadedEvent);
    }
    if (m_WaitTablesReady) {
        SignalWaiters(&m_AckPending.Table);
        SignalWaiters(&m_StopWait.Table);
        SignalWaiters(&m_CoalescingCut.Table);
    }
    if (m_RecvThread.joinable()) {
        m_RecvThread.join();
    }
    if (m_SendThread.joinable()) {
        m_SendThread.join();
    }
    if (m_KernelPath != nullptr) {
        m_KernelPath->StopReadThread();
    }
    // A later Start begins with a quiet stop event.
    uint64_t count = 0;
    if (m_StopEvent >= 0 && read(m_StopEvent, &count, sizeof(count)) < 0 && errno != EAGAIN) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't reset the stop event: %!ERRNO!", errno);
    }
    // The configuration-loaded event woke the connecting thread only for the
    // stop; it stays set when the values are there.
    std::lock_guard lock(m_LoadedLock);
    if (m_EventReady && !m_LoadedPresent) {
        QvResetEvent(&m_ConfigurationLoadedEvent);
    }
}

NTSTATUS Comms::WaitForStop(int descriptor, const LONG64 *timeout)
{
    pollfd entries[2] = {{m_StopEvent, POLLIN, 0}, {descriptor, POLLIN, 0}};
    const nfds_t count = descriptor >= 0 ? 2 : 1;
    const LONG64 deadline = timeout != nullptr ? QvSocketNow() - *timeout : 0;
    for (;;) {
        int milliseconds = -1;
        if (timeout != nullptr) {
            const LONG64 left = deadline - QvSocketNow();
            milliseconds = left <= 0 ? 0 : static_cast<int>(left / 10000 > 0x7FFFFFFF ? 0x7FFFFFFF : left / 10000);
        }
        const int ready = poll(entries, count, milliseconds);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "poll() failed: %!ERRNO!", errno);
            return STATUS_UNSUCCESSFUL;
        }
        if (ready == 0) {
            // Time left below a millisecond is waited out again.
            if (timeout != nullptr && deadline - QvSocketNow() > 0 && milliseconds == 0) {
                continue;
            }
            return STATUS_TIMEOUT;
        }
        if (entries[0].revents & POLLIN) {
            return STATUS_CANCELLED;
        }
        if (count == 2 && (entries[1].revents & POLLIN)) {
            return static_cast<NTSTATUS>(1);
        }
        return STATUS_TIMEOUT;
    }
}

void Comms::ReplaceCertificateResult(PSIZED_BUFFER result)
{
    // The old result is freed before the new one is kept.
    m_CertificateResult = PoolHolder<SIZED_BUFFER>(result, QV_TAG_INLINE_SIZED);
}

void Comms::DropConnection(RefHolder<ISocket> &socket)
{
    if (socket) {
        socket->Disconnect();
        socket.reset();
    }
}

NTSTATUS Comms::GetCloudConnection(ISocket **socket)
{
    *socket = nullptr;
    const LONG64 zero = 0;
    NTSTATUS status = WaitForStop(-1, &zero);
    if (status == STATUS_CANCELLED) {
        return status;
    }
    std::lock_guard lock(m_ConnectionLock);
    if (m_Socket && !m_Socket->IsConnected()) {
        DropConnection(m_Socket);
    }
    if (!m_Socket) {
        LONG64 wait = m_Backoff.Reset();
        while (!m_Socket) {
            SetConnectionState(false);
            if (m_FirstAttempt.exchange(false)) {
                // The first attempt after creation goes out at once.
            } else {
                status = WaitForStop(-1, &wait);
                if (status == STATUS_CANCELLED) {
                    return status;
                }
            }
            status = ConnectToCloud();
            if (NT_SUCCESS(status) && status != STATUS_CLOUD_REDIRECTED) {
                const LONG64 now = QvSocketNow();
                m_LastAckTime = now;
                m_LastSendTime = now;
                m_PreviousConnectTime = m_ConnectTime;
                m_ConnectTime = WallClockFileTime();
                break;
            }
            m_Redirect.HandleConnectResult(status, &wait);
        }
        m_RetransmitTimeout = m_Timings.RetransmitInitialTimeout;
        // What went out on the old connection comes back only after its
        // retransmit time-out; a new connection has nothing on the wire.
        m_FramesAwaitingAck.store(0);
        SetConnectionState(true);
        if (m_Redirect.ReadAndClearRestartRequest()) {
            status = m_Restart->RequestRestart();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Failed to restart sensor: %!STATUS!", status);
            }
        }
    }
    m_Socket->AddRef();
    *socket = m_Socket.get();
    return STATUS_SUCCESS;
}

NTSTATUS Comms::Handshake(ISocket *socket)
{
    UCHAR connect[CONNECT_MESSAGE_SIZE];
    NTSTATUS status = CloudBuildConnectMessage(&m_Identity, &m_Redirect, connect);
    if (NT_SUCCESS(status)) {
        CloudLinkOperatorMessage(TRACE_LEVEL_INFORMATION, "sock/ssl/proxy cnctd ok. First send to cloud.");
        LONG64 timeout = m_Timings.HandshakeTimeout;
        status = socket->Send(connect, sizeof(connect), &m_StopEvent, &timeout);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Send error: %!STATUS!", status);
            CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "First send failed: status=0x%x", static_cast<unsigned>(status));
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to SendProtocolConnect message: %!STATUS!", status);
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Failed to SendProtocolConnect: 0x%x", static_cast<unsigned>(status));
        return status;
    }
    CLOUD_SOCKET_BUFFER buffer{};
    status = CloudAllocateSocketBuffer(&buffer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc SocketBuffer!");
        return status;
    }
    LONG64 timeout = m_Timings.HandshakeTimeout;
    status = CloudReceiveProtocolMessage(socket, &buffer, &m_StopEvent, &timeout);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to ReceiveProtocolMessage message: %!STATUS!", status);
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Failed to ReceiveProtocolMessage: 0x%x",
                                 static_cast<unsigned>(status));
    } else {
        const CLOUD_HANDSHAKE_TARGET target{m_Identity.AgentId, m_Settings, &m_Redirect};
        status = CloudHandleProtocolMessage(buffer.Data, buffer.Fill, target);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to HandleProtocolMessage message: %!STATUS!", status);
            CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Failed to HandleProtocolMessage: 0x%x",
                                     static_cast<unsigned>(status));
        }
    }
    CloudFreeSocketBuffer(&buffer);
    return status;
}

NTSTATUS Comms::ConnectToCloud()
{
    RefHolder<CloudEndpointConfig> entry;
    NTSTATUS status = m_Configurations.GetActiveConfig(entry.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to GetActiveConfig: %!STATUS!", status);
        return status;
    }
    QvWaitForEvent(&m_ConfigurationLoadedEvent, -1);
    {
        std::lock_guard lock(m_LoadedLock);
        if (!m_LoadedPresent) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Not configured yet");
            return STATUS_UNSUCCESSFUL;
        }
    }
    RefHolder<ISocket> socket;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_SslSocket, IID_ISocketComms, socket.put_void());
    if (!NT_SUCCESS(status) || !socket) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating socket: %!STATUS!", status);
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Error creating socket: %x", static_cast<unsigned>(status));
        ReplaceCertificateResult(nullptr);
        return status;
    }
    PSIZED_BUFFER connectCertificate = nullptr;
    ULONG route = 0;
    status = socket->Connect(entry->GetTerminationServerName(), entry->GetPort(), &m_StopEvent, nullptr, 0, &route,
                             &connectCertificate);
    PoolHolder<SIZED_BUFFER> certificate(connectCertificate, QV_TAG_INLINE_SIZED);
    if (!NT_SUCCESS(status)) {
        char host[SOCKET_HOST_BUFFER_SIZE];
        if (!NT_SUCCESS(QvSocketHostToText(entry->GetTerminationServerName(), host))) {
            strcpy(host, "<err>");
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to connect to %wZ:%hu", entry->GetTerminationServerName(),
                 entry->GetPort());
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Unable to connect to %s:%hu", host, entry->GetPort());
    } else {
        // The receive thread reads without a time-out: keepalive is what
        // notices a peer that went away without a word.
        if (m_Tunables.KeepAliveIdle != 0) {
            const NTSTATUS keepAlive = socket->SetKeepAlive(m_Tunables.KeepAliveIdle, m_Tunables.KeepAliveInterval,
                                                            m_Tunables.KeepAliveCount);
            if (!NT_SUCCESS(keepAlive)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "TCP keepalive not set on the cloud connection: %!STATUS!", keepAlive);
            }
        }
        // The send thread packs each buffer itself and the window waits on
        // the answers: a small send held back for the peer's TCP ack (Nagle
        // against delayed acks) would stall the window for milliseconds.
        const NTSTATUS noDelay = socket->SetNoDelay();
        if (!NT_SUCCESS(noDelay) && noDelay != STATUS_NOT_SUPPORTED) {
            QV_TRACE(TRACE_LEVEL_WARNING, "TCP_NODELAY not set on the cloud connection: %!STATUS!", noDelay);
        }
        // The receive thread reads until TLS has nothing left before it
        // waits: a batch of acknowledgements in several records then costs
        // one read of the connection, not two per record (header, body).
        // Without it the reads are only smaller.
        (void)socket->SetReadAhead();
        ULONG64 token = 0;
        m_ProvisioningTokenPresent = ReadExact(m_Settings, &SettingsKey::ProvisioningToken, &token, sizeof(token));
        m_Identity.ProvisioningToken = token; // stored little-endian, sent big-endian
        status = Handshake(socket.get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to establish cloud session: %!STATUS!", status);
        }
    }
    entry.reset(); // the endpoint entry is done with once the attempt is
    if (status == STATUS_CLOUD_REDIRECTED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Sensor is redirected to another cloud endpoint: %!STATUS!", status);
        ReplaceCertificateResult(certificate.release());
        CloudLinkOperatorMessage(TRACE_LEVEL_INFORMATION, "ConnectToCloud successful.");
        DropConnection(socket);
        return status;
    }
    if (NT_SUCCESS(status)) {
        m_Route = route;
        if (m_ProvisioningTokenPresent) {
            const NTSTATUS removed = m_Settings->Delete(&SettingsKey::ProvisioningToken);
            if (!NT_SUCCESS(removed)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't remove provision token: %!STATUS!", removed);
            }
        }
        ReplaceCertificateResult(certificate.release());
        CloudLinkOperatorMessage(TRACE_LEVEL_INFORMATION, "ConnectToCloud successful.");
        m_Socket = std::move(socket);
        return STATUS_SUCCESS;
    }
    ReplaceCertificateResult(nullptr);
    const ULONG tries = m_Redirect.GetFailedAttemptCount();
    if (tries % 10 == 0 || tries == 1) {
        CloudLinkOperatorMessage(TRACE_LEVEL_ERROR, "Connection to cloud failed (%d tries): 0x%x",
                                 static_cast<int>(tries), static_cast<unsigned>(status));
    }
    DropConnection(socket);
    return status; // the failed attempt's certificate result is freed after the connection
}

NTSTATUS Comms::ProcessConfigurationLoadedEvent(IEventBus *bus, IEvent *event)
{
    ULONG64 values[4] = {};
    for (ULONG i = 0; i < 4; ++i) {
        const void *data = event->GetFieldData(kLoadedFields[i]);
        if (data == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Event missing field!");
            return STATUS_INVALID_PARAMETER;
        }
        // Each value at the width the manifest gives its field.
        LONG size = 4;
        if (bus != nullptr) {
            bus->GetFieldDataSize(kLoadedFields[i], &size);
        }
        memcpy(&values[i], data, size > 0 && size <= 8 ? static_cast<size_t>(size) : 4);
    }
    std::lock_guard lock(m_LoadedLock);
    memcpy(m_LoadedValues, values, sizeof(values));
    m_LoadedPresent = true;
    QvSetEvent(&m_ConfigurationLoadedEvent);
    return STATUS_SUCCESS;
}

void Comms::SetConnectionState(bool connected)
{
    if (connected != m_LastState) {
        m_StatePending = true;
    } else if (!m_StatePending) {
        return;
    }
    const NTSTATUS status = SendConnectionStateEvent(connected ? EVENT_AGENT_CONNECT : EVENT_CONNECTION_LOST);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Couldn't send connection state event: %!STATUS!", status);
        return;
    }
    m_StatePending = false;
    m_LastState = connected;
}

NTSTATUS Comms::SendConnectionStateEvent(ULONG eventId)
{
    ULONG64 loaded[4];
    {
        std::lock_guard lock(m_LoadedLock);
        if (!m_LoadedPresent) {
            QV_TRACE(TRACE_LEVEL_ERROR, "No ConfigurationLoaded event received yet");
            return STATUS_INVALID_PARAMETER_MIX;
        }
        memcpy(loaded, m_LoadedValues, sizeof(loaded));
    }
    RefHolder<IEventBus> bus;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, bus.put_void());
    if (!NT_SUCCESS(status) || !bus) {
        if (NT_SUCCESS(status)) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get active EventBus: %!STATUS!", status);
        return status;
    }
    RefHolder<IPopulateEvent> populate;
    status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateEvent: %!STATUS!", status);
        return status;
    }
    RefHolder<IEvent> event;
    if (eventId == EVENT_CONNECTION_LOST) {
        status = populate->FastPopulate(eventId, bus.get(), event.put(), ULONG{kLoadedFields[0]}, &loaded[0],
                                        ULONG{kLoadedFields[1]}, &loaded[1], ULONG{kLoadedFields[2]}, &loaded[2],
                                        ULONG{kLoadedFields[3]}, &loaded[3], ULONG{0});
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
        }
    } else {
        status = populate->InitializeEvent(eventId, bus.get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type: %!STATUS!", status);
        }
        const ULONG64 failed = m_Redirect.GetFailedAttemptCount();
        const ULONG64 route = m_Route;
        const ULONG64 contained = m_NetPolicy && m_NetPolicy->IsContained() ? 1 : 0;
        const struct {
            USHORT Field;
            const void *Value;
        } fields[] = {
            {kLoadedFields[0], &loaded[0]},           {kLoadedFields[1], &loaded[1]},
            {kLoadedFields[2], &loaded[2]},           {kLoadedFields[3], &loaded[3]},
            {FIELD_CONNECT_TIME, &m_ConnectTime},     {FIELD_PREVIOUS_CONNECT_TIME, &m_PreviousConnectTime},
            {FIELD_FAILED_CONNECT_ATTEMPTS, &failed}, {FIELD_CONNECTION_ROUTE, &route},
            {FIELD_CONTAINMENT_STATE, &contained},
        };
        for (const auto &field : fields) {
            if (NT_SUCCESS(status)) {
                status = populate->SetFieldData(field.Field, field.Value);
            }
        }
        if (NT_SUCCESS(status) && m_CertificateResult) {
            const SIZED_BUFFER digest{m_CertificateResult->Size, m_CertificateResult->Data};
            status = populate->SetFieldData(FIELD_CERTIFICATE_DIGEST, &digest);
        }
        if (NT_SUCCESS(status) && m_Socket) {
            sockaddr_storage address{};
            const NTSTATUS local = m_Socket->GetLocalAddress(&address);
            if (!NT_SUCCESS(local)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get socket's local address: %!STATUS!", local);
            } else if (address.ss_family == AF_INET) {
                const ULONG64 v4 = ntohl(reinterpret_cast<const sockaddr_in *>(&address)->sin_addr.s_addr);
                status = populate->SetFieldData(FIELD_LOCAL_ADDRESS_IP4, &v4);
            } else if (address.ss_family == AF_INET6) {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
                const SIZED_BUFFER v6{16, in6->sin6_addr.s6_addr};
                status = populate->SetFieldData(FIELD_LOCAL_ADDRESS_IP6, &v6);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
        } else {
            status = populate->CompleteEvent(event.put(), 0);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Event completion failed: %!STATUS!", status);
            } else {
                m_Redirect.ClearFailedAttemptCount();
            }
        }
    }
    populate.reset(); // the populator goes before the event is thrown
    if (NT_SUCCESS(status) && event) {
        bus->ThrowEvent(event.release());
    }
    return status;
}

NTSTATUS CreateCommsInstance(ComponentContext *context, IObject **object)
{
    return Comms::CreateInstance(context, object);
}

NTSTATUS CreateCommsInstanceWithKernelPath(ComponentContext *context, IObject **object,
                                           CommsKernelPathFactory kernelPath)
{
    return Comms::CreateInstance(context, object, kernelPath);
}
