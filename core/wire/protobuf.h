#pragma once
// Readers and writers of the protobuf wire encoding (varints, fixed 32- and
// 64-bit values, tags, length-delimited bytes and UTF-8 strings) over a
// caller's buffer. No state; the only allocations are those of the three
// allocating readers (ReadProtobufByteArray, ReadProtobufUnicodeString,
// ReadProtobufLargeString).
//
// Readers take (data, length) and report the bytes they consumed. They fail
// with STATUS_BUFFER_OVERFLOW when the input ends inside the item,
// STATUS_PB_MALFORMED for a malformed varint and STATUS_INTEGER_OVERFLOW
// when a length plus its prefix overflows 32 bits.
//
// Writers take the value, a buffer (or null) and its capacity and report
// the bytes the encoding takes. A null buffer only sizes and succeeds; a
// buffer that is too small gets nothing written, the size needed and
// STATUS_BUFFER_TOO_SMALL; a size beyond 32 bits gives 0xFFFFFFFF and
// STATUS_INTEGER_OVERFLOW. The size of every item comes from the same code
// as its bytes, so a sizing pass and a writing pass agree byte for byte.
//
// No reader or writer touches the caller's buffer beyond the bytes it
// reports.

#include "runtime/base/ntstatus.h"

// Wire types. Groups (3, 4) and 6, 7 are never written and are refused
// where a reader checks the type.
inline constexpr ULONG PB_WIRE_VARINT = 0;
inline constexpr ULONG PB_WIRE_FIXED64 = 1;
inline constexpr ULONG PB_WIRE_LENGTH_DELIMITED = 2;
inline constexpr ULONG PB_WIRE_FIXED32 = 5;

inline constexpr ULONG PB_MAX_VARINT64_BYTES = 10;
inline constexpr ULONG PB_MAX_VARINT32_BYTES = 5;

// Pool tags of the allocating readers' results, of the event decoder's
// collection list and of the event codec's plans.
inline constexpr ULONG QV_TAG_PB_DESERIALIZED = 1500; // "PBDS"
inline constexpr ULONG QV_TAG_PB_COLLECTION_LIST = 1501; // "PBD1"
inline constexpr ULONG QV_TAG_PB_DECODE_PLAN = 1502;      // "PBD2"
inline constexpr ULONG QV_TAG_PB_ENCODE_PLAN = 1503;      // "PBE1"

// UTF-16 text with a 32-bit byte length and no terminator.
struct LARGE_UNICODE_STRING {
    ULONG Length; // bytes
    PWSTR Buffer;
};

constexpr bool PbIsKnownWireType(ULONG wireType)
{
    return wireType == PB_WIRE_VARINT || wireType == PB_WIRE_FIXED64 || wireType == PB_WIRE_LENGTH_DELIMITED ||
           wireType == PB_WIRE_FIXED32;
}

constexpr ULONG PbZigZag32(LONG n)
{
    return (static_cast<ULONG>(n) << 1) ^ static_cast<ULONG>(n >> 31);
}
constexpr ULONG64 PbZigZag64(LONG64 n)
{
    return (static_cast<ULONG64>(n) << 1) ^ static_cast<ULONG64>(n >> 63);
}

// Bytes of the varint of a value (1 to 10).
constexpr ULONG PbVarintSize(ULONG64 value)
{
    // Seven bits a byte: (highest bit index * 9 + 73) / 64 is ceil(bits / 7).
    const ULONG highest = 63 - static_cast<ULONG>(__builtin_clzll(value | 1));
    return (highest * 9 + 73) / 64;
}

// The varint of a value into out, which the caller has checked holds
// PbVarintSize(value) bytes; gives that count.
inline ULONG PbEncodeVarint(ULONG64 value, UCHAR *out)
{
    ULONG i = 0;
    while (value >= 0x80) {
        out[i++] = static_cast<UCHAR>(value | 0x80);
        value >>= 7;
    }
    out[i++] = static_cast<UCHAR>(value);
    return i;
}

// ---- Readers ---------------------------------------------------------------

