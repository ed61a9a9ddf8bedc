// Reading the user and group snapshot and the account files' change check.

#define QV_TRACE_FACILITY 15

#include "visibility/users/user_snapshot.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace {

constexpr const char *kPasswdPath = "/etc/passwd";
constexpr const char *kGroupPath = "/etc/group";
constexpr ULONG kSha256 = 3;
constexpr ULONG kSizedBufferTag = 34;

NTSTATUS MakeString(const char *text, ReferencedAnsiString **out)
{
    const size_t length = text != nullptr ? strlen(text) : 0;
    if (length >= 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    ANSI_STRING view{static_cast<USHORT>(length), static_cast<USHORT>(length),
                     const_cast<char *>(text != nullptr ? text : "")};
    return ReferencedAnsiString::CreateVariant(&view, NonPagedPool, QV_TAG_USER_SNAPSHOT, out);
}

// A scratch buffer for the reentrant calls that grows on ERANGE.
class EntryBuffer {
public:
    explicit EntryBuffer(long advised, ULONG minimum)
    {
        m_Size = advised > 0 && static_cast<unsigned long>(advised) > minimum ? static_cast<ULONG>(advised) : minimum;
        if (m_Size > USER_SNAPSHOT_BUFFER_LIMIT) {
            m_Size = USER_SNAPSHOT_BUFFER_LIMIT;
        }
        m_Bytes = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, m_Size, QV_TAG_USER_SNAPSHOT));
    }
    ~EntryBuffer() { ExFreePoolWithTag(m_Bytes, QV_TAG_USER_SNAPSHOT); }
    EntryBuffer(const EntryBuffer &) = delete;
    EntryBuffer &operator=(const EntryBuffer &) = delete;

    char *Bytes() const { return m_Bytes; }
    ULONG Size() const { return m_Size; }
    // Doubles the buffer; false at the limit or without memory.
    bool Grow()
    {
        if (m_Size >= USER_SNAPSHOT_BUFFER_LIMIT) {
            return false;
        }
        const ULONG size = m_Size * 2 > USER_SNAPSHOT_BUFFER_LIMIT ? USER_SNAPSHOT_BUFFER_LIMIT : m_Size * 2;
        char *bytes = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_USER_SNAPSHOT));
        if (bytes == nullptr) {
            return false;
        }
        ExFreePoolWithTag(m_Bytes, QV_TAG_USER_SNAPSHOT);
        m_Bytes = bytes;
        m_Size = size;
        return true;
    }

private:
    char *m_Bytes = nullptr;
    ULONG m_Size = 0;
};

ULONG64 ChangeTimeOf(const struct stat &info)
{
    return (static_cast<ULONG64>(info.st_ctim.tv_sec) * 1000000000ull + static_cast<ULONG64>(info.st_ctim.tv_nsec)) /
               100 +
           116444736000000000ull;
}

} // namespace

void SnapshotRecord::Release()
{
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        this->~SnapshotRecord();
        ExFreePoolWithTag(this, QV_TAG_USER_SNAPSHOT);
    }
}

UserEntry::UserEntry(ReferencedAnsiString *loginName, ULONG uid, ULONG gid, ReferencedAnsiString *homeDir,
                     ReferencedAnsiString *loginShell)
    : LoginName(loginName), Uid(uid), Gid(gid), HomeDir(homeDir), LoginShell(loginShell)
{
    ReferencedAnsiString::AddRef(LoginName);
    ReferencedAnsiString::AddRef(HomeDir);
    ReferencedAnsiString::AddRef(LoginShell);
}

UserEntry::~UserEntry()
{
    ReferencedAnsiString::Release(LoginName);
    ReferencedAnsiString::Release(HomeDir);
    ReferencedAnsiString::Release(LoginShell);
}

GroupEntry::GroupEntry(ReferencedAnsiString *groupName, ULONG gid) : GroupName(groupName), Gid(gid)
{
    ReferencedAnsiString::AddRef(GroupName);
}

