#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_channel_file.h"

#include <cstring>

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_validate.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace {

constexpr ULONG kLargestHeader = 41;
constexpr ULONG kSmallestBlob = 24;

inline uintptr_t Address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A fixed-up pointer slot of the copy.
uintptr_t ReadPointer(uintptr_t address)
{
    ULONG64 value = 0;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
    return static_cast<uintptr_t>(value);
}

ULONG ReadU32At(uintptr_t address) { return DfaReadU32(reinterpret_cast<const void *>(address), 0); }

// One copy's bounds; an address is "inside" when [address, address +
// length) lies in [Start, End].
struct FileBounds {
    uintptr_t Start;
    uintptr_t End;
    bool Holds(uintptr_t address, ULONG64 length) const { return DfaRangeInside(Start, End, address, length); }
    // address in [Start, End - reserve]
    bool Within(uintptr_t address, ULONG64 reserve) const
    {
        return End - Start >= reserve && address >= Start && address <= End - reserve;
    }
};

NTSTATUS FixupFile(ULONG64 contentSize, void *file, USHORT type, FileBounds *bounds, uintptr_t *data)
{
    const NTSTATUS status = FixupGenericChannelFile(contentSize, file, type);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to fixup channel file %!STATUS!", status);
        return status;
    }
    bounds->Start = Address(file);
    bounds->End = bounds->Start + contentSize;
    *data = ReadPointer(bounds->Start + GENERIC_CHANNEL_FILE_DATA_OFFSET);
    return STATUS_SUCCESS;
}

