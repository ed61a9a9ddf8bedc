#include "tools/ctl/ctl_values.h"

#include <arpa/inet.h>

#include <cstring>
#include <iterator>

namespace ctl {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsHexText(std::string_view text)
{
    for (char c : text) {
        if (HexDigit(c) < 0) {
            return false;
        }
    }
    return true;
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Switch {
    const char *Word;
    ULONG Set;   // bits set
    ULONG Clear; // bits cleared
};

// Splits at commas and applies each word's switch in order.
NTSTATUS ApplySwitches(std::string_view text, const Switch *table, size_t count, ULONG *mask,
                       std::string *badWord)
{
    ULONG value = 0;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
        const Switch *found = nullptr;
        for (size_t i = 0; i < count; i++) {
            if (word == table[i].Word) {
                found = &table[i];
                break;
            }
        }
        if (found == nullptr) {
            badWord->assign(word);
            return STATUS_UNSUCCESSFUL;
        }
        value = (value & ~found->Clear) | found->Set;
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    *mask = value;
    return STATUS_SUCCESS;
}

constexpr Switch kFeatureSwitches[] = {
    {"enableLog", 0x1, 0},
    {"disableLogBuffer", 0x2, 0},
    {"none", 0, 0xFFFFFFFFu},
};

constexpr Switch kMetadataSwitches[] = {
    {"disable", 0xF, 0},        {"enable", 0, 0xF},        {"disableAWS", 0x1, 0}, {"enableAWS", 0, 0x1},
    {"disableAzure", 0x2, 0},   {"enableAzure", 0, 0x2},   {"disableGCP", 0x4, 0}, {"enableGCP", 0, 0x4},
    {"disableOCI", 0x8, 0},     {"enableOCI", 0, 0x8},
};

struct CloudEntry {
    const char *Name;
    ULONG Number;
};

// Indexed by cloud number; number 0 is the automatic choice and cannot be
// named.
constexpr CloudEntry kClouds[] = {
    {"auto", 0},  {"us-1", 1},     {"us-2", 2},     {"eu-1", 3},     {"us-gov-1", 4},
    {"ap-1", 5},  {"us-gov-2", 6}, {"eu-2", 7},     {"ap-2", 8},
};

// 1 to maxDigits decimal digits and nothing else (maxDigits small enough
// that the value cannot overflow).
bool ParseDigits(std::string_view text, size_t maxDigits, ULONG64 *value)
{
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    *value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        *value = *value * 10 + static_cast<ULONG64>(c - '0');
    }
    return true;
}

} // namespace

