// ChannelStore on a temporary registry store: chains, lookups, the purge of
// records that do not read back, PathMaintenance and refused records.

#include "cloud/channels/channel_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "cloud/channels/tests/channel_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace {

using Pair = std::pair<ULONG, ULONG>;

class ChannelStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "the registry store could not be loaded";
        }
        m_Store.Initialize(CHANNEL_STORE_ID, 8, GetRegistryInterface());
    }

    NTSTATUS Write(ChannelStore &store, ULONG channel, ULONG first, ULONG last)
    {
        CHANNEL_RECORD record{channel, first, last, {}};
        record.Sha256[0] = static_cast<UCHAR>(first);
        record.Sha256[31] = static_cast<UCHAR>(last);
        return store.WriteRecord(&record);
    }

    void WriteAll(ULONG channel, const std::vector<Pair> &pairs)
    {
        for (const auto &[first, last] : pairs) {
            ASSERT_EQ(Write(m_Store, channel, first, last), STATUS_SUCCESS);
        }
    }

    // The record covering Version, or (~0, ~0) for STATUS_NOT_FOUND.
    static Pair Lookup(ChannelStore &store, ULONG channel, ULONG version)
    {
        CHANNEL_RECORD record{};
        const NTSTATUS status = store.GetChannelRecord(channel, version, &record);
        if (status == STATUS_NOT_FOUND) {
            return {~0u, ~0u};
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(record.ChannelId, channel);
        EXPECT_EQ(record.Sha256[0], static_cast<UCHAR>(record.FirstVersion));
        return {record.FirstVersion, record.LastVersion};
    }

    static ULONG Available(ChannelStore &store, ULONG channel)
    {
        ULONG version = 77;
        EXPECT_EQ(store.GetAvailableChannelVersion(channel, &version), STATUS_SUCCESS);
        return version;
    }

    qv::testing::ChannelRoot m_Root;
    ChannelStore m_Store;
};

constexpr Pair kNone{~0u, ~0u};

