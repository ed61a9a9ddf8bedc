// The resource watcher as a real extension task (root, the main eBPF object,
// cgroup v2): the actor launches a fake watcher program, built static since
// its sandbox holds only the program, through the real extension manager.
// The fake writes its environment and tries the API service's address and
// another at the same port; the log shows what it saw and could reach.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/loader/loader_classes.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "response/extensions/extensions_classes.h"
#include "response/extensions/tests/extension_kernel_support.h"
#include "runtime/base/product_roots.h"
#include "runtime/host/namespace_context.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/test_paths.h"
#include "runtime/testing/trace_capture.h"
#include "visibility/k8s/k8s_resource_watcher_actor.h"
#include "visibility/k8s/testing/watcher_fakes.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kWatcherTaskTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
    {CLID_SarnelExtensionManager, CreateSingleton<SarnelExtensionManager, CLID_SarnelExtensionManager>},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kWatcherTaskTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

// A listener on address and port (0: any); the port it got.
int Listener(const char *address, uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(*port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length);
    *port = ntohs(local.sin_port);
    return fd;
}

// The service's listener and another address's at the same port, which the
// fake tries after the service.
bool ListenerPair(int fds[2], uint16_t *port)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        fds[0] = Listener("127.0.0.1", port);
        fds[1] = fds[0] >= 0 ? Listener("127.0.0.2", port) : -1;
        if (fds[1] >= 0) {
            return true;
        }
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        *port = 0;
    }
    return false;
}

class WatcherTaskKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        const std::string skip = m_Environment.SetUp(
            &m_Bus, {CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_BpfLoader, CLID_SarnelExtensionManager});
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        m_Bus.SetGeneration(qv::testing::MakeBusTelemetry(&m_BusTelemetry));
        ASSERT_NE(m_BusTelemetry, nullptr);
        // The fake at the watcher's place; every folder above it open to
        // the task's own user.
        const std::string program = QvInstallPath(K8S_WATCHER_PROGRAM);
        std::filesystem::copy_file(QV_TEST_EXTENSION_FAKE_SERVICE, program);
        chmod(program.c_str(), 0755);
        for (std::filesystem::path folder = std::filesystem::path(program).parent_path();
             folder != m_Environment.Root().Path().parent_path(); folder = folder.parent_path()) {
            chmod(folder.c_str(), 0755);
        }
        SetHostJoinedForTest(true, open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(ListenerPair(m_Listeners, &m_Port));
        setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
        setenv("KUBERNETES_SERVICE_PORT", std::to_string(m_Port).c_str(), 1);
        setenv("POD_NODE_NAME", "node-a", 1);
        m_Settings.SetText(u"K8SCLUSTRID", "2f6c1d10-4c8a-4d1e-9a55-0f8e5e1c1a21");
        IObject *actor = nullptr;
        ASSERT_EQ(CreateK8sResourceWatcherActor(m_Environment.Context(), &actor), STATUS_SUCCESS);
        m_Actor = dynamic_cast<K8sResourceWatcherActor *>(actor);
        ASSERT_NE(m_Actor, nullptr);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            (void)m_Actor->Stop();
            m_Actor->Release();
        }
        for (int fd : m_Listeners) {
            if (fd >= 0) {
                close(fd);
            }
        }
        unsetenv("KUBERNETES_SERVICE_HOST");
        unsetenv("KUBERNETES_SERVICE_PORT");
        unsetenv("POD_NODE_NAME");
        SetHostJoinedForTest(false, -1);
        m_Environment.TearDown();
        if (m_BusTelemetry != nullptr) {
            m_BusTelemetry->Deactivate();
            m_BusTelemetry->Release();
        }
    }
    void Tags(std::vector<ULONG64> tags)
    {
        qv::testing::FakeTagCollection collection(std::move(tags));
        qv::testing::FakeTagsEvent event(0x30800208, &collection);
        m_Actor->HandleEvent(nullptr, &event, 0);
    }
    // The fake's standard error once it holds every text of wanted; the
    // log is appended to by each run of the watcher.
    std::string WaitForLog(const std::vector<std::string> &wanted)
    {
        const std::string path = m_Environment.LogDirectory() + K8S_WATCHER_PROGRAM + "-error.log";
        std::string text;
        (void)qv::testing::WaitFor([&] {
            std::ifstream in(path);
            std::stringstream all;
            all << in.rdbuf();
            text = all.str();
            for (const std::string &entry : wanted) {
                if (text.find(entry) == std::string::npos) {
                    return false;
                }
            }
            return true;
        });
        return text;
    }
    std::string Service() const { return "127.0.0.1:" + std::to_string(m_Port); }
    std::string Other() const { return "127.0.0.2:" + std::to_string(m_Port); }

    qv::testing::FakeSettingsReader m_Settings;
    qv::testing::InstalledService<ISettingsReader> m_InstalledSettings{QvInstallSettingsReader, &m_Settings};
    qv::testing::CompiledConfiguration m_Config{qv::testing::kExtensionConfig};
    // A bus of the telemetry generation the test made.
    class GenerationBus : public qv::testing::ManifestBus {
    public:
        using ManifestBus::ManifestBus;
        ULONG GetTelemetryGeneration() override { return m_Generation; }
        void SetGeneration(ULONG generation) { m_Generation = generation; }

    private:
        ULONG m_Generation = 0;
    };
    GenerationBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    qv::testing::ExtensionKernelEnvironment m_Environment;
    ITelemetryController *m_BusTelemetry = nullptr;
    K8sResourceWatcherActor *m_Actor = nullptr;
    int m_Listeners[2] = {-1, -1};
    uint16_t m_Port = 0;
};

