// Rule containers over the real NFI, proxy and a fake back end, seen through
// an NFI view that records the calls and refuses an add on request: sharing,
// replacement, deny-first removal and the reconciliation of active rules.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "network/containment/rule_container.h"
#include "network/containment/tests/containment_fakes.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::MakeRule;

// Forwards to the real NFI and records each transaction call; one add can be
// refused.
class RecordingNfi final : public ObjectBase, public INfi {
public:
    explicit RecordingNfi(INfi *inner) : ObjectBase(nullptr), m_Inner(inner) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }

    NTSTATUS BeginTransaction(NfiTransaction **transaction) override
    {
        Calls.push_back("begin");
        return m_Inner->BeginTransaction(transaction);
    }
    NTSTATUS CommitTransaction(NfiTransaction *transaction) override
    {
        Calls.push_back("commit");
        return m_Inner->CommitTransaction(transaction);
    }
    void AbortTransaction(NfiTransaction *transaction) override
    {
        Calls.push_back("abort");
        m_Inner->AbortTransaction(transaction);
    }
    NTSTATUS AddRule(NfiTransaction *transaction, const NetworkRule *rule, const void *context,
                     NfiRuleToken **token) override
    {
        Calls.push_back("add " + Name(rule));
        if (++m_Adds == FailAdd) {
            *token = nullptr;
            return STATUS_CANCELLED;
        }
        return m_Inner->AddRule(transaction, rule, context, token);
    }
    NTSTATUS RemoveRule(NfiTransaction *transaction, NfiRuleToken *token) override
    {
        Calls.push_back(std::string(transaction == nullptr ? "remove now " : "remove ") + Name(token->Rule()));
        return m_Inner->RemoveRule(transaction, token);
    }
    void ReleaseRule(NfiRuleToken *token) override { m_Inner->ReleaseRule(token); }
    NTSTATUS EnumerateRules() override { return m_Inner->EnumerateRules(); }
    NTSTATUS RegisterForNotifications() override { return STATUS_SUCCESS; }
    bool IsSupported() override { return false; }
    NTSTATUS Enable() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS AttachInterface(ULONG, ULONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS Disable() override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS DetachInterface(ULONG) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS SetRules(const UCHAR *, const NetworkRuleList *) override { return STATUS_NOT_SUPPORTED; }
    bool IsInterfaceEligible(ULONG) override { return false; }
    NTSTATUS WriteLocalRule(const NetworkRule *) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS RemoveLocalRule(const NetworkRule *) override { return STATUS_NOT_SUPPORTED; }

    // A rule's name in the call list: its action and remote port.
    static std::string Name(const NetworkRule *rule)
    {
        return std::string(rule->Action == NPM_ACTION_DENY ? "deny" : "allow") + ":" +
               std::to_string(ntohs(rule->Endpoint2.Port));
    }

    // Refuses the nth add from now on (counted from 1).
    void FailNthAdd(int n)
    {
        m_Adds = 0;
        FailAdd = n;
    }

    std::vector<std::string> Calls;
    int FailAdd = 0;

private:
    INfi *m_Inner;
    int m_Adds = 0;
};

NetworkRule Rule(USHORT port, UCHAR action = NPM_ACTION_ALLOW)
{
    NetworkRule rule = MakeRule(2, NPM_DIRECTION_OUTBOUND, action);
    rule.Endpoint2.Port = htons(port);
    rule.UpperPort2 = htons(port);
    rule.Protocol = 17;
    return rule;
}

