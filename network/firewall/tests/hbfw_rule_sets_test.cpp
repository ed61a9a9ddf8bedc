// The rule maps over an in-memory stand-in of the eBPF object's maps: the
// switch between the two sets, linear and tuple-merge layouts, cached
// verdicts of the set about to be rewritten, local rules, and failures that
// leave the active set alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "network/firewall/hbfw_rule_sets.h"

namespace {

// Maps as byte strings keyed by byte strings; ids are the name positions.
class MemoryMaps final : public IBpfMaps {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetUpidOfPid(LONG, ULONG64 *) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS GetPidsOfUpid(ULONG64, BpfPidVector *) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS AddExcludedUpid(ULONG64, LONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS UploadDfa(const char *, const void *, LONG, ULONG64) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS Reserved() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS GetMapIdByName(const char *name, ULONG64 *id) override
    {
        for (int i = 0; i < HbfwRuleSets::MapCount; ++i) {
            if (strcmp(name, HbfwRuleSets::kMapNames[i]) == 0) {
                *id = static_cast<ULONG64>(i) + 100;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    NTSTATUS WriteMmapableMap(ULONG64 mapId, const void *data, ULONG64 size) override
    {
        if (mapId == FailWriteOf) {
            return STATUS_UNSUCCESSFUL;
        }
        Linear[mapId].assign(static_cast<const char *>(data), size);
        return STATUS_SUCCESS;
    }
    NTSTATUS ClearMap(ULONG64 mapId) override
    {
        Maps[mapId].clear();
        return STATUS_SUCCESS;
    }
    NTSTATUS LookupElement(ULONG64 mapId, const void *key, ULONG64 keySize, void *value, ULONG64 valueSize) override
    {
        auto &map = Maps[mapId];
        auto it = map.find(std::string(static_cast<const char *>(key), keySize));
        if (it == map.end()) {
            return STATUS_NOT_FOUND;
        }
        memcpy(value, it->second.data(), std::min<size_t>(valueSize, it->second.size()));
        return STATUS_SUCCESS;
    }
    NTSTATUS UpdateElement(ULONG64 mapId, const void *key, ULONG64 keySize, const void *value, ULONG64 valueSize,
                           ULONG64) override
    {
        if (mapId == FailUpdateOf) {
            return STATUS_UNSUCCESSFUL;
        }
        Maps[mapId][std::string(static_cast<const char *>(key), keySize)] =
            std::string(static_cast<const char *>(value), valueSize);
        return STATUS_SUCCESS;
    }
    NTSTATUS BatchLookup(ULONG64, ULONG64, ULONG64, void *, void *, ULONG64, ULONG *, void *, bool) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS DeleteBatch(ULONG64, ULONG64, const void *, ULONG, ULONG *) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS ForEachKey(ULONG64 mapId, ULONG64, void *context, BpfMapKeyCallback callback) override
    {
        const auto copy = Maps[mapId];
        for (const auto &[key, value] : copy) {
            const NTSTATUS status = callback(context, mapId, key.data());
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteElement(ULONG64 mapId, const void *key, ULONG64 keySize) override
    {
        return Maps[mapId].erase(std::string(static_cast<const char *>(key), keySize)) == 1 ? STATUS_SUCCESS
                                                                                            : STATUS_NOT_FOUND;
    }

    std::map<ULONG64, std::string> Linear;
    std::map<ULONG64, std::map<std::string, std::string>> Maps;
    ULONG64 FailWriteOf = 0;
    ULONG64 FailUpdateOf = 0;
};

ULONG64 Id(HbfwRuleSets::Map map) { return static_cast<ULONG64>(map) + 100; }

struct Inner {
    std::vector<std::string> Names;
    ULONG64 ConfigWord = ~0ull;
    int Open = 0;
};

NTSTATUS CreateInner(void *context, const char *name, const CompiledFirewallRule *, ULONG, int *fd)
{
    auto *inner = static_cast<Inner *>(context);
    inner->Names.push_back(name);
    ++inner->Open;
    *fd = 1000 + static_cast<int>(inner->Names.size());
    return STATUS_SUCCESS;
}
void CloseInner(void *context, int) { --static_cast<Inner *>(context)->Open; }
void SetWord(void *context, ULONG index, ULONG64 value)
{
    EXPECT_EQ(index, HBFW_CONFIG_WORD_TUPLE_MERGE);
    static_cast<Inner *>(context)->ConfigWord = value;
}

class HbfwRuleSetsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_Sets.Initialize(), STATUS_SUCCESS); }

    // count distinct TCP rules to remote port 1..count (id 0 when zeroIds).
    NTSTATUS Apply(ULONG count, bool zeroIds = false)
    {
        m_Rules.assign(count, NetworkRule{});
        m_Pointers.clear();
        for (ULONG i = 0; i < count; ++i) {
            NetworkRule &rule = m_Rules[i];
            InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
            rule.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
            rule.Direction = NPM_DIRECTION_OUTBOUND;
            rule.Action = NPM_ACTION_DENY;
            rule.RuleId = zeroIds ? 0 : i + 1;
            rule.Protocol = 6;
            rule.Endpoint2.Port = rule.UpperPort2 = htons(static_cast<USHORT>(i + 1));
            m_Pointers.push_back(&rule);
        }
        const NetworkRuleList list{count, count, m_Pointers.data()};
        return m_Sets.SetRules(m_Policy, &list, nullptr, nullptr);
    }
    ULONG ActiveSet()
    {
        const auto &index = m_Maps.Maps[Id(HbfwRuleSets::MapIndex)];
        auto it = index.find(std::string(4, '\0'));
        return it == index.end() ? 99 : static_cast<ULONG>(static_cast<UCHAR>(it->second[0]));
    }

    MemoryMaps m_Maps;
    Inner m_Inner;
    HbfwRuleSets m_Sets{&m_Maps, HbfwRuleSetHooks{CreateInner, CloseInner, SetWord, &m_Inner}};
    std::vector<NetworkRule> m_Rules;
    std::vector<NetworkRule *> m_Pointers;
    UCHAR m_Policy[16] = {0xAB};
};

TEST_F(HbfwRuleSetsTest, LinearThenTupleMergeAlternatingSets)
{
    EXPECT_EQ(ActiveSet(), 99u);
    ASSERT_EQ(Apply(128), STATUS_SUCCESS);
    EXPECT_EQ(ActiveSet(), 0u);
    EXPECT_EQ(m_Sets.TupleMergeFlag(0), 0u);
    EXPECT_EQ(m_Inner.ConfigWord, 0u);
    const std::string &linear = m_Maps.Linear[Id(HbfwRuleSets::Rules0)];
    ASSERT_EQ(linear.size(), 128u * 128u);
    hbfw_rule_t last;
    memcpy(&last, linear.data() + 127 * 128, 128);
    EXPECT_EQ(last.id, 1u); // descending priority: the first rule comes last
    EXPECT_EQ(static_cast<UCHAR>(last.policy_id[0] & 0xFF), 0xAB);

    ASSERT_EQ(Apply(129), STATUS_SUCCESS);
    EXPECT_EQ(ActiveSet(), 1u);
    EXPECT_EQ(m_Sets.TupleMergeFlag(1), 1u);
    EXPECT_EQ(m_Inner.ConfigWord, 1ull << 32);
    EXPECT_FALSE(m_Maps.Maps[Id(HbfwRuleSets::Tables1)].empty());
    EXPECT_FALSE(m_Maps.Maps[Id(HbfwRuleSets::Buckets1)].empty());
    ASSERT_FALSE(m_Inner.Names.empty());
    EXPECT_EQ(m_Inner.Names[0], "tm_1.0.0");
    EXPECT_EQ(m_Inner.Open, 0);
}

TEST_F(HbfwRuleSetsTest, NothingSwitchesWithoutRulesOrOnFailure)
{
    ASSERT_EQ(Apply(3), STATUS_SUCCESS);
    EXPECT_EQ(Apply(4, true), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(ActiveSet(), 0u);
    m_Maps.FailWriteOf = Id(HbfwRuleSets::Rules1);
    EXPECT_EQ(Apply(5), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ActiveSet(), 0u);
    m_Maps.FailWriteOf = 0;
    ASSERT_EQ(Apply(5), STATUS_SUCCESS);
    EXPECT_EQ(ActiveSet(), 1u);
}

TEST_F(HbfwRuleSetsTest, CachedVerdictsOfTheNextSetAreInvalidated)
{
    ASSERT_EQ(Apply(2), STATUS_SUCCESS); // set 0 active
    // A connection classified under set 1 (two policies ago) and one under 0.
    UCHAR value[40] = {};
    ULONG index = 1;
    memcpy(value + 32, &index, 4);
    m_Maps.Maps[Id(HbfwRuleSets::Conntracks)][std::string(48, 'a')] = std::string(reinterpret_cast<char *>(value), 40);
    index = 0;
    memcpy(value + 32, &index, 4);
    m_Maps.Maps[Id(HbfwRuleSets::Conntracks)][std::string(48, 'b')] = std::string(reinterpret_cast<char *>(value), 40);
    UCHAR frag[sizeof(frag_value_t)] = {1};
    m_Maps.Maps[Id(HbfwRuleSets::Frag)][std::string(sizeof(frag_key_t), 'c')] =
        std::string(reinterpret_cast<char *>(frag), sizeof frag);
    ASSERT_EQ(Apply(2), STATUS_SUCCESS); // into set 1
    auto indexOf = [](const std::string &entry, size_t offset) {
        ULONG v;
        memcpy(&v, entry.data() + offset, 4);
        return v;
    };
    EXPECT_EQ(indexOf(m_Maps.Maps[Id(HbfwRuleSets::Conntracks)][std::string(48, 'a')], 32), HBFW_NO_RULE_SET);
    EXPECT_EQ(indexOf(m_Maps.Maps[Id(HbfwRuleSets::Conntracks)][std::string(48, 'b')], 32), 0u);
    EXPECT_EQ(indexOf(m_Maps.Maps[Id(HbfwRuleSets::Frag)][std::string(sizeof(frag_key_t), 'c')], 0), HBFW_NO_RULE_SET);
}

TEST_F(HbfwRuleSetsTest, LocalRulesAndBounding)
{
    NetworkRule rule;
    InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
    rule.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
    rule.Direction = NPM_DIRECTION_BOTH;
    rule.Action = NPM_ACTION_ALLOW;
    ASSERT_EQ(m_Sets.WriteLocalRule(&rule), STATUS_SUCCESS);
    ASSERT_EQ(m_Sets.WriteLocalRule(&rule), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.Maps[Id(HbfwRuleSets::LocalRules)].size(), 1u);
    EXPECT_EQ(m_Sets.RemoveLocalRule(&rule), STATUS_SUCCESS);
    EXPECT_TRUE(m_Maps.Maps[Id(HbfwRuleSets::LocalRules)].empty());
    EXPECT_EQ(m_Sets.RemoveLocalRule(&rule), STATUS_NOT_FOUND);
    rule.Kind = NPM_RULE_KIND_CONTAINMENT;
    EXPECT_EQ(m_Sets.WriteLocalRule(&rule), STATUS_INVALID_PARAMETER);

    ASSERT_EQ(Apply(1), STATUS_SUCCESS);
    bool report = true;
    ULONG count = 0, since = 0;
    EXPECT_EQ(m_Sets.CheckRuleBounding(1, 0, &report, &count, &since), STATUS_SUCCESS);
    EXPECT_FALSE(report); // the rule asks for no bounding
}

} // namespace
