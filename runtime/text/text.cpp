#include "runtime/text/text.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/base/trace.h"
#include "runtime/text/wide.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kGuidTextBytes = 76;
constexpr ULONG kGuidTextBytesWithNull = 78;

using qv::LoadUnit;
using qv::StoreUnit;

// The two hex digits of every byte value, so that the value names and keys
// made on every store read take no branch per digit.
struct HexPairs {
    WCHAR Pair[256][2];
};

constexpr HexPairs MakeHexPairs(const char *digits)
{
    HexPairs pairs{};
    for (int value = 0; value < 256; ++value) {
        pairs.Pair[value][0] = static_cast<WCHAR>(digits[value >> 4]);
        pairs.Pair[value][1] = static_cast<WCHAR>(digits[value & 0xF]);
    }
    return pairs;
}

constexpr HexPairs kLowerHexPairs = MakeHexPairs("0123456789abcdef");
constexpr HexPairs kUpperHexPairs = MakeHexPairs("0123456789ABCDEF");

// Bytes left behind the text; an inconsistent record has none.
inline ULONG FreeBytes(PCUNICODE_STRING s)
{
    return s->MaximumLength > s->Length ? static_cast<ULONG>(s->MaximumLength - s->Length) : 0;
}

// Appends one unit; the caller has checked the room.
inline void PutUnit(PUNICODE_STRING s, WCHAR unit)
{
    StoreUnit(s->Buffer, s->Length / sizeof(WCHAR), unit);
    s->Length = static_cast<USHORT>(s->Length + sizeof(WCHAR));
}

inline void TerminateWhenRoom(PUNICODE_STRING s)
{
    if (s->Buffer != nullptr && s->MaximumLength >= static_cast<ULONG>(s->Length) + sizeof(WCHAR)) {
        StoreUnit(s->Buffer, s->Length / sizeof(WCHAR), 0);
    }
}

// Digits of value in base, most significant first; returns their count.
ULONG FormatDigits(ULONGLONG value, ULONG base, bool upperCase, WCHAR (&digits)[64])
{
    WCHAR reversed[64];
    ULONG count = 0;
    do {
        reversed[count++] = HexDigitChar(static_cast<UCHAR>(value % base), upperCase);
        value /= base;
    } while (value != 0);
    for (ULONG i = 0; i < count; ++i) {
        digits[i] = reversed[count - 1 - i];
    }
    return count;
}

