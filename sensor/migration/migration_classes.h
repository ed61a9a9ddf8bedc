#pragma once
// The class-table rows of host migration, in catalogue order.

#include "core/class_table.h"
#include "sensor/migration/host_migration_actor.h"
#include "sensor/migration/sensor_update_actor.h"

inline constexpr CLASS_TABLE_ENTRY MigrationClassRows[] = {
    {CLID_SensorUpdateActor, CreateSensorUpdateActor},
    {CLID_HostMigrationActor, CreateHostMigrationActor},
};
static_assert(IsClassTableInCatalogueOrder(MigrationClassRows));
