// Context-collection forms of the compositions and the reconstructor.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/composition_collections.h"

#include "core/component_manager.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kWinU32 = 5;
constexpr USHORT kWinU64 = 16;

constexpr CcLabelConfig kIdListLabels[] = {
    {CcCardinalityZeroOrMore, kWinU32, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kIdCountLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kMicrobehaviorLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_PATTERN_BEHAVIOR, CcLabelFormatCollection},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_TEMPLATE_BEHAVIOR, CcLabelFormatCollection},
};
constexpr CcLabelConfig kCountListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_BEHAVIOR_COUNT, CcLabelFormatCollection},
};
constexpr CcLabelConfig kSiblingLabels[] = {
    {CcCardinalityExactlyOne, kWinU64, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kSiblingListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_SIBLING_PROCESS, CcLabelFormatCollection},
};

const CcFormatConfig kFormats[] = {
    {CC_FORMAT_PATTERN_IDS, 1, kIdListLabels},
    {CC_FORMAT_TEMPLATE_INSTANCE_IDS, 1, kIdListLabels},
    {CC_FORMAT_TEMPLATE_BEHAVIOR, 2, kIdCountLabels},
    {CC_FORMAT_PATTERN_BEHAVIOR, 2, kIdCountLabels},
    {CC_FORMAT_MICROBEHAVIORS, 2, kMicrobehaviorLabels},
    {CC_FORMAT_SIBLING_PROCESS, 1, kSiblingLabels},
    {CC_FORMAT_SIBLING_PROCESS_LIST, 1, kSiblingListLabels},
    {CC_FORMAT_BEHAVIOR_COUNT, 2, kIdCountLabels},
    {CC_FORMAT_BEHAVIOR_COUNT_LIST, 1, kCountListLabels},
};
const CcFactoryConfig kConfig = {0, sizeof(kFormats) / sizeof(kFormats[0]), kFormats, 0, nullptr, 0, nullptr};

// A populate object of the format, from the context's factory.
NTSTATUS NewCollection(ComponentContext *context, ULONG64 formatId, IPopulateCollection **populate)
{
    *populate = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(context, &factory);
    if (!NT_SUCCESS(status) || factory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    IContextCollectionFormat *format = nullptr;
    status = factory->Initialize(&kConfig);
    if (NT_SUCCESS(status)) {
        status = factory->GetFormat(formatId, &format);
    }
    factory->Release();
    if (!NT_SUCCESS(status) || format == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IPopulateCollection object: %!STATUS!", status);
        format->Release();
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *made = static_cast<IPopulateCollection *>(object);
    status = made->SetFormat(format);
    format->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        made->Release();
        return status;
    }
    *populate = made;
    return STATUS_SUCCESS;
}

// Completes populate into out (a positive completion status is success) and
// releases it.
NTSTATUS Complete(IPopulateCollection *populate, IContextCollection **out)
{
    IContextCollection *collection = nullptr;
    const NTSTATUS status = populate->CollectionCompleted(&collection);
    populate->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ReleaseInterface(*out);
    *out = collection;
    return STATUS_SUCCESS;
}

NTSTATUS PairCollection(ComponentContext *context, ULONG64 formatId, ULONG id, ULONG count, IContextCollection **out)
{
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = NewCollection(context, formatId, &populate);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const CC_ELEMENT first = CcMakeElement(CcElementUInt32, id);
    const CC_ELEMENT second = CcMakeElement(CcElementUInt32, count);
    status = populate->AppendElement(0, &first);
    if (NT_SUCCESS(status)) {
        status = populate->AppendElement(1, &second);
    }
    if (!NT_SUCCESS(status)) {
        populate->Release();
        return status;
    }
    return Complete(populate, out);
}

// Appends nested collections of (id, count) pairs to label.
NTSTATUS AppendPairs(ComponentContext *context, IPopulateCollection *populate, USHORT label, ULONG64 formatId,
                     const std::vector<BehaviorIdNode> &nodes)
{
    for (const BehaviorIdNode &node : nodes) {
        IContextCollection *nested = nullptr;
        NTSTATUS status = PairCollection(context, formatId, node.Id, node.Count, &nested);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, nested);
        status = populate->AppendElement(label, &element);
        nested->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

const CcFactoryConfig *GetBehaviourFormatConfig() { return &kConfig; }

NTSTATUS BuildIdListCollection(ComponentContext *context, ULONG64 formatId, const std::vector<ULONG> &ids,
                               IContextCollection **out)
{
    if (formatId != CC_FORMAT_PATTERN_IDS && formatId != CC_FORMAT_TEMPLATE_INSTANCE_IDS) {
        return STATUS_INVALID_PARAMETER;
    }
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = NewCollection(context, formatId, &populate);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const ULONG id : ids) {
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, id);
        status = populate->AppendElement(0, &element);
        if (!NT_SUCCESS(status)) {
            populate->Release();
            return status;
        }
    }
    return Complete(populate, out);
}

