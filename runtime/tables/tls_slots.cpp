#include "runtime/tables/tls_slots.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "runtime/tables/checksums.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

std::atomic<TlsManager *> g_TlsManager{nullptr};

inline TLS_SLOT_ENTRY *SlotEntry(HASH_ENTRY_LINKS *links) { return reinterpret_cast<TLS_SLOT_ENTRY *>(links); }

inline bool IsLinked(const TLS_SLOT_ENTRY *entry) { return entry->Links.Flink != &entry->Links; }

// Orders a bucket by the 12 key bytes. An insertion after a match goes in
// front of the matching entry, which then stays hidden behind the new one.
class SlotLocator final : public IHashTableLocator {
public:
    ULONG Compare(HASH_ENTRY_LINKS *entry, const void *key) override
    {
        int result = memcmp(key, &SlotEntry(entry)->ThreadId, sizeof(TLS_SLOT_KEY));
        m_Position = entry;
        m_InsertBefore = result <= 0;
        if (result == 0) {
            return HASH_LOCATE_EQUAL;
        }
        return result > 0 ? HASH_LOCATE_CONTINUE : HASH_LOCATE_BEFORE;
    }

    void Insert(HASH_ENTRY_LINKS *entry) override
    {
        if (m_InsertBefore) {
            InsertBeforeList(m_Position, entry);
        } else {
            InsertAfterList(m_Position, entry);
        }
    }

private:
    HASH_ENTRY_LINKS *m_Position = nullptr;
    bool m_InsertBefore = false;
};

// One locked bucket of a slot table for one key, with the search done.
class SlotScope {
public:
    SlotScope(TlsManager *manager, ULONG slot, ULONG64 threadId, bool exclusive)
        : m_Table(manager->m_Table), m_Key{threadId, slot}
    {
        m_Table->AcquireShared();
        m_Table->GetBucketIndex(&m_Key, &m_Index);
        if (exclusive) {
            m_Table->LockBucketExclusive(m_Index);
        } else {
            m_Table->LockBucketShared(m_Index);
        }
        HASH_ENTRY_LINKS *found = nullptr;
        m_Table->FindInBucket(m_Index, &m_Key, &m_Locator, &found);
        m_Found = SlotEntry(found);
    }
    ~SlotScope()
    {
        m_Table->UnlockBucket(m_Index);
        m_Table->ReleaseShared();
    }
    SlotScope(const SlotScope &) = delete;
    SlotScope &operator=(const SlotScope &) = delete;

    TLS_SLOT_ENTRY *Found() const { return m_Found; }

    void File(TLS_SLOT_ENTRY *entry, ULONG kind)
    {
        entry->ThreadId = m_Key.ThreadId;
        entry->Slot = m_Key.Slot;
        entry->Kind = kind;
        m_Table->InsertInBucket(m_Index, &m_Locator, &entry->Links);
    }

    void Remove(TLS_SLOT_ENTRY *entry) { m_Table->RemoveFromBucket(m_Index, &entry->Links); }

private:
    HashTable *m_Table;
    TLS_SLOT_KEY m_Key;
    ULONG m_Index = 0;
    SlotLocator m_Locator;
    TLS_SLOT_ENTRY *m_Found = nullptr;
};

} // namespace

// ---- Objects and entries ----------------------------------------------------

TlsObject::TlsObject() noexcept : m_Entry{}, m_RefCount(1)
{
    InitializeListHead(&m_Entry.Links);
    m_Entry.Kind = TLS_ENTRY_OBJECT;
}

void TlsObject::Destroy() { delete this; }

void TlsObject::AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }

void TlsObject::Release()
{
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Destroy();
    }
}

ULONG64 TlsCurrentThreadId()
{
    static thread_local ULONG64 id = static_cast<ULONG64>(gettid());
    return id;
}

void TlsInitializeEntry(TLS_SLOT_ENTRY *entry, ULONG slot, ULONG entrySize, ULONG64 threadId)
{
    memset(entry, 0, entrySize < sizeof(TLS_SLOT_ENTRY) ? sizeof(TLS_SLOT_ENTRY) : entrySize);
    InitializeListHead(&entry->Links);
    entry->ThreadId = threadId;
    entry->Slot = slot;
}

