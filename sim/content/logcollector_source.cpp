// The log collector channel writer: layout, then the fix-up chain over every
// pointer slot in ascending order.

#include "sim/content/logcollector_source.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace qvsim {

namespace {

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }

void PutBytes(std::vector<uint8_t> &b, size_t at, const void *data, size_t n)
{
    if (n != 0) {
        std::copy_n(static_cast<const uint8_t *>(data), n, b.begin() + std::ptrdiff_t(at));
    }
}

size_t Append(std::vector<uint8_t> &b, size_t n)
{
    const size_t at = b.size();
    b.resize(at + n, 0);
    return at;
}

bool IsStringType(uint64_t type) { return type == 7 || type == 8; }

} // namespace

std::vector<uint8_t> BuildLogCollectorChannel(const LogCollectorChannelLayout &layout)
{
    std::vector<uint8_t> b(40, 0);
    // Slot positions and their targets (0: null), in layout order.
    std::vector<std::pair<size_t, uint32_t>> slots;
    const size_t entries = Append(b, layout.Records.size() * 10);
    slots.push_back({32, layout.Records.empty() ? 0 : uint32_t(entries)});
    const size_t records = Append(b, layout.Records.size() * 28);
    for (size_t i = 0; i < layout.Records.size(); ++i) {
        slots.push_back({entries + i * 10 + 2, uint32_t(records + i * 28)});
    }
    std::vector<std::pair<size_t, uint32_t>> valueSlots;
    for (size_t i = 0; i < layout.Records.size(); ++i) {
        const LogCollectorRecordLayout &r = layout.Records[i];
        const size_t record = records + i * 28;
        Put64(b, record, r.Key);
        Put64(b, record + 8, r.Type);
        size_t values = 0;
        uint32_t count = 0;
        if (IsStringType(r.Type)) {
            count = uint32_t(r.Texts.size());
            values = Append(b, r.Texts.size() * 10);
            std::vector<size_t> elementSlots;
            for (size_t t = 0; t < r.Texts.size(); ++t) {
                const size_t element = values + t * 10;
                const int declared = t < r.DeclaredLengths.size() ? r.DeclaredLengths[t] : int(r.Texts[t].size());
                Put16(b, element, uint16_t(declared));
                elementSlots.push_back(element + 2);
            }
            for (size_t t = 0; t < r.Texts.size(); ++t) {
                const size_t text = Append(b, r.Texts[t].size());
                PutBytes(b, text, r.Texts[t].data(), r.Texts[t].size());
                valueSlots.push_back({elementSlots[t], r.Texts[t].empty() ? 0 : uint32_t(text)});
            }
        } else if (r.Type == 4097) {
            count = uint32_t(r.Texts.size());
            values = b.size();
            for (const std::string &blob : r.Texts) {
                const size_t at = Append(b, 4 + blob.size());
                Put32(b, at, uint32_t(blob.size()));
                PutBytes(b, at + 4, blob.data(), blob.size());
            }
        } else {
            values = Append(b, r.Bytes.size());
            PutBytes(b, values, r.Bytes.data(), r.Bytes.size());
            count = uint32_t(r.Bytes.size());
            if (r.Type == 3) {
                count /= 2;
            } else if (r.Type == 4 || r.Type == 257) {
                count /= 4;
            } else if (r.Type == 5) {
                count /= 8;
            } else if (r.Type == 6 || r.Type == 258) {
                count /= 16;
            } else if (r.Type == 259) {
                count /= 32;
            } else if (r.Type == 1) {
                count = 1;
            }
        }
        Put32(b, record + 16, r.Count >= 0 ? uint32_t(r.Count) : count);
        const bool null = r.NullValues || values == b.size() || (r.Type == 1);
        slots.push_back({record + 20, null ? 0 : uint32_t(values)});
    }
    slots.insert(slots.end(), valueSlots.begin(), valueSlots.end());
    // The chain in ascending slot order (every value area follows the records).
    for (size_t i = 0; i < slots.size(); ++i) {
        const uint32_t next = i + 1 < slots.size() ? uint32_t(slots[i + 1].first - slots[i].first) : 0;
        Put32(b, slots[i].first, slots[i].second);
        Put32(b, slots[i].first + 4, next);
    }
    Put32(b, 0, layout.Magic);
    Put16(b, 4, layout.HeaderVersion);
    Put32(b, 6, layout.ChannelId);
    Put16(b, 10, layout.Format);
    Put32(b, 12, layout.FirstVersion);
    Put32(b, 16, layout.ConfigurationVersion);
    Put32(b, 20, layout.FormatVersion);
    Put32(b, 24, uint32_t(int64_t(b.size()) + layout.FileSizeDelta));
    Put32(b, 28, layout.EntryCount >= 0 ? uint32_t(layout.EntryCount) : uint32_t(layout.Records.size()));
    return b;
}

LogCollectorRecordLayout LogCollectorWanted(uint8_t value)
{
    LogCollectorRecordLayout r;
    r.Key = 5;
    r.Type = 2;
    r.Bytes = {value};
    return r;
}

LogCollectorRecordLayout LogCollectorString(uint64_t key, const std::string &text)
{
    LogCollectorRecordLayout r;
    r.Key = key;
    r.Type = 8;
    r.Texts = {text};
    return r;
}

LogCollectorChannelLayout LogCollectorConfigurationLayout(bool wanted, const std::string &url, const std::string &token,
                                                          const std::string &bearer, uint32_t version)
{
    LogCollectorChannelLayout layout;
    layout.ConfigurationVersion = version;
    layout.Records.push_back(LogCollectorWanted(wanted ? 1 : 0));
    const std::pair<uint64_t, const std::string *> keys[] = {{10, &url}, {18, &token}, {34, &bearer}};
    for (const auto &[key, text] : keys) {
        if (!text->empty()) {
            layout.Records.push_back(LogCollectorString(key, *text));
        }
    }
    return layout;
}

bool BuildLogCollectorChannelFromText(const std::string &source, std::vector<uint8_t> *out, std::string *error)
{
    LogCollectorChannelLayout layout;
    std::istringstream lines(source);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string word, rest;
        if (!(words >> word) || word[0] == '#') {
            continue;
        }
        std::getline(words >> std::ws, rest);
        if (word == "version") {
            layout.ConfigurationVersion = uint32_t(std::stoul(rest, nullptr, 0));
        } else if (word == "wanted") {
            layout.Records.push_back(LogCollectorWanted(uint8_t(std::stoul(rest, nullptr, 0))));
        } else if (word == "url" || word == "token" || word == "bearer") {
            layout.Records.push_back(LogCollectorString(word == "url" ? 10 : word == "token" ? 18 : 34, rest));
        } else {
            *error = "line " + std::to_string(number) + ": unknown item " + word;
            return false;
        }
    }
    *out = BuildLogCollectorChannel(layout);
    return true;
}

} // namespace qvsim
