#pragma once
// Strict text-to-integer parsers of rule programs: the digits of base 2, 8,
// 10 or 16 (letters in either case), a leading '-' only for signed types,
// nothing else. 0xC000000D for text that is not a number, 0xC0000095 out of
// range, 0xE0000002 for another base.

#include "detect/rules/darozazozu_register.h"

#define QV_DZ_PARSERS(X)                                                                                               \
    X(Uint8, UCHAR) X(Uint16, USHORT) X(Uint32, ULONG) X(Uint64, ULONG64)                                              \
    X(Int8, int8_t) X(Int16, SHORT) X(Int32, LONG) X(Int64, LONG64)

#define QV_DZ_DECLARE_PARSER(name, type)                                                                               \
    NTSTATUS ParseAscii##name(const UCHAR *characters, ULONG count, ULONG64 base, type *value);                       \
    NTSTATUS ParseUtf16##name(const WCHAR *characters, ULONG count, ULONG64 base, type *value);
QV_DZ_PARSERS(QV_DZ_DECLARE_PARSER)
#undef QV_DZ_DECLARE_PARSER

// Destination type ids 0-3 (unsigned 8-64 bits) and 19-22 (signed); another
// id gives 0xC000000D. On success the register holds just the value.
NTSTATUS ParseAsciiIntegerToRegister(const UCHAR *characters, ULONG count, ULONG64 base, ULONG64 typeId,
                                     Register *destination);
NTSTATUS ParseUtf16IntegerToRegister(const WCHAR *characters, ULONG count, ULONG64 base, ULONG64 typeId,
                                     Register *destination);
