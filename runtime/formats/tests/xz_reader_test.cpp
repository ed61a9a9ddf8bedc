#include "runtime/formats/xz_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/testing/trace_capture.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<UCHAR>;

Bytes Payload(size_t size, uint32_t seed)
{
    Bytes data(size);
    uint32_t x = seed;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        // Low-entropy runs mixed with noise so the stream spans several chunks.
        b = static_cast<UCHAR>((x >> 24) & 0x0F);
    }
    return data;
}

Bytes Compress(const Bytes &data, uint32_t preset = 1, lzma_check check = LZMA_CHECK_CRC64)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&strm, preset, check), LZMA_OK);
    Bytes out(lzma_stream_buffer_bound(data.size()));
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

class XzReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qvxz.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    std::string Write(const std::string &name, const Bytes &content) const
    {
        std::string path = (m_Dir / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
        return path;
    }

    // Everything the reader produces in chunks of the given size.
    static Bytes ReadAll(XzFileReader &reader, ULONG chunk, NTSTATUS *status)
    {
        Bytes all;
        Bytes buffer(chunk);
        for (;;) {
            ULONG produced = 0;
            *status = reader.Read(buffer.data(), chunk, &produced);
            if (!NT_SUCCESS(*status) || produced == 0) {
                return all;
            }
            all.insert(all.end(), buffer.begin(), buffer.begin() + produced);
        }
    }

    fs::path m_Dir;
};

} // namespace

TEST(XzMagicTest, RecognisesTheStreamHeader)
{
    const UCHAR xz[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    const UCHAR gzip[6] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00};
    const UCHAR almost[6] = {0xFD, '7', 'z', 'X', 'Z', 0x01};
    EXPECT_TRUE(IsXzMagic(xz));
    EXPECT_FALSE(IsXzMagic(gzip));
    EXPECT_FALSE(IsXzMagic(almost));
    EXPECT_FALSE(IsXzMagic(nullptr));
    EXPECT_TRUE(IsXzMagic(Compress(Payload(10, 1)).data()));
}

TEST_F(XzReaderTest, ReadsInChunksUntilTheEnd)
{
    Bytes payload = Payload(100, 7);
    XzFileReader reader;
    ASSERT_EQ(reader.Open(Write("a.xz", Compress(payload)).c_str()), STATUS_SUCCESS);

    UCHAR buffer[64];
    ULONG produced = 99;
    ASSERT_EQ(reader.Read(buffer, sizeof(buffer), &produced), STATUS_SUCCESS);
    ASSERT_EQ(produced, 64u);
    EXPECT_TRUE(std::equal(buffer, buffer + 64, payload.begin()));
    ASSERT_EQ(reader.Read(buffer, sizeof(buffer), &produced), STATUS_SUCCESS);
    ASSERT_EQ(produced, 36u);
    EXPECT_TRUE(std::equal(buffer, buffer + 36, payload.begin() + 64));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reader.Read(buffer, sizeof(buffer), &produced), STATUS_SUCCESS);
        EXPECT_EQ(produced, 0u);
    }
    EXPECT_EQ(reader.GetOffset(), 100u);
    EXPECT_EQ(reader.Read(buffer, 0, &produced), STATUS_SUCCESS);
    EXPECT_EQ(produced, 0u);
}

TEST_F(XzReaderTest, LargeAndConcatenatedStreamsDecodeAsOnePayload)
{
    Bytes first = Payload(70000, 1);
    Bytes second = Payload(30001, 2);
    Bytes file = Compress(first);
    Bytes tail = Compress(second, 6);
    file.insert(file.end(), tail.begin(), tail.end());
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());

    for (ULONG chunk : {1000u, 8192u, 65536u, 200000u}) {
        XzFileReader reader;
        ASSERT_EQ(reader.Open(Write("two.xz", file).c_str()), STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Bytes all = ReadAll(reader, chunk, &status);
        EXPECT_EQ(status, STATUS_SUCCESS) << chunk;
        EXPECT_EQ(all, expected) << chunk;
    }
}

