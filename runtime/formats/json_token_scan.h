#pragma once
// The JSON tokenizer's loop as a template over its consumer. A consumer in
// the same unit gets each token inlined where it is found, with its kind
// known there, instead of through a pointer call per token; JsonParse and
// JsonParseWithPointers are this loop over a callback. Tokens, their order
// and the results are those json_tokenizer.h describes.

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/base/ntstatus.h"
#include "runtime/formats/json_tokenizer.h"

// The failures of the loop, logged out of line (and under the tokenizer's
// own trace facility) by JsonScanFailure, which returns the status.
enum : ULONG {
    JSON_SCAN_MALFORMED = 0,   // 0xC000000D at the offset
    JSON_SCAN_NULL_BUFFER = 1, // 0xC000000D
    JSON_SCAN_TOO_LONG = 2,    // 0xC000000D
    JSON_SCAN_UNHANDLED = 3,   // 0xC000000D: no value starts with the byte
    JSON_SCAN_TOO_DEEP = 4,    // 0xC0000001
    JSON_SCAN_UNBALANCED = 5,  // 0xC0000001: a close with nothing open
    JSON_SCAN_MISMATCH = 6,    // 0xC0000001: "]" closing "{" or "}" closing "["
};
NTSTATUS JsonScanFailure(ULONG Kind, ULONG Offset, char Byte);
// Logs a number with a fraction (the value keeps the whole number only).
void JsonScanNoteFraction();

namespace qv::json {

inline constexpr char kKeyless[] = "<keyless>";
inline constexpr ULONG kKeylessLength = sizeof(kKeyless) - 1;

// Blank, tab, line feed, vertical tab, form feed and carriage return: one
// comparison settles the usual byte above the blank.
inline bool IsSpace(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (byte == ' ' || (byte >= '\t' && byte <= '\r'));
}
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

inline const char *SkipSpace(const char *p, const char *end)
{
    while (p != end && IsSpace(*p)) {
        ++p;
    }
    return p;
}

inline ULONG Offset(const char *p, const char *buffer) { return static_cast<ULONG>(p - buffer); }

// The text between the quote at *p and the next unescaped quote; *p ends
// after it. Sixteen bytes at a time up to the first quote, backslash or NUL
// (most texts hold no escape), never reading past end. A backslash passes
// over the byte after it, whatever it is but NUL.
__attribute__((always_inline)) inline NTSTATUS ScanQuoted(const char **p, const char *end, const char *buffer,
                                                          const char **text, ULONG *length)
{
    const char *const start = *p + 1;
    const char *i = start;
    for (;;) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i zero = _mm_setzero_si128();
        while (end - i >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(i));
            const __m128i hits =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                             _mm_cmpeq_epi8(chunk, zero));
            const int mask = _mm_movemask_epi8(hits);
            if (mask != 0) {
                i += __builtin_ctz(static_cast<unsigned>(mask));
                goto stop; // inside the buffer
            }
            i += 16;
        }
#endif
        if (i == end) {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(end, buffer), 0);
        }
#if defined(__SSE2__)
    stop:
#endif
        const char c = *i;
        if (c == '"') {
            *text = start;
            *length = Offset(i, start);
            *p = i + 1;
            return STATUS_SUCCESS;
        }
        if (c == 0) {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(i, buffer), 0);
        }
        if (c == '\\') {
            ++i;
            if (i == end) {
                return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(end, buffer), 0);
            }
            if (*i == 0) {
                return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(i, buffer), 0);
            }
        }
        ++i;
    }
}