NTSTATUS BuildIdListCollection(ComponentContext *context, ULONG64 formatId, const BehaviorIdList *list,
                               IContextCollection **out)
{
    std::vector<ULONG> ids;
    if (list != nullptr) {
        try {
            ids.reserve(list->Nodes().size());
        } catch (const std::bad_alloc &) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (const BehaviorIdNode &node : list->Nodes()) {
            ids.push_back(node.Id);
        }
    }
    return BuildIdListCollection(context, formatId, ids, out);
}

NTSTATUS BuildMicrobehaviors(ComponentContext *context, const CompositionEntry *entry, IContextCollection **out)
{
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = NewCollection(context, CC_FORMAT_MICROBEHAVIORS, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize MicrobehaviorsBuilder : %!STATUS!", status);
        return status;
    }
    if (entry != nullptr) {
        status = AppendPairs(context, populate, 0, CC_FORMAT_PATTERN_BEHAVIOR, entry->Patterns.Nodes());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build CC for pattern : %!STATUS!", status);
        } else {
            status = AppendPairs(context, populate, 1, CC_FORMAT_TEMPLATE_BEHAVIOR, entry->TemplateInstances.Nodes());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build CC for template : %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            populate->Release();
            return status;
        }
    }
    return Complete(populate, out);
}

NTSTATUS BuildCountListCollection(ComponentContext *context, const std::vector<BehaviorIdNode> &counts,
                                  IContextCollection **out)
{
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = NewCollection(context, CC_FORMAT_BEHAVIOR_COUNT_LIST, &populate);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AppendPairs(context, populate, 0, CC_FORMAT_BEHAVIOR_COUNT, counts);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not serialize count telemetry: %!STATUS!", status);
        populate->Release();
        return status;
    }
    status = Complete(populate, out);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete telemetry CC: %!STATUS!", status);
    }
    return status;
}

NTSTATUS BuildSiblingList(ComponentContext *context, const std::vector<ULONG64> &processIds, IContextCollection **out)
{
    IPopulateCollection *list = nullptr;
    NTSTATUS status = NewCollection(context, CC_FORMAT_SIBLING_PROCESS_LIST, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ReconstructedSiblingProcessList: %!STATUS!", status);
        return status;
    }
    for (const ULONG64 processId : processIds) {
        IPopulateCollection *sibling = nullptr;
        status = NewCollection(context, CC_FORMAT_SIBLING_PROCESS, &sibling);
        if (NT_SUCCESS(status)) {
            const CC_ELEMENT element = CcMakeElement(CcElementUInt64, processId);
            status = sibling->AppendElement(0, &element);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate sibling process CC %s: %!STATUS!", "TargetProcessId",
                         status);
                sibling->Release();
            }
        }
        IContextCollection *nested = nullptr;
        if (NT_SUCCESS(status)) {
            status = Complete(sibling, &nested);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to complete context collection for sibling process: %!STATUS!",
                         status);
            }
        }
        if (NT_SUCCESS(status)) {
            const CC_ELEMENT element = CcMakePointerElement(CcElementCollection, nested);
            status = list->AppendElement(0, &element);
            nested->Release();
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate reconstructed sibling process: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            list->Release();
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ReconstructedSiblingProcessList: %!STATUS!", status);
            return status;
        }
    }
    status = Complete(list, out);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to complete ReconstructedSiblingProcessListcontext collection: %!STATUS!",
                 status);
    }
    return status;
}
