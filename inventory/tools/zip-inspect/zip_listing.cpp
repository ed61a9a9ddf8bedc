#include "inventory/tools/zip-inspect/zip_listing.h"

#include <vector>

namespace qv::inventory::zip {
namespace {

NTSTATUS Refuse(ZipRefusal &why, NTSTATUS status, std::string text)
{
    why.Status = status;
    why.Text = std::move(text);
    return status;
}

// Cut at most limit bytes, never inside a UTF-8 sequence.
std::string_view CutText(std::string_view text, size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

void AppendLine(std::string &out, std::string_view line)
{
    out.append(line);
    out.push_back('\n');
}

} // namespace

ZipPattern::~ZipPattern()
{
    if (m_Compiled) {
        regfree(&m_Regex);
    }
}

bool HasBackReference(std::string_view pattern)
{
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
                return true;
            }
            i += 2;
            continue;
        }
        if (c == '[') {
            // A bracket expression: a leading "^" and a leading "]" belong to
            // it, "[:...:]", "[=...=]" and "[. ... .]" are closed by their own
            // pair, and a backslash inside is an ordinary byte.
            ++i;
            if (i < pattern.size() && pattern[i] == '^') {
                ++i;
            }
            if (i < pattern.size() && pattern[i] == ']') {
                ++i;
            }
            while (i < pattern.size() && pattern[i] != ']') {
                if (pattern[i] == '[' && i + 1 < pattern.size() &&
                    (pattern[i + 1] == ':' || pattern[i + 1] == '=' || pattern[i + 1] == '.')) {
                    char kind = pattern[i + 1];
                    size_t close = i + 2;
                    while (close + 1 < pattern.size() && !(pattern[close] == kind && pattern[close + 1] == ']')) {
                        ++close;
                    }
                    i = close + 2;
                    continue;
                }
                ++i;
            }
            ++i;
            continue;
        }
        ++i;
    }
    return false;
}

NTSTATUS ZipPattern::Compile(std::string_view pattern, bool withGroups, ZipRefusal &why)
{
    if (pattern.size() > kMaxPatternLength) {
        return Refuse(why, STATUS_NAME_TOO_LONG, "pattern longer than 1024 bytes");
    }
    if (pattern.find('\0') != std::string_view::npos) {
        return Refuse(why, STATUS_INVALID_PARAMETER, "pattern holds a NUL byte");
    }
    if (HasBackReference(pattern)) {
        return Refuse(why, STATUS_NOT_SUPPORTED, "back-references are not supported");
    }
    std::string text(pattern);
    int result = regcomp(&m_Regex, text.c_str(), REG_EXTENDED | (withGroups ? 0 : REG_NOSUB));
    if (result != 0) {
        char message[256];
        regerror(result, &m_Regex, message, sizeof(message));
        return Refuse(why, STATUS_INVALID_PARAMETER, std::string("bad pattern: ") + message);
    }
    m_Compiled = true;
    return STATUS_SUCCESS;
}

bool ZipPattern::Matches(std::string_view text) const
{
    // REG_STARTEND bounds the text, so it needs no terminator and may hold
    // NUL bytes; "^" still means the text's start.
    regmatch_t range[1];
    range[0].rm_so = 0;
    range[0].rm_eo = static_cast<regoff_t>(text.size());
    return regexec(&m_Regex, text.data(), 1, range, REG_STARTEND) == 0;
}

std::optional<std::string_view> ZipPattern::Capture(std::string_view text) const
{
    regmatch_t groups[2];
    groups[0].rm_so = 0;
    groups[0].rm_eo = static_cast<regoff_t>(text.size());
    if (regexec(&m_Regex, text.data(), 2, groups, REG_STARTEND) != 0) {
        return std::nullopt;
    }
    const regmatch_t &chosen = (m_Regex.re_nsub >= 1 && groups[1].rm_so >= 0) ? groups[1] : groups[0];
    return text.substr(static_cast<size_t>(chosen.rm_so), static_cast<size_t>(chosen.rm_eo - chosen.rm_so));
}

NTSTATUS InspectZipArchive(std::span<const uint8_t> archive, const ZipInspectOptions &options, std::string &out,
                           ZipRefusal &why)
{
    out.clear();
    ZipPattern entryPattern;
    if (NTSTATUS status = entryPattern.Compile(options.EntryPattern, false, why); !NT_SUCCESS(status)) {
        why.Text = "entry " + why.Text;
        return status;
    }
    ZipPattern capturePattern;
    if (options.CapturePattern) {
        if (NTSTATUS status = capturePattern.Compile(*options.CapturePattern, true, why); !NT_SUCCESS(status)) {
            why.Text = "capture " + why.Text;
            return status;
        }
    }
    std::vector<ZipEntryInfo> entries;
    if (NTSTATUS status = ReadZipDirectory(archive, entries, why); !NT_SUCCESS(status)) {
        return status;
    }

    std::vector<const ZipEntryInfo *> listed;
    listed.reserve(entries.size());
    for (const ZipEntryInfo &entry : entries) {
        if (entryPattern.Matches(entry.Name)) {
            listed.push_back(&entry);
        }
    }
    std::string listing;
    listing.reserve(16 + listed.size() * 32);
    AppendLine(listing, std::to_string(listed.size()));
    std::string content;
    std::vector<std::string_view> captures;
    for (const ZipEntryInfo *entry : listed) {
        AppendLine(listing, entry->Name);
        if (!options.CapturePattern) {
            continue;
        }
        if (NTSTATUS status = ReadZipEntryData(archive, *entry, content, why); !NT_SUCCESS(status)) {
            return status;
        }
        // One capture per matching line; a line ends at a line feed, and a
        // carriage return before it is not part of the line.
        captures.clear();
        std::string_view rest(content);
        while (!rest.empty() && captures.size() < kMaxCaptures) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (std::optional<std::string_view> capture = capturePattern.Capture(line)) {
                captures.push_back(CutText(*capture, kMaxCaptureLength));
            }
        }
        AppendLine(listing, std::to_string(captures.size()));
        for (std::string_view capture : captures) {
            // A carriage return inside the line stays; the line feed cannot
            // be there.
            AppendLine(listing, capture);
        }
    }
    out = std::move(listing);
    return STATUS_SUCCESS;
}

} // namespace qv::inventory::zip
