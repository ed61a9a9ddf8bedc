#include "bpf/rings/tlv_reader.h"

#include <cstring>

namespace {

constexpr ULONG64 kHeaderBytes = 4;

// The checks both readers make, in their order.
NTSTATUS CheckItem(USHORT type, const UCHAR *at, ULONG64 remaining, USHORT *itemLength)
{
    if (remaining <= 3) {
        return STATUS_NOT_FOUND;
    }
    USHORT itemType = 0;
    memcpy(&itemType, at, sizeof(itemType));
    memcpy(itemLength, at + 2, sizeof(*itemLength));
    if (*itemLength + kHeaderBytes > remaining) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (itemType != type) {
        return STATUS_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ReadExpectedTlv(USHORT type, const UCHAR **cursor, ULONG64 *length, const void **value, ULONG64 *remaining)
{
    USHORT itemLength = 0;
    const NTSTATUS status = CheckItem(type, *cursor, *remaining, &itemLength);
    if (status == STATUS_INVALID_BUFFER_SIZE) {
        return status;
    }
    if (!NT_SUCCESS(status)) {
        *value = nullptr;
        *length = 0;
        return status;
    }
    *length = itemLength;
    *value = *cursor + kHeaderBytes;
    *remaining -= itemLength + kHeaderBytes;
    *cursor += itemLength + kHeaderBytes;
    return STATUS_SUCCESS;
}

NTSTATUS SkipExpectedTlv(USHORT type, const UCHAR **cursor, ULONG64 *remaining)
{
    USHORT itemLength = 0;
    const NTSTATUS status = CheckItem(type, *cursor, *remaining, &itemLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *remaining -= itemLength + kHeaderBytes;
    *cursor += itemLength + kHeaderBytes;
    return STATUS_SUCCESS;
}

NTSTATUS ReadTupleV4(const void *value, ULONG64 length, USHORT *family, USHORT *protocol, ULONG *source,
                     ULONG *destination)
{
    if (value == nullptr || length < 12) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const UCHAR *bytes = static_cast<const UCHAR *>(value);
    memcpy(family, bytes, 2);
    memcpy(protocol, bytes + 2, 2);
    memcpy(source, bytes + 4, 4);
    memcpy(destination, bytes + 8, 4);
    return STATUS_SUCCESS;
}

NTSTATUS ReadTupleV6(const void *value, ULONG64 length, USHORT *family, USHORT *protocol, TupleAddress *source,
                     TupleAddress *destination)
{
    if (value == nullptr || length < 40) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const UCHAR *bytes = static_cast<const UCHAR *>(value);
    memcpy(family, bytes, 2);
    memcpy(protocol, bytes + 2, 2);
    *source = {16, bytes + 8};
    *destination = {16, bytes + 24};
    return STATUS_SUCCESS;
}
