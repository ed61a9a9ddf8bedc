#pragma once
// The class-table rows of the health classes, in catalogue order.

#include "core/class_table.h"
#include "health/resource_utilization_actor.h"
#include "health/sensor_health_reporter.h"
#include "health/sensor_process_info.h"
#include "health/telemetry_reporter.h"

inline constexpr CLASS_TABLE_ENTRY HealthClassRows[] = {
    {CLID_SensorProcessInfo, CreateSensorProcessInfoInstance},
    {CLID_ResourceUtilizationActor, CreateResourceUtilizationActorInstance},
    {CLID_TelemetryReporter, CreateTelemetryReporterInstance},
    {CLID_SensorHealthReporter, CreateSensorHealthReporterInstance},
};
static_assert(IsClassTableInCatalogueOrder(HealthClassRows));
