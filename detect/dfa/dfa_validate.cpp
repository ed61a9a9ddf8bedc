#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_validate.h"

#include <algorithm>

#include "detect/dfa/dfa_instructions.h"
#include "detect/dfa/dfa_run.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG64 kMaxValidatedSize = 0xFFFFFFFF;
constexpr UCHAR kEdgeLast = 0x01;
constexpr UCHAR kEdgeAccept = 0x02;
constexpr UCHAR kEdgeInstructions = 0x08;
constexpr USHORT kNoTarget = 0xFFFF;
constexpr UCHAR kEndList = 3;
constexpr UCHAR kCopyTyped = 25;

inline uintptr_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }
inline const UCHAR *Pointer(uintptr_t address) { return reinterpret_cast<const UCHAR *>(address); }

// The bounds one single automaton is checked against.
struct Bounds {
    uintptr_t Start;
    uintptr_t End;
    bool Holds(uintptr_t address, ULONG64 length) const { return DfaRangeInside(Start, End, address, length); }
    bool Holds(const UCHAR *p, ULONG64 length) const { return Holds(Address(p), length); }
};

// blob + offset as an address; false when it wraps.
inline bool Advance(uintptr_t base, ULONG64 offset, uintptr_t *out)
{
    *out = base + offset;
    return *out >= base && offset <= UINTPTR_MAX;
}

NTSTATUS PositionStatus(ULONG operand)
{
    static constexpr NTSTATUS kStatus[3] = {STATUS_INVALID_PARAMETER_1, STATUS_INVALID_PARAMETER_2,
                                            STATUS_INVALID_PARAMETER_3};
    return kStatus[operand];
}

NTSTATUS CheckOperand(const DfaHeaderData &data, DfaOperandKind kind, UCHAR value, ULONG operand)
{
    switch (kind) {
    case DfaOperandKind::None:
        return value == 0 ? STATUS_SUCCESS : PositionStatus(operand);
    case DfaOperandKind::Boolean:
        return value <= 1 ? STATUS_SUCCESS : PositionStatus(operand);
    case DfaOperandKind::Flag:
        return value < data.FlagCount ? STATUS_SUCCESS : STATUS_DFA_OPERAND_OUT_OF_RANGE;
    case DfaOperandKind::Register:
        return value < data.RegisterCount ? STATUS_SUCCESS : STATUS_DFA_OPERAND_OUT_OF_RANGE;
    case DfaOperandKind::BitSet:
        return value < data.BitSetCount ? STATUS_SUCCESS : STATUS_DFA_OPERAND_OUT_OF_RANGE;
    case DfaOperandKind::Interpolant:
        return value < data.InterpolantCount ? STATUS_SUCCESS : STATUS_DFA_OPERAND_OUT_OF_RANGE;
    case DfaOperandKind::CaptureSet:
        return value < data.CaptureSetCount ? STATUS_SUCCESS : STATUS_DFA_OPERAND_OUT_OF_RANGE;
    case DfaOperandKind::CaptureNumber:
        return value >= 1 && value <= data.CaptureCount ? STATUS_SUCCESS : STATUS_DFA_OPERAND_OUT_OF_RANGE;
    case DfaOperandKind::Byte:
        return STATUS_SUCCESS;
    }
    return STATUS_BAD_CONFIGURATION;
}

