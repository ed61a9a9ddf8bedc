#pragma once
// The raw monotonic clock as the extension tasks count their deadlines,
// heartbeat spacing and restart windows on it. Tests run it faster than real
// time, so that minutes of supervision pass in seconds: every wait converts
// its clock time back to real time.

#include "runtime/base/types.h"

ULONG64 ExtensionClockNowNs();
inline ULONG64 ExtensionClockNowMs() { return ExtensionClockNowNs() / 1000000ull; }
// The real time a wait of that much clock time takes (rounded up).
ULONG64 ExtensionClockToRealNs(ULONG64 clockNs);
LONG ExtensionClockToRealMs(LONG clockMs);
// From now on the clock runs scale times faster than real time; 1 restores it.
void SetExtensionClockScaleForTest(ULONG scale);
