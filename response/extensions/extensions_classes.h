#pragma once
// The class-table rows of the extension task classes, in catalogue order.

#include "core/class_table.h"
#include "response/extensions/extension_manager.h"

inline constexpr CLASS_TABLE_ENTRY ExtensionsClassRows[] = {
    {CLID_SarnelExtensionManager, CreateSingleton<SarnelExtensionManager, CLID_SarnelExtensionManager>},
};
static_assert(IsClassTableInCatalogueOrder(ExtensionsClassRows));
