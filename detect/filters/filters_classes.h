#pragma once
// The class-table rows of the filters' classes, in catalogue order. Both
// builds hold the module policy manager: both load ConfigZero, which names it.

#include "core/class_table.h"
#include "detect/filters/message_filter.h"
#include "detect/filters/module_policy_manager.h"

inline constexpr CLASS_TABLE_ENTRY FiltersClassRows[] = {
    {CLID_ModulePolicyManager, CreateModulePolicyManager},
    {CLID_MessageFilter, CreateMessageFilter},
};
static_assert(IsClassTableInCatalogueOrder(FiltersClassRows));
