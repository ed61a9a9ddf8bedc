#pragma once
// Directory primitives: create a directory with its missing ancestors, open,
// enumerate and close directories, remove a whole tree, and delete old files
// of the install directory by name prefix.

#include <dirent.h>

#include "runtime/base/ntstatus.h"
#include "runtime/text/string_ops.h"

// Deepest nesting below the removed directory that QvRemoveDirectoryAnsi
// descends into.
inline constexpr ULONG QV_REMOVE_MAX_NESTING = 10;

// With DirectoryOf the path names a file and its directory is created.
NTSTATUS QvCreateDirectoryTreeAnsi(PCSTR Path, BOOLEAN DirectoryOf);
NTSTATUS QvCreateDirectoryTree(PCUNICODE_STRING Path, BOOLEAN DirectoryOf);

NTSTATUS QvOpenDirectoryAnsi(PCSTR Path, DIR **Directory);
NTSTATUS QvOpenDirectory(PCUNICODE_STRING Path, DIR **Directory);

// The next entry's name other than "." and ".." (and, with a pattern, one that
// fnmatch accepts) as a new terminated string in *Name (Buffer tag 2, release
// with RtlFreeUnicodeString). The end gives 0x8000001A and an empty name.
NTSTATUS QvQueryDirectory(DIR *Directory, PCUNICODE_STRING Pattern, PUNICODE_STRING Name);
NTSTATUS QvQueryDirectory(DIR *Directory, PUNICODE_STRING Name);

NTSTATUS QvCloseDirectory(DIR *Directory);

// Removes the directory and everything below it. Symbolic links are removed,
// never followed (a link given as Path is itself removed), mounted file
// systems inside the tree are left alone, and a failing entry does not stop
// its siblings: the first failure is returned.
NTSTATUS QvRemoveDirectoryAnsi(PCSTR Path);
NTSTATUS QvRemoveDirectory(PCUNICODE_STRING Path);

// Receives every file that DeleteProductFiles deleted, tried to delete or, in
// dry-run mode, would delete (status 0x202A0006).
using DELETE_PRODUCT_FILES_CALLBACK = void (*)(PVOID Context, BOOLEAN DryRun, PCUNICODE_STRING Path,
                                               NTSTATUS Status);

// Deletes the install directory's entries whose names start with Prefix
// (case-insensitive; null: all), that Exclusions (case-insensitive; may be
// null) does not hold and that were last modified at least MinimumAgeSeconds
// ago.
NTSTATUS DeleteProductFiles(PCUNICODE_STRING Prefix, const UnicodeStringList *Exclusions, ULONG MinimumAgeSeconds,
                            DELETE_PRODUCT_FILES_CALLBACK Callback, PVOID Context, BOOLEAN DryRun);
