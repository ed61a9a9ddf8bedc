// The class table of the context-collection test programs: core's classes,
// the collection library's among them.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return AllCoreClassRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
