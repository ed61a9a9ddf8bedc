// The per-channel configuration list and the lookups of a loaded
// configuration.

#include <gtest/gtest.h>

#include <cstring>

#include "detect/rules/tests/dz_test_support.h"
#include "runtime/testing/pool_counters.h"

using namespace dztest;

namespace {

DarozazozuConfigObject *LoadText(const std::string &text)
{
    const Bytes file = Assemble(text).Bytes;
    DarozazozuConfigObject *object = nullptr;
    EXPECT_EQ(LoadDarozazozuChannelFile(file.data(), file.size(), 7, &object), STATUS_SUCCESS) << text;
    return object;
}

std::string OnChannel(ULONG channel, const std::string &maps = "fmap 1 1 1 1\n")
{
    return "channel " + std::to_string(channel) + "\nengine 2 0\n" + maps +
           "config 2\nregisters 1\nbehavior 1 0\nlist Finish:0\n";
}

const ULONG kChannels[] = {125, 129, 128, 127, 126};

TEST(DarozazozuConfigList, StoresByChannelId)
{
    qv::testing::PoolCounters counters;
    DarozazozuConfigList list;
    ASSERT_EQ(list.Initialize(5, kChannels, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(list.SlotCount(), 5u);
    DarozazozuConfigObject *config = LoadText(OnChannel(127));
    list.Store(config);
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(list.GetConfig(i), i == 3 ? config : nullptr) << i;
    }
    // A second file for the channel replaces the first, which the owning list releases.
    DarozazozuConfigObject *second = LoadText(OnChannel(127));
    list.Store(second);
    EXPECT_EQ(list.GetConfig(3), second);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 1);
    // Storing the held object again keeps it.
    list.Store(second);
    EXPECT_EQ(list.GetConfig(3), second);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 1);
    // A channel without a slot: released, slots unchanged.
    list.Store(LoadText(OnChannel(130)));
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 1);
    EXPECT_EQ(list.GetConfig(3), second);
    list.Destroy();
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_LIST), 0);
}

TEST(DarozazozuConfigList, ListWithoutOwnershipLeavesConfigurationsAlone)
{
    qv::testing::PoolCounters counters;
    DarozazozuConfigList list;
    ASSERT_EQ(list.Initialize(5, kChannels, FALSE), STATUS_SUCCESS);
    DarozazozuConfigObject *first = LoadText(OnChannel(126));
    DarozazozuConfigObject *second = LoadText(OnChannel(126));
    DarozazozuConfigObject *stray = LoadText(OnChannel(1));
    list.Store(first);
    list.Store(second);
    list.Store(stray);
    EXPECT_EQ(list.GetConfig(4), second);
    list.Destroy();
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 3);
    first->ReleaseConfig();
    second->ReleaseConfig();
    stray->ReleaseConfig();
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
}

TEST(DarozazozuConfigList, FailedLoadLeavesTheSlotAlone)
{
    qv::testing::PoolCounters counters;
    DarozazozuConfigList list;
    ASSERT_EQ(list.Initialize(5, kChannels, TRUE), STATUS_SUCCESS);
    DarozazozuConfigObject *held = LoadText(OnChannel(128));
    list.Store(held);
    Bytes bad = Assemble(OnChannel(128)).Bytes;
    bad[bad.size() - 4] ^= 0xFF; // the last instruction's kind
    DarozazozuConfigObject *object = reinterpret_cast<DarozazozuConfigObject *>(1);
    EXPECT_EQ(LoadDarozazozuChannelFile(bad.data(), bad.size(), 7, &object), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(list.GetConfig(2), held);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 1);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 1);
    list.Destroy();
}

TEST(DarozazozuConfigList, DeleteFreesWithThePoolTag)
{
    qv::testing::PoolCounters counters;
    delete LoadText(OnChannel(125));
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_OBJECT), 0);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_FILE), 0);
    EXPECT_EQ(counters.InvalidFrees(), 0);
}

