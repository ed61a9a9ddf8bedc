#pragma once
// Small synchronisation aids for concurrency tests: a gate threads wait at
// and a counter of arrivals. Waits give up after a generous limit so that a
// broken test fails instead of hanging.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::testing {

inline constexpr std::chrono::seconds kSyncWaitLimit{10};

class Gate {
public:
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Condition.notify_all();
    }
    bool Wait()
    {
        std::unique_lock lock(m_Mutex);
        return m_Condition.wait_for(lock, kSyncWaitLimit, [&] { return m_Open; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    bool m_Open = false;
};

// Counts arrivals; WaitFor returns once the count reached the target.
class Counter {
public:
    void Arrive()
    {
        std::lock_guard lock(m_Mutex);
        ++m_Count;
        m_Condition.notify_all();
    }
    bool WaitFor(int target)
    {
        std::unique_lock lock(m_Mutex);
        return m_Condition.wait_for(lock, kSyncWaitLimit, [&] { return m_Count >= target; });
    }
    int Count()
    {
        std::lock_guard lock(m_Mutex);
        return m_Count;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    int m_Count = 0;
};

} // namespace qv::testing
