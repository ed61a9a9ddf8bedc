#pragma once
// Counted strings and sized buffers: the primitive operations on ANSI_STRING,
// UNICODE_STRING and SIZED_BUFFER, plus strings that share one pool block with
// their record. Case folding is ASCII only.

#include "runtime/base/ntstatus.h"

// Largest byte length of a wide text that still leaves room for a terminator,
// and the largest one at all.
inline constexpr USHORT QV_MAX_TERMINATED_UNICODE_BYTES = 0xFFFC;
inline constexpr USHORT QV_MAX_UNICODE_BYTES = 0xFFFE;

// RtlDuplicateUnicodeString flags.
inline constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE = 1;
inline constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING = 2;

// ---- Narrow strings -------------------------------------------------------

void RtlInitString(PSTRING DestinationString, PCSTR SourceString);
// Replaces the buffer by a new one of Size bytes (tag 2); Length becomes 0.
NTSTATUS RtlAllocAnsiString(PANSI_STRING String, USHORT Size);
NTSTATUS RtlAllocString(PANSI_STRING String, USHORT Size);
void RtlFreeAnsiString(PANSI_STRING String);
void RtlCopyString(PSTRING DestinationString, const STRING *SourceString);
NTSTATUS RtlAppendStringToString(PSTRING Destination, const STRING *Source);
CHAR RtlUpperChar(CHAR Character);
LONG RtlCompareString(const STRING *String1, const STRING *String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualString(const STRING *String1, const STRING *String2, BOOLEAN CaseInSensitive);

// ---- Wide strings ---------------------------------------------------------

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Copies that truncate: the truncated text stays and 0xC0000023 is returned.
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, PCWSTR Source);
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Appends that do not fit return 0xC0000023 and change nothing.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Frees a Buffer allocated with tag 2 and zeroes the record.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeUnicodeStringWrapper(PUNICODE_STRING UnicodeString);
NTSTATUS RtlUnicodeStringValidate(ULONG Flags, PCUNICODE_STRING String);
// Allocates (tag 2) a copy of StringIn; flags as above (valid: 0, 1, 3).
NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString);
NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                  BOOLEAN AllocateDestinationString);
// Counts are characters.
LONG RtlCompareUnicodeStrings(PCWSTR String1, SIZE_T String1Length, PCWSTR String2, SIZE_T String2Length,
                              BOOLEAN CaseInSensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Note the order: the string first, then the prefix or suffix.
BOOLEAN PrefixUnicodeString(PCUNICODE_STRING String, PCUNICODE_STRING Prefix, BOOLEAN CaseInSensitive);
BOOLEAN PrefixUnicodeStringInsensitive(PCUNICODE_STRING String, PCUNICODE_STRING Prefix);
BOOLEAN PrefixUnicodeStringSensitive(PCUNICODE_STRING String, PCUNICODE_STRING Prefix);
BOOLEAN SuffixUnicodeString(PCUNICODE_STRING String, PCUNICODE_STRING Suffix, BOOLEAN CaseInSensitive);
BOOLEAN SuffixUnicodeStringInsensitive(PCUNICODE_STRING String, PCUNICODE_STRING Suffix);
BOOLEAN SuffixUnicodeStringSensitive(PCUNICODE_STRING String, PCUNICODE_STRING Suffix);

// ---- Inline-buffer strings and sized buffers ------------------------------

// One block (tag 10) holding the record and Capacity characters; null when the
// capacity has bit 15 set or the allocation fails. Free with FreeUnicodeString.
PUNICODE_STRING AllocateUnicodeString(USHORT Capacity, int PoolType);
PUNICODE_STRING AllocateUnicodeStringWithTag(USHORT Capacity, int PoolType, ULONG TagIndex);
// The same with the capacity in bytes.
PUNICODE_STRING AllocateUnicodeStringBytes(USHORT CapacityBytes, int PoolType);
PUNICODE_STRING AllocateUnicodeStringBytesWithTag(USHORT CapacityBytes, int PoolType, ULONG TagIndex);
void FreeUnicodeString(PUNICODE_STRING String);
void FreeUnicodeStringAnyTag(PUNICODE_STRING String);
// Frees Buffer (any tag) and zeroes the record.
void FreeUnicodeStringBuffer(PUNICODE_STRING String);
// Frees a Buffer allocated with tag 10; the lengths stay.
void RtlFreeStringInline(PUNICODE_STRING String);
// Destination gets its own copy (tag 10) of all MaximumLength bytes.
NTSTATUS CloneUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source, int PoolType);

// One block (tag 34) holding the record and Size bytes; null on failure.
PSIZED_BUFFER AllocateSizedBuffer(ULONG Size, int PoolType);
BOOLEAN EqualSizedBuffer(const SIZED_BUFFER *Buffer1, const SIZED_BUFFER *Buffer2);
RTL_GENERIC_COMPARE_RESULTS CompareBytesGeneric(const void *Buffer1, const void *Buffer2, SIZE_T Length);
// Frees Data allocated with tag 19.
void FreeSizedBufferData(PSIZED_BUFFER Buffer);
void *RtlCopyMemory(void *Destination, const void *Source, SIZE_T Length);
