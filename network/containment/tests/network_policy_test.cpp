// The policy manager over the real NFI, containers and proxy and a fake back
// end: contain and uncontain requests and their replies, re-containment at
// start, the channel-12 whitelist and the allowances for the sensor's own
// traffic.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "network/containment/ip_whitelist.h"
#include "network/containment/tests/policy_fakes.h"
#include "network/policy/allowances.h"
#include "network/policy/network_policy.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/backend.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::FakeChannelRegistration;
using qv::testing::FakeContainmentBackend;
using qv::testing::FakeFirewallControl;
using qv::testing::ManifestBus;
using qv::testing::ProgramContext;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x417 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver npm 0x417
    field 1    ContextTimeStamp type 1      wire 0
    field 4    Status           type 3      wire 0
    field 600  RequestId        type 0x400F wire 2
    field 298  InterfaceIndex   type 3      wire 0
    field 5560 LinkStatus       type 3      wire 0
    common ContextTimeStamp optional tag 1001
    event 0x30800291 NetworkContainRequest { RequestId optional }
    event 0x30800292 NetworkUncontainRequest { RequestId optional }
    event 0x3080028F NetworkContainReply { RequestId optional Status }
    event 0x30800290 NetworkUncontainReply { RequestId optional Status }
    event 0x308000B6 NetworkUncontainLocal { }
    route NetworkContainRequest { node never { no { now npm } } }
)";

// Whitelist content: a 24-byte header and the records given.
struct Whitelist {
    std::vector<UCHAR> Bytes = std::vector<UCHAR>(IP_WHITELIST_HEADER_SIZE, 0);

    Whitelist &Count(ULONG count)
    {
        std::memcpy(Bytes.data() + IP_WHITELIST_COUNT_OFFSET, &count, 4);
        return *this;
    }
    Whitelist &Record(USHORT type, USHORT size, const std::vector<UCHAR> &body)
    {
        Bytes.push_back(static_cast<UCHAR>(type));
        Bytes.push_back(static_cast<UCHAR>(type >> 8));
        Bytes.push_back(static_cast<UCHAR>(size));
        Bytes.push_back(static_cast<UCHAR>(size >> 8));
        Bytes.insert(Bytes.end(), body.begin(), body.end());
        return *this;
    }
    // addr is the number whose most significant byte is the first octet.
    Whitelist &Ipv4(ULONG addr, UCHAR prefix)
    {
        std::vector<UCHAR> body(5);
        std::memcpy(body.data(), &addr, 4);
        body[4] = prefix;
        return Record(IP_WHITELIST_RECORD_IPV4, IP_WHITELIST_IPV4_SIZE, body);
    }
    Whitelist &Ipv6(UCHAR last, UCHAR prefix)
    {
        std::vector<UCHAR> body(17);
        body[0] = 0x20;
        body[1] = 0x01;
        body[15] = last;
        body[16] = prefix;
        return Record(IP_WHITELIST_RECORD_IPV6, IP_WHITELIST_IPV6_SIZE, body);
    }
    Whitelist &Spare()
    {
        Bytes.push_back(0);
        return *this;
    }
};

