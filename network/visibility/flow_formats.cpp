// The flow records' and reports' collection formats.

#include "network/visibility/flow_formats.h"

namespace {

constexpr USHORT kWinU8 = 2;
constexpr USHORT kWinU32 = 5;
constexpr USHORT kWinU64 = 6;
constexpr USHORT kWinU16 = 18;

constexpr CcLabelConfig Plain(USHORT winType) { return {CcCardinalityZeroOrOne, winType, 0, 0, CcLabelFormatPlain}; }

constexpr CcLabelConfig kRecordLabels[FLOW_RECORD_LABEL_COUNT] = {
    Plain(kWinU32),   // 0 local address, host byte order
    Plain(kWinU16),   // 1 local port
    Plain(kWinU32),   // 2 remote address
    Plain(kWinU16),   // 3 remote port
    Plain(kWinU64),   // 4 UPID
    Plain(kWinU32),   // 5 user id
    Plain(kWinU64),   // 6 first time (FILETIME)
    Plain(kWinU64),   // 7 last time
    Plain(kWinU64),   // 8 bytes out
    Plain(kWinU64),   // 9 bytes in
    Plain(kWinU32),   // 10 segments out
    Plain(kWinU32),   // 11 segments in
    Plain(eWTBINARY), // 12 command name
    Plain(eWTBINARY), // 13 leader's command name
    Plain(kWinU8),    // 14 closed
    Plain(kWinU32),   // 15 operations seen, bit n for operation code n
};
constexpr CcLabelConfig kRecordListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, FLOW_FORMAT_RECORD, CcLabelFormatCollection},
};
constexpr CcLabelConfig kV1EntryLabels[] = {Plain(kWinU64)};
constexpr CcLabelConfig kV1ListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, FLOW_FORMAT_V1_ENTRY, CcLabelFormatCollection},
};
const CcFormatConfig kFormats[] = {
    {FLOW_FORMAT_RECORD, FLOW_RECORD_LABEL_COUNT, kRecordLabels},
    {FLOW_FORMAT_RECORD_LIST, 1, kRecordListLabels},
    {FLOW_FORMAT_V1_ENTRY, 1, kV1EntryLabels},
    {FLOW_FORMAT_V1_LIST, 1, kV1ListLabels},
};
const CcFactoryConfig kConfig = {0, sizeof(kFormats) / sizeof(kFormats[0]), kFormats, 0, nullptr, 0, nullptr};

} // namespace

const CcFactoryConfig *GetFlowFormatConfig() { return &kConfig; }
