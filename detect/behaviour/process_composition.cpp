// ProcessBehaviorComposition: behaviour and tag events into per-process id
// lists, and the rollup and composition events.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/process_composition.h"

#include <cstring>
#include <vector>

#include "core/class_table.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/composition_collections.h"
#include "detect/behaviour/composition_telemetry.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"

namespace {

// Texts for an event: the built text or the empty string.
struct EventText {
    explicit EventText(bool present, const std::u16string &text)
    {
        if (present) {
            Value.Length = Value.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
            Value.Buffer = const_cast<PWSTR>(text.data());
        }
    }
    UNICODE_STRING Value{0, 0, const_cast<PWSTR>(u"")};
};

} // namespace

UNICODE_STRING CompositionEventText(bool present, const std::u16string &text)
{
    if (!present) {
        return UNICODE_STRING{0, 0, const_cast<PWSTR>(u"")};
    }
    const USHORT bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

bool ReadU64Field(IEvent *event, USHORT fieldId, ULONG64 *value)
{
    const void *data = event->GetFieldData(fieldId);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

bool ReadU32Field(IEvent *event, USHORT fieldId, ULONG *value)
{
    const void *data = event->GetFieldData(fieldId);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

bool ReadU8Field(IEvent *event, USHORT fieldId, UCHAR *value)
{
    const void *data = event->GetFieldData(fieldId);
    if (data == nullptr) {
        return false;
    }
    memcpy(value, data, sizeof(*value));
    return true;
}

NTSTATUS CopyCompositionText(const std::u16string *text, PUNICODE_STRING out)
{
    UNICODE_STRING source{0, 0, const_cast<PWSTR>(u"")};
    if (text != nullptr) {
        source.Length = source.MaximumLength = static_cast<USHORT>(text->size() * sizeof(WCHAR));
        source.Buffer = const_cast<PWSTR>(text->data());
    }
    // NUL-terminated, and a buffer for an empty text too.
    return RtlDuplicateUnicodeString(3, &source, out);
}

NTSTATUS MapTagToPattern(TagPatternMap *map, IEvent *event)
{
    const auto *tags = static_cast<ITagCollection *const *>(event->GetFieldData(BFIELD_BEHAVIOR_TAGS));
    ULONG patternId = 0;
    if (tags == nullptr || *tags == nullptr || !ReadU32Field(event, BFIELD_PATTERN_ID, &patternId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    TagEnumerationContext walk{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    NTSTATUS status = (*tags)->GetFirstTag(0, &walk, &size, &tag);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get first tag from tag collection %p: %!STATUS!", *tags, status);
        return status;
    }
    bool inserted = false;
    status = map->Map(tag, patternId, &inserted);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not map tag-pattern");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!inserted) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Tag-pattern mapping already exists for %I64u->%ul", tag, patternId);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AddTagPatterns(CompositionCore *core, TagPatternMap *map, ITagCollection *tags, ULONG tagCount, ULONG64 key,
                        std::vector<ULONG> *added)
{
    NTSTATUS status;
    TagEnumerationContext walk{};
    ULONG size = sizeof(ULONG64);
    ULONG64 tag = 0;
    status = tags->GetFirstTag(0, &walk, &size, &tag);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get first tag from tag collection %p: %!STATUS!", tags, status);
        return status;
    }
    for (ULONG i = 0; i < tagCount; ++i) {
        map->Lock().AcquireShared();
        ULONG patternId = 0;
        if (!map->Lookup(tag, &patternId)) {
            QV_TRACE(TRACE_LEVEL_INFORMATION, "Could not find mapping to a pattern Id for tag (%I64u).", tag);
        } else {
            ULONG insertResult = 0;
            status = core->Change(key, [&](CompositionEntry *entry) -> NTSTATUS {
                if (entry == nullptr) {
                    return STATUS_INVALID_PARAMETER;
                }
                const NTSTATUS added_ = AddBehavior(entry, BEHAVIOR_TYPE_PATTERN, patternId, &insertResult);
                if (NT_SUCCESS(added_)) {
                    core->CountAddition(patternId, BEHAVIOR_TYPE_PATTERN, insertResult);
                }
                return added_;
            });
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle a behavior %!STATUS!", status);
                map->Lock().ReleaseShared();
                return status;
            }
            if (insertResult == BEHAVIOR_INSERT_NEW) {
                added->push_back(patternId);
            }
        }
        if (i + 1 < tagCount) {
            size = sizeof(ULONG64);
            status = tags->GetNextTag(&walk, &size, &tag);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get next tag from tag collection %p: %!STATUS!", tags, status);
                map->Lock().ReleaseShared();
                return status;
            }
        }
        map->Lock().ReleaseShared();
    }
    return STATUS_SUCCESS;
}

ProcessBehaviorComposition::~ProcessBehaviorComposition() = default;

NTSTATUS ProcessBehaviorComposition::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IProcessBehaviorComposition) {
        return GiveInterface(static_cast<IProcessBehaviorComposition *>(this), object);
    }
    if (interfaceId == IID_IObject || interfaceId == IID_IEventReceiver) {
        return Actor::QueryInterface(interfaceId, object);
    }
    *object = nullptr;
    return STATUS_NOINTERFACE;
}

