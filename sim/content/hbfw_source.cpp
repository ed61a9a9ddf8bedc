#include "sim/content/hbfw_source.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace qvsim {
namespace {

class Writer {
public:
    explicit Writer(size_t entriesEnd) : m_File(entriesEnd, 0) {}

    template <typename T>
    void Put(size_t at, T value)
    {
        if (m_File.size() < at + sizeof(T)) {
            m_File.resize(at + sizeof(T), 0);
        }
        std::memcpy(m_File.data() + at, &value, sizeof(T));
    }
    void PutBytes(size_t at, const void *data, size_t size)
    {
        if (m_File.size() < at + size) {
            m_File.resize(at + size, 0);
        }
        if (size != 0) {
            std::memcpy(m_File.data() + at, data, size);
        }
    }
    // Reserves size bytes in the data area; returns their offset.
    size_t Data(size_t size)
    {
        const size_t at = m_File.size();
        m_File.resize(at + size, 0);
        return at;
    }
    size_t DataBytes(const void *data, size_t size)
    {
        const size_t at = Data(size);
        PutBytes(at, data, size);
        return at;
    }
    // A reference slot at position `at` to target (0 = none).
    void Ref(size_t at, size_t target)
    {
        Put<uint32_t>(at, static_cast<uint32_t>(target));
        m_Refs.push_back(at);
    }
    std::vector<uint8_t> Finish(const std::optional<uint32_t> &firstDistance)
    {
        std::sort(m_Refs.begin(), m_Refs.end());
        for (size_t i = 0; i < m_Refs.size(); ++i) {
            const uint32_t distance = i + 1 < m_Refs.size() ? static_cast<uint32_t>(m_Refs[i + 1] - m_Refs[i]) : 0;
            Put<uint32_t>(m_Refs[i] + 4, i == 0 && firstDistance ? *firstDistance : distance);
        }
        return m_File;
    }
    size_t Size() const { return m_File.size(); }

private:
    std::vector<uint8_t> m_File;
    std::vector<size_t> m_Refs;
};

uint16_t Net(uint16_t port) { return static_cast<uint16_t>(port >> 8 | port << 8); }

size_t EntrySize(const HbfwChannelSpec &spec, const std::pair<HbfwChannelSpec::Kind, size_t> &item)
{
    switch (item.first) {
    case HbfwChannelSpec::Rule: {
        const uint16_t v = spec.Rules[item.second].Version;
        return v == 1 ? 84 : v == 2 ? 92 : 102;
    }
    case HbfwChannelSpec::Profile:
        return 165;
    case HbfwChannelSpec::Common:
        return 26;
    default:
        return spec.Raws[item.second].Size;
    }
}

void WriteRule(Writer &w, size_t at, const HbfwRuleSpec &r)
{
    const uint16_t size = r.Version == 1 ? 84 : r.Version == 2 ? 92 : 102;
    w.Put<uint16_t>(at, r.Version);
    w.Put<uint16_t>(at + 2, size);
    w.Put<uint16_t>(at + 4, static_cast<uint16_t>(r.Image.size()));
    w.Put<uint64_t>(at + 6, r.RuleId);
    if (!r.Image.empty()) {
        w.Put<uint32_t>(at + 14, static_cast<uint32_t>(w.DataBytes(r.Image.data(), r.Image.size())));
    }
    if (r.Sid) {
        uint8_t sid[20];
        for (int i = 0; i < 20; ++i) {
            sid[i] = static_cast<uint8_t>(0xA0 + i);
        }
        w.Put<uint32_t>(at + 18, static_cast<uint32_t>(w.DataBytes(sid, 20)));
    }
    w.PutBytes(at + 22, r.Local, 16);
    w.PutBytes(at + 38, r.Remote, 16);
    w.Put<uint32_t>(at + 54, r.Window);
    w.Put<uint32_t>(at + 58, r.Limit);
    w.Put<uint32_t>(at + 62, r.ReportFlags);
    w.Put<uint16_t>(at + 66, Net(r.LocalPort));
    w.Put<uint16_t>(at + 68, Net(r.LocalPortEnd));
    w.Put<uint16_t>(at + 70, Net(r.RemotePort));
    w.Put<uint16_t>(at + 72, Net(r.RemotePortEnd));
    const uint8_t bytes[] = {r.IcmpType, r.IcmpCode,  r.Family, r.LocalPrefix, r.RemotePrefix,
                             r.Protocol, r.Direction, r.Action, r.Flags};
    w.PutBytes(at + 74, bytes, sizeof bytes);
    if (r.Version >= 2 && !r.Dfa.empty()) {
        w.Put<uint32_t>(at + 84, static_cast<uint32_t>(w.DataBytes(r.Dfa.data(), r.Dfa.size())));
        w.Put<uint32_t>(at + 88, static_cast<uint32_t>(r.Dfa.size()));
    }
    if (r.Version >= 3 && !r.Masks.empty()) {
        w.Put<uint16_t>(at + 92, static_cast<uint16_t>(r.Masks.size()));
        w.Ref(at + 94, w.DataBytes(r.Masks.data(), r.Masks.size() * 8));
    }
}

// Fixed-size elements filled with a recognisable pattern.
size_t Elements(Writer &w, unsigned count, size_t elementSize, uint8_t seed)
{
    if (count == 0) {
        return 0;
    }
    const size_t at = w.Data(count * elementSize);
    for (size_t i = 0; i < count * elementSize; ++i) {
        w.Put<uint8_t>(at + i, static_cast<uint8_t>(seed + i));
    }
    return at;
}

// Text elements: lengthAt bytes before the u16 length, then the reference.
size_t Texts(Writer &w, const std::vector<std::string> &texts, size_t elementSize, size_t lengthAt)
{
    if (texts.empty()) {
        return 0;
    }
    const size_t at = w.Data(texts.size() * elementSize);
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t element = at + i * elementSize;
        if (lengthAt == 2) {
            w.Put<uint16_t>(element, static_cast<uint16_t>(i + 1));
        }
        w.Put<uint16_t>(element + lengthAt, static_cast<uint16_t>(texts[i].size()));
        w.Ref(element + lengthAt + 2, texts[i].empty() ? 0 : w.DataBytes(texts[i].data(), texts[i].size()));
    }
    return at;
}

