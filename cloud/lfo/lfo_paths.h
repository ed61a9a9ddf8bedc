#pragma once
// Paths the cloud names (download targets, channel file names, manifests to
// delete) are relative to the install directory and must stay beneath it.
// These helpers refuse absolute paths, ".." and empty components outright,
// and resolve everything else relative to a descriptor of the install root
// with RESOLVE_BENEATH, so that a symbolic link leading out of the root is
// refused too, for opening, directory creation, deletion and the replacing
// rename alike. Links that stay inside the root keep working.

#include <string>
#include <string_view>

#include "runtime/base/ntstatus.h"

// Trace facility of the large-file code.
inline constexpr ULONG QV_FACILITY_LFO = 6;

// Lexical check of a cloud-given relative path (UTF-8): not empty, not
// absolute, no NUL byte, no "." / ".." / empty component. Failures give
// STATUS_OBJECT_PATH_SYNTAX_BAD.
NTSTATUS LfoCheckRelativePath(std::string_view relative);

// "<directory>/<relative>" below the install root (directory may be empty),
// checked as above; *joined receives the part below the root.
NTSTATUS LfoJoinRelative(std::string_view directory, std::string_view relative, std::string *joined);

// Opens a path below the install root (open(2) flags, mode for O_CREAT) with
// the beneath-resolution; a link leading out gives STATUS_ACCESS_DENIED.
NTSTATUS LfoOpenBeneath(std::string_view relative, int openFlags, unsigned mode, int *fd);

// Creates the directories leading to relative's last component (mode 0750),
// each one resolved beneath the root.
NTSTATUS LfoCreateParentsBeneath(std::string_view relative);

// Renames one path below the root to another, replacing the destination; both
// parents are resolved beneath the root and the final components are never
// followed.
NTSTATUS LfoRenameBeneath(std::string_view from, std::string_view to);

// Deletes a file below the root (never following its final component).
NTSTATUS LfoDeleteBeneath(std::string_view relative);

// The absolute form, for messages and for callers that need a full path.
std::string LfoAbsolute(std::string_view relative);

// The UTF-8 form of a counted UTF-16 path (strict conversion).
NTSTATUS LfoPathToUtf8(PCUNICODE_STRING path, std::string *utf8);
