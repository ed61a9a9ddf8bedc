// The event bus object: its interfaces and queries, the set-up that creates
// and configures the configuration's components, activation of the event
// sources, the bus telemetry and the teardown.

#include "core/event_bus.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "core/component_manager.h"
#include "core/config_blob.h"
#include "core/event_codec.h"
#include "core/event_router.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/sync/callbacks.h"
#include "runtime/sync/event.h"
#include "runtime/sync/thread.h"
#include "runtime/text/field_types.h"

namespace {

// Event indexes 0 to 4313 may have a counter in "Event Counters".
constexpr ULONG kCounterTableSize = 4314;
constexpr USHORT kNoCounter = 0xFFFF;
constexpr USHORT kEventCountersClass = 5;
// The callback list key registered at activation.
constexpr ULONG kActivationCallbackKey = 4;

// Shared by every bus of the process: the "EventBus" controller and the
// "Event Counters" array with the table of which event index counts where.
// Made by the first bus and taken down by the last, under g_TelemetryLock.
struct BUS_TELEMETRY_CONTEXT {
    ITelemetryController *Controller;
    ITelemetryCounterArray *EventCounters;
    USHORT CounterTable[kCounterTableSize];
};

std::mutex g_TelemetryLock;
BUS_TELEMETRY_CONTEXT *g_BusTelemetry = nullptr;
std::atomic<ULONG> g_BusInstances{0};
// Buses being torn down on a thread of their own (see DestroyFromOwnWorker).
std::atomic<LONG> g_TeardownsRunning{0};

inline USHORT ReadU16(const USHORT *list, ULONG index)
{
    USHORT value;
    memcpy(&value, reinterpret_cast<const UCHAR *>(list) + size_t{index} * sizeof(USHORT), sizeof(value));
    return value;
}

void ActivationCallback(ULONG, void *, void *) {}

struct SOURCE_SLOT {
    EventSource *Source;
    NTSTATUS StartResult;
    ULONG ClassId;
};

struct RESTRICTED_SLOT {
    ULONG ClassId;
    ULONG InterfaceId;
    IObject *Object;
    void *Interface; // its reference is given back through Object: one count per object
};

// A component whose configuration waits for CommitConfiguration.
struct PENDING_CONFIGURATION {
    PENDING_CONFIGURATION *Next;
    ISingletonComponent *Singleton;
    IConfigurableTransacted *Transacted;
    const void *Configuration; // only with Transacted
    SIZE_T Size;
};

// What tells the receivers' set-up from the filters': its traces and the
// largest count it takes. Without a ReinitializeTrace a second set-up is not
// refused.
struct ComponentArraySetup {
    const char *ReinitializeTrace; // with the present count (%d) and array (%p)
    ULONG MaxCount;
    const char *EmptyTrace;
    const char *Plural; // of the kind, in "%u ... without a table"
    const char *AllocationTrace;
    const char *FailureTrace; // with the status
};

template <typename T>
T *AllocateArray(ULONG count)
{
    auto *array = static_cast<T *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T) * size_t{count}, QV_TAG_EVENT_BUS));
    if (array != nullptr) {
        memset(static_cast<void *>(array), 0, sizeof(T) * size_t{count});
    }
    return array;
}

