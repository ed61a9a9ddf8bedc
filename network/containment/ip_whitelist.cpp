#include "network/containment/ip_whitelist.h"

#include <cstdint>
#include <cstring>

#include "runtime/base/trace.h"

namespace {

USHORT ReadU16(const UCHAR *at)
{
    USHORT value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

ULONG ReadU32(const UCHAR *at)
{
    ULONG value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

NTSTATUS Truncated(size_t remaining, ULONG required, ULONG number, ULONG count)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "There are only %lld bytes remaining (%lld or more required)",
             static_cast<long long>(remaining), static_cast<long long>(required));
    QV_TRACE(TRACE_LEVEL_ERROR, "Error processing record %u out of %u.", number, count);
    return STATUS_IPWL_RECORD_TRUNCATED;
}

} // namespace

ULONG IpWhitelistRecordCount(const UCHAR *content) { return ReadU32(content + IP_WHITELIST_COUNT_OFFSET); }

NTSTATUS ValidateIpWhitelist(const void *content, size_t size)
{
    if (content == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid(nullptr) content buffer received for IP whitelist file, size=%llu",
                 static_cast<unsigned long long>(size));
        return STATUS_INVALID_PARAMETER_1;
    }
    const auto *bytes = static_cast<const UCHAR *>(content);
    const unsigned long long header = IP_WHITELIST_HEADER_SIZE;
    if (size < IP_WHITELIST_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid content size for IP whitelist file.  Expected a value greater than or equal to %llu, "
                 "actual value: %llu.",
                 header, static_cast<unsigned long long>(size));
        return STATUS_IPWL_CONTENT_TOO_SMALL;
    }
    const ULONG count = IpWhitelistRecordCount(bytes);
    if (size == IP_WHITELIST_HEADER_SIZE) {
        if (count == 0) {
            return STATUS_IPWL_EMPTY;
        }
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid record count for IP whitelist file.  Content size of %llu bytes indicates that there should "
                 "be no records present, however, record count was %u.",
                 header, count);
        return STATUS_IPWL_RECORDS_IN_HEADER_ONLY;
    }
    if (size == SIZE_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid content size for IP whitelist file. Size is greater than size_t max: %llu",
                 static_cast<unsigned long long>(size));
        return STATUS_IPWL_CONTENT_TOO_LARGE;
    }
    if (count > IP_WHITELIST_MAX_RECORDS) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid record count for IP whitelist file.  Expected a value less than or equal to %u, actual "
                 "value: %u.",
                 IP_WHITELIST_MAX_RECORDS, count);
        return STATUS_IPWL_TOO_MANY_RECORDS;
    }
    // count is at most 4096 here, so neither bound overflows.
    const unsigned long long largest = header + 21ULL * count;
    const unsigned long long smallest = header + 9ULL * count;
    if (size > largest) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid content size for IP whitelist file based on a record count of %u.  Expected a value less "
                 "than or equal to %llu, actual value: %llu.",
                 count, largest, static_cast<unsigned long long>(size));
        return STATUS_IPWL_CONTENT_TOO_LARGE;
    }
    if (size < smallest) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid content size for IP whitelist file based on a record count of %u.  Expected a value greater "
                 "than or equal to %llu, actual value: %llu.",
                 count, smallest, static_cast<unsigned long long>(size));
        return STATUS_IPWL_RECORD_TRUNCATED;
    }

    size_t offset = IP_WHITELIST_HEADER_SIZE;
    for (ULONG number = 1; number <= count; ++number) {
        const size_t remaining = size - offset;
        if (remaining < 4) {
            return Truncated(remaining, 4, number, count);
        }
        const USHORT type = ReadU16(bytes + offset);
        const USHORT recordSize = ReadU16(bytes + offset + 2);
        if (type == IP_WHITELIST_RECORD_IPV4 || type == IP_WHITELIST_RECORD_IPV6) {
            const bool v4 = type == IP_WHITELIST_RECORD_IPV4;
            const USHORT expected = v4 ? IP_WHITELIST_IPV4_SIZE : IP_WHITELIST_IPV6_SIZE;
            if (recordSize != expected) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Invalid record size for %s record %u in IP whitelist channel data file.  Expected: %u, "
                         "actual: %u.",
                         v4 ? "IPv4" : "IPv6", number, static_cast<unsigned>(expected),
                         static_cast<unsigned>(recordSize));
                return STATUS_IPWL_BAD_RECORD_SIZE;
            }
            const ULONG body = expected - 4U;
            if (remaining - 4 < body) {
                return Truncated(remaining - 4, body, number, count);
            }
            const ULONG prefix = bytes[offset + expected - 1];
            const ULONG most = v4 ? 32 : 128;
            if (prefix == 0 || prefix > most) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Invalid bit count for %s record %u in IP whitelist channel data file.  Expected a value "
                         "greater than or equal to %u and less than or equal to %u, actual value: %u.",
                         v4 ? "IPv4" : "IPv6", number, 1U, most, prefix);
                return v4 ? STATUS_IPWL_BAD_IPV4_PREFIX : STATUS_IPWL_BAD_IPV6_PREFIX;
            }
            offset += expected;
            continue;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid record type for record %u in IP whitelist channel data file: %u.", number,
                 static_cast<unsigned>(type));
        return STATUS_IPWL_BAD_RECORD_TYPE;
    }
    if (offset < size) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid content size for IP whitelist file.  Expected value: %llu, actual value: %llu.  (Record "
                 "count: %u.)",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size), count);
        return STATUS_IPWL_TRAILING_BYTES;
    }
    return STATUS_SUCCESS;
}

