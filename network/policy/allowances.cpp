#include "network/policy/allowances.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "network/policy/network_policy.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

const char *g_ResolvConfPath = RESOLV_CONF_PATH;

void SetPort(NetworkRuleEndpoint *endpoint, USHORT *upper, USHORT port)
{
    endpoint->Port = htons(port);
    *upper = htons(port);
}

// Reads the name servers of the host; none when the file is missing.
ULONG ReadNameServers(NameServer servers[RESOLV_CONF_MAX_NAME_SERVERS])
{
    const int fd = open(g_ResolvConfPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0 || text.size() + static_cast<size_t>(got) > RESOLV_CONF_MAX_SIZE) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return ParseResolvConfNameServers(text.data(), text.size(), servers);
}

} // namespace

ULONG ParseResolvConfNameServers(const char *text, size_t length, NameServer servers[RESOLV_CONF_MAX_NAME_SERVERS])
{
    ULONG count = 0;
    size_t at = 0;
    while (at < length && count < RESOLV_CONF_MAX_NAME_SERVERS) {
        size_t end = at;
        while (end < length && text[end] != '\n') {
            ++end;
        }
        std::string line(text + at, end - at);
        at = end + 1;
        static constexpr char kKeyword[] = "nameserver";
        if (line.compare(0, sizeof(kKeyword) - 1, kKeyword) != 0) {
            continue;
        }
        size_t start = sizeof(kKeyword) - 1;
        if (start >= line.size() || (line[start] != ' ' && line[start] != '\t')) {
            continue;
        }
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
            ++start;
        }
        size_t stop = start;
        while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t' && line[stop] != '\r' &&
               line[stop] != '#' && line[stop] != ';' && line[stop] != '%') {
            ++stop;
        }
        const std::string address = line.substr(start, stop - start);
        NameServer server{};
        if (inet_pton(AF_INET, address.c_str(), server.Address) == 1) {
            server.Family = NPM_FAMILY_IPV4;
        } else if (inet_pton(AF_INET6, address.c_str(), server.Address) == 1) {
            server.Family = NPM_FAMILY_IPV6;
        } else {
            continue;
        }
        servers[count++] = server;
    }
    return count;
}

void BuildDnsTcpRule(NetworkRule *rule)
{
    InitializeNetworkRule(rule, NETWORK_RULE_SIZE);
    rule->Kind = NPM_RULE_KIND_CONTAINMENT;
    rule->Endpoint2.Family = NPM_FAMILY_IPV4;
    SetPort(&rule->Endpoint2, &rule->UpperPort2, 53);
    rule->Protocol = 6;
    rule->Direction = NPM_DIRECTION_OUTBOUND;
    rule->Action = NPM_ACTION_ALLOW;
}

void BuildDnsUdpRule(NetworkRule *rule)
{
    BuildDnsTcpRule(rule);
    rule->Protocol = 17;
    rule->Direction = NPM_DIRECTION_BOTH;
}

void NarrowToNameServer(NetworkRule *rule, const NameServer &server)
{
    rule->Endpoint2.Family = server.Family;
    if (server.Family == NPM_FAMILY_IPV4) {
        std::memcpy(rule->Endpoint2.Ipv4Address, server.Address, 4);
        rule->PrefixLength2 = 32;
    } else {
        std::memcpy(rule->Endpoint2.Ipv6Address, server.Address, 16);
        rule->PrefixLength2 = 128;
    }
}

void BuildTcpPortRule(NetworkRule *rule, USHORT port, USHORT family, bool local, UCHAR kind)
{
    InitializeNetworkRule(rule, NETWORK_RULE_SIZE);
    rule->Kind = kind;
    if (local) {
        rule->Endpoint1.Family = family;
        SetPort(&rule->Endpoint1, &rule->UpperPort1, port);
    } else {
        rule->Endpoint2.Family = family;
        SetPort(&rule->Endpoint2, &rule->UpperPort2, port);
    }
    rule->Protocol = 6;
    rule->Direction = NPM_DIRECTION_BOTH;
    rule->Action = NPM_ACTION_ALLOW;
}

void NetworkPolicyManager::SetResolvConfPathForTest(const char *path)
{
    g_ResolvConfPath = path != nullptr ? path : RESOLV_CONF_PATH;
}

bool NetworkPolicyManager::IsContained()
{
    m_StateLock.AcquireShared();
    const bool contained = m_Containers.ContainmentContainer() != nullptr;
    m_StateLock.ReleaseShared();
    return contained;
}

NTSTATUS NetworkPolicyManager::CommitAllowance(RuleContainer *container, NET_ALLOWANCE_HANDLE *token)
{
    m_StateLock.AcquireExclusive();
    RuleContainer *committed = nullptr;
    const NTSTATUS status = m_Containers.CommitContainer(container, nullptr, &committed);
    m_StateLock.ReleaseExclusive();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to commit container: %!STATUS!", status);
        return status;
    }
    *token = reinterpret_cast<NET_ALLOWANCE_HANDLE>(committed);
    return STATUS_SUCCESS;
}

