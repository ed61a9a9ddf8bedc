#pragma once
// The class-table row of the large-file upload.

#include "cloud/lfo/lfo_upload_actor.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY LfoUploadClassRows[] = {
    {CLID_LFOUploadActor, CreateLfoUploadActor},
};
static_assert(IsClassTableInCatalogueOrder(LfoUploadClassRows));

// The row of a program that has the quarantine store.
template <LfoQuarantineFactory Quarantine>
inline constexpr CLASS_TABLE_ENTRY LfoUploadClassRowsWithQuarantine[] = {
    {CLID_LFOUploadActor, CreateLfoUploadActorOver<Quarantine>},
};
