#include "sim/content/correlator_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv::content {

namespace {

size_t WriteU16s(ChannelLinker &linker, const std::vector<uint16_t> &values)
{
    return linker.Append(values.data(), values.size() * 2);
}

void RefIf(ChannelLinker &linker, size_t slot, bool present, size_t target)
{
    if (present) {
        linker.Reference(slot, target);
    }
}

void WriteLookup(ChannelLinker &linker, size_t at, const CmLookupSpec &l)
{
    linker.Put<uint16_t>(at, static_cast<uint16_t>(l.IndexFields.size()));
    RefIf(linker, at + 2, !l.IndexFields.empty(), l.IndexFields.empty() ? 0 : WriteU16s(linker, l.IndexFields));
    linker.Put<uint16_t>(at + 10, l.NextLookup);
    linker.Put<uint16_t>(at + 12, static_cast<uint16_t>(l.Projection.size()));
    RefIf(linker, at + 14, !l.Projection.empty(), l.Projection.empty() ? 0 : WriteU16s(linker, l.Projection));
    linker.Put<uint16_t>(at + 22, l.InstanceTable);
    linker.Put<uint16_t>(at + 24, l.WildcardTable);
    linker.Put<uint16_t>(at + 26, static_cast<uint16_t>(l.Registrations.size()));
    if (!l.Registrations.empty()) {
        const size_t regs = linker.Reserve(l.Registrations.size() * 12);
        for (size_t r = 0; r < l.Registrations.size(); ++r) {
            const CmRegistrationSpec &reg = l.Registrations[r];
            linker.Put<uint16_t>(regs + r * 12, reg.Table);
            linker.Put<uint16_t>(regs + r * 12 + 2, static_cast<uint16_t>(reg.Dimensions.size()));
            if (!reg.Dimensions.empty()) {
                linker.Reference(regs + r * 12 + 4, WriteU16s(linker, reg.Dimensions));
            }
        }
        linker.Reference(at + 28, regs);
    }
    linker.Put<uint16_t>(at + 36, l.Accumulators);
    linker.Put<uint16_t>(at + 38, l.DataSlots);
    linker.Put<uint16_t>(at + 40, l.DataSlot);
    linker.Put<uint16_t>(at + 42, static_cast<uint16_t>(l.DataFields.size()));
    RefIf(linker, at + 44, !l.DataFields.empty(), l.DataFields.empty() ? 0 : WriteU16s(linker, l.DataFields));
}

void WriteRollup(ChannelLinker &linker, size_t at, const CmRollupSpec &r)
{
    linker.Put<uint32_t>(at, r.EventId);
    linker.Put<uint16_t>(at + 4, static_cast<uint16_t>(r.Dimensions.size()));
    if (!r.Dimensions.empty()) {
        const size_t d = linker.Reserve(r.Dimensions.size() * 6);
        for (size_t i = 0; i < r.Dimensions.size(); ++i) {
            for (size_t k = 0; k < 3; ++k) {
                linker.Put<uint16_t>(d + i * 6 + k * 2, r.Dimensions[i][k]);
            }
        }
        linker.Reference(at + 6, d);
    }
    linker.Put<uint16_t>(at + 14, static_cast<uint16_t>(r.Fields.size()));
    if (!r.Fields.empty()) {
        const size_t f = linker.Reserve(r.Fields.size() * 4);
        for (size_t i = 0; i < r.Fields.size(); ++i) {
            linker.Put<uint16_t>(f + i * 4, r.Fields[i].first);
            linker.Put<uint16_t>(f + i * 4 + 2, r.Fields[i].second);
        }
        linker.Reference(at + 16, f);
    }
    linker.Put<uint16_t>(at + 24, static_cast<uint16_t>(r.Parameters.size()));
    if (!r.Parameters.empty()) {
        const size_t p = linker.Reserve(r.Parameters.size() * 12);
        for (size_t i = 0; i < r.Parameters.size(); ++i) {
            const CmParameterSpec &param = r.Parameters[i];
            linker.Put<uint16_t>(p + i * 12, param.Field);
            linker.Put<uint16_t>(p + i * 12 + 2, static_cast<uint16_t>(param.Values.size()));
            if (!param.Values.empty()) {
                const size_t values = linker.Reserve(param.Values.size() * 10);
                for (size_t v = 0; v < param.Values.size(); ++v) {
                    linker.Put<uint16_t>(values + v * 10, static_cast<uint16_t>(param.Values[v].size()));
                    linker.Reference(values + v * 10 + 2,
                                     linker.Append(param.Values[v].data(), param.Values[v].size()));
                }
                linker.Reference(p + i * 12 + 4, values);
            }
        }
        linker.Reference(at + 26, p);
    }
    linker.Put<uint16_t>(at + 34, static_cast<uint16_t>(r.Accumulators.size()));
    if (!r.Accumulators.empty()) {
        const size_t a = linker.Reserve(r.Accumulators.size() * 4);
        for (size_t i = 0; i < r.Accumulators.size(); ++i) {
            linker.Put<uint16_t>(a + i * 4, r.Accumulators[i].first);
            linker.Put<uint16_t>(a + i * 4 + 2, r.Accumulators[i].second);
        }
        linker.Reference(at + 36, a);
    }
    linker.Put<uint16_t>(at + 44, r.StateField);
}

void WriteCorrelator(ChannelLinker &linker, size_t at, const CmCorrelatorSpec &c)
{
    linker.Put<uint64_t>(at, c.Id);
    linker.Put<uint16_t>(at + 8, c.Flags);
    linker.Put<uint16_t>(at + 10, c.WildcardTables);
    linker.Put<uint16_t>(at + 12, c.InstanceTables);
    linker.Put<uint16_t>(at + 14, static_cast<uint16_t>(c.Lookups.size()));
    if (!c.Lookups.empty()) {
        const size_t lookups = linker.Reserve(c.Lookups.size() * 60);
        for (size_t i = 0; i < c.Lookups.size(); ++i) {
            WriteLookup(linker, lookups + i * 60, c.Lookups[i]);
        }
        linker.Reference(at + 16, lookups);
    }
    linker.Put<uint16_t>(at + 24, c.States);
    linker.Put<uint16_t>(at + 26, c.Columns);
    if (!c.Transitions.empty()) {
        const size_t table = linker.Reserve(c.Transitions.size() * 4);
        for (size_t i = 0; i < c.Transitions.size(); ++i) {
            linker.Put<uint16_t>(table + i * 4, c.Transitions[i].Next);
            linker.Put<uint16_t>(table + i * 4 + 2, c.Transitions[i].ActionList);
        }
        linker.Reference(at + 28, table);
    }
    linker.Put<uint16_t>(at + 36, static_cast<uint16_t>(c.ActionLists.size()));
    if (!c.ActionLists.empty()) {
        const size_t lists = linker.Reserve(c.ActionLists.size() * 10);
        for (size_t i = 0; i < c.ActionLists.size(); ++i) {
            const auto &list = c.ActionLists[i];
            linker.Put<uint16_t>(lists + i * 10, static_cast<uint16_t>(list.size()));
            if (!list.empty()) {
                const size_t actions = linker.Reserve(list.size() * 30);
                for (size_t a = 0; a < list.size(); ++a) {
                    const size_t x = actions + a * 30;
                    linker.Put<uint16_t>(x, list[a].Code);
                    linker.Put<uint16_t>(x + 2, list[a].Filter);
                    linker.Put<uint64_t>(x + 4, list[a].A);
                    linker.Put<uint64_t>(x + 12, list[a].B);
                    linker.Put<uint16_t>(x + 20, list[a].Accumulator);
                    linker.Put<uint64_t>(x + 22, list[a].Value);
                }
                linker.Reference(lists + i * 10 + 2, actions);
            }
        }
        linker.Reference(at + 38, lists);
    }
    linker.Put<uint16_t>(at + 46, static_cast<uint16_t>(c.Rollups.size()));
    if (!c.Rollups.empty()) {
        const size_t rollups = linker.Reserve(c.Rollups.size() * 46);
        for (size_t i = 0; i < c.Rollups.size(); ++i) {
            WriteRollup(linker, rollups + i * 46, c.Rollups[i]);
        }
        linker.Reference(at + 48, rollups);
    }
    linker.Put<uint16_t>(at + 56, static_cast<uint16_t>(c.Timers.size()));
    if (!c.Timers.empty()) {
        const size_t timers = linker.Reserve(c.Timers.size() * 16);
        for (size_t i = 0; i < c.Timers.size(); ++i) {
            linker.Put<uint64_t>(timers + i * 16, c.Timers[i].RoutingValue);
            linker.Put<uint32_t>(timers + i * 16 + 8, c.Timers[i].DurationMs);
            linker.Put<uint16_t>(timers + i * 16 + 12, c.Timers[i].TimerId);
            linker.Put<uint16_t>(timers + i * 16 + 14, c.Timers[i].Accumulator);
        }
        linker.Reference(at + 58, timers);
    }
}

// ---- MF_CONFIG ----

void WriteMfValue(ChannelLinker &linker, size_t at, const MfValueSpec &v);

size_t WriteMfPayload(ChannelLinker &linker, const MfValueSpec &v)
{
    switch (v.Source) {
    case 0: {
        const size_t p = linker.Reserve(13);
        linker.Put<uint16_t>(p, v.QueryId);
        if (!v.Nested.empty()) {
            WriteMfValue(linker, p + 2, v.Nested[0]);
        }
        return p;
    }
    case 1:
    case 5: {
        const size_t p = linker.Reserve(4);
        linker.Put<uint16_t>(p, v.Size);
        linker.Put<uint16_t>(p + 2, v.FieldId);
        return p;
    }
    case 2: {
        const size_t p = linker.Reserve(10);
        linker.Put<uint16_t>(p, static_cast<uint16_t>(v.Bytes.size()));
        if (!v.Bytes.empty()) {
            linker.Reference(p + 2, linker.Append(v.Bytes.data(), v.Bytes.size()));
        }
        return p;
    }
    case 3: {
        const size_t p = linker.Reserve(12);
        linker.Put<uint32_t>(p, static_cast<uint32_t>(v.Bytes.size()));
        if (!v.Bytes.empty()) {
            // Blobs keep 8-byte alignment.
            while (linker.Size() % 8 != 0) {
                linker.Reserve(1);
            }
            linker.Reference(p + 4, linker.Append(v.Bytes.data(), v.Bytes.size()));
        }
        return p;
    }
    case 4: {
        const size_t p = linker.Reserve(12);
        linker.Put<uint32_t>(p, v.Channel);
        const size_t inner = linker.Reserve(12);
        linker.Put<uint32_t>(inner, static_cast<uint32_t>(v.Bytes.size()));
        if (!v.Bytes.empty()) {
            while (linker.Size() % 8 != 0) {
                linker.Reserve(1);
            }
            linker.Reference(inner + 4, linker.Append(v.Bytes.data(), v.Bytes.size()));
        }
        linker.Reference(p + 4, inner);
        return p;
    }
    case 6: {
        const size_t p = linker.Reserve(25);
        linker.Put<uint8_t>(p, v.QueryType);
        linker.Put<uint64_t>(p + 1, v.Correlator);
        linker.Put<uint16_t>(p + 9, v.Lookup);
        linker.Put<uint16_t>(p + 11, v.Index);
        linker.Put<uint16_t>(p + 13, v.Dimension);
        linker.Put<uint16_t>(p + 15, static_cast<uint16_t>(v.Nested.size()));
        if (!v.Nested.empty()) {
            const size_t keys = linker.Reserve(v.Nested.size() * 11);
            for (size_t i = 0; i < v.Nested.size(); ++i) {
                WriteMfValue(linker, keys + i * 11, v.Nested[i]);
            }
            linker.Reference(p + 17, keys);
        }
        return p;
    }
    case 7:
    case 8: {
        const size_t p = linker.Reserve(v.Source == 7 ? 29 : 21);
        if (!v.Nested.empty()) {
            WriteMfValue(linker, p, v.Nested[0]);
        }
        linker.Put<uint16_t>(p + 11, static_cast<uint16_t>(v.Path.size()));
        if (!v.Path.empty()) {
            const size_t path = linker.Reserve(v.Path.size() * 16);
            for (size_t i = 0; i < v.Path.size(); ++i) {
                linker.Put<uint16_t>(path + i * 16, static_cast<uint16_t>(v.Path[i][0]));
                linker.Put<uint32_t>(path + i * 16 + 2, static_cast<uint32_t>(v.Path[i][1]));
                linker.Put<uint16_t>(path + i * 16 + 6, static_cast<uint16_t>(v.Path[i][2]));
                linker.Put<uint64_t>(path + i * 16 + 8, v.Path[i][3]);
            }
            linker.Reference(p + 13, path);
        }
        if (v.Source == 7 && !v.PathFlags.empty()) {
            linker.Reference(p + 21, WriteU16s(linker, v.PathFlags));
        }
        return p;
    }
    case 9: {
        const size_t p = linker.Reserve(2);
        linker.Put<uint16_t>(p, v.QueryId);
        return p;
    }
    default:
        return linker.Reserve(8);
    }
}

void WriteMfValue(ChannelLinker &linker, size_t at, const MfValueSpec &v)
{
    linker.Put<uint8_t>(at, v.Source);
    linker.Put<uint16_t>(at + 1, v.Type);
    linker.Reference(at + 3, WriteMfPayload(linker, v));
}

} // namespace

