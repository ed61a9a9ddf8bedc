#pragma once
// Hands the exec decoder the session, container-id and shell-pipeline
// services of the other process decoders. Idempotent; called before the
// rings start.

void InstallExecPeerServices();