GroupEntry::~GroupEntry() { ReferencedAnsiString::Release(GroupName); }

GroupNameContainer::GroupNameContainer(ReferencedAnsiString *userName, ULONG uid) : UserName(userName), Uid(uid)
{
    ReferencedAnsiString::AddRef(UserName);
}

GroupNameContainer::~GroupNameContainer()
{
    Groups.Clear();
    ReferencedAnsiString::Release(UserName);
}

void AccountFileState::Reset()
{
    ExFreePoolWithTag(Digest, kSizedBufferTag);
    Digest = nullptr;
    ChangeTime = 0;
}

void AccountFileState::Take(AccountFileState *other)
{
    Reset();
    ChangeTime = other->ChangeTime;
    Digest = other->Digest;
    other->Digest = nullptr;
    other->ChangeTime = 0;
}

UserGroupReader::UserGroupReader(const std::atomic<bool> *cancel)
    : m_Cancel(cancel), m_PasswdPath(kPasswdPath), m_GroupPath(kGroupPath)
{
}

NTSTATUS UserGroupReader::Initialize()
{
    m_Hasher.Initialize();
    const NTSTATUS status = m_Hasher.AddAlgorithm(kSha256);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddHashAlgorithm SHA256 failed: %!STATUS!", status);
    }
    return status;
}

void UserGroupReader::SetPathsForTest(const char *passwd, const char *group)
{
    m_PasswdPath = passwd != nullptr ? passwd : kPasswdPath;
    m_GroupPath = group != nullptr ? group : kGroupPath;
}

NTSTATUS UserGroupReader::CalculateFileHash(const char *path, PSIZED_BUFFER *digest)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat %s: %d", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    int fd = -1;
    NTSTATUS status = QvOpenFileAnsi(path, 1, 0, &fd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %!STATUS!", path, status);
        return status;
    }
    status = m_Hasher.HashFd(fd, static_cast<ULONG64>(info.st_size), PLAIN_HASH_TYPE_CONTENT, digest);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CalculateFileHash failed: %!STATUS!", status);
    }
    QvCloseFile(fd);
    return status;
}

NTSTATUS UserGroupReader::CheckFileStatus(const char *path, const AccountFileState &stored, bool *changed,
                                          AccountFileState *fresh)
{
    *changed = false;
    struct stat info {};
    if (stat(path, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "stat failed for %s: %d", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 changeTime = ChangeTimeOf(info);
    if (changeTime == stored.ChangeTime) {
        return STATUS_SUCCESS;
    }
    PSIZED_BUFFER digest = nullptr;
    if (!NT_SUCCESS(CalculateFileHash(path, &digest)) || digest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute hash for %s: %!STATUS!", path, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    fresh->Reset();
    fresh->ChangeTime = changeTime;
    fresh->Digest = digest;
    *changed = stored.Digest == nullptr || digest->Size < stored.Digest->Size ||
               std::memcmp(digest->Data, stored.Digest->Data, stored.Digest->Size) != 0;
    return STATUS_SUCCESS;
}

NTSTATUS UserGroupReader::IsRefreshRequired(const AccountFileState &passwd, const AccountFileState &group,
                                            AccountFilesCheck *check)
{
    NTSTATUS status = CheckFileStatus(m_PasswdPath, passwd, &check->PasswdChanged, &check->Passwd);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check status of '/etc/passwd': %!STATUS!", status);
        return status;
    }
    status = CheckFileStatus(m_GroupPath, group, &check->GroupChanged, &check->Group);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check status of /etc/group: %!STATUS!", status);
        return status;
    }
    check->AnyChanged = check->PasswdChanged || check->GroupChanged;
    return STATUS_SUCCESS;
}

NTSTATUS UserGroupReader::GetPrimaryGroupName(ULONG gid, ReferencedAnsiString **name)
{
    EntryBuffer buffer(sysconf(_SC_GETGR_R_SIZE_MAX), 4096);
    if (buffer.Bytes() == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer to retrieve group name");
        return STATUS_UNSUCCESSFUL;
    }
    struct group entry {};
    struct group *result = nullptr;
    int code;
    while ((code = getgrgid_r(gid, &entry, buffer.Bytes(), buffer.Size(), &result)) == ERANGE && buffer.Grow()) {
    }
    char decimal[16];
    const char *text = nullptr;
    if (result != nullptr) {
        text = entry.gr_name;
    } else {
        if (code != 0 && code != ENOENT) {
            QV_TRACE(TRACE_LEVEL_WARNING, "getgrgid_r failed for %u. Err %d", gid, code);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Group name not found for gid %u", gid);
        }
        if (snprintf(decimal, sizeof(decimal), "%u", gid) < 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write Gid to buffer");
            return STATUS_UNSUCCESSFUL;
        }
        text = decimal;
    }
    ReferencedAnsiString *made = nullptr;
    const NTSTATUS status = MakeString(text, &made);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for groupname: %!STATUS!", status);
        return status;
    }
    if (*name != nullptr) {
        ReferencedAnsiString::Release(*name);
    }
    *name = made;
    return STATUS_SUCCESS;
}