class RuleContainerTest : public qv::testing::BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        ASSERT_EQ(CreateNfi(m_Program.Context(), nullptr, &m_Set, &m_Real), STATUS_SUCCESS);
        m_Nfi = new (QvNonPaged, QV_TAG_OBJECT) RecordingNfi(m_Real);
        m_Set.SetNfi(m_Nfi);
    }
    void TearDown() override
    {
        for (RuleContainer *c : m_Held) {
            m_Set.ReleaseContainer(c);
        }
        if (m_Set.ContainmentContainer() != nullptr) {
            m_Set.ReleaseContainer(m_Set.ContainmentContainer());
        }
        m_Nfi->Release();
        m_Real->Release();
        EXPECT_EQ(m_Pool.Objects(QV_TAG_NPM_CONTAINER), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_NPM_RULE), 0);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_NFI_ACTIVE_NODE), 0);
        BackendFixture::TearDown();
    }

    RuleContainer *Build(UCHAR kind, std::vector<NetworkRule> rules)
    {
        RuleContainer *container = AllocateRuleContainer(kind, static_cast<ULONG>(rules.size()));
        for (const NetworkRule &rule : rules) {
            m_Set.AppendRule(container, &rule, nullptr);
        }
        return container;
    }

    NTSTATUS Commit(RuleContainer *container, RuleContainer *replaced, RuleContainer **out)
    {
        return m_Set.CommitContainer(container, replaced, out);
    }

    qv::testing::PoolCounters m_Pool;
    RuleContainerSet m_Set;
    INfi *m_Real = nullptr;
    RecordingNfi *m_Nfi = nullptr;
    std::vector<RuleContainer *> m_Held;
};

TEST_F(RuleContainerTest, EqualContainerSharesTheCommittedOne)
{
    RuleContainer *first = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(53)}), nullptr, &first), STATUS_SUCCESS);
    EXPECT_TRUE(first->Linked);
    const int flushes = m_Backend->SetCalls;

    RuleContainer *shared = nullptr;
    ASSERT_EQ(Commit(Build(0, {Rule(53)}), nullptr, &shared), STATUS_SUCCESS);
    EXPECT_EQ(shared, first);
    EXPECT_EQ(first->RefCount, 2);
    EXPECT_EQ(m_Backend->SetCalls, flushes);

    m_Nfi->Calls.clear();
    m_Set.ReleaseContainer(shared);
    EXPECT_EQ(Held().size(), 1u);
    m_Set.ReleaseContainer(first);
    EXPECT_TRUE(m_Backend->Stored.empty());
    const std::vector<std::string> expected = {"begin", "remove allow:53", "commit"};
    EXPECT_EQ(m_Nfi->Calls, expected);
}

TEST_F(RuleContainerTest, PartialOverlapFails)
{
    RuleContainer *first = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(53)}), nullptr, &first), STATUS_SUCCESS);
    m_Held.push_back(first);
    RuleContainer *second = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(80)}), nullptr, &second), STATUS_SUCCESS);
    m_Held.push_back(second);
    m_Nfi->Calls.clear();

    const struct {
        const char *Name;
        std::vector<NetworkRule> Rules;
    } cases[] = {
        {"first held, second new", {Rule(53), Rule(443)}},
        {"first new, second held", {Rule(443), Rule(53)}},
        {"held by two containers", {Rule(53), Rule(80)}},
    };
    for (const auto &c : cases) {
        RuleContainer *out = reinterpret_cast<RuleContainer *>(1);
        EXPECT_EQ(Commit(Build(0, c.Rules), nullptr, &out), STATUS_INVALID_PARAMETER) << c.Name;
        EXPECT_EQ(out, nullptr) << c.Name;
    }
    EXPECT_TRUE(m_Nfi->Calls.empty());
    EXPECT_EQ(Held().size(), 2u);
}

TEST_F(RuleContainerTest, DenyRulesAreRemovedFirst)
{
    RuleContainer *container = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(1), Rule(2, NPM_ACTION_DENY), Rule(3)}), nullptr, &container), STATUS_SUCCESS);
    const std::vector<std::string> added = {"begin", "add allow:1", "add deny:2", "add allow:3", "commit"};
    EXPECT_EQ(m_Nfi->Calls, added);
    m_Nfi->Calls.clear();
    const int flushes = m_Backend->SetCalls;
    m_Set.ReleaseContainer(container);
    const std::vector<std::string> removed = {"begin",          "remove deny:2",  "commit", "begin",
                                              "remove allow:1", "remove allow:3", "commit"};
    EXPECT_EQ(m_Nfi->Calls, removed);
    EXPECT_EQ(m_Backend->SetCalls, flushes + 2);
    EXPECT_TRUE(m_Backend->Stored.empty());
}