TEST_F(ChannelStoreTest, Chains)
{
    struct Case {
        std::vector<Pair> Records;
        ULONG Available;
        std::vector<std::pair<ULONG, Pair>> Lookups;
    };
    const std::vector<Case> cases = {
        {{{0, 5}, {0, 9}}, 9, {{6, {0, 9}}, {2, {0, 9}}, {9, kNone}}},
        {{{0, 5}, {5, 8}, {7, 12}}, 12, {{7, {5, 8}}, {3, {0, 5}}, {9, {7, 12}}, {12, kNone}}},
        {{{0, 5}, {6, 8}}, 5, {{4, {0, 5}}, {6, kNone}}},
        {{{3, 8}}, 0, {{3, kNone}, {0, kNone}}},
    };
    ULONG channel = 100;
    for (const Case &c : cases) {
        ++channel;
        SCOPED_TRACE(channel);
        WriteAll(channel, c.Records);
        EXPECT_EQ(Available(m_Store, channel), c.Available);
        for (const auto &[version, expected] : c.Lookups) {
            EXPECT_EQ(Lookup(m_Store, channel, version), expected) << "version " << version;
        }
        // The same answers from the registry store through a fresh instance.
        ChannelStore reloaded;
        reloaded.Initialize(CHANNEL_STORE_ID, 8, GetRegistryInterface());
        EXPECT_EQ(Available(reloaded, channel), c.Available);
        for (const auto &[version, expected] : c.Lookups) {
            EXPECT_EQ(Lookup(reloaded, channel, version), expected) << "reloaded, version " << version;
        }
        ULONG64 count = 0;
        EXPECT_EQ(reloaded.GetChannelRecordCount(channel, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.Records.size());
    }
}

TEST_F(ChannelStoreTest, RecordsThatDoNotReadBackArePurged)
{
    WriteAll(5, {{0, 5}, {5, 8}});
    // Two damaged records beside them: a 16-byte hash, and an end below the start.
    const StmCallbacks *registry = GetRegistryInterface();
    STM_HANDLE store = nullptr;
    ASSERT_EQ(registry->OpenStore(&CHANNEL_STORE_ID, nullptr, &store), STATUS_SUCCESS);
    GUID key{};
    key.Data1 = 5;
    STM_HANDLE collection = nullptr;
    ASSERT_EQ(registry->OpenCollection(store, FALSE, &key, &collection), STATUS_SUCCESS);
    const std::vector<std::tuple<std::u16string, ULONG, ULONG, ULONG>> damaged = {
        {u"{00000008-0000000c}", 8, 12, 16}, {u"{00000009-00000003}", 9, 3, 32}};
    for (const auto &[text, start, end, hashLength] : damaged) {
        UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                            const_cast<char16_t *>(text.data())};
        STM_HANDLE record = nullptr;
        ASSERT_EQ(registry->CreateRecord(collection, &name, FALSE, &record, nullptr), STATUS_SUCCESS);
        UCHAR hash[32] = {};
        ULONG values[2] = {start, end};
        const std::pair<const char16_t *, ValueBuffer> attributes[] = {
            {u"start", {&values[0], 4, 0, 0, 0}}, {u"end", {&values[1], 4, 0, 0, 0}}, {u"hash", {hash, hashLength, 0, 0, 0}}};
        for (auto [attribute, value] : attributes) {
            const std::u16string n(attribute);
            UNICODE_STRING u{static_cast<USHORT>(n.size() * 2), static_cast<USHORT>(n.size() * 2),
                             const_cast<char16_t *>(n.data())};
            ASSERT_EQ(registry->WriteValue(record, &u, &value), STATUS_SUCCESS);
        }
        registry->CloseRecord(record);
    }
    registry->CloseCollection(collection);
    registry->CloseStore(store);

    qv::testing::TraceCapture trace;
    ChannelStore fresh;
    fresh.Initialize(CHANNEL_STORE_ID, 8, GetRegistryInterface());
    ULONG64 count = 0;
    ASSERT_EQ(fresh.GetChannelRecordCount(5, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 4u) << "counting does not load the channel";
    EXPECT_EQ(Available(fresh, 5), 8u); // (8, 12) is gone, so the chain ends at 8
    EXPECT_TRUE(trace.Contains("Channel Record validation failed. start:8, end:12, hashlen:0x10")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Channel Record validation failed. start:9, end:3, hashlen:0x20"));
    ASSERT_EQ(fresh.GetChannelRecordCount(5, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
}

TEST_F(ChannelStoreTest, PathMaintenanceDropsWhatTheNewFileSupersedes)
{
    EXPECT_EQ(m_Store.PathMaintenance(9, 0, 10), STATUS_NOT_FOUND) << "nothing in memory";
    WriteAll(9, {{0, 7}, {0, 10}, {10, 12}, {7, 10}});
    EXPECT_EQ(Available(m_Store, 9), 12u);
    ASSERT_EQ(m_Store.PathMaintenance(9, 0, 10), STATUS_SUCCESS);
    EXPECT_EQ(Available(m_Store, 9), 10u);
    EXPECT_EQ(Lookup(m_Store, 9, 8), (Pair{0, 10}));
    ChannelStore reloaded;
    reloaded.Initialize(CHANNEL_STORE_ID, 8, GetRegistryInterface());
    ULONG64 count = 0;
    ASSERT_EQ(reloaded.GetChannelRecordCount(9, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Lookup(reloaded, 9, 7), (Pair{0, 10}));
    EXPECT_EQ(Available(reloaded, 9), 10u);
}

TEST_F(ChannelStoreTest, RefusedRecordsAndDestroy)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Write(m_Store, 4, 4, 4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Caller provided inconsistent record:4-4"));
    EXPECT_EQ(Write(m_Store, 4, 0, CHANNEL_VERSION_MAXIMUM + 1), STATUS_INVALID_PARAMETER);
    ULONG64 count = 0;
    EXPECT_EQ(m_Store.GetChannelRecordCount(4, &count), STATUS_NOT_FOUND);

    ASSERT_EQ(Write(m_Store, 4, 0, 3), STATUS_SUCCESS);
    ASSERT_EQ(Write(m_Store, 4, 0, 3), STATUS_SUCCESS) << "the same pair replaces the record";
    ASSERT_EQ(m_Store.GetChannelRecordCount(4, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(m_Store.FindChannelContext(4), nullptr);
    ASSERT_EQ(m_Store.DestroyChannel(4), STATUS_SUCCESS);
    EXPECT_EQ(m_Store.FindChannelContext(4), nullptr);
    EXPECT_EQ(Available(m_Store, 4), 0u);
    EXPECT_EQ(m_Store.GetChannelRecordCount(4, &count), STATUS_NOT_FOUND);
}

} // namespace
