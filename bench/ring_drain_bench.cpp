// Draining records produced by 1 to 8 producers (BPF_PROG_TEST_RUN of the
// producer library's test program, one ring per producer) through the real
// poll threads (RingPollerList: one thread per ring, epoll plus stop event),
// through the poll threads and the event source's dispatcher
// (BpfSensor::HandleBpfMessage: record checks, back-pressure look-up on the
// active bus, kind table, exclusion check, then the kind's handler), and in
// the same run through a bare libbpf loop (one ring_buffer over the same
// rings, ring_buffer__poll on one thread). Reported per run: records/s from
// the first record produced to the last one drained, the p50 and p99
// latency from the record's kernel time to its handler, and the loss
// accounting (received + drops + rate-limited + user-mode drops - produced,
// always 0).
// The burst cases write 3x a ring's capacity at once into one ring. The
// one-ring case times only the producers, 1 to 8 of them on one ring.
// Needs root to load the programs; skips otherwise.

#include <benchmark/benchmark.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/testing/fake_bpf_loader.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/testing/ring_test_object.h"
#include "core/component_manager.h"
#include "core/testing/manifest_bus.h"
#include "runtime/base/pool.h"

namespace {

using qv::testing::RingTestMessage;
using qv::testing::RingTestObject;

constexpr ULONG kRings = 8;
constexpr ULONG kRingSize = 4u << 20;
constexpr ULONG64 kBatch = 5000; // records per producer and iteration (below one bucket)
constexpr ULONG64 kRecordBytes = 64;

ULONG64 NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONG64>(ts.tv_sec) * 1000000000ull + static_cast<ULONG64>(ts.tv_nsec);
}

// What every consumer records: a count and a latency sample per record,
// kept per ring so each poll thread writes only its own.
struct Sink {
    struct alignas(64) Ring {
        std::atomic<ULONG64> Records{0};
        std::vector<ULONG64> Latencies;
    };
    std::vector<Ring> Rings = std::vector<Ring>(kRings);
    std::atomic<ULONG64> Others{0};

    void Take(ULONG ring, const void *record, ULONG64 size)
    {
        if (ring >= kRings || size < sizeof(RingTestMessage)) {
            Others++;
            return;
        }
        RingTestMessage message{};
        memcpy(&message, record, sizeof(message));
        if (message.Header.kind == SARNEL_MSG_ERROR) {
            Others++; // the error ring delivers as ring 0 from its own thread
            return;
        }
        Rings[ring].Latencies.push_back(NowNs() - message.TimeNs);
        Rings[ring].Records.fetch_add(1, std::memory_order_release);
    }
    ULONG64 Total() const
    {
        ULONG64 total = 0;
        for (const Ring &ring : Rings) {
            total += ring.Records.load(std::memory_order_acquire);
        }
        return total;
    }
    void Reset()
    {
        for (Ring &ring : Rings) {
            ring.Records = 0;
            ring.Latencies.clear();
            ring.Latencies.reserve(1 << 20);
        }
    }
    // p in 0..100 over every sample, in microseconds.
    double Percentile(double p) const
    {
        std::vector<ULONG64> all;
        for (const Ring &ring : Rings) {
            all.insert(all.end(), ring.Latencies.begin(), ring.Latencies.end());
        }
        if (all.empty()) {
            return 0;
        }
        const size_t at = std::min(all.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(all.size())));
        std::nth_element(all.begin(), all.begin() + static_cast<long>(at), all.end());
        return static_cast<double>(all[at]) / 1000.0;
    }
};

// The producer object, loaded once for every case.
struct Fixture {
    std::unique_ptr<RingTestObject> Object;
    bool Ready = false;
    const char *Why = "needs root to load eBPF programs";
    ULONG64 NextUpid = 1000000;

