#pragma once
// UserInfoResolver (class 0x437, a singleton of the class table): user records by uid or by
// name from the name service, with the administrator flag and the password
// date for lookups by name, kept in two caches that expire on
// UserInfoCacheExpiry. Two system tags switch the resolver and its caches.

#include <atomic>

#include "core/object.h"
#include "detect/model/system_tag_actor.h"
#include "runtime/base/referenced.h"
#include "runtime/sync/locks.h"
#include "runtime/tables/avl_table.h"

inline constexpr ULONG CLID_UserInfoResolver = 0x437;
inline constexpr ULONG IID_IUserInfoResolver = 55300;

inline constexpr ULONG64 USER_INFO_ENABLE_TAG = 0x0000180000000881ull;
inline constexpr ULONG64 USER_INFO_CACHE_TAG = 0x0000180000000882ull;

inline constexpr ULONG QV_TAG_USER_INFO_MAP = 1452;
inline constexpr ULONG QV_TAG_USER_INFO_SWEEP = 1453;
inline constexpr ULONG QV_TAG_USER_INFO_NAME = 1454;
inline constexpr ULONG QV_TAG_USER_INFO = 1455;

// Records older than this (CLOCK_MONOTONIC_RAW, 100-ns units) expire.
inline constexpr ULONG64 USER_INFO_CACHE_LIFETIME = 3000000000ull;
inline constexpr ULONG USER_INFO_BUCKET_SLOTS = 5;

// A holder of one reference to a counted record (AddRef/Release).
template <typename T>
class IntrusivePtr {
public:
    IntrusivePtr() = default;
    // Takes over the caller's reference.
    static IntrusivePtr Adopt(T *object)
    {
        IntrusivePtr holder;
        holder.m_Object = object;
        return holder;
    }
    IntrusivePtr(const IntrusivePtr &other) : m_Object(other.m_Object)
    {
        if (m_Object != nullptr) {
            m_Object->AddRef();
        }
    }
    IntrusivePtr &operator=(const IntrusivePtr &other)
    {
        if (this != &other) {
            IntrusivePtr copy(other);
            Swap(copy);
        }
        return *this;
    }
    IntrusivePtr(IntrusivePtr &&other) noexcept : m_Object(other.m_Object) { other.m_Object = nullptr; }
    IntrusivePtr &operator=(IntrusivePtr &&other) noexcept
    {
        Swap(other);
        other.Reset();
        return *this;
    }
    ~IntrusivePtr() { Reset(); }

    void Reset()
    {
        if (m_Object != nullptr) {
            m_Object->Release();
            m_Object = nullptr;
        }
    }
    void Swap(IntrusivePtr &other) noexcept
    {
        T *object = m_Object;
        m_Object = other.m_Object;
        other.m_Object = object;
    }
    T *Get() const { return m_Object; }
    T *operator->() const { return m_Object; }
    explicit operator bool() const { return m_Object != nullptr; }

private:
    T *m_Object = nullptr;
};

// One user as resolved; never changed after it is built. The optional fields
// read as null when absent.
class UserInfo {
public:
    struct Fields {
        ReferencedAnsiString *UserName; // a reference the record takes its own of
        const ULONG64 *PasswordLastSetTime;
        const ULONG *Uid;
        const ULONG *Gid;
        const UCHAR *AdminFlag;
    };
    // *record = a new record with count 1 and the current monotonic raw time;
    // STATUS_INSUFFICIENT_RESOURCES without memory.
    static NTSTATUS Create(const Fields &fields, UserInfo **record);
    // Tests: a record with a chosen creation time.
    static NTSTATUS CreateForTest(const Fields &fields, ULONG64 creationTime, UserInfo **record);

    ULONG AddRef();
    ULONG Release();

    ULONG64 GetCreationTime() const { return m_CreationTime; }
    // A new reference to the name (release it), null when absent.
    ReferencedAnsiString *GetUserName() const;
    // The name without a reference, for reading while the record is held.
    PCANSI_STRING PeekUserName() const;
    const ULONG64 *GetPasswordLastSetTime() const { return m_HasPasswordTime ? &m_PasswordLastSetTime : nullptr; }
    const ULONG *GetUid() const { return m_HasUid ? &m_Uid : nullptr; }
    const ULONG *GetGid() const { return m_HasGid ? &m_Gid : nullptr; }
    const UCHAR *GetAdminFlag() const { return m_HasAdminFlag ? &m_AdminFlag : nullptr; }

private:
    UserInfo() = default;
    ~UserInfo() = default;

    ULONG m_TagIndex = QV_TAG_USER_INFO;
    std::atomic<LONG> m_RefCount{1};
    ULONG64 m_CreationTime = 0;
    ReferencedAnsiString *m_UserName = nullptr;
    ULONG64 m_PasswordLastSetTime = 0;
    ULONG m_Uid = 0;
    ULONG m_Gid = 0;
    UCHAR m_AdminFlag = 0;
    bool m_HasPasswordTime = false;
    bool m_HasUid = false;
    bool m_HasGid = false;
    bool m_HasAdminFlag = false;
};

