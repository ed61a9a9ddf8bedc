// Events per second through ConfigZero's detection content against the
// visibility-only road, one recorded stream replayed into both in one run.
//
// One real bus carries both roads (a process has one component manager):
// BM_Road/visibility throws the stream's process starts and IPv4 connects
// as twin events whose routes go straight to a receiver standing in for the
// cloud link (a ConstantEnhancer: the link's own cost is the same on both
// roads), BM_Road/detection throws them as ProcessExecuted and
// NetworkConnectIP4 through
// ConfigZero's bounding and correlation blocks, taken from
// core/config/configzero.qvconf itself: the event-origin enhancer asking
// the bounding manager (the content pack's channel-51 file installed), the
// message filter that keeps bounded starts from the cloud, and the
// correlator with its start-then-connect correlation (its rollups go to the
// cloud too). Goal: detection at >= 0.5x the visibility rate.
//
// BM_RoadLatency: the same throws timed one by one, from the throw to its
// return (the bus dispatches synchronously, the cloud's stand-in last on the
// route), reported as p50_ns and p99_ns counters per road. It stands in for
// the ring-to-frame latency: the ring and the link's framing are the same on
// both roads.
//
// The stream: 8,192 events, three starts to one connect; one start in
// twenty of the bounded image (its command lines repeat), the others of 64
// images; each connect comes from one of the last 16 processes started.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/channels/tests/channel_test_support.h"
#include "core/class_table.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "detect/bounding/bounding_manager.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG kProcessExecuted = 0x3A000001;
constexpr ULONG kNetworkConnect = 0x3780013F;
// The visibility road's twins of the two events: the same fields, routed
// only to the cloud's stand-in.
constexpr ULONG kPlainStart = 0x3A000002;
constexpr ULONG kPlainConnect = 0x37800140;
constexpr char kBoundedImage[] = "/var/tmp/sarnel-bounded/true";

// The blocks of ConfigZero's own bounding and correlation configuration.
std::string ConfigZeroBlocks()
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        for (const char *prefix : {"data bm_config", "data origin_c", "data bounded_", "data cm_config"}) {
            if (line.rfind(prefix, 0) == 0) {
                out += line + "\n";
            }
        }
    }
    return out;
}

std::string Source()
{
    std::string source = R"(
        module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3EC class 0x3F9 class 0x472 class 0x80003EA class 0x40E class 0x431 class 0x40D
            class 0x45B class 0x10000003 class 0x80003FC class 0x2000412 class 0x402
        }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        data constant { hex "01 00 0f 00 08 00" ptr constant_1 }
        data constant_1 { utf16 "abcd" }
        receiver comms 0x80003EA config constant
        field 2    ContextProcessId       type 1      wire 0
        field 6    ProcessUpid            type 1      wire 0
        field 13   ImageFileName          type 0x2006 wire 2
        field 14   CommandLine            type 0x2006 wire 2
        field 15   Constant               type 0xA006 wire 2
        field 44   RawProcessId           type 1      wire 0
        field 169  NetRemotePort          type 11     wire 0
        field 172  NetRemoteAddressIP4    type 3      wire 0
        field 1810 EventOrigin            type 1      wire 0
        field 7320 BoundingKind           type 3      wire 0
        field 7321 BoundingLimit          type 1      wire 0
        field 7322 BoundingResetInterval  type 1      wire 0
        field 7323 ConnectingProcessUpid  type 1      wire 0
        event 0x3A000001 ProcessExecuted flags 2 {
            ProcessUpid RawProcessId ImageFileName optional CommandLine optional Constant optional
            BoundingKind optional BoundingLimit optional BoundingResetInterval optional EventOrigin optional
        }
        event 0x3780013F NetworkConnectIP4 flags 2 {
            ContextProcessId NetRemoteAddressIP4 NetRemotePort Constant optional
        }
        event 0x3A000002 PlainProcessExecuted flags 2 {
            ProcessUpid RawProcessId ImageFileName optional CommandLine optional Constant optional
        }
        event 0x37800140 PlainNetworkConnectIP4 flags 2 {
            ContextProcessId NetRemoteAddressIP4 NetRemotePort Constant optional
        }
        event 0x3100F0B1 ProcessConnectAfterStart flags 2 {
            ProcessUpid optional RawProcessId optional ConnectingProcessUpid optional NetRemoteAddressIP4 optional
            NetRemotePort optional Constant optional
        }
    )";
    return source + ConfigZeroBlocks() + R"(
        route PlainProcessExecuted { node never { no { now comms } } }
        route PlainNetworkConnectIP4 { node never { no { now comms } } }
        early 0x45B config bm_config
        receiver origin 0x80003FC config origin_config
        filter bounded 0x2000412 config bounded_config
        receiver correlator 0x402 config cm_config
        route ProcessExecuted {
            node never { no { now origin node bounded { yes { nop } no { now comms } }
                              now correlator cookie 101711872 } }
        }
        route NetworkConnectIP4 { node never { no { now comms now correlator cookie 101715969 } } }
        route ProcessConnectAfterStart { node never { no { now comms } } }
    )";
}

