#pragma once
// The rules of the openings the sensor makes for its own traffic: the DNS
// allowance (narrowed to the host's name servers when it has any), TCP port
// allowances and the local host-firewall rules.

#include <cstddef>

#include "network/containment/network_rule.h"

inline constexpr ULONG RESOLV_CONF_MAX_NAME_SERVERS = 3;
inline constexpr char RESOLV_CONF_PATH[] = "/etc/resolv.conf";
// resolv.conf is read up to this many bytes.
inline constexpr ULONG RESOLV_CONF_MAX_SIZE = 64 * 1024;

struct NameServer {
    USHORT Family; // 2 or 10
    UCHAR Address[16];
};

// The "nameserver" lines of resolv.conf text, in order, at most
// RESOLV_CONF_MAX_NAME_SERVERS; lines that are not an IPv4 or IPv6 address
// are skipped.
ULONG ParseResolvConfNameServers(const char *text, size_t length, NameServer servers[RESOLV_CONF_MAX_NAME_SERVERS]);

// DNS over TCP (outbound) and DNS over UDP (both directions) to port 53 of
// any IPv4 remote.
void BuildDnsTcpRule(NetworkRule *rule);
void BuildDnsUdpRule(NetworkRule *rule);
// The same two narrowed to one name server (a host prefix).
void NarrowToNameServer(NetworkRule *rule, const NameServer &server);

// A TCP rule for a port (host order) on endpoint 1 (local) or endpoint 2
// (remote) of the family, both directions, allow.
void BuildTcpPortRule(NetworkRule *rule, USHORT port, USHORT family, bool local, UCHAR kind);
