#pragma once
// Frames and rules for the containment classifiers' tests and benchmark:
// Ethernet frames with optional VLAN tags, IPv4 and IPv6 headers (with
// IPv6 extension headers), TCP, UDP and ICMP headers; NfreIpRule records.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "network/containment/nfre_ip_rule.h"

namespace netcontain_testing {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void Put32(Bytes &b, uint32_t v)
{
    Put16(b, static_cast<uint16_t>(v >> 16));
    Put16(b, static_cast<uint16_t>(v));
}

// Ethernet header with the given VLAN tag protocols (outermost first); the
// last type is the payload's.
inline Bytes Ethernet(uint16_t type, std::initializer_list<uint16_t> tags = {})
{
    Bytes b = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
    for (uint16_t tag : tags) {
        Put16(b, tag);
        Put16(b, 100); // TCI
    }
    Put16(b, type);
    return b;
}

// Host-order IPv4 address a.b.c.d.
constexpr uint32_t Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

struct Ip6Address {
    uint8_t Bytes[16];
};

inline Ip6Address Ip6(uint16_t first, uint16_t last)
{
    Ip6Address a{};
    a.Bytes[0] = static_cast<uint8_t>(first >> 8);
    a.Bytes[1] = static_cast<uint8_t>(first);
    a.Bytes[14] = static_cast<uint8_t>(last >> 8);
    a.Bytes[15] = static_cast<uint8_t>(last);
    return a;
}

inline void Ipv4Header(Bytes &b, uint8_t protocol, uint32_t source, uint32_t destination, uint16_t fragment = 0)
{
    b.push_back(0x45);
    b.push_back(0);
    Put16(b, 60);
    Put16(b, 1);
    Put16(b, fragment); // flags and offset in 8-byte units
    b.push_back(64);
    b.push_back(protocol);
    Put16(b, 0);
    Put32(b, source);
    Put32(b, destination);
}

inline void Ipv6Header(Bytes &b, uint8_t nextHeader, const Ip6Address &source, const Ip6Address &destination)
{
    Put32(b, 0x60000000);
    Put16(b, 40);
    b.push_back(nextHeader);
    b.push_back(64);
    b.insert(b.end(), source.Bytes, source.Bytes + 16);
    b.insert(b.end(), destination.Bytes, destination.Bytes + 16);
}

// An 8-byte hop-by-hop, routing or destination-options header.
inline void Ipv6Option(Bytes &b, uint8_t nextHeader)
{
    b.push_back(nextHeader);
    b.push_back(0);
    b.insert(b.end(), 6, 0);
}

inline void Ipv6Fragment(Bytes &b, uint8_t nextHeader, uint16_t offsetUnits, bool more)
{
    b.push_back(nextHeader);
    b.push_back(0);
    Put16(b, static_cast<uint16_t>((offsetUnits << 3) | (more ? 1 : 0)));
    Put32(b, 0x1234);
}

// A transport header of `length` bytes (20 for TCP, 8 for UDP; less cuts it).
inline void Transport(Bytes &b, uint16_t sourcePort, uint16_t destinationPort, size_t length)
{
    Bytes t;
    Put16(t, sourcePort);
    Put16(t, destinationPort);
    t.resize(20, 0);
    if (length >= 13) {
        t[12] = 0x50; // TCP data offset 5
    }
    t.resize(length);
    b.insert(b.end(), t.begin(), t.end());
}

inline void Pad(Bytes &b, size_t to)
{
    if (b.size() < to) {
        b.resize(to, 0);
    }
}

// IPv4 frame: TCP (6) and UDP (17) get a full header, others 8 bytes.
inline Bytes Ipv4Frame(uint8_t protocol, uint32_t source, uint32_t destination, uint16_t sourcePort = 0,
                       uint16_t destinationPort = 0, std::initializer_list<uint16_t> tags = {})
{
    Bytes b = Ethernet(0x0800, tags);
    Ipv4Header(b, protocol, source, destination);
    Transport(b, sourcePort, destinationPort, protocol == 6 ? 20 : 8);
    Pad(b, 64);
    return b;
}

inline Bytes Ipv6Frame(uint8_t protocol, const Ip6Address &source, const Ip6Address &destination,
                       uint16_t sourcePort = 0, uint16_t destinationPort = 0)
{
    Bytes b = Ethernet(0x86DD);
    Ipv6Header(b, protocol, source, destination);
    Transport(b, sourcePort, destinationPort, protocol == 6 ? 20 : 8);
    return b;
}

// Rules: addresses and masks in host order here, stored in network order.
inline NfreIpRule Rule4(UCHAR action, UCHAR direction, UCHAR protocol, uint32_t local, uint32_t localMask,
                        uint32_t remote, uint32_t remoteMask, uint16_t localPort, uint16_t remotePort)
{
    NfreIpRule r{};
    r.Family = 2;
    r.Action = action;
    r.Direction = direction;
    r.Protocol = protocol;
    uint32_t v = htonl(local);
    memcpy(r.Address1, &v, 4);
    v = htonl(localMask);
    memcpy(r.Mask1, &v, 4);
    v = htonl(remote);
    memcpy(r.Address2, &v, 4);
    v = htonl(remoteMask);
    memcpy(r.Mask2, &v, 4);
    r.Port1 = htons(localPort);
    r.Port2 = htons(remotePort);
    return r;
}

inline NfreIpRule Rule6(UCHAR action, UCHAR direction, UCHAR protocol, const Ip6Address &remote, unsigned remotePrefix,
                        uint16_t remotePort)
{
    NfreIpRule r{};
    r.Family = 10;
    r.Action = action;
    r.Direction = direction;
    r.Protocol = protocol;
    memcpy(r.Address2, remote.Bytes, 16);
    for (unsigned i = 0; i < 16; ++i) {
        unsigned bits = remotePrefix > i * 8 ? remotePrefix - i * 8 : 0;
        r.Mask2[i] = bits >= 8 ? 0xFF : static_cast<UCHAR>(0xFF << (8 - bits));
        if (bits == 0) {
            r.Mask2[i] = 0;
        }
    }
    r.Port2 = htons(remotePort);
    return r;
}

// Deny everything, both families and both directions.
inline std::vector<NfreIpRule> BlockAll()
{
    std::vector<NfreIpRule> rules;
    for (UCHAR direction : {NFRE_DIRECTION_INBOUND, NFRE_DIRECTION_OUTBOUND}) {
        rules.push_back(Rule4(NFRE_ACTION_DENY, direction, 0, 0, 0, 0, 0, 0, 0));
        NfreIpRule r6{};
        r6.Family = 10;
        r6.Action = NFRE_ACTION_DENY;
        r6.Direction = direction;
        rules.push_back(r6);
    }
    return rules;
}

} // namespace netcontain_testing
