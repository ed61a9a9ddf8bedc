#pragma once
// Binary values as UNICODE_STRING text and back: printf into a counted string,
// integers, GUIDs, hexadecimal byte strings, channel names and IP addresses.
// Digits, case, separators and lengths are visible in events and file names.

#include <cstdarg>
#include <cstddef>

#include "runtime/base/ntstatus.h"

// ---- printf into counted strings ----------------------------------------

// The format is UTF-16 but is interpreted by the C library's narrow
// vsnprintf: "%s" takes an 8-bit (UTF-8) string. The formatted UTF-8 text must
// fit in MaximumLength / 2 - 1 bytes (else 0xC0000023); it is then decoded
// into the destination and the rest of the buffer is zeroed.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
// RemainingString and Flags are ignored.
NTSTATUS RtlUnicodeStringPrintfEx(PUNICODE_STRING DestinationString, PUNICODE_STRING RemainingString, ULONG Flags,
                                  PCWSTR Format, ...);
NTSTATUS RtlUnicodeStringVPrintfEx(PUNICODE_STRING DestinationString, PUNICODE_STRING RemainingString, ULONG Flags,
                                   PCWSTR Format, va_list Arguments);
// vsnprintf with a status: a truncated result (terminated) is 0x80000005.
NTSTATUS RtlStringCbVPrintfA(PSTR Destination, size_t DestinationBytes, PCSTR Format, va_list Arguments)
    __attribute__((format(printf, 3, 0)));

// ---- Integers -------------------------------------------------------------

// Base 0 means 10; 2, 8, 10 and 16 are valid. Upper-case digits, terminated;
// 0x80000005 (destination unchanged) when digits and terminator do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String);
// Base 10 or 16, lower-case digits, no terminator.
NTSTATUS FormatUInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING Destination);
// Optional blanks, sign and (base 0) 0b / 0o / 0x prefix; stops at the first
// character that is not a digit of the base; 32-bit arithmetic that wraps.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// ---- GUIDs ----------------------------------------------------------------

// GUID text: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case, 76 bytes.
// With AllocateGuidString a 78-byte Buffer (tag 2) is allocated; release it
// with RtlFreeUnicodeString.
NTSTATUS RtlStringFromGUIDEx(const GUID *Guid, PUNICODE_STRING GuidString, BOOLEAN AllocateGuidString);
NTSTATUS RtlStringFromGUID(const GUID *Guid, PUNICODE_STRING GuidString);
// Writes the braced text into an empty Destination of at least 78 bytes.
NTSTATUS TranslateGuidToUnicodeString(const GUID *Guid, PUNICODE_STRING Destination);
// Appends the 32 lower-case digits without braces or dashes.
NTSTATUS AppendGuidDigitsToString(PUNICODE_STRING Destination, const GUID *Guid);
// Parses the braced text (digits of either case). On failure the fields parsed
// before the fault are already stored.
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid);
ULONG GetGuidStringLength();
ULONG GetGuidStringLengthWithNull();

// ---- Byte strings -----------------------------------------------------------

// Two lower-case digits per byte into Destination (replacing its text), no
// terminator.
NTSTATUS SizedBufferToHexString(const SIZED_BUFFER *Buffer, PUNICODE_STRING Destination);
// Appends "0A:FF:..." (upper case) and a terminator that is not counted.
NTSTATUS TranslateBufferToUnicodeString(const void *Bytes, ULONG Count, PUNICODE_STRING Destination);
// Bytes of TranslateBufferToUnicodeString's text with and without its
// terminator; 0xFFFFFFFF (logged) on overflow.
ULONG GetStringLengthForBufferWithNull(ULONG Count);
ULONG GetStringLengthForBuffer(ULONG Count);
// Appends two lower-case digits per byte, last byte first (so a little-endian
// integer comes out most significant digit first).
NTSTATUS AppendHexByteReversed(const void *Bytes, ULONG Count, PUNICODE_STRING Destination);
// Appends one code unit holding the character's 8 bits.
NTSTATUS AppendCharToString(CHAR Character, PUNICODE_STRING Destination);
// Appends exactly DigitCount decimal digits of *Value (leading zeros; higher
// digits are dropped).
NTSTATUS AppendDecimalDigits(const ULONG *Value, ULONG DigitCount, PUNICODE_STRING Destination);
WCHAR HexDigitChar(UCHAR Nibble, BOOLEAN UpperCase);

// ---- Channel names ----------------------------------------------------------

// "{xxxxxxxx-xxxxxxxx}" (lower-case hex) into an empty Destination of at least
// 40 bytes; terminated.
NTSTATUS FormatChannelVersionsToString(ULONG First, ULONG Second, PUNICODE_STRING Destination);
// "C-dddddddd-dddddddd-dddddddd.sys" into an empty Destination of at least 66
// bytes; terminated.
NTSTATUS FormatChannelRecordToString(ULONG First, ULONG Second, ULONG Third, PUNICODE_STRING Destination);

// ---- Addresses --------------------------------------------------------------

// Address: the first octet in the most significant byte. Needs 32 bytes.
NTSTATUS FormatIpv4Address(PUNICODE_STRING Destination, ULONG Address);
// Address: 16 bytes in network order. Appends to an empty Destination of at
// least 92 bytes: the longest run of two or more zero groups (the leftmost of
// equal runs) becomes "::"; IPv4-compatible, mapped, translated and ISATAP
// addresses end in dotted decimal.
NTSTATUS FormatIpv6Address(PUNICODE_STRING Destination, const SIZED_BUFFER *Address);
