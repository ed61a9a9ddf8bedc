// Situational-model configurations: the packed version-6 record on the
// channel-file linker, and the resolution of a linked blob in place.

#include "sim/content/sm_config_source.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "runtime/formats/fixup.h"
#include "sim/content/channel_linker.h"

namespace qv::content {

namespace {

constexpr size_t kHeaderSize = 42;
constexpr size_t kChainStart = 4;

class Writer {
public:
    Writer() : m_Linker(kHeaderSize, kChainStart) {}
    Writer(size_t headerSize, size_t chainStart) : m_Linker(headerSize, chainStart) {}

    // The 64-byte record layout at `base`: the enhancer's record, or a
    // rollup record (Version then holds the event id to build).
    void WriteRollupBody(const SmEnhancerSpec &enhancer, size_t base)
    {
        m_Linker.Put<uint32_t>(base + 0, enhancer.Version);
        m_Linker.Put<uint16_t>(base + 4, static_cast<uint16_t>(enhancer.Parameters.size()));
        m_Linker.Put<uint16_t>(base + 6, static_cast<uint16_t>(enhancer.Fields.size()));
        m_Linker.Put<uint16_t>(base + 8, static_cast<uint16_t>(enhancer.Attributes.size()));
        WriteParameters(enhancer.Parameters, base + 16);
        if (!enhancer.Fields.empty()) {
            const size_t specs = m_Linker.Reserve(7 * enhancer.Fields.size());
            m_Linker.Reference(base + 24, specs);
            for (size_t f = 0; f < enhancer.Fields.size(); ++f) {
                m_Linker.Put<uint16_t>(specs + 7 * f, enhancer.Fields[f].Source);
                m_Linker.Put<uint16_t>(specs + 7 * f + 4, enhancer.Fields[f].Destination);
                m_Linker.Put<uint8_t>(specs + 7 * f + 6, enhancer.Fields[f].Translate ? 1 : 0);
            }
        }
        if (!enhancer.Attributes.empty()) {
            const size_t queries = m_Linker.Reserve(44 * enhancer.Attributes.size());
            m_Linker.Reference(base + 32, queries);
            for (size_t a = 0; a < enhancer.Attributes.size(); ++a) {
                WriteAttributeQuery(enhancer.Attributes[a], queries + 44 * a);
            }
        }
        if (!enhancer.Collections.empty()) {
            m_Linker.Put<uint16_t>(base + 12, static_cast<uint16_t>(enhancer.Collections.size()));
            const size_t specs = m_Linker.Reserve(60 * enhancer.Collections.size());
            m_Linker.Reference(base + 48, specs);
            for (size_t c = 0; c < enhancer.Collections.size(); ++c) {
                WriteCollection(enhancer.Collections[c], specs + 60 * c);
            }
        }
        WriteElements(enhancer.Elements, base + 14, base + 56);
        if (!enhancer.InlineOperations.empty()) {
            m_Linker.Put<uint16_t>(base + 10, static_cast<uint16_t>(enhancer.InlineOperations.size()));
            const size_t specs = m_Linker.Reserve(14 * enhancer.InlineOperations.size());
            m_Linker.Reference(base + 40, specs);
            for (size_t i = 0; i < enhancer.InlineOperations.size(); ++i) {
                const SmInlineOperationSpec &operation = enhancer.InlineOperations[i];
                const size_t at = specs + 14 * i;
                m_Linker.Put<uint16_t>(at, operation.Type);
                m_Linker.Put<uint16_t>(at + 2, operation.Destination);
                m_Linker.Put<uint16_t>(at + 4, static_cast<uint16_t>(operation.Steps.size()));
                if (operation.Steps.empty()) {
                    continue;
                }
                const size_t steps = m_Linker.Reserve(28 * operation.Steps.size());
                m_Linker.Reference(at + 6, steps);
                for (size_t t = 0; t < operation.Steps.size(); ++t) {
                    const SmInlineStepSpec &step = operation.Steps[t];
                    m_Linker.Put<uint16_t>(steps + 28 * t, step.Source);
                    m_Linker.Put<uint8_t>(steps + 28 * t + 19, step.Operation);
                    if (step.Source == 0) {
                        WriteTagConstant(step.Tags, steps + 28 * t + 20);
                    }
                }
            }
        }
    }

