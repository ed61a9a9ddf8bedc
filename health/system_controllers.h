#pragma once
// The fixed system subtree of the telemetry tree ("QVT/System/" and its Queue,
// WorkQueue and Extensibility/Extensions children) and the pool-tag counters.

#include "health/telemetry.h"

// A process-wide holder of one system controller (tag "Te10").
struct SYSTEM_CONTROLLER_HOLDER {
    TelemetryController *Controller; // counted
};

// Builds the subtree under the root; 0 when it was built. Called by
// InitializeTelemetryRoot.
NTSTATUS InitializeSystemTelemetryControllers();
// Queue, WorkQueue, Extensions, Extensibility, the pool-tag counters, System.
void ShutdownSystemTelemetryControllers();
// Publishes the pool allocator's tag counters under the system controller.
NTSTATUS InitializeSystemCounterArrays(TelemetryController *system);
// Each always gives 0: a failure is logged and leaves that part out.
NTSTATUS CreateQueueTelemetryController(SYSTEM_CONTROLLER_HOLDER *system);
NTSTATUS CreateWorkQueueTelemetryController(SYSTEM_CONTROLLER_HOLDER *system);
NTSTATUS CreateExtensionsTelemetryControllers(SYSTEM_CONTROLLER_HOLDER *system);

// The controller of a holder, or null when it does not exist (no reference).
enum class SystemController { System, Queue, WorkQueue, Extensibility, Extensions };
TelemetryController *GetSystemTelemetryController(SystemController which);

// The maker of the system controllers, a service installed in place of the
// built-in one (tests install a failing one); null restores the built-in
// maker. Gives the maker it replaces.
using SystemControllerMaker = NTSTATUS (*)(PCUNICODE_STRING name, TelemetryController **slot);
SystemControllerMaker InstallSystemControllerMaker(SystemControllerMaker maker);
