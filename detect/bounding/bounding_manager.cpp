// BoundingManager, BoundingActor and EventOriginEnhancer.

#define QV_TRACE_FACILITY 9

#include "detect/bounding/bounding_manager.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/sm_query.h"
#include "core/tag_collection.h"
#include "detect/bounding/bounding_state.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"
#include "runtime/text/strings.h"

namespace {

// Lines of the error reports, by sub-code.
constexpr ULONG kReportLines[] = {0, 546, 562, 673, 706, 730};

ULONG EventIdOf(IEvent *event) { return event->GetEventId() & 0xFFFFu; }

// Every engine a manager makes current gets a generation of its own, unique
// across managers.
std::atomic<ULONG64> g_NextGeneration{1};

// The engine a thread evaluated on last, with its reference: while the
// manager's generation is unchanged, a decision takes neither the lock nor
// a reference of its own, so evaluating threads share no written memory.
// Every thread's entry is on one list, so that a manager that goes releases
// the engines that threads still keep of it (their objects must not outlive
// the manager's context). Entries change under the list's mutex; the owning
// thread reads its own entry without it.
struct CachedEngine {
    const BoundingManager *Manager = nullptr;
    ULONG64 Generation = 0;
    BoundingEngine *Engine = nullptr;
    CachedEngine *Previous = nullptr;
    CachedEngine *Next = nullptr;
    bool Linked = false;

    ~CachedEngine();
};

std::mutex g_CacheMutex;
CachedEngine *g_CacheHead = nullptr;

CachedEngine::~CachedEngine()
{
    BoundingEngine *engine = nullptr;
    {
        std::lock_guard lock(g_CacheMutex);
        if (Linked) {
            (Previous != nullptr ? Previous->Next : g_CacheHead) = Next;
            if (Next != nullptr) {
                Next->Previous = Previous;
            }
            Linked = false;
        }
        engine = Engine;
        Engine = nullptr;
    }
    ReleaseBoundingEngine(engine);
}

thread_local CachedEngine t_Engine;

// Replaces the thread's entry; the engine it held is released.
void StoreCachedEngine(CachedEngine &cached, const BoundingManager *manager, ULONG64 generation, BoundingEngine *engine)
{
    BoundingEngine *previous = nullptr;
    {
        std::lock_guard lock(g_CacheMutex);
        if (!cached.Linked) {
            cached.Next = g_CacheHead;
            if (g_CacheHead != nullptr) {
                g_CacheHead->Previous = &cached;
            }
            g_CacheHead = &cached;
            cached.Linked = true;
        }
        previous = cached.Engine;
        cached.Manager = engine != nullptr ? manager : nullptr;
        cached.Generation = generation;
        cached.Engine = engine;
    }
    ReleaseBoundingEngine(previous);
}

// Releases what threads keep of a manager that goes.
void ForgetCachedEngines(const BoundingManager *manager)
{
    std::vector<BoundingEngine *> engines;
    {
        std::lock_guard lock(g_CacheMutex);
        for (CachedEngine *entry = g_CacheHead; entry != nullptr; entry = entry->Next) {
            if (entry->Manager == manager) {
                engines.push_back(entry->Engine);
                entry->Engine = nullptr;
                entry->Manager = nullptr;
                entry->Generation = 0;
            }
        }
    }
    for (BoundingEngine *engine : engines) {
        ReleaseBoundingEngine(engine);
    }
}

} // namespace

void BoundingManager::SetCurrent(BoundingEngine *engine)
{
    ReleaseBoundingEngine(m_Current);
    m_Current = engine;
    m_Generation.store(g_NextGeneration.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
}

// ---- BoundingManager ----------------------------------------------------------------------

BoundingManager::~BoundingManager()
{
    ForgetCachedEngines(this);
    UnregisterChannelNotifications();
    m_Lock.Destroy();
    ReleaseBoundingEngine(m_Prepared);
    ReleaseBoundingEngine(m_Current);
}

NTSTATUS BoundingManager::Initialize()
{
    const NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize lock. %!STATUS!", status);
    }
    return status;
}

