#pragma once
// The class-table rows of the systemd unit visibility, in catalogue order.

#include "core/class_table.h"
#include "dbus/systemd/systemd_service_actor.h"

inline constexpr CLASS_TABLE_ENTRY SystemdClassRows[] = {
    {CLID_SystemdServiceActor, CreateInitialized<SystemdServiceActor>},
};
static_assert(IsClassTableInCatalogueOrder(SystemdClassRows));
