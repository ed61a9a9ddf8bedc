// The manager, supervision and life of extension tasks, with the fake
// extension program as the task and the extension clock running faster
// than real time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "core/event_codec.h"
#include "core/testing/bus_harness.h"
#include "response/extensions/extension_clock.h"
#include "response/extensions/extension_manager.h"
#include "response/extensions/tests/extension_test_support.h"
#include "response/tasks/task.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/testing/test_paths.h"
#include "runtime/text/utf.h"

namespace {

using qv::testing::kOtherEventId;
using qv::testing::kTestEventId;
using qv::testing::kTestValueField;
using qv::testing::WaitFor;

constexpr ULONG kScale = 5;

struct StatusEvent {
    ULONG State = 0;
    ULONG Status = 0;
    bool Valid = false;
};

class ExtensionManagerTest : public qv::testing::ExtensionBusTest {
protected:
    void SetUp() override
    {
        // The real telemetry with its system controllers, once per process.
        qv::testing::InstallBusTelemetry();
        ExtensionBusTest::SetUp();
        char pattern[] = "/tmp/extension-logs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_LogDirectory = std::string(pattern) + "/";
        SetExtensionLogDirectoryForTest(m_LogDirectory.c_str());
        SetExtensionCapSysAdminForTest(0);
        SetExtensionClockScaleForTest(kScale);
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) SarnelExtensionManager(Context());
        ASSERT_EQ(m_Manager->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        for (SarnelExtensionTaskHandle *handle : m_Handles) {
            if (handle->Task != nullptr) {
                (void)m_Manager->StopExtensionTask(handle);
                (void)m_Manager->CloseExtensionTask(handle);
            }
        }
        if (m_Manager != nullptr) {
            m_Manager->Release();
            m_Manager = nullptr;
        }
        SetExtensionClockScaleForTest(1);
        SetExtensionCapSysAdminForTest(-1);
        SetExtensionLogDirectoryForTest(nullptr);
        std::string command = "rm -rf " + m_LogDirectory;
        (void)system(command.c_str());
        ExtensionBusTest::TearDown();
    }

    // The config the tests start from: no cgroup, no namespaces, heartbeats
    // off, the test event types allowed.
    ExtensionTaskConfig Config(LONG policy = 10001)
    {
        ExtensionTaskConfig config{};
        config.PolicyComponentId = policy;
        config.MaxRestarts = 3;
        config.RestartAfterExit = false;
        config.RestartWindowSeconds = 600;
        config.HeartbeatEnabled = false;
        config.StartupTimeoutMs = 0;
        config.CheckNamespaceCapability = true;
        config.CgroupOptional = true;
        config.NetworkMode = 0;
        auto *types = static_cast<LONG *>(ExAllocatePoolWithTag(0, 2 * sizeof(LONG), QV_TAG_EXTENSION_TASK));
        types[0] = static_cast<LONG>(kTestEventId & 0xFFFF);
        types[1] = 0x7777;
        config.AllowedEventTypes = {2, 2, types};
        return config;
    }

