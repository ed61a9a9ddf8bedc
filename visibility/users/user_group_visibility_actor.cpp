// The user and group visibility actor.

#define QV_TRACE_FACILITY 15

#include "visibility/users/user_group_visibility_actor.h"

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/os_release.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kTypeTags = EVENT_CURRENT_SYSTEM_TAGS & 0xFFFF;
constexpr ULONG kTypeCriticalFile = EVENT_CRITICAL_FILE_MODIFIED & 0xFFFF;
constexpr ULONG64 kEnableTag = USER_GROUP_VISIBILITY_TAG;

bool IsWatchedPath(PCUNICODE_STRING path)
{
    static constexpr WCHAR kPasswd[] = u"/etc/passwd";
    static constexpr WCHAR kGroup[] = u"/etc/group";
    for (const auto &name : {std::u16string_view(kPasswd), std::u16string_view(kGroup)}) {
        if (path->Length == name.size() * sizeof(WCHAR) &&
            std::u16string_view(path->Buffer, path->Length / sizeof(WCHAR)) == name) {
            return true;
        }
    }
    return false;
}

} // namespace

UserGroupVisibilityActor::UserGroupVisibilityActor(ComponentContext *context) : Actor(context) {}

UserGroupVisibilityActor::~UserGroupVisibilityActor()
{
    Reset();
    ReleaseInterface(m_Thrower);
    m_Lock.Destroy();
}

NTSTATUS UserGroupVisibilityActor::CommonInitialize()
{
    NTSTATUS status = m_Reader.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
    }
    return status;
}

NTSTATUS UserGroupVisibilityActor::Initialize()
{
    if (IsHostContainerOptimizedOs()) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Access to /etc/nsswitch.conf is blocked on this platform - user group visibility won't work");
        m_Disabled = true;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = m_Reader.Initialize();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_ThrowEvent, IID_IThrowEvent,
                                                reinterpret_cast<void **>(&m_Thrower));
    if (!NT_SUCCESS(status) || m_Thrower == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IThrowEvent instance: %!STATUS!", status);
        return status;
    }
    status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize lock: %!STATUS!", status);
    }
    return status;
}

NTSTATUS UserGroupVisibilityActor::InitializeForTest(IThrowEvent *thrower, const char *passwd, const char *group)
{
    if (IsHostContainerOptimizedOs()) {
        m_Disabled = true;
        return STATUS_SUCCESS;
    }
    thrower->AddRef();
    m_Thrower = thrower;
    m_Reader.SetPathsForTest(passwd, group);
    return CommonInitialize();
}

void UserGroupVisibilityActor::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (m_Disabled) {
        return;
    }
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type == kTypeTags) {
        const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(FIELD_TAGS));
        if (field == nullptr || *field == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not retrieve tag collection from tags event.");
            return;
        }
        OnTagsEvent(*field);
    } else if (type == kTypeCriticalFile) {
        const auto *path = static_cast<PCUNICODE_STRING>(event->GetFieldData(FIELD_CONFIGURATION_NAME));
        if (path != nullptr) {
            OnCriticalFile(path);
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received unwanted event: %d", static_cast<int>(event->GetEventId()));
    }
}

void UserGroupVisibilityActor::OnTagsEvent(ITagCollection *tags)
{
    if (m_Disabled) {
        return;
    }
    if (tags->ContainsTag(&kEnableTag)) {
        m_Lock.Acquire();
        const NTSTATUS status = EnableUserGroupVisibility();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enable user group visibility: %!STATUS!", status);
        }
        m_Lock.Release();
        return;
    }
    m_Cancel.exchange(true);
    m_Lock.Acquire();
    m_Cancel.exchange(false);
    if (m_Enabled.exchange(false)) {
        Reset();
    }
    m_Lock.Release();
}

