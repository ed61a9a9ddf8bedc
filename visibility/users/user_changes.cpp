// Snapshot differences and the account and group events.

#define QV_TRACE_FACILITY 15

#include "visibility/users/user_changes.h"

#include <cstring>
#include <ctime>

#include "core/config/event_ids.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr const char *kAdminGroups[] = {"admin", "root", "sudo", "wheel"};
constexpr const char *kNoLoginShells[] = {"nologin", "false", "sync"};

ULONG64 RealTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return QvUnixTimeToSystemTime(now.tv_sec, now.tv_nsec);
}

// Elements of a whose names b lacks, in a's (ascending) order.
template <typename Traits, typename Sink>
NTSTATUS Difference(const SortedNameArray<Traits> &a, const SortedNameArray<Traits> &b, Sink sink)
{
    for (ULONG index = 0; index < a.Count(); ++index) {
        typename Traits::Element *element = a.At(index);
        if (b.Find(Traits::Name(element)) == nullptr) {
            const NTSTATUS status = sink(element);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

class UnicodeField {
public:
    UnicodeField() = default;
    ~UnicodeField() { RtlFreeUnicodeString(&m_String); }
    UnicodeField(const UnicodeField &) = delete;
    UnicodeField &operator=(const UnicodeField &) = delete;
    PUNICODE_STRING Get() { return &m_String; }

private:
    UNICODE_STRING m_String{};
};

NTSTATUS Widen(PCANSI_STRING text, UnicodeField *out, const char *failure)
{
    const NTSTATUS status = RtlAnsiStringToUnicodeString(out->Get(), text, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
    }
    return status;
}

bool Equals(PCANSI_STRING text, const char *name)
{
    const size_t length = strlen(name);
    return text->Length == length && std::memcmp(text->Buffer, name, length) == 0;
}

} // namespace

bool IsAdminGroupSet(const GroupNameSet &groups)
{
    for (ULONG index = 0; index < groups.Count(); ++index) {
        PCANSI_STRING name = ReferencedAnsiString::GetString(groups.At(index));
        for (const char *admin : kAdminGroups) {
            if (Equals(name, admin)) {
                return true;
            }
        }
    }
    return false;
}

bool IsLoginAllowed(PCANSI_STRING shell)
{
    USHORT start = shell->Length;
    while (start > 0 && shell->Buffer[start - 1] != '/') {
        --start;
    }
    const ANSI_STRING last{static_cast<USHORT>(shell->Length - start), static_cast<USHORT>(shell->Length - start),
                           shell->Buffer + start};
    for (const char *name : kNoLoginShells) {
        if (Equals(&last, name)) {
            return false;
        }
    }
    return true;
}

NTSTATUS JoinGroupNames(const GroupNameSet &groups, PUNICODE_STRING joined)
{
    *joined = UNICODE_STRING{};
    size_t total = 1;
    for (ULONG index = 0; index < groups.Count(); ++index) {
        total += ReferencedAnsiString::GetString(groups.At(index))->Length + 1u;
    }
    if (total > 0xFFFE) {
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *text = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, total, QV_TAG_USER_SNAPSHOT));
    if (text == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate memory for ansi string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t length = 0;
    for (ULONG index = 0; index < groups.Count(); ++index) {
        PCANSI_STRING name = ReferencedAnsiString::GetString(groups.At(index));
        if (index != 0) {
            text[length++] = '|';
        }
        std::memcpy(text + length, name->Buffer, name->Length);
        length += name->Length;
    }
    text[length] = '\0';
    const ANSI_STRING view{static_cast<USHORT>(length), static_cast<USHORT>(length + 1), text};
    const NTSTATUS status = RtlAnsiStringToUnicodeString(joined, &view, TRUE);
    ExFreePoolWithTag(text, QV_TAG_USER_SNAPSHOT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert ansi string to unicode: %!STATUS!", status);
    }
    return status;
}

void UserGroupChanges::ClearUsers(std::vector<UserChange> *list)
{
    for (const UserChange &change : *list) {
        change.User->Release();
        if (change.Groups != nullptr) {
            change.Groups->Release();
        }
    }
    list->clear();
}

void UserGroupChanges::ClearGroups(std::vector<GroupEntry *> *list)
{
    for (GroupEntry *group : *list) {
        group->Release();
    }
    list->clear();
}

void UserGroupChanges::ClearMemberships(std::vector<MembershipChange> *list)
{
    for (const MembershipChange &change : *list) {
        ReferencedAnsiString::Release(change.UserName);
        change.Groups->~GroupNameSet();
        ExFreePoolWithTag(change.Groups, QV_TAG_USER_SNAPSHOT);
    }
    list->clear();
}

void UserGroupChanges::Clear()
{
    ClearUsers(&m_AddedUsers);
    ClearUsers(&m_DeletedUsers);
    ClearGroups(&m_CreatedGroups);
    ClearGroups(&m_DeletedGroups);
    ClearMemberships(&m_Gained);
    ClearMemberships(&m_Lost);
}

NTSTATUS UserGroupChanges::UserDifference(const UserGroupSnapshot &from, const UserGroupSnapshot &other,
                                          std::vector<UserChange> *out)
{
    ClearUsers(out);
    const NTSTATUS status = Difference(from.Users, other.Users, [&](UserEntry *user) {
        GroupNameContainer *groups = from.Memberships.Find(user->Name());
        if (groups == nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "No entry found in map for user %s", user->Name()->Buffer);
        } else {
            groups->AddRef();
        }
        user->AddRef();
        out->push_back({user, groups});
        return STATUS_SUCCESS;
    });
    if (!NT_SUCCESS(status)) {
        ClearUsers(out);
    }
    return status;
}

NTSTATUS UserGroupChanges::GetNewUsers(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh)
{
    const NTSTATUS status = UserDifference(fresh, current, &m_AddedUsers);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify new users %!STATUS!", status);
    }
    return status;
}

