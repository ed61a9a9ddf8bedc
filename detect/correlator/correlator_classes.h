#pragma once
// The class-table rows of the correlator's classes, in catalogue order.

#include "core/class_table.h"
#include "detect/correlator/correlator_manager.h"

inline constexpr CLASS_TABLE_ENTRY CorrelatorClassRows[] = {
    {CLID_CorrelatorManager, CreateCorrelatorManagerInstance},
};
static_assert(IsClassTableInCatalogueOrder(CorrelatorClassRows));
