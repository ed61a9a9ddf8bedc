#pragma once
// Single mode-bit tests of file items as Boolean cells: the status record of
// an item's path (links followed or not) and the test of one mask.

#include <sys/stat.h>

#include "inventory/interpreter/command_stream.h"
#include "inventory/interpreter/object.h"
#include "inventory/interpreter/variable.h"

namespace VCI {

// The status record of the item's path: lstat with noFollow, stat otherwise.
// False, with *record zeroed, when the path has 0x8000 units or more, does not
// convert, or the call fails; the caller goes by the result, not by any
// field of the record (a real file may have device number 0).
bool StatPathForProperty(const FileSystemItem &item, bool noFollow, struct stat *record);

// Appends to a Boolean variable whether the item's mode has any bit of mask;
// false, appending nothing, for another variable type or a failed status.
bool AppendFileModeTest(const FileSystemItem &item, bool noFollow, ULONG mask, Variable &variable);

// Bit 1 of the reading instruction's flags; false without a record.
inline bool IsNoFollow(const InstructionRecord *record) { return record != nullptr && (record->Flags & 2) != 0; }

} // namespace VCI
