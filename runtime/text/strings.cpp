#include "runtime/text/strings.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/wide.h"

namespace {

// Stores U+0000 behind the text when the capacity leaves room for it.
void TerminateWhenRoom(PUNICODE_STRING s)
{
    if (s->Buffer != nullptr && s->MaximumLength >= static_cast<ULONG>(s->Length) + sizeof(WCHAR)) {
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
    }
}

// memmove that tolerates null pointers for empty ranges.
void MoveBytes(void *destination, const void *source, size_t count)
{
    if (count != 0) {
        memmove(destination, source, count);
    }
}

inline CHAR UpperAscii(CHAR c) { return (c >= 'a' && c <= 'z') ? static_cast<CHAR>(c - ('a' - 'A')) : c; }
inline WCHAR UpperWide(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }
inline WCHAR LowerWide(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c; }

// One code unit at a byte address that need not be aligned.
inline WCHAR LoadUnit(const unsigned char *p)
{
    WCHAR unit;
    memcpy(&unit, p, sizeof(unit));
    return unit;
}

// Code-unit equality over count units starting at two byte addresses.
BOOLEAN EqualUnits(const unsigned char *a, const unsigned char *b, size_t count, BOOLEAN caseInSensitive)
{
    if (!caseInSensitive) {
        return count == 0 || memcmp(a, b, count * sizeof(WCHAR)) == 0;
    }
    for (size_t i = 0; i < count; ++i) {
        WCHAR x = LoadUnit(a + i * sizeof(WCHAR));
        WCHAR y = LoadUnit(b + i * sizeof(WCHAR));
        if (x != y && UpperWide(x) != UpperWide(y)) {
            return FALSE;
        }
    }
    return TRUE;
}

const unsigned char *Bytes(PCWSTR p) { return reinterpret_cast<const unsigned char *>(p); }

NTSTATUS CaseMapUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate,
                              WCHAR (*map)(WCHAR))
{
    if (allocate) {
        auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, source->Length, QV_TAG_STRING));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        destination->Buffer = buffer;
        destination->MaximumLength = source->Length;
    } else if (destination->MaximumLength < source->Length) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Unit by unit so that an in-place mapping (destination == source) works.
    size_t units = source->Length / sizeof(WCHAR);
    for (size_t i = 0; i < units; ++i) {
        destination->Buffer[i] = map(source->Buffer[i]);
    }
    destination->Length = source->Length;
    return STATUS_SUCCESS;
}

PUNICODE_STRING AllocateInline(size_t capacityBytes, int poolType, ULONG tagIndex)
{
    auto *s = static_cast<PUNICODE_STRING>(ExAllocatePoolWithTag(poolType, sizeof(UNICODE_STRING) + capacityBytes,
                                                                 tagIndex));
    if (s == nullptr) {
        return nullptr;
    }
    s->Length = 0;
    s->MaximumLength = static_cast<USHORT>(capacityBytes);
    s->Buffer = reinterpret_cast<PWSTR>(s + 1);
    return s;
}

} // namespace

// ---- Narrow strings -------------------------------------------------------

void RtlInitString(PSTRING DestinationString, PCSTR SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // Nothing past 0xFFFF bytes matters, so the scan stops there.
    size_t length = strnlen(SourceString, 0xFFFF);
    DestinationString->Buffer = const_cast<PSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length < 0xFFFE ? length : 0xFFFE);
    DestinationString->MaximumLength = static_cast<USHORT>(length + 1 < 0xFFFF ? length + 1 : 0xFFFF);
}

