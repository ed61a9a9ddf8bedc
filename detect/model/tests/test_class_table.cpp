// The model tests' class table: core's rows, the model's and the bounding classes' it creates.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "detect/bounding/bounding_classes.h"
#include "detect/model/model_classes.h"
#include "sensor/stores/stores_classes.h"

namespace {

constexpr auto kClassTable = JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows,
                                           StoresClassRows, ModelClassRows, BoundingClassRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
