#include "core/compression.h"

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "runtime/base/pool.h"

namespace {

std::atomic<CompressObject *> g_CompressObject{nullptr};

// Holds the compression object's lock for writing, with the owner word set.
class CompressLockGuard {
public:
    explicit CompressLockGuard(CompressObject *object) : m_Object(object)
    {
        m_Object->m_Lock.AcquireExclusive();
        m_Object->m_OwnerThread.store(static_cast<ULONG>(gettid()), std::memory_order_relaxed);
    }
    ~CompressLockGuard()
    {
        m_Object->m_OwnerThread.store(0, std::memory_order_relaxed);
        m_Object->m_Lock.ReleaseExclusive();
    }
    CompressLockGuard(const CompressLockGuard &) = delete;
    CompressLockGuard &operator=(const CompressLockGuard &) = delete;

private:
    CompressObject *m_Object;
};

// ---------------------------------------------------------------------------
// zlib

voidpf PoolZalloc(voidpf, uInt items, uInt size)
{
    const size_t bytes = size_t{items} * size;
    void *block = ExAllocatePoolWithTag(NonPagedPool, bytes, QV_TAG_COMPRESS);
    if (block != nullptr) {
        memset(block, 0, bytes);
    }
    return block;
}

void PoolZfree(voidpf, voidpf address) { ExFreePoolWithTag(address, QV_TAG_COMPRESS); }

NTSTATUS ZlibStatus(int result)
{
    switch (result) {
    case Z_MEM_ERROR:
        return STATUS_INSUFFICIENT_RESOURCES;
    case Z_BUF_ERROR:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// ---------------------------------------------------------------------------
// LZMA2 chunk streams

constexpr UCHAR kLzmaProperties = 0x5D; // lc=3, lp=0, pb=2
// liblzma's largest LZMA2 dictionary (1.5 GiB; lzma.h does not export it).
constexpr ULONG64 kMaxDictionarySize = (1ull << 30) + (1ull << 29);

// One chunk header as it lies in the input.
struct ChunkHeader {
    UCHAR Control;
    BOOLEAN Lzma;
    BOOLEAN HasProperties;
    ULONG HeaderLength; // control byte, sizes and properties byte
    ULONG Unpacked;
    ULONG Packed; // payload bytes following the header
};

ULONG ReadBe16(const UCHAR *p) { return static_cast<ULONG>(p[0]) << 8 | p[1]; }

// Reads the chunk header at offset. False for a truncated or invalid header
// or a payload that runs past the input. Control 0 (the end marker) gives a
// header of length 1 and no payload.
bool ReadChunkHeader(const UCHAR *input, ULONG inputLength, ULONG offset, ChunkHeader *header)
{
    if (offset >= inputLength) {
        return false;
    }
    const UCHAR *p = input + offset;
    const ULONG left = inputLength - offset;
    header->Control = p[0];
    header->Lzma = (p[0] & 0x80) != 0;
    header->HasProperties = FALSE;
    header->Unpacked = 0;
    header->Packed = 0;
    if (p[0] == 0x00) {
        header->HeaderLength = 1;
        return true;
    }
    if (!header->Lzma) {
        // Only 0x01 and 0x02 are uncompressed chunks; 0x03-0x7F mean nothing.
        if (p[0] > 0x02 || left < 3) {
            return false;
        }
        header->HeaderLength = 3;
        header->Unpacked = ReadBe16(p + 1) + 1;
        header->Packed = header->Unpacked;
    } else {
        header->HasProperties = (p[0] & 0x40) != 0;
        header->HeaderLength = header->HasProperties ? 6 : 5;
        if (left < header->HeaderLength) {
            return false;
        }
        if (header->HasProperties && p[5] != kLzmaProperties) {
            return false;
        }
        header->Unpacked = ((static_cast<ULONG>(p[0]) & 0x1F) << 16 | ReadBe16(p + 1)) + 1;
        header->Packed = ReadBe16(p + 3) + 1;
    }
    return ULONG64{left} - header->HeaderLength >= header->Packed;
}

// The size-only pass: walks the chunk headers from the start of input up to
// and including the end marker. *end receives the offset just past the end
// marker, *total the sum of the unpacked sizes (at most 0xFFFFFFFF).
bool WalkChunks(const UCHAR *input, ULONG inputLength, ULONG *end, ULONG64 *total)
{
    ULONG offset = 0;
    ULONG64 sum = 0;
    for (;;) {
        ChunkHeader header;
        if (!ReadChunkHeader(input, inputLength, offset, &header)) {
            return false;
        }
        offset += header.HeaderLength + header.Packed;
        if (header.Control == 0x00) {
            break;
        }
        sum += header.Unpacked;
        if (sum > 0xFFFFFFFFull) {
            return false;
        }
    }
    *end = offset;
    *total = sum;
    return true;
}

// Runs liblzma over one piece of input with room for exactly `room` output
// bytes. True when the whole piece was consumed without error; *ended is set
// when liblzma reported the end of the stream.
bool Feed(lzma_stream *stream, const UCHAR *piece, size_t pieceLength, UCHAR *out, size_t room, bool *ended)
{
    stream->next_in = piece;
    stream->avail_in = pieceLength;
    stream->next_out = out;
    stream->avail_out = room;
    for (;;) {
        const size_t inBefore = stream->avail_in;
        const size_t outBefore = stream->avail_out;
        const lzma_ret ret = lzma_code(stream, LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            *ended = true;
            return stream->avail_in == 0;
        }
        if (ret != LZMA_OK) {
            return false;
        }
        if (stream->avail_in == 0) {
            return true;
        }
        if (stream->avail_in == inBefore && stream->avail_out == outBefore) {
            return false; // no progress: the chunk wants more room than it declared
        }
    }
}

// Decodes a walked chunk stream with liblzma's raw LZMA2 decoder. The headers
// are rewritten where liblzma's rules differ from ours: dictionary resets
// after the first chunk are dropped (earlier output stays reachable), the
// first chunk resets the dictionary when there is no preset (liblzma wants
// one), and the first LZMA chunk carries the properties byte (liblzma wants
// it; the properties are fixed and a fresh decode starts from a reset state,
// so that changes nothing). Payloads go to liblzma straight from the input.
bool DecodeChunks(const UCHAR *input, ULONG inputLength, ULONG presetLength, UCHAR *output, ULONG decodedLength)
{
    const ULONG64 dictionary = ULONG64{presetLength} + decodedLength;
    if (dictionary > kMaxDictionarySize) {
        return false;
    }
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0) != 0) {
        return false;
    }
    options.dict_size = dictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(dictionary);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.preset_dict = presetLength != 0 ? output : nullptr;
    options.preset_dict_size = presetLength;
    const lzma_filter filters[] = {
        {LZMA_FILTER_LZMA2, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        return false;
    }

    bool ok = true;
    bool ended = false;
    bool first = true;
    bool seenLzma = false;
    ULONG offset = 0;
    UCHAR *out = output + presetLength;
    ULONG produced = 0;
    while (ok) {
        ChunkHeader header;
        if (!ReadChunkHeader(input, inputLength, offset, &header)) {
            ok = false;
            break;
        }
        UCHAR rewritten[6];
        size_t rewrittenLength = header.HeaderLength;
        memcpy(rewritten, input + offset, header.HeaderLength);
        if (header.Control == 0x00) {
            UCHAR spare = 0;
            ok = Feed(&stream, rewritten, 1, &spare, 0, &ended) && ended;
            break;
        }
        const bool dictionaryReset = first && presetLength == 0;
        if (!header.Lzma) {
            rewritten[0] = dictionaryReset ? 0x01 : 0x02;
        } else {
            UCHAR reset = (header.Control >> 5) & 0x03;
            if (!seenLzma || reset >= 2) {
                reset = dictionaryReset ? 3 : 2;
            }
            rewritten[0] = static_cast<UCHAR>(0x80 | reset << 5 | (header.Control & 0x1F));
            if (reset >= 2) {
                rewritten[5] = kLzmaProperties;
                rewrittenLength = 6;
            }
            seenLzma = true;
        }
        if (ULONG64{produced} + header.Unpacked > decodedLength) {
            ok = false;
            break;
        }
        UCHAR *chunkOut = out + produced;
        const uint64_t outBefore = stream.total_out;
        ok = Feed(&stream, rewritten, rewrittenLength, chunkOut, header.Unpacked, &ended) && !ended;
        if (ok) {
            const size_t room = header.Unpacked - static_cast<size_t>(stream.total_out - outBefore);
            ok = Feed(&stream, input + offset + header.HeaderLength, header.Packed, stream.next_out, room, &ended) &&
                 !ended && stream.total_out - outBefore == header.Unpacked;
        }
        produced += header.Unpacked;
        offset += header.HeaderLength + header.Packed;
        first = false;
    }
    lzma_end(&stream);
    return ok && produced == decodedLength;
}

} // namespace

// ---------------------------------------------------------------------------

NTSTATUS CreateCompressObject(CompressObject **object)
{
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    CompressObject *existing = g_CompressObject.load(std::memory_order_acquire);
    if (existing != nullptr) {
        *object = existing;
        return STATUS_SUCCESS;
    }
    auto *created = new (std::nothrow) CompressObject();
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = created->m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        delete created;
        return status;
    }
    created->m_OwnerThread.store(0, std::memory_order_relaxed);
    // The start chain makes the first call alone; a racing second creator
    // still ends up with the one object.
    if (!g_CompressObject.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
        created->m_Lock.Destroy();
        delete created;
        *object = existing;
        return STATUS_SUCCESS;
    }
    *object = created;
    return STATUS_SUCCESS;
}