NTSTATUS UserGroupReader::PopulateUserData(UserSet *users, UserGroupMap *map)
{
    map->Clear();
    users->Clear();
    EntryBuffer buffer(sysconf(_SC_GETPW_R_SIZE_MAX), 4096);
    if (buffer.Bytes() == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer to retrieve user entry");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    setpwent();
    for (ULONG read = 0; read < m_EntryLimit; ++read) {
        if (Cancelled()) {
            status = STATUS_CANCELLED;
            break;
        }
        struct passwd entry {};
        struct passwd *result = nullptr;
        const int code = getpwent_r(&entry, buffer.Bytes(), buffer.Size(), &result);
        if (code == ERANGE) {
            // The same entry is returned again with the larger buffer.
            if (buffer.Grow()) {
                --read;
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "getpwent_r failed with ERANGE");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (code != 0 || result == nullptr) {
            break;
        }
        ReferencedAnsiString *name = nullptr;
        ReferencedAnsiString *home = nullptr;
        ReferencedAnsiString *shell = nullptr;
        status = MakeString(entry.pw_name, &name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for LoginName: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = MakeString(entry.pw_dir, &home))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for HomeDir: %!STATUS!", status);
        } else if (!NT_SUCCESS(status = MakeString(entry.pw_shell, &shell))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for LoginShell: %!STATUS!", status);
        }
        UserEntry *user =
            NT_SUCCESS(status) ? MakeSnapshotRecord<UserEntry>(name, entry.pw_uid, entry.pw_gid, home, shell) : nullptr;
        for (ReferencedAnsiString *text : {name, home, shell}) {
            if (text != nullptr) {
                ReferencedAnsiString::Release(text);
            }
        }
        if (user == nullptr) {
            if (NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "MakeIntrusivePtr failed for UserEntry");
            }
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = users->Insert(user);
        user->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add user %s to UserSet: %!STATUS!", entry.pw_name, status);
            break;
        }
    }
    endpwent();

    for (ULONG index = 0; NT_SUCCESS(status) && index < users->Count(); ++index) {
        const UserEntry *user = users->At(index);
        ReferencedAnsiString *primary = nullptr;
        status = GetPrimaryGroupName(user->Gid, &primary);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get group name for primary group %d for user %s",
                     static_cast<int>(user->Gid), user->Name()->Buffer);
            break;
        }
        GroupNameContainer *container = MakeSnapshotRecord<GroupNameContainer>(user->LoginName, user->Uid);
        if (container == nullptr) {
            ReferencedAnsiString::Release(primary);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate GroupNameContainer");
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = container->Groups.Insert(primary);
        ReferencedAnsiString::Release(primary);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add primary group to GroupNameSet: %!STATUS!", status);
            container->Release();
            break;
        }
        status = map->Insert(container);
        container->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add GroupContainer for %s to the Map: %!STATUS!",
                     user->Name()->Buffer, status);
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        map->Clear();
        users->Clear();
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UserGroupReader::AddGroupMembers(ReferencedAnsiString *groupName, char **members, UserGroupMap *map)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (char **member = members; member != nullptr && *member != nullptr; ++member) {
        const size_t length = strlen(*member);
        if (length >= 0xFFFF) {
            status = STATUS_INVALID_PARAMETER;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to make user ReferencedPtr: %!STATUS!", status);
            return status;
        }
        const ANSI_STRING name{static_cast<USHORT>(length), static_cast<USHORT>(length), *member};
        GroupNameContainer *container = map->Find(&name);
        if (container == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find user %s in the Map", *member);
            continue;
        }
        status = container->Groups.Insert(groupName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to associated Group %s for User %s: %!STATUS!",
                     ReferencedAnsiString::GetString(groupName)->Buffer, *member, status);
            return status;
        }
    }
    return status;
}

