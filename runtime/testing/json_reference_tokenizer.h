#pragma once
// The JSON tokenizer as it was before its loop became a template: a plain
// state machine that moves one byte at a time through indexes. Kept for
// tests that hold the tokens, their order and the results of the product's
// tokenizer against it on recorded and mutated documents.

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/formats/json_tokenizer.h"

namespace qv::testing::json_reference {

inline constexpr char kKeyless[] = "<keyless>";
inline constexpr ULONG kKeylessLength = sizeof(kKeyless) - 1;

// Blank, tab, line feed, vertical tab, form feed and carriage return: one
// comparison settles the usual byte above the blank.
inline bool IsSpace(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (byte == ' ' || (byte >= '\t' && byte <= '\r'));
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The tokenizer: a small recursive-descent grammar run as a loop, with the
// open containers on a bounded stack so that keys, commas and brackets are
// checked where they occur.
class Tokenizer {
public:
    Tokenizer(const char *buffer, ULONG length, JSON_TOKEN_CALLBACK callback, void *context, bool pointers)
        : m_Buffer(buffer), m_Length(length), m_Callback(callback), m_Context(context), m_Pointers(pointers)
    {
    }

    NTSTATUS Run();

private:
    enum class State { Value, FirstElement, FirstMember, Member, AfterValue };

    NTSTATUS ParseError(ULONG /*offset*/) const { return STATUS_INVALID_PARAMETER; }
    void SkipSpace()
    {
        while (m_Pos < m_Length && IsSpace(m_Buffer[m_Pos])) {
            ++m_Pos;
        }
    }
    void Report(ULONG type, const char *value, ULONG valueLength, ULONG64 number)
    {
        m_Callback(m_Context, type, m_Key, m_KeyLength, value, valueLength, number);
    }
    // Scans a quoted text at m_Pos; *text and *length get what lies between
    // the quotes, m_Pos ends after the closing quote.
    NTSTATUS ScanQuoted(const char **text, ULONG *length);
    NTSTATUS ParseValue(State *next);
    NTSTATUS ParseNumber();
    NTSTATUS CloseContainer(char bracket);

    const char *m_Buffer;
    ULONG m_Length;
    JSON_TOKEN_CALLBACK m_Callback;
    void *m_Context;
    bool m_Pointers;
    bool m_Fraction = false;
    ULONG m_Pos = 0;
    const char *m_Key = nullptr;
    ULONG m_KeyLength = 0;
    ULONG m_Depth = 0;
    char m_Stack[QV_JSON_MAX_DEPTH] = {};
};

inline NTSTATUS Tokenizer::ScanQuoted(const char **text, ULONG *length)
{
    const ULONG start = m_Pos + 1;
    ULONG i = start;
    for (;;) {
#if defined(__SSE2__)
        // Most texts hold no escape: sixteen bytes at a time up to the first
        // quote, backslash or NUL, never reading past the buffer.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= m_Length) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_Buffer + i));
            const __m128i hits =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                             _mm_cmpeq_epi8(chunk, zero));
            const int mask = _mm_movemask_epi8(hits);
            if (mask != 0) {
                i += static_cast<ULONG>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            i += 16;
        }
#endif
        if (i >= m_Length) {
            return ParseError(m_Length);
        }
        const char c = m_Buffer[i];
        if (c == '"') {
            *text = m_Buffer + start;
            *length = i - start;
            m_Pos = i + 1;
            return STATUS_SUCCESS;
        }
        if (c == 0) {
            return ParseError(i);
        }
        if (c == '\\') {
            ++i; // the escaped byte, passed over whatever it is but NUL
            if (i < m_Length && m_Buffer[i] == 0) {
                return ParseError(i);
            }
        }
        ++i;
    }
}

inline NTSTATUS Tokenizer::ParseNumber()
{
    ULONG start = m_Pos;
    ULONG i = m_Pos;
    bool negative = m_Buffer[i] == '-';
    if (negative) {
        ++i;
    }
    if (i >= m_Length || !IsDigit(m_Buffer[i])) {
        return ParseError(i);
    }
    // Magnitudes up to 2^63 for negative values, 2^63 - 1 otherwise.
    const ULONG64 limit = negative ? (1ull << 63) : (1ull << 63) - 1;
    ULONG64 magnitude = 0;
    for (; i < m_Length && IsDigit(m_Buffer[i]); ++i) {
        ULONG64 digit = static_cast<ULONG64>(m_Buffer[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            return ParseError(start);
        }
        magnitude = magnitude * 10 + digit;
    }
    ULONG64 value = negative ? (~magnitude + 1) : magnitude;
    ULONG type = JSON_TOKEN_INTEGER;
    if (i < m_Length && m_Buffer[i] == '.') {
        ++i;
        if (i >= m_Length || !IsDigit(m_Buffer[i])) {
            return ParseError(i);
        }
        ULONG64 fraction = 0;
        for (; i < m_Length && IsDigit(m_Buffer[i]); ++i) {
            ULONG64 digit = static_cast<ULONG64>(m_Buffer[i] - '0');
            if (fraction > ((1ull << 63) - 1 - digit) / 10) {
                return ParseError(start);
            }
            fraction = fraction * 10 + digit;
        }
        type = JSON_TOKEN_FRACTION;
        m_Fraction = true;
    }
    m_Pos = i;
    Report(type, m_Buffer + start, i - start, value);
    return STATUS_SUCCESS;
}

inline NTSTATUS Tokenizer::ParseValue(State *next)
{
    if (m_Pos >= m_Length) {
        return ParseError(m_Pos);
    }
    const char *at = m_Buffer + m_Pos;
    if (m_Key == nullptr) {
        m_Key = m_Pointers ? at : kKeyless;
        m_KeyLength = m_Pointers ? 0 : kKeylessLength;
    }
    *next = State::AfterValue;
    char c = *at;
    ULONG remaining = m_Length - m_Pos;
    if (c == '"') {
        const char *text = nullptr;
        ULONG length = 0;
        NTSTATUS status = ScanQuoted(&text, &length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Report(JSON_TOKEN_STRING, text, length, 0);
        return STATUS_SUCCESS;
    }
    if (c == '{' || c == '[') {
        if (m_Depth >= QV_JSON_MAX_DEPTH) {
            return STATUS_UNSUCCESSFUL;
        }
        m_Stack[m_Depth++] = c;
        ++m_Pos;
        Report(c == '{' ? JSON_TOKEN_OBJECT_START : JSON_TOKEN_ARRAY_START, m_Pointers ? at : nullptr,
               m_Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
        *next = c == '{' ? State::FirstMember : State::FirstElement;
        return STATUS_SUCCESS;
    }
    if (c == '-' || IsDigit(c)) {
        return ParseNumber();
    }
    if (remaining >= 4 && memcmp(at, "true", 4) == 0) {
        m_Pos += 4;
        Report(JSON_TOKEN_BOOLEAN, nullptr, QV_JSON_NO_LENGTH, 1);
        return STATUS_SUCCESS;
    }
    if (remaining >= 5 && memcmp(at, "false", 5) == 0) {
        m_Pos += 5;
        Report(JSON_TOKEN_BOOLEAN, nullptr, QV_JSON_NO_LENGTH, 0);
        return STATUS_SUCCESS;
    }
    if (remaining >= 4 && memcmp(at, "null", 4) == 0) {
        m_Pos += 4;
        Report(JSON_TOKEN_NULL, nullptr, QV_JSON_NO_LENGTH, 0);
        return STATUS_SUCCESS;
    }
    return ParseError(m_Pos);
}

inline NTSTATUS Tokenizer::CloseContainer(char bracket)
{
    char open = bracket == '}' ? '{' : '[';
    if (m_Depth == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_Stack[m_Depth - 1] != open) {
        return STATUS_UNSUCCESSFUL;
    }
    --m_Depth;
    const char *at = m_Buffer + m_Pos;
    ++m_Pos;
    m_Callback(m_Context, bracket == '}' ? JSON_TOKEN_OBJECT_END : JSON_TOKEN_ARRAY_END, nullptr, QV_JSON_NO_LENGTH,
               m_Pointers ? at : nullptr, m_Pointers ? 1 : QV_JSON_NO_LENGTH, 0);
    return STATUS_SUCCESS;
}

// The scanners are inlined into the loop (flatten): out of line, each call
// went through memory for the position and its results, a fifth of the
// tokenizer's work on an engine reply.
inline NTSTATUS Tokenizer::Run()
{
    if (m_Buffer == nullptr) {
        return ParseError(0);
    }
    if (m_Length > QV_JSON_MAX_LENGTH) {
        return ParseError(0);
    }
    if (m_Length == 0) {
        return STATUS_SUCCESS;
    }
    State state = State::Value;
    for (;;) {
        SkipSpace();
        NTSTATUS status = STATUS_SUCCESS;
        switch (state) {
        case State::Value:
            status = ParseValue(&state);
            m_Key = nullptr;
            break;
        case State::FirstElement:
            if (m_Pos < m_Length && m_Buffer[m_Pos] == ']') {
                status = CloseContainer(']');
                state = State::AfterValue;
            } else {
                state = State::Value;
            }
            break;
        case State::FirstMember:
            if (m_Pos < m_Length && m_Buffer[m_Pos] == '}') {
                status = CloseContainer('}');
                state = State::AfterValue;
                break;
            }
            [[fallthrough]];
        case State::Member: {
            if (m_Pos >= m_Length || m_Buffer[m_Pos] != '"') {
                return ParseError(m_Pos);
            }
            const char *key = nullptr;
            ULONG keyLength = 0;
            status = ScanQuoted(&key, &keyLength);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            SkipSpace();
            if (m_Pos >= m_Length || m_Buffer[m_Pos] != ':') {
                return ParseError(m_Pos);
            }
            ++m_Pos;
            m_Key = key;
            m_KeyLength = keyLength;
            // The member's value at once, as the Value state would take it.
            SkipSpace();
            status = ParseValue(&state);
            m_Key = nullptr;
            break;
        }
        case State::AfterValue:
            if (m_Pos >= m_Length) {
                if (m_Depth == 0) {
                    return m_Fraction ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
                }
                return ParseError(m_Pos); // containers left open
            }
            if (m_Buffer[m_Pos] == ']' || m_Buffer[m_Pos] == '}') {
                status = CloseContainer(m_Buffer[m_Pos]);
            } else if (m_Depth == 0 || m_Buffer[m_Pos] != ',') {
                return ParseError(m_Pos);
            } else {
                ++m_Pos;
                state = m_Stack[m_Depth - 1] == '[' ? State::Value : State::Member;
            }
            break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

} // namespace qv::testing::json_reference

namespace qv::testing {

inline NTSTATUS ReferenceJsonParse(const char *Buffer, ULONG Length, JSON_TOKEN_CALLBACK Callback, void *Context,
                                   bool Pointers = false)
{
    if (Callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    json_reference::Tokenizer tokenizer(Buffer, Length, Callback, Context, Pointers);
    return tokenizer.Run();
}

} // namespace qv::testing