TEST(IpWhitelistValidation, StatusOfEachShape)
{
    const struct {
        const char *Name;
        std::vector<UCHAR> Bytes;
        NTSTATUS Expected;
    } cases[] = {
        {"23 bytes", std::vector<UCHAR>(23, 0), STATUS_IPWL_CONTENT_TOO_SMALL},
        {"24 bytes, count 0", Whitelist().Bytes, STATUS_IPWL_EMPTY},
        {"24 bytes, count 1", Whitelist().Count(1).Bytes, STATUS_IPWL_RECORDS_IN_HEADER_ONLY},
        {"25 bytes, count 0", Whitelist().Spare().Bytes, STATUS_IPWL_CONTENT_TOO_LARGE},
        {"33 bytes, one IPv4", Whitelist().Count(1).Ipv4(0x7F000000, 8).Bytes, STATUS_SUCCESS},
        {"IPv4 and IPv6", Whitelist().Count(2).Ipv4(0x0A000000, 8).Ipv6(1, 128).Bytes, STATUS_SUCCESS},
        {"IPv4 prefix 32", Whitelist().Count(1).Ipv4(0x0A000001, 32).Bytes, STATUS_SUCCESS},
        {"IPv4 prefix 33", Whitelist().Count(1).Ipv4(0x0A000000, 33).Bytes, STATUS_IPWL_BAD_IPV4_PREFIX},
        {"IPv4 prefix 0", Whitelist().Count(1).Ipv4(0x0A000000, 0).Bytes, STATUS_IPWL_BAD_IPV4_PREFIX},
        {"IPv6 prefix 0", Whitelist().Count(1).Ipv6(1, 0).Bytes, STATUS_IPWL_BAD_IPV6_PREFIX},
        {"IPv6 prefix 129", Whitelist().Count(1).Ipv6(1, 129).Bytes, STATUS_IPWL_BAD_IPV6_PREFIX},
        {"count 4097", Whitelist().Count(4097).Ipv4(0x0A000000, 8).Bytes, STATUS_IPWL_TOO_MANY_RECORDS},
        {"two records, spare byte", Whitelist().Count(2).Ipv4(0x0A000000, 8).Ipv4(0x0B000000, 8).Spare().Bytes,
         STATUS_IPWL_TRAILING_BYTES},
        {"unknown type", Whitelist().Count(1).Record(3, 9, std::vector<UCHAR>(5, 8)).Bytes,
         STATUS_IPWL_BAD_RECORD_TYPE},
        {"IPv4 of size 21", Whitelist().Count(1).Record(1, 21, std::vector<UCHAR>(17, 8)).Bytes,
         STATUS_IPWL_BAD_RECORD_SIZE},
        {"fewer bytes than the count needs", Whitelist().Count(2).Ipv4(0x0A000000, 8).Bytes,
         STATUS_IPWL_RECORD_TRUNCATED},
        // An IPv6 record cut short after an IPv4 one: within the bounds of the
        // count, short for its own size.
        {"IPv6 cut short", Whitelist().Count(2).Ipv4(0x0A000000, 8).Record(2, 21, std::vector<UCHAR>(7, 1)).Bytes,
         STATUS_IPWL_RECORD_TRUNCATED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ValidateIpWhitelist(c.Bytes.data(), c.Bytes.size()), c.Expected) << c.Name;
    }
    EXPECT_EQ(ValidateIpWhitelist(nullptr, 24), STATUS_INVALID_PARAMETER_1);
    const std::vector<UCHAR> one = Whitelist().Count(1).Ipv4(0x0A000000, 8).Bytes;
    EXPECT_EQ(ValidateIpWhitelist(one.data(), SIZE_MAX), STATUS_IPWL_CONTENT_TOO_LARGE);
}

TEST(IpWhitelistValidation, LoopbackRecordBecomesOneAllowRule)
{
    const std::vector<UCHAR> bytes = Whitelist().Count(1).Ipv4(0x7F000000, 8).Bytes;
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(std::vector<UCHAR>(bytes.begin() + 28, bytes.begin() + 32), (std::vector<UCHAR>{0, 0, 0, 0x7F}));
    NetworkRule rule;
    ASSERT_TRUE(BuildIpWhitelistRule(IP_WHITELIST_RECORD_IPV4, bytes.data() + 28, &rule));
    EXPECT_EQ(rule.Protocol, NPM_PROTOCOL_ANY);
    EXPECT_EQ(rule.Direction, NPM_DIRECTION_BOTH);
    EXPECT_EQ(rule.Action, NPM_ACTION_ALLOW);
    EXPECT_EQ(rule.Endpoint1.Family, NPM_FAMILY_ANY);
    EXPECT_EQ(rule.Endpoint2.Family, NPM_FAMILY_IPV4);
    EXPECT_EQ(std::vector<UCHAR>(rule.Endpoint2.Ipv4Address, rule.Endpoint2.Ipv4Address + 4),
              (std::vector<UCHAR>{0x7F, 0, 0, 0}));
    EXPECT_EQ(rule.PrefixLength2, 8);
}

