#pragma once
// Messages of the cloud link that the operator should see: one trace line and,
// once the error manager exists, the same text through it.

#include "runtime/base/types.h"

// Trace facility of the cloud link's connection logic.
inline constexpr ULONG QV_FACILITY_CLOUD_LINK = 4;

// Traces the formatted text at the level (facility 4) and hands it to the
// process-wide error manager when one is installed.
void CloudLinkOperatorMessage(ULONG level, const char *format, ...) __attribute__((format(printf, 2, 3)));
