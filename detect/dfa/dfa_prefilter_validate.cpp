#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_prefilter_layout.h"
#include "detect/dfa/dfa_validate.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

inline uintptr_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }
inline const UCHAR *Pointer(uintptr_t address) { return reinterpret_cast<const UCHAR *>(address); }

// One descriptor's checks: every offset counts from the descriptor, every
// range is checked against the blob.
struct DescriptorCheck {
    const UCHAR *BlobStart;
    const UCHAR *BlobEnd;
    const UCHAR *Descriptor;
    UCHAR Minimum;
    UCHAR Maximum;
    const DfaPrefilterWidth *Width;
    const DfaEmbeddedVisitor *Visitor;

    // descriptor + offset inside the blob with `length` bytes; false when
    // it wraps or leaves the blob.
    bool Holds(ULONG64 offset, ULONG64 length) const
    {
        const uintptr_t base = Address(Descriptor);
        const uintptr_t address = base + offset;
        return address >= base && DfaRangeInside(Address(BlobStart), Address(BlobEnd), address, length);
    }
    ULONG U32(ULONG64 offset) const { return DfaReadU32(Descriptor, offset); }

    NTSTATUS Pca(ULONG offset) const
    {
        return DfaValidatePrefilterItemTree(BlobStart, BlobEnd, Descriptor, Minimum, Maximum, offset, 0, Width->PcaSize,
                                            Visitor);
    }

    // PCAs from `first` in record steps up to exactly `last`. A PCA's own
    // failure is returned unless `collapse` names the status to give; the
    // records are checked before the range's end, so a bad record in a range
    // that does not end on a record boundary reports the record's status.
    NTSTATUS PcaList(ULONG first, ULONG last, bool collapse) const
    {
        if (first > last) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        for (ULONG64 offset = first; offset < last; offset += Width->PcaSize) {
            const NTSTATUS status = Pca(static_cast<ULONG>(offset));
            if (!NT_SUCCESS(status)) {
                return collapse ? STATUS_DFA_PREFILTER_INVALID : status;
            }
        }
        return (last - first) % Width->PcaSize == 0 ? STATUS_SUCCESS : STATUS_DFA_PREFILTER_INVALID;
    }