void UserGroupVisibilityActor::OnCriticalFile(PCUNICODE_STRING path)
{
    if (!m_Disabled && IsWatchedPath(path)) {
        RefreshUserGroupData();
    }
}

NTSTATUS UserGroupVisibilityActor::EnableUserGroupVisibility()
{
    if (m_Enabled.load()) {
        return STATUS_SUCCESS;
    }
    Reset();
    UserGroupSnapshot fresh;
    AccountFilesCheck check;
    const NTSTATUS status = m_Reader.ReadUserAndGroupData(m_Passwd, m_Group, &fresh, &check);
    if (!NT_SUCCESS(status) || status == STATUS_ALREADY_COMPLETE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read User & Group data: %!STATUS!", status);
        m_Enabled.store(true);
        return STATUS_SUCCESS;
    }
    m_Current.Swap(fresh);
    m_UsersValid = true;
    m_GroupsValid = true;
    m_Passwd.Take(&check.Passwd);
    m_Group.Take(&check.Group);
    m_Enabled.store(true);
    return status;
}

void UserGroupVisibilityActor::RefreshUserGroupData()
{
    if (!m_Enabled.load() || m_PendingRefresh.exchange(true)) {
        return;
    }
    m_Lock.Acquire();
    m_PendingRefresh.exchange(false);
    if (!m_Enabled.load()) {
        m_Lock.Release();
        return;
    }
    m_Refreshes.fetch_add(1);
    if (m_RefreshHook != nullptr) {
        m_RefreshHook(m_RefreshHookContext);
    }
    UserGroupSnapshot fresh;
    AccountFilesCheck check;
    NTSTATUS status = m_Reader.ReadUserAndGroupData(m_Passwd, m_Group, &fresh, &check);
    if (!NT_SUCCESS(status) || status == STATUS_ALREADY_COMPLETE) {
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to ingest user and/or group information: %!STATUS!", status);
        }
        m_Lock.Release();
        return;
    }
    if (!m_UsersValid && !m_GroupsValid) {
        m_Current.Swap(fresh);
        m_UsersValid = true;
        m_GroupsValid = true;
        if (check.PasswdChanged) {
            m_Passwd.Take(&check.Passwd);
        }
        if (check.GroupChanged) {
            m_Group.Take(&check.Group);
        }
        m_Lock.Release();
        return;
    }
    if (m_UsersValid != m_GroupsValid) {
        Reset();
        m_Lock.Release();
        return;
    }
    if (m_Cancel.load()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Canceling user and group refresh %!STATUS!", status);
        m_Lock.Release();
        return;
    }
    UserGroupChanges changes;
    if (check.PasswdChanged) {
        status = changes.GetNewUsers(m_Current, fresh);
        if (NT_SUCCESS(status)) {
            status = changes.GetDeletedUsers(m_Current, fresh);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process user delete %!STATUS!", status);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process user add %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status) && check.GroupChanged) {
        status = changes.GetNewGroups(m_Current, fresh);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process group add: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = changes.GetDeletedGroups(m_Current, fresh))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process group delete: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = changes.GetUserAddedToGroup(m_Current, fresh))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetUserAddedToGroup failed: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = changes.GetUserRemovedFromGroup(m_Current, fresh))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetUserRemovedFromGroup failed: %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        m_Lock.Release();
        return;
    }
    m_Current.Swap(fresh);
    // A file whose time moved but whose digest stayed keeps its old time, so
    // it is hashed again next time.
    if (check.PasswdChanged) {
        m_Passwd.Take(&check.Passwd);
    }
    if (check.GroupChanged) {
        m_Group.Take(&check.Group);
    }
    m_Lock.Release();
    changes.ThrowAll(m_Thrower);
}

void UserGroupVisibilityActor::Reset()
{
    m_Current.Clear();
    m_UsersValid = false;
    m_GroupsValid = false;
    m_PendingRefresh.exchange(false);
    m_Passwd.Reset();
    m_Group.Reset();
}