namespace {

void LinkCorrelatorConfig(ChannelLinker &linker, const CmConfigSpec &config)
{
    const size_t header = linker.Reserve(14);
    linker.Put<uint32_t>(header, config.Version);
    linker.Put<uint16_t>(header + 4, static_cast<uint16_t>(config.Correlators.size()));
    if (!config.Correlators.empty()) {
        const size_t definitions = linker.Reserve(config.Correlators.size() * 66);
        for (size_t i = 0; i < config.Correlators.size(); ++i) {
            WriteCorrelator(linker, definitions + i * 66, config.Correlators[i]);
        }
        linker.Reference(header + 6, definitions);
    }
}

} // namespace

ResolvedRecord WriteCorrelatorConfig(const CmConfigSpec &config)
{
    ChannelLinker linker(0, 0);
    LinkCorrelatorConfig(linker, config);
    return ResolvedRecord(linker);
}

std::string WriteCorrelatorQvconf(const CmConfigSpec &config, const std::string &name)
{
    ChannelLinker linker(0, 0);
    LinkCorrelatorConfig(linker, config);
    const std::vector<uint8_t> &bytes = linker.Bytes();
    std::vector<size_t> pieces = linker.Pieces();
    pieces.push_back(bytes.size());
    // An empty array adds a piece of no bytes: the next piece starts there.
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    std::vector<std::pair<size_t, size_t>> refs = linker.References();
    std::sort(refs.begin(), refs.end());
    const auto pieceOf = [&](size_t offset) {
        return static_cast<size_t>(std::find(pieces.begin(), pieces.end() - 1, offset) - pieces.begin());
    };
    const auto pieceName = [&](size_t piece) { return piece == 0 ? name : name + "_" + std::to_string(piece); };
    // Every reference must name the start of a piece: a block is placed on
    // its own, so an offset inside one has no name.
    for (const auto &ref : refs) {
        if (pieceOf(ref.second) + 1 >= pieces.size()) {
            return std::string();
        }
    }
    std::string out;
    for (size_t p = 0; p + 1 < pieces.size(); ++p) {
        out += "data " + pieceName(p) + " {";
        std::string hex;
        const auto flush = [&] {
            if (!hex.empty()) {
                out += " hex \"" + hex + "\"";
                hex.clear();
            }
        };
        for (size_t at = pieces[p]; at < pieces[p + 1];) {
            const auto ref = std::lower_bound(refs.begin(), refs.end(), std::make_pair(at, size_t{0}));
            if (ref != refs.end() && ref->first == at) {
                flush();
                out += " ptr " + pieceName(pieceOf(ref->second));
                at += 8;
                continue;
            }
            char digits[4];
            snprintf(digits, sizeof(digits), "%02x", bytes[at]);
            hex += hex.empty() ? digits : std::string(" ") + digits;
            ++at;
        }
        flush();
        out += " }\n";
    }
    return out;
}

