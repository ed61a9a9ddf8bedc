#pragma once
// Channel files: their names in the install directory, the 20-byte header,
// the fix-up chain of the tag formats, the size limits, and the reader that
// loads, hash-checks and fixes up a file for the channel manager.
//
// Channel files come from outside. Every header field and link word is read
// with memcpy (no unaligned loads), and every offset is checked against the
// file size before it is used.

#include "runtime/base/ntstatus.h"

// Pool tag index of a loaded file's content.
inline constexpr ULONG QV_TAG_CHANNEL_DATA = 605;

inline constexpr ULONG CHANNEL_FILE_MAGIC = 0xAAAAAAAA;
inline constexpr USHORT CHANNEL_DATA_FORMAT_TAGS = 1;
inline constexpr USHORT CHANNEL_DATA_FORMAT_TAGS_NONDIFF = 24;
inline constexpr USHORT CHANNEL_DATA_FORMAT_DIFF = 0xFF01;

inline constexpr ULONG CHANNEL_HEADER_SIZE = 20;
inline constexpr ULONG CHANNEL_FIXUP_OFFSET = 20;
inline constexpr ULONG CHANNEL_TAGS_MINIMUM_SIZE = 36;
inline constexpr ULONG CHANNEL_TAGS_NONDIFF_MINIMUM_SIZE = 28;
inline constexpr ULONG64 CHANNEL_FILE_SOFT_MAXIMUM = 0x4FFFFF;
inline constexpr ULONG64 CHANNEL_FILE_MAXIMUM = 0x7FFFFFFF;

// "C-%08u-%08u-%08u.sys" is 32 characters; the buffer holds the terminator.
inline constexpr USHORT CHANNEL_BASE_NAME_BYTES = 66;

// The step codes of reading a channel file; 1 is success.
enum : USHORT {
    LFO_ERROR_SUCCESS = 1,
    LFO_ERROR_PATH = 32,
    LFO_ERROR_OPEN = 33,
    LFO_ERROR_SIZE = 34,
    LFO_ERROR_TOO_LARGE = 35,
    LFO_ERROR_TOO_SMALL = 36,
    LFO_ERROR_NO_MEMORY = 37,
    LFO_ERROR_READ = 38,
    LFO_ERROR_SHORT_READ = 39,
    LFO_ERROR_HASH = 40,
    LFO_ERROR_CONTENT_SIZE = 41,
    LFO_ERROR_MAGIC = 42,
    LFO_ERROR_VERSIONS = 43,
    LFO_ERROR_FORMAT_SIZE = 44,
    LFO_ERROR_LINK_OFFSET = 45,
    LFO_ERROR_LINK_DISTANCE = 46,
    LFO_ERROR_LINK_OUTSIDE = 47,
    LFO_ERROR_SUBSCRIBER_REFUSED = 770,
};

// The header as values (the stored one is packed and little-endian).
struct CHANNEL_FILE_HEADER {
    ULONG Magic;
    ULONG ChannelId;
    USHORT DataFormat;
    ULONG FirstVersion;
    ULONG LastVersion;
};

// Reads the header fields of at least CHANNEL_HEADER_SIZE bytes.
void ReadChannelFileHeader(const void *content, CHANNEL_FILE_HEADER *header);

// "C-<channel>-<first>-<last>.sys" into Name (MaximumLength at least
// CHANNEL_BASE_NAME_BYTES), each number as eight decimal digits.
NTSTATUS BuildChannelBaseName(ULONG channel, ULONG firstVersion, ULONG lastVersion, PUNICODE_STRING name);
// "C-<channel>-", the prefix of every file of one channel.
NTSTATUS BuildChannelPrefix(ULONG channel, PUNICODE_STRING prefix);

// Loads the install directory's file Name whole, checks its SHA-256 against
// ExpectedSha256 (32 bytes; null: no check) before anything else, then the
// header, and applies the fix-up chain of formats 1 and 24 in place. On
// success *Content (pool tag QV_TAG_CHANNEL_DATA) belongs to the caller and
// *Code is 1; on failure nothing stays allocated and *Code names the step.
NTSTATUS OpenAndGetChannelSize(PCUNICODE_STRING name, const UCHAR *expectedSha256, PUCHAR *content, ULONG64 *size,
                               USHORT *code);

// Steps of the reader on their own, for the old file of a diff.
NTSTATUS OpenChannelFile(PCUNICODE_STRING name, int *fd, ULONG64 *size, USHORT *code);
NTSTATUS ReadChannelDataAndValidate(int fd, PUCHAR buffer, ULONG64 size, const UCHAR *expectedSha256, USHORT *code);
BOOLEAN ChannelContentMatchesSha256(const void *buffer, ULONG64 size, const UCHAR *expectedSha256);

// The header checks and the fix-up of a content already in memory (read
// whole, hash checked): the reader's last steps, also what the fuzzer drives.
NTSTATUS ValidateAndFixupChannelContent(PUCHAR content, ULONG64 size, USHORT *code);
