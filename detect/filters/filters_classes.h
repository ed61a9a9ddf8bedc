#pragma once
// The class-table rows of the filters' classes, in catalogue order. The
// kernel-module build has no module policy manager.

#include "core/class_table.h"
#include "detect/filters/message_filter.h"
#include "detect/filters/module_policy_manager.h"

inline constexpr CLASS_TABLE_ENTRY FiltersClassRows[] = {
#ifndef QV_KERNEL_MODULE_BUILD
    {CLID_ModulePolicyManager, CreateModulePolicyManager},
#endif
    {CLID_MessageFilter, CreateMessageFilter},
};
static_assert(IsClassTableInCatalogueOrder(FiltersClassRows));