NTSTATUS BoundingManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    case IID_IBoundingManager:
        return GiveInterface(static_cast<IBoundingManager *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

BoundingEngine *BoundingManager::ReferenceCurrentEngine()
{
    m_Lock.AcquireShared();
    BoundingEngine *engine = m_Current;
    if (engine != nullptr) {
        ReferenceBoundingEngine(engine);
    }
    m_Lock.ReleaseShared();
    return engine;
}

NTSTATUS BoundingManager::RefreshEngineTags(IEvent *event)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(BM_FIELD_TAGS));
    if (field == nullptr || *field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No Tags field, giving up");
        return STATUS_INVALID_PARAMETER;
    }
    BoundingEngine *copy = nullptr;
    const NTSTATUS status = CopyBoundingEngine(m_Current, &copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Engine copy failed: %!STATUS!", status);
        return status;
    }
    if (copy->HostTags != nullptr) {
        copy->HostTags->Release();
    }
    (*field)->AddRef();
    copy->HostTags = *field;
    SetCurrent(copy);
    return STATUS_SUCCESS;
}

NTSTATUS BoundingManager::GetBoundingDecision(IEventBus *bus, IEvent *event, ULONG selectorClass, UCHAR selectorFlag,
                                              UCHAR countFlag, BoundingDecision *decision)
{
    const ULONG eventId = EventIdOf(event);
    // Evaluators only reference the engine; the tag refresh swaps it.
    const bool refresh = eventId == BM_EVENT_HOST_TAGS;
    CachedEngine &cached = t_Engine;
    if (refresh || cached.Manager != this || cached.Engine == nullptr ||
        cached.Generation != m_Generation.load(std::memory_order_acquire)) {
        if (refresh) {
            m_Lock.AcquireExclusive();
            if (m_Current != nullptr) {
                const NTSTATUS status = RefreshEngineTags(event);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "RefreshEngineTags failed: %!STATUS!", status);
                }
            }
        } else {
            m_Lock.AcquireShared();
        }
        BoundingEngine *current = m_Current;
        const ULONG64 generation = m_Generation.load(std::memory_order_relaxed);
        if (current != nullptr) {
            ReferenceBoundingEngine(current);
        }
        if (refresh) {
            m_Lock.ReleaseExclusive();
        } else {
            m_Lock.ReleaseShared();
        }
        StoreCachedEngine(cached, this, generation, current);
    }
    BoundingEngine *engine = cached.Engine;
    if (engine == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing Bounding Engine");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!EngineHasSelectors(engine, eventId)) {
        decision->Kind = BOUNDING_KIND_NOT_COVERED;
    } else {
        BoundingRequest request{bus, event, selectorClass, eventId, selectorFlag, countFlag, *decision};
        request.Decision.Kind = BOUNDING_KIND_EVALUATING;
        status = EvaluateSelectors(engine, &request, decision);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "bounding request failed: %!STATUS!", status);
            decision->Kind = BOUNDING_KIND_NOT_COVERED;
        }
    }
    return status;
}

NTSTATUS BoundingManager::GetMethodMemoryUsage(PCUNICODE_STRING name, ULONG64 *usage)
{
    BoundingEngine *engine = ReferenceCurrentEngine();
    NTSTATUS status = STATUS_NOT_FOUND;
    const BoundingConfig *config = engine != nullptr ? engine->Slots[0] : nullptr;
    if (config != nullptr) {
        for (ULONG i = 0; i < config->MethodCount; ++i) {
            const BmMethod &method = config->Methods[i];
            if (method.Instance != nullptr && RtlEqualUnicodeString(&method.Name, name, TRUE)) {
                status = method.Instance->GetMemoryUsage(usage);
                break;
            }
        }
    }
    ReleaseBoundingEngine(engine);
    return status;
}

NTSTATUS BoundingManager::SelectElement(USHORT selectorId, IContextCollection *collection, ComponentContext *context,
                                        BoundingSelectedElement *element)
{
    // The path lives in the engine's configuration: the engine is held
    // while it is walked, the element found belongs to the collection.
    BoundingEngine *engine = ReferenceCurrentEngine();
    const NTSTATUS status = SelectElementById(engine, selectorId, collection, context, element);
    ReleaseBoundingEngine(engine);
    return status;
}

NTSTATUS BoundingManager::SetSituationalModel(ULONG classId, ULONG interfaceId, IObject *model)
{
    if (classId != CLID_SituationalModel || interfaceId != IID_ISituationalModel) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected ClassId(%08x) or InterfaceId(%08x).", classId, interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.AcquireExclusive();
    BoundingEngine *source = m_Prepared != nullptr ? m_Prepared : m_Current;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (source != nullptr) {
        BoundingEngine *copy = nullptr;
        status = CopyBoundingEngine(source, &copy);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Engine copy failed: %!STATUS!", status);
        } else {
            if (copy->SituationalModel != nullptr) {
                copy->SituationalModel->Release();
            }
            if (model != nullptr) {
                model->AddRef();
            }
            copy->SituationalModel = model;
            if (m_Prepared != nullptr) {
                ReleaseBoundingEngine(m_Prepared);
                m_Prepared = copy;
            } else {
                SetCurrent(copy);
            }
        }
    }
    m_Lock.ReleaseExclusive();
    return status;
}