class EventBus final : public virtual SharedObjectBase,
                       public IEventBus,
                       public IEventBusPrivate,
                       public IEventBusStopState,
                       public IEventBusTelemetry,
                       public IEventBusReserved1016,
                       public IEventBusReserved49003 {
public:
    explicit EventBus(ComponentContext *context);
    ~EventBus() override;

    ULONG Release() override;
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    void ThrowEvent(IEvent *event) override { m_Router.ThrowEvent(event); }
    void ThrowEventNow(IEvent *event) override { m_Router.ThrowEventNow(event); }
    NTSTATUS MarshalEvent(IEvent *event, USHORT queueIndex) override { return m_Router.MarshalEvent(event, queueIndex); }
    ULONG GetQueueDepth(ULONG index) override { return m_Router.GetQueueDepth(index); }
    BOOLEAN IsDispatching() override { return m_Router.IsDispatching(); }
    NTSTATUS IsEventNeeded(ULONG eventId) override { return m_Router.IsEventNeeded(eventId); }

    USHORT GetEventCount() override { return ManifestEventCount(m_Manifest); }
    NTSTATUS GetEventFieldDataByIndex(ULONG index, EventTypeDescriptor *descriptor) override
    {
        return ManifestGetEventFieldDataByIndex(m_Manifest, index, descriptor);
    }
    NTSTATUS GetEventFieldData(ULONG eventId, EventTypeDescriptor *descriptor) override
    {
        return ManifestGetEventFieldData(m_Manifest, eventId, descriptor);
    }
    const MANIFEST_FIELD_ENTRY *GetFieldData(USHORT fieldId) override { return ManifestFieldEntry(m_Manifest, fieldId); }
    NTSTATUS GetEventAttributes(ULONG eventId, UCHAR *attribute, UCHAR *flag) override
    {
        return ManifestGetEventAttributes(m_Manifest, eventId, attribute, flag);
    }
    ULONG GetBaseFieldTypeSize(ULONG fieldType) override { return ::GetBaseFieldTypeSize(fieldType); }
    LONG GetFieldDataSize(USHORT fieldId, LONG *size) override;
    NTSTATUS GetFieldType(USHORT fieldId, USHORT *type) override;
    BOOLEAN IsFieldOptional(IEvent *event, USHORT fieldId) override;

    NTSTATUS Reserved16() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved17() override { return STATUS_NOT_IMPLEMENTED; }
    USHORT GetConfigurationId() override;
    BOOLEAN IsSafeModeConfiguration() override { return GetConfigurationId() == CONFIGURATION_ID_SAFEMODE; }
    void GetStopEvent(QV_EVENT **event) override { *event = m_StopEvent; }
    BOOLEAN IsStopSignalled() override { return m_StopEvent != nullptr && QvIsEventSet(m_StopEvent) ? TRUE : FALSE; }
    NTSTATUS Reserved22(ULONG64 value, ULONG64 *out1, USHORT *out2, ULONG *out3) override;
    ULONG GetTelemetryGeneration() override { return m_TelemetryGeneration; }
    EventCodecPlans *GetCodecPlans() override { return m_Manifest != nullptr ? &m_CodecPlans : nullptr; }
    NTSTATUS Reserved24() override { return STATUS_NOT_IMPLEMENTED; }

    NTSTATUS Activate() override;
    void Deactivate() override;
    void SetStopping() override { m_Stopping = 1; }
    NTSTATUS InitializeEventBus(IComponentManager *manager, struct MODULE_HANDLE_TAG *moduleHandle,
                                ComponentContext *context, const void *busSection, USHORT earlyComponentCount,
                                const ComponentEntry *earlyComponents, const EventInfoManifest *manifest,
                                const void *blob) override;
    void CommitConfiguration(UCHAR success) override;
    void SignalStop() override;
    void Finalize() override;

    NTSTATUS Reserved49003First() override { return STATUS_NOT_IMPLEMENTED; }
    void Reserved49003Second() override {}

private:
    NTSTATUS InitializeSteps(const EventBusSection *section, USHORT earlyCount, const ComponentEntry *early,
                             const EventInfoManifest *manifest);
    NTSTATUS InitializeTelemetryController();
    NTSTATUS InitializeEventCounters(const EventInfoManifest *manifest);
    ULONG ReleaseTelemetry();
    NTSTATUS CreateThroughManager(ULONG classId, IObject **object);
    NTSTATUS InitializeEarlyComponents(ULONG count, const ComponentEntry *entries);
    NTSTATUS InitializeRestrictedInterfaces(ULONG count, const RestrictedInterface *entries);
    NTSTATUS InitializeEventReceivers(ULONG count, const ComponentEntry *entries);
    NTSTATUS InitializeFilters(ULONG count, const ComponentEntry *entries);
    // The receivers' and the filters' arrays: the section's count and table
    // checked, one zeroed slot per entry filled by create (which traces its own
    // failure), then the whole array handed over by attach.
    template <typename Slot, typename Create, typename Attach>
    NTSTATUS InitializeComponentArray(const ComponentArraySetup &setup, ULONG count, const ComponentEntry *entries,
                                      Slot **array, ULONG *arrayCount, Create create, Attach attach);
    NTSTATUS InitializeEventSources(ULONG count, const SourceEntry *entries);
    NTSTATUS CreateBusComponent(ULONG classId, USHORT pushCount, const USHORT *pushList, ULONG interfaceId,
                                const void *configuration, SIZE_T size, void **object);
    NTSTATUS MakeBusComponent(ULONG classId, USHORT pushCount, const USHORT *pushList, ULONG interfaceId,
                              const void *configuration, SIZE_T size, void **object);
    NTSTATUS PushInterfaces(IObject *object, USHORT pushCount, const USHORT *pushList);
    NTSTATUS ConfigureComponent(IObject *object, const void *configuration, SIZE_T size);
    void ReleaseComponents();

    // The last Release on one of the bus's own queue workers: the teardown
    // joins those workers, so it runs on a thread of its own.
    void DestroyFromOwnWorker();
    static void TeardownThread(void *bus);

    QV_CALLBACK_REGISTRATION *m_CallbackHandle;
    ULONG m_EarlyComponentCount;
    IObject **m_EarlyComponents;
    ULONG m_FilterCount;
    EVENT_FILTER_ENTRY *m_Filters;
    ULONG m_ReceiverCount;
    EVENT_RECEIVER_ENTRY *m_Receivers;
    ULONG m_SourceCount;
    SOURCE_SLOT *m_Sources;
    EventRouter m_Router;
    ULONG m_RestrictedCount;
    RESTRICTED_SLOT *m_Restricted;
    const EventInfoManifest *m_Manifest;
    EventCodecPlans m_CodecPlans;
    UCHAR m_Active;
    UCHAR m_Stopping;
    PENDING_CONFIGURATION *m_Pending;
    const void *m_Blob;
    const EventBusSection *m_Section;
    QV_EVENT *m_StopEvent;
    ITelemetryController *m_Telemetry;
    ULONG m_TelemetryGeneration;
    ULONG m_InstanceNumber;

    IComponentManager *m_ComponentManager;
    ModuleHandle m_ModuleHandle;
    ComponentContext *m_ComponentsContext;
};

EventBus::EventBus(ComponentContext *context)
    : SharedObjectBase(context), m_CallbackHandle(nullptr), m_EarlyComponentCount(0), m_EarlyComponents(nullptr),
      m_FilterCount(0), m_Filters(nullptr), m_ReceiverCount(0), m_Receivers(nullptr), m_SourceCount(0),
      m_Sources(nullptr), m_RestrictedCount(0), m_Restricted(nullptr), m_Manifest(nullptr), m_Active(0),
      m_Stopping(0), m_Pending(nullptr), m_Blob(nullptr), m_Section(nullptr), m_StopEvent(nullptr),
      m_Telemetry(nullptr), m_TelemetryGeneration(0),
      m_InstanceNumber(g_BusInstances.fetch_add(1, std::memory_order_relaxed) + 1), m_ComponentManager(nullptr),
      m_ModuleHandle(nullptr), m_ComponentsContext(nullptr)
{
    m_Router.SetBus(static_cast<IEventBus *>(this));
}