bool BuildIpWhitelistRule(USHORT type, const UCHAR *body, NetworkRule *rule)
{
    if (type != IP_WHITELIST_RECORD_IPV4 && type != IP_WHITELIST_RECORD_IPV6) {
        return false;
    }
    InitializeNetworkRule(rule, NETWORK_RULE_SIZE);
    rule->Protocol = NPM_PROTOCOL_ANY;
    rule->Direction = NPM_DIRECTION_BOTH;
    rule->Action = NPM_ACTION_ALLOW;
    rule->Kind = NPM_RULE_KIND_CONTAINMENT;
    if (type == IP_WHITELIST_RECORD_IPV4) {
        const ULONG address = ReadU32(body);
        rule->Endpoint2.Family = NPM_FAMILY_IPV4;
        rule->Endpoint2.Ipv4Address[0] = static_cast<UCHAR>(address >> 24);
        rule->Endpoint2.Ipv4Address[1] = static_cast<UCHAR>(address >> 16);
        rule->Endpoint2.Ipv4Address[2] = static_cast<UCHAR>(address >> 8);
        rule->Endpoint2.Ipv4Address[3] = static_cast<UCHAR>(address);
        rule->PrefixLength2 = body[4];
    } else {
        rule->Endpoint2.Family = NPM_FAMILY_IPV6;
        std::memcpy(rule->Endpoint2.Ipv6Address, body, 16);
        rule->PrefixLength2 = body[16];
    }
    return true;
}

RuleContainer *BuildIpWhitelistContainer(RuleContainerSet &set, const UCHAR *content, size_t size)
{
    const ULONG count = IpWhitelistRecordCount(content);
    RuleContainer *container = AllocateRuleContainer(RULE_CONTAINER_KIND_POLICY, count);
    if (container == nullptr) {
        return nullptr;
    }
    size_t offset = IP_WHITELIST_HEADER_SIZE;
    for (ULONG i = 0; i < count && size - offset >= 4; ++i) {
        const USHORT type = ReadU16(content + offset);
        const USHORT recordSize = ReadU16(content + offset + 2);
        NetworkRule rule;
        if (BuildIpWhitelistRule(type, content + offset + 4, &rule)) {
            set.AppendRule(container, &rule, nullptr);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown record type: %d (size %d)", type, recordSize);
        }
        if (recordSize == 0 || recordSize > size - offset) {
            break;
        }
        offset += recordSize;
    }
    return container;
}