TEST_F(RuleContainerTest, ReplacementIsOneTransaction)
{
    RuleContainer *old = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(53)}), nullptr, &old), STATUS_SUCCESS);
    m_Nfi->Calls.clear();
    RuleContainer *current = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(80), Rule(53)}), old, &current), STATUS_SUCCESS);
    m_Held.push_back(current);
    const std::vector<std::string> expected = {"begin", "add allow:80", "add allow:53", "remove allow:53", "commit"};
    EXPECT_EQ(m_Nfi->Calls, expected);
    const std::vector<NetworkRule> held = Held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(m_Set.FirstCommitted(), current);
    EXPECT_EQ(m_Set.NextCommitted(current), nullptr);
}

TEST_F(RuleContainerTest, FailedAddKeepsTheReplacedContainerInForce)
{
    RuleContainer *old = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(53)}), nullptr, &old), STATUS_SUCCESS);
    m_Nfi->Calls.clear();
    const int flushes = m_Backend->SetCalls;
    m_Nfi->FailNthAdd(2);
    qv::testing::TraceCapture trace;
    RuleContainer *out = nullptr;
    EXPECT_EQ(Commit(Build(1, {Rule(1), Rule(2), Rule(3)}), old, &out), STATUS_CANCELLED);
    EXPECT_EQ(out, old);
    m_Held.push_back(old);
    EXPECT_TRUE(trace.Contains("Failed to add rule"));
    const std::vector<std::string> expected = {"begin", "add allow:1", "add allow:2", "abort"};
    EXPECT_EQ(m_Nfi->Calls, expected);
    EXPECT_EQ(m_Backend->SetCalls, flushes);
    EXPECT_TRUE(old->Linked);
    EXPECT_TRUE(RuleContainerEntries(old)[0].Added);
    const std::vector<NetworkRule> held = Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(ntohs(held[0].Endpoint2.Port), 53);
}

TEST_F(RuleContainerTest, FailedAppendPoisonsTheCommit)
{
    RuleContainer *container = AllocateRuleContainer(0, 1);
    const NetworkRule a = Rule(1);
    const NetworkRule b = Rule(2);
    m_Set.AppendRule(container, &a, nullptr);
    m_Set.AppendRule(container, &b, nullptr); // beyond the capacity
    EXPECT_EQ(container->Count, 1u);
    EXPECT_EQ(container->Status, STATUS_BUFFER_TOO_SMALL);
    qv::testing::TraceCapture trace;
    m_Set.AppendRule(container, &b, nullptr);
    EXPECT_TRUE(trace.Contains("Earlier rule add failed"));
    RuleContainer *out = reinterpret_cast<RuleContainer *>(1);
    EXPECT_EQ(Commit(container, nullptr, &out), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(m_Nfi->Calls.empty());
}

TEST_F(RuleContainerTest, GrowingDoublesTheCapacity)
{
    RuleContainer *container = AllocateRuleContainer(1, 4);
    for (USHORT port = 1; port <= 5; ++port) {
        const NetworkRule rule = Rule(port);
        m_Set.AppendRuleGrowing(&rule, nullptr, &container);
    }
    EXPECT_EQ(container->Capacity, 8u);
    EXPECT_EQ(container->Count, 5u);
    EXPECT_EQ(container->RefCount, 1);
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(ntohs(RuleContainerEntries(container)[i].Rule->Endpoint2.Port), i + 1);
    }
    EXPECT_EQ(AllocateRuleContainer(0, RULE_CONTAINER_MAX_CAPACITY + 1), nullptr);
    m_Held.push_back(container);
}

TEST_F(RuleContainerTest, DestroyingKeepsPolicyRulesInForce)
{
    RuleContainer *policy = nullptr;
    ASSERT_EQ(Commit(Build(1, {Rule(53)}), nullptr, &policy), STATUS_SUCCESS);
    RuleContainer *allowance = nullptr;
    ASSERT_EQ(Commit(Build(0, {Rule(80)}), nullptr, &allowance), STATUS_SUCCESS);
    m_Set.SetDestroying(true);
    m_Set.ReleaseContainer(policy);
    m_Set.ReleaseContainer(allowance);
    const std::vector<NetworkRule> held = Held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(ntohs(held[0].Endpoint2.Port), 53);
}

