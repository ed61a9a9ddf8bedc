#pragma once
// Unpacking of POSIX ustar archives into an existing directory: regular files
// and directories only, every header checked (magic, version, checksum), each
// entry's permission bits and file times restored, stopping at the first
// problem (entries already written stay).
//
// Archives come from outside. Every target is resolved beneath the output
// directory without following symbolic links, permission bits are limited to
// 0777, and data is copied through one fixed buffer, so memory does not follow
// the entry size.

#include "runtime/base/ntstatus.h"

// Pool tag index of the copy buffer.
inline constexpr ULONG QV_TAG_TAR_BUFFER = 2088;

inline constexpr ULONG TAR_BLOCK_SIZE = 512;
inline constexpr ULONG TAR_COPY_CHUNK = 64 * 1024;
// Longest entry name: prefix, "/", name.
inline constexpr ULONG TAR_MAX_NAME = 255;

// What one call of ExtractTarEntry works with.
struct TAR_EXTRACT_STATE {
    int ArchiveFd;
    int OutputFd; // the output directory (O_PATH)
    const char *OutputDirectory;
    UCHAR *Buffer;    // TAR_COPY_CHUNK bytes
    ULONG64 Consumed; // archive bytes read or skipped so far
    BOOLEAN EndBlock; // the last call met an end-of-archive block
};

// 0, or: 0xC000000D for a null argument or an output directory without a
// trailing "/", 0xC000000F when it is missing or not a directory, the open
// status of the archive, 0xC0000017 without memory, 0xC0000001 when an entry
// fails.
NTSTATUS ExtractTarArchive(const char *archivePath, const char *outputDirectory);
// The same over an archive the caller has open (read from its current
// position; the descriptor stays open), so that what is unpacked is what the
// caller checked.
NTSTATUS ExtractTarArchiveFromDescriptor(int archiveFd, const char *outputDirectory);

// Reads and extracts the next entry; an end block sets EndBlock and succeeds.
NTSTATUS ExtractTarEntry(TAR_EXTRACT_STATE *state);
