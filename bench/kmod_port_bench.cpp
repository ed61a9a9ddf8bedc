// Kernel events per second from the fake port peer: the whole read path
// (QvPortReceiveMessage with its poll, libnl's attribute parse, the frame
// read and the throw on the bus) beside a bare recv() loop and a bare
// recv()+nla_parse() loop on the same socket pair and the same messages.
// Each round the peer queues a batch (untimed), then the loop drains it;
// whatever a failed round left queued is drained before the next one, so no
// loop reads another's messages.
//
//   bench/kmod_port_compare.sh [BUILD_DIR] [REPETITIONS]
//
// runs the four interleaved and prints the medians and the ratios; the goal
// is a pipeline rate of at least 0.8 of the bare recv loop.

#include <benchmark/benchmark.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "kmod/bus_bridge.h"
#include "kmod/kernel_port.h"
#include "kmod/testing/kmod_seams.h"
#include "kmod/tests/kmod_test_bus.h"
#include "sim/kmod/fake_port_peer.h"

namespace {

constexpr int kBatch = 512;

struct Fixture {
    Fixture()
    {
        (void)LoadNetlinkLibraries();
        Ops = new qv::testing::ScopedKernelPortOps(Peer.Ops());
        (void)QvPortOpen(&Port, KERNEL_PORT_KIND_BRIDGE);
        IEvent *event = Harness.CountEvent(42);
        const std::vector<UCHAR> body = Harness.Encode(event);
        event->Release();
        std::vector<UCHAR> frame(KERNEL_FRAME_HEADER_SIZE + body.size());
        WriteKernelFrameHeader(frame.data(), static_cast<ULONG>(frame.size()), kmod_test::kCountEvent);
        std::copy(body.begin(), body.end(), frame.begin() + KERNEL_FRAME_HEADER_SIZE);
        const std::vector<UCHAR> data = qv::sim::EventMessageData(frame);
        Message = qv::sim::BuildKernelMessage(qv::sim::kFakeFamilyBridge, 1, static_cast<ULONG>(data.size()), &data);
    }
    // False (the round skipped with the reason) when the fixture is not
    // whole or the peer could not queue the batch.
    bool Queue(benchmark::State &state)
    {
        state.PauseTiming();
        Harness.Bus()->Clear();
        Drain();
        bool queued = Port >= 0 && !Message.empty();
        for (int i = 0; queued && i < kBatch; ++i) {
            queued = Peer.Send(Message);
        }
        state.ResumeTiming();
        if (!queued) {
            state.SkipWithError(Port < 0 ? "the port did not open" : "the peer could not queue the batch");
        }
        return queued;
    }
    void Drain()
    {
        std::vector<UCHAR> buffer(KERNEL_PORT_RECEIVE_SIZE);
        while (Port >= 0 && recv(Port, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
    }

    kmod_test::KmodBusHarness Harness;
    qv::sim::FakePortPeer Peer;
    qv::testing::ScopedKernelPortOps *Ops = nullptr;
    int Port = -1;
    std::vector<UCHAR> Message;
};

Fixture &Shared()
{
    static Fixture *fixture = new Fixture();
    return *fixture;
}

void BM_PortPipeline(benchmark::State &state)
{
    Fixture &fixture = Shared();
    int64_t frames = 0;
    for (auto _ : state) {
        if (!fixture.Queue(state)) {
            return;
        }
        for (int i = 0; i < kBatch; ++i) {
            QvPortMessage message{};
            ULONG64 id = 0;
            if (QvPortReceiveMessage(fixture.Port, 1000, &message, &id) != STATUS_SUCCESS) {
                state.SkipWithError("receive failed");
                return;
            }
            const NTSTATUS status = DeserializeAndDispatchKernelMessage(fixture.Harness.Context(), &message);
            QvPortReleaseMessage(fixture.Port, &message);
            if (status != STATUS_SUCCESS) {
                state.SkipWithError("dispatch failed");
                return;
            }
        }
        frames += kBatch;
    }
    state.SetItemsProcessed(frames);
}

// The port layer alone: poll, receive and parse, no frame read or throw.
void BM_PortReceive(benchmark::State &state)
{
    Fixture &fixture = Shared();
    int64_t frames = 0;
    for (auto _ : state) {
        if (!fixture.Queue(state)) {
            return;
        }
        for (int i = 0; i < kBatch; ++i) {
            QvPortMessage message{};
            ULONG64 id = 0;
            if (QvPortReceiveMessage(fixture.Port, 1000, &message, &id) != STATUS_SUCCESS) {
                state.SkipWithError("receive failed");
                return;
            }
            QvPortReleaseMessage(fixture.Port, &message);
        }
        frames += kBatch;
    }
    state.SetItemsProcessed(frames);
}

void BM_BareRecv(benchmark::State &state)
{
    Fixture &fixture = Shared();
    std::vector<UCHAR> buffer(KERNEL_PORT_RECEIVE_SIZE);
    int64_t frames = 0;
    for (auto _ : state) {
        if (!fixture.Queue(state)) {
            return;
        }
        for (int i = 0; i < kBatch; ++i) {
            if (recv(fixture.Port, buffer.data(), buffer.size(), 0) <= 0) {
                state.SkipWithError("recv failed");
                return;
            }
        }
        frames += kBatch;
    }
    state.SetItemsProcessed(frames);
}

void BM_BareNlaParse(benchmark::State &state)
{
    Fixture &fixture = Shared();
    std::vector<UCHAR> buffer(KERNEL_PORT_RECEIVE_SIZE);
    nla_policy policy[6] = {};
    policy[3].type = NLA_U64;
    policy[4].type = NLA_U32;
    int64_t frames = 0;
    for (auto _ : state) {
        if (!fixture.Queue(state)) {
            return;
        }
        for (int i = 0; i < kBatch; ++i) {
            if (recv(fixture.Port, buffer.data(), buffer.size(), 0) <= 0) {
                state.SkipWithError("recv failed");
                return;
            }
            auto *header = reinterpret_cast<nlmsghdr *>(buffer.data());
            auto *generic = static_cast<genlmsghdr *>(nlmsg_data(header));
            nlattr *attributes[6] = {};
            nla_parse(attributes, 5, genlmsg_attrdata(generic, 0), genlmsg_attrlen(generic, 0), policy);
            benchmark::DoNotOptimize(attributes[5]);
        }
        frames += kBatch;
    }
    state.SetItemsProcessed(frames);
}

} // namespace

BENCHMARK(BM_BareRecv)->UseRealTime();
BENCHMARK(BM_BareNlaParse)->UseRealTime();
BENCHMARK(BM_PortReceive)->UseRealTime();
BENCHMARK(BM_PortPipeline)->UseRealTime();
