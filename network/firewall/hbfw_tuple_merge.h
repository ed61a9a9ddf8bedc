#pragma once
// Tuple-merge tables for rule sets above the linear limit: each table masks
// the tuple to fixed prefix lengths, hashes it and finds a bucket of at most
// eight candidate rules. The builder is pure; writing the tables into a
// set's maps is the firewall manager's.

#include <vector>

#include "network/firewall/hbfw_compile.h"

inline constexpr ULONG HBFW_TM_BUCKET_RULES = 8;
inline constexpr ULONG HBFW_TM_MAX_TABLES = 128;

struct TupleMergeBucket {
    ULONG Hash;
    std::vector<CompiledFirewallRule> Rules;
};

struct TupleMergeTable {
    UCHAR Lengths[5]; // local, remote address; local, remote port; protocol
    net_tuple_t Bitmask;
    std::vector<TupleMergeBucket> Buckets; // ascending by hash
    ULONG RuleCount = 0;
};

void ComputeTableMasks(const UCHAR lengths[5], net_tuple_t *bitmask);
ULONG TableKeyHash(const net_tuple_t &bitmask, const hbfw_rule_t &rule);
// Sets the rule's hash field first; STATUS_OBJECT_NAME_COLLISION when the
// rule's bucket is full.
NTSTATUS InsertRuleIntoTable(TupleMergeTable *table, CompiledFirewallRule *rule);
// Rules in priority order; STATUS_MORE_PROCESSING_REQUIRED when more than
// 128 tables would be needed.
NTSTATUS BuildTupleMergeTables(const std::vector<CompiledFirewallRule> &rules, std::vector<TupleMergeTable> *tables);
