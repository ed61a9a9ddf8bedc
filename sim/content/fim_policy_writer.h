#pragma once
// Test and stand-in equipment, never linked into the sensor: the writer of
// file-integrity policy files (channel 801). A layout names every record of
// the file as it is laid out, so tests can state malformed files exactly;
// a policy description (rule groups, rules with base paths and filters)
// becomes such a layout with its automata compiled: base-path automata of 64
// rules each through the regex compiler (UTF-16 units, version 6, rule j's
// bit j mod 64), filters likewise, and the eBPF prefilter through the path
// pattern compiler. JSON descriptions read into the same model.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

using FimId = std::array<uint8_t, 16>;

// A blob descriptor: absent (size 0, null), or size and bytes. Size can
// differ from the bytes to state a bad descriptor; NullWithSize keeps the
// size but writes a null reference.
struct FimDescriptorLayout {
    std::vector<uint8_t> Blob;
    std::optional<uint32_t> Size; // default: Blob.size()
    bool NullWithSize = false;
    bool Present() const { return !Blob.empty() || Size.has_value(); }
};

struct FimRuleLayout {
    FimId Id{};
    uint8_t Severity = 0;
    uint16_t Group = 0;
    uint64_t Value = 0;
    FimDescriptorLayout Filters[4];  // exclusion 1, inclusion 1, exclusion 2, inclusion 2
    FimDescriptorLayout Identity[4]; // V2: process exclusion, inclusion, user exclusion, inclusion
    FimDescriptorLayout Content;     // V3
    uint8_t Flags = 0;               // V4
};

struct FimEntryLayout {
    uint16_t Format = 4;                 // the layout written (1 to 4: 34, 52, 60 or 76 bytes)
    std::optional<uint16_t> FormatField; // default: Format
    uint16_t DfaVersion = 6;
    std::vector<FimId> Groups;
    std::optional<uint16_t> GroupCount; // default: Groups.size()
    std::vector<FimDescriptorLayout> BasePaths;
    std::vector<FimRuleLayout> Rules;
    bool WithV2 = true, WithV3 = true, WithV4 = true; // when the format has them
    FimDescriptorLayout Prefilter;                    // F4; absent: null reference
    size_t Truncate = 0;                              // write only this many entry bytes (0: all)
};

struct FimFormatRow {
    uint16_t Format = 4;
    int Entry = 0; // index into Entries, -1 for a null reference
};

struct FimFileLayout {
    uint32_t HeaderMagic = 0xAAAAAAAA;
    uint16_t HeaderVersion = 1;
    uint32_t ChannelId = 801;
    uint16_t ChannelFormat = 22;
    // The eight bytes at 12: the channel versions the file serves, as the
    // content channels name their files ("C-<channel>-<first>-<last>.sys").
    uint32_t FirstVersion = 0;
    uint32_t LastVersion = 0;
    uint32_t FimMagic = 0x70737767;
    FimId PolicyId{};
    std::vector<FimFormatRow> Formats;
    std::optional<uint16_t> FormatCount; // default: Formats.size()
    bool NullFormatTable = false;
    std::vector<FimEntryLayout> Entries;
};

// The bytes of a layout (references linked into one chain from offset 42).
std::vector<uint8_t> WriteFimLayout(const FimFileLayout &layout);

// A policy as a user writes it. Filters are regular expressions over the
// strings the sensor matches (UTF-16): path filters see "code\0path", the
// process and user filters the name alone; an empty list is no filter.
struct FimRuleSpec {
    FimId Id{};
    uint8_t Severity = 1;
    uint16_t Group = 0;
    uint64_t Value = 0;
    // Path pattern ("**" anything, "*" within a component, "?" one unit).
    std::string BasePath;
    std::vector<std::string> Include{"\\x00"}; // default: every operation
    std::vector<std::string> Exclude;
    std::vector<std::string> ProcessExclude, ProcessInclude, UserExclude, UserInclude, Content;
    uint8_t Flags = 0;
};

struct FimPolicySpec {
    uint16_t Format = 4;
    uint32_t FirstVersion = 0;
    uint32_t LastVersion = 0;
    FimId PolicyId{};
    std::vector<FimId> Groups{FimId{}};
    std::vector<FimRuleSpec> Rules;
    // Kernel prefilter path patterns (F4); empty: no prefilter.
    std::vector<std::string> Prefilter;
};

// The regular expression of a base-path input for a path pattern.
std::string FimBasePathRegex(const std::string &pathPattern);
// Compiles a policy; false with a message.
bool BuildFimLayout(const FimPolicySpec &spec, FimFileLayout *layout, std::string *error);
bool WriteFimPolicy(const FimPolicySpec &spec, std::vector<uint8_t> *file, std::string *error);
// A policy from JSON: {"format": 4, "versions": [0, 1], "policy_id": "<32 hex>", "groups": ["<32 hex>"...],
// "prefilter": ["/etc/**"], "rules": [{"id", "severity", "group", "value", "base_path",
// "include", "exclude", "process_exclude", "process_include", "user_exclude",
// "user_include", "content", "flags"}]}. Versions default to 0 to 1; a last
// version not above the first is refused (the sensor would not record it).
bool ParseFimPolicyJson(const std::string &text, FimPolicySpec *spec, std::string *error);

} // namespace qvsim
