// A test program's class table of core's own classes (the component model's,
// the context collections', the generic enhancers'), for the tests that
// create classes through the program's manager and need nothing else.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return AllCoreClassRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
