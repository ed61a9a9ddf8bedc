// The user information resolver and its caches.

#define QV_TRACE_FACILITY 15

#include "visibility/users/user_info.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/tag_collection.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/host/os_release.h"
#include "runtime/sync/thread.h"
#include "runtime/tables/checksums.h"
#include "runtime/text/strings.h"

namespace {

constexpr ULONG kEventTypeCacheExpiry = 3814;
constexpr ULONG kMaxBufferSize = 0xFFFFFFFFu;
constexpr const char *kAdminGroupNames[] = {"admin", "root", "sudo", "wheel"};
constexpr ULONG64 kEnableTag = USER_INFO_ENABLE_TAG;
constexpr ULONG64 kCacheTag = USER_INFO_CACHE_TAG;

ULONG64 DefaultNameKey(PCANSI_STRING name)
{
    if (name == nullptr || name->Length == 0 || name->Buffer == nullptr) {
        return 0;
    }
    ULONG64 hash[2];
    MurmurHash3_x64_128(name->Buffer, name->Length, 0x12345678, hash);
    return hash[0];
}

std::atomic<USER_NAME_KEY_ROUTINE> g_NameKey{DefaultNameKey};

bool IsMissingEntry(int code) { return code == 0 || code == ENOENT; }

// A copy of a NUL-terminated name as a counted string of the resolver's tag.
NTSTATUS MakeName(const char *text, size_t length, ReferencedAnsiString **name)
{
    if (length > 0xFFFF) {
        return STATUS_INTEGER_OVERFLOW;
    }
    ANSI_STRING view{static_cast<USHORT>(length), static_cast<USHORT>(length), const_cast<char *>(text)};
    return ReferencedAnsiString::CreateVariant(&view, NonPagedPool, QV_TAG_USER_INFO_NAME, name);
}

bool NamesEqual(PCANSI_STRING a, PCANSI_STRING b)
{
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return RtlEqualString(a, b, FALSE) != FALSE;
}

class ScratchBuffer {
public:
    explicit ScratchBuffer(ULONG size)
        : m_Bytes(static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_USER_INFO_MAP))), m_Size(size)
    {
    }
    ~ScratchBuffer() { ExFreePoolWithTag(m_Bytes, QV_TAG_USER_INFO_MAP); }
    ScratchBuffer(const ScratchBuffer &) = delete;
    ScratchBuffer &operator=(const ScratchBuffer &) = delete;
    char *Bytes() const { return m_Bytes; }
    ULONG Size() const { return m_Size; }

private:
    char *m_Bytes;
    ULONG m_Size;
};

// Whether the user is a member of one of the administrator groups, listed in
// gr_mem or through its primary gid. STATUS_UNSUCCESSFUL when a lookup fails.
NTSTATUS IsMemberOfAdminGroup(const char *user, const ULONG *primaryGid, ScratchBuffer *buffer, bool *member)
{
    *member = false;
    for (const char *groupName : kAdminGroupNames) {
        struct group entry {};
        struct group *result = nullptr;
        const int code = getgrnam_r(groupName, &entry, buffer->Bytes(), buffer->Size(), &result);
        if (result == nullptr) {
            if (IsMissingEntry(code)) {
                continue;
            }
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Call to getgrnam_r failed to obtain group entry for group \"%s\" (return code %d)", groupName,
                     code);
            return STATUS_UNSUCCESSFUL;
        }
        if (primaryGid != nullptr && entry.gr_gid == *primaryGid) {
            *member = true;
            return STATUS_SUCCESS;
        }
        for (char **name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
            if (strcmp(*name, user) == 0) {
                *member = true;
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetPasswordLastSetTime(const char *user, ScratchBuffer *buffer, ULONG64 *time)
{
    struct spwd entry {};
    struct spwd *result = nullptr;
    const int code = getspnam_r(user, &entry, buffer->Bytes(), buffer->Size(), &result);
    if (result == nullptr) {
        if (IsMissingEntry(code)) {
            return STATUS_NOT_FOUND;
        }
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Call to getspnam_r failed to obtain shadow entry for username \"%s\" (return code %d)", user, code);
        return STATUS_UNSUCCESSFUL;
    }
    return DaysToFileTime(entry.sp_lstchg, time);
}

} // namespace

// ---- UserInfo --------------------------------------------------------------

NTSTATUS UserInfo::Create(const Fields &fields, UserInfo **record)
{
    return CreateForTest(fields, QvQueryRawMonotonicTime(), record);
}

NTSTATUS UserInfo::CreateForTest(const Fields &fields, ULONG64 creationTime, UserInfo **record)
{
    *record = nullptr;
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(UserInfo), QV_TAG_USER_INFO);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *info = new (block) UserInfo();
    info->m_CreationTime = creationTime;
    if (fields.UserName != nullptr) {
        ReferencedAnsiString::AddRef(fields.UserName);
        info->m_UserName = fields.UserName;
    }
    if (fields.PasswordLastSetTime != nullptr) {
        info->m_HasPasswordTime = true;
        info->m_PasswordLastSetTime = *fields.PasswordLastSetTime;
    }
    if (fields.Uid != nullptr) {
        info->m_HasUid = true;
        info->m_Uid = *fields.Uid;
    }
    if (fields.Gid != nullptr) {
        info->m_HasGid = true;
        info->m_Gid = *fields.Gid;
    }
    if (fields.AdminFlag != nullptr) {
        info->m_HasAdminFlag = true;
        info->m_AdminFlag = *fields.AdminFlag;
    }
    *record = info;
    return STATUS_SUCCESS;
}

