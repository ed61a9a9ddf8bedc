#pragma once
// Whether a command a ruleset names may run at all: where it lies, who may
// change it, what it is (no shells, no programs that run others) and that it
// is a regular ELF executable of sane size.

#include "inventory/interpreter/vci_types.h"

namespace VCI {

inline constexpr ULONG64 COMMAND_FILE_MINIMUM = 64;
inline constexpr ULONG64 COMMAND_FILE_MAXIMUM = 0x1F400000; // 500 MiB

// True when the command may run; otherwise error holds the refusal, which
// ends with the path checked (an empty command is refused without one).
// canonical, when given, receives the resolved path the checks were made on.
bool ValidateCommand(bool refuseSetuid, const VciString &command, VciString &error, VciString *canonical = nullptr);

} // namespace VCI
