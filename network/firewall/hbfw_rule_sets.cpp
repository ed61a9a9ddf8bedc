#include "network/firewall/hbfw_rule_sets.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/base/trace.h"

const char *const HbfwRuleSets::kMapNames[MapCount] = {
    "hbfw_map_index", "hbfw_rules0", "hbfw_rules1",      "tm_tables0", "tm_tables1",
    "tm_buckets0",    "tm_buckets1", "hbfw_local_rules", "conntracks", "hbfw_frag"};

namespace {

constexpr ULONG kCtMapIndexOffset = 32;
constexpr ULONG kCtKeySize = 48;
constexpr ULONG kCtValueSize = 40;
constexpr ULONG kFragKeySize = sizeof(frag_key_t);
constexpr ULONG kFragValueSize = sizeof(frag_value_t);
// Threads writing tuple-merge buckets at once.
constexpr size_t kBucketWriters = 16;

struct InvalidateContext {
    IBpfMaps *Maps;
    ULONG Next;
    ULONG ValueSize;
    ULONG IndexOffset;
    ULONG KeySize;
};

NTSTATUS InvalidateEntry(void *context, ULONG64 mapId, const void *key)
{
    auto *c = static_cast<InvalidateContext *>(context);
    UCHAR value[64];
    NTSTATUS status = c->Maps->LookupElement(mapId, key, c->KeySize, value, c->ValueSize);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get map map value: %!STATUS!", status);
        return status;
    }
    ULONG index;
    std::memcpy(&index, value + c->IndexOffset, 4);
    if (index != c->Next) {
        return STATUS_SUCCESS;
    }
    index = HBFW_NO_RULE_SET;
    std::memcpy(value + c->IndexOffset, &index, 4);
    // Only an entry that still exists is rewritten.
    status = c->Maps->UpdateElement(mapId, key, c->KeySize, value, c->ValueSize, 2 /* BPF_EXIST */);
    if (status == STATUS_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to invalidate map entry: %!STATUS!", status);
    }
    return status;
}

} // namespace

HbfwRuleSets::HbfwRuleSets(IBpfMaps *maps, const HbfwRuleSetHooks &hooks, RuleBoundingTable::Clock clock)
    : m_Maps(maps), m_Hooks(hooks), m_Bounding{RuleBoundingTable(clock), RuleBoundingTable(clock)}
{
}

