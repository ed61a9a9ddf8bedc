#include "runtime/formats/json_writer.h"

#include <cstdint>
#include <cstring>

#include "runtime/base/trace.h"

namespace {

ULONG64 EscapedLength(const char *text, ULONG length)
{
    ULONG64 total = 0;
    for (ULONG i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            total += 2;
        } else if (c < 0x20) {
            total += 6;
        } else {
            total += 1;
        }
    }
    return total;
}

ULONG WriteEscaped(char *out, const char *text, ULONG length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    ULONG pos = 0;
    for (ULONG i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char simple = 0;
        switch (c) {
        case '"':
            simple = '"';
            break;
        case '\\':
            simple = '\\';
            break;
        case '\b':
            simple = 'b';
            break;
        case '\f':
            simple = 'f';
            break;
        case '\n':
            simple = 'n';
            break;
        case '\r':
            simple = 'r';
            break;
        case '\t':
            simple = 't';
            break;
        default:
            break;
        }
        if (simple != 0) {
            out[pos++] = '\\';
            out[pos++] = simple;
        } else if (c < 0x20) {
            memcpy(out + pos, "\\u00", 4);
            out[pos + 4] = kHex[c >> 4];
            out[pos + 5] = kHex[c & 0xF];
            pos += 6;
        } else {
            out[pos++] = static_cast<char>(c);
        }
    }
    return pos;
}

NTSTATUS WriteObject(char *out, ULONG *length, const char *const *keys, const ULONG *keyLengths,
                     const char *const *values, const ULONG *valueLengths, ULONG count, bool raw)
{
    if (length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG capacity = *length;
    *length = 0;
    if (capacity < 3) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON: buffer too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (out == nullptr ||
        (count != 0 && (keys == nullptr || keyLengths == nullptr || values == nullptr || valueLengths == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 pos = 0;
    out[pos++] = '{';
    for (ULONG i = 0; i < count; ++i) {
        ULONG keyLength = keyLengths[i];
        ULONG valueLength = valueLengths[i];
        if (keyLength == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "JSON: zero-length key");
            return STATUS_INVALID_PARAMETER;
        }
        if (keys[i] == nullptr || (values[i] == nullptr && valueLength != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (static_cast<ULONG64>(keyLength) + valueLength + 7 > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RtlULongAdd found overflow");
            return STATUS_INTEGER_OVERFLOW;
        }
        ULONG64 need = (i != 0 ? 1 : 0) + 2 + EscapedLength(keys[i], keyLength) + 1 +
                       (raw ? valueLength : 2 + EscapedLength(values[i], valueLength));
        if (reinterpret_cast<uintptr_t>(out) + pos + need < reinterpret_cast<uintptr_t>(out)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "JSON: writing pair would overflow");
            return STATUS_INTEGER_OVERFLOW;
        }
        // Room must stay for the closing brace and the NUL.
        if (pos + need + 2 > capacity) {
            QV_TRACE(TRACE_LEVEL_WARNING, "JSON: buffer too small, only wrote %d/%d entries", static_cast<int>(i),
                     static_cast<int>(count));
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (i != 0) {
            out[pos++] = ',';
        }
        out[pos++] = '"';
        pos += WriteEscaped(out + pos, keys[i], keyLength);
        out[pos++] = '"';
        out[pos++] = ':';
        if (raw) {
            if (valueLength != 0) {
                memcpy(out + pos, values[i], valueLength);
            }
            pos += valueLength;
        } else {
            out[pos++] = '"';
            pos += WriteEscaped(out + pos, values[i], valueLength);
            out[pos++] = '"';
        }
    }
    out[pos++] = '}';
    out[pos] = 0;
    *length = static_cast<ULONG>(pos);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS JsonWrite(char *Out, ULONG *Length, const char *const *Keys, const ULONG *KeyLengths,
                   const char *const *Values, const ULONG *ValueLengths, ULONG Count)
{
    return WriteObject(Out, Length, Keys, KeyLengths, Values, ValueLengths, Count, false);
}

NTSTATUS JsonWriteRaw(char *Out, ULONG *Length, const char *const *Keys, const ULONG *KeyLengths,
                      const char *const *Values, const ULONG *ValueLengths, ULONG Count)
{
    return WriteObject(Out, Length, Keys, KeyLengths, Values, ValueLengths, Count, true);
}
