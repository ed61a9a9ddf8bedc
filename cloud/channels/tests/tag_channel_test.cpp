// Tag channel files: the hash-type table, validation over the fixed-up
// object validator with its error record, and the events of both lists.

#include "cloud/channels/tag_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/tests/channel_bus.h"
#include "cloud/channels/tests/channel_fixtures.h"
#include "core/testing/manifest_bus.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::Bytes;
using qv::testing::TagEntry;

class TagChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Fixture.Ok()) << m_Fixture.Error(); }

    // The file fixed up in place as the reader leaves it.
    NTSTATUS Process(Bytes &file)
    {
        USHORT code = 0;
        const NTSTATUS fixed = ValidateAndFixupChannelContent(file.data(), file.size(), &code);
        EXPECT_EQ(fixed, STATUS_SUCCESS);
        if (!NT_SUCCESS(fixed)) {
            return fixed;
        }
        return ProcessTagChannelFile(&m_Fixture.Bus(), file.data(), file.size());
    }

    qv::testing::ChannelBusFixture m_Fixture;
    qv::testing::RecordingErrorManager m_Errors;
};

TEST_F(TagChannelTest, HashTypeTable)
{
    for (ULONG channel : {1u, 2u, 3u, 4u, 16u, 104u, 7u, 8u, 18u, 105u}) {
        EXPECT_EQ(GetTagChannelHashType(channel), TagHashType::Sha256) << channel;
    }
    for (ULONG channel : {5u, 6u, 17u, 9u, 10u, 19u}) {
        EXPECT_EQ(GetTagChannelHashType(channel), TagHashType::Md5) << channel;
    }
    for (ULONG channel : {0u, 11u, 12u, 20u, 1039u}) {
        EXPECT_EQ(GetTagChannelHashType(channel), TagHashType::None) << channel;
    }
}

TEST_F(TagChannelTest, EntriesBecomeEventsWithHashAndTags)
{
    const std::vector<TagEntry> current = {{Bytes(32, 0x11), {7, 0x0000180000000021ull}}, {Bytes(32, 0x22), {}}};
    const std::vector<TagEntry> obsolete = {{Bytes(32, 0x33), {9}}};
    Bytes file = qv::testing::BuildTagFile(2, 0, 4, &current, &obsolete);
    ASSERT_EQ(Process(file), STATUS_SUCCESS);
    const auto &throws = m_Fixture.Bus().Throws();
    ASSERT_EQ(throws.size(), 3u);
    const ULONG ids[] = {EVENT_HASH_TAGS_SHA256, EVENT_HASH_TAGS_SHA256, EVENT_HASH_TAGS_SHA256_OBSOLETE};
    const UCHAR fill[] = {0x11, 0x22, 0x33};
    const std::vector<std::vector<ULONG64>> tags = {{7, 0x0000180000000021ull}, {}, {9}};
    for (size_t i = 0; i < throws.size(); ++i) {
        IEvent *event = throws[i].Event;
        EXPECT_EQ(event->GetEventId(), ids[i]);
        const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_SHA256_DIGEST));
        ASSERT_NE(hash, nullptr);
        ASSERT_EQ(hash->Size, 32u);
        EXPECT_EQ(hash->Data[0], fill[i]);
        const auto *collection = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        ASSERT_NE(collection, nullptr);
        ASSERT_NE(*collection, nullptr);
        ULONG64 values[4] = {};
        ULONG count = 0;
        EXPECT_EQ((*collection)->GetTags(values, 4, &count), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<ULONG64>(values, values + count), tags[i]);
    }
}

TEST_F(TagChannelTest, InvalidFiles)
{
    struct Case {
        const char *Name;
        ULONG Channel;
        std::vector<TagEntry> Entries;
        NTSTATUS Status;
        bool Reported;
    };
    TagEntry shortItem{Bytes(32, 1), {5}};
    shortItem.ItemSize = 4;
    TagEntry otherType{Bytes(32, 1), {5}};
    otherType.ItemType = 2;
    const std::vector<Case> cases = {
        {"channel 11 is not a tag channel", 11, {{Bytes(32, 1), {5}}}, STATUS_UNSUCCESSFUL, false},
        {"MD5 channel with 32-byte hashes", 5, {{Bytes(32, 1), {5}}}, STATUS_BAD_CONFIGURATION, true},
        {"tag size 4", 1, {shortItem}, STATUS_BAD_CONFIGURATION, true},
        {"tag type 2", 1, {otherType}, STATUS_BAD_CONFIGURATION, true},
        {"null hash with a length", 1, {{Bytes(), {5}}}, STATUS_BAD_CONFIGURATION, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Fixture.Bus().ReleaseThrown();
        const size_t reports = m_Errors.Reports().size();
        Bytes file = qv::testing::BuildTagFile(c.Channel, 3, 7, &c.Entries, nullptr);
        if (c.Entries[0].Hash.empty()) {
            // Claim 32 bytes behind the null hash reference.
            const size_t entryLength = 36 + 12; // header, references, list
            file[entryLength + 10] = 32;
        }
        EXPECT_EQ(Process(file), c.Status);
        EXPECT_TRUE(m_Fixture.Bus().Throws().empty());
        ASSERT_EQ(m_Errors.Reports().size(), reports + (c.Reported ? 1 : 0));
        if (c.Reported) {
            const auto &report = m_Errors.Reports().back();
            EXPECT_EQ(report.Facility, TAG_CHANNEL_ERROR_FACILITY);
            EXPECT_EQ(report.Status, TAG_CHANNEL_ERROR_STATUS);
            EXPECT_EQ(report.Line, TAG_CHANNEL_ERROR_LINE);
            EXPECT_EQ(report.Parameters[0], c.Channel);
            EXPECT_EQ(report.Parameters[1], 7u);
            EXPECT_EQ(report.Parameters[2], 2u);
        }
    }
}

TEST_F(TagChannelTest, NullListsAndUnneededEvents)
{
    Bytes empty = qv::testing::BuildTagFile(6, 0, 2, nullptr, nullptr);
    EXPECT_EQ(Process(empty), STATUS_SUCCESS);
    EXPECT_TRUE(m_Fixture.Bus().Throws().empty());

    // Nobody needs the current list's event: only the obsolete list produces.
    m_Fixture.Bus().NotNeeded = {EVENT_HASH_TAGS_MD5};
    const std::vector<TagEntry> entries = {{Bytes(16, 0x44), {3}}};
    Bytes file = qv::testing::BuildTagFile(6, 0, 2, &entries, &entries);
    ASSERT_EQ(Process(file), STATUS_SUCCESS);
    ASSERT_EQ(m_Fixture.Bus().Throws().size(), 1u);
    IEvent *event = m_Fixture.Bus().Throws()[0].Event;
    EXPECT_EQ(event->GetEventId(), EVENT_HASH_TAGS_MD5_OBSOLETE);
    const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_MD5_DIGEST));
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->Size, 16u);
}

} // namespace
