// The filter tests' class table: core's rows, the filters' and the correlator manager's.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "detect/correlator/correlator_classes.h"
#include "detect/filters/filters_classes.h"

namespace {

constexpr auto kClassTable = JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows,
                                           FiltersClassRows, CorrelatorClassRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