NTSTATUS BoundingManager::PrepareSetConfiguration(const void *config, SIZE_T, ComponentContext *ctx, IEventBus *bus)
{
    m_Lock.AcquireExclusive();
    BoundingEngine *prepared = nullptr;
    NTSTATUS status = m_Current != nullptr ? CopyBoundingEngine(m_Current, &prepared) : CreateBoundingEngine(&prepared);
    if (!NT_SUCCESS(status)) {
        ReleaseBoundingEngine(m_Prepared);
        m_Prepared = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, m_Current != nullptr ? "Failed engine copy: %!STATUS!" : "Failed engine copy alloc",
                 status);
        m_Lock.ReleaseExclusive();
        return m_Current != nullptr ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    ComponentContext *context = ctx != nullptr ? ctx : (bus != nullptr ? bus->GetContext() : GetContext());
    status = ProcessBoundingConfig(prepared, bus, context, 0, nullptr, nullptr, static_cast<const UCHAR *>(config));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed Process BM Config: %!STATUS!", status);
        ReleaseBoundingEngine(prepared);
        m_Lock.ReleaseExclusive();
        return status;
    }
    ReleaseBoundingEngine(m_Prepared);
    m_Prepared = prepared;
    m_FilledSincePrepare = 0;
    m_Lock.ReleaseExclusive();

    UnregisterChannelNotifications();
    status = ComponentContextOps.CreateInstance(context, CLID_ChannelManager, IID_IChannelNotificationRegistration,
                                                reinterpret_cast<void **>(&m_Registration));
    if (!NT_SUCCESS(status) || m_Registration == nullptr) {
        m_Registration = nullptr;
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    for (ULONG i = 0; i < BM_SLOT_COUNT; ++i) {
        status = m_Registration->RegisterChannelNotification(BM_CHANNEL_IDS[i], this, &m_Handles[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't register channel %d (id %d) notification! %!STATUS!",
                     static_cast<int>(i), static_cast<int>(BM_CHANNEL_IDS[i]), status);
            m_Handles[i] = nullptr;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void BoundingManager::CommitSetConfiguration(const void *, SIZE_T, ComponentContext *)
{
    m_Lock.AcquireExclusive();
    if (m_Prepared != nullptr) {
        // Channel files that landed after the prepare would be lost with the
        // older prepared copy: their slots come along.
        for (ULONG slot = 0; slot < BM_SLOT_COUNT && m_Current != nullptr; ++slot) {
            if ((m_FilledSincePrepare & (1u << slot)) != 0 && m_Current->Slots[slot] != nullptr) {
                const NTSTATUS status = ShareBoundingConfig(m_Prepared, slot, m_Current->Slots[slot]);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed Process BM Config: %!STATUS!", status);
                }
            }
        }
        SetCurrent(m_Prepared);
        m_Prepared = nullptr;
    }
    m_FilledSincePrepare = 0;
    m_Lock.ReleaseExclusive();
}

void BoundingManager::AbortSetConfiguration()
{
    m_Lock.AcquireExclusive();
    ReleaseBoundingEngine(m_Prepared);
    m_Prepared = nullptr;
    m_FilledSincePrepare = 0;
    m_Lock.ReleaseExclusive();
}

void BoundingManager::UnregisterChannelNotifications()
{
    for (CHANNEL_REGISTRATION *&handle : m_Handles) {
        if (handle != nullptr && m_Registration != nullptr) {
            m_Registration->UnregisterChannelNotification(handle);
        }
        handle = nullptr;
    }
    ReleaseInterface(m_Registration);
}

void BoundingManager::ReportChannelError(ULONG channel, ULONG line, ULONG subCode)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
        (void)errors->ReportError(CLID_BoundingManager, STATUS_BM_CHANNEL_REPORT, 0, line, channel, ~0ull, subCode,
                                  nullptr);
    }
}