    // The fake extension as a task in a user namespace can only run from a
    // path every user may walk; a build tree may lie below a private folder
    // (a clone in a 0700 temporary folder), so root's runs take a copy in
    // /run.
    static const std::string &FakeExtension()
    {
        static const std::string path = [] {
            std::string copy = QV_TEST_EXTENSION_FAKE;
            char folder[] = "/run/qv-extension-fake-XXXXXX";
            if (geteuid() != 0 || mkdtemp(folder) == nullptr) {
                return copy;
            }
            chmod(folder, 0755);
            const std::string target = std::string(folder) + "/extension_fake";
            std::error_code error;
            if (!std::filesystem::copy_file(QV_TEST_EXTENSION_FAKE, target, error) ||
                chmod(target.c_str(), 0755) != 0) {
                return copy;
            }
            static std::string s_Folder = folder;
            atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(s_Folder, ignored);
            });
            return target;
        }();
        return path;
    }

    TaskParameters *Parameters(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), FakeExtension());
        m_Arguments.push_back(std::move(arguments));
        auto &strings = m_Arguments.back();
        m_Vectors.emplace_back();
        for (auto &text : strings) {
            m_Vectors.back().push_back(text.data());
        }
        m_Vectors.back().push_back(nullptr);
        auto *spec =
            static_cast<TaskParameters *>(ExAllocatePoolWithTag(0, sizeof(TaskParameters), QV_TAG_EXTENSION_TASK));
        *spec = TaskParameters{};
        spec->Argv = m_Vectors.back().data();
        spec->Envp = m_Environment;
        spec->MountNamespaceFd = -1;
        for (int &option : spec->DescriptorOptions) {
            option = EXTENSION_FD_DEV_NULL;
        }
        spec->DescriptorOptions[2] = EXTENSION_FD_DEFAULT_LOG;
        return spec;
    }

    SarnelExtensionTaskHandle *Create(ExtensionTaskConfig config, std::vector<std::string> arguments)
    {
        auto *handle = &m_HandleStore.emplace_back();
        InitializeExtensionTaskHandle(handle);
        m_Handles.push_back(handle);
        TaskParameters *spec = Parameters(std::move(arguments));
        EXPECT_EQ(m_Manager->CreateExtensionTask(handle, &config, &spec), STATUS_SUCCESS);
        FreeExtensionLists(&config);
        return handle;
    }

    StatusEvent Receive(SarnelExtensionTaskHandle *handle, NTSTATUS *result = nullptr, LONG seconds = 20)
    {
        const struct timespec wait = {seconds, 0};
        IEvent *event = nullptr;
        const NTSTATUS status = m_Manager->ReceiveEvent(handle, &wait, &event);
        if (result != nullptr) {
            *result = status;
        }
        StatusEvent out;
        if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
            return out;
        }
        if (event->GetEventId() == EVENT_SARNEL_LINUX_SERVICE_STATUS) {
            out.State = *static_cast<const ULONG *>(event->GetFieldData(1827));
            out.Status = *static_cast<const ULONG *>(event->GetFieldData(4));
            out.Valid = true;
        }
        event->Release();
        return out;
    }

    // The bytes of a test-bus event in the data channel's form, as hex.
    std::string EncodedHex(ULONG eventId, ULONG value, bool withTimestamp = false)
    {
        IEvent *event = MakeEvent(eventId, value, 0, withTimestamp);
        EXPECT_NE(event, nullptr);
        UCHAR buffer[4096];
        ULONG length = 0;
        EXPECT_EQ(SerializeEvent(&m_Bus, event, buffer, sizeof(buffer), EVENT_FORMAT_EXTENSION_TASK, &length),
                  STATUS_SUCCESS);
        event->Release();
        char text[3];
        std::string hex;
        for (ULONG i = 0; i < length; ++i) {
            snprintf(text, sizeof(text), "%02x", buffer[i]);
            hex += text;
        }
        char id[16];
        snprintf(id, sizeof(id), "0x%x:", eventId);
        return id + hex;
    }

    SarnelExtensionManager *m_Manager = nullptr;
    std::string m_LogDirectory;
    std::deque<std::vector<std::string>> m_Arguments;
    std::deque<std::vector<char *>> m_Vectors;
    std::deque<SarnelExtensionTaskHandle> m_HandleStore;
    std::vector<SarnelExtensionTaskHandle *> m_Handles;
    char *m_Environment[1] = {nullptr};
};

