// The event bus under concurrent use: many producers dispatching at once
// with nested and deferred throws, a bus whose last reference goes on one of
// its own queue workers, and teardown with deliveries still queued. Run
// under ThreadSanitizer as well (make test-tsan).

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/bus_test_fixture.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;
using Strings = std::vector<std::string>;

// A gate receivers wait at until the test opens it.
class Gate {
public:
    void Wait()
    {
        std::unique_lock lock(m_Lock);
        ++m_Waiting;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Open; });
    }
    void Open()
    {
        std::lock_guard lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    bool WaitForWaiters(int count)
    {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Waiting >= count; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Waiting = 0;
    bool m_Open = false;
};

// The kernel's state letter of a thread of this process.
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

bool ThreadExists(const std::string &prefix)
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class EventBusConcurrencyTest : public BusTest {};

TEST_F(EventBusConcurrencyTest, ProducersDispatchAtOnceWithNestedAndDeferredThrows)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Filter("G") + Receiver("R") + Receiver("Nested") +
                           Receiver("D") + Receiver("OnB") + Receiver("OnC") + R"(
        route A { node F { yes { now R deferred D node G { yes { now Nested } } } } }
        route B { node G { yes { now OnB deferred D } } }
        route C { node F { yes { now OnC } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().RecordFilters(false);
    std::atomic<int> filterCalls{0};
    State().OnFilter("G", [&filterCalls](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *) {
        filterCalls.fetch_add(1);
        return true;
    });
    // Every A queues a B and runs a C at once; each thread sees its own dispatch.
    State().OnEvent("R", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        EXPECT_TRUE(info->Bus->IsDispatching());
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventB));
        info->Bus->ThrowEventNow(MakeTestEvent(kTestEventC));
    });
    constexpr int kThreads = 8;
    constexpr int kEvents = 500;
    std::vector<std::thread> producers;
    std::atomic<int> wrongCounts{0};
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([bus, &wrongCounts, t] {
            for (int i = 0; i < kEvents; ++i) {
                IEvent *event = MakeTestEvent(kTestEventA);
                if (i % 50 == 0) {
                    // Now and then through the asynchronous queues instead.
                    bus->MarshalEvent(event, static_cast<USHORT>(t % 2));
                    continue;
                }
                event->AddRef();
                bus->ThrowEventNow(event);
                // Deferred chains may still hold theirs; nobody holds more.
                if (event->GetRefCount() > 2) {
                    wrongCounts.fetch_add(1);
                }
                event->Release();
            }
            EXPECT_FALSE(bus->IsDispatching());
        });
    }
    for (std::thread &producer : producers) {
        producer.join();
    }
    const size_t total = size_t{kThreads} * kEvents;
    // Per A: R, Nested, OnC, OnB, and two deferred D.
    ASSERT_TRUE(WaitUntil([this] { return State().Count("D", "event") == 2 * total; }))
        << State().Count("D", "event");
    EXPECT_EQ(State().Count("R", "event"), total);
    EXPECT_EQ(State().Count("Nested", "event"), total);
    EXPECT_EQ(State().Count("OnB", "event"), total);
    EXPECT_EQ(State().Count("OnC", "event"), total);
    EXPECT_EQ(filterCalls.load(), static_cast<int>(2 * total)); // once for each A and each B
    EXPECT_EQ(wrongCounts.load(), 0);
}

TEST_F(EventBusConcurrencyTest, LastReleaseOnADeferWorkerTearsDownWithoutJoiningItself)
{
    IEventBus *bus = Start(BusTestSource() + "source 0x7E000005\n" + Filter("F") + Receiver("D") + R"(
        route A { node F { yes { deferred D } } }
    )");
    ASSERT_NE(bus, nullptr);
    Gate gate;
    State().OnEvent("D", [&gate](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *, ULONG64) { gate.Wait(); });
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    ASSERT_TRUE(gate.WaitForWaiters(1));
    // The deferred chain's reference is now the bus's last one.
    IEventBus *taken = m_Harness->TakeBus();
    EXPECT_EQ(taken->Release(), 1u);
    gate.Open();
    // The teardown runs (sources stopped, components released) and the
    // worker that dropped the reference is joined by it.
    ASSERT_TRUE(WaitUntil([this] { return State().LiveComponents.load() == 0; }));
    EXPECT_EQ(State().Steps(), (Strings{"S1:start", "S1:stop"}));
    EXPECT_TRUE(WaitUntil([] { return !ThreadExists("evdefer") && !ThreadExists("evfinal"); }));
    EXPECT_FALSE(Trace().Contains("Couldn't start the teardown"));
}

TEST_F(EventBusConcurrencyTest, LastReleaseOnTheReapWorkerTearsDownWithoutJoiningItself)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + R"(
        route A { node F { yes { now R } } }
    )");
    ASSERT_NE(bus, nullptr);
    Gate gate;
    State().OnEvent("R", [&gate](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *, ULONG64) { gate.Wait(); });
    ASSERT_EQ(bus->MarshalEvent(MakeTestEvent(kTestEventA), 0), STATUS_SUCCESS);
    ASSERT_TRUE(gate.WaitForWaiters(1));
    m_Harness->TakeBus()->Release();
    gate.Open();
    ASSERT_TRUE(WaitUntil([this] { return State().LiveComponents.load() == 0; }));
    EXPECT_TRUE(WaitUntil([] { return !ThreadExists("evreap") && !ThreadExists("evfinal"); }));
}

