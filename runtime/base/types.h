#pragma once
// Base types of the system: fixed-width integers under their Windows-style
// names, 16-bit wide characters and the counted records every Part passes.

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;

using BOOLEAN = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using PVOID = void *;
using PCVOID = const void *;

// One UTF-16 code unit. The C library's wchar_t stays 32-bit; the system's
// wide text never uses it.
using WCHAR = char16_t;
using PWSTR = WCHAR *;
using PCWSTR = const WCHAR *;
using PSTR = CHAR *;
using PCSTR = const CHAR *;
using PUCHAR = UCHAR *;
using PULONG = ULONG *;
using PUSHORT = USHORT *;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum POOL_TYPE : int {
    NonPagedPool = 0,
    PagedPool = 1,
};

// Counted UTF-16 string; lengths are bytes, the text need not be terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING *;
using PCUNICODE_STRING = const UNICODE_STRING *;

// Counted 8-bit string (ASCII or UTF-8).
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PSTR Buffer;
};
using STRING = ANSI_STRING;
using PANSI_STRING = ANSI_STRING *;
using PCANSI_STRING = const ANSI_STRING *;
using PSTRING = ANSI_STRING *;

struct SIZED_BUFFER {
    ULONG Size;
    PUCHAR Data;
};
using PSIZED_BUFFER = SIZED_BUFFER *;

// Counted UTF-16 buffer with a 32-bit length in bytes.
struct SIZED_WIDE_BUFFER {
    ULONG Length;
    PWSTR Buffer;
};

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Results of the generic-table compare routines.
enum RTL_GENERIC_COMPARE_RESULTS : int {
    GenericLessThan = 0,
    GenericGreaterThan = 1,
    GenericEqual = 2,
};

// Wraps a u"" literal as a UNICODE_STRING without a copy.
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING{static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s)}
