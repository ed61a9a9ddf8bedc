#pragma once
// The class-table rows of the template engine, its filter and the template
// telemetry, in catalogue order. The kernel-module build holds only the
// telemetry.

#include "core/class_table.h"
#include "detect/templates/migo_template_engine.h"
#include "detect/templates/migo_template_filter.h"
#include "detect/templates/template_telemetry.h"

inline constexpr CLASS_TABLE_ENTRY TemplatesClassRows[] = {
#ifndef QV_KERNEL_MODULE_BUILD
    {CLID_MigoTemplateEngine, CreateMigoTemplateEngine},
    {CLID_MigoTemplateFilter, CreateMigoTemplateFilter},
#endif
    {CLID_TemplateTelemetryActor, CreateTemplateTelemetryActor},
};
static_assert(IsClassTableInCatalogueOrder(TemplatesClassRows));