ULONG UserInfo::AddRef() { return static_cast<ULONG>(m_RefCount.fetch_add(1) + 1); }

ULONG UserInfo::Release()
{
    const LONG left = m_RefCount.fetch_sub(1) - 1;
    if (left == 0) {
        if (m_UserName != nullptr) {
            ReferencedAnsiString::Release(m_UserName);
        }
        const ULONG tag = m_TagIndex;
        this->~UserInfo();
        ExFreePoolWithTag(this, tag);
    }
    return static_cast<ULONG>(left);
}

ReferencedAnsiString *UserInfo::GetUserName() const
{
    if (m_UserName != nullptr) {
        ReferencedAnsiString::AddRef(m_UserName);
    }
    return m_UserName;
}

PCANSI_STRING UserInfo::PeekUserName() const
{
    return m_UserName != nullptr ? ReferencedAnsiString::GetString(m_UserName) : nullptr;
}

NTSTATUS DaysToFileTime(LONG64 days, ULONG64 *time)
{
    if (days < 0) {
        return STATUS_NOT_FOUND;
    }
    ULONG64 units = 0;
    if (__builtin_mul_overflow(static_cast<ULONG64>(days), 864000000000ull, &units)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to convert days since last password change to hundred nano second representation: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    ULONG64 sum = 0;
    if (__builtin_add_overflow(units, 116444736000000000ull, &sum)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add Linux epoch to hundred nano second representation: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (sum >= (1ull << 63)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert timestamp to signed representation: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *time = sum;
    return STATUS_SUCCESS;
}

ULONG64 UserNameKey(PCANSI_STRING name) { return g_NameKey.load()(name); }

USER_NAME_KEY_ROUTINE InstallUserNameKeyRoutineForTest(USER_NAME_KEY_ROUTINE routine)
{
    return g_NameKey.exchange(routine != nullptr ? routine : DefaultNameKey);
}

// ---- UserInfoMap -----------------------------------------------------------

struct UserInfoMap::Entry {
    ULONG64 Key;
    ULONG Uid;                  // the key holder of the uid map
    ReferencedAnsiString *Name; // the key holder of the name map (null: absent name)
    UserInfo *Value;
};

struct UserInfoMap::Bucket {
    ULONG64 Key;
    BOOLEAN KeySet;
    Entry *Slots[USER_INFO_BUCKET_SLOTS];
    ULONG CursorSlot; // where an expiry walk stands
    Entry *CursorEntry;
};

UserInfoMap::UserInfoMap(bool byName) : m_ByName(byName)
{
    RtlInitializeGenericTableAvl(&m_Table, Compare, Allocate, Free, this);
}

UserInfoMap::~UserInfoMap() { Clear(); }

PVOID UserInfoMap::Allocate(RTL_GENERIC_TABLE *, ULONG size)
{
    return ExAllocatePoolWithTag(NonPagedPool, size, QV_TAG_USER_INFO_MAP);
}

void UserInfoMap::Free(RTL_GENERIC_TABLE *, PVOID buffer) { ExFreePoolWithTag(buffer, QV_TAG_USER_INFO_MAP); }

RTL_GENERIC_COMPARE_RESULTS UserInfoMap::Compare(RTL_GENERIC_TABLE *, PVOID first, PVOID second)
{
    const ULONG64 a = static_cast<const Bucket *>(first)->Key;
    const ULONG64 b = static_cast<const Bucket *>(second)->Key;
    if (a < b) {
        return GenericLessThan;
    }
    return a > b ? GenericGreaterThan : GenericEqual;
}

ULONG64 UserInfoMap::KeyOf(ULONG uid, PCANSI_STRING name) const { return m_ByName ? UserNameKey(name) : uid; }

bool UserInfoMap::Matches(const Entry *entry, ULONG uid, PCANSI_STRING name) const
{
    if (!m_ByName) {
        return entry->Uid == uid;
    }
    return NamesEqual(entry->Name != nullptr ? ReferencedAnsiString::GetString(entry->Name) : nullptr, name);
}

void UserInfoMap::FreeEntry(Entry *entry)
{
    if (entry->Name != nullptr) {
        ReferencedAnsiString::Release(entry->Name);
    }
    entry->Value->Release();
    ExFreePoolWithTag(entry, QV_TAG_USER_INFO_MAP);
}

UserInfo *UserInfoMap::Find(ULONG uid, PCANSI_STRING name)
{
    Bucket probe{};
    probe.Key = KeyOf(uid, name);
    auto *bucket = static_cast<Bucket *>(RtlLookupElementGenericTableAvl(&m_Table, &probe));
    if (bucket == nullptr) {
        return nullptr;
    }
    for (Entry *entry : bucket->Slots) {
        if (entry != nullptr && Matches(entry, uid, name)) {
            entry->Value->AddRef();
            return entry->Value;
        }
    }
    return nullptr;
}

NTSTATUS UserInfoMap::Update(ULONG uid, PCANSI_STRING name, UserInfo *record)
{
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_ByName && record->GetUid() != nullptr && *record->GetUid() != uid) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ByName && record->PeekUserName() != nullptr && !NamesEqual(record->PeekUserName(), name)) {
        return STATUS_INVALID_PARAMETER;
    }
    Bucket probe{};
    probe.Key = KeyOf(uid, name);
    probe.KeySet = TRUE;
    BOOLEAN created = FALSE;
    auto *bucket = static_cast<Bucket *>(RtlInsertElementGenericTableAvl(&m_Table, &probe, sizeof(probe), &created));
    if (bucket == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Entry **free = nullptr;
    for (Entry *&slot : bucket->Slots) {
        if (slot == nullptr) {
            if (free == nullptr) {
                free = &slot;
            }
            continue;
        }
        if (Matches(slot, uid, name)) {
            if (slot->Value->GetCreationTime() > record->GetCreationTime()) {
                return STATUS_ALREADY_COMPLETE;
            }
            record->AddRef();
            slot->Value->Release();
            slot->Value = record;
            return STATUS_OBJECT_NAME_EXISTS;
        }
    }
    Entry *entry = nullptr;
    if (free != nullptr) {
        entry = static_cast<Entry *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry), QV_TAG_USER_INFO_MAP));
    }
    if (entry == nullptr) {
        if (created) {
            RtlDeleteElementGenericTableAvl(&m_Table, &probe);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Key = probe.Key;
    entry->Uid = uid;
    entry->Name = nullptr;
    if (m_ByName && name != nullptr) {
        const NTSTATUS status =
            ReferencedAnsiString::CreateVariant(name, NonPagedPool, QV_TAG_USER_INFO_NAME, &entry->Name);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(entry, QV_TAG_USER_INFO_MAP);
            if (created) {
                RtlDeleteElementGenericTableAvl(&m_Table, &probe);
            }
            return status;
        }
    }
    record->AddRef();
    entry->Value = record;
    *free = entry;
    ++m_Count;
    return STATUS_SUCCESS;
}

