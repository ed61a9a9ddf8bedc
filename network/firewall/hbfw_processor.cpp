#include "network/firewall/hbfw_processor.h"

#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

using SZ = unsigned long long;

template <typename T>
T *AllocateArray(ULONG64 count, ULONG tag)
{
    if (count == 0) {
        return nullptr;
    }
    void *block = ExAllocatePoolWithTag(1, count * sizeof(T), tag);
    if (block != nullptr) {
        std::memset(block, 0, count * sizeof(T));
    }
    return static_cast<T *>(block);
}

void FreeBlock(void *block, ULONG tag)
{
    if (block != nullptr) {
        ExFreePoolWithTag(block, tag);
    }
}

void FreeBuffer(HbfwBuffer *buffer, ULONG tag)
{
    FreeBlock(buffer->Data, tag);
    buffer->Data = nullptr;
    buffer->Length = 0;
}

void FreeBufferList(HbfwList<HbfwBuffer> *list, ULONG tag)
{
    for (ULONG i = 0; list->Items != nullptr && i < list->Count; ++i) {
        FreeBuffer(&list->Items[i], tag);
    }
    FreeBlock(list->Items, tag);
    *list = {};
}

bool CopyBuffer(HbfwBuffer *buffer, ULONG64 source, ULONG length, ULONG tag)
{
    buffer->Length = length;
    buffer->Data = nullptr;
    if (length == 0) {
        return true;
    }
    buffer->Data = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, length, tag));
    if (buffer->Data == nullptr) {
        return false;
    }
    std::memcpy(buffer->Data, reinterpret_cast<const void *>(source), length);
    return true;
}

ULONG64 Ref(const UCHAR *base, SIZE_T offset) { return HbfwRead<ULONG64>(base, offset); }

// A list of fixed-size elements copied as they are; false on allocation
// failure (an empty list needs none).
bool CopyElements(HbfwList<UCHAR> *list, const UCHAR *entry, SIZE_T field, SIZE_T elementSize)
{
    const USHORT count = HbfwRead<USHORT>(entry, field);
    list->Count = count;
    if (count == 0) {
        return true;
    }
    list->Items = AllocateArray<UCHAR>(static_cast<ULONG64>(count) * elementSize, QV_TAG_HBFW_PROFILE);
    if (list->Items == nullptr) {
        return false;
    }
    std::memcpy(list->Items, reinterpret_cast<const void *>(Ref(entry, field + 2)), count * elementSize);
    return true;
}

void PutAt(HbfwRuleRecord *record, SIZE_T offset, const void *value, SIZE_T size)
{
    std::memcpy(reinterpret_cast<UCHAR *>(record) + offset, value, size);
}

template <typename T>
T GetAt(const HbfwRuleRecord *record, SIZE_T offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const UCHAR *>(record) + offset, sizeof(T));
    return value;
}

// Grows a pointer array from capacity 1 by doubling.
template <typename T>
bool Append(T ***items, ULONG64 *count, ULONG64 *capacity, T *item, ULONG tag)
{
    if (*count == *capacity) {
        const ULONG64 grown = *capacity == 0 ? 1 : *capacity * 2;
        T **larger = AllocateArray<T *>(grown, tag);
        if (larger == nullptr) {
            return false;
        }
        if (*items != nullptr) {
            std::memcpy(larger, *items, *count * sizeof(T *));
            ExFreePoolWithTag(*items, tag);
        }
        *items = larger;
        *capacity = grown;
    }
    (*items)[(*count)++] = item;
    return true;
}

bool IsRuleVersion(USHORT version, USHORT limit)
{
    return version >= HBFW_RULE_V1 && version <= HBFW_RULE_V3 && version <= limit;
}

} // namespace

void FreeHbfwRuleList(NetworkRuleList *rules)
{
    for (ULONG64 i = 0; rules->Rules != nullptr && i < rules->Count; ++i) {
        FreeBlock(rules->Rules[i], QV_TAG_HBFW_RULE);
    }
    FreeBlock(rules->Rules, QV_TAG_HBFW_RULES);
    *rules = {};
}

