// The class table of the core test programs that create classes through the
// program's manager: core's own classes.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return AllCoreClassRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
