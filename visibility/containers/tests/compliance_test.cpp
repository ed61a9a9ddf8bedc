// The compliance rules over container descriptions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run_cache.h"
#include "visibility/containers/compliance.h"
#include "visibility/containers/compliance_automata.h"

namespace {

ULONG Docker(const std::string &json)
{
    ULONG bitmap = 0xDEAD;
    EXPECT_EQ(EvaluateDockerCompliance(json.data(), static_cast<ULONG>(json.size()), &bitmap), STATUS_SUCCESS) << json;
    return bitmap;
}

bool Bit(ULONG bitmap, ULONG bit) { return (bitmap >> bit) & 1; }

TEST(ComplianceTest, EveryAutomatonRuleNamesABuiltInAutomaton)
{
    EXPECT_EQ(ComplianceAutomatonCount, 27u);
    ULONG matchRules = 0;
    for (const ComplianceRule *table : {DockerComplianceRules, ContainerdComplianceRules}) {
        const ULONG count = table == DockerComplianceRules ? DOCKER_COMPLIANCE_RULE_COUNT
                                                           : CONTAINERD_COMPLIANCE_RULE_COUNT;
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(table[i].Bit, i + 1);
            if (table[i].Operation == COMPLIANCE_OP_MATCH) {
                ++matchRules;
                bool found = false;
                for (ULONG a = 0; a < ComplianceAutomatonCount; ++a) {
                    found = found || std::string(ComplianceAutomata[a].Name) == table[i].Text;
                }
                EXPECT_TRUE(found) << table[i].Text;
            }
        }
    }
    EXPECT_EQ(matchRules, 27u);
}

// The built-in automata (UTF-16 units, run over the UTF-8 JSON text) each
// get a run cache with a table, and match through it as without it: over
// texts each pattern matches and misses, and over non-ASCII and invalid
// UTF-8 around them.
TEST(ComplianceTest, BuiltInAutomataMatchAlikeThroughTheirCaches)
{
    const std::vector<std::string> texts = {
        "",
        "label=type:spc_t",
        "[\"CAP_SYS_ADMIN\"]",
        "[\"ALL\"]",
        R"([{"Source": "/etc", "Propagation": "rshared"}])",
        R"({"80/tcp":[{"HostIp": "", "HostPort": "80"}]})",
        R"({"80/tcp":[{"HostIp": "0.0.0.0", "HostPort": "8080"}]})",
        "always",
        "unless-stopped\xc3\xa9",
        "/var/run/docker.sock",
        "no-new-privileges",
        "/docker",
        "seccomp=\"unconfined",
        "apparmor:unconfined",
        R"([{"type": "network"}, {"type": "pid"}])",
        R"([{"source": "/proc", "options": ["rbind", "shared"]}])",
        "label\xe2\x80\xa8=x \xf0\x9f\x98\x80 CAP_\xff NET_ADMIN",
        "\x80\xc3(docker.sock\xe4\xb8",
    };
    int matches = 0;
    for (ULONG i = 0; i < ComplianceAutomatonCount; ++i) {
        SCOPED_TRACE(ComplianceAutomata[i].Name);
        const auto *blob = reinterpret_cast<const DfaHeader *>(ComplianceAutomata[i].Blob);
        const DfaRunCacheHolder cache = DfaRunCacheBuild(blob, ComplianceAutomata[i].Size);
        ASSERT_NE(cache, nullptr);
        ASSERT_EQ(cache->TableCount, 1u);
        EXPECT_NE(cache->Tables[0].Next, nullptr);
        for (const std::string &text : texts) {
            const SIZED_BUFFER input{static_cast<ULONG>(text.size()),
                                     reinterpret_cast<PUCHAR>(const_cast<char *>(text.data()))};
            UCHAR plain = 7;
            UCHAR cached = 7;
            ASSERT_EQ(DfaIsMatchUtf8(blob, &input, &plain), STATUS_SUCCESS);
            ASSERT_EQ(DfaIsMatchUtf8Cached(cache.get(), &input, &cached), STATUS_SUCCESS);
            EXPECT_EQ(cached, plain) << text;
            matches += plain;
        }
    }
    EXPECT_GT(matches, 27);
}

TEST(ComplianceTest, NumberRulesAndDefaults)
{
    struct Case {
        const char *Json;
        ULONG Bit;
        bool Expected;
    };
    const Case cases[] = {
        {R"({})", 10, true}, // CpuShares absent: the default
        {R"({"HostConfig":{"CpuShares":0}})", 10, true},
        {R"({"HostConfig":{"CpuShares":1024}})", 10, true},
        {R"({"HostConfig":{"CpuShares":512}})", 10, false},
        {R"({"HostConfig":{"RestartPolicy":{"MaximumRetryCount":5}}})", 15, true},
        {R"({"HostConfig":{"RestartPolicy":{"MaximumRetryCount":6}}})", 15, false},
        {R"({"HostConfig":{"RestartPolicy":{"MaximumRetryCount":0}}})", 15, false},
        {R"({"HostConfig":{"Memory":0}})", 9, false},
        {R"({"HostConfig":{"Memory":1048576}})", 9, true},
        {R"({"HostConfig":{"Privileged":true}})", 5, true},
        {R"({"HostConfig":{"NetworkMode":"host"}})", 8, true},
        {R"({"HostConfig":{"NetworkMode":"hostx"}})", 8, false},
    };
    for (const Case &c : cases) {
        const ULONG bitmap = Docker(c.Json);
        EXPECT_TRUE(Bit(bitmap, 0)) << c.Json;
        EXPECT_EQ(Bit(bitmap, c.Bit), c.Expected) << c.Json;
    }
}

