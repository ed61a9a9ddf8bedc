#pragma once
// The class-table rows of the script actors, in catalogue order.

#include "core/class_table.h"
#include "detect/scripts/script_content_actor.h"
#include "detect/scripts/script_scan_actor.h"

inline constexpr CLASS_TABLE_ENTRY ScriptsClassRows[] = {
    {CLID_ScriptScanActor, CreateSingleton<ScriptScanActor, CLID_ScriptScanActor>},
    {CLID_ScriptContentActor, CreateInitialized<ScriptContentActor>},
};
static_assert(IsClassTableInCatalogueOrder(ScriptsClassRows));