// Active rules found at start-up, each handed to OnExistingRule with a token.
TEST_F(RuleContainerTest, ExistingRulesAreReconciled)
{
    NetworkRule base[4];
    BuildContainmentBaseRules(base);
    RuleContainer *committed = nullptr;
    ASSERT_EQ(Commit(Build(0, {Rule(8080)}), nullptr, &committed), STATUS_SUCCESS);
    m_Held.push_back(committed);

    NetworkRule whitelist = MakeRule(2, NPM_DIRECTION_BOTH, NPM_ACTION_ALLOW);
    whitelist.Endpoint2.Ipv4Address[0] = 192;
    whitelist.Endpoint2.Ipv4Address[1] = 168;
    whitelist.PrefixLength2 = 16;
    NetworkRule local = Rule(9000);
    local.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;

    const struct {
        const char *Name;
        NetworkRule Rule;
        const char *Message; // or null: no message
        bool Removed;
        ULONG ContainmentCount;
    } cases[] = {
        {"block all", base[0], nullptr, false, 1},
        {"DHCP client", base[1], nullptr, false, 2},
        {"second block all", base[0], nullptr, false, 3},
        {"whitelist form", whitelist, nullptr, true, 3},
        {"local firewall rule", local, nullptr, false, 3},
        {"duplicate of a committed rule", Rule(8080), "Received duplicate rule", true, 3},
        {"anything else", Rule(25), "Found existing rule not applicable or supported on the current sensor", true, 3},
    };
    std::vector<NfiRuleToken *> kept;
    for (const auto &c : cases) {
        NfiRuleToken *token = nullptr;
        ASSERT_EQ(m_Real->AddRule(nullptr, &c.Rule, nullptr, &token), STATUS_SUCCESS) << c.Name;
        m_Nfi->Calls.clear();
        qv::testing::TraceCapture trace;
        EXPECT_EQ(m_Set.OnExistingRule(&c.Rule, token), STATUS_SUCCESS) << c.Name;
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << c.Name;
        } else {
            EXPECT_FALSE(trace.Contains("rule")) << c.Name << ": " << trace.Text();
        }
        EXPECT_EQ(!m_Nfi->Calls.empty(), c.Removed) << c.Name;
        ASSERT_NE(m_Set.ContainmentContainer(), nullptr);
        EXPECT_EQ(m_Set.ContainmentContainer()->Count, c.ContainmentCount) << c.Name;
        if (c.Rule.Kind == NPM_RULE_KIND_LOCAL_FIREWALL) {
            kept.push_back(token);
        }
    }
    // Base rules (three, one twice), the committed rule and the local rule
    // stay active.
    EXPECT_EQ(Held().size(), 4u);
    for (NfiRuleToken *token : kept) {
        m_Real->RemoveRule(nullptr, token);
        m_Real->ReleaseRule(token);
    }
}

// A restart: the back end holds the four base rules, the NFI reports them
// and they gather in a containment container, nothing removed.
TEST_F(RuleContainerTest, EnumerationGathersPersistedBaseRules)
{
    NetworkRule base[4];
    BuildContainmentBaseRules(base);
    const NetworkRule *list[] = {&base[0], &base[1], &base[2], &base[3]};
    NfreIpRule *nfre = nullptr;
    ULONG count = 0;
    ASSERT_EQ(NetworkRulesToNfreIpRules(4, list, &nfre, &count), STATUS_SUCCESS);
    m_Backend->Stored.assign(nfre, nfre + count);
    ExFreePoolWithTag(nfre, QV_TAG_NETWORK_RULES);
    const std::vector<NfreIpRule> before = m_Backend->Stored;

    ASSERT_EQ(m_Real->EnumerateRules(), STATUS_SUCCESS);
    RuleContainer *containment = m_Set.ContainmentContainer();
    ASSERT_NE(containment, nullptr);
    ASSERT_EQ(containment->Count, 4u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_TRUE(RulesEqual(RuleContainerEntries(containment)[i].Rule, &base[i])) << i;
        EXPECT_TRUE(RuleContainerEntries(containment)[i].Added);
    }
    EXPECT_TRUE(m_Nfi->Calls.empty());
    EXPECT_EQ(m_Backend->Stored.size(), before.size());
    EXPECT_EQ(m_Backend->SetCalls, 0);
}

} // namespace
