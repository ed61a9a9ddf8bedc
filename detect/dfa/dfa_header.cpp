#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_header.h"

#include <cstring>

#include "runtime/base/ntstatus.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

USHORT DfaReadU16(const void *base, size_t offset)
{
    UCHAR bytes[2];
    memcpy(bytes, static_cast<const UCHAR *>(base) + offset, sizeof(bytes));
    return static_cast<USHORT>(bytes[0] | (bytes[1] << 8));
}

ULONG DfaReadU32(const void *base, size_t offset)
{
    UCHAR bytes[4];
    memcpy(bytes, static_cast<const UCHAR *>(base) + offset, sizeof(bytes));
    return static_cast<ULONG>(bytes[0]) | (static_cast<ULONG>(bytes[1]) << 8) | (static_cast<ULONG>(bytes[2]) << 16) |
           (static_cast<ULONG>(bytes[3]) << 24);
}

namespace {

inline constexpr ULONG kMinimumHeaderSize = 24;

UCHAR ReadU8(const DfaHeader *header, size_t offset) { return reinterpret_cast<const UCHAR *>(header)[offset]; }

// blob + offset, done on addresses so that an offset beyond the blob (the
// versions without a size) is no pointer arithmetic past an object; false
// when the sum wraps the address space.
bool OffsetAddress(const DfaHeader *header, ULONG offset, const UCHAR **out)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(header);
    uintptr_t address = base + offset;
    if (address < base) {
        *out = nullptr;
        return false;
    }
    *out = reinterpret_cast<const UCHAR *>(address);
    return true;
}

// Field offsets of the single-automaton layouts.
struct SingleLayout {
    size_t NodeCount;
    size_t CaptureCount;
    size_t CaptureSetCount;
    size_t Btree;
    size_t ReplacementMap;
    size_t LargeDfaRedirect; // 0: the layout has none
    size_t Edges;
    size_t Instructions;
};
constexpr SingleLayout kVersion2Layout = {4, 6, 7, 8, 12, 0, 16, 20};
constexpr SingleLayout kVersion3Layout = {4, 6, 7, 8, 12, 16, 20, 24};

