#pragma once
// The process probe (basic and extended mode): a walk of the process folder
// with id, command-line, cgroup, label, namespace, parent and environment
// filters; and the environment text's entries, which the environment
// variable probe cuts the same way.

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/collectors/host_probe_frame.h"
#include "inventory/interpreter/host/process_reader.h"

namespace VCI {

// The most bytes of one process's environment that are read.
inline constexpr size_t kEnvironmentReadLimit = 2097152;

// Digits after an optional "-", in the signed 32-bit range; a NUL ends the
// text early. None for anything else.
std::optional<LONG> ParseSignedDecimal(size_t count, const char *text);

// The bytes before the first separator (all when there is none) and the
// rest after it, which is null when there was no separator.
struct SplitResult {
    std::string_view Head;
    size_t RestCount = 0;
    const char *Rest = nullptr;
};
SplitResult SplitAtChar(size_t count, const char *text, char separator);

// One NUL-terminated "name=value" entry of an environment text. Entries
// with an empty name or without "=" are left out, and so is the text after
// the last NUL (an entry the process was still writing).
struct EnvironmentEntry {
    std::string_view Name;
    std::string_view Value;
};
std::vector<EnvironmentEntry> SplitEnvironmentEntries(std::string_view text);

// Field 22 (the start time in clock ticks) of a stat text, counted after
// the last ")"; none when the text does not reach it or it is not a number.
std::optional<ULONG64> ParseStartTicks(std::string_view text);

// Where the walk looks; tests point it elsewhere.
struct ProcessProbeSettings {
    std::string ProcessRoot = "/proc";
    std::string ReleaseFile = "/etc/redhat-release";
    ULONG EntryLimit = 131072;
    SysconfFunction Sysconf = sysconf;
    ReadLinkAtFunction ReadLinkAt = readlinkat;
};

std::unique_ptr<IProbe> CreateProcessProbe(LogStream &log, bool extended,
                                           const ProcessProbeSettings &settings = ProcessProbeSettings());

} // namespace VCI
