// Reader-writer lock, mutexes, the recursive mutex guard and rundown protection.

#include "runtime/sync/locks.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/sync/event.h"

// ThreadSanitizer learns the reader-writer lock's holds from these, as it
// does from the pthread locks it intercepts (lock order, double unlock).
#if defined(__SANITIZE_THREAD__)
#define QV_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN_LOCKS 1
#endif
#endif
#ifdef QV_TSAN_LOCKS
#include <sanitizer/tsan_interface.h>
#define QV_TSAN_READ __tsan_mutex_read_lock
#define QV_TSAN_MUTEX_CREATE(m) __tsan_mutex_create(m, 0)
#define QV_TSAN_MUTEX_DESTROY(m) __tsan_mutex_destroy(m, 0)
#define QV_TSAN_MUTEX_PRE_LOCK(m, f) __tsan_mutex_pre_lock(m, f)
#define QV_TSAN_MUTEX_POST_LOCK(m, f) __tsan_mutex_post_lock(m, f, 0)
#define QV_TSAN_MUTEX_PRE_UNLOCK(m, f) __tsan_mutex_pre_unlock(m, f)
#define QV_TSAN_MUTEX_POST_UNLOCK(m, f) __tsan_mutex_post_unlock(m, f)
#else
#define QV_TSAN_READ 0
#define QV_TSAN_MUTEX_CREATE(m) ((void)(m))
#define QV_TSAN_MUTEX_DESTROY(m) ((void)(m))
#define QV_TSAN_MUTEX_PRE_LOCK(m, f) ((void)(m), (void)(f))
#define QV_TSAN_MUTEX_POST_LOCK(m, f) ((void)(m), (void)(f))
#define QV_TSAN_MUTEX_PRE_UNLOCK(m, f) ((void)(m), (void)(f))
#define QV_TSAN_MUTEX_POST_UNLOCK(m, f) ((void)(m), (void)(f))
#endif

// ---- RwLock ----
//
// The lock is one futex word kept at the start of m_Lock's storage (the
// structures that hold a lock have fixed layouts, so the 72 bytes stay):
// bit 0 a writer holds it, bit 1 a reader sleeps until that writer leaves,
// bit 31 a writer sleeps (or did: the mark is kept until the next
// release), the rest the reader count. Readers enter whenever no writer
// holds it (readers first, as the default pthread lock did).
//
// A writer that finds the lock held first watches the word, looking again
// after 1, 2, 4 ... 32 pauses (about 1.5 us here in all): holds are short
// (a storage insert or compose keeps it about 100 ns), and when such
// waiters slept at once most of their futex waits found the word already
// changed and returned, so waiter and holder each paid a system call for
// nothing. The sparse looks leave the line with the holder for its release
// and next hold, so the releasing thread still often takes the lock again
// while the data it guards is in its cache. Readers, and writers that
// outwait the spin, mark the word and sleep; a release that finds no mark
// makes no system call. A writer that got in through the sleeping path
// keeps the writer mark, since others may still sleep; its release then
// wakes one. The mark is cleared only when the lock becomes free, and every
// such release wakes one sleeping writer, so no sleeper is left behind.

