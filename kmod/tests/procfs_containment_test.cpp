// Containment through the modules' procfs files, on the FUSE stand-in: the
// state character read and written (or left alone), rules pushed as one
// write and kept in the rule store, and read back by the header-then-whole
// rule; the read-back rule also over scripted answers.

#include "kmod/procfs_containment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/testing/recording_bus.h"
#include "kmod/testing/kmod_seams.h"
#include "network/containment/network_rule.h"
#include "network/containment/rule_proxy.h"
#include "network/containment/rule_store.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"
#include "sim/kmod/fuse_procfs.h"

namespace {

using qv::testing::TraceCapture;

constexpr char kState[] = "sarnel_nf_netcontain/networkcontained";
constexpr char kRules[] = "sarnel_nf_netcontain/rules";

std::vector<NfreIpRule> MakeRules(ULONG count)
{
    std::vector<NfreIpRule> rules(count);
    for (ULONG i = 0; i < count; ++i) {
        memset(&rules[i], 0, sizeof(NfreIpRule));
        rules[i].Address1[0] = 10;
        rules[i].Address1[3] = static_cast<UCHAR>(i + 1);
        rules[i].Family = 2;
        rules[i].Protocol = 6;
    }
    return rules;
}

class ProcfsContainmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "the procfs stand-in needs root and /dev/fuse";
        }
        std::filesystem::create_directories(m_Root.Path() / "proc");
        if (!m_Procfs.Mount((m_Root.Path() / "proc").string())) {
            GTEST_SKIP() << "FUSE mount failed: " << m_Procfs.Error();
        }
    }
    void TearDown() override { m_Procfs.Unmount(); }

    qv::testing::TempRoot m_Root;
    qv::sim::FuseProcfs m_Procfs;
    qv::testing::ScopedKernelProcRoot m_Proc{(m_Root.Path() / "proc").string()};
};

TEST_F(ProcfsContainmentTest, StateIsReadAndWrittenOnlyWhenItChanges)
{
    const struct {
        const char *Initial;
        BOOLEAN Contained;
        std::vector<std::string> EnableWrites;
        std::vector<std::string> DisableWrites;
    } cases[] = {
        {"0", FALSE, {"1"}, {}},
        {"1", TRUE, {"1"}, {"0"}},
        {"3", TRUE, {}, {"0"}},
    };
    for (const auto &row : cases) {
        BOOLEAN contained = 2;
        m_Procfs.Set(kState, row.Initial);
        ASSERT_EQ(GetNetworkContainmentState(&contained), STATUS_SUCCESS);
        EXPECT_EQ(contained, row.Contained) << row.Initial;

        const size_t before = m_Procfs.Writes(kState).size();
        ASSERT_EQ(EnableNetworkContainment(), STATUS_SUCCESS);
        std::vector<std::string> writes = m_Procfs.Writes(kState);
        EXPECT_EQ(std::vector<std::string>(writes.begin() + before, writes.end()), row.EnableWrites) << row.Initial;

        m_Procfs.Set(kState, row.Initial);
        const size_t middle = m_Procfs.Writes(kState).size();
        ASSERT_EQ(DisableNetworkContainment(), STATUS_SUCCESS);
        writes = m_Procfs.Writes(kState);
        EXPECT_EQ(std::vector<std::string>(writes.begin() + middle, writes.end()), row.DisableWrites) << row.Initial;
    }
}

