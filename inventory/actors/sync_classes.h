#pragma once
// The class-table rows of the inventory host-state sync, in catalogue order: the
// three sources' entity state stores (one process-wide instance each) and
// the host-state sync.

#include "core/class_table.h"
#include "inventory/actors/entity_state_store.h"
#include "inventory/actors/host_state_sync.h"

inline constexpr CLASS_TABLE_ENTRY InventorySyncClassRows[] = {
    {VCI::CLID_EntityStateStoreSource2,
     CreateSingleton<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource2, VCI::CLID_EntityStateStoreSource2>},
    {VCI::CLID_VCIHostStateSyncActor, CreateInitialized<VCI::VCIHostStateSyncActor>},
    {VCI::CLID_EntityStateStoreSource0,
     CreateSingleton<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource0, VCI::CLID_EntityStateStoreSource0>},
    {VCI::CLID_EntityStateStoreSource1,
     CreateSingleton<VCI::EntityStateStore, VCI::CLID_EntityStateStoreSource1, VCI::CLID_EntityStateStoreSource1>},
};
static_assert(IsClassTableInCatalogueOrder(InventorySyncClassRows));
