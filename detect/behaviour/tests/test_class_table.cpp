// The behaviour tests' class table: core's rows and the compositions'.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "detect/behaviour/behaviour_classes.h"

namespace {

constexpr auto kClassTable =
    JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows, BehaviourClassRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
