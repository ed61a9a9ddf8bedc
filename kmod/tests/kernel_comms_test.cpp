// The communications component's kernel path against the fake port peer:
// frames of the communications port reach the communications log unchanged,
// other message types are only logged, a failed open leaves the thread idle
// until it is stopped, and a stop before the modules load ends it early.

#include "kmod/kernel_comms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kmod/bus_bridge.h"
#include "kmod/testing/kmod_seams.h"
#include "kmod/tests/kmod_test_bus.h"
#include "runtime/testing/trace_capture.h"
#include "sim/kmod/fake_port_peer.h"

namespace {

using qv::sim::Bytes;
using qv::testing::TraceCapture;

// Waits (10 s at most) until the path added count frames.
bool WaitForAdded(const KernelCommsPath &path, ULONG64 count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (path.AddedCount() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class KernelCommsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadNetlinkLibraries(), STATUS_SUCCESS); }
    static void TearDownTestSuite() { UnloadNetlinkLibraries(); }
    void SetUp() override
    {
        ASSERT_TRUE(m_Harness.Ok()) << m_Harness.Error();
        ASSERT_EQ(CreateCommunicationsLog(&m_Log), STATUS_SUCCESS);
        ASSERT_EQ(m_Path.Initialize(m_Harness.Context(), m_Log), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Path.StopReadThread();
        if (m_Log != nullptr) {
            m_Log->Release();
        }
    }
    Bytes Frame(UCHAR fill) const
    {
        Bytes frame(40, fill);
        WriteKernelFrameHeader(frame.data(), static_cast<ULONG>(frame.size()), 0x30800FAB);
        return frame;
    }
    bool Send(ULONG type, const Bytes &frame)
    {
        Bytes data = qv::sim::EventMessageData(frame);
        memcpy(data.data(), &type, sizeof(type));
        return m_Peer.Send(
            qv::sim::BuildKernelMessage(qv::sim::kFakeFamilyComms, 3, static_cast<ULONG>(data.size()), &data));
    }

    kmod_test::KmodBusHarness m_Harness;
    qv::sim::FakePortPeer m_Peer;
    qv::testing::ScopedKernelPortOps m_Ops{m_Peer.Ops()};
    ICommunicationsLog *m_Log = nullptr;
    KernelCommsPath m_Path;
};

TEST_F(KernelCommsTest, FramesGoToTheLogUnchangedAndOtherTypesAreOnlyLogged)
{
    TraceCapture trace;
    ASSERT_EQ(m_Path.StartReadThread(), STATUS_SUCCESS);
    m_Path.OpenKernelCommsPort();
    EXPECT_EQ(m_Peer.Observed().FamilyRequests, std::vector<std::string>{"VELMONQUIST_NL1"});
    ASSERT_TRUE(Send(3, Frame(0x11)));
    ASSERT_TRUE(Send(7, Frame(0x22)));
    ASSERT_TRUE(Send(3, Frame(0x33)));
    ASSERT_TRUE(WaitForAdded(m_Path, 2));
    m_Path.StopReadThread();
    EXPECT_TRUE(trace.Contains("Unknown message type 7 with size 44"));

    std::vector<Bytes> logged;
    ICommsFrame *frame = nullptr;
    for (NTSTATUS status = m_Log->GetFirstFrame(&frame); NT_SUCCESS(status); status = m_Log->GetNextFrame(&frame)) {
        logged.emplace_back(frame->GetData(), frame->GetData() + frame->GetLength());
        frame->Release();
    }
    (void)m_Log->EndIteration();
    EXPECT_EQ(logged, (std::vector<Bytes>{Frame(0x11), Frame(0x33)}));
}

TEST_F(KernelCommsTest, AFailedOpenLeavesTheThreadIdleAndAnEarlyStopEndsIt)
{
    {
        TraceCapture trace;
        ASSERT_EQ(m_Path.StartReadThread(), STATUS_SUCCESS);
        m_Path.StopReadThread();
        EXPECT_TRUE(trace.Contains("Exiting kernel read thread early"));
        EXPECT_EQ(m_Peer.Observed().Sockets, 0);
    }
    KernelCommsPath failing;
    ASSERT_EQ(failing.Initialize(m_Harness.Context(), m_Log), STATUS_SUCCESS);
    qv::sim::FakePortPeer refusing(qv::sim::FakePortScript{.WrongSecondAttribute = true});
    qv::testing::ScopedKernelPortOps ops(refusing.Ops());
    TraceCapture trace;
    ASSERT_EQ(failing.StartReadThread(), STATUS_SUCCESS);
    failing.OpenKernelCommsPort();
    EXPECT_TRUE(trace.Contains("QvPortOpen failed"));
    failing.StopReadThread();
    EXPECT_EQ(failing.AddedCount(), 0u);
}

} // namespace
