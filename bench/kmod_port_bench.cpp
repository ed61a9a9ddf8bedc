// Kernel events per second from the fake port peer: the whole read path
// (QvPortReceiveMessage with its poll, libnl's attribute parse, the frame
// read and the throw on the bus) beside a bare recv() loop and a bare
// recv()+nla_parse() loop on the same socket pair and the same messages, and
// a bare recvmmsg() loop taking sixteen at a time, as the port does: the
// floor of the batched receive. The whole read path also runs with the port
// reading one message per call (the ops without a batched receive), the
// figure the batch is measured against.
// Each round the peer queues a batch (untimed), then a loop drains it;
// whatever a failed round left queued is drained before the next one, so no
// loop reads another's messages.
//
// BM_Paired runs the five loops in turn on batches of their own within each
// iteration and counts each one's processor time, so that the machine's
// other work falls on all five alike; its counters are the rates and the
// ratios. The single loops stay beside it.
//
//   bench/kmod_port_compare.sh [BUILD_DIR] [REPETITIONS]
//
// prints the medians of the repetitions and the machine's load; the goal is
// a pipeline rate of at least 0.8 of the bare recv loop.

#include <benchmark/benchmark.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "kmod/bus_bridge.h"
#include "kmod/kernel_port.h"
#include "kmod/testing/kmod_seams.h"
#include "kmod/tests/kmod_test_bus.h"
#include "sim/kmod/fake_port_peer.h"

namespace {

constexpr int kBatch = 512;
constexpr int kRecvMmsgBatch = 16; // a divisor of kBatch: no loop reads past its batch

struct Fixture {
    Fixture()
    {
        (void)LoadNetlinkLibraries();
        Ops = new qv::testing::ScopedKernelPortOps(Peer.Ops());
        UnbatchedOps = *Peer.Ops();
        UnbatchedOps.RecvMmsg = nullptr;
        (void)QvPortOpen(&Port, KERNEL_PORT_KIND_BRIDGE);
        IEvent *event = Harness.CountEvent(42);
        const std::vector<UCHAR> body = Harness.Encode(event);
        event->Release();
        std::vector<UCHAR> frame(KERNEL_FRAME_HEADER_SIZE + body.size());
        WriteKernelFrameHeader(frame.data(), static_cast<ULONG>(frame.size()), kmod_test::kCountEvent);
        std::copy(body.begin(), body.end(), frame.begin() + KERNEL_FRAME_HEADER_SIZE);
        const std::vector<UCHAR> data = qv::sim::EventMessageData(frame);
        Message = qv::sim::BuildKernelMessage(qv::sim::kFakeFamilyBridge, 1, static_cast<ULONG>(data.size()), &data);
        Buffer.resize(KERNEL_PORT_RECEIVE_SIZE);
        for (std::vector<UCHAR> &buffer : Buffers) {
            buffer.resize(KERNEL_PORT_RECEIVE_SIZE);
        }
        for (int i = 0; i < kRecvMmsgBatch; ++i) {
            Vectors[i] = iovec{Buffers[i].data(), Buffers[i].size()};
            Headers[i].msg_hdr.msg_iov = &Vectors[i];
            Headers[i].msg_hdr.msg_iovlen = 1;
        }
        Policy[KERNEL_PORT_ATTR_MESSAGE_ID].type = NLA_U64;
        Policy[KERNEL_PORT_ATTR_LENGTH].type = NLA_U32;
    }
    // A batch queued on a drained port, the bus emptied; false with the
    // reason when the fixture is not whole or the peer could not queue it.
    bool QueueBatch(const char **error)
    {
        Harness.Bus()->Clear();
        while (Port >= 0 && recv(Port, Buffer.data(), Buffer.size(), MSG_DONTWAIT) > 0) {
        }
        bool queued = Port >= 0 && !Message.empty();
        for (int i = 0; queued && i < kBatch; ++i) {
            queued = Peer.Send(Message);
        }
        if (!queued) {
            *error = Port < 0 ? "the port did not open" : "the peer could not queue the batch";
        }
        return queued;
    }
    // The same, untimed, for the single loops.
    bool Queue(benchmark::State &state)
    {
        const char *error = nullptr;
        state.PauseTiming();
        const bool queued = QueueBatch(&error);
        state.ResumeTiming();
        if (!queued) {
            state.SkipWithError(error);
        }
        return queued;
    }