// A task whose parameters carry a filter is refused on a kernel without
// seccomp, as the scanner's commands are; one without a filter still runs.
TEST_F(ExtensionManagerTest, AFilterTheKernelCannotApplyRefusesTheTask)
{
    static sock_filter allowAll[] = {{0x06, 0, 0, 0x7FFF0000}};
    struct Case {
        const char *Name;
        int Supported;
        bool WithFilter;
        NTSTATUS Expected;
    } cases[] = {
        {"no seccomp, a filter", 0, true, STATUS_NOT_SUPPORTED},
        {"no seccomp, no filter", 0, false, STATUS_SUCCESS},
        {"seccomp, a filter", 1, true, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetSeccompFilterSupportForTest(c.Supported);
        SarnelExtensionTaskHandle handle;
        InitializeExtensionTaskHandle(&handle);
        ExtensionTaskConfig config = Config(10001);
        TaskParameters *spec = Parameters({});
        if (c.WithFilter) {
            spec->SeccompProgram = allowAll;
            spec->SeccompCount = 1;
        }
        EXPECT_EQ(m_Manager->CreateExtensionTask(&handle, &config, &spec), c.Expected);
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(m_Manager->CloseExtensionTask(&handle), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(handle.Task, nullptr);
        }
        if (spec != nullptr) {
            FreeTaskParameters(spec);
        }
    }
    SetSeccompFilterSupportForTest(-1);
}

TEST_F(ExtensionManagerTest, PolicyIdBounds)
{
    struct Case {
        LONG Policy;
        NTSTATUS Expected;
    };
    const Case cases[] = {{10000, STATUS_INVALID_PARAMETER},
                          {10001, STATUS_SUCCESS},
                          {19998, STATUS_SUCCESS},
                          {19999, STATUS_INVALID_PARAMETER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Policy);
        SarnelExtensionTaskHandle handle;
        InitializeExtensionTaskHandle(&handle);
        ExtensionTaskConfig config = Config(c.Policy);
        TaskParameters *spec = Parameters({});
        EXPECT_EQ(m_Manager->CreateExtensionTask(&handle, &config, &spec), c.Expected);
        if (NT_SUCCESS(c.Expected)) {
            EXPECT_EQ(spec, nullptr) << "the task owns the parameters";
            EXPECT_EQ(config.AllowedEventTypes.Entries, nullptr) << "the lists moved into the task";
            EXPECT_EQ(m_Manager->CloseExtensionTask(&handle), STATUS_SUCCESS);
            EXPECT_EQ(handle.Task, nullptr);
        } else {
            EXPECT_NE(spec, nullptr) << "a refused create leaves the parameters with the caller";
            FreeTaskParameters(spec);
        }
        FreeExtensionLists(&config);
    }
    SarnelExtensionTaskHandle *none = nullptr;
    EXPECT_EQ(m_Manager->StartExtensionTask(none), STATUS_INVALID_HANDLE);
}

TEST_F(ExtensionManagerTest, OwnerLifecycle)
{
    SarnelExtensionTaskHandle *handle = Create(Config(), {});
    SarnelExtensionTask *task = handle->Task;
    ExtensionTaskConfig again = Config();
    TaskParameters *spec = Parameters({});
    EXPECT_EQ(m_Manager->CreateExtensionTask(handle, &again, &spec), STATUS_ALREADY_COMPLETE);
    EXPECT_EQ(handle->Task, task) << "the first task stays in place";
    FreeTaskParameters(spec);
    FreeExtensionLists(&again);

    const struct timespec zero = {0, 0};
    IEvent *event = nullptr;
    EXPECT_EQ(m_Manager->ReceiveEvent(handle, &zero, &event), STATUS_TIMEOUT);

    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->StartExtensionTask(handle), STATUS_ALREADY_COMPLETE);
    StatusEvent running = Receive(handle);
    EXPECT_TRUE(running.Valid);
    EXPECT_EQ(running.State, EXTENSION_SERVICE_RUNNING);
    EXPECT_EQ(running.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_STARTED));
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(handle->Task, task);

    // An event goes out through the send queue and comes back echoed.
    IEvent *out = MakeTestEvent(0xBEEF, 64);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(m_Manager->SendEvent(handle, out), STATUS_SUCCESS);
    const struct timespec wait = {20, 0};
    IEvent *echoed = nullptr;
    ASSERT_EQ(m_Manager->ReceiveEvent(handle, &wait, &echoed), STATUS_SUCCESS);
    EXPECT_EQ(echoed->GetEventId(), kTestEventId);
    EXPECT_EQ(*static_cast<const ULONG *>(echoed->GetFieldData(kTestValueField)), 0xBEEFu);
    echoed->Release();
    out->Release();

    EXPECT_EQ(m_Manager->StopExtensionTask(handle), STATUS_SUCCESS);
    StatusEvent stopped = Receive(handle);
    EXPECT_EQ(stopped.State, EXTENSION_SERVICE_STOPPED);
    EXPECT_EQ(stopped.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_STOPPED));
    NTSTATUS result = STATUS_SUCCESS;
    (void)Receive(handle, &result);
    EXPECT_EQ(result, STATUS_CANCELLED);

    // An owner start of a disabled task runs it again.
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
    EXPECT_EQ(m_Manager->StopExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(handle->Task, nullptr);
}

