// The class table of response_extensions_test: the classes its cases' contexts enable, not the
// programs' whole table.

#include "bpf/loader/loader_classes.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "response/extensions/extensions_classes.h"

constexpr CLASS_TABLE_ENTRY kTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_SarnelExtensionManager, CreateSingleton<SarnelExtensionManager, CLID_SarnelExtensionManager>},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
};

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
