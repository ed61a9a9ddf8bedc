// AllowlistingEnhancer: channel files into the configuration list, and per
// event the allowlisting behaviour's verdict as field 2166.

#define QV_TRACE_FACILITY 8
#include "detect/rules/allowlisting_enhancer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/cc_model.h"
#include "core/class_table.h"
#include "core/collections/cc_interfaces.h"
#include "core/component_manager.h"
#include "core/context_collection.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_components.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kTagList = 273;
constexpr ULONG kTagEngine = 260;
constexpr USHORT kWinU32 = 5;
constexpr USHORT kWinU64 = 16;

constexpr CcLabelConfig kCountLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU64, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kResultLabels[] = {
    {CcCardinalityExactlyOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, eWTCONTEXT_COLLECTION, 0, ALLOWLISTING_FORMAT_COUNTS, CcLabelFormatCollection},
};
const CcFormatConfig kFormats[] = {
    {ALLOWLISTING_FORMAT_COUNTS, 3, kCountLabels},
    {ALLOWLISTING_FORMAT_RESULT, 4, kResultLabels},
};
const CcFactoryConfig kFormatConfig = {0, 2, kFormats, 0, nullptr, 0, nullptr};

std::atomic<AllowlistingEnhancer::ProcessRoutine> g_Process{ProcessBehavior};

struct PublishContext {
    AllowlistingEnhancer *Enhancer;
    IEventBus *Bus;
    IEvent *Event;
    IEnhanceEvent *Target; // the event's enhance view, held by EnhanceEvent for the run
    // Field 2166 was absent when the run began and Publish has set it since
    // (Publish is its only writer during the run).
    bool Published;
};

IEnhanceEvent *QueryEnhance(IEvent *event, NTSTATUS *status)
{
    void *view = nullptr;
    *status = event->QueryInterface(IID_IEnhanceEvent, &view);
    if (NT_SUCCESS(*status) && view == nullptr) {
        *status = STATUS_NOINTERFACE;
    }
    return NT_SUCCESS(*status) ? static_cast<IEnhanceEvent *>(view) : nullptr;
}

// A populate object of the format; failures logged as the default-result
// steps name them.
IPopulateCollection *NewPopulate(ComponentContext *context, IContextCollectionFormatFactory *factory, ULONG64 id)
{
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = factory->GetFormat(id, &format);
    if (!NT_SUCCESS(status) || format == nullptr) {
        QV_TRACE(2, "Failed to find context collection format: %!STATUS!", status);
        return nullptr;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        QV_TRACE(2, "Failed to create IPopulateCollection object: %!STATUS!", status);
        format->Release();
        return nullptr;
    }
    auto *populate = static_cast<IPopulateCollection *>(object);
    status = populate->SetFormat(format);
    format->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to set IPopulateCollection CC format %llu: %!STATUS!", static_cast<unsigned long long>(id),
                 status);
        populate->Release();
        return nullptr;
    }
    return populate;
}

bool Append(IPopulateCollection *populate, USHORT label, const CC_ELEMENT &element)
{
    const NTSTATUS status = populate->AppendElement(label, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to append context element: %!STATUS!", status);
        return false;
    }
    return true;
}

IContextCollection *Finish(IPopulateCollection *populate)
{
    IContextCollection *done = nullptr;
    const NTSTATUS status = populate->CollectionCompleted(&done);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to complete context collection: %!STATUS!", status);
        return nullptr;
    }
    return done;
}

} // namespace

const CcFactoryConfig *GetAllowlistingFormatConfig() { return &kFormatConfig; }

void AllowlistingEnhancer::SetProcessRoutineForTest(ProcessRoutine routine)
{
    g_Process.store(routine != nullptr ? routine : static_cast<ProcessRoutine>(ProcessBehavior));
}

AllowlistingEnhancer::~AllowlistingEnhancer()
{
    for (CHANNEL_REGISTRATION *&handle : m_Handles) {
        if (handle != nullptr && m_Registration != nullptr) {
            m_Registration->UnregisterChannelNotification(handle);
        }
        handle = nullptr;
    }
    if (m_LockReady) {
        m_Lock.Destroy();
    }
    if (m_FilterString != nullptr) {
        ReferencedUnicodeString::Release(m_FilterString);
    }
    ReleaseInterface(m_Registration);
    if (m_Engine != nullptr) {
        m_Engine->~ComputeEngine();
        ExFreePoolWithTag(m_Engine, kTagEngine);
    }
    if (m_List != nullptr) {
        m_List->Destroy();
        ExFreePoolWithTag(m_List, kTagList);
    }
}

