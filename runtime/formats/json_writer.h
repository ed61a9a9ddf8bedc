#pragma once
// A writer of one flat JSON object from parallel arrays of keys and values.

#include "runtime/base/ntstatus.h"

// One flat object {"key":"value",...} and a NUL into Out; *Length in is the
// capacity, out the bytes before the NUL. Keys and values are escaped.
NTSTATUS JsonWrite(char *Out, ULONG *Length, const char *const *Keys, const ULONG *KeyLengths,
                   const char *const *Values, const ULONG *ValueLengths, ULONG Count);
// The same with the values written as they are (already JSON).
NTSTATUS JsonWriteRaw(char *Out, ULONG *Length, const char *const *Keys, const ULONG *KeyLengths,
                      const char *const *Values, const ULONG *ValueLengths, ULONG Count);
