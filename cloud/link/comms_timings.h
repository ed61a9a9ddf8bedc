#pragma once
// The cloud link's time constants, in one place. Objects copy them when they
// are constructed; the product only ever uses the defaults, and nothing (no
// environment variable, file or setting) changes them. Other values appear
// only in tests.

#include "runtime/base/types.h"

// 100-ns units; waits are negative (relative).
inline constexpr LONG64 COMMS_UNITS_PER_SECOND = 10000000;

struct CommsTimings {
    // Back-off between connection attempts: 32 s, doubling up to 256 s.
    LONG64 ConnectInitialTimeout = -32 * COMMS_UNITS_PER_SECOND;
    LONG64 ConnectMaximumTimeout = -256 * COMMS_UNITS_PER_SECOND;
    ULONG ConnectBackoffPolicy = 0; // 0 doubling, 1 constant
};

inline constexpr CommsTimings kCommsTimings{};