    std::vector<uint8_t> WriteEnhancer(const SmEnhancerSpec &enhancer)
    {
        WriteRollupBody(enhancer, 0);
        if (m_Linker.References().empty()) {
            return m_Linker.Bytes();
        }
        return m_Linker.Link();
    }

    std::vector<uint8_t> Write(const SmConfigSpec &config)
    {
        m_Linker.Put<uint32_t>(0, config.Version);
        const size_t schema = m_Linker.Reserve(10);
        m_Linker.Reference(4, schema);
        m_Linker.Put<uint16_t>(schema, static_cast<uint16_t>(config.Stores.size()));
        if (!config.Stores.empty()) {
            const size_t stores = m_Linker.Reserve(28 * config.Stores.size());
            m_Linker.Reference(schema + 2, stores);
            for (size_t s = 0; s < config.Stores.size(); ++s) {
                WriteStore(config.Stores[s], stores + 28 * s);
            }
        }
        m_Linker.Put<uint16_t>(12, static_cast<uint16_t>(config.EventDispositions.size()));
        if (!config.EventDispositions.empty()) {
            const size_t table = m_Linker.Reserve(20 * config.EventDispositions.size());
            m_Linker.Reference(14, table);
            for (size_t e = 0; e < config.EventDispositions.size(); ++e) {
                WriteEventDisposition(config.EventDispositions[e], table + 20 * e);
            }
        }
        m_Linker.Put<uint16_t>(22, static_cast<uint16_t>(config.Queries.size()));
        if (!config.Queries.empty()) {
            const size_t table = m_Linker.Reserve(34 * config.Queries.size());
            m_Linker.Reference(24, table);
            for (size_t q = 0; q < config.Queries.size(); ++q) {
                WriteQuery(config.Queries[q], table + 34 * q);
            }
        }
        m_Linker.Put<uint16_t>(32, static_cast<uint16_t>(config.Identities.size()));
        if (!config.Identities.empty()) {
            const size_t table = m_Linker.Reserve(14 * config.Identities.size());
            m_Linker.Reference(34, table);
            for (size_t i = 0; i < config.Identities.size(); ++i) {
                const SmIdentitySpec &identity = config.Identities[i];
                const size_t entry = table + 14 * i;
                m_Linker.Put<uint32_t>(entry, identity.EventId);
                m_Linker.Put<uint16_t>(entry + 4, static_cast<uint16_t>(identity.Fields.size()));
                if (!identity.Fields.empty()) {
                    const size_t fields = m_Linker.Reserve(4 * identity.Fields.size());
                    m_Linker.Reference(entry + 6, fields);
                    for (size_t f = 0; f < identity.Fields.size(); ++f) {
                        m_Linker.Put<uint16_t>(fields + 4 * f, identity.Fields[f].first);
                        m_Linker.Put<uint16_t>(fields + 4 * f + 2, identity.Fields[f].second);
                    }
                }
            }
        }
        return m_Linker.Link();
    }

    std::vector<uint8_t> WriteTagFilter(const TagFilterSpec &filter)
    {
        m_Linker.Put<uint16_t>(0, filter.Version);
        m_Linker.Put<uint16_t>(2, filter.ResultOnFailure);
        m_Linker.Put<uint16_t>(4, static_cast<uint16_t>(filter.Operands.size()));
        if (filter.Operands.empty()) {
            return m_Linker.Bytes();
        }
        const size_t operands = m_Linker.Reserve(14 * filter.Operands.size());
        m_Linker.Reference(6, operands);
        for (size_t o = 0; o < filter.Operands.size(); ++o) {
            const TagFilterOperandSpec &operand = filter.Operands[o];
            const size_t at = operands + 14 * o;
            m_Linker.Put<uint16_t>(at, operand.Operation);
            m_Linker.Put<uint16_t>(at + 2, operand.QueryId);
            m_Linker.Put<uint16_t>(at + 4, operand.FieldId);
            if (!operand.HasValues) {
                continue;
            }
            const size_t list = m_Linker.Reserve(10);
            m_Linker.Reference(at + 6, list);
            m_Linker.Put<uint16_t>(list, static_cast<uint16_t>(operand.Values.size()));
            if (operand.Values.empty()) {
                continue;
            }
            const size_t entries = m_Linker.Reserve(12 * operand.Values.size());
            m_Linker.Reference(list + 2, entries);
            for (size_t v = 0; v < operand.Values.size(); ++v) {
                m_Linker.Put<uint16_t>(entries + 12 * v, operand.Values[v].Type);
                m_Linker.Put<uint16_t>(entries + 12 * v + 2, static_cast<uint16_t>(operand.Values[v].Data.size()));
                PutBytes(entries + 12 * v + 4, operand.Values[v].Data.data(), operand.Values[v].Data.size());
            }
        }
        return m_Linker.Link();
    }

