// SessionBehaviorComposition and ContainerBehaviorComposition.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/session_composition.h"

#include <cstring>
#include <vector>

#include "core/class_table.h"
#include "core/context_collection.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/process_composition.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

// Field 0x1 of a tag event: it must be there, whatever it holds.
constexpr USHORT BFIELD_EVENT_TIME = 0x1;

} // namespace

NTSTATUS SessionBehaviorComposition::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_ISessionBehaviorComposition) {
        return GiveInterface(static_cast<ISessionBehaviorComposition *>(this), object);
    }
    if (interfaceId == IID_IObject || interfaceId == IID_IEventReceiver) {
        return Actor::QueryInterface(interfaceId, object);
    }
    *object = nullptr;
    return STATUS_NOINTERFACE;
}

NTSTATUS SessionBehaviorComposition::Initialize()
{
    NTSTATUS status = m_Core.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize behavior composition: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    status = m_TagMap.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize tag map lock: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void SessionBehaviorComposition::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)ProcessEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS SessionBehaviorComposition::ProcessEvent(IEventBus *bus, IEvent *event)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to process event!");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG eventId = event->GetEventId() & 0xFFFF;
    NTSTATUS status;
    if (eventId == BEHAVIOR_EVENT_TAG_TO_PATTERN) {
        status = MapTagToPattern(&m_TagMap, event);
    } else {
        ULONG64 sessionId = 0;
        if (!ReadU64Field(event, BFIELD_SESSION_PROCESS, &sessionId)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found: eFISessionProcessId");
            return STATUS_FIELD_DATA_NOT_FOUND;
        }
        switch (eventId) {
        case BEHAVIOR_EVENT_SESSION_CREATED:
            status = m_Core.CreateEntry(sessionId);
            break;
        case BEHAVIOR_EVENT_SESSION_REMOVED:
            status = m_Core.RemoveEntry(sessionId);
            if (status == STATUS_NOT_FOUND) {
                status = STATUS_INVALID_PARAMETER;
            }
            break;
        case BEHAVIOR_EVENT_BEHAVIOR:
            status = HandleBehavior(bus, event, sessionId);
            break;
        case BEHAVIOR_EVENT_PROCESS_TAGS:
            status = HandleTags(bus, event, sessionId);
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(eventId));
            return STATUS_EVENT_INDEX_OUT_OF_RANGE;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Handled event: %d failed: %!STATUS!", static_cast<int>(eventId), status);
    }
    return status;
}

NTSTATUS SessionBehaviorComposition::ThrowHelper(IEventBus *bus, ULONG64 processId, ULONG64 sessionId,
                                                 const IdListStrings &strings, ULONG patternId, UCHAR isNew)
{
    const UNICODE_STRING patterns = CompositionEventText(strings.HasPatterns, strings.Patterns);
    const UNICODE_STRING templates = CompositionEventText(strings.HasTemplateInstances, strings.TemplateInstances);
    return FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_ID_SESSION_COMPOSITION, bus, BFIELD_CONTEXT_PROCESS,
                                     &processId, BFIELD_SESSION_PROCESS, &sessionId, BFIELD_PATTERN_TEXT, &patterns,
                                     BFIELD_TEMPLATE_TEXT, &templates, BFIELD_EVENT_PATTERN_ID, &patternId,
                                     BFIELD_NEW_FLAG, &isNew, 0);
}

