// The writer of file-integrity policy files.

#include "sim/content/fim_policy_writer.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

#include "bpf/dfa/tools/dfa_patterns.h"
#include "sim/content/channel_linker.h"
#include "sim/content/regex_compiler.h"

namespace qvsim {

namespace {

constexpr size_t kHeaderSize = 50;
constexpr size_t kChainStart = 42;
constexpr size_t kEntrySizes[] = {0, 34, 52, 60, 76};
constexpr size_t kDescriptor = 12;
constexpr size_t kRuleSize = 75;

using qv::content::ChannelLinker;

// A descriptor at offset d; its blob is appended.
void PutDescriptor(ChannelLinker &out, size_t d, const FimDescriptorLayout &descriptor)
{
    const uint32_t size = descriptor.Size.value_or(static_cast<uint32_t>(descriptor.Blob.size()));
    out.Put<uint32_t>(d, size);
    if (descriptor.Blob.empty() || descriptor.NullWithSize) {
        out.Reference(d + 4, 0);
        return;
    }
    out.Reference(d + 4, out.Append(descriptor.Blob.data(), descriptor.Blob.size()));
}

// A list of count records of size bytes, or a null reference.
size_t PutList(ChannelLinker &out, size_t entry, size_t field, size_t count, size_t size, bool present, size_t written)
{
    const size_t slot = entry + field;
    if (field + 8 > written) {
        return 0;
    }
    if (!present || count == 0) {
        out.Reference(slot, 0);
        return 0;
    }
    const size_t at = out.Reserve(count * size);
    out.Reference(slot, at);
    return at;
}

void PutEntry(ChannelLinker &out, size_t at, const FimEntryLayout &entry)
{
    const size_t full = kEntrySizes[entry.Format];
    const size_t written = entry.Truncate != 0 && entry.Truncate < full ? entry.Truncate : full;
    auto fits = [&](size_t offset, size_t width) { return offset + width <= written; };
    const auto groupCount = entry.GroupCount.value_or(static_cast<uint16_t>(entry.Groups.size()));
    const auto rules = static_cast<uint16_t>(entry.Rules.size());
    if (fits(0, 2))
        out.Put<uint16_t>(at, entry.FormatField.value_or(entry.Format));
    if (fits(2, 2))
        out.Put<uint16_t>(at + 2, entry.DfaVersion);
    if (fits(4, 2))
        out.Put<uint16_t>(at + 4, groupCount);
    if (fits(14, 2))
        out.Put<uint16_t>(at + 14, static_cast<uint16_t>(entry.BasePaths.size()));
    if (fits(24, 2))
        out.Put<uint16_t>(at + 24, rules);

    if (const size_t groups = PutList(out, at, 6, entry.Groups.size(), 16, true, written); groups != 0) {
        for (size_t i = 0; i < entry.Groups.size(); ++i) {
            std::memcpy(const_cast<uint8_t *>(out.Bytes().data()) + groups + 16 * i, entry.Groups[i].data(), 16);
        }
    }
    if (const size_t list = PutList(out, at, 16, entry.BasePaths.size(), kDescriptor, true, written); list != 0) {
        for (size_t k = 0; k < entry.BasePaths.size(); ++k) {
            PutDescriptor(out, list + kDescriptor * k, entry.BasePaths[k]);
        }
    }
    if (const size_t list = PutList(out, at, 26, rules, kRuleSize, true, written); list != 0) {
        for (size_t i = 0; i < rules; ++i) {
            const FimRuleLayout &rule = entry.Rules[i];
            const size_t r = list + kRuleSize * i;
            std::memcpy(const_cast<uint8_t *>(out.Bytes().data()) + r, rule.Id.data(), 16);
            out.Put<uint8_t>(r + 16, rule.Severity);
            out.Put<uint16_t>(r + 17, rule.Group);
            out.Put<uint64_t>(r + 19, rule.Value);
            for (size_t f = 0; f < 4; ++f) {
                PutDescriptor(out, r + 27 + kDescriptor * f, rule.Filters[f]);
            }
        }
    }
    if (entry.Format >= 2) {
        if (const size_t list = PutList(out, at, 34, rules, 48, entry.WithV2, written); list != 0) {
            for (size_t i = 0; i < rules; ++i) {
                for (size_t f = 0; f < 4; ++f) {
                    PutDescriptor(out, list + 48 * i + kDescriptor * f, entry.Rules[i].Identity[f]);
                }
            }
        }
        if (fits(42, 2))
            out.Put<uint16_t>(at + 42, 0);
        PutList(out, at, 44, 0, 1, false, written);
    }
    if (entry.Format >= 3) {
        if (const size_t list = PutList(out, at, 52, rules, kDescriptor, entry.WithV3, written); list != 0) {
            for (size_t i = 0; i < rules; ++i) {
                PutDescriptor(out, list + kDescriptor * i, entry.Rules[i].Content);
            }
        }
    }
    if (entry.Format >= 4) {
        if (const size_t d = PutList(out, at, 60, 1, kDescriptor, entry.Prefilter.Present(), written); d != 0) {
            PutDescriptor(out, d, entry.Prefilter);
        }
        if (const size_t list = PutList(out, at, 68, rules, 9, entry.WithV4, written); list != 0) {
            for (size_t i = 0; i < rules; ++i) {
                out.Put<uint8_t>(list + 9 * i, entry.Rules[i].Flags);
            }
        }
    }
}

bool CompileFilter(const std::vector<std::string> &patterns, FimDescriptorLayout *out, std::string *error)
{
    if (patterns.empty()) {
        return true;
    }
    RegexBlobOptions options;
    options.Alphabet = RegexAlphabet::Utf16Units;
    options.Version = 6;
    options.AnyMatch = true;
    RegexBlobReport report;
    return CompileRegexBlob(patterns, options, &out->Blob, &report, error);
}

std::string EscapeRegex(char c)
{
    static const std::string kSpecial = "\\.^$|?*+()[]{}";
    return kSpecial.find(c) != std::string::npos ? std::string("\\") + c : std::string(1, c);
}

} // namespace

std::vector<uint8_t> WriteFimLayout(const FimFileLayout &layout)
{
    ChannelLinker out(kHeaderSize, kChainStart);
    out.Put<uint32_t>(0, layout.HeaderMagic);
    out.Put<uint16_t>(4, layout.HeaderVersion);
    out.Put<uint32_t>(6, layout.ChannelId);
    out.Put<uint16_t>(10, layout.ChannelFormat);
    out.Put<uint32_t>(12, layout.FirstVersion);
    out.Put<uint32_t>(16, layout.LastVersion);
    out.Put<uint32_t>(20, layout.FimMagic);
    std::memcpy(const_cast<uint8_t *>(out.Bytes().data()) + 24, layout.PolicyId.data(), 16);
    out.Put<uint16_t>(40, layout.FormatCount.value_or(static_cast<uint16_t>(layout.Formats.size())));
    if (layout.NullFormatTable || layout.Formats.empty()) {
        out.Reference(kChainStart, 0);
    } else {
        const size_t table = out.Reserve(10 * layout.Formats.size());
        out.Reference(kChainStart, table);
        std::vector<size_t> entries;
        for (const FimEntryLayout &entry : layout.Entries) {
            const size_t full = kEntrySizes[entry.Format];
            entries.push_back(out.Reserve(entry.Truncate != 0 && entry.Truncate < full ? entry.Truncate : full));
        }
        for (size_t i = 0; i < layout.Formats.size(); ++i) {
            const FimFormatRow &row = layout.Formats[i];
            out.Put<uint16_t>(table + 10 * i, row.Format);
            out.Reference(table + 10 * i + 2, row.Entry >= 0 ? entries.at(static_cast<size_t>(row.Entry)) : 0);
        }
        for (size_t e = 0; e < layout.Entries.size(); ++e) {
            PutEntry(out, entries[e], layout.Entries[e]);
        }
    }
    return out.Link();
}

std::string FimBasePathRegex(const std::string &pathPattern)
{
    std::string path;
    for (size_t i = 0; i < pathPattern.size(); ++i) {
        const char c = pathPattern[i];
        if (c == '*' && i + 1 < pathPattern.size() && pathPattern[i + 1] == '*') {
            path += "[^\\x00]*";
            ++i;
        } else if (c == '*') {
            path += "[^\\x00/]*";
        } else if (c == '?') {
            path += "[^\\x00/]";
        } else {
            path += EscapeRegex(c);
        }
    }
    return "^[FR]\\x00[LP][A-Z]\\x00" + path + "\\x00#$";
}

bool BuildFimLayout(const FimPolicySpec &spec, FimFileLayout *layout, std::string *error)
{
    *layout = FimFileLayout{};
    if (spec.Format < 1 || spec.Format > 4) {
        *error = "format " + std::to_string(spec.Format) + ": formats 1 to 4 are written";
        return false;
    }
    layout->PolicyId = spec.PolicyId;
    layout->FirstVersion = spec.FirstVersion;
    layout->LastVersion = spec.LastVersion;
    layout->Formats.push_back({spec.Format, 0});
    FimEntryLayout entry;
    entry.Format = spec.Format;
    entry.Groups = spec.Groups;
    for (size_t first = 0; first < spec.Rules.size(); first += 64) {
        std::vector<std::string> patterns;
        for (size_t j = first; j < spec.Rules.size() && j < first + 64; ++j) {
            patterns.push_back(FimBasePathRegex(spec.Rules[j].BasePath));
        }
        RegexBlobOptions options;
        options.Alphabet = RegexAlphabet::Utf16Units;
        options.Version = 6;
        RegexBlobReport report;
        FimDescriptorLayout blob;
        if (!CompileRegexBlob(patterns, options, &blob.Blob, &report, error)) {
            return false;
        }
        entry.BasePaths.push_back(std::move(blob));
    }
    for (const FimRuleSpec &rule : spec.Rules) {
        FimRuleLayout out;
        out.Id = rule.Id;
        out.Severity = rule.Severity;
        out.Group = rule.Group;
        out.Value = rule.Value;
        out.Flags = rule.Flags;
        if (!CompileFilter(rule.Exclude, &out.Filters[0], error) ||
            !CompileFilter(rule.Include, &out.Filters[1], error) ||
            !CompileFilter(rule.ProcessExclude, &out.Identity[0], error) ||
            !CompileFilter(rule.ProcessInclude, &out.Identity[1], error) ||
            !CompileFilter(rule.UserExclude, &out.Identity[2], error) ||
            !CompileFilter(rule.UserInclude, &out.Identity[3], error) ||
            !CompileFilter(rule.Content, &out.Content, error)) {
            return false;
        }
        entry.Rules.push_back(std::move(out));
    }
    if (!spec.Prefilter.empty() && spec.Format >= 4) {
        std::string text;
        for (const std::string &pattern : spec.Prefilter) {
            text += pattern + "\n";
        }
        qv::dfa::PatternDfa dfa;
        if (!qv::dfa::BuildPatternDfa(text, &dfa, error)) {
            return false;
        }
        std::vector<UCHAR> blob;
        if (!qv::dfa::EncodeDfaBlob(dfa, qv::dfa::ByteClasses::Merged, &blob, error)) {
            return false;
        }
        entry.Prefilter.Blob.assign(blob.begin(), blob.end());
    }
    layout->Entries.push_back(std::move(entry));
    return true;
}

bool WriteFimPolicy(const FimPolicySpec &spec, std::vector<uint8_t> *file, std::string *error)
{
    FimFileLayout layout;
    if (!BuildFimLayout(spec, &layout, error)) {
        return false;
    }
    *file = WriteFimLayout(layout);
    return true;
}

namespace {

bool ParseId(json_object *value, FimId *id, std::string *error)
{
    const char *text = value != nullptr ? json_object_get_string(value) : nullptr;
    if (text == nullptr || std::strlen(text) != 32) {
        *error = "an id must be 32 hex digits";
        return false;
    }
    for (size_t i = 0; i < 16; ++i) {
        unsigned byte = 0;
        if (std::sscanf(text + 2 * i, "%2x", &byte) != 1) {
            *error = "an id must be 32 hex digits";
            return false;
        }
        (*id)[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

bool Strings(json_object *object, const char *key, std::vector<std::string> *out, std::string *error)
{
    json_object *array = nullptr;
    if (!json_object_object_get_ex(object, key, &array)) {
        return true;
    }
    if (!json_object_is_type(array, json_type_array)) {
        *error = std::string("\"") + key + "\" must be a list of strings";
        return false;
    }
    out->clear();
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string)) {
            *error = std::string("\"") + key + "\" must be a list of strings";
            return false;
        }
        out->push_back(json_object_get_string(item));
    }
    return true;
}

// Whether key, when present, holds a list (json-c reads any object as one).
bool ListOrAbsent(json_object *object, const char *key, json_object **list, std::string *error)
{
    *list = nullptr;
    if (!json_object_object_get_ex(object, key, list)) {
        return true;
    }
    if (!json_object_is_type(*list, json_type_array)) {
        *error = std::string("\"") + key + "\" must be a list";
        *list = nullptr;
        return false;
    }
    return true;
}

uint64_t Number(json_object *object, const char *key, uint64_t fallback)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? static_cast<uint64_t>(json_object_get_int64(value))
                                                          : fallback;
}

} // namespace