void FreeNetworkProfile(NetworkProfileRecord *profile)
{
    if (profile == nullptr) {
        return;
    }
    FreeBlock(profile->RuleIds.Items, QV_TAG_HBFW_PROFILE);
    for (HbfwList<UCHAR> *list : {&profile->HostIps, &profile->Gateways, &profile->DhcpServers, &profile->DnsServers,
                                  &profile->WinsServers, &profile->IcmpIpChecks}) {
        FreeBlock(list->Items, QV_TAG_HBFW_PROFILE);
    }
    FreeBufferList(&profile->Ssids, QV_TAG_HBFW_PROFILE);
    FreeBufferList(&profile->IcmpDomainChecks, QV_TAG_HBFW_PROFILE);
    for (ULONG i = 0; profile->HttpsChecks.Items != nullptr && i < profile->HttpsChecks.Count; ++i) {
        FreeBuffer(&profile->HttpsChecks.Items[i].Domain, QV_TAG_HBFW_PROFILE);
    }
    FreeBlock(profile->HttpsChecks.Items, QV_TAG_HBFW_PROFILE);
    for (ULONG i = 0; profile->DnsLookups.Items != nullptr && i < profile->DnsLookups.Count; ++i) {
        FreeBuffer(&profile->DnsLookups.Items[i].Name, QV_TAG_HBFW_PROFILE);
        FreeBlock(profile->DnsLookups.Items[i].ExpectedMatches, QV_TAG_HBFW_PROFILE);
    }
    FreeBlock(profile->DnsLookups.Items, QV_TAG_HBFW_PROFILE);
    ExFreePoolWithTag(profile, QV_TAG_HBFW_PROFILE);
}

void FreeHbfwProfileList(HbfwProfileList *profiles)
{
    for (ULONG64 i = 0; profiles->Profiles != nullptr && i < profiles->Count; ++i) {
        FreeNetworkProfile(profiles->Profiles[i]);
    }
    FreeBlock(profiles->Profiles, QV_TAG_HBFW_PROFILES);
    *profiles = {};
}

void FreeHbfwCommonData(HbfwCommonData *common)
{
    FreeBufferList(&common->FqdnDfas, QV_TAG_HBFW_FQDN);
    FreeBufferList(&common->FqdnStrings, QV_TAG_HBFW_FQDN);
    common->RegularStringCount = 0;
}

HbfwChannelProcessor::HbfwChannelProcessor(const HbfwLimits &limits)
    : m_MaxRuleVersion(limits.Rule), m_MaxProfileVersion(limits.Profile), m_MaxCommonVersion(limits.Common)
{
}

HbfwChannelProcessor::~HbfwChannelProcessor() { FreeBlock(m_Copy, QV_TAG_HBFW_COPY); }

NTSTATUS HbfwChannelProcessor::Initialize(const void *content, SIZE_T size)
{
    if (content == nullptr || size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelProcessor initialized with invalid Hbfw channel header");
        return STATUS_INVALID_PARAMETER_MIX;
    }
    const auto *bytes = static_cast<const UCHAR *>(content);
    const ULONG channelVersion = size >= HBFW_HDR_CHANNEL_VERSION + 4 ? HbfwRead<ULONG>(bytes, HBFW_HDR_CHANNEL_VERSION)
                                                                      : 0;
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(1, size, QV_TAG_HBFW_COPY));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelProcessor failed to copy Hbfw channel datafor Hbfw channel-version %u, channel-size %Iu",
                 channelVersion, static_cast<SZ>(size));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, content, size);
    const HbfwLimits limits = {m_MaxRuleVersion, m_MaxProfileVersion, m_MaxCommonVersion};
    const NTSTATUS status = ValidateHbfwChannel(&limits, copy, size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelProcessor failed validation of Hbfw channel: channel-version: %u, channel-size: %Iu",
                 channelVersion, static_cast<SZ>(size));
        ExFreePoolWithTag(copy, QV_TAG_HBFW_COPY);
        return status;
    }
    const ULONG count = HbfwRead<ULONG>(copy, HBFW_HDR_ENTRY_COUNT);
    USHORT selected = 0;
    SIZE_T offset = HBFW_HEADER_SIZE;
    for (ULONG i = 0; i < count; ++i) {
        const USHORT version = HbfwRead<USHORT>(copy, offset);
        if (IsRuleVersion(version, m_MaxRuleVersion) && version > selected) {
            selected = version;
        }
        offset += HbfwRead<USHORT>(copy, offset + 2);
    }
    if (count != 0 && selected == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "HbfwChannelProcessor failed rule version selection of Hbfw channel: channel-version: %u, "
                 "channel-size: %Iu",
                 channelVersion, static_cast<SZ>(size));
        ExFreePoolWithTag(copy, QV_TAG_HBFW_COPY);
        return STATUS_NOT_SUPPORTED;
    }
    FreeBlock(m_Copy, QV_TAG_HBFW_COPY);
    m_Copy = copy;
    m_Size = size;
    m_ChannelVersion = channelVersion;
    m_SelectedVersion = selected;
    return STATUS_SUCCESS;
}

