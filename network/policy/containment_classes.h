#pragma once
// The class-table rows of the containment classes, in catalogue order.

#include "core/class_table.h"
#include "network/containment/rule_proxy.h"
#include "network/policy/network_policy.h"

inline constexpr CLASS_TABLE_ENTRY ContainmentClassRows[] = {
    {CLID_NetworkPolicyManager, CreateNetworkPolicyManagerInstance},
    {CLID_NetworkRuleProxy, CreateNetworkRuleProxyInstance},
};
static_assert(IsClassTableInCatalogueOrder(ContainmentClassRows));
