#pragma once
// A manifest bus that delivers what is thrown to the receivers routed for
// its event id, so that several components meet on one bus the way a loaded
// configuration joins them (the link, the download actor, the channel
// manager). ThrowEvent queues for the bus's one dispatch thread, in throw
// order; ThrowEventNow delivers on the caller's thread. Every event is kept
// until the bus goes, and the test waits for what was delivered.
//
//     RoutingBus bus(&config.Sub()->Manifest);
//     bus.Route(EVENT_CHANNEL_DOWNLOAD_COMPLETE, manager);
//     ...
//     bus.WaitForDelivered(EVENT_CHANNEL_DOWNLOAD_COMPLETE, 1, 30s);
//     bus.Stop(); // before the receivers go

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event.h"
#include "core/event_components.h"
#include "core/testing/manifest_bus.h"

namespace qv::testing {

class RoutingBus final : public ManifestBus, public IEventBusStopState {
public:
    using Predicate = std::function<bool(IEvent *event)>;

    explicit RoutingBus(const EventInfoManifest *manifest) : ManifestBus(manifest)
    {
        m_Dispatcher = std::thread([this] { Dispatch(); });
    }
    ~RoutingBus()
    {
        Stop();
        for (IEvent *event : m_Kept) {
            event->Release();
        }
    }
    RoutingBus(const RoutingBus &) = delete;
    RoutingBus &operator=(const RoutingBus &) = delete;

    // Receivers are routed before events flow; the caller keeps them alive
    // until Stop.
    void Route(ULONG eventId, IEventReceiver *receiver)
    {
        std::lock_guard lock(m_Mutex);
        m_Routes[eventId].push_back(receiver);
    }

    // Ends the dispatch thread; events still queued are kept, not delivered.
    void Stop()
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Stopping = true;
            m_Changed.notify_all();
        }
        if (m_Dispatcher.joinable()) {
            m_Dispatcher.join();
        }
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IEventBusStopState) {
            AddRef();
            *object = static_cast<IEventBusStopState *>(this);
            return STATUS_SUCCESS;
        }
        return ManifestBus::QueryInterface(interfaceId, object);
    }
    void GetStopEvent(QV_EVENT **event) override { *event = nullptr; }
    BOOLEAN IsStopSignalled() override { return FALSE; }

    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Mutex);
        m_Kept.push_back(event);
        m_Queue.push_back(event);
        m_Changed.notify_all();
    }
    void ThrowEventNow(IEvent *event) override
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Kept.push_back(event);
        }
        Deliver(event);
    }

    // Waits until count delivered events satisfy the predicate; the ones
    // that do, in delivery order.
    std::vector<IEvent *> WaitForDelivered(const Predicate &predicate, size_t count,
                                           std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_Mutex);
        std::vector<IEvent *> found;
        m_Changed.wait_for(lock, timeout, [&] {
            found.clear();
            for (IEvent *event : m_Delivered) {
                if (predicate(event)) {
                    found.push_back(event);
                }
            }
            return found.size() >= count;
        });
        return found;
    }
    std::vector<IEvent *> WaitForDelivered(ULONG eventId, size_t count, std::chrono::milliseconds timeout)
    {
        return WaitForDelivered([eventId](IEvent *event) { return event->GetEventId() == eventId; }, count, timeout);
    }
    // Everything thrown so far of one id, delivered or not.
    std::vector<IEvent *> Thrown(ULONG eventId)
    {
        std::lock_guard lock(m_Mutex);
        std::vector<IEvent *> found;
        for (IEvent *event : m_Kept) {
            if (event->GetEventId() == eventId) {
                found.push_back(event);
            }
        }
        return found;
    }

private:
    void Deliver(IEvent *event)
    {
        std::vector<IEventReceiver *> receivers;
        {
            std::lock_guard lock(m_Mutex);
            const auto route = m_Routes.find(event->GetEventId());
            if (route != m_Routes.end()) {
                receivers = route->second;
            }
        }
        EVENT_DISPATCH_INFO info{this, 0, nullptr};
        for (IEventReceiver *receiver : receivers) {
            receiver->HandleEvent(&info, event, 0);
        }
        std::lock_guard lock(m_Mutex);
        m_Delivered.push_back(event);
        m_Changed.notify_all();
    }
    void Dispatch()
    {
        std::unique_lock lock(m_Mutex);
        while (true) {
            m_Changed.wait(lock, [this] { return m_Stopping || !m_Queue.empty(); });
            if (m_Stopping) {
                return;
            }
            IEvent *event = m_Queue.front();
            m_Queue.pop_front();
            lock.unlock();
            Deliver(event);
            lock.lock();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<ULONG, std::vector<IEventReceiver *>> m_Routes;
    std::deque<IEvent *> m_Queue;
    std::vector<IEvent *> m_Kept;      // the references the bus took over
    std::vector<IEvent *> m_Delivered; // in delivery order
    bool m_Stopping = false;
    std::thread m_Dispatcher;
};

} // namespace qv::testing
