#pragma once
// Compression of byte buffers tagged with a 16-bit format id: zlib streams
// (compression only) and LZMA2 with fixed properties (decoding only), either
// as single-block xz streams or as raw chunk streams decoded against a preset
// base (content patches).

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"

// A zlib stream (RFC 1950).
inline constexpr USHORT QV_COMPRESSION_ZLIB = 0x789C;
// LZMA2, properties lc=3 lp=0 pb=2 (properties byte 0x5D).
inline constexpr USHORT QV_COMPRESSION_LZMA2 = 0xC89A;

// The process-wide compression object. Every 0xC89A decode runs with m_Lock
// held for writing; m_OwnerThread holds the kernel id of the writer while it
// is held and is cleared before the lock is released.
struct CompressObject {
    RwLock m_Lock;
    std::atomic<ULONG> m_OwnerThread;
};

// Returns the process-wide object, creating it on the first call
// (STATUS_INSUFFICIENT_RESOURCES when that fails).
NTSTATUS CreateCompressObject(CompressObject **object);
// Destroys the process-wide object; any other pointer is left alone.
void DestroyCompressObject(CompressObject *object);

// Compresses data into a new pool buffer of tagIndex (format 0x789C only),
// which the caller frees with the same tag. The buffer is sized
// length + length/4096 + length/16384 + 11.
NTSTATUS QvCompressBuffer(USHORT format, const void *data, ULONG length, void **buffer, ULONG *compressedLength,
                          ULONG tagIndex);
// Without a buffer, stores zlib's compressBound(length) in *capacity. With
// one, compresses into it (STATUS_BUFFER_TOO_SMALL when *capacity is below
// the bound) and stores the compressed length in *capacity.
NTSTATUS QvCompressIntoBuffer(USHORT format, const void *data, ULONG length, void *buffer, ULONG *capacity);

// Decodes a single-block xz stream into a new pool buffer of tagIndex.
// *bufferLength is the expected decoded size: when non-zero the stream must
// decode to exactly that many bytes; when zero a size-only pass sizes the
// buffer and *bufferLength receives the decoded size. Formats other than
// 0xC89A give STATUS_NOT_IMPLEMENTED; a corrupt stream or a size mismatch
// STATUS_UNSUCCESSFUL, and no buffer is handed out.
NTSTATUS UncompressBuffer(CompressObject *object, USHORT format, const void *data, ULONG length, void **buffer,
                          ULONG *bufferLength, ULONG tagIndex);

// A content patch: one pool block of TagIndex, this header followed by the
// data area (BaseLength bytes of preset content, DecodedLength bytes of room
// for the decoded content, two spare bytes).
struct PATCH_DATA {
    const void *CompressedData; // not copied: valid until ApplyPatch has run
    ULONG CompressedLength;
    ULONG BaseLength;
    ULONG DecodedLength;
    ULONG TotalLength; // BaseLength + DecodedLength
    ULONG TagIndex;
    USHORT Format; // always 0xC89A
};

// The data area that follows the header.
inline UCHAR *QvPatchDataArea(PATCH_DATA *record) { return reinterpret_cast<UCHAR *>(record + 1); }

// Learns the decoded length of a raw chunk stream (size-only pass) and
// allocates the record. The caller copies exactly baseLength bytes of the
// previous content to *baseArea, then calls ApplyPatch. data must stay valid
// until then.
NTSTATUS BuildPatchData(CompressObject *object, USHORT format, const void *data, ULONG length, ULONG baseLength,
                        ULONG tagIndex, PATCH_DATA **record, void **baseArea);
// Decodes the chunk stream behind the base; *data receives the first decoded
// byte and *length the decoded length, valid until the record is freed.
NTSTATUS ApplyPatch(CompressObject *object, PATCH_DATA *record, const void **data, ULONG *length);
// Frees the record with its own tag; null is ignored.
void FreePatchData(CompressObject *object, PATCH_DATA *record);

// The same patch seen as a diff file's: the window is the old file's content
// and the decoded output the new file's. UncompressDiffBuffer sizes the
// output (STATUS_UNSUPPORTED_COMPRESSION for a format other than 0xC89A,
// STATUS_UNSUCCESSFUL on bad data) and allocates one record with the window
// of windowSize bytes at *windowArea, which the caller fills before
// UncompressRecord decodes the new content behind it. *content lives inside
// the record until FreePatchRecord.
NTSTATUS UncompressDiffBuffer(CompressObject *object, USHORT format, const void *data, ULONG dataSize,
                              ULONG windowSize, ULONG tagIndex, PATCH_DATA **record, void **windowArea);
NTSTATUS UncompressRecord(CompressObject *object, PATCH_DATA *record, const void **content, ULONG *size);
void FreePatchRecord(CompressObject *object, PATCH_DATA *record);

// The raw LZMA2 chunk-stream decoder (control 0x00 ends the stream; no chunk
// resets the dictionary: the preset and all earlier output stay reachable).
//   input, inputLength: the chunk stream, end marker included; bytes after
//     the end marker are ignored.
//   presetLength: bytes of preset content at the start of output.
//   output: null for the size-only pass (chunk headers are walked and checked,
//     payloads skipped); otherwise the buffer whose first presetLength bytes
//     are the preset; decoded bytes are written right after them.
//   outputCount: in, with output, the room for decoded bytes after the preset;
//     out, on success, the number of decoded bytes (preset not counted).
// The caller holds the CompressObject lock for writing.
BOOLEAN LzDecode(const UCHAR *input, ULONG inputLength, ULONG presetLength, UCHAR *output, ULONG *outputCount);

// The single-block xz reader: 12 bytes of stream header, a 12-byte block
// header (or a zero byte where the block would start: no block, 0 bytes),
// the chunk stream, then zero padding to a multiple of 4 from the stream start;
// check, index and footer are not read.
//   output: null for the size-only pass, otherwise the destination.
//   outputCount: in, with output, its capacity; out, on success, the number
//     of decoded bytes.
// The caller holds the CompressObject lock for writing.
BOOLEAN LzDecodeXzStream(const UCHAR *input, ULONG inputLength, UCHAR *output, ULONG *outputCount);
