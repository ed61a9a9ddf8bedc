#pragma once
// The class-table rows of the users and logons classes, in catalogue order.

#include "core/class_table.h"
#include "visibility/users/logon_file_watcher.h"
#include "visibility/users/logon_record_monitor.h"
#include "visibility/users/user_group_visibility_actor.h"
#include "visibility/users/user_identity_actor.h"
#include "visibility/users/user_info.h"

inline constexpr CLASS_TABLE_ENTRY UsersClassRows[] = {
    {CLID_LogonRecordMonitor, CreateInitialized<LogonRecordMonitor>},
    {CLID_LogonFileWatcher, CreateSingleton<LogonFileWatcher, CLID_LogonFileWatcher>},
    {CLID_UserIdentityActor, CreateInitialized<UserIdentityActor>},
    {CLID_UserInfoResolver, CreateSingleton<UserInfoResolver, CLID_UserInfoResolver>},
    {CLID_UserGroupVisibilityActor, CreateInitialized<UserGroupVisibilityActor>},
};
static_assert(IsClassTableInCatalogueOrder(UsersClassRows));
