#pragma once
// Readers of the {u16 type, u16 length, value} items inside BPF messages.
// The items are unaligned; cursor points into a message and remaining
// counts the bytes left after it.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// The next item must be of type. On success: its value's length and
// address, cursor and remaining moved past it. Fewer than 4 bytes left or
// another type: STATUS_NOT_FOUND with value null and length 0; an item
// running past the bytes left: STATUS_INVALID_BUFFER_SIZE, nothing written.
NTSTATUS ReadExpectedTlv(USHORT type, const UCHAR **cursor, ULONG64 *length, const void **value, ULONG64 *remaining);
// The same checks in the same order; on success only moves the cursor.
NTSTATUS SkipExpectedTlv(USHORT type, const UCHAR **cursor, ULONG64 *remaining);

// A network-tuple value: two u16 then, for IPv4, two 4-byte addresses; for
// IPv6 a 4-byte pad and two 16-byte addresses. STATUS_INVALID_BUFFER_SIZE
// when the value is shorter than that.
struct TupleAddress {
    ULONG Length;
    const UCHAR *Address;
};
NTSTATUS ReadTupleV4(const void *value, ULONG64 length, USHORT *family, USHORT *protocol, ULONG *source,
                     ULONG *destination);
NTSTATUS ReadTupleV6(const void *value, ULONG64 length, USHORT *family, USHORT *protocol, TupleAddress *source,
                     TupleAddress *destination);
