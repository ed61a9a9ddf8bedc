// Protobuf wire primitives over caller buffers.

#include "core/wire/protobuf.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/utf.h"

namespace {

// Position of the highest set bit plus one; 0 for 0.
ULONG SignificantBits(UCHAR byte)
{
    return byte == 0 ? 0 : 32 - static_cast<ULONG>(__builtin_clz(byte));
}

// LEB128 of at most maxBytes bytes whose value has at most valueBits bits.
// A continuation byte in the last allowed position, or a last byte with more
// significant bits than fit, is malformed.
NTSTATUS ReadVarint(const UCHAR *data, ULONG length, ULONG maxBytes, ULONG valueBits, ULONG64 *value,
                    ULONG *consumed)
{
    ULONG64 result = 0;
    for (ULONG i = 0;; ++i) {
        // A byte beyond the widest encoding follows a continuation byte.
        if (i >= maxBytes) {
            return STATUS_PB_MALFORMED;
        }
        if (i >= length) {
            return STATUS_BUFFER_OVERFLOW;
        }
        const UCHAR byte = data[i];
        const ULONG shift = 7 * i;
        if ((byte & 0x80) != 0) {
            result |= static_cast<ULONG64>(byte & 0x7F) << shift;
            continue;
        }
        if (byte != 0 && SignificantBits(byte) + shift > valueBits) {
            return STATUS_PB_MALFORMED;
        }
        if (byte != 0) {
            result |= static_cast<ULONG64>(byte) << shift;
        }
        *value = result;
        *consumed = i + 1;
        return STATUS_SUCCESS;
    }
}

// The common tail of every writer: the size is known; write only when it fits.
inline NTSTATUS CheckRoom(ULONG64 size, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    if (size > 0xFFFFFFFFull) {
        *written = 0xFFFFFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    *written = static_cast<ULONG>(size);
    if (buffer != nullptr && capacity < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

inline ULONG EncodeVarint(ULONG64 value, UCHAR *out) { return PbEncodeVarint(value, out); }

// ASCII checks and conversions. Nearly all text on the wire is ASCII, so
// the common lengths (paths, command lines) go by blocks: 32 units under
// AVX2 where the CPU has it (chosen at run time, the build targets any
// x86-64), 16 or 8 under SSE2, and a last block overlapping the one before
// instead of a unit-by-unit tail. The scalar forms are the reference the
// block forms must match.

// Four units into four bytes through a 64-bit word; false when one is not ASCII.
inline bool NarrowAscii4(PCWSTR text, UCHAR *out)
{
    ULONG64 word;
    memcpy(&word, text, sizeof(word));
    if ((word & 0xFF80FF80FF80FF80ull) != 0) {
        return false;
    }
    // The units' low bytes sit at 0, 2, 4 and 6.
    word |= word >> 8;
    const auto bytes = static_cast<ULONG>((word & 0xFFFF) | ((word >> 16) & 0xFFFF0000));
    memcpy(out, &bytes, sizeof(bytes));
    return true;
}

} // namespace

namespace pb_ascii {

bool IsAsciiUtf16Scalar(PCWSTR text, ULONG units)
{
    WCHAR any = 0;
    for (ULONG i = 0; i < units; ++i) {
        any |= text[i];
    }
    return any < 0x80;
}

bool IsAsciiUtf8Scalar(const UCHAR *text, ULONG bytes)
{
    UCHAR any = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        any |= text[i];
    }
    return any < 0x80;
}

bool NarrowAsciiScalar(PCWSTR text, ULONG units, UCHAR *out)
{
    // Four units to a 64-bit word, the last word overlapping the one before.
    if (units >= 4) {
        ULONG i = 0;
        for (; i + 4 <= units; i += 4) {
            if (!NarrowAscii4(text + i, out + i)) {
                return false;
            }
        }
        return i == units || NarrowAscii4(text + units - 4, out + units - 4);
    }
    for (ULONG i = 0; i < units; ++i) {
        if (text[i] >= 0x80) {
            return false;
        }
        out[i] = static_cast<UCHAR>(text[i]);
    }
    return true;
}

void WidenAsciiScalar(const UCHAR *text, ULONG bytes, PWSTR out)
{
    for (ULONG i = 0; i < bytes; ++i) {
        out[i] = text[i];
    }
}

#if defined(__SSE2__)

namespace {

[[gnu::always_inline]] inline bool NoUnitAboveAscii(__m128i any)
{
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, high), _mm_setzero_si128())) == 0xFFFF;
}

[[gnu::always_inline]] inline __m128i LoadUnits(PCWSTR text) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(text)); }