void WriteProfile(Writer &w, size_t at, const HbfwProfileSpec &p)
{
    w.Put<uint16_t>(at, 225);
    w.Put<uint16_t>(at + 2, 165);
    w.PutBytes(at + 4, p.Id, 16);
    auto list = [&](size_t field, size_t count, size_t target) {
        w.Put<uint16_t>(at + field, static_cast<uint16_t>(count));
        w.Ref(at + field + 2, target);
    };
    list(20, p.Rules.size(), p.Rules.empty() ? 0 : w.DataBytes(p.Rules.data(), p.Rules.size() * 8));
    list(30, p.HostIps, Elements(w, p.HostIps, 18, 0x10));
    list(40, p.Gateways, Elements(w, p.Gateways, 17, 0x20));
    list(50, p.DnsServers, Elements(w, p.DnsServers, 17, 0x30));
    list(60, p.DhcpServers, Elements(w, p.DhcpServers, 17, 0x40));
    list(70, p.WinsServers, Elements(w, p.WinsServers, 17, 0x50));
    w.Put<uint16_t>(at + 80, p.Value);
    w.Put<uint8_t>(at + 82, p.Switch ? 1 : 0);
    list(83, p.Ssids.size(), Texts(w, p.Ssids, 10, 0));
    w.Put<uint32_t>(at + 93, 93);
    list(97, p.Https.size(), Texts(w, p.Https, 12, 2));
    w.Put<uint32_t>(at + 107, 107);
    list(111, p.IcmpIps, Elements(w, p.IcmpIps, 17, 0x60));
    list(121, p.IcmpDomains.size(), Texts(w, p.IcmpDomains, 10, 0));
    w.Put<uint32_t>(at + 131, 131);
    size_t lookups = 0;
    if (!p.Lookups.empty()) {
        lookups = w.Data(p.Lookups.size() * 19);
        for (size_t i = 0; i < p.Lookups.size(); ++i) {
            const size_t element = lookups + i * 19;
            w.Put<uint16_t>(element, static_cast<uint16_t>(p.Lookups[i].size()));
            w.Ref(element + 2, w.DataBytes(p.Lookups[i].data(), p.Lookups[i].size()));
            w.Put<uint8_t>(element + 10, 2);
            w.Ref(element + 11, Elements(w, 2, 18, 0x70));
        }
    }
    list(135, p.Lookups.size(), lookups);
}

