// Event dispatch through the bus at sensor rates: ThrowEventNow with 1, 2, 4
// and 8 producers through a configuration shaped like a real one (40
// receivers, 30 filters, 20 routed events with nested nodes and some
// deferred dispatches), also with producers that take a bus reference per
// event as the ring readers do, beside a bare loop that makes the same
// filter and receiver calls directly, so the bus's own cost shows as a
// ratio; and the pool allocations one event costs, counted with the
// pool-tag counters.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/bus_harness.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"

namespace {

using namespace qv::testing;

constexpr ULONG CLID_BenchComponent = 0x7E000100;
constexpr ULONG kReceivers = 40;
constexpr ULONG kFilters = 30;
constexpr ULONG kEvents = 20;
constexpr ULONG kFirstEvent = 0x1001;

// One filter or receiver call, as the direct loop replays it.
struct Call {
    IEventFilter *Filter;
    IEventReceiver *Receiver;
    ULONG Cookie;
};

// While set, every call is appended here (one thread at a time: the
// recording pass waits for each event's deferred dispatches).
std::mutex g_RecordLock;
std::vector<Call> *g_Recording = nullptr;

thread_local ULONG64 t_Sink = 0;

// A cheap filter and receiver: the filter answers what its one-byte
// configuration says; the receiver folds the event id into a thread-local.
class BenchComponent final : public ObjectBase, public IEventReceiver, public IEventFilter, public IConfigurable {
public:
    explicit BenchComponent(ComponentContext *context) : ObjectBase(context) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
        case IID_IEventReceiver:
            return GiveInterface(static_cast<IEventReceiver *>(this), object);
        case IID_IEventFilter:
            return GiveInterface(static_cast<IEventFilter *>(this), object);
        case IID_IConfigurable:
            return GiveInterface(static_cast<IConfigurable *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }
    NTSTATUS SetConfiguration(const void *configuration, SIZE_T size) override
    {
        m_Result = size > 0 ? *static_cast<const UCHAR *>(configuration) : 1;
        return STATUS_SUCCESS;
    }
    // Both ask the bus for its context, as most real filters and receivers
    // do on every event.
    UCHAR Filter(const EVENT_DISPATCH_INFO *info, IEvent *event) override
    {
        Record(Call{this, nullptr, 0});
        t_Sink += event->GetEventId() + reinterpret_cast<ULONG_PTR>(info->Bus->GetContext());
        return m_Result;
    }
    void HandleEvent(const EVENT_DISPATCH_INFO *info, IEvent *event, ULONG cookie) override
    {
        Record(Call{nullptr, this, cookie});
        t_Sink += (event->GetEventId() ^ cookie) + reinterpret_cast<ULONG_PTR>(info->Bus->GetContext());
    }

private:
    static void Record(const Call &call)
    {
        if (g_Recording != nullptr) {
            std::lock_guard lock(g_RecordLock);
            g_Recording->push_back(call);
        }
    }

    UCHAR m_Result = 1;
};

const CLASS_TABLE_ENTRY kBenchClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_BenchComponent, CreatePlain<BenchComponent>},
};

// Two sets of 20 events with routes of one shape: every route has three
// roots; a root's yes branch dispatches four receivers and runs a nested
// node with two more, its no branch two. In the first set every sixth
// event also defers two dispatches; the second set defers nothing. A
// quarter of the filters say no.
std::string BenchSource()
{
    std::string s = R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3EC class 0x7E000100 }
        field 7 Count type 3 wire 0
        data pass { u8 1 }
        data stop { u8 0 }
    )";
    for (ULONG r = 0; r < kReceivers; ++r) {
        s += "receiver R" + std::to_string(r) + " 0x7E000100\n";
    }
    for (ULONG f = 0; f < kFilters; ++f) {
        s += "filter F" + std::to_string(f) + " 0x7E000100 config " + (f % 4 == 0 ? "stop" : "pass") + "\n";
    }
    for (ULONG e = 0; e < 2 * kEvents; ++e) {
        s += "event " + std::to_string(kFirstEvent + e) + " E" + std::to_string(e) + " { Count optional }\n";
    }
    auto receiver = [](ULONG n) { return "R" + std::to_string(n % kReceivers); };
    auto filter = [](ULONG n) { return "F" + std::to_string(n % kFilters); };
    for (ULONG e = 0; e < 2 * kEvents; ++e) {
        const ULONG shape = e % kEvents;
        s += "route E" + std::to_string(e) + " {\n";
        for (ULONG root = 0; root < 3; ++root) {
            const ULONG base = shape * 7 + root * 13;
            s += "  node " + filter(shape * 3 + root) + " { yes {";
            for (ULONG k = 0; k < 4; ++k) {
                s += " now " + receiver(base + k) + " cookie " + std::to_string(k + 1);
            }
            s += " node " + filter(shape * 5 + root + 11) + " { yes { now " + receiver(base + 5) + " now " +
                 receiver(base + 6) + " } }";
            if (e < kEvents && shape % 6 == 0 && root == 0) {
                s += " deferred " + receiver(base + 20) + " deferred " + receiver(base + 21);
            }
            s += " } no { now " + receiver(base + 8) + " now " + receiver(base + 9) + " } }\n";
        }
        s += "}\n";
    }
    return s;
}

