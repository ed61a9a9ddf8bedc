#include "network/firewall/hbfw_tuple_merge.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/base/trace.h"
#include "runtime/tables/checksums.h"

namespace {

constexpr UCHAR kMaxima[5] = {128, 128, 16, 16, 8};

void Lengths(const CompiledFirewallRule &rule, UCHAR out[5])
{
    out[0] = rule.LocalPrefix;
    out[1] = rule.RemotePrefix;
    out[2] = rule.LocalPortBits;
    out[3] = rule.RemotePortBits;
    out[4] = rule.ProtocolBits;
}

bool Fits(const CompiledFirewallRule &rule, const UCHAR table[5])
{
    UCHAR own[5];
    Lengths(rule, own);
    for (int i = 0; i < 5; ++i) {
        if (own[i] < table[i]) {
            return false;
        }
    }
    return true;
}

void AddressMask(UCHAR length, UCHAR out[16])
{
    std::memset(out, 0, 16);
    if (length > 32) {
        PrefixToIpv6Mask(length, out);
    } else {
        const ULONG mask = PrefixToIpv4Mask(length);
        std::memcpy(out, &mask, 4);
    }
}

// The counting pass: per hash the rules a candidate would put there.
struct CountEntry {
    ULONG Hash;
    ULONG Count;
};

} // namespace

void ComputeTableMasks(const UCHAR lengths[5], net_tuple_t *bitmask)
{
    std::memset(bitmask, 0, sizeof *bitmask);
    AddressMask(lengths[0], reinterpret_cast<UCHAR *>(&bitmask->laddr));
    AddressMask(lengths[1], reinterpret_cast<UCHAR *>(&bitmask->raddr));
    const USHORT localPort = lengths[2] == 0 ? 0 : static_cast<USHORT>(0xFFFFu << (16 - lengths[2]));
    const USHORT remotePort = lengths[3] == 0 ? 0 : static_cast<USHORT>(0xFFFFu << (16 - lengths[3]));
    auto *bytes = reinterpret_cast<UCHAR *>(bitmask);
    std::memcpy(bytes + 32, &localPort, 2);
    std::memcpy(bytes + 34, &remotePort, 2);
    bytes[40] = lengths[4] == 0 ? 0 : static_cast<UCHAR>(0xFFu << (8 - lengths[4]));
}

ULONG TableKeyHash(const net_tuple_t &bitmask, const hbfw_rule_t &rule)
{
    UCHAR key[48] = {};
    const auto *mask = reinterpret_cast<const UCHAR *>(&bitmask);
    const auto *local = reinterpret_cast<const UCHAR *>(&rule.laddr_prefix);
    const auto *remote = reinterpret_cast<const UCHAR *>(&rule.raddr_prefix);
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<UCHAR>(local[i] & mask[i]);
        key[16 + i] = static_cast<UCHAR>(remote[i] & mask[16 + i]);
    }
    if (rule.protocol == 6 || rule.protocol == 17) {
        ULONG portMask;
        std::memcpy(&portMask, mask + 32, 4);
        const ULONG ports = (static_cast<ULONG>(rule.proto.l4.rport_min) << 16 | rule.proto.l4.lport_min) & portMask;
        std::memcpy(key + 32, &ports, 4);
    } else if (rule.protocol == 1) {
        key[32] = static_cast<UCHAR>(rule.proto.icmp.type & mask[32]);
        key[34] = static_cast<UCHAR>(rule.proto.icmp.code & mask[34]);
    }
    key[40] = static_cast<UCHAR>(rule.protocol & mask[40]);
    ULONG words[12];
    std::memcpy(words, key, sizeof words);
    return JenkinsHash(words, 12, 0);
}

NTSTATUS InsertRuleIntoTable(TupleMergeTable *table, CompiledFirewallRule *rule)
{
    const ULONG hash = TableKeyHash(table->Bitmask, rule->Rule);
    rule->Rule.hash = hash;
    auto at = std::lower_bound(table->Buckets.begin(), table->Buckets.end(), hash,
                               [](const TupleMergeBucket &b, ULONG h) { return b.Hash < h; });
    try {
        if (at != table->Buckets.end() && at->Hash == hash) {
            if (at->Rules.size() >= HBFW_TM_BUCKET_RULES) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            at->Rules.push_back(*rule);
            return STATUS_SUCCESS;
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to insert into rule vector: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
        TupleMergeBucket bucket{hash, {}};
        bucket.Rules.push_back(*rule);
        table->Buckets.insert(at, std::move(bucket));
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to emplace a hash entry: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    table->RuleCount += 1;
    return STATUS_SUCCESS;
}

NTSTATUS BuildTupleMergeTables(const std::vector<CompiledFirewallRule> &rules, std::vector<TupleMergeTable> *tables)
{
    tables->clear();
    std::vector<CompiledFirewallRule> remaining;
    try {
        remaining = rules;
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to duplicate rules: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
        for (ULONG pass = 1; !remaining.empty(); ++pass) {
            UCHAR candidate[5];
            std::memcpy(candidate, kMaxima, 5);
            UCHAR best[5] = {};
            LONG bestScore = -2147483647 - 1;
            for (const CompiledFirewallRule &rule : remaining) {
                UCHAR own[5];
                Lengths(rule, own);
                bool lowered = false;
                for (int i = 0; i < 5; ++i) {
                    if (candidate[i] > own[i]) {
                        candidate[i] = own[i];
                        lowered = true;
                    }
                }
                if (!lowered) {
                    continue;
                }
                net_tuple_t bitmask;
                ComputeTableMasks(candidate, &bitmask);
                std::vector<CountEntry> counts;
                LONG joined = 0;
                LONG rejected = 0;
                for (const CompiledFirewallRule &other : remaining) {
                    if (!Fits(other, candidate)) {
                        continue;
                    }
                    const ULONG hash = TableKeyHash(bitmask, other.Rule);
                    auto at = std::lower_bound(counts.begin(), counts.end(), hash,
                                               [](const CountEntry &e, ULONG h) { return e.Hash < h; });
                    if (at == counts.end() || at->Hash != hash) {
                        counts.insert(at, CountEntry{hash, 1});
                    } else if (at->Count >= HBFW_TM_BUCKET_RULES) {
                        ++rejected;
                    } else {
                        at->Count += 1;
                        ++joined;
                    }
                }
                const LONG score = 2 * joined - rejected;
                if (score > bestScore) {
                    bestScore = score;
                    std::memcpy(best, candidate, 5);
                }
            }
            TupleMergeTable table;
            std::memcpy(table.Lengths, best, 5);
            ComputeTableMasks(best, &table.Bitmask);
            std::vector<CompiledFirewallRule> left;
            for (CompiledFirewallRule &rule : remaining) {
                if (!Fits(rule, best)) {
                    left.push_back(rule);
                    continue;
                }
                const NTSTATUS status = InsertRuleIntoTable(&table, &rule);
                if (status == STATUS_OBJECT_NAME_COLLISION) {
                    left.push_back(rule);
                } else if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Cannot insert a rule into the table: %!STATUS!", status);
                    tables->clear();
                    return status;
                }
            }
            remaining.swap(left);
            tables->push_back(std::move(table));
            if (pass == HBFW_TM_MAX_TABLES + 1) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Loop over maximum! %d", static_cast<int>(remaining.size()));
                tables->clear();
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot insert a table into the vector: %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        tables->clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
