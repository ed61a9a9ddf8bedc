#pragma once
// The flow helper's metrics: FlowMetrics (3770) carries four lists
// (FlowMetricsList_F), each with label 0 a list of FlowMetric_F elements
// {name, accum, value}. A list of another format ends the reading; a
// list with an unreadable element is skipped whole.

#include <string>

#include "core/cc_model.h"
#include "core/context_collection.h"
#include "runtime/base/ntstatus.h"

class IEvent;

inline constexpr ULONG64 FLOW_METRICS_LIST_FORMAT = 0x4000000001FA6ULL;
// FlowMetric_F: the product names its labels, not its id; ours.
inline constexpr ULONG64 FLOW_METRIC_FORMAT = 0x4000000010000ULL;
inline constexpr ULONG FLOW_METRICS_ARRAY_COUNT = 4;
// The event fields of the four lists, in the order of the arrays "Stats",
// "Data Bytes", "Caches Size" and "Protocols".
inline constexpr USHORT FLOW_METRICS_FIELDS[FLOW_METRICS_ARRAY_COUNT] = {6553, 6554, 6555, 6662};

// Where the counters go: array is 0 to 3.
class IFlowMetricsSink {
public:
    // Adds the value when accumulate, else sets it.
    virtual NTSTATUS OnMetric(ULONG array, const std::u16string &name, bool accumulate, ULONG64 value) = 0;

protected:
    ~IFlowMetricsSink() = default;
};

// The two formats, registered on the context's format factory by the flow
// module: the helper's metrics events are decoded with them.
const CcFactoryConfig *GetFlowMetricsFormatConfig();

// One list. STATUS_INVALID_PARAMETER for another format; with a failing
// element nothing of the list is recorded and its status is returned.
NTSTATUS ReadFlowMetricsList(IContextCollection *list, ULONG array, IFlowMetricsSink *sink);
// The whole event: a missing list ends the reading with
// STATUS_FIELD_DATA_NOT_FOUND (the later lists are skipped).
NTSTATUS ReadFlowMetricsEvent(IEvent *event, IFlowMetricsSink *sink);