class IUserInfoResolver : public virtual IObject {
public:
    virtual NTSTATUS GetInitStatus() = 0;
    // Both lookups empty the holder first; on success it holds a record.
    virtual NTSTATUS LookupByUid(ULONG uid, IntrusivePtr<UserInfo> *holder) = 0;
    virtual NTSTATUS LookupByUserName(PCANSI_STRING name, IntrusivePtr<UserInfo> *holder) = 0;
    virtual void FlushCache() = 0;

protected:
    ~IUserInfoResolver() = default;
};

// sp_lstchg (days since 1970) as 100-ns units since 1601; STATUS_NOT_FOUND for
// a negative count, STATUS_INTEGER_OVERFLOW past the signed 64-bit range.
NTSTATUS DaysToFileTime(LONG64 days, ULONG64 *time);

// The key of a name in the name map: the first half of MurmurHash3_x64_128
// (seed 0x12345678) over its bytes; 0 for an absent or empty name.
ULONG64 UserNameKey(PCANSI_STRING name);

// Tests: replaces the key function of the name map (null restores it), so
// that names can be made to collide.
using USER_NAME_KEY_ROUTINE = ULONG64 (*)(PCANSI_STRING name);
USER_NAME_KEY_ROUTINE InstallUserNameKeyRoutineForTest(USER_NAME_KEY_ROUTINE routine);

// One map of the cache: buckets of up to five entries per 64-bit key over
// the AVL table. Matching within a bucket is by uid, or by the exact name.
// Not locked: the resolver's cache lock guards it.
class UserInfoMap {
public:
    explicit UserInfoMap(bool byName);
    ~UserInfoMap();
    UserInfoMap(const UserInfoMap &) = delete;
    UserInfoMap &operator=(const UserInfoMap &) = delete;

    // A new reference to the record of the key (uid, or name), or null.
    UserInfo *Find(ULONG uid, PCANSI_STRING name);
    // STATUS_SUCCESS (new entry), STATUS_OBJECT_NAME_EXISTS (replaced),
    // STATUS_ALREADY_COMPLETE (the cached record is newer and stays),
    // STATUS_INSUFFICIENT_RESOURCES (no free slot or no memory),
    // STATUS_INVALID_PARAMETER (null record, or one that does not match the key).
    NTSTATUS Update(ULONG uid, PCANSI_STRING name, UserInfo *record);
    // Drops the entries whose records were created before threshold.
    void RemoveOlderThan(ULONG64 threshold);
    void Clear();
    ULONG Count() const { return m_Count; }

private:
    struct Entry;
    struct Bucket;
    static PVOID Allocate(RTL_GENERIC_TABLE *table, ULONG size);
    static void Free(RTL_GENERIC_TABLE *table, PVOID buffer);
    static RTL_GENERIC_COMPARE_RESULTS Compare(RTL_GENERIC_TABLE *table, PVOID first, PVOID second);
    ULONG64 KeyOf(ULONG uid, PCANSI_STRING name) const;
    bool Matches(const Entry *entry, ULONG uid, PCANSI_STRING name) const;
    void FreeEntry(Entry *entry);
    NTSTATUS RemoveKey(ULONG64 key, ULONG uid, PCANSI_STRING name);

    RTL_GENERIC_TABLE m_Table;
    bool m_ByName;
    ULONG m_Count = 0;
};

class UserInfoResolver : public Actor, public IUserInfoResolver, public ISystemTagReceiver {
public:
    explicit UserInfoResolver(ComponentContext *context);
    ~UserInfoResolver() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // Always success; the outcome is the init status.
    NTSTATUS Initialize();
    // Tests: initialises without the system-tag actor, with the given flags.
    NTSTATUS InitializeForTest(bool enabled, bool cacheEnabled);

    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    void OnSystemTagsChanged(ITagCollection *tags) override;
    void OnSystemTagsUpdated(ITagCollection *tags);

    NTSTATUS GetInitStatus() override { return m_InitStatus; }
    NTSTATUS LookupByUid(ULONG uid, IntrusivePtr<UserInfo> *holder) override;
    NTSTATUS LookupByUserName(PCANSI_STRING name, IntrusivePtr<UserInfo> *holder) override;
    void FlushCache() override;

    // The cache expiry step with a given clock reading (HandleEvent reads the
    // clock).
    void ExpireCache(ULONG64 now);
    // Lookups by name that succeeded without a cache slot for the record.
    ULONG64 GetUncachedNameCount() const { return m_UncachedNames.load(); }
    ULONG CachedUidCount() const { return m_ByUid.Count(); }
    ULONG CachedNameCount() const { return m_ByName.Count(); }

private:
    NTSTATUS InitializeLocks();
    NTSTATUS ResolveUid(ULONG uid, UserInfo **record);
    NTSTATUS ResolveUserName(ReferencedAnsiString *name, UserInfo **record);
    void ReadFlags(bool *enabled, bool *cacheEnabled);

    NTSTATUS m_InitStatus = STATUS_UNSUCCESSFUL;
    RwLock m_EnablementLock;
    bool m_Enabled = false;
    bool m_CacheEnabled = false;
    RwLock m_CacheLock;
    UserInfoMap m_ByUid{false};
    UserInfoMap m_ByName{true};
    ULONG m_BufferSize = 8192;
    SystemTagNotification m_TagRegistration;
    std::atomic<ULONG64> m_UncachedNames{0};
};
