#pragma once
// Thread-local slots: a process-wide table of per-thread values filed under a
// slot number and a thread id, which any thread can find, replace or remove
// (also for threads that have ended).

#include <atomic>

#include "runtime/tables/hash_table.h"

// Pool tags of the slot table.
enum : ULONG {
    QV_TAG_TLS_HASH_TABLE = 415, // "TLSh"
    QV_TAG_TLS_MANAGER = 416,    // "TLSm"
};

inline constexpr ULONG QV_TLS_BUCKET_COUNT = 80;

// Kinds of slot entries.
enum : ULONG {
    TLS_ENTRY_PLAIN = 0,
    TLS_ENTRY_OBJECT = 1,
};

// Modes of TlsSetValue and TlsSetObject.
enum : ULONG {
    TLS_SET_DEFAULT = 0,   // values: file in front of an existing one; objects: refuse an existing one
    TLS_SET_IF_ABSENT = 1, // refuse an existing value
    TLS_SET_REPLACE = 2,   // objects: replace an existing one; values: as TLS_SET_DEFAULT
};

// A caller-owned slot entry (callers may embed it in a larger record). The
// thread id and slot number together are the 12-byte key.
struct TLS_SLOT_ENTRY {
    HASH_ENTRY_LINKS Links;
    ULONG64 ThreadId;
    ULONG Slot;
    ULONG Kind;
};
static_assert(sizeof(TLS_SLOT_ENTRY) == 32);

#pragma pack(push, 4)
struct TLS_SLOT_KEY {
    ULONG64 ThreadId;
    ULONG Slot;
};
#pragma pack(pop)
static_assert(sizeof(TLS_SLOT_KEY) == 12);

// A reference-counted object that can be filed in a slot through the entry
// just after its first word; the table holds one reference while it is filed.
// An object is filed under one slot and thread at a time.
class TlsObject {
public:
    TlsObject() noexcept; // one reference, for the creator
    virtual ~TlsObject() = default;
    // Called by the last Release; by default deletes the object.
    virtual void Destroy();
    virtual void AddRef();
    virtual void Release();

    static TlsObject *FromEntry(TLS_SLOT_ENTRY *entry)
    {
        return reinterpret_cast<TlsObject *>(reinterpret_cast<char *>(entry) - sizeof(void *));
    }

    TLS_SLOT_ENTRY m_Entry;
    std::atomic<ULONG> m_RefCount;
};
static_assert(sizeof(TlsObject) == 48);

// Chooses the object entries that TlsCleanup removes.
class ITlsCleanupVisitor {
public:
    virtual bool AcceptThread(ULONG64 threadId) = 0;
    virtual bool AcceptObject(TlsObject *object) = 0;

protected:
    ~ITlsCleanupVisitor() = default;
};

// The kernel id of the calling thread, as filed in entries.
ULONG64 TlsCurrentThreadId();

// Zeroes size bytes (at least the entry), links the entry to itself and sets
// the slot and the calling (or given) thread.
void TlsInitializeEntry(TLS_SLOT_ENTRY *entry, ULONG slot, ULONG entrySize);
void TlsInitializeEntry(TLS_SLOT_ENTRY *entry, ULONG slot, ULONG entrySize, ULONG64 threadId);

// One slot table. The member forms without a thread id act for the calling
// thread.
class TlsManager {
public:
    class Traits final : public IHashTableTraits {
    public:
        ULONG64 HashEntry(const HASH_ENTRY_LINKS *entry) override;
        ULONG64 HashKey(const void *key) override;
    };

    NTSTATUS TlsGetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY **entry);
    NTSTATUS TlsGetValue(ULONG slot, TLS_SLOT_ENTRY **entry);
    // Adds a reference to the object it gives.
    NTSTATUS TlsGetObject(ULONG slot, ULONG64 threadId, TlsObject **object);
    NTSTATUS TlsGetObject(ULONG slot, TlsObject **object);
    NTSTATUS TlsSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *entry, ULONG mode);
    NTSTATUS TlsSetValue(ULONG slot, TLS_SLOT_ENTRY *entry, ULONG mode);
    NTSTATUS TlsClearValue(ULONG slot, ULONG64 threadId, BOOLEAN clear);
    NTSTATUS TlsClearValue(ULONG slot, BOOLEAN clear);
    // 0 with the existing value, 1 with the default entry newly filed.
    NTSTATUS TlsGetOrSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry,
                              BOOLEAN *created);
    NTSTATUS TlsGetOrSetValue(ULONG slot, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry, BOOLEAN *created);
    NTSTATUS TlsSetObject(ULONG slot, ULONG64 threadId, TlsObject *object, ULONG mode);
    NTSTATUS TlsSetObject(ULONG slot, TlsObject *object, ULONG mode);
    void TlsCleanup(ITlsCleanupVisitor *visitor);

    HashTable *m_Table;
    Traits m_Traits;
};
static_assert(sizeof(TlsManager) == 16);

// The process-wide table. A second creation keeps the first table and gives
// STATUS_PROCESS_OBJECT_EXISTS. Destruction leaves the entries alone.
NTSTATUS CreateTlsManager();
void DestroyTlsManager();
TlsManager *GetTlsManager();

// The operations on the process-wide table; without one they give
// STATUS_UNSUCCESSFUL.
NTSTATUS TlsGetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY **entry);
NTSTATUS TlsGetValue(ULONG slot, TLS_SLOT_ENTRY **entry);
NTSTATUS TlsGetObject(ULONG slot, ULONG64 threadId, TlsObject **object);
NTSTATUS TlsGetObject(ULONG slot, TlsObject **object);
NTSTATUS TlsSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *entry, ULONG mode);
NTSTATUS TlsSetValue(ULONG slot, TLS_SLOT_ENTRY *entry, ULONG mode);
NTSTATUS TlsClearValue(ULONG slot, ULONG64 threadId, BOOLEAN clear);
NTSTATUS TlsClearValue(ULONG slot, BOOLEAN clear);
NTSTATUS TlsGetOrSetValue(ULONG slot, ULONG64 threadId, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry,
                          BOOLEAN *created);
NTSTATUS TlsGetOrSetValue(ULONG slot, TLS_SLOT_ENTRY *defaultEntry, TLS_SLOT_ENTRY **entry, BOOLEAN *created);
NTSTATUS TlsSetObject(ULONG slot, ULONG64 threadId, TlsObject *object, ULONG mode);
NTSTATUS TlsSetObject(ULONG slot, TlsObject *object, ULONG mode);
NTSTATUS TlsCleanup(ITlsCleanupVisitor *visitor);