NTSTATUS UserInfoMap::RemoveKey(ULONG64 key, ULONG uid, PCANSI_STRING name)
{
    Bucket probe{};
    probe.Key = key;
    auto *bucket = static_cast<Bucket *>(RtlLookupElementGenericTableAvl(&m_Table, &probe));
    if (bucket == nullptr) {
        return STATUS_NOT_FOUND;
    }
    bool empty = true;
    bool removed = false;
    for (Entry *&slot : bucket->Slots) {
        if (slot != nullptr && !removed && Matches(slot, uid, name)) {
            FreeEntry(slot);
            slot = nullptr;
            --m_Count;
            removed = true;
        }
        if (slot != nullptr) {
            empty = false;
        }
    }
    if (empty) {
        RtlDeleteElementGenericTableAvl(&m_Table, &probe);
    }
    return removed ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

void UserInfoMap::RemoveOlderThan(ULONG64 threshold)
{
    // Keys first, removal after: the table is not changed while it is walked.
    struct Doomed {
        ULONG64 Key;
        ULONG Uid;
        ReferencedAnsiString *Name;
    };
    ULONG count = 0;
    ULONG capacity = 1;
    auto *doomed = static_cast<Doomed *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Doomed), QV_TAG_USER_INFO_SWEEP));
    PVOID restart = nullptr;
    for (auto *bucket = static_cast<Bucket *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart));
         bucket != nullptr;
         bucket = static_cast<Bucket *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart))) {
        for (bucket->CursorSlot = 0; bucket->CursorSlot < USER_INFO_BUCKET_SLOTS; ++bucket->CursorSlot) {
            bucket->CursorEntry = bucket->Slots[bucket->CursorSlot];
            Entry *entry = bucket->CursorEntry;
            if (entry == nullptr || entry->Value->GetCreationTime() >= threshold) {
                continue;
            }
            if (doomed != nullptr && count == capacity) {
                auto *grown = capacity > 0x7FFFFFFFu / sizeof(Doomed)
                                  ? nullptr
                                  : static_cast<Doomed *>(ExAllocatePoolWithTag(
                                        NonPagedPool, sizeof(Doomed) * capacity * 2, QV_TAG_USER_INFO_SWEEP));
                if (grown != nullptr) {
                    std::memcpy(grown, doomed, sizeof(Doomed) * count);
                    ExFreePoolWithTag(doomed, QV_TAG_USER_INFO_SWEEP);
                    doomed = grown;
                    capacity *= 2;
                }
            }
            if (doomed == nullptr || count == capacity) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save key for entry deletion: %!STATUS!",
                         STATUS_INSUFFICIENT_RESOURCES);
                continue;
            }
            if (entry->Name != nullptr) {
                ReferencedAnsiString::AddRef(entry->Name);
            }
            doomed[count++] = Doomed{entry->Key, entry->Uid, entry->Name};
        }
        bucket->CursorEntry = nullptr;
    }
    for (ULONG index = 0; index < count; ++index) {
        PCANSI_STRING name = doomed[index].Name != nullptr ? ReferencedAnsiString::GetString(doomed[index].Name)
                                                           : nullptr;
        (void)RemoveKey(doomed[index].Key, doomed[index].Uid, name);
        if (doomed[index].Name != nullptr) {
            ReferencedAnsiString::Release(doomed[index].Name);
        }
    }
    ExFreePoolWithTag(doomed, QV_TAG_USER_INFO_SWEEP);
}

