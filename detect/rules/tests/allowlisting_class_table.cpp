// The allowlisting test's class table: core's rows, the enhancer's and the channel manager it reads through.

#include "cloud/channels/channels_classes.h"
#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "detect/rules/rules_classes.h"

namespace {

constexpr auto kClassTable =
    JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows, ChannelsClassRows, RulesClassRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