NTSTATUS RtlAllocAnsiString(PANSI_STRING String, USHORT Size)
{
    if (String->Buffer != nullptr) {
        ExFreePoolWithTag(String->Buffer, QV_TAG_STRING);
    }
    String->Length = 0;
    String->Buffer = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, Size, QV_TAG_STRING));
    if (String->Buffer == nullptr) {
        String->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    String->MaximumLength = Size;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAllocString(PANSI_STRING String, USHORT Size) { return RtlAllocAnsiString(String, Size); }

void RtlFreeAnsiString(PANSI_STRING String)
{
    if (String->Buffer != nullptr) {
        ExFreePoolWithTag(String->Buffer, QV_TAG_STRING);
        String->Length = 0;
        String->MaximumLength = 0;
        String->Buffer = nullptr;
    }
}

void RtlCopyString(PSTRING DestinationString, const STRING *SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT count = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    MoveBytes(DestinationString->Buffer, SourceString->Buffer, count);
    DestinationString->Length = count;
}

NTSTATUS RtlAppendStringToString(PSTRING Destination, const STRING *Source)
{
    if (Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    ULONG total = static_cast<ULONG>(Destination->Length) + Source->Length;
    if (Destination->MaximumLength < total) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    MoveBytes(Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(total);
    return STATUS_SUCCESS;
}

CHAR RtlUpperChar(CHAR Character) { return UpperAscii(Character); }

LONG RtlCompareString(const STRING *String1, const STRING *String2, BOOLEAN CaseInSensitive)
{
    USHORT shorter = String1->Length < String2->Length ? String1->Length : String2->Length;
    const auto *a = reinterpret_cast<const unsigned char *>(String1->Buffer);
    const auto *b = reinterpret_cast<const unsigned char *>(String2->Buffer);
    for (USHORT i = 0; i < shorter; ++i) {
        unsigned char x = a[i];
        unsigned char y = b[i];
        if (x != y && CaseInSensitive) {
            x = static_cast<unsigned char>(UpperAscii(static_cast<CHAR>(x)));
            y = static_cast<unsigned char>(UpperAscii(static_cast<CHAR>(y)));
        }
        if (x != y) {
            return static_cast<LONG>(x) - static_cast<LONG>(y);
        }
    }
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

BOOLEAN RtlEqualString(const STRING *String1, const STRING *String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    if (String1->Length == 0) {
        return TRUE;
    }
    if (!CaseInSensitive) {
        return memcmp(String1->Buffer, String2->Buffer, String1->Length) == 0;
    }
    for (USHORT i = 0; i < String1->Length; ++i) {
        if (UpperAscii(String1->Buffer[i]) != UpperAscii(String2->Buffer[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Wide strings ---------------------------------------------------------

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // 0x7FFF characters already exceed every limit, so the scan stops there.
    size_t bytes = qv::wcsnlen(SourceString, 0x7FFF) * sizeof(WCHAR);
    if (bytes > 0xFFFD) {
        DestinationString->Length = QV_MAX_TERMINATED_UNICODE_BYTES;
        DestinationString->MaximumLength = QV_MAX_UNICODE_BYTES;
    } else {
        DestinationString->Length = static_cast<USHORT>(bytes);
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return STATUS_SUCCESS;
    }
    size_t bytes = qv::wcsnlen(SourceString, 0x7FFF) * sizeof(WCHAR);
    if (bytes > QV_MAX_TERMINATED_UNICODE_BYTES) {
        return STATUS_NAME_TOO_LONG;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (DestinationString == nullptr || SourceString == nullptr || SourceString->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    USHORT count = SourceString->Length;
    if (DestinationString->MaximumLength < count) {
        count = DestinationString->MaximumLength;
        status = STATUS_BUFFER_TOO_SMALL;
    }
    MoveBytes(DestinationString->Buffer, SourceString->Buffer, count);
    DestinationString->Length = count;
    TerminateWhenRoom(DestinationString);
    return status;
}

NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, PCWSTR Source)
{
    if (DestinationString == nullptr || Source == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t bytes = qv::wcsnlen(Source, QV_MAX_TERMINATED_UNICODE_BYTES / sizeof(WCHAR)) * sizeof(WCHAR);
    NTSTATUS status = STATUS_SUCCESS;
    if (DestinationString->MaximumLength < bytes) {
        bytes = DestinationString->MaximumLength;
        status = STATUS_BUFFER_TOO_SMALL;
    }
    MoveBytes(DestinationString->Buffer, Source, bytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    TerminateWhenRoom(DestinationString);
    return status;
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT count = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    MoveBytes(DestinationString->Buffer, SourceString->Buffer, count);
    DestinationString->Length = count;
    TerminateWhenRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    // One character past the limit is enough to know the text is too long.
    size_t bytes = qv::wcsnlen(Source, QV_MAX_TERMINATED_UNICODE_BYTES / sizeof(WCHAR) + 1) * sizeof(WCHAR);
    if (bytes > QV_MAX_TERMINATED_UNICODE_BYTES ||
        Destination->MaximumLength < static_cast<size_t>(Destination->Length) + bytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    MoveBytes(Destination->Buffer + Destination->Length / sizeof(WCHAR), Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    TerminateWhenRoom(Destination);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    ULONG total = static_cast<ULONG>(Destination->Length) + Source->Length;
    if (Destination->MaximumLength < total) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Byte offset: the destination's Length is a byte count.
    MoveBytes(reinterpret_cast<unsigned char *>(Destination->Buffer) + Destination->Length, Source->Buffer,
              Source->Length);
    Destination->Length = static_cast<USHORT>(total);
    TerminateWhenRoom(Destination);
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, QV_TAG_STRING);
        UnicodeString->Length = 0;
        UnicodeString->MaximumLength = 0;
        UnicodeString->Buffer = nullptr;
    }
}

void RtlFreeUnicodeStringWrapper(PUNICODE_STRING UnicodeString) { RtlFreeUnicodeString(UnicodeString); }

NTSTATUS RtlUnicodeStringValidate(ULONG Flags, PCUNICODE_STRING String)
{
    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (String == nullptr) {
        return STATUS_SUCCESS;
    }
    if ((String->Length & 1) != 0 || (String->MaximumLength & 1) != 0 || String->MaximumLength < String->Length ||
        ((String->Length != 0 || String->MaximumLength != 0) && String->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut)
{
    const bool terminate = (Flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
    const bool allocateEmpty = (Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING) != 0;
    if (Flags > 3 || Flags == RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING || StringOut == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    USHORT length = 0;
    if (StringIn != nullptr) {
        if (RtlUnicodeStringValidate(0, StringIn) != STATUS_SUCCESS) {
            return STATUS_INVALID_PARAMETER;
        }
        if (terminate && StringIn->Length == QV_MAX_UNICODE_BYTES) {
            return STATUS_NAME_TOO_LONG;
        }
        length = StringIn->Length;
    }

    if (length == 0 && !allocateEmpty) {
        StringOut->Length = 0;
        StringOut->MaximumLength = 0;
        StringOut->Buffer = nullptr;
        return STATUS_SUCCESS;
    }

    USHORT size = static_cast<USHORT>(terminate ? length + sizeof(WCHAR) : length);
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_STRING));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if (length != 0) {
        memcpy(buffer, StringIn->Buffer, length);
    }
    if (terminate) {
        buffer[length / sizeof(WCHAR)] = 0;
    }
    StringOut->Buffer = buffer;
    StringOut->Length = length;
    StringOut->MaximumLength = size;
    return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return UpperWide(SourceCharacter); }
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) { return LowerWide(SourceCharacter); }

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString)
{
    return CaseMapUnicodeString(DestinationString, SourceString, AllocateDestinationString, UpperWide);
}

NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                  BOOLEAN AllocateDestinationString)
{
    return CaseMapUnicodeString(DestinationString, SourceString, AllocateDestinationString, LowerWide);
}

LONG RtlCompareUnicodeStrings(PCWSTR String1, SIZE_T String1Length, PCWSTR String2, SIZE_T String2Length,
                              BOOLEAN CaseInSensitive)
{
    SIZE_T shorter = String1Length < String2Length ? String1Length : String2Length;
    SIZE_T start = 0;
    if (!CaseInSensitive) {
        // Keys and names share long prefixes: skip equal runs four units at
        // a time, then order by the first unit that differs.
        for (; start + 4 <= shorter; start += 4) {
            uint64_t x;
            uint64_t y;
            memcpy(&x, String1 + start, sizeof(x));
            memcpy(&y, String2 + start, sizeof(y));
            if (x != y) {
                break;
            }
        }
    }
    for (SIZE_T i = start; i < shorter; ++i) {
        WCHAR x = String1[i];
        WCHAR y = String2[i];
        if (x != y && CaseInSensitive) {
            x = UpperWide(x);
            y = UpperWide(y);
        }
        if (x != y) {
            return static_cast<LONG>(x) - static_cast<LONG>(y);
        }
    }
    return static_cast<LONG>(static_cast<LONG64>(String1Length) - static_cast<LONG64>(String2Length));
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    return RtlCompareUnicodeStrings(String1->Buffer, String1->Length / sizeof(WCHAR), String2->Buffer,
                                    String2->Length / sizeof(WCHAR), CaseInSensitive);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return EqualUnits(Bytes(String1->Buffer), Bytes(String2->Buffer), String1->Length / sizeof(WCHAR),
                      CaseInSensitive);
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String2->Length < String1->Length) {
        return FALSE;
    }
    return EqualUnits(Bytes(String2->Buffer), Bytes(String1->Buffer), String1->Length / sizeof(WCHAR),
                      CaseInSensitive);
}

BOOLEAN PrefixUnicodeString(PCUNICODE_STRING String, PCUNICODE_STRING Prefix, BOOLEAN CaseInSensitive)
{
    return RtlPrefixUnicodeString(Prefix, String, CaseInSensitive);
}

BOOLEAN PrefixUnicodeStringInsensitive(PCUNICODE_STRING String, PCUNICODE_STRING Prefix)
{
    return PrefixUnicodeString(String, Prefix, TRUE);
}

BOOLEAN PrefixUnicodeStringSensitive(PCUNICODE_STRING String, PCUNICODE_STRING Prefix)
{
    return PrefixUnicodeString(String, Prefix, FALSE);
}

BOOLEAN SuffixUnicodeString(PCUNICODE_STRING String, PCUNICODE_STRING Suffix, BOOLEAN CaseInSensitive)
{
    if (String->Length < Suffix->Length) {
        return FALSE;
    }
    // The start is a byte offset; it is odd only for malformed lengths, so
    // the units are loaded without assuming alignment.
    const unsigned char *start = Bytes(String->Buffer) + (String->Length - Suffix->Length);
    return EqualUnits(start, Bytes(Suffix->Buffer), Suffix->Length / sizeof(WCHAR), CaseInSensitive);
}

BOOLEAN SuffixUnicodeStringInsensitive(PCUNICODE_STRING String, PCUNICODE_STRING Suffix)
{
    return SuffixUnicodeString(String, Suffix, TRUE);
}

BOOLEAN SuffixUnicodeStringSensitive(PCUNICODE_STRING String, PCUNICODE_STRING Suffix)
{
    return SuffixUnicodeString(String, Suffix, FALSE);
}

// ---- Inline-buffer strings and sized buffers ------------------------------

PUNICODE_STRING AllocateUnicodeString(USHORT Capacity, int PoolType)
{
    return AllocateUnicodeStringWithTag(Capacity, PoolType, QV_TAG_INLINE_STRING);
}

PUNICODE_STRING AllocateUnicodeStringWithTag(USHORT Capacity, int PoolType, ULONG TagIndex)
{
    if ((Capacity & 0x8000) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String too large %i", static_cast<int>(Capacity));
        return nullptr;
    }
    return AllocateInline(static_cast<size_t>(Capacity) * sizeof(WCHAR), PoolType, TagIndex);
}

PUNICODE_STRING AllocateUnicodeStringBytes(USHORT CapacityBytes, int PoolType)
{
    return AllocateUnicodeStringBytesWithTag(CapacityBytes, PoolType, QV_TAG_INLINE_STRING);
}

PUNICODE_STRING AllocateUnicodeStringBytesWithTag(USHORT CapacityBytes, int PoolType, ULONG TagIndex)
{
    return AllocateInline(CapacityBytes, PoolType, TagIndex);
}

void FreeUnicodeString(PUNICODE_STRING String)
{
    if (String != nullptr) {
        ExFreePoolWithTag(String, QV_TAG_INLINE_STRING);
    }
}

void FreeUnicodeStringAnyTag(PUNICODE_STRING String)
{
    if (String != nullptr) {
        ExFreePoolWithTag(String, QV_TAG_UNKNOWN);
    }
}

void FreeUnicodeStringBuffer(PUNICODE_STRING String)
{
    if (String->Buffer != nullptr) {
        ExFreePoolWithTag(String->Buffer, QV_TAG_UNKNOWN);
    }
    String->Length = 0;
    String->MaximumLength = 0;
    String->Buffer = nullptr;
}

void RtlFreeStringInline(PUNICODE_STRING String)
{
    if (String->Buffer != nullptr) {
        ExFreePoolWithTag(String->Buffer, QV_TAG_INLINE_STRING);
        String->Buffer = nullptr;
    }
}

NTSTATUS CloneUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source, int PoolType)
{
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PoolType, Source->MaximumLength, QV_TAG_INLINE_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Source->MaximumLength != 0 && Source->Buffer != nullptr) {
        memcpy(buffer, Source->Buffer, Source->MaximumLength);
    }
    Destination->Buffer = buffer;
    Destination->Length = Source->Length;
    Destination->MaximumLength = Source->MaximumLength;
    return STATUS_SUCCESS;
}

PSIZED_BUFFER AllocateSizedBuffer(ULONG Size, int PoolType)
{
    auto *b = static_cast<PSIZED_BUFFER>(
        ExAllocatePoolWithTag(PoolType, sizeof(SIZED_BUFFER) + static_cast<size_t>(Size), QV_TAG_INLINE_SIZED));
    if (b == nullptr) {
        return nullptr;
    }
    b->Size = Size;
    b->Data = reinterpret_cast<PUCHAR>(b + 1);
    return b;
}

BOOLEAN EqualSizedBuffer(const SIZED_BUFFER *Buffer1, const SIZED_BUFFER *Buffer2)
{
    if (Buffer1->Size != Buffer2->Size) {
        return FALSE;
    }
    return Buffer1->Size == 0 || memcmp(Buffer1->Data, Buffer2->Data, Buffer1->Size) == 0;
}

RTL_GENERIC_COMPARE_RESULTS CompareBytesGeneric(const void *Buffer1, const void *Buffer2, SIZE_T Length)
{
    int result = Length == 0 ? 0 : memcmp(Buffer1, Buffer2, Length);
    if (result < 0) {
        return GenericLessThan;
    }
    return result > 0 ? GenericGreaterThan : GenericEqual;
}

void FreeSizedBufferData(PSIZED_BUFFER Buffer)
{
    if (Buffer->Data != nullptr) {
        ExFreePoolWithTag(Buffer->Data, QV_TAG_SIZED_DATA);
    }
}

void *RtlCopyMemory(void *Destination, const void *Source, SIZE_T Length)
{
    if (Length != 0) {
        memcpy(Destination, Source, Length);
    }
    return Destination;
}