// The bus and, per event, the calls it makes, shared by every benchmark.
struct Fixture {
    std::unique_ptr<BusHarness> Harness;
    std::vector<std::vector<Call>> Calls; // by event
    double DeliveriesPerEvent[2] = {};    // without, with deferral
    double CallsPerEvent[2] = {};
    std::map<std::pair<int, int>, double> BusNanoseconds, AskingNanoseconds, DirectNanoseconds; // (deferral, producers)
};

Fixture &Shared()
{
    static Fixture *fixture = [] {
        auto *made = new Fixture;
        made->Harness = std::make_unique<BusHarness>(
            BenchSource(), std::span<const CLASS_TABLE_ENTRY>(kBenchClassTable, std::size(kBenchClassTable)));
        if (!made->Harness->Ok() || !NT_SUCCESS(made->Harness->Start())) {
            fprintf(stderr, "bench bus: %s\n", made->Harness->Error().c_str());
            std::abort();
        }
        IEventBus *bus = made->Harness->Bus();
        for (ULONG e = 0; e < 2 * kEvents; ++e) {
            std::vector<Call> recorded;
            IEvent *event = MakeTestEvent(kFirstEvent + e);
            g_Recording = &recorded;
            event->AddRef();
            bus->ThrowEventNow(event);
            while (event->GetRefCount() != 1) { // deferred dispatches still hold it
                std::this_thread::yield();
            }
            g_Recording = nullptr;
            event->Release();
            const int deferral = e < kEvents ? 1 : 0;
            made->CallsPerEvent[deferral] += static_cast<double>(recorded.size()) / kEvents;
            for (const Call &call : recorded) {
                made->DeliveriesPerEvent[deferral] += call.Receiver != nullptr ? 1.0 / kEvents : 0;
            }
            made->Calls.push_back(std::move(recorded));
        }
        return made;
    }();
    return *fixture;
}

// Benchmark argument 1: the events with deferred dispatches, 0: the others.
ULONG FirstEvent(const benchmark::State &state) { return state.range(0) != 0 ? 0 : kEvents; }

// Events per producer thread, one object per event id, re-thrown with a
// reference added each time.
std::vector<IEvent *> MakeEvents(ULONG first)
{
    std::vector<IEvent *> events;
    for (ULONG e = 0; e < kEvents; ++e) {
        events.push_back(MakeTestEvent(kFirstEvent + first + e));
    }
    return events;
}

void ReleaseEvents(std::vector<IEvent *> &events)
{
    for (IEvent *event : events) {
        while (event->GetRefCount() != 1) {
            std::this_thread::yield();
        }
        event->Release();
    }
}

void Report(benchmark::State &state, double elapsed, std::map<std::pair<int, int>, double> &store)
{
    Fixture &fixture = Shared();
    const int deferral = state.range(0) != 0 ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["dispatches/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * fixture.DeliveriesPerEvent[deferral], benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        state.counters["calls/event"] = fixture.CallsPerEvent[deferral];
        state.counters["dispatches/event"] = fixture.DeliveriesPerEvent[deferral];
        store[{deferral, state.threads()}] = elapsed / static_cast<double>(state.iterations());
    }
}

