#pragma once
// The class-table rows of network visibility, in catalogue order.

#include "core/class_table.h"
#include "network/visibility/flow_module.h"
#include "network/visibility/flow_reporter.h"
#include "network/visibility/network_awareness.h"
#include "network/visibility/route_netlink_source.h"

inline constexpr CLASS_TABLE_ENTRY NetVisibilityClassRows[] = {
    {CLID_NetworkAwarenessActor, CreateNetworkAwarenessActorInstance},
    {CLID_SecurityModuleEventSource, CreateSecurityModuleEventSourceInstance},
    {CLID_FlowModule, CreateFlowModuleInstance},
    {CLID_FlowTransmissionReporter, CreateFlowTransmissionReporterInstance},
};
static_assert(IsClassTableInCatalogueOrder(NetVisibilityClassRows));
