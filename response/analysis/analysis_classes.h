#pragma once
// The class-table row of the static-analysis actor.

#include "core/class_table.h"
#include "response/analysis/static_analysis_actor.h"

inline constexpr CLASS_TABLE_ENTRY AnalysisClassRows[] = {
    {CLID_StaticAnalysisActor, CreateStaticAnalysisActor},
};
static_assert(IsClassTableInCatalogueOrder(AnalysisClassRows));
