#pragma once
// The class-table rows of the host-visibility classes, in catalogue order.

#include "core/class_table.h"
#include "visibility/host/hw_feature_manager.h"

inline constexpr CLASS_TABLE_ENTRY HostClassRows[] = {
    {CLID_HwFeatureManager, CreateHwFeatureManagerInstance},
};
static_assert(IsClassTableInCatalogueOrder(HostClassRows));