void UserInfoMap::Clear()
{
    for (;;) {
        PVOID restart = nullptr;
        auto *bucket = static_cast<Bucket *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &restart));
        if (bucket == nullptr) {
            break;
        }
        for (Entry *&slot : bucket->Slots) {
            if (slot != nullptr) {
                FreeEntry(slot);
                slot = nullptr;
            }
        }
        Bucket probe{};
        probe.Key = bucket->Key;
        RtlDeleteElementGenericTableAvl(&m_Table, &probe);
    }
    m_Count = 0;
}

// ---- UserInfoResolver --------------------------------------------------------

UserInfoResolver::UserInfoResolver(ComponentContext *context) : Actor(context) {}

UserInfoResolver::~UserInfoResolver()
{
    m_TagRegistration.Release();
    m_ByUid.Clear();
    m_ByName.Clear();
    m_EnablementLock.Destroy();
    m_CacheLock.Destroy();
}

NTSTATUS UserInfoResolver::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IUserInfoResolver) {
        return GiveInterface(static_cast<IUserInfoResolver *>(this), object);
    }
    if (interfaceId == IID_ISystemTagReceiver && m_InitStatus == STATUS_UNSUCCESSFUL) {
        return GiveInterface(static_cast<ISystemTagReceiver *>(this), object);
    }
    return Actor::QueryInterface(interfaceId, object);
}