NTSTATUS UserGroupChanges::GetDeletedUsers(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh)
{
    return UserDifference(current, fresh, &m_DeletedUsers);
}

NTSTATUS UserGroupChanges::GetNewGroups(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh)
{
    ClearGroups(&m_CreatedGroups);
    return Difference(fresh.Groups, current.Groups, [&](GroupEntry *group) {
        group->AddRef();
        m_CreatedGroups.push_back(group);
        return STATUS_SUCCESS;
    });
}

NTSTATUS UserGroupChanges::GetDeletedGroups(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh)
{
    ClearGroups(&m_DeletedGroups);
    return Difference(current.Groups, fresh.Groups, [&](GroupEntry *group) {
        group->AddRef();
        m_DeletedGroups.push_back(group);
        return STATUS_SUCCESS;
    });
}

NTSTATUS UserGroupChanges::MembershipDifference(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh,
                                                bool gained, std::vector<MembershipChange> *out)
{
    ClearMemberships(out);
    for (ULONG index = 0; index < current.Memberships.Count(); ++index) {
        GroupNameContainer *old = current.Memberships.At(index);
        const GroupNameContainer *now = fresh.Memberships.Find(old->Name());
        if (now == nullptr) {
            continue; // deleted: reported as such
        }
        void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(GroupNameSet), QV_TAG_USER_SNAPSHOT);
        if (block == nullptr) {
            ClearMemberships(out);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto *groups = new (block) GroupNameSet();
        const GroupNameSet &from = gained ? now->Groups : old->Groups;
        const GroupNameSet &other = gained ? old->Groups : now->Groups;
        const NTSTATUS status =
            Difference(from, other, [&](ReferencedAnsiString *name) { return groups->Insert(name); });
        if (!NT_SUCCESS(status) || groups->Count() == 0) {
            groups->~GroupNameSet();
            ExFreePoolWithTag(block, QV_TAG_USER_SNAPSHOT);
            if (!NT_SUCCESS(status)) {
                if (gained) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to identify new groups for the user %s: %!STATUS!",
                             old->Name()->Buffer, status);
                }
                ClearMemberships(out);
                return status;
            }
            continue;
        }
        ReferencedAnsiString::AddRef(old->UserName);
        out->push_back({old->UserName, old->Uid, groups});
    }
    return STATUS_SUCCESS;
}

NTSTATUS UserGroupChanges::GetUserAddedToGroup(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh)
{
    return MembershipDifference(current, fresh, true, &m_Gained);
}

NTSTATUS UserGroupChanges::GetUserRemovedFromGroup(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh)
{
    return MembershipDifference(current, fresh, false, &m_Lost);
}