TEST(ResolvConf, NameServerLines)
{
    const std::string text = "# comment\nsearch example\nnameserver 10.0.0.53\nnameserver\tfe80::1%eth0\n"
                             "nameserver not-an-address\nnameservers 1.1.1.1\nnameserver 9.9.9.9 # x\n"
                             "nameserver 8.8.8.8\n";
    NameServer servers[RESOLV_CONF_MAX_NAME_SERVERS];
    ASSERT_EQ(ParseResolvConfNameServers(text.data(), text.size(), servers), 3u);
    EXPECT_EQ(servers[0].Family, NPM_FAMILY_IPV4);
    EXPECT_EQ(std::vector<UCHAR>(servers[0].Address, servers[0].Address + 4), (std::vector<UCHAR>{10, 0, 0, 53}));
    EXPECT_EQ(servers[1].Family, NPM_FAMILY_IPV6);
    EXPECT_EQ(servers[1].Address[0], 0xFE);
    EXPECT_EQ(servers[2].Address[0], 9);
}

class NetworkPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        m_Backend = new (QvNonPaged, QV_TAG_OBJECT) FakeContainmentBackend();
        qv::testing::g_FakeBackend = m_Backend;
        m_Firewall = new (QvNonPaged, QV_TAG_OBJECT) FakeFirewallControl();
        qv::testing::g_FakeFirewall = m_Firewall;
        m_Registration = new (QvNonPaged, QV_TAG_OBJECT) FakeChannelRegistration();
        qv::testing::g_FakeRegistration = m_Registration;
        NetworkPolicyManager::SetResolvConfPathForTest("/nonexistent/resolv.conf");
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
    }
    void TearDown() override
    {
        ReleaseManager();
        // The manager leaves no container, rule copy, whitelist copy or
        // active rule behind (containment itself stays in the back end).
        for (ULONG tag : {QV_TAG_NPM_CONTAINER, QV_TAG_NPM_RULE, QV_TAG_NPM_WHITELIST, QV_TAG_NFI_ACTIVE_NODE,
                          QV_TAG_NETWORK_POLICY}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "pool tag " << tag;
        }
        NetworkPolicyManager::SetResolvConfPathForTest(nullptr);
        qv::testing::g_FakeBackend = nullptr;
        qv::testing::g_FakeFirewall = nullptr;
        qv::testing::g_FakeRegistration = nullptr;
        m_Backend->Release();
        m_Firewall->Release();
        m_Registration->Release();
    }

    NetworkPolicyManager *Manager()
    {
        if (m_Manager == nullptr) {
            void *view = nullptr;
            EXPECT_EQ(m_Program.Create(CLID_NetworkPolicyManager, IID_INetworkPolicyManager, &view), STATUS_SUCCESS);
            m_Manager = static_cast<NetworkPolicyManager *>(static_cast<INetPolicyManager *>(view));
        }
        return m_Manager;
    }
    void ReleaseManager()
    {
        if (m_Manager != nullptr) {
            static_cast<INetPolicyManager *>(m_Manager)->Release();
            m_Manager = nullptr;
        }
    }

    // Delivers a request and gives the status of its reply (0xFFFFFFFF when
    // none came).
    ULONG Request(ULONG eventId, bool withId = true)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        UCHAR id[16];
        for (int i = 0; i < 16; ++i) {
            id[i] = static_cast<UCHAR>(0xA0 + i);
        }
        const SIZED_BUFFER requestId{sizeof(id), id};
        IEvent *event = nullptr;
        if (withId) {
            EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, ULONG{FIELD_REQUEST_ID}, &requestId, ULONG{0}),
                      STATUS_SUCCESS);
        } else {
            EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, ULONG{0}), STATUS_SUCCESS);
        }
        populate->Release();
        const size_t before = m_Bus.Thrown().size();
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        static_cast<IEventReceiver *>(Manager())->HandleEvent(&info, event, 0);
        event->Release();
        if (m_Bus.Thrown().size() == before) {
            return 0xFFFFFFFF;
        }
        IEvent *reply = m_Bus.Thrown().back();
        m_LastReplyId = reply->GetEventId();
        const auto *replyRequest = static_cast<const SIZED_BUFFER *>(reply->GetFieldData(FIELD_REQUEST_ID));
        m_LastReplyHadId = replyRequest != nullptr && replyRequest->Size == 16 &&
                           std::memcmp(replyRequest->Data, id, 16) == 0;
        const auto *status = static_cast<const ULONG *>(reply->GetFieldData(FIELD_STATUS));
        return status != nullptr ? *status : 0xFFFFFFFE;
    }

    // The back end's stored rules as network rules.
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
    static bool HasDeny(const std::vector<NfreIpRule> &rules)
    {
        for (const NfreIpRule &rule : rules) {
            if (rule.Action == NFRE_ACTION_DENY) {
                return true;
            }
        }
        return false;
    }
    bool HeldHasRemote(const UCHAR first, UCHAR prefix)
    {
        for (const NetworkRule &rule : Held()) {
            if (rule.Endpoint2.Family == NPM_FAMILY_IPV4 && rule.Endpoint2.Ipv4Address[0] == first &&
                rule.PrefixLength2 == prefix) {
                return true;
            }
        }
        return false;
    }

    qv::testing::PoolCounters m_Pool;
    CompiledConfiguration m_Config{kSource};
    ManifestBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    FakeContainmentBackend *m_Backend = nullptr;
    FakeFirewallControl *m_Firewall = nullptr;
    FakeChannelRegistration *m_Registration = nullptr;
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_ChannelManager, CLID_NetworkPolicyManager, CLID_NetworkRuleProxy,
                              CLID_NetworkContainmentActor, CLID_FirewallManagerClass}};
    NetworkPolicyManager *m_Manager = nullptr;
    ULONG m_LastReplyId = 0;
    bool m_LastReplyHadId = false;
};