struct Record {
    bool Start;
    ULONG64 Upid;
    std::u16string Image;
    std::u16string CommandLine;
    ULONG Address;
    USHORT Port;
};

std::vector<Record> RecordedStream()
{
    std::mt19937 random(61);
    std::vector<Record> stream;
    std::vector<ULONG64> recent;
    ULONG64 upid = 0x10000;
    const auto widen = [](const std::string &text) { return std::u16string(text.begin(), text.end()); };
    for (int i = 0; i < 8192; ++i) {
        if (i % 4 != 3 || recent.empty()) {
            Record r{true, ++upid, {}, {}, 0, 0};
            if (random() % 20 == 0) {
                r.Image = widen(kBoundedImage);
                r.CommandLine = widen(std::string(kBoundedImage) + " n" + std::to_string(random() % 200));
            } else {
                const std::string image = "/usr/bin/tool" + std::to_string(random() % 64);
                r.Image = widen(image);
                r.CommandLine = widen(image + " --run " + std::to_string(random()));
            }
            recent.push_back(upid);
            if (recent.size() > 16) {
                recent.erase(recent.begin());
            }
            stream.push_back(std::move(r));
        } else {
            stream.push_back(Record{false,
                                    recent[random() % recent.size()],
                                    {},
                                    {},
                                    static_cast<ULONG>(0x0A000001u + random() % 8),
                                    static_cast<USHORT>(443 + random() % 4)});
        }
    }
    return stream;
}

struct Road {
    explicit Road(TraceCapture &trace) : Harness(Source(), GetClassTable())
    {
        const NTSTATUS started = Harness.Ok() ? Harness.Start() : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(started)) {
            fprintf(stderr, "%s\nbench bus: %s 0x%08x\n", trace.Text().c_str(), Harness.Error().c_str(),
                    static_cast<unsigned>(started));
            std::abort();
        }
        {
            // The content pack's bounding file, as the channel manager hands it over.
            std::ifstream in(QV_BOUNDING_PACK_FILE, std::ios::binary);
            std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            void *view = nullptr;
            if (file.empty() || !NT_SUCCESS(ComponentContextOps.CreateInstance(Harness.Context(), CLID_BoundingManager,
                                                                               IID_IObject, &view))) {
                fprintf(stderr, "bench setup: no bounding manager or no pack file %s\n", QV_BOUNDING_PACK_FILE);
                std::abort();
            }
            Manager = static_cast<IObject *>(view);
            dynamic_cast<BoundingManager *>(Manager)->OnChannelData(Harness.Bus(), 51, file.data(), file.size());
        }
    }
    ~Road() { ReleaseInterface(Manager); }

    IEvent *Event(const Record &r, bool detection)
    {
        void *view = nullptr;
        if (!NT_SUCCESS(
                ComponentContextOps.CreateInstance(Harness.Context(), CLID_PopulateEvent, IID_IPopulateEvent, &view))) {
            std::abort();
        }
        auto *populate = static_cast<IPopulateEvent *>(view);
        IEvent *event = nullptr;
        NTSTATUS status;
        if (r.Start) {
            auto counted = [](const std::u16string &text) {
                const auto bytes = static_cast<USHORT>(text.size() * 2);
                return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
            };
            UNICODE_STRING image = counted(r.Image);
            UNICODE_STRING commandLine = counted(r.CommandLine);
            const ULONG64 pid = r.Upid & 0xFFFF;
            status = populate->FastPopulate(detection ? kProcessExecuted : kPlainStart, Harness.Bus(), &event, ULONG{6},
                                            &r.Upid, ULONG{44}, &pid, ULONG{13}, &image, ULONG{14}, &commandLine,
                                            ULONG{0});
        } else {
            status = populate->FastPopulate(detection ? kNetworkConnect : kPlainConnect, Harness.Bus(), &event,
                                            ULONG{2}, &r.Upid, ULONG{172}, &r.Address, ULONG{169}, &r.Port, ULONG{0});
        }
        populate->Release();
        if (!NT_SUCCESS(status) || event == nullptr) {
            fprintf(stderr, "bench event: 0x%08x\n", static_cast<unsigned>(status));
            std::abort();
        }
        return event;
    }

    BusHarness Harness;
    IObject *Manager = nullptr;
};