// Template (type 10) and substitution (type 12) lists: one algorithm.
NTSTATUS FixupAndValidateList(ULONG64 contentSize, void *file, bool substitution)
{
    FileBounds bounds{};
    uintptr_t list = 0;
    NTSTATUS status = FixupFile(contentSize, file, substitution ? DfaChannelSubstitutionList : DfaChannelTemplateList,
                                &bounds, &list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!bounds.Within(list, substitution ? 28 : 4)) {
        QV_TRACE(2, "Pointer out of range");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = ReadU32At(list);
    for (ULONG i = 0; i < count; ++i) {
        const uintptr_t entry = list + 4 + ULONG64{DfaListEntrySize} * i;
        if (entry < list || !bounds.Holds(entry, DfaListEntrySize)) {
            QV_TRACE(2, "Pointer out of range");
            return STATUS_UNSUCCESSFUL;
        }
        uintptr_t blob;
        ULONG size;
        UCHAR captures = 0;
        if (substitution) {
            size = ReadU32At(entry);
            blob = ReadPointer(entry + 4);
            captures = static_cast<UCHAR>(ReadU32At(entry + 12));
            if (!bounds.Within(ReadPointer(entry + 16), 10) || !bounds.Within(blob, kLargestHeader)) {
                QV_TRACE(2, "Pointer out of range");
                return STATUS_UNSUCCESSFUL;
            }
        } else {
            blob = ReadPointer(entry + 16);
            size = ReadU32At(entry + 12);
            if (!bounds.Within(ReadPointer(entry + 4), 12) || !bounds.Within(blob, kLargestHeader)) {
                QV_TRACE(2, "Pointer out of range");
                return STATUS_UNSUCCESSFUL;
            }
        }
        if (blob + size < blob) {
            QV_TRACE(2, "DfaBlobSizeInBytes(%u) out of range", size);
            return STATUS_INTEGER_OVERFLOW;
        }
        if (!bounds.Holds(blob, size)) {
            QV_TRACE(2, "DfaBlobSizeInBytes(%u) out of range", size);
            return STATUS_UNSUCCESSFUL;
        }
        status = DfaValidateConfig(reinterpret_cast<const DfaHeader *>(blob), size, captures, captures);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "DfaValidateConfig failed: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FixupGenericChannelFile(ULONG64 contentSize, void *file, USHORT expectedType)
{
    if (contentSize < GENERIC_CHANNEL_FILE_HEADER_SIZE) {
        QV_TRACE(2, "ContentSize %I64d is less than GENERIC_CHANNEL_FILE_HEADER %I64d", contentSize,
                 GENERIC_CHANNEL_FILE_HEADER_SIZE);
        return STATUS_UNSUCCESSFUL;
    }
    const auto *bytes = static_cast<const UCHAR *>(file);
    if (DfaReadU32(bytes, 0) != GENERIC_CHANNEL_FILE_MAGIC || DfaReadU16(bytes, 4) != GENERIC_CHANNEL_FILE_FORMAT ||
        DfaReadU16(bytes, 10) != expectedType) {
        QV_TRACE(2, "Invalid channel file header");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = ValidateFixupObject(file, contentSize, GENERIC_CHANNEL_FILE_DATA_OFFSET);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Failed to validate and fix channel file %!STATUS!", status);
        return status;
    }
    return STATUS_SUCCESS;
}

const UCHAR *FixupAndValidateStringDfaBlob(ULONG64 contentSize, void *file, ULONG wantedCount,
                                           const ULONG *wantedVersions, USHORT expectedType)
{
    FileBounds bounds{};
    uintptr_t list = 0;
    if (!NT_SUCCESS(FixupFile(contentSize, file, expectedType, &bounds, &list))) {
        return nullptr;
    }
    if (list == 0 || !bounds.Holds(list, 12)) {
        QV_TRACE(2, "Pointer out of range");
        return nullptr;
    }
    const ULONG count = ReadU32At(list);
    const uintptr_t entries = ReadPointer(list + 4);
    if (entries == 0 || !bounds.Holds(entries, ULONG64{DfaStringDfaEntrySize} * count)) {
        QV_TRACE(2, "Pointer out of range");
        return nullptr;
    }
    for (ULONG w = 0; w < wantedCount; ++w) {
        for (ULONG i = 0; i < count; ++i) {
            const uintptr_t entry = entries + ULONG64{DfaStringDfaEntrySize} * i;
            const ULONG size = ReadU32At(entry);
            if (size == 0) {
                break;
            }
            const uintptr_t blob = ReadPointer(entry + 4);
            if (blob == 0 || !bounds.Holds(blob, kSmallestBlob)) {
                QV_TRACE(2, "Pointer out of range");
                return nullptr;
            }
            if (!bounds.Holds(blob, size)) {
                QV_TRACE(2, "DfaBlobSize much too large: %lu", static_cast<unsigned long>(size));
                return nullptr;
            }
            const auto *header = reinterpret_cast<const DfaHeader *>(blob);
            const ULONG version = DfaHeaderVersion(header);
            if (version != wantedVersions[w]) {
                continue;
            }
            ULONG headerSize = 0;
            const NTSTATUS status = DfaHeaderSizeInBytes(header, bounds.End - blob, &headerSize);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "DfaHeaderSizeInBytes failed: %!STATUS!, DFA header version: %u", status, version);
                continue;
            }
            if (!bounds.Holds(blob, headerSize)) {
                QV_TRACE(2, "Pointer out of range");
                return nullptr;
            }
            if (version == 6 || version == 7) {
                const ULONG blobSize = DfaReadU32(header, 4);
                if (headerSize >= blobSize) {
                    QV_TRACE(2, "DFA header size (%u) should be less than DFA blob size (%u) (DFA version: %u).",
                             headerSize, blobSize, version);
                    continue;
                }
                if (!bounds.Holds(blob, blobSize)) {
                    QV_TRACE(2,
                             "DFA blob end address exceeds absolute max (0x%I64x) or addition wrapped around (DFA "
                             "blob size: %u, DFA header version: %u, header start: 0x%I64x).",
                             static_cast<ULONG64>(bounds.End), blobSize, version, static_cast<ULONG64>(bounds.Start));
                    continue;
                }
            }
            if (version == 0 || version > 7) {
                QV_TRACE(2, "Error obtaining DFA blob size");
                return nullptr;
            }
            if (NT_SUCCESS(DfaValidateConfig(header, size, 0, 0))) {
                return reinterpret_cast<const UCHAR *>(entry);
            }
        }
    }
    QV_TRACE(2, "Could not find valid DfaBlob version");
    return nullptr;
}

NTSTATUS FixupDynpChannelFile(ULONG64 contentSize, void *file)
{
    FileBounds bounds{};
    uintptr_t data = 0;
    const NTSTATUS status = FixupFile(contentSize, file, DfaChannelDynp, &bounds, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!bounds.Within(data, 12)) {
        QV_TRACE(2, "dynpData range error");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FixupAndValidateTemplateDfaList(ULONG64 contentSize, void *file)
{
    return FixupAndValidateList(contentSize, file, false);
}

NTSTATUS FixupAndValidateSubstitutionDfaList(ULONG64 contentSize, void *file)
{
    return FixupAndValidateList(contentSize, file, true);
}
