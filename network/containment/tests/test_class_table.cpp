// The containment tests' class table: the real proxy over the fake back end,
// and no firewall manager.

#include "core/component_manager.h"
#include "network/containment/tests/containment_fakes.h"

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return qv::testing::kContainmentTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