TEST_F(ExtensionManagerTest, HandshakeTable)
{
    struct Case {
        const char *Label;
        std::vector<std::string> Arguments;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"well behaved", {}, STATUS_SUCCESS},
        {"another log level only warns", {"--ack-level", "5"}, STATUS_SUCCESS},
        {"heartbeat before socket ack", {"--heartbeat-first"}, STATUS_INVALID_FRAME_LENGTH},
        {"never answers", {"--silent"}, STATUS_IO_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        SarnelExtensionTaskHandle *handle = Create(Config(), c.Arguments);
        EXPECT_EQ(m_Manager->StartExtensionTask(handle), c.Expected);
        if (!NT_SUCCESS(c.Expected)) {
            EXPECT_TRUE(handle->Task->m_Task.HasExited()) << "the failed start's process is gone";
            EXPECT_TRUE(handle->Task->m_Stopped);
        }
        (void)m_Manager->StopExtensionTask(handle);
        EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
    }
}

TEST_F(ExtensionManagerTest, HeartbeatSpacing)
{
    struct Case {
        const char *Step;
        LONG Reason; // 0: keeps running
    };
    const Case cases[] = {{"5000", TaskStopNone}, {"3999", TaskStopHeartbeatEarly}, {"6001", TaskStopHeartbeatLate}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Step);
        ExtensionTaskConfig config = Config();
        config.HeartbeatEnabled = true;
        config.MaxRestarts = 0;
        SarnelExtensionTaskHandle *handle =
            Create(config, {"--hb-every", std::to_string(5000 / kScale), "--hb-step", c.Step});
        ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
        EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
        SarnelExtensionTask *task = handle->Task;
        if (c.Reason == TaskStopNone) {
            // Five heartbeats by the extension's clock; the task runs on.
            ASSERT_TRUE(
                WaitFor([&] { return task->m_LastHeartbeat >= 1000000000ull * 1000000ull + 5 * 5000000000ull; }));
            EXPECT_FALSE(task->m_Stopped);
            EXPECT_EQ(task->m_StopReason, TaskStopNone);
        } else {
            StatusEvent stopped = Receive(handle);
            EXPECT_EQ(stopped.State, EXTENSION_SERVICE_STOPPED);
            EXPECT_EQ(stopped.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_FAULT));
            EXPECT_EQ(task->m_StopReason, c.Reason);
        }
        (void)m_Manager->StopExtensionTask(handle);
        EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
    }
}

TEST_F(ExtensionManagerTest, WatchdogWindow)
{
    // Interval 20000 and tolerance 10000 accept messages 10000 to 30000 apart.
    SetExtensionClockScaleForTest(20);
    struct Case {
        const char *Step;
        LONG Reason;
    };
    const Case cases[] = {{"10000", TaskStopNone},
                          {"30000", TaskStopNone},
                          {"9999", TaskStopWatchdogEarly},
                          {"30001", TaskStopWatchdogLate}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Step);
        ExtensionTaskConfig config = Config();
        config.WatchdogIntervalMs = 20000;
        config.WatchdogToleranceMs = 10000;
        config.MaxRestarts = 0;
        SarnelExtensionTaskHandle *handle = Create(config, {"--wd-every", "1000", "--wd-step", c.Step});
        ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
        EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
        SarnelExtensionTask *task = handle->Task;
        const ULONG64 base = 1000000000ull * 1000000ull;
        const ULONG64 step = strtoull(c.Step, nullptr, 10) * 1000000ull;
        if (c.Reason == TaskStopNone) {
            ASSERT_TRUE(WaitFor([&] { return task->m_LastWatchdog >= base + 2 * step; }));
            EXPECT_EQ(task->m_StopReason, TaskStopNone);
        } else {
            StatusEvent stopped = Receive(handle);
            EXPECT_EQ(stopped.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_FAULT));
            EXPECT_EQ(task->m_StopReason, c.Reason);
        }
        (void)m_Manager->StopExtensionTask(handle);
        EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
    }
}

