#pragma once
// The class-table rows of the host firewall, in catalogue order.

#include "core/class_table.h"
#include "network/firewall/firewall_logger.h"
#include "network/firewall/firewall_manager.h"

inline constexpr CLASS_TABLE_ENTRY FirewallClassRows[] = {
    {CLID_FirewallManagerClass, CreateFirewallManagerInstance},
    {CLID_FirewallLogger, CreateFirewallLoggerInstance},
};
static_assert(IsClassTableInCatalogueOrder(FirewallClassRows));
