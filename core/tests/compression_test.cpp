#include "core/compression.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<UCHAR>;

constexpr ULONG kTag = QV_TAG_CONFIG;

// Text-like records: repetitive enough to compress well, varied enough to give
// literals, matches and repeat matches.
Bytes Structured(size_t size, uint32_t seed)
{
    static const char *const kWords[] = {"event", "process", "file", "path", "/usr/lib/", "0x7f", "sha256", "user",
                                         "container", "ioctl", "\n", "  ", "{\"id\":", "}"};
    Bytes data;
    data.reserve(size);
    uint32_t x = seed;
    while (data.size() < size) {
        x = x * 1103515245u + 12345u;
        const char *word = kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
        data.insert(data.end(), word, word + strlen(word));
        data.push_back(static_cast<UCHAR>('0' + (x >> 28)));
    }
    data.resize(size);
    return data;
}

Bytes Random(size_t size, uint32_t seed)
{
    Bytes data(size);
    uint32_t x = seed;
    for (auto &b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<UCHAR>(x >> 24);
    }
    return data;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

bool HaveXz() { return access("/usr/bin/xz", X_OK) == 0 || system("command -v xz >/dev/null 2>&1") == 0; }

// The data compressed by the xz program with the properties the format wants
// and the given extra options.
Bytes RunXz(const Bytes &data, const std::string &options = "")
{
    std::string pattern = (fs::temp_directory_path() / "qvcmp.XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    const std::string command = "xz --format=xz --lzma2=preset=6,lc=3,lp=0,pb=2 --threads=1 " + options + " -c '" +
                                pattern + "'";
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    Bytes out;
    UCHAR chunk[65536];
    size_t got;
    while (pipe != nullptr && (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        out.insert(out.end(), chunk, chunk + got);
    }
    const int rc = pipe != nullptr ? pclose(pipe) : -1;
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
    fs::remove(pattern);
    return out;
}

// Runs a set-up liblzma encoder over data in one call and ends it.
Bytes Drain(lzma_stream *stream, const Bytes &data)
{
    Bytes out(data.size() + data.size() / 8 + 4096);
    stream->next_in = data.data();
    stream->avail_in = data.size();
    stream->next_out = out.data();
    stream->avail_out = out.size();
    EXPECT_EQ(lzma_code(stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(stream->total_out);
    lzma_end(stream);
    return out;
}

// A raw LZMA2 chunk stream made by liblzma, against base as preset dictionary.
Bytes RawEncode(const Bytes &data, const Bytes &base = {})
{
    lzma_options_lzma options{};
    EXPECT_EQ(lzma_lzma_preset(&options, 6), 0);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    if (!base.empty()) {
        options.preset_dict = base.data();
        options.preset_dict_size = static_cast<uint32_t>(base.size());
    }
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
    return Drain(&stream, data);
}

// liblzma's own raw decode (it resets the dictionary where the chunk asks).
bool LiblzmaRawDecode(const Bytes &stream, size_t expected, Bytes *out)
{
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 64u << 20;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    out->assign(expected + 1, 0);
    size_t inPos = 0;
    size_t outPos = 0;
    const lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, stream.data(), &inPos, stream.size(), out->data(),
                                                &outPos, out->size());
    out->resize(outPos);
    return ret == LZMA_OK && outPos == expected;
}

struct Chunk {
    size_t Offset;
    UCHAR Control;
    size_t HeaderLength;
    size_t Packed;
};

// The chunks of a raw stream from offset (end marker last).
std::vector<Chunk> Chunks(const Bytes &stream, size_t offset)
{
    std::vector<Chunk> chunks;
    while (offset < stream.size()) {
        const UCHAR control = stream[offset];
        if (control == 0) {
            chunks.push_back({offset, 0, 1, 0});
            break;
        }
        if (control < 0x80) {
            const size_t size = (size_t{stream[offset + 1]} << 8 | stream[offset + 2]) + 1;
            chunks.push_back({offset, control, 3, size});
        } else {
            const size_t packed = (size_t{stream[offset + 3]} << 8 | stream[offset + 4]) + 1;
            chunks.push_back({offset, control, control >= 0xC0 ? 6u : 5u, packed});
        }
        offset += chunks.back().HeaderLength + chunks.back().Packed;
    }
    return chunks;
}

// Replaces the control byte of a chunk, inserting a properties byte when the
// new control wants one and the old had none.
Bytes WithControl(const Bytes &stream, const Chunk &chunk, UCHAR control)
{
    Bytes edited = stream;
    edited[chunk.Offset] = control;
    if (control >= 0xC0 && chunk.Control >= 0x80 && chunk.Control < 0xC0) {
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(chunk.Offset + 5), 0x5D);
    }
    return edited;
}

class CompressionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateCompressObject(&m_Object), STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(m_Counters.Objects(kTag), 0); }

    NTSTATUS Uncompress(const Bytes &stream, ULONG expected, Bytes *out)
    {
        void *buffer = nullptr;
        ULONG length = expected;
        NTSTATUS status = UncompressBuffer(m_Object, QV_COMPRESSION_LZMA2, stream.data(),
                                           static_cast<ULONG>(stream.size()), &buffer, &length, kTag);
        if (NT_SUCCESS(status)) {
            const auto *bytes = static_cast<const UCHAR *>(buffer);
            out->assign(bytes, bytes + length);
            ExFreePoolWithTag(buffer, kTag);
        } else {
            EXPECT_EQ(buffer, nullptr);
            EXPECT_EQ(length, expected);
        }
        return status;
    }

    // BuildPatchData + base copy + ApplyPatch.
    NTSTATUS Patch(const Bytes &stream, const Bytes &base, Bytes *out)
    {
        PATCH_DATA *record = nullptr;
        void *area = nullptr;
        NTSTATUS status = BuildPatchData(m_Object, QV_COMPRESSION_LZMA2, stream.data(),
                                         static_cast<ULONG>(stream.size()), static_cast<ULONG>(base.size()), kTag,
                                         &record, &area);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        EXPECT_EQ(record->Format, QV_COMPRESSION_LZMA2);
        EXPECT_EQ(record->BaseLength, base.size());
        EXPECT_EQ(record->TotalLength, record->BaseLength + record->DecodedLength);
        EXPECT_EQ(QvGetPoolHeader(record)->SizeWord >> 16, sizeof(PATCH_DATA) + record->TotalLength + 2);
        if (!base.empty()) {
            memcpy(area, base.data(), base.size());
        }
        const void *data = nullptr;
        ULONG length = 0;
        status = ApplyPatch(m_Object, record, &data, &length);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(data, static_cast<UCHAR *>(area) + base.size());
            EXPECT_EQ(length, record->DecodedLength);
            out->assign(static_cast<const UCHAR *>(data), static_cast<const UCHAR *>(data) + length);
        }
        FreePatchData(m_Object, record);
        return status;
    }

    qv::testing::PoolCounters m_Counters;
    CompressObject *m_Object = nullptr;
};

