// As root, on this kernel: the loaded eBPF sensor on a bus of ConfigZero's
// process and network blocks with the correlator manager. A correlation
// "exec of a marked binary, then its outbound connect to 127.0.0.1 within
// 5 s" throws its rollup; without the connect its timer ends the instance.
// The correlation is the manager's configuration in the bus's source, as
// content would carry it. The marked binary is a copy of bash; the route of
// process starts lets only that copy's through to the manager.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bpf/events/dns_event_actor.h"
#include "bpf/events/testing/network_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "core/config/event_ids.h"
#include "core/correlator_query.h"
#include "detect/correlator/correlator_manager.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/correlator_source.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::content::CmActionSpec;
using qv::content::CmConfigSpec;
using qv::content::CmCorrelatorSpec;
using qv::content::CmField;
using qv::content::CmImmediate;
using qv::content::CmLookupSpec;
using qv::content::CmRollupSpec;
using qv::content::CmRouting;
using qv::content::CmTimerSpec;

constexpr auto kDeadline = 60s;
constexpr ULONG64 kCorrelator = 0x5A;
constexpr ULONG kRolled = 0x3100F0A1;
constexpr ULONG kLoopback = 0x7F000001;
enum : USHORT { kExecColumn = 0, kConnectColumn = 1, kTimerColumn = 2 };

// Lookup 0 keys a process start by its UPID, lookup 1 a connect by its
// acting process's. A start opens the instance and its 5 s timer; a connect
// whose remote address is 127.0.0.1 throws the rollup (the UPID, the remote
// address and port) and ends it; the timer ends it otherwise.
CmConfigSpec LoopbackAfterExec()
{
    CmCorrelatorSpec c;
    c.Id = kCorrelator;
    CmLookupSpec exec;
    exec.IndexFields = {FIELD_PROCESS_UPID};
    exec.InstanceTable = 0;
    exec.Accumulators = 1;
    CmLookupSpec connect;
    connect.IndexFields = {FIELD_CONTEXT_PROCESS_ID};
    connect.InstanceTable = 0;
    c.Lookups = {exec, connect};
    c.Size(2, 3);
    c.At(0, kExecColumn) = {1, 0};
    c.At(1, kExecColumn) = {1, 0xFFFF};
    c.At(1, kConnectColumn) = {1, 1};
    c.At(1, kTimerColumn) = {0, 0xFFFF};
    auto action = [](USHORT code, ULONG64 value) {
        CmActionSpec a;
        a.Code = code;
        a.Value = value;
        return a;
    };
    auto onLoopback = [](CmActionSpec a) {
        a.A = kLoopback;
        a.B = kLoopback;
        return a;
    };
    c.ActionLists = {
        {action(4, CmImmediate(0))},
        {action(6, CmField(FIELD_NET_REMOTE_ADDRESS_IP4)), onLoopback(action(2, CmImmediate(0))),
         onLoopback(action(1, CmImmediate(0)))},
    };
    CmRollupSpec rollup;
    rollup.EventId = kRolled;
    rollup.Dimensions = {{FIELD_PROCESS_UPID, 0, 0}};
    rollup.Fields = {{FIELD_NET_REMOTE_ADDRESS_IP4, FIELD_NET_REMOTE_ADDRESS_IP4},
                     {FIELD_NET_REMOTE_PORT, FIELD_NET_REMOTE_PORT}};
    c.Rollups = {rollup};
    CmTimerSpec timer;
    timer.RoutingValue = CmRouting(kCorrelator, 0, kTimerColumn);
    timer.DurationMs = 5000;
    timer.TimerId = 1;
    c.Timers = {timer};
    CmConfigSpec config;
    config.Correlators = {c};
    return config;
}

void ReplaceOnce(std::string *text, const std::string &from, const std::string &to)
{
    const size_t at = text->find(from);
    if (at != std::string::npos) {
        text->replace(at, from.size(), to);
    }
}