EventBus::~EventBus() { Finalize(); }

ULONG EventBus::Release()
{
    const LONG count = m_RefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (count == 0) {
        if (m_Router.IsQueueThread()) {
            DestroyFromOwnWorker();
        } else {
            delete this;
        }
    }
    return static_cast<ULONG>(count);
}

void EventBus::DestroyFromOwnWorker()
{
    QV_THREAD thread = 0;
    g_TeardownsRunning.fetch_add(1, std::memory_order_relaxed);
    const NTSTATUS status = QvCreateThread(&thread, "evfinal", nullptr, TeardownThread, this);
    if (!NT_SUCCESS(status)) {
        g_TeardownsRunning.fetch_sub(1, std::memory_order_release);
        // Tearing down here would join this very thread; the bus stays.
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't start the teardown of EventBus %u: %!STATUS!", m_InstanceNumber, status);
        return;
    }
    pthread_detach(thread);
}

void EventBus::TeardownThread(void *bus)
{
    delete static_cast<EventBus *>(bus);
    g_TeardownsRunning.fetch_sub(1, std::memory_order_release);
}

NTSTATUS EventBus::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        *object = QueryObjectInterface();
        return STATUS_SUCCESS;
    case IID_IEventBus:
        return GiveInterface(static_cast<IEventBus *>(this), object);
    case IID_IEventBusStopState:
        return GiveInterface(static_cast<IEventBusStopState *>(this), object);
    case IID_IEventBusReserved1016:
        return GiveInterface(static_cast<IEventBusReserved1016 *>(this), object);
    case IID_IEventBusPrivate:
        return GiveInterface(static_cast<IEventBusPrivate *>(this), object);
    case IID_IEventBusTelemetry:
        return GiveInterface(static_cast<IEventBusTelemetry *>(this), object);
    case IID_IEventBusReserved49003:
        return GiveInterface(static_cast<IEventBusReserved49003 *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

// ---- Queries --------------------------------------------------------------------

LONG EventBus::GetFieldDataSize(USHORT fieldId, LONG *size)
{
    *size = 0;
    const MANIFEST_FIELD_ENTRY *entry = GetFieldData(fieldId);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get manifest field data from event bus");
        return 0;
    }
    *size = static_cast<LONG>(GetBaseFieldTypeSize(entry->Type));
    return *size;
}

NTSTATUS EventBus::GetFieldType(USHORT fieldId, USHORT *type)
{
    const MANIFEST_FIELD_ENTRY *entry = GetFieldData(fieldId);
    if (entry == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get manifest field data from event bus");
        *type = 0x805A;
        return STATUS_UNKNOWN_FIELD;
    }
    *type = entry->Type;
    return STATUS_SUCCESS;
}

BOOLEAN EventBus::IsFieldOptional(IEvent *event, USHORT fieldId)
{
    EventTypeDescriptor descriptor;
    const NTSTATUS status = GetEventFieldData(event->GetEventId(), &descriptor);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get field data for event %p: %!STATUS!", static_cast<void *>(event),
                 status);
        return FALSE;
    }
    return descriptor.IsFieldOptional(fieldId);
}

USHORT EventBus::GetConfigurationId()
{
    if (m_Blob == nullptr) {
        return 0xFFFF;
    }
    USHORT id;
    memcpy(&id, static_cast<const UCHAR *>(m_Blob) + offsetof(ConfigBlobHeader, ConfigurationId), sizeof(id));
    return id;
}