bool HbfwChannelProcessor::HasNoHbfwRules() const
{
    return m_Copy == nullptr || HbfwRead<ULONG>(m_Copy, HBFW_HDR_ENTRY_COUNT) == 0;
}

NTSTATUS HbfwChannelProcessor::ConvertHbfwRule(const UCHAR *entry, HbfwRuleRecord **record) const
{
    *record = nullptr;
    const USHORT version = HbfwRead<USHORT>(entry, 0);
    if (version > HBFW_RULE_V3 || version < HBFW_RULE_V1) {
        return STATUS_NOT_SUPPORTED;
    }
    const USHORT imageLength = HbfwRead<USHORT>(entry, HBFW_R_IMAGE_LENGTH);
    const ULONG imageOffset = HbfwRead<ULONG>(entry, HBFW_R_IMAGE_OFFSET);
    const ULONG sidOffset = HbfwRead<ULONG>(entry, HBFW_R_SID_OFFSET);
    const ULONG dfaOffset = version >= HBFW_RULE_V2 ? HbfwRead<ULONG>(entry, HBFW_R_DFA_OFFSET) : 0;
    const ULONG dfaLength = dfaOffset != 0 ? HbfwRead<ULONG>(entry, HBFW_R_DFA_SIZE) : 0;
    const USHORT maskCount = version >= HBFW_RULE_V3 ? HbfwRead<USHORT>(entry, HBFW_R_MASK_COUNT) : 0;

    ULONG64 length = NETWORK_RULE_SIZE;
    length += imageOffset != 0 ? imageLength : 0;
    length += sidOffset != 0 ? HBFW_SERVICE_SID_SIZE : 0;
    length += dfaLength;
    length += 8ull * maskCount;
    if (length > 0xFFFFFFFFull) {
        return STATUS_INTEGER_OVERFLOW;
    }
    auto *rule = static_cast<HbfwRuleRecord *>(ExAllocatePoolWithTag(1, length, QV_TAG_HBFW_RULE));
    if (rule == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelProcessor failed to allocate Hbfw rule");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeNetworkRule(rule, static_cast<ULONG>(length));

    const UCHAR family = entry[HBFW_R_FAMILY];
    const USHORT storedFamily = family == 23 ? NPM_FAMILY_IPV6 : family;
    rule->Endpoint1.Family = storedFamily;
    rule->Endpoint2.Family = storedFamily;
    rule->Endpoint1.Port = HbfwRead<USHORT>(entry, HBFW_R_LOCAL_PORT);
    rule->Endpoint2.Port = HbfwRead<USHORT>(entry, HBFW_R_REMOTE_PORT);
    if (family == NPM_FAMILY_IPV4) {
        std::memcpy(rule->Endpoint1.Ipv4Address, entry + HBFW_R_LOCAL_ADDRESS, 4);
        std::memcpy(rule->Endpoint2.Ipv4Address, entry + HBFW_R_REMOTE_ADDRESS, 4);
    } else if (family == NPM_FAMILY_IPV6 || family == 23) {
        std::memcpy(rule->Endpoint1.Ipv6Address, entry + HBFW_R_LOCAL_ADDRESS, 16);
        std::memcpy(rule->Endpoint2.Ipv6Address, entry + HBFW_R_REMOTE_ADDRESS, 16);
    }
    rule->UpperPort1 = HbfwRead<USHORT>(entry, HBFW_R_LOCAL_PORT_END);
    rule->UpperPort2 = HbfwRead<USHORT>(entry, HBFW_R_REMOTE_PORT_END);
    rule->PrefixLength1 = entry[HBFW_R_LOCAL_PREFIX];
    rule->PrefixLength2 = entry[HBFW_R_REMOTE_PREFIX];
    rule->IcmpType = entry[HBFW_R_ICMP_TYPE];
    rule->IcmpCode = entry[HBFW_R_ICMP_CODE];
    const ULONG report = HbfwRead<ULONG>(entry, HBFW_R_REPORT_FLAGS);
    rule->BoundingFlag = (report & 3) != 0 ? 1 : 0;
    if ((report & 1) != 0) {
        rule->BoundingWindow = HbfwRead<ULONG>(entry, HBFW_R_WINDOW);
        rule->BoundingLimit = HbfwRead<ULONG>(entry, HBFW_R_LIMIT);
    }
    rule->RuleFlags = report;
    rule->RuleId = HbfwRead<ULONG64>(entry, HBFW_R_RULE_ID);
    rule->Protocol = entry[HBFW_R_PROTOCOL];
    const UCHAR direction = entry[HBFW_R_DIRECTION];
    rule->Direction = direction >= 1 && direction <= 3 ? direction : 0;
    const UCHAR action = entry[HBFW_R_ACTION];
    rule->Action = action == NPM_ACTION_ALLOW || action == NPM_ACTION_DENY ? action : 0;
    rule->Kind = NPM_RULE_KIND_LOCAL_FIREWALL;
    const UCHAR channelFlags = entry[HBFW_R_FLAGS];
    const UCHAR flags = static_cast<UCHAR>(((channelFlags & 1) != 0 ? 0x04 : 0) | ((channelFlags & 2) != 0 ? 0x01 : 0) |
                                           ((channelFlags & 4) != 0 ? 0x02 : 0) | ((channelFlags & 8) != 0 ? 0x08 : 0));
    PutAt(rule, HBFW_REC_RULE_FLAGS, &flags, 1);

    auto *bytes = reinterpret_cast<UCHAR *>(rule);
    const UCHAR *content = m_Copy;
    ULONG tail = NETWORK_RULE_SIZE;
    if (sidOffset != 0) {
        PutAt(rule, HBFW_REC_SID_OFFSET, &tail, 4);
        std::memcpy(bytes + tail, content + sidOffset, HBFW_SERVICE_SID_SIZE);
        tail += HBFW_SERVICE_SID_SIZE;
    }
    if (imageOffset != 0) {
        PutAt(rule, HBFW_REC_IMAGE_OFFSET, &tail, 4);
        PutAt(rule, HBFW_REC_IMAGE_LENGTH, &imageLength, 2);
        std::memcpy(bytes + tail, content + imageOffset, imageLength);
        tail += imageLength;
    }
    if (dfaOffset != 0) {
        PutAt(rule, HBFW_REC_DFA_OFFSET, &tail, 4);
        PutAt(rule, HBFW_REC_DFA_LENGTH, &dfaLength, 4);
        std::memcpy(bytes + tail, content + dfaOffset, dfaLength);
        tail += dfaLength;
    }
    if (maskCount != 0) {
        const ULONG64 offset64 = tail;
        const ULONG64 count64 = maskCount;
        PutAt(rule, HBFW_REC_MASKS_OFFSET, &offset64, 8);
        PutAt(rule, HBFW_REC_MASKS_COUNT, &count64, 8);
        std::memcpy(bytes + tail, reinterpret_cast<const void *>(Ref(entry, HBFW_R_MASKS)), 8ull * maskCount);
    }
    *record = rule;
    return STATUS_SUCCESS;
}

NTSTATUS ConvertNetworkProfile(const UCHAR *entry, NetworkProfileRecord **out)
{
    *out = nullptr;
    auto *profile = AllocateArray<NetworkProfileRecord>(1, QV_TAG_HBFW_PROFILE);
    if (profile == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto fail = [profile](const char *message) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", message);
        FreeNetworkProfile(profile);
        return STATUS_INSUFFICIENT_RESOURCES;
    };
    std::memcpy(profile->ProfileId, entry + HBFW_P_ID, 16);
    const USHORT ruleCount = HbfwRead<USHORT>(entry, HBFW_P_RULES);
    profile->RuleIds.Count = ruleCount;
    if (ruleCount != 0) {
        profile->RuleIds.Items = AllocateArray<ULONG64>(ruleCount, QV_TAG_HBFW_PROFILE);
        if (profile->RuleIds.Items == nullptr) {
            return fail("Could not reserve rule ids for network profile: STATUS_INSUFFICIENT_RESOURCES");
        }
        std::memcpy(profile->RuleIds.Items, reinterpret_cast<const void *>(Ref(entry, HBFW_P_RULES + 2)),
                    ruleCount * 8ull);
    }
    struct Plain {
        HbfwList<UCHAR> *List;
        SIZE_T Field;
        SIZE_T ElementSize;
        const char *Message;
    };
    const Plain plain[] = {
        {&profile->HostIps, HBFW_P_HOST_IPS, HBFW_HOST_IP_SIZE, "Could not reserve host ips for network profile"},
        {&profile->Gateways, HBFW_P_GATEWAYS, HBFW_SERVER_IP_SIZE, "Could not reserve gateway ips for network profile"},
        {&profile->DhcpServers, HBFW_P_DHCP_SERVERS, HBFW_SERVER_IP_SIZE,
         "Could not reserve Dhcp server ips for network profile"},
        {&profile->DnsServers, HBFW_P_DNS_SERVERS, HBFW_SERVER_IP_SIZE,
         "Could not reserve Dns server ips for network profile"},
        {&profile->WinsServers, HBFW_P_WINS_SERVERS, HBFW_SERVER_IP_SIZE,
         "Could not reserve Wins server ips for network profile"},
    };
    for (const Plain &list : plain) {
        if (!CopyElements(list.List, entry, list.Field, list.ElementSize)) {
            return fail(list.Message);
        }
    }
    profile->ProfileValue = HbfwRead<USHORT>(entry, HBFW_P_VALUE);
    profile->ProfileSwitch = entry[HBFW_P_SWITCH] != 0;

    auto texts = [](HbfwList<HbfwBuffer> *list, const UCHAR *owner, SIZE_T field) {
        const USHORT count = HbfwRead<USHORT>(owner, field);
        list->Count = count;
        if (count == 0) {
            return true;
        }
        list->Items = AllocateArray<HbfwBuffer>(count, QV_TAG_HBFW_PROFILE);
        if (list->Items == nullptr) {
            list->Count = 0;
            return false;
        }
        const auto *elements = reinterpret_cast<const UCHAR *>(Ref(owner, field + 2));
        for (USHORT i = 0; i < count; ++i) {
            const UCHAR *element = elements + i * HBFW_TEXT_ELEMENT_SIZE;
            if (!CopyBuffer(&list->Items[i], Ref(element, 2), HbfwRead<USHORT>(element, 0), QV_TAG_HBFW_PROFILE)) {
                return false;
            }
        }
        return true;
    };
    if (!texts(&profile->Ssids, entry, HBFW_P_SSIDS)) {
        return fail("Could not allocate Ssid buffer");
    }
    profile->HttpsValue = HbfwRead<ULONG>(entry, HBFW_P_HTTPS_VALUE);
    const USHORT https = HbfwRead<USHORT>(entry, HBFW_P_HTTPS);
    if (https != 0) {
        profile->HttpsChecks.Items = AllocateArray<HbfwHttpsCheck>(https, QV_TAG_HBFW_PROFILE);
        if (profile->HttpsChecks.Items == nullptr) {
            return fail("Could not reserve Https tests for network profile: STATUS_INSUFFICIENT_RESOURCES");
        }
        profile->HttpsChecks.Count = https;
        const auto *elements = reinterpret_cast<const UCHAR *>(Ref(entry, HBFW_P_HTTPS + 2));
        for (USHORT i = 0; i < https; ++i) {
            const UCHAR *element = elements + i * HBFW_HTTPS_ELEMENT_SIZE;
            profile->HttpsChecks.Items[i].Value = HbfwRead<USHORT>(element, 0);
            if (!CopyBuffer(&profile->HttpsChecks.Items[i].Domain, Ref(element, 4), HbfwRead<USHORT>(element, 2),
                            QV_TAG_HBFW_PROFILE)) {
                return fail("Could not allocate Https test domain name buffer");
            }
        }
    }
    profile->IcmpValue = HbfwRead<ULONG>(entry, HBFW_P_ICMP_VALUE);
    if (!CopyElements(&profile->IcmpIpChecks, entry, HBFW_P_ICMP_IPS, HBFW_SERVER_IP_SIZE)) {
        return fail("Could not reserve Icmp Ip tests for network profile: STATUS_INSUFFICIENT_RESOURCES");
    }
    if (!texts(&profile->IcmpDomainChecks, entry, HBFW_P_ICMP_DOMAINS)) {
        return fail("Could not allocate Icmp test domain name buffer");
    }
    profile->DnsValue = HbfwRead<ULONG>(entry, HBFW_P_DNS_VALUE);
    const USHORT dns = HbfwRead<USHORT>(entry, HBFW_P_DNS_LOOKUPS);
    if (dns != 0) {
        profile->DnsLookups.Items = AllocateArray<HbfwDnsLookup>(dns, QV_TAG_HBFW_PROFILE);
        if (profile->DnsLookups.Items == nullptr) {
            return fail("Could not reserve Dns tests for network profile: STATUS_INSUFFICIENT_RESOURCES");
        }
        profile->DnsLookups.Count = dns;
        const auto *elements = reinterpret_cast<const UCHAR *>(Ref(entry, HBFW_P_DNS_LOOKUPS + 2));
        for (USHORT i = 0; i < dns; ++i) {
            const UCHAR *element = elements + i * HBFW_DNS_ELEMENT_SIZE;
            HbfwDnsLookup &lookup = profile->DnsLookups.Items[i];
            if (!CopyBuffer(&lookup.Name, Ref(element, 2), HbfwRead<USHORT>(element, 0), QV_TAG_HBFW_PROFILE)) {
                return fail("Could not allocate Dns test domain name buffer");
            }
            const UCHAR matches = element[10];
            if (matches != 0) {
                lookup.ExpectedMatches = AllocateArray<UCHAR>(matches * HBFW_EXPECTED_MATCH_SIZE, QV_TAG_HBFW_PROFILE);
                if (lookup.ExpectedMatches == nullptr) {
                    return fail("Could not reserve expected resolved Ips for network profile: "
                                "STATUS_INSUFFICIENT_RESOURCES");
                }
                lookup.ExpectedCount = matches;
                std::memcpy(lookup.ExpectedMatches, reinterpret_cast<const void *>(Ref(element, 11)),
                            matches * HBFW_EXPECTED_MATCH_SIZE);
            }
        }
    }
    *out = profile;
    return STATUS_SUCCESS;
}

NTSTATUS ConvertCommonDataSection(const UCHAR *entry, HbfwCommonData *common)
{
    HbfwCommonData built;
    const USHORT dfaCount = HbfwRead<USHORT>(entry, HBFW_C_DFA_COUNT);
    if (dfaCount != 0) {
        built.FqdnDfas.Items = AllocateArray<HbfwBuffer>(dfaCount, QV_TAG_HBFW_FQDN);
        if (built.FqdnDfas.Items == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not reserve FqdnDfas for HbfwCommonDataSection: %!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        built.FqdnDfas.Count = dfaCount;
        const auto *elements = reinterpret_cast<const UCHAR *>(Ref(entry, HBFW_C_DFAS));
        for (USHORT i = 0; i < dfaCount; ++i) {
            const UCHAR *element = elements + i * HBFW_DFA_ELEMENT_SIZE;
            const ULONG length = HbfwRead<ULONG>(element, 0);
            if (!CopyBuffer(&built.FqdnDfas.Items[i], Ref(element, 4), length, QV_TAG_HBFW_FQDN)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate FqdnDfas[%hu] of size %u for HbfwCommonDataSection.", i,
                         length);
                FreeHbfwCommonData(&built);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    const USHORT total = HbfwRead<USHORT>(entry, HBFW_C_STRING_COUNT);
    if (total != 0) {
        built.FqdnStrings.Items = AllocateArray<HbfwBuffer>(total, QV_TAG_HBFW_FQDN);
        if (built.FqdnStrings.Items == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not reserve FqdnStrings for HbfwCommonDataSection: %!STATUS!",
                     STATUS_INSUFFICIENT_RESOURCES);
            FreeHbfwCommonData(&built);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        built.FqdnStrings.Count = total;
        const auto *elements = reinterpret_cast<const UCHAR *>(Ref(entry, HBFW_C_STRINGS));
        for (USHORT i = 0; i < total; ++i) {
            const UCHAR *element = elements + i * HBFW_STRING_ELEMENT_SIZE;
            const USHORT length = HbfwRead<USHORT>(element, 0);
            HbfwBuffer &text = built.FqdnStrings.Items[i];
            if (!CopyBuffer(&text, Ref(element, 2), length, QV_TAG_HBFW_FQDN)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not allocate FqdnString[%hu] of size %hu", i, length);
                FreeHbfwCommonData(&built);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // The stored terminating NUL is not counted.
            text.Length = length == 0 ? 0 : length - 1u;
        }
    }
    built.RegularStringCount = HbfwRead<USHORT>(entry, HBFW_C_REGULAR_COUNT);
    FreeHbfwCommonData(common);
    *common = built;
    return STATUS_SUCCESS;
}

NTSTATUS HbfwChannelProcessor::ProcessHbfwPolicy(UCHAR policyId[16], NetworkRuleList *rules, HbfwProfileList *profiles,
                                                 HbfwCommonData *common) const
{
    FreeHbfwRuleList(rules);
    FreeHbfwProfileList(profiles);
    FreeHbfwCommonData(common);
    if (m_Copy == nullptr) {
        return STATUS_SUCCESS;
    }
    const ULONG count = HbfwRead<ULONG>(m_Copy, HBFW_HDR_ENTRY_COUNT);
    NetworkRuleList builtRules{};
    HbfwProfileList builtProfiles{};
    HbfwCommonData builtCommon{};
    NTSTATUS status = STATUS_SUCCESS;
    SIZE_T offset = HBFW_HEADER_SIZE;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        const UCHAR *entry = m_Copy + offset;
        const USHORT version = HbfwRead<USHORT>(entry, 0);
        const USHORT entrySize = HbfwRead<USHORT>(entry, 2);
        offset += entrySize;
        if (version >= HBFW_RULE_V1 && version <= HBFW_RULE_V3) {
            const bool taken = m_SelectedVersion == HBFW_RULE_V1
                                   ? version == HBFW_RULE_V1
                                   : version >= HBFW_RULE_V2 && version <= m_SelectedVersion;
            if (!taken) {
                continue;
            }
            HbfwRuleRecord *record = nullptr;
            status = ConvertHbfwRule(entry, &record);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelProcessor failed to process Hbfw rule at index %Iu: %!STATUS!",
                         static_cast<SZ>(i), status);
                break;
            }
            if (!Append(&builtRules.Rules, &builtRules.Count, &builtRules.Capacity, record, QV_TAG_HBFW_RULES)) {
                ExFreePoolWithTag(record, QV_TAG_HBFW_RULE);
                status = STATUS_INSUFFICIENT_RESOURCES;
                QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelProcessor failed to emplace Hbfw rule at index %Iu: %!STATUS!",
                         static_cast<SZ>(i), status);
            }
        } else if (version == HBFW_NETWORK_PROFILE_V1 && version <= m_MaxProfileVersion) {
            NetworkProfileRecord *profile = nullptr;
            status = ConvertNetworkProfile(entry, &profile);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelProcessor failed to process network profile: %!STATUS!",
                         status);
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "HbfwChannelProcessor failed to process network profile at index %Iu: %!STATUS!",
                         static_cast<SZ>(i), status);
                break;
            }
            if (!Append(&builtProfiles.Profiles, &builtProfiles.Count, &builtProfiles.Capacity, profile,
                        QV_TAG_HBFW_PROFILES)) {
                FreeNetworkProfile(profile);
                status = STATUS_INSUFFICIENT_RESOURCES;
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "HbfwChannelProcessor failed to emplace network profile at index %Iu: %!STATUS!",
                         static_cast<SZ>(i), status);
            }
        } else if (version == HBFW_COMMON_DATA_SECTION && version <= m_MaxCommonVersion) {
            status = ConvertCommonDataSection(entry, &builtCommon);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "HbfwChannelProcessor failed to process HbfwCommonDataSection: %!STATUS!",
                         status);
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "HbfwChannelProcessor failed to process HbfwCommonDataSection at index %Iu: %!STATUS!",
                         static_cast<SZ>(i), status);
            }
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "HbfwChannelProcessor found unknown Hbfw channel entry;entry-version %hu, entry-size %hu", version,
                     entrySize);
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeHbfwRuleList(&builtRules);
        FreeHbfwProfileList(&builtProfiles);
        FreeHbfwCommonData(&builtCommon);
        return status;
    }
    std::memcpy(policyId, m_Copy + HBFW_HDR_POLICY_ID, 16);
    *rules = builtRules;
    *profiles = builtProfiles;
    *common = builtCommon;
    return STATUS_SUCCESS;
}