NTSTATUS UserInfoResolver::InitializeLocks()
{
    NTSTATUS status = m_EnablementLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize m_EnablementLock: %!STATUS!", status);
        return status;
    }
    status = m_CacheLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to m_CacheLock lock: %!STATUS!", status);
        return status;
    }
    const long group = sysconf(_SC_GETGR_R_SIZE_MAX);
    const long passwd = sysconf(_SC_GETPW_R_SIZE_MAX);
    const long larger = group > passwd ? group : passwd;
    m_BufferSize = larger >= 8192 && static_cast<ULONG64>(larger) <= kMaxBufferSize ? static_cast<ULONG>(larger) : 8192;
    return STATUS_SUCCESS;
}

NTSTATUS UserInfoResolver::Initialize()
{
    if (IsHostContainerOptimizedOs()) {
        m_InitStatus = STATUS_NOT_SUPPORTED;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = InitializeLocks();
    if (!NT_SUCCESS(status)) {
        m_InitStatus = status;
        return STATUS_SUCCESS;
    }
    const ULONG64 *tags[] = {MakeTagRef(&kEnableTag), MakeTagRef(&kCacheTag)};
    status = m_TagRegistration.ProduceTagCollectionFromTagSet(static_cast<Actor *>(this), this, tags, 2);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SystemTagNotification Register failed: %!STATUS!", status);
        m_InitStatus = status;
        return STATUS_SUCCESS;
    }
    ISystemTagState *state = nullptr;
    status = ComponentContextOps.CreateInstance(GetContext(), CLID_SystemTagActor, IID_ISystemTagState,
                                                reinterpret_cast<void **>(&state));
    if (!NT_SUCCESS(status) || state == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create system tag state instance: %!STATUS!", status);
        m_InitStatus = status;
        return STATUS_SUCCESS;
    }
    m_Enabled = state->ContainsTag(&kEnableTag);
    m_CacheEnabled = state->ContainsTag(&kCacheTag);
    state->Release();
    m_InitStatus = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS UserInfoResolver::InitializeForTest(bool enabled, bool cacheEnabled)
{
    m_InitStatus = InitializeLocks();
    m_Enabled = enabled;
    m_CacheEnabled = cacheEnabled;
    return m_InitStatus;
}

void UserInfoResolver::ReadFlags(bool *enabled, bool *cacheEnabled)
{
    m_EnablementLock.AcquireShared();
    *enabled = m_Enabled;
    *cacheEnabled = m_CacheEnabled;
    m_EnablementLock.ReleaseShared();
}

void UserInfoResolver::OnSystemTagsChanged(ITagCollection *tags) { OnSystemTagsUpdated(tags); }

void UserInfoResolver::OnSystemTagsUpdated(ITagCollection *tags)
{
    m_EnablementLock.AcquireExclusive();
    m_Enabled = tags != nullptr && tags->ContainsTag(&kEnableTag);
    m_CacheEnabled = tags != nullptr && tags->ContainsTag(&kCacheTag);
    const bool both = m_Enabled && m_CacheEnabled;
    m_EnablementLock.ReleaseExclusive();
    if (!both) {
        FlushCache();
    }
}

void UserInfoResolver::FlushCache()
{
    if (m_InitStatus != STATUS_SUCCESS) {
        return;
    }
    m_CacheLock.AcquireExclusive();
    m_ByUid.Clear();
    m_ByName.Clear();
    m_CacheLock.ReleaseExclusive();
}

void UserInfoResolver::HandleEvent(const EVENT_DISPATCH_INFO *, IEvent *event, ULONG)
{
    if (m_InitStatus != STATUS_SUCCESS) {
        return;
    }
    bool enabled = false;
    bool cacheEnabled = false;
    ReadFlags(&enabled, &cacheEnabled);
    if (!enabled) {
        return;
    }
    const ULONG type = event->GetEventId() & 0xFFFF;
    if (type != kEventTypeCacheExpiry) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported event type: %d (0x%08x)", static_cast<int>(type), type);
        return;
    }
    ExpireCache(QvQueryRawMonotonicTime());
}

