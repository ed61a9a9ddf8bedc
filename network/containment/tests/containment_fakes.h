#pragma once
// The containment tests' back end: keeps the last rule set in memory, counts
// calls and fails on request; reached by class id through the test's table.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/testing/recording_bus.h"
#include "network/containment/nfi.h"
#include "network/containment/rule_proxy.h"
#include "runtime/base/pool.h"

namespace qv::testing {

class FakeContainmentBackend final : public ObjectBase, public INetworkContainmentBackend {
public:
    FakeContainmentBackend() : ObjectBase(nullptr) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_INetworkContainmentBackend) {
            return GiveInterface(static_cast<INetworkContainmentBackend *>(this), object);
        }
        return RefuseInterface(object);
    }

    NTSTATUS Initialize() override { return STATUS_SUCCESS; }
    NTSTATUS SetRules(const NfreIpRule *rules, ULONG count) override
    {
        ++SetCalls;
        if (FailFromSet != 0 && SetCalls >= FailFromSet) {
            return STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(SetStatus)) {
            return SetStatus;
        }
        Stored.assign(rules, rules + count);
        History.push_back(Stored);
        return STATUS_SUCCESS;
    }
    NTSTATUS FetchRules(NfreIpRule **rules, ULONG *count) override
    {
        *rules = nullptr;
        *count = 0;
        if (!NT_SUCCESS(FetchStatus)) {
            return FetchStatus;
        }
        if (Stored.empty()) {
            return STATUS_SUCCESS;
        }
        auto *copy = static_cast<NfreIpRule *>(
            ExAllocatePoolWithTag(0, Stored.size() * sizeof(NfreIpRule), QV_TAG_NETWORK_RULES));
        std::memcpy(copy, Stored.data(), Stored.size() * sizeof(NfreIpRule));
        *rules = copy;
        *count = static_cast<ULONG>(Stored.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS Contain() override
    {
        ++ContainCalls;
        if (!NT_SUCCESS(ContainStatus)) {
            return ContainStatus;
        }
        Contained = true;
        return STATUS_SUCCESS;
    }
    NTSTATUS Uncontain() override
    {
        ++UncontainCalls;
        Contained = false;
        return STATUS_SUCCESS;
    }

    std::vector<NfreIpRule> Stored;
    std::vector<std::vector<NfreIpRule>> History; // every stored set, in order
    int SetCalls = 0;
    int FailFromSet = 0; // the nth SetRules (from 1) and later ones fail
    int ContainCalls = 0;
    int UncontainCalls = 0;
    bool Contained = false;
    NTSTATUS SetStatus = STATUS_SUCCESS;
    NTSTATUS ContainStatus = STATUS_SUCCESS;
    NTSTATUS FetchStatus = STATUS_SUCCESS;
};

// The back end the class table hands out; set by the fixture.
inline FakeContainmentBackend *g_FakeBackend = nullptr;

inline NTSTATUS CreateFakeBackend(ComponentContext *, IObject **object)
{
    *object = nullptr;
    if (g_FakeBackend == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    g_FakeBackend->AddRef();
    *object = static_cast<INetworkContainmentBackend *>(g_FakeBackend);
    return STATUS_SUCCESS;
}

// The firewall manager's control operations, recorded.
class FakeFirewallControl final : public ObjectBase, public IFirewallManager {
public:
    FakeFirewallControl() : ObjectBase(nullptr) {}

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        if (interfaceId == IID_IObject || interfaceId == IID_IFirewallManager) {
            return GiveInterface(static_cast<IFirewallManager *>(this), object);
        }
        return RefuseInterface(object);
    }

    bool IsSupported() override { return Calls.push_back("IsSupported"), Supported; }
    NTSTATUS Enable() override { return Calls.push_back("Enable"), Result; }
    NTSTATUS AttachInterface(ULONG index, ULONG) override
    {
        return Calls.push_back("AttachInterface " + std::to_string(index)), Result;
    }
    NTSTATUS Disable() override { return Calls.push_back("Disable"), Result; }
    NTSTATUS DetachInterface(ULONG index) override
    {
        return Calls.push_back("DetachInterface " + std::to_string(index)), Result;
    }
    bool IsInterfaceEligible(ULONG index) override
    {
        return Calls.push_back("IsInterfaceEligible " + std::to_string(index)), true;
    }
    NTSTATUS SetRules(const UCHAR *, const NetworkRuleList *rules) override
    {
        return Calls.push_back("SetRules " + std::to_string(rules->Count)), Result;
    }
    NTSTATUS WriteLocalRule(const NetworkRule *rule) override
    {
        Calls.push_back("WriteLocalRule");
        Written.push_back(*rule);
        return ++m_Writes == FailWrite ? FailWriteStatus : Result;
    }
    NTSTATUS RemoveLocalRule(const NetworkRule *rule) override
    {
        Calls.push_back("RemoveLocalRule");
        Removed.push_back(*rule);
        return Result;
    }
    NTSTATUS CheckRuleBounding(ULONG64, ULONG, bool *report, ULONG *, ULONG *) override
    {
        *report = false;
        return STATUS_SUCCESS;
    }

    std::vector<std::string> Calls;
    std::vector<NetworkRule> Written;
    std::vector<NetworkRule> Removed;
    bool Supported = true;
    NTSTATUS Result = STATUS_SUCCESS;
    int FailWrite = 0; // the nth WriteLocalRule (from 1) fails
    NTSTATUS FailWriteStatus = STATUS_UNSUCCESSFUL;

private:
    int m_Writes = 0;
};

// The firewall the class table hands out; null makes its factory fail with
// g_FirewallFactoryStatus.
inline FakeFirewallControl *g_FakeFirewall = nullptr;
inline NTSTATUS g_FirewallFactoryStatus = STATUS_UNSUCCESSFUL;

inline NTSTATUS CreateFakeFirewall(ComponentContext *, IObject **object)
{
    *object = nullptr;
    if (g_FakeFirewall == nullptr) {
        return g_FirewallFactoryStatus;
    }
    g_FakeFirewall->AddRef();
    *object = static_cast<IFirewallManager *>(g_FakeFirewall);
    return STATUS_SUCCESS;
}

inline constexpr CLASS_TABLE_ENTRY kContainmentTestClasses[] = {
    {CLID_NetworkRuleProxy, CreateNetworkRuleProxyInstance},
    {CLID_NetworkContainmentActor, CreateFakeBackend},
    {CLID_FirewallManagerClass, CreateFakeFirewall},
};

// A component context enabling the proxy and the fake back end.
class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Backend = new (QvNonPaged, QV_TAG_OBJECT) FakeContainmentBackend();
        g_FakeBackend = m_Backend;
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        g_FakeBackend = nullptr;
        m_Backend->Release();
    }

    // The back end's stored records as network rules, as the proxy reads
    // them back.
    std::vector<NetworkRule> Held()
    {
        NetworkRule *rules = nullptr;
        ULONG count = 0;
        EXPECT_EQ(NfreIpRulesToNetworkRules(m_Backend->Stored.data(), static_cast<ULONG>(m_Backend->Stored.size()),
                                            &rules, &count),
                  STATUS_SUCCESS);
        std::vector<NetworkRule> held(rules, rules + count);
        if (rules != nullptr) {
            ExFreePoolWithTag(rules, QV_TAG_NETWORK_RULES);
        }
        return held;
    }

    ProgramContext m_Program{{CLID_NetworkRuleProxy, CLID_NetworkContainmentActor}};
    FakeContainmentBackend *m_Backend = nullptr;
};

inline NetworkRule MakeRule(USHORT family, UCHAR direction, UCHAR action)
{
    NetworkRule rule;
    InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
    rule.Kind = NPM_RULE_KIND_CONTAINMENT;
    rule.Endpoint1.Family = family;
    rule.Endpoint2.Family = family;
    rule.Direction = direction;
    rule.Action = action;
    return rule;
}

} // namespace qv::testing