// Fewer than eight units: a word of four and the overlapping last four, or unit by unit.
[[gnu::always_inline]] inline bool NarrowAsciiShort(PCWSTR text, ULONG units, UCHAR *out)
{
    if (units >= 4) {
        return NarrowAscii4(text, out) && NarrowAscii4(text + units - 4, out + units - 4);
    }
    for (ULONG i = 0; i < units; ++i) {
        if (text[i] >= 0x80) {
            return false;
        }
        out[i] = static_cast<UCHAR>(text[i]);
    }
    return true;
}

// The blocks are narrowed unchecked and their units gathered into one test
// at the end: a false answer leaves the output partly written either way.
// Units above 0x7F pack to any byte; only the test tells them apart.
[[gnu::always_inline]] inline bool NarrowAsciiBlocks16(PCWSTR text, ULONG units, UCHAR *out)
{
    if (units < 8) {
        return NarrowAsciiShort(text, units, out);
    }
    __m128i any = _mm_setzero_si128();
    ULONG i = 0;
    for (; i + 16 <= units; i += 16) {
        const __m128i a = LoadUnits(text + i);
        const __m128i b = LoadUnits(text + i + 8);
        any = _mm_or_si128(any, _mm_or_si128(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
    }
    if (units - i > 8) {
        const __m128i a = LoadUnits(text + i);
        any = _mm_or_si128(any, a);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, a));
    }
    if (i != units) {
        const __m128i a = LoadUnits(text + units - 8);
        any = _mm_or_si128(any, a);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + units - 8), _mm_packus_epi16(a, a));
    }
    return NoUnitAboveAscii(any);
}

} // namespace

bool IsAsciiUtf16Sse2(PCWSTR text, ULONG units)
{
    if (units < 8) {
        return IsAsciiUtf16Scalar(text, units);
    }
    __m128i any = _mm_setzero_si128();
    ULONG i = 0;
    for (; i + 8 <= units; i += 8) {
        any = _mm_or_si128(any, LoadUnits(text + i));
    }
    if (i != units) {
        any = _mm_or_si128(any, LoadUnits(text + units - 8));
    }
    return NoUnitAboveAscii(any);
}

bool IsAsciiUtf8Sse2(const UCHAR *text, ULONG bytes)
{
    if (bytes < 16) {
        if (bytes >= 8) {
            // Two overlapping words.
            ULONG64 a;
            ULONG64 b;
            memcpy(&a, text, sizeof(a));
            memcpy(&b, text + bytes - 8, sizeof(b));
            return ((a | b) & 0x8080808080808080ull) == 0;
        }
        return IsAsciiUtf8Scalar(text, bytes);
    }
    __m128i any = _mm_setzero_si128();
    ULONG i = 0;
    for (; i + 16 <= bytes; i += 16) {
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i)));
    }
    if (i != bytes) {
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + bytes - 16)));
    }
    return _mm_movemask_epi8(any) == 0;
}

bool NarrowAsciiSse2(PCWSTR text, ULONG units, UCHAR *out) { return NarrowAsciiBlocks16(text, units, out); }

void WidenAsciiSse2(const UCHAR *text, ULONG bytes, PWSTR out)
{
    if (bytes < 16) {
        WidenAsciiScalar(text, bytes, out);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    auto widen16 = [&](ULONG at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at + 8), _mm_unpackhi_epi8(v, zero));
    };
    ULONG i = 0;
    for (; i + 16 <= bytes; i += 16) {
        widen16(i);
    }
    if (i != bytes) {
        widen16(bytes - 16);
    }
}

#endif

#if defined(__x86_64__)

namespace {

[[gnu::target("avx2")]] inline __m256i LoadUnits32(PCWSTR text)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
}

[[gnu::target("avx2")]] inline bool NoUnitAboveAscii32(__m256i any)
{
    return _mm256_testz_si256(any, _mm256_set1_epi16(static_cast<short>(0xFF80))) != 0;
}