void UserInfoResolver::ExpireCache(ULONG64 now)
{
    if (now <= USER_INFO_CACHE_LIFETIME) {
        return;
    }
    m_CacheLock.AcquireExclusive();
    m_ByUid.RemoveOlderThan(now - USER_INFO_CACHE_LIFETIME);
    m_ByName.RemoveOlderThan(now - USER_INFO_CACHE_LIFETIME);
    m_CacheLock.ReleaseExclusive();
}

NTSTATUS UserInfoResolver::ResolveUid(ULONG uid, UserInfo **record)
{
    ScratchBuffer buffer(m_BufferSize);
    if (buffer.Bytes() == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer for retrieving user information");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    struct passwd entry {};
    struct passwd *result = nullptr;
    const int code = getpwuid_r(uid, &entry, buffer.Bytes(), buffer.Size(), &result);
    NTSTATUS status = STATUS_SUCCESS;
    ReferencedAnsiString *name = nullptr;
    if (result == nullptr) {
        if (IsMissingEntry(code)) {
            status = STATUS_NOT_FOUND;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Call to getpwuid_r failed to obtain passwd entry for uid \"%d\" (return code %d)",
                     static_cast<int>(uid), code);
            status = STATUS_UNSUCCESSFUL;
        }
    } else {
        const size_t length = strlen(entry.pw_name);
        if (length > 0xFFFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Username too long: %!STATUS!", STATUS_INTEGER_OVERFLOW);
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = MakeName(entry.pw_name, length, &name);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ReferencedPtr<STRING> for username: %!STATUS!", status);
            }
        }
    }
    const ULONG gid = result != nullptr ? entry.pw_gid : 0;
    UserInfo::Fields fields{};
    fields.Uid = &uid;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve username and/or GID for user with ID %d: %!STATUS!",
                 static_cast<int>(uid), status);
    } else {
        fields.UserName = name;
        fields.Gid = &gid;
    }
    status = UserInfo::Create(fields, record);
    if (name != nullptr) {
        ReferencedAnsiString::Release(name);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, fields.Gid == nullptr ? "Failed to create default IntrusivePtr<UserInfo> object"
                                                          : "Failed to create IntrusivePtr<UserInfo> object");
    }
    return status;
}

NTSTATUS UserInfoResolver::ResolveUserName(ReferencedAnsiString *name, UserInfo **record)
{
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ScratchBuffer buffer(m_BufferSize);
    if (buffer.Bytes() == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate buffer for retrieving user information");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const char *text = ReferencedAnsiString::GetString(name)->Buffer;
    UserInfo::Fields fields{};
    fields.UserName = name;
    struct passwd entry {};
    struct passwd *result = nullptr;
    const int code = getpwnam_r(text, &entry, buffer.Bytes(), buffer.Size(), &result);
    ULONG uid = 0;
    ULONG gid = 0;
    UCHAR admin = 0;
    ULONG64 passwordTime = 0;
    if (result == nullptr) {
        NTSTATUS status = STATUS_NOT_FOUND;
        if (!IsMissingEntry(code)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Call to getpwnam_r failed to obtain passwd entry for username \"%s\" (return code %d)", text,
                     code);
            status = STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve UID and/or GID for user %s: %!STATUS!", text, status);
    } else {
        uid = entry.pw_uid;
        gid = entry.pw_gid;
        fields.Uid = &uid;
        fields.Gid = &gid;
        bool member = uid == 0;
        NTSTATUS status = member ? STATUS_SUCCESS : IsMemberOfAdminGroup(text, &gid, &buffer, &member);
        if (NT_SUCCESS(status)) {
            admin = member ? 1 : 0;
            fields.AdminFlag = &admin;
        }
        status = GetPasswordLastSetTime(text, &buffer, &passwordTime);
        if (NT_SUCCESS(status)) {
            fields.PasswordLastSetTime = &passwordTime;
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve time of last password set for user %s: %!STATUS!", text,
                     status);
        }
    }
    const NTSTATUS status = UserInfo::Create(fields, record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create IntrusivePtr<UserInfo> object");
    }
    return status;
}

