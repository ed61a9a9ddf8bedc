// The systemd service actor and its signal monitor against the stand-in
// systemd on a private dbus-daemon, on a work queue of the test's own and a
// fake clock for reload ages; the PID-1 gate on a temporary root.

#include "dbus/systemd/systemd_service_actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbus/systemd/tests/unit_recorder.h"
#include "dbus/tests/private_bus.h"
#include "runtime/sync/event.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/text/strings.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::UnitEvent;

constexpr LONG64 kSecond = 10000000;

struct FakeTime {
    std::atomic<LONG64> m_Now{133000000000000000LL};
    static LONG64 Read(void *context) { return static_cast<FakeTime *>(context)->m_Now.load(); }
};

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 30s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Holds one worker of the queue until released.
class Blocker {
public:
    explicit Blocker(IWorkQueue &queue)
    {
        EXPECT_EQ(queue.CreateAndActivateWorkItem(Run, Done, this, this, 0), STATUS_SUCCESS);
        EXPECT_TRUE(WaitUntil([&] { return m_Started.load(); }));
    }
    ~Blocker()
    {
        Release();
        EXPECT_TRUE(WaitUntil([&] { return m_Finished.load(); }));
    }
    void Release() { m_Go.store(true); }

private:
    static void Run(void *context)
    {
        auto *self = static_cast<Blocker *>(context);
        self->m_Started.store(true);
        WaitUntil([&] { return self->m_Go.load(); }, 60s);
    }
    static void Done(void *context) { static_cast<Blocker *>(context)->m_Finished.store(true); }
    std::atomic<bool> m_Started{false};
    std::atomic<bool> m_Go{false};
    std::atomic<bool> m_Finished{false};
};

class SystemdActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/qv-systemd-root-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_Root = folder;
        WriteComm("systemd\n");
        m_Pool = std::make_unique<qv::testing::PoolCounters>();
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
            m_Actor = nullptr;
        }
        m_Queue.reset();
        // Units, sets, signal contexts and kept connections are all gone.
        EXPECT_EQ(m_Pool->Objects(QV_TAG_DBUS), 0);
        m_Pool.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_Root, ignored);
    }
    void WriteComm(const char *text)
    {
        std::filesystem::create_directories(m_Root + "/proc/1");
        std::ofstream(m_Root + "/proc/1/comm") << text;
    }
    bool NeedBus()
    {
        if (const char *missing = qv::testing::MissingDbusTool()) {
            m_Missing = missing;
            return false;
        }
        return m_Bus.Start() && m_Standin.Start(m_Bus, SYSTEMD_STANDIN, 3);
    }
    void MakeActor(ULONG workers, const char *root = nullptr)
    {
        m_Queue = std::make_unique<WorkQueue>(FALSE, workers);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"systemdtest");
        ASSERT_EQ(m_Queue->Initialize(&name), STATUS_SUCCESS);
        m_Parameters = m_Bus.Parameters();
        SystemdActorTimings timings = kSystemdActorTimings;
        timings.m_Call = {2000, 2000};
        timings.m_MonitorReceiveMs = 100;
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) SystemdServiceActor(nullptr);
        SystemdServiceActor::TestSetup setup{
            &m_Recorder,    m_Queue.get(), root != nullptr ? root : m_Root.c_str(), m_Parameters.c_str(), timings,
            FakeTime::Read, &m_Time};
        ASSERT_EQ(m_Actor->InitializeForTest(setup), STATUS_SUCCESS);
    }
    void Tags(std::vector<ULONG64> tags)
    {
        ITagCollection *collection = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, tags.data(), ULONG(tags.size()), &collection), STATUS_SUCCESS);
        m_Actor->OnTagsEvent(collection);
        collection->Release();
    }
    void StartMonitoring()
    {
        Tags({SYSTEMD_VISIBILITY_TAG, SYSTEMD_SIGNAL_TAG});
        ASSERT_TRUE(WaitUntil([&] { return m_Actor->IsMonitorRunning() && m_Actor->EnumerationCount() >= 1; }));
    }
    void Control(const std::string &json)
    {
        ASSERT_NE(m_Standin.Command(json).find("\"ok\""), std::string::npos) << json;
    }
    // The events thrown so far, as "kind name" lines.
    std::multimap<std::string, std::string> Kinds(const std::vector<UnitEvent> &events)
    {
        std::multimap<std::string, std::string> kinds;
        for (const UnitEvent &e : events) {
            EXPECT_TRUE(e.HasTime);
            std::string kind;
            switch (e.EventId) {
            case EVENT_SYSTEMD_SERVICE_UNIT_BASELINE:
            case EVENT_SYSTEMD_TIMER_UNIT_BASELINE:
                kind = "baseline";
                break;
            case EVENT_SYSTEMD_SERVICE_UNIT_CREATED:
            case EVENT_SYSTEMD_TIMER_UNIT_CREATED:
                kind = "created";
                break;
            case EVENT_SYSTEMD_SERVICE_UNIT_DELETED:
            case EVENT_SYSTEMD_TIMER_UNIT_DELETED:
                kind = "deleted";
                break;
            default:
                kind = "modified";
            }
            kinds.emplace(kind, e.Text(FIELD_SYSTEMD_UNIT_ID));
        }
        return kinds;
    }

    std::string m_Root;
    std::string m_Parameters;
    const char *m_Missing = nullptr;
    qv::testing::PrivateBus m_Bus;
    qv::testing::SystemdStandin m_Standin;
    qv::testing::UnitRecorder m_Recorder;
    FakeTime m_Time;
    std::unique_ptr<qv::testing::PoolCounters> m_Pool;
    std::unique_ptr<WorkQueue> m_Queue;
    SystemdServiceActor *m_Actor = nullptr;
};

