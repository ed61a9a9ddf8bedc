#define QV_TRACE_FACILITY 10

#include "detect/enhancers/tag_union_enhancer.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/tag_collection.h"
#include "runtime/base/trace.h"

NTSTATUS TagCollectionUnionEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    TAG_UNION_CONFIG record{};
    if (config != nullptr && size >= sizeof(record)) {
        memcpy(&record, config, sizeof(record));
    }
    if (config == nullptr || size < sizeof(record) || record.Version != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid enhancer configuration.");
        return STATUS_BAD_CONFIGURATION;
    }
    m_Config = record;
    m_Configured = true;
    return STATUS_SUCCESS;
}

void TagCollectionUnionEnhancer::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    if (!m_Configured) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagCollectionUnionEnhancer not configured");
        return;
    }
    if (event == nullptr) {
        return;
    }
    const unsigned eventType = event->GetEventId() & 0xFFFF;
    if (event->GetFieldData(m_Config.Output) != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot enhance event type %x: enhanced field already populated", eventType);
        return;
    }
    NTSTATUS status;
    IEnhanceEvent *enhance = EnhancerQueryEnhance(event, &status);
    if (enhance == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x", eventType);
        return;
    }
    ITagCollection *inputs[2] = {nullptr, nullptr};
    const USHORT ids[2] = {m_Config.Input1, m_Config.Input2};
    for (int i = 0; i < 2; ++i) {
        if (const void *value = event->GetFieldData(ids[i])) {
            memcpy(&inputs[i], value, sizeof(inputs[i]));
            if (inputs[i] == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Event type %x: enhancer input field %x not populated", eventType, ids[i]);
            }
        }
    }
    ITagSet *set = nullptr;
    status =
        ComponentContextOps.CreateInstance(GetContext(), CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set));
    if (!NT_SUCCESS(status) || set == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create instance of TagSet: %!STATUS!", status);
        enhance->Release();
        return;
    }
    ITagCollection *result = nullptr;
    if (inputs[0] != nullptr && !NT_SUCCESS(status = set->PopulateByCollection(inputs[0], false))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByCollection(Input1) failed: %!STATUS!", status);
    } else if (inputs[1] != nullptr && !NT_SUCCESS(status = set->PopulateByCollection(inputs[1], false))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateByCollection(Input2) failed: %!STATUS!", status);
    } else if (!NT_SUCCESS(status = set->ProduceTagCollection(false, &result))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProduceTagCollection() failed: %!STATUS!", status);
        result = nullptr;
    }
    set->Release();
    if (result == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "TagCollectionUnion for event %x failed: %!STATUS!", eventType, status);
        enhance->Release();
        return;
    }
    status = enhance->EnhanceFieldData(EnhancerBus(dispatchInfo), m_Config.Output, &result, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EnhanceFieldData for event %x failed: %!STATUS!", eventType, status);
    }
    result->Release();
    enhance->Release();
}