NTSTATUS UserInfoResolver::LookupByUid(ULONG uid, IntrusivePtr<UserInfo> *holder)
{
    holder->Reset();
    if (m_InitStatus != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    bool enabled = false;
    bool cacheEnabled = false;
    ReadFlags(&enabled, &cacheEnabled);
    if (!enabled) {
        return STATUS_UNSUCCESSFUL;
    }
    if (cacheEnabled) {
        m_CacheLock.AcquireShared();
        UserInfo *cached = m_ByUid.Find(uid, nullptr);
        m_CacheLock.ReleaseShared();
        if (cached != nullptr) {
            *holder = IntrusivePtr<UserInfo>::Adopt(cached);
            return STATUS_SUCCESS;
        }
    }
    UserInfo *record = nullptr;
    NTSTATUS status = ResolveUid(uid, &record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain user identity information: %!STATUS!", status);
        return status;
    }
    IntrusivePtr<UserInfo> fresh = IntrusivePtr<UserInfo>::Adopt(record);
    if (!cacheEnabled) {
        *holder = fresh;
        return STATUS_SUCCESS;
    }
    m_CacheLock.AcquireExclusive();
    status = m_ByUid.Update(uid, nullptr, record);
    UserInfo *cached = NT_SUCCESS(status) ? m_ByUid.Find(uid, nullptr) : nullptr;
    m_CacheLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update m_UserInfoByUid: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update user identity cache: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update UserInfoResolver cache: %!STATUS!", status);
        return status;
    }
    if (cached == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve updated cache entry: %!STATUS!", STATUS_NOT_FOUND);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update UserInfoResolver cache: %!STATUS!", STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    *holder = IntrusivePtr<UserInfo>::Adopt(cached);
    return STATUS_SUCCESS;
}

NTSTATUS UserInfoResolver::LookupByUserName(PCANSI_STRING name, IntrusivePtr<UserInfo> *holder)
{
    holder->Reset();
    if (m_InitStatus != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    bool enabled = false;
    bool cacheEnabled = false;
    ReadFlags(&enabled, &cacheEnabled);
    if (!enabled) {
        return STATUS_UNSUCCESSFUL;
    }
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ReferencedAnsiString *copy = nullptr;
    NTSTATUS status = ReferencedAnsiString::CreateVariant(name, NonPagedPool, QV_TAG_USER_INFO_NAME, &copy);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create ReferencedPtr<STRING> for UserName %Z: %!STATUS!", name, status);
        return status;
    }
    PCANSI_STRING key = ReferencedAnsiString::GetString(copy);
    if (cacheEnabled) {
        m_CacheLock.AcquireShared();
        UserInfo *cached = m_ByName.Find(0, key);
        m_CacheLock.ReleaseShared();
        if (cached != nullptr) {
            ReferencedAnsiString::Release(copy);
            *holder = IntrusivePtr<UserInfo>::Adopt(cached);
            return STATUS_SUCCESS;
        }
    }
    UserInfo *record = nullptr;
    status = ResolveUserName(copy, &record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve user identity information: %!STATUS!", status);
        ReferencedAnsiString::Release(copy);
        return status;
    }
    IntrusivePtr<UserInfo> fresh = IntrusivePtr<UserInfo>::Adopt(record);
    if (!cacheEnabled) {
        ReferencedAnsiString::Release(copy);
        *holder = fresh;
        return STATUS_SUCCESS;
    }
    m_CacheLock.AcquireExclusive();
    status = m_ByName.Update(0, key, record);
    UserInfo *cached = NT_SUCCESS(status) ? m_ByName.Find(0, key) : nullptr;
    m_CacheLock.ReleaseExclusive();
    ReferencedAnsiString::Release(copy);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        // Five names already share this key: answer without caching rather
        // than fail a lookup the name service answered.
        if (m_UncachedNames.fetch_add(1) == 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "User name cache bucket full; answering uncached");
        }
        *holder = fresh;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update m_UserInfoByUserName: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update user identity cache: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update UserInfoResolver cache: %!STATUS!", status);
        return status;
    }
    if (cached == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to retrieve updated cache entry: %!STATUS!", STATUS_NOT_FOUND);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update UserInfoResolver cache: %!STATUS!", STATUS_NOT_FOUND);
        return STATUS_NOT_FOUND;
    }
    *holder = IntrusivePtr<UserInfo>::Adopt(cached);
    return STATUS_SUCCESS;
}