NTSTATUS EventBus::Reserved22(ULONG64, ULONG64 *out1, USHORT *out2, ULONG *out3)
{
    if (out1 != nullptr) {
        *out1 = 0;
    }
    if (out2 != nullptr) {
        *out2 = 0;
    }
    if (out3 != nullptr) {
        *out3 = 0;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// ---- Set-up -----------------------------------------------------------------------

NTSTATUS EventBus::InitializeEventBus(IComponentManager *manager, struct MODULE_HANDLE_TAG *moduleHandle,
                                      ComponentContext *context, const void *busSection, USHORT earlyComponentCount,
                                      const ComponentEntry *earlyComponents, const EventInfoManifest *manifest,
                                      const void *blob)
{
    if (m_Section != nullptr) {
        // A second set-up would replace the queues and tables of the first
        // and leak them; the bus in use stays as it is.
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeEventBus called on an initialized bus");
        return STATUS_INVALID_PARAMETER;
    }
    m_ComponentManager = manager;
    m_ModuleHandle = moduleHandle;
    m_ComponentsContext = context;
    const auto *section = static_cast<const EventBusSection *>(busSection);
    NTSTATUS status;
    if (section == nullptr || section->DispatchCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No dispatches present in config!");
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = m_Router.SetRoutes(section);
    }
    if (NT_SUCCESS(status)) {
        m_Blob = blob;
        m_Section = section;
        status = InitializeSteps(section, earlyComponentCount, earlyComponents, manifest);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error from InitializeEventBus: %!STATUS!", status);
        Finalize();
    }
    return status;
}

NTSTATUS EventBus::InitializeSteps(const EventBusSection *section, USHORT earlyCount, const ComponentEntry *early,
                                   const EventInfoManifest *manifest)
{
    NTSTATUS status = InitializeTelemetryController();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry controller: %!STATUS!", status);
        return status;
    }
    status = InitializeEventCounters(manifest);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry counters: %!STATUS!", status);
        return status;
    }

    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(QV_EVENT), QV_TAG_EVENT_BUS);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate stop event");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_StopEvent = new (block) QV_EVENT();
    status = QvInitializeEvent(m_StopEvent, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate stop event");
        return status;
    }

    if (manifest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventInfoManifest should not be NULL");
        return STATUS_INVALID_PARAMETER;
    }
    m_Manifest = manifest;
    // Without room for plans the codec works each message's plan out.
    (void)m_CodecPlans.Initialize(ManifestEventCount(manifest));

    status = m_Router.InitializeContexts();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize context heap: %!STATUS!", status);
        return status;
    }
    status = m_Router.InitializeDeferredRecords();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't init lookaside: %!STATUS!", status);
        return status;
    }
    status = m_Router.CreateQueues(EventBusDeferWorkerCount(ReadCpuPresentCount()));
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (earlyCount != 0) {
        status = InitializeEarlyComponents(earlyCount, early);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize Early Components: %!STATUS!", status);
            return status;
        }
    }
    if (section->RestrictedInterfaceCount != 0) {
        status = InitializeRestrictedInterfaces(section->RestrictedInterfaceCount, section->RestrictedInterfaces);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = InitializeEventReceivers(section->ReceiverCount, section->Receivers);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't init EventReceivers: %!STATUS!", status);
        return status;
    }
    status = InitializeFilters(section->FilterCount, section->Filters);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't init Filters: %!STATUS!", status);
        return status;
    }
    status = InitializeEventSources(section->SourceCount, section->Sources);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't init EventSources: %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EventBus::InitializeTelemetryController()
{
    RefHolder<ITelemetryNamespace> root;
    NTSTATUS status = QvGetTelemetryRootNamespace(root.put());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(g_TelemetryLock);
        if (g_BusTelemetry == nullptr) {
            auto made = PoolHolder<BUS_TELEMETRY_CONTEXT>::Allocate(sizeof(BUS_TELEMETRY_CONTEXT), QV_TAG_BUS_TELEMETRY,
                                                                    NonPagedPool);
            if (!made) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate bus telemetry context");
                return STATUS_NO_MEMORY;
            }
            made->Controller = nullptr;
            made->EventCounters = nullptr;
            for (USHORT &counter : made->CounterTable) {
                counter = kNoCounter;
            }
            static constexpr UNICODE_STRING kName = RTL_CONSTANT_STRING(u"EventBus");
            status = QvMakeTelemetryController(&kName, &made->Controller);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create bus telemetry controller: %!STATUS!", status);
                return status;
            }
            g_BusTelemetry = made.release();
        }
        m_Telemetry = g_BusTelemetry->Controller;
        m_Telemetry->AddRef();
    }
    root->IncrementGeneration();
    m_TelemetryGeneration = root->GetGeneration();
    status = root->GetRootController()->AttachChild(m_Telemetry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach to telemetry root: %!STATUS!", status);
    }
    return status;
}

// The counters follow the event indexes the configuration's manifest
// declares, one per index in ascending order; the first bus of the process
// fixes them for every later one.
NTSTATUS EventBus::InitializeEventCounters(const EventInfoManifest *manifest)
{
    std::lock_guard<std::mutex> guard(g_TelemetryLock);
    BUS_TELEMETRY_CONTEXT *shared = g_BusTelemetry;
    if (shared == nullptr) {
        return STATUS_SUCCESS;
    }
    if (shared->EventCounters != nullptr || manifest == nullptr) {
        if (shared->EventCounters != nullptr) {
            m_Router.SetEventCounters(shared->EventCounters, shared->CounterTable);
        }
        return STATUS_SUCCESS;
    }

    USHORT table[kCounterTableSize];
    for (USHORT &counter : table) {
        counter = kNoCounter;
    }
    for (ULONG i = 0; i < manifest->EventCount; ++i) {
        const MANIFEST_EVENT_ENTRY *entry = ManifestEventAt(manifest, i);
        const ULONG index = entry != nullptr ? (entry->EventId & 0xFFFF) : kCounterTableSize;
        if (index < kCounterTableSize) {
            table[index] = 0;
        }
    }
    ULONG columns = 0;
    for (USHORT &counter : table) {
        if (counter != kNoCounter) {
            counter = static_cast<USHORT>(columns++);
        }
    }

    static constexpr UNICODE_STRING kName = RTL_CONSTANT_STRING(u"Event Counters");
    RefHolder<ITelemetryCounterArray> array;
    NTSTATUS status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_EVENT_BUS, &kName, 1,
                                                          columns != 0 ? columns : 1, array.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create event telemetry counters array: %!STATUS!", status);
        return status;
    }
    status = array->SetClass(kEventCountersClass);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set class on telemetry counters array: %!STATUS!", status);
        return status;
    }
    for (ULONG i = 0; i < kCounterTableSize; ++i) {
        if (table[i] == kNoCounter) {
            continue;
        }
        const ReferencedValue key = ReferencedValueInteger(i);
        ULONG index = 0;
        status = array->AddCounter(&key, &index);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed for event %u: %!STATUS!", i, status);
            return status;
        }
    }
    status = shared->Controller->Publish(array.get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to publish identity event counter array: %!STATUS!", status);
        return status;
    }
    memcpy(shared->CounterTable, table, sizeof(table));
    shared->EventCounters = array.release();
    m_Router.SetEventCounters(shared->EventCounters, shared->CounterTable);
    return STATUS_SUCCESS;
}

