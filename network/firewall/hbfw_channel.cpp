#include "network/firewall/hbfw_channel.h"

#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace {

using SZ = unsigned long long;

ULONG64 Pointer(const UCHAR *entry, SIZE_T offset) { return HbfwRead<ULONG64>(entry, offset); }

// A text or blob: one element of its length; a null reference with a
// non-zero length is refused like one out of range.
bool ValidText(const UCHAR *content, SIZE_T size, ULONG64 pointer, ULONG64 length)
{
    return length == 0 || ValidateHbfwArray(content, size, pointer, 1, length);
}

// A list with a non-zero count must lie in the content.
bool ValidList(const UCHAR *content, SIZE_T size, const UCHAR *entry, SIZE_T field, SIZE_T elementSize)
{
    const USHORT count = HbfwRead<USHORT>(entry, field);
    return count == 0 || ValidateHbfwArray(content, size, Pointer(entry, field + 2), count, elementSize);
}

NTSTATUS ValidateHbfwRule(const HbfwLimits *limits, const UCHAR *content, SIZE_T size, const UCHAR *entry)
{
    const USHORT version = HbfwRead<USHORT>(entry, 0);
    const USHORT entrySize = HbfwRead<USHORT>(entry, 2);
    if (version > limits->Rule) {
        return STATUS_SUCCESS;
    }
    if (entrySize < HBFW_RULE_V1_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found Hbfw V1 rule with incompatible rule size %Iu",
                 static_cast<SZ>(entrySize));
        return STATUS_INVALID_PARAMETER_5;
    }
    const USHORT imageLength = HbfwRead<USHORT>(entry, HBFW_R_IMAGE_LENGTH);
    const ULONG imageOffset = HbfwRead<ULONG>(entry, HBFW_R_IMAGE_OFFSET);
    if (imageOffset != 0 && imageLength != 0 && static_cast<ULONG64>(imageOffset) + imageLength > size) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found Hbfw V1 rule with incompatible image file name size %Iu at offset %Iu",
                 static_cast<SZ>(imageLength), static_cast<SZ>(imageOffset));
        return STATUS_INVALID_PARAMETER_5;
    }
    const ULONG sidOffset = HbfwRead<ULONG>(entry, HBFW_R_SID_OFFSET);
    if (sidOffset != 0 && static_cast<ULONG64>(sidOffset) + HBFW_SERVICE_SID_SIZE > size) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found Hbfw V1 rule with incompatible service SID size %Iu at offset %Iu",
                 static_cast<SZ>(HBFW_SERVICE_SID_SIZE), static_cast<SZ>(sidOffset));
        return STATUS_INVALID_PARAMETER_5;
    }
    if (version == HBFW_RULE_V1) {
        return STATUS_SUCCESS;
    }
    if (entrySize < HBFW_RULE_V2_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found Hbfw V2 rule with incompatible rule size %Iu",
                 static_cast<SZ>(entrySize));
        return STATUS_INVALID_PARAMETER_6;
    }
    const ULONG dfaOffset = HbfwRead<ULONG>(entry, HBFW_R_DFA_OFFSET);
    const ULONG dfaSize = HbfwRead<ULONG>(entry, HBFW_R_DFA_SIZE);
    if (dfaOffset != 0) {
        if (static_cast<ULONG64>(dfaOffset) + dfaSize > size) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw V2 rule with incompatible image file name DFA size %Iu at offset "
                     "%Iu",
                     static_cast<SZ>(dfaSize), static_cast<SZ>(dfaOffset));
            return STATUS_INVALID_PARAMETER_6;
        }
        if (imageOffset != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw V2 rule with both image file name and image file name DFA");
            return STATUS_INVALID_PARAMETER_6;
        }
    }
    if (version == HBFW_RULE_V2) {
        return STATUS_SUCCESS;
    }
    if (entrySize < HBFW_RULE_V3_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found Hbfw V3 rule with incompatible rule size %Iu",
                 static_cast<SZ>(entrySize));
        return STATUS_INVALID_PARAMETER_7;
    }
    const USHORT maskCount = HbfwRead<USHORT>(entry, HBFW_R_MASK_COUNT);
    if (maskCount == 0) {
        return STATUS_SUCCESS;
    }
    const ULONG64 masks = Pointer(entry, HBFW_R_MASKS);
    if (!ValidateHbfwArray(content, size, masks, maskCount, 8)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found Hbfw V3 rule with incorrect FqdnMasks pointer address %p",
                 reinterpret_cast<void *>(masks));
        return STATUS_INVALID_PARAMETER_7;
    }
    const UCHAR direction = entry[HBFW_R_DIRECTION];
    if (direction != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found Hbfw V3 rule with Direction NOT set to Outbound: %hu",
                 static_cast<USHORT>(direction));
        return STATUS_INVALID_PARAMETER_7;
    }
    const UCHAR family = entry[HBFW_R_FAMILY];
    const UCHAR *remote = entry + HBFW_R_REMOTE_ADDRESS;
    bool remoteSet = false;
    if (family == 2) {
        remoteSet = HbfwRead<ULONG>(remote, 0) != 0;
    } else if (family == 10) {
        for (int i = 0; i < 16; ++i) {
            remoteSet = remoteSet || remote[i] != 0;
        }
    }
    if (remoteSet) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found Hbfw V3 rule with Fqdn and RemoteAddress set at the same time");
        return STATUS_INVALID_PARAMETER_7;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateNetworkProfile(const HbfwLimits *limits, const UCHAR *content, SIZE_T size, const UCHAR *entry)
{
    const USHORT version = HbfwRead<USHORT>(entry, 0);
    const USHORT entrySize = HbfwRead<USHORT>(entry, 2);
    if (version > limits->Profile) {
        return STATUS_SUCCESS;
    }
    if (entrySize < HBFW_PROFILE_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found network profile with incompatible size %Iu",
                 static_cast<SZ>(entrySize));
        return STATUS_INVALID_PARAMETER_10;
    }
    if (version != HBFW_NETWORK_PROFILE_V1) {
        return STATUS_SUCCESS;
    }
    const USHORT https = HbfwRead<USHORT>(entry, HBFW_P_HTTPS);
    const USHORT icmpIps = HbfwRead<USHORT>(entry, HBFW_P_ICMP_IPS);
    const USHORT icmpDomains = HbfwRead<USHORT>(entry, HBFW_P_ICMP_DOMAINS);
    const USHORT dns = HbfwRead<USHORT>(entry, HBFW_P_DNS_LOOKUPS);
    if (https > HBFW_PROFILE_MAX_CHECKS) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found NETWORK_PROFILE_V1 with incompatible number of Https checks %hu", https);
        return STATUS_INVALID_PARAMETER_10;
    }
    if (static_cast<ULONG>(icmpIps) + icmpDomains > HBFW_PROFILE_MAX_CHECKS) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found NETWORK_PROFILE_V1 with incompatible number of Icmp checks, domain checks "
                 "%hu and ip checks %hu",
                 icmpDomains, icmpIps);
        return STATUS_INVALID_PARAMETER_10;
    }
    if (dns > HBFW_PROFILE_MAX_CHECKS) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found NETWORK_PROFILE_V1 with incompatible number of Dns checks %hu", dns);
        return STATUS_INVALID_PARAMETER_10;
    }

    auto refuse = [entry](const char *what, SIZE_T field) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found NETWORK_PROFILE_V1 with invalid %s pointer address %p "
                 "and count %hu",
                 what, reinterpret_cast<void *>(Pointer(entry, field + 2)), HbfwRead<USHORT>(entry, field));
        return STATUS_INVALID_PARAMETER_11;
    };
    auto refuseText = [](const char *what, ULONG64 pointer, ULONG64 length) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found NETWORK_PROFILE_V1 with invalid %s pointer address %p "
                 "and count %hu",
                 what, reinterpret_cast<void *>(pointer), static_cast<USHORT>(length));
        return STATUS_INVALID_PARAMETER_11;
    };
    struct Plain {
        const char *Name;
        SIZE_T Field;
        SIZE_T ElementSize;
    };
    static const Plain kPlain[] = {
        {"AssociatedRules", HBFW_P_RULES, 8},
        {"HostIPs", HBFW_P_HOST_IPS, HBFW_HOST_IP_SIZE},
        {"Gateways", HBFW_P_GATEWAYS, HBFW_SERVER_IP_SIZE},
        {"DnsServers", HBFW_P_DNS_SERVERS, HBFW_SERVER_IP_SIZE},
        {"DhcpServers", HBFW_P_DHCP_SERVERS, HBFW_SERVER_IP_SIZE},
        {"WinsServers", HBFW_P_WINS_SERVERS, HBFW_SERVER_IP_SIZE},
    };
    for (const Plain &list : kPlain) {
        if (!ValidList(content, size, entry, list.Field, list.ElementSize)) {
            return refuse(list.Name, list.Field);
        }
    }
    // Lists of texts: each element holds a u16 length and a reference,
    // textAt bytes into the element.
    auto texts = [&](const char *name, const char *textName, SIZE_T field, SIZE_T elementSize,
                     SIZE_T lengthAt) -> NTSTATUS {
        if (!ValidList(content, size, entry, field, elementSize)) {
            return refuse(name, field);
        }
        const USHORT count = HbfwRead<USHORT>(entry, field);
        const auto *elements = reinterpret_cast<const UCHAR *>(Pointer(entry, field + 2));
        for (USHORT i = 0; i < count; ++i) {
            const UCHAR *element = elements + i * elementSize;
            const USHORT length = HbfwRead<USHORT>(element, lengthAt);
            const ULONG64 text = Pointer(element, lengthAt + 2);
            if (!ValidText(content, size, text, length)) {
                return refuseText(textName, text, length);
            }
        }
        return STATUS_SUCCESS;
    };
    NTSTATUS status = texts("Ssids", "Ssids string", HBFW_P_SSIDS, HBFW_TEXT_ELEMENT_SIZE, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = texts("ReachabilityChecks", "ReachabilityCheck domain", HBFW_P_HTTPS, HBFW_HTTPS_ELEMENT_SIZE, 2);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ValidList(content, size, entry, HBFW_P_ICMP_IPS, HBFW_SERVER_IP_SIZE)) {
        return refuse("IcmpIpAddrChecks", HBFW_P_ICMP_IPS);
    }
    status = texts("IcmpDomainChecks", "IcmpDomainChecks domain", HBFW_P_ICMP_DOMAINS, HBFW_TEXT_ELEMENT_SIZE, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = texts("DnsLookups", "DnsLookups domain", HBFW_P_DNS_LOOKUPS, HBFW_DNS_ELEMENT_SIZE, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *lookups = reinterpret_cast<const UCHAR *>(Pointer(entry, HBFW_P_DNS_LOOKUPS + 2));
    for (USHORT i = 0; i < dns; ++i) {
        const UCHAR *lookup = lookups + i * HBFW_DNS_ELEMENT_SIZE;
        const UCHAR matches = lookup[10];
        const ULONG64 array = Pointer(lookup, 11);
        if (matches != 0 && !ValidateHbfwArray(content, size, array, matches, HBFW_EXPECTED_MATCH_SIZE)) {
            return refuseText("DnsLookups.ExpectedMatches", array, matches);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ValidateCommonDataSection(const UCHAR *content, SIZE_T size, const UCHAR *entry)
{
    const USHORT entrySize = HbfwRead<USHORT>(entry, 2);
    if (entrySize < HBFW_COMMON_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found HbfwCommonDataSection with incompatible size %hu",
                 entrySize);
        return STATUS_INVALID_PARAMETER_12;
    }
    const USHORT total = HbfwRead<USHORT>(entry, HBFW_C_STRING_COUNT);
    const USHORT regular = HbfwRead<USHORT>(entry, HBFW_C_REGULAR_COUNT);
    if (regular > total) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found fqdn HbfwCommonDataSection with incompatible number of regular strings vs "
                 "total strings %hu : %hu",
                 regular, total);
        return STATUS_INVALID_PARAMETER_12;
    }
    const USHORT dfaCount = HbfwRead<USHORT>(entry, HBFW_C_DFA_COUNT);
    if (dfaCount != 0) {
        const ULONG64 dfas = Pointer(entry, HBFW_C_DFAS);
        if (!ValidateHbfwArray(content, size, dfas, dfaCount, HBFW_DFA_ELEMENT_SIZE)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw V3 rule with invalid FqdnDfas pointer address %p",
                     reinterpret_cast<void *>(dfas));
            return STATUS_INVALID_PARAMETER_12;
        }
        for (USHORT i = 0; i < dfaCount; ++i) {
            const auto *element = reinterpret_cast<const UCHAR *>(dfas) + i * HBFW_DFA_ELEMENT_SIZE;
            const ULONG length = HbfwRead<ULONG>(element, 0);
            const ULONG64 blob = Pointer(element, 4);
            if (!ValidText(content, size, blob, length)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "HbfwChannelValidator found Hbfw V3 rule with invalid FqdnDfas pointer at index %hu, address "
                         "%p, length %u",
                         i, reinterpret_cast<void *>(blob), length);
                return STATUS_INVALID_PARAMETER_12;
            }
        }
    }
    if (total != 0) {
        const ULONG64 strings = Pointer(entry, HBFW_C_STRINGS);
        if (!ValidateHbfwArray(content, size, strings, total, HBFW_STRING_ELEMENT_SIZE)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw V3 rule with invalid FqdnStrings pointer address %p",
                     reinterpret_cast<void *>(strings));
            return STATUS_INVALID_PARAMETER_12;
        }
        for (USHORT i = 0; i < total; ++i) {
            const auto *element = reinterpret_cast<const UCHAR *>(strings) + i * HBFW_STRING_ELEMENT_SIZE;
            const USHORT length = HbfwRead<USHORT>(element, 0);
            const ULONG64 text = Pointer(element, 2);
            if (!ValidText(content, size, text, length)) {
                QV_TRACE(
                    TRACE_LEVEL_ERROR,
                    "HbfwChannelValidator found Hbfw V3 rule with invalid FqdnStrings pointer at index %hu, address "
                    "%p, length %u",
                    i, reinterpret_cast<void *>(text), static_cast<ULONG>(length));
                return STATUS_INVALID_PARAMETER_12;
            }
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

bool ValidateHbfwArray(const UCHAR *content, SIZE_T size, ULONG64 pointer, ULONG64 count, ULONG64 elementSize)
{
    const auto start = reinterpret_cast<ULONG64>(content);
    if (pointer == 0 || pointer < start) {
        return false;
    }
    const unsigned __int128 product = static_cast<unsigned __int128>(count) * elementSize;
    if (product > 0xFFFFFFFFull) {
        QV_TRACE(
            TRACE_LEVEL_ERROR,
            "HbfwChannelValidator found array at %p with ArrayCount=%Iu and ObjectSize=%Iu that exceeds ULONG_MAX.",
            reinterpret_cast<void *>(pointer), static_cast<SZ>(count), static_cast<SZ>(elementSize));
        return false;
    }
    ULONG64 end = 0;
    if (__builtin_add_overflow(pointer, static_cast<ULONG64>(product), &end)) {
        return false;
    }
    return end - start <= size;
}

NTSTATUS CheckHbfwEntrySize(const UCHAR *entry)
{
    const USHORT version = HbfwRead<USHORT>(entry, 0);
    const USHORT size = HbfwRead<USHORT>(entry, 2);
    switch (version) {
    case HBFW_RULE_V1:
        return size == HBFW_RULE_V1_SIZE ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    case HBFW_RULE_V2:
        return size == HBFW_RULE_V2_SIZE ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    case HBFW_RULE_V3:
        return size == HBFW_RULE_V3_SIZE ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    case HBFW_NETWORK_PROFILE_V1:
        return size == HBFW_PROFILE_SIZE ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    case HBFW_COMMON_DATA_SECTION:
        return size >= HBFW_COMMON_MIN_SIZE ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    default:
        return STATUS_UNKNOWN_REVISION;
    }
}

namespace {

// The channel header: its size against the attached one, then its version,
// channel id and format. *count gets the entry count.
NTSTATUS ValidateHbfwHeader(const UCHAR *content, SIZE_T size, ULONG *count)
{
    if (content == nullptr || size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found invalid Hbfw channel header");
        return STATUS_INVALID_PARAMETER_MIX;
    }
    if (size < HBFW_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found invalid Hbfw channel size: expected at least %Iu bytes, found %Iu bytes",
                 static_cast<SZ>(HBFW_HEADER_SIZE), static_cast<SZ>(size));
        return STATUS_INVALID_PARAMETER_2;
    }
    const ULONG total = HbfwRead<ULONG>(content, HBFW_HDR_TOTAL_SIZE);
    if (total != size) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator mismatching Hbfw channel sizes: header size %Iu, attached size %Iu",
                 static_cast<SZ>(total), static_cast<SZ>(size));
        return STATUS_INVALID_PARAMETER_2;
    }
    const USHORT headerVersion = HbfwRead<USHORT>(content, HBFW_HDR_VERSION);
    const ULONG channelId = HbfwRead<ULONG>(content, HBFW_HDR_CHANNEL_ID);
    const USHORT format = HbfwRead<USHORT>(content, HBFW_HDR_FORMAT);
    if (headerVersion != HBFW_HEADER_VERSION || channelId != HBFW_CHANNEL_ID || format != HBFW_CHANNEL_FORMAT) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found unsupported Hbfw channel metadata: channel-version: %u, channel-id: %u, "
                 "channel-format: %u",
                 static_cast<ULONG>(headerVersion), channelId, static_cast<ULONG>(format));
        return STATUS_INVALID_PARAMETER_3;
    }
    *count = HbfwRead<ULONG>(content, HBFW_HDR_ENTRY_COUNT);
    return STATUS_SUCCESS;
}