TEST_F(ExtensionManagerTest, InvalidEventsStopAndDisable)
{
    struct Case {
        const char *Label;
        ULONG EventId;
        bool Timestamp;
    };
    const Case cases[] = {
        {"type not allowed", kOtherEventId, false},
        {"service status from the extension", EVENT_SARNEL_LINUX_SERVICE_STATUS, false},
        {"universal field set", kTestEventId, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        std::string send;
        if (c.EventId == EVENT_SARNEL_LINUX_SERVICE_STATUS) {
            IEvent *status = nullptr;
            const ULONG64 pid = 1;
            const ULONG policy = 10001, state = 1, value = 0;
            IPopulateEvent *populate = nullptr;
            ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                      STATUS_SUCCESS);
            ASSERT_EQ(populate->FastPopulate(c.EventId, &m_Bus, &status, ULONG{44}, &pid, ULONG{1826}, &policy,
                                             ULONG{1827}, &state, ULONG{4}, &value, ULONG{0}),
                      STATUS_SUCCESS);
            populate->Release();
            UCHAR buffer[512];
            ULONG length = 0;
            ASSERT_EQ(SerializeEvent(&m_Bus, status, buffer, sizeof(buffer), EVENT_FORMAT_EXTENSION_TASK, &length),
                      STATUS_SUCCESS);
            status->Release();
            char text[16];
            snprintf(text, sizeof(text), "0x%x:", c.EventId);
            send = text;
            for (ULONG i = 0; i < length; ++i) {
                snprintf(text, sizeof(text), "%02x", buffer[i]);
                send += text;
            }
        } else {
            send = EncodedHex(c.EventId, 5, c.Timestamp);
        }
        SarnelExtensionTaskHandle *handle = Create(Config(), {"--send", send});
        ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
        EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
        StatusEvent stopped = Receive(handle);
        EXPECT_EQ(stopped.State, EXTENSION_SERVICE_STOPPED);
        EXPECT_EQ(stopped.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_FAULT));
        StatusEvent disabled = Receive(handle);
        EXPECT_EQ(disabled.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_STOPPED));
        NTSTATUS result = STATUS_SUCCESS;
        (void)Receive(handle, &result);
        EXPECT_EQ(result, STATUS_CANCELLED);
        EXPECT_EQ(handle->Task->m_StopReason, TaskStopInvalidEvent);
        EXPECT_TRUE(handle->Task->m_Disabled);
        EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
    }
}

TEST_F(ExtensionManagerTest, ControlClosedIsKilledAfterTheWait)
{
    ExtensionTaskConfig config = Config();
    config.MaxRestarts = 0;
    SarnelExtensionTaskHandle *handle = Create(config, {"--close-control"});
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
    StatusEvent stopped = Receive(handle);
    EXPECT_EQ(stopped.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_FAULT));
    EXPECT_EQ(handle->Task->m_StopReason, TaskStopControlClosed);
    EXPECT_EQ(handle->Task->m_Task.GetExitCode(), SIGKILL);
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

TEST_F(ExtensionManagerTest, RestartBudgetThenDisabled)
{
    SarnelExtensionTaskHandle *handle = Create(Config(), {"--crash"});
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    int runs = 0;
    int stops = 0;
    ULONG last = 0;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        StatusEvent event = Receive(handle, &result);
        if (!event.Valid) {
            break;
        }
        runs += event.State == EXTENSION_SERVICE_RUNNING;
        stops += event.State == EXTENSION_SERVICE_STOPPED;
        last = event.Status;
    }
    EXPECT_EQ(result, STATUS_CANCELLED);
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(last, static_cast<ULONG>(STATUS_EXTENSION_TASK_STOPPED));
    EXPECT_EQ(stops, 5) << "four stops of the runs and the final disable";
    EXPECT_TRUE(handle->Task->m_Disabled);
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

TEST_F(ExtensionManagerTest, ExitWithoutRestartDisablesAndDeadTaskRefusesEvents)
{
    SarnelExtensionTaskHandle *handle = Create(Config(), {"--exit", "3"});
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
    StatusEvent exited = Receive(handle);
    EXPECT_EQ(exited.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_ENDED));
    EXPECT_EQ(Receive(handle).Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_STOPPED));
    EXPECT_EQ(handle->Task->m_StopReason, TaskStopExited);
    IEvent *event = MakeTestEvent(1, 0);
    EXPECT_EQ(m_Manager->SendEvent(handle, event), STATUS_CONNECTION_INVALID);
    event->Release();
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

