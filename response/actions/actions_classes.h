#pragma once
// The class-table rows of the response actions, in catalogue order.

#include "core/class_table.h"
#include "response/actions/kill_process_actor.h"
#include "response/actions/recovery_action_actor.h"

inline constexpr CLASS_TABLE_ENTRY ActionsClassRows[] = {
    {CLID_KillProcessActor, CreateKillProcessActor},
    {CLID_RecoveryActionActor, CreateRecoveryActionActor},
};
static_assert(IsClassTableInCatalogueOrder(ActionsClassRows));
