#pragma once
// The codec between the system's UTF-16 text and the UTF-8 of the outside
// world: one decoder (strict or replacing U+FFFD), one encoder, and the
// wrappers that size, allocate, terminate and report.

#include "runtime/base/ntstatus.h"

inline constexpr WCHAR QV_UNICODE_REPLACEMENT_CHARACTER = 0xFFFD;

// ---- UTF-8 to UTF-16 ------------------------------------------------------

// Strict conversion of exactly SourceBytes bytes (a NUL byte becomes U+0000).
// A null Destination only computes *ResultBytes. Terminates the output when
// the count stays below DestinationBytes. Malformed input: 0xC0000001.
// A Destination that is too small: 0xC0000023 with the prefix that fit
// stored and *ResultBytes telling its size.
NTSTATUS RtlUTF8ToUnicodeN(PWSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCSTR Source,
                           ULONG SourceBytes);
// The same, replacing malformed input by U+FFFD; *Replaced (when given) is set
// to TRUE when a replacement was made and left alone otherwise.
NTSTATUS RtlUTF8ToUnicodeNReplace(PWSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCSTR Source,
                                  ULONG SourceBytes, BOOLEAN *Replaced);
// Strict conversion that stops after the first NUL byte (which is converted
// and counted).
NTSTATUS RtlMultiByteToUnicodeN(PWSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCSTR Source,
                                ULONG SourceBytes);
// Strict, stops at a NUL byte; the result is always terminated. An allocated
// Buffer (tag 2) is released with RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// New terminated string (Buffer tag 2) from the text before any NUL byte.
NTSTATUS RtlUTF8StringToUnicodeString(PUNICODE_STRING Destination, PCSTR Text, ULONG Length);
// New inline-buffer string (tag 10) of the whole text, NUL bytes included;
// release it with FreeUnicodeString.
NTSTATUS ConvertUTF8ToUnicodeString(PUNICODE_STRING *Result, PCSTR Text, ULONG Length);
// Destination gets a separate terminated buffer (tag 2) of the whole text.
NTSTATUS Utf8ToUnicodeStringBuffer(PUNICODE_STRING Destination, PCSTR Text, ULONG Length);
// RtlUTF8StringToUnicodeString; malformed bytes become upper-case hexadecimal
// text instead (at most 0x3FFF bytes).
NTSTATUS Utf8ToUnicodeStringOrHex(PUNICODE_STRING Destination, const void *Bytes, ULONG Length);
// Exactly the converted size (tag 2), no terminator; malformed bytes become
// terminated upper-case hexadecimal and set *IsHex.
NTSTATUS Utf8ToUnicodeBufferOrHex(PSIZED_BUFFER Result, const void *Bytes, ULONG Length, BOOLEAN *IsHex);
// Only for malformed bytes: Result gets the text with U+FFFD replacements
// (tag 2, no terminator) and *Replaced is set. Valid text leaves Result alone.
NTSTATUS Utf8ToUnicodeBufferReplacingInvalid(PSIZED_BUFFER Result, const void *Bytes, ULONG Length,
                                             BOOLEAN *Replaced);
// One code unit per byte by zero extension (no UTF-8 decoding); terminated.
// An allocated Buffer has tag 33.
NTSTATUS WidenAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                        BOOLEAN AllocateDestinationString);
NTSTATUS WidenSizedTextToUnicodeString(PUNICODE_STRING DestinationString, const SIZED_BUFFER *SourceText,
                                       BOOLEAN AllocateDestinationString);

// ---- UTF-16 to UTF-8 ------------------------------------------------------

// Strict: a lone surrogate fails with 0xC0000001. A character that does not
// fit fails with 0xC0000023 (the bytes before it stay). ResultBytes is
// required; a null Destination only counts. Stores a NUL byte after the text
// when the count stays below DestinationBytes.
NTSTATUS RtlUnicodeToUTF8N(PSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCWSTR Source,
                           ULONG SourceBytes);
// As above; ResultBytes is optional and a null Source gives an empty,
// terminated Destination.
NTSTATUS RtlUnicodeToUTF8Buffer(PSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCWSTR Source,
                                ULONG SourceBytes);
// UTF-8 into one byte per code unit, so only text whose UTF-8 form is no
// longer than its unit count (ASCII) converts; terminated. An allocated Buffer
// (tag 2) is released with RtlFreeAnsiString.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// New NUL-terminated UTF-8 copy (tag 424, freed by the caller with that tag);
// *Length (when given) excludes the NUL.
NTSTATUS UnicodeStringToUTF8String(PSTR *Result, PULONG Length, PCUNICODE_STRING Source);
// UTF-8 for comma-separated records: line feed, carriage return and comma are
// escaped with a backslash. A copy cut short by the capacity returns
// 0x80000005 without a terminator; *Count is the bytes written either way.
NTSTATUS UnicodeStringToUtf8Buffer(PSTR Destination, ULONG DestinationBytes, PULONG Count, PCUNICODE_STRING Source);