NTSTATUS UserGroupReader::PopulateGroupData(GroupSet *groups, UserGroupMap *map)
{
    groups->Clear();
    EntryBuffer buffer(sysconf(_SC_GETGR_R_SIZE_MAX), 8192);
    if (buffer.Bytes() == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer to retrieve group entry");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    setgrent();
    for (ULONG read = 0; read < m_EntryLimit; ++read) {
        if (Cancelled()) {
            status = STATUS_CANCELLED;
            break;
        }
        struct group entry {};
        struct group *result = nullptr;
        const int code = getgrent_r(&entry, buffer.Bytes(), buffer.Size(), &result);
        if (code == ERANGE) {
            if (buffer.Grow()) {
                --read;
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "getgrent_r failed with ERANGE");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (code != 0 || result == nullptr) {
            break;
        }
        ReferencedAnsiString *name = nullptr;
        status = MakeString(entry.gr_name, &name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeReferencedPtr failed for GroupName: %!STATUS!", status);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        GroupEntry *group = MakeSnapshotRecord<GroupEntry>(name, entry.gr_gid);
        if (group == nullptr) {
            ReferencedAnsiString::Release(name);
            QV_TRACE(TRACE_LEVEL_ERROR, "MakeIntrusivePtr failed for GroupEntry");
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = groups->Insert(group);
        group->Release();
        if (!NT_SUCCESS(status)) {
            ReferencedAnsiString::Release(name);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add group %s to GroupSet: %!STATUS!", entry.gr_name, status);
            break;
        }
        status = AddGroupMembers(name, entry.gr_mem, map);
        ReferencedAnsiString::Release(name);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add group members for Group %s: %!STATUS!", entry.gr_name, status);
            break;
        }
    }
    endgrent();
    if (!NT_SUCCESS(status)) {
        groups->Clear();
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS UserGroupReader::ReadUserAndGroupData(const AccountFileState &passwd, const AccountFileState &group,
                                               UserGroupSnapshot *snapshot, AccountFilesCheck *check)
{
    NTSTATUS status = IsRefreshRequired(passwd, group, check);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IsRefreshRequired failed: %!STATUS!", status);
        return status;
    }
    if (!check->AnyChanged) {
        return STATUS_ALREADY_COMPLETE;
    }
    status = PopulateUserData(&snapshot->Users, &snapshot->Memberships);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate user data: %!STATUS!", status);
        snapshot->Clear();
        return status;
    }
    status = PopulateGroupData(&snapshot->Groups, &snapshot->Memberships);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate group data: %!STATUS!", status);
        snapshot->Clear();
        return status;
    }
    return STATUS_SUCCESS;
}