    Fixture()
    {
        if (geteuid() != 0) {
            return;
        }
        Object = std::make_unique<RingTestObject>(QV_RING_PRODUCER_OBJECT, kRings, kRingSize);
        if (Object->Prepare() != 0) {
            Why = "the producer object does not load here";
            return;
        }
        Ready = true;
    }
    // A fresh process (its own token buckets) placed on ring; 0 when the
    // process table is full.
    ULONG64 Place(ULONG ring)
    {
        const ULONG64 upid = NextUpid++;
        const ULONG64 info = static_cast<ULONG64>(ring) << UPID_INFO_RB_INDEX_SHIFT;
        return bpf_map_update_elem(Object->MapFd("ring_test_procs"), &upid, &info, BPF_ANY) == 0 ? upid : 0;
    }
    void Forget(ULONG64 upid) { bpf_map_delete_elem(Object->MapFd("ring_test_procs"), &upid); }
    ULONG64 Lost() const
    {
        const telemetry *t = Object->Telemetry();
        return t->drops[SARNEL_MSG_NET_DATA] + t->drops[SARNEL_MSG_FS_OPEN];
    }
    ULONG64 Limited() const
    {
        const telemetry *t = Object->Telemetry();
        return t->ratelimited[SARNEL_MSG_NET_DATA] + t->ratelimited[SARNEL_MSG_FS_OPEN];
    }
};

Fixture &GetFixture()
{
    static Fixture fixture;
    return fixture;
}

int PollerHandler(ULONG ring, void *context, const void *record, ULONG64 size)
{
    static_cast<Sink *>(context)->Take(ring, record, size);
    return 0;
}

// The bare loop's callback context: one per ring, as libbpf calls it.
struct BareRing {
    Sink *Target;
    ULONG Index;
};
int BareHandler(void *context, void *record, size_t size)
{
    auto *ring = static_cast<BareRing *>(context);
    ring->Target->Take(ring->Index, record, size);
    return 0;
}

// The dispatcher's side: a BpfSensor with a loader double that counts the
// user-mode drops, an active bus whose deferred queue is empty (so the
// back-pressure look-up runs for every record, as in the sensor), and the
// two produced kinds handled by the sink.
class EmptyQueueBus final : public qv::testing::ManifestBus {
public:
    EmptyQueueBus() : ManifestBus(nullptr) {}
};
EmptyQueueBus g_Bus;
qv::testing::FakeBpfLoader g_Loader;
Sink *g_DispatchSink = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus.AddRef();
    *object = static_cast<IEventBus *>(&g_Bus);
    return STATUS_SUCCESS;
}

NTSTATUS SinkHandler(IBpfDecoderContext *, ULONG ring, const void *payload, ULONG64 payloadSize, ULONG)
{
    // The sink reads the whole record: the header stands right before the payload.
    g_DispatchSink->Take(ring, static_cast<const UCHAR *>(payload) - sizeof(sarnel_msg_header_t),
                         payloadSize + sizeof(sarnel_msg_header_t));
    return STATUS_SUCCESS;
}

const BpfSensorHost kBenchHost = {
    [] { return true; },
    []() -> SfmManager * { return nullptr; },
    [] { return NTSTATUS{STATUS_SUCCESS}; },
    [] { return NTSTATUS{STATUS_SUCCESS}; },
    [](ULONG, ULONG) {},
    [](USHORT, ULONG) { return NTSTATUS{STATUS_SUCCESS}; },
    [](const void *, ULONG64) { return NTSTATUS{STATUS_SUCCESS}; },
    [] { return static_cast<ULONG64>(ReadCpuPresentCount()); },
};

BpfSensor *DispatchSensor()
{
    static BpfSensor *sensor = [] {
        InstallBpfSensorHost(&kBenchHost);
        SetActiveEventBusRoutine(ActiveBus);
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) BpfSensor(nullptr);
        made->SetLoaderForTest(&g_Loader, &g_Loader);
        made->SetKindHandler(SARNEL_MSG_NET_DATA, SinkHandler);
        made->SetKindHandler(SARNEL_MSG_FS_OPEN, SinkHandler);
        return made;
    }();
    return sensor;
}

enum class Mode { PollThreads, Dispatcher, Bare };

