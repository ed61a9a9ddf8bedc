#pragma once
// Reader-writer lock, plain and recursive mutexes with owner tracking, the
// recursive mutex's scoped guard, and rundown protection.

#include <pthread.h>

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// Pool tags of the mutex lock blocks.
enum : ULONG {
    QV_TAG_MUTEX = 203,           // "Lmxl"
    QV_TAG_RECURSIVE_MUTEX = 204, // "Lexl"
};

// Every lock has a two-phase life: construction leaves it unusable
// (state STATUS_LOCK_NOT_INITIALIZED), Initialize must succeed before use,
// Destroy (also run by the destructor) releases it and returns it to the
// uninitialised state, so a second Destroy does nothing. Copying is not
// allowed; the owner records are written atomically so that any thread may
// ask for ownership.

class RwLock {
public:
    RwLock() noexcept;
    ~RwLock();
    RwLock(const RwLock &) = delete;
    RwLock &operator=(const RwLock &) = delete;

    NTSTATUS Initialize();
    // The state when never initialised (or already destroyed), else 0.
    NTSTATUS Destroy();

    void AcquireExclusive();
    void AcquireShared();
    // Both release forms clear the exclusive owner (when set) and unlock.
    void ReleaseExclusive();
    void ReleaseShared();
    bool IsOwnedExclusive() const;

    NTSTATUS m_State;
    // The owner before the lock word: an acquisition writes both, and a
    // lock starting a cache line (the partition locks) then has them in that
    // one line; after the 56 bytes of the word's storage it was the next.
    std::atomic<pthread_t> m_Owner;
    pthread_rwlock_t m_Lock;
};

// The pool block behind a Mutex (48 bytes).
struct QV_MUTEX_BLOCK {
    pthread_mutex_t Mutex;
    std::atomic<pthread_t> Owner;
};
static_assert(sizeof(QV_MUTEX_BLOCK) == 48);

// The pool block behind a RecursiveMutex (56 bytes).
struct QV_RECURSIVE_MUTEX_BLOCK {
    pthread_mutex_t Mutex;
    std::atomic<pthread_t> Owner;
    ULONG Count; // changed only by the owner
};
static_assert(sizeof(QV_RECURSIVE_MUTEX_BLOCK) == 56);

// Not re-entrant: the owner must not acquire it again, and only the owner
// releases it.
class Mutex {
public:
    Mutex() noexcept;
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    // STATUS_INSUFFICIENT_RESOURCES when the lock block cannot be allocated.
    NTSTATUS Initialize();
    NTSTATUS Destroy();

    void Acquire();
    // Without waiting: false when another thread holds it.
    bool TryAcquire();
    void Release();
    bool IsOwnedByCurrentThread() const;

    NTSTATUS m_State;
    QV_MUTEX_BLOCK *m_Block;
};

class RecursiveMutex {
public:
    RecursiveMutex() noexcept;
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    NTSTATUS Initialize();
    NTSTATUS Destroy();

    // Returns the recursion count after the acquisition (1 for the first).
    ULONG Acquire();
    // Only the owner releases; the last release unlocks. Returns the count left.
    ULONG Release();
    bool IsOwnedByCurrentThread() const;

    NTSTATUS m_State;
    QV_RECURSIVE_MUTEX_BLOCK *m_Block;
};

// Holds a RecursiveMutex for a scope (acquired on construction).
class RecursiveMutexGuard {
public:
    explicit RecursiveMutexGuard(RecursiveMutex *mutex);
    explicit RecursiveMutexGuard(RecursiveMutex &mutex) : RecursiveMutexGuard(&mutex) {}
    ~RecursiveMutexGuard();
    RecursiveMutexGuard(const RecursiveMutexGuard &) = delete;
    RecursiveMutexGuard &operator=(const RecursiveMutexGuard &) = delete;

    void Acquire();
    void AcquireIfNotHeld();
    void Release();
    bool IsHeld() const { return m_Held != 0; }

    BOOLEAN m_Held;
    RecursiveMutex *m_Mutex;
};

// Rundown protection: one 64-bit word. Without a rundown under way it holds
// twice the number of references (bit 0 clear); once a rundown has begun bit 0
// is set and the word is 1 (nothing was outstanding) or the address of the
// waiter's wait block with bit 0 set.
struct QV_RUNDOWN_REF {
    std::atomic<ULONG64> Count;
};
static_assert(sizeof(QV_RUNDOWN_REF) == 8);
static_assert(sizeof(void *) == sizeof(ULONG64));

// Admits references (also reuses a reference after a completed rundown).
void QvInitializeRundown(QV_RUNDOWN_REF *reference);
// False once a rundown has begun.
BOOLEAN QvAcquireRundown(QV_RUNDOWN_REF *reference);
// Drops one reference; the last one wakes a waiting rundown.
void QvReleaseRundown(QV_RUNDOWN_REF *reference);
// Refuses new references and waits until every held one is released. One
// thread only; afterwards QvAcquireRundown fails until QvInitializeRundown.
void QvWaitForRundown(QV_RUNDOWN_REF *reference);

// The same operations bound to an object. Starts admitting references.
class RundownProtection {
public:
    RundownProtection() noexcept { QvInitializeRundown(&m_Ref); }
    RundownProtection(const RundownProtection &) = delete;
    RundownProtection &operator=(const RundownProtection &) = delete;

    void Initialize() { QvInitializeRundown(&m_Ref); }
    bool Acquire() { return QvAcquireRundown(&m_Ref) != 0; }
    void Release() { QvReleaseRundown(&m_Ref); }
    void WaitForRundown() { QvWaitForRundown(&m_Ref); }

    QV_RUNDOWN_REF m_Ref;
};
