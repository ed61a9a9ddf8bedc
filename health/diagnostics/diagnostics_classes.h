#pragma once
// The class-table rows of the self-diagnostics, in catalogue order.

#include "core/class_table.h"
#include "health/diagnostics/diagnostic_trigger_runner.h"
#include "health/diagnostics/event_source_diagnostic.h"
#include "health/diagnostics/self_diagnostic_handler.h"

inline constexpr CLASS_TABLE_ENTRY DiagnosticsClassRows[] = {
    {CLID_SelfDiagnosticHandler, CreateSelfDiagnosticHandlerInstance},
    {CLID_EventSourceDiagnostic, CreateEventSourceDiagnosticInstance},
    {CLID_DiagnosticTriggerRunner, CreateDiagnosticTriggerRunnerInstance},
};
static_assert(IsClassTableInCatalogueOrder(DiagnosticsClassRows));
