#pragma once
// Shared by the network-visibility tests: a bus that collects what is thrown
// on it from any thread (and may refuse events as not needed), installed as
// the active bus; and a network namespace of the test thread's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/component_manager.h"
#include "core/event.h"
#include "core/testing/manifest_bus.h"
#include "runtime/text/strings.h"

namespace visibility_testing {

class CollectingBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~CollectingBus() { Clear(); }

    NTSTATUS IsEventNeeded(ULONG eventId) override
    {
        std::lock_guard lock(m_Lock);
        return m_Unneeded.count(eventId) != 0 ? STATUS_EVENT_NOT_NEEDED : STATUS_EVENT_NEEDED;
    }
    void ThrowEvent(IEvent *event) override { Keep(event); }
    void ThrowEventNow(IEvent *event) override { Keep(event); }

    void SetNeeded(ULONG eventId, bool needed)
    {
        std::lock_guard lock(m_Lock);
        if (needed) {
            m_Unneeded.erase(eventId);
        } else {
            m_Unneeded.insert(eventId);
        }
    }
    // The events of this id thrown so far (the bus keeps the references).
    std::vector<IEvent *> Of(ULONG eventId)
    {
        std::lock_guard lock(m_Lock);
        std::vector<IEvent *> found;
        for (IEvent *event : m_Events) {
            if (event->GetEventId() == eventId) {
                found.push_back(event);
            }
        }
        return found;
    }
    size_t Count()
    {
        std::lock_guard lock(m_Lock);
        return m_Events.size();
    }
    // Waits until the predicate over the events holds (ten seconds at most).
    bool WaitFor(const std::function<bool(const std::vector<IEvent *> &)> &condition,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, limit, [&] { return condition(m_Events); });
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        for (IEvent *event : m_Events) {
            event->Release();
        }
        m_Events.clear();
    }

private:
    void Keep(IEvent *event)
    {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(event);
        m_Changed.notify_all();
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
    std::set<ULONG> m_Unneeded;
};

// The active bus of every context while installed.
class ActiveBusScope {
public:
    explicit ActiveBusScope(CollectingBus *bus)
    {
        Slot() = bus;
        SetActiveEventBusRoutine(&Give);
    }
    ~ActiveBusScope()
    {
        SetActiveEventBusRoutine(nullptr);
        Slot() = nullptr;
    }
    ActiveBusScope(const ActiveBusScope &) = delete;
    ActiveBusScope &operator=(const ActiveBusScope &) = delete;

private:
    static CollectingBus *&Slot()
    {
        static CollectingBus *bus = nullptr;
        return bus;
    }
    static NTSTATUS Give(ComponentContext *, ULONG, void **object)
    {
        Slot()->AddRef();
        *object = static_cast<IEventBus *>(Slot());
        return STATUS_SUCCESS;
    }
};

// Moves the calling thread into a new network namespace (threads and
// commands it starts later inherit it) and back at the end.
class ThreadNetns {
public:
    ThreadNetns()
    {
        m_Original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_Original >= 0 && unshare(CLONE_NEWNET) == 0) {
            m_Entered = true;
            m_Ok = Run("ip link set lo up");
        }
    }
    ~ThreadNetns()
    {
        if (m_Entered) {
            (void)setns(m_Original, CLONE_NEWNET);
        }
        if (m_Original >= 0) {
            close(m_Original);
        }
    }
    ThreadNetns(const ThreadNetns &) = delete;
    ThreadNetns &operator=(const ThreadNetns &) = delete;

    bool Ok() const { return m_Ok; }
    static bool Run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

private:
    int m_Original = -1;
    bool m_Entered = false;
    bool m_Ok = false;
};

template <typename T>
T FieldValue(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const T *>(event->GetFieldData(field));
    return value != nullptr ? *value : T{};
}

inline std::vector<UCHAR> FieldBytes(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    if (value == nullptr || value->Data == nullptr) {
        return {};
    }
    return std::vector<UCHAR>(value->Data, value->Data + value->Size);
}

inline std::string FieldText(IEvent *event, USHORT field)
{
    const auto *value = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    std::string text;
    if (value != nullptr && value->Buffer != nullptr) {
        for (USHORT i = 0; i < value->Length / sizeof(WCHAR); ++i) {
            text.push_back(static_cast<char>(value->Buffer[i]));
        }
    }
    return text;
}

} // namespace visibility_testing
