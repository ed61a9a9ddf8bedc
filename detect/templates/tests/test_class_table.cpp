// The template tests' class table: core's rows, the template engine's, the model's and the channel manager's.

#include "cloud/channels/channels_classes.h"
#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "detect/bounding/bounding_classes.h"
#include "detect/model/model_classes.h"
#include "detect/rules/rules_classes.h"
#include "detect/templates/templates_classes.h"

namespace {

constexpr auto kClassTable = JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows,
                                           ModelClassRows, ChannelsClassRows, BoundingClassRows, RulesClassRows,
                                           TemplatesClassRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