// 32 units packed into 32 bytes; gives the units for the ASCII test.
[[gnu::target("avx2")]] inline __m256i Narrow32(PCWSTR text, UCHAR *out)
{
    const __m256i a = LoadUnits32(text);
    const __m256i b = LoadUnits32(text + 16);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), packed);
    return _mm256_or_si256(a, b);
}

[[gnu::target("avx2")]] inline void Widen16(const UCHAR *text, PWSTR out)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_cvtepu8_epi16(v));
}

} // namespace

[[gnu::target("avx2")]] bool IsAsciiUtf16Avx2(PCWSTR text, ULONG units)
{
    if (units < 16) {
        return IsAsciiUtf16Sse2(text, units);
    }
    __m256i any = _mm256_setzero_si256();
    ULONG i = 0;
    for (; i + 16 <= units; i += 16) {
        any = _mm256_or_si256(any, LoadUnits32(text + i));
    }
    if (i != units) {
        any = _mm256_or_si256(any, LoadUnits32(text + units - 16));
    }
    return NoUnitAboveAscii32(any);
}

[[gnu::target("avx2")]] bool IsAsciiUtf8Avx2(const UCHAR *text, ULONG bytes)
{
    if (bytes < 32) {
        return IsAsciiUtf8Sse2(text, bytes);
    }
    __m256i any = _mm256_setzero_si256();
    ULONG i = 0;
    for (; i + 32 <= bytes; i += 32) {
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + i)));
    }
    if (i != bytes) {
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + bytes - 32)));
    }
    return _mm256_movemask_epi8(any) == 0;
}

// As the SSE2 form, 32 units a block. The pack works within each 128-bit
// lane, so the quarters are put back in order before the store.
[[gnu::target("avx2")]] bool NarrowAsciiAvx2(PCWSTR text, ULONG units, UCHAR *out)
{
    if (units < 32) {
        return NarrowAsciiBlocks16(text, units, out);
    }
    __m256i any = _mm256_setzero_si256();
    ULONG i = 0;
    for (; i + 32 <= units; i += 32) {
        any = _mm256_or_si256(any, Narrow32(text + i, out + i));
    }
    if (i != units) {
        any = _mm256_or_si256(any, Narrow32(text + units - 32, out + units - 32));
    }
    return NoUnitAboveAscii32(any);
}

[[gnu::target("avx2")]] void WidenAsciiAvx2(const UCHAR *text, ULONG bytes, PWSTR out)
{
    if (bytes < 16) {
        WidenAsciiScalar(text, bytes, out);
        return;
    }
    ULONG i = 0;
    for (; i + 16 <= bytes; i += 16) {
        Widen16(text + i, out + i);
    }
    if (i != bytes) {
        Widen16(text + bytes - 16, out + bytes - 16);
    }
}

bool HasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

#endif

} // namespace pb_ascii