// The entry's size for its version; a wrong one is logged with the kind's
// message and refuses the channel.
NTSTATUS CheckEntrySize(const UCHAR *entry, SIZE_T offset, ULONG index, const char *message)
{
    const NTSTATUS status = CheckHbfwEntrySize(entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, message, index, static_cast<SZ>(offset), HbfwRead<USHORT>(entry, 0),
                 HbfwRead<USHORT>(entry, 2), status);
        return STATUS_INVALID_PARAMETER_4;
    }
    return STATUS_SUCCESS;
}

// A rule entry (versions 1 to 3); the first rule with masks fixes up the
// channel's shared object.
NTSTATUS ValidateRuleEntry(const HbfwLimits *limits, UCHAR *content, SIZE_T size, SIZE_T offset, ULONG index,
                           bool *fixedUp)
{
    UCHAR *entry = content + offset;
    NTSTATUS status =
        CheckEntrySize(entry, offset, index,
                       "HbfwChannelValidator found Hbfw rule %u at offset %Iu with RuleVersion=%hu but unexpected "
                       "RuleSize=%hu: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USHORT version = HbfwRead<USHORT>(entry, 0);
    if (!*fixedUp && version == HBFW_RULE_V3 && HbfwRead<USHORT>(entry, HBFW_R_MASK_COUNT) != 0) {
        status = ValidateFixupObject(content, size, offset + HBFW_R_MASKS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator failed to fix up fw ruleV3+ buffer: %!STATUS!", status);
            return status;
        }
        *fixedUp = true;
    }
    status = ValidateHbfwRule(limits, content, size, entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found invalid Hbfw rule %Iu: %!STATUS!",
                 static_cast<SZ>(index), status);
    }
    return status;
}