TEST_F(EventBusConcurrencyTest, FinalizeOnOneOfTheBusesOwnWorkersIsLeftToALaterCall)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("D") + Receiver("Later") + R"(
        route A { node F { yes { deferred D deferred Later } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().OnEvent("D", [](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        IEventBusPrivate *control = nullptr;
        ASSERT_EQ(info->Bus->QueryInterface(IID_IEventBusPrivate, reinterpret_cast<void **>(&control)),
                  STATUS_SUCCESS);
        control->Finalize();
        control->Release();
    });
    bus->ThrowEventNow(MakeTestEvent(kTestEventA));
    // The chain goes on; the bus is whole.
    ASSERT_TRUE(WaitUntil([this] { return State().Count("Later", "event") == 1; }));
    EXPECT_TRUE(Trace().Contains("on one of its own queue workers is left to a later call"));
    EXPECT_EQ(bus->IsEventNeeded(kTestEventA), STATUS_EVENT_NEEDED);
}

TEST_F(EventBusConcurrencyTest, FinalizeDiscardsQueuedDeferredChainsAndReleasesTheirReferences)
{
    // Four "evdefer" workers.
    TempRoot root;
    const std::string facts = (root.Path() / "facts").string();
    std::filesystem::create_directories(facts + "/sys/devices/system/cpu");
    std::ofstream(facts + "/sys/devices/system/cpu/present") << "0-3\n";
    QvSetHostFactsRoot(facts.c_str());
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("D") + Receiver("Later") + R"(
        route A { node F { yes { deferred D deferred Later } } }
    )");
    QvSetHostFactsRoot(nullptr);
    ASSERT_NE(bus, nullptr);
    Gate gate;
    State().OnEvent("D", [&gate](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *, ULONG64) { gate.Wait(); });
    std::vector<IEvent *> events;
    for (int i = 0; i < 7; ++i) {
        IEvent *event = MakeTestEvent(kTestEventA);
        event->AddRef();
        events.push_back(event);
        bus->ThrowEventNow(event);
    }
    // Four chains run (their workers wait in D); three stay queued.
    ASSERT_TRUE(gate.WaitForWaiters(4));
    ASSERT_TRUE(WaitUntil([bus] { return bus->GetQueueDepth(EVENT_BUS_QUEUE_DEFER) == 3; }));

    std::atomic<pid_t> finalizer{0};
    std::thread finalizing([bus, &finalizer] {
        finalizer = static_cast<pid_t>(syscall(SYS_gettid));
        bus->Finalize();
    });
    // The asynchronous queues go first; then Finalize waits for the defer
    // workers, the queued chains behind its stop marker.
    ASSERT_TRUE(WaitUntil([] { return !ThreadExists("evreap") && !ThreadExists("evnet"); }));
    ASSERT_TRUE(WaitUntil([&finalizer] {
        if (finalizer.load() == 0) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (ThreadState(finalizer.load()) != 'S') {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }));
    gate.Open();
    finalizing.join();

    // The running chains finished; the queued ones were never delivered.
    EXPECT_EQ(State().Count("D", "event"), 4u);
    EXPECT_EQ(State().Count("Later", "event"), 4u);
    for (IEvent *event : events) {
        EXPECT_EQ(event->GetRefCount(), 1u);
        event->Release();
    }
    EXPECT_EQ(bus->GetRefCount(), 1u);
    EXPECT_EQ(State().LiveComponents.load(), 0);
}

TEST_F(EventBusConcurrencyTest, ThreadsDispatchingAtOnceEachHaveTheirOwnRegistration)
{
    IEventBus *bus = Start(BusTestSource() + Filter("F") + Receiver("R") + Receiver("OnB") + R"(
        route A { node F { yes { now R } } }
        route B { node F { yes { now OnB } } }
    )");
    ASSERT_NE(bus, nullptr);
    State().RecordFilters(false);
    // While R waits, the other threads dispatch too; each ThrowEvent queues
    // on its own thread's dispatch.
    Gate gate;
    State().OnEvent("R", [&gate](const std::string &, const EVENT_DISPATCH_INFO *info, IEvent *, ULONG64) {
        gate.Wait();
        info->Bus->ThrowEvent(MakeTestEvent(kTestEventB));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([bus] { bus->ThrowEventNow(MakeTestEvent(kTestEventA)); });
    }
    ASSERT_TRUE(gate.WaitForWaiters(4));
    gate.Open();
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Each B ran on the thread whose A queued it.
    const auto entries = State().Entries();
    ASSERT_EQ(entries.size(), 8u);
    std::vector<pthread_t> rThreads, bThreads;
    for (const BusJournalEntry &entry : entries) {
        (entry.Component == "R" ? rThreads : bThreads).push_back(entry.Thread);
    }
    std::sort(rThreads.begin(), rThreads.end());
    std::sort(bThreads.begin(), bThreads.end());
    EXPECT_EQ(rThreads, bThreads);
}

} // namespace
