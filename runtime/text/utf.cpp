#include "runtime/text/utf.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/text/strings.h"
#include "runtime/base/trace.h"
#include "runtime/text/wide.h"

namespace {

using qv::LoadUnit;
using qv::StoreUnit;

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Two upper-case digits per byte, high nibble first, then U+0000.
void WriteUpperHex(PWSTR destination, const UCHAR *bytes, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        StoreUnit(destination, 2 * size_t{i}, static_cast<WCHAR>(kUpperHexDigits[bytes[i] >> 4]));
        StoreUnit(destination, 2 * size_t{i} + 1, static_cast<WCHAR>(kUpperHexDigits[bytes[i] & 0xF]));
    }
    StoreUnit(destination, 2 * size_t{count}, 0);
}

// ---- Decoder core ----------------------------------------------------------

struct DecodeResult {
    ULONG64 Units;          // output index at the end, a stopping U+0000 included
    ULONG64 UnitsBeforeNul; // units before the stopping U+0000 (= Units without one)
    ULONG64 Stored;         // units actually stored: always a prefix of the output
    ULONG Replacements;
    bool MetNul;
};

// One pass over Source. Output beyond the capacity is only counted; a
// surrogate pair is stored only when both of its units fit. Malformed input
// fails the conversion with 0xC0000001 in strict mode; in replacing mode each
// maximal invalid subpart (a lead and the continuations that may follow it,
// or a lone byte) becomes one U+FFFD, and a byte that breaks a sequence off is
// decoded afresh, so no byte is ever lost to the one before it.
NTSTATUS DecodeUtf8(PWSTR destination, ULONG destinationBytes, const UCHAR *source, ULONG sourceBytes,
                    bool replace, bool stopAtNul, DecodeResult *result)
{
    *result = {};
    if (destination != nullptr && destinationBytes < sizeof(WCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG64 capacity = destination != nullptr ? destinationBytes / sizeof(WCHAR) : 0;
    ULONG64 out = 0;
    ULONG64 stored = 0;
    ULONG replacements = 0;

    auto put = [&](WCHAR unit) {
        if (out < capacity) {
            StoreUnit(destination, out, unit);
            stored = out + 1;
        }
        ++out;
    };
    auto putPair = [&](WCHAR high, WCHAR low) {
        if (out + 1 < capacity) {
            StoreUnit(destination, out, high);
            StoreUnit(destination, out + 1, low);
            stored = out + 2;
        }
        out += 2;
    };

    // The pending sequence: continuation bytes still due, the bits gathered,
    // and the range the next continuation must fall in. Narrowing the range
    // after E0, ED, F0 and F4 refuses over-long forms, surrogates and values
    // above U+10FFFF at the first byte that shows them.
    ULONG due = 0;
    ULONG value = 0;
    UCHAR lower = 0x80;
    UCHAR upper = 0xBF;

    for (ULONG i = 0; i < sourceBytes; ++i) {
        // Paths and command lines are mostly ASCII: eight bytes with no high
        // bit and no zero widen at once, where they all fit.
        // Past the capacity (a size pass) they are only counted.
        if (due == 0) {
            while (sourceBytes - i >= 8) {
                const bool fits = out + 8 <= capacity;
                if (!fits && out < capacity) {
                    break;
                }
                ULONG64 eight;
                memcpy(&eight, source + i, sizeof(eight));
                constexpr ULONG64 kLows = 0x0101010101010101ull;
                constexpr ULONG64 kHighs = 0x8080808080808080ull;
                if (((eight | ((eight - kLows) & ~eight)) & kHighs) != 0) {
                    break;
                }
                if (fits) {
                    for (ULONG k = 0; k < 8; ++k) {
                        StoreUnit(destination, out + k, static_cast<WCHAR>(source[i + k]));
                    }
                    stored = out + 8;
                }
                out += 8;
                i += 8;
            }
            if (i >= sourceBytes) {
                break;
            }
        }
        const UCHAR b = source[i];

        if (due != 0) {
            if (b >= lower && b <= upper) {
                value = (value << 6) | (b & 0x3F);
                lower = 0x80;
                upper = 0xBF;
                if (--due == 0) {
                    if (value <= 0xFFFF) {
                        put(static_cast<WCHAR>(value));
                    } else {
                        const ULONG v = value - 0x10000;
                        putPair(static_cast<WCHAR>(0xD800 | (v >> 10)), static_cast<WCHAR>(0xDC00 | (v & 0x3FF)));
                    }
                }
                continue;
            }
            // The sequence ends before this byte, which starts afresh below.
            if (!replace) {
                return STATUS_UNSUCCESSFUL;
            }
            put(QV_UNICODE_REPLACEMENT_CHARACTER);
            ++replacements;
            due = 0;
            lower = 0x80;
            upper = 0xBF;
        }

        if (b == 0) {
            put(0);
            if (stopAtNul) {
                result->UnitsBeforeNul = out - 1;
                result->MetNul = true;
                break;
            }
        } else if (b < 0x80) {
            put(b);
        } else if (b >= 0xC2 && b <= 0xDF) {
            due = 1;
            value = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            due = 2;
            value = b & 0x0F;
            lower = b == 0xE0 ? 0xA0 : 0x80; // below: over-long
            upper = b == 0xED ? 0x9F : 0xBF; // above: surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            due = 3;
            value = b & 0x07;
            lower = b == 0xF0 ? 0x90 : 0x80; // below: over-long
            upper = b == 0xF4 ? 0x8F : 0xBF; // above: beyond U+10FFFF
        } else {
            // A continuation byte outside a sequence, or a byte that never
            // leads a valid one (C0, C1, F5-FF).
            if (!replace) {
                return STATUS_UNSUCCESSFUL;
            }
            put(QV_UNICODE_REPLACEMENT_CHARACTER);
            ++replacements;
        }
    }

    if (due != 0) {
        // Cut off by the end of the source.
        if (!replace) {
            return STATUS_UNSUCCESSFUL;
        }
        put(QV_UNICODE_REPLACEMENT_CHARACTER);
        ++replacements;
    }
    if (!result->MetNul) {
        result->UnitsBeforeNul = out;
    }
    result->Units = out;
    result->Stored = stored;
    result->Replacements = replacements;
    return STATUS_SUCCESS;
}

// The checks and the reporting shared by the caller-buffer decoders.
NTSTATUS DecodeIntoCallerBuffer(PWSTR destination, ULONG destinationBytes, PULONG resultBytes, PCSTR source,
                                ULONG sourceBytes, bool replace, bool stopAtNul, BOOLEAN *replaced)
{
    if (destination == nullptr && resultBytes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (source == nullptr) {
        return STATUS_INVALID_PARAMETER_4;
    }
    if ((destinationBytes & 1) != 0) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (sourceBytes == 0) {
        if (resultBytes != nullptr) {
            *resultBytes = 0;
        }
        if (destination != nullptr && destinationBytes >= sizeof(WCHAR)) {
            StoreUnit(destination, 0, 0);
        }
        return STATUS_SUCCESS;
    }

    DecodeResult r;
    NTSTATUS status = DecodeUtf8(destination, destinationBytes, reinterpret_cast<const UCHAR *>(source), sourceBytes,
                                 replace, stopAtNul, &r);
    if (replaced != nullptr && r.Replacements != 0) {
        *replaced = TRUE;
    }
    if (!NT_SUCCESS(status)) {
        if (resultBytes != nullptr) {
            *resultBytes = static_cast<ULONG>(r.Stored * sizeof(WCHAR));
        }
        return status;
    }
    const ULONG64 needed = r.Units * sizeof(WCHAR);
    if (needed > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (destination != nullptr && needed > destinationBytes) {
        // The prefix that fit stays; the count tells its size.
        if (resultBytes != nullptr) {
            *resultBytes = static_cast<ULONG>(r.Stored * sizeof(WCHAR));
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (resultBytes != nullptr) {
        *resultBytes = static_cast<ULONG>(needed);
    }
    if (destination != nullptr && needed < destinationBytes) {
        StoreUnit(destination, r.Units, 0);
    }
    return STATUS_SUCCESS;
}

// ---- Encoder core ----------------------------------------------------------

// Strict UTF-16 to UTF-8 over Units code units. With a destination, a
// character that does not fit fails with 0xC0000023 and leaves the bytes
// before it; *Written is the bytes written (or needed, without destination).
NTSTATUS EncodeUtf8(PSTR destination, ULONG destinationBytes, PCWSTR source, ULONG units, ULONG64 *written)
{
    ULONG64 out = 0;
    for (ULONG i = 0; i < units; ++i) {
        ULONG cp = LoadUnit(source, i);
        ULONG n;
        if (cp < 0x80) {
            n = 1;
        } else if (cp < 0x800) {
            n = 2;
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units) {
                *written = out;
                return STATUS_UNSUCCESSFUL;
            }
            const ULONG low = LoadUnit(source, i + 1);
            if (low < 0xDC00 || low > 0xDFFF) {
                *written = out;
                return STATUS_UNSUCCESSFUL;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
            n = 4;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            *written = out;
            return STATUS_UNSUCCESSFUL;
        } else {
            n = 3;
        }

        if (destination != nullptr) {
            if (out + n > destinationBytes) {
                *written = out;
                return STATUS_BUFFER_TOO_SMALL;
            }
            auto *p = reinterpret_cast<UCHAR *>(destination) + out;
            switch (n) {
            case 1:
                p[0] = static_cast<UCHAR>(cp);
                break;
            case 2:
                p[0] = static_cast<UCHAR>(0xC0 | (cp >> 6));
                p[1] = static_cast<UCHAR>(0x80 | (cp & 0x3F));
                break;
            case 3:
                p[0] = static_cast<UCHAR>(0xE0 | (cp >> 12));
                p[1] = static_cast<UCHAR>(0x80 | ((cp >> 6) & 0x3F));
                p[2] = static_cast<UCHAR>(0x80 | (cp & 0x3F));
                break;
            default:
                p[0] = static_cast<UCHAR>(0xF0 | (cp >> 18));
                p[1] = static_cast<UCHAR>(0x80 | ((cp >> 12) & 0x3F));
                p[2] = static_cast<UCHAR>(0x80 | ((cp >> 6) & 0x3F));
                p[3] = static_cast<UCHAR>(0x80 | (cp & 0x3F));
                break;
            }
        }
        out += n;
    }
    *written = out;
    return STATUS_SUCCESS;
}

NTSTATUS EncodeIntoCallerBuffer(PSTR destination, ULONG destinationBytes, PULONG resultBytes, PCWSTR source,
                                ULONG sourceBytes)
{
    ULONG64 written = 0;
    NTSTATUS status = EncodeUtf8(destination, destinationBytes, source, sourceBytes / sizeof(WCHAR), &written);
    if (written > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (resultBytes != nullptr) {
        *resultBytes = static_cast<ULONG>(written);
    }
    if (NT_SUCCESS(status) && destination != nullptr && written < destinationBytes) {
        destination[written] = '\0';
    }
    return status;
}

NTSTATUS Widen(PUNICODE_STRING destination, const UCHAR *text, ULONG count, BOOLEAN allocate)
{
    if (count > 32765) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (text == nullptr && count != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG needed = count * sizeof(WCHAR) + sizeof(WCHAR);
    if (allocate) {
        auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, QV_TAG_WIDENED));
        if (buffer == nullptr) {
            *destination = {};
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        destination->Buffer = buffer;
        destination->MaximumLength = static_cast<USHORT>(needed);
    } else if (destination->MaximumLength < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Zero extension: a byte is a code point of U+0000..U+00FF, never a
    // sign-extended U+FF80..U+FFFF.
    for (ULONG i = 0; i < count; ++i) {
        StoreUnit(destination->Buffer, i, static_cast<WCHAR>(text[i]));
    }
    StoreUnit(destination->Buffer, count, 0);
    destination->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS Utf8ToUnicodeStringSized(PUNICODE_STRING Destination, PCSTR Text, ULONG Length, const DecodeResult &size);

} // namespace

// ---- UTF-8 to UTF-16 ---------------------------------------------------------

NTSTATUS RtlUTF8ToUnicodeN(PWSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCSTR Source,
                           ULONG SourceBytes)
{
    return DecodeIntoCallerBuffer(Destination, DestinationBytes, ResultBytes, Source, SourceBytes, false, false,
                                  nullptr);
}

NTSTATUS RtlUTF8ToUnicodeNReplace(PWSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCSTR Source,
                                  ULONG SourceBytes, BOOLEAN *Replaced)
{
    return DecodeIntoCallerBuffer(Destination, DestinationBytes, ResultBytes, Source, SourceBytes, true, false,
                                  Replaced);
}

NTSTATUS RtlMultiByteToUnicodeN(PWSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCSTR Source,
                                ULONG SourceBytes)
{
    return DecodeIntoCallerBuffer(Destination, DestinationBytes, ResultBytes, Source, SourceBytes, false, true,
                                  nullptr);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    const ULONG length = SourceString->Length;
    if (length > 32766) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (SourceString->Buffer == nullptr && length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG needed = length * sizeof(WCHAR) + sizeof(WCHAR);
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, QV_TAG_STRING));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(needed);
    } else if (DestinationString->MaximumLength < needed) {
        return STATUS_BUFFER_OVERFLOW;
    }

    DecodeResult r{};
    NTSTATUS status = STATUS_SUCCESS;
    if (length != 0) {
        status = DecodeUtf8(DestinationString->Buffer, DestinationString->MaximumLength,
                            reinterpret_cast<const UCHAR *>(SourceString->Buffer), length, false, true, &r);
    }
    if (!NT_SUCCESS(status)) {
        if (AllocateDestinationString) {
            ExFreePoolWithTag(DestinationString->Buffer, QV_TAG_STRING);
            *DestinationString = {};
        }
        return status;
    }
    // Every byte yields at most one unit, so the text and its terminator fit.
    DestinationString->Length = static_cast<USHORT>(r.UnitsBeforeNul * sizeof(WCHAR));
    StoreUnit(DestinationString->Buffer, r.UnitsBeforeNul, 0);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUTF8StringToUnicodeString(PUNICODE_STRING Destination, PCSTR Text, ULONG Length)
{
    if (Length == 0) {
        auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, sizeof(WCHAR), QV_TAG_STRING));
        if (buffer == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer for unicode string, buffer size: %d",
                     static_cast<int>(sizeof(WCHAR)));
            return STATUS_NO_MEMORY;
        }
        StoreUnit(buffer, 0, 0);
        *Destination = {0, sizeof(WCHAR), buffer};
        return STATUS_SUCCESS;
    }
    if (Text == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting UTF16 bytes count: %!STATUS!", STATUS_INVALID_PARAMETER_4);
        return STATUS_INVALID_PARAMETER_4;
    }

    DecodeResult size;
    NTSTATUS status = DecodeUtf8(nullptr, 0, reinterpret_cast<const UCHAR *>(Text), Length, false, true, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting UTF16 bytes count: %!STATUS!", status);
        return status;
    }
    return Utf8ToUnicodeStringSized(Destination, Text, Length, size);
}

namespace {

// RtlUTF8StringToUnicodeString past its size pass, whose result is given.
NTSTATUS Utf8ToUnicodeStringSized(PUNICODE_STRING Destination, PCSTR Text, ULONG Length, const DecodeResult &size)
{
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG64 sizeBytes = size.Units * sizeof(WCHAR);
    if (sizeBytes > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size too big to fit in USHORT: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (!size.MetNul && sizeBytes > 0xFFFD) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add space for NULL terminator: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }

    const ULONG textBytes = static_cast<ULONG>(size.UnitsBeforeNul * sizeof(WCHAR));
    const ULONG bufferBytes = textBytes + sizeof(WCHAR);
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bufferBytes, QV_TAG_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer for unicode string, buffer size: %d",
                 static_cast<int>(bufferBytes));
        return STATUS_NO_MEMORY;
    }
    DecodeResult filled;
    status = DecodeUtf8(buffer, bufferBytes, reinterpret_cast<const UCHAR *>(Text), Length, false, true, &filled);
    if (NT_SUCCESS(status) && filled.Units * sizeof(WCHAR) > bufferBytes) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting C string to UTF-16: %!STATUS!", status);
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return status;
    }
    StoreUnit(buffer, filled.UnitsBeforeNul, 0);
    *Destination = {static_cast<USHORT>(textBytes), static_cast<USHORT>(bufferBytes), buffer};
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ConvertUTF8ToUnicodeString(PUNICODE_STRING *Result, PCSTR Text, ULONG Length)
{
    ULONG size = 0;
    NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, Text, Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting unicodeLength: %!STATUS!", status);
        return status;
    }
    if (size >= 0xFFFFFFFEu) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add space for UNICODE_NULL: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (size + sizeof(WCHAR) > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't convert unicodeLength to USHORT: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    PUNICODE_STRING string = AllocateUnicodeString(static_cast<USHORT>((size + sizeof(WCHAR)) / sizeof(WCHAR)),
                                                   PagedPool);
    if (string == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    status = RtlUTF8ToUnicodeN(string->Buffer, string->MaximumLength, &written, Text, Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error when doing RtlUTF8->Unicode conversion: %!STATUS!", status);
        FreeUnicodeString(string);
        return status;
    }
    string->Length = static_cast<USHORT>(written);
    StoreUnit(string->Buffer, written / sizeof(WCHAR), 0);
    *Result = string;
    return STATUS_SUCCESS;
}

NTSTATUS Utf8ToUnicodeStringBuffer(PUNICODE_STRING Destination, PCSTR Text, ULONG Length)
{
    *Destination = {};
    ULONG size = 0;
    NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, Text, Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting unicodeLength: %!STATUS!", status);
        return status;
    }
    const ULONG64 bufferBytes = ULONG64{size} + sizeof(WCHAR);
    if (bufferBytes > 0xFFFF) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer size too big to fit in USHORT: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bufferBytes, QV_TAG_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer for unicode string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    status = RtlUTF8ToUnicodeN(buffer, static_cast<ULONG>(bufferBytes), &written, Text, Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting UTF8 to Unicode: %!STATUS!", status);
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return status;
    }
    StoreUnit(buffer, written / sizeof(WCHAR), 0);
    *Destination = {static_cast<USHORT>(written), static_cast<USHORT>(bufferBytes), buffer};
    return STATUS_SUCCESS;
}

NTSTATUS Utf8ToUnicodeStringOrHex(PUNICODE_STRING Destination, const void *Bytes, ULONG Length)
{
    // Malformed text is an expected input here (paths, command lines and
    // names from the kernel), so it is told apart before the converter, which
    // logs every refusal as an error.
    DecodeResult probe;
    const bool malformed = Bytes != nullptr && Length != 0 &&
                           DecodeUtf8(nullptr, 0, static_cast<const UCHAR *>(Bytes), Length, false, true, &probe) ==
                               STATUS_UNSUCCESSFUL;
    if (!malformed) {
        // The probe was the conversion's size pass.
        const NTSTATUS status = Bytes != nullptr && Length != 0
                                    ? Utf8ToUnicodeStringSized(Destination, static_cast<PCSTR>(Bytes), Length, probe)
                                    : RtlUTF8StringToUnicodeString(Destination, static_cast<PCSTR>(Bytes), Length);
        if (status != STATUS_UNSUCCESSFUL) {
            return status;
        }
    }
    if (Length > 0x3FFF) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG bufferBytes = 4 * Length + sizeof(WCHAR);
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bufferBytes, QV_TAG_STRING));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WriteUpperHex(buffer, static_cast<const UCHAR *>(Bytes), Length);
    *Destination = {static_cast<USHORT>(4 * Length), static_cast<USHORT>(bufferBytes), buffer};
    return STATUS_SUCCESS;
}

