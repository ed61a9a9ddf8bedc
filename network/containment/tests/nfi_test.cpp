// The network filter interface over the real proxy and a fake back end:
// transactions, the whole-list flush, the refresh from the back end and the
// firewall pass-through.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "network/containment/nfi.h"
#include "network/containment/tests/containment_fakes.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::MakeRule;

// Records what EnumerateRules reports and gives each token back.
class RecordingSink final : public INfiNotificationSink {
public:
    NTSTATUS OnExistingRule(const NetworkRule *rule, NfiRuleToken *token) override
    {
        Rules.push_back(*rule);
        token->Release();
        return Result;
    }
    std::vector<NetworkRule> Rules;
    NTSTATUS Result = STATUS_SUCCESS;
};

NetworkRule PortRule(USHORT port)
{
    NetworkRule rule = MakeRule(2, NPM_DIRECTION_OUTBOUND, NPM_ACTION_ALLOW);
    rule.Endpoint2.Port = htons(port);
    rule.UpperPort2 = htons(port);
    rule.Protocol = 6;
    return rule;
}

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class NfiTest : public qv::testing::BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        ASSERT_EQ(CreateNfi(m_Program.Context(), nullptr, &m_Sink, &m_Nfi), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Nfi != nullptr) {
            m_Nfi->Release();
        }
        for (ULONG tag : {QV_TAG_NFI_ACTIVE_NODE, QV_TAG_NFI_SNAPSHOT, QV_TAG_NFI_FLUSH_ARRAY, QV_TAG_NFI_MODIFICATION,
                          QV_TAG_NETWORK_RULES}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << tag;
        }
        BackendFixture::TearDown();
    }

    // The rules the back end holds, read back as network rules.
    qv::testing::PoolCounters m_Pool;
    RecordingSink m_Sink;
    INfi *m_Nfi = nullptr;
};

TEST_F(NfiTest, AddWithoutTransactionContainsRemovingTheLastUncontains)
{
    const NetworkRule rule = MakeRule(0, NPM_DIRECTION_BOTH, NPM_ACTION_DENY);
    NfiRuleToken *token = nullptr;
    ASSERT_EQ(m_Nfi->AddRule(nullptr, &rule, nullptr, &token), STATUS_SUCCESS);
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(RulesEqual(token->Rule(), &rule));
    EXPECT_EQ(m_Backend->Stored.size(), 4u);
    EXPECT_TRUE(m_Backend->Contained);

    ASSERT_EQ(m_Nfi->RemoveRule(nullptr, token), STATUS_SUCCESS);
    EXPECT_TRUE(m_Backend->Stored.empty());
    EXPECT_FALSE(m_Backend->Contained);
    EXPECT_EQ(m_Backend->SetCalls, 2);
    m_Nfi->ReleaseRule(token);
}

TEST_F(NfiTest, OneTransactionIsOneFlushOfTheWholeList)
{
    const NetworkRule a = PortRule(80);
    const NetworkRule b = PortRule(443);
    NfiTransaction *transaction = nullptr;
    ASSERT_EQ(m_Nfi->BeginTransaction(&transaction), STATUS_SUCCESS);
    NfiRuleToken *ta = nullptr;
    NfiRuleToken *tb = nullptr;
    ASSERT_EQ(m_Nfi->AddRule(transaction, &a, nullptr, &ta), STATUS_SUCCESS);
    ASSERT_EQ(m_Nfi->AddRule(transaction, &b, nullptr, &tb), STATUS_SUCCESS);
    EXPECT_EQ(m_Backend->SetCalls, 0);
    ASSERT_EQ(m_Nfi->CommitTransaction(transaction), STATUS_SUCCESS);
    EXPECT_EQ(m_Backend->SetCalls, 1);
    ASSERT_EQ(Held().size(), 2u);

    // The same token twice: one node goes, the second removal finds none.
    ASSERT_EQ(m_Nfi->BeginTransaction(&transaction), STATUS_SUCCESS);
    ASSERT_EQ(m_Nfi->RemoveRule(transaction, ta), STATUS_SUCCESS);
    ASSERT_EQ(m_Nfi->RemoveRule(transaction, ta), STATUS_SUCCESS);
    ASSERT_EQ(m_Nfi->CommitTransaction(transaction), STATUS_SUCCESS);
    const std::vector<NetworkRule> held = Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(RulesEqual(&held[0], &b));

    // An aborted transaction changes nothing and gives its references back.
    ASSERT_EQ(m_Nfi->BeginTransaction(&transaction), STATUS_SUCCESS);
    ASSERT_EQ(m_Nfi->RemoveRule(transaction, tb), STATUS_SUCCESS);
    m_Nfi->AbortTransaction(transaction);
    m_Nfi->AbortTransaction(nullptr);
    EXPECT_EQ(m_Backend->SetCalls, 2);
    EXPECT_EQ(tb->GetRefCount(), 2u); // the caller's and the active node's

    m_Nfi->ReleaseRule(ta);
    m_Nfi->ReleaseRule(tb);
}

