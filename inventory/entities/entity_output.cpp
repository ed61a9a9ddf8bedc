#define QV_TRACE_FACILITY 3
#include "inventory/entities/entity_output.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "core/cc_model.h"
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
    if (!m_Hashing) {
        Allocate(bytes);
    }
}

void HashWriter::Allocate(size_t bytes)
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

namespace {

// A window that stays in the caches and hashes in long runs. The block and
// tail steps are those of MurmurHash3_x64_128 (runtime/tables/checksums);
// the tests hold the two to the same hashes.
constexpr size_t kHashWindow = 64 * 1024;
constexpr ULONG64 kMurmurC1 = 0x87c37b91114253d5ull;
constexpr ULONG64 kMurmurC2 = 0x4cf5ad432745937full;

constexpr ULONG64 Rotl64(ULONG64 x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr ULONG64 Fmix64(ULONG64 k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

} // namespace

void HashWriter::HashBlocks(const UCHAR *blocks, size_t count)
{
    ULONG64 h1 = m_H1;
    ULONG64 h2 = m_H2;
    for (size_t at = 0; at + 16 <= count; at += 16) {
        ULONG64 k1;
        ULONG64 k2;
        std::memcpy(&k1, blocks + at, 8);
        std::memcpy(&k2, blocks + at + 8, 8);
        k1 *= kMurmurC1;
        k1 = Rotl64(k1, 31);
        k1 *= kMurmurC2;
        h1 ^= k1;
        h1 = Rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= kMurmurC2;
        k2 = Rotl64(k2, 33);
        k2 *= kMurmurC1;
        h2 ^= k2;
        h2 = Rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    m_H1 = h1;
    m_H2 = h2;
}

void HashWriter::Expand(size_t count)
{
    if (m_Hashing) {
        const size_t blocks = m_Used & ~size_t{15};
        if (blocks != 0) {
            HashBlocks(m_Data, blocks);
            std::memmove(m_Data, m_Data + blocks, m_Used - blocks);
            m_Used -= blocks;
            m_Hashed += blocks;
        }
        if (m_Capacity - m_Used >= count) {
            return;
        }
        if (m_Capacity == 0 && count <= kHashWindow) {
            Allocate(kHashWindow);
            return;
        }
    }
    size_t capacity = m_Capacity == 0 ? 1 : m_Capacity;
    while (capacity - m_Used < count) {
        if (capacity > SIZE_MAX / 2) {
            throw std::bad_alloc();
        }
        capacity *= 2;
    }
    Allocate(capacity);
}

NTSTATUS HashWriter::FinishHash(ULONG64 out[2])
{
    const size_t length = Size();
    if (length > static_cast<size_t>(INT_MAX)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (!m_Hashing) {
        MurmurHash3_x64_128(m_Data, static_cast<int>(m_Used), ENTITY_HASH_SEED, out);
        return STATUS_SUCCESS;
    }
    const size_t blocks = m_Used & ~size_t{15};
    HashBlocks(m_Data, blocks);
    const UCHAR *tail = m_Data + blocks;
    ULONG64 h1 = m_H1;
    ULONG64 h2 = m_H2;
    ULONG64 k1 = 0;
    ULONG64 k2 = 0;
    switch (m_Used & 15) {
    case 15:
        k2 ^= ULONG64{tail[14]} << 48;
        [[fallthrough]];
    case 14:
        k2 ^= ULONG64{tail[13]} << 40;
        [[fallthrough]];
    case 13:
        k2 ^= ULONG64{tail[12]} << 32;
        [[fallthrough]];
    case 12:
        k2 ^= ULONG64{tail[11]} << 24;
        [[fallthrough]];
    case 11:
        k2 ^= ULONG64{tail[10]} << 16;
        [[fallthrough]];
    case 10:
        k2 ^= ULONG64{tail[9]} << 8;
        [[fallthrough]];
    case 9:
        k2 ^= ULONG64{tail[8]};
        k2 *= kMurmurC2;
        k2 = Rotl64(k2, 33);
        k2 *= kMurmurC1;
        h2 ^= k2;
        [[fallthrough]];
    case 8:
        k1 ^= ULONG64{tail[7]} << 56;
        [[fallthrough]];
    case 7:
        k1 ^= ULONG64{tail[6]} << 48;
        [[fallthrough]];
    case 6:
        k1 ^= ULONG64{tail[5]} << 40;
        [[fallthrough]];
    case 5:
        k1 ^= ULONG64{tail[4]} << 32;
        [[fallthrough]];
    case 4:
        k1 ^= ULONG64{tail[3]} << 24;
        [[fallthrough]];
    case 3:
        k1 ^= ULONG64{tail[2]} << 16;
        [[fallthrough]];
    case 2:
        k1 ^= ULONG64{tail[1]} << 8;
        [[fallthrough]];
    case 1:
        k1 ^= ULONG64{tail[0]};
        k1 *= kMurmurC1;
        k1 = Rotl64(k1, 31);
        k1 *= kMurmurC2;
        h1 ^= k1;
        break;
    default:
        break;
    }
    h1 ^= length;
    h2 ^= length;
    h1 += h2;
    h2 += h1;
    h1 = Fmix64(h1);
    h2 = Fmix64(h2);
    h1 += h2;
    h2 += h1;
    out[0] = h1;
    out[1] = h2;
    m_Hashed += m_Used;
    m_Used = 0;
    return STATUS_SUCCESS;
}

void HashWriter::WriteString(const VciWString &value)
{
    WriteU64BE(value.size());
    UCHAR *at = Grow(value.size() * 2);
    const char16_t *units = value.data();
    size_t i = 0;
    // Four units at a time: the bytes of each 16-bit lane swapped.
    for (; i + 4 <= value.size(); i += 4) {
        ULONG64 four;
        std::memcpy(&four, units + i, 8);
        four = ((four & 0x00FF00FF00FF00FFull) << 8) | ((four >> 8) & 0x00FF00FF00FF00FFull);
        std::memcpy(at + 2 * i, &four, 8);
    }
    for (; i < value.size(); ++i) {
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

namespace {

NTSTATUS HashBytesOfWords(const ULONG64 words[2], ByteVector &hash)
{
    try {
        hash.resize(16);
    } catch (...) {
        hash.clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 8; ++i) {
            hash[w * 8 + i] = static_cast<UCHAR>(words[w] >> (8 * i));
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ComputeSerializedHash(const UCHAR *bytes, size_t size, ByteVector &hash)
{
    hash.clear();
    if (size > static_cast<size_t>(INT_MAX)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    ULONG64 words[2] = {};
    MurmurHash3_x64_128(bytes, static_cast<int>(size), ENTITY_HASH_SEED, words);
    return HashBytesOfWords(words, hash);
}

NTSTATUS ComputeSerializedHash(HashWriter &writer, ByteVector &hash)
{
    hash.clear();
    ULONG64 words[2] = {};
    const NTSTATUS status = writer.FinishHash(words);
    return NT_SUCCESS(status) ? HashBytesOfWords(words, hash) : status;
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