NTSTATUS ProcessBehaviorComposition::Initialize()
{
    NTSTATUS status = m_Core.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize process behavior composition: %!STATUS!", status);
    } else {
        status = m_TagMap.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize tag map lock: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize helper: %!STATUS!", status);
        return STATUS_SUCCESS;
    }
    m_Initialized = true;
    return STATUS_SUCCESS;
}

void ProcessBehaviorComposition::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)ProcessEvent(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS ProcessBehaviorComposition::ProcessEvent(IEventBus *bus, IEvent *event)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed initialization, unable to process event!");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG eventId = event->GetEventId() & 0xFFFF;
    NTSTATUS status;
    if (eventId == BEHAVIOR_EVENT_TAG_TO_PATTERN) {
        status = MapTagToPattern(&m_TagMap, event);
    } else if (eventId == BEHAVIOR_EVENT_COMMAND) {
        status = HandleCompositionCommand(&m_Core, &m_CountersCreated, bus, event);
    } else {
        ULONG64 processId = 0;
        if (!ReadU64Field(event, BFIELD_TARGET_PROCESS, &processId)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found: eFITargetProcessId");
            return STATUS_FIELD_DATA_NOT_FOUND;
        }
        switch (eventId) {
        case BEHAVIOR_EVENT_BEHAVIOR:
            status = HandleBehavior(bus, event, processId);
            break;
        case BEHAVIOR_EVENT_PROCESS_TAGS:
            status = HandleTags(bus, event, processId);
            break;
        case BEHAVIOR_EVENT_PROCESS_CREATED:
            status = m_Core.CreateEntry(processId);
            break;
        case BEHAVIOR_EVENT_PROCESS_REMOVED:
            // A process without an entry is no failure.
            status = m_Core.RemoveEntry(processId);
            if (status == STATUS_NOT_FOUND) {
                status = STATUS_SUCCESS;
            }
            break;
        case BEHAVIOR_EVENT_ROLLUP_REQUEST:
            status = ThrowRollup(bus, event, processId, 0);
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Event ID %d unexpected.", static_cast<int>(eventId));
            status = STATUS_EVENT_INDEX_OUT_OF_RANGE;
            break;
        }
    }
    if (NT_SUCCESS(status) || status == STATUS_INVALID_PARAMETER) {
        return NT_SUCCESS(status) ? status : STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Processing event Id %d failed with error %!STATUS!", static_cast<int>(eventId),
             status);
    return status;
}

