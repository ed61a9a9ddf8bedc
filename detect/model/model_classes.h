#pragma once
// The class-table rows of the situational model's classes, in catalogue order;
// the kernel-module build has no synthetic PR2 actor.

#include "core/class_table.h"
#include "detect/model/situational_model.h"
#include "detect/model/sm_disposition_actor.h"
#include "detect/model/sm_enhancer.h"
#include "detect/model/synthetic_pr2_actor.h"
#include "detect/model/system_tag_actor.h"
#include "detect/model/tag_filter.h"
#include "detect/model/uid_state.h"

inline constexpr CLASS_TABLE_ENTRY ModelClassRows[] = {
    {CLID_SituationalModel, CreateSituationalModelInstance},
    {CLID_SmQuery, CreateSmQueryInstance},
    {CLID_IndexRetrievalEngine, CreateIndexRetrievalEngineInstance},
    {CLID_SmDispositionActor, CreateSmDispositionActor},
    {CLID_UidState, CreateUidStateInstance},
    {CLID_SMEnhancer, CreateSMEnhancer},
    {CLID_ResultSet, CreateResultSetInstance},
    {CLID_TagFilter, CreateTagFilter},
#ifndef QV_KERNEL_MODULE_BUILD
    {CLID_SyntheticPR2Actor, CreateSyntheticPR2Actor},
#endif
    {CLID_SystemTagActor, CreateSystemTagActor},
};
static_assert(IsClassTableInCatalogueOrder(ModelClassRows));
