// The visibility tests' class table: core's rows, the network visibility
// classes' and the containment actor's.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "network/containment/netcontain_classes.h"
#include "network/visibility/visibility_classes.h"

namespace {

constexpr auto kClassTable = JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows,
                                           NetcontainClassRows, NetVisibilityClassRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
