#pragma once
// The class-table row of the large-file upload.

#include "cloud/lfo/lfo_upload_actor.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY LfoUploadClassRows[] = {
    {CLID_LFOUploadActor, CreateLfoUploadActor},
};
static_assert(IsClassTableInCatalogueOrder(LfoUploadClassRows));
