#pragma once
// The class-table rows of the eBPF containment back end, in catalogue order.

#include "core/class_table.h"
#include "network/containment/netcontain_actor.h"

inline constexpr CLASS_TABLE_ENTRY NetcontainClassRows[] = {
    {CLID_NetworkContainmentActor, CreateNetworkContainmentActorInstance},
    {CLID_BpfNetContainManager, CreateBpfNetContainManagerInstance},
};
static_assert(IsClassTableInCatalogueOrder(NetcontainClassRows));