    // The loops, each over one queued batch; null or what failed.
    const char *Pipeline()
    {
        for (int i = 0; i < kBatch; ++i) {
            QvPortMessage message{};
            ULONG64 id = 0;
            if (QvPortReceiveMessage(Port, 1000, &message, &id) != STATUS_SUCCESS) {
                return "receive failed";
            }
            const NTSTATUS status = DeserializeAndDispatchKernelMessage(Harness.Context(), &message);
            QvPortReleaseMessage(Port, &message);
            if (status != STATUS_SUCCESS) {
                return "dispatch failed";
            }
        }
        return nullptr;
    }
    // The same with the port reading one message per call. Every batch of
    // the batched loops is taken whole (kBatch is a multiple of the port's
    // sixteen), so none is left held when the ops change.
    const char *PipelineOneAtATime()
    {
        const qv::testing::ScopedKernelPortOps unbatched(&UnbatchedOps);
        return Pipeline();
    }
    // The port layer alone: poll, receive and parse, no frame read or throw.
    const char *Receive()
    {
        for (int i = 0; i < kBatch; ++i) {
            QvPortMessage message{};
            ULONG64 id = 0;
            if (QvPortReceiveMessage(Port, 1000, &message, &id) != STATUS_SUCCESS) {
                return "receive failed";
            }
            QvPortReleaseMessage(Port, &message);
        }
        return nullptr;
    }
    const char *BareRecv()
    {
        for (int i = 0; i < kBatch; ++i) {
            if (recv(Port, Buffer.data(), Buffer.size(), 0) <= 0) {
                return "recv failed";
            }
        }
        return nullptr;
    }
    const char *BareRecvMmsg()
    {
        for (int taken = 0; taken < kBatch;) {
            const int received = recvmmsg(Port, Headers, kRecvMmsgBatch, 0, nullptr);
            if (received <= 0) {
                return "recvmmsg failed";
            }
            taken += received;
        }
        return nullptr;
    }
    const char *BareNlaParse()
    {
        for (int i = 0; i < kBatch; ++i) {
            if (recv(Port, Buffer.data(), Buffer.size(), 0) <= 0) {
                return "recv failed";
            }
            auto *header = reinterpret_cast<nlmsghdr *>(Buffer.data());
            auto *generic = static_cast<genlmsghdr *>(nlmsg_data(header));
            nlattr *attributes[KERNEL_PORT_ATTR_MAX + 1] = {};
            if (nla_parse(attributes, KERNEL_PORT_ATTR_MAX, genlmsg_attrdata(generic, 0), genlmsg_attrlen(generic, 0),
                          Policy) != 0) {
                return "nla_parse failed";
            }
            benchmark::DoNotOptimize(attributes[KERNEL_PORT_ATTR_DATA]);
        }
        return nullptr;
    }

    kmod_test::KmodBusHarness Harness;
    qv::sim::FakePortPeer Peer;
    qv::testing::ScopedKernelPortOps *Ops = nullptr;
    KernelPortOps UnbatchedOps = {};
    int Port = -1;
    std::vector<UCHAR> Message;
    std::vector<UCHAR> Buffer;
    std::vector<UCHAR> Buffers[kRecvMmsgBatch] = {};
    iovec Vectors[kRecvMmsgBatch] = {};
    mmsghdr Headers[kRecvMmsgBatch] = {};
    nla_policy Policy[KERNEL_PORT_ATTR_MAX + 1] = {};
};

Fixture &Shared()
{
    static Fixture *fixture = new Fixture();
    return *fixture;
}

using Loop = const char *(Fixture::*)();

void RunSingle(benchmark::State &state, Loop loop)
{
    Fixture &fixture = Shared();
    int64_t frames = 0;
    for (auto _ : state) {
        if (!fixture.Queue(state)) {
            return;
        }
        if (const char *error = (fixture.*loop)()) {
            state.SkipWithError(error);
            return;
        }
        frames += kBatch;
    }
    state.SetItemsProcessed(frames);
}

void BM_PortPipeline(benchmark::State &state) { RunSingle(state, &Fixture::Pipeline); }
void BM_PortPipelineOneAtATime(benchmark::State &state) { RunSingle(state, &Fixture::PipelineOneAtATime); }
void BM_PortReceive(benchmark::State &state) { RunSingle(state, &Fixture::Receive); }
void BM_BareRecv(benchmark::State &state) { RunSingle(state, &Fixture::BareRecv); }
void BM_BareNlaParse(benchmark::State &state) { RunSingle(state, &Fixture::BareNlaParse); }
void BM_BareRecvMmsg(benchmark::State &state) { RunSingle(state, &Fixture::BareRecvMmsg); }

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_Paired(benchmark::State &state)
{
    Fixture &fixture = Shared();
    const Loop loops[] = {&Fixture::Pipeline, &Fixture::BareRecv, &Fixture::BareNlaParse, &Fixture::BareRecvMmsg,
                          &Fixture::PipelineOneAtATime};
    constexpr int kLoops = 5;
    double seconds[kLoops] = {};
    int64_t rounds = 0;
    for (auto _ : state) {
        double measured = 0;
        // The order turns each iteration, so no loop always follows another.
        for (int k = 0; k < kLoops; ++k) {
            const int which = static_cast<int>((rounds + k) % kLoops);
            const char *error = nullptr;
            if (!fixture.QueueBatch(&error)) {
                state.SkipWithError(error);
                return;
            }
            const double start = ThreadSeconds();
            error = (fixture.*loops[which])();
            const double spent = ThreadSeconds() - start;
            if (error != nullptr) {
                state.SkipWithError(error);
                return;
            }
            seconds[which] += spent;
            measured += spent;
        }
        state.SetIterationTime(measured);
        ++rounds;
    }
    const double frames = static_cast<double>(rounds) * kBatch;
    for (int k = 0; k < kLoops; ++k) {
        if (rounds == 0 || seconds[k] <= 0) {
            return;
        }
    }
    state.counters["pipeline/s"] = frames / seconds[0];
    state.counters["recv/s"] = frames / seconds[1];
    state.counters["nla_parse/s"] = frames / seconds[2];
    state.counters["vs_recv"] = seconds[1] / seconds[0];
    state.counters["vs_nla_parse"] = seconds[2] / seconds[0];
    state.counters["recvmmsg/s"] = frames / seconds[3];
    state.counters["vs_recvmmsg"] = seconds[3] / seconds[0];
    state.counters["one_at_a_time/s"] = frames / seconds[4];
    state.counters["one_at_a_time_vs_recv"] = seconds[1] / seconds[4];
}

} // namespace

// The single loops' rates are per second of the thread's processor time (the
// default): one thread does all the work, and on a shared machine its wall
// time counts the other processes' turns as well.
BENCHMARK(BM_BareRecv);
BENCHMARK(BM_BareNlaParse);
BENCHMARK(BM_BareRecvMmsg);
BENCHMARK(BM_PortReceive);
BENCHMARK(BM_PortPipeline);
BENCHMARK(BM_PortPipelineOneAtATime);
BENCHMARK(BM_Paired)->UseManualTime();
