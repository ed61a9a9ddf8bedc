// The upload file: header bytes, the payload as one zlib stream, the
// writer's failures with their locations, and the reader's refusals.

#include "response/collection/upload_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

time_t RealtimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

const UCHAR kId[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};

class UploadFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Results = memfd_create("results", MFD_CLOEXEC);
        m_Upload = memfd_create("upload", MFD_CLOEXEC);
        ASSERT_GE(m_Results, 0);
        ASSERT_GE(m_Upload, 0);
    }
    void TearDown() override
    {
        close(m_Results);
        close(m_Upload);
    }
    void Results(const std::string &bytes)
    {
        ASSERT_EQ(ftruncate(m_Results, 0), 0);
        ASSERT_EQ(pwrite(m_Results, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::string Upload()
    {
        std::string bytes(static_cast<size_t>(lseek(m_Upload, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(m_Upload, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }
    int m_Results = -1;
    int m_Upload = -1;
};

TEST_F(UploadFileTest, HeaderAndPayload)
{
    std::string results;
    for (int i = 0; i < 100000; ++i) {
        results += static_cast<char>('a' + i % 7);
    }
    Results(results);
    for (const auto &[magic, kind] :
         {std::pair{UPLOAD_MAGIC_COLLECTOR, UPLOAD_KIND_COLLECTOR}, std::pair{UPLOAD_MAGIC_QUERY, UPLOAD_KIND_QUERY}}) {
        // A longer earlier file must not leave bytes behind.
        ASSERT_EQ(ftruncate(m_Upload, 1 << 20), 0);
        UploadFileOptions options;
        options.Magic = magic;
        options.Kind = kind;
        UploadFileOutcome outcome;
        // The writer reads the precise clock; time() reads the tick's coarse
        // one, which can still show the last second just after it turned.
        const time_t before = RealtimeSeconds();
        ASSERT_EQ(WriteUploadFile(kId, m_Results, m_Upload, options, &outcome), STATUS_SUCCESS);
        const std::string file = Upload();
        ASSERT_EQ(file.size(), UPLOAD_FILE_HEADER_SIZE + outcome.CompressedSize);
        const auto *bytes = reinterpret_cast<const UCHAR *>(file.data());
        ULONG fileMagic = 0;
        memcpy(&fileMagic, bytes, 4);
        EXPECT_EQ(fileMagic, magic);
        EXPECT_EQ(bytes[4] | bytes[5] << 8, 1);
        EXPECT_EQ(bytes[6] | bytes[7] << 8, 40);
        ULONG64 fileKind = 0;
        memcpy(&fileKind, bytes + 8, 8);
        EXPECT_EQ(fileKind, kind);
        EXPECT_EQ(memcmp(bytes + 16, kId, 16), 0);
        ULONG64 created = 0;
        memcpy(&created, bytes + 32, 8);
        const ULONG64 seconds = created / 10000000ull - 11644473600ull;
        EXPECT_GE(seconds + 1, static_cast<ULONG64>(before));
        EXPECT_LE(seconds, static_cast<ULONG64>(RealtimeSeconds()));
        EXPECT_EQ(bytes[40], 0x78); // a zlib stream
        uLongf length = static_cast<uLongf>(results.size());
        std::string inflated(results.size(), '\0');
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(inflated.data()), &length, bytes + 40,
                             static_cast<uLong>(outcome.CompressedSize)),
                  Z_OK);
        EXPECT_EQ(inflated, results);
        UploadFileHeader header{};
        std::string payload;
        ASSERT_EQ(ReadUploadFile(file.data(), file.size(), 1 << 20, &header, &payload), STATUS_SUCCESS);
        EXPECT_EQ(payload, results);
        EXPECT_EQ(header.CreationTime, created);
    }
}

TEST_F(UploadFileTest, WriterFailures)
{
    UploadFileOptions options;
    UploadFileOutcome outcome;
    EXPECT_EQ(WriteUploadFile(kId, -1, m_Upload, options, &outcome), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outcome.Location, UPLOAD_LOCATION_ARGUMENTS);
    Results("");
    EXPECT_EQ(WriteUploadFile(kId, m_Results, m_Upload, options, &outcome), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outcome.Location, UPLOAD_LOCATION_EMPTY);
    Results("0123456789");
    options.MaximumResults = 9;
    EXPECT_EQ(WriteUploadFile(kId, m_Results, m_Upload, options, &outcome), static_cast<NTSTATUS>(0xC0000904));
    EXPECT_EQ(outcome.Location, UPLOAD_LOCATION_TOO_LARGE);
    options.MaximumResults = 10;
    EXPECT_EQ(WriteUploadFile(kId, m_Results, m_Upload, options, &outcome), STATUS_SUCCESS);
    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(WriteUploadFile(kId, m_Results, readOnly, options, &outcome), 0);
    EXPECT_EQ(outcome.Location, UPLOAD_LOCATION_HEADER_WRITE);
    close(readOnly);
}

TEST_F(UploadFileTest, ReaderRefusesMalformedFiles)
{
    Results("some results worth sending");
    UploadFileOptions options;
    ASSERT_EQ(WriteUploadFile(kId, m_Results, m_Upload, options, nullptr), STATUS_SUCCESS);
    const std::string good = Upload();
    struct Case {
        const char *name;
        std::string bytes;
        size_t limit;
    };
    auto changed = [&](size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const Case cases[] = {
        {"header only", good.substr(0, 40), 1 << 20},
        {"shorter than a header", good.substr(0, 39), 1 << 20},
        {"payload cut", good.substr(0, good.size() - 1), 1 << 20},
        {"bytes after the stream", good + "x", 1 << 20},
        {"wrong magic", changed(0, 0), 1 << 20},
        {"version 2", changed(4, 2), 1 << 20},
        {"header size 41", changed(6, 41), 1 << 20},
        {"query kind with the collector's magic", changed(8, 2), 1 << 20},
        {"damaged stream", changed(45, static_cast<char>(good[45] ^ 0x55)), 1 << 20},
        {"inflates past the limit", good, 5},
    };
    for (const Case &c : cases) {
        UploadFileHeader header{};
        std::string payload;
        EXPECT_EQ(ReadUploadFile(c.bytes.data(), c.bytes.size(), c.limit, &header, &payload), STATUS_INVALID_PARAMETER)
            << c.name;
        EXPECT_TRUE(payload.empty()) << c.name;
    }
}

} // namespace