void WriteCommon(Writer &w, size_t at, const HbfwCommonSpec &c)
{
    w.Put<uint16_t>(at, 0x8001);
    w.Put<uint16_t>(at + 2, 26);
    w.Put<uint16_t>(at + 4, static_cast<uint16_t>(c.Dfas.size()));
    size_t dfas = 0;
    if (!c.Dfas.empty()) {
        dfas = w.Data(c.Dfas.size() * 12);
        for (size_t i = 0; i < c.Dfas.size(); ++i) {
            w.Put<uint32_t>(dfas + i * 12, static_cast<uint32_t>(c.Dfas[i].size()));
            w.Ref(dfas + i * 12 + 4, w.DataBytes(c.Dfas[i].data(), c.Dfas[i].size()));
        }
    }
    w.Ref(at + 6, dfas);
    w.Put<uint16_t>(at + 14, static_cast<uint16_t>(c.Strings.size()));
    w.Put<uint16_t>(at + 16, c.Regular);
    size_t strings = 0;
    if (!c.Strings.empty()) {
        strings = w.Data(c.Strings.size() * 10);
        for (size_t i = 0; i < c.Strings.size(); ++i) {
            w.Put<uint16_t>(strings + i * 10, static_cast<uint16_t>(c.Strings[i].size() + 1));
            w.Ref(strings + i * 10 + 2, w.DataBytes(c.Strings[i].c_str(), c.Strings[i].size() + 1));
        }
    }
    w.Ref(at + 18, strings);
}

bool Number(const std::string &text, uint64_t *value)
{
    try {
        size_t used = 0;
        *value = std::stoull(text, &used, 0);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

bool Address(const std::string &text, uint8_t out[16])
{
    std::memset(out, 0, 16);
    if (text.size() == 32) {
        for (int i = 0; i < 16; ++i) {
            out[i] = static_cast<uint8_t>(std::stoul(text.substr(i * 2, 2), nullptr, 16));
        }
        return true;
    }
    unsigned a, b, c, d;
    if (sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        return false;
    }
    out[0] = static_cast<uint8_t>(a), out[1] = static_cast<uint8_t>(b), out[2] = static_cast<uint8_t>(c),
    out[3] = static_cast<uint8_t>(d);
    return true;
}

std::vector<std::string> List(const std::string &text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        items.push_back(item);
    }
    return items;
}

} // namespace

std::vector<uint8_t> WriteHbfwChannel(const HbfwChannelSpec &spec)
{
    size_t entriesEnd = 44;
    for (const auto &item : spec.Order) {
        entriesEnd += EntrySize(spec, item);
    }
    Writer w(entriesEnd);
    size_t at = 44;
    for (const auto &item : spec.Order) {
        switch (item.first) {
        case HbfwChannelSpec::Rule:
            WriteRule(w, at, spec.Rules[item.second]);
            break;
        case HbfwChannelSpec::Profile:
            WriteProfile(w, at, spec.Profiles[item.second]);
            break;
        case HbfwChannelSpec::Common:
            WriteCommon(w, at, spec.Commons[item.second]);
            break;
        case HbfwChannelSpec::Raw:
            w.Put<uint16_t>(at, spec.Raws[item.second].Version);
            w.Put<uint16_t>(at + 2, spec.Raws[item.second].Size);
            break;
        }
        at += EntrySize(spec, item);
    }
    w.Put<uint16_t>(4, spec.HeaderVersion);
    w.Put<uint32_t>(6, spec.ChannelId);
    w.Put<uint16_t>(10, spec.Format);
    w.Put<uint32_t>(16, spec.ChannelVersion);
    w.Put<uint32_t>(20, spec.TotalSize ? *spec.TotalSize : static_cast<uint32_t>(w.Size()));
    w.Put<uint32_t>(24, spec.EntryCount ? *spec.EntryCount : static_cast<uint32_t>(spec.Order.size()));
    w.PutBytes(28, spec.PolicyId, 16);
    return w.Finish(spec.FirstDistance);
}

