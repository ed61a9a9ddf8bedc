// The correlator's pass over a start-then-connect stream, against a bare
// reference doing the same bookkeeping, in one run.
//
// The correlation is ConfigZero's shape: a start keyed by its UPID opens an
// instance, keeps its process id and arms a timer; a connect keyed by the
// same UPID throws the rollup (the start's UPID and pid, a field of the
// connect) and ends the instance; a repeated start changes nothing, a connect
// without a start creates nothing. The stream is the detection road's: 8,192
// events, three starts to one connect, each connect from one of the last 16
// processes started, replayed in a loop (a start of a UPID ended by its
// connect opens it again). The timer is an hour long, so none fires during
// a run and the live instances depend on the stream alone.
//
// Argument: idle instances opened before the run (0, 16,384, 131,072) that
// the stream never touches: how the pass holds up as the tables fill.
//
// BM_CorrelatorStream: ProcessEvent for each event (events built once).
// BM_CorrelatorStreamThreads: the same on two threads, each its own copy of
// the stream on processes of its own, into the one correlator: what the
// passes' shared words (the containers lock, the table's lock, the timer's)
// cost when another thread's passes write them too.
// BM_BareStream: the same decisions on a std::unordered_map of {state, pid}
// with a std::multimap of due times for the timers and the rollup written as
// a small record: the work the correlation needs, without the manager's
// generality (tuples, locks, state tables, events).

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "detect/correlator/testing/correlator_world.h"
#include "runtime/base/trace.h"

namespace {

using namespace qv::testing;
using qv::content::CmRouting;

constexpr ULONG64 kId = 0x61;
enum : USHORT { kStartColumn = 0, kConnectColumn = 1, kTimerColumn = 2 };
constexpr ULONG kHourMs = 3600 * 1000;

struct Step {
    bool Start;
    ULONG64 Upid;
    ULONG Remote;
};

std::vector<Step> Stream()
{
    std::mt19937 random(61);
    std::vector<Step> stream;
    std::vector<ULONG64> recent;
    ULONG64 upid = 0x10000;
    for (int i = 0; i < 8192; ++i) {
        if (i % 4 != 3 || recent.empty()) {
            stream.push_back({true, ++upid, 0});
            recent.push_back(upid);
            if (recent.size() > 16) {
                recent.erase(recent.begin());
            }
        } else {
            stream.push_back({false, recent[random() % recent.size()], static_cast<ULONG>(0x0A000001u + random() % 8)});
        }
    }
    return stream;
}

qv::content::CmConfigSpec Correlation()
{
    qv::content::CmCorrelatorSpec c;
    c.Id = kId;
    qv::content::CmLookupSpec start;
    start.IndexFields = {kCmCount};
    start.InstanceTable = 0;
    start.DataSlots = 1;
    start.DataSlot = 0;
    start.DataFields = {kCmPid};
    qv::content::CmLookupSpec connect;
    connect.IndexFields = {kCmCount};
    connect.InstanceTable = 0;
    c.Lookups = {start, connect};
    c.Size(2, 3);
    c.At(0, kStartColumn) = {1, 0};
    c.At(1, kStartColumn) = {1, 0xFFFF};
    c.At(1, kConnectColumn) = {0, 1};
    c.At(1, kTimerColumn) = {0, 0xFFFF};
    c.ActionLists = {{Action(4, qv::content::CmImmediate(0))}, {Action(2, qv::content::CmImmediate(0))}};
    qv::content::CmRollupSpec rollup;
    rollup.EventId = kCmRolled;
    rollup.Dimensions = {{kCmOutCount, 0, 0}, {kCmOutPid, 1, 0}};
    rollup.Fields = {{kCmOutState, kCmCount}};
    c.Rollups = {rollup};
    qv::content::CmTimerSpec timer;
    timer.RoutingValue = CmRouting(kId, 0, kTimerColumn);
    timer.DurationMs = kHourMs;
    c.Timers = {timer};
    qv::content::CmConfigSpec config;
    config.Correlators = {c};
    return config;
}

struct StreamBench {
    CmWorld World;
    std::vector<Step> Steps = Stream();
    std::vector<IEvent *> Events;
    // The stream again for each further thread, its UPIDs moved apart.
    std::vector<std::vector<IEvent *>> ThreadEvents;
    long Idle = -1;

    const std::vector<IEvent *> &EventsOf(int thread) { return thread == 0 ? Events : ThreadEvents[thread - 1]; }
    void PrepareThreads(int threads)
    {
        while (static_cast<int>(ThreadEvents.size()) + 1 < threads) {
            const ULONG64 apart = ULONG64{ThreadEvents.size() + 1} << 40;
            std::vector<IEvent *> events;
            for (const Step &step : Steps) {
                events.push_back(step.Start ? World.Event({{kCmCount, step.Upid + apart}, {kCmPid, step.Upid & 0xFFFF}})
                                            : World.Event({{kCmCount, step.Upid + apart}, {kCmRemote, step.Remote}}));
            }
            ThreadEvents.push_back(std::move(events));
        }
    }

