#pragma once
// The class-table row of the eBPF loader.

#include "bpf/loader/bpf_loader.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY LoaderClassRows[] = {
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
};
static_assert(IsClassTableInCatalogueOrder(LoaderClassRows));
