#pragma once
// Canonical absolute paths with every symbolic link resolved, over UTF-8 text
// and counted UTF-16 strings.

#include "runtime/base/ntstatus.h"

// Resolves Path into *Resolved: any earlier buffer of *Resolved is freed, a
// 4096-byte buffer (tag 2) is allocated and Length is the resolved length.
// The record must start zeroed; release it with RtlFreeAnsiString. On failure
// *Resolved is left empty.
NTSTATUS GetRealPathAnsi(PCSTR Path, PANSI_STRING Resolved);

// The canonical form of Path as a new terminated string (Buffer tag 2, release
// with RtlFreeUnicodeString). An earlier Buffer of *CanonicalPath is freed
// first, so the record must start zeroed.
NTSTATUS ExpandPath(PCUNICODE_STRING Path, PUNICODE_STRING CanonicalPath);

// UTF-8 copy of a path (tag 424, freed by the caller with that tag). Untraced,
// so each caller reports the failure in its own words. A path with an embedded
// U+0000 is refused with 0xC000000D: the system calls would silently act on
// the shorter path before it.
NTSTATUS QvPathToUtf8(PCUNICODE_STRING Path, PSTR *Utf8);
