#pragma once
// The class-table row of remote response.

#include "core/class_table.h"
#include "response/remote/remote_response_actor.h"

inline constexpr CLASS_TABLE_ENTRY RemoteClassRows[] = {
    {CLID_RemoteResponseActor, CreateRemoteResponseActor},
};
static_assert(IsClassTableInCatalogueOrder(RemoteClassRows));
