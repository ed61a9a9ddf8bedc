#pragma once
// Finding an engine tool among fixed absolute candidates. The tools run as
// root, so one is taken only when it and every folder above it belong to root
// and nobody else may write them.

#include "runtime/base/ntstatus.h"

// The first trusted candidate (a NULL-terminated list) printed into path;
// STATUS_NOT_FOUND when none is.
NTSTATUS FindTrustedEngineBinary(const char *const *candidates, char *path, ULONG size);
// Whether a regular file and its folders are root's and not writable by group
// or others.
bool IsTrustedEngineBinary(const char *path);