// Drops this bus's reference to the "EventBus" controller; the last bus
// takes the process-wide telemetry down. Gives the references left.
ULONG EventBus::ReleaseTelemetry()
{
    if (m_Telemetry == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_TelemetryLock);
    m_Telemetry->Release();
    m_Telemetry = nullptr;
    BUS_TELEMETRY_CONTEXT *shared = g_BusTelemetry;
    if (shared == nullptr) {
        return 0;
    }
    const ULONG left = shared->Controller->GetRefCount();
    if (left != 1) {
        return left;
    }
    ITelemetryCounterArray *counters = shared->EventCounters;
    shared->EventCounters = nullptr;
    shared->Controller->Deactivate();
    shared->Controller->Release();
    if (counters != nullptr) {
        counters->Release();
    }
    ExFreePoolWithTag(shared, QV_TAG_BUS_TELEMETRY);
    g_BusTelemetry = nullptr;
    return 0;
}

NTSTATUS EventBus::ConfigureComponent(IObject *object, const void *configuration, SIZE_T size)
{
    if (m_Telemetry != nullptr) {
        RefHolder<ITelemetryComponent> component;
        if (NT_SUCCESS(object->QueryInterface(IID_ITelemetryController, component.put_void())) && component) {
            const NTSTATUS status = m_Telemetry->AttachChild(component.get());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to attach telemetry component %p: %!STATUS!",
                         static_cast<void *>(component.get()), status);
            }
        }
    }
    // Both are kept in the pending entry on success; on failure the
    // transacted view goes first, then the singleton.
    RefHolder<ISingletonComponent> singleton;
    (void)object->QueryInterface(IID_ISingletonComponent, singleton.put_void());
    RefHolder<IConfigurableTransacted> transacted;
    if (configuration != nullptr) {
        if (NT_SUCCESS(object->QueryInterface(IID_IConfigurableTransacted, transacted.put_void())) && transacted) {
            const NTSTATUS status = transacted->PrepareSetConfiguration(configuration, size, m_ComponentsContext,
                                                                        static_cast<IEventBus *>(this));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "PrepareSetConfiguration failed: %!STATUS!", status);
                return status;
            }
        } else {
            RefHolder<IConfigurable> configurable;
            NTSTATUS status = object->QueryInterface(IID_IConfigurable, configurable.put_void());
            if (!NT_SUCCESS(status) || !configurable) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Component %p has configuration but doesn't implement IConfigurable* interface.",
                         static_cast<void *>(object));
                if (NT_SUCCESS(status)) {
                    status = STATUS_NOINTERFACE;
                }
                return status;
            }
            status = configurable->SetConfiguration(configuration, size);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "IConfigurable SetConfiguration fail: %!STATUS!", status);
                return status;
            }
        }
    }
    if (singleton || transacted) {
        auto *entry = static_cast<PENDING_CONFIGURATION *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDING_CONFIGURATION), QV_TAG_EVENT_BUS));
        if (entry == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate singleton entry");
            // A prepared configuration that will never be committed is withdrawn.
            if (transacted) {
                transacted->AbortSetConfiguration();
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entry->Configuration = transacted ? configuration : nullptr;
        entry->Singleton = singleton.release();
        entry->Transacted = transacted.release();
        entry->Size = size;
        entry->Next = m_Pending;
        m_Pending = entry;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateBusComponent(ULONG classId, USHORT pushCount, const USHORT *pushList, ULONG interfaceId,
                                      const void *configuration, SIZE_T size, void **out)
{
    *out = nullptr;
    const NTSTATUS status = MakeBusComponent(classId, pushCount, pushList, interfaceId, configuration, size, out);
    if (!NT_SUCCESS(status)) {
        *out = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Error instantiating CLID %08x (%s) IFID %08x ConfigSize %Ix: %!STATUS!. Make sure that this CLID "
                 "has its CLASS_ENTRY definition.",
                 classId, "Unavailable", interfaceId, static_cast<size_t>(size), status);
    }
    return status;
}

// The object's own reference is dropped on return; the view asked for is
// the caller's.
NTSTATUS EventBus::MakeBusComponent(ULONG classId, USHORT pushCount, const USHORT *pushList, ULONG interfaceId,
                                    const void *configuration, SIZE_T size, void **out)
{
    RefHolder<IObject> object;
    NTSTATUS status = ComponentContextOps.CreateInstance(m_ComponentsContext, classId, IID_IObject, object.put_void());
    if (!NT_SUCCESS(status) || !object) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create component: %!STATUS!", status);
        return status;
    }
    status = ConfigureComponent(object.get(), configuration, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't configure component: %x %!STATUS!", classId, status);
        return status;
    }
    if (pushCount != 0) {
        status = PushInterfaces(object.get(), pushCount, pushList);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = object->QueryInterface(interfaceId, out);
    if (NT_SUCCESS(status) && *out == nullptr) {
        status = STATUS_NOINTERFACE;
    }
    return status;
}

NTSTATUS EventBus::PushInterfaces(IObject *object, USHORT pushCount, const USHORT *pushList)
{
    RefHolder<IInterfaceReceiver> receiver;
    NTSTATUS status = object->QueryInterface(IID_IInterfaceReceiver, receiver.put_void());
    if (!NT_SUCCESS(status) || !receiver) {
        if (NT_SUCCESS(status)) {
            status = STATUS_NOINTERFACE;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get receiver interface: %!STATUS!", status);
        return status;
    }
    for (ULONG i = 0; i < pushCount && NT_SUCCESS(status); ++i) {
        const USHORT index = pushList != nullptr ? ReadU16(pushList, i) : 0xFFFF;
        if (index >= m_RestrictedCount || m_Restricted == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Bad interface index to push: %d (%d max)", static_cast<int>(index),
                     static_cast<int>(m_RestrictedCount));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const RESTRICTED_SLOT &slot = m_Restricted[index];
        status = receiver->PushInterface(slot.ClassId, slot.InterfaceId, slot.Interface);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't push interface %08x %08x: %!STATUS!", slot.ClassId, slot.InterfaceId,
                     status);
        }
    }
    return status;
}