NTSTATUS Utf8ToUnicodeBufferOrHex(PSIZED_BUFFER Result, const void *Bytes, ULONG Length, BOOLEAN *IsHex)
{
    ULONG size = 0;
    NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, static_cast<PCSTR>(Bytes), Length);
    if (status == STATUS_UNSUCCESSFUL) {
        if (IsHex != nullptr) {
            *IsHex = TRUE;
        }
        // 4 bytes per input byte plus the terminator must fit the 32-bit size.
        if (Length > (0xFFFFFFFFu - sizeof(WCHAR)) / 4) {
            return STATUS_INTEGER_OVERFLOW;
        }
        const ULONG bufferBytes = 4 * Length + sizeof(WCHAR);
        auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bufferBytes, QV_TAG_STRING));
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        WriteUpperHex(buffer, static_cast<const UCHAR *>(Bytes), Length);
        Result->Size = bufferBytes;
        Result->Data = reinterpret_cast<PUCHAR>(buffer);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    status = RtlUTF8ToUnicodeN(buffer, size, &written, static_cast<PCSTR>(Bytes), Length);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return status;
    }
    Result->Size = written;
    Result->Data = reinterpret_cast<PUCHAR>(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS Utf8ToUnicodeBufferReplacingInvalid(PSIZED_BUFFER Result, const void *Bytes, ULONG Length,
                                             BOOLEAN *Replaced)
{
    if (Replaced != nullptr) {
        *Replaced = FALSE;
    }
    ULONG size = 0;
    BOOLEAN needsReplacement = FALSE;
    NTSTATUS status =
        RtlUTF8ToUnicodeNReplace(nullptr, 0, &size, static_cast<PCSTR>(Bytes), Length, &needsReplacement);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "initial invalid UTF8 unicode conversion failed %!STATUS!", status);
        return status;
    }
    if (!needsReplacement) {
        return STATUS_SUCCESS;
    }
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_STRING));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate string buffer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    BOOLEAN replaced = FALSE;
    status = RtlUTF8ToUnicodeNReplace(buffer, size, &written, static_cast<PCSTR>(Bytes), Length, &replaced);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "invalid UTF8 unicode conversion failed %!STATUS!", status);
        ExFreePoolWithTag(buffer, QV_TAG_STRING);
        return status;
    }
    Result->Size = written;
    Result->Data = reinterpret_cast<PUCHAR>(buffer);
    if (Replaced != nullptr) {
        *Replaced = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WidenAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                        BOOLEAN AllocateDestinationString)
{
    return Widen(DestinationString, reinterpret_cast<const UCHAR *>(SourceString->Buffer), SourceString->Length,
                 AllocateDestinationString);
}