#define NEED_BUS()                                                                                                     \
    do {                                                                                                               \
        if (!NeedBus()) {                                                                                              \
            if (m_Missing != nullptr) {                                                                                \
                GTEST_SKIP() << m_Missing << " is not installed (Debian dbus-daemon, python3-dbus, python3-gi)";       \
            }                                                                                                          \
            FAIL() << "the private bus or the stand-in did not start";                                                 \
        }                                                                                                              \
    } while (0)

TEST_F(SystemdActorTest, PidOneGate)
{
    struct Case {
        const char *m_Comm;
        bool m_On;
    } cases[] = {{"systemd\n", true}, {"systemd", true}, {"init\n", false}, {"system\n", false}, {"", false}};
    for (const Case &c : cases) {
        WriteComm(c.m_Comm);
        MakeActor(1);
        EXPECT_EQ(m_Actor->IsInitSystemd(), c.m_On) << c.m_Comm;
        m_Actor->Release();
        m_Actor = nullptr;
    }
    std::filesystem::remove(m_Root + "/proc/1/comm");
    MakeActor(1);
    EXPECT_FALSE(m_Actor->IsInitSystemd());
    m_Actor->Release();
    m_Actor = nullptr;

    // The real gate: off unless this host's process 1 is systemd.
    std::string real;
    std::getline(std::ifstream("/proc/1/comm"), real);
    MakeActor(1, "");
    EXPECT_EQ(m_Actor->IsInitSystemd(), real.rfind("systemd", 0) == 0) << real;
}