// An instance from the component manager: a success without an object is
// STATUS_UNSUCCESSFUL, as is a bus without a manager.
NTSTATUS EventBus::CreateThroughManager(ULONG classId, IObject **object)
{
    *object = nullptr;
    NTSTATUS status = m_ComponentManager != nullptr
                          ? m_ComponentManager->CreateInstance(m_ModuleHandle, m_ComponentsContext, classId,
                                                               IID_IObject, reinterpret_cast<void **>(object))
                          : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status) && *object == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS EventBus::InitializeEarlyComponents(ULONG count, const ComponentEntry *entries)
{
    if (count > 0x1FFFFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ComponentCount in InitializeEarlyComponents %lu overflowed in size.",
                 static_cast<unsigned long>(count));
        return STATUS_INTEGER_OVERFLOW;
    }
    if (entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad component configuration: %u early components without a table", count);
        return STATUS_BAD_CONFIGURATION;
    }
    m_EarlyComponents = AllocateArray<IObject *>(count);
    if (m_EarlyComponents == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate space for early components");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_EarlyComponentCount = count;
    for (ULONG i = 0; i < count; ++i) {
        const ComponentEntry &entry = entries[i];
        IObject *object = nullptr;
        NTSTATUS status = CreateThroughManager(entry.ClassId, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate %08x: %!STATUS!", entry.ClassId, status);
            return status;
        }
        m_EarlyComponents[i] = object;
        const void *configuration = entry.Configuration;
        status = ConfigureComponent(object, configuration, configuration != nullptr ? entry.ConfigurationSize : 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't configure component: %x %!STATUS!", entry.ClassId, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS EventBus::InitializeRestrictedInterfaces(ULONG count, const RestrictedInterface *entries)
{
    if (entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad component configuration: %u restricted interfaces without a table", count);
        return STATUS_BAD_CONFIGURATION;
    }
    m_Restricted = AllocateArray<RESTRICTED_SLOT>(count);
    if (m_Restricted == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Restricted interfaces allocation failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_RestrictedCount = count;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const RestrictedInterface entry = entries[i];
        RESTRICTED_SLOT &slot = m_Restricted[i];
        slot.ClassId = entry.ClassId;
        slot.InterfaceId = entry.InterfaceId;
        RefHolder<IObject> object;
        status = CreateThroughManager(entry.ClassId, object.put());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error creating component: %08x %08x %!STATUS!", entry.ClassId,
                     entry.InterfaceId, status);
            break;
        }
        void *view = nullptr;
        status = object->QueryInterface(entry.InterfaceId, &view);
        if (!NT_SUCCESS(status) || view == nullptr) {
            if (NT_SUCCESS(status)) {
                status = STATUS_NOINTERFACE;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Created component but couldn't query interface: %08x %08x %!STATUS!",
                     entry.ClassId, entry.InterfaceId, status);
            break;
        }
        slot.Object = object.release();
        slot.Interface = view;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create restricted interfaces: %!STATUS!", status);
    }
    return status;
}

NTSTATUS EventBus::InitializeEventReceivers(ULONG count, const ComponentEntry *entries)
{
    static constexpr ComponentArraySetup kReceivers = {nullptr,
                                                       178956970,
                                                       "InitializeEventReceivers with no receivers",
                                                       "receivers",
                                                       "Couldn't allocate space for eventreceivers",
                                                       "InitializeEventReceivers failed: %!STATUS!"};
    return InitializeComponentArray(
        kReceivers, count, entries, &m_Receivers, &m_ReceiverCount,
        [this](const ComponentEntry &entry, EVENT_RECEIVER_ENTRY &slot) {
            RefHolder<IObject> object;
            NTSTATUS status =
                CreateBusComponent(entry.ClassId, entry.PushCount, entry.PushList, IID_IObject, entry.Configuration,
                                   entry.Configuration != nullptr ? entry.ConfigurationSize : 0, object.put_void());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed creating EventReceiver %08x: %!STATUS!", entry.ClassId, status);
                return status;
            }
            status = object->QueryInterface(IID_IEventReceiverEx, reinterpret_cast<void **>(&slot.ReceiverEx));
            if (!NT_SUCCESS(status) || slot.ReceiverEx == nullptr) {
                slot.ReceiverEx = nullptr;
                status = object->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&slot.Receiver));
                if (!NT_SUCCESS(status) || slot.Receiver == nullptr) {
                    slot.Receiver = nullptr;
                    if (NT_SUCCESS(status)) {
                        status = STATUS_NOINTERFACE;
                    }
                    QV_TRACE(TRACE_LEVEL_ERROR, "Receiver %08x missing intfs! %!STATUS!", entry.ClassId, status);
                }
            }
            return status;
        },
        [this] { m_Router.AttachReceivers(m_Receivers, m_ReceiverCount); });
}