NTSTATUS HexPairToByte(const char *pair, UCHAR *byte)
{
    int high = HexDigit(pair[0]);
    int low = high < 0 ? -1 : HexDigit(pair[1]);
    if (high < 0 || low < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *byte = static_cast<UCHAR>(high << 4 | low);
    return STATUS_SUCCESS;
}

NTSTATUS HexStringToGuid(std::string_view text, UCHAR bytes[16])
{
    if (text.size() != 32) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR out[16];
    for (size_t i = 0; i < 16; i++) {
        NTSTATUS status = HexPairToByte(text.data() + 2 * i, &out[i]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    memcpy(bytes, out, sizeof(out));
    return STATUS_SUCCESS;
}

std::string BytesToHex(const UCHAR *bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; i++) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool ParseYesNo(std::string_view text, ULONG *value)
{
    if (EqualsNoCase(text, "true") || text == "1") {
        *value = 1;
        return true;
    }
    if (EqualsNoCase(text, "false") || text == "0") {
        *value = 0;
        return true;
    }
    return false;
}

bool ParseCustomerId(std::string_view text, UCHAR id[16])
{
    std::string digits;
    for (char c : text) {
        if (c == '-') {
            continue;
        }
        if (digits.size() == 34) {
            return false; // more than an id and its suffix
        }
        digits.push_back(c);
    }
    if (digits.size() != 34 || !IsAsciiAlnum(digits[32]) || !IsAsciiAlnum(digits[33])) {
        return false;
    }
    return NT_SUCCESS(HexStringToGuid(std::string_view(digits).substr(0, 32), id));
}

bool IsLinkedAgentIdLength(std::string_view text) { return text.size() == 32; }

bool IsKubernetesId(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : HexDigit(text[i]) < 0) {
            return false;
        }
    }
    return true;
}

bool ParseProvisioningToken(std::string_view text, ULONG64 *token)
{
    if (text.size() < 8 || text.size() > 16 || text.size() % 2 != 0 || !IsHexText(text)) {
        return false;
    }
    ULONG64 value = 0;
    for (char c : text) {
        value = value << 4 | static_cast<ULONG64>(HexDigit(c));
    }
    if (value == 0 || value == ~0ULL) {
        return false;
    }
    *token = value;
    return true;
}

bool IsValidGroupTags(std::string_view text)
{
    if (text.empty() || text.size() > 256 || text.front() == ',' || text.back() == ',') {
        return false;
    }
    char previous = 0;
    for (char c : text) {
        if (!IsAsciiAlnum(c) && strchr(",-./@_", c) == nullptr) {
            return false;
        }
        if (c == '\0' || (c == ',' && previous == ',')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool IsValidProxyHost(std::string_view text)
{
    if (text.empty() || text.size() > 255) {
        return false;
    }
    std::string_view inner = text;
    if (inner.front() == '[' || inner.back() == ']') {
        if (inner.size() < 2 || inner.front() != '[' || inner.back() != ']') {
            return false;
        }
        inner = inner.substr(1, inner.size() - 2);
    }
    if (inner.find(':') != std::string_view::npos) {
        std::string address(inner);
        in6_addr parsed{};
        return address.find('\0') == std::string::npos && inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    }
    if (inner.size() != text.size()) {
        return false; // brackets hold only an IPv6 address
    }
    // A DNS name or a dotted IPv4 address: labels of letters, digits, '-'
    // and '_', one dot between them.
    size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (IsAsciiAlnum(c) || c == '-' || c == '_') {
            if (++label > 63) {
                return false;
            }
        } else {
            return false;
        }
    }
    return label != 0;
}

bool IsValidProxyPort(std::string_view text)
{
    ULONG64 port = 0;
    return ParseDigits(text, 5, &port) && port >= 1 && port <= 65535;
}

bool IsTraceLevel(std::string_view text)
{
    return text == "none" || text == "debug" || text == "info" || text == "warn" || text == "err";
}

bool ParseLogSeconds(std::string_view text, ULONG *seconds)
{
    ULONG64 value = 0;
    if (!ParseDigits(text, 10, &value) || value > 0xFFFFFFFEull) {
        return false;
    }
    *seconds = static_cast<ULONG>(value);
    return true;
}

NTSTATUS ParseFeatureList(std::string_view text, ULONG *mask, std::string *badWord)
{
    return ApplySwitches(text, kFeatureSwitches, std::size(kFeatureSwitches), mask, badWord);
}

NTSTATUS ParseMetadataQueryList(std::string_view text, ULONG *mask, std::string *badWord)
{
    return ApplySwitches(text, kMetadataSwitches, std::size(kMetadataSwitches), mask, badWord);
}

std::string FeatureNames(ULONG mask)
{
    static constexpr struct {
        ULONG Bit;
        const char *Name;
    } kNames[] = {{0x1, "enableLog"}, {0x2, "disableLogBuffer"}, {0x10000, "disableOsfm"}, {0x20000, "emulateUpdate"}};
    std::string text;
    for (const auto &entry : kNames) {
        if ((mask & entry.Bit) != 0) {
            if (!text.empty()) {
                text.push_back(',');
            }
            text += entry.Name;
        }
    }
    return text;
}

std::string MetadataQueryNames(ULONG mask)
{
    if (mask == 0) {
        return "enable";
    }
    if (mask == 0xF) {
        return "disable";
    }
    static const char *const kProviders[] = {"AWS", "Azure", "GCP", "OCI"};
    std::string text;
    for (ULONG i = 0; i < 4; i++) {
        if (i != 0) {
            text.push_back(',');
        }
        text += (mask & (1u << i)) != 0 ? "disable" : "enable";
        text += kProviders[i];
    }
    return text;
}

bool FindCloud(std::string_view name, ULONG *number)
{
    for (const CloudEntry &entry : kClouds) {
        if (entry.Number != 0 && EqualsNoCase(name, entry.Name)) {
            *number = entry.Number;
            return true;
        }
    }
    return false;
}

const char *CloudName(ULONG number)
{
    for (const CloudEntry &entry : kClouds) {
        if (entry.Number == number) {
            return entry.Name;
        }
    }
    return nullptr;
}

} // namespace ctl
