// The message filter tests' class table: the filter tests' rows and
// stand-ins of the channel registration and the template telemetry.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "detect/correlator/correlator_classes.h"
#include "detect/filters/filters_classes.h"
#include "detect/filters/tests/telemetry_fakes.h"

namespace {

constexpr CLASS_TABLE_ENTRY kStandInRows[] = {
    {CLID_ChannelManager, CreatePlain<qv::testing::FakeChannelRegistration>},
    {CLID_TemplateTelemetryActor, CreatePlain<qv::testing::FakeTemplateTelemetry>},
};

constexpr auto kClassTable = JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows,
                                           FiltersClassRows, CorrelatorClassRows, kStandInRows);
static_assert(IsClassTableInCatalogueOrder(kClassTable));

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kClassTable; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