MfValueSpec MfField(uint16_t fieldId, uint16_t type, uint16_t size)
{
    MfValueSpec v;
    v.Source = 1;
    v.Type = type;
    v.FieldId = fieldId;
    v.Size = size;
    return v;
}

MfValueSpec MfConstant(uint16_t type, std::vector<uint8_t> bytes)
{
    MfValueSpec v;
    v.Source = 2;
    v.Type = type;
    v.Bytes = std::move(bytes);
    return v;
}

MfValueSpec MfText(const std::u16string &text)
{
    std::vector<uint8_t> bytes(text.size() * 2);
    if (!text.empty()) {
        std::memcpy(bytes.data(), text.data(), bytes.size());
    }
    return MfConstant(0x2006, std::move(bytes));
}

MfValueSpec MfInline(std::vector<uint8_t> blob, uint16_t type)
{
    MfValueSpec v;
    v.Source = 3;
    v.Type = type;
    v.Bytes = std::move(blob);
    return v;
}

MfValueSpec MfChannel(uint32_t channel, std::vector<uint8_t> blob, uint16_t type)
{
    MfValueSpec v;
    v.Source = 4;
    v.Type = type;
    v.Channel = channel;
    v.Bytes = std::move(blob);
    return v;
}

ResolvedRecord WriteMfConfig(const MfConfigSpec &config)
{
    ChannelLinker linker(0, 0);
    const size_t header = linker.Reserve(4 + config.Values.size() * 11);
    linker.Put<uint8_t>(header, config.Version);
    linker.Put<uint8_t>(header + 1, config.Flags);
    linker.Put<uint8_t>(header + 2, config.Operation);
    linker.Put<uint8_t>(header + 3,
                        static_cast<uint8_t>(config.CountOverride >= 0 ? config.CountOverride : config.Values.size()));
    for (size_t i = 0; i < config.Values.size(); ++i) {
        WriteMfValue(linker, header + 4 + i * 11, config.Values[i]);
    }
    return ResolvedRecord(linker);
}

