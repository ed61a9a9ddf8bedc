#pragma once
// What the scan owners share: the source's store for one call, the
// install directory's files as UTF-8 paths, and owned UTF-16 names.

#include <string>

#include "inventory/actors/entity_state_stores.h"
#include "inventory/actors/scan_manager.h"
#include "runtime/sync/locks.h"

namespace VCI {

// Runs action on the source's store with its lock held exclusively; the
// store is released afterwards. The open failure is returned untouched.
template <typename Action>
NTSTATUS WithSourceStore(const ScanServices &services, ULONG source, Action &&action)
{
    EntityStateStores own(services.Context);
    IEntityStateStores &stores = services.Stores != nullptr ? *services.Stores : own;
    IEntityStateStore *store = nullptr;
    const NTSTATUS status = stores.OpenStore(source, &store);
    if (!NT_SUCCESS(status) || store == nullptr) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    RwLock &lock = store->GetLock();
    lock.AcquireExclusive();
    action(*store);
    lock.ReleaseExclusive();
    stores.CloseStore(store);
    return STATUS_SUCCESS;
}

std::string NarrowName(const std::u16string &name);
inline UNICODE_STRING ViewOf(const std::u16string &text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<PWSTR>(text.data())};
}

} // namespace VCI