namespace {

bool SetHeaderField(HbfwChannelSpec *spec, const std::string &field, uint64_t value)
{
    if (field == "version") {
        spec->HeaderVersion = static_cast<uint16_t>(value);
    } else if (field == "channel") {
        spec->ChannelId = static_cast<uint32_t>(value);
    } else if (field == "format") {
        spec->Format = static_cast<uint16_t>(value);
    } else if (field == "channel-version") {
        spec->ChannelVersion = static_cast<uint32_t>(value);
    } else if (field == "total") {
        spec->TotalSize = static_cast<uint32_t>(value);
    } else if (field == "count") {
        spec->EntryCount = static_cast<uint32_t>(value);
    } else {
        return false;
    }
    return true;
}

// One KEY=VALUE of a rule line; false with the reason in *why.
bool SetRuleKey(HbfwRuleSpec *rule, const std::string &key, const std::string &text, bool numeric, uint64_t value,
                std::string *why)
{
    if (key == "local" || key == "remote") {
        if (!Address(text, key == "local" ? rule->Local : rule->Remote)) {
            *why = "bad address " + text;
            return false;
        }
    } else if (key == "image") {
        rule->Image = text;
    } else if (key == "dfa") {
        for (size_t i = 0; i + 1 < text.size(); i += 2) {
            rule->Dfa.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        }
    } else if (!numeric) {
        *why = "bad number " + text;
        return false;
    } else if (key == "id") {
        rule->RuleId = value;
    } else if (key == "family") {
        rule->Family = static_cast<uint8_t>(value);
    } else if (key == "lprefix") {
        rule->LocalPrefix = static_cast<uint8_t>(value);
    } else if (key == "rprefix") {
        rule->RemotePrefix = static_cast<uint8_t>(value);
    } else if (key == "lport") {
        rule->LocalPort = static_cast<uint16_t>(value);
    } else if (key == "lportend") {
        rule->LocalPortEnd = static_cast<uint16_t>(value);
    } else if (key == "rport") {
        rule->RemotePort = static_cast<uint16_t>(value);
    } else if (key == "rportend") {
        rule->RemotePortEnd = static_cast<uint16_t>(value);
    } else if (key == "proto") {
        rule->Protocol = static_cast<uint8_t>(value);
    } else if (key == "dir") {
        rule->Direction = static_cast<uint8_t>(value);
    } else if (key == "action") {
        rule->Action = static_cast<uint8_t>(value);
    } else if (key == "flags") {
        rule->Flags = static_cast<uint8_t>(value);
    } else if (key == "report") {
        rule->ReportFlags = static_cast<uint32_t>(value);
    } else if (key == "window") {
        rule->Window = static_cast<uint32_t>(value);
    } else if (key == "limit") {
        rule->Limit = static_cast<uint32_t>(value);
    } else if (key == "icmptype") {
        rule->IcmpType = static_cast<uint8_t>(value);
    } else if (key == "icmpcode") {
        rule->IcmpCode = static_cast<uint8_t>(value);
    } else if (key == "sid") {
        rule->Sid = value != 0;
    } else if (key == "masks") {
        for (uint64_t i = 0; i < value; ++i) {
            rule->Masks.push_back(i + 1);
        }
    } else {
        *why = "unknown rule key " + key;
        return false;
    }
    return true;
}

bool SetProfileKey(HbfwProfileSpec *profile, const std::string &key, const std::string &text, bool numeric,
                   uint64_t value, std::string *why)
{
    if (key == "ssids") {
        profile->Ssids = List(text);
    } else if (key == "https") {
        profile->Https = List(text);
    } else if (key == "icmpdomains") {
        profile->IcmpDomains = List(text);
    } else if (!numeric) {
        *why = "bad number " + text;
        return false;
    } else if (key == "rules") {
        for (uint64_t i = 0; i < value; ++i) {
            profile->Rules.push_back(i + 1);
        }
    } else if (key == "hostips") {
        profile->HostIps = static_cast<unsigned>(value);
    } else if (key == "gateways") {
        profile->Gateways = static_cast<unsigned>(value);
    } else if (key == "dns") {
        profile->DnsServers = static_cast<unsigned>(value);
    } else if (key == "dhcp") {
        profile->DhcpServers = static_cast<unsigned>(value);
    } else if (key == "wins") {
        profile->WinsServers = static_cast<unsigned>(value);
    } else if (key == "icmpips") {
        profile->IcmpIps = static_cast<unsigned>(value);
    } else if (key == "lookups") {
        for (uint64_t i = 0; i < value; ++i) {
            profile->Lookups.push_back("host" + std::to_string(i) + ".example");
        }
    } else {
        *why = "unknown profile key " + key;
        return false;
    }
    return true;
}

bool SetCommonKey(HbfwCommonSpec *common, const std::string &key, const std::string &text, bool numeric, uint64_t value,
                  std::string *why)
{
    if (key == "strings") {
        common->Strings = List(text);
    } else if (!numeric) {
        *why = "bad number " + text;
        return false;
    } else if (key == "dfas") {
        for (uint64_t i = 0; i < value; ++i) {
            common->Dfas.push_back(std::vector<uint8_t>(8 + i, static_cast<uint8_t>(i)));
        }
    } else if (key == "regular") {
        common->Regular = static_cast<uint16_t>(value);
    } else {
        *why = "unknown common key " + key;
        return false;
    }
    return true;
}

} // namespace

