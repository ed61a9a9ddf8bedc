#pragma once
// The differences between two user and group snapshots and the events that
// report them: accounts created and deleted, groups created and deleted, and
// users added to or removed from groups. The differences are computed under
// the visibility actor's lock; the events are thrown after it.

#include <vector>

#include "core/throw_event.h"
#include "visibility/users/user_snapshot.h"

// An account with its memberships (both referenced).
struct UserChange {
    UserEntry *User;
    GroupNameContainer *Groups;
};

// Groups one user gained or lost.
struct MembershipChange {
    ReferencedAnsiString *UserName;
    ULONG Uid; // from the current (old) snapshot
    GroupNameSet *Groups;
};

// The six lists of one refresh; each holds its own references.
class UserGroupChanges {
public:
    UserGroupChanges() = default;
    ~UserGroupChanges() { Clear(); }
    UserGroupChanges(const UserGroupChanges &) = delete;
    UserGroupChanges &operator=(const UserGroupChanges &) = delete;

    NTSTATUS GetNewUsers(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh);
    NTSTATUS GetDeletedUsers(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh);
    NTSTATUS GetNewGroups(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh);
    NTSTATUS GetDeletedGroups(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh);
    NTSTATUS GetUserAddedToGroup(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh);
    NTSTATUS GetUserRemovedFromGroup(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh);

    // Throws every event in the fixed order; a failed event is logged and
    // the rest still go. Returns how many were thrown.
    ULONG ThrowAll(IThrowEvent *thrower) const;
    void Clear();

    const std::vector<UserChange> &AddedUsers() const { return m_AddedUsers; }
    const std::vector<UserChange> &DeletedUsers() const { return m_DeletedUsers; }
    const std::vector<GroupEntry *> &CreatedGroups() const { return m_CreatedGroups; }
    const std::vector<GroupEntry *> &DeletedGroups() const { return m_DeletedGroups; }
    const std::vector<MembershipChange> &GainedGroups() const { return m_Gained; }
    const std::vector<MembershipChange> &LostGroups() const { return m_Lost; }

private:
    NTSTATUS UserDifference(const UserGroupSnapshot &from, const UserGroupSnapshot &other,
                            std::vector<UserChange> *out);
    NTSTATUS MembershipDifference(const UserGroupSnapshot &current, const UserGroupSnapshot &fresh, bool gained,
                                  std::vector<MembershipChange> *out);
    static void ClearUsers(std::vector<UserChange> *list);
    static void ClearGroups(std::vector<GroupEntry *> *list);
    static void ClearMemberships(std::vector<MembershipChange> *list);

    std::vector<UserChange> m_AddedUsers;
    std::vector<UserChange> m_DeletedUsers;
    std::vector<GroupEntry *> m_CreatedGroups;
    std::vector<GroupEntry *> m_DeletedGroups;
    std::vector<MembershipChange> m_Gained;
    std::vector<MembershipChange> m_Lost;
};

// Whether the set holds "admin", "root", "sudo" or "wheel" (exact case).
bool IsAdminGroupSet(const GroupNameSet &groups);
// False for a shell whose last path component is "nologin", "false" or
// "sync", whatever folder it lives in.
bool IsLoginAllowed(PCANSI_STRING shell);
// The names joined with "|" (no trailing separator) as a new UTF-16 string
// (free with RtlFreeUnicodeString).
NTSTATUS JoinGroupNames(const GroupNameSet &groups, PUNICODE_STRING joined);

NTSTATUS ThrowUserAccountCreatedDeletedEvent(IThrowEvent *thrower, ULONG eventId, const UserChange &change);
NTSTATUS ThrowUserGroupCreatedDeletedEvent(IThrowEvent *thrower, ULONG eventId, const GroupEntry *group);
NTSTATUS ThrowUserAccountAddedToGroupEvent(IThrowEvent *thrower, ULONG eventId, const MembershipChange &change);