NTSTATUS AllowlistingEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IChannelNotificationSink:
        return GiveInterface(static_cast<IChannelNotificationSink *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS AllowlistingEnhancer::Initialize()
{
    (void)DzReadInstructionCeilingSetting();
    void *view = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_ChannelManager, IID_IChannelNotificationRegistration, &view);
    if (!NT_SUCCESS(status) || view == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
        QV_TRACE(2, "Couldn't get ChannelNotificationReg interface: %!STATUS!", status);
        return status;
    }
    m_Registration = static_cast<IChannelNotificationRegistration *>(view);
    for (ULONG i = 0; i < ALLOWLISTING_CHANNEL_COUNT; ++i) {
        status = m_Registration->RegisterChannelNotification(ALLOWLISTING_CHANNELS[i], this, &m_Handles[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Couldn't register with channel notification! %!STATUS!", status);
            m_Handles[i] = nullptr;
            return status;
        }
    }
    if (m_List != nullptr) {
        m_List->Destroy();
        ExFreePoolWithTag(m_List, kTagList);
    }
    void *block = ExAllocatePoolWithTag(1, sizeof(DarozazozuConfigList), kTagList);
    if (block == nullptr) {
        m_List = nullptr;
        QV_TRACE(2, "Couldn't allocate DarozazozuConfigList");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_List = new (block) DarozazozuConfigList();
    status = m_List->Initialize(ALLOWLISTING_CHANNEL_COUNT, ALLOWLISTING_CHANNELS, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Couldn't initialize DarozazozuConfigList %!STATUS!", status);
        return status;
    }
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_LockReady = true;
    status = ReferencedUnicodeString::Create(0, 1, ALLOWLISTING_TAG_FILTER_STRING, &m_FilterString);
    if (!NT_SUCCESS(status)) {
        m_FilterString = nullptr;
        QV_TRACE(2, "Failed to create empty filter referenced string; %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

void AllowlistingEnhancer::ReportLoadError(ULONG line, ULONG channel, ULONG64 second, ULONG64 third)
{
    if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
        errors->ReportError(CLID_AllowlistingEnhancer, STATUS_REPORT_CONTENT_SIZE, 0, line, channel, second, third,
                            nullptr);
    }
}

NTSTATUS AllowlistingEnhancer::OnChannelData(IEventBus *, ULONG channel, const void *content, ULONG64 size)
{
    if (content == nullptr) {
        QV_TRACE(2, "Allowlisting channel file pointer is NULL");
        return STATUS_INVALID_PARAMETER;
    }
    if (size < 30 || size > 0xFFFFFFFFull) {
        QV_TRACE(2, "Allowlisting channel file out of range: %llu", static_cast<unsigned long long>(size));
        ReportLoadError(ALLOWLISTING_LINE_SIZE, channel, 0xFFFFFFFFFFFFFFFFull, 1);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    DarozazozuConfigObject *config = nullptr;
    const NTSTATUS status = LoadDarozazozuChannelFile(content, size, ALLOWLISTING_ENGINE_VERSION, &config);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to create/load Darozazozu config");
        ULONG version = 0;
        memcpy(&version, static_cast<const UCHAR *>(content) + 16, sizeof(version));
        ReportLoadError(ALLOWLISTING_LINE_LOAD, channel, version, 2);
        return status;
    }
    m_Lock.AcquireExclusive();
    m_List->Store(config);
    void *block = ExAllocatePoolWithTag(1, sizeof(ComputeEngine), kTagEngine);
    if (block == nullptr) {
        m_Lock.ReleaseExclusive();
        QV_TRACE(2, "Failed to create compute engine");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *engine = new (block) ComputeEngine(MakeComputeEngine(m_Context, m_List, Publish));
    ComputeEngine *previous = m_Engine;
    m_Engine = engine;
    m_Lock.ReleaseExclusive();
    if (previous != nullptr) {
        previous->~ComputeEngine();
        ExFreePoolWithTag(previous, kTagEngine);
    }
    return STATUS_SUCCESS;
}

void AllowlistingEnhancer::WriteDefaultResult(IEventBus *bus, IEnhanceEvent *target, ULONG first, ULONG third)
{
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(m_Context, &factory);
    if (!NT_SUCCESS(status) || factory == nullptr) {
        QV_TRACE(2, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return;
    }
    // Registering keeps formats already there (a failure shows at GetFormat);
    // it is needed only once per factory.
    IContextCollectionFormat *known = nullptr;
    if (NT_SUCCESS(factory->GetFormat(ALLOWLISTING_FORMAT_RESULT, &known)) && known != nullptr) {
        known->Release();
    } else {
        (void)factory->Initialize(&kFormatConfig);
    }
    IContextCollection *counts = nullptr;
    IContextCollection *result = nullptr;
    if (IPopulateCollection *p = NewPopulate(m_Context, factory, ALLOWLISTING_FORMAT_COUNTS)) {
        if (Append(p, 0, CcMakeElement(CcElementUInt32, 0)) && Append(p, 1, CcMakeElement(CcElementUInt32, 0)) &&
            Append(p, 2, CcMakeElement(CcElementUInt64, 0))) {
            counts = Finish(p);
        } else {
            p->Release();
        }
    }
    if (counts != nullptr) {
        if (IPopulateCollection *p = NewPopulate(m_Context, factory, ALLOWLISTING_FORMAT_RESULT)) {
            if (Append(p, 0, CcMakeElement(CcElementUnicodeString, reinterpret_cast<ULONG64>(m_FilterString))) &&
                Append(p, 1, CcMakeElement(CcElementUInt32, first)) &&
                Append(p, 2, CcMakeElement(CcElementUInt32, third)) &&
                Append(p, 3, CcMakeElement(CcElementCollection, reinterpret_cast<ULONG64>(counts)))) {
                result = Finish(p);
            } else {
                p->Release();
            }
        }
    }
    if (result != nullptr) {
        status = target->EnhanceFieldData(bus, ALLOWLISTING_FIELD_RESULT, &result, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "EnhanceFieldData failed: %!STATUS!", status);
        }
    }
    ReleaseInterface(result);
    ReleaseInterface(counts);
    factory->Release();
}

QV_HOT_PATH void AllowlistingEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event)
{
    IEventBus *bus = dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
    m_Lock.AcquireShared();
    NTSTATUS status;
    IEnhanceEvent *target = QueryEnhance(event, &status);
    if (target == nullptr) {
        QV_TRACE(2, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(), status);
        m_Lock.ReleaseShared();
        return;
    }
    if (event->GetFieldData(ALLOWLISTING_FIELD_RESULT) == nullptr) {
        const auto *input = static_cast<IContextCollection *const *>(event->GetFieldData(ALLOWLISTING_FIELD_INPUT));
        const auto *first = static_cast<const ULONG *>(event->GetFieldData(ALLOWLISTING_FIELD_FIRST_KEY));
        const auto *third = static_cast<const ULONG *>(event->GetFieldData(ALLOWLISTING_FIELD_THIRD_KEY));
        IContextCollection *collection = input != nullptr ? *input : nullptr;
        if (collection == nullptr || first == nullptr || third == nullptr) {
            QV_TRACE(2, "Required field missing from input event");
            if (first != nullptr && third != nullptr) {
                WriteDefaultResult(bus, target, *first, *third);
            }
        } else if (m_Engine == nullptr) {
            WriteDefaultResult(bus, target, *first, *third);
        } else {
            const DarozazozuBehaviorKey key{*first, collection->GetFormatId(), *third};
            PublishContext context{this, bus, event, target, false};
            const ProcessRoutine process = g_Process.load();
            status = process == static_cast<ProcessRoutine>(ProcessBehavior)
                         ? ProcessBehavior(m_Engine, &m_Formats, &key, collection, &context, nullptr)
                         : process(m_Engine, &key, collection, &context, nullptr);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Failed to process behavior: %!STATUS!", status);
                if (status != STATUS_PROCESS_OBJECT_EXISTS) {
                    WriteDefaultResult(bus, target, *first, *third);
                }
            } else if (!context.Published) {
                WriteDefaultResult(bus, target, *first, *third);
            }
        }
    }
    m_Lock.ReleaseShared();
    target->Release();
}

QV_HOT_PATH NTSTATUS AllowlistingEnhancer::Publish(IContextCollection *collection, void *publishContext,
                                                   const DarozazozuPublishMapping *)
{
    auto *context = static_cast<PublishContext *>(publishContext);
    if (!context->Published) {
        const NTSTATUS status =
            context->Target->EnhanceFieldData(context->Bus, ALLOWLISTING_FIELD_RESULT, &collection, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "EnhanceFieldData failed: %!STATUS!", status);
            return status;
        }
        context->Published = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateAllowlistingEnhancer(ComponentContext *context, IObject **object)
{
    return CreateInitialized<AllowlistingEnhancer>(context, object);
}