std::vector<uint8_t> WriteModulePolicyFile(uint32_t channel, uint32_t version,
                                           const std::vector<ModuleHashSpec> &modules, uint16_t contentType,
                                           uint32_t firstVersion)
{
    ChannelLinker linker(28, 20);
    linker.Put<uint32_t>(0, 0xAAAAAAAA);
    linker.Put<uint16_t>(4, 1);
    linker.Put<uint32_t>(6, channel);
    linker.Put<uint16_t>(10, contentType);
    linker.Put<uint32_t>(12, firstVersion);
    linker.Put<uint32_t>(16, version);
    const size_t data = linker.Reserve(12);
    linker.Reference(20, data);
    linker.Put<uint32_t>(data, static_cast<uint32_t>(modules.size()));
    if (!modules.empty()) {
        const size_t entries = linker.Reserve(modules.size() * 20);
        linker.Reference(data + 4, entries);
        for (size_t i = 0; i < modules.size(); ++i) {
            const ModuleHashSpec &m = modules[i];
            const size_t e = entries + i * 20;
            linker.Put<uint16_t>(e, static_cast<uint16_t>(m.Tags.size()));
            if (!m.Tags.empty()) {
                const size_t values = linker.Reserve(m.Tags.size() * 12);
                for (size_t t = 0; t < m.Tags.size(); ++t) {
                    linker.Put<uint16_t>(values + t * 12, 3);
                    linker.Put<uint16_t>(values + t * 12 + 2, 8);
                    linker.Reference(values + t * 12 + 4, linker.Append(&m.Tags[t], 8));
                }
                linker.Reference(e + 2, values);
            }
            linker.Put<uint16_t>(e + 10, static_cast<uint16_t>(m.Hash.size()));
            linker.Reference(e + 12, linker.Append(m.Hash.data(), m.Hash.size()));
        }
    }
    return linker.Link();
}

} // namespace qv::content