NTSTATUS ReadVarint64(const UCHAR *data, ULONG length, ULONG64 *value, ULONG *consumed);
NTSTATUS ReadVarint32(const UCHAR *data, ULONG length, ULONG *value, ULONG *consumed);
// Zigzag forms: (v >> 1) ^ -(v & 1).
NTSTATUS ReadSint64(const UCHAR *data, ULONG length, LONG64 *value, ULONG *consumed);
NTSTATUS ReadSint32(const UCHAR *data, ULONG length, LONG *value, ULONG *consumed);
NTSTATUS ReadFixed64(const UCHAR *data, ULONG length, ULONG64 *value, ULONG *consumed);
NTSTATUS ReadFixed32(const UCHAR *data, ULONG length, ULONG *value, ULONG *consumed);
// A varint64: field number v >> 3, wire type v & 7 (not checked here).
NTSTATUS ReadTag(const UCHAR *data, ULONG length, ULONG64 *fieldNumber, ULONG *wireType, ULONG *consumed);

// A varint32 length and that many bytes. With an output buffer the bytes are
// copied into it (its Size must be at least the length, else
// STATUS_BUFFER_TOO_SMALL; Size stays); fieldLength gets the length either way.
NTSTATUS ReadLengthDelimited(const UCHAR *data, ULONG length, SIZED_BUFFER *output, ULONG *fieldLength,
                             ULONG *consumed);

// A varint32 UTF-8 byte length and strict UTF-8 text, converted to UTF-16.
// utf16Bytes gets the UTF-16 size; with a destination (capacity at least
// that size, else STATUS_BUFFER_TOO_SMALL) the text is converted into it,
// without a terminator. Malformed UTF-8 fails with STATUS_UNSUCCESSFUL.
NTSTATUS ReadStringField(const UCHAR *data, ULONG length, PWSTR destination, ULONG capacityBytes,
                         ULONG *utf16Bytes, ULONG *consumed);
// A UTF-8 body (strict) converted into out, which holds 2 * bytes bytes (the
// most any UTF-8 text takes as UTF-16); utf16Bytes gets the size written.
// Malformed text fails as ReadStringField fails.
NTSTATUS PbUtf8ToUtf16(const UCHAR *text, ULONG bytes, PWSTR out, ULONG *utf16Bytes);
// The same into a caller's UNICODE_STRING (Buffer and MaximumLength given):
// Length is set to the text's size and a terminator follows the text when
// MaximumLength leaves room. A size of 0xFFFF bytes or more fails with
// STATUS_PB_MALFORMED.
NTSTATUS ReadStringFieldInto(const UCHAR *data, ULONG length, UNICODE_STRING *string, ULONG *consumed);

// Allocating readers (pool tag QV_TAG_PB_DESERIALIZED). On failure nothing
// stays allocated and the record is zeroed. Free the results with the Free
// functions below.
// A new buffer of exactly the field's length (null data for length 0).
NTSTATUS ReadProtobufByteArray(const UCHAR *data, ULONG length, SIZED_BUFFER *output, ULONG *consumed);
// A new terminated UNICODE_STRING; a UTF-16 size above 0xFFFF fails with
// STATUS_INTEGER_OVERFLOW (Length 0xFFFF, nothing allocated).
NTSTATUS ReadProtobufUnicodeString(const UCHAR *data, ULONG length, UNICODE_STRING *output, ULONG *consumed);
// A new large string of exactly the UTF-16 size, without a terminator.
NTSTATUS ReadProtobufLargeString(const UCHAR *data, ULONG length, LARGE_UNICODE_STRING *output, ULONG *consumed);
void FreeProtobufByteArray(SIZED_BUFFER *buffer);
void FreeProtobufUnicodeString(UNICODE_STRING *string);
void FreeProtobufLargeString(LARGE_UNICODE_STRING *string);

// Moves a (pointer, remaining) pair past consumed bytes: consumed beyond the
// remaining length, or a pointer that would wrap, is traced and fails with
// STATUS_INTEGER_OVERFLOW (nothing moves).
NTSTATUS AdvanceReadCursor(const UCHAR **cursor, ULONG *remaining, ULONG consumed);

