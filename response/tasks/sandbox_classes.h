#pragma once
// The class-table rows of the sandbox classes, in catalogue order.

#include "core/class_table.h"
#include "response/tasks/sandbox_provider.h"

inline constexpr CLASS_TABLE_ENTRY SandboxClassRows[] = {
    {CLID_SandboxProvider, CreateSingleton<SandboxProvider, CLID_SandboxProvider>},
};
static_assert(IsClassTableInCatalogueOrder(SandboxClassRows));
