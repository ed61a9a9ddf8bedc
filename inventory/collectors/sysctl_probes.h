#pragma once
// The kernel parameter probe (one parameter's lines, read beneath the
// parameter folder) and the uname probe.

#include <memory>
#include <string>
#include <string_view>

#include "inventory/interpreter/collector_state.h"
#include "inventory/interpreter/error_record.h"

namespace VCI {

inline constexpr size_t kSysctlReadLimit = 2048;

// The text's lines at each line feed (a last line without one counts, an
// empty text has none); 0xC0000001 at a line that is not UTF-8, the lines
// before it kept.
NTSTATUS SplitSysctlValue(std::string_view text, StringList &values);

// The dotted name's file beneath the base folder: 0xC00000EF for an empty
// name, 0xC0000102 when the path does not resolve inside the folder (or
// through a link), 0xC0000002 when it is not a regular file.
NTSTATUS ReadSysctlValue(const std::string &baseDirectory, const std::string &name, StringList &values);

std::unique_ptr<IProbe> CreateSysctlProbe(LogStream &log, const std::string &baseDirectory = "/proc/sys/");
std::unique_ptr<IProbe> CreateUnameProbe(LogStream &log);

} // namespace VCI