TEST_F(XzReaderTest, SeeksForwardOnly)
{
    Bytes payload = Payload(50000, 3);
    XzFileReader reader;
    ASSERT_EQ(reader.Open(Write("s.xz", Compress(payload)).c_str()), STATUS_SUCCESS);

    EXPECT_EQ(reader.Seek(0), STATUS_SUCCESS);
    EXPECT_EQ(reader.Seek(20000), STATUS_SUCCESS); // across several discard chunks
    EXPECT_EQ(reader.GetOffset(), 20000u);
    EXPECT_EQ(reader.Seek(20000), STATUS_SUCCESS);

    UCHAR buffer[16];
    ULONG produced = 0;
    ASSERT_EQ(reader.Read(buffer, sizeof(buffer), &produced), STATUS_SUCCESS);
    ASSERT_EQ(produced, 16u);
    EXPECT_TRUE(std::equal(buffer, buffer + 16, payload.begin() + 20000));

    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(reader.Seek(100), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace.Contains("Cannot seek backwards to position 100 from offset 20016"));
    }
    EXPECT_EQ(reader.Seek(50000), STATUS_SUCCESS); // exactly the end
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(reader.Seek(50001), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Cannot seek beyond end-of-file to position 50001 from end offset 50000,"));
    }
}

TEST_F(XzReaderTest, RefusesOtherFormatsAndDamagedFiles)
{
    std::string gzPath = (m_Dir / "plain.gz").string();
    gzFile gz = gzopen(gzPath.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_GT(gzputs(gz, "not an xz file\n"), 0);
    gzclose(gz);

    Bytes good = Compress(Payload(5000, 4));
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    Bytes corrupt = good;
    corrupt[good.size() / 2] ^= 0x55;

    struct Case {
        const char *Name;
        std::string Path;
        NTSTATUS Status;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"gzip", gzPath, STATUS_FILE_INVALID, "Archive is not in the .xz format"},
        {"truncated", Write("t.xz", truncated), STATUS_XZ_FILE_CORRUPT, "Lzma archive is truncated or corrupt"},
        {"corrupt", Write("c.xz", corrupt), STATUS_XZ_FILE_CORRUPT, "Lzma archive is truncated or corrupt"},
        {"empty", Write("e.xz", {}), STATUS_XZ_FILE_CORRUPT, "Lzma archive is truncated or corrupt"},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        XzFileReader reader;
        ASSERT_EQ(reader.Open(c.Path.c_str()), STATUS_SUCCESS) << c.Name;
        NTSTATUS status = STATUS_SUCCESS;
        ReadAll(reader, 4096, &status);
        EXPECT_EQ(status, c.Status) << c.Name;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Name << trace.Text();
    }

    XzFileReader reader;
    EXPECT_EQ(reader.Open((m_Dir / "missing.xz").c_str()), STATUS_OBJECT_NAME_NOT_FOUND);
    UCHAR byte = 0;
    ULONG produced = 1;
    EXPECT_EQ(reader.Read(&byte, 1, &produced), STATUS_INVALID_HANDLE);
    EXPECT_EQ(produced, 0u);
}

namespace {

// A stream made with a CRC-32 check, then relabelled with another check id
// of the same 4-byte size, CRCs of the stream header and footer fixed up: the
// blocks still parse, but liblzma cannot verify their check.
Bytes WithCheckId(Bytes stream, UCHAR checkId)
{
    auto putLe32 = [](UCHAR *at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            at[i] = static_cast<UCHAR>(value >> (8 * i));
        }
    };
    // Header: magic (6), stream flags (2), CRC-32 of the flags (4).
    stream[7] = checkId;
    putLe32(&stream[8], static_cast<uint32_t>(crc32(0, &stream[6], 2)));
    // Footer: CRC-32 (4) of backward size (4) and stream flags (2), then "YZ".
    UCHAR *footer = &stream[stream.size() - 12];
    footer[9] = checkId;
    putLe32(footer, static_cast<uint32_t>(crc32(0, footer + 4, 6)));
    return stream;
}

} // namespace

