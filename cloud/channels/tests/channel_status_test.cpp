// The channel status actor: state rows, the status table, both texts and
// the report, fed events on a recording bus.

#include "cloud/channels/channel_status.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/channels/tests/channel_bus.h"
#include "runtime/tables/checksums.h"
#include "runtime/testing/trace_capture.h"

namespace {

class ChannelStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Fixture.Ok()) << m_Fixture.Error();
        ASSERT_EQ(m_Fixture.Program().Create(CLID_ChannelStatusActor, IID_IEventReceiver,
                                             reinterpret_cast<void **>(&m_Actor)),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
    }

    void Deliver(IEvent *event)
    {
        EVENT_DISPATCH_INFO info{&m_Fixture.Bus(), 0, nullptr};
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    void Loaded(const std::u16string &text)
    {
        UNICODE_STRING value{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                             const_cast<char16_t *>(text.data())};
        Deliver(m_Fixture.Make(EVENT_CONFIGURATION_LOADED, ULONG{FIELD_CONFIG_BUILD}, &value));
    }
    void Version(ULONG channel, ULONG version, USHORT code)
    {
        const ULONG zero = 0;
        const USHORT one = 1;
        Deliver(m_Fixture.Make(EVENT_CHANNEL_VERSION_REQUIRED, ULONG{352}, &channel, ULONG{353}, &version, ULONG{354},
                               &zero, ULONG{2387}, &code, ULONG{6401}, &one, ULONG{1787}, &zero, ULONG{6407}, &version,
                               ULONG{6408}, &zero));
    }

    std::vector<IEvent *> Reports() { return m_Fixture.Bus().Of(EVENT_CONFIG_STATE_REPORT); }
    std::u16string Text(size_t i) { return qv::testing::FieldText(Reports().at(i), FIELD_CONFIG_STATE_TEXT); }
    std::u16string List(size_t i) { return qv::testing::FieldText(Reports().at(i), FIELD_CHANNEL_STATUS_LIST); }

    qv::testing::ChannelBusFixture m_Fixture;
    IEventReceiver *m_Actor = nullptr;
};

TEST_F(ChannelStatusTest, NothingIsThrownBeforeTheConfigurationIsLoaded)
{
    Version(5, 3, 1);
    EXPECT_TRUE(Reports().empty());
    Loaded(u"1007.1.0018909.15");
    ASSERT_EQ(Reports().size(), 1u);
    const std::u16string text = u"0,0,1007.1.0018909.15|1,5,3|";
    EXPECT_EQ(Text(0), text);
    EXPECT_EQ(List(0), u"1");
    EXPECT_EQ(qv::testing::FieldValue<ULONG>(Reports()[0], FIELD_CONFIG_STATE_HASH),
              MurmurHash3_x86_32(text.data(), static_cast<int>(text.size() * 2), 0, nullptr));
}

TEST_F(ChannelStatusTest, FailingChannelsAreListedAndRepeatsReportOnce)
{
    Loaded(u"c");
    Version(0x12, 7, 0x301);
    Version(0x5, 2, 1);
    Version(0x5, 2, 1); // the same event again: same hash, same code
    ASSERT_EQ(Reports().size(), 3u);
    EXPECT_EQ(List(2), u"1,12,301");
    EXPECT_EQ(Text(2), u"0,0,c|1,5,2|1,12,7|");
    // Only a status change forces a report with an unchanged text.
    Version(0x12, 7, 1);
    ASSERT_EQ(Reports().size(), 4u);
    EXPECT_EQ(List(3), u"1");
}

// A separator in one text leaves that entry out; the rest is still reported.
TEST_F(ChannelStatusTest, ATextWithTheSeparatorIsSkipped)
{
    qv::testing::TraceCapture trace;
    Loaded(u"bad|text");
    // The text left is empty, like the state before: no change to report.
    EXPECT_TRUE(Reports().empty());
    Version(3, 0x10, 1);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Text(0), u"1,3,10|");
    EXPECT_TRUE(trace.Contains("Record 0 0 bad|text contains CSV line separator char, skipping")) << trace.Text();
}

TEST_F(ChannelStatusTest, AnIdAboveTheLimitOnlyReachesTheStatusTable)
{
    Loaded(u"c");
    qv::testing::TraceCapture trace;
    Version(1000000, 4, 0x22);
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(Text(1), u"0,0,c|");
    EXPECT_EQ(List(1), u"1,f4240,22");
    EXPECT_TRUE(trace.Contains("Id is too large 1000000"));
}

// Many channels: the table grows far past its first capacity, and the text
// buffer's size (each entry's length + 19) passes 64 KiB, which a 16-bit sum
// would wrap into a buffer too small for the text.
TEST_F(ChannelStatusTest, ManyChannels)
{
    Loaded(u"c");
    for (ULONG channel = 1; channel <= 3300; ++channel) {
        Version(channel, channel % 16, channel % 2 == 0 ? 1 : 2);
    }
    ASSERT_EQ(Reports().size(), 3301u);
    const std::u16string text = Text(3300);
    EXPECT_EQ(text.substr(0, 14), u"0,0,c|1,1,1|1,");
    EXPECT_EQ(text.substr(text.size() - 8), u"1,ce4,4|");
    const std::u16string list = List(3300);
    EXPECT_EQ(list.substr(0, 12), u"1,1,2,3,2,5,");
    EXPECT_EQ(list.substr(list.size() - 6), u",ce3,2");
}

TEST(BuildChannelStatusTest, Sizes)
{
    alignas(CHANNEL_STATUS_TABLE) unsigned char storage[64] = {};
    auto *table = reinterpret_cast<CHANNEL_STATUS_TABLE *>(storage);
    table->Capacity = 3;
    table->Count = 2;
    table->Entries[0] = {0x5, 1};
    table->Entries[1] = {0x12, 0x301};
    ULONG size = 0;
    EXPECT_EQ(BuildChannelStatus(nullptr, &size, table), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u + 2 * (2 + 3) + 4);
    EXPECT_EQ(BuildChannelStatus(nullptr, &size, table), STATUS_INVALID_PARAMETER);
    WCHAR buffer[16];
    ULONG small = 4;
    EXPECT_EQ(BuildChannelStatus(buffer, &small, table), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(BuildChannelStatus(buffer, &size, table), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer, size / 2), u"1,12,301");
    EXPECT_EQ(buffer[size / 2], 0);
}

} // namespace