// One of the two consumers, started and stopped around a case.
class Consumer {
public:
    Consumer(Mode mode, Fixture &fixture, Sink &sink) : m_PollThreads(mode != Mode::Bare)
    {
        if (mode == Mode::PollThreads) {
            m_List.Start(fixture.Object->ErrorRingFd(), fixture.Object->RingFds(), kRings, PollerHandler, &sink);
            return;
        }
        if (mode == Mode::Dispatcher) {
            g_DispatchSink = &sink;
            m_List.Start(fixture.Object->ErrorRingFd(), fixture.Object->RingFds(), kRings,
                         BpfSensor::HandleBpfMessage, DispatchSensor());
            return;
        }
        for (ULONG i = 0; i < kRings; ++i) {
            m_Contexts[i] = {&sink, i};
            if (i == 0) {
                m_Bare = ring_buffer__new(fixture.Object->RingFds()[0], BareHandler, &m_Contexts[0], nullptr);
            } else {
                ring_buffer__add(m_Bare, fixture.Object->RingFds()[i], BareHandler, &m_Contexts[i]);
            }
        }
        m_Thread = std::thread([this] {
            while (!m_Stop.load()) {
                ring_buffer__poll(m_Bare, 100);
            }
        });
    }
    ~Consumer()
    {
        if (m_PollThreads) {
            m_List.Stop();
            return;
        }
        m_Stop = true;
        m_Thread.join();
        ring_buffer__free(m_Bare);
    }

private:
    bool m_PollThreads;
    RingPollerList m_List;
    ring_buffer *m_Bare = nullptr;
    BareRing m_Contexts[kRings]{};
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
};

