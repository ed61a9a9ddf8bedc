// Reader-writer lock, mutexes, the recursive mutex guard and rundown protection.

#include "runtime/sync/locks.h"

#include <cstring>

#include "runtime/sync/event.h"
#include "runtime/base/pool.h"

// ---- RwLock ----

RwLock::RwLock() noexcept : m_State(STATUS_LOCK_NOT_INITIALIZED), m_Lock(), m_Owner(0) {}

RwLock::~RwLock()
{
    Destroy();
}

NTSTATUS RwLock::Initialize()
{
    if (m_State >= 0) {
        return STATUS_SUCCESS;
    }
    const int error = pthread_rwlock_init(&m_Lock, nullptr);
    if (error != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Owner.store(0);
    m_State = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS RwLock::Destroy()
{
    if (m_State < 0) {
        return m_State;
    }
    pthread_rwlock_destroy(&m_Lock);
    m_State = STATUS_LOCK_NOT_INITIALIZED;
    return STATUS_SUCCESS;
}

void RwLock::AcquireExclusive()
{
    pthread_rwlock_wrlock(&m_Lock);
    // Only the owner compares it with itself, so the lock orders it.
    m_Owner.store(pthread_self(), std::memory_order_relaxed);
}

void RwLock::AcquireShared()
{
    pthread_rwlock_rdlock(&m_Lock);
}

void RwLock::ReleaseExclusive()
{
    if (m_Owner.load(std::memory_order_relaxed) != 0) {
        m_Owner.store(0, std::memory_order_relaxed);
    }
    pthread_rwlock_unlock(&m_Lock);
}

void RwLock::ReleaseShared()
{
    ReleaseExclusive();
}

bool RwLock::IsOwnedExclusive() const
{
    const pthread_t owner = m_Owner.load();
    return owner != 0 && pthread_equal(owner, pthread_self());
}

// ---- Mutex ----

Mutex::Mutex() noexcept : m_State(STATUS_LOCK_NOT_INITIALIZED), m_Block(nullptr) {}

Mutex::~Mutex()
{
    Destroy();
}

NTSTATUS Mutex::Initialize()
{
    if (m_State >= 0) {
        return STATUS_SUCCESS;
    }
    auto *block = static_cast<QV_MUTEX_BLOCK *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QV_MUTEX_BLOCK), QV_TAG_MUTEX));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void *>(block), 0, sizeof(*block));
    new (&block->Owner) std::atomic<pthread_t>(0);
    pthread_mutex_init(&block->Mutex, nullptr);
    m_Block = block;
    m_State = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS Mutex::Destroy()
{
    const NTSTATUS state = m_State;
    if (state >= 0) {
        pthread_mutex_destroy(&m_Block->Mutex);
    }
    if (m_Block != nullptr) {
        ExFreePoolWithTag(m_Block, QV_TAG_MUTEX);
        m_Block = nullptr;
    }
    m_State = STATUS_LOCK_NOT_INITIALIZED;
    return state < 0 ? state : STATUS_SUCCESS;
}

void Mutex::Acquire()
{
    pthread_mutex_lock(&m_Block->Mutex);
    m_Block->Owner.exchange(pthread_self());
}

void Mutex::Release()
{
    m_Block->Owner.exchange(0);
    pthread_mutex_unlock(&m_Block->Mutex);
}

bool Mutex::IsOwnedByCurrentThread() const
{
    if (m_Block == nullptr) {
        return false;
    }
    const pthread_t owner = m_Block->Owner.load();
    return owner != 0 && pthread_equal(owner, pthread_self());
}

// ---- RecursiveMutex ----

RecursiveMutex::RecursiveMutex() noexcept : m_State(STATUS_LOCK_NOT_INITIALIZED), m_Block(nullptr) {}

RecursiveMutex::~RecursiveMutex()
{
    Destroy();
}

NTSTATUS RecursiveMutex::Initialize()
{
    if (m_State >= 0) {
        return STATUS_SUCCESS;
    }
    auto *block = static_cast<QV_RECURSIVE_MUTEX_BLOCK *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(QV_RECURSIVE_MUTEX_BLOCK), QV_TAG_RECURSIVE_MUTEX));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void *>(block), 0, sizeof(*block));
    new (&block->Owner) std::atomic<pthread_t>(0);
    block->Count = 0;
    pthread_mutex_init(&block->Mutex, nullptr);
    m_Block = block;
    m_State = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS RecursiveMutex::Destroy()
{
    const NTSTATUS state = m_State;
    if (state >= 0) {
        pthread_mutex_destroy(&m_Block->Mutex);
    }
    if (m_Block != nullptr) {
        ExFreePoolWithTag(m_Block, QV_TAG_RECURSIVE_MUTEX);
        m_Block = nullptr;
    }
    m_State = STATUS_LOCK_NOT_INITIALIZED;
    return state < 0 ? state : STATUS_SUCCESS;
}