NTSTATUS ProcessBehaviorComposition::HandleBehavior(IEventBus *bus, IEvent *event, ULONG64 processId)
{
    ULONG patternId = 0;
    if (!ReadU32Field(event, BFIELD_PATTERN_ID, &patternId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing required fields");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    BehaviorItem items[2] = {{patternId, BEHAVIOR_TYPE_PATTERN}, {0, BEHAVIOR_TYPE_TEMPLATE_INSTANCE}};
    ULONG count = 1;
    if (ReadU32Field(event, BFIELD_TEMPLATE_INSTANCE_ID, &items[1].Id)) {
        count = 2;
    }
    ULONG kind = BEHAVIOR_RESULT_NONE;
    IdListStrings strings;
    NTSTATUS status = m_Core.AddBehaviors(processId, items, count, &strings, true, &kind);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_INVALID_PARAMETER) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle a behavior %!STATUS!", status);
        }
        return status;
    }
    if (kind != BEHAVIOR_RESULT_NEW) {
        return STATUS_SUCCESS;
    }
    status = ThrowRollup(bus, event, processId, patternId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't rollup helper event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ProcessBehaviorComposition::ReadRelatives(IEvent *event, IdListStrings *parent, IdListStrings *grandparent)
{
    ULONG64 parentId = 0;
    if (!ReadU64Field(event, BFIELD_PARENT_PROCESS, &parentId)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_FIELD_DATA_NOT_FOUND;
    }
    NTSTATUS status = m_Core.ReadStrings(parentId, parent);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not retrieve Parent Process Pattern List %!STATUS!", status);
    }
    ULONG64 grandparentId = 0;
    if (ReadU64Field(event, BFIELD_GRANDPARENT_PROCESS, &grandparentId)) {
        status = m_Core.ReadStrings(grandparentId, grandparent);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Could not retrieve GrandparentProcess Pattern List %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get parent and grandparent parsers: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ProcessBehaviorComposition::ThrowRollup(IEventBus *bus, IEvent *event, ULONG64 processId, ULONG patternId)
{
    IdListStrings own;
    NTSTATUS status = m_Core.ReadStrings(processId, &own);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to retrieve target process Pattern List %!STATUS!", status);
        return status;
    }
    IdListStrings parent;
    IdListStrings grandparent;
    status = ReadRelatives(event, &parent, &grandparent);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const EventText patterns(own.HasPatterns, own.Patterns);
    const EventText templates(own.HasTemplateInstances, own.TemplateInstances);
    const EventText parentPatterns(parent.HasPatterns, parent.Patterns);
    const EventText parentTemplates(parent.HasTemplateInstances, parent.TemplateInstances);
    const EventText grandPatterns(grandparent.HasPatterns, grandparent.Patterns);
    const EventText grandTemplates(grandparent.HasTemplateInstances, grandparent.TemplateInstances);
    status = FastPopulateAndThrowEvent(
        THROW_EVENT_QUEUED, EVENT_ID_PROCESS_COMPOSITION, bus, BFIELD_TARGET_PROCESS, &processId, BFIELD_PATTERN_TEXT,
        &patterns.Value, BFIELD_TEMPLATE_TEXT, &templates.Value, BFIELD_PARENT_PATTERN_TEXT, &parentPatterns.Value,
        BFIELD_PARENT_TEMPLATE_TEXT, &parentTemplates.Value, BFIELD_GRANDPARENT_PATTERN_TEXT, &grandPatterns.Value,
        BFIELD_GRANDPARENT_TEMPLATE_TEXT, &grandTemplates.Value, BFIELD_EVENT_PATTERN_ID, &patternId, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ProcessBehaviorComposition::ThrowComposition(IEventBus *bus, IEvent *event, ULONG64 processId,
                                                      const std::vector<ULONG> &added)
{
    ComponentContext *context = bus != nullptr ? bus->GetContext() : GetContext();
    IdListStrings own;
    IContextCollection *patternIds = nullptr;
    IContextCollection *templateIds = nullptr;
    NTSTATUS status = m_Core.Read(processId, [&](const CompositionEntry *entry) {
        NTSTATUS built = own.Build(entry);
        if (!NT_SUCCESS(built)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse string behavior information : %!STATUS!", built);
            return built;
        }
        built = BuildIdListCollection(context, CC_FORMAT_PATTERN_IDS, entry != nullptr ? &entry->Patterns : nullptr,
                                      &patternIds);
        if (!NT_SUCCESS(built)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse PatternIds : %!STATUS!", built);
            return built;
        }
        built = BuildIdListCollection(context, CC_FORMAT_TEMPLATE_INSTANCE_IDS,
                                      entry != nullptr ? &entry->TemplateInstances : nullptr, &templateIds);
        if (!NT_SUCCESS(built)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse InstanceIds : %!STATUS!", built);
        }
        return built;
    });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't lookup index composition: %!STATUS!", status);
        ReleaseInterface(patternIds);
        ReleaseInterface(templateIds);
        return status;
    }
    IdListStrings parent;
    IdListStrings grandparent;
    IContextCollection *newPatterns = nullptr;
    IContextCollection *newTemplates = nullptr;
    status = ReadRelatives(event, &parent, &grandparent);
    if (NT_SUCCESS(status)) {
        status = BuildIdListCollection(context, CC_FORMAT_PATTERN_IDS, added, &newPatterns);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build pattern context collection : %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        // Tags yield patterns only: the new template-instance list is empty.
        status = BuildIdListCollection(context, CC_FORMAT_TEMPLATE_INSTANCE_IDS, std::vector<ULONG>{}, &newTemplates);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to instance context collection : %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const UNICODE_STRING patterns = CompositionEventText(own.HasPatterns, own.Patterns);
        const UNICODE_STRING templates = CompositionEventText(own.HasTemplateInstances, own.TemplateInstances);
        const UNICODE_STRING parentPatterns = CompositionEventText(parent.HasPatterns, parent.Patterns);
        const UNICODE_STRING parentTemplates =
            CompositionEventText(parent.HasTemplateInstances, parent.TemplateInstances);
        const UNICODE_STRING grandPatterns = CompositionEventText(grandparent.HasPatterns, grandparent.Patterns);
        const UNICODE_STRING grandTemplates =
            CompositionEventText(grandparent.HasTemplateInstances, grandparent.TemplateInstances);
        status = FastPopulateAndThrowEvent(
            THROW_EVENT_QUEUED, EVENT_ID_PROCESS_COMPOSITION, bus, BFIELD_TARGET_PROCESS, &processId,
            BFIELD_PATTERN_TEXT, &patterns, BFIELD_TEMPLATE_TEXT, &templates, BFIELD_PATTERN_COLLECTION, &patternIds,
            BFIELD_TEMPLATE_COLLECTION, &templateIds, BFIELD_NEW_PATTERN_COLLECTION, &newPatterns,
            BFIELD_NEW_TEMPLATE_COLLECTION, &newTemplates, BFIELD_PARENT_PATTERN_TEXT, &parentPatterns,
            BFIELD_PARENT_TEMPLATE_TEXT, &parentTemplates, BFIELD_GRANDPARENT_PATTERN_TEXT, &grandPatterns,
            BFIELD_GRANDPARENT_TEMPLATE_TEXT, &grandTemplates, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate and throw event: %!STATUS!", status);
        }
    }
    ReleaseInterface(patternIds);
    ReleaseInterface(templateIds);
    ReleaseInterface(newPatterns);
    ReleaseInterface(newTemplates);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to generate composition event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ProcessBehaviorComposition::HandleTags(IEventBus *bus, IEvent *event, ULONG64 processId)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(BFIELD_BEHAVIOR_TAGS));
    if (field == nullptr || *field == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Required field not found.");
        return STATUS_FIELD_DATA_NOT_FOUND;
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
        return STATUS_SUCCESS;
    }
    std::vector<ULONG> added;
    status = AddTagPatterns(&m_Core, &m_TagMap, tags, tagCount, processId, &added);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return added.empty() ? STATUS_SUCCESS : ThrowComposition(bus, event, processId, added);
}

NTSTATUS ProcessBehaviorComposition::GetPatternIdListData(ULONG64 processId, PUNICODE_STRING text)
{
    *text = UNICODE_STRING{0, 0, nullptr};
    IdListStrings strings;
    NTSTATUS status = m_Core.ReadStrings(processId, &strings);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to find lookup patterns for index: %!STATUS!", status);
        return status;
    }
    status = CopyCompositionText(strings.HasPatterns ? &strings.Patterns : nullptr, text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to populate PatternIdList string: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ProcessBehaviorComposition::GetTemplateInstanceIdListData(ULONG64 processId, PUNICODE_STRING text)
{
    *text = UNICODE_STRING{0, 0, nullptr};
    IdListStrings strings;
    NTSTATUS status = m_Core.ReadStrings(processId, &strings);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to find lookup patterns for index: %!STATUS!", status);
        return status;
    }
    status = CopyCompositionText(strings.HasTemplateInstances ? &strings.TemplateInstances : nullptr, text);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to populate PatternIdList string: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ReadCompositionCollection(CompositionCore *core, ComponentContext *context, ULONG64 key, CompositionForm form,
                                   IContextCollection **collection)
{
    ReleaseInterface(*collection);
    const NTSTATUS status = core->Read(key, [&](const CompositionEntry *entry) {
        switch (form) {
        case CompositionForm::Microbehaviors:
            return BuildMicrobehaviors(context, entry, collection);
        case CompositionForm::PatternIds:
            return BuildIdListCollection(context, CC_FORMAT_PATTERN_IDS, entry != nullptr ? &entry->Patterns : nullptr,
                                         collection);
        default:
            return BuildIdListCollection(context, CC_FORMAT_TEMPLATE_INSTANCE_IDS,
                                         entry != nullptr ? &entry->TemplateInstances : nullptr, collection);
        }
    });
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to find lookup patterns for index: %!STATUS!", status);
        return status;
    }
    if (*collection == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create context data");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ProcessBehaviorComposition::GetBehaviorContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                                      IContextCollection **collection)
{
    return ReadCompositionCollection(&m_Core, bus != nullptr ? bus->GetContext() : GetContext(), processId,
                                     CompositionForm::Microbehaviors, collection);
}

NTSTATUS ProcessBehaviorComposition::GetPatternIdListContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                                           IContextCollection **collection)
{
    return ReadCompositionCollection(&m_Core, bus != nullptr ? bus->GetContext() : GetContext(), processId,
                                     CompositionForm::PatternIds, collection);
}

NTSTATUS ProcessBehaviorComposition::GetTemplateInstanceIdListContextCollectionData(IEventBus *bus, ULONG64 processId,
                                                                                    IContextCollection **collection)
{
    return ReadCompositionCollection(&m_Core, bus != nullptr ? bus->GetContext() : GetContext(), processId,
                                     CompositionForm::TemplateInstanceIds, collection);
}

NTSTATUS CreateProcessBehaviorComposition(ComponentContext *context, IObject **object)
{
    return CreateSingleton<ProcessBehaviorComposition, CLID_ProcessBehaviorComposition>(context, object);
}
