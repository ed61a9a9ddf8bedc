#pragma once
// The agent: the core start chain (StartCore) that ends with the
// configuration manager creating and starting the configured components,
// and its teardown (StopCore), which is safe after a partial start.

#include "runtime/base/ntstatus.h"
#include "sensor/state/shutdown_state.h"

// Fills the boot id once; always 0.
NTSTATUS InitializeAgentContexts();
// Records the calling thread as the one that receives the restart signal,
// reads "AFLAGS", then StartCore; on failure StopCore and the storage
// manager's shutdown have run.
NTSTATUS StartAgent();
void StopAgent();
NTSTATUS StartCore();
void StopCore();
