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
    // The connect message's send and the wait for the cloud's answer.
    LONG64 HandshakeTimeout = -32 * COMMS_UNITS_PER_SECOND;
    // Unacknowledged frames go out again after this; it doubles while the
    // cloud stays silent, and beyond the maximum the connection is reset.
    LONG64 RetransmitInitialTimeout = -32 * COMMS_UNITS_PER_SECOND;
    LONG64 RetransmitMaximumTimeout = -256 * COMMS_UNITS_PER_SECOND;
    // The send thread's idle wait for frames, and the extra wait for urgent
    // frames once only non-urgent ones are queued.
    LONG64 IdleWait = -60 * COMMS_UNITS_PER_SECOND;
    LONG64 CoalescingWait = -COMMS_UNITS_PER_SECOND / 2;
    // Within the coalescing wait, the least time from one send of frames to
    // the next while they stream: each send costs the same whatever it holds.
    LONG64 StreamSendInterval = -COMMS_UNITS_PER_SECOND / 25;
    // Frames the log refuses are reported at most once per interval, with
    // the count since the last report.
    LONG64 DropReportInterval = -60 * COMMS_UNITS_PER_SECOND;

    // Every interval divided by the factor.
    constexpr CommsTimings Scaled(LONG64 divisor) const
    {
        return CommsTimings{ConnectInitialTimeout / divisor,
                            ConnectMaximumTimeout / divisor,
                            ConnectBackoffPolicy,
                            HandshakeTimeout / divisor,
                            RetransmitInitialTimeout / divisor,
                            RetransmitMaximumTimeout / divisor,
                            IdleWait / divisor,
                            CoalescingWait / divisor,
                            StreamSendInterval / divisor,
                            DropReportInterval / divisor};
    }
};

inline constexpr CommsTimings kCommsTimings{};