TEST_F(NetworkPolicyTest, ContainAndUncontainRequestsAreAnswered)
{

    // 658 on a host that is not contained: nothing to do, status 0.
    EXPECT_EQ(Request(EVENT_NETWORK_UNCONTAIN_REQUEST), 0u);
    EXPECT_EQ(m_LastReplyId, EVENT_NETWORK_UNCONTAIN_REPLY);
    EXPECT_TRUE(m_LastReplyHadId);
    EXPECT_FALSE(Manager()->IsContained());

    EXPECT_EQ(Request(EVENT_NETWORK_CONTAIN_REQUEST), 0u);
    EXPECT_EQ(m_LastReplyId, EVENT_NETWORK_CONTAIN_REPLY);
    EXPECT_TRUE(m_LastReplyHadId);
    EXPECT_TRUE(Manager()->IsContained());
    EXPECT_TRUE(m_Backend->Contained);
    EXPECT_EQ(Held().size(), 4u);
    EXPECT_TRUE(HasDeny(m_Backend->Stored));

    // 657 on a contained host commits nothing.
    const int sets = m_Backend->SetCalls;
    EXPECT_EQ(Request(EVENT_NETWORK_CONTAIN_REQUEST), 0u);
    EXPECT_EQ(m_Backend->SetCalls, sets);

    EXPECT_EQ(Request(EVENT_NETWORK_UNCONTAIN_REQUEST), 0u);
    EXPECT_FALSE(Manager()->IsContained());
    EXPECT_FALSE(m_Backend->Contained);
    EXPECT_TRUE(m_Backend->Stored.empty());

    // The local uncontain request (182) gets no reply.
    EXPECT_EQ(Request(EVENT_NETWORK_UNCONTAIN_LOCAL, false), 0xFFFFFFFFu);
}

