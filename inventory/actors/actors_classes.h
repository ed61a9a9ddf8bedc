#pragma once
// The class-table rows of the inventory actors, in catalogue order.

#include "core/class_table.h"
#include "inventory/actors/channel_scan_managers.h"
#include "inventory/actors/ruleset_actor.h"

inline constexpr CLASS_TABLE_ENTRY InventoryActorsClassRows[] = {
    {VCI::CLID_VciChannelScanManager1311, CreateInitialized<VCI::VciChannelScanManager1311>},
    {VCI::CLID_GlintwardVCIActor, CreateInitialized<VCI::GlintwardVCIActor>},
    {VCI::CLID_VciChannelScanManager905, CreateInitialized<VCI::VciChannelScanManager905>},
};
static_assert(IsClassTableInCatalogueOrder(InventoryActorsClassRows));