TEST(DarozazozuConfigList, ReinitializeFreesTheOldSlots)
{
    qv::testing::PoolCounters counters;
    DarozazozuConfigList list;
    ASSERT_EQ(list.Initialize(5, kChannels, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(list.Initialize(2, kChannels, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_LIST), 1);
    list.Destroy();
    EXPECT_EQ(counters.Objects(DAROZAZOZU_TAG_LIST), 0);
}

TEST(DarozazozuConfigObject, FindBehaviorAndPublishMapping)
{
    qv::testing::PoolCounters counters;
    DarozazozuConfigObject *config =
        LoadText(OnChannel(125, "fmap 1 5 9 10\nfmap 1 5 3 11\nfmap 0 7 0 12\nfmap 2 0 0 13\nfmap 4294967295 "
                                "18446744073709551615 4294967295 14\n"));
    const struct {
        DarozazozuBehaviorKey Key;
        NTSTATUS Status;
        ULONG Id;
    } rows[] = {
        {{1, 5, 9}, STATUS_SUCCESS, 10},
        {{1, 5, 3}, STATUS_SUCCESS, 11},
        {{0, 7, 0}, STATUS_SUCCESS, 12},
        {{2, 0, 0}, STATUS_SUCCESS, 13},
        {{0xFFFFFFFF, ~0ull, 0xFFFFFFFF}, STATUS_SUCCESS, 14},
        {{1, 5, 2}, STATUS_NOT_FOUND, 0},
        {{1, 5, 4}, STATUS_NOT_FOUND, 0},
        {{1, 6, 3}, STATUS_NOT_FOUND, 0},
        {{3, 0, 0}, STATUS_NOT_FOUND, 0},
    };
    for (const auto &row : rows) {
        ULONG id = 0;
        EXPECT_EQ(config->FindBehavior(&row.Key, &id), row.Status) << row.Key.First << " " << row.Key.Third;
        EXPECT_EQ(id, row.Id);
    }
    DarozazozuPublishMapping mapping;
    memset(&mapping, 0x5A, sizeof(mapping));
    EXPECT_EQ(config->FindPublishMapping(0, &mapping), STATUS_SUCCESS);
    const ULONG first = mapping.First, last = mapping.Last;
    const UCHAR middle = mapping.Middle[0];
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(middle, 0x5A);
    EXPECT_EQ(config->FindPublishMapping(1, &mapping), STATUS_NOT_FOUND);
    const ULONG version = config->GetEncodedConfig()->Version;
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(config->ChannelId(), 125u);
    config->ReleaseConfig();
}

TEST(DarozazozuConfigObject, EmptyOrNegativeMapFindsNothing)
{
    qv::testing::PoolCounters counters;
    DarozazozuConfigObject *config = LoadText(OnChannel(125, ""));
    const DarozazozuBehaviorKey key{0, 0, 0};
    ULONG id = 0;
    EXPECT_EQ(config->FindBehavior(&key, &id), STATUS_NOT_FOUND);
    // A count with the top bit set is refused at load (its entries cannot
    // lie inside), so the signed rule is seen on the loaded object only.
    auto *map = const_cast<DarozazozuBehaviorMap *>(reinterpret_cast<const DarozazozuBehaviorMap *>(
        static_cast<uintptr_t>(config->ChosenEngineConfig()->ForwardBehaviorMap)));
    map->Count = 0x80000001;
    EXPECT_EQ(config->FindBehavior(&key, &id), STATUS_NOT_FOUND);
    config->ReleaseConfig();
}

TEST(DarozazozuConfigObject, ComputeEngineBundlesItsParts)
{
    DarozazozuConfigList list;
    int context = 0;
    const ComputeEngine engine = MakeComputeEngine(&context, &list, nullptr);
    EXPECT_EQ(engine.m_ComponentContext, &context);
    EXPECT_EQ(engine.m_ConfigList, &list);
}

} // namespace
