#pragma once
// Automaton blobs inside channel files of the generic layout: a 28-byte
// header whose last 8 bytes start the file's fix-up chain, then data whose
// pointers the chain turns from offsets into addresses. Every operation
// works on the caller's private copy, which fix-up rewrites in place; on
// success the copy holds plain pointers for as long as its blobs are used.
// Only the placement of the records is checked here: their contents belong
// to their readers.

#include "runtime/base/types.h"

inline constexpr ULONG GENERIC_CHANNEL_FILE_MAGIC = 0xAAAAAAAA;
inline constexpr USHORT GENERIC_CHANNEL_FILE_FORMAT = 1;
inline constexpr ULONG64 GENERIC_CHANNEL_FILE_HEADER_SIZE = 28;
inline constexpr ULONG GENERIC_CHANNEL_FILE_DATA_OFFSET = 20;

// Channel-file types of the automaton lists.
inline constexpr USHORT DfaChannelStringDfa = 3;
inline constexpr USHORT DfaChannelDynp = 4;
inline constexpr USHORT DfaChannelStringDfaAlternate = 5;
inline constexpr USHORT DfaChannelTemplateList = 10;
inline constexpr USHORT DfaChannelSubstitutionList = 12;

inline constexpr ULONG DfaStringDfaEntrySize = 12;
inline constexpr ULONG DfaListEntrySize = 24;

// The header as values; the stored one is packed.
struct GENERIC_CHANNEL_FILE_HEADER {
    ULONG Magic;
    USHORT HeaderFormat;
    ULONG ChannelId;
    USHORT ChannelFileType;
    ULONG64 Data; // after fix-up, the address of the channel data
};

// Checks the header (type expectedType) and fixes up the whole chain.
NTSTATUS FixupGenericChannelFile(ULONG64 contentSize, void *file, USHORT expectedType);

// The 12-byte entry {u32 DfaBlobSize, blob pointer} of the most preferred
// version in wantedVersions whose blob validates, or null.
const UCHAR *FixupAndValidateStringDfaBlob(ULONG64 contentSize, void *file, ULONG wantedCount,
                                           const ULONG *wantedVersions, USHORT expectedType);

NTSTATUS FixupDynpChannelFile(ULONG64 contentSize, void *file);
NTSTATUS FixupAndValidateTemplateDfaList(ULONG64 contentSize, void *file);
NTSTATUS FixupAndValidateSubstitutionDfaList(ULONG64 contentSize, void *file);