// Producers that hold the bus (asking: 0) or, as the ring readers do, take
// a reference of their own for each event and drop it after the throw
// (asking: 1).
template <bool Asking>
void ThrowEvents(benchmark::State &state, std::map<std::pair<int, int>, double> &store)
{
    Fixture &fixture = Shared();
    IEventBus *bus = fixture.Harness->Bus();
    std::vector<IEvent *> events = MakeEvents(FirstEvent(state));
    const auto start = std::chrono::steady_clock::now();
    ULONG next = 0;
    for (auto _ : state) {
        IEvent *event = events[next];
        next = next + 1 == kEvents ? 0 : next + 1;
        event->AddRef();
        if constexpr (Asking) {
            RefHolder<IEventBus> asked;
            if (!NT_SUCCESS(bus->QueryInterface(IID_IEventBus, asked.put_void()))) {
                std::abort();
            }
            asked->ThrowEventNow(event);
        } else {
            bus->ThrowEventNow(event);
        }
        if (next == 0 && bus->GetQueueDepth(EVENT_BUS_QUEUE_DEFER) > 100000) {
            std::this_thread::yield(); // let the deferred workers catch up
        }
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ReleaseEvents(events);
    Report(state, elapsed, store);
    benchmark::DoNotOptimize(t_Sink);
}

void BM_ThrowEventNow(benchmark::State &state) { ThrowEvents<false>(state, Shared().BusNanoseconds); }
BENCHMARK(BM_ThrowEventNow)
    ->ArgName("deferral")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_ThrowEventNowAskingForTheBus(benchmark::State &state) { ThrowEvents<true>(state, Shared().AskingNanoseconds); }
BENCHMARK(BM_ThrowEventNowAskingForTheBus)
    ->ArgName("deferral")
    ->Arg(0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// The same filter and receiver calls, made directly.
void BM_DirectCalls(benchmark::State &state)
{
    Fixture &fixture = Shared();
    const ULONG first = FirstEvent(state);
    std::vector<IEvent *> events = MakeEvents(first);
    USHORT loopIndexes[EVENT_LOOP_LEVELS] = {};
    const EVENT_DISPATCH_INFO info{fixture.Harness->Bus(), 0, loopIndexes};
    const auto start = std::chrono::steady_clock::now();
    ULONG next = 0;
    for (auto _ : state) {
        IEvent *event = events[next];
        for (const Call &call : fixture.Calls[first + next]) {
            if (call.Filter != nullptr) {
                benchmark::DoNotOptimize(call.Filter->Filter(&info, event));
            } else {
                call.Receiver->HandleEvent(&info, event, call.Cookie);
            }
        }
        next = next + 1 == kEvents ? 0 : next + 1;
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ReleaseEvents(events);
    Report(state, elapsed, fixture.DirectNanoseconds);
    benchmark::DoNotOptimize(t_Sink);
}
BENCHMARK(BM_DirectCalls)
    ->ArgName("deferral")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Wall time per event through the bus over the direct calls, per producer
// count ("ratio/<producers>"; "asking/<producers>" with a bus reference
// taken per event).
void BM_BusOverDirect(benchmark::State &state)
{
    Fixture &fixture = Shared();
    const int deferral = state.range(0) != 0 ? 1 : 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.BusNanoseconds.size());
    }
    auto ratios = [&](const std::map<std::pair<int, int>, double> &measured, const char *name) {
        for (const auto &[key, bus] : measured) {
            const auto direct = fixture.DirectNanoseconds.find(key);
            if (key.first == deferral && direct != fixture.DirectNanoseconds.end() && direct->second > 0) {
                state.counters[name + std::to_string(key.second)] = bus / direct->second;
            }
        }
    };
    ratios(fixture.BusNanoseconds, "ratio/");
    ratios(fixture.AskingNanoseconds, "asking/");
}
BENCHMARK(BM_BusOverDirect)->ArgName("deferral")->Arg(1)->Arg(0)->Iterations(1);

// Pool allocations of one event: every tag's high-water mark from zero,
// taken per event once its deferred dispatches have run (the context and
// the deferred records of one event are alive at the same time, so the
// mark counts each of them).
void BM_AllocationsPerEvent(benchmark::State &state)
{
    Fixture &fixture = Shared();
    IEventBus *bus = fixture.Harness->Bus();
    constexpr size_t kCells = QV_POOL_TAG_COUNT * QV_POOL_COUNTER_STRIDE;
    std::vector<LONG64> current(kCells), maximum(kCells), bytes(kCells), maxBytes(kCells);
    LONG64 invalidAllocs = 0, invalidFrees = 0;
    POOL_TAG_COUNTERS record{current.data(), maximum.data(), bytes.data(), maxBytes.data(), &invalidAllocs,
                             &invalidFrees};
    std::vector<IEvent *> events = MakeEvents(FirstEvent(state));
    POOL_TAG_COUNTERS *previous = PoolTagSetCounters(&record);
    double allocations = 0, contexts = 0, deferred = 0;
    size_t thrown = 0;
    for (auto _ : state) {
        for (IEvent *event : events) {
            std::fill(current.begin(), current.end(), 0);
            std::fill(maximum.begin(), maximum.end(), 0);
            event->AddRef();
            bus->ThrowEventNow(event);
            while (event->GetRefCount() != 1) {
                std::this_thread::yield();
            }
            for (ULONG tag = 0; tag < QV_POOL_TAG_COUNT; ++tag) {
                allocations += static_cast<double>(maximum[size_t{tag} * QV_POOL_COUNTER_STRIDE]);
            }
            contexts += static_cast<double>(maximum[size_t{QV_TAG_THROW_CONTEXT} * QV_POOL_COUNTER_STRIDE]);
            deferred += static_cast<double>(maximum[size_t{QV_TAG_DEFERRED_DISPATCH} * QV_POOL_COUNTER_STRIDE]);
            ++thrown;
        }
    }
    PoolTagSetCounters(previous);
    ReleaseEvents(events);
    state.counters["allocs/event"] = allocations / static_cast<double>(thrown);
    state.counters["contexts/event"] = contexts / static_cast<double>(thrown);
    state.counters["deferred/event"] = deferred / static_cast<double>(thrown);
}
BENCHMARK(BM_AllocationsPerEvent)->ArgName("deferral")->Arg(1)->Arg(0)->Iterations(50);

} // namespace