bool ParseFimPolicyJson(const std::string &text, FimPolicySpec *spec, std::string *error)
{
    *spec = FimPolicySpec{};
    json_object *root = json_tokener_parse(text.c_str());
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        *error = "not a JSON object";
        if (root != nullptr) {
            json_object_put(root);
        }
        return false;
    }
    bool ok = true;
    spec->Format = static_cast<uint16_t>(Number(root, "format", 4));
    json_object *value = nullptr;
    // The sensor records a channel file only for a range that moves
    // forward: without one given, the file takes version 0 to 1.
    spec->FirstVersion = 0;
    spec->LastVersion = 1;
    if (json_object_object_get_ex(root, "versions", &value) && json_object_is_type(value, json_type_array) &&
        json_object_array_length(value) == 2) {
        spec->FirstVersion = static_cast<uint32_t>(json_object_get_int64(json_object_array_get_idx(value, 0)));
        spec->LastVersion = static_cast<uint32_t>(json_object_get_int64(json_object_array_get_idx(value, 1)));
    }
    if (spec->FirstVersion >= spec->LastVersion) {
        *error = "versions: the last must be above the first";
        ok = false;
    }
    if (ok && json_object_object_get_ex(root, "policy_id", &value)) {
        ok = ParseId(value, &spec->PolicyId, error);
    }
    ok = ok && ListOrAbsent(root, "groups", &value, error);
    if (ok && value != nullptr) {
        spec->Groups.clear();
        for (size_t i = 0; ok && i < json_object_array_length(value); ++i) {
            FimId id{};
            ok = ParseId(json_object_array_get_idx(value, i), &id, error);
            spec->Groups.push_back(id);
        }
    }
    ok = ok && Strings(root, "prefilter", &spec->Prefilter, error);
    ok = ok && ListOrAbsent(root, "rules", &value, error);
    if (ok && value != nullptr) {
        for (size_t i = 0; ok && i < json_object_array_length(value); ++i) {
            json_object *item = json_object_array_get_idx(value, i);
            if (!json_object_is_type(item, json_type_object)) {
                *error = "a rule must be an object";
                ok = false;
                break;
            }
            FimRuleSpec rule;
            json_object *field = nullptr;
            if (json_object_object_get_ex(item, "id", &field)) {
                ok = ParseId(field, &rule.Id, error);
            }
            rule.Severity = static_cast<uint8_t>(Number(item, "severity", 1));
            rule.Group = static_cast<uint16_t>(Number(item, "group", 0));
            rule.Value = Number(item, "value", 0);
            rule.Flags = static_cast<uint8_t>(Number(item, "flags", 0));
            if (ok && json_object_object_get_ex(item, "base_path", &field)) {
                if (json_object_is_type(field, json_type_string)) {
                    rule.BasePath = json_object_get_string(field);
                } else {
                    *error = "\"base_path\" must be a string";
                    ok = false;
                }
            }
            ok = ok && Strings(item, "include", &rule.Include, error) &&
                 Strings(item, "exclude", &rule.Exclude, error) &&
                 Strings(item, "process_exclude", &rule.ProcessExclude, error) &&
                 Strings(item, "process_include", &rule.ProcessInclude, error) &&
                 Strings(item, "user_exclude", &rule.UserExclude, error) &&
                 Strings(item, "user_include", &rule.UserInclude, error) &&
                 Strings(item, "content", &rule.Content, error);
            spec->Rules.push_back(std::move(rule));
        }
    }
    json_object_put(root);
    return ok;
}

} // namespace qvsim
