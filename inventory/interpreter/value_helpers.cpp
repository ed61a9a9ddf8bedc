#include "inventory/interpreter/value_helpers.h"

namespace VCI {
namespace {

bool IsDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

bool IsBlank(char16_t unit)
{
    return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\v' || unit == u'\f' || unit == u'\r';
}

// Longest decoded text the runtime's converter accepts.
constexpr size_t kMaxUtf8Units = 32766;

} // namespace

bool ParseVersionText(const VciWString &text, Version *version)
{
    version->clear();
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    size_t length = end - begin;
    if (length < 1 || length > 256 || !IsDigit(text[begin]) || !IsDigit(text[end - 1])) {
        return false;
    }
    for (size_t i = begin + 1; i < end; ++i) {
        if (!IsDigit(text[i]) && !IsDigit(text[i - 1])) {
            return false;
        }
    }
    Version parsed{version->get_allocator()};
    size_t pendingZeros = 0;
    ULONG64 component = 0;
    auto finish = [&]() {
        if (component == 0) {
            ++pendingZeros;
        } else {
            parsed.insert(parsed.end(), pendingZeros, 0u);
            parsed.push_back(static_cast<ULONG>(component));
            pendingZeros = 0;
        }
        component = 0;
    };
    for (size_t i = begin; i < end; ++i) {
        if (IsDigit(text[i])) {
            component = component * 10 + (text[i] - u'0');
            if (component > 0xFFFFFFFFull) {
                return false;
            }
        } else {
            finish();
        }
    }
    finish();
    *version = std::move(parsed);
    return true;
}

bool ParseVersionTextList(const StringList &texts, VersionList *versions)
{
    versions->clear();
    VersionList parsed{versions->get_allocator()};
    for (const VciWString &text : texts) {
        Version version{PoolTagAllocator<ULONG>(QV_TAG_VCI_VECTOR)};
        if (!ParseVersionText(text, &version)) {
            return false;
        }
        parsed.push_back(std::move(version));
    }
    *versions = std::move(parsed);
    return true;
}

int CompareVersions(const Version &a, const Version &b)
{
    size_t count = std::max(a.size(), b.size());
    for (size_t i = 0; i < count; ++i) {
        ULONG x = i < a.size() ? a[i] : 0;
        ULONG y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

VciWString DecodeLatin1(const ByteVector &bytes)
{
    VciWString text;
    text.reserve(bytes.size());
    for (UCHAR byte : bytes) {
        text.push_back(byte);
    }
    return text;
}

VciWString DecodeUtf16Le(const ByteVector &bytes)
{
    VciWString text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
}

std::optional<VciWString> DecodeUtf8(const ByteVector &bytes)
{
    VciWString text;
    size_t i = 0;
    while (i < bytes.size()) {
        ULONG lead = bytes[i];
        ULONG code = 0;
        size_t extra = 0;
        ULONG minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (extra > bytes.size() - i - 1) {
            return std::nullopt;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return std::nullopt;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return std::nullopt;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(code));
        }
        if (text.size() > kMaxUtf8Units) {
            return std::nullopt;
        }
        i += extra + 1;
    }
    return text;
}

} // namespace VCI