// The network bus with the manager: marked starts (filter M) and IPv4
// connects reach it, and its rollup event reaches R.
std::string CorrelatorBusSource()
{
    std::string source = NetworkBusSource();
    ReplaceOnce(&source, "class 0x47A", "class 0x47A class 0x431 class 0x402");
    const std::string connect = "route NetworkConnectIP4 { node F { yes { now R } } }\n";
    if (source.find(connect) == std::string::npos) {
        return std::string();
    }
    ReplaceOnce(&source, connect,
                "route NetworkConnectIP4 { node F { yes { now correlator cookie " +
                    std::to_string(CmRouting(kCorrelator, 1, kConnectColumn)) + " now R } } }\n");
    ReplaceOnce(&source, "source 0x480\n",
                Filter("M") + qv::content::WriteCorrelatorQvconf(LoopbackAfterExec(), "cm_config") +
                    "receiver correlator 0x402 config cm_config\nsource 0x480\n"
                    "event 0x3100F0A1 LoopbackConnectAfterExec { ProcessUpid optional "
                    "NetRemoteAddressIP4 optional NetRemotePort optional }\n");
    source += "route ProcessExecuted { node M { yes { now correlator cookie " +
              std::to_string(CmRouting(kCorrelator, 0, kExecColumn)) + " now R } no { now R } } }\n";
    source += "route LoopbackConnectAfterExec { node F { yes { now R } } }\n";
    return source;
}

const std::vector<CLASS_TABLE_ENTRY> &CorrelatorKernelClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = RealSensorClasses({
        {CLID_ThrowEvent, CreateThrowEventInstance},
        {CLID_DnsEventActor, CreateDnsEventActor},
        {CLID_CorrelatorManager, CreateCorrelatorManagerInstance},
    });
    return table;
}

std::u16string Utf16(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class CorrelatorKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        if (!fs::exists("/bin/bash")) {
            GTEST_SKIP() << "no bash to mark";
        }
        m_Marked = (m_Root.Path() / "marked-connect").string();
        fs::copy_file("/bin/bash", m_Marked);
        ASSERT_EQ(chmod(m_Marked.c_str(), 0755), 0);
        m_Marked = fs::canonical(m_Marked).string();
        const std::u16string marked = Utf16(m_Marked);
        const std::string source = CorrelatorBusSource();
        ASSERT_FALSE(source.empty()) << "ConfigZero's network routes were not found";
        std::string why;
        ASSERT_EQ(m_Kernel.Create(source, CorrelatorKernelClassTable(), &why), STATUS_SUCCESS) << why;
        BusTestState::Get().OnFilter("M", [marked](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event) {
            const auto *image = static_cast<const UNICODE_STRING *>(event->GetFieldData(FIELD_IMAGE_FILE_NAME));
            return image != nullptr && image->Buffer != nullptr &&
                   std::u16string(image->Buffer, image->Length / sizeof(WCHAR)) == marked;
        });
        m_Log.Attach(m_Kernel.Bus());
        ASSERT_EQ(m_Kernel.Start(&why), STATUS_SUCCESS) << why;
        // The connect programs, as the tags would switch them on.
        BpfLoader *loader = m_Kernel.Loader();
        ASSERT_TRUE(NT_SUCCESS(loader->UpdateFeatureState(4, "def", 1)));
        ASSERT_TRUE(NT_SUCCESS(loader->UpdateFeatureState(22, "net", 1)));
        ASSERT_TRUE(NT_SUCCESS(loader->SyncBpfProgramsWithFeatures()));

        // The manager the bus configured with the test's correlation.
        void *view = nullptr;
        ASSERT_EQ(
            ComponentContextOps.CreateInstance(m_Kernel.Context(), CLID_CorrelatorManager, IID_ICorrelatorQuery, &view),
            STATUS_SUCCESS);
        m_Query = static_cast<ICorrelatorQuery *>(view);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Query);
        m_Kernel.Stop();
        BusTestState::Get().Reset();
    }

    // Runs the marked binary with the script and reaps it; its pid.
    pid_t RunMarked(const std::string &script)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            execl(m_Marked.c_str(), "marked-connect", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // The UPID of the marked start of the pid, 0 when it was not seen.
    ULONG64 UpidOf(pid_t pid)
    {
        ULONG64 upid = 0;
        WaitUntil(
            [&] {
                for (const NetSeen &seen : m_Log.Of(EVENT_PROCESS_EXECUTED)) {
                    if (seen.Number(FIELD_RAW_PROCESS_ID) == ULONG64(pid)) {
                        upid = seen.Number(FIELD_PROCESS_UPID);
                        return true;
                    }
                }
                return false;
            },
            kDeadline);
        return upid;
    }
    std::vector<NetSeen> RollupsOf(ULONG64 upid)
    {
        std::vector<NetSeen> out;
        for (const NetSeen &seen : m_Log.Of(kRolled)) {
            if (seen.Number(FIELD_PROCESS_UPID) == upid) {
                out.push_back(seen);
            }
        }
        return out;
    }
    bool Exists(ULONG64 upid)
    {
        const CORRELATOR_BUS_CONTEXT bus{m_Kernel.Bus()};
        const CORRELATOR_KEY_VALUE key{0, &upid, sizeof(upid)};
        bool exists = false;
        (void)m_Query->QueryExists(&bus, kCorrelator, 0, 1, &key, &exists);
        return exists;
    }
    CORRELATOR_STATISTICS Statistics()
    {
        CORRELATOR_STATISTICS statistics{};
        m_Query->GetStatistics(&statistics);
        return statistics;
    }
    // What the bus saw of the process, for a failure's message.
    std::string Describe(ULONG64 upid, USHORT port)
    {
        std::string out = "upid " + std::to_string(upid);
        for (const NetSeen &seen : m_Log.Of(EVENT_NETWORK_CONNECT_IP4)) {
            if (seen.Number(FIELD_NET_REMOTE_PORT) == port) {
                out += "\nconnect from context process " + std::to_string(seen.Number(FIELD_CONTEXT_PROCESS_ID)) +
                       " to " + std::to_string(seen.Number(FIELD_NET_REMOTE_ADDRESS_IP4));
            }
        }
        const CORRELATOR_STATISTICS statistics = Statistics();
        out += "\ncreated " + std::to_string(statistics.Created) + " destroyed " +
               std::to_string(statistics.Destroyed) + " active " + std::to_string(statistics.Active);
        return out;
    }
    ULONG64 Lost() { return LostRecords(m_Kernel.Sensor(), {SARNEL_MSG_EXEC}); }

    TempRoot m_Root;
    std::string m_Marked;
    NetEventLog m_Log;
    SensorKernelHarness m_Kernel;
    ICorrelatorQuery *m_Query = nullptr;
};

