// Automaton blob headers from outside: the header size, then, as the
// callers do once that size is known readable, the header-data record.
// The input is copied into a block of its own size so that a read past it
// is caught. Checks that whatever a sized header (versions 6 and 7) accepts
// lies inside its BlobSize.

#include <cstdint>
#include <cstring>
#include <memory>

#include "detect/dfa/dfa_header.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/fuzz_support.h"

namespace {

// What DfaExtractHeaderData reads of each version: callers make sure this
// much is readable before they call it.
size_t ExtractReach(USHORT version)
{
    switch (version) {
    case 2:
        return 24;
    case 3:
    case 4:
    case 5:
        return 28;
    case 6:
        return 32;
    case 7:
        return 41;
    default:
        return 4;
    }
}

bool Inside(const UCHAR *blob, ULONG blobSize, const UCHAR *p, uint64_t length)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(blob);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at >= start && at - start <= blobSize && blobSize - (at - start) >= length;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<UCHAR[]> copy(new UCHAR[size == 0 ? 1 : size]);
    if (size != 0) {
        memcpy(copy.get(), data, size);
    }
    const auto *header = reinterpret_cast<const DfaHeader *>(copy.get());
    ULONG headerSize = 0;
    NTSTATUS status = DfaHeaderSizeInBytes(header, size, &headerSize);
    if (!NT_SUCCESS(status)) {
        return 0;
    }
    QV_FUZZ_CHECK(headerSize >= 12 && headerSize <= size);
    USHORT version = DfaHeaderVersion(header);
    USHORT flags = DfaHeaderFlags(header);
    size_t reach = ExtractReach(version);
    if ((version == 6 || version == 7) && (flags & DfaFlagPrefilter) != 0) {
        reach = headerSize;
    }
    if (size < reach) {
        return 0;
    }
    DfaHeaderData record;
    status = DfaExtractHeaderData(header, &record);
    if (!NT_SUCCESS(status) || (version != 6 && version != 7)) {
        return 0;
    }
    const UCHAR *blob = copy.get();
    QV_FUZZ_CHECK(record.BlobSize <= DfaMaxBlobSize);
    if ((record.Flags & DfaFlagPrefilter) != 0) {
        QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.Descriptor, DfaPrefilterDescriptorSize));
        if ((record.PrefilterFlags & DfaPrefilterTwoDescriptors) != 0) {
            QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.Utf16Descriptor, DfaPrefilterDescriptorSize));
            QV_FUZZ_CHECK(record.Utf16Descriptor > record.Descriptor);
        }
        QV_FUZZ_CHECK((record.PrefilterTable == nullptr) == (record.PrefilterTableCount == 0));
        if (record.PrefilterTable != nullptr) {
            QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.PrefilterTable,
                                 uint64_t{DfaPrefilterTableEntrySize} * record.PrefilterTableCount));
        }
        return 0;
    }
    uint64_t nodeSize = (record.Flags & DfaAlphabetCodePoints) != 0 ? DfaBtree2NodeSize : DfaBtreeNodeSize;
    QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.Btree, nodeSize * record.NodeCount));
    QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.Edges, 0));
    QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.ReplacementMap, 0));
    QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.Instructions, 0));
    QV_FUZZ_CHECK((record.LargeDfaRedirect != nullptr) == ((record.Flags & DfaFlagLargeRedirect) != 0));
    if (record.LargeDfaRedirect != nullptr) {
        QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.LargeDfaRedirect, 0));
    }
    if (record.BitSetMap != nullptr) {
        QV_FUZZ_CHECK(version == 7 && record.BitSetCount != 0);
        QV_FUZZ_CHECK(Inside(blob, record.BlobSize, record.BitSetMap, 2u * record.BitSetMapCount));
    }
    return 0;
}