namespace {

#if defined(__x86_64__)
// Asked once; the block forms above are picked by it.
const bool g_HasAvx2 = pb_ascii::HasAvx2();
#endif

bool IsAsciiUtf16(PCWSTR text, ULONG units)
{
#if defined(__x86_64__)
    if (g_HasAvx2) {
        return pb_ascii::IsAsciiUtf16Avx2(text, units);
    }
#endif
#if defined(__SSE2__)
    return pb_ascii::IsAsciiUtf16Sse2(text, units);
#else
    return pb_ascii::IsAsciiUtf16Scalar(text, units);
#endif
}

bool IsAsciiUtf8(const UCHAR *text, ULONG bytes)
{
#if defined(__x86_64__)
    if (g_HasAvx2) {
        return pb_ascii::IsAsciiUtf8Avx2(text, bytes);
    }
#endif
#if defined(__SSE2__)
    return pb_ascii::IsAsciiUtf8Sse2(text, bytes);
#else
    return pb_ascii::IsAsciiUtf8Scalar(text, bytes);
#endif
}

// ASCII UTF-16 into bytes; false at a unit above 0x7F (the output is then
// partly written, never beyond units bytes).
bool NarrowAscii(PCWSTR text, ULONG units, UCHAR *out)
{
#if defined(__x86_64__)
    if (g_HasAvx2) {
        return pb_ascii::NarrowAsciiAvx2(text, units, out);
    }
#endif
#if defined(__SSE2__)
    return pb_ascii::NarrowAsciiSse2(text, units, out);
#else
    return pb_ascii::NarrowAsciiScalar(text, units, out);
#endif
}

// ASCII bytes into UTF-16 units.
void WidenAscii(const UCHAR *text, ULONG bytes, PWSTR out)
{
#if defined(__x86_64__)
    if (g_HasAvx2) {
        pb_ascii::WidenAsciiAvx2(text, bytes, out);
        return;
    }
#endif
#if defined(__SSE2__)
    pb_ascii::WidenAsciiSse2(text, bytes, out);
#else
    pb_ascii::WidenAsciiScalar(text, bytes, out);
#endif
}

// The length prefix and where the body starts; the body must lie inside the input.
NTSTATUS ReadLengthPrefix(const UCHAR *data, ULONG length, ULONG *bodyLength, ULONG *prefix)
{
    ULONG size = 0;
    ULONG used = 0;
    const NTSTATUS status = ReadVarint32(data, length, &size, &used);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (static_cast<ULONG64>(used) + size > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (length - used < size) {
        return STATUS_BUFFER_OVERFLOW;
    }
    *bodyLength = size;
    *prefix = used;
    return STATUS_SUCCESS;
}

// UTF-16 size of a UTF-8 body (strict); ascii, when given, tells whether
// the body is ASCII.
NTSTATUS Utf16SizeOf(const UCHAR *text, ULONG bytes, ULONG *utf16Bytes, bool *ascii = nullptr)
{
    if (bytes > 0x7FFFFFFF) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (IsAsciiUtf8(text, bytes)) {
        *utf16Bytes = bytes * 2;
        if (ascii != nullptr) {
            *ascii = true;
        }
        return STATUS_SUCCESS;
    }
    if (ascii != nullptr) {
        *ascii = false;
    }
    ULONG size = 0;
    const NTSTATUS status = RtlUTF8ToUnicodeN(nullptr, 0, &size, reinterpret_cast<PCSTR>(text), bytes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *utf16Bytes = size;
    return STATUS_SUCCESS;
}

// Converts exactly utf16Bytes bytes of output, nothing beyond.
NTSTATUS ConvertUtf8(const UCHAR *text, ULONG bytes, PWSTR destination, ULONG utf16Bytes)
{
    if (utf16Bytes == bytes * 2 && IsAsciiUtf8(text, bytes)) {
        WidenAscii(text, bytes, destination);
        return STATUS_SUCCESS;
    }
    ULONG produced = 0;
    return RtlUTF8ToUnicodeN(destination, utf16Bytes, &produced, reinterpret_cast<PCSTR>(text), bytes);
}

} // namespace

// ---- Readers ---------------------------------------------------------------

NTSTATUS ReadVarint64(const UCHAR *data, ULONG length, ULONG64 *value, ULONG *consumed)
{
    return ReadVarint(data, length, PB_MAX_VARINT64_BYTES, 64, value, consumed);
}

NTSTATUS ReadVarint32(const UCHAR *data, ULONG length, ULONG *value, ULONG *consumed)
{
    ULONG64 wide = 0;
    const NTSTATUS status = ReadVarint(data, length, PB_MAX_VARINT32_BYTES, 32, &wide, consumed);
    if (NT_SUCCESS(status)) {
        *value = static_cast<ULONG>(wide);
    }
    return status;
}

NTSTATUS ReadSint64(const UCHAR *data, ULONG length, LONG64 *value, ULONG *consumed)
{
    ULONG64 raw = 0;
    const NTSTATUS status = ReadVarint64(data, length, &raw, consumed);
    if (NT_SUCCESS(status)) {
        *value = static_cast<LONG64>((raw >> 1) ^ (0 - (raw & 1)));
    }
    return status;
}

NTSTATUS ReadSint32(const UCHAR *data, ULONG length, LONG *value, ULONG *consumed)
{
    ULONG raw = 0;
    const NTSTATUS status = ReadVarint32(data, length, &raw, consumed);
    if (NT_SUCCESS(status)) {
        *value = static_cast<LONG>((raw >> 1) ^ (0u - (raw & 1)));
    }
    return status;
}

NTSTATUS ReadFixed64(const UCHAR *data, ULONG length, ULONG64 *value, ULONG *consumed)
{
    if (length < 8) {
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(value, data, 8);
    *consumed = 8;
    return STATUS_SUCCESS;
}

NTSTATUS ReadFixed32(const UCHAR *data, ULONG length, ULONG *value, ULONG *consumed)
{
    if (length < 4) {
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(value, data, 4);
    *consumed = 4;
    return STATUS_SUCCESS;
}

NTSTATUS ReadTag(const UCHAR *data, ULONG length, ULONG64 *fieldNumber, ULONG *wireType, ULONG *consumed)
{
    ULONG64 raw = 0;
    const NTSTATUS status = ReadVarint64(data, length, &raw, consumed);
    if (NT_SUCCESS(status)) {
        *fieldNumber = raw >> 3;
        *wireType = static_cast<ULONG>(raw & 7);
    }
    return status;
}

NTSTATUS ReadLengthDelimited(const UCHAR *data, ULONG length, SIZED_BUFFER *output, ULONG *fieldLength,
                             ULONG *consumed)
{
    ULONG size = 0;
    ULONG prefix = 0;
    const NTSTATUS status = ReadLengthPrefix(data, length, &size, &prefix);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *fieldLength = size;
    if (output != nullptr) {
        if (output->Size < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (size != 0) {
            memcpy(output->Data, data + prefix, size);
        }
    }
    *consumed = prefix + size;
    return STATUS_SUCCESS;
}

NTSTATUS ReadStringField(const UCHAR *data, ULONG length, PWSTR destination, ULONG capacityBytes,
                         ULONG *utf16Bytes, ULONG *consumed)
{
    ULONG size = 0;
    ULONG prefix = 0;
    NTSTATUS status = ReadLengthPrefix(data, length, &size, &prefix);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG wide = 0;
    bool ascii = false;
    status = Utf16SizeOf(data + prefix, size, &wide, &ascii);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *utf16Bytes = wide;
    if (destination != nullptr) {
        if (capacityBytes < wide) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The size pass has looked at every byte already.
        if (ascii) {
            WidenAscii(data + prefix, size, destination);
            *consumed = prefix + size;
            return STATUS_SUCCESS;
        }
        status = ConvertUtf8(data + prefix, size, destination, wide);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *consumed = prefix + size;
    return STATUS_SUCCESS;
}

NTSTATUS PbUtf8ToUtf16(const UCHAR *text, ULONG bytes, PWSTR out, ULONG *utf16Bytes)
{
    if (bytes > 0x7FFFFFFF) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (IsAsciiUtf8(text, bytes)) {
        WidenAscii(text, bytes, out);
        *utf16Bytes = bytes * 2;
        return STATUS_SUCCESS;
    }
    // Counted first, as ReadStringField does, so malformed text fails the same way.
    ULONG wide = 0;
    const NTSTATUS status = Utf16SizeOf(text, bytes, &wide);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *utf16Bytes = wide;
    return ConvertUtf8(text, bytes, out, wide);
}

NTSTATUS ReadStringFieldInto(const UCHAR *data, ULONG length, UNICODE_STRING *string, ULONG *consumed)
{
    ULONG wide = 0;
    ULONG used = 0;
    NTSTATUS status = ReadStringField(data, length, nullptr, 0, &wide, &used);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (wide >= 0xFFFF) {
        return STATUS_PB_MALFORMED;
    }
    if (string->MaximumLength < wide) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    status = ReadStringField(data, length, string->Buffer, string->MaximumLength, &wide, &used);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    string->Length = static_cast<USHORT>(wide);
    const ULONG end = wide & ~1u;
    if (static_cast<ULONG>(string->MaximumLength) >= end + sizeof(WCHAR)) {
        string->Buffer[end / sizeof(WCHAR)] = 0;
    }
    *consumed = used;
    return STATUS_SUCCESS;
}

NTSTATUS ReadProtobufByteArray(const UCHAR *data, ULONG length, SIZED_BUFFER *output, ULONG *consumed)
{
    output->Size = 0;
    output->Data = nullptr;
    ULONG size = 0;
    ULONG prefix = 0;
    const NTSTATUS status = ReadLengthPrefix(data, length, &size, &prefix);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (size != 0) {
        auto *bytes = static_cast<PUCHAR>(ExAllocatePoolWithTag(0, size, QV_TAG_PB_DESERIALIZED));
        if (bytes == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(bytes, data + prefix, size);
        output->Data = bytes;
    }
    output->Size = size;
    *consumed = prefix + size;
    return STATUS_SUCCESS;
}

NTSTATUS ReadProtobufUnicodeString(const UCHAR *data, ULONG length, UNICODE_STRING *output, ULONG *consumed)
{
    *output = UNICODE_STRING{};
    ULONG wide = 0;
    ULONG used = 0;
    NTSTATUS status = ReadStringField(data, length, nullptr, 0, &wide, &used);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (wide > 0xFFFF) {
        output->Length = 0xFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, size_t{wide} + sizeof(WCHAR), QV_TAG_PB_DESERIALIZED));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ReadStringField(data, length, buffer, wide, &wide, &used);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, QV_TAG_PB_DESERIALIZED);
        return status;
    }
    buffer[wide / sizeof(WCHAR)] = 0;
    output->Buffer = buffer;
    output->Length = static_cast<USHORT>(wide);
    output->MaximumLength = static_cast<USHORT>(wide + sizeof(WCHAR) > 0xFFFF ? wide : wide + sizeof(WCHAR));
    *consumed = used;
    return STATUS_SUCCESS;
}

NTSTATUS ReadProtobufLargeString(const UCHAR *data, ULONG length, LARGE_UNICODE_STRING *output, ULONG *consumed)
{
    *output = LARGE_UNICODE_STRING{};
    ULONG wide = 0;
    ULONG used = 0;
    NTSTATUS status = ReadStringField(data, length, nullptr, 0, &wide, &used);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PWSTR buffer = nullptr;
    if (wide != 0) {
        buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, wide, QV_TAG_PB_DESERIALIZED));
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = ReadStringField(data, length, buffer, wide, &wide, &used);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(buffer, QV_TAG_PB_DESERIALIZED);
            return status;
        }
    }
    output->Buffer = buffer;
    output->Length = wide;
    *consumed = used;
    return STATUS_SUCCESS;
}

void FreeProtobufByteArray(SIZED_BUFFER *buffer)
{
    if (buffer->Data != nullptr) {
        ExFreePoolWithTag(buffer->Data, QV_TAG_PB_DESERIALIZED);
    }
    *buffer = SIZED_BUFFER{};
}

void FreeProtobufUnicodeString(UNICODE_STRING *string)
{
    if (string->Buffer != nullptr) {
        ExFreePoolWithTag(string->Buffer, QV_TAG_PB_DESERIALIZED);
    }
    *string = UNICODE_STRING{};
}

void FreeProtobufLargeString(LARGE_UNICODE_STRING *string)
{
    if (string->Buffer != nullptr) {
        ExFreePoolWithTag(string->Buffer, QV_TAG_PB_DESERIALIZED);
    }
    *string = LARGE_UNICODE_STRING{};
}

NTSTATUS AdvanceReadCursor(const UCHAR **cursor, ULONG *remaining, ULONG consumed)
{
    if (consumed > *remaining) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not subtract bytesRead from remainingLength: %08x",
                 static_cast<unsigned>(STATUS_INTEGER_OVERFLOW));
        return STATUS_INTEGER_OVERFLOW;
    }
    const auto address = reinterpret_cast<ULONG_PTR>(*cursor);
    if (address + consumed < address) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not add bufferPtr and bytesRead: %08x",
                 static_cast<unsigned>(STATUS_INTEGER_OVERFLOW));
        return STATUS_INTEGER_OVERFLOW;
    }
    *cursor += consumed;
    *remaining -= consumed;
    return STATUS_SUCCESS;
}

