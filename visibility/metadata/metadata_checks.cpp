// Checks and splitters of instance metadata answers, and the request texts.

#define QV_TRACE_FACILITY 14

#include "visibility/metadata/metadata_checks.h"

#include <cstring>

#include "runtime/base/trace.h"

namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(unsigned char c) { return IsDigit(c) || IsAlpha(c); }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsTagKeyByte(unsigned char c)
{
    return IsAlnum(c) || c == '+' || c == ',' || c == '-' || c == '.' || c == ':' || c == '=' || c == '@' || c == '_';
}

NTSTATUS CheckJsonKey(const char *body, ULONG length, const char *key)
{
    if (body[length] != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing null termination");
        return STATUS_INVALID_PARAMETER;
    }
    const size_t keyLength = key != nullptr ? strlen(key) : 0;
    if (keyLength == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON key cannot be zero-length");
        return STATUS_INVALID_PARAMETER;
    }
    if (length <= keyLength + 5) {
        QV_TRACE(TRACE_LEVEL_ERROR, "JSON buffer length is too small: %lu", static_cast<unsigned long>(length));
        return STATUS_FAIL_CHECK;
    }
    if (body[0] != '{' || body[length - 1] != '}') {
        return STATUS_FAIL_CHECK;
    }
    // Occurrences without a quote on both sides are parts of other text;
    // the first quoted one decides.
    size_t at = 0;
    while (at + keyLength <= length) {
        const void *found = memmem(body + at, length - at, key, keyLength);
        if (found == nullptr) {
            return STATUS_FAIL_CHECK;
        }
        const size_t start = static_cast<size_t>(static_cast<const char *>(found) - body);
        const size_t end = start + keyLength;
        if (start == 0 || body[start - 1] != '"' || end >= length || body[end] != '"') {
            at = start + 1;
            continue;
        }
        size_t next = end + 1;
        while (next < length && IsBlank(static_cast<unsigned char>(body[next]))) {
            ++next;
        }
        return next < length && body[next] == ':' ? STATUS_SUCCESS : STATUS_FAIL_CHECK;
    }
    return STATUS_FAIL_CHECK;
}

template <typename Predicate>
NTSTATUS CheckEvery(const char *body, ULONG length, Predicate ok)
{
    for (ULONG i = 0; i < length; ++i) {
        if (!ok(static_cast<unsigned char>(body[i]))) {
            return STATUS_FAIL_CHECK;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ValidateMetadata(ULONG kind, const char *body, ULONG length, const char *key)
{
    if (body == nullptr || length < 1 || length > METADATA_MAX_BODY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Metadata length validation failed: %lu", static_cast<unsigned long>(length));
        return STATUS_FAIL_CHECK;
    }
    switch (kind) {
    case METADATA_CHECK_NONE:
        return STATUS_SUCCESS;
    case METADATA_CHECK_JSON_KEY:
        return CheckJsonKey(body, length, key);
    case METADATA_CHECK_DIGITS:
        return CheckEvery(body, length, IsDigit);
    case METADATA_CHECK_ALNUM:
        return CheckEvery(body, length, IsAlnum);
    case METADATA_CHECK_ALNUM_DASH:
        return CheckEvery(body, length, [](unsigned char c) { return IsAlnum(c) || c == '-'; });
    default:
        return STATUS_FAIL_CHECK;
    }
}

std::vector<MetadataTagKey> SplitTagKeys(const char *body, ULONG length)
{
    std::vector<MetadataTagKey> keys;
    ULONG at = 0;
    while (at < length) {
        const void *lf = memchr(body + at, '\n', length - at);
        const ULONG end = lf != nullptr ? static_cast<ULONG>(static_cast<const char *>(lf) - body) : length;
        if (end > at) {
            if (keys.size() == METADATA_MAX_TAGS) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Only reading up to %u tags", METADATA_MAX_TAGS);
                break;
            }
            ULONG keyLength = end - at;
            if (keyLength > METADATA_MAX_TAG_KEY) {
                QV_TRACE(TRACE_LEVEL_WARNING, "tagKeyLens[%lu] too long. Truncating",
                         static_cast<unsigned long>(keys.size()));
                keyLength = METADATA_MAX_TAG_KEY;
            }
            MetadataTagKey key;
            key.Raw.assign(body + at, keyLength);
            for (unsigned char c : key.Raw) {
                if (!IsTagKeyByte(c)) {
                    key.Valid = false;
                }
            }
            if (!key.Valid) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Skipping tag due to invalid characters");
            }
            keys.push_back(std::move(key));
        }
        at = end + 1;
    }
    return keys;
}

NTSTATUS SplitMacList(const char *body, ULONG length, std::vector<std::string> *macs, bool *more)
{
    macs->clear();
    *more = false;
    ULONG at = 0;
    while (at < length) {
        if (macs->size() == METADATA_MAX_INTERFACES) {
            *more = true;
            return STATUS_SUCCESS;
        }
        const void *slash = memchr(body + at, '/', length - at);
        const ULONG end = slash != nullptr ? static_cast<ULONG>(static_cast<const char *>(slash) - body) : length;
        const ULONG itemLength = end - at;
        if (itemLength > METADATA_MAC_LENGTH) {
            return STATUS_SUCCESS;
        }
        if (itemLength != METADATA_MAC_LENGTH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected MAC address length: %lu", static_cast<unsigned long>(itemLength));
            return STATUS_INVALID_BUFFER_SIZE;
        }
        for (ULONG i = at; i < end; ++i) {
            const auto c = static_cast<unsigned char>(body[i]);
            if (!IsHex(c) && c != ':') {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected byte 0x%02x in a MAC address", c);
                return STATUS_INVALID_BUFFER_SIZE;
            }
        }
        macs->emplace_back(body + at, itemLength);
        at = end + 2;
    }
    return STATUS_SUCCESS;
}

std::string PercentEncode(const char *text, size_t length)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string BuildMetadataRequest(const char *method, const std::string &path, const char *host, const char *extraHeader)
{
    std::string request;
    request.reserve(path.size() + 128);
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    request.append("\r\nConnection: close\r\n");
    if (extraHeader != nullptr) {
        request.append(extraHeader).append("\r\n");
    }
    request.append("\r\n");
    return request;
}

NTSTATUS BuildTagRequest(const std::string &key, const char *host, size_t capacity, std::string *request)
{
    if (key.size() > METADATA_MAX_TAG_KEY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tag key too long");
        return STATUS_INVALID_PARAMETER_2;
    }
    *request = BuildMetadataRequest("GET", "/latest/meta-data/tags/instance/" + PercentEncode(key.data(), key.size()),
                                    host, nullptr);
    if (request->size() + 1 > capacity) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Tag request too long");
        request->clear();
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AttachMetadataToken(const std::string &request, const char *token, ULONG tokenLength, std::string *out)
{
    for (ULONG i = 0; i < tokenLength; ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c <= ' ' || c >= 0x7F) {
            QV_TRACE(TRACE_LEVEL_ERROR, "The metadata token holds a byte a header cannot carry");
            return STATUS_FAIL_CHECK;
        }
    }
    if (request.size() < 2 || static_cast<ULONG64>(request.size()) + tokenLength + 64 > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Integer overflow on final request length: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    out->assign(request, 0, request.size() - 2);
    out->append("X-aws-ec2-metadata-token: ").append(token, tokenLength).append("\r\n\r\n");
    return STATUS_SUCCESS;
}