TEST_F(CorrelatorKernelTest, ExecThenLoopbackConnectRollsUpAndTheTimerEndsAnExecAlone)
{
    TraceCapture trace(TRACE_LEVEL_WARNING);
    const ULONG64 lostBefore = Lost();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const USHORT port = ntohs(address.sin_port);

    // The start, then its connect: one rollup with the connect's remote end,
    // and the instance is gone with it.
    const CORRELATOR_STATISTICS before = Statistics();
    const pid_t connecting = RunMarked("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port));
    ASSERT_GT(connecting, 0);
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    int status = 0;
    ASSERT_EQ(waitpid(connecting, &status, 0), connecting);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (accepted >= 0) {
        close(accepted);
    }
    close(listener);
    const ULONG64 upid = UpidOf(connecting);
    if (upid == 0) {
        ASSERT_GT(Lost(), lostBefore) << "the marked start was not reported and no record was counted lost";
        GTEST_SKIP() << "the rings were full: the marked start was dropped and counted";
    }
    ASSERT_TRUE(WaitUntil([&] { return !RollupsOf(upid).empty(); }, kDeadline))
        << "no rollup for the marked process's connect to 127.0.0.1:\n"
        << Describe(upid, port) << "\n"
        << trace.Text().substr(0, 4000);
    const std::vector<NetSeen> rolled = RollupsOf(upid);
    ASSERT_EQ(rolled.size(), 1u);
    EXPECT_EQ(rolled[0].Number(FIELD_NET_REMOTE_ADDRESS_IP4), kLoopback);
    EXPECT_EQ(rolled[0].Number(FIELD_NET_REMOTE_PORT), port);
    EXPECT_FALSE(Exists(upid));
    const CORRELATOR_STATISTICS afterRollup = Statistics();
    EXPECT_EQ(afterRollup.Created, before.Created + 1);
    EXPECT_EQ(afterRollup.Destroyed, before.Destroyed + 1);

    // A start without a connect: the instance lives until its timer ends it,
    // with no rollup.
    const pid_t alone = RunMarked("exit 0");
    ASSERT_GT(alone, 0);
    ASSERT_EQ(waitpid(alone, &status, 0), alone);
    const ULONG64 aloneUpid = UpidOf(alone);
    if (aloneUpid == 0) {
        ASSERT_GT(Lost(), lostBefore) << "the second marked start was not reported and no record was counted lost";
        GTEST_SKIP() << "the rings were full: the second marked start was dropped and counted";
    }
    EXPECT_EQ(Statistics().Created, afterRollup.Created + 1);
    ASSERT_TRUE(WaitUntil([&] { return Statistics().Destroyed == afterRollup.Destroyed + 1; }, kDeadline))
        << "the timer did not end the instance";
    EXPECT_FALSE(Exists(aloneUpid));
    EXPECT_TRUE(RollupsOf(aloneUpid).empty());
    EXPECT_EQ(Statistics().Active, afterRollup.Active);
}

} // namespace
