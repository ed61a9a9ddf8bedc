// The class table of the channel tests that create the channel manager and
// the status actor through the program's manager: core's own rows and the
// channels'.

#include "cloud/channels/channels_classes.h"
#include "core/component_manager.h"
#include "core/core_classes.h"

namespace {
constexpr auto kChannelTestClassRows = JoinClassRows(CoreClassRows, ChannelsClassRows);
} // namespace

std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kChannelTestClassRows; }

NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}