TEST_F(ExtensionManagerTest, StopWithAFullQueueStillDeliversItsStatus)
{
    SarnelExtensionTaskHandle *handle = Create(Config(), {});
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    SarnelExtensionTask *task = handle->Task;
    // The running event and 999 more fill the queue.
    for (int i = 0; i < 999; ++i) {
        ASSERT_EQ(task->EnqueueReceivedEvent(MakeTestEvent(i, 0)), STATUS_SUCCESS);
    }
    EXPECT_EQ(task->EnqueueReceivedEvent(MakeTestEvent(1000, 0)), STATUS_NETLINK_RETRY);
    EXPECT_EQ(m_Manager->StopExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(task->m_ReceivedDropped.load(), 1u);
    int events = 0;
    StatusEvent last;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        const struct timespec wait = {5, 0};
        IEvent *event = nullptr;
        result = m_Manager->ReceiveEvent(handle, &wait, &event);
        if (result != STATUS_SUCCESS) {
            break;
        }
        ++events;
        last = {};
        if (event->GetEventId() == EVENT_SARNEL_LINUX_SERVICE_STATUS) {
            last.Status = *static_cast<const ULONG *>(event->GetFieldData(4));
            last.Valid = true;
        }
        event->Release();
    }
    EXPECT_EQ(result, STATUS_CANCELLED);
    EXPECT_EQ(events, 1000);
    EXPECT_TRUE(last.Valid);
    EXPECT_EQ(last.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_STOPPED));
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