TEST_F(NfiTest, InvalidArguments)
{
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Nfi->CommitTransaction(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Received an invalid transaction token (null)"));
    EXPECT_EQ(m_Nfi->RemoveRule(nullptr, nullptr), STATUS_INVALID_PARAMETER_1);
    m_Nfi->ReleaseRule(nullptr);
    EXPECT_EQ(Occurrences(trace.Text(), "Received an invalid rule token (null)"), 2u);
    // An own transaction is committed even when the removal was refused.
    EXPECT_EQ(m_Backend->SetCalls, 1);

    void *view = nullptr;
    EXPECT_EQ(m_Nfi->QueryInterface(IID_IObject, &view), STATUS_SUCCESS);
    static_cast<INfi *>(view)->Release();
    EXPECT_EQ(m_Nfi->QueryInterface(IID_IFirewallManager, &view), STATUS_NOT_SUPPORTED);

    const NetworkRule rule = PortRule(22);
    NfiRuleToken *token = nullptr;
    ASSERT_EQ(m_Nfi->AddRule(nullptr, &rule, nullptr, &token), STATUS_SUCCESS);
    EXPECT_EQ(token->QueryInterface(IID_IObject, &view), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(view, nullptr);
    m_Nfi->ReleaseRule(token);
}

TEST_F(NfiTest, FailedFlushGivesNoTokenAndIsReturned)
{
    m_Backend->SetStatus = STATUS_CANCELLED;
    const NetworkRule rule = PortRule(22);
    NfiRuleToken *token = reinterpret_cast<NfiRuleToken *>(1);
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Nfi->AddRule(nullptr, &rule, nullptr, &token), STATUS_CANCELLED);
    EXPECT_EQ(token, nullptr);
    EXPECT_TRUE(trace.Contains("Failed to flush active rules to userspace"));
    EXPECT_TRUE(trace.Contains("CommitTransaction failed"));
}

// A commit is all or nothing: whether the back end refuses the new list or
// takes it and then fails to contain, the active list and the back end's
// rules are what they were before, and the next commit starts from there.
TEST_F(NfiTest, AFailedFlushPutsTheActiveListAndTheBackEndBack)
{
    struct Case {
        const char *Name;
        NTSTATUS SetStatus;
        NTSTATUS ContainStatus;
    };
    for (const Case &c : {Case{"rules refused", STATUS_CANCELLED, STATUS_SUCCESS},
                          Case{"containment refused", STATUS_SUCCESS, STATUS_CANCELLED}}) {
        SCOPED_TRACE(c.Name);
        const NetworkRule a = PortRule(80);
        const NetworkRule b = PortRule(443);
        NfiRuleToken *ta = nullptr;
        ASSERT_EQ(m_Nfi->AddRule(nullptr, &a, nullptr, &ta), STATUS_SUCCESS);
        std::vector<NetworkRule> held = Held();
        ASSERT_EQ(held.size(), 1u);

        m_Backend->SetStatus = c.SetStatus;
        m_Backend->ContainStatus = c.ContainStatus;
        NfiTransaction *transaction = nullptr;
        ASSERT_EQ(m_Nfi->BeginTransaction(&transaction), STATUS_SUCCESS);
        NfiRuleToken *tb = nullptr;
        ASSERT_EQ(m_Nfi->RemoveRule(transaction, ta), STATUS_SUCCESS);
        ASSERT_EQ(m_Nfi->AddRule(transaction, &b, nullptr, &tb), STATUS_SUCCESS);
        EXPECT_EQ(m_Nfi->CommitTransaction(transaction), STATUS_CANCELLED);
        held = Held();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(RulesEqual(&held[0], &a));
        EXPECT_EQ(ta->GetRefCount(), 2u); // the caller's and the active node's again
        EXPECT_EQ(tb->GetRefCount(), 1u); // the caller's alone: its node went

        // An empty commit flushes the active list as it stands.
        m_Backend->SetStatus = STATUS_SUCCESS;
        m_Backend->ContainStatus = STATUS_SUCCESS;
        ASSERT_EQ(m_Nfi->BeginTransaction(&transaction), STATUS_SUCCESS);
        ASSERT_EQ(m_Nfi->CommitTransaction(transaction), STATUS_SUCCESS);
        held = Held();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(RulesEqual(&held[0], &a));
        EXPECT_TRUE(m_Backend->Contained);

        ASSERT_EQ(m_Nfi->RemoveRule(nullptr, ta), STATUS_SUCCESS);
        EXPECT_TRUE(m_Backend->Stored.empty());
        m_Nfi->ReleaseRule(ta);
        m_Nfi->ReleaseRule(tb);
    }
}

// After a restart the back end holds the persisted rules: they become the
// active list without a word about additions, each reported once.
TEST_F(NfiTest, EnumerateAfterRestartReportsPersistedRules)
{
    const NetworkRule rules[] = {MakeRule(0, NPM_DIRECTION_BOTH, NPM_ACTION_DENY), PortRule(53)};
    const NetworkRule *list[] = {&rules[0], &rules[1]};
    NfreIpRule *nfre = nullptr;
    ULONG count = 0;
    ASSERT_EQ(NetworkRulesToNfreIpRules(2, list, &nfre, &count), STATUS_SUCCESS);
    m_Backend->Stored.assign(nfre, nfre + count);
    ExFreePoolWithTag(nfre, QV_TAG_NETWORK_RULES);

    qv::testing::TraceCapture trace;
    ASSERT_EQ(m_Nfi->EnumerateRules(), STATUS_SUCCESS);
    ASSERT_EQ(m_Sink.Rules.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(RulesEqual(&m_Sink.Rules[i], &rules[i])) << i;
        EXPECT_EQ(m_Sink.Rules[i].Kind, NPM_RULE_KIND_CONTAINMENT);
    }
    EXPECT_FALSE(trace.Contains("Unexpected active rule"));

    // Unchanged: a second refresh keeps every node and says nothing.
    m_Sink.Rules.clear();
    ASSERT_EQ(m_Nfi->EnumerateRules(), STATUS_SUCCESS);
    EXPECT_EQ(m_Sink.Rules.size(), 2u);
    EXPECT_FALSE(trace.Contains("Unexpected active rule"));
}

TEST_F(NfiTest, RefreshInAnotherOrderReplacesTheNodes)
{
    const NetworkRule a = PortRule(80);
    const NetworkRule b = PortRule(443);
    NfiRuleToken *ta = nullptr;
    NfiRuleToken *tb = nullptr;
    ASSERT_EQ(m_Nfi->AddRule(nullptr, &a, nullptr, &ta), STATUS_SUCCESS);
    ASSERT_EQ(m_Nfi->AddRule(nullptr, &b, nullptr, &tb), STATUS_SUCCESS);
    // The back end now holds b before a.
    std::vector<NfreIpRule> swapped(m_Backend->Stored.rbegin(), m_Backend->Stored.rend());
    m_Backend->Stored = swapped;

    qv::testing::TraceCapture trace;
    ASSERT_EQ(m_Nfi->EnumerateRules(), STATUS_SUCCESS);
    ASSERT_EQ(m_Sink.Rules.size(), 2u);
    EXPECT_TRUE(RulesEqual(&m_Sink.Rules[0], &b));
    EXPECT_TRUE(RulesEqual(&m_Sink.Rules[1], &a));
    EXPECT_EQ(Occurrences(trace.Text(), "Unexpected active rule removal from PF"), 2u);
    EXPECT_EQ(Occurrences(trace.Text(), "Unexpected active rule addition from PF"), 2u);

    // The callers' tokens were set aside, not freed: removing them now finds
    // no active node.
    ASSERT_EQ(m_Nfi->RemoveRule(nullptr, ta), STATUS_SUCCESS);
    EXPECT_EQ(Held().size(), 2u);
    m_Nfi->ReleaseRule(ta);
    m_Nfi->ReleaseRule(tb);
}

TEST_F(NfiTest, RefreshFailuresAreReturned)
{
    m_Backend->FetchStatus = STATUS_XZ_FILE_CORRUPT;
    EXPECT_EQ(m_Nfi->EnumerateRules(), STATUS_XZ_FILE_CORRUPT);
    m_Backend->FetchStatus = STATUS_SUCCESS;

    const NetworkRule rule = PortRule(80);
    NfiRuleToken *token = nullptr;
    ASSERT_EQ(m_Nfi->AddRule(nullptr, &rule, nullptr, &token), STATUS_SUCCESS);
    m_Sink.Result = STATUS_CANCELLED;
    qv::testing::TraceCapture trace;
    EXPECT_EQ(m_Nfi->EnumerateRules(), STATUS_CANCELLED);
    EXPECT_TRUE(trace.Contains("Failure while reporting rule 0"));
    m_Nfi->ReleaseRule(token);
}

TEST_F(NfiTest, WithoutFirewallManagerThePassThroughIsNotSupported)
{
    EXPECT_FALSE(m_Nfi->IsSupported());
    EXPECT_FALSE(m_Nfi->IsInterfaceEligible(2));
    const NetworkRule rule = PortRule(80);
    const UCHAR policy[16] = {};
    const NetworkRuleList list{};
    EXPECT_EQ(m_Nfi->Enable(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->AttachInterface(2, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->Disable(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->DetachInterface(2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->SetRules(policy, &list), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->WriteLocalRule(&rule), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->RemoveLocalRule(&rule), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m_Nfi->RegisterForNotifications(), STATUS_SUCCESS);
}

class NfiFirewallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Backend = new (QvNonPaged, QV_TAG_OBJECT) qv::testing::FakeContainmentBackend();
        qv::testing::g_FakeBackend = m_Backend;
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        qv::testing::g_FakeBackend = nullptr;
        qv::testing::g_FakeFirewall = nullptr;
        m_Backend->Release();
    }
    qv::testing::ProgramContext m_Program{
        {CLID_NetworkRuleProxy, CLID_NetworkContainmentActor, CLID_FirewallManagerClass}};
    qv::testing::FakeContainmentBackend *m_Backend = nullptr;
};

TEST_F(NfiFirewallTest, CallsAreForwardedUnchanged)
{
    auto *firewall = new (QvNonPaged, QV_TAG_OBJECT) qv::testing::FakeFirewallControl();
    qv::testing::g_FakeFirewall = firewall;
    INfi *nfi = nullptr;
    ASSERT_EQ(CreateNfi(m_Program.Context(), nullptr, nullptr, &nfi), STATUS_SUCCESS);
    const NetworkRule rule = PortRule(80);
    const UCHAR policy[16] = {1};
    const NetworkRuleList list{3, 3, nullptr};
    EXPECT_TRUE(nfi->IsSupported());
    EXPECT_EQ(nfi->Enable(), STATUS_SUCCESS);
    EXPECT_EQ(nfi->AttachInterface(4, 9), STATUS_SUCCESS);
    EXPECT_EQ(nfi->DetachInterface(4), STATUS_SUCCESS);
    EXPECT_TRUE(nfi->IsInterfaceEligible(5));
    EXPECT_EQ(nfi->SetRules(policy, &list), STATUS_SUCCESS);
    EXPECT_EQ(nfi->WriteLocalRule(&rule), STATUS_SUCCESS);
    firewall->Supported = false;
    EXPECT_EQ(nfi->RemoveLocalRule(&rule), STATUS_NOT_SUPPORTED);
    firewall->Result = STATUS_CANCELLED;
    EXPECT_EQ(nfi->Disable(), STATUS_CANCELLED);
    const std::vector<std::string> expected = {
        "IsSupported", "Enable",      "AttachInterface 4", "DetachInterface 4", "IsInterfaceEligible 5",
        "SetRules 3",  "IsSupported", "WriteLocalRule",    "IsSupported",       "Disable"};
    EXPECT_EQ(firewall->Calls, expected);
    nfi->Release();
    EXPECT_EQ(firewall->GetRefCount(), 1u);
    firewall->Release();
}

TEST_F(NfiFirewallTest, FirewallManagerFailureFailsTheCreation)
{
    qv::testing::g_FirewallFactoryStatus = STATUS_CANCELLED;
    qv::testing::TraceCapture trace;
    INfi *nfi = reinterpret_cast<INfi *>(1);
    EXPECT_EQ(CreateNfi(m_Program.Context(), nullptr, nullptr, &nfi), STATUS_CANCELLED);
    EXPECT_EQ(nfi, nullptr);
    EXPECT_TRUE(trace.Contains("Failed to initialize firewall manager"));
    EXPECT_TRUE(trace.Contains("NFI Initialize failed"));
}

} // namespace