void TlsInitializeEntry(TLS_SLOT_ENTRY *entry, ULONG slot, ULONG entrySize)
{
    TlsInitializeEntry(entry, slot, entrySize, TlsCurrentThreadId());
}

// ---- Traits -------------------------------------------------------------------

ULONG64 TlsManager::Traits::HashEntry(const HASH_ENTRY_LINKS *entry)
{
    return RtlComputeCrc32(0, &reinterpret_cast<const TLS_SLOT_ENTRY *>(entry)->ThreadId, sizeof(TLS_SLOT_KEY));
}

ULONG64 TlsManager::Traits::HashKey(const void *key) { return RtlComputeCrc32(0, key, sizeof(TLS_SLOT_KEY)); }

// ---- Operations on one table ------------------------------------------------

NTSTATUS TlsManager::TlsGetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY **entry)
{
    SlotScope scope(this, slot, threadId, false);
    *entry = scope.Found();
    return scope.Found() != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS TlsManager::TlsGetObject(ULONG slot, ULONG64 threadId, TlsObject **object)
{
    *object = nullptr;
    SlotScope scope(this, slot, threadId, false);
    TLS_SLOT_ENTRY *found = scope.Found();
    if (found == nullptr) {
        return STATUS_NOT_FOUND;
    }
    if (found->Kind != TLS_ENTRY_OBJECT) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The reference is taken while the bucket lock keeps the entry filed.
    TlsObject *result = TlsObject::FromEntry(found);
    result->AddRef();
    *object = result;
    return STATUS_SUCCESS;
}

NTSTATUS TlsManager::TlsSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *entry, ULONG mode)
{
    if (mode == TLS_SET_IF_ABSENT && entry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SlotScope scope(this, slot, threadId, true);
    TLS_SLOT_ENTRY *found = scope.Found();
    if (found != nullptr) {
        if (found->Kind == TLS_ENTRY_OBJECT) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (mode == TLS_SET_IF_ABSENT) {
            return STATUS_ALREADY_COMMITTED;
        }
        if (entry == nullptr) {
            scope.Remove(found);
            return STATUS_SUCCESS;
        }
        if (entry == found) {
            return STATUS_INVALID_PARAMETER; // it cannot go in front of itself
        }
        // Filed in front of the existing value, which returns once this one
        // is removed.
        scope.File(entry, TLS_ENTRY_PLAIN);
        return STATUS_SUCCESS;
    }
    if (entry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    scope.File(entry, TLS_ENTRY_PLAIN);
    return STATUS_SUCCESS;
}

NTSTATUS TlsManager::TlsClearValue(ULONG slot, ULONG64 threadId, BOOLEAN clear)
{
    if (!clear) {
        return STATUS_SUCCESS;
    }
    return TlsSetValue(slot, threadId, nullptr, TLS_SET_DEFAULT);
}

NTSTATUS TlsManager::TlsGetOrSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *defaultEntry,
                                      TLS_SLOT_ENTRY **entry, BOOLEAN *created)
{
    *created = FALSE;
    *entry = nullptr;
    SlotScope scope(this, slot, threadId, true);
    if (scope.Found() != nullptr) {
        *entry = scope.Found();
        return STATUS_SUCCESS;
    }
    if (defaultEntry == nullptr) {
        return STATUS_NOT_FOUND;
    }
    scope.File(defaultEntry, TLS_ENTRY_PLAIN);
    *entry = defaultEntry;
    *created = TRUE;
    return 1;
}

NTSTATUS TlsManager::TlsSetObject(ULONG slot, ULONG64 threadId, TlsObject *object, ULONG mode)
{
    if (mode == TLS_SET_IF_ABSENT && object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TlsObject *released = nullptr;
    {
        SlotScope scope(this, slot, threadId, true);
        TLS_SLOT_ENTRY *found = scope.Found();
        // One entry cannot be linked in two places: an object filed elsewhere
        // must be removed there first.
        if (object != nullptr && IsLinked(&object->m_Entry) && &object->m_Entry != found) {
            return STATUS_INVALID_PARAMETER;
        }
        if (found != nullptr) {
            if (found->Kind != TLS_ENTRY_OBJECT) {
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
            if (mode == TLS_SET_IF_ABSENT) {
                return STATUS_ALREADY_COMMITTED;
            }
            if (object != nullptr && mode == TLS_SET_DEFAULT) {
                return STATUS_INVALID_PARAMETER_4;
            }
            scope.Remove(found);
            released = TlsObject::FromEntry(found);
        } else if (object == nullptr) {
            return STATUS_NOT_FOUND;
        }
        if (object != nullptr) {
            object->AddRef();
            scope.File(&object->m_Entry, TLS_ENTRY_OBJECT);
        }
    }
    // Released outside the bucket lock: the last release runs the object's
    // destruction, which may use the slots itself.
    if (released != nullptr) {
        released->Release();
    }
    return STATUS_SUCCESS;
}

void TlsManager::TlsCleanup(ITlsCleanupVisitor *visitor)
{
    HashTable *table = m_Table;
    table->AcquireShared();
    for (ULONG i = 0; i < table->GetBucketCount(); ++i) {
        // Removed entries wait in a private list until the bucket is unlocked.
        LIST_ENTRY removed;
        InitializeListHead(&removed);
        table->LockBucketExclusive(i);
        HASH_ENTRY_LINKS *head = table->GetBucketHead(i);
        for (HASH_ENTRY_LINKS *links = head->Flink; links != head;) {
            HASH_ENTRY_LINKS *next = links->Flink;
            TLS_SLOT_ENTRY *entry = SlotEntry(links);
            if (entry->Kind == TLS_ENTRY_OBJECT && visitor->AcceptThread(entry->ThreadId) &&
                visitor->AcceptObject(TlsObject::FromEntry(entry))) {
                table->RemoveFromBucket(i, links);
                InsertHeadList(&removed, links);
            }
            links = next;
        }
        table->UnlockBucket(i);
        while (HASH_ENTRY_LINKS *links = RemoveHeadList(&removed)) {
            TlsObject::FromEntry(SlotEntry(links))->Release();
        }
    }
    table->ReleaseShared();
}

NTSTATUS TlsManager::TlsGetValue(ULONG slot, TLS_SLOT_ENTRY **entry)
{
    return TlsGetValue(slot, TlsCurrentThreadId(), entry);
}
NTSTATUS TlsManager::TlsGetObject(ULONG slot, TlsObject **object)
{
    return TlsGetObject(slot, TlsCurrentThreadId(), object);
}
NTSTATUS TlsManager::TlsSetValue(ULONG slot, TLS_SLOT_ENTRY *entry, ULONG mode)
{
    return TlsSetValue(slot, TlsCurrentThreadId(), entry, mode);
}
NTSTATUS TlsManager::TlsClearValue(ULONG slot, BOOLEAN clear)
{
    return TlsClearValue(slot, TlsCurrentThreadId(), clear);
}
NTSTATUS TlsManager::TlsGetOrSetValue(ULONG slot, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry,
                                      BOOLEAN *created)
{
    return TlsGetOrSetValue(slot, TlsCurrentThreadId(), defaultEntry, entry, created);
}
NTSTATUS TlsManager::TlsSetObject(ULONG slot, TlsObject *object, ULONG mode)
{
    return TlsSetObject(slot, TlsCurrentThreadId(), object, mode);
}

// ---- The process-wide table -------------------------------------------------

namespace {

void FreeManager(TlsManager *manager)
{
    if (manager->m_Table != nullptr) {
        manager->m_Table->~HashTable();
        ExFreePoolWithTag(manager->m_Table, QV_TAG_TLS_HASH_TABLE);
    }
    manager->~TlsManager();
    ExFreePoolWithTag(manager, QV_TAG_TLS_MANAGER);
}

} // namespace

NTSTATUS CreateTlsManager()
{
    void *managerMemory = ExAllocatePoolWithTag(PagedPool, sizeof(TlsManager), QV_TAG_TLS_MANAGER);
    void *tableMemory = ExAllocatePoolWithTag(PagedPool, sizeof(HashTable), QV_TAG_TLS_HASH_TABLE);
    if (managerMemory == nullptr || tableMemory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate HashTable");
        ExFreePoolWithTag(managerMemory, QV_TAG_TLS_MANAGER);
        ExFreePoolWithTag(tableMemory, QV_TAG_TLS_HASH_TABLE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *manager = new (managerMemory) TlsManager();
    manager->m_Table = new (tableMemory) HashTable();
    NTSTATUS status = manager->m_Table->Initialize(&manager->m_Traits, QV_TLS_BUCKET_COUNT, TRUE, FALSE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize HashTable: %!STATUS!", status);
        FreeManager(manager);
        return status;
    }
    TlsManager *expected = nullptr;
    if (!g_TlsManager.compare_exchange_strong(expected, manager, std::memory_order_acq_rel)) {
        FreeManager(manager);
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    return STATUS_SUCCESS;
}

void DestroyTlsManager()
{
    TlsManager *manager = g_TlsManager.exchange(nullptr, std::memory_order_acq_rel);
    if (manager != nullptr) {
        FreeManager(manager);
    }
}

TlsManager *GetTlsManager() { return g_TlsManager.load(std::memory_order_acquire); }

// ---- Operations on the process-wide table -----------------------------------

NTSTATUS TlsGetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY **entry)
{
    TlsManager *manager = GetTlsManager();
    return manager != nullptr ? manager->TlsGetValue(slot, threadId, entry) : STATUS_UNSUCCESSFUL;
}
NTSTATUS TlsGetValue(ULONG slot, TLS_SLOT_ENTRY **entry) { return TlsGetValue(slot, TlsCurrentThreadId(), entry); }

NTSTATUS TlsGetObject(ULONG slot, ULONG64 threadId, TlsObject **object)
{
    TlsManager *manager = GetTlsManager();
    return manager != nullptr ? manager->TlsGetObject(slot, threadId, object) : STATUS_UNSUCCESSFUL;
}
NTSTATUS TlsGetObject(ULONG slot, TlsObject **object) { return TlsGetObject(slot, TlsCurrentThreadId(), object); }

NTSTATUS TlsSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *entry, ULONG mode)
{
    TlsManager *manager = GetTlsManager();
    return manager != nullptr ? manager->TlsSetValue(slot, threadId, entry, mode) : STATUS_UNSUCCESSFUL;
}
NTSTATUS TlsSetValue(ULONG slot, TLS_SLOT_ENTRY *entry, ULONG mode)
{
    return TlsSetValue(slot, TlsCurrentThreadId(), entry, mode);
}

NTSTATUS TlsClearValue(ULONG slot, ULONG64 threadId, BOOLEAN clear)
{
    TlsManager *manager = GetTlsManager();
    return manager != nullptr ? manager->TlsClearValue(slot, threadId, clear) : STATUS_UNSUCCESSFUL;
}
NTSTATUS TlsClearValue(ULONG slot, BOOLEAN clear) { return TlsClearValue(slot, TlsCurrentThreadId(), clear); }

NTSTATUS TlsGetOrSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry,
                          BOOLEAN *created)
{
    TlsManager *manager = GetTlsManager();
    if (manager == nullptr) {
        *entry = nullptr;
        *created = FALSE;
        return STATUS_UNSUCCESSFUL;
    }
    return manager->TlsGetOrSetValue(slot, threadId, defaultEntry, entry, created);
}
NTSTATUS TlsGetOrSetValue(ULONG slot, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry, BOOLEAN *created)
{
    return TlsGetOrSetValue(slot, TlsCurrentThreadId(), defaultEntry, entry, created);
}

NTSTATUS TlsSetObject(ULONG slot, ULONG64 threadId, TlsObject *object, ULONG mode)
{
    TlsManager *manager = GetTlsManager();
    return manager != nullptr ? manager->TlsSetObject(slot, threadId, object, mode) : STATUS_UNSUCCESSFUL;
}
NTSTATUS TlsSetObject(ULONG slot, TlsObject *object, ULONG mode)
{
    return TlsSetObject(slot, TlsCurrentThreadId(), object, mode);
}

NTSTATUS TlsCleanup(ITlsCleanupVisitor *visitor)
{
    TlsManager *manager = GetTlsManager();
    if (manager == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    manager->TlsCleanup(visitor);
    return STATUS_SUCCESS;
}
