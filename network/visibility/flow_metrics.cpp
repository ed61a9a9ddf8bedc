// The flow helper's metrics lists.

#define QV_TRACE_FACILITY 12

#include "network/visibility/flow_metrics.h"

#include <utility>
#include <vector>

#include "core/event.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kMetricsLabel = 0;
constexpr USHORT kNameLabel = 0;
constexpr USHORT kAccumLabel = 1;
constexpr USHORT kValueLabel = 2;

constexpr USHORT kWinU8 = 2;
constexpr USHORT kWinU64 = 6;

constexpr CcLabelConfig kListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, FLOW_METRIC_FORMAT, CcLabelFormatCollection},
};
constexpr CcLabelConfig kMetricLabels[] = {
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain}, // 0 the counter's name
    {CcCardinalityZeroOrOne, kWinU8, 0, 0, CcLabelFormatPlain},            // 1 accum: add rather than set
    {CcCardinalityZeroOrOne, kWinU64, 0, 0, CcLabelFormatPlain},           // 2 the value
};
const CcFormatConfig kFormats[] = {
    {FLOW_METRICS_LIST_FORMAT, 1, kListLabels},
    {FLOW_METRIC_FORMAT, 3, kMetricLabels},
};
const CcFactoryConfig kConfig = {0, sizeof(kFormats) / sizeof(kFormats[0]), kFormats, 0, nullptr, 0, nullptr};

bool IsInteger(UCHAR kind) { return kind >= CcElementUInt8 && kind <= CcElementInt64; }

struct Metric {
    std::u16string Name;
    bool Accumulate;
    ULONG64 Value;
};

NTSTATUS ReadMetric(IContextCollection *metric, Metric *out)
{
    CC_ELEMENT name{};
    NTSTATUS status = metric->GetElement(kNameLabel, 0, &name);
    if (NT_SUCCESS(status) && (name.Kind != CcElementUnicodeString || name.String == nullptr)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get key label from FlowMetric_F: %!STATUS!.", status);
        return status;
    }
    CC_ELEMENT accum{};
    status = metric->GetElement(kAccumLabel, 0, &accum);
    if (NT_SUCCESS(status) && !IsInteger(accum.Kind)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get accum label from FlowMetric_F: %!STATUS!.", status);
        return status;
    }
    CC_ELEMENT value{};
    status = metric->GetElement(kValueLabel, 0, &value);
    if (NT_SUCCESS(status) && !IsInteger(value.Kind)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get value label from FlowMetric_F: %!STATUS!.", status);
        return status;
    }
    PCUNICODE_STRING text = ReferencedUnicodeString::GetString(name.String);
    std::u16string counter;
    if (text != nullptr && text->Buffer != nullptr) {
        counter.assign(reinterpret_cast<const char16_t *>(text->Buffer), text->Length / sizeof(WCHAR));
    }
    if (counter.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating unicode string for counter: %!STATUS!.", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *out = Metric{std::move(counter), (accum.Value & 0xFF) != 0, value.Value};
    return STATUS_SUCCESS;
}

} // namespace

const CcFactoryConfig *GetFlowMetricsFormatConfig() { return &kConfig; }

NTSTATUS ReadFlowMetricsList(IContextCollection *list, ULONG array, IFlowMetricsSink *sink)
{
    if (list == nullptr || list->GetFormatId() != FLOW_METRICS_LIST_FORMAT) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    NTSTATUS status = list->GetElementCount(kMetricsLabel, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get elements count for metrics list: %!STATUS!.", status);
        return status;
    }
    // A list with one unreadable element is skipped whole: half a snapshot
    // of the helper's counters would mislead.
    std::vector<Metric> metrics;
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        status = list->GetElement(kMetricsLabel, i, &element);
        if (NT_SUCCESS(status) && (element.Kind != CcElementCollection || element.Collection == nullptr)) {
            status = STATUS_INVALID_PARAMETER;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract FlowMetricsList_F::Label::Metrics: %!STATUS!.", status);
            return status;
        }
        Metric metric{};
        status = ReadMetric(element.Collection, &metric);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle metric %!STATUS!.", status);
            return status;
        }
        metrics.push_back(std::move(metric));
    }
    for (const Metric &metric : metrics) {
        status = sink->OnMetric(array, metric.Name, metric.Accumulate, metric.Value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle metric %!STATUS!.", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadFlowMetricsEvent(IEvent *event, IFlowMetricsSink *sink)
{
    for (ULONG array = 0; array < FLOW_METRICS_ARRAY_COUNT; ++array) {
        const auto *field = static_cast<IContextCollection *const *>(event->GetFieldData(FLOW_METRICS_FIELDS[array]));
        if (field == nullptr || *field == nullptr) {
            return STATUS_FIELD_DATA_NOT_FOUND;
        }
        // A list of another format ends the event; a list with a bad
        // element is skipped (it logged why) and the next is read.
        if ((*field)->GetFormatId() != FLOW_METRICS_LIST_FORMAT) {
            return STATUS_INVALID_PARAMETER;
        }
        (void)ReadFlowMetricsList(*field, array, sink);
    }
    return STATUS_SUCCESS;
}
