// The class table of response_collection_actors_test: the classes its cases' contexts enable, not the
// programs' whole table.

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"

constexpr CLASS_TABLE_ENTRY kTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
};

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
