#pragma once
// Strict text-to-integer parsers of rule programs: the digits of base 2, 8,
// 10 or 16 (letters in either case), a leading '-' only for signed types,
// nothing else. 0xC000000D for text that is not a number, 0xC0000095 out of
// range, 0xE0000002 for another base.

#include "detect/rules/darozazozu_register.h"

NTSTATUS ParseAsciiUint8(const UCHAR *characters, ULONG count, ULONG64 base, UCHAR *value);
NTSTATUS ParseAsciiUint16(const UCHAR *characters, ULONG count, ULONG64 base, USHORT *value);
NTSTATUS ParseAsciiUint32(const UCHAR *characters, ULONG count, ULONG64 base, ULONG *value);
NTSTATUS ParseAsciiUint64(const UCHAR *characters, ULONG count, ULONG64 base, ULONG64 *value);
NTSTATUS ParseAsciiInt8(const UCHAR *characters, ULONG count, ULONG64 base, int8_t *value);
NTSTATUS ParseAsciiInt16(const UCHAR *characters, ULONG count, ULONG64 base, SHORT *value);
NTSTATUS ParseAsciiInt32(const UCHAR *characters, ULONG count, ULONG64 base, LONG *value);
NTSTATUS ParseAsciiInt64(const UCHAR *characters, ULONG count, ULONG64 base, LONG64 *value);
NTSTATUS ParseUtf16Uint8(const WCHAR *characters, ULONG count, ULONG64 base, UCHAR *value);
NTSTATUS ParseUtf16Uint16(const WCHAR *characters, ULONG count, ULONG64 base, USHORT *value);
NTSTATUS ParseUtf16Uint32(const WCHAR *characters, ULONG count, ULONG64 base, ULONG *value);
NTSTATUS ParseUtf16Uint64(const WCHAR *characters, ULONG count, ULONG64 base, ULONG64 *value);
NTSTATUS ParseUtf16Int8(const WCHAR *characters, ULONG count, ULONG64 base, int8_t *value);
NTSTATUS ParseUtf16Int16(const WCHAR *characters, ULONG count, ULONG64 base, SHORT *value);
NTSTATUS ParseUtf16Int32(const WCHAR *characters, ULONG count, ULONG64 base, LONG *value);
NTSTATUS ParseUtf16Int64(const WCHAR *characters, ULONG count, ULONG64 base, LONG64 *value);

// Destination type ids 0-3 (unsigned 8-64 bits) and 19-22 (signed); another
// id gives 0xC000000D. On success the register holds just the value.
NTSTATUS ParseAsciiIntegerToRegister(const UCHAR *characters, ULONG count, ULONG64 base, ULONG64 typeId,
                                     Register *destination);
NTSTATUS ParseUtf16IntegerToRegister(const WCHAR *characters, ULONG count, ULONG64 base, ULONG64 typeId,
                                     Register *destination);
