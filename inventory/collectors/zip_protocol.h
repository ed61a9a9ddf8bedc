#pragma once
// The line protocol of the zip inspection program, parsed into plain
// records: a count line, then per entry its name and, when a capture pattern
// was passed, a capture count and that many capture lines. Lines arrive
// without their line feed. The first violation freezes the parser; entries
// completed before it are kept. The texts stay the program's bytes: the
// caller turns them into its own strings (an invalid one into the empty
// text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/ntstatus.h"

namespace qv::inventory {

inline constexpr uint64_t kZipEntryLimit = 10000;
inline constexpr uint64_t kZipCaptureLimit = 100;
// The longest line the probe's line splitter hands on.
inline constexpr size_t kZipLineLimit = 4096;

struct ZipInspectedEntry {
    std::string Name;
    // Absent without a capture pattern; present, possibly empty, with one.
    std::optional<std::vector<std::string>> Captures;
};

enum class ZipInspectState : uint8_t {
    WaitingForCount = 0,
    WaitingForEntry = 1,
    WaitingForCaptureCount = 2,
    ReadingCaptures = 3,
};

struct ZipInspection {
    std::vector<ZipInspectedEntry> Entries;
    // 0 while the output is well-formed, else the first violation:
    // STATUS_DATA_ERROR for a malformed line or a line after the last group,
    // STATUS_STRING_TOO_LONG for a count above its limit or a line above
    // kZipLineLimit bytes.
    NTSTATUS Status = STATUS_SUCCESS;
};

// Whole-line "-"? digits within the signed 64-bit range; nothing else.
std::optional<int64_t> ParseSignedDecimal(std::string_view line);

class ZipInspectParser {
public:
    explicit ZipInspectParser(bool withCaptures) : m_WithCaptures(withCaptures) {}

    // One line; 0, or STATUS_UNSUCCESSFUL once a violation is recorded
    // (which ends the program's run).
    NTSTATUS OnLine(std::string_view line);
    // The program's exit: STATUS_UNSUCCESSFUL for a non-zero code, else the
    // recorded violation, else 0 when every announced group arrived and
    // STATUS_DATA_ERROR when the output ended early.
    NTSTATUS OnExit(int exitCode) const;

    ZipInspectState State() const { return m_State; }
    uint64_t AnnouncedEntries() const { return m_AnnouncedEntries; }
    const ZipInspection &Result() const { return m_Result; }
    ZipInspection TakeResult() { return std::move(m_Result); }
    // The entries completed so far, moved out (a line-at-a-time caller keeps
    // no second copy); the status stays.
    std::vector<ZipInspectedEntry> TakeEntries()
    {
        std::vector<ZipInspectedEntry> entries = std::move(m_Result.Entries);
        m_Result.Entries.clear();
        return entries;
    }

private:
    NTSTATUS Violation(NTSTATUS status);
    NTSTATUS OnEntryLine(std::string_view line);
    NTSTATUS OnCaptureCountLine(std::string_view line);
    NTSTATUS OnCaptureLine(std::string_view line);

    bool m_WithCaptures;
    ZipInspectState m_State = ZipInspectState::WaitingForCount;
    uint64_t m_AnnouncedEntries = 0;
    uint64_t m_EntriesSeen = 0;
    uint64_t m_AnnouncedCaptures = 0;
    ZipInspectedEntry m_Pending;
    ZipInspection m_Result;
};

// The program's whole standard output as one text of "\n"-ended lines, as a
// successful exit: out gets the entries and the first violation; the result
// is OnExit(0)'s. A last line without its line feed is never a line, so such
// output ends incomplete.
NTSTATUS ParseZipInspectorOutput(std::string_view output, bool withCaptures, ZipInspection &out);

} // namespace qv::inventory
