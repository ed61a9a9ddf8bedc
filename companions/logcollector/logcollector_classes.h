#pragma once
// The class-table rows of the log collector, in catalogue order.

#include "companions/logcollector/logcollector_launcher.h"
#include "companions/logcollector/logcollector_manager.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY LogCollectorClassRows[] = {
    {CLID_LogCollectorManager, CreateInitialized<LogCollectorManager>},
    {CLID_LogCollectorLauncher, CreateInitialized<LogCollectorLauncher>},
};
static_assert(IsClassTableInCatalogueOrder(LogCollectorClassRows));
