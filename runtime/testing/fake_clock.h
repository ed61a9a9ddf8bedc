#pragma once
// A work-queue clock whose time moves only when the test says so. The timer
// thread then waits for its event alone, and every wait it asks for is
// recorded with the time its decision was based on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/work/work_queue.h"

namespace qv::testing {

class FakeClock : public IWorkQueueClock {
public:
    static constexpr LONG64 kMs = WORK_QUEUE_UNITS_PER_MS;
    static constexpr LONG64 kStart = 1000000 * kMs;
    static constexpr std::chrono::seconds kWaitLimit{10};

    LONG64 Now() override
    {
        std::lock_guard lock(m_Mutex);
        t_LastNow = m_Now;
        return m_Now;
    }
    NTSTATUS WaitForTimerEvent(QV_EVENT *event, LONG milliseconds) override
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Passes.push_back({t_LastNow, milliseconds});
            m_Condition.notify_all();
        }
        return QvWaitForEvent(event, -1);
    }

    void Set(LONG64 now)
    {
        std::lock_guard lock(m_Mutex);
        m_Now = now;
    }
    LONG64 Advance(LONG64 milliseconds)
    {
        std::lock_guard lock(m_Mutex);
        m_Now += milliseconds * kMs;
        return m_Now;
    }
    LONG64 Current()
    {
        std::lock_guard lock(m_Mutex);
        return m_Now;
    }
    // Waits for a timer pass that saw at least this time; gives the wait it
    // asked for. False after the wait limit.
    bool WaitForPass(LONG64 atLeast, LONG *milliseconds = nullptr)
    {
        std::unique_lock lock(m_Mutex);
        const bool seen = m_Condition.wait_for(lock, kWaitLimit, [&] {
            for (const Pass &pass : m_Passes) {
                if (pass.Now >= atLeast) {
                    return true;
                }
            }
            return false;
        });
        if (seen && milliseconds != nullptr) {
            for (const Pass &pass : m_Passes) {
                if (pass.Now >= atLeast) {
                    *milliseconds = pass.Milliseconds;
                    break;
                }
            }
        }
        return seen;
    }

private:
    struct Pass {
        LONG64 Now;
        LONG Milliseconds;
    };
    // The time the calling thread last read, so that a pass records what its
    // decision was based on.
    static inline thread_local LONG64 t_LastNow = 0;

    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    LONG64 m_Now = kStart;
    std::vector<Pass> m_Passes;
};

} // namespace qv::testing
