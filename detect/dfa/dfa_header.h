#pragma once
// The header of a compiled automaton blob and the record read from it.
// A blob may start at any address, so the header is never read through a
// struct view: DfaHeader is only the type of the blob's first byte, and its
// fields are copied out by offset.

#include "runtime/base/types.h"

struct DfaHeader; // the first byte of a blob; never dereferenced as a struct

// Header flag bits.
inline constexpr USHORT DfaFlagScanBackwards = 0x0001;
inline constexpr USHORT DfaFlagInitialList = 0x0002;
inline constexpr USHORT DfaFlagLargeRedirect = 0x0004;
inline constexpr USHORT DfaFlagMulti = 0x0008;
inline constexpr USHORT DfaFlagGateGroup = 0x0010;
inline constexpr USHORT DfaFlagSeparatorStep = 0x0020;
inline constexpr USHORT DfaFlagAlphabetMask = 0x00C0;
inline constexpr USHORT DfaAlphabetUtf16 = 0x0000;
inline constexpr USHORT DfaAlphabetCodePoints = 0x0040;
inline constexpr USHORT DfaAlphabetBytes = 0x0080;
inline constexpr USHORT DfaFlagEndianness = 0x0100;
inline constexpr USHORT DfaFlagCombineMasks = 0x0200;
inline constexpr USHORT DfaFlagPrefilter = 0x0400;
inline constexpr USHORT DfaFlagWideInstructions = 0x1000;

// Prefilter flag: the blob holds a UTF-8 and a UTF-16 descriptor.
inline constexpr ULONG DfaPrefilterTwoDescriptors = 0x8;

inline constexpr ULONG DfaMaxBlobSize = 0x500000;
inline constexpr ULONG DfaPrefilterDescriptorSize = 56;
inline constexpr ULONG DfaPrefilterTableEntrySize = 8;
inline constexpr ULONG DfaBtreeNodeSize = 6;
inline constexpr ULONG DfaBtree2NodeSize = 10;

// What DfaExtractHeaderData reads from a header. Pointers point into the
// blob, which the caller keeps alive; the record owns nothing.
struct DfaHeaderData {
    USHORT Flags;
    USHORT NodeCount;
    UCHAR CaptureCount;
    UCHAR CaptureSetCount;
    ULONG BlobSize;
    ULONG PrefilterTableCount;
    const UCHAR *PrefilterTable;
    const UCHAR *Btree;
    const UCHAR *Edges;
    const UCHAR *ReplacementMap;
    const UCHAR *LargeDfaRedirect;
    const UCHAR *Instructions;
    ULONG PrefilterFlags;
    const UCHAR *Descriptor;
    const UCHAR *Utf16Descriptor;
    UCHAR InterpolantCount;
    UCHAR FlagCount;
    UCHAR RegisterCount;
    UCHAR BitSetCount;
    const UCHAR *BitSetMap;
    UCHAR BitSetMapCount;
};

// Little-endian reads at an offset of a blob, with no alignment assumed.
USHORT DfaReadU16(const void *base, size_t offset);
ULONG DfaReadU32(const void *base, size_t offset);

inline USHORT DfaHeaderVersion(const DfaHeader *header) { return DfaReadU16(header, 0); }
inline USHORT DfaHeaderFlags(const DfaHeader *header) { return DfaReadU16(header, 2); }

// The size of the header in bytes, by kind and version; `available` is the
// number of readable bytes from the header's first byte. Reads nothing
// beyond `available`.
NTSTATUS DfaHeaderSizeInBytes(const DfaHeader *header, size_t available, ULONG *size);

// Fills `data` from a header whose size DfaHeaderSizeInBytes has checked to
// be readable. Versions 6 and 7 check every offset against their BlobSize;
// versions 2 to 5 carry no size, and their tables are checked by validation.
// On failure the fields filled so far stay; the record is then unusable.
NTSTATUS DfaExtractHeaderData(const DfaHeader *header, DfaHeaderData *data);