NTSTATUS ThrowUserAccountCreatedDeletedEvent(IThrowEvent *thrower, ULONG eventId, const UserChange &change)
{
    const ULONG64 timestamp = RealTimeNow();
    UnicodeField name;
    UnicodeField home;
    UnicodeField shell;
    UNICODE_STRING groups{};
    NTSTATUS status =
        Widen(change.User->Name(), &name, "failed to convert user name from ansi string to UTF16: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Widen(ReferencedAnsiString::GetString(change.User->HomeDir), &home,
                   "failed to convert home dir from ansi string to UTF16: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GroupNameSet empty;
    const GroupNameSet &set = change.Groups != nullptr ? change.Groups->Groups : empty;
    status = JoinGroupNames(set, &groups);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get delimited group names: %!STATUS!", status);
        return status;
    }
    status = Widen(ReferencedAnsiString::GetString(change.User->LoginShell), &shell,
                   "failed to convert login shell from ansi string to UTF16: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&groups);
        return status;
    }
    const UCHAR loginAllowed = IsLoginAllowed(ReferencedAnsiString::GetString(change.User->LoginShell)) ? 1 : 0;
    const UCHAR admin = IsAdminGroupSet(set) ? 1 : 0;
    const ULONG uid = change.User->Uid;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &timestamp},    {FIELD_USER_NAME, name.Get()},    {FIELD_USER_ID, &uid},
        {FIELD_HOME_DIRECTORY, home.Get()},        {FIELD_USER_IS_ADMIN, &admin},    {FIELD_GROUP_NAMES, &groups},
        {FIELD_USER_LOGIN_ALLOWED, &loginAllowed}, {FIELD_LOGIN_SHELL, shell.Get()},
    };
    const THROW_EVENT_FIELD_LIST list{fields, sizeof(fields) / sizeof(fields[0])};
    status = thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&groups);
    return status;
}

NTSTATUS ThrowUserGroupCreatedDeletedEvent(IThrowEvent *thrower, ULONG eventId, const GroupEntry *group)
{
    const ULONG64 timestamp = RealTimeNow();
    UnicodeField name;
    NTSTATUS status = Widen(group->Name(), &name, "Failed to convert group name from ansi string to UTF16: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG gid = group->Gid;
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_TIME_STAMP, &timestamp}, {FIELD_GROUP_NAME, name.Get()}, {FIELD_GROUP_ID, &gid}};
    const THROW_EVENT_FIELD_LIST list{fields, 3};
    status = thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ThrowUserAccountAddedToGroupEvent(IThrowEvent *thrower, ULONG eventId, const MembershipChange &change)
{
    const ULONG64 timestamp = RealTimeNow();
    UnicodeField name;
    NTSTATUS status = Widen(ReferencedAnsiString::GetString(change.UserName), &name,
                            "Failed to convert user name from ansi string to UTF16: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING groups{};
    status = JoinGroupNames(*change.Groups, &groups);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get delimited group names: %!STATUS!", status);
        return status;
    }
    const ULONG uid = change.Uid;
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                        {FIELD_USER_NAME, name.Get()},
                                        {FIELD_USER_ID, &uid},
                                        {FIELD_GROUP_NAMES, &groups}};
    const THROW_EVENT_FIELD_LIST list{fields, 4};
    status = thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, &list);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate failed: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&groups);
    return status;
}

ULONG UserGroupChanges::ThrowAll(IThrowEvent *thrower) const
{
    ULONG thrown = 0;
    const auto count = [&](NTSTATUS status, const char *failure) {
        if (NT_SUCCESS(status)) {
            ++thrown;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
        }
    };
    for (const UserChange &change : m_AddedUsers) {
        count(ThrowUserAccountCreatedDeletedEvent(thrower, EVENT_USER_ACCOUNT_CREATED_EVENT, change),
              "ThrowUserAccountCreatedDeletedEvent failed: %!STATUS!");
    }
    for (const UserChange &change : m_DeletedUsers) {
        count(ThrowUserAccountCreatedDeletedEvent(thrower, EVENT_USER_ACCOUNT_DELETED_EVENT, change),
              "ThrowUserAccountCreatedDeletedEvent failed: %!STATUS!");
    }
    for (const GroupEntry *group : m_CreatedGroups) {
        count(ThrowUserGroupCreatedDeletedEvent(thrower, EVENT_USER_GROUP_CREATED_EVENT, group),
              "ThrowUserGroupCreatedDeletedEvent failed: %!STATUS!");
    }
    for (const GroupEntry *group : m_DeletedGroups) {
        count(ThrowUserGroupCreatedDeletedEvent(thrower, EVENT_USER_GROUP_DELETED_EVENT, group),
              "ThrowUserGroupCreatedDeletedEvent failed: %!STATUS!");
    }
    for (const MembershipChange &change : m_Gained) {
        count(ThrowUserAccountAddedToGroupEvent(thrower, EVENT_USER_ACCOUNT_ADDED_TO_GROUP_EVENT, change),
              "ThrowUserAccountAddedToGroupEvent failed: %!STATUS!");
    }
    for (const MembershipChange &change : m_Lost) {
        count(ThrowUserAccountAddedToGroupEvent(thrower, EVENT_USER_ACCOUNT_REMOVED_FROM_GROUP_EVENT, change),
              "ThrowUserAccountRemovedFromGroupEvent failed: %!STATUS!");
    }
    return thrown;
}