#define REQUIRE_XZ()                                                                                               \
    do {                                                                                                           \
        if (!HaveXz()) {                                                                                           \
            GTEST_SKIP() << "the xz program (package xz-utils) is not installed";                                  \
        }                                                                                                          \
    } while (0)

// ---------------------------------------------------------------------------
// zlib

TEST_F(CompressionTest, CompressBufferSizesByTheFixedBoundAndMakesValidStreams)
{
    struct Case {
        const char *Name;
        Bytes Data;
        ULONG64 Bound;
    } cases[] = {
        {"empty", {}, 11},
        {"4096 structured", Structured(4096, 1), 4108},
        {"4096 random", Random(4096, 2), 4108},
        {"1 MiB random", Random(1 << 20, 3), (1 << 20) + 256 + 64 + 11},
        {"one byte", Bytes{0x41}, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        void *buffer = nullptr;
        ULONG length = 0;
        ASSERT_EQ(QvCompressBuffer(QV_COMPRESSION_ZLIB, c.Data.data(), static_cast<ULONG>(c.Data.size()), &buffer,
                                   &length, kTag),
                  STATUS_SUCCESS);
        EXPECT_EQ(QvGetPoolHeader(buffer)->SizeWord >> 16, c.Bound);
        EXPECT_EQ(QvGetPoolHeader(buffer)->TagIndex, kTag);
        ASSERT_LE(length, c.Bound);
        const auto *bytes = static_cast<const UCHAR *>(buffer);
        EXPECT_EQ(bytes[0], 0x78); // zlib header
        Bytes back(c.Data.size() + 1);
        uLongf backLength = back.size();
        EXPECT_EQ(uncompress(back.data(), &backLength, bytes, length), Z_OK);
        back.resize(backLength);
        EXPECT_EQ(back, c.Data);
        ExFreePoolWithTag(buffer, kTag);
        // zlib's working memory came from the pool and went back.
        EXPECT_GT(m_Counters.MaxObjects(QV_TAG_COMPRESS), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_COMPRESS), 0);
    }
}

