#pragma once
// Numbered content files of a directory ("GLINTWARDVCI-%08u.BIN"): finding the
// one with the highest number and reading the number of a given name.

#include "runtime/base/ntstatus.h"

// The entries of Directory that the wildcard Pattern accepts are upper-cased
// (ASCII) and scanned with the scanf Format, which holds exactly one integer
// conversion (%u, %d, %i, %x, %X or %o with an optional width; anything else
// is refused with 0xC000000D). The highest number above 0 wins, the first
// listed on a tie; *FileName gets its name (Buffer tag 2, release with
// RtlFreeUnicodeString). No such file gives 0x8000001A.
NTSTATUS FindHighestNumberedFile(PCUNICODE_STRING Directory, PCUNICODE_STRING Pattern, PCUNICODE_STRING Format,
                                 ULONG *Number, PUNICODE_STRING FileName);

// The same in the install directory; *Path is the file's full path (release
// with FreeUnicodeString).
NTSTATUS FindConfigFileInProductDirectory(PCUNICODE_STRING Pattern, PCUNICODE_STRING Format, ULONG *Number,
                                          PUNICODE_STRING *Path);

// Checks one name against Pattern (0x8000001A when it does not match) and
// reads its number; a number that does not scan gives 0 with success.
NTSTATUS ParseRulesetFileName(PCUNICODE_STRING FileName, PCUNICODE_STRING Pattern, PCUNICODE_STRING Format,
                              ULONG *Number);