NTSTATUS NetworkPolicyManager::AllowDns(NET_ALLOWANCE_HANDLE *token)
{
    *token = 0;
    const NTSTATUS status = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready: %!STATUS!", status);
        return status;
    }
    if (!IsContained()) {
        *token = 1;
        return STATUS_SUCCESS;
    }
    // Port 53 is opened only towards the host's own name servers when it
    // names any, not to every remote.
    NameServer servers[RESOLV_CONF_MAX_NAME_SERVERS];
    const ULONG count = ReadNameServers(servers);
    RuleContainer *container = AllocateRuleContainer(RULE_CONTAINER_KIND_ALLOWANCE, count == 0 ? 2 : 2 * count);
    if (container == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate rule container");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NetworkRule tcp;
    NetworkRule udp;
    BuildDnsTcpRule(&tcp);
    BuildDnsUdpRule(&udp);
    if (count == 0) {
        m_Containers.AppendRule(container, &tcp, nullptr);
        m_Containers.AppendRule(container, &udp, nullptr);
    }
    for (ULONG i = 0; i < count; ++i) {
        NetworkRule narrowed = tcp;
        NarrowToNameServer(&narrowed, servers[i]);
        m_Containers.AppendRule(container, &narrowed, nullptr);
        narrowed = udp;
        NarrowToNameServer(&narrowed, servers[i]);
        m_Containers.AppendRule(container, &narrowed, nullptr);
    }
    return CommitAllowance(container, token);
}

NTSTATUS NetworkPolicyManager::AllowLocalTcpPort(USHORT port, USHORT family, NET_ALLOWANCE_HANDLE *token)
{
    return AllowTcpPort(port, family, true, token);
}

NTSTATUS NetworkPolicyManager::AllowRemoteTcpPort(USHORT port, USHORT family, NET_ALLOWANCE_HANDLE *token)
{
    return AllowTcpPort(port, family, false, token);
}

NTSTATUS NetworkPolicyManager::AllowTcpPort(USHORT port, USHORT family, bool local, NET_ALLOWANCE_HANDLE *token)
{
    *token = 0;
    const NTSTATUS status = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NFI wasn't ready: %!STATUS!", status);
        return status;
    }
    if (!IsContained()) {
        *token = 1;
        return STATUS_SUCCESS;
    }
    RuleContainer *container = AllocateRuleContainer(RULE_CONTAINER_KIND_ALLOWANCE, 1);
    if (container == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate rule container");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NetworkRule rule;
    BuildTcpPortRule(&rule, port, family, local, NPM_RULE_KIND_CONTAINMENT);
    m_Containers.AppendRule(container, &rule, nullptr);
    return CommitAllowance(container, token);
}

NTSTATUS NetworkPolicyManager::ReleaseAllowance(NET_ALLOWANCE_HANDLE token)
{
    if (token == 0 || token == 1) {
        return STATUS_SUCCESS;
    }
    m_StateLock.AcquireExclusive();
    m_Containers.ReleaseContainer(reinterpret_cast<RuleContainer *>(token));
    m_StateLock.ReleaseExclusive();
    return STATUS_SUCCESS;
}

NTSTATUS NetworkPolicyManager::SetLocalDnsRules(bool add)
{
    const NTSTATUS ready = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "NFI wasn't ready: %!STATUS!", ready);
        return ready;
    }
    NTSTATUS status = STATUS_SUCCESS;
    m_StateLock.AcquireExclusive();
    // Without a firewall manager that takes rules there is nothing to write.
    if (m_Nfi->IsSupported()) {
        for (int i = 0; i < 2; ++i) {
            NetworkRule rule;
            if (i == 0) {
                BuildDnsTcpRule(&rule);
            } else {
                BuildDnsUdpRule(&rule);
            }
            rule.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
            status = add ? m_Nfi->WriteLocalRule(&rule) : m_Nfi->RemoveLocalRule(&rule);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to %s local DNS rule %d: %!STATUS!", add ? "add" : "delete", i,
                         status);
                break;
            }
        }
    }
    m_StateLock.ReleaseExclusive();
    return status;
}

NTSTATUS NetworkPolicyManager::AddLocalDnsRules()
{
    const NTSTATUS status = SetLocalDnsRules(true);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allowlist local DNS rules, revert them: %!STATUS!", status);
        const NTSTATUS reverted = SetLocalDnsRules(false);
        if (!NT_SUCCESS(reverted)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Revert local DNS rules failed: %!STATUS!", reverted);
        }
    }
    return status;
}

NTSTATUS NetworkPolicyManager::DeleteLocalDnsRules() { return SetLocalDnsRules(false); }

NTSTATUS NetworkPolicyManager::SetLocalTcpRule(USHORT port, USHORT family, bool add)
{
    NetworkRule rule;
    BuildTcpPortRule(&rule, port, family, true, NPM_RULE_KIND_LOCAL_FIREWALL);
    const NTSTATUS ready = EnsureNfiReady();
    if (!IsNfiReady()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "NFI wasn't ready: %!STATUS!", ready);
        return ready;
    }
    NTSTATUS status = STATUS_SUCCESS;
    m_StateLock.AcquireExclusive();
    if (m_Nfi->IsSupported()) {
        status = add ? m_Nfi->WriteLocalRule(&rule) : m_Nfi->RemoveLocalRule(&rule);
        if (!NT_SUCCESS(status)) {
            if (add) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add local TCP rule to HBFW: %!STATUS!", status);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to delete local TCP rule to HBFW: %!STATUS!", status);
            }
        }
    }
    m_StateLock.ReleaseExclusive();
    return status;
}

NTSTATUS NetworkPolicyManager::AddLocalTcpRule(USHORT port, USHORT family)
{
    return SetLocalTcpRule(port, family, true);
}

NTSTATUS NetworkPolicyManager::DeleteLocalTcpRule(USHORT port, USHORT family)
{
    return SetLocalTcpRule(port, family, false);
}