NTSTATUS BoundingManager::OnChannelData(IEventBus *bus, ULONG channel, const void *content, ULONG64 size)
{
    ULONG slot = BM_SLOT_COUNT;
    for (ULONG i = 0; i < BM_SLOT_COUNT; ++i) {
        if (BM_CHANNEL_IDS[i] == channel) {
            slot = i;
        }
    }
    if (slot == BM_SLOT_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown Channel id %lu", static_cast<unsigned long>(channel));
        ReportChannelError(channel, kReportLines[1], 1);
        return STATUS_INVALID_PARAMETER;
    }
    if (content == nullptr || size < BM_CHANNEL_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContentSize is less than BM_CHANNEL_FILE_HEADER");
        ReportChannelError(channel, kReportLines[2], 2);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    IEventBus *active = nullptr;
    if (NT_SUCCESS(
            ComponentContextOps.GetActiveEventBus(GetContext(), IID_IEventBus, reinterpret_cast<void **>(&active))) &&
        active != nullptr) {
        const bool other = active != bus;
        active->Release();
        if (other) {
            return STATUS_SUCCESS; // the active bus gets the file in its own activation
        }
    }
    if (size > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate BM header data");
        return STATUS_FILE_TOO_LARGE;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_BM_CONFIG));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate BM header data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, content, size);
    if (BmRead<ULONG>(copy, 0) != BM_CHANNEL_MAGIC || BmRead<USHORT>(copy, 4) != BM_CHANNEL_VERSION ||
        BmRead<USHORT>(copy, 10) != BM_CHANNEL_CONTENT_TYPE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel file header info");
        ExFreePoolWithTag(copy, QV_TAG_BM_CONFIG);
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const NTSTATUS fixed = ValidateFixupObject(copy, size, BM_CHANNEL_FIRST_FIXUP);
    if (!NT_SUCCESS(fixed)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate and fix channel file");
        ReportChannelError(channel, kReportLines[3], 3);
        ExFreePoolWithTag(copy, QV_TAG_BM_CONFIG);
        return fixed;
    }
    const auto *record = reinterpret_cast<const UCHAR *>(BmRead<ULONG64>(copy, BM_CHANNEL_FIRST_FIXUP));
    m_Lock.AcquireExclusive();
    BoundingEngine *engine = nullptr;
    NTSTATUS status = m_Current != nullptr ? CopyBoundingEngine(m_Current, &engine) : CreateBoundingEngine(&engine);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed engine copy: %!STATUS!", status);
        if (status != STATUS_INSUFFICIENT_RESOURCES) {
            ReportChannelError(channel, kReportLines[4], 4);
        }
    } else {
        ComponentContext *context = bus != nullptr ? bus->GetContext() : GetContext();
        status = ProcessBoundingConfig(engine, bus, context, slot, copy, copy + size, record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed Process BM Config: %!STATUS!", status);
            if (status != STATUS_INSUFFICIENT_RESOURCES) {
                ReportChannelError(channel, kReportLines[5], 5);
            }
            ReleaseBoundingEngine(engine);
        } else {
            SetCurrent(engine);
            if (m_Prepared != nullptr) {
                m_FilledSincePrepare |= 1u << slot;
            }
        }
    }
    m_Lock.ReleaseExclusive();
    ExFreePoolWithTag(copy, QV_TAG_BM_CONFIG);
    return status;
}

NTSTATUS CreateBoundingManager(ComponentContext *context, IObject **object)
{
    return CreateSingleton<BoundingManager, CLID_BoundingManager>(context, object);
}

// ---- BoundingActor ------------------------------------------------------------------------

BoundingActor::~BoundingActor() { ReleaseInterface(m_Manager); }

NTSTATUS BoundingActor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IInterfaceReceiver) {
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

NTSTATUS BoundingActor::Initialize()
{
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BoundingManager, IID_IBoundingManager,
                                                               reinterpret_cast<void **>(&m_Manager));
    if (!NT_SUCCESS(status)) {
        m_Manager = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for BoundingManager failed: %!STATUS!", status);
    }
    return status;
}

void BoundingActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    if (m_Manager == nullptr) {
        return;
    }
    BoundingDecision decision{};
    decision.Kind = BOUNDING_KIND_EVALUATING;
    (void)m_Manager->GetBoundingDecision(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event, cookie, 0, 1,
                                         &decision);
}