TEST_F(NetworkPolicyTest, FailuresAreAnsweredInTheStatusField)
{
    // Without the request id the request is refused, not carried out.
    EXPECT_EQ(Request(EVENT_NETWORK_CONTAIN_REQUEST, false), static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_FALSE(m_LastReplyHadId);
    EXPECT_EQ(m_Backend->SetCalls, 0);

    // No back end: the NFI cannot be created and the failure is the answer.
    qv::testing::g_FakeBackend = nullptr;
    const ULONG failed = Request(EVENT_NETWORK_CONTAIN_REQUEST);
    EXPECT_EQ(failed, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    EXPECT_FALSE(Manager()->IsContained());
    // Every later operation tries again.
    qv::testing::g_FakeBackend = m_Backend;
    EXPECT_EQ(Request(EVENT_NETWORK_CONTAIN_REQUEST), 0u);
    EXPECT_TRUE(m_Backend->Contained);
}

TEST_F(NetworkPolicyTest, RestartRecontainsWithoutAGap)
{
    m_Registration->Sinks.clear();
    ASSERT_EQ(Manager()->LoadIpWhitelist(Whitelist().Count(1).Ipv4(0x0A000000, 8).Bytes.data(), 33), 0);
    ASSERT_EQ(Manager()->Contain(), STATUS_SUCCESS);
    ASSERT_EQ(Held().size(), 5u);
    // The sensor stops: containment stays in the back end.
    ReleaseManager();
    EXPECT_TRUE(m_Backend->Contained);
    EXPECT_EQ(Held().size(), 5u);

    m_Backend->History.clear();
    const int uncontains = m_Backend->UncontainCalls;
    ASSERT_EQ(Manager()->EnsureNfiReady(), STATUS_SUCCESS);
    EXPECT_TRUE(Manager()->IsContained());
    // Every set the back end saw on the way still held the block-all rule.
    for (const auto &set : m_Backend->History) {
        EXPECT_TRUE(HasDeny(set));
    }
    EXPECT_EQ(m_Backend->UncontainCalls, uncontains);
    // Base rules once each; the whitelist is gone with the old copy (a new
    // process has not had its channel file yet).
    EXPECT_EQ(Held().size(), 4u);
}

TEST_F(NetworkPolicyTest, StartWithoutContainmentCommitsNothing)
{
    ASSERT_EQ(Manager()->EnsureNfiReady(), STATUS_SUCCESS);
    EXPECT_FALSE(Manager()->IsContained());
    EXPECT_EQ(m_Backend->SetCalls, 0);
}

TEST_F(NetworkPolicyTest, DamagedStoreContainsAndReports)
{
    m_Backend->FetchStatus = STATUS_XZ_FILE_CORRUPT;
    EXPECT_EQ(Manager()->EnsureNfiReady(), STATUS_XZ_FILE_CORRUPT);
    EXPECT_TRUE(Manager()->IsContained());
    EXPECT_TRUE(m_Backend->Contained);
    EXPECT_EQ(m_Backend->UncontainCalls, 0);
    EXPECT_EQ(Held().size(), 4u);
    // Allowances work as on any contained host.
    NET_ALLOWANCE_HANDLE token = 0;
    EXPECT_EQ(Manager()->AllowDns(&token), STATUS_SUCCESS);
    EXPECT_GT(token, 1u);
    EXPECT_EQ(Held().size(), 6u);
    Manager()->ReleaseAllowance(token);
}

TEST_F(NetworkPolicyTest, WhitelistFollowsTheChannel)
{
    Manager();
    // Loaded while not contained: kept, committed with the next containment.
    const std::vector<UCHAR> ten = Whitelist().Count(1).Ipv4(0x0A000000, 8).Bytes;
    m_Registration->Deliver(IP_WHITELIST_CHANNEL, ten.data(), ten.size());
    EXPECT_EQ(m_Backend->SetCalls, 0);
    ASSERT_EQ(Manager()->Contain(), STATUS_SUCCESS);
    EXPECT_TRUE(HeldHasRemote(10, 8));

    // A new list replaces the old one while contained.
    const std::vector<UCHAR> both = Whitelist().Count(2).Ipv4(0x0B000000, 16).Ipv6(1, 128).Bytes;
    m_Registration->Deliver(IP_WHITELIST_CHANNEL, both.data(), both.size());
    EXPECT_FALSE(HeldHasRemote(10, 8));
    EXPECT_TRUE(HeldHasRemote(11, 16));
    EXPECT_EQ(Held().size(), 6u);

    // A file of the wrong shape leaves the list as it was.
    for (const std::vector<UCHAR> &bad :
         {std::vector<UCHAR>(23, 0), Whitelist().Spare().Bytes, Whitelist().Count(4097).Bytes}) {
        m_Registration->Deliver(IP_WHITELIST_CHANNEL, bad.data(), bad.size());
        EXPECT_TRUE(HeldHasRemote(11, 16));
    }

    // An empty list removes the whitelist rules; containment stays.
    const std::vector<UCHAR> empty = Whitelist().Bytes;
    m_Registration->Deliver(IP_WHITELIST_CHANNEL, empty.data(), empty.size());
    EXPECT_EQ(Held().size(), 4u);
    EXPECT_TRUE(Manager()->IsContained());
}

// The kernel-module build follows the IP whitelist channel alone.
TEST_F(NetworkPolicyTest, TheKernelModuleBuildFollowsOnlyTheWhitelistChannel)
{
    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    Manager();
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    EXPECT_EQ(m_Registration->Sinks.count(IP_WHITELIST_CHANNEL), 1u);
    EXPECT_EQ(m_Registration->Sinks.count(HBFW_CHANNEL_ID), 0u);
}

TEST_F(NetworkPolicyTest, FailedWhitelistKeepsTheHostContained)
{
    ASSERT_EQ(Manager()->LoadIpWhitelist(Whitelist().Count(1).Ipv4(0x0A000000, 8).Bytes.data(), 33), 0);
    ASSERT_EQ(Manager()->EnsureNfiReady(), STATUS_SUCCESS);
    // The back end takes the base rules' set and refuses the whitelist's.
    m_Backend->FailFromSet = m_Backend->SetCalls + 2;
    EXPECT_EQ(Manager()->Contain(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Manager()->IsContained());
    EXPECT_TRUE(m_Backend->Contained);
    EXPECT_TRUE(HasDeny(m_Backend->Stored));
    EXPECT_EQ(m_Backend->UncontainCalls, 0);
}

TEST_F(NetworkPolicyTest, DnsAllowanceIsSharedAndNarrowed)
{
    NET_ALLOWANCE_HANDLE token = 0;
    // Not contained: token 1, nothing committed.
    EXPECT_EQ(Manager()->AllowDns(&token), STATUS_SUCCESS);
    EXPECT_EQ(token, 1u);
    EXPECT_EQ(Manager()->ReleaseAllowance(token), STATUS_SUCCESS);
    EXPECT_EQ(m_Backend->SetCalls, 0);

    ASSERT_EQ(Manager()->Contain(), STATUS_SUCCESS);
    NET_ALLOWANCE_HANDLE first = 0;
    NET_ALLOWANCE_HANDLE second = 0;
    ASSERT_EQ(Manager()->AllowDns(&first), STATUS_SUCCESS);
    ASSERT_EQ(Manager()->AllowDns(&second), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(Held().size(), 6u);
    Manager()->ReleaseAllowance(first);
    EXPECT_EQ(Held().size(), 6u);
    Manager()->ReleaseAllowance(second);
    EXPECT_EQ(Held().size(), 4u);

    // With name servers listed, port 53 is open towards them only.
    qv::testing::TempRoot root;
    const std::string path = (root.Path() / "resolv.conf").string();
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    NetworkPolicyManager::SetResolvConfPathForTest(path.c_str());
    ASSERT_EQ(Manager()->AllowDns(&token), STATUS_SUCCESS);
    std::vector<NetworkRule> held = Held();
    ASSERT_EQ(held.size(), 6u);
    int narrowed = 0;
    for (const NetworkRule &rule : held) {
        if (ntohs(rule.Endpoint2.Port) == 53) {
            EXPECT_EQ(rule.Endpoint2.Ipv4Address[0], 192);
            EXPECT_EQ(rule.Endpoint2.Ipv4Address[3], 53);
            EXPECT_EQ(rule.PrefixLength2, 32);
            ++narrowed;
        }
    }
    EXPECT_EQ(narrowed, 2);
    Manager()->ReleaseAllowance(token);
    EXPECT_EQ(Held().size(), 4u);
}

TEST_F(NetworkPolicyTest, PortAllowancesStoreNetworkOrder)
{
    ASSERT_EQ(Manager()->Contain(), STATUS_SUCCESS);
    const struct {
        bool Local;
    } cases[] = {{true}, {false}};
    for (const auto &c : cases) {
        NET_ALLOWANCE_HANDLE token = 0;
        ASSERT_EQ(c.Local ? Manager()->AllowLocalTcpPort(443, NPM_FAMILY_IPV4, &token)
                          : Manager()->AllowRemoteTcpPort(443, NPM_FAMILY_IPV4, &token),
                  STATUS_SUCCESS);
        bool found = false;
        for (const NetworkRule &rule : Held()) {
            const NetworkRuleEndpoint &end = c.Local ? rule.Endpoint1 : rule.Endpoint2;
            const USHORT upper = c.Local ? rule.UpperPort1 : rule.UpperPort2;
            if (rule.Protocol == 6 && end.Port != 0) {
                const auto *port = reinterpret_cast<const UCHAR *>(&end.Port);
                const auto *high = reinterpret_cast<const UCHAR *>(&upper);
                EXPECT_EQ(port[0], 0x01);
                EXPECT_EQ(port[1], 0xBB);
                EXPECT_EQ(high[0], 0x01);
                EXPECT_EQ(high[1], 0xBB);
                EXPECT_EQ(end.Family, NPM_FAMILY_IPV4);
                found = true;
            }
        }
        EXPECT_TRUE(found) << (c.Local ? "local" : "remote");
        Manager()->ReleaseAllowance(token);
        EXPECT_EQ(Held().size(), 4u);
    }
}

TEST_F(NetworkPolicyTest, LocalFirewallRules)
{
    // A failed second DNS rule reverts both.
    m_Firewall->FailWrite = 2;
    EXPECT_EQ(Manager()->AddLocalDnsRules(), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(m_Firewall->Written.size(), 2u);
    ASSERT_EQ(m_Firewall->Removed.size(), 2u);
    EXPECT_EQ(m_Firewall->Written[0].Protocol, 6);
    EXPECT_EQ(m_Firewall->Written[1].Protocol, 17);
    EXPECT_EQ(m_Firewall->Written[0].Kind, NPM_RULE_KIND_LOCAL_FIREWALL);

    EXPECT_EQ(Manager()->AddLocalTcpRule(8443, NPM_FAMILY_IPV4), STATUS_SUCCESS);
    ASSERT_EQ(m_Firewall->Written.size(), 3u);
    EXPECT_EQ(ntohs(m_Firewall->Written[2].Endpoint1.Port), 8443);
    EXPECT_EQ(m_Firewall->Written[2].Kind, NPM_RULE_KIND_LOCAL_FIREWALL);

    // A firewall that does not support the host: nothing written, success.
    m_Firewall->Supported = false;
    EXPECT_EQ(Manager()->AddLocalTcpRule(8443, NPM_FAMILY_IPV4), STATUS_SUCCESS);
    EXPECT_EQ(Manager()->AddLocalDnsRules(), STATUS_SUCCESS);
    EXPECT_EQ(m_Firewall->Written.size(), 3u);
}

TEST_F(NetworkPolicyTest, NoFirewallManagerSkipsHostFirewallCalls)
{
    // A program without the firewall manager: its class is unknown.
    qv::testing::g_FakeFirewall = nullptr;
    qv::testing::g_FirewallFactoryStatus = STATUS_NOINTERFACE;
    INetPolicyManager *npm = Manager();
    EXPECT_EQ(npm->AllowLocalPortInHbfw(443, NPM_FAMILY_IPV4), STATUS_SUCCESS);
    EXPECT_EQ(npm->AllowLocalDnsInHbfw(), STATUS_SUCCESS);
    EXPECT_EQ(npm->RevertLocalPortInHbfw(443, NPM_FAMILY_IPV4), STATUS_SUCCESS);
    EXPECT_TRUE(m_Firewall->Calls.empty());
    // Containment works without it.
    EXPECT_EQ(Manager()->Contain(), STATUS_SUCCESS);
    EXPECT_TRUE(m_Backend->Contained);
    qv::testing::g_FirewallFactoryStatus = STATUS_UNSUCCESSFUL;
}

TEST_F(NetworkPolicyTest, OneInstancePerProcess)
{
    void *view = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_NetworkPolicyManager, IID_INetworkPolicyManager, &view), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<INetPolicyManager *>(view), static_cast<INetPolicyManager *>(Manager()));
    // The IObject view is read back as IObject, as the bus reads it.
    void *base = nullptr;
    ASSERT_EQ(static_cast<INetPolicyManager *>(view)->QueryInterface(IID_IObject, &base), STATUS_SUCCESS);
    void *again = nullptr;
    ASSERT_EQ(static_cast<IObject *>(base)->QueryInterface(IID_IChannelNotificationSink, &again), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<IChannelNotificationSink *>(again), static_cast<IChannelNotificationSink *>(Manager()));
    static_cast<IChannelNotificationSink *>(again)->Release();
    static_cast<IObject *>(base)->Release();
    static_cast<INetPolicyManager *>(view)->Release();
    ReleaseManager();
    // A registration failure fails the creation and leaves no instance.
    m_Registration->RegisterStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(m_Program.Create(CLID_NetworkPolicyManager, IID_INetworkPolicyManager, &view),
              STATUS_INSUFFICIENT_RESOURCES);
}

} // namespace