// Follows the list that starts at record `start` to its EndList and gives
// that record's immediate. The index is 64-bit: a list is followed past
// record 65535, as the executor runs it, until it ends or leaves the blob.
NTSTATUS CheckList(const DfaHeaderData &data, const Bounds &bounds, ULONG64 start, USHORT *endValue)
{
    const bool wide = (data.Flags & DfaFlagWideInstructions) != 0;
    const ULONG size = wide ? DfaWideInstructionSize : DfaNarrowInstructionSize;
    for (ULONG64 i = start;; ++i) {
        uintptr_t record = 0;
        if (i > kMaxValidatedSize || !Advance(Address(data.Instructions), i * size, &record) ||
            !bounds.Holds(record, size)) {
            return STATUS_BAD_CONFIGURATION;
        }
        const UCHAR *bytes = Pointer(record);
        const UCHAR operation = bytes[0];
        if (!DfaOperationAllowed(operation, wide)) {
            return STATUS_BAD_CONFIGURATION;
        }
        const ULONG operands = wide ? 3 : 2;
        if (wide && operation == kCopyTyped) {
            static constexpr DfaOperandKind kByTag[3] = {DfaOperandKind::Flag, DfaOperandKind::Register,
                                                         DfaOperandKind::BitSet};
            if (bytes[3] > 2) {
                return STATUS_INVALID_PARAMETER_3;
            }
            for (ULONG k = 0; k < 2; ++k) {
                const NTSTATUS status = CheckOperand(data, kByTag[bytes[3]], bytes[1 + k], k);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
        } else {
            for (ULONG k = 0; k < operands; ++k) {
                const NTSTATUS status = CheckOperand(data, kDfaOperationTable[operation].Operands[k], bytes[1 + k], k);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
        }
        if (operation == kEndList) {
            *endValue = static_cast<USHORT>(bytes[1] | bytes[2] << 8);
            return STATUS_SUCCESS;
        }
    }
}

NTSTATUS CheckSymbolRanges(const DfaHeaderData &data, const Bounds &bounds)
{
    if (data.NodeCount == 0) {
        return STATUS_SUCCESS;
    }
    if (!bounds.Holds(data.ReplacementMap, 0)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const bool wideNodes = (data.Flags & DfaAlphabetCodePoints) != 0;
    const ULONG nodeSize = wideNodes ? DfaBtree2NodeSize : DfaBtreeNodeSize;
    ULONG64 largest = 0;
    for (ULONG n = 0; n < data.NodeCount; ++n) {
        uintptr_t node = 0;
        if (!Advance(Address(data.Btree), ULONG64{n} * nodeSize, &node) || !bounds.Holds(node, nodeSize)) {
            return STATUS_BAD_CONFIGURATION;
        }
        ULONG low, high, value;
        if (wideNodes) {
            low = DfaReadU32(Pointer(node), 0);
            high = DfaReadU32(Pointer(node), 4);
            value = DfaReadU16(Pointer(node), 8);
            if (high < low || high > 0x110000) {
                return STATUS_BAD_CONFIGURATION;
            }
        } else {
            low = DfaReadU16(Pointer(node), 0);
            high = DfaReadU16(Pointer(node), 2);
            value = DfaReadU16(Pointer(node), 4);
            if (high == 0) {
                high = 0x10000; // a high of 0 closes the range at the last unit
            } else if (high < low) {
                return STATUS_BAD_CONFIGURATION;
            }
        }
        if (value < 0xFF00) { // from 0xFF00 the value names a class and uses no map bytes
            largest = std::max<ULONG64>(largest, ULONG64{value} + high - low);
        }
    }
    if (largest != 0) {
        uintptr_t mapEnd = 0;
        if (!Advance(Address(data.ReplacementMap), largest, &mapEnd)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (!bounds.Holds(data.ReplacementMap, largest)) {
            return STATUS_BAD_CONFIGURATION;
        }
    }
    return STATUS_SUCCESS;
}

// Walks the edge table as far as any reachable state needs it.
NTSTATUS CheckEdges(const DfaHeaderData &data, const Bounds &bounds)
{
    const bool redirect = (data.Flags & DfaFlagLargeRedirect) != 0;
    if (!bounds.Holds(data.Edges, 4)) {
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG64 u = 0; // current edge
    ULONG64 v = 0; // highest edge that must exist
    for (;;) {
        const UCHAR *edge = Pointer(Address(data.Edges) + u * 4);
        const UCHAR flags = edge[0];
        USHORT target = DfaReadU16(edge, 2);
        if ((flags & kEdgeInstructions) != 0) {
            USHORT next = 0;
            const NTSTATUS status = CheckList(data, bounds, target, &next);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            target = next;
        }
        // The run moves to whatever state a list leaves, 0xFFFF included
        // (only a plain edge's 0xFFFF means no state), so that one must exist.
        const bool listed = (flags & kEdgeInstructions) != 0;
        if ((target != kNoTarget || listed) && (flags & kEdgeAccept) == 0) {
            if (redirect) {
                uintptr_t entry = 0;
                if (!Advance(Address(data.LargeDfaRedirect), ULONG64{target} * 4, &entry) || !bounds.Holds(entry, 4)) {
                    return STATUS_BAD_CONFIGURATION;
                }
                v = std::max<ULONG64>(v, DfaReadU32(Pointer(entry), 0));
            } else {
                v = std::max<ULONG64>(v, target);
            }
        }
        ++u;
        if ((flags & kEdgeLast) == 0) {
            v = std::max(v, u);
        }
        if (v < u) {
            return STATUS_SUCCESS;
        }
        uintptr_t next = 0;
        if (!Advance(Address(data.Edges), u * 4, &next) || !bounds.Holds(next, 4)) {
            return STATUS_BAD_CONFIGURATION;
        }
    }
}

// Every BitSetMap entry must name a bit set the header declares, or the
// run would size sets that do not exist.
NTSTATUS CheckBitSetMap(const DfaHeaderData &data, const Bounds &bounds)
{
    if (data.BitSetMap == nullptr || data.BitSetMapCount == 0) {
        return STATUS_SUCCESS;
    }
    if (!bounds.Holds(data.BitSetMap, 2ull * data.BitSetMapCount)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG k = 0; k < data.BitSetMapCount; ++k) {
        const UCHAR last = data.BitSetMap[2 * k + 1];
        if (last >= data.BitSetCount) {
            QV_TRACE(2, "BitSetMap entry %u names bit set %u of %u", k, ULONG{last}, ULONG{data.BitSetCount});
            return STATUS_BAD_CONFIGURATION;
        }
    }
    return STATUS_SUCCESS;
}

ULONG HeaderSizeOfVersion(USHORT version)
{
    if (version == 6) {
        return 32;
    }
    return version == 7 ? 41 : 28;
}

} // namespace

NTSTATUS DfaValidateConfig(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures,
                           const DfaEmbeddedVisitor *visitor)
{
    if (blob == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (size < 12 || size > kMaxValidatedSize) {
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT version = DfaHeaderVersion(blob);
    const USHORT flags = DfaHeaderFlags(blob);
    if (version > 3 && (flags & DfaFlagEndianness) != 0) {
        QV_TRACE(2, "Unsupported flags present in Dfa header: 0x%x DfaVersion %u", ULONG{flags}, ULONG{version});
        return STATUS_VERSION_MISMATCH;
    }
    if ((flags & DfaFlagMulti) != 0) {
        return DfaValidateMultiDfaConfig(blob, size, minimumCaptures, maximumCaptures);
    }
    if ((flags & DfaFlagPrefilter) != 0) {
        return DfaValidatePrefilterConfig(blob, size, minimumCaptures, maximumCaptures, visitor);
    }
    return DfaFullValidation(blob, size, minimumCaptures, maximumCaptures);
}

NTSTATUS DfaValidateMultiDfaConfig(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures)
{
    const uintptr_t start = Address(blob);
    uintptr_t end = 0;
    if (size < 12 || size > kMaxValidatedSize || !Advance(start, size, &end)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT flags = DfaHeaderFlags(blob);
    if ((flags & (DfaFlagPrefilter | DfaFlagMulti)) != DfaFlagMulti) {
        QV_TRACE(2, "Flags (%u) aren't appropriate for a multidfa blob in DfaValidateMultiDfaConfig", ULONG{flags});
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT version = DfaHeaderVersion(blob);
    if (version < 3) {
        QV_TRACE(2, "Dfa->Version (%u) isn't %u, and flags indicate multi (0x%x).", ULONG{version}, 3u, ULONG{flags});
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG64 count = DfaReadU32(blob, 4);
    ULONG table = 8;
    if ((flags & DfaFlagGateGroup) != 0) {
        if (size < 16) {
            return STATUS_BAD_CONFIGURATION;
        }
        count += DfaReadU32(blob, 8); // GateCount + SubDfaCount
        table = 12;
        if (count > 0xFFFFFFFF) {
            return STATUS_BAD_CONFIGURATION;
        }
    }
    const Bounds bounds{start, end};
    if (count == 0 || !bounds.Holds(start + table, 4 * count)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG64 i = 0; i < count; ++i) {
        const ULONG first = DfaReadU32(blob, table + 4 * i);
        const ULONG next = i + 1 < count ? DfaReadU32(blob, table + 4 * (i + 1)) : static_cast<ULONG>(size);
        uintptr_t sub = 0;
        if (!Advance(start, first, &sub) || next < first) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (!bounds.Holds(sub, next - first)) {
            return STATUS_BAD_CONFIGURATION;
        }
        // Members run with the container's alphabet, so their symbol-range
        // nodes must have the layout that alphabet reads.
        const auto *member = reinterpret_cast<const DfaHeader *>(Pointer(sub));
        if (next - first >= 4 && ((DfaHeaderFlags(member) ^ flags) & DfaAlphabetCodePoints) != 0) {
            QV_TRACE(2, "Sub-DFA %u flags (0x%x) do not match the container's alphabet (0x%x)", static_cast<ULONG>(i),
                     ULONG{DfaHeaderFlags(member)}, ULONG{flags});
            return STATUS_BAD_CONFIGURATION;
        }
        const NTSTATUS status = DfaFullValidation(member, next - first, minimumCaptures, maximumCaptures);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS DfaFullValidation(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures)
{
    const uintptr_t start = Address(blob);
    uintptr_t end = 0;
    if (size < 24 || size > kMaxValidatedSize || !Advance(start, size, &end)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT version = DfaHeaderVersion(blob);
    const USHORT flags = DfaHeaderFlags(blob);
    if (version > 3 && (flags & DfaFlagEndianness) != 0) {
        QV_TRACE(2, "Unsupported flags present in Dfa header: 0x%x DfaVersion %u", ULONG{flags}, ULONG{version});
        return STATUS_BAD_CONFIGURATION;
    }
    if (version < 2 || version > 7) {
        QV_TRACE(2, "Compiled version unknown: %u", ULONG{version});
        return STATUS_BAD_CONFIGURATION;
    }
    if ((flags & DfaFlagMulti) != 0) {
        QV_TRACE(2, "Flags (0x%x) indicate Multi, which is invalid here.", ULONG{flags});
        return STATUS_BAD_CONFIGURATION;
    }
    if ((flags & DfaFlagPrefilter) != 0) {
        QV_TRACE(2, "Flags (0x%x) indicate Prefilter, which is invalid here.", ULONG{flags});
        return STATUS_BAD_CONFIGURATION;
    }
    if (version > 2 && size < HeaderSizeOfVersion(version)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (version >= 6 && DfaReadU32(blob, 4) > size) {
        return STATUS_DFA_BLOB_SIZE_EXCEEDED;
    }
    DfaHeaderData data{};
    NTSTATUS status = DfaExtractHeaderData(blob, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (data.CaptureCount > DfaMaxCaptures) {
        QV_TRACE(2, "Compiled CaptureCount (%u) larger than max allowed (%u)", ULONG{data.CaptureCount},
                 ULONG{DfaMaxCaptures});
        return STATUS_BAD_CONFIGURATION;
    }
    if (data.CaptureCount > maximumCaptures || data.CaptureCount < minimumCaptures) {
        QV_TRACE(2, "Compiled CaptureCount (%u) not in range [%u, %u]", ULONG{data.CaptureCount},
                 ULONG{minimumCaptures}, ULONG{maximumCaptures});
        return STATUS_VERSION_MISMATCH;
    }
    const ULONG records = ULONG{data.CaptureCount} * data.CaptureSetCount;
    if (records > DfaMaxCaptureSets) {
        QV_TRACE(2, "Compiled MemoryBankCount (%u) larger than max allowed (%u)", records, ULONG{DfaMaxCaptureSets});
        return STATUS_VERSION_MISMATCH;
    }
    const Bounds bounds{start, end};
    status = CheckSymbolRanges(data, bounds);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const bool redirect = (flags & DfaFlagLargeRedirect) != 0;
    if (redirect != (data.LargeDfaRedirect != nullptr)) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (redirect && (!bounds.Holds(data.LargeDfaRedirect, 4) || DfaReadU32(data.LargeDfaRedirect, 0) != 0)) {
        return STATUS_BAD_CONFIGURATION;
    }
    status = CheckBitSetMap(data, bounds);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((flags & DfaFlagInitialList) != 0) {
        USHORT ignored = 0;
        status = CheckList(data, bounds, 0, &ignored);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return CheckEdges(data, bounds);
}

NTSTATUS DfaValidatePrefilterItemTree(const UCHAR *blobStart, const UCHAR *blobEnd, const UCHAR *base,
                                      UCHAR minimumCaptures, UCHAR maximumCaptures, ULONG itemOffset, ULONG depth,
                                      ULONG recordSize, const DfaEmbeddedVisitor *visitor)
{
    if (depth >= DfaPrefilterMaxTreeDepth) {
        return STATUS_BAD_CONFIGURATION;
    }
    const Bounds bounds{Address(blobStart), Address(blobEnd)};
    uintptr_t record = 0;
    if (!Advance(Address(base), itemOffset, &record) || !bounds.Holds(record, recordSize)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG first = DfaReadU32(Pointer(record), recordSize - 8);
    const ULONG last = DfaReadU32(Pointer(record), recordSize - 4);
    if (last < first) {
        return STATUS_DFA_PREFILTER_ITEMS_REVERSED;
    }
    if ((last - first) % 4 != 0) {
        return STATUS_BAD_CONFIGURATION; // the last word would step past the run's end
    }
    for (ULONG64 offset = first; offset < last; offset += 4) {
        uintptr_t word = 0;
        if (!Advance(Address(base), offset, &word) || !bounds.Holds(word, 4)) {
            return STATUS_BAD_CONFIGURATION;
        }
        const ULONG item = DfaReadU32(Pointer(word), 0);
        const ULONG kind = item >> 30;
        const ULONG value = item & 0x3FFFFFFF;
        NTSTATUS status = STATUS_SUCCESS;
        if (kind == 3) {
            return STATUS_BAD_CONFIGURATION;
        }
        if (kind == 2) {
            uintptr_t automaton = 0;
            if (!Advance(Address(base), value, &automaton) || !bounds.Holds(automaton, 0) ||
                bounds.End - automaton > kMaxValidatedSize) {
                return STATUS_BAD_CONFIGURATION;
            }
            const auto *header = reinterpret_cast<const DfaHeader *>(Pointer(automaton));
            status = DfaFullValidation(header, bounds.End - automaton, minimumCaptures, maximumCaptures);
            if (NT_SUCCESS(status) && visitor != nullptr) {
                visitor->Visit(visitor->Context, header, bounds.End - automaton);
            }
        } else {
            status = DfaValidatePrefilterItemTree(blobStart, blobEnd, base, minimumCaptures, maximumCaptures, value,
                                                  depth + 1, recordSize, visitor);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
