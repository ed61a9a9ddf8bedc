#pragma once
// The class-table rows of the local stores.

#include "core/class_table.h"

// A storage manager is made only with a storage definition (StorageManager),
// so its class id refuses creation.
inline NTSTATUS RefuseStorageManagerInstance(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_UNSUCCESSFUL;
}

inline constexpr CLASS_TABLE_ENTRY StoresClassRows[] = {
    {0x800003EA, RefuseStorageManagerInstance},
};
static_assert(IsClassTableInCatalogueOrder(StoresClassRows));