TEST_F(SystemdActorTest, SignalsAreCheckedAndThrottled)
{
    MakeActor(1);
    struct Case {
        const char *m_Member;
        int m_Strings;
        NTSTATUS m_Status;
    } cases[] = {
        {"UnitNew", 1, STATUS_INVALID_FRAME_LENGTH},
        {"UnitRemoved", 0, STATUS_INVALID_FRAME_LENGTH},
        {"Reloading", 1, STATUS_INVALID_FRAME_LENGTH},
        {"JobNew", 2, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        DbusMessageResult built = DbusMessage::BuildMethodCall(0, 5, "/org/freedesktop/systemd1",
                                                               "org.freedesktop.systemd1",
                                                               "org.freedesktop.systemd1.Manager", c.m_Member);
        if (c.m_Strings == 0) {
            ASSERT_EQ(built.m_Message.SetEmptyBody(), STATUS_SUCCESS);
        } else if (c.m_Strings == 1) {
            DbusValue *a = CreateDbusString("a.service");
            ASSERT_EQ(built.m_Message.SetBody1(a), STATUS_SUCCESS);
        } else {
            DbusValue *a = CreateDbusString("a.service");
            DbusValue *b = CreateDbusString("b");
            ASSERT_EQ(built.m_Message.SetBody2(a, b), STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Actor->PostSystemdSignal(built.m_Message), c.m_Status) << c.m_Member;
    }
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(m_Actor->AdmitSignal("UnitNew"));
    }
    EXPECT_TRUE(m_Actor->AdmitSignal("UnitNew"));
    EXPECT_TRUE(m_Actor->AdmitSignal("PropertiesChanged"));
    EXPECT_FALSE(m_Actor->AdmitSignal("Reloading"));
    EXPECT_EQ(m_Actor->PendingSignals(), 10);
}

TEST_F(SystemdActorTest, BaselineThenCreatedDeletedModified)
{
    NEED_BUS();
    MakeActor(2);
    {
        // Both workers held: the monitor job waits, the baseline is pending.
        Blocker first(*m_Queue), second(*m_Queue);
        Tags({SYSTEMD_VISIBILITY_TAG, SYSTEMD_SIGNAL_TAG});
        EXPECT_TRUE(m_Actor->IsMonitoring());
        m_Actor->OnUnitNew("/org/freedesktop/systemd1/unit/unit0_2eservice", "unit0.service");
        EXPECT_EQ(m_Recorder.Count(), 0u);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->IsMonitorRunning() && m_Actor->EnumerationCount() >= 1; }));
    auto baseline = Kinds(m_Recorder.Take());
    EXPECT_EQ(baseline.count("baseline"), 3u);
    EXPECT_EQ(baseline.size(), 3u);

    Control(R"({"op": "add", "name": "fresh.service"})");
    Control(R"({"op": "add", "name": "nightly.timer"})");
    Control(R"({"op": "add", "name": "dev-sda.mount"})");
    ASSERT_TRUE(m_Recorder.WaitForCount(2));
    Control(R"({"op": "remove", "name": "unit1.service"})");
    ASSERT_TRUE(m_Recorder.WaitForCount(3));
    Control(
        R"({"op": "change", "name": "unit0.service", "props": {"ExecStart": [["/usr/bin/other", ["-x"], false]]}})");
    ASSERT_TRUE(m_Recorder.WaitForCount(4));
    std::vector<UnitEvent> events = m_Recorder.Take();
    auto kinds = Kinds(events);
    EXPECT_EQ(kinds.count("created"), 2u);
    EXPECT_EQ(kinds.find("deleted")->second, "unit1.service");
    EXPECT_EQ(kinds.find("modified")->second, "unit0.service");
    for (const UnitEvent &e : events) {
        if (e.EventId == EVENT_SYSTEMD_TIMER_UNIT_CREATED) {
            EXPECT_EQ(e.Text(FIELD_SYSTEMD_UNIT_ID), "nightly.timer");
        }
        if (e.EventId == EVENT_SYSTEMD_SERVICE_UNIT_MODIFIED) {
            std::string change = e.Text(FIELD_SYSTEMD_UNIT_MODIFIED_FIELDS);
            EXPECT_NE(change.find("/usr/bin/other"), std::string::npos) << change;
            EXPECT_EQ(change.rfind("[ {\"Properties\": {\"prev\": ", 0), 0u) << change;
        }
    }
    EXPECT_EQ(m_Actor->UnitCount(), 4u);

    // The tag off clears the set and ends the monitor.
    Tags({});
    EXPECT_EQ(m_Actor->UnitCount(), 0u);
    EXPECT_FALSE(m_Actor->IsVisible());
    EXPECT_TRUE(WaitUntil([&] { return !m_Actor->IsMonitorRunning(); }));
}

TEST_F(SystemdActorTest, AStormWithTheWorkerHeldIsRepairedOnce)
{
    NEED_BUS();
    MakeActor(2);
    StartMonitoring();
    ASSERT_EQ(Kinds(m_Recorder.Take()).count("baseline"), 3u);
    {
        Blocker held(*m_Queue);
        Control(R"({"op": "storm", "count": 100, "prefix": "storm"})");
        ASSERT_TRUE(WaitUntil([&] { return m_Actor->SignalsSeen() >= 100; }));
        EXPECT_EQ(m_Actor->PendingSignals(), 9);
        EXPECT_EQ(m_Actor->ThrottledCount(), 91u);
    }
    ASSERT_TRUE(m_Recorder.WaitForCount(100));
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->PendingSignals() == 0 && m_Actor->EnumerationCount() >= 2; }));
    auto kinds = Kinds(m_Recorder.Take());
    EXPECT_EQ(kinds.size(), 100u);
    std::map<std::string, int> seen;
    for (auto &[kind, name] : kinds) {
        EXPECT_EQ(kind, "created");
        ++seen[name];
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(m_Actor->UnitCount(), 103u);
}