NTSTATUS SessionBehaviorComposition::HandleBehavior(IEventBus *bus, IEvent *event, ULONG64 sessionId)
{
    ULONG64 processId = 0;
    if (!ReadU64Field(event, BFIELD_TARGET_PROCESS, &processId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found: eFITargetProcessId");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    ULONG patternId = 0;
    if (!ReadU32Field(event, BFIELD_PATTERN_ID, &patternId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required fields");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    BehaviorItem items[2] = {{patternId, BEHAVIOR_TYPE_PATTERN}, {0, BEHAVIOR_TYPE_TEMPLATE_INSTANCE}};
    const ULONG count = ReadU32Field(event, BFIELD_TEMPLATE_INSTANCE_ID, &items[1].Id) ? 2 : 1;
    IdListStrings strings;
    ULONG kind = BEHAVIOR_RESULT_NONE;
    NTSTATUS status = m_Core.AddBehaviors(sessionId, items, count, &strings, false, &kind);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_INVALID_PARAMETER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle a behavior %!STATUS!", status);
        }
        return status;
    }
    status = ThrowHelper(bus, processId, sessionId, strings, patternId, kind == BEHAVIOR_RESULT_NEW ? 1 : 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate and throw SBC helper event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SessionBehaviorComposition::HandleTags(IEventBus *bus, IEvent *event, ULONG64 sessionId)
{
    ULONG64 processId = 0;
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(BFIELD_BEHAVIOR_TAGS));
    if (!ReadU64Field(event, BFIELD_TARGET_PROCESS, &processId) || field == nullptr || *field == nullptr ||
        event->GetFieldData(BFIELD_EVENT_TIME) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_PB_MALFORMED;
    }
    ITagCollection *tags = *field;
    ULONG tagCount = 0;
    NTSTATUS status = tags->GetTagCount(&tagCount);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get tag count from tag collection %p: %!STATUS!", tags, status);
        return status;
    }
    if (tagCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Did not find any tags to associate with process");
        return STATUS_PB_MALFORMED;
    }
    std::vector<ULONG> added;
    status = AddTagPatterns(&m_Core, &m_TagMap, tags, tagCount, sessionId, &added);
    if (!NT_SUCCESS(status) || added.empty()) {
        return status;
    }
    IdListStrings strings;
    status = m_Core.ReadStrings(sessionId, &strings);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't lookup index composition: %!STATUS!", status);
        return status;
    }
    status = ThrowHelper(bus, processId, sessionId, strings, 0, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send composition event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SessionBehaviorComposition::GetSessionPatternListStrings(ULONG64 sessionId, PUNICODE_STRING patterns,
                                                                  PUNICODE_STRING templateInstances)
{
    *patterns = UNICODE_STRING{0, 0, nullptr};
    *templateInstances = UNICODE_STRING{0, 0, nullptr};
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to get session pattern list string");
        return STATUS_UNSUCCESSFUL;
    }
    IdListStrings strings;
    NTSTATUS status = m_Core.ReadStrings(sessionId, &strings);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to find lookup patterns for index: %!STATUS!", status);
        return status;
    }
    status = CopyCompositionText(strings.HasPatterns ? &strings.Patterns : nullptr, patterns);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to populate PatternIdList string: %!STATUS!", status);
        return status;
    }
    status =
        CopyCompositionText(strings.HasTemplateInstances ? &strings.TemplateInstances : nullptr, templateInstances);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to populate TemplateInstanceId string: %!STATUS!", status);
        RtlFreeUnicodeString(patterns);
    }
    return status;
}

NTSTATUS SessionBehaviorComposition::GetBehavioralContext(IEventBus *bus, ULONG64 sessionId,
                                                          IContextCollection **collection)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to GetBehavioralContext");
        return STATUS_UNSUCCESSFUL;
    }
    return ReadCompositionCollection(&m_Core, bus != nullptr ? bus->GetContext() : GetContext(), sessionId,
                                     CompositionForm::Microbehaviors, collection);
}

NTSTATUS SessionBehaviorComposition::GetPatternIdListContextCollectionData(IEventBus *bus, ULONG64 sessionId,
                                                                           IContextCollection **collection)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to get session pattern CCs");
        return STATUS_UNSUCCESSFUL;
    }
    return ReadCompositionCollection(&m_Core, bus != nullptr ? bus->GetContext() : GetContext(), sessionId,
                                     CompositionForm::PatternIds, collection);
}

