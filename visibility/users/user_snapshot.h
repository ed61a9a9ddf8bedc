#pragma once
// The user and group snapshot: complete sorted copies of the account and
// group databases and of each user's group memberships, read through the C
// library's enumeration so that every configured name service is seen, and
// the change check of "/etc/passwd" and "/etc/group" (status-change time,
// then SHA-256 of the content).

#include <atomic>

#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/referenced.h"
#include "runtime/files/plain_hash.h"
#include "runtime/text/strings.h"

inline constexpr ULONG QV_TAG_USER_SNAPSHOT = 1456;
inline constexpr ULONG USER_SNAPSHOT_ENTRY_LIMIT = 100000;
// Largest entry buffer the enumeration grows to when the C library asks for
// more room (ERANGE).
inline constexpr ULONG USER_SNAPSHOT_BUFFER_LIMIT = 1024 * 1024;

// A counted record of this component (count 1 at creation).
class SnapshotRecord {
public:
    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();

protected:
    SnapshotRecord() = default;
    virtual ~SnapshotRecord() = default;

private:
    std::atomic<LONG> m_RefCount{1};
};

// Allocates a record of the component's tag; null without memory.
template <typename T, typename... Args>
T *MakeSnapshotRecord(Args &&...args);

class UserEntry final : public SnapshotRecord {
public:
    // Takes its own references to the strings.
    UserEntry(ReferencedAnsiString *loginName, ULONG uid, ULONG gid, ReferencedAnsiString *homeDir,
              ReferencedAnsiString *loginShell);
    ~UserEntry() override;

    PCANSI_STRING Name() const { return ReferencedAnsiString::GetString(LoginName); }

    ReferencedAnsiString *LoginName;
    ULONG Uid;
    ULONG Gid;
    ReferencedAnsiString *HomeDir;
    ReferencedAnsiString *LoginShell;
};

class GroupEntry final : public SnapshotRecord {
public:
    GroupEntry(ReferencedAnsiString *groupName, ULONG gid);
    ~GroupEntry() override;

    PCANSI_STRING Name() const { return ReferencedAnsiString::GetString(GroupName); }

    ReferencedAnsiString *GroupName;
    ULONG Gid;
};

// A sorted array of counted elements without duplicate names. Lookup is the
// upper-bound binary search; an element is present when the one before that
// position has an equal name. Not locked.
template <typename Traits>
class SortedNameArray {
public:
    using Element = typename Traits::Element;

    SortedNameArray() = default;
    ~SortedNameArray() { Clear(); }
    SortedNameArray(const SortedNameArray &) = delete;
    SortedNameArray &operator=(const SortedNameArray &) = delete;

    // STATUS_SUCCESS, STATUS_OBJECT_NAME_EXISTS (present; nothing changes) or
    // STATUS_INSUFFICIENT_RESOURCES. Takes its own reference.
    NTSTATUS Insert(Element *element);
    // The element of that name (no reference), or null.
    Element *Find(PCANSI_STRING name) const;
    void Clear();
    void Swap(SortedNameArray &other) noexcept;
    ULONG Count() const { return m_Count; }
    Element *At(ULONG index) const { return m_Items[index]; }

private:
    ULONG UpperBound(PCANSI_STRING name) const;

    Element **m_Items = nullptr;
    ULONG m_Count = 0;
    ULONG m_Capacity = 0;
};

struct NameTraits {
    using Element = ReferencedAnsiString;
    static PCANSI_STRING Name(const Element *element) { return ReferencedAnsiString::GetString(element); }
    static void AddRef(Element *element) { ReferencedAnsiString::AddRef(element); }
    static void Release(Element *element) { ReferencedAnsiString::Release(element); }
};
using GroupNameSet = SortedNameArray<NameTraits>;

// The memberships of one user: its uid and the sorted names of its groups.
class GroupNameContainer final : public SnapshotRecord {
public:
    GroupNameContainer(ReferencedAnsiString *userName, ULONG uid);
    ~GroupNameContainer() override;

    PCANSI_STRING Name() const { return ReferencedAnsiString::GetString(UserName); }

    ReferencedAnsiString *UserName; // the map's key
    ULONG Uid;
    GroupNameSet Groups;
};

template <typename T>
struct RecordTraits {
    using Element = T;
    static PCANSI_STRING Name(const Element *element) { return element->Name(); }
    static void AddRef(Element *element) { element->AddRef(); }
    static void Release(Element *element) { element->Release(); }
};
using UserSet = SortedNameArray<RecordTraits<UserEntry>>;
using GroupSet = SortedNameArray<RecordTraits<GroupEntry>>;
using UserGroupMap = SortedNameArray<RecordTraits<GroupNameContainer>>;

// The three containers of one reading.
struct UserGroupSnapshot {
    UserSet Users;
    GroupSet Groups;
    UserGroupMap Memberships;

    void Clear()
    {
        Memberships.Clear();
        Users.Clear();
        Groups.Clear();
    }
    void Swap(UserGroupSnapshot &other) noexcept
    {
        Users.Swap(other.Users);
        Groups.Swap(other.Groups);
        Memberships.Swap(other.Memberships);
    }
};

// A file's change-check state: the status-change time (100-ns units since
// 1601, 0 for none) and the SHA-256 digest at that time (null for none).
struct AccountFileState {
    ULONG64 ChangeTime = 0;
    PSIZED_BUFFER Digest = nullptr;

