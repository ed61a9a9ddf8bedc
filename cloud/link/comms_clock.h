#pragma once
// The time source of the cloud link's timers: the raw monotonic clock in the
// product, a clock the test moves in tests (cloud/testing/fake_comms_clock.h).

#include "runtime/base/types.h"

class ICommsClock {
public:
    // Now, in 100-ns units.
    virtual LONG64 Now() = 0;

protected:
    ~ICommsClock() = default;
};

// CLOCK_MONOTONIC_RAW.
ICommsClock *QvGetRawMonotonicCommsClock();