// Waits until the sink has every record the rings took (sent).
void WaitForDrain(const Sink &sink, ULONG64 expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink.Total() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

void RunDrain(benchmark::State &state, Mode mode)
{
    Fixture &fixture = GetFixture();
    if (!fixture.Ready) {
        state.SkipWithError(fixture.Why);
        return;
    }
    const ULONG producers = static_cast<ULONG>(state.range(0));
    Sink sink;
    sink.Reset();
    Consumer consumer(mode, fixture, sink);
    const ULONG64 umBefore = g_Loader.DroppedTotal();
    ULONG64 produced = 0;
    const ULONG64 lostBefore = fixture.Lost();
    const ULONG64 limitedBefore = fixture.Limited();
    double seconds = 0;
    for (auto _ : state) {
        std::vector<ULONG64> upids;
        for (ULONG p = 0; p < producers; ++p) {
            upids.push_back(fixture.Place(p));
        }
        if (std::find(upids.begin(), upids.end(), 0) != upids.end()) {
            state.SkipWithError("the test process table is full");
            break;
        }
        const ULONG64 target = sink.Total();
        std::atomic<ULONG64> iterationSent{0};
        std::atomic<ULONG> failures{0};
        std::atomic<long long> failure{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (ULONG p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                const long long n =
                    fixture.Object->Run("ring_test_produce", {upids[p], SARNEL_MSG_NET_DATA, kBatch, kRecordBytes, p});
                if (n < 0) {
                    failures++;
                    failure = n;
                    return;
                }
                iterationSent += static_cast<ULONG64>(n);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (const ULONG64 upid : upids) {
            fixture.Forget(upid);
        }
        if (failures != 0) {
            const std::string why = "a producer run failed: " + std::to_string(failure.load());
            state.SkipWithError(why.c_str());
            break;
        }
        WaitForDrain(sink, target + iterationSent);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        produced += producers * kBatch;
    }
    const ULONG64 received = sink.Total();
    const ULONG64 dropped = fixture.Lost() - lostBefore;
    const ULONG64 limited = fixture.Limited() - limitedBefore;
    const ULONG64 um = g_Loader.DroppedTotal() - umBefore;
    state.counters["records/s"] = seconds > 0 ? static_cast<double>(received) / seconds : 0;
    state.counters["p50_us"] = sink.Percentile(50);
    state.counters["p99_us"] = sink.Percentile(99);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["um_dropped"] = static_cast<double>(um);
    state.counters["unaccounted"] = static_cast<double>(static_cast<LONG64>(produced) -
                                                        static_cast<LONG64>(received + dropped + limited + um));
}

// 3x a ring's capacity written at once into ring 0, 4 KiB records.
void RunBurst(benchmark::State &state, Mode mode)
{
    Fixture &fixture = GetFixture();
    if (!fixture.Ready) {
        state.SkipWithError(fixture.Why);
        return;
    }
    Sink sink;
    sink.Reset();
    Consumer consumer(mode, fixture, sink);
    const ULONG64 umBefore = g_Loader.DroppedTotal();
    constexpr ULONG64 kBurst = 3 * kRingSize / 4096;
    ULONG64 produced = 0;
    const ULONG64 lostBefore = fixture.Lost();
    const ULONG64 limitedBefore = fixture.Limited();
    for (auto _ : state) {
        const ULONG64 upid = fixture.Place(0);
        if (upid == 0) {
            state.SkipWithError("the test process table is full");
            break;
        }
        const ULONG64 target = sink.Total();
        const long long n = fixture.Object->Run("ring_test_produce", {upid, SARNEL_MSG_FS_OPEN, kBurst, 4096, 0});
        fixture.Forget(upid);
        if (n < 0) {
            const std::string why = "a producer run failed: " + std::to_string(n);
            state.SkipWithError(why.c_str());
            break;
        }
        const ULONG64 got = static_cast<ULONG64>(n);
        WaitForDrain(sink, target + got);
        produced += kBurst;
    }
    const ULONG64 received = sink.Total();
    const ULONG64 dropped = fixture.Lost() - lostBefore;
    const ULONG64 limited = fixture.Limited() - limitedBefore;
    const ULONG64 um = g_Loader.DroppedTotal() - umBefore;
    state.counters["produced"] = static_cast<double>(produced);
    state.counters["received"] = static_cast<double>(received);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["um_dropped"] = static_cast<double>(um);
    state.counters["unaccounted"] = static_cast<double>(static_cast<LONG64>(produced) -
                                                        static_cast<LONG64>(received + dropped + limited + um));
}

// Producers writing into one ring at once, where each record's number is
// worked out beside the others' reserves: only the producer runs are timed
// (from their common start to the last one's end); the poll threads drain
// the ring between iterations. ns/record is that time per record written.
void BM_ProduceIntoOneRing(benchmark::State &state)
{
    Fixture &fixture = GetFixture();
    if (!fixture.Ready) {
        state.SkipWithError(fixture.Why);
        return;
    }
    const ULONG producers = static_cast<ULONG>(state.range(0));
    Sink sink;
    sink.Reset();
    Consumer consumer(Mode::PollThreads, fixture, sink);
    ULONG64 written = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<ULONG64> upids;
        for (ULONG p = 0; p < producers; ++p) {
            upids.push_back(fixture.Place(0));
        }
        if (std::find(upids.begin(), upids.end(), 0) != upids.end()) {
            state.SkipWithError("the test process table is full");
            break;
        }
        const ULONG64 target = sink.Total();
        std::atomic<ULONG> ready{0};
        std::atomic<bool> go{false};
        std::atomic<ULONG64> sent{0};
        std::vector<std::thread> threads;
        for (ULONG p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                ready++;
                while (!go.load()) {
                }
                const long long n =
                    fixture.Object->Run("ring_test_produce", {upids[p], SARNEL_MSG_NET_DATA, kBatch, kRecordBytes, p});
                sent += n > 0 ? static_cast<ULONG64>(n) : 0;
            });
        }
        while (ready.load() != producers) {
        }
        const auto start = std::chrono::steady_clock::now();
        go = true;
        for (std::thread &thread : threads) {
            thread.join();
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const ULONG64 upid : upids) {
            fixture.Forget(upid);
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        written += sent.load();
        WaitForDrain(sink, target + sent.load());
    }
    state.counters["ns/record"] = written > 0 ? seconds * 1e9 / static_cast<double>(written) : 0;
    state.counters["written"] = static_cast<double>(written);
}

void BM_DrainPollThreads(benchmark::State &state) { RunDrain(state, Mode::PollThreads); }
void BM_DrainDispatcher(benchmark::State &state) { RunDrain(state, Mode::Dispatcher); }
void BM_DrainBareLoop(benchmark::State &state) { RunDrain(state, Mode::Bare); }
void BM_BurstPollThreads(benchmark::State &state) { RunBurst(state, Mode::PollThreads); }
void BM_BurstDispatcher(benchmark::State &state) { RunBurst(state, Mode::Dispatcher); }
void BM_BurstBareLoop(benchmark::State &state) { RunBurst(state, Mode::Bare); }

BENCHMARK(BM_ProduceIntoOneRing)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainPollThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainDispatcher)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainBareLoop)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstPollThreads)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstDispatcher)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstBareLoop)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