NTSTATUS WidenSizedTextToUnicodeString(PUNICODE_STRING DestinationString, const SIZED_BUFFER *SourceText,
                                       BOOLEAN AllocateDestinationString)
{
    return Widen(DestinationString, SourceText->Data, SourceText->Size, AllocateDestinationString);
}

// ---- UTF-16 to UTF-8 ---------------------------------------------------------

NTSTATUS RtlUnicodeToUTF8N(PSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCWSTR Source,
                           ULONG SourceBytes)
{
    if (ResultBytes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Source == nullptr) {
        return STATUS_INVALID_PARAMETER_4;
    }
    if ((SourceBytes & 1) != 0) {
        return STATUS_INVALID_PARAMETER_5;
    }
    return EncodeIntoCallerBuffer(Destination, DestinationBytes, ResultBytes, Source, SourceBytes);
}

NTSTATUS RtlUnicodeToUTF8Buffer(PSTR Destination, ULONG DestinationBytes, PULONG ResultBytes, PCWSTR Source,
                                ULONG SourceBytes)
{
    if (Destination == nullptr && ResultBytes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Source == nullptr) {
        SourceBytes = 0;
    } else if ((SourceBytes & 1) != 0) {
        return STATUS_INVALID_PARAMETER_5;
    }
    return EncodeIntoCallerBuffer(Destination, DestinationBytes, ResultBytes, Source, SourceBytes);
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    const ULONG units = SourceString->Buffer != nullptr ? SourceString->Length / sizeof(WCHAR) : 0;
    ULONG capacity = units;
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, units + 1, QV_TAG_STRING));
        if (buffer == nullptr) {
            *DestinationString = {};
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(units + 1);
    } else if (DestinationString->MaximumLength == 0) {
        DestinationString->Length = 0;
        return STATUS_BUFFER_OVERFLOW;
    } else if (units >= DestinationString->MaximumLength) {
        capacity = DestinationString->MaximumLength - 1u;
    }

    ULONG64 written = 0;
    NTSTATUS status = EncodeUtf8(DestinationString->Buffer, capacity, SourceString->Buffer, units, &written);
    if (!NT_SUCCESS(status)) {
        if (AllocateDestinationString) {
            ExFreePoolWithTag(DestinationString->Buffer, QV_TAG_STRING);
            *DestinationString = {};
        } else {
            // Only the bytes actually written count as text.
            DestinationString->Length = static_cast<USHORT>(written);
            DestinationString->Buffer[written] = '\0';
        }
        return status;
    }
    DestinationString->Length = static_cast<USHORT>(written);
    DestinationString->Buffer[written] = '\0';
    return STATUS_SUCCESS;
}