// ---- Writers ---------------------------------------------------------------

NTSTATUS WriteVarint64(ULONG64 value, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    const NTSTATUS status = CheckRoom(PbVarintSize(value), buffer, capacity, written);
    if (status == STATUS_SUCCESS && buffer != nullptr) {
        EncodeVarint(value, buffer);
    }
    return status;
}

NTSTATUS WriteVarint32(ULONG value, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    return WriteVarint64(value, buffer, capacity, written);
}

NTSTATUS WriteSint64(LONG64 value, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    return WriteVarint64(PbZigZag64(value), buffer, capacity, written);
}

NTSTATUS WriteSint32(LONG value, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    return WriteVarint64(PbZigZag32(value), buffer, capacity, written);
}

NTSTATUS WriteFixed64(ULONG64 value, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    const NTSTATUS status = CheckRoom(8, buffer, capacity, written);
    if (status == STATUS_SUCCESS && buffer != nullptr) {
        memcpy(buffer, &value, 8);
    }
    return status;
}

NTSTATUS WriteFixed32(ULONG value, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    const NTSTATUS status = CheckRoom(4, buffer, capacity, written);
    if (status == STATUS_SUCCESS && buffer != nullptr) {
        memcpy(buffer, &value, 4);
    }
    return status;
}

NTSTATUS WriteTag(ULONG64 fieldNumber, ULONG wireType, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    return WriteVarint64((fieldNumber << 3) | (wireType & 7), buffer, capacity, written);
}