struct World {
    World() : Trace(std::make_unique<TraceCapture>(TRACE_LEVEL_ERROR)), Stream(RecordedStream()), Bus(*Trace) {}
    std::unique_ptr<TraceCapture> Trace;
    std::vector<Record> Stream;
    ChannelRoot Root; // the channel manager's store and callbacks
    Road Bus;
};

World &Shared()
{
    static World *world = new World;
    return *world;
}

// Argument 0: the visibility-only road; 1: the detection content's.
void BM_Road(benchmark::State &state)
{
    World &w = Shared();
    Road &road = w.Bus;
    const bool detection = state.range(0) == 1;
    IEventBus *bus = road.Harness.Bus();
    if (detection) {
        // The content is in force: a start of the bounded image gets its verdict.
        IEvent *probe = road.Event(Record{true, 1, u"/var/tmp/sarnel-bounded/true", u"probe", 0, 0}, true);
        probe->AddRef();
        bus->ThrowEventNow(probe);
        const void *kind = probe->GetFieldData(7320);
        probe->Release();
        if (kind == nullptr) {
            state.SkipWithError("no bounding verdict on the probe start");
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        bus->ThrowEventNow(road.Event(w.Stream[next], detection));
        next = next + 1 == w.Stream.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "visibility" : "detection");
}
BENCHMARK(BM_Road)->Arg(0)->Arg(1)->UseRealTime();

// Argument as BM_Road's; each iteration times one throw.
void BM_RoadLatency(benchmark::State &state)
{
    World &w = Shared();
    Road &road = w.Bus;
    const bool detection = state.range(0) == 1;
    IEventBus *bus = road.Harness.Bus();
    std::vector<double> nanoseconds;
    nanoseconds.reserve(1 << 20);
    size_t next = 0;
    for (auto _ : state) {
        IEvent *event = road.Event(w.Stream[next], detection);
        const auto start = std::chrono::steady_clock::now();
        bus->ThrowEventNow(event);
        const auto end = std::chrono::steady_clock::now();
        if (nanoseconds.size() < nanoseconds.capacity()) {
            nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        }
        next = next + 1 == w.Stream.size() ? 0 : next + 1;
    }
    if (!nanoseconds.empty()) {
        std::sort(nanoseconds.begin(), nanoseconds.end());
        state.counters["p50_ns"] = nanoseconds[nanoseconds.size() / 2];
        state.counters["p99_ns"] = nanoseconds[nanoseconds.size() * 99 / 100];
    }
    state.SetLabel(detection ? "detection" : "visibility");
}
BENCHMARK(BM_RoadLatency)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
