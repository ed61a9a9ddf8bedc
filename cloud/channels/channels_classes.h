#pragma once
// The class-table rows of the content channels, in catalogue order.

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/channel_status.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY ChannelsClassRows[] = {
    {CLID_ChannelManager, CreateChannelManagerInstance},
    {CLID_ChannelStatusActor, CreateChannelStatusActor},
};
static_assert(IsClassTableInCatalogueOrder(ChannelsClassRows));
