// Network mode 1 for real: the fake extension runs in a task cgroup whose
// sandbox programs hold it to its IP allowlist (root, the main eBPF object,
// cgroup v2).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include "response/extensions/extension_clock.h"
#include "response/extensions/tests/extension_kernel_support.h"
#include "runtime/testing/test_paths.h"

namespace {

int Listener(const char *address, uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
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

class ExtensionAllowlistKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        const std::string skip =
            m_Environment.SetUp(&m_Bus, {CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_BpfLoader});
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) SarnelExtensionManager(m_Environment.Context());
        ASSERT_EQ(m_Manager->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
        m_Environment.TearDown();
    }

    qv::testing::CompiledConfiguration m_Config{qv::testing::kExtensionConfig};
    qv::testing::ManifestBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    qv::testing::ExtensionKernelEnvironment m_Environment;
    SarnelExtensionManager *m_Manager = nullptr;
};

TEST_F(ExtensionAllowlistKernelTest, ReachesTheAllowedAddressAndNothingElse)
{
    uint16_t allowedPort = 0;
    uint16_t otherPort = 0;
    const int allowed = Listener("127.0.0.1", &allowedPort);
    const int other = Listener("127.0.0.2", &otherPort);
    ASSERT_GE(allowed, 0);
    ASSERT_GE(other, 0);
    const std::string allowedTarget = "127.0.0.1:" + std::to_string(allowedPort);
    const std::string otherTarget = "127.0.0.2:" + std::to_string(otherPort);
    std::vector<std::string> arguments = {QV_TEST_EXTENSION_FAKE, "--probe", allowedTarget, "--probe", otherTarget};
    std::vector<char *> argv;
    for (auto &text : arguments) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    char *envp[] = {nullptr};

    ExtensionTaskConfig config{};
    config.PolicyComponentId = 10001;
    config.RestartWindowSeconds = 600;
    config.CheckNamespaceCapability = true;
    config.NetworkMode = EXTENSION_NETWORK_ALLOWLIST;
    auto *ipv4 =
        static_cast<struct sockaddr_in *>(ExAllocatePoolWithTag(0, sizeof(sockaddr_in), QV_TAG_EXTENSION_TASK));
    *ipv4 = {};
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(allowedPort);
    inet_pton(AF_INET, "127.0.0.1", &ipv4->sin_addr);
    config.IpAllowlist.Ipv4 = {1, 1, ipv4};
    auto *spec = static_cast<TaskParameters *>(ExAllocatePoolWithTag(0, sizeof(TaskParameters), QV_TAG_EXTENSION_TASK));
    *spec = TaskParameters{};
    spec->Argv = argv.data();
    spec->Envp = envp;
    spec->MountNamespaceFd = -1;
    for (int &option : spec->DescriptorOptions) {
        option = EXTENSION_FD_DEV_NULL;
    }
    spec->DescriptorOptions[2] = EXTENSION_FD_DEFAULT_LOG;
    SetExtensionCapSysAdminForTest(0);
    SarnelExtensionTaskHandle handle;
    InitializeExtensionTaskHandle(&handle);
    ASSERT_EQ(m_Manager->CreateExtensionTask(&handle, &config, &spec), STATUS_SUCCESS);
    ASSERT_EQ(m_Manager->StartExtensionTask(&handle), STATUS_SUCCESS);
    const std::string log = m_Environment.LogDirectory() + "extension_fake-error.log";
    std::string text;
    ASSERT_TRUE(qv::testing::WaitFor([&] {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
        return text.find(otherTarget) != std::string::npos;
    }));
    EXPECT_NE(text.find(allowedTarget + " ok"), std::string::npos) << text;
    EXPECT_EQ(text.find(otherTarget + " ok"), std::string::npos) << text;
    EXPECT_EQ(m_Manager->StopExtensionTask(&handle), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->CloseExtensionTask(&handle), STATUS_SUCCESS);
    SetExtensionCapSysAdminForTest(-1);
    close(allowed);
    close(other);
}

} // namespace
