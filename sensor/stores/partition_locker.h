#pragma once
// The partition locks of the storage manager's collections: one array of
// 2048 reader-writer lock slots, each lock in a cache-aligned block of its
// own. A collection gets a run of consecutive slots when it is first opened,
// one slot per partition: sixteen well-known collections have fixed runs at
// the front of the array, every other collection gets one slot of its own
// from the rest, handed out in order and never taken back.

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"

// Pool tag of the storage manager and its locker.
inline constexpr ULONG QV_TAG_STORAGE_MANAGER = 21; // "QVSm"

inline constexpr ULONG SM_LOCK_SLOT_COUNT = 2048;
// The sum of the fixed runs; dynamic slots follow.
inline constexpr ULONG SM_FIRST_DYNAMIC_LOCK_SLOT = 1080;
inline constexpr ULONG SM_DYNAMIC_LOCK_SLOT_COUNT = SM_LOCK_SLOT_COUNT - SM_FIRST_DYNAMIC_LOCK_SLOT;

// One partition lock. The slot locks are plain reader-writer locks, not
// recursive: a thread must not take one it already holds. The owner word
// and the two counters are diagnostics; the counters are relaxed atomics so
// that concurrent readers neither race nor lose counts.
class LockSlot {
public:
    // Counts a shared acquisition, then takes the lock for reading.
    void LockShared();
    // Takes the lock for writing, records the calling thread as owner and
    // counts an exclusive acquisition.
    void LockExclusive();
    // Clears the owner word when it is set and releases the lock; for either
    // kind of hold.
    void Unlock();
    // Whether the calling thread holds the lock exclusive.
    bool IsOwnedExclusive() const;

    GUID m_CollectionId;
    std::atomic<ULONG> m_SharedAcquisitions;
    std::atomic<ULONG> m_ExclusiveAcquisitions;
    RwLock *m_Lock; // the slot's lock block; written only at creation
};
static_assert(sizeof(LockSlot) == 32);

class Locker {
public:
    Locker() noexcept;
    ~Locker() { Teardown(); }
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;

    // Initialises the assignment mutex and the 2048 lock blocks; on failure
    // tears down what exists.
    NTSTATUS Initialize();
    // Destroys the mutex and every initialised lock and frees the blocks;
    // a second call does nothing.
    void Teardown();

    // The run of the collection's slots: *first is its first slot, *count
    // the number of partitions (1 for a dynamically assigned collection).
    // Repeated calls for one collection give the same run. When every
    // dynamic slot is taken a new collection fails with
    // STATUS_INSUFFICIENT_RESOURCES; known collections keep working.
    NTSTATUS GetLocks(const GUID &collection, LockSlot **first, ULONG *count);

    UCHAR *m_Blocks; // SM_LOCK_SLOT_COUNT blocks of m_BlockLength bytes
    LockSlot m_Slots[SM_LOCK_SLOT_COUNT];
    ULONG m_DynamicCount;     // dynamic slots handed out; changed under m_Mutex
    ULONG m_FirstDynamicSlot; // SM_FIRST_DYNAMIC_LOCK_SLOT
    RecursiveMutex m_Mutex;   // guards the dynamic assignment only
    BOOLEAN m_MutexInitialized;
    ULONG m_BlockLength;
};

// Creates the process's locker (tag QV_TAG_STORAGE_MANAGER). On failure
// nothing is left and *locker is null.
NTSTATUS InitializeLocker(Locker **locker);
// Tears down and frees a locker from InitializeLocker; null is ignored. No
// slot may be held.
void DestroyLocker(Locker *locker);
