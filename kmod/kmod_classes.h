#pragma once
// The kernel-module back end's class-table rows, in catalogue order; only
// the kernel-module build's table joins them.

#include "core/class_table.h"
#include "kmod/bus_bridge.h"
#include "kmod/module_manager.h"
#include "kmod/procfs_containment.h"

inline constexpr CLASS_TABLE_ENTRY KmodClassRows[] = {
    {CLID_KernelModuleManager, CreateKernelModuleManager},
    {CLID_BusBridge, CreateBusBridge},
    {CLID_ProcfsContainmentBackend, CreateProcfsContainmentBackend},
};
static_assert(IsClassTableInCatalogueOrder(KmodClassRows));
