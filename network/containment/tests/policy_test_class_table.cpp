// The policy tests' class table: the real policy manager, proxy and event
// population over the fake back end, firewall and channel registration.

#include "core/component_manager.h"
#include "core/populate_event.h"
#include "network/containment/tests/policy_fakes.h"
#include "network/policy/network_policy.h"

namespace {

constexpr CLASS_TABLE_ENTRY kPolicyTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_ChannelManager, qv::testing::CreateFakeChannelRegistration},
    {CLID_NetworkPolicyManager, CreateNetworkPolicyManagerInstance},
    {CLID_NetworkRuleProxy, CreateNetworkRuleProxyInstance},
    {CLID_NetworkContainmentActor, qv::testing::CreateFakeBackend},
    {CLID_FirewallManagerClass, qv::testing::CreateFakeFirewall},
};

} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kPolicyTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
