#pragma once
// The class-table row of the quarantine actor.

#include "core/class_table.h"
#include "response/quarantine/quarantine_actor.h"

inline constexpr CLASS_TABLE_ENTRY QuarantineClassRows[] = {
    {CLID_QuarantineActor, CreateQuarantineActor},
};
static_assert(IsClassTableInCatalogueOrder(QuarantineClassRows));
