// The partition locker: fixed runs for the well-known collections, one
// dynamic slot for every other collection.

#define QV_TRACE_FACILITY 5

#include "sensor/stores/partition_locker.h"

#include <cstring>
#include <new>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

struct STATIC_LOCK_RUN {
    GUID Collection;
    ULONG Count;
};

constexpr GUID WellKnown(UCHAR last) { return GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, last}}; }

// In slot order from slot 0.
constexpr STATIC_LOCK_RUN kStaticRuns[] = {
    {WellKnown(0x01), 200},
    {WellKnown(0x06), 25},
    {WellKnown(0x08), 100},
    {WellKnown(0x09), 100},
    {WellKnown(0x03), 200},
    {WellKnown(0x13), 100},
    {WellKnown(0x16), 25},
    {WellKnown(0x17), 100},
    {WellKnown(0x15), 25},
    {WellKnown(0x14), 25},
    {WellKnown(0x1a), 25},
    {WellKnown(0x0a), 100},
    {WellKnown(0x12), 25},
    {WellKnown(0x05), 25},
    {WellKnown(0x0b), 1},
    {{0xbb616cbd, 0x7376, 0x425b, {0x8a, 0xf2, 0xeb, 0xc3, 0x5c, 0xac, 0xce, 0x4f}}, 4},
};

constexpr ULONG SumOfStaticRuns()
{
    ULONG sum = 0;
    for (const auto &run : kStaticRuns) {
        sum += run.Count;
    }
    return sum;
}
static_assert(SumOfStaticRuns() == SM_FIRST_DYNAMIC_LOCK_SLOT);

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

} // namespace

// ---- LockSlot ----

void LockSlot::LockShared()
{
    m_SharedAcquisitions.fetch_add(1, std::memory_order_relaxed);
    m_Lock->AcquireShared();
}

void LockSlot::LockExclusive()
{
    m_Lock->AcquireExclusive();
    m_ExclusiveAcquisitions.fetch_add(1, std::memory_order_relaxed);
}

void LockSlot::Unlock() { m_Lock->ReleaseExclusive(); }

bool LockSlot::IsOwnedExclusive() const { return m_Lock->IsOwnedExclusive(); }

// ---- Locker ----

Locker::Locker() noexcept
    : m_Blocks(nullptr), m_Slots(), m_DynamicCount(0), m_FirstDynamicSlot(SM_FIRST_DYNAMIC_LOCK_SLOT), m_Mutex(),
      m_MutexInitialized(FALSE), m_BlockLength(0)
{
    // The fixed runs carry their collection from the start, so that lookups
    // of well-known collections never write shared slots.
    ULONG slot = 0;
    for (const auto &run : kStaticRuns) {
        for (ULONG i = 0; i < run.Count; ++i) {
            m_Slots[slot++].m_CollectionId = run.Collection;
        }
    }
}

NTSTATUS Locker::Initialize()
{
    NTSTATUS status = m_Mutex.Initialize();
    if (NT_SUCCESS(status)) {
        m_MutexInitialized = TRUE;
        // Each block holds a lock alone, so neighbouring locks share no bytes.
        status = QvGetCacheAlignedElementLength(sizeof(RwLock), &m_BlockLength);
    }
    if (NT_SUCCESS(status)) {
        m_Blocks = static_cast<UCHAR *>(
            QvAllocateCacheAlignedBuffer(NonPagedPool, size_t{m_BlockLength} * SM_LOCK_SLOT_COUNT));
        if (m_Blocks == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "QvAllocateCacheAlignedBuffer failed:%!STATUS!", status);
        }
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < SM_LOCK_SLOT_COUNT; ++i) {
        UCHAR *block = m_Blocks + size_t{i} * m_BlockLength;
        std::memset(block, 0, m_BlockLength);
        auto *lock = new (block) RwLock();
        status = lock->Initialize();
        if (NT_SUCCESS(status)) {
            m_Slots[i].m_Lock = lock;
        } else {
            lock->~RwLock();
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Locker::Initialize failed:%!STATUS!", status);
        Teardown();
    }
    return status;
}

void Locker::Teardown()
{
    if (m_MutexInitialized) {
        m_Mutex.Destroy();
        m_MutexInitialized = FALSE;
    }
    for (auto &slot : m_Slots) {
        if (slot.m_Lock != nullptr) {
            slot.m_Lock->~RwLock(); // destroys the pthread lock
            slot.m_Lock = nullptr;
        }
    }
    if (m_Blocks != nullptr) {
        QvFreeCacheAlignedBuffer(m_Blocks);
        m_Blocks = nullptr;
    }
}

NTSTATUS Locker::GetLocks(const GUID &collection, LockSlot **first, ULONG *count)
{
    ULONG start = 0;
    for (const auto &run : kStaticRuns) {
        if (SameGuid(run.Collection, collection)) {
            *first = &m_Slots[start];
            *count = run.Count;
            return STATUS_SUCCESS;
        }
        start += run.Count;
    }

    RecursiveMutexGuard guard(m_Mutex);
    for (ULONG i = 0; i < m_DynamicCount; ++i) {
        LockSlot *slot = &m_Slots[m_FirstDynamicSlot + i];
        if (SameGuid(slot->m_CollectionId, collection)) {
            *first = slot;
            *count = 1;
            return STATUS_SUCCESS;
        }
    }
    if (m_FirstDynamicSlot + m_DynamicCount > SM_LOCK_SLOT_COUNT - 1) {
        const NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "No more SM locks:%!STATUS!", status);
        return status;
    }
    // The collection is written before the mutex is released, so a second
    // lookup of the same new collection finds this slot instead of taking
    // another one.
    LockSlot *slot = &m_Slots[m_FirstDynamicSlot + m_DynamicCount];
    slot->m_CollectionId = collection;
    ++m_DynamicCount;
    *first = slot;
    *count = 1;
    return STATUS_SUCCESS;
}

// ---- creation and teardown ----

NTSTATUS InitializeLocker(Locker **locker)
{
    *locker = nullptr;
    auto *created = new (QvNonPaged, QV_TAG_STORAGE_MANAGER) Locker();
    if (created == nullptr) {
        const NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializeLocker failed:%!STATUS!", status);
        return status;
    }
    const NTSTATUS status = created->Initialize();
    if (!NT_SUCCESS(status)) {
        created->~Locker();
        ExFreePoolWithTag(created, QV_TAG_STORAGE_MANAGER);
        return status;
    }
    *locker = created;
    return STATUS_SUCCESS;
}

void DestroyLocker(Locker *locker)
{
    if (locker == nullptr) {
        return;
    }
    locker->Teardown();
    locker->~Locker();
    ExFreePoolWithTag(locker, QV_TAG_STORAGE_MANAGER);
}
