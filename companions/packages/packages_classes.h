#pragma once
// The class-table rows of the package manager, in catalogue order.

#include "companions/packages/package_manager.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY PackagesClassRows[] = {
    {CLID_PackageManagerActor, CreateInitialized<PackageManagerActor>},
};
static_assert(IsClassTableInCatalogueOrder(PackagesClassRows));