NTSTATUS EventBus::InitializeFilters(ULONG count, const ComponentEntry *entries)
{
    static constexpr ComponentArraySetup kFilters = {"Bad FilterInstances: %d %p",
                                                     0x0FFFFFFF,
                                                     "InitializeFilters with no filters",
                                                     "filters",
                                                     "Couldn't allocate space for FilterInstances",
                                                     "InitializeFilters failed: %!STATUS!"};
    return InitializeComponentArray(
        kFilters, count, entries, &m_Filters, &m_FilterCount,
        [this](const ComponentEntry &entry, EVENT_FILTER_ENTRY &slot) {
            return CreateBusComponent(entry.ClassId, entry.PushCount, entry.PushList, IID_IEventFilter,
                                      entry.Configuration, entry.Configuration != nullptr ? entry.ConfigurationSize : 0,
                                      reinterpret_cast<void **>(&slot.Filter));
        },
        [this] { m_Router.AttachFilters(m_Filters, m_FilterCount); });
}

template <typename Slot, typename Create, typename Attach>
NTSTATUS EventBus::InitializeComponentArray(const ComponentArraySetup &setup, ULONG count,
                                            const ComponentEntry *entries, Slot **array, ULONG *arrayCount,
                                            Create create, Attach attach)
{
    if (setup.ReinitializeTrace != nullptr && (*array != nullptr || *arrayCount != 0)) {
        QV_TRACE(TRACE_LEVEL_ERROR, setup.ReinitializeTrace, static_cast<int>(*arrayCount),
                 static_cast<void *>(*array));
        return STATUS_INVALID_PARAMETER;
    }
    if (count == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, setup.EmptyTrace);
        return STATUS_SUCCESS;
    }
    if (count > setup.MaxCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Arithmetic overflow");
        return STATUS_INTEGER_OVERFLOW;
    }
    if (entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad component configuration: %u %s without a table", count, setup.Plural);
        return STATUS_BAD_CONFIGURATION;
    }
    *array = AllocateArray<Slot>(count);
    if (*array == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, setup.AllocationTrace);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *arrayCount = count;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const ComponentEntry entry = entries[i];
        Slot &slot = (*array)[i];
        slot.ClassId = entry.ClassId;
        status = create(entry, slot);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, setup.FailureTrace, status);
        return status;
    }
    attach();
    return STATUS_SUCCESS;
}

NTSTATUS EventBus::InitializeEventSources(ULONG count, const SourceEntry *entries)
{
    if (m_Sources != nullptr || m_SourceCount != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeEventSources can't re-initialize");
        return STATUS_INVALID_PARAMETER;
    }
    if (count == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "InitializeEventSources with no sources");
        return STATUS_SUCCESS;
    }
    if (entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Bad component configuration: %u event sources without a table", count);
        return STATUS_BAD_CONFIGURATION;
    }
    m_Sources = AllocateArray<SOURCE_SLOT>(count);
    if (m_Sources == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate space for EventSources");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_SourceCount = count;
    for (ULONG i = 0; i < count; ++i) {
        const SourceEntry entry = entries[i];
        SOURCE_SLOT &slot = m_Sources[i];
        slot.Source = nullptr;
        slot.StartResult = STATUS_SUCCESS;
        const NTSTATUS status = CreateBusComponent(entry.ClassId, entry.PushCount, entry.PushList, IID_IEventSource,
                                                   nullptr, 0, reinterpret_cast<void **>(&slot.Source));
        slot.ClassId = entry.ClassId;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "EventSource %08x instantiation failed, releasing already-initialized sources: %!STATUS!",
                     entry.ClassId, status);
            for (ULONG j = 0; j < i; ++j) {
                ReleaseInterface(m_Sources[j].Source);
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "InitializeEventSources failed: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void EventBus::CommitConfiguration(UCHAR success)
{
    // Most recently configured first, both passes.
    for (PENDING_CONFIGURATION *entry = m_Pending; entry != nullptr; entry = entry->Next) {
        if (entry->Transacted != nullptr) {
            if (success) {
                entry->Transacted->CommitSetConfiguration(entry->Configuration, entry->Size, m_ComponentsContext);
            } else {
                entry->Transacted->AbortSetConfiguration();
            }
            ReleaseInterface(entry->Transacted);
        }
    }
    while (PENDING_CONFIGURATION *entry = m_Pending) {
        m_Pending = entry->Next;
        if (entry->Singleton != nullptr) {
            if (success) {
                entry->Singleton->OnConfigurationCommitted(m_ComponentsContext);
            }
            ReleaseInterface(entry->Singleton);
        }
        ExFreePoolWithTag(entry, QV_TAG_EVENT_BUS);
    }
}

// ---- Activation --------------------------------------------------------------------

NTSTATUS EventBus::Activate()
{
    if (m_SourceCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Activating EventBus with no EventSources");
    }
    if (m_ReceiverCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Activating EventBus with no EventReceivers");
    }
    if (m_Section == nullptr || m_Section->FilterNodeCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Activating EventBus with no Filters");
    }
    for (ULONG i = 0; i < m_SourceCount; ++i) {
        SOURCE_SLOT &slot = m_Sources[i];
        if (slot.Source == nullptr) {
            continue;
        }
        slot.StartResult = slot.Source->Start();
        if (!NT_SUCCESS(slot.StartResult)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error starting EventSource %d: %!STATUS!", static_cast<int>(i),
                     slot.StartResult);
        }
    }
    const NTSTATUS status = QvRegisterCallback(kActivationCallbackKey, ActivationCallback, this, &m_CallbackHandle);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register the tracing callback: %!STATUS!", status);
        m_CallbackHandle = nullptr;
    }
    m_Active = 1;
    return STATUS_SUCCESS;
}

