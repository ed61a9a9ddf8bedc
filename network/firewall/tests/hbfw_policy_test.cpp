// Loading and applying the host-firewall policy through a recording NFI:
// the dirty mark, the disabling tag, a file that fails keeping the policy,
// and the order SetRules then Enable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/firewall/hbfw_policy.h"
#include "sim/content/hbfw_source.h"

namespace {

class RecordingNfi final : public INfi {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS BeginTransaction(NfiTransaction **) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS CommitTransaction(NfiTransaction *) override { return STATUS_NOT_SUPPORTED; }
    void AbortTransaction(NfiTransaction *) override {}
    NTSTATUS AddRule(NfiTransaction *, const NetworkRule *, const void *, NfiRuleToken **) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RemoveRule(NfiTransaction *, NfiRuleToken *) override { return STATUS_NOT_SUPPORTED; }
    void ReleaseRule(NfiRuleToken *) override {}
    NTSTATUS EnumerateRules() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterForNotifications() override { return STATUS_SUCCESS; }
    bool IsSupported() override { return true; }
    NTSTATUS Enable() override { return Calls.push_back("Enable"), EnableResult; }
    NTSTATUS AttachInterface(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Disable() override { return Calls.push_back("Disable"), STATUS_SUCCESS; }
    NTSTATUS DetachInterface(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS SetRules(const UCHAR policyId[16], const NetworkRuleList *rules) override
    {
        std::string ids;
        for (ULONG64 i = 0; i < rules->Count; ++i) {
            ids += " " + std::to_string(rules->Rules[i]->RuleId);
        }
        Calls.push_back("SetRules" + ids);
        LastPolicy = policyId[0];
        return SetRulesResult;
    }
    bool IsInterfaceEligible(ULONG) override { return true; }
    NTSTATUS WriteLocalRule(const NetworkRule *) override { return STATUS_SUCCESS; }
    NTSTATUS RemoveLocalRule(const NetworkRule *) override { return STATUS_SUCCESS; }

    std::vector<std::string> Calls;
    NTSTATUS SetRulesResult = STATUS_SUCCESS;
    NTSTATUS EnableResult = STATUS_SUCCESS;
    UCHAR LastPolicy = 0;
};

std::vector<uint8_t> Build(const std::string &source)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::BuildHbfwChannel(source, &bytes, &error)) << error;
    return bytes;
}

class HbfwPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_Lock.Initialize(), STATUS_SUCCESS); }
    NTSTATUS Load(const std::string &source)
    {
        const std::vector<uint8_t> bytes = Build(source);
        return m_Policy.LoadHbfwChannel(true, m_Lock, bytes.data(), bytes.size());
    }
    NTSTATUS Apply(bool started = true)
    {
        m_Policy.MarkDirty();
        return m_Policy.ApplyHbfwPolicy(&m_Nfi, m_Lock, started, nullptr);
    }

    RwLock m_Lock;
    HbfwPolicy m_Policy;
    RecordingNfi m_Nfi;
};

TEST_F(HbfwPolicyTest, AppliesThenClearsTheDirtyMark)
{
    ASSERT_EQ(Load("rule 1 id=1\nrule 3 id=3 action=1\nrule 3 id=4 action=1 image=x.exe"), STATUS_SUCCESS);
    EXPECT_EQ(Apply(false), STATUS_SUCCESS);
    EXPECT_TRUE(m_Nfi.Calls.empty());
    EXPECT_EQ(Apply(), STATUS_SUCCESS);
    // The version-1 rule is not selected; the allow rule whose image
    // condition cannot be evaluated is left out.
    EXPECT_EQ(m_Nfi.Calls, (std::vector<std::string>{"SetRules 3", "Enable"}));
    EXPECT_EQ(m_Nfi.LastPolicy, 1);
    EXPECT_FALSE(m_Policy.IsDirty());
    // Not dirty: nothing is done.
    EXPECT_EQ(m_Policy.ApplyHbfwPolicy(&m_Nfi, m_Lock, true, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(m_Nfi.Calls.size(), 2u);
}

TEST_F(HbfwPolicyTest, FailuresKeepTheDirtyMark)
{
    ASSERT_EQ(Load("rule 2 id=7"), STATUS_SUCCESS);
    m_Nfi.SetRulesResult = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(Apply(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_Nfi.Calls, (std::vector<std::string>{"SetRules 7"}));
    EXPECT_TRUE(m_Policy.IsDirty());
    m_Nfi.SetRulesResult = STATUS_SUCCESS;
    m_Nfi.EnableResult = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Apply(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Policy.IsDirty());
}

TEST_F(HbfwPolicyTest, EmptyPolicyAndTagDisable)
{
    ASSERT_EQ(Load(""), STATUS_SUCCESS);
    EXPECT_TRUE(m_Policy.HasNoHbfwRules());
    EXPECT_EQ(Apply(), STATUS_SUCCESS);
    EXPECT_EQ(m_Nfi.Calls, (std::vector<std::string>{"Disable"}));
    EXPECT_TRUE(m_Policy.IsDirty());

    ASSERT_EQ(Load("rule 1 id=2"), STATUS_SUCCESS);
    EXPECT_TRUE(m_Policy.SetDisabledByTag(true));
    EXPECT_FALSE(m_Policy.SetDisabledByTag(true));
    m_Nfi.Calls.clear();
    EXPECT_EQ(Apply(), STATUS_SUCCESS);
    EXPECT_EQ(m_Nfi.Calls, (std::vector<std::string>{"Disable"}));
    EXPECT_TRUE(m_Policy.SetDisabledByTag(false));
    m_Nfi.Calls.clear();
    EXPECT_EQ(Apply(), STATUS_SUCCESS);
    EXPECT_EQ(m_Nfi.Calls, (std::vector<std::string>{"SetRules 2", "Enable"}));
}

TEST_F(HbfwPolicyTest, LoadRefusals)
{
    ASSERT_EQ(Load("rule 1 id=5"), STATUS_SUCCESS);
    // A file that fails validation or version selection leaves the kept one.
    EXPECT_EQ(Load("header format 12"), STATUS_INVALID_PARAMETER_3);
    EXPECT_EQ(Load("profile rules=1"), STATUS_NOT_SUPPORTED);
    const std::vector<uint8_t> bytes = Build("rule 1 id=6");
    EXPECT_EQ(m_Policy.LoadHbfwChannel(false, m_Lock, bytes.data(), bytes.size()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Policy.LoadHbfwChannel(true, m_Lock, bytes.data(), 19), STATUS_INVALID_PARAMETER_MIX);
    EXPECT_EQ(m_Policy.LoadHbfwChannel(true, m_Lock, nullptr, 100), STATUS_INVALID_PARAMETER_MIX);
    EXPECT_EQ(Apply(), STATUS_SUCCESS);
    EXPECT_EQ(m_Nfi.Calls, (std::vector<std::string>{"SetRules 5", "Enable"}));
}

} // namespace