NTSTATUS SessionBehaviorComposition::GetSessionInstanceIdListContextCollectionData(IEventBus *bus, ULONG64 sessionId,
                                                                                   IContextCollection **collection)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to get session instance CCs");
        return STATUS_UNSUCCESSFUL;
    }
    return ReadCompositionCollection(&m_Core, bus != nullptr ? bus->GetContext() : GetContext(), sessionId,
                                     CompositionForm::TemplateInstanceIds, collection);
}

// ---- Container composition ---------------------------------------------------

NTSTATUS ContainerBehaviorComposition::Initialize()
{
    const NTSTATUS status = m_Core.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize behavior composition: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void ContainerBehaviorComposition::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)ProcessEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS ContainerBehaviorComposition::ProcessEvent(IEventBus *bus, IEvent *event)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to process event!");
        return STATUS_UNSUCCESSFUL;
    }
    const auto *container = static_cast<const SIZED_BUFFER *>(event->GetFieldData(BFIELD_CONTAINER_ID));
    if (container == nullptr) {
        return STATUS_SUCCESS;
    }
    if (container->Size < sizeof(ULONG64) || container->Data == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "OciContainerId field has an invalid length");
        return STATUS_SUCCESS;
    }
    ULONG64 key = 0;
    memcpy(&key, container->Data, sizeof(key));
    const ULONG eventId = event->GetEventId() & 0xFFFF;
    NTSTATUS status;
    switch (eventId) {
    case BEHAVIOR_EVENT_CONTAINER_CREATED:
        status = m_Core.CreateEntry(key);
        break;
    case BEHAVIOR_EVENT_CONTAINER_REMOVED:
        status = m_Core.RemoveEntry(key);
        if (status == STATUS_NOT_FOUND) {
            status = STATUS_INVALID_PARAMETER;
        }
        break;
    case BEHAVIOR_EVENT_BEHAVIOR: {
        ULONG patternId = 0;
        if (!ReadU32Field(event, BFIELD_PATTERN_ID, &patternId)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Missing required fields");
            status = STATUS_FIELD_DATA_NOT_FOUND;
            break;
        }
        BehaviorItem items[2] = {{patternId, BEHAVIOR_TYPE_PATTERN}, {0, BEHAVIOR_TYPE_TEMPLATE_INSTANCE}};
        const ULONG count = ReadU32Field(event, BFIELD_TEMPLATE_INSTANCE_ID, &items[1].Id) ? 2 : 1;
        IdListStrings strings;
        ULONG kind = BEHAVIOR_RESULT_NONE;
        status = m_Core.AddBehaviors(key, items, count, &strings, false, &kind);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle a behavior %!STATUS!", status);
            break;
        }
        // Without field 0x6 the event names process 0.
        ULONG64 processId = 0;
        (void)ReadU64Field(event, BFIELD_TARGET_PROCESS, &processId);
        const UNICODE_STRING patterns = CompositionEventText(strings.HasPatterns, strings.Patterns);
        const UNICODE_STRING templates = CompositionEventText(strings.HasTemplateInstances, strings.TemplateInstances);
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_ID_CONTAINER_COMPOSITION, bus, BFIELD_CONTAINER_ID,
                                           container, BFIELD_CONTEXT_PROCESS, &processId, BFIELD_PATTERN_TEXT,
                                           &patterns, BFIELD_TEMPLATE_TEXT, &templates, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
        }
        break;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(eventId));
        status = STATUS_EVENT_INDEX_OUT_OF_RANGE;
        break;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Processing event Id %d failed with error %!STATUS!", static_cast<int>(eventId),
                 status);
    }
    return status;
}

NTSTATUS CreateSessionBehaviorComposition(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SessionBehaviorComposition, CLID_SessionBehaviorComposition>(context, object);
}

NTSTATUS CreateContainerBehaviorComposition(ComponentContext *context, IObject **object)
{
    return CreateSingleton<ContainerBehaviorComposition, CLID_ContainerBehaviorComposition>(context, object);
}