NTSTATUS UnicodeStringToUTF8String(PSTR *Result, PULONG Length, PCUNICODE_STRING Source)
{
    ULONG size = 0;
    NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &size, Source->Buffer, Source->Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error getting buffer length: %!STATUS!", status);
        return status;
    }
    if (size == 0xFFFFFFFFu) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't add space for ANSI_NULL: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *buffer = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, size + 1, QV_TAG_UTF8_TEMP));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate buffer for utf-8 string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    status = RtlUnicodeToUTF8N(buffer, size + 1, &written, Source->Buffer, Source->Length);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting UTF8 to Unicode: %!STATUS!", status);
        ExFreePoolWithTag(buffer, QV_TAG_UTF8_TEMP);
        return status;
    }
    buffer[written] = '\0';
    *Result = buffer;
    if (Length != nullptr) {
        *Length = written;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UnicodeStringToUtf8Buffer(PSTR Destination, ULONG DestinationBytes, PULONG Count, PCUNICODE_STRING Source)
{
    if (Count != nullptr) {
        *Count = 0;
    }
    const ULONG units = Source->Buffer != nullptr ? Source->Length / sizeof(WCHAR) : 0;
    PSTR utf8 = nullptr;
    ULONG64 utf8Bytes = 0;
    if (units != 0) {
        // 2 x Length bytes hold the UTF-8 of any UTF-16 text.
        const ULONG scratchBytes = 2u * Source->Length;
        utf8 = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, scratchBytes, QV_TAG_INLINE_STRING));
        if (utf8 == nullptr) {
            return STATUS_NO_MEMORY;
        }
        NTSTATUS status = EncodeUtf8(utf8, scratchBytes, Source->Buffer, units, &utf8Bytes);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(utf8, QV_TAG_INLINE_STRING);
            return status;
        }
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (DestinationBytes == 0) {
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        // The last byte of the capacity is kept for the terminator.
        const ULONG limit = DestinationBytes - 1;
        ULONG written = 0;
        for (ULONG64 i = 0; i < utf8Bytes; ++i) {
            if (written >= limit) {
                status = STATUS_BUFFER_OVERFLOW;
                break;
            }
            const char c = utf8[i];
            const char escape = c == '\n' ? 'n' : c == '\r' ? 'r' : c == ',' ? ',' : '\0';
            if (escape != '\0') {
                if (limit - written < 2) {
                    status = STATUS_BUFFER_OVERFLOW;
                    break;
                }
                Destination[written++] = '\\';
                Destination[written++] = escape;
            } else {
                Destination[written++] = c;
            }
            if (Count != nullptr) {
                *Count = written;
            }
        }
        if (NT_SUCCESS(status)) {
            Destination[written] = '\0';
        }
    }
    if (utf8 != nullptr) {
        ExFreePoolWithTag(utf8, QV_TAG_INLINE_STRING);
    }
    return status;
}
