#pragma once
// The collection formats of flow records and of the flow reports: format 392
// (one connection's record, as the flow helper writes it; labels in
// tools/flow/flow_records.h), 393 (a report's list of records), 322 and 321
// (the report's legacy list, always empty). The table in
// docs/architecture.md gives the labels.

#include "core/cc_model.h"

inline constexpr ULONG64 FLOW_FORMAT_RECORD = 392;
inline constexpr ULONG64 FLOW_FORMAT_RECORD_LIST = 393;
inline constexpr ULONG64 FLOW_FORMAT_V1_ENTRY = 321;
inline constexpr ULONG64 FLOW_FORMAT_V1_LIST = 322;
inline constexpr USHORT FLOW_RECORD_LABEL_COUNT = 16;

// Registered on a context's format factory by the reporter.
const CcFactoryConfig *GetFlowFormatConfig();
