// The channel file reader over one table of fixture files, plus the names.

#include "cloud/channels/channel_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "cloud/channels/tests/channel_test_support.h"
#include "files/hash_context.h"
#include "runtime/base/pool.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::Bytes;
using qv::testing::ChannelFileBuilder;

struct ReaderCase {
    const char *Name;
    Bytes File;
    NTSTATUS Status;
    USHORT Code;
    bool WrongHash = false;
    const char *Message = nullptr;
};

Bytes Format24(size_t size, uint32_t offset, uint32_t distance)
{
    ChannelFileBuilder file(7, 24, 0, 3);
    file.Put32(offset);
    file.Put32(distance);
    Bytes bytes = file.Finish();
    bytes.resize(size, 0xEE);
    return bytes;
}

Bytes Plain(uint16_t format, uint32_t first, uint32_t last, size_t size, uint32_t magic = 0xAAAAAAAA)
{
    Bytes bytes = ChannelFileBuilder(7, format, first, last, magic).Finish();
    bytes.resize(size, 0x5A);
    return bytes;
}

std::vector<ReaderCase> Cases()
{
    std::vector<ReaderCase> cases;
    Bytes nineteen = Plain(5, 0, 1, 20);
    nineteen.resize(19);
    cases.push_back({"19 bytes", nineteen, STATUS_INVALID_PARAMETER, 36});
    cases.push_back({"wrong magic", Plain(5, 0, 1, 20, 0xAAAAAAAB), STATUS_UNSUCCESSFUL, 42, false, "Bad file magic"});
    cases.push_back({"format 24 of 27 bytes", Format24(27, 0, 0), STATUS_UNSUCCESSFUL, 44});
    cases.push_back({"format 24 of 28 bytes, one null link", Format24(28, 0, 0), STATUS_SUCCESS, 1});
    cases.push_back({"distance 7", Format24(64, 0, 7), STATUS_UNSUCCESSFUL, 46, false, "Bad file offset 2"});
    cases.push_back({"offset equal to the size", Format24(40, 40, 0), STATUS_UNSUCCESSFUL, 45});
    // The next link starts inside (at 36) but its 8 bytes end past 40.
    cases.push_back({"link straddling the end", Format24(40, 0, 16), STATUS_UNSUCCESSFUL, 47, false,
                     "Bad file offset 3"});
    cases.push_back({"format 5", Plain(5, 0, 9, 64), STATUS_SUCCESS, 1});
    cases.push_back({"diff with last below first", Plain(0xFF01, 9, 4, 40), STATUS_SUCCESS, 1});
    cases.push_back({"last below first, not a diff", Plain(5, 9, 4, 40), STATUS_UNSUCCESSFUL, 43});
    // The magic is wrong too: the hash is checked first.
    cases.push_back({"hash mismatch", Plain(5, 0, 1, 64, 0x12345678), STATUS_DIGEST_MISMATCH, 40, true});
    cases.push_back({"0x500000 bytes", Plain(5, 0, 1, 0x500000), STATUS_SUCCESS, 1, false,
                     "Channel file larger than soft maximum! (5242880)"});
    return cases;
}

class ChannelFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    qv::testing::ChannelRoot m_Root;
};

TEST_F(ChannelFileTest, FixtureTable)
{
    for (const ReaderCase &c : Cases()) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        const std::string name = "C-00000007-00000000-00000003.sys";
        m_Root.Write(name, c.File);
        WCHAR buffer[CHANNEL_BASE_NAME_BYTES / 2];
        UNICODE_STRING unicode{0, sizeof(buffer), buffer};
        ASSERT_EQ(BuildChannelBaseName(7, 0, 3, &unicode), STATUS_SUCCESS);
        qv::testing::Sha256 hash = qv::testing::Sha256Of(c.File);
        if (c.WrongHash) {
            hash[31] ^= 1;
        }
        PUCHAR content = nullptr;
        ULONG64 size = 0;
        USHORT code = 0;
        EXPECT_EQ(OpenAndGetChannelSize(&unicode, hash.data(), &content, &size, &code), c.Status) << trace.Text();
        EXPECT_EQ(code, c.Code);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_EQ(content, nullptr);
            continue;
        }
        ASSERT_NE(content, nullptr);
        ASSERT_EQ(size, c.File.size());
        CHANNEL_FILE_HEADER header;
        ReadChannelFileHeader(content, &header);
        if (header.DataFormat == 24) {
            ULONG64 link = 1;
            memcpy(&link, content + 20, 8);
            EXPECT_EQ(link, 0u) << "a null link becomes a null pointer";
        } else {
            EXPECT_EQ(memcmp(content, c.File.data(), c.File.size()), 0) << "loaded without fix-up";
        }
        ExFreePoolWithTag(content, QV_TAG_CHANNEL_DATA);
    }
}

// A two-link chain: each link becomes base + offset, in place.
TEST_F(ChannelFileTest, LinksBecomePointersIntoTheBuffer)
{
    ChannelFileBuilder file(7, 24, 0, 3);
    const size_t first = file.PutReference(0);
    file.Put32(0xDEADBEEF);
    const size_t second = file.PutReference(0);
    const size_t target = file.Put64(0x1122334455667788ull);
    file.SetReference(first, static_cast<uint32_t>(target));
    file.SetReference(second, 4);
    const Bytes bytes = file.Finish();
    m_Root.Write("C-00000007-00000000-00000003.sys", bytes);
    WCHAR buffer[CHANNEL_BASE_NAME_BYTES / 2];
    UNICODE_STRING unicode{0, sizeof(buffer), buffer};
    ASSERT_EQ(BuildChannelBaseName(7, 0, 3, &unicode), STATUS_SUCCESS);
    PUCHAR content = nullptr;
    ULONG64 size = 0;
    USHORT code = 0;
    ASSERT_EQ(OpenAndGetChannelSize(&unicode, nullptr, &content, &size, &code), STATUS_SUCCESS);
    ULONG_PTR pointer = 0;
    memcpy(&pointer, content + first, sizeof(pointer));
    EXPECT_EQ(pointer, reinterpret_cast<ULONG_PTR>(content) + target);
    memcpy(&pointer, content + second, sizeof(pointer));
    EXPECT_EQ(pointer, reinterpret_cast<ULONG_PTR>(content) + 4);
    ExFreePoolWithTag(content, QV_TAG_CHANNEL_DATA);
}

TEST_F(ChannelFileTest, MissingFileAndNames)
{
    WCHAR buffer[CHANNEL_BASE_NAME_BYTES / 2];
    UNICODE_STRING unicode{0, sizeof(buffer), buffer};
    ASSERT_EQ(BuildChannelBaseName(1039, 0, 99999999, &unicode), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer, unicode.Length / 2), u"C-00001039-00000000-99999999.sys");
    PUCHAR content = nullptr;
    ULONG64 size = 0;
    USHORT code = 0;
    EXPECT_FALSE(NT_SUCCESS(OpenAndGetChannelSize(&unicode, nullptr, &content, &size, &code)));
    EXPECT_EQ(code, 33);
    WCHAR small[10];
    UNICODE_STRING tooSmall{0, sizeof(small), small};
    EXPECT_FALSE(NT_SUCCESS(BuildChannelBaseName(1, 2, 3, &tooSmall)));
    UNICODE_STRING prefix{0, sizeof(buffer), buffer};
    ASSERT_EQ(BuildChannelPrefix(93, &prefix), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer, prefix.Length / 2), u"C-00000093-");
}

} // namespace