void DestroyCompressObject(CompressObject *object)
{
    if (object == nullptr) {
        return;
    }
    CompressObject *expected = object;
    if (!g_CompressObject.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        return;
    }
    object->m_Lock.Destroy();
    delete object;
}

NTSTATUS QvCompressBuffer(USHORT format, const void *data, ULONG length, void **buffer, ULONG *compressedLength,
                          ULONG tagIndex)
{
    if (format != QV_COMPRESSION_ZLIB) {
        return STATUS_UNSUPPORTED_COMPRESSION;
    }
    if ((data == nullptr && length != 0) || buffer == nullptr || compressedLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 bound = ULONG64{length} + (length >> 12) + (length >> 14) + 11;
    if (bound > 0xFFFFFFFFull) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto *out = static_cast<Bytef *>(ExAllocatePoolWithTag(NonPagedPool, bound, tagIndex));
    if (out == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    z_stream stream{};
    stream.zalloc = PoolZalloc;
    stream.zfree = PoolZfree;
    stream.opaque = nullptr;
    int result = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) {
        ExFreePoolWithTag(out, tagIndex);
        return ZlibStatus(result);
    }
    static const Bytef kEmpty = 0;
    stream.next_in = length != 0 ? static_cast<Bytef *>(const_cast<void *>(data)) : const_cast<Bytef *>(&kEmpty);
    stream.avail_in = length;
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(bound);
    result = deflate(&stream, Z_FINISH);
    const ULONG written = static_cast<ULONG>(stream.total_out);
    const int endResult = deflateEnd(&stream);
    NTSTATUS status = STATUS_SUCCESS;
    if (result == Z_STREAM_END) {
        status = endResult == Z_OK ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else if (result == Z_OK) {
        status = STATUS_BUFFER_TOO_SMALL; // stopped short of the end: no room
    } else {
        status = ZlibStatus(result);
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(out, tagIndex);
        return status;
    }
    *buffer = out;
    *compressedLength = written;
    return STATUS_SUCCESS;
}

NTSTATUS QvCompressIntoBuffer(USHORT format, const void *data, ULONG length, void *buffer, ULONG *capacity)
{
    if (format != QV_COMPRESSION_ZLIB) {
        return STATUS_UNSUPPORTED_COMPRESSION;
    }
    if ((data == nullptr && length != 0) || capacity == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const uLong bound = compressBound(length);
    if (bound > 0xFFFFFFFFul) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) {
        *capacity = static_cast<ULONG>(bound);
        return STATUS_SUCCESS;
    }
    if (*capacity < bound) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    static const Bytef kEmpty = 0;
    uLongf written = *capacity;
    const int result = compress(static_cast<Bytef *>(buffer), &written,
                                length != 0 ? static_cast<const Bytef *>(data) : &kEmpty, length);
    if (result != Z_OK) {
        return ZlibStatus(result);
    }
    *capacity = static_cast<ULONG>(written);
    return STATUS_SUCCESS;
}

BOOLEAN LzDecode(const UCHAR *input, ULONG inputLength, ULONG presetLength, UCHAR *output, ULONG *outputCount)
{
    if (input == nullptr || outputCount == nullptr) {
        return FALSE;
    }
    ULONG end = 0;
    ULONG64 total = 0;
    if (!WalkChunks(input, inputLength, &end, &total)) {
        return FALSE;
    }
    if (output != nullptr) {
        if (total > *outputCount) {
            return FALSE;
        }
        if (total != 0 && !DecodeChunks(input, end, presetLength, output, static_cast<ULONG>(total))) {
            return FALSE;
        }
    }
    *outputCount = static_cast<ULONG>(total);
    return TRUE;
}

BOOLEAN LzDecodeXzStream(const UCHAR *input, ULONG inputLength, UCHAR *output, ULONG *outputCount)
{
    constexpr ULONG kStreamHeader = 12;
    constexpr ULONG kBlockHeader = 12;
    if (input == nullptr || outputCount == nullptr || inputLength <= kStreamHeader) {
        return FALSE;
    }
    if (input[kStreamHeader] == 0x00) {
        *outputCount = 0; // the index follows the stream header: no block
        return TRUE;
    }
    // The size byte of a 12-byte block header is 2 ((2 + 1) * 4). Headers of
    // other sizes carry size fields or more filters; skipping 12 bytes of
    // them would start the chunk stream mid-header.
    if (input[kStreamHeader] != (kBlockHeader / 4) - 1 || inputLength < kStreamHeader + kBlockHeader) {
        return FALSE;
    }
    const ULONG start = kStreamHeader + kBlockHeader;
    const UCHAR *chunks = input + start;
    const ULONG chunksLength = inputLength - start;
    ULONG end = 0;
    ULONG64 total = 0;
    if (!WalkChunks(chunks, chunksLength, &end, &total)) {
        return FALSE;
    }
    // Block padding: zero bytes up to the next multiple of 4 from the start
    // of the stream; all of them must be there.
    const ULONG64 padded = (ULONG64{start} + end + 3) & ~ULONG64{3};
    if (padded > inputLength) {
        return FALSE;
    }
    for (ULONG64 i = start + end; i < padded; ++i) {
        if (input[i] != 0) {
            return FALSE;
        }
    }
    if (output != nullptr) {
        if (total > *outputCount) {
            return FALSE;
        }
        if (total != 0 && !DecodeChunks(chunks, end, 0, output, static_cast<ULONG>(total))) {
            return FALSE;
        }
    }
    *outputCount = static_cast<ULONG>(total);
    return TRUE;
}

NTSTATUS UncompressBuffer(CompressObject *object, USHORT format, const void *data, ULONG length, void **buffer,
                          ULONG *bufferLength, ULONG tagIndex)
{
    if (format != QV_COMPRESSION_LZMA2) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (object == nullptr || data == nullptr || buffer == nullptr || bufferLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *input = static_cast<const UCHAR *>(data);
    // The size the stream's chunks declare, found without decoding: an
    // expected size is only allocated once the stream agrees with it, so a
    // header that claims gigabytes for a short stream costs nothing.
    ULONG size = 0;
    {
        CompressLockGuard guard(object);
        if (!LzDecodeXzStream(input, length, nullptr, &size)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (*bufferLength != 0 && *bufferLength != size) {
        return STATUS_UNSUCCESSFUL;
    }
    auto *out = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, size, tagIndex));
    if (out == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG decoded = size;
    BOOLEAN ok;
    {
        CompressLockGuard guard(object);
        ok = LzDecodeXzStream(input, length, out, &decoded);
    }
    // The stream must fill the buffer exactly: a shorter decode would leave
    // bytes the caller takes for content uninitialised.
    if (!ok || decoded != size) {
        ExFreePoolWithTag(out, tagIndex);
        return STATUS_UNSUCCESSFUL;
    }
    *buffer = out;
    *bufferLength = size;
    return STATUS_SUCCESS;
}

NTSTATUS BuildPatchData(CompressObject *object, USHORT format, const void *data, ULONG length, ULONG baseLength,
                        ULONG tagIndex, PATCH_DATA **record, void **baseArea)
{
    if (format != QV_COMPRESSION_LZMA2) {
        return STATUS_UNSUPPORTED_COMPRESSION;
    }
    if (object == nullptr || data == nullptr || record == nullptr || baseArea == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG decoded = 0;
    {
        CompressLockGuard guard(object);
        if (!LzDecode(static_cast<const UCHAR *>(data), length, baseLength, nullptr, &decoded)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    const ULONG64 total = ULONG64{baseLength} + decoded;
    const ULONG64 blockSize = sizeof(PATCH_DATA) + total + 2;
    if (blockSize > 0xFFFFFFFFull) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *patch = static_cast<PATCH_DATA *>(ExAllocatePoolWithTag(NonPagedPool, blockSize, tagIndex));
    if (patch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    patch->CompressedData = data;
    patch->CompressedLength = length;
    patch->BaseLength = baseLength;
    patch->DecodedLength = decoded;
    patch->TotalLength = static_cast<ULONG>(total);
    patch->TagIndex = tagIndex;
    patch->Format = QV_COMPRESSION_LZMA2;
    *record = patch;
    *baseArea = QvPatchDataArea(patch);
    return STATUS_SUCCESS;
}

NTSTATUS ApplyPatch(CompressObject *object, PATCH_DATA *record, const void **data, ULONG *length)
{
    if (object == nullptr || record == nullptr || data == nullptr || length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (record->Format != QV_COMPRESSION_LZMA2) {
        return STATUS_UNSUPPORTED_COMPRESSION;
    }
    UCHAR *area = QvPatchDataArea(record);
    ULONG decoded = record->DecodedLength;
    BOOLEAN ok;
    {
        CompressLockGuard guard(object);
        ok = LzDecode(static_cast<const UCHAR *>(record->CompressedData), record->CompressedLength,
                      record->BaseLength, area, &decoded);
    }
    if (!ok || decoded != record->DecodedLength) {
        return STATUS_UNSUCCESSFUL;
    }
    *data = area + record->BaseLength;
    *length = decoded;
    return STATUS_SUCCESS;
}

void FreePatchData(CompressObject *object, PATCH_DATA *record)
{
    (void)object;
    if (record == nullptr) {
        return;
    }
    ExFreePoolWithTag(record, record->TagIndex);
}

NTSTATUS UncompressDiffBuffer(CompressObject *object, USHORT format, const void *data, ULONG dataSize,
                              ULONG windowSize, ULONG tagIndex, PATCH_DATA **record, void **windowArea)
{
    return BuildPatchData(object, format, data, dataSize, windowSize, tagIndex, record, windowArea);
}

NTSTATUS UncompressRecord(CompressObject *object, PATCH_DATA *record, const void **content, ULONG *size)
{
    return ApplyPatch(object, record, content, size);
}

void FreePatchRecord(CompressObject *object, PATCH_DATA *record) { FreePatchData(object, record); }
