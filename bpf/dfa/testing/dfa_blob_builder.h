#pragma once
// Test helpers: DFA blobs of any supported version laid out from a readable
// description, and the walk the eBPF filters make over the compiled tables.

#include <string_view>
#include <vector>

#include "runtime/base/types.h"

namespace qv::testing {

struct DfaEdge {
    UCHAR Op;
    UCHAR Byte;
    USHORT Target;
};

struct DfaRange {
    USHORT First;
    USHORT End;
    USHORT Source;
};

struct DfaBlobLayout {
    USHORT Version = 6;
    USHORT Flags = 0;
    std::vector<DfaRange> Ranges;
    std::vector<UCHAR> ClassData;
    std::vector<ULONG> TargetTable;
    std::vector<DfaEdge> Edges;
};

// Header, ranges, class data, target table, edges, in that order; fields
// after the flags word big-endian under flag 0x100.
inline std::vector<UCHAR> BuildDfaBlob(const DfaBlobLayout &layout)
{
    const bool big = (layout.Flags & 0x100) != 0;
    const size_t header = layout.Version == 1 ? 12 : layout.Version == 2 ? 24 : layout.Version == 6 ? 32 : 28;
    const size_t ranges = header;
    const size_t classData = ranges + layout.Ranges.size() * 6;
    const size_t table = classData + layout.ClassData.size();
    const size_t first = table + layout.TargetTable.size() * 4;
    const size_t end = first + layout.Edges.size() * 4;
    std::vector<UCHAR> blob(end, 0);
    auto u16 = [&](size_t at, ULONG v) {
        blob[at + (big ? 1 : 0)] = static_cast<UCHAR>(v);
        blob[at + (big ? 0 : 1)] = static_cast<UCHAR>(v >> 8);
    };
    auto u32 = [&](size_t at, ULONG v) {
        if (big) {
            u16(at, v >> 16);
            u16(at + 2, v & 0xFFFF);
        } else {
            u16(at, v & 0xFFFF);
            u16(at + 2, v >> 16);
        }
    };
    blob[0] = static_cast<UCHAR>(layout.Version);
    blob[1] = static_cast<UCHAR>(layout.Version >> 8);
    blob[2] = static_cast<UCHAR>(layout.Flags);
    blob[3] = static_cast<UCHAR>(layout.Flags >> 8);
    const auto count = static_cast<ULONG>(layout.Ranges.size());
    switch (layout.Version) {
    case 1:
        u16(4, count), u16(6, static_cast<ULONG>(ranges)), u16(8, static_cast<ULONG>(classData)),
            u16(10, static_cast<ULONG>(first));
        break;
    case 2:
        u16(4, count), u32(8, static_cast<ULONG>(ranges)), u32(12, static_cast<ULONG>(classData)),
            u32(16, static_cast<ULONG>(first)), u32(20, static_cast<ULONG>(end));
        break;
    case 6:
        u32(4, static_cast<ULONG>(end)), u16(8, count), u32(12, static_cast<ULONG>(ranges)),
            u32(16, static_cast<ULONG>(classData)), u32(20, static_cast<ULONG>(table)),
            u32(24, static_cast<ULONG>(first)), u32(28, static_cast<ULONG>(end));
        break;
    default:
        u16(4, count), u32(8, static_cast<ULONG>(ranges)), u32(12, static_cast<ULONG>(classData)),
            u32(16, static_cast<ULONG>(table)), u32(20, static_cast<ULONG>(first)), u32(24, static_cast<ULONG>(end));
        break;
    }
    for (size_t i = 0; i < layout.Ranges.size(); ++i) {
        u16(ranges + 6 * i, layout.Ranges[i].First);
        u16(ranges + 6 * i + 2, layout.Ranges[i].End);
        u16(ranges + 6 * i + 4, layout.Ranges[i].Source);
    }
    for (size_t i = 0; i < layout.ClassData.size(); ++i) {
        blob[classData + i] = layout.ClassData[i];
    }
    for (size_t i = 0; i < layout.TargetTable.size(); ++i) {
        u32(table + 4 * i, layout.TargetTable[i]);
    }
    for (size_t i = 0; i < layout.Edges.size(); ++i) {
        blob[first + 4 * i] = layout.Edges[i].Op;
        blob[first + 4 * i + 1] = layout.Edges[i].Byte;
        u16(first + 4 * i + 2, layout.Edges[i].Target);
    }
    return blob;
}

// The filters' walk: from state 1 one transition per input byte, every state
// kept below the capacity; the answer is the last state.
inline ULONG WalkDfaTables(const UCHAR *accept, const USHORT *next, ULONG64 capacity, std::string_view input,
                           bool *accepted)
{
    ULONG state = capacity > 1 ? 1 : 0;
    for (unsigned char b : input) {
        state = next[ULONG64{state} * 256 + b];
        if (state >= capacity) {
            state = 0;
        }
    }
    *accepted = accept[state] != 0;
    return state;
}

} // namespace qv::testing
