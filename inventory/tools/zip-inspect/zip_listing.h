#pragma once
// The inspection behind sarnel-zip-inspect: the patterns' checks, the walk
// over the checked directory and the listing in the probe's line protocol.
// Nothing is written but the two texts handed back.

#include <regex.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "inventory/tools/zip-inspect/zip_reader.h"

namespace qv::inventory::zip {

inline constexpr size_t kMaxPatternLength = 1024;
inline constexpr size_t kMaxCaptures = 100;
// A capture is one protocol line; a longer match is cut at a character's
// start.
inline constexpr size_t kMaxCaptureLength = 4096;

// A POSIX extended pattern without back-references, of at most 1024 bytes,
// matched bytewise (the C locale).
class ZipPattern {
public:
    ZipPattern() = default;
    ZipPattern(const ZipPattern &) = delete;
    ZipPattern &operator=(const ZipPattern &) = delete;
    ~ZipPattern();

    NTSTATUS Compile(std::string_view pattern, bool withGroups, ZipRefusal &why);
    bool Matches(std::string_view text) const;
    // The first group's text when the pattern has one and it took part,
    // else the whole match.
    std::optional<std::string_view> Capture(std::string_view text) const;

private:
    regex_t m_Regex{};
    bool m_Compiled = false;
};

// True when the pattern holds a back-reference ("\1" to "\9" outside a
// bracket expression).
bool HasBackReference(std::string_view pattern);

struct ZipInspectOptions {
    std::string EntryPattern;
    std::optional<std::string> CapturePattern;
};

// The whole run over one archive: 0 with the listing in out, or the first
// refusal (out then empty).
NTSTATUS InspectZipArchive(std::span<const uint8_t> archive, const ZipInspectOptions &options, std::string &out,
                           ZipRefusal &why);

} // namespace qv::inventory::zip
