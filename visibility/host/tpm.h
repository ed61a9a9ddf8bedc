#pragma once
// The TPM transport. This platform has none: every operation answers
// "not supported" and touches nothing, so the TPM properties stay empty.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

struct TPM_CONTEXT;

NTSTATUS TpmInitialize();
NTSTATUS TpmOpen(TPM_CONTEXT **context);
NTSTATUS TpmSubmitCommand(TPM_CONTEXT *context, const UCHAR *command, ULONG commandLength, UCHAR *response,
                          ULONG responseCapacity, ULONG flags);
NTSTATUS TpmClose(TPM_CONTEXT *context);