TEST_F(CompressionTest, CompressIntoBufferTakesZlibsBound)
{
    const Bytes data = Structured(100000, 4);
    ULONG capacity = 0;
    ASSERT_EQ(QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, data.data(), static_cast<ULONG>(data.size()), nullptr,
                                   &capacity),
              STATUS_SUCCESS);
    EXPECT_EQ(capacity, compressBound(data.size()));

    Bytes out(capacity);
    ULONG small = capacity - 1;
    EXPECT_EQ(QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, data.data(), static_cast<ULONG>(data.size()), out.data(),
                                   &small),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, capacity - 1);

    ULONG exact = capacity;
    ASSERT_EQ(QvCompressIntoBuffer(QV_COMPRESSION_ZLIB, data.data(), static_cast<ULONG>(data.size()), out.data(),
                                   &exact),
              STATUS_SUCCESS);
    ASSERT_LT(exact, capacity);
    Bytes back(data.size());
    uLongf backLength = back.size();
    ASSERT_EQ(uncompress(back.data(), &backLength, out.data(), exact), Z_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(m_Counters.MaxObjects(QV_TAG_COMPRESS), 0); // left to the process allocator
}

TEST_F(CompressionTest, FormatIdsEachOperationRefuses)
{
    const Bytes data = Structured(64, 5);
    void *buffer = nullptr;
    ULONG length = 0;
    ULONG capacity = 0;
    PATCH_DATA *record = nullptr;
    void *area = nullptr;
    for (USHORT format : {QV_COMPRESSION_LZMA2, USHORT{0}, USHORT{0x789D}}) {
        EXPECT_EQ(QvCompressBuffer(format, data.data(), 64, &buffer, &length, kTag), STATUS_UNSUPPORTED_COMPRESSION);
        EXPECT_EQ(QvCompressIntoBuffer(format, data.data(), 64, nullptr, &capacity), STATUS_UNSUPPORTED_COMPRESSION);
    }
    for (USHORT format : {QV_COMPRESSION_ZLIB, USHORT{0}, USHORT{0xC89B}}) {
        length = 0;
        EXPECT_EQ(UncompressBuffer(m_Object, format, data.data(), 64, &buffer, &length, kTag),
                  STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(BuildPatchData(m_Object, format, data.data(), 64, 0, kTag, &record, &area),
                  STATUS_UNSUPPORTED_COMPRESSION);
    }
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(record, nullptr);

    // A record whose mark was overwritten.
    const Bytes stream = RawEncode(data);
    ASSERT_EQ(BuildPatchData(m_Object, QV_COMPRESSION_LZMA2, stream.data(), static_cast<ULONG>(stream.size()), 0,
                             kTag, &record, &area),
              STATUS_SUCCESS);
    record->Format = QV_COMPRESSION_ZLIB;
    const void *out = nullptr;
    EXPECT_EQ(ApplyPatch(m_Object, record, &out, &length), STATUS_UNSUPPORTED_COMPRESSION);
    FreePatchData(m_Object, record);
    FreePatchData(m_Object, nullptr);
}

TEST_F(CompressionTest, OneProcessWideObject)
{
    CompressObject *again = nullptr;
    ASSERT_EQ(CreateCompressObject(&again), STATUS_SUCCESS);
    EXPECT_EQ(again, m_Object);
    EXPECT_EQ(m_Object->m_OwnerThread.load(), 0u);
    CompressObject stranger;
    DestroyCompressObject(&stranger); // not the process-wide one: nothing happens
    DestroyCompressObject(nullptr);
    ASSERT_EQ(CreateCompressObject(&again), STATUS_SUCCESS);
    EXPECT_EQ(again, m_Object);
    DestroyCompressObject(m_Object);
    ASSERT_EQ(CreateCompressObject(&m_Object), STATUS_SUCCESS); // a fresh one
}

// ---------------------------------------------------------------------------
// xz streams

TEST_F(CompressionTest, XzStreamsOfEveryCheckDecode)
{
    REQUIRE_XZ();
    struct Case {
        const char *Name;
        Bytes Data;
        std::string Options;
    } cases[] = {
        {"crc64 structured", Structured(300000, 6), ""},
        {"none", Structured(5000, 7), "--check=none"},
        {"crc32", Structured(5000, 8), "--check=crc32"},
        {"crc64 random", Random(200000, 9), "--check=crc64"},
        {"sha256 mixed", Concat({Structured(70000, 10), Random(70000, 11), Structured(70000, 10)}), "--check=sha256"},
        {"one byte", Bytes{0x5A}, ""},
        {"6 MiB", Concat({Structured(3 << 20, 12), Random(1 << 20, 13), Structured(2 << 20, 14)}), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes stream = RunXz(c.Data, c.Options);
        ASSERT_GT(stream.size(), 24u);
        ASSERT_EQ(stream[12], 0x02) << "xz wrote a block header of another size";

        ULONG size = 0;
        ASSERT_TRUE(LzDecodeXzStream(stream.data(), static_cast<ULONG>(stream.size()), nullptr, &size));
        EXPECT_EQ(size, c.Data.size());

        Bytes out;
        ASSERT_EQ(Uncompress(stream, 0, &out), STATUS_SUCCESS);
        EXPECT_TRUE(out == c.Data);
        out.clear();
        ASSERT_EQ(Uncompress(stream, static_cast<ULONG>(c.Data.size()), &out), STATUS_SUCCESS);
        EXPECT_TRUE(out == c.Data);
    }
}

TEST_F(CompressionTest, ExpectedSizeMustMatchTheDecodedSize)
{
    REQUIRE_XZ();
    const Bytes data = Structured(40000, 15);
    const Bytes stream = RunXz(data);
    const ULONG size = static_cast<ULONG>(data.size());
    struct Case {
        ULONG Expected;
        NTSTATUS Status;
    } cases[] = {
        {size, STATUS_SUCCESS},
        {size - 1, STATUS_UNSUCCESSFUL},
        {1, STATUS_UNSUCCESSFUL},
        // A larger buffer would hand out bytes the stream never wrote.
        {size + 1, STATUS_UNSUCCESSFUL},
        {size * 2, STATUS_UNSUCCESSFUL},
        {0xFFFFFF00u, STATUS_UNSUCCESSFUL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Expected);
        Bytes out;
        EXPECT_EQ(Uncompress(stream, c.Expected, &out), c.Status);
    }
    // A size the stream does not declare is refused before it is allocated.
    EXPECT_LT(m_Counters.MaxBytes(kTag), LONG64{size} + 4096);
}

TEST_F(CompressionTest, XzStreamWithoutABlockHasNoContent)
{
    REQUIRE_XZ();
    const Bytes stream = RunXz({});
    ASSERT_EQ(stream[12], 0x00);
    Bytes out{1, 2, 3};
    ASSERT_EQ(Uncompress(stream, 0, &out), STATUS_SUCCESS);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Uncompress(stream, 10, &out), STATUS_UNSUCCESSFUL);
}

TEST_F(CompressionTest, CorruptXzStreamsFail)
{
    REQUIRE_XZ();
    // Sizes chosen until the chunk stream's end leaves padding to check.
    Bytes data;
    Bytes stream;
    size_t end = 0;
    for (size_t size = 3000; size < 3100; ++size) {
        data = Structured(size, 16);
        stream = RunXz(data);
        end = Chunks(stream, 24).back().Offset + 1;
        if (end % 4 != 0) {
            break;
        }
    }
    ASSERT_NE(end % 4, 0u);
    const std::vector<Chunk> chunks = Chunks(stream, 24);
    ASSERT_GE(chunks.size(), 2u);
    ASSERT_GE(chunks[0].Control, 0xE0);

    struct Case {
        const char *Name;
        Bytes Stream;
    };
    std::vector<Case> cases;
    auto edited = [&](size_t offset, UCHAR value) {
        Bytes copy = stream;
        copy[offset] = value;
        return copy;
    };
    cases.push_back({"properties byte 0x5E", edited(chunks[0].Offset + 5, 0x5E)});
    cases.push_back({"properties byte 0x00", edited(chunks[0].Offset + 5, 0x00)});
    cases.push_back({"non-zero padding", edited(end, 0x01)});
    cases.push_back({"last padding byte", edited((end | 3), 0x80)});
    cases.push_back({"truncated payload", Bytes(stream.begin(), stream.begin() + chunks[0].Offset + 40)});
    cases.push_back({"truncated header", Bytes(stream.begin(), stream.begin() + chunks[0].Offset + 3)});
    cases.push_back({"no end marker", Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end - 1))});
    cases.push_back({"no padding bytes", Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end))});
    cases.push_back({"stream header only", Bytes(stream.begin(), stream.begin() + 12)});
    cases.push_back({"packed size too large", edited(chunks[0].Offset + 4, stream[chunks[0].Offset + 4] + 1)});
    cases.push_back({"unpacked size too large", edited(chunks[0].Offset + 2, stream[chunks[0].Offset + 2] + 1)});
    cases.push_back({"unpacked size too small", edited(chunks[0].Offset + 2, stream[chunks[0].Offset + 2] - 1)});
    cases.push_back({"payload byte", edited(chunks[0].Offset + 20, stream[chunks[0].Offset + 20] ^ 0x55)});
    const size_t lastPayloadByte = chunks[0].Offset + chunks[0].HeaderLength + chunks[0].Packed - 1;
    cases.push_back({"range code left non-zero", edited(lastPayloadByte, stream[lastPayloadByte] ^ 0x01)});
    cases.push_back({"control 0x03", edited(chunks[0].Offset, 0x03)});
    cases.push_back({"block header size byte", edited(12, 0x03)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes out;
        EXPECT_EQ(Uncompress(c.Stream, 0, &out), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Uncompress(c.Stream, static_cast<ULONG>(data.size()), &out), STATUS_UNSUCCESSFUL);
    }
    // The untouched stream still decodes, and the check and index after the
    // padding are not read.
    Bytes out;
    EXPECT_EQ(Uncompress(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>((end + 3) & ~3u)), 0, &out),
              STATUS_SUCCESS);
    EXPECT_TRUE(out == data);
}

