// The flow helper's environment and allow list from the sensor's own
// environment: a host name against an address literal, a missing port, the
// boot id, the orchestration switch and a value too long for its entry.

#include "network/visibility/flow_environment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "runtime/host/namespaces.h"
#include "runtime/testing/trace_capture.h"

namespace {

// Sets (or, with nullopt, unsets) variables for one test and restores them.
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<std::string> value) : m_Name(name)
    {
        if (const char *old = getenv(name)) {
            m_Old = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_Old) {
            setenv(m_Name.c_str(), m_Old->c_str(), 1);
        } else {
            unsetenv(m_Name.c_str());
        }
    }

private:
    std::string m_Name;
    std::optional<std::string> m_Old;
};

class FlowEnvironmentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeForkSafeResolver(); }
};

TEST_F(FlowEnvironmentTest, AHostNameIsReplacedByItsFirstAddressAndEveryAddressIsAllowed)
{
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "localhost");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "6443");
    ScopedEnv cluster("SARNEL_CLUSTER_NAME", "blue");
    FlowEnvironment environment;
    BuildFlowEnvironment(&environment, false);
    EXPECT_STREQ(environment.Vector[FLOW_ENV_KUBERNETES_SERVICE_HOST], "KUBERNETES_SERVICE_HOST=localhost");
    EXPECT_STREQ(environment.Vector[FLOW_ENV_KUBERNETES_SERVICE_PORT], "KUBERNETES_SERVICE_PORT=6443");
    EXPECT_STREQ(environment.Vector[FLOW_ENV_CLUSTER_NAME], "SARNEL_CLUSTER_NAME=blue");
    EXPECT_EQ(environment.Vector[FLOW_ENV_ENTRY_COUNT], nullptr);
    EXPECT_FALSE(IsAddressLiteral("localhost"));

    FlowAllowList allow;
    ASSERT_EQ(BuildFlowAllowList(&environment, &allow), STATUS_SUCCESS);
    ASSERT_FALSE(allow.Ipv4.empty() && allow.Ipv6.empty());
    for (const sockaddr_in &entry : allow.Ipv4) {
        EXPECT_EQ(ntohs(entry.sin_port), 6443);
        EXPECT_EQ(entry.sin_family, AF_INET);
    }
    for (const sockaddr_in6 &entry : allow.Ipv6) {
        EXPECT_EQ(ntohs(entry.sin6_port), 6443);
    }
    const std::string rewritten = environment.Vector[FLOW_ENV_KUBERNETES_SERVICE_HOST];
    EXPECT_TRUE(rewritten == "KUBERNETES_SERVICE_HOST=127.0.0.1" || rewritten == "KUBERNETES_SERVICE_HOST=::1")
        << rewritten;
}

TEST_F(FlowEnvironmentTest, AnIpv6LiteralStaysAndIsTheOneAllowedAddress)
{
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", "443");
    EXPECT_TRUE(IsAddressLiteral("fd00::1"));
    EXPECT_TRUE(IsAddressLiteral("10.96.0.1"));
    FlowEnvironment environment;
    BuildFlowEnvironment(&environment, true);
    FlowAllowList allow;
    ASSERT_EQ(BuildFlowAllowList(&environment, &allow), STATUS_SUCCESS);
    EXPECT_TRUE(allow.Ipv4.empty());
    ASSERT_EQ(allow.Ipv6.size(), 1u);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &allow.Ipv6[0].sin6_addr, text, sizeof(text));
    EXPECT_STREQ(text, "fd00::1");
    EXPECT_EQ(ntohs(allow.Ipv6[0].sin6_port), 443);
    EXPECT_STREQ(environment.Vector[FLOW_ENV_KUBERNETES_SERVICE_HOST], "KUBERNETES_SERVICE_HOST=fd00::1");
    EXPECT_STREQ(environment.Vector[FLOW_ENV_K8S_ORCHESTRATION], "K8S_ORCHESTRATION_ENABLED=1");
    ASSERT_EQ(SetFlowOrchestrationEntry(&environment, false), STATUS_SUCCESS);
    EXPECT_STREQ(environment.Vector[FLOW_ENV_K8S_ORCHESTRATION], "K8S_ORCHESTRATION_ENABLED=0");
}

TEST_F(FlowEnvironmentTest, WithoutAPortTheEntryIsEmptyAndNoAllowListIsBuilt)
{
    qv::testing::TraceCapture trace;
    ScopedEnv host("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    ScopedEnv port("KUBERNETES_SERVICE_PORT", std::nullopt);
    FlowEnvironment environment;
    BuildFlowEnvironment(&environment, false);
    EXPECT_STREQ(environment.Vector[FLOW_ENV_KUBERNETES_SERVICE_PORT], "");
    FlowAllowList allow;
    EXPECT_EQ(BuildFlowAllowList(&environment, &allow), STATUS_NOT_FOUND);
    EXPECT_TRUE(allow.Ipv4.empty() && allow.Ipv6.empty());
    EXPECT_TRUE(trace.Contains("Missing required KUBERNETES_SERVICE_HOST/PORT env variables"));
}

TEST_F(FlowEnvironmentTest, TheBootIdIsBracedAndAnOverlongValueLeavesItsEntryEmpty)
{
    qv::testing::TraceCapture trace;
    ScopedEnv cluster("SARNEL_CLUSTER_NAME", std::string(3000, 'c'));
    FlowEnvironment environment;
    BuildFlowEnvironment(&environment, false);
    EXPECT_STREQ(environment.Vector[FLOW_ENV_CLUSTER_NAME], "");
    EXPECT_TRUE(trace.Contains("Failed to fill env 'SARNEL_CLUSTER_NAME': 3020 (max: 2047)"));

    std::string bootId;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> bootId;
    if (bootId.size() == 36) {
        EXPECT_EQ(std::string(environment.Vector[FLOW_ENV_NODE_BOOT_ID]), "NODE_BOOT_ID={" + bootId + "}");
    }
}

} // namespace