    NTSTATUS Literal(ULONG slot) const
    {
        const uintptr_t address = Address(Descriptor) + slot;
        if (address < Address(Descriptor)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (!Holds(slot, DfaLiteralFixedSize)) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        const UCHAR *record = Pointer(address);
        const UCHAR flags = record[DfaLiteralFlags];
        if ((flags & (DfaLiteralNotAtStart | DfaLiteralAtStart)) == (DfaLiteralNotAtStart | DfaLiteralAtStart) ||
            (flags & (DfaLiteralNotAtEnd | DfaLiteralAtEnd)) == (DfaLiteralNotAtEnd | DfaLiteralAtEnd) ||
            (flags & DfaLiteralCaseMask) == 3) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        // The continuation words follow the fixed part; a record whose
        // words would pass the blob's end is refused rather than read.
        const ULONG length = record[DfaLiteralLength];
        if (length > 8 && !Holds(ULONG64{slot} + DfaLiteralFixedSize, 8ull * ((length - 8 + 7) / 8))) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        return PcaList(DfaReadU32(record, DfaLiteralPcaStart), DfaReadU32(record, DfaLiteralPcaEnd), false);
    }

    NTSTATUS HashingStage(ULONG stage) const
    {
        const ULONG hashBits = U32(ULONG64{stage} + DfaStageHashBits);
        if (hashBits > DfaStageMaxHashBits || U32(ULONG64{stage} + DfaStageWidthCode) > 3) {
            return STATUS_DFA_PREFILTER_INVALID;
        }
        const ULONG64 slots = (1ull << hashBits) * U32(ULONG64{stage} + DfaStageBucketSlots);
        if (slots > 0xFFFFFFFF) {
            return STATUS_INTEGER_OVERFLOW;
        }
        const ULONG64 table = ULONG64{stage} + Width->OperandA;
        for (ULONG64 s = 0; s < slots; ++s) {
            if (!Holds(table + 4 * s, 4)) {
                return STATUS_DFA_PREFILTER_INVALID;
            }
            const ULONG slot = U32(table + 4 * s);
            if (slot == 0) {
                continue;
            }
            const NTSTATUS status = Literal(slot);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS Stages(ULONG count) const
    {
        for (ULONG i = 0; i < count; ++i) {
            const ULONG64 entry = DfaDescStageOffsets + 4ull * i;
            if (!Holds(entry, 4)) {
                return STATUS_DFA_PREFILTER_INVALID;
            }
            const ULONG stage = U32(entry);
            if (!Holds(stage, Width->OperandA)) {
                return STATUS_DFA_PREFILTER_INVALID;
            }
            const ULONG kind = U32(stage);
            NTSTATUS status = STATUS_SUCCESS;
            switch (kind) {
            case DfaStageAnchoredStart:
            case DfaStageAnchoredEnd:
            case DfaStageFloating:
                status = HashingStage(stage);
                break;
            case DfaStagePca:
                if (!Holds(ULONG64{stage} + Width->OperandA, 8)) {
                    return STATUS_DFA_PREFILTER_INVALID;
                }
                status =
                    PcaList(U32(ULONG64{stage} + Width->OperandA), U32(ULONG64{stage} + Width->OperandA + 4), true);
                break;
            case DfaStageInit:
                // The run checks the two state offsets against the bytecode,
                // but reads the offsets themselves from the record.
                if (!Holds(ULONG64{stage} + Width->OperandA, 8)) {
                    return STATUS_DFA_PREFILTER_INVALID;
                }
                break;
            case DfaStagePcaIf: {
                if (!Holds(ULONG64{stage} + Width->OperandA, 8)) {
                    return STATUS_DFA_PREFILTER_INVALID;
                }
                status = Pca(U32(ULONG64{stage} + Width->OperandA));
                const ULONG target = U32(ULONG64{stage} + Width->OperandA + 4);
                if (NT_SUCCESS(status) && (target < i || target > count)) {
                    status = STATUS_DFA_PREFILTER_INVALID;
                }
                break;
            }
            default:
                return STATUS_DFA_PREFILTER_INVALID;
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
};

NTSTATUS ValidateDescriptor(const UCHAR *blobStart, const UCHAR *blobEnd, const UCHAR *descriptor, UCHAR minimum,
                            UCHAR maximum, const DfaEmbeddedVisitor *visitor)
{
    DescriptorCheck check{blobStart, blobEnd, descriptor, minimum, maximum, nullptr, visitor};
    if (descriptor == nullptr || !check.Holds(0, DfaPrefilterDescriptorSize)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG bytecodeSize = check.U32(DfaDescBytecodeSize);
    if (bytecodeSize < DfaDescMinBytecodeSize || !check.Holds(0, bytecodeSize)) {
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG numBits = check.U32(DfaDescNumBits);
    check.Width = DfaPrefilterWidthOf(numBits);
    if (check.Width == nullptr) {
        QV_TRACE(2, "DFA prefilter invalid number of bits: %u", numBits);
        return STATUS_DFA_PREFILTER_BAD_WIDTH;
    }
    if ((check.U32(DfaDescFlags) & 3) == 3 || check.U32(DfaDescDequeSize) > DfaDescMaxDequeSize) {
        return STATUS_DFA_PREFILTER_INVALID;
    }
    return check.Stages(check.U32(DfaDescNumStages));
}

} // namespace

NTSTATUS DfaValidatePrefilterConfig(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures,
                                    const DfaEmbeddedVisitor *visitor)
{
    const uintptr_t start = Address(blob);
    if (blob == nullptr || size < 24 || size > 0xFFFFFFFF || start + size < start) {
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT flags = DfaHeaderFlags(blob);
    if ((flags & (DfaFlagPrefilter | DfaFlagMulti)) != DfaFlagPrefilter) {
        QV_TRACE(2, "Flags (%u) aren't appropriate for a prefilter blob in DfaValidatePrefilterConfig", ULONG{flags});
        return STATUS_BAD_CONFIGURATION;
    }
    const bool two = (DfaReadU32(blob, 8) & DfaPrefilterTwoDescriptors) != 0;
    if (two && size < 28) {
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT version = DfaHeaderVersion(blob);
    if (version < 6) {
        QV_TRACE(2, "Dfa->Version (%u) isn't at least %u, and flags indicate prefilter (0x%x).", ULONG{version}, 6u,
                 ULONG{flags});
        return STATUS_BAD_CONFIGURATION;
    }
    DfaHeaderData data{};
    NTSTATUS status = DfaExtractHeaderData(blob, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const UCHAR *blobStart = Pointer(start);
    const UCHAR *blobEnd = Pointer(start + size);
    if (data.PrefilterTable != nullptr) {
        if (data.PrefilterTableCount > 0x1FFFFFFF ||
            Address(data.PrefilterTable) + 8ull * data.PrefilterTableCount < Address(data.PrefilterTable)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (!DfaRangeInside(start, start + size, Address(data.PrefilterTable), 8ull * data.PrefilterTableCount)) {
            return STATUS_BAD_CONFIGURATION;
        }
    }
    status = ValidateDescriptor(blobStart, blobEnd, data.Descriptor, minimumCaptures, maximumCaptures, visitor);
    if (!NT_SUCCESS(status) || !two) {
        return status;
    }
    return ValidateDescriptor(blobStart, blobEnd, data.Utf16Descriptor, minimumCaptures, maximumCaptures, visitor);
}
