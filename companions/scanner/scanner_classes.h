#pragma once
// The class-table rows of the network scanner, in catalogue order.

#include "companions/scanner/network_scan_actor.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY ScannerClassRows[] = {
    {CLID_XvbScannerActor, CreateSingleton<NetworkScanActorImpl, CLID_XvbScannerActor>},
};
static_assert(IsClassTableInCatalogueOrder(ScannerClassRows));
