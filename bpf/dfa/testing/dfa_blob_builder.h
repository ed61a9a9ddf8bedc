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

struct DfaBlobSpec {
    USHORT Version = 6;
    USHORT Flags = 0;
    std::vector<DfaRange> Ranges;
    std::vector<UCHAR> ClassData;
    std::vector<ULONG> TargetTable;
    std::vector<DfaEdge> Edges;
};

// Header, ranges, class data, target table, edges, in that order; fields
// after the flags word big-endian under flag 0x100.
inline std::vector<UCHAR> BuildDfaBlob(const DfaBlobSpec &spec)
{
    const bool big = (spec.Flags & 0x100) != 0;
    const size_t header = spec.Version == 1 ? 12 : spec.Version == 2 ? 24 : spec.Version == 6 ? 32 : 28;
    const size_t ranges = header;
    const size_t classData = ranges + spec.Ranges.size() * 6;
    const size_t table = classData + spec.ClassData.size();
    const size_t first = table + spec.TargetTable.size() * 4;
    const size_t end = first + spec.Edges.size() * 4;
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
    blob[0] = static_cast<UCHAR>(spec.Version);
    blob[1] = static_cast<UCHAR>(spec.Version >> 8);
    blob[2] = static_cast<UCHAR>(spec.Flags);
    blob[3] = static_cast<UCHAR>(spec.Flags >> 8);
    const auto count = static_cast<ULONG>(spec.Ranges.size());
    switch (spec.Version) {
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
    for (size_t i = 0; i < spec.Ranges.size(); ++i) {
        u16(ranges + 6 * i, spec.Ranges[i].First);
        u16(ranges + 6 * i + 2, spec.Ranges[i].End);
        u16(ranges + 6 * i + 4, spec.Ranges[i].Source);
    }
    for (size_t i = 0; i < spec.ClassData.size(); ++i) {
        blob[classData + i] = spec.ClassData[i];
    }
    for (size_t i = 0; i < spec.TargetTable.size(); ++i) {
        u32(table + 4 * i, spec.TargetTable[i]);
    }
    for (size_t i = 0; i < spec.Edges.size(); ++i) {
        blob[first + 4 * i] = spec.Edges[i].Op;
        blob[first + 4 * i + 1] = spec.Edges[i].Byte;
        u16(first + 4 * i + 2, spec.Edges[i].Target);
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
