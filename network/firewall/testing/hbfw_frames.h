#pragma once
// Ethernet frames for the classifiers' test runs, and host-firewall rules:
// the local side is 10.0.0.1 (fd00::1), the remote side 10.0.0.2 (fd00::2).

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "network/containment/network_rule.h"

namespace qv::hbfw_testing {

using Frame = std::vector<uint8_t>;

inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

inline void Put16(Frame &f, size_t at, uint16_t v)
{
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

inline Frame Tcp(uint16_t sport, uint16_t dport, uint8_t flags)
{
    Frame f(20, 0);
    Put16(f, 0, sport);
    Put16(f, 2, dport);
    f[12] = 5 << 4;
    f[13] = flags;
    return f;
}

inline Frame Udp(uint16_t sport, uint16_t dport, size_t payload = 8)
{
    Frame f(8 + payload, 0);
    Put16(f, 0, sport);
    Put16(f, 2, dport);
    Put16(f, 4, static_cast<uint16_t>(f.size()));
    return f;
}

inline Frame Icmp(uint8_t type, uint8_t code, uint16_t id)
{
    Frame f(8, 0);
    f[0] = type;
    f[1] = code;
    Put16(f, 4, id);
    return f;
}

inline Frame Ethernet(uint16_t type, const Frame &payload)
{
    Frame f(14, 0);
    f[0] = 0x02;
    f[6] = 0x02;
    f[11] = 1;
    Put16(f, 12, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

struct Ipv4Options {
    uint16_t Id = 1;
    uint16_t FragmentOffset = 0; // in 8-byte units
    bool MoreFragments = false;
};

// inbound: from the remote side to the local one.
inline Frame Ipv4(bool inbound, uint8_t protocol, const Frame &payload, Ipv4Options options = {})
{
    Frame ip(20, 0);
    ip[0] = 0x45;
    Put16(ip, 2, static_cast<uint16_t>(20 + payload.size()));
    Put16(ip, 4, options.Id);
    Put16(ip, 6, static_cast<uint16_t>((options.MoreFragments ? 0x2000 : 0) | options.FragmentOffset));
    ip[8] = 64;
    ip[9] = protocol;
    const uint8_t local[4] = {10, 0, 0, 1}, remote[4] = {10, 0, 0, 2};
    std::memcpy(&ip[12], inbound ? remote : local, 4);
    std::memcpy(&ip[16], inbound ? local : remote, 4);
    ip.insert(ip.end(), payload.begin(), payload.end());
    return Ethernet(0x0800, ip);
}

// extensions: next-header values of 8-byte option headers put in front.
inline Frame Ipv6(bool inbound, uint8_t protocol, const Frame &payload, const std::vector<uint8_t> &extensions = {})
{
    Frame ip(40, 0);
    ip[0] = 0x60;
    ip[6] = extensions.empty() ? protocol : extensions[0];
    ip[7] = 64;
    uint8_t local[16] = {0xfd}, remote[16] = {0xfd};
    local[15] = 1;
    remote[15] = 2;
    std::memcpy(&ip[8], inbound ? remote : local, 16);
    std::memcpy(&ip[24], inbound ? local : remote, 16);
    for (size_t i = 0; i < extensions.size(); ++i) {
        Frame header(8, 0);
        header[0] = i + 1 < extensions.size() ? extensions[i + 1] : protocol;
        ip.insert(ip.end(), header.begin(), header.end());
    }
    ip.insert(ip.end(), payload.begin(), payload.end());
    Put16(ip, 4, static_cast<uint16_t>(ip.size() - 40));
    return Ethernet(0x86DD, ip);
}

// An IPv6 fragment header.
struct Ipv6Fragment {
    uint32_t Id = 1;
    uint16_t FragmentOffset = 0; // in 8-byte units
    bool MoreFragments = false;
};

// A fragment behind the option headers of extensions (which precede the
// fragment header); payload is the fragment's share of the datagram.
inline Frame Ipv6(bool inbound, uint8_t protocol, const Frame &payload, const Ipv6Fragment &fragment,
                  std::vector<uint8_t> extensions = {})
{
    Frame header(8, 0);
    header[0] = protocol;
    Put16(header, 2, static_cast<uint16_t>((fragment.FragmentOffset << 3) | (fragment.MoreFragments ? 1 : 0)));
    header[4] = static_cast<uint8_t>(fragment.Id >> 24);
    header[5] = static_cast<uint8_t>(fragment.Id >> 16);
    header[6] = static_cast<uint8_t>(fragment.Id >> 8);
    header[7] = static_cast<uint8_t>(fragment.Id);
    header.insert(header.end(), payload.begin(), payload.end());
    // The option headers' chain ends in the fragment header.
    return Ipv6(inbound, 44, header, extensions);
}

// A host-firewall rule for any address and port.
inline NetworkRule FirewallRule(uint64_t id, uint8_t action, uint8_t direction, uint8_t protocol = 0xFF)
{
    NetworkRule rule;
    InitializeNetworkRule(&rule, NETWORK_RULE_SIZE);
    rule.Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
    rule.Direction = direction;
    rule.Action = action;
    rule.Protocol = protocol;
    rule.RuleId = id;
    return rule;
}

// Local and remote port ranges (host order; 0 any).
inline NetworkRule WithPorts(NetworkRule rule, uint16_t local, uint16_t localUpper, uint16_t remote,
                             uint16_t remoteUpper)
{
    rule.Endpoint1.Port = htons(local);
    rule.UpperPort1 = htons(localUpper);
    rule.Endpoint2.Port = htons(remote);
    rule.UpperPort2 = htons(remoteUpper);
    return rule;
}

} // namespace qv::hbfw_testing