void EventBus::Deactivate()
{
    if (m_CallbackHandle != nullptr) {
        QvUnregisterCallback(m_CallbackHandle);
        m_CallbackHandle = nullptr;
    }
    if (!m_Active) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Deactivate called when not active");
        return;
    }
    for (ULONG i = 0; i < m_SourceCount; ++i) {
        SOURCE_SLOT &slot = m_Sources[i];
        if (slot.Source != nullptr && NT_SUCCESS(slot.StartResult)) {
            slot.Source->Stop();
        }
    }
    m_Active = 0;
}

void EventBus::SignalStop()
{
    if (m_StopEvent != nullptr) {
        QvSetEvent(m_StopEvent);
    }
}

// ---- Teardown ----------------------------------------------------------------------

void EventBus::Finalize()
{
    if (m_Router.IsQueueThread()) {
        // Destroying the queues would join this very thread.
        QV_TRACE(TRACE_LEVEL_ERROR, "Finalize of EventBus %u on one of its own queue workers is left to a later call",
                 m_InstanceNumber);
        return;
    }
    if (m_Active) {
        Deactivate();
    }
    // Aborts what is still pending (nothing once committed), also for a
    // bus that was activated without a commit.
    CommitConfiguration(0);
    m_Router.DestroyQueues();
    m_Router.DestroyContexts();
    m_Stopping = 0;
    m_Router.Reset();
    ReleaseComponents();
    if (m_StopEvent != nullptr) {
        QvDestroyEvent(m_StopEvent);
        m_StopEvent->~QV_EVENT();
        ExFreePoolWithTag(m_StopEvent, QV_TAG_EVENT_BUS);
        m_StopEvent = nullptr;
    }
    ReleaseTelemetry();
    m_CodecPlans.Reset();
    m_Manifest = nullptr;
    m_Section = nullptr;
    m_Blob = nullptr;
}

// Each slot's references in the order given, then the array itself.
template <typename Slot, typename ReleaseSlot>
void ReleaseArray(Slot **array, ULONG *count, ReleaseSlot releaseSlot)
{
    if (*array != nullptr) {
        for (ULONG i = 0; i < *count; ++i) {
            releaseSlot((*array)[i]);
        }
        ExFreePoolWithTag(*array, QV_TAG_EVENT_BUS);
        *array = nullptr;
    }
    *count = 0;
}

void EventBus::ReleaseComponents()
{
    ReleaseArray(&m_Sources, &m_SourceCount, [](SOURCE_SLOT &slot) { ReleaseInterface(slot.Source); });
    ReleaseArray(&m_Filters, &m_FilterCount, [](EVENT_FILTER_ENTRY &slot) { ReleaseInterface(slot.Filter); });
    ReleaseArray(&m_Receivers, &m_ReceiverCount, [](EVENT_RECEIVER_ENTRY &slot) {
        ReleaseInterface(slot.Receiver);
        ReleaseInterface(slot.ReceiverEx);
    });
    ReleaseArray(&m_Restricted, &m_RestrictedCount, [](RESTRICTED_SLOT &slot) {
        if (slot.Object != nullptr) {
            // The interface's reference, then the object's: one count.
            if (slot.Interface != nullptr) {
                slot.Object->Release();
                slot.Interface = nullptr;
            }
            ReleaseInterface(slot.Object);
        }
    });
    // Early components go newest first.
    if (m_EarlyComponents != nullptr) {
        for (ULONG i = m_EarlyComponentCount; i > 0; --i) {
            ReleaseInterface(m_EarlyComponents[i - 1]);
        }
        ExFreePoolWithTag(m_EarlyComponents, QV_TAG_EVENT_BUS);
        m_EarlyComponents = nullptr;
    }
    m_EarlyComponentCount = 0;
}

} // namespace

// ---- EventSource -------------------------------------------------------------------

NTSTATUS EventSource::Start()
{
    if (m_StartCount++ != 0) {
        return m_StartResult;
    }
    m_StartResult = OnStart();
    if (!NT_SUCCESS(m_StartResult)) {
        --m_StartCount;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start EventSource: %!STATUS!", m_StartResult);
    }
    return m_StartResult;
}

NTSTATUS EventSource::Stop()
{
    if (--m_StartCount != 0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = OnStop();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stop EventSource: %!STATUS!", status);
    }
    return status;
}

// ---- Factory ---------------------------------------------------------------------------

NTSTATUS CreateEventBus(ComponentContext *context, IObject **object)
{
    EventBus *bus = new (QvNonPaged, QV_TAG_OBJECT) EventBus(context);
    if (bus == nullptr) {
        *object = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = static_cast<IObject *>(bus);
    return STATUS_SUCCESS;
}

NTSTATUS EventBusWaitForTeardowns(LONG milliseconds)
{
    const ULONG64 start = QvQueryRawMonotonicTime();
    while (g_TeardownsRunning.load(std::memory_order_acquire) != 0) {
        if (milliseconds >= 0 && QvQueryRawMonotonicTime() - start >= ULONG64(milliseconds) * 10000) {
            return STATUS_TIMEOUT;
        }
        usleep(1000);
    }
    return STATUS_SUCCESS;
}

ULONG EventBusDeferWorkerCount(ULONG cpuCount)
{
    if (cpuCount < 8) {
        return 4;
    }
    const ULONG workers = cpuCount / 4 + 2;
    return workers < 12 ? workers : 12;
}
