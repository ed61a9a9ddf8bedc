#pragma once
// A cloud-link clock whose time moves only when the test says so.

#include <atomic>

#include "cloud/link/comms_clock.h"
#include "cloud/link/comms_timings.h"

namespace qv::testing {

class FakeCommsClock final : public ICommsClock {
public:
    static constexpr LONG64 kStart = 1000 * COMMS_UNITS_PER_SECOND;

    LONG64 Now() override { return m_Now.load(); }
    void Set(LONG64 now) { m_Now.store(now); }
    void Advance(LONG64 units) { m_Now.fetch_add(units); }
    void AdvanceSeconds(LONG64 seconds) { Advance(seconds * COMMS_UNITS_PER_SECOND); }

private:
    std::atomic<LONG64> m_Now{kStart};
};

} // namespace qv::testing
