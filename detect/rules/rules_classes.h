#pragma once
// The class-table rows of the rules virtual machine's components, in
// catalogue order.

#include "core/class_table.h"
#include "detect/rules/allowlisting_enhancer.h"

inline constexpr CLASS_TABLE_ENTRY RulesClassRows[] = {
    {CLID_AllowlistingEnhancer, CreateAllowlistingEnhancer},
};
static_assert(IsClassTableInCatalogueOrder(RulesClassRows));