ULONG RecursiveMutex::Acquire()
{
    // Only this thread can have stored its own id, so the count read after a
    // match is the one it wrote itself.
    const pthread_t self = pthread_self();
    const pthread_t owner = m_Block->Owner.load();
    if (owner != 0 && pthread_equal(owner, self) && m_Block->Count != 0) {
        return ++m_Block->Count;
    }
    pthread_mutex_lock(&m_Block->Mutex);
    m_Block->Owner.exchange(self);
    return ++m_Block->Count;
}

ULONG RecursiveMutex::Release()
{
    const ULONG count = --m_Block->Count;
    if (count == 0) {
        m_Block->Owner.exchange(0);
        pthread_mutex_unlock(&m_Block->Mutex);
    }
    return count;
}

bool RecursiveMutex::IsOwnedByCurrentThread() const
{
    if (m_Block == nullptr) {
        return false;
    }
    const pthread_t owner = m_Block->Owner.load();
    return owner != 0 && pthread_equal(owner, pthread_self()) && m_Block->Count != 0;
}

// ---- RecursiveMutexGuard ----

RecursiveMutexGuard::RecursiveMutexGuard(RecursiveMutex *mutex) : m_Held(0), m_Mutex(mutex)
{
    Acquire();
}

RecursiveMutexGuard::~RecursiveMutexGuard()
{
    Release();
}

void RecursiveMutexGuard::Acquire()
{
    m_Mutex->Acquire();
    m_Held = 1;
}

void RecursiveMutexGuard::AcquireIfNotHeld()
{
    if (!m_Held) {
        Acquire();
    }
}

void RecursiveMutexGuard::Release()
{
    if (m_Held) {
        m_Mutex->Release();
        m_Held = 0;
    }
}

// ---- Rundown protection ----

namespace {

constexpr ULONG64 RUNDOWN_ACTIVE = 1;
constexpr ULONG64 RUNDOWN_UNIT = 2;

// Lives on the waiting thread's stack while references drain.
struct RUNDOWN_WAIT_BLOCK {
    QV_EVENT Event;
    std::atomic<ULONG64> Remaining; // twice the outstanding references
};
static_assert(alignof(RUNDOWN_WAIT_BLOCK) >= 2);

} // namespace

void QvInitializeRundown(QV_RUNDOWN_REF *reference)
{
    reference->Count.store(0);
}

BOOLEAN QvAcquireRundown(QV_RUNDOWN_REF *reference)
{
    ULONG64 value = reference->Count.load();
    for (;;) {
        if (value & RUNDOWN_ACTIVE) {
            return FALSE;
        }
        if (reference->Count.compare_exchange_weak(value, value + RUNDOWN_UNIT)) {
            return TRUE;
        }
    }
}

void QvReleaseRundown(QV_RUNDOWN_REF *reference)
{
    ULONG64 value = reference->Count.load();
    for (;;) {
        if (!(value & RUNDOWN_ACTIVE)) {
            if (reference->Count.compare_exchange_weak(value, value - RUNDOWN_UNIT)) {
                return;
            }
            continue;
        }
        // A rundown is waiting: the word no longer changes (it points at the
        // wait block until the waiter returns), so count down in the block.
        auto *block = reinterpret_cast<RUNDOWN_WAIT_BLOCK *>(value & ~RUNDOWN_ACTIVE);
        if (block->Remaining.fetch_sub(RUNDOWN_UNIT) == RUNDOWN_UNIT) {
            QvSetEvent(&block->Event);
        }
        return;
    }
}

void QvWaitForRundown(QV_RUNDOWN_REF *reference)
{
    ULONG64 value = 0;
    if (reference->Count.compare_exchange_strong(value, RUNDOWN_ACTIVE)) {
        return;
    }
    if (value & RUNDOWN_ACTIVE) {
        // Already run down (a second wait); nothing can be outstanding.
        return;
    }

    RUNDOWN_WAIT_BLOCK block;
    QvInitializeEvent(&block.Event, TRUE, FALSE);
    const ULONG64 marked = reinterpret_cast<ULONG64>(&block) | RUNDOWN_ACTIVE;
    do {
        block.Remaining.store(value);
    } while (!reference->Count.compare_exchange_weak(value, marked));
    if (value != 0) {
        QvWaitForEvent(&block.Event, -1);
    }
    QvDestroyEvent(&block.Event);
    // Nothing can change the word while it points at the block; leave it run
    // down without the soon dangling address.
    reference->Count.store(RUNDOWN_ACTIVE);
}