NTSTATUS BoundingActor::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (classId == CLID_SituationalModel && interfaceId == IID_ISituationalModel && m_Manager != nullptr) {
        // The pushed pointer is the model's ISituationalModel view; its
        // object view is reached through the type, not by reinterpreting it.
        IObject *model = static_cast<ISituationalModel *>(interfacePointer);
        return m_Manager->SetSituationalModel(classId, interfaceId, model);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateBoundingActor(ComponentContext *context, IObject **object)
{
    return CreateInitialized<BoundingActor>(context, object);
}

// ---- EventOriginEnhancer --------------------------------------------------------------------

namespace {

constexpr ULONG64 kHostTags[8] = {0x18000000022Dull, 0x18000000022Eull, 0x18000000022Full, 0x180000000230ull,
                                  0x180000000231ull, 0x18000000035Full, 0x180000000360ull, 0x180000000361ull};

// Writes a field: in place when the event already holds it, else added.
NTSTATUS WriteField(IEnhanceEvent *enhance, IEventBus *bus, IEvent *event, USHORT fieldId, const void *value,
                    SIZE_T size)
{
    if (const void *existing = event->GetFieldData(fieldId)) {
        memcpy(const_cast<void *>(existing), value, size);
        return STATUS_SUCCESS;
    }
    return enhance->EnhanceFieldData(bus, fieldId, value, 0);
}

} // namespace

EventOriginEnhancer::~EventOriginEnhancer() { ReleaseInterface(m_Manager); }

NTSTATUS EventOriginEnhancer::Initialize()
{
    const NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_BoundingManager, IID_IBoundingManager,
                                                               reinterpret_cast<void **>(&m_Manager));
    if (!NT_SUCCESS(status)) {
        m_Manager = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance for BoundingManager failed: %!STATUS!", status);
        return status;
    }
    for (auto &flag : m_HostTagFlags) {
        flag.store(0, std::memory_order_relaxed);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EventOriginEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    // A record too short for its table reference is not read.
    m_Config = size >= sizeof(EVENT_ORIGIN_ENHANCER_CONFIG) ? static_cast<const EVENT_ORIGIN_ENHANCER_CONFIG *>(config)
                                                            : nullptr;
    return STATUS_SUCCESS;
}

void EventOriginEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    if (m_Config == nullptr || m_Manager == nullptr) {
        return;
    }
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    IEnhanceEvent *enhance = nullptr;
    NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&enhance));
    if (!NT_SUCCESS(status) || enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return;
    }
    EVENT_ORIGIN_ENHANCER_CONFIG config;
    memcpy(&config, m_Config, sizeof(config));
    const ULONG eventId = EventIdOf(event);
    USHORT originClass = 0;
    if (eventId < config.ClassCount && config.Classes != nullptr) {
        memcpy(&originClass, reinterpret_cast<const UCHAR *>(config.Classes) + eventId * sizeof(USHORT),
               sizeof(USHORT));
    }
    if (eventId == BM_EVENT_HOST_TAGS) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(BM_FIELD_TAGS));
        if (field != nullptr && *field != nullptr) {
            for (ULONG k = 0; k < 8; ++k) {
                m_HostTagFlags[k].store((*field)->ContainsTag(&kHostTags[k]) ? 1 : 0, std::memory_order_relaxed);
            }
        }
    }
    BoundingDecision decision{};
    decision.Kind = BOUNDING_KIND_NOT_COVERED;
    (void)m_Manager->GetBoundingDecision(bus, event, cookie, 1, 1, &decision);
    const bool enabled = originClass == 9 || (originClass >= 1 && originClass <= 8 &&
                                              m_HostTagFlags[originClass - 1].load(std::memory_order_relaxed) != 0);
    if (enabled) {
        if (decision.Kind == 2) {
            decision.Kind = 0;
        }
    } else {
        decision.Kind = 0;
        decision.Limit = 0;
        decision.ResetInterval = 0;
        if (decision.KeepOrigin != 1) {
            decision.OriginFlags = 0;
        }
    }
    const ULONG kind = static_cast<ULONG>(decision.Kind);
    status = WriteField(enhance, bus, event, config.KindField, &kind, sizeof(kind));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData failed: %!STATUS!", status);
        enhance->Release();
        return;
    }
    const auto origin = static_cast<LONG64>(static_cast<LONG>(static_cast<ULONG>(decision.OriginFlags & ~0x60ull)));
    if (origin != 0 && event->GetFieldData(BM_FIELD_EVENT_ORIGIN) == nullptr) {
        status = enhance->EnhanceFieldData(bus, BM_FIELD_EVENT_ORIGIN, &origin, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance EventOrigin: %!STATUS!", status);
            enhance->Release();
            return;
        }
    }
    if (decision.Limit != 0) {
        status = enhance->EnhanceFieldData(bus, config.LimitField, &decision.Limit, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Enhance limit failed: %!STATUS!", status);
        }
    }
    if (decision.ResetInterval != 0) {
        status = enhance->EnhanceFieldData(bus, config.ResetIntervalField, &decision.ResetInterval, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Enhance resetInterval failed: %!STATUS!", status);
        }
    }
    enhance->Release();
}

NTSTATUS CreateEventOriginEnhancer(ComponentContext *context, IObject **object)
{
    return CreateInitialized<EventOriginEnhancer>(context, object);
}