NTSTATUS Int64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string)
{
    if (base == 0) {
        base = 10;
    }
    if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR digits[64];
    const ULONG count = FormatDigits(value, base, true, digits);
    if (string->MaximumLength < (count + 1) * sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(string->Buffer, digits, count * sizeof(WCHAR));
    StoreUnit(string->Buffer, count, 0);
    string->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Value of a hexadecimal digit of either case, or -1.
int HexValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads 2 x Bytes hex digits from text[first...] into out, high nibble first.
bool ParseHexBytes(PCWSTR text, ULONG first, UCHAR *out, ULONG bytes)
{
    for (ULONG i = 0; i < bytes; ++i) {
        const int high = HexValue(LoadUnit(text, first + 2 * i));
        const int low = HexValue(LoadUnit(text, first + 2 * i + 1));
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<UCHAR>(high << 4 | low);
    }
    return true;
}

// Big-endian integer of Bytes hex digit pairs.
bool ParseHexValue(PCWSTR text, ULONG first, ULONG bytes, ULONG *value)
{
    UCHAR raw[4];
    if (!ParseHexBytes(text, first, raw, bytes)) {
        return false;
    }
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        v = v << 8 | raw[i];
    }
    *value = v;
    return true;
}

// A small fixed buffer of ASCII text built by pieces.
struct AsciiText {
    char Text[64];
    size_t Length = 0;
    bool Failed = false;

    void Append(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (Failed) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(Text + Length, sizeof(Text) - Length, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(Text) - Length) {
            Failed = true;
            return;
        }
        Length += static_cast<size_t>(n);
    }
};

// Groups of an IPv6 address in lower-case hex; the longest run of two or more
// zero groups (the leftmost on a tie) becomes "::".
void AppendIpv6Groups(AsciiText *text, const UCHAR *address, ULONG groupCount)
{
    ULONG groups[8];
    for (ULONG i = 0; i < groupCount; ++i) {
        groups[i] = static_cast<ULONG>(address[2 * i]) << 8 | address[2 * i + 1];
    }
    ULONG bestStart = groupCount;
    ULONG bestLength = 1;
    for (ULONG i = 0; i < groupCount;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        ULONG j = i;
        while (j < groupCount && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    for (ULONG i = 0; i < groupCount;) {
        if (i == bestStart) {
            text->Append("::");
            i += bestLength;
            continue;
        }
        if (text->Length != 0 && text->Text[text->Length - 1] != ':') {
            text->Append(":");
        }
        text->Append("%x", groups[i]);
        ++i;
    }
}

} // namespace

// ---- printf into counted strings ----------------------------------------

NTSTATUS RtlUnicodeStringVPrintfEx(PUNICODE_STRING DestinationString, PUNICODE_STRING RemainingString, ULONG Flags,
                                   PCWSTR Format, va_list Arguments)
{
    (void)RemainingString;
    (void)Flags;
    DestinationString->Length = 0;
    const USHORT scratchBytes = DestinationString->MaximumLength / 2;
    PUNICODE_STRING scratch = AllocateUnicodeStringBytes(scratchBytes, PagedPool);
    if (scratch == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING wideFormat;
    RtlInitUnicodeString(&wideFormat, Format);
    ANSI_STRING narrowFormat{};
    NTSTATUS status = RtlUnicodeStringToAnsiString(&narrowFormat, &wideFormat, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error during format string conversion: %x", status);
        FreeUnicodeString(scratch);
        return status;
    }

    auto *text = reinterpret_cast<char *>(scratch->Buffer);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(text, scratchBytes, narrowFormat.Buffer, Arguments);
#pragma GCC diagnostic pop
    if (n < 0 || n >= scratchBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "vsnprintf for size %d returned %d", static_cast<int>(scratchBytes), n);
        // An encoding error is no text at all, not a text that did not fit.
        status = n < 0 ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
    } else {
        ANSI_STRING formatted{static_cast<USHORT>(n), scratchBytes, text};
        status = RtlAnsiStringToUnicodeString(DestinationString, &formatted, FALSE);
        if (DestinationString->Buffer != nullptr && DestinationString->MaximumLength > DestinationString->Length) {
            memset(reinterpret_cast<unsigned char *>(DestinationString->Buffer) + DestinationString->Length, 0,
                   DestinationString->MaximumLength - DestinationString->Length);
        }
    }
    RtlFreeAnsiString(&narrowFormat);
    FreeUnicodeString(scratch);
    return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlUnicodeStringVPrintfEx(DestinationString, nullptr, 0, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlUnicodeStringPrintfEx(PUNICODE_STRING DestinationString, PUNICODE_STRING RemainingString, ULONG Flags,
                                  PCWSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlUnicodeStringVPrintfEx(DestinationString, RemainingString, Flags, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbVPrintfA(PSTR Destination, size_t DestinationBytes, PCSTR Format, va_list Arguments)
{
    // Without a single byte there is not even room for the terminator.
    if (DestinationBytes == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const int n = vsnprintf(Destination, DestinationBytes, Format, Arguments);
    if (n < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (static_cast<size_t>(n) >= DestinationBytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

// ---- Integers -------------------------------------------------------------

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    return Int64ToUnicodeString(Value, Base, String);
}

NTSTATUS RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String)
{
    return Int64ToUnicodeString(Value, Base, String);
}

NTSTATUS FormatUInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING Destination)
{
    if (Destination == nullptr || (Base != 10 && Base != 16)) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR digits[64];
    const ULONG count = FormatDigits(Value, Base, false, digits);
    if (Destination->MaximumLength < count * sizeof(WCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(Destination->Buffer, digits, count * sizeof(WCHAR));
    Destination->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (String == nullptr || String->Length == 0 ||
        (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Value == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    const ULONG count = String->Length / sizeof(WCHAR);
    ULONG i = 0;
    while (i < count && LoadUnit(String->Buffer, i) <= u' ') {
        ++i;
    }
    bool negative = false;
    if (i < count && (LoadUnit(String->Buffer, i) == u'+' || LoadUnit(String->Buffer, i) == u'-')) {
        negative = LoadUnit(String->Buffer, i) == u'-';
        ++i;
    }
    if (Base == 0) {
        Base = 10;
        if (count - i >= 2 && LoadUnit(String->Buffer, i) == u'0') {
            const WCHAR prefix = LoadUnit(String->Buffer, i + 1);
            const ULONG prefixed = prefix == u'b' ? 2 : prefix == u'o' ? 8 : prefix == u'x' ? 16 : 0;
            if (prefixed != 0) {
                Base = prefixed;
                i += 2;
            }
        }
    }
    ULONG result = 0;
    for (; i < count; ++i) {
        const WCHAR c = LoadUnit(String->Buffer, i);
        ULONG digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'A' && c <= u'Z') {
            digit = c - u'A' + 10;
        } else if (c >= u'a' && c <= u'z') {
            digit = c - u'a' + 10;
        } else {
            break;
        }
        if (digit >= Base) {
            break;
        }
        result = result * Base + digit;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

// ---- GUIDs ----------------------------------------------------------------

NTSTATUS RtlStringFromGUIDEx(const GUID *Guid, PUNICODE_STRING GuidString, BOOLEAN AllocateGuidString)
{
    if (AllocateGuidString) {
        auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kGuidTextBytesWithNull, QV_TAG_STRING));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        *GuidString = {0, static_cast<USHORT>(kGuidTextBytesWithNull), buffer};
    } else if (GuidString->MaximumLength < kGuidTextBytesWithNull) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = TranslateGuidToUnicodeString(Guid, GuidString);
    if (!NT_SUCCESS(status) && AllocateGuidString) {
        RtlFreeUnicodeString(GuidString);
    }
    return status;
}

NTSTATUS RtlStringFromGUID(const GUID *Guid, PUNICODE_STRING GuidString)
{
    return RtlStringFromGUIDEx(Guid, GuidString, TRUE);
}

NTSTATUS TranslateGuidToUnicodeString(const GUID *Guid, PUNICODE_STRING Destination)
{
    if (Destination->MaximumLength < kGuidTextBytesWithNull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Checking MaximumLength failed");
        return STATUS_INVALID_PARAMETER;
    }
    if (Destination->Length == 0) {
        // Written straight: value names of the stores are made this way on
        // every read.
        static constexpr signed char kLayout[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
        const auto *bytes = reinterpret_cast<const UCHAR *>(Guid);
        WCHAR text[kGuidTextBytesWithNull / sizeof(WCHAR)];
        size_t at = 0;
        text[at++] = u'{';
        for (signed char index : kLayout) {
            if (index < 0) {
                text[at++] = u'-';
                continue;
            }
            memcpy(&text[at], kLowerHexPairs.Pair[bytes[index]], sizeof(kLowerHexPairs.Pair[0]));
            at += 2;
        }
        text[at++] = u'}';
        text[at] = 0;
        memcpy(Destination->Buffer, text, kGuidTextBytesWithNull);
        Destination->Length = static_cast<USHORT>(kGuidTextBytes);
        return STATUS_SUCCESS;
    }
    // The integers are little-endian in memory: reversed bytes give the most
    // significant digits first.
    NTSTATUS status = AppendCharToString('{', Destination);
    if (NT_SUCCESS(status)) {
        status = AppendHexByteReversed(&Guid->Data1, sizeof(Guid->Data1), Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendCharToString('-', Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendHexByteReversed(&Guid->Data2, sizeof(Guid->Data2), Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendCharToString('-', Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendHexByteReversed(&Guid->Data3, sizeof(Guid->Data3), Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendCharToString('-', Destination);
    }
    for (ULONG i = 0; i < 8 && NT_SUCCESS(status); ++i) {
        if (i == 2) {
            status = AppendCharToString('-', Destination);
            if (!NT_SUCCESS(status)) {
                break;
            }
        }
        status = AppendHexByteReversed(&Guid->Data4[i], 1, Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendCharToString('}', Destination);
    }
    if (Destination->Length != kGuidTextBytes) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert GUID to unicode string");
        return STATUS_UNSUCCESSFUL;
    }
    StoreUnit(Destination->Buffer, kGuidTextBytes / sizeof(WCHAR), 0);
    return STATUS_SUCCESS;
}

NTSTATUS AppendGuidDigitsToString(PUNICODE_STRING Destination, const GUID *Guid)
{
    // 66 bytes: the formatter's narrow half (33 bytes) holds 32 digits and the NUL.
    WCHAR storage[33];
    UNICODE_STRING scratch{0, sizeof(storage), storage};
    NTSTATUS status = RtlUnicodeStringPrintf(
        &scratch, u"%08lx%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(Guid->Data1),
        static_cast<unsigned>(Guid->Data2), static_cast<unsigned>(Guid->Data3), static_cast<unsigned>(Guid->Data4[0]),
        static_cast<unsigned>(Guid->Data4[1]), static_cast<unsigned>(Guid->Data4[2]),
        static_cast<unsigned>(Guid->Data4[3]), static_cast<unsigned>(Guid->Data4[4]),
        static_cast<unsigned>(Guid->Data4[5]), static_cast<unsigned>(Guid->Data4[6]),
        static_cast<unsigned>(Guid->Data4[7]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to printf a GUID: %!STATUS!", status);
        return status;
    }
    status = RtlAppendUnicodeStringToString(Destination, &scratch);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append GUID string to destination: %!STATUS!", status);
    }
    return status;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid)
{
    if (GuidString == nullptr || GuidString->Length != kGuidTextBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    PCWSTR text = GuidString->Buffer;
    ULONG value = 0;
    if (LoadUnit(text, 0) != u'{' || !ParseHexValue(text, 1, 4, &value)) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = value;
    if (LoadUnit(text, 9) != u'-' || !ParseHexValue(text, 10, 2, &value)) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data2 = static_cast<uint16_t>(value);
    if (LoadUnit(text, 14) != u'-' || !ParseHexValue(text, 15, 2, &value)) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data3 = static_cast<uint16_t>(value);
    if (LoadUnit(text, 19) != u'-' || !ParseHexBytes(text, 20, &Guid->Data4[0], 2)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (LoadUnit(text, 24) != u'-' || !ParseHexBytes(text, 25, &Guid->Data4[2], 6)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (LoadUnit(text, 37) != u'}') {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

ULONG GetGuidStringLength() { return kGuidTextBytes; }

ULONG GetGuidStringLengthWithNull() { return kGuidTextBytesWithNull; }

// ---- Byte strings -----------------------------------------------------------

NTSTATUS SizedBufferToHexString(const SIZED_BUFFER *Buffer, PUNICODE_STRING Destination)
{
    Destination->Length = 0;
    if (Destination->MaximumLength / 2 < 2 * ULONG64{Buffer->Size}) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (ULONG i = 0; i < Buffer->Size; ++i) {
        StoreUnit(Destination->Buffer, 2 * size_t{i}, HexDigitChar(Buffer->Data[i] >> 4, FALSE));
        StoreUnit(Destination->Buffer, 2 * size_t{i} + 1, HexDigitChar(Buffer->Data[i] & 0xF, FALSE));
    }
    Destination->Length = static_cast<USHORT>(4 * Buffer->Size);
    return STATUS_SUCCESS;
}

NTSTATUS TranslateBufferToUnicodeString(const void *Bytes, ULONG Count, PUNICODE_STRING Destination)
{
    if (Count > 0xFFFE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Maximum buffer length check failed:%!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (FreeBytes(Destination) < 6 * Count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer length check failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const auto *bytes = static_cast<const UCHAR *>(Bytes);
    // "XX:" per byte, the last one's colon a terminator outside Length; the
    // length is kept in a local, as the buffer may alias the record.
    auto *out = reinterpret_cast<UCHAR *>(Destination->Buffer);
    size_t at = (Destination->Length & ~1u);
    if (Count == 0) {
        Destination->Length = static_cast<USHORT>(at);
        return STATUS_SUCCESS;
    }
    // Each group but the last goes out as one 8-byte store whose fourth unit
    // the next group overwrites; the room checked above covers all of them.
    for (ULONG i = 0; i + 1 < Count; ++i) {
        uint32_t pair;
        memcpy(&pair, kUpperHexPairs.Pair[bytes[i]], sizeof(pair));
        const uint64_t group = pair | (uint64_t{u':'} << 32);
        memcpy(out + at, &group, sizeof(group));
        at += 3 * sizeof(WCHAR);
    }
    WCHAR last[3];
    memcpy(last, kUpperHexPairs.Pair[bytes[Count - 1]], sizeof(kUpperHexPairs.Pair[0]));
    last[2] = u'\0';
    memcpy(out + at, last, sizeof(last));
    Destination->Length = static_cast<USHORT>(at + 2 * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

ULONG GetStringLengthForBufferWithNull(ULONG Count)
{
    // Two steps, as two checked multiplications: 2 x count, then 3 x that.
    if ((Count & 0x80000000u) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult(1) failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return 0xFFFFFFFFu;
    }
    if (Count >= 715827883u) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongMult(2) failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return 0xFFFFFFFFu;
    }
    return 6 * Count;
}

ULONG GetStringLengthForBuffer(ULONG Count)
{
    const ULONG withNull = GetStringLengthForBufferWithNull(Count);
    if (withNull == 0xFFFFFFFFu) {
        return withNull;
    }
    if (withNull < sizeof(WCHAR)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongSub failed:%!STATUS!", STATUS_INTEGER_OVERFLOW);
        return 0xFFFFFFFFu;
    }
    return withNull - sizeof(WCHAR);
}

NTSTATUS AppendHexByteReversed(const void *Bytes, ULONG Count, PUNICODE_STRING Destination)
{
    if (FreeBytes(Destination) < 4 * ULONG64{Count}) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer length check failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const auto *bytes = static_cast<const UCHAR *>(Bytes);
    Destination->Length &= static_cast<USHORT>(~1u);
    for (ULONG i = Count; i-- > 0;) {
        PutUnit(Destination, HexDigitChar(bytes[i] >> 4, FALSE));
        PutUnit(Destination, HexDigitChar(bytes[i] & 0xF, FALSE));
    }
    TerminateWhenRoom(Destination);
    return STATUS_SUCCESS;
}

NTSTATUS AppendCharToString(CHAR Character, PUNICODE_STRING Destination)
{
    if (FreeBytes(Destination) < sizeof(WCHAR)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer length check failed:%!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Destination->Length &= static_cast<USHORT>(~1u);
    PutUnit(Destination, static_cast<WCHAR>(static_cast<UCHAR>(Character)));
    TerminateWhenRoom(Destination);
    return STATUS_SUCCESS;
}

NTSTATUS AppendDecimalDigits(const ULONG *Value, ULONG DigitCount, PUNICODE_STRING Destination)
{
    if (FreeBytes(Destination) < 2 * ULONG64{DigitCount}) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer length check failed: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Destination->Length &= static_cast<USHORT>(~1u);
    const size_t first = Destination->Length / sizeof(WCHAR);
    ULONG value = *Value;
    for (ULONG i = DigitCount; i-- > 0;) {
        StoreUnit(Destination->Buffer, first + i, static_cast<WCHAR>(u'0' + value % 10));
        value /= 10;
    }
    Destination->Length = static_cast<USHORT>(Destination->Length + DigitCount * sizeof(WCHAR));
    TerminateWhenRoom(Destination);
    return STATUS_SUCCESS;
}

WCHAR HexDigitChar(UCHAR Nibble, BOOLEAN UpperCase)
{
    Nibble &= 0xF;
    if (Nibble < 10) {
        return static_cast<WCHAR>(u'0' + Nibble);
    }
    return static_cast<WCHAR>((UpperCase ? u'A' : u'a') + Nibble - 10);
}

// ---- Channel names ----------------------------------------------------------

NTSTATUS FormatChannelVersionsToString(ULONG First, ULONG Second, PUNICODE_STRING Destination)
{
    if (Destination->MaximumLength < 40) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Checking MaximumLength failed");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AppendCharToString('{', Destination);
    if (NT_SUCCESS(status)) {
        status = AppendHexByteReversed(&First, sizeof(First), Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendCharToString('-', Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendHexByteReversed(&Second, sizeof(Second), Destination);
    }
    if (NT_SUCCESS(status)) {
        status = AppendCharToString('}', Destination);
    }
    if (Destination->Length != 38) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert Channel Versions to unicode string");
        return STATUS_UNSUCCESSFUL;
    }
    StoreUnit(Destination->Buffer, 19, 0);
    return STATUS_SUCCESS;
}

NTSTATUS FormatChannelRecordToString(ULONG First, ULONG Second, ULONG Third, PUNICODE_STRING Destination)
{
    if (Destination->MaximumLength < 66) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Checking MaximumLength failed");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AppendCharToString('C', Destination);
    const ULONG values[3] = {First, Second, Third};
    for (ULONG i = 0; i < 3 && NT_SUCCESS(status); ++i) {
        status = AppendCharToString('-', Destination);
        if (NT_SUCCESS(status)) {
            status = AppendDecimalDigits(&values[i], 8, Destination);
        }
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeToString(Destination, u".sys");
    }
    if (Destination->Length != 64) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert Channel Record to unicode string");
        return STATUS_UNSUCCESSFUL;
    }
    StoreUnit(Destination->Buffer, 32, 0);
    return STATUS_SUCCESS;
}

// ---- Addresses --------------------------------------------------------------

NTSTATUS FormatIpv4Address(PUNICODE_STRING Destination, ULONG Address)
{
    if (Destination->MaximumLength < 32) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String buffer is too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = RtlUnicodeStringPrintf(Destination, u"%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF,
                                             (Address >> 8) & 0xFF, Address & 0xFF);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert Ipv4Address to string: %!STATUS!", status);
    }
    return status;
}

NTSTATUS FormatIpv6Address(PUNICODE_STRING Destination, const SIZED_BUFFER *Address)
{
    if (Destination->MaximumLength < 92) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String buffer is too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Address->Size != 16) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Expected Value->Size to be %d, is: %d", 16, static_cast<int>(Address->Size));
        return STATUS_UNSUCCESSFUL;
    }
    if (Address->Data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *b = Address->Data;
    AsciiText text;
    bool done = false;

    static constexpr UCHAR kZero[8] = {};
    if (memcmp(b, kZero, 8) == 0 && (b[12] != 0 || b[13] != 0)) {
        // IPv4-translated, IPv4-mapped and IPv4-compatible addresses.
        static constexpr UCHAR kTranslated[4] = {0xFF, 0xFF, 0x00, 0x00};
        static constexpr UCHAR kMapped[4] = {0x00, 0x00, 0xFF, 0xFF};
        const char *prefix = nullptr;
        if (memcmp(b + 8, kTranslated, 4) == 0) {
            prefix = "::ffff:0:";
        } else if (memcmp(b + 8, kMapped, 4) == 0) {
            prefix = "::ffff:";
        } else if (memcmp(b + 8, kZero, 4) == 0) {
            prefix = "::";
        }
        if (prefix != nullptr) {
            text.Append("%s%u.%u.%u.%u", prefix, b[12], b[13], b[14], b[15]);
            done = true;
        }
    }
    if (!done) {
        const bool isatap = ((b[8] == 0x00 || b[8] == 0x02) && b[9] == 0x00) && b[10] == 0x5E && b[11] == 0xFE;
        if (isatap) {
            AppendIpv6Groups(&text, b, 6);
            text.Append(":%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        } else {
            AppendIpv6Groups(&text, b, 8);
        }
    }
    if (text.Failed) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to format IPv6 string:  %!STATUS!", STATUS_BUFFER_OVERFLOW);
        return STATUS_BUFFER_OVERFLOW;
    }

    WCHAR wide[64];
    UNICODE_STRING piece{0, sizeof(wide), wide};
    ANSI_STRING narrow{static_cast<USHORT>(text.Length), static_cast<USHORT>(sizeof(text.Text)), text.Text};
    NTSTATUS status = RtlAnsiStringToUnicodeString(&piece, &narrow, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert IPv6Address to string: %!STATUS!", status);
        return status;
    }
    status = RtlAppendUnicodeStringToString(Destination, &piece);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to append to IPv6 string:  %!STATUS!", status);
    }
    return status;
}