bool HbfwRuleHasUnevaluableCondition(const HbfwRuleRecord *record)
{
    return GetAt<ULONG>(record, HBFW_REC_SID_OFFSET) != 0 || GetAt<ULONG>(record, HBFW_REC_IMAGE_OFFSET) != 0 ||
           GetAt<ULONG>(record, HBFW_REC_DFA_OFFSET) != 0 || GetAt<ULONG64>(record, HBFW_REC_MASKS_COUNT) != 0;
}

void ScreenHbfwRules(NetworkRuleList *rules, const UCHAR policyId[16], HbfwRuleRejected reject, void *context,
                     ULONG *widened)
{
    ULONG64 kept = 0;
    ULONG wide = 0;
    for (ULONG64 i = 0; i < rules->Count; ++i) {
        HbfwRuleRecord *record = rules->Rules[i];
        if (HbfwRuleHasUnevaluableCondition(record)) {
            if (record->Action != NPM_ACTION_DENY) {
                QV_TRACE(TRACE_LEVEL_WARNING, "Skipping HBFW allow rule %llu: its condition cannot be evaluated",
                         static_cast<unsigned long long>(record->RuleId));
                if (reject != nullptr) {
                    reject(context, STATUS_NOT_SUPPORTED, record->RuleId, policyId);
                }
                ExFreePoolWithTag(record, QV_TAG_HBFW_RULE);
                continue;
            }
            ++wide;
        }
        rules->Rules[kept++] = record;
    }
    rules->Count = kept;
    if (wide != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%u HBFW deny rules apply without their process or FQDN condition", wide);
    }
    if (widened != nullptr) {
        *widened = wide;
    }
}