// Digits into a magnitude of at most limit; false on overflow.
__attribute__((always_inline)) inline bool ScanDigits(const char **p, const char *end, ULONG64 limit,
                                                      ULONG64 *magnitude)
{
    const char *i = *p;
    ULONG64 value = 0;
    for (; i != end && IsDigit(*i); ++i) {
        const auto digit = static_cast<ULONG64>(*i - '0');
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *p = i;
    *magnitude = value;
    return true;
}

// Sink: callable as sink(TokenType, Key, KeyLength, Value, ValueLength,
// Number) with the meanings of JSON_TOKEN_CALLBACK. The loop is a small
// recursive-descent grammar run as jumps between its states, with the open
// containers on a bounded stack so that keys, commas and brackets are
// checked where they occur.
// maximumLength: the longest text taken (QV_JSON_MAX_LENGTH unless a
// caller's documents are known to be larger).
template <bool Pointers, typename Sink>
__attribute__((always_inline)) inline NTSTATUS ScanDocument(const char *buffer, ULONG length, Sink &sink,
                                                            ULONG maximumLength = QV_JSON_MAX_LENGTH)
{
    if (buffer == nullptr) {
        return JsonScanFailure(JSON_SCAN_NULL_BUFFER, 0, 0);
    }
    if (length > maximumLength) {
        return JsonScanFailure(JSON_SCAN_TOO_LONG, 0, 0);
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    const char *p = buffer;
    const char *const end = buffer + length;
    const char *key = nullptr;
    ULONG keyLength = 0;
    ULONG depth = 0;
    bool fraction = false;
    char stack[QV_JSON_MAX_DEPTH]; // read only below depth

    p = SkipSpace(p, end);
keyless_value:
    key = Pointers ? p : kKeyless;
    keyLength = Pointers ? 0 : kKeylessLength;
value:
    // The key is set. Blanks before a member's value are passed over here,
    // where the byte is read anyway; a keyless value comes without them.
    if (p == end) {
        return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
    }
    // Most values are texts: one comparison before the jump table.
    if (*p == '"') {
        goto text_value;
    }
    switch (*p) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        p = SkipSpace(p, end);
        goto value;
    case '"':
    text_value : {
        const char *text = nullptr;
        ULONG textLength = 0;
        const NTSTATUS status = ScanQuoted(&p, end, buffer, &text, &textLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        sink(JSON_TOKEN_STRING, key, keyLength, text, textLength, 0);
        goto after_value;
    }
    case '{':
        if (depth >= QV_JSON_MAX_DEPTH) {
            return JsonScanFailure(JSON_SCAN_TOO_DEEP, Offset(p, buffer), 0);
        }
        stack[depth++] = '{';
        sink(JSON_TOKEN_OBJECT_START, key, keyLength, Pointers ? p : nullptr, Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
        ++p;
        if (p != end && *p == '"') {
            goto member;
        }
        p = SkipSpace(p, end);
        if (p != end && *p == '}') {
            goto close;
        }
        goto member;
    case '[':
        if (depth >= QV_JSON_MAX_DEPTH) {
            return JsonScanFailure(JSON_SCAN_TOO_DEEP, Offset(p, buffer), 0);
        }
        stack[depth++] = '[';
        sink(JSON_TOKEN_ARRAY_START, key, keyLength, Pointers ? p : nullptr, Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
        p = SkipSpace(p + 1, end);
        if (p != end && *p == ']') {
            goto close;
        }
        goto keyless_value;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        // Magnitudes up to 2^63 for negative values, 2^63 - 1 otherwise.
        const char *start = p;
        const bool negative = *p == '-';
        if (negative) {
            ++p;
        }
        if (p == end || !IsDigit(*p)) {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
        }
        ULONG64 magnitude = 0;
        if (!ScanDigits(&p, end, negative ? (1ull << 63) : (1ull << 63) - 1, &magnitude)) {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(start, buffer), 0);
        }
        const ULONG64 number = negative ? (~magnitude + 1) : magnitude;
        if (p != end && *p == '.') {
            JsonScanNoteFraction();
            ++p;
            if (p == end || !IsDigit(*p)) {
                return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
            }
            ULONG64 digits = 0;
            if (!ScanDigits(&p, end, (1ull << 63) - 1, &digits)) {
                return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(start, buffer), 0);
            }
            fraction = true;
            sink(JSON_TOKEN_FRACTION, key, keyLength, start, Offset(p, start), number);
        } else {
            sink(JSON_TOKEN_INTEGER, key, keyLength, start, Offset(p, start), number);
        }
        goto after_value;
    }
    case 't':
        if (end - p >= 4 && memcmp(p, "true", 4) == 0) {
            p += 4;
            sink(JSON_TOKEN_BOOLEAN, key, keyLength, nullptr, QV_JSON_NO_LENGTH, 1);
            goto after_value;
        }
        break;
    case 'f':
        if (end - p >= 5 && memcmp(p, "false", 5) == 0) {
            p += 5;
            sink(JSON_TOKEN_BOOLEAN, key, keyLength, nullptr, QV_JSON_NO_LENGTH, 0);
            goto after_value;
        }
        break;
    case 'n':
        if (end - p >= 4 && memcmp(p, "null", 4) == 0) {
            p += 4;
            sink(JSON_TOKEN_NULL, key, keyLength, nullptr, QV_JSON_NO_LENGTH, 0);
            goto after_value;
        }
        break;
    default:
        break;
    }
    return JsonScanFailure(JSON_SCAN_UNHANDLED, Offset(p, buffer), *p);

member:
    // Blanks before the member's name are passed over here.
    if (p == end || *p != '"') {
        p = SkipSpace(p, end);
        if (p == end || *p != '"') {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
        }
    }
    {
        const NTSTATUS status = ScanQuoted(&p, end, buffer, &key, &keyLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (p == end || *p != ':') {
        p = SkipSpace(p, end);
        if (p == end || *p != ':') {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
        }
    }
    ++p;
    goto value;

after_value:
    if (p == end) {
        if (depth == 0) {
            return fraction ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
        }
        return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0); // containers left open
    }
    if (*p == ',') {
        if (depth == 0) {
            return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
        }
        ++p;
        if (stack[depth - 1] == '[') {
            p = SkipSpace(p, end);
            goto keyless_value;
        }
        goto member;
    }
    if (*p != ']' && *p != '}') {
        if (IsSpace(*p)) {
            p = SkipSpace(p, end);
            goto after_value;
        }
        return JsonScanFailure(JSON_SCAN_MALFORMED, Offset(p, buffer), 0);
    }

close:
    // *p is a closing bracket.
    if (depth == 0) {
        return JsonScanFailure(JSON_SCAN_UNBALANCED, Offset(p, buffer), 0);
    }
    if (*p == '}') {
        if (stack[depth - 1] != '{') {
            return JsonScanFailure(JSON_SCAN_MISMATCH, Offset(p, buffer), 0);
        }
        --depth;
        sink(JSON_TOKEN_OBJECT_END, nullptr, QV_JSON_NO_LENGTH, Pointers ? p : nullptr,
             Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
    } else {
        if (stack[depth - 1] != '[') {
            return JsonScanFailure(JSON_SCAN_MISMATCH, Offset(p, buffer), 0);
        }
        --depth;
        sink(JSON_TOKEN_ARRAY_END, nullptr, QV_JSON_NO_LENGTH, Pointers ? p : nullptr, Pointers ? 1 : QV_JSON_NO_LENGTH,
             0);
    }
    ++p;
    goto after_value;
}

} // namespace qv::json
