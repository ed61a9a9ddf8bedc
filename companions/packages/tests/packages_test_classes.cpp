// The class table of companions_packages_test: the classes its cases' contexts enable, not the
// programs' whole table.

#include "cloud/channels/channels_classes.h"
#include "companions/packages/packages_classes.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"

constexpr CLASS_TABLE_ENTRY kTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_ChannelManager, CreateChannelManagerInstance},
    {CLID_ChannelStatusActor, CreateChannelStatusActor},
    {CLID_PackageManagerActor, CreateInitialized<PackageManagerActor>},
};

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kTestClasses; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