TEST(ComplianceTest, EmptyTextsAndArrays)
{
    ULONG bitmap = Docker(R"({"AppArmorProfile":""})");
    EXPECT_TRUE(Bit(bitmap, 30));
    EXPECT_FALSE(Bit(bitmap, 1));
    bitmap = Docker(R"({"AppArmorProfile":"unconfined"})");
    EXPECT_FALSE(Bit(bitmap, 30));
    EXPECT_TRUE(Bit(bitmap, 1));

    const ComplianceRule rules[] = {
        {"/a", nullptr, 0, 0, COMPLIANCE_OP_NOT_EMPTY, 1},
        {"/a", nullptr, 0, 0, COMPLIANCE_OP_EMPTY, 2},
        {"/b", nullptr, 0, 0, COMPLIANCE_OP_EQUALS, 3},
    };
    const std::string json = R"({"a":[],"b":null})";
    bitmap = 0;
    ASSERT_EQ(EvaluateCompliance(json.data(), static_cast<ULONG>(json.size()), rules, 3, &bitmap), STATUS_SUCCESS);
    EXPECT_EQ(bitmap, 1u | 1u << 1);
    // Nothing to evaluate: only parsed.
    ASSERT_EQ(EvaluateCompliance(json.data(), static_cast<ULONG>(json.size()), rules, 0, &bitmap), STATUS_SUCCESS);
    EXPECT_EQ(bitmap, 1u);
}

TEST(ComplianceTest, PatternRulesOverArraysAndObjects)
{
    const ULONG bitmap =
        Docker(R"({"HostConfig":{"SecurityOpt":["no-new-privileges","seccomp=unconfined"],"CapAdd":["NET_ADMIN"],)"
               R"("CapDrop":["ALL"],"RestartPolicy":{"Name":"always"},"CgroupParent":"",)"
               R"("PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"80"}]},)"
               R"("Devices":[{"PathOnHost":"/dev/fuse","PathInContainer":"/dev/fuse"}]},)"
               R"("Mounts":[{"Type":"bind","Source":"/var/run/docker.sock","Propagation":"rprivate"},)"
               R"({"Type":"bind","Source": "/etc","Propagation":"rshared"}]})");
    const ULONG set[] = {3, 4, 6, 7, 12, 13, 18, 19, 21, 22, 23, 27};
    const ULONG clear[] = {2, 14, 31};
    for (ULONG bit : set) {
        EXPECT_TRUE(Bit(bitmap, bit)) << bit;
    }
    for (ULONG bit : clear) {
        EXPECT_FALSE(Bit(bitmap, bit)) << bit;
    }
    ULONG plain = Docker(R"({"HostConfig":{"CgroupParent":"/custom","CapAdd":null}})");
    EXPECT_FALSE(Bit(plain, 22));
    EXPECT_FALSE(Bit(plain, 3));
}

TEST(ComplianceTest, ContainerdNamespacesAndMounts)
{
    const std::string json =
        R"({"Spec":{"process":{"noNewPrivileges":true,"capabilities":{"permitted":["CAP_CHOWN"]}},)"
        R"("linux":{"namespaces":[{"type":"pid"},{"type":"network"}],"resources":{"cpu":{"shares":2}}},)"
        R"("mounts":[{"destination":"/log","type":"bind","source":"/var/log/app","options":["rbind"]}]}})";
    ULONG bitmap = 0;
    ASSERT_EQ(EvaluateContainerdCompliance(json.data(), static_cast<ULONG>(json.size()), &bitmap), STATUS_SUCCESS);
    const std::pair<ULONG, bool> expected[] = {{5, true},  {9, true},   {10, false}, {13, false}, {15, true},
                                               {7, false}, {19, false}, {20, true},  {21, true},  {4, false}};
    for (const auto &[bit, value] : expected) {
        EXPECT_EQ(Bit(bitmap, bit), value) << bit;
    }
}

TEST(ComplianceTest, WrongTypesFailAndStoreNothing)
{
    ULONG bitmap = 77;
    const std::string json = R"({"HostConfig":{"Privileged":"yes"}})";
    EXPECT_EQ(EvaluateDockerCompliance(json.data(), static_cast<ULONG>(json.size()), &bitmap), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bitmap, 77u);
    const std::string broken = R"({"HostConfig":)";
    EXPECT_FALSE(NT_SUCCESS(EvaluateDockerCompliance(broken.data(), static_cast<ULONG>(broken.size()), &bitmap)));
    EXPECT_EQ(bitmap, 77u);
}

} // namespace