TEST_F(CompressionTest, BlockHeadersWithSizeFieldsFail)
{
    REQUIRE_XZ();
    const Bytes data = Structured(100000, 17);
    for (const char *options : {"--threads=2 --block-size=65536", "--threads=2"}) {
        SCOPED_TRACE(options);
        const Bytes stream = RunXz(data, options);
        ASSERT_GE(stream.size(), 16u);
        ASSERT_GT(stream[12], 0x02) << "expected a block header with size fields";
        Bytes out;
        EXPECT_EQ(Uncompress(stream, 0, &out), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Uncompress(stream, static_cast<ULONG>(data.size()), &out), STATUS_UNSUCCESSFUL);
    }
}

// ---------------------------------------------------------------------------
// Raw chunk streams and patches

TEST_F(CompressionTest, PatchDecodesAgainstItsBase)
{
    const Bytes base = Structured(200000, 18);
    Bytes next = base;
    for (size_t i = 0; i < next.size(); i += 997) {
        next[i] ^= 0x20; // scattered edits
    }
    next.insert(next.begin() + 5000, base.begin() + 100000, base.begin() + 130000);

    const Bytes diff = RawEncode(next, base);
    ASSERT_LT(diff.size(), next.size() / 4) << "the diff should lean on the base";
    ASSERT_LT(Chunks(diff, 0)[0].Control, 0xE0) << "the first chunk of a diff keeps the preset";

    ULONG size = 0;
    ASSERT_TRUE(LzDecode(diff.data(), static_cast<ULONG>(diff.size()), static_cast<ULONG>(base.size()), nullptr,
                         &size));
    EXPECT_EQ(size, next.size());

    Bytes out;
    ASSERT_EQ(Patch(diff, base, &out), STATUS_SUCCESS);
    EXPECT_TRUE(out == next);

    // Without the base its matches reach before the start of the output.
    EXPECT_EQ(Patch(diff, {}, &out), STATUS_UNSUCCESSFUL);
    // A different base decodes to something else or fails; never the content.
    Bytes other = base;
    other[150000] ^= 1;
    out.clear();
    if (NT_SUCCESS(Patch(diff, other, &out))) {
        EXPECT_FALSE(out == next);
    }
}

