// The copy and metadata formats: byte layout as written, every metadata
// version read, and the readers' refusals of short or lying files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "response/quarantine/quarantine_format.h"
#include "runtime/base/services.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/wide.h"

namespace {

using qv::testing::Wide;

std::vector<UCHAR> Bytes(int fd)
{
    std::vector<UCHAR> out;
    lseek(fd, 0, SEEK_SET);
    UCHAR buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

int MemFile(const std::vector<UCHAR> &data)
{
    const int fd = memfd_create("q", MFD_CLOEXEC);
    if (!data.empty()) {
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::vector<UCHAR> Pattern(size_t size)
{
    std::vector<UCHAR> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<UCHAR>(i * 31 + 7);
    }
    return data;
}

TEST(QuarantineFormatTest, CopyRoundTripsAcrossChunkEdges)
{
    qv::testing::FakeHashServices hashes;
    IHashServices *old = QvInstallHashServices(&hashes);
    for (size_t size : {size_t{0}, size_t{1}, size_t{QUARANTINE_CHUNK_SIZE}, size_t{QUARANTINE_CHUNK_SIZE + 1},
                        size_t{3 * QUARANTINE_CHUNK_SIZE + 5}}) {
        SCOPED_TRACE(size);
        const std::vector<UCHAR> plain = Pattern(size);
        const int in = MemFile(plain);
        const int copy = memfd_create("c", MFD_CLOEXEC);
        USHORT code = 0;
        HashContext context{};
        UCHAR digest[32] = {};
        ASSERT_EQ(EncodeQuarantineFile(in, copy, &code, &context, digest), STATUS_SUCCESS);
        EXPECT_EQ(code, QR_QUARANTINED);
        const std::vector<UCHAR> written = Bytes(copy);
        ASSERT_EQ(written.size(), QUARANTINE_COPY_HEADER_SIZE + size);
        EXPECT_EQ(memcmp(written.data(), "QVQD", 4), 0);
        ULONG64 stored = 0;
        memcpy(&stored, written.data() + 4, 8);
        EXPECT_EQ(stored, size);
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(written[12 + i], plain[i] ^ QUARANTINE_SCRAMBLE_BYTE) << i;
        }
        // The in-pass digest is the plain content's.
        HashContext check{};
        ASSERT_EQ(hashes.InitHashContext(&check, HASH_ALGORITHM_SHA256), STATUS_SUCCESS);
        const SIZED_BUFFER all{static_cast<ULONG>(plain.size()), const_cast<UCHAR *>(plain.data())};
        if (!plain.empty()) {
            ASSERT_EQ(hashes.UpdateHashContext(&check, &all), STATUS_SUCCESS);
        }
        UCHAR expected[32];
        ASSERT_EQ(hashes.FinalizeHashContextInto(&check, expected, 32), STATUS_SUCCESS);
        EXPECT_EQ(memcmp(expected, digest, 32), 0);

        lseek(copy, 0, SEEK_SET);
        const int out = memfd_create("o", MFD_CLOEXEC);
        ASSERT_EQ(DecodeQuarantinedFile(copy, out, &code), STATUS_SUCCESS);
        EXPECT_EQ(code, QR_TRANSFORMED);
        EXPECT_EQ(Bytes(out), plain);
        close(in);
        close(copy);
        close(out);
    }
    QvInstallHashServices(old);
}

TEST(QuarantineFormatTest, HeaderAndChunkReadersRefuseShortCopies)
{
    struct Case {
        const char *Name;
        std::vector<UCHAR> Data;
        NTSTATUS Header;
        USHORT HeaderCode;
    };
    std::vector<UCHAR> good = {'Q', 'V', 'Q', 'D', 5, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    const Case cases[] = {
        {"empty", {}, STATUS_XZ_FILE_CORRUPT, QR_MAGIC_INVALID},
        {"short magic", {'Q', 'V'}, STATUS_XZ_FILE_CORRUPT, QR_MAGIC_INVALID},
        {"metadata magic", {'Q', 'V', 'Q', 'F', 0, 0, 0, 0, 0, 0, 0, 0}, STATUS_XZ_FILE_CORRUPT, QR_MAGIC_INVALID},
        {"short size", {'Q', 'V', 'Q', 'D', 1, 0, 0}, STATUS_XZ_FILE_CORRUPT, QR_SIZE_INVALID},
        {"size promises more", good, STATUS_SUCCESS, QR_TRANSFORMED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const int fd = MemFile(c.Data);
        ULONG64 size = 99;
        USHORT code = 0;
        EXPECT_EQ(ReadQuarantinedFileHeader(fd, &size, &code), c.Header);
        EXPECT_EQ(code, c.HeaderCode);
        close(fd);
    }
    // Five bytes promised, two present: the chunk read is short.
    const int fd = MemFile(good);
    ULONG64 size = 0;
    USHORT code = 0;
    ASSERT_EQ(ReadQuarantinedFileHeader(fd, &size, &code), STATUS_SUCCESS);
    EXPECT_EQ(size, 5u);
    UCHAR chunk[8];
    ULONG length = 5;
    EXPECT_EQ(ReadAndDecodeQuarantineChunk(fd, chunk, &length, &code), STATUS_XZ_FILE_CORRUPT);
    EXPECT_EQ(code, QR_CHUNK_READ_SHORT);
    EXPECT_EQ(length, 2u);
    lseek(fd, 0, SEEK_SET);
    const int out = memfd_create("o", MFD_CLOEXEC);
    EXPECT_EQ(DecodeQuarantinedFile(fd, out, &code), STATUS_XZ_FILE_CORRUPT);
    EXPECT_EQ(code, QR_CHUNK_READ_SHORT);
    close(out);
    close(fd);
}

class QuarantineMetadataTest : public ::testing::Test {
protected:
    std::string Folder() const { return (m_Root.Path() / "q").string(); }
    void SetUp() override { std::filesystem::create_directories(Folder()); }

    QuarantinedFileRecord *Make(const SIZED_BUFFER *attributes, const SIZED_BUFFER *list, const SIZED_BUFFER *security)
    {
        UCHAR digest[32];
        for (int i = 0; i < 32; ++i) {
            digest[i] = static_cast<UCHAR>(i);
        }
        return CreateQuarantinedFileRecord(Folder(), &m_Name.String, digest, attributes, list, security);
    }

    qv::testing::TempRoot m_Root;
    Wide m_Name{std::string("/srv/data/evil.bin")};
};

TEST_F(QuarantineMetadataTest, NamesAndVersionSixLayout)
{
    UCHAR attributes[12] = {0xE8, 3, 0, 0, 0xE9, 3, 0, 0, 0xA4, 0x81, 0, 0};
    const SIZED_BUFFER blob{12, attributes};
    QuarantinedFileRecord *r = Make(&blob, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    // CRC-32 of the UTF-16 name, its bytes in memory order.
    const std::string base = std::string(r->CopyPathUtf8).substr(Folder().size() + 1);
    ASSERT_EQ(base.size(), 64u + 1 + 8 + 11);
    EXPECT_EQ(base.substr(0, 8), "00010203");
    EXPECT_EQ(base.substr(64, 1), "_");
    EXPECT_EQ(base.substr(73), "_quarantine");
    EXPECT_EQ(std::string(r->MetadataPathUtf8), std::string(r->CopyPathUtf8) + ".qvq");
    EXPECT_EQ(r->CopyPath.MaximumLength, r->CopyPath.Length + 8);
    EXPECT_EQ(qv::testing::Narrow({static_cast<USHORT>(r->CopyPath.Length + 8), 0, r->CopyPath.Buffer}),
              std::string(r->MetadataPathUtf8));

    r->QuarantineTime = 0x1122334455667788ULL;
    ASSERT_EQ(SetQuarantineState(r, QUARANTINE_STATE_QUARANTINED, QR_QUEUED, 0x12345678, true), STATUS_SUCCESS);
    const int fd = open(r->MetadataPathUtf8, O_RDONLY);
    const std::vector<UCHAR> file = Bytes(fd);
    close(fd);
    ASSERT_EQ(file.size(), 96u + m_Name.String.Length + 12);
    ULONG u32 = 0;
    EXPECT_EQ(memcmp(file.data(), "QVQF", 4), 0);
    memcpy(&u32, file.data() + 4, 4);
    EXPECT_EQ(u32, 6u);
    memcpy(&u32, file.data() + 8, 4);
    EXPECT_EQ(u32, file.size());
    memcpy(&u32, file.data() + 12, 4);
    EXPECT_EQ(u32, 1u);
    memcpy(&u32, file.data() + 48, 4);
    EXPECT_EQ(u32, 96u);
    memcpy(&u32, file.data() + 52, 4);
    EXPECT_EQ(u32, m_Name.String.Length);
    EXPECT_EQ(file[72] | file[73] << 8, QR_QUEUED);
    memcpy(&u32, file.data() + 76, 4);
    EXPECT_EQ(u32, 0x12345678u);
    memcpy(&u32, file.data() + 80, 4);
    EXPECT_EQ(u32, 12u);
    EXPECT_EQ(memcmp(file.data() + 96 + m_Name.String.Length, attributes, 12), 0);

    QuarantinedFileRecord *back = nullptr;
    ASSERT_EQ(ReadQuarantineMetadata(Folder(), r->MetadataPathUtf8, &back), STATUS_SUCCESS);
    EXPECT_EQ(back->State, 1u);
    EXPECT_EQ(back->ResultCode, QR_QUEUED);
    EXPECT_EQ(back->QuarantineTime, r->QuarantineTime);
    EXPECT_EQ(back->StateTime, r->StateTime);
    EXPECT_EQ(back->AttributesLength, 12u);
    EXPECT_STREQ(back->CopyPathUtf8, r->CopyPathUtf8);
    FreeQuarantinedFileRecord(back);
    FreeQuarantinedFileRecord(r);
}

// Older versions: the header is a prefix of version 6's.
TEST_F(QuarantineMetadataTest, EveryVersionReadsItsPrefix)
{
    UCHAR attributes[12] = {1, 0, 0, 0, 2, 0, 0, 0, 0xED, 1, 0, 0};
    UCHAR list[32] = {9};
    const SIZED_BUFFER blob{12, attributes};
    const SIZED_BUFFER digests{32, list};
    QuarantinedFileRecord *r = Make(&blob, &digests, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(SetQuarantineState(r, QUARANTINE_STATE_RELEASED, QR_TRANSFORMED, 7, true), STATUS_SUCCESS);
    const int fd = open(r->MetadataPathUtf8, O_RDONLY);
    const std::vector<UCHAR> v6 = Bytes(fd);
    close(fd);
    const std::vector<UCHAR> name(v6.begin() + 96, v6.begin() + 96 + m_Name.String.Length);
    const ULONG lengths[7] = {0, 72, 80, 84, 85, 92, 96};
    for (ULONG version = 1; version <= 6; ++version) {
        SCOPED_TRACE(version);
        std::vector<UCHAR> file(v6.begin(), v6.begin() + lengths[version]);
        memcpy(file.data() + 4, &version, 4);
        file.insert(file.end(), name.begin(), name.end());
        if (version >= 3) {
            file.insert(file.end(), attributes, attributes + 12);
        }
        if (version >= 5) {
            file.insert(file.end(), list, list + 32);
        }
        const int in = MemFile(file);
        QuarantinedFileRecord *back = nullptr;
        ASSERT_EQ(ReadQuarantineMetadataFd(Folder(), in, &back), STATUS_SUCCESS);
        close(in);
        EXPECT_EQ(back->State, 2u);
        EXPECT_EQ(back->ResultCode, version >= 2 ? QR_TRANSFORMED : 0);
        EXPECT_EQ(back->Status, version >= 2 ? 7 : 0);
        EXPECT_EQ(back->AttributesLength, version >= 3 ? 12u : 0u);
        EXPECT_EQ(back->DigestListLength, version >= 5 ? 32u : 0u);
        EXPECT_EQ(back->SecurityLength, 0u);
        EXPECT_EQ(back->FileName.Length, m_Name.String.Length);
        FreeQuarantinedFileRecord(back);
    }
    FreeQuarantinedFileRecord(r);
}

TEST_F(QuarantineMetadataTest, MalformedFilesAreRefused)
{
    QuarantinedFileRecord *r = Make(nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(SetQuarantineState(r, QUARANTINE_STATE_QUARANTINED, QR_QUARANTINED, 0, true), STATUS_SUCCESS);
    const int fd = open(r->MetadataPathUtf8, O_RDONLY);
    const std::vector<UCHAR> good = Bytes(fd);
    close(fd);
    FreeQuarantinedFileRecord(r);
    auto with = [&good](size_t offset, ULONG value) {
        std::vector<UCHAR> copy = good;
        memcpy(copy.data() + offset, &value, 4);
        return copy;
    };
    struct Case {
        const char *Name;
        std::vector<UCHAR> Data;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"short v1 prefix", std::vector<UCHAR>(good.begin(), good.begin() + 11), STATUS_XZ_FILE_CORRUPT},
        {"copy magic", {'Q', 'V', 'Q', 'D', 0, 0, 0, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER_1},
        {"other magic", with(0, 0x58585858), STATUS_XZ_FILE_CORRUPT},
        {"version 0", with(4, 0), STATUS_XZ_FILE_CORRUPT},
        {"version 7", with(4, 7), STATUS_XZ_FILE_CORRUPT},
        {"short header body", std::vector<UCHAR>(good.begin(), good.begin() + 90), STATUS_XZ_FILE_CORRUPT},
        {"digest list not a multiple", with(88, 33), STATUS_XZ_FILE_CORRUPT},
        {"digest list too long", with(88, 352), STATUS_XZ_FILE_CORRUPT},
        {"odd name", with(52, 3), STATUS_XZ_FILE_CORRUPT},
        {"empty name", with(52, 0), STATUS_XZ_FILE_CORRUPT},
        {"name too long", with(52, 522), STATUS_XZ_FILE_CORRUPT},
        {"name past the end", with(52, 520), STATUS_XZ_FILE_CORRUPT},
        {"attributes past the end", with(80, 0xFFFFFFF0), STATUS_XZ_FILE_CORRUPT},
        {"security past the end", with(92, 0x7FFFFFFF), STATUS_XZ_FILE_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const int in = MemFile(c.Data);
        QuarantinedFileRecord *back = reinterpret_cast<QuarantinedFileRecord *>(1);
        EXPECT_EQ(ReadQuarantineMetadataFd(Folder(), in, &back), c.Status);
        EXPECT_EQ(back, nullptr);
        close(in);
    }
}

TEST_F(QuarantineMetadataTest, RecordRefusesBadDigestLists)
{
    UCHAR list[352] = {};
    for (ULONG size : {31u, 352u}) {
        const SIZED_BUFFER digests{size, list};
        EXPECT_EQ(Make(nullptr, &digests, nullptr), nullptr) << size;
    }
    const SIZED_BUFFER full{320, list};
    QuarantinedFileRecord *r = Make(nullptr, &full, nullptr);
    ASSERT_NE(r, nullptr);
    FreeQuarantinedFileRecord(r);
}

} // namespace