// With the allow list the watcher reaches the API listener and not one on
// another address; a flow toggle restarts it with the new flag.
TEST_F(WatcherTaskKernelTest, TheAllowListAdmitsTheServiceAloneAndAFlowToggleRestarts)
{
    qv::testing::TraceCapture trace;
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG, K8S_FLOW_TAG});
    std::string log = WaitForLog({"env FLOW_ENABLED=true", Service() + " ", Other() + " "});
    EXPECT_NE(log.find("env POD_NODE_NAME=node-a"), std::string::npos) << log << trace.Text();
    EXPECT_NE(log.find("env KUBERNETES_SERVICE_PORT=" + std::to_string(m_Port)), std::string::npos) << log;
    EXPECT_NE(log.find(Service() + " ok"), std::string::npos) << log;
    EXPECT_EQ(log.find(Other() + " ok"), std::string::npos) << log;

    Tags({K8S_WATCHER_ENABLE_TAG});
    log = WaitForLog({"env FLOW_ENABLED=false"});
    EXPECT_NE(log.find("env FLOW_ENABLED=false"), std::string::npos) << log;
    EXPECT_EQ(m_Actor->Stop(), STATUS_SUCCESS);
}

// Without the port no allow list can be built: the watcher runs with no
// network at all and reaches neither listener.
TEST_F(WatcherTaskKernelTest, WithoutThePortTheWatcherHasNoNetwork)
{
    // The fake falls back to the API server's usual port: a listener there
    // that a watcher on the host's network would reach.
    uint16_t usual = 6443;
    const int listener = Listener("127.0.0.1", &usual);
    if (listener < 0) {
        GTEST_SKIP() << "port 6443 on the loopback is taken";
    }
    unsetenv("KUBERNETES_SERVICE_PORT");
    ASSERT_EQ(m_Actor->Start(), STATUS_SUCCESS);
    Tags({K8S_WATCHER_ENABLE_TAG});
    const std::string log = WaitForLog({"env FLOW_ENABLED=false", "127.0.0.1:6443 ", "127.0.0.2:6443 "});
    EXPECT_EQ(log.find("env KUBERNETES_SERVICE_PORT="), std::string::npos) << log;
    EXPECT_EQ(log.find(" ok"), std::string::npos) << log;
    EXPECT_EQ(m_Actor->Stop(), STATUS_SUCCESS);
    close(listener);
}

} // namespace
