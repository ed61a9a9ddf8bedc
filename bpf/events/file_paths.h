#pragma once
// Paths of the file-system records: the path TLVs read, joined with a root
// directory, normalised and suffixed with what the probe said about them.
// The file-integrity side reads its paths with the same functions.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Pool tag of the paths handed out ("FsPt").
inline constexpr ULONG QV_TAG_FS_EVENT_PATH = 1530;
// Normalisation works in buffers of this size; a result holds at most
// FS_PATH_BUFFER_SIZE - 1 characters before its suffix.
inline constexpr ULONG FS_PATH_BUFFER_SIZE = 8192;

// The canonical form of the absolute path (at most length bytes, or up to
// its NUL) in buffer (FS_PATH_BUFFER_SIZE bytes): no repeated '/', no "."
// or ".." components, no trailing '/', ".." never above "/". Returns the
// length with the NUL, or -1 for a relative path or one that does not fit.
LONG NormalizePath(const char *path, ULONG64 length, char *buffer);

// Joins root and path ("root/path") unless path is absolute, normalises and
// appends " (truncated)" or else " (deleted)". *out (freed first when set)
// receives a pool block of QV_TAG_FS_EVENT_PATH; free it with FreeEventPath.
NTSTATUS BuildEventPath(const char *path, ULONG64 length, const char *root, bool truncated, bool deleted, char **out);

// Reads one TLV_FS_PATH at *cursor and hands out its normalised path;
// cursor and remaining move past it. STATUS_NOT_FOUND when no path TLV is
// there, STATUS_INVALID_BUFFER_SIZE when it overruns, and for a value that is
// not an absolute NUL-terminated path STATUS_INVALID_LOCAL_PORT (0xC000090B,
// which the status table names for its first use).
NTSTATUS GetTlvAbsolutePath(const UCHAR **cursor, bool truncated, bool deleted, char **out, ULONG64 *remaining);
// As GetTlvAbsolutePath; a second TLV_FS_PATH right after the first is the
// process's root directory (more than "/" alone) and the path is taken
// inside it.
NTSTATUS GetTlvChrootPath(const UCHAR **cursor, bool truncated, bool deleted, char **out, ULONG64 *remaining);

void FreeEventPath(char *path);