TEST_F(XzReaderTest, StreamWithAnUnverifiableCheckIsRefused)
{
    const Bytes payload = Payload(3000, 9);
    const Bytes good = Compress(payload, 1, LZMA_CHECK_CRC32);
    ASSERT_EQ(good[7], LZMA_CHECK_CRC32);

    // The relabelling alone keeps the stream well formed: id 1 again decodes.
    {
        XzFileReader reader;
        ASSERT_EQ(reader.Open(Write("crc32.xz", WithCheckId(good, LZMA_CHECK_CRC32)).c_str()), STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        EXPECT_EQ(ReadAll(reader, 4096, &status), payload);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }

    // Ids 2 and 3 name 4-byte checks that liblzma does not know.
    for (UCHAR id : {UCHAR{2}, UCHAR{3}}) {
        SCOPED_TRACE(static_cast<int>(id));
        ASSERT_FALSE(lzma_check_is_supported(static_cast<lzma_check>(id)));
        qv::testing::TraceCapture trace;
        XzFileReader reader;
        ASSERT_EQ(reader.Open(Write("unknown.xz", WithCheckId(good, id)).c_str()), STATUS_SUCCESS);
        NTSTATUS status = STATUS_SUCCESS;
        Bytes all = ReadAll(reader, 4096, &status);
        EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(all.empty()) << "nothing unverified is handed out";
        EXPECT_TRUE(trace.Contains("Lzma archive uses integrity check " + std::to_string(id) +
                                   ", which cannot be verified"))
            << trace.Text();

        // The refusal sticks: no later read decodes the stream unverified.
        UCHAR byte = 0;
        ULONG produced = 1;
        EXPECT_NE(reader.Read(&byte, 1, &produced), STATUS_SUCCESS);
        EXPECT_EQ(produced, 0u);
    }
}

TEST_F(XzReaderTest, DecoderMemoryIsLimited)
{
    std::string path = Write("big-dict.xz", Compress(Payload(1000, 5), 1));
    {
        qv::testing::TraceCapture trace;
        XzFileReader reader;
        reader.SetMemoryLimit(64 * 1024); // preset 1 needs about 1 MiB
        ASSERT_EQ(reader.Open(path.c_str()), STATUS_SUCCESS);
        NTSTATUS status = STATUS_SUCCESS;
        ReadAll(reader, 4096, &status);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("above the limit of 65536")) << trace.Text();
    }
    XzFileReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(ReadAll(reader, 4096, &status).size(), 1000u);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_GE(QV_XZ_DECODER_MEMORY_LIMIT, lzma_easy_decoder_memusage(9));
}

TEST_F(XzReaderTest, BorrowedDescriptorStaysOpenAndReopenClosesTheOldStream)
{
    Bytes payload = Payload(300, 6);
    std::string path = Write("b.xz", Compress(payload));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    XzFileReader reader;
    ASSERT_EQ(reader.OpenDescriptor(fd), STATUS_SUCCESS);
    UCHAR buffer[100];
    ULONG produced = 0;
    ASSERT_EQ(reader.Read(buffer, sizeof(buffer), &produced), STATUS_SUCCESS);
    EXPECT_EQ(produced, 100u);
    reader.Close();
    EXPECT_NE(fcntl(fd, F_GETFD), -1); // still the caller's

    // Reopening on the same descriptor starts a fresh decoder at its position.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(reader.OpenDescriptor(fd), STATUS_SUCCESS);
    EXPECT_EQ(reader.GetOffset(), 0u);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(ReadAll(reader, 64, &status), payload);

    // Open by path replaces the borrowed stream without closing it.
    ASSERT_EQ(reader.Open(path.c_str()), STATUS_SUCCESS);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    ASSERT_GE(reader.m_Fd, 0);
    EXPECT_FALSE(reader.m_BorrowedFd);
    EXPECT_EQ(ReadAll(reader, 1000, &status), payload);
    ASSERT_EQ(reader.Open(path.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(reader.GetOffset(), 0u);
    reader.Close();
    EXPECT_EQ(reader.m_Fd, -1);
    close(fd);
}