    bool Prepare(long idle)
    {
        if (Idle == idle) {
            return true;
        }
        QvSetTraceLevel(TRACE_LEVEL_CRITICAL);
        (void)World.Manager()->SetSpecifications(nullptr, 0);
        if (!World.Ok() || !NT_SUCCESS(World.Install(Correlation()))) {
            return false;
        }
        if (Events.empty()) {
            for (const Step &step : Steps) {
                Events.push_back(step.Start ? World.Event({{kCmCount, step.Upid}, {kCmPid, step.Upid & 0xFFFF}})
                                            : World.Event({{kCmCount, step.Upid}, {kCmRemote, step.Remote}}));
            }
        }
        for (long i = 0; i < idle; ++i) {
            const ULONG64 upid = 0x100000000ull + static_cast<ULONG64>(i);
            (void)World.Deliver(World.Event({{kCmCount, upid}, {kCmPid, static_cast<ULONG64>(i)}}),
                                CmRouting(kId, 0, kStartColumn));
        }
        World.Bus().ReleaseThrown();
        Idle = idle;
        return true;
    }
};

StreamBench &Shared()
{
    static auto *bench = new StreamBench;
    return *bench;
}

void BM_CorrelatorStream(benchmark::State &state)
{
    StreamBench &bench = Shared();
    if (!bench.Prepare(static_cast<long>(state.range(0)))) {
        state.SkipWithError("correlator world or configuration failed");
        return;
    }
    CorrelatorManager *manager = bench.World.Manager();
    CmBus *bus = &bench.World.Bus();
    const ULONG64 startRouting = CmRouting(kId, 0, kStartColumn);
    const ULONG64 connectRouting = CmRouting(kId, 1, kConnectColumn);
    size_t next = 0;
    for (auto _ : state) {
        const Step &step = bench.Steps[next];
        benchmark::DoNotOptimize(
            manager->ProcessEvent(bus, bench.Events[next], step.Start ? startRouting : connectRouting));
        if (++next == bench.Steps.size()) {
            next = 0;
            bus->ReleaseThrown(); // the rollups, as the bus would after dispatch
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatorStream)->Arg(0)->Arg(16384)->Arg(131072)->UseRealTime();

void BM_CorrelatorStreamThreads(benchmark::State &state)
{
    StreamBench &bench = Shared();
    // The other threads wait at the loop's start while the first prepares.
    if (state.thread_index() == 0) {
        if (bench.Prepare(static_cast<long>(state.range(0)))) {
            bench.PrepareThreads(state.threads());
        } else {
            state.SkipWithError("correlator world or configuration failed");
        }
    }
    CorrelatorManager *manager = bench.World.Manager();
    CmBus *bus = &bench.World.Bus();
    const ULONG64 startRouting = CmRouting(kId, 0, kStartColumn);
    const ULONG64 connectRouting = CmRouting(kId, 1, kConnectColumn);
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<IEvent *> &events = bench.EventsOf(state.thread_index());
        benchmark::DoNotOptimize(
            manager->ProcessEvent(bus, events[next], bench.Steps[next].Start ? startRouting : connectRouting));
        if (++next == bench.Steps.size()) {
            next = 0;
            bus->ReleaseThrown();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatorStreamThreads)->Arg(0)->Arg(131072)->Threads(2)->UseRealTime();

struct BareInstance {
    SHORT State;
    ULONG64 Pid;
    std::multimap<ULONG64, ULONG64>::iterator Timer;
};
struct BareRollup {
    ULONG64 Upid;
    ULONG64 Pid;
    ULONG Remote;
};

void BM_BareStream(benchmark::State &state)
{
    static const std::vector<Step> steps = Stream();
    std::unordered_map<ULONG64, BareInstance> instances;
    std::multimap<ULONG64, ULONG64> timers;
    std::vector<BareRollup> rollups;
    ULONG64 clock = 0;
    const auto open = [&](ULONG64 upid, ULONG64 pid) {
        auto [it, added] = instances.try_emplace(upid, BareInstance{1, pid, {}});
        if (added) {
            it->second.Timer = timers.emplace(++clock + ULONG64{kHourMs}, upid);
        }
    };
    for (long i = 0; i < state.range(0); ++i) {
        open(0x100000000ull + static_cast<ULONG64>(i), static_cast<ULONG64>(i));
    }
    size_t next = 0;
    for (auto _ : state) {
        const Step &step = steps[next];
        if (step.Start) {
            open(step.Upid, step.Upid & 0xFFFF);
        } else if (auto it = instances.find(step.Upid); it != instances.end()) {
            rollups.push_back({step.Upid, it->second.Pid, step.Remote});
            timers.erase(it->second.Timer);
            instances.erase(it);
        }
        if (++next == steps.size()) {
            next = 0;
            rollups.clear();
        }
        benchmark::DoNotOptimize(rollups.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStream)->Arg(0)->Arg(16384)->Arg(131072)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