TEST(ExtensionManagerClassTest, SingletonThroughTheClassTable)
{
    qv::testing::ProgramContext program{{CLID_PopulateEvent, CLID_SarnelExtensionManager}};
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    ISarnelExtensionManager *first = nullptr;
    ISarnelExtensionManager *second = nullptr;
    ASSERT_EQ(
        program.Create(CLID_SarnelExtensionManager, IID_ISarnelExtensionManager, reinterpret_cast<void **>(&first)),
        STATUS_SUCCESS);
    ASSERT_EQ(
        program.Create(CLID_SarnelExtensionManager, IID_ISarnelExtensionManager, reinterpret_cast<void **>(&second)),
        STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    void *other = nullptr;
    EXPECT_EQ(first->QueryInterface(4242, &other), STATUS_NOINTERFACE);
    second->Release();
    first->Release();
}

LONG64 Counter(SarnelExtensionTask *task, ULONG array, const char *name)
{
    ITelemetryCounterArray *counters = task->m_Telemetry.Arrays[array];
    if (counters == nullptr) {
        return -1;
    }
    UNICODE_STRING wide{};
    EXPECT_EQ(RtlUTF8StringToUnicodeString(&wide, name, static_cast<ULONG>(strlen(name))), STATUS_SUCCESS);
    ReferencedUnicodeString *key = nullptr;
    EXPECT_EQ(ReferencedUnicodeString::CreateVariant(&wide, NonPagedPool, QV_TAG_EXTENSION_TASK, &key), STATUS_SUCCESS);
    RtlFreeUnicodeString(&wide);
    const ReferencedValue value = ReferencedValueString(key);
    ULONG index = 0;
    LONG64 count = -1;
    if (NT_SUCCESS(counters->AddCounter(&value, &index))) {
        (void)counters->GetCounter(index, &count, nullptr);
    }
    ReferencedUnicodeString::Release(key);
    return count;
}

TEST_F(ExtensionManagerTest, MissingHeartbeatKillsAndCountsTheSignal)
{
    ExtensionTaskConfig config = Config();
    config.HeartbeatEnabled = true;
    config.MaxRestarts = 0;
    SarnelExtensionTaskHandle *handle = Create(config, {});
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    SarnelExtensionTask *task = handle->Task;
    EXPECT_EQ(Receive(handle).State, EXTENSION_SERVICE_RUNNING);
    StatusEvent stopped = Receive(handle);
    EXPECT_EQ(stopped.Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_FAULT));
    EXPECT_EQ(task->m_StopReason, TaskStopHeartbeatLate);
    EXPECT_EQ(Counter(task, EXTENSION_ARRAY_HEALTH, "HeartbeatTimeouts"), 1);
    EXPECT_EQ(Counter(task, EXTENSION_ARRAY_HEALTH, "Starts"), 1);
    char name[64];
    snprintf(name, sizeof(name), "%s (%d)", strsignal(SIGKILL), SIGKILL);
    EXPECT_EQ(Counter(task, EXTENSION_ARRAY_SIGNALS, name), 1) << name;
    // Disabled by the exhausted budget; an owner start keeps the counters.
    EXPECT_EQ(Receive(handle).Status, static_cast<ULONG>(STATUS_EXTENSION_TASK_STOPPED));
    task->m_Config.HeartbeatEnabled = false;
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(Counter(task, EXTENSION_ARRAY_HEALTH, "Starts"), 2);
    EXPECT_EQ(Counter(task, EXTENSION_ARRAY_HEALTH, "HeartbeatTimeouts"), 1);
    EXPECT_EQ(Counter(task, EXTENSION_ARRAY_HEALTH, "Disabled"), 1);
    EXPECT_EQ(m_Manager->StopExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

TEST_F(ExtensionManagerTest, DescriptorOptionsAndUserNamespaceRefusals)
{
    struct Case {
        const char *Label;
        ULONG Descriptor;
        int Option;
        bool UserNamespace;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"default log on stdin", 0, EXTENSION_FD_DEFAULT_LOG, false, STATUS_UNSUCCESSFUL},
        {"read option on descriptor 3", 3, EXTENSION_FD_READ, false, STATUS_UNSUCCESSFUL},
        {"user namespace without support or fallback", 1, EXTENSION_FD_DEV_NULL, true, STATUS_NOT_SUPPORTED},
    };
    SetExtensionUserNamespaceSupportForTest(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        ExtensionTaskConfig config = Config();
        config.UserNamespace = c.UserNamespace;
        SarnelExtensionTaskHandle *handle = Create(config, {});
        handle->Task->m_Parameters->DescriptorOptions[c.Descriptor] = c.Option;
        EXPECT_EQ(m_Manager->StartExtensionTask(handle), c.Expected);
        EXPECT_FALSE(handle->Task->m_Task.m_Started) << "nothing was forked";
        EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
    }
    SetExtensionUserNamespaceSupportForTest(-1);
}

TEST(ExtensionLogRotationTest, RotatesPastOneMebibyte)
{
    char pattern[] = "/tmp/extension-rotate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/fake-error.log";
    const std::string rotated = path + ".1";
    auto sizeOf = [](const std::string &file) {
        struct stat status {};
        return stat(file.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1ll;
    };
    ExtensionDescriptor record = {open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), nullptr};
    ASSERT_GE(record.Fd, 0);
    record.LogPath = static_cast<char *>(ExAllocatePoolWithTag(0, path.size() + 1, QV_TAG_EXTENSION_TASK));
    memcpy(record.LogPath, path.c_str(), path.size() + 1);
    std::string block(EXTENSION_LOG_ROTATE_BYTES, 'a');
    ASSERT_EQ(write(record.Fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    RotateExtensionLog(&record);
    EXPECT_EQ(sizeOf(path), static_cast<long long>(EXTENSION_LOG_ROTATE_BYTES)) << "exactly 1 MiB stays";
    EXPECT_EQ(sizeOf(rotated), -1);
    ASSERT_EQ(write(record.Fd, "b", 1), 1);
    RotateExtensionLog(&record);
    EXPECT_EQ(sizeOf(path), 0);
    EXPECT_EQ(sizeOf(rotated), static_cast<long long>(EXTENSION_LOG_ROTATE_BYTES + 1));
    ASSERT_EQ(write(record.Fd, "new", 3), 3);
    EXPECT_EQ(sizeOf(path), 3) << "the same descriptor writes on from the start";
    // A second rotation replaces the rotated copy.
    std::string second(EXTENSION_LOG_ROTATE_BYTES, 'c');
    ASSERT_EQ(write(record.Fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    RotateExtensionLog(&record);
    EXPECT_EQ(sizeOf(rotated), static_cast<long long>(EXTENSION_LOG_ROTATE_BYTES + 3));
    FILE *copy = fopen(rotated.c_str(), "r");
    ASSERT_NE(copy, nullptr);
    char head[4] = {};
    ASSERT_EQ(fread(head, 1, 3, copy), 3u);
    fclose(copy);
    EXPECT_STREQ(head, "new");
    close(record.Fd);
    ExFreePoolWithTag(record.LogPath, QV_TAG_EXTENSION_TASK);
    std::string command = std::string("rm -rf ") + pattern;
    (void)system(command.c_str());
}

// Real namespaces (root).
class ExtensionSandboxKernelTest : public ExtensionManagerTest {};

std::string NamespaceOf(pid_t pid, const char *kind)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/%s", static_cast<int>(pid), kind);
    char target[128] = {};
    return readlink(path, target, sizeof(target) - 1) > 0 ? target : "";
}

TEST_F(ExtensionSandboxKernelTest, IsolatedNetworkWithoutCapSysAdminNeverShared)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // The flag is set and the sensor is told it lacks CAP_SYS_ADMIN.
    struct Case {
        const char *Label;
        int UserNamespaces;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"through a user namespace", -1, STATUS_SUCCESS},
        {"refused without one", 0, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        if (c.UserNamespaces < 0 && !IsUserNamespaceSupported()) {
            GTEST_SKIP() << "this kernel has no user namespaces";
        }
        SetExtensionUserNamespaceSupportForTest(c.UserNamespaces);
        ExtensionTaskConfig config = Config();
        config.NetworkMode = EXTENSION_NETWORK_ISOLATED;
        config.ProcessIsolation = true;
        SarnelExtensionTaskHandle *handle = Create(config, {});
        EXPECT_EQ(m_Manager->StartExtensionTask(handle), c.Expected);
        SarnelExtensionTask *task = handle->Task;
        if (NT_SUCCESS(c.Expected)) {
            const pid_t pid = task->m_Task.GetPid();
            EXPECT_NE(NamespaceOf(pid, "net"), NamespaceOf(getpid(), "net"));
            EXPECT_NE(NamespaceOf(pid, "user"), NamespaceOf(getpid(), "user"));
            EXPECT_EQ(NamespaceOf(pid, "pid"), NamespaceOf(getpid(), "pid"))
                << "no PID isolation without the capability";
            EXPECT_EQ(m_Manager->StopExtensionTask(handle), STATUS_SUCCESS);
        } else {
            EXPECT_FALSE(task->m_Task.m_Started);
            EXPECT_EQ(Counter(task, EXTENSION_ARRAY_HEALTH, "SandboxRefused"), 1);
        }
        EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
        SetExtensionUserNamespaceSupportForTest(-1);
    }
}

TEST_F(ExtensionSandboxKernelTest, NamespacesWithCapSysAdmin)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    SetExtensionCapSysAdminForTest(1);
    ExtensionTaskConfig config = Config();
    config.NetworkMode = EXTENSION_NETWORK_ISOLATED;
    config.ProcessIsolation = true;
    SarnelExtensionTaskHandle *handle = Create(config, {});
    ASSERT_EQ(m_Manager->StartExtensionTask(handle), STATUS_SUCCESS);
    const pid_t pid = handle->Task->m_Task.GetPid();
    EXPECT_NE(NamespaceOf(pid, "net"), NamespaceOf(getpid(), "net"));
    EXPECT_NE(NamespaceOf(pid, "ipc"), NamespaceOf(getpid(), "ipc"));
    EXPECT_EQ(m_Manager->StopExtensionTask(handle), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

TEST_F(ExtensionManagerTest, AllowlistWithoutACgroupRefusesToStart)
{
    if (IsCgroupInitialized()) {
        GTEST_SKIP() << "the sensor cgroup exists in this process";
    }
    ExtensionTaskConfig config = Config();
    config.NetworkMode = EXTENSION_NETWORK_ALLOWLIST;
    SarnelExtensionTaskHandle *handle = Create(config, {});
    EXPECT_EQ(m_Manager->StartExtensionTask(handle), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(handle->Task->m_Task.m_Started) << "it would have reached the whole network";
    EXPECT_EQ(Counter(handle->Task, EXTENSION_ARRAY_HEALTH, "SandboxRefused"), 1);
    EXPECT_EQ(m_Manager->CloseExtensionTask(handle), STATUS_SUCCESS);
}

} // namespace
