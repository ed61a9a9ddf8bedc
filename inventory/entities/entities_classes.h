#pragma once
// The class-table rows of the inventory entity model, in catalogue order.

#include "core/class_table.h"
#include "inventory/entities/entity_kinds.h"

inline constexpr CLASS_TABLE_ENTRY EntitiesClassRows[] = {
    {VCI::CLID_VciEntityKinds, CreateVciEntityKindsInstance},
};
static_assert(IsClassTableInCatalogueOrder(EntitiesClassRows));