NTSTATUS HbfwRuleSets::Initialize()
{
    for (int i = 0; i < MapCount; ++i) {
        const NTSTATUS status = m_Maps->GetMapIdByName(kMapNames[i], &m_MapIds[i]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot find map %s: %!STATUS!", kMapNames[i], status);
            return status;
        }
    }
    NTSTATUS status = m_TransactionLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize transaction lock %!STATUS!", status);
        return status;
    }
    for (RuleBoundingTable &table : m_Bounding) {
        status = table.Initialize();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS HbfwRuleSets::GetNextMapIndex(ULONG *next)
{
    const ULONG key = 0;
    ULONG value = 0;
    const NTSTATUS status = m_Maps->LookupElement(m_MapIds[MapIndex], &key, 4, &value, 4);
    if (status == STATUS_NOT_FOUND) {
        *next = 0;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get map index value: %!STATUS!", status);
        return status;
    }
    *next = value == 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

NTSTATUS HbfwRuleSets::WriteLinearRules(const std::vector<CompiledFirewallRule> &rules, ULONG set)
{
    static thread_local hbfw_rule_t slots[HBFW_LINEAR_SLOTS];
    std::memset(slots, 0, sizeof slots);
    for (size_t i = 0; i < rules.size() && i < HBFW_LINEAR_SLOTS; ++i) {
        slots[i] = rules[i].Rule;
    }
    const NTSTATUS status = m_Maps->WriteMmapableMap(m_MapIds[set == 0 ? Rules0 : Rules1], slots, sizeof slots);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set Hbfw rules: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HbfwRuleSets::ClearRuleSet(ULONG set)
{
    NTSTATUS status = WriteLinearRules({}, set);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear linear map %d: %!STATUS!", static_cast<int>(set), status);
        return status;
    }
    status = m_Maps->ClearMap(m_MapIds[set == 0 ? Tables0 : Tables1]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear table map %d: %!STATUS!", static_cast<int>(set), status);
        return status;
    }
    status = m_Maps->ClearMap(m_MapIds[set == 0 ? Buckets0 : Buckets1]);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set clear bucket map %d: %!STATUS!", static_cast<int>(set), status);
    }
    return status;
}

NTSTATUS HbfwRuleSets::WriteTupleMergeRules(const std::vector<CompiledFirewallRule> &rules, ULONG set)
{
    std::vector<TupleMergeTable> tables;
    NTSTATUS status = BuildTupleMergeTables(rules, &tables);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to build hash tables: %!STATUS!", status);
        return status;
    }
    if (tables.empty()) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 tableMap = m_MapIds[set == 0 ? Tables0 : Tables1];
    for (ULONG i = 0; i < tables.size(); ++i) {
        struct {
            net_tuple_t Bitmask;
            ULONG Tid;
            ULONG RndSeed;
        } record{tables[i].Bitmask, i, 0};
        static_assert(sizeof(record) == 56);
        status = m_Maps->UpdateElement(tableMap, &i, 4, &record, sizeof record, 0);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set table map %d: %!STATUS!", static_cast<int>(i), status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update TM table map %d: %!STATUS!", static_cast<int>(set), status);
            return status;
        }
    }
    // Every bucket written waits for an RCU grace period in the kernel (an
    // outer map of maps changed): the writers run side by side, so that
    // their waits overlap.
    struct BucketRef {
        ULONG Table;
        ULONG Index;
    };
    std::vector<BucketRef> buckets;
    for (ULONG i = 0; i < tables.size(); ++i) {
        for (ULONG k = 0; k < tables[i].Buckets.size(); ++k) {
            buckets.push_back({i, k});
        }
    }
    const ULONG64 bucketMap = m_MapIds[set == 0 ? Buckets0 : Buckets1];
    std::atomic<size_t> nextBucket{0};
    std::atomic<NTSTATUS> failure{STATUS_SUCCESS};
    auto writer = [&] {
        for (size_t at = nextBucket++; at < buckets.size() && NT_SUCCESS(failure.load()); at = nextBucket++) {
            const ULONG i = buckets[at].Table;
            const TupleMergeBucket &bucket = tables[i].Buckets[buckets[at].Index];
            char name[32];
            snprintf(name, sizeof name, "tm_%u.%u.%u", set, i, buckets[at].Index);
            int fd = -1;
            NTSTATUS written = m_Hooks.CreateInnerMap(m_Hooks.Context, name, bucket.Rules.data(),
                                                      static_cast<ULONG>(bucket.Rules.size()), &fd);
            if (NT_SUCCESS(written)) {
                const ULONG key[2] = {i, bucket.Hash};
                const ULONG value = static_cast<ULONG>(fd);
                written = m_Maps->UpdateElement(bucketMap, key, sizeof key, &value, 4, 0);
                if (!NT_SUCCESS(written)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to store inner BPF map %s FD to outer map: %!STATUS!", name,
                             written);
                }
            }
            if (fd >= 0) {
                m_Hooks.CloseInnerMap(m_Hooks.Context, fd);
            }
            if (!NT_SUCCESS(written)) {
                NTSTATUS none = STATUS_SUCCESS;
                failure.compare_exchange_strong(none, written);
            }
        }
    };
    const size_t helpers = m_Hooks.ConcurrentWrites ? std::min<size_t>(kBucketWriters - 1, buckets.size() / 16) : 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) {
        threads.emplace_back(writer);
    }
    writer();
    for (std::thread &thread : threads) {
        thread.join();
    }
    status = failure.load();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update TM bucket map %d: %!STATUS!", static_cast<int>(set), status);
    }
    return status;
}

