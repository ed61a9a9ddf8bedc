#pragma once
// The class-table row of the cloud link.

#include "cloud/link/comms_factory.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY LinkClassRows[] = {
    {CLID_Comms, CreateCommsInstance},
};
static_assert(IsClassTableInCatalogueOrder(LinkClassRows));

// The row of a program whose back end has a kernel path.
template <CommsKernelPathFactory KernelPath>
inline constexpr CLASS_TABLE_ENTRY LinkClassRowsWithKernelPath[] = {
    {CLID_Comms, CreateCommsWithKernelPath<KernelPath>},
};
