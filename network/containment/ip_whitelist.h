#pragma once
// The IP whitelist of channel 12: the remote networks that stay reachable
// while the host is contained. Little-endian, packed: a 24-byte header whose
// u32 at offset 20 counts the records, then the records back to back, each
// {u16 type, u16 size, body}: type 1 IPv4 (9 bytes: u32 address whose most
// significant byte is the first octet, u8 prefix), type 2 IPv6 (21 bytes: 16
// address bytes in network order, u8 prefix).

#include <cstddef>

#include "network/containment/rule_container.h"

inline constexpr ULONG IP_WHITELIST_CHANNEL = 12;
inline constexpr ULONG IP_WHITELIST_HEADER_SIZE = 24;
inline constexpr ULONG IP_WHITELIST_COUNT_OFFSET = 20;
inline constexpr ULONG IP_WHITELIST_MAX_RECORDS = 4096;
inline constexpr USHORT IP_WHITELIST_RECORD_IPV4 = 1;
inline constexpr USHORT IP_WHITELIST_RECORD_IPV6 = 2;
inline constexpr USHORT IP_WHITELIST_IPV4_SIZE = 9;
inline constexpr USHORT IP_WHITELIST_IPV6_SIZE = 21;
// The kept copy of the list ("NPMw").
inline constexpr ULONG QV_TAG_NPM_WHITELIST = 912;

// 0 for a list with records, STATUS_IPWL_EMPTY for a header alone with count
// 0, else the first fault found (STATUS_INVALID_PARAMETER_1 for no content).
NTSTATUS ValidateIpWhitelist(const void *content, size_t size);

// The record count of a list of at least the header's size.
ULONG IpWhitelistRecordCount(const UCHAR *content);

// The allow rule of one record (any protocol, both directions, the remote
// network as endpoint 2). False for a record of another type.
bool BuildIpWhitelistRule(USHORT type, const UCHAR *body, NetworkRule *rule);

// A new policy container holding the allow rules of a validated list, in
// record order; records of another type are logged and skipped. Null when
// it cannot be allocated.
RuleContainer *BuildIpWhitelistContainer(RuleContainerSet &set, const UCHAR *content, size_t size);