    std::vector<uint8_t> WriteSyntheticPr2(const SyntheticPr2Spec &spec)
    {
        m_Linker.Put<uint16_t>(0, spec.Version);
        m_Linker.Put<uint16_t>(2, static_cast<uint16_t>(spec.Queries.size()));
        if (spec.Queries.empty()) {
            return m_Linker.Bytes();
        }
        const size_t entries = m_Linker.Reserve(12 * spec.Queries.size());
        m_Linker.Reference(4, entries);
        for (size_t q = 0; q < spec.Queries.size(); ++q) {
            const SyntheticPr2QuerySpec &query = spec.Queries[q];
            const size_t at = entries + 12 * q;
            m_Linker.Put<uint16_t>(at, query.QueryId);
            const size_t list = m_Linker.Reserve(10);
            m_Linker.Reference(at + 4, list);
            m_Linker.Put<uint16_t>(list, static_cast<uint16_t>(query.Tags.size()));
            if (query.Tags.empty()) {
                continue;
            }
            const size_t values = m_Linker.Reserve(12 * query.Tags.size());
            m_Linker.Reference(list + 2, values);
            for (size_t t = 0; t < query.Tags.size(); ++t) {
                m_Linker.Put<uint16_t>(values + 12 * t, 3);
                m_Linker.Put<uint16_t>(values + 12 * t + 2, 8);
                PutBytes(values + 12 * t + 4, &query.Tags[t], sizeof(uint64_t));
            }
        }
        return m_Linker.Link();
    }