    AccountFileState() = default;
    ~AccountFileState() { Reset(); }
    AccountFileState(const AccountFileState &) = delete;
    AccountFileState &operator=(const AccountFileState &) = delete;
    void Reset();
    // Takes over other's digest.
    void Take(AccountFileState *other);
};

// What the change check found for both files.
struct AccountFilesCheck {
    bool AnyChanged = false;
    bool PasswdChanged = false;
    bool GroupChanged = false;
    AccountFileState Passwd;
    AccountFileState Group;
};

// Reads and checks snapshots. The paths may be redirected for tests; the
// cancel flag is the owner's, tested before each entry.
class UserGroupReader {
public:
    explicit UserGroupReader(const std::atomic<bool> *cancel);

    NTSTATUS Initialize();
    // Tests: other account files for the change check (the enumeration
    // still reads the name service). Null restores the built-in paths.
    void SetPathsForTest(const char *passwd, const char *group);
    // Tests: a lower entry cap.
    void SetEntryLimitForTest(ULONG limit) { m_EntryLimit = limit; }

    NTSTATUS CheckFileStatus(const char *path, const AccountFileState &stored, bool *changed, AccountFileState *fresh);
    NTSTATUS CalculateFileHash(const char *path, PSIZED_BUFFER *digest);
    NTSTATUS IsRefreshRequired(const AccountFileState &passwd, const AccountFileState &group, AccountFilesCheck *check);
    NTSTATUS PopulateUserData(UserSet *users, UserGroupMap *map);
    NTSTATUS GetPrimaryGroupName(ULONG gid, ReferencedAnsiString **name);
    NTSTATUS PopulateGroupData(GroupSet *groups, UserGroupMap *map);
    NTSTATUS AddGroupMembers(ReferencedAnsiString *groupName, char **members, UserGroupMap *map);
    // STATUS_ALREADY_COMPLETE when neither file changed (the snapshot stays
    // empty); a failure leaves it empty.
    NTSTATUS ReadUserAndGroupData(const AccountFileState &passwd, const AccountFileState &group,
                                  UserGroupSnapshot *snapshot, AccountFilesCheck *check);

    const char *PasswdPath() const { return m_PasswdPath; }
    const char *GroupPath() const { return m_GroupPath; }

private:
    bool Cancelled() const { return m_Cancel != nullptr && m_Cancel->load(std::memory_order_acquire); }

    const std::atomic<bool> *m_Cancel;
    PlainHash m_Hasher;
    const char *m_PasswdPath;
    const char *m_GroupPath;
    ULONG m_EntryLimit = USER_SNAPSHOT_ENTRY_LIMIT;
};

// ---- templates ----------------------------------------------------------------

template <typename T, typename... Args>
T *MakeSnapshotRecord(Args &&...args)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), QV_TAG_USER_SNAPSHOT);
    return block == nullptr ? nullptr : new (block) T(static_cast<Args &&>(args)...);
}

template <typename Traits>
ULONG SortedNameArray<Traits>::UpperBound(PCANSI_STRING name) const
{
    ULONG low = 0;
    ULONG high = m_Count;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        if (RtlCompareString(name, Traits::Name(m_Items[middle]), FALSE) < 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

template <typename Traits>
typename Traits::Element *SortedNameArray<Traits>::Find(PCANSI_STRING name) const
{
    const ULONG position = UpperBound(name);
    if (position == 0) {
        return nullptr;
    }
    Element *before = m_Items[position - 1];
    return RtlCompareString(Traits::Name(before), name, FALSE) == 0 ? before : nullptr;
}

template <typename Traits>
NTSTATUS SortedNameArray<Traits>::Insert(Element *element)
{
    const PCANSI_STRING name = Traits::Name(element);
    const ULONG position = UpperBound(name);
    if (position != 0 && RtlCompareString(Traits::Name(m_Items[position - 1]), name, FALSE) == 0) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (m_Count == m_Capacity) {
        const ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        if (capacity < m_Capacity) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto **items = static_cast<Element **>(ExAllocatePoolWithTag(
            NonPagedPool, sizeof(Element *) * static_cast<size_t>(capacity), QV_TAG_USER_SNAPSHOT));
        if (items == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG index = 0; index < m_Count; ++index) {
            items[index] = m_Items[index];
        }
        ExFreePoolWithTag(m_Items, QV_TAG_USER_SNAPSHOT);
        m_Items = items;
        m_Capacity = capacity;
    }
    for (ULONG index = m_Count; index > position; --index) {
        m_Items[index] = m_Items[index - 1];
    }
    Traits::AddRef(element);
    m_Items[position] = element;
    ++m_Count;
    return STATUS_SUCCESS;
}

template <typename Traits>
void SortedNameArray<Traits>::Clear()
{
    for (ULONG index = 0; index < m_Count; ++index) {
        Traits::Release(m_Items[index]);
    }
    ExFreePoolWithTag(m_Items, QV_TAG_USER_SNAPSHOT);
    m_Items = nullptr;
    m_Count = 0;
    m_Capacity = 0;
}

template <typename Traits>
void SortedNameArray<Traits>::Swap(SortedNameArray &other) noexcept
{
    Element **items = m_Items;
    const ULONG count = m_Count;
    const ULONG capacity = m_Capacity;
    m_Items = other.m_Items;
    m_Count = other.m_Count;
    m_Capacity = other.m_Capacity;
    other.m_Items = items;
    other.m_Count = count;
    other.m_Capacity = capacity;
}
