#pragma once
// MD5, SHA-1 and SHA-256 digests through the run-time bound crypto library:
// the HashContext operations and the runtime's hash services made of them.

#include "runtime/base/hash_services.h"

// Inner steps; they do not trace.
NTSTATUS SelectAlgorithm(HashContext *context, ULONG algorithmId);
NTSTATUS InitializeHash(HashContext *context);
NTSTATUS UpdateHash(HashContext *context, const SIZED_BUFFER *input);
// Output must hold at least the digest size.
NTSTATUS FinishHash(HashContext *context, const SIZED_BUFFER *output);

// On a context without an algorithm selects it, then starts a digest; on a
// context with one, the id is ignored and a new digest of its algorithm
// starts. A failure on a fresh context leaves it without an algorithm.
NTSTATUS InitHashContext(HashContext *context, ULONG algorithmId);
NTSTATUS UpdateHashContext(HashContext *context, const SIZED_BUFFER *input);
// *digest becomes a new blob (tag 34) that the caller frees; null on failure.
NTSTATUS FinalizeHashContext(HashContext *context, PSIZED_BUFFER *digest);
NTSTATUS UpdateAndFinalizeHashContext(HashContext *context, const SIZED_BUFFER *input, PSIZED_BUFFER *digest);
// Finishes straight into the caller's bytes; 0xC0000023 when size is below
// the digest size (the context is then left as it was).
NTSTATUS FinalizeHashContextInto(HashContext *context, PUCHAR output, UCHAR size);
void ResetHashContext(HashContext *context);

// The operations above as the runtime's hash services, for start-up to
// install (QvInstallHashServices(GetFileHashServices())).
IHashServices *GetFileHashServices();
