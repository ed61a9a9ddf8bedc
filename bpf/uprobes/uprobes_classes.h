#pragma once
// The class-table row of the uprobe manager.

#include "bpf/uprobes/uprobe_manager.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY UprobesClassRows[] = {
    {CLID_UprobeManagerActor, CreateInitialized<UprobeManagerActor>},
};
static_assert(IsClassTableInCatalogueOrder(UprobesClassRows));
