// The TPM transport of a platform without one.

#include "visibility/host/tpm.h"

NTSTATUS TpmInitialize() { return STATUS_NOT_SUPPORTED; }

NTSTATUS TpmOpen(TPM_CONTEXT **) { return STATUS_NOT_SUPPORTED; }

NTSTATUS TpmSubmitCommand(TPM_CONTEXT *, const UCHAR *, ULONG, UCHAR *, ULONG, ULONG) { return STATUS_NOT_SUPPORTED; }

NTSTATUS TpmClose(TPM_CONTEXT *) { return STATUS_NOT_SUPPORTED; }
