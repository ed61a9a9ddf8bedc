// The class table of the back end's tests: core's classes, the back end's and
// the network rule proxy that drives the procfs containment.

#include "core/component_manager.h"
#include "core/testing/core_class_rows.h"
#include "kmod/kmod_classes.h"
#include "network/containment/rule_proxy.h"

namespace {
constexpr CLASS_TABLE_ENTRY kRuleProxyRow[] = {{CLID_NetworkRuleProxy, CreateNetworkRuleProxyInstance}};
constexpr auto kKmodTestClassRows =
    JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows, kRuleProxyRow, KmodClassRows);
} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kKmodTestClassRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