NTSTATUS HbfwRuleSets::InvalidateCachedVerdicts(ULONG next)
{
    InvalidateContext conntrack{m_Maps, next, kCtValueSize, kCtMapIndexOffset, kCtKeySize};
    NTSTATUS status = m_Maps->ForEachKey(m_MapIds[Conntracks], kCtKeySize, &conntrack, InvalidateEntry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to invalidate conntrack entries: %!STATUS!", status);
        return status;
    }
    InvalidateContext frag{m_Maps, next, kFragValueSize, 0, kFragKeySize};
    status = m_Maps->ForEachKey(m_MapIds[Frag], kFragKeySize, &frag, InvalidateEntry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to invalidate hbfw_frag entries: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HbfwRuleSets::SetRules(const UCHAR policyId[16], const NetworkRuleList *rules, HbfwRuleReport report,
                                void *context)
{
    m_TransactionLock.Acquire();
    std::vector<CompiledFirewallRule> compiled;
    NTSTATUS status = ConvertPolicyRules(policyId, rules, report, context, &compiled);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert NPM rules: %!STATUS!", status);
        m_TransactionLock.Release();
        return status;
    }
    if (compiled.empty()) {
        m_TransactionLock.Release();
        return STATUS_NO_DATA_DETECTED;
    }
    for (CompiledFirewallRule &rule : compiled) {
        std::memcpy(rule.Rule.policy_id, policyId, 16);
    }
    ULONG next = 0;
    status = GetNextMapIndex(&next);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get next map index value: %!STATUS!", status);
        m_TransactionLock.Release();
        return status;
    }
    status = InvalidateCachedVerdicts(next);
    if (NT_SUCCESS(status)) {
        status = ClearRuleSet(next);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear maps %d: %!STATUS!", static_cast<int>(next), status);
        }
    }
    if (!NT_SUCCESS(status)) {
        m_TransactionLock.Release();
        return status;
    }
    const bool linear = compiled.size() <= HBFW_LINEAR_SLOTS;
    status = linear ? WriteLinearRules(compiled, next) : WriteTupleMergeRules(compiled, next);
    m_TupleMerge[next] = linear ? 0 : 1;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 linear ? "Failed to update linear map: %!STATUS!" : "Failed to update tuple merge map: %!STATUS!",
                 status);
        const NTSTATUS cleared = ClearRuleSet(next);
        if (!NT_SUCCESS(cleared)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear maps : %!STATUS!", cleared);
        }
        m_TransactionLock.Release();
        return status;
    }
    status = m_Bounding[next].Update(rules);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update bounding index: %!STATUS!", status);
        m_TransactionLock.Release();
        return status;
    }
    if (m_Hooks.SetConfigWord != nullptr) {
        m_Hooks.SetConfigWord(m_Hooks.Context, HBFW_CONFIG_WORD_TUPLE_MERGE,
                              static_cast<ULONG64>(m_TupleMerge[1]) << 32 | m_TupleMerge[0]);
    }
    const ULONG key = 0;
    status = m_Maps->UpdateElement(m_MapIds[MapIndex], &key, 4, &next, 4, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set map index value: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to change map index: %!STATUS!", status);
        m_TransactionLock.Release();
        return status;
    }
    std::memcpy(m_PolicyId, policyId, 16);
    m_TransactionLock.Release();
    return STATUS_SUCCESS;
}

NTSTATUS HbfwRuleSets::WriteLocalRule(const NetworkRule *rule)
{
    CompiledFirewallRule compiled;
    NTSTATUS status = ConvertToHbfwRule(0, rule, &compiled);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fail to convert NPM rule %!STATUS!", status);
        return status;
    }
    m_TransactionLock.Acquire();
    status =
        m_Maps->UpdateElement(m_MapIds[LocalRules], compiled.IdentityHash, 16, &compiled.Rule, sizeof compiled.Rule, 0);
    m_TransactionLock.Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write local rule: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HbfwRuleSets::RemoveLocalRule(const NetworkRule *rule)
{
    CompiledFirewallRule compiled;
    NTSTATUS status = ConvertToHbfwRule(0, rule, &compiled);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fail to convert NPM rule: %!STATUS!", status);
        return status;
    }
    m_TransactionLock.Acquire();
    status = m_Maps->DeleteElement(m_MapIds[LocalRules], compiled.IdentityHash, 16);
    m_TransactionLock.Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to remove local rule: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HbfwRuleSets::CheckRuleBounding(ULONG64 ruleId, ULONG ruleSet, bool *report, ULONG *windowCount,
                                         ULONG *sinceLastReport)
{
    if (ruleSet > 1) {
        *report = false;
        return STATUS_INVALID_PARAMETER;
    }
    m_Bounding[ruleSet].Check(ruleId, report, windowCount, sinceLastReport);
    return STATUS_SUCCESS;
}

NTSTATUS HbfwRuleSets::ClearDynamicMaps()
{
    NTSTATUS result = STATUS_SUCCESS;
    const Map maps[] = {Tables0, Tables1, Buckets0, Buckets1};
    for (size_t i = 0; i < 4; ++i) {
        const NTSTATUS status = m_Maps->ClearMap(m_MapIds[maps[i]]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to clear map %zu: %!STATUS!", i, status);
            result = status;
        }
    }
    return result;
}