TEST_F(SystemdActorTest, AnUnendedReloadExpiresAfterTwoMinutes)
{
    NEED_BUS();
    MakeActor(3);
    StartMonitoring();
    m_Recorder.Take();
    Control(R"({"op": "reload", "start": true})");
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->IsReloading(); }));
    ULONG seen = m_Actor->SignalsSeen();
    Control(R"({"op": "add", "name": "during.service"})");
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->SignalsSeen() > seen && m_Actor->PendingSignals() == 0; }));
    EXPECT_EQ(m_Recorder.Count(), 0u);

    m_Time.m_Now += 119 * kSecond;
    ASSERT_EQ(m_Actor->OnStateRequest(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->PendingSignals() == 0; }));
    EXPECT_TRUE(m_Actor->IsReloading());
    m_Time.m_Now += 1 * kSecond;
    ULONG enumerations = m_Actor->EnumerationCount();
    ASSERT_EQ(m_Actor->OnStateRequest(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->EnumerationCount() > enumerations; }));
    EXPECT_FALSE(m_Actor->IsReloading());
    auto kinds = Kinds(m_Recorder.Take());
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds.begin()->first, "created");
    EXPECT_EQ(kinds.begin()->second, "during.service");
}

TEST_F(SystemdActorTest, ARestartedDaemonReopensTheMonitor)
{
    NEED_BUS();
    MakeActor(3);
    StartMonitoring();
    m_Recorder.Take();
    m_Standin.Stop();
    m_Bus.Kill();
    ASSERT_TRUE(WaitUntil([&] { return !m_Actor->IsMonitorRunning(); }));
    ASSERT_TRUE(m_Bus.Start());
    ASSERT_TRUE(m_Standin.Start(m_Bus, SYSTEMD_STANDIN, 3));
    ASSERT_EQ(m_Actor->OnStateRequest(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->IsMonitorRunning(); }));
    Control(R"({"op": "add", "name": "after.service"})");
    ASSERT_TRUE(WaitUntil([&] {
        for (auto &[kind, name] : Kinds(m_Recorder.Take())) {
            if (kind == "created" && name == "after.service") {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(SystemdActorTest, StateRequestsWithoutMonitoring)
{
    NEED_BUS();
    MakeActor(1);
    Tags({SYSTEMD_VISIBILITY_TAG});
    {
        Blocker held(*m_Queue);
        EXPECT_EQ(m_Actor->OnStateRequest(), STATUS_SUCCESS);
        EXPECT_EQ(m_Actor->OnStateRequest(), STATUS_NETLINK_RETRY);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->EnumerationCount() >= 1; }));
    EXPECT_EQ(Kinds(m_Recorder.Take()).count("baseline"), 3u);
    Control(R"({"op": "add", "name": "later.service", "signal": false})");
    Control(R"({"op": "remove", "name": "unit2.service", "signal": false})");
    ASSERT_EQ(m_Actor->OnStateRequest(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->EnumerationCount() >= 2; }));
    auto kinds = Kinds(m_Recorder.Take());
    EXPECT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds.find("created")->second, "later.service");
    EXPECT_EQ(kinds.find("deleted")->second, "unit2.service");

    // A stand-in that stops answering fails the enumeration: no event, and
    // the set stays for the next request.
    Control(R"({"op": "replies", "mode": "silent"})");
    ASSERT_EQ(m_Actor->OnStateRequest(), STATUS_SUCCESS);
    EXPECT_TRUE(m_Standin.WaitFor("\"called\""));
    Control(R"({"op": "replies", "mode": "normal"})");
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->OnStateRequest() == STATUS_SUCCESS; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return m_Actor->EnumerationCount() >= 3; }));
    EXPECT_EQ(m_Recorder.Count(), 0u);
    EXPECT_EQ(m_Actor->UnitCount(), 3u);
}

} // namespace
