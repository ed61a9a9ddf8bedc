#pragma once
// Test equipment, never linked into the sensor: host-firewall channel files
// (channel 161) written from the file layout alone: the 44-byte header,
// rule entries of versions 1-3, network profiles, the common FQDN data
// section and raw entries, with every reference laid out after the entries
// and linked into one forward chain.
//
// Text form, one item a line ('#' starts a comment):
//     header FIELD VALUE     version channel format channel-version total count
//     rule VERSION KEY=VALUE ...   id family local remote lprefix rprefix lport
//                            lportend rport rportend proto dir action flags
//                            report window limit icmptype icmpcode image sid
//                            dfa (hex bytes) masks (count)
//     profile KEY=VALUE ...  rules hostips gateways dns dhcp wins icmpips
//                            (counts), ssids https icmpdomains (comma lists),
//                            lookups (count)
//     common dfas=N strings=a,b,c regular=N
//     entry VERSION SIZE     a raw entry of SIZE zero bytes after its header
//     chain-distance N       the first reference's distance to the next
// Numbers are decimal or 0x hexadecimal; addresses are dotted IPv4 or 32 hex
// digits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

struct HbfwRuleSpec {
    uint16_t Version = 1;
    uint64_t RuleId = 1;
    uint8_t Family = 2;
    uint8_t Local[16] = {};
    uint8_t Remote[16] = {};
    uint8_t LocalPrefix = 0;
    uint8_t RemotePrefix = 0;
    uint16_t LocalPort = 0; // host order; written in network order
    uint16_t LocalPortEnd = 0;
    uint16_t RemotePort = 0;
    uint16_t RemotePortEnd = 0;
    uint8_t Protocol = 0xFF;
    uint8_t Direction = 3;
    uint8_t Action = 2;
    uint8_t Flags = 0;
    uint32_t ReportFlags = 0;
    uint32_t Window = 0;
    uint32_t Limit = 0;
    uint8_t IcmpType = 0xFF;
    uint8_t IcmpCode = 0xFF;
    std::string Image;
    bool Sid = false;
    std::vector<uint8_t> Dfa;
    std::vector<uint64_t> Masks;
};

struct HbfwProfileSpec {
    uint8_t Id[16] = {};
    std::vector<uint64_t> Rules;
    unsigned HostIps = 0, Gateways = 0, DnsServers = 0, DhcpServers = 0, WinsServers = 0, IcmpIps = 0;
    uint16_t Value = 0;
    bool Switch = false;
    std::vector<std::string> Ssids, Https, IcmpDomains;
    std::vector<std::string> Lookups; // each with two expected matches
};

struct HbfwCommonSpec {
    std::vector<std::vector<uint8_t>> Dfas;
    std::vector<std::string> Strings; // written with their NUL
    uint16_t Regular = 0;
};

struct HbfwRawEntry {
    uint16_t Version = 7;
    uint16_t Size = 4;
};

struct HbfwChannelSpec {
    uint16_t HeaderVersion = 1;
    uint32_t ChannelId = 161;
    uint16_t Format = 13;
    uint32_t ChannelVersion = 1;
    std::optional<uint32_t> TotalSize;  // default: the file's size
    std::optional<uint32_t> EntryCount; // default: the entries written
    uint8_t PolicyId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::optional<uint32_t> FirstDistance;
    // Entries in file order: index into one of the lists by kind.
    enum Kind { Rule, Profile, Common, Raw };
    std::vector<std::pair<Kind, size_t>> Order;
    std::vector<HbfwRuleSpec> Rules;
    std::vector<HbfwProfileSpec> Profiles;
    std::vector<HbfwCommonSpec> Commons;
    std::vector<HbfwRawEntry> Raws;

    void Add(const HbfwRuleSpec &rule) { Order.push_back({Rule, Rules.size()}), Rules.push_back(rule); }
    void Add(const HbfwProfileSpec &profile)
    {
        Order.push_back({Profile, Profiles.size()}), Profiles.push_back(profile);
    }
    void Add(const HbfwCommonSpec &common) { Order.push_back({Common, Commons.size()}), Commons.push_back(common); }
    void Add(const HbfwRawEntry &raw) { Order.push_back({Raw, Raws.size()}), Raws.push_back(raw); }
};

std::vector<uint8_t> WriteHbfwChannel(const HbfwChannelSpec &spec);
bool BuildHbfwChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error);

} // namespace qvsim