// Inline forms for decoding loops: a one-byte varint (every tag of a field
// number below 16, every small number) is taken in place; anything longer
// goes to the full readers. Same results and statuses.
inline NTSTATUS PbReadVarint64(const UCHAR *data, ULONG length, ULONG64 *value, ULONG *consumed)
{
    // Up to nine bytes hold at most 63 bits, so they cannot be malformed;
    // a tenth byte, and input that ends first, take the checked reader.
    ULONG64 result = 0;
    const ULONG limit = length < 9 ? length : 9;
    for (ULONG i = 0; i < limit; ++i) {
        const UCHAR byte = data[i];
        result |= static_cast<ULONG64>(byte & 0x7F) << (7 * i);
        if (byte < 0x80) {
            *value = result;
            *consumed = i + 1;
            return STATUS_SUCCESS;
        }
    }
    return ReadVarint64(data, length, value, consumed);
}
inline NTSTATUS PbReadTag(const UCHAR *data, ULONG length, ULONG64 *fieldNumber, ULONG *wireType, ULONG *consumed)
{
    if (length != 0 && data[0] < 0x80) {
        *fieldNumber = data[0] >> 3;
        *wireType = data[0] & 7u;
        *consumed = 1;
        return STATUS_SUCCESS;
    }
    return ReadTag(data, length, fieldNumber, wireType, consumed);
}
// AdvanceReadCursor with the common case in place.
inline NTSTATUS PbAdvance(const UCHAR **cursor, ULONG *remaining, ULONG consumed)
{
    if (consumed <= *remaining) {
        *cursor += consumed;
        *remaining -= consumed;
        return STATUS_SUCCESS;
    }
    return AdvanceReadCursor(cursor, remaining, consumed);
}

// ---- Writers ---------------------------------------------------------------

NTSTATUS WriteVarint64(ULONG64 value, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteVarint32(ULONG value, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteSint64(LONG64 value, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteSint32(LONG value, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteFixed64(ULONG64 value, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteFixed32(ULONG value, UCHAR *buffer, ULONG capacity, ULONG *written);
// varint64 of (fieldNumber << 3) | (wireType & 7).
NTSTATUS WriteTag(ULONG64 fieldNumber, ULONG wireType, UCHAR *buffer, ULONG capacity, ULONG *written);
// varint32 length, then the bytes.
NTSTATUS WriteBytesField(const SIZED_BUFFER *bytes, UCHAR *buffer, ULONG capacity, ULONG *written);
// varint32 UTF-8 byte count, then the text as UTF-8. Text that is not valid
// UTF-16 (a lone surrogate) fails with the conversion's STATUS_UNSUCCESSFUL.
NTSTATUS WriteStringField(PCWSTR text, ULONG textBytes, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteStringField(PCUNICODE_STRING text, UCHAR *buffer, ULONG capacity, ULONG *written);
NTSTATUS WriteStringField(const LARGE_UNICODE_STRING *text, UCHAR *buffer, ULONG capacity, ULONG *written);
// ASCII UTF-16 text into a byte per unit; false at the first unit above 0x7F,
// the output then being partly written.
bool PbNarrowAscii(PCWSTR text, ULONG units, UCHAR *out);
// Whether every unit of the text is below 0x80.
bool PbIsAsciiUtf16(PCWSTR text, ULONG units);
// The UTF-8 byte count of UTF-16 text (strict), as WriteStringField counts it.
NTSTATUS PbUtf8Size(PCWSTR text, ULONG textBytes, ULONG *utf8Bytes);

// The ASCII forms behind the string readers and writers, one per
// instruction set, so the tests can hold every block form to the scalar one.
// The AVX2 forms run only where HasAvx2 says so.
namespace pb_ascii {
bool IsAsciiUtf16Scalar(PCWSTR text, ULONG units);
bool IsAsciiUtf8Scalar(const UCHAR *text, ULONG bytes);
bool NarrowAsciiScalar(PCWSTR text, ULONG units, UCHAR *out);
void WidenAsciiScalar(const UCHAR *text, ULONG bytes, PWSTR out);
#if defined(__SSE2__)
bool IsAsciiUtf16Sse2(PCWSTR text, ULONG units);
bool IsAsciiUtf8Sse2(const UCHAR *text, ULONG bytes);
bool NarrowAsciiSse2(PCWSTR text, ULONG units, UCHAR *out);
void WidenAsciiSse2(const UCHAR *text, ULONG bytes, PWSTR out);
#endif
#if defined(__x86_64__)
bool HasAvx2();
bool IsAsciiUtf16Avx2(PCWSTR text, ULONG units);
bool IsAsciiUtf8Avx2(const UCHAR *text, ULONG bytes);
bool NarrowAsciiAvx2(PCWSTR text, ULONG units, UCHAR *out);
void WidenAsciiAvx2(const UCHAR *text, ULONG bytes, PWSTR out);
#endif
} // namespace pb_ascii