TEST_F(ProcfsContainmentTest, AnEmptyStateReadsAsContainedAndCannotBeSet)
{
    m_Procfs.Set(kState, "");
    BOOLEAN contained = FALSE;
    ASSERT_EQ(GetNetworkContainmentState(&contained), STATUS_SUCCESS);
    EXPECT_TRUE(contained);
    TraceCapture trace;
    EXPECT_EQ(EnableNetworkContainment(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Read failed bytesRead [0] != sizeof(readBuffer) [1]"));
    EXPECT_TRUE(m_Procfs.Writes(kState).empty());
}

TEST_F(ProcfsContainmentTest, ZeroRulesAreTheEightByteHeaderWrittenAndSaved)
{
    ASSERT_EQ(PushContainmentRulesToKernel(nullptr, 0), STATUS_SUCCESS);
    const std::string header("\x01\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(m_Procfs.Writes(kRules), std::vector<std::string>{header});

    void *block = nullptr;
    ULONG length = 0;
    ULONG count = 7;
    ULONG version = 0;
    ASSERT_EQ(LoadNetworkContainmentRuleStore(&block, &length, &count, &version), STATUS_SUCCESS);
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(std::string(static_cast<const char *>(block), length), header);
    EXPECT_EQ(count, 0u);
    ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);

    NfreIpRule *rules = reinterpret_cast<NfreIpRule *>(1);
    ASSERT_EQ(ReadContainmentRulesFromKernel(&rules, &count), STATUS_SUCCESS);
    EXPECT_EQ(rules, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(ProcfsContainmentTest, FortyOneRulesComeBackOnTheSecondRead)
{
    const std::vector<NfreIpRule> pushed = MakeRules(41);
    ASSERT_EQ(PushContainmentRulesToKernel(pushed.data(), 41), STATUS_SUCCESS);
    ASSERT_EQ(m_Procfs.Writes(kRules).size(), 1u);
    EXPECT_EQ(m_Procfs.Writes(kRules)[0].size(), 8u + 41 * 96);

    NfreIpRule *rules = nullptr;
    ULONG count = 0;
    ASSERT_EQ(ReadContainmentRulesFromKernel(&rules, &count), STATUS_SUCCESS);
    EXPECT_EQ(m_Procfs.RulesReads(), (std::vector<size_t>{3852, 3944}));
    ASSERT_EQ(count, 41u);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(memcmp(rules, pushed.data(), 41 * sizeof(NfreIpRule)), 0);
    ExFreePoolWithTag(rules, QV_TAG_CONTAINMENT_RULES_FILE);
}

// The module's answers to each read in turn.
struct Answers {
    std::vector<std::string> Replies;
    std::vector<size_t> Sizes;
    size_t Next = 0;
    static ssize_t Read(void *context, void *buffer, size_t size)
    {
        auto *self = static_cast<Answers *>(context);
        self->Sizes.push_back(size);
        if (self->Next >= self->Replies.size()) {
            return 0;
        }
        const std::string &reply = self->Replies[self->Next++];
        const size_t length = reply.size() < size ? reply.size() : size;
        memcpy(buffer, reply.data(), length);
        return static_cast<ssize_t>(length);
    }
};

std::string Header(ULONG count)
{
    const ULONG words[2] = {1, count};
    return std::string(reinterpret_cast<const char *>(words), 8);
}

// The network rule proxy of this build binds the procfs back end: an empty
// rule list reaches the rules file and uncontains the host.
TEST_F(ProcfsContainmentTest, TheRuleProxyOfThisBuildDrivesTheProcfsFiles)
{
    SetNetworkContainmentBackendClass(CLID_ProcfsContainmentBackend);
    {
        qv::testing::ProgramContext program({CLID_NetworkRuleProxy, CLID_ProcfsContainmentBackend});
        ASSERT_EQ(program.Status(), STATUS_SUCCESS);
        NetworkRuleProxy *proxy = nullptr;
        ASSERT_EQ(GetNetworkRuleProxy(program.Context(), &proxy), STATUS_SUCCESS);
        m_Procfs.Set(kState, "1");
        EXPECT_EQ(proxy->SetRules(0, nullptr), STATUS_SUCCESS);
        proxy->Release();
    }
    SetNetworkContainmentBackendClass(CLID_NetworkContainmentActor);
    const ULONG header[2] = {1, 0};
    EXPECT_EQ(m_Procfs.Writes(kRules),
              std::vector<std::string>{std::string(reinterpret_cast<const char *>(header), sizeof(header))});
    EXPECT_EQ(m_Procfs.Writes(kState), std::vector<std::string>{"0"});
}

TEST(ContainmentRulesRead, AnswersThatAreRefused)
{
    const struct {
        const char *Name;
        std::vector<std::string> Replies;
        const char *Text;
        size_t Reads;
    } cases[] = {
        {"header alone three times", {Header(50), Header(50), Header(50)}, "Exceeded read retry count 3", 3},
        {"short of its count", {Header(2) + std::string(96, 'r')}, "Invalid rule bytes returned by proc: 104", 1},
        {"below a header", {std::string(5, 'x')}, "Invalid bytes returned by proc: 5", 1},
        {"a count past 32 bits", {Header(0x40000000)}, "Invalid rule bytes returned by proc: 8", 1},
        {"more rules than are ever pushed", {Header(100001)}, "Invalid rule bytes returned by proc: 8", 1},
    };
    for (const auto &row : cases) {
        Answers answers{row.Replies};
        TraceCapture trace;
        NfreIpRule *rules = nullptr;
        ULONG count = 9;
        EXPECT_EQ(ReadContainmentRules(&Answers::Read, &answers, &rules, &count, QV_TAG_CONTAINMENT_RULES_FILE),
                  STATUS_UNSUCCESSFUL)
            << row.Name;
        EXPECT_EQ(rules, nullptr) << row.Name;
        EXPECT_EQ(count, 0u) << row.Name;
        EXPECT_EQ(answers.Sizes.size(), row.Reads) << row.Name;
        EXPECT_TRUE(trace.Contains(row.Text)) << row.Name;
    }
}

} // namespace
