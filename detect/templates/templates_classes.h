#pragma once
// The class-table rows of the template engine, its filter and the template
// telemetry, in catalogue order. Both builds hold all three: both load
// ConfigZero, which names them.

#include "core/class_table.h"
#include "detect/templates/migo_template_engine.h"
#include "detect/templates/migo_template_filter.h"
#include "detect/templates/template_telemetry.h"

inline constexpr CLASS_TABLE_ENTRY TemplatesClassRows[] = {
    {CLID_MigoTemplateEngine, CreateMigoTemplateEngine},
    {CLID_MigoTemplateFilter, CreateMigoTemplateFilter},
    {CLID_TemplateTelemetryActor, CreateTemplateTelemetryActor},
};
static_assert(IsClassTableInCatalogueOrder(TemplatesClassRows));
