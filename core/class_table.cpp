// The catalogue's own checks and the singleton instance slots.

#include "core/class_table.h"

#include <sched.h>

namespace {

constexpr bool CatalogueIdsAreUnique()
{
    for (size_t i = 0; i < ClassCatalogueCount; ++i) {
        for (size_t j = i + 1; j < ClassCatalogueCount; ++j) {
            if (ClassCatalogue[i].ClassId == ClassCatalogue[j].ClassId) {
                return false;
            }
        }
    }
    return true;
}
static_assert(CatalogueIdsAreUnique());

enum : ULONG {
    kLockAbsent = 0,
    kLockMaking = 1,
    kLockReady = 2,
};

} // namespace

NTSTATUS InstanceSlot::Lock()
{
    ULONG state = m_LockState.load(std::memory_order_acquire);
    while (state != kLockReady) {
        if (state == kLockAbsent) {
            if (m_LockState.compare_exchange_strong(state, kLockMaking, std::memory_order_acquire)) {
                const NTSTATUS status = m_Lock.Initialize();
                m_LockState.store(NT_SUCCESS(status) ? kLockReady : kLockAbsent, std::memory_order_release);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                break;
            }
            continue; // state now holds the value another thread stored
        }
        // Another thread is making the lock; that takes a moment only.
        sched_yield();
        state = m_LockState.load(std::memory_order_acquire);
    }
    m_Lock.Acquire();
    return STATUS_SUCCESS;
}

IObject *InstanceSlot::TakeLiveInstance()
{
    if (m_Instance == nullptr || !m_Instance->TryAddRef()) {
        return nullptr;
    }
    return m_Object;
}

void InstanceSlot::Set(ObjectBase *instance, IObject *object)
{
    m_Instance = instance;
    m_Object = object;
}

void InstanceSlot::Clear(ObjectBase *instance)
{
    // Only a built instance clears, so the lock already exists.
    if (!NT_SUCCESS(Lock())) {
        return;
    }
    if (m_Instance == instance) {
        Set(nullptr, nullptr);
    }
    Unlock();
}