NTSTATUS ExtractUnsized(const DfaHeader *header, const SingleLayout &layout, DfaHeaderData *data)
{
    data->NodeCount = DfaReadU16(header, layout.NodeCount);
    data->CaptureCount = ReadU8(header, layout.CaptureCount);
    data->CaptureSetCount = ReadU8(header, layout.CaptureSetCount);
    if (!OffsetAddress(header, DfaReadU32(header, layout.Btree), &data->Btree) ||
        !OffsetAddress(header, DfaReadU32(header, layout.Edges), &data->Edges) ||
        !OffsetAddress(header, DfaReadU32(header, layout.ReplacementMap), &data->ReplacementMap) ||
        !OffsetAddress(header, DfaReadU32(header, layout.Instructions), &data->Instructions)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (layout.LargeDfaRedirect != 0 && (data->Flags & DfaFlagLargeRedirect) != 0 &&
        !OffsetAddress(header, DfaReadU32(header, layout.LargeDfaRedirect), &data->LargeDfaRedirect)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExtractPrefilter(const DfaHeader *header, const UCHAR *end, DfaHeaderData *data)
{
    data->PrefilterFlags = DfaReadU32(header, 8);
    size_t countOffset = 16;
    size_t tableOffset = 20;
    ULONG descriptorOffset = DfaReadU32(header, 12);
    if ((data->PrefilterFlags & DfaPrefilterTwoDescriptors) != 0) {
        if (descriptorOffset == 0) {
            return STATUS_DFA_PREFILTER_FIRST_DESCRIPTOR_ZERO;
        }
        if (!OffsetAddress(header, descriptorOffset, &data->Descriptor)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (CheckBufferRange(header, end, data->Descriptor, DfaPrefilterDescriptorSize)) {
            return STATUS_DFA_PREFILTER_FIRST_DESCRIPTOR_OOB;
        }
        ULONG utf16Offset = DfaReadU32(header, 16);
        if (utf16Offset == 0) {
            return STATUS_DFA_PREFILTER_SECOND_DESCRIPTOR_ZERO;
        }
        if (!OffsetAddress(header, utf16Offset, &data->Utf16Descriptor)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (CheckBufferRange(header, end, data->Utf16Descriptor, DfaPrefilterDescriptorSize)) {
            return STATUS_DFA_PREFILTER_SECOND_DESCRIPTOR_OOB;
        }
        if (utf16Offset == descriptorOffset) {
            return STATUS_DFA_PREFILTER_DESCRIPTORS_EQUAL;
        }
        if (utf16Offset < descriptorOffset) {
            return STATUS_DFA_PREFILTER_DESCRIPTORS_UNORDERED;
        }
        countOffset = 20;
        tableOffset = 24;
    } else {
        if (descriptorOffset == 0) {
            return STATUS_DFA_PREFILTER_DESCRIPTOR_ZERO;
        }
        if (!OffsetAddress(header, descriptorOffset, &data->Descriptor)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (CheckBufferRange(header, end, data->Descriptor, DfaPrefilterDescriptorSize)) {
            return STATUS_DFA_PREFILTER_DESCRIPTOR_OOB;
        }
    }
    ULONG count = DfaReadU32(header, countOffset);
    ULONG offset = DfaReadU32(header, tableOffset);
    if (count == 0) {
        return offset != 0 ? STATUS_DFA_PREFILTER_TABLE_UNEXPECTED : STATUS_SUCCESS;
    }
    if (offset == 0) {
        return STATUS_DFA_PREFILTER_TABLE_MISSING;
    }
    const UCHAR *table = nullptr;
    if (!OffsetAddress(header, offset, &table)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (table >= end) {
        return STATUS_DFA_PREFILTER_TABLE_OOB;
    }
    if (CheckArrayInBuffer(header, end, table, DfaPrefilterTableEntrySize, count)) {
        return STATUS_DFA_PREFILTER_TABLE_OVERRUN;
    }
    data->PrefilterTable = table;
    data->PrefilterTableCount = count;
    return STATUS_SUCCESS;
}

// One checked offset of the sized layouts: above the blob size fails with
// the table's message; equal to it passes (an empty table at the end).
NTSTATUS SizedOffset(const DfaHeader *header, ULONG offset, ULONG blobSize, const char *format, const UCHAR **out)
{
    if (offset > blobSize) {
        QV_TRACE(2, format, offset, blobSize);
        return STATUS_BAD_CONFIGURATION;
    }
    if (!OffsetAddress(header, offset, out)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

struct SizedTexts {
    const char *Btree;
    const char *Btree2End;
    const char *BtreeEnd;
    const char *Edges;
    const char *ReplacementMap;
    const char *LargeDfaRedirect;
    const char *Instructions;
};
constexpr SizedTexts kVersion6Texts = {
    "DFA V6 Btree offset OOB: offset=%u blob size=%u",
    "DFA V6 Btree2 end OOB: offset=%u count=%u blob size=%u",
    "DFA V6 Btree end OOB: offset=%u count=%u blob size=%u",
    "DFA V6 Edges offset OOB: offset=%u blob size=%u",
    "DFA V6 ReplacementMap offset OOB: offset=%u blob size=%u",
    "DFA V6 LargeDfaRedirect offset OOB: offset=%u blob size=%u",
    "DFA V6 NarrowInstructions offset OOB: offset=%u blob size=%u",
};
constexpr SizedTexts kVersion7Texts = {
    "DFA V7 Btree offset OOB: offset=%u blob size=%u",
    "DFA V7 Btree2 end OOB: offset=%u count=%u blob size=%u",
    "DFA V7 Btree end OOB: offset=%u count=%u blob size=%u",
    "DFA V7 Edges offset OOB: offset=%u blob size=%u",
    "DFA V7 ReplacementMap offset OOB: offset=%u blob size=%u",
    "DFA V7 LargeDfaRedirect offset OOB: offset=%u blob size=%u",
    "DFA V7 instructions offset OOB: offset=%u blob size=%u",
};

NTSTATUS ExtractVersion7Tail(const DfaHeader *header, DfaHeaderData *data)
{
    data->InterpolantCount = ReadU8(header, 32);
    data->FlagCount = ReadU8(header, 33);
    data->RegisterCount = ReadU8(header, 34);
    data->BitSetCount = ReadU8(header, 35);
    if (data->BitSetCount == 0) {
        return STATUS_SUCCESS;
    }
    data->BitSetMapCount = ReadU8(header, 40);
    ULONG offset = DfaReadU32(header, 36);
    if (offset >= data->BlobSize) {
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG mapEnd = offset + 2u * data->BitSetMapCount;
    if (mapEnd < offset) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (mapEnd > data->BlobSize) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (!OffsetAddress(header, offset, &data->BitSetMap)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ExtractSized(const DfaHeader *header, USHORT version, DfaHeaderData *data)
{
    const SizedTexts &texts = version == 6 ? kVersion6Texts : kVersion7Texts;
    data->BlobSize = DfaReadU32(header, 4);
    if (data->BlobSize > DfaMaxBlobSize) {
        return STATUS_DFA_BLOB_TOO_LARGE;
    }
    const UCHAR *end = nullptr;
    if (!OffsetAddress(header, data->BlobSize, &end)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    data->Flags = DfaHeaderFlags(header);
    if ((data->Flags & DfaFlagPrefilter) != 0) {
        return ExtractPrefilter(header, end, data);
    }

    ULONG btreeOffset = DfaReadU32(header, 12);
    if (btreeOffset > data->BlobSize) {
        QV_TRACE(2, texts.Btree, btreeOffset, data->BlobSize);
        return STATUS_BAD_CONFIGURATION;
    }
    data->NodeCount = DfaReadU16(header, 8);
    if (!OffsetAddress(header, btreeOffset, &data->Btree)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    bool wideNodes = (data->Flags & DfaAlphabetCodePoints) != 0;
    if (CheckArrayInBuffer(header, end, data->Btree, wideNodes ? DfaBtree2NodeSize : DfaBtreeNodeSize,
                           data->NodeCount)) {
        QV_TRACE(2, wideNodes ? texts.Btree2End : texts.BtreeEnd, btreeOffset, static_cast<ULONG>(data->NodeCount),
                 data->BlobSize);
        return STATUS_BAD_CONFIGURATION;
    }
    data->CaptureCount = ReadU8(header, 10);
    data->CaptureSetCount = ReadU8(header, 11);

    NTSTATUS status = SizedOffset(header, DfaReadU32(header, 24), data->BlobSize, texts.Edges, &data->Edges);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SizedOffset(header, DfaReadU32(header, 16), data->BlobSize, texts.ReplacementMap, &data->ReplacementMap);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((data->Flags & DfaFlagLargeRedirect) != 0) {
        status = SizedOffset(header, DfaReadU32(header, 20), data->BlobSize, texts.LargeDfaRedirect,
                             &data->LargeDfaRedirect);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = SizedOffset(header, DfaReadU32(header, 28), data->BlobSize, texts.Instructions, &data->Instructions);
    if (!NT_SUCCESS(status) || version == 6) {
        return status;
    }
    return ExtractVersion7Tail(header, data);
}

} // namespace

NTSTATUS DfaHeaderSizeInBytes(const DfaHeader *header, size_t available, ULONG *size)
{
    if (available < kMinimumHeaderSize) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT flags = DfaHeaderFlags(header);
    ULONG needed = 0;
    if ((flags & DfaFlagPrefilter) != 0) {
        needed = (DfaReadU32(header, 8) & DfaPrefilterTwoDescriptors) != 0 ? 28 : 24;
    } else if ((flags & DfaFlagMulti) != 0) {
        uint64_t count = DfaReadU32(header, 4);
        ULONG base = 12;
        if ((flags & DfaFlagGateGroup) != 0) {
            count += DfaReadU32(header, 8);
            base = 16;
            if (count > UINT32_MAX) {
                return STATUS_INTEGER_OVERFLOW;
            }
        }
        needed = base;
        if (count > 1) {
            // base + 4 x (n - 1) in 32 bits.
            uint64_t total = base + 4 * (count - 1);
            if (total > UINT32_MAX) {
                return STATUS_INTEGER_OVERFLOW;
            }
            needed = static_cast<ULONG>(total);
        }
    } else {
        switch (DfaHeaderVersion(header)) {
        case 2:
            needed = 24;
            break;
        case 3:
        case 4:
        case 5:
            needed = 28;
            break;
        case 6:
            needed = 32;
            break;
        case 7:
            needed = 41;
            break;
        default:
            return STATUS_DFA_UNKNOWN_VERSION;
        }
    }
    if (available < needed) {
        return STATUS_UNSUCCESSFUL;
    }
    *size = needed;
    return STATUS_SUCCESS;
}

NTSTATUS DfaExtractHeaderData(const DfaHeader *header, DfaHeaderData *data)
{
    *data = DfaHeaderData{};
    USHORT version = DfaHeaderVersion(header);
    data->Flags = DfaHeaderFlags(header);
    if (version > 3 && (data->Flags & DfaFlagEndianness) != 0) {
        QV_TRACE(2, "Bad endianness flags present in Dfa header: 0x%x DfaVersion %u", static_cast<ULONG>(data->Flags),
                 static_cast<ULONG>(version));
        return STATUS_BAD_CONFIGURATION;
    }
    if (version == 6 || version == 7) {
        if ((data->Flags & DfaFlagMulti) != 0) {
            return STATUS_DFA_MULTI_NOT_ALLOWED;
        }
        if ((data->Flags & DfaFlagGateGroup) != 0) {
            return STATUS_DFA_GATE_NOT_ALLOWED;
        }
    }
    switch (version) {
    case 2:
        return ExtractUnsized(header, kVersion2Layout, data);
    case 3:
    case 4:
    case 5:
        return ExtractUnsized(header, kVersion3Layout, data);
    case 6:
    case 7:
        return ExtractSized(header, version, data);
    default:
        QV_TRACE(2, "Compiled version unknown: %hu", version);
        return STATUS_BAD_CONFIGURATION;
    }
}