namespace {

constexpr ULONG RW_WRITER = 1;
constexpr ULONG RW_READER_WAITING = 2;
constexpr ULONG RW_READER = 4;
constexpr ULONG RW_WRITER_WAITING = 1u << 31;
constexpr ULONG RW_MARKS = RW_READER_WAITING | RW_WRITER_WAITING;
// Futex wake masks: readers and writers sleep on the same word but are
// woken separately.
constexpr ULONG RW_WAKE_READERS = 1;
constexpr ULONG RW_WAKE_WRITERS = 2;

static_assert(sizeof(RwLock) == 72);
// The owner and the word in the lock's first 24 bytes: one line for a lock
// that starts a line, and still one for a lock placed at 56 bytes into one.
static_assert(offsetof(RwLock, m_Owner) == 8 && offsetof(RwLock, m_Lock) == 16);
static_assert(sizeof(std::atomic<ULONG>) == sizeof(ULONG) && std::atomic<ULONG>::is_always_lock_free);
static_assert(sizeof(pthread_rwlock_t) >= sizeof(std::atomic<ULONG>) &&
              alignof(pthread_rwlock_t) >= alignof(std::atomic<ULONG>));

std::atomic<ULONG> *Word(pthread_rwlock_t *storage)
{
    return std::launder(reinterpret_cast<std::atomic<ULONG> *>(storage));
}

// The longest pause run of a spinning writer; the runs double from 1.
constexpr ULONG RW_SPIN_PAUSES = 32;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void FutexWait(std::atomic<ULONG> *word, ULONG expected, ULONG mask)
{
    // An early return (the word changed, a signal) only makes the caller
    // look at the word again.
    syscall(SYS_futex, reinterpret_cast<ULONG *>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr, mask);
}

void FutexWake(std::atomic<ULONG> *word, int count, ULONG mask)
{
    syscall(SYS_futex, reinterpret_cast<ULONG *>(word), FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, mask);
}

void AcquireExclusiveSlow(std::atomic<ULONG> *word)
{
    ULONG state = word->load(std::memory_order_relaxed);
    for (ULONG pauses = 1; pauses <= RW_SPIN_PAUSES;) {
        // Not slept yet: a mark in the word is another waiter's, kept for
        // this hold's release to act on.
        if ((state & ~RW_MARKS) == 0) {
            if (word->compare_exchange_weak(state, state | RW_WRITER, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        for (ULONG i = 0; i < pauses; ++i) {
            CpuRelax();
        }
        pauses *= 2;
        state = word->load(std::memory_order_relaxed);
    }
    for (;;) {
        if ((state & ~RW_MARKS) == 0) {
            // Taken after a wait (or beside a marked word): others may
            // sleep, so this hold's release must look for them.
            if (word->compare_exchange_weak(state, state | RW_WRITER | RW_WRITER_WAITING, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if ((state & RW_WRITER_WAITING) == 0) {
            if (!word->compare_exchange_weak(state, state | RW_WRITER_WAITING, std::memory_order_relaxed)) {
                continue;
            }
            state |= RW_WRITER_WAITING;
        }
        FutexWait(word, state, RW_WAKE_WRITERS);
        state = word->load(std::memory_order_relaxed);
    }
}

void AcquireSharedSlow(std::atomic<ULONG> *word, ULONG state)
{
    for (;;) {
        if ((state & RW_WRITER) == 0) {
            if (word->compare_exchange_weak(state, state + RW_READER, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // Readers sleep only while a writer holds the lock; its release
        // clears the mark and wakes them all.
        if ((state & RW_READER_WAITING) == 0) {
            if (!word->compare_exchange_weak(state, state | RW_READER_WAITING, std::memory_order_relaxed)) {
                continue;
            }
            state |= RW_READER_WAITING;
        }
        FutexWait(word, state, RW_WAKE_READERS);
        state = word->load(std::memory_order_relaxed);
    }
}

void Unlock(std::atomic<ULONG> *word)
{
    ULONG state = word->load(std::memory_order_relaxed);
    if ((state & RW_WRITER) != 0) {
        // Nothing but the marks can change beside a writer's hold.
        state = word->exchange(0, std::memory_order_release);
        if ((state & RW_READER_WAITING) != 0) {
            FutexWake(word, INT_MAX, RW_WAKE_READERS);
        }
        if ((state & RW_WRITER_WAITING) != 0) {
            FutexWake(word, 1, RW_WAKE_WRITERS);
        }
        return;
    }
    for (;;) {
        ULONG next = state - RW_READER;
        // The last reader out hands the lock to one sleeping writer.
        const bool wake = (next & RW_WRITER_WAITING) != 0 && (next & ~RW_MARKS) == 0;
        if (wake) {
            next &= ~RW_WRITER_WAITING;
        }
        if (word->compare_exchange_weak(state, next, std::memory_order_release, std::memory_order_relaxed)) {
            if (wake) {
                FutexWake(word, 1, RW_WAKE_WRITERS);
            }
            return;
        }
    }
}

} // namespace

RwLock::RwLock() noexcept : m_State(STATUS_LOCK_NOT_INITIALIZED), m_Owner(0), m_Lock()
{
    new (&m_Lock) std::atomic<ULONG>(0);
}

RwLock::~RwLock()
{
    Destroy();
}

NTSTATUS RwLock::Initialize()
{
    if (m_State >= 0) {
        return STATUS_SUCCESS;
    }
    // Also starts the word's life in a lock that was laid out by hand.
    new (&m_Lock) std::atomic<ULONG>(0);
    m_Owner.store(0);
    QV_TSAN_MUTEX_CREATE(this);
    m_State = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS RwLock::Destroy()
{
    if (m_State < 0) {
        return m_State;
    }
    QV_TSAN_MUTEX_DESTROY(this);
    m_State = STATUS_LOCK_NOT_INITIALIZED;
    return STATUS_SUCCESS;
}

QV_HOT_PATH void RwLock::AcquireExclusive()
{
    QV_TSAN_MUTEX_PRE_LOCK(this, 0);
    std::atomic<ULONG> *word = Word(&m_Lock);
    ULONG state = 0;
    if (!word->compare_exchange_strong(state, RW_WRITER, std::memory_order_acquire, std::memory_order_relaxed)) {
        AcquireExclusiveSlow(word);
    }
    QV_TSAN_MUTEX_POST_LOCK(this, 0);
    // Only the owner compares it with itself, so the lock orders it.
    m_Owner.store(pthread_self(), std::memory_order_relaxed);
}

QV_HOT_PATH void RwLock::AcquireShared()
{
    QV_TSAN_MUTEX_PRE_LOCK(this, QV_TSAN_READ);
    std::atomic<ULONG> *word = Word(&m_Lock);
    ULONG state = word->load(std::memory_order_relaxed);
    if ((state & RW_WRITER) != 0 ||
        !word->compare_exchange_weak(state, state + RW_READER, std::memory_order_acquire, std::memory_order_relaxed)) {
        AcquireSharedSlow(word, state);
    }
    QV_TSAN_MUTEX_POST_LOCK(this, QV_TSAN_READ);
}

QV_HOT_PATH void RwLock::ReleaseExclusive()
{
    std::atomic<ULONG> *word = Word(&m_Lock);
    [[maybe_unused]] const bool exclusive = (word->load(std::memory_order_relaxed) & RW_WRITER) != 0;
    if (m_Owner.load(std::memory_order_relaxed) != 0) {
        m_Owner.store(0, std::memory_order_relaxed);
    }
    QV_TSAN_MUTEX_PRE_UNLOCK(this, exclusive ? 0 : QV_TSAN_READ);
    Unlock(word);
    QV_TSAN_MUTEX_POST_UNLOCK(this, exclusive ? 0 : QV_TSAN_READ);
}

QV_HOT_PATH void RwLock::ReleaseShared() { ReleaseExclusive(); }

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

bool Mutex::TryAcquire()
{
    if (pthread_mutex_trylock(&m_Block->Mutex) != 0) {
        return false;
    }
    m_Block->Owner.exchange(pthread_self());
    return true;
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
