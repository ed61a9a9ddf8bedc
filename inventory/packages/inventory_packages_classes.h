#pragma once
// The class-table rows of the application inventory, in catalogue order.

#include "core/class_table.h"
#include "inventory/packages/glintward_actor.h"

inline constexpr CLASS_TABLE_ENTRY InventoryPackagesClassRows[] = {
    {VCI::CLID_GlintwardActor, CreateInitialized<VCI::GlintwardActor>},
};
static_assert(IsClassTableInCatalogueOrder(InventoryPackagesClassRows));
