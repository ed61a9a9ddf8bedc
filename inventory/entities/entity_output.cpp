#define QV_TRACE_FACILITY 3
#include "inventory/entities/entity_output.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "core/collections/cc_model.h"
#include "core/component_manager.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace VCI {

namespace {

constexpr size_t kMaxCountedUnits = 32767;

} // namespace

const char *EntityStateName(ULONG state)
{
    static const char *const kNames[] = {"UNKNOWN", "NOT_EXISTS", "COMPLETE", "ERROR_OCCURRED"};
    return state < 4 ? kNames[state] : "[unknown]";
}

const char *EntityErrorName(ULONG code)
{
    static const char *const kNames[] = {
        "UNKNOWN",         "INVALID_PARAMS",        "PROBE_TIMEOUT",   "PROBE_DISABLED", "OS_FEATURE_DISABLED",
        "SANDBOX_FAILURE", "UNSUPPORTED_OPERATION", "TRANSFORM_ERROR", "DATA_TOO_LARGE"};
    return code < 9 ? kNames[code] : "[unknown]";
}

// ---- change hash ----

HashWriter::~HashWriter()
{
    if (m_Data != nullptr) {
        ExFreePoolWithTag(m_Data, QV_TAG_VCI_VECTOR);
    }
}

void HashWriter::Reserve(size_t bytes)
{
    if (bytes <= m_Capacity) {
        return;
    }
    auto *data = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, bytes, QV_TAG_VCI_VECTOR));
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    if (m_Used != 0) {
        std::memcpy(data, m_Data, m_Used);
    }
    if (m_Data != nullptr) {
        ExFreePoolWithTag(m_Data, QV_TAG_VCI_VECTOR);
    }
    m_Data = data;
    m_Capacity = bytes;
}

void HashWriter::Expand(size_t count)
{
    size_t capacity = m_Capacity == 0 ? 1 : m_Capacity;
    while (capacity - m_Used < count) {
        if (capacity > SIZE_MAX / 2) {
            throw std::bad_alloc();
        }
        capacity *= 2;
    }
    Reserve(capacity);
}

void HashWriter::WriteString(const VciWString &value)
{
    WriteU64BE(value.size());
    UCHAR *at = Grow(value.size() * 2);
    const char16_t *units = value.data();
    for (size_t i = 0; i < value.size(); ++i) {
        const USHORT big = __builtin_bswap16(static_cast<USHORT>(units[i]));
        std::memcpy(at + 2 * i, &big, 2);
    }
}

void HashWriter::WriteStringList(const StringList &value)
{
    WriteU64BE(value.size());
    for (const VciWString &element : value) {
        WriteString(element);
    }
}

void HashWriter::WriteBytes(const ByteVector &value)
{
    WriteU64BE(value.size());
    if (!value.empty()) {
        std::memcpy(Grow(value.size()), value.data(), value.size());
    }
}

NTSTATUS ComputeSerializedHash(const UCHAR *bytes, size_t size, ByteVector &hash)
{
    hash.clear();
    if (size > static_cast<size_t>(INT_MAX)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    try {
        hash.resize(16);
    } catch (...) {
        hash.clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 words[2] = {};
    MurmurHash3_x64_128(bytes, static_cast<int>(size), ENTITY_HASH_SEED, words);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 8; ++i) {
            hash[w * 8 + i] = static_cast<UCHAR>(words[w] >> (8 * i));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriterExceptionToStatus()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    } catch (const std::system_error &) {
        return STATUS_UNSUCCESSFUL;
    } catch (...) {
        return STATUS_INTERNAL_ERROR;
    }
}

// ---- JSON-like text ----

void AppendJsonString(std::string &out, const char *text, size_t length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0; // bytes copied as they are, appended in one go
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (byte) {
        case 0x08:
            out.push_back('b');
            break;
        case 0x09:
            out.push_back('t');
            break;
        case 0x0A:
            out.push_back('n');
            break;
        case 0x0C:
            out.push_back('f');
            break;
        case 0x0D:
            out.push_back('r');
            break;
        case '"':
        case '\\':
            out.push_back(static_cast<char>(byte));
            break;
        default:
            out.append("u00");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
            break;
        }
    }
    out.append(text + run, length - run);
    out.push_back('"');
}

namespace {

// UTF-16 to UTF-8 at the end of out; false (out unchanged) for text a counted
// string cannot hold or a lone surrogate.
bool AppendUtf8(std::string &out, const VciWString &text)
{
    if (text.size() > kMaxCountedUnits) {
        return false;
    }
    const size_t start = out.size();
    out.resize(start + text.size() * 3);
    char *at = out.data() + start;
    for (size_t i = 0; i < text.size(); ++i) {
        ULONG code = text[i];
        if (code < 0x80) {
            *at++ = static_cast<char>(code);
            continue;
        }
        if (code < 0x800) {
            *at++ = static_cast<char>(0xC0 | (code >> 6));
            *at++ = static_cast<char>(0x80 | (code & 0x3F));
            continue;
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            if (code >= 0xDC00 || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                out.resize(start);
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
            // Two units become four bytes, within the three per unit reserved.
            *at++ = static_cast<char>(0xF0 | (code >> 18));
            *at++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (code & 0x3F));
            continue;
        }
        *at++ = static_cast<char>(0xE0 | (code >> 12));
        *at++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    out.resize(static_cast<size_t>(at - out.data()));
    return true;
}

} // namespace

void AppendJsonWString(std::string &out, const VciWString &text)
{
    // Converted behind the text, then escaped into place.
    const size_t start = out.size();
    bool ascii = text.size() <= kMaxCountedUnits;
    for (size_t i = 0; ascii && i < text.size(); ++i) {
        const char16_t unit = text[i];
        ascii = unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\';
    }
    if (ascii) {
        // Nothing to convert or escape: the common case, written directly.
        out.resize(start + text.size() + 2);
        char *at = out.data() + start;
        *at++ = '"';
        for (char16_t unit : text) {
            *at++ = static_cast<char>(unit);
        }
        *at = '"';
        return;
    }
    if (!AppendUtf8(out, text)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting UTF8 to Unicode: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        out.push_back('"');
        out.append(kUtf8ConversionError);
        out.push_back('"');
        return;
    }
    std::string utf8(out, start);
    out.resize(start);
    AppendJsonString(out, utf8.data(), utf8.size());
}

void AppendQuotedName(std::string &out, const char *name)
{
    out.push_back('"');
    const size_t length = std::strlen(name);
    if (std::strpbrk(name, "\"\\") == nullptr) {
        out.append(name, length);
    } else {
        for (size_t i = 0; i < length; ++i) {
            if (name[i] == '"' || name[i] == '\\') {
                out.push_back('\\');
            }
            out.push_back(name[i]);
        }
    }
    out.push_back('"');
}

// ---- context collections ----

std::string EntityContextName(LONG typeId) { return "EntityTypeV(" + std::to_string(typeId) + ")"; }

USHORT EntityValueWinType(UCHAR valueKind)
{
    switch (valueKind) {
    case ENTITY_VALUE_BYTES:
        return eWTBINARY;
    case ENTITY_VALUE_BOOLEAN:
        return 2; // u8
    case ENTITY_VALUE_STATE:
    case ENTITY_VALUE_U32:
        return 5; // u32
    case ENTITY_VALUE_I64:
        return 7; // i64
    case ENTITY_VALUE_U64:
        return 16; // u64
    default:
        return eWTUNICODE_STRING;
    }
}

} // namespace VCI