NTSTATUS WriteBytesField(const SIZED_BUFFER *bytes, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    const ULONG prefix = PbVarintSize(bytes->Size);
    const NTSTATUS status = CheckRoom(ULONG64{prefix} + bytes->Size, buffer, capacity, written);
    if (status == STATUS_SUCCESS && buffer != nullptr) {
        EncodeVarint(bytes->Size, buffer);
        if (bytes->Size != 0) {
            memcpy(buffer + prefix, bytes->Data, bytes->Size);
        }
    }
    return status;
}

bool PbNarrowAscii(PCWSTR text, ULONG units, UCHAR *out)
{
    return NarrowAscii(text, units, out);
}

bool PbIsAsciiUtf16(PCWSTR text, ULONG units) { return IsAsciiUtf16(text, units); }

NTSTATUS PbUtf8Size(PCWSTR text, ULONG textBytes, ULONG *utf8Bytes)
{
    const ULONG units = textBytes / sizeof(WCHAR);
    if (units == 0) {
        *utf8Bytes = 0;
        return STATUS_SUCCESS;
    }
    if (IsAsciiUtf16(text, units)) {
        *utf8Bytes = units;
        return STATUS_SUCCESS;
    }
    ULONG size = 0;
    const NTSTATUS status = RtlUnicodeToUTF8N(nullptr, 0, &size, text, units * sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *utf8Bytes = size;
    return STATUS_SUCCESS;
}

NTSTATUS WriteStringField(PCWSTR text, ULONG textBytes, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    const ULONG units = textBytes / sizeof(WCHAR);
    // With room for it, ASCII text is written in one pass, its byte count
    // being its unit count; other text is counted first.
    if (buffer != nullptr) {
        const ULONG prefix = PbVarintSize(units);
        if (static_cast<ULONG64>(prefix) + units <= capacity && NarrowAscii(text, units, buffer + prefix)) {
            EncodeVarint(units, buffer);
            *written = prefix + units;
            return STATUS_SUCCESS;
        }
    }
    ULONG utf8 = 0;
    NTSTATUS status = PbUtf8Size(text, textBytes, &utf8);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG prefix = PbVarintSize(utf8);
    status = CheckRoom(ULONG64{prefix} + utf8, buffer, capacity, written);
    if (status != STATUS_SUCCESS || buffer == nullptr) {
        return status;
    }
    EncodeVarint(utf8, buffer);
    UCHAR *out = buffer + prefix;
    if (utf8 == units) {
        // Only ASCII has as many bytes as units.
        NarrowAscii(text, units, out);
        return STATUS_SUCCESS;
    }
    // Exactly the count as capacity: no terminator lands behind the text.
    ULONG produced = 0;
    return RtlUnicodeToUTF8N(reinterpret_cast<PSTR>(out), utf8, &produced, text, units * sizeof(WCHAR));
}

NTSTATUS WriteStringField(PCUNICODE_STRING text, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    return WriteStringField(text->Buffer, text->Length, buffer, capacity, written);
}

NTSTATUS WriteStringField(const LARGE_UNICODE_STRING *text, UCHAR *buffer, ULONG capacity, ULONG *written)
{
    return WriteStringField(text->Buffer, text->Length, buffer, capacity, written);
}