bool BuildHbfwChannel(const std::string &source, std::vector<uint8_t> *out, std::string *error)
{
    HbfwChannelSpec spec;
    std::stringstream lines(source);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string &why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::stringstream words(line);
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        uint64_t value = 0;
        if (word == "header") {
            std::string field, text;
            if (!(words >> field >> text) || !Number(text, &value)) {
                return fail("header FIELD VALUE");
            }
            if (!SetHeaderField(&spec, field, value)) {
                return fail("unknown header field " + field);
            }
            continue;
        }
        if (word == "chain-distance") {
            std::string text;
            if (!(words >> text) || !Number(text, &value)) {
                return fail("chain-distance N");
            }
            spec.FirstDistance = static_cast<uint32_t>(value);
            continue;
        }
        if (word == "entry") {
            std::string v, s;
            uint64_t size = 0;
            if (!(words >> v >> s) || !Number(v, &value) || !Number(s, &size) || size < 4) {
                return fail("entry VERSION SIZE");
            }
            spec.Add(HbfwRawEntry{static_cast<uint16_t>(value), static_cast<uint16_t>(size)});
            continue;
        }
        HbfwRuleSpec rule;
        HbfwProfileSpec profile;
        HbfwCommonSpec common;
        if (word == "rule") {
            std::string v;
            if (!(words >> v) || !Number(v, &value) || value < 1 || value > 3) {
                return fail("rule VERSION (1-3)");
            }
            rule.Version = static_cast<uint16_t>(value);
        } else if (word != "profile" && word != "common") {
            return fail("unknown item " + word);
        }
        std::string pair;
        while (words >> pair) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos) {
                return fail("KEY=VALUE expected: " + pair);
            }
            const std::string key = pair.substr(0, eq);
            const std::string text = pair.substr(eq + 1);
            const bool numeric = Number(text, &value);
            std::string why;
            const bool taken = word == "rule"      ? SetRuleKey(&rule, key, text, numeric, value, &why)
                               : word == "profile" ? SetProfileKey(&profile, key, text, numeric, value, &why)
                                                   : SetCommonKey(&common, key, text, numeric, value, &why);
            if (!taken) {
                return fail(why);
            }
        }
        if (word == "rule") {
            spec.Add(rule);
        } else if (word == "profile") {
            spec.Add(profile);
        } else {
            spec.Add(common);
        }
    }
    *out = WriteHbfwChannel(spec);
    return true;
}

} // namespace qvsim
