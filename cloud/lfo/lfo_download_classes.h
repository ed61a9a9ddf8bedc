#pragma once
// The class-table rows of the large-file download, in catalogue order.

#include "cloud/lfo/lfo_download_actor.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY LfoDownloadClassRows[] = {
    {CLID_LFODownloadActor, CreateLfoDownloadActor},
    {CLID_LFODownloadServerInfoEnhancer, CreateInitialized<LFODownloadServerInfoEnhancer>},
};
static_assert(IsClassTableInCatalogueOrder(LfoDownloadClassRows));