    // The record as qvconf data blocks: the record (offset 0) is block
    // `name`, each later piece `name_1`, `name_2`, ... (bytes as hex items,
    // references as ptr items).
    std::string Qvconf(const std::string &name) const
    {
        const std::vector<uint8_t> &bytes = m_Linker.Bytes();
        std::vector<size_t> pieces = {0};
        for (size_t piece : m_Linker.Pieces()) {
            if (piece != pieces.back()) {
                pieces.push_back(piece);
            }
        }
        pieces.push_back(bytes.size());
        std::map<size_t, size_t> refs(m_Linker.References().begin(), m_Linker.References().end());
        const auto pieceName = [&](size_t offset) {
            for (size_t p = 0; p + 1 < pieces.size(); ++p) {
                if (pieces[p] == offset) {
                    return p == 0 ? name : name + "_" + std::to_string(p);
                }
            }
            return std::string("null");
        };
        std::string out;
        for (size_t p = 0; p + 1 < pieces.size(); ++p) {
            out += "data " + pieceName(pieces[p]) + " {";
            std::string hex;
            const auto flush = [&] {
                if (!hex.empty()) {
                    out += " hex \"" + hex + "\"";
                    hex.clear();
                }
            };
            for (size_t at = pieces[p]; at < pieces[p + 1];) {
                const auto ref = refs.find(at);
                if (ref != refs.end()) {
                    flush();
                    out += " ptr " + pieceName(ref->second);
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

private:
    void PutGuid(size_t offset, const SmGuid &id)
    {
        for (size_t i = 0; i < id.size(); ++i) {
            m_Linker.Put<uint8_t>(offset + i, id[i]);
        }
    }
    // Bytes as a piece of their own, referenced from slot; nothing for none.
    void PutBytes(size_t slot, const void *data, size_t size)
    {
        if (size == 0) {
            return;
        }
        m_Linker.Reference(slot, m_Linker.Append(data, size));
    }

    void WriteStore(const SmStoreSpec &store, size_t at)
    {
        PutGuid(at, store.Id);
        m_Linker.Put<uint16_t>(at + 16, store.Flags);
        m_Linker.Put<uint16_t>(at + 18, static_cast<uint16_t>(store.Collections.size()));
        if (store.Collections.empty()) {
            return;
        }
        const size_t collections = m_Linker.Reserve(54 * store.Collections.size());
        m_Linker.Reference(at + 20, collections);
        for (size_t c = 0; c < store.Collections.size(); ++c) {
            const SmCollectionSpec &collection = store.Collections[c];
            const size_t entry = collections + 54 * c;
            PutGuid(entry, collection.Id);
            PutGuid(entry + 16, collection.Mirror);
            m_Linker.Put<uint16_t>(entry + 32, collection.Flags);
            m_Linker.Put<uint16_t>(entry + 34, static_cast<uint16_t>(collection.Attributes.size()));
            if (!collection.NullAttributes) {
                const size_t attributes =
                    m_Linker.Reserve(42 * (collection.Attributes.empty() ? 1 : collection.Attributes.size()));
                m_Linker.Reference(entry + 36, attributes);
                for (size_t a = 0; a < collection.Attributes.size(); ++a) {
                    PutGuid(attributes + 42 * a, collection.Attributes[a].Id);
                    m_Linker.Put<uint16_t>(attributes + 42 * a + 16, collection.Attributes[a].Type);
                    m_Linker.Put<uint8_t>(attributes + 42 * a + 18, collection.Attributes[a].Flags);
                }
            }
            m_Linker.Put<uint16_t>(entry + 44, static_cast<uint16_t>(collection.SubCollections.size()));
            if (!collection.SubCollections.empty()) {
                const size_t ids = m_Linker.Reserve(16 * collection.SubCollections.size());
                m_Linker.Reference(entry + 46, ids);
                for (size_t k = 0; k < collection.SubCollections.size(); ++k) {
                    PutGuid(ids + 16 * k, collection.SubCollections[k]);
                }
            }
        }
    }

    void WriteLink(const SmLinkSpec &link, size_t at)
    {
        PutGuid(at, link.Collection);
        m_Linker.Put<uint16_t>(at + 18, link.Kind);
        switch (link.Kind) {
        case 3:
            PutBytes(at + 20, link.Carried.data(), link.Carried.size());
            break;
        case 4: {
            const size_t counted = m_Linker.Reserve(10);
            m_Linker.Reference(at + 20, counted);
            m_Linker.Put<uint16_t>(counted, static_cast<uint16_t>(link.Constant.size()));
            PutBytes(counted + 2, link.Constant.data(), link.Constant.size());
            break;
        }
        default:
            PutBytes(at + 20, &link.Index, sizeof(link.Index));
            break;
        }
    }

    void WriteQuery(const SmQuerySpec &query, size_t at)
    {
        m_Linker.Put<uint16_t>(at, query.Id);
        m_Linker.Put<uint16_t>(at + 4, query.ParameterCount);
        m_Linker.Put<uint16_t>(at + 6, static_cast<uint16_t>(query.Links.size()));
        if (!query.Links.empty()) {
            const size_t links = m_Linker.Reserve(28 * query.Links.size());
            m_Linker.Reference(at + 8, links);
            for (size_t l = 0; l < query.Links.size(); ++l) {
                WriteLink(query.Links[l], links + 28 * l);
            }
        }
        m_Linker.Put<uint16_t>(at + 16, static_cast<uint16_t>(query.Attributes.size()));
        if (!query.Attributes.empty()) {
            const size_t ids = m_Linker.Reserve(16 * query.Attributes.size());
            m_Linker.Reference(at + 18, ids);
            for (size_t a = 0; a < query.Attributes.size(); ++a) {
                PutGuid(ids + 16 * a, query.Attributes[a]);
            }
        }
    }

    void WriteEventDisposition(const SmEventDispositionSpec &disposition, size_t at)
    {
        m_Linker.Put<uint16_t>(at, static_cast<uint16_t>(disposition.Records.size()));
        if (!disposition.Rollups.empty()) {
            m_Linker.Put<uint16_t>(at + 10, static_cast<uint16_t>(disposition.Rollups.size()));
            const size_t rollups = m_Linker.Reserve(64 * disposition.Rollups.size());
            m_Linker.Reference(at + 12, rollups);
            for (size_t r = 0; r < disposition.Rollups.size(); ++r) {
                WriteRollupBody(disposition.Rollups[r], rollups + 64 * r);
            }
        }
        if (disposition.Records.empty()) {
            return;
        }
        const size_t records = m_Linker.Reserve(22 * disposition.Records.size());
        m_Linker.Reference(at + 2, records);
        for (size_t r = 0; r < disposition.Records.size(); ++r) {
            const SmRecordSpec &record = disposition.Records[r];
            const size_t entry = records + 22 * r;
            m_Linker.Put<uint16_t>(entry, record.Marker);
            const size_t key = m_Linker.Reserve(28);
            m_Linker.Reference(entry + 2, key);
            WriteLink(record.Key, key);
            m_Linker.Put<uint16_t>(entry + 10, record.Type);
            m_Linker.Put<uint16_t>(entry + 12, static_cast<uint16_t>(record.Fields.size()));
            if (record.Fields.empty()) {
                continue;
            }
            const size_t fields = m_Linker.Reserve(28 * record.Fields.size());
            m_Linker.Reference(entry + 14, fields);
            for (size_t f = 0; f < record.Fields.size(); ++f) {
                WriteField(record.Fields[f], fields + 28 * f);
            }
        }
    }

    void WriteField(const SmFieldSpec &field, size_t at)
    {
        PutGuid(at, field.Attribute);
        m_Linker.Put<uint16_t>(at + 16, field.FieldId);
        m_Linker.Put<uint8_t>(at + 19, field.Operation);
        if (!field.HasConstant) {
            return;
        }
        if (field.Attribute == SmTagCollectionGuid()) {
            WriteTagConstant(field.Tags, at + 20);
            return;
        }
        const size_t constant = m_Linker.Reserve(12);
        m_Linker.Reference(at + 20, constant);
        m_Linker.Put<uint16_t>(constant, field.ConstantType);
        const size_t counted = m_Linker.Reserve(10);
        m_Linker.Reference(constant + 4, counted);
        m_Linker.Put<uint16_t>(counted, static_cast<uint16_t>(field.ConstantBytes.size()));
        PutBytes(counted + 2, field.ConstantBytes.data(), field.ConstantBytes.size());
    }

    // An attribute query (44 bytes) at `at`: its links, attributes,
    // destinations and types.
    void WriteAttributeQuery(const SmAttributeQuerySpec &query, size_t at)
    {
        m_Linker.Put<uint16_t>(at, static_cast<uint16_t>(query.Links.size()));
        if (!query.Links.empty()) {
            const size_t links = m_Linker.Reserve(28 * query.Links.size());
            m_Linker.Reference(at + 2, links);
            for (size_t l = 0; l < query.Links.size(); ++l) {
                WriteLink(query.Links[l], links + 28 * l);
            }
        }
        m_Linker.Put<uint16_t>(at + 10, static_cast<uint16_t>(query.Attributes.size()));
        if (!query.Attributes.empty()) {
            const size_t ids = m_Linker.Reserve(16 * query.Attributes.size());
            m_Linker.Reference(at + 12, ids);
            for (size_t i = 0; i < query.Attributes.size(); ++i) {
                PutGuid(ids + 16 * i, query.Attributes[i]);
            }
        }
        PutBytes(at + 28, query.Destinations.data(), 2 * query.Destinations.size());
        PutBytes(at + 36, query.Types.data(), 2 * query.Types.size());
    }

    // Constant parameters (14 bytes each, their values 10 bytes each) that
    // the slot refers to; none leaves the slot empty.
    void WriteParameters(const std::vector<SmParameterSpec> &parameters, size_t slot)
    {
        if (parameters.empty()) {
            return;
        }
        const size_t specs = m_Linker.Reserve(14 * parameters.size());
        m_Linker.Reference(slot, specs);
        for (size_t p = 0; p < parameters.size(); ++p) {
            const SmParameterSpec &parameter = parameters[p];
            const size_t at = specs + 14 * p;
            m_Linker.Put<uint16_t>(at, parameter.Destination);
            m_Linker.Put<uint16_t>(at + 2, parameter.Type);
            m_Linker.Put<uint16_t>(at + 4, static_cast<uint16_t>(parameter.Values.size()));
            if (parameter.Values.empty()) {
                continue;
            }
            const size_t values = m_Linker.Reserve(10 * parameter.Values.size());
            m_Linker.Reference(at + 6, values);
            for (size_t v = 0; v < parameter.Values.size(); ++v) {
                m_Linker.Put<uint16_t>(values + 10 * v, static_cast<uint16_t>(parameter.Values[v].size()));
                PutBytes(values + 10 * v + 2, parameter.Values[v].data(), parameter.Values[v].size());
            }
        }
    }

    // A context-collection entry (60 bytes) at `at`.
    void WriteCollection(const SmCollectionBuildSpec &collection, size_t at)
    {
        m_Linker.Put<uint16_t>(at, collection.Destination);
        const size_t format = m_Linker.Reserve(8);
        m_Linker.Put<uint64_t>(format, collection.Format);
        m_Linker.Reference(at + 2, format);
        m_Linker.Put<uint16_t>(at + 10, static_cast<uint16_t>(collection.Parameters.size()));
        m_Linker.Put<uint16_t>(at + 12, static_cast<uint16_t>(collection.Fields.size()));
        WriteParameters(collection.Parameters, at + 20);
        if (!collection.Fields.empty()) {
            const size_t fields = m_Linker.Reserve(7 * collection.Fields.size());
            m_Linker.Reference(at + 28, fields);
            for (size_t f = 0; f < collection.Fields.size(); ++f) {
                m_Linker.Put<uint16_t>(fields + 7 * f, collection.Fields[f].Source);
                m_Linker.Put<uint16_t>(fields + 7 * f + 4, collection.Fields[f].Destination);
            }
        }
        m_Linker.Put<uint16_t>(at + 14, static_cast<uint16_t>(collection.Attributes.size()));
        if (!collection.Attributes.empty()) {
            const size_t queries = m_Linker.Reserve(44 * collection.Attributes.size());
            m_Linker.Reference(at + 36, queries);
            for (size_t q = 0; q < collection.Attributes.size(); ++q) {
                WriteAttributeQuery(collection.Attributes[q], queries + 44 * q);
            }
        }
        m_Linker.Put<uint16_t>(at + 16, static_cast<uint16_t>(collection.Nested.size()));
        if (!collection.Nested.empty()) {
            const size_t nested = m_Linker.Reserve(60 * collection.Nested.size());
            m_Linker.Reference(at + 44, nested);
            for (size_t n = 0; n < collection.Nested.size(); ++n) {
                WriteCollection(collection.Nested[n], nested + 60 * n);
            }
        }
        WriteElements(collection.Elements, at + 18, at + 52);
    }

    // Element entries (28 bytes each): their count at `countAt`, the
    // reference to them in `slot`.
    void WriteElements(const std::vector<SmElementSpec> &elements, size_t countAt, size_t slot)
    {
        if (elements.empty()) {
            return;
        }
        m_Linker.Put<uint16_t>(countAt, static_cast<uint16_t>(elements.size()));
        const size_t specs = m_Linker.Reserve(28 * elements.size());
        m_Linker.Reference(slot, specs);
        for (size_t e = 0; e < elements.size(); ++e) {
            const SmElementSpec &element = elements[e];
            const size_t at = specs + 28 * e;
            m_Linker.Put<uint16_t>(at, element.Source);
            m_Linker.Put<uint16_t>(at + 2, static_cast<uint16_t>(element.Selectors.size()));
            if (element.Selectors.empty()) {
                continue;
            }
            const size_t ids = m_Linker.Reserve(2 * element.Selectors.size());
            const size_t targets = m_Linker.Reserve(2 * element.Selectors.size());
            m_Linker.Reference(at + 4, ids);
            m_Linker.Reference(at + 12, targets);
            for (size_t k = 0; k < element.Selectors.size(); ++k) {
                m_Linker.Put<uint16_t>(ids + 2 * k, element.Selectors[k].first);
                m_Linker.Put<uint16_t>(targets + 2 * k, element.Selectors[k].second);
            }
        }
    }

    // A tag constant {2 unused, 2-byte count, reference to the values} that
    // the slot refers to.
    void WriteTagConstant(const std::vector<std::vector<uint8_t>> &tags, size_t slot)
    {
        const size_t constant = m_Linker.Reserve(12);
        m_Linker.Reference(slot, constant);
        m_Linker.Put<uint16_t>(constant + 2, static_cast<uint16_t>(tags.size()));
        if (tags.empty()) {
            return;
        }
        const size_t values = m_Linker.Reserve(10 * tags.size());
        m_Linker.Reference(constant + 4, values);
        for (size_t t = 0; t < tags.size(); ++t) {
            m_Linker.Put<uint16_t>(values + 10 * t, static_cast<uint16_t>(tags[t].size()));
            PutBytes(values + 10 * t + 2, tags[t].data(), tags[t].size());
        }
    }

    ChannelLinker m_Linker;
};

} // namespace

SmGuid MakeSmGuid(uint32_t data1, uint16_t data2, uint16_t data3, uint64_t data4)
{
    SmGuid id{};
    std::memcpy(id.data(), &data1, 4);
    std::memcpy(id.data() + 4, &data2, 2);
    std::memcpy(id.data() + 6, &data3, 2);
    for (int i = 0; i < 8; ++i) {
        id[8 + i] = static_cast<uint8_t>(data4 >> (56 - 8 * i));
    }
    return id;
}

SmGuid SmTagCollectionGuid() { return MakeSmGuid(0, 0, 0, 0xFFFF000000000001ull); }

std::vector<uint8_t> WriteSmConfig(const SmConfigSpec &config) { return Writer().Write(config); }

SmLinkedRecord WriteTagFilterRecord(const TagFilterSpec &filter)
{
    Writer writer(14, 6);
    SmLinkedRecord out;
    out.Bytes = writer.WriteTagFilter(filter);
    out.ChainStart = filter.Operands.empty() ? 0 : 6;
    return out;
}

SmLinkedRecord WriteSyntheticPr2Record(const SyntheticPr2Spec &spec)
{
    Writer writer(12, 4);
    SmLinkedRecord out;
    out.Bytes = writer.WriteSyntheticPr2(spec);
    out.ChainStart = spec.Queries.empty() ? 0 : 4;
    return out;
}

std::string WriteSyntheticPr2Qvconf(const SyntheticPr2Spec &spec, const std::string &name)
{
    Writer writer(12, 4);
    (void)writer.WriteSyntheticPr2(spec);
    return writer.Qvconf(name);
}

std::string WriteSmQvconf(const SmConfigSpec &config, const std::string &name)
{
    Writer writer;
    (void)writer.Write(config);
    return writer.Qvconf(name);
}

namespace {

// The chain starts at the first reference the record holds.
size_t EnhancerChainStart(const SmEnhancerSpec &enhancer)
{
    if (!enhancer.Parameters.empty()) {
        return 16;
    }
    if (!enhancer.Fields.empty()) {
        return 24;
    }
    if (!enhancer.Attributes.empty()) {
        return 32;
    }
    if (!enhancer.Collections.empty()) {
        return 48;
    }
    return enhancer.Elements.empty() ? 0 : 56;
}

} // namespace

std::string WriteSmEnhancerQvconf(const SmEnhancerSpec &enhancer, const std::string &name)
{
    Writer writer(64, EnhancerChainStart(enhancer));
    (void)writer.WriteEnhancer(enhancer);
    return writer.Qvconf(name);
}

SmLinkedRecord WriteSmEnhancerRecord(const SmEnhancerSpec &enhancer)
{
    const size_t chainStart = EnhancerChainStart(enhancer);
    Writer writer(64, chainStart);
    SmLinkedRecord out;
    out.Bytes = writer.WriteEnhancer(enhancer);
    out.ChainStart = chainStart;
    return out;
}

bool ResolveLinkedBlob(std::vector<uint8_t> *blob, size_t chainStart)
{
    return NT_SUCCESS(ValidateFixupObject(blob->data(), blob->size(), chainStart));
}

} // namespace qv::content