NTSTATUS ValidateProfileEntry(const HbfwLimits *limits, UCHAR *content, SIZE_T size, SIZE_T offset, ULONG index,
                              bool *fixedUp)
{
    UCHAR *entry = content + offset;
    NTSTATUS status =
        CheckEntrySize(entry, offset, index,
                       "HbfwChannelValidator found network profile %u at offset %Iu with RuleVersion=%hu but "
                       "unexpected RuleSize=%hu: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!*fixedUp) {
        status = ValidateFixupObject(content, size, offset + HBFW_P_RULES + 2);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator failed to fix up network profile buffer: %!STATUS!",
                     status);
            return status;
        }
    }
    status = ValidateNetworkProfile(limits, content, size, entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found invalid Hbfw network profile %Iu: %!STATUS!",
                 static_cast<SZ>(index), status);
        return status;
    }
    *fixedUp = true;
    return STATUS_SUCCESS;
}

// The common data section; a channel holds at most one.
NTSTATUS ValidateCommonEntry(UCHAR *content, SIZE_T size, SIZE_T offset, ULONG index, bool *fixedUp, bool *haveCommon)
{
    UCHAR *entry = content + offset;
    NTSTATUS status =
        CheckEntrySize(entry, offset, index,
                       "HbfwChannelValidator found common data section %u at offset %Iu with RuleVersion=%hu but "
                       "unexpected RuleSize=%hu: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!*fixedUp) {
        status = ValidateFixupObject(content, size, offset + HBFW_C_DFAS);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator failed to fix up fqdn data buffer: %!STATUS!", status);
            return status;
        }
    }
    if (*haveCommon) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found duplicate HbfwCommonDataSection %Iu",
                 static_cast<SZ>(index));
        return STATUS_INVALID_PARAMETER;
    }
    *haveCommon = true;
    status = ValidateCommonDataSection(content, size, entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelValidator found invalid Hbfw HbfwCommonDataSection %Iu: %!STATUS!",
                 static_cast<SZ>(index), status);
        return status;
    }
    *fixedUp = true;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ValidateHbfwChannel(const HbfwLimits *limits, UCHAR *content, SIZE_T size)
{
    ULONG count = 0;
    NTSTATUS status = ValidateHbfwHeader(content, size, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (size < HBFW_HEADER_SIZE + 4) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelValidator found Hbfw rule header %u at offset %Iu extending beyond channel buffer end", 0u,
                 static_cast<SZ>(HBFW_HEADER_SIZE));
        return STATUS_INVALID_PARAMETER_4;
    }

    bool fixedUp = false;
    bool haveCommon = false;
    SIZE_T offset = HBFW_HEADER_SIZE;
    for (ULONG i = 0;;) {
        ULONG_PTR address = 0;
        if (__builtin_add_overflow(reinterpret_cast<ULONG_PTR>(content), offset, &address)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw rule header %u at offset %Iu which experienced integer overflow "
                     "when adding to the channel data base address (%p).",
                     i, static_cast<SZ>(offset), content);
            return STATUS_INVALID_PARAMETER_4;
        }
        UCHAR *entry = content + offset;
        const USHORT version = HbfwRead<USHORT>(entry, 0);
        const USHORT entrySize = HbfwRead<USHORT>(entry, 2);
        if (entrySize < 4) {
            QV_TRACE(
                TRACE_LEVEL_ERROR,
                "HbfwChannelValidator found Hbfw rule header %u at offset %Iu with RuleSize=%u, which is less than "
                "the minimum required %Iu.",
                i, static_cast<SZ>(offset), static_cast<ULONG>(entrySize), 4ull);
            return STATUS_INVALID_PARAMETER_4;
        }
        if (offset + entrySize > size) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw rule %u at offset %Iu extending beyond channel buffer end", i,
                     static_cast<SZ>(offset));
            return STATUS_INVALID_PARAMETER_4;
        }
        if (version >= HBFW_RULE_V1 && version <= HBFW_RULE_V3) {
            status = ValidateRuleEntry(limits, content, size, offset, i, &fixedUp);
        } else if (version == HBFW_NETWORK_PROFILE_V1) {
            status = ValidateProfileEntry(limits, content, size, offset, i, &fixedUp);
        } else if (version == HBFW_COMMON_DATA_SECTION) {
            status = ValidateCommonEntry(content, size, offset, i, &fixedUp, &haveCommon);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "HbfwChannelValidator found unknown Hbfw channel entry;entry-version %hu, entry-size %hu", version,
                     entrySize);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        offset += entrySize;
        ++i;
        if (i == count) {
            return STATUS_SUCCESS;
        }
        if (size < offset + 4) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw rule header %u at offset %Iu extending beyond channel buffer end",
                     i, static_cast<SZ>(offset));
            return STATUS_INVALID_PARAMETER_4;
        }
        if (offset > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "HbfwChannelValidator found Hbfw rule header %u with offset %Iu that exceeds ULONG_MAX.", i,
                     static_cast<SZ>(offset));
            return STATUS_INVALID_PARAMETER_4;
        }
    }
}