// A channel diff: the old file is the window, the new file decodes behind it
// and is reached through the record alone.
TEST_F(CompressionTest, DiffHelpersDecodeTheNewFileBehindTheOldOne)
{
    const Bytes oldFile = Structured(60000, 31);
    Bytes newFile = oldFile;
    newFile.insert(newFile.begin() + 1000, oldFile.begin() + 40000, oldFile.begin() + 50000);
    newFile[7] ^= 0x55;
    const Bytes diff = RawEncode(newFile, oldFile);

    struct Case {
        const char *Name;
        USHORT Format;
        bool FillWindow;
        NTSTATUS Expected; // of the step that fails first, or success
    };
    const Case cases[] = {
        {"old file in the window", QV_COMPRESSION_LZMA2, true, STATUS_SUCCESS},
        {"window left empty", QV_COMPRESSION_LZMA2, false, STATUS_UNSUCCESSFUL},
        {"zlib is no diff format", QV_COMPRESSION_ZLIB, true, STATUS_UNSUPPORTED_COMPRESSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        PATCH_DATA *record = nullptr;
        void *window = nullptr;
        NTSTATUS status = UncompressDiffBuffer(m_Object, c.Format, diff.data(), static_cast<ULONG>(diff.size()),
                                               static_cast<ULONG>(oldFile.size()), kTag, &record, &window);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(status, c.Expected);
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(window, nullptr);
        if (c.FillWindow) {
            memcpy(window, oldFile.data(), oldFile.size());
        } else {
            memset(window, 0, oldFile.size());
        }
        const void *content = nullptr;
        ULONG size = 0;
        status = UncompressRecord(m_Object, record, &content, &size);
        if (c.FillWindow) {
            ASSERT_EQ(status, c.Expected);
            ASSERT_EQ(size, newFile.size());
            EXPECT_EQ(content, static_cast<UCHAR *>(window) + oldFile.size());
            EXPECT_EQ(memcmp(content, newFile.data(), size), 0);
        } else if (NT_SUCCESS(status)) {
            // Zeros in the window decode to something, never the new file.
            EXPECT_FALSE(size == newFile.size() && memcmp(content, newFile.data(), size) == 0);
        }
        FreePatchRecord(m_Object, record);
    }
    FreePatchRecord(m_Object, nullptr);
}

TEST_F(CompressionTest, PatchWithoutBaseIsAPlainDecode)
{
    const Bytes data = Concat({Structured(90000, 19), Random(90000, 20), Structured(90000, 19)});
    const Bytes stream = RawEncode(data);
    Bytes out;
    ASSERT_EQ(Patch(stream, {}, &out), STATUS_SUCCESS);
    EXPECT_TRUE(out == data);

    // The same chunks inside an xz stream decode alike.
    if (HaveXz()) {
        const Bytes xz = RunXz(data);
        const size_t end = Chunks(xz, 24).back().Offset + 1;
        const Bytes chunks(xz.begin() + 24, xz.begin() + static_cast<std::ptrdiff_t>(end));
        out.clear();
        ASSERT_EQ(Patch(chunks, {}, &out), STATUS_SUCCESS);
        EXPECT_TRUE(out == data);
    }

    // An empty stream (end marker alone) gives no bytes.
    out = {1};
    ASSERT_EQ(Patch(Bytes{0x00}, {}, &out), STATUS_SUCCESS);
    EXPECT_TRUE(out.empty());
    const UCHAR nothing = 0;
    ULONG count = 0;
    EXPECT_FALSE(LzDecode(&nothing, 0, 0, nullptr, &count));
}

// Dictionary resets are not honoured: after the first chunk 0x01 reads like
// 0x02 and 0xE0.. like 0xC0.., so earlier output stays reachable. liblzma
// itself would drop it, which the checks against its own decoder show.
TEST_F(CompressionTest, DictionaryResetsAfterTheFirstChunkKeepEarlierOutput)
{
    const Bytes text = Structured(60000, 21);
    const Bytes data = Concat({text, Random(200000, 22), text});
    const Bytes stream = RawEncode(data);
    const std::vector<Chunk> chunks = Chunks(stream, 0);

    // The shape this needs: LZMA, uncompressed chunk(s), then an LZMA chunk
    // with a state reset whose matches reach back into the first text.
    size_t copyIndex = 0;
    size_t lzmaIndex = 0;
    for (size_t i = 1; i < chunks.size(); ++i) {
        if (copyIndex == 0 && chunks[i].Control == 0x02) {
            copyIndex = i;
        }
        if (copyIndex != 0 && lzmaIndex == 0 && chunks[i].Control >= 0xA0 && chunks[i].Control < 0xC0) {
            lzmaIndex = i;
        }
    }
    ASSERT_NE(copyIndex, 0u) << "expected an uncompressed chunk after the first";
    ASSERT_NE(lzmaIndex, 0u) << "expected a state-reset LZMA chunk after it";

    struct Case {
        const char *Name;
        Bytes Stream;
    } cases[] = {
        {"0x01", WithControl(stream, chunks[copyIndex], 0x01)},
        {"0xE0", WithControl(stream, chunks[lzmaIndex], static_cast<UCHAR>(0xE0 | (chunks[lzmaIndex].Control & 0x1F)))},
        {"0xC0", WithControl(stream, chunks[lzmaIndex], static_cast<UCHAR>(0xC0 | (chunks[lzmaIndex].Control & 0x1F)))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes out;
        ASSERT_EQ(Patch(c.Stream, {}, &out), STATUS_SUCCESS);
        EXPECT_TRUE(out == data);
    }
    Bytes reference;
    EXPECT_FALSE(LiblzmaRawDecode(cases[0].Stream, data.size(), &reference) && reference == data);
    EXPECT_FALSE(LiblzmaRawDecode(cases[1].Stream, data.size(), &reference) && reference == data);
    EXPECT_TRUE(LiblzmaRawDecode(cases[2].Stream, data.size(), &reference) && reference == data);

    // A dictionary reset as the first chunk of a patch keeps the base too.
    const Bytes base = Structured(50000, 23);
    const Bytes diff = RawEncode(text, base);
    const Chunk first = Chunks(diff, 0)[0];
    ASSERT_EQ(first.Control & 0xE0, 0xC0);
    Bytes out;
    ASSERT_EQ(Patch(WithControl(diff, first, static_cast<UCHAR>(0xE0 | (first.Control & 0x1F))), base, &out),
              STATUS_SUCCESS);
    EXPECT_TRUE(out == text);
}

// The first LZMA chunk may carry no properties and no reset: a decode starts
// from a reset state with the fixed properties.
TEST_F(CompressionTest, FirstLzmaChunkWithoutPropertiesDecodes)
{
    const Bytes base = Structured(30000, 24);
    const Bytes next = Concat({Structured(20000, 25), Bytes(base.begin(), base.begin() + 10000)});
    const Bytes diff = RawEncode(next, base);
    const Chunk first = Chunks(diff, 0)[0];
    ASSERT_EQ(first.Control & 0xE0, 0xC0);
    for (UCHAR reset : {UCHAR{0x80}, UCHAR{0xA0}}) {
        SCOPED_TRACE(reset);
        Bytes stripped = diff;
        stripped[first.Offset] = static_cast<UCHAR>(reset | (first.Control & 0x1F));
        stripped.erase(stripped.begin() + static_cast<std::ptrdiff_t>(first.Offset + 5));
        Bytes out;
        ASSERT_EQ(Patch(stripped, base, &out), STATUS_SUCCESS);
        EXPECT_TRUE(out == next);
        // Without a base the first chunk resets the dictionary, and the
        // matches into the base reach before the start.
        EXPECT_EQ(Patch(stripped, {}, &out), STATUS_UNSUCCESSFUL);
    }
}

TEST_F(CompressionTest, OutputBoundsOfTheRawDecoder)
{
    const Bytes data = Structured(50000, 26);
    const Bytes stream = RawEncode(data);
    Bytes out(data.size() + 16, 0xEE);
    ULONG count = static_cast<ULONG>(data.size() - 1);
    EXPECT_FALSE(LzDecode(stream.data(), static_cast<ULONG>(stream.size()), 0, out.data(), &count));
    count = static_cast<ULONG>(out.size());
    ASSERT_TRUE(LzDecode(stream.data(), static_cast<ULONG>(stream.size()), 0, out.data(), &count));
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + count) == data);
    EXPECT_EQ(out[count], 0xEE); // nothing written past the decoded bytes

    // Bytes after the end marker are not read.
    Bytes trailing = stream;
    trailing.insert(trailing.end(), {0xFF, 0xFF, 0xFF});
    count = static_cast<ULONG>(data.size());
    EXPECT_TRUE(LzDecode(trailing.data(), static_cast<ULONG>(trailing.size()), 0, out.data(), &count));
}

// Callers on several threads are ordered by the object's lock; each gets
// its own content.
TEST_F(CompressionTest, ConcurrentDecodesStayApart)
{
    const Bytes base = Structured(40000, 27);
    const Bytes next = Concat({Structured(20000, 28), Bytes(base.begin(), base.begin() + 20000)});
    const Bytes diff = RawEncode(next, base);
    const Bytes plain = Concat({Random(5000, 29), Structured(60000, 30)});
    // A single-block xz stream from liblzma's streaming encoder, which does
    // not know the sizes up front (12-byte block header).
    lzma_options_lzma options{};
    ASSERT_EQ(lzma_lzma_preset(&options, 6), 0);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC32), LZMA_OK);
    const Bytes xz = Drain(&stream, plain);
    ASSERT_EQ(xz[12], 0x02);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Bytes out;
                if ((i + t) % 2 == 0) {
                    if (Uncompress(xz, 0, &out) != STATUS_SUCCESS || out != plain) {
                        ++failures;
                    }
                } else if (Patch(diff, base, &out) != STATUS_SUCCESS || out != next) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m_Object->m_OwnerThread.load(), 0u);
}

} // namespace
