// The situational model's configuration: verification, the schema's
// translation into storage definitions, and the readers of queries and
// identity entries.

#include "detect/model/sm_config.h"

#include <cstring>

#include "core/event_bus.h"
#include "core/tag_set.h"
#include "runtime/base/trace.h"

namespace {

struct CustomLength {
    USHORT Type;
    ULONG Length;
};
constexpr CustomLength kCustomLengths[] = {
    {0xD011, 32}, {0xD014, 24}, {0xD018, 16}, {0xD01A, 16}, {0xD01B, 16},
    {0xD01F, 16}, {0xD02D, 16}, {0xD03C, 16}, {0xD03D, 16}, {0xD049, 12},
};

GUID ReadGuid(const UCHAR *base, SIZE_T offset)
{
    GUID id;
    memcpy(&id, base + offset, sizeof(id));
    return id;
}

bool IsZeroGuid(const GUID &id)
{
    static constexpr GUID kZero{};
    return SmSameGuid(id, kZero);
}

} // namespace

ULONG SmCustomConstantLength(USHORT type)
{
    for (const CustomLength &row : kCustomLengths) {
        if (row.Type == type) {
            return row.Length;
        }
    }
    return 0;
}

ULONG SmFindAttribute(const RecordDefinition *definition, const GUID &id)
{
    for (ULONG i = 0; i < definition->AttributeCount; ++i) {
        if (SmSameGuid(*definition->Attributes[i].Id, id)) {
            return i;
        }
    }
    return ~0u;
}

NTSTATUS SmReadChainLink(const UCHAR *link, const SmBounds &bounds, SmChainLink *out)
{
    memset(out, 0, sizeof(*out));
    if (!bounds.Contains(reinterpret_cast<ULONG64>(link), SM_CHAIN_LINK_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    out->Collection = ReadGuid(link, 0);
    out->Kind = SmRead<USHORT>(link, 18);
    const UCHAR *value = SmReadRef(link, 20);
    switch (out->Kind) {
    case SM_VALUE_PARAMETER:
    case SM_VALUE_EVENT_FIELD:
        if (!bounds.Contains(reinterpret_cast<ULONG64>(value), 2)) {
            return STATUS_BAD_CONFIGURATION;
        }
        out->Index = SmRead<USHORT>(value, 0);
        out->Value = value;
        out->ValueLength = 2;
        return STATUS_SUCCESS;
    case SM_VALUE_CHAINED:
        if (!bounds.Contains(reinterpret_cast<ULONG64>(value), sizeof(GUID))) {
            return STATUS_BAD_CONFIGURATION;
        }
        out->Value = value;
        out->ValueLength = sizeof(GUID);
        return STATUS_SUCCESS;
    case SM_VALUE_CONSTANT: {
        if (!bounds.Contains(reinterpret_cast<ULONG64>(value), 10)) {
            return STATUS_BAD_CONFIGURATION;
        }
        const USHORT length = SmRead<USHORT>(value, 0);
        const UCHAR *bytes = SmReadRef(value, 2);
        if (length == 0 || !bounds.Contains(reinterpret_cast<ULONG64>(bytes), length)) {
            return STATUS_BAD_CONFIGURATION;
        }
        out->Value = bytes;
        out->ValueLength = length;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_SUCCESS; // the users refuse the kind with their own status
    }
}

NTSTATUS VerifySmConfiguration(const void *record, SIZE_T size, const SmBounds &bounds, SmConfigView *view)
{
    *view = SmConfigView{};
    if (record == nullptr || size == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SM config with no length or buffer");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *base = static_cast<const UCHAR *>(record);
    if (size < sizeof(ULONG) || !bounds.Contains(reinterpret_cast<ULONG64>(base), sizeof(ULONG))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SM config with no length or buffer");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG version = SmRead<ULONG>(base, 0);
    if (version != SM_CONFIG_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown SM config version %d", static_cast<int>(version));
        return STATUS_VERSION_MISMATCH;
    }
    if (size < SM_CONFIG_HEADER_SIZE || !bounds.Contains(reinterpret_cast<ULONG64>(base), SM_CONFIG_HEADER_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SM config with no length or buffer");
        return STATUS_BAD_CONFIGURATION;
    }
    const UCHAR *schema = SmReadRef(base, 4);
    if (schema == nullptr || !bounds.Contains(reinterpret_cast<ULONG64>(schema), SM_SCHEMA_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No Schema defined in the SM config");
        return STATUS_BAD_CONFIGURATION;
    }
    if (SmRead<USHORT>(schema, 0) > SM_CONFIG_MAX_STORES) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Supported maximum number of stores was exceeded");
        return STATUS_VERSION_MISMATCH;
    }
    SmConfigView out;
    out.Record = base;
    out.Size = size;
    out.Bounds = bounds;
    out.Schema = schema;
    // Tables: a non-zero count needs its whole table inside the bounds; a
    // count of 0 leaves the table absent.
    struct Table {
        SIZE_T CountOffset;
        ULONG EntrySize;
        USHORT *Count;
        const UCHAR **Entries;
    };
    const Table tables[] = {
        {12, SM_EVENT_DISPOSITION_SIZE, &out.EventDispositionCount, &out.EventDispositions},
        {22, SM_QUERY_SIZE, &out.QueryCount, &out.Queries},
        {32, SM_IDENTITY_ENTRY_SIZE, &out.IdentityCount, &out.Identities},
    };
    for (const Table &table : tables) {
        const USHORT count = SmRead<USHORT>(base, table.CountOffset);
        const UCHAR *entries = SmReadRef(base, table.CountOffset + 2);
        if (count == 0 || entries == nullptr) {
            continue;
        }
        if (!bounds.ContainsArray(reinterpret_cast<ULONG64>(entries), count, table.EntrySize)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SM config table at offset %u lies outside the configuration",
                     static_cast<unsigned>(table.CountOffset));
            return STATUS_BAD_CONFIGURATION;
        }
        *table.Count = count;
        *table.Entries = entries;
    }
    *view = out;
    return STATUS_SUCCESS;
}

const CollectionDefinition *SmSchema::FindCollection(const GUID &id) const
{
    for (ULONG s = 0; s < m_Storage.StoreCount; ++s) {
        const StoreDefinition &store = m_Stores[s];
        for (ULONG c = 0; c < store.CollectionCount; ++c) {
            const CollectionDefinition &collection = store.Collections[c];
            if (SmSameGuid(*collection.Id, id)) {
                return &collection;
            }
            const RecordDefinition *record = collection.Record;
            for (ULONG k = 0; k < record->SubCollectionCount; ++k) {
                if (SmSameGuid(*record->SubCollections[k].Id, id)) {
                    return &record->SubCollections[k];
                }
            }
        }
    }
    return nullptr;
}

class SmTranslator {
public:
    SmTranslator(const SmConfigView &view, IEventBus *bus, SmSchema *schema)
        : m_Bounds(view.Bounds), m_Bus(bus), m_Schema(schema)
    {
    }

    NTSTATUS TranslateSchema(const UCHAR *schema);

private:
    NTSTATUS TranslateStore(const UCHAR *store, StoreDefinition *out);
    // path: the collections from the top-level one down to this one's parent.
    NTSTATUS TranslateCollection(const UCHAR *collections, USHORT collectionCount, const UCHAR *collection,
                                 std::vector<GUID> *path, CollectionDefinition *out);
    NTSTATUS TranslateAttributes(const UCHAR *collection, const GUID &id, bool holdsTags, RecordDefinition *record);
    NTSTATUS AttributeLength(USHORT type, UCHAR flags, ULONG *kind, ULONG *length);
    const GUID *CopyGuid(const GUID &id)
    {
        m_Schema->m_Guids.push_back(id);
        return &m_Schema->m_Guids.back();
    }

    SmBounds m_Bounds;
    IEventBus *m_Bus;
    SmSchema *m_Schema;
};

NTSTATUS SmTranslator::TranslateSchema(const UCHAR *schema)
{
    const USHORT storeCount = SmRead<USHORT>(schema, 0);
    const UCHAR *stores = SmReadRef(schema, 2);
    if (storeCount != 0 && !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(stores), storeCount, SM_STORE_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate store #%lu", 0ul);
        return STATUS_BAD_CONFIGURATION;
    }
    m_Schema->m_Stores = std::make_unique<StoreDefinition[]>(storeCount == 0 ? 1 : storeCount);
    m_Schema->m_StorePointers = std::make_unique<const StoreDefinition *[]>(storeCount == 0 ? 1 : storeCount);
    for (ULONG s = 0; s < storeCount; ++s) {
        const NTSTATUS status = TranslateStore(stores + s * SM_STORE_SIZE, &m_Schema->m_Stores[s]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate store #%lu", static_cast<unsigned long>(s));
            return status;
        }
        m_Schema->m_StorePointers[s] = &m_Schema->m_Stores[s];
    }
    m_Schema->m_Storage.StoreCount = storeCount;
    m_Schema->m_Storage.Stores = m_Schema->m_StorePointers.get();
    return STATUS_SUCCESS;
}

NTSTATUS SmTranslator::TranslateStore(const UCHAR *store, StoreDefinition *out)
{
    const GUID id = ReadGuid(store, 0);
    const USHORT flags = SmRead<USHORT>(store, 16);
    const USHORT count = SmRead<USHORT>(store, 18);
    const UCHAR *collections = SmReadRef(store, 20);
    out->Id = CopyGuid(id);
    out->Reserved = flags;
    if (count == 0 || collections == nullptr ||
        !m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(collections), count, SM_COLLECTION_SIZE)) {
        return STATUS_BAD_CONFIGURATION;
    }
    ULONG topLevel = 0;
    for (ULONG c = 0; c < count; ++c) {
        if ((SmRead<USHORT>(collections + c * SM_COLLECTION_SIZE, 32) & SM_COLLECTION_SUB) == 0) {
            ++topLevel;
        }
    }
    if (topLevel == 0) {
        return STATUS_BAD_CONFIGURATION;
    }
    auto array = std::make_unique<CollectionDefinition[]>(topLevel);
    CollectionDefinition *definitions = array.get();
    m_Schema->m_CollectionArrays.push_back(std::move(array));
    ULONG next = 0;
    for (ULONG c = 0; c < count; ++c) {
        const UCHAR *collection = collections + c * SM_COLLECTION_SIZE;
        if ((SmRead<USHORT>(collection, 32) & SM_COLLECTION_SUB) != 0) {
            continue;
        }
        std::vector<GUID> path;
        const NTSTATUS status = TranslateCollection(collections, count, collection, &path, &definitions[next]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate collection #%lu for store with GUID:  %!GUID!",
                     static_cast<unsigned long>(c), &id);
            return status;
        }
        ++next;
    }
    out->CollectionCount = topLevel;
    out->Collections = definitions;
    return STATUS_SUCCESS;
}

NTSTATUS SmTranslator::TranslateCollection(const UCHAR *collections, USHORT collectionCount, const UCHAR *collection,
                                           std::vector<GUID> *path, CollectionDefinition *out)
{
    const GUID id = ReadGuid(collection, 0);
    const GUID mirror = ReadGuid(collection, 16);
    const USHORT flags = SmRead<USHORT>(collection, 32);
    const USHORT attributeCount = SmRead<USHORT>(collection, 34);
    const UCHAR *attributes = SmReadRef(collection, 36);
    const USHORT subCount = SmRead<USHORT>(collection, 44);
    const UCHAR *subIds = SmReadRef(collection, 46);

    // A collection listing itself, directly or through its sub-collections,
    // would recurse without end.
    for (const GUID &ancestor : *path) {
        if (SmSameGuid(ancestor, id)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Collection %!GUID! lists itself as a sub-collection", &id);
            return STATUS_VERSION_MISMATCH;
        }
    }

    out->Id = CopyGuid(id);
    out->SecondaryId = IsZeroGuid(mirror) ? nullptr : CopyGuid(mirror);
    out->Volatile = (flags & SM_COLLECTION_NOT_UNIQUE) == 0 ? TRUE : FALSE;
    out->Reserved = SM_COUNTER_NONE;
    bool holdsTags = false;
    if (attributes != nullptr &&
        m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(attributes), attributeCount, SM_ATTRIBUTE_SIZE)) {
        for (ULONG a = 0; a < attributeCount; ++a) {
            if (SmSameGuid(ReadGuid(attributes + a * SM_ATTRIBUTE_SIZE, 0), SM_TAG_COLLECTION_ATTRIBUTE)) {
                holdsTags = true;
            }
        }
    }
    out->ModelFlag = holdsTags ? TRUE : FALSE;

    m_Schema->m_Records.emplace_back();
    RecordDefinition *record = &m_Schema->m_Records.back();
    *record = RecordDefinition{};
    out->Record = record;

    if (subCount != 0) {
        if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(subIds), subCount, sizeof(GUID))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to locate parent collection");
            return STATUS_BAD_CONFIGURATION;
        }
        auto array = std::make_unique<CollectionDefinition[]>(subCount);
        CollectionDefinition *subs = array.get();
        m_Schema->m_CollectionArrays.push_back(std::move(array));
        path->push_back(id);
        for (ULONG k = 0; k < subCount; ++k) {
            const GUID subId = ReadGuid(subIds, k * sizeof(GUID));
            const UCHAR *found = nullptr;
            for (ULONG c = 0; c < collectionCount && found == nullptr; ++c) {
                const UCHAR *candidate = collections + c * SM_COLLECTION_SIZE;
                if ((SmRead<USHORT>(candidate, 32) & SM_COLLECTION_SUB) != 0 &&
                    SmSameGuid(ReadGuid(candidate, 0), subId)) {
                    found = candidate;
                }
            }
            if (found == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to locate parent collection");
                return STATUS_BAD_CONFIGURATION;
            }
            const NTSTATUS status = TranslateCollection(collections, collectionCount, found, path, &subs[k]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate sub-collection #%i", static_cast<int>(k));
                return status;
            }
        }
        path->pop_back();
        record->SubCollectionCount = subCount;
        record->SubCollections = subs;
    }
    const NTSTATUS status = TranslateAttributes(collection, id, holdsTags, record);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to translate attributes for collection id %!GUID!", &id);
    }
    return status;
}

NTSTATUS SmTranslator::AttributeLength(USHORT type, UCHAR flags, ULONG *kind, ULONG *length)
{
    if ((flags & SM_ATTRIBUTE_VARIABLE) != 0) {
        *kind = ATTRIBUTE_TYPE_VARIABLE;
        *length = ATTRIBUTE_VARIABLE_LENGTH;
        return STATUS_SUCCESS;
    }
    *kind = ATTRIBUTE_TYPE_FIXED;
    if ((type & 0x8000) == 0) {
        const ULONG size = m_Bus->GetBaseFieldTypeSize(type);
        if (size == 0 || size == ATTRIBUTE_VARIABLE_LENGTH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ontology data type:  %i", static_cast<int>(type));
            return STATUS_BAD_CONFIGURATION;
        }
        *length = size;
        return STATUS_SUCCESS;
    }
    if ((type & 0x1000) == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ontology data type:  %i", static_cast<int>(type));
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG constant = SmCustomConstantLength(type);
    if (constant == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ontology data type, custom and constant with no constant length:  %i",
                 static_cast<int>(type));
        return STATUS_BAD_CONFIGURATION;
    }
    *length = constant;
    return STATUS_SUCCESS;
}

NTSTATUS SmTranslator::TranslateAttributes(const UCHAR *collection, const GUID &id, bool holdsTags,
                                           RecordDefinition *record)
{
    const USHORT count = SmRead<USHORT>(collection, 34);
    const UCHAR *attributes = SmReadRef(collection, 36);
    if (attributes == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No attrbute definitions");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!m_Bounds.ContainsArray(reinterpret_cast<ULONG64>(attributes), count, SM_ATTRIBUTE_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No attrbute definitions");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG total = count + (holdsTags ? 2u : 0u);
    auto array = std::make_unique<AttributeDefinition[]>(total == 0 ? 1 : total);
    AttributeDefinition *definitions = array.get();
    m_Schema->m_AttributeArrays.push_back(std::move(array));
    ULONG index = ~0u;
    for (ULONG a = 0; a < count; ++a) {
        const UCHAR *attribute = attributes + a * SM_ATTRIBUTE_SIZE;
        const USHORT type = SmRead<USHORT>(attribute, 16);
        const UCHAR flags = SmRead<UCHAR>(attribute, 18);
        AttributeDefinition &out = definitions[a];
        out.Kind = 1;
        NTSTATUS status = AttributeLength(type, flags, &out.ValueType, &out.MaximumLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const GUID attributeId = ReadGuid(attribute, 0);
        // The two tag ids name the model's own attributes, found by id: a
        // file's attribute of either id would stand in for them (a variable
        // one would size the tag bitmap at its 2 GiB limit).
        if (SmSameGuid(attributeId, TagBitmapAttribute) || SmSameGuid(attributeId, TagArrayAttribute)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Reserved attribute id in collection :%!GUID!", &id);
            return STATUS_BAD_CONFIGURATION;
        }
        out.Id = CopyGuid(attributeId);
        out.Flags = flags & SM_ATTRIBUTE_PASSED_FLAGS;
        if ((flags & SM_ATTRIBUTE_UNIQUE_INDEX) != 0) {
            record->HasUniqueIndex = TRUE;
        }
        if ((flags & SM_ATTRIBUTE_NON_UNIQUE_INDEX) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Non-unique index in collection :%!GUID!", &id);
            return STATUS_BAD_CONFIGURATION;
        }
        if ((flags & (SM_ATTRIBUTE_UNIQUE_INDEX | SM_ATTRIBUTE_INDEX)) != 0) {
            index = a;
        }
    }
    if (index == ~0u) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No index defined in collection :%!GUID!", &id);
        return STATUS_BAD_CONFIGURATION;
    }
    if (index != 0) {
        const AttributeDefinition first = definitions[0];
        definitions[0] = definitions[index];
        definitions[index] = first;
    }
    if (holdsTags) {
        definitions[count] = {1, ATTRIBUTE_TYPE_FIXED, CopyGuid(TagBitmapAttribute), 0, 64};
        definitions[count + 1] = {1, ATTRIBUTE_TYPE_VARIABLE, CopyGuid(TagArrayAttribute), 0,
                                  ATTRIBUTE_VARIABLE_LENGTH};
    }
    record->AttributeCount = total;
    record->Attributes = definitions;
    return STATUS_SUCCESS;
}

NTSTATUS TranslateSmConfiguration(const SmConfigView &view, IEventBus *bus, std::unique_ptr<SmSchema> *schema)
{
    schema->reset();
    if (bus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto translated = std::make_unique<SmSchema>();
    SmTranslator translator(view, bus, translated.get());
    const NTSTATUS status = translator.TranslateSchema(view.Schema);
    if (NT_SUCCESS(status)) {
        *schema = std::move(translated);
    }
    return status;
}

NTSTATUS SmFindQuery(const SmConfigView &view, USHORT id, SmQueryView *query)
{
    for (ULONG q = 0; q < view.QueryCount; ++q) {
        const UCHAR *entry = view.Queries + q * SM_QUERY_SIZE;
        if (SmRead<USHORT>(entry, 0) != id) {
            continue;
        }
        query->Id = id;
        query->ParameterCount = SmRead<USHORT>(entry, 4);
        query->LinkCount = SmRead<USHORT>(entry, 6);
        query->Links = SmReadRef(entry, 8);
        query->AttributeCount = SmRead<USHORT>(entry, 16);
        query->Attributes = SmReadRef(entry, 18);
        if (query->LinkCount != 0 &&
            !view.Bounds.ContainsArray(reinterpret_cast<ULONG64>(query->Links), query->LinkCount, SM_CHAIN_LINK_SIZE)) {
            return STATUS_INVALID_PARAMETER_1;
        }
        if (query->AttributeCount != 0 && !view.Bounds.ContainsArray(reinterpret_cast<ULONG64>(query->Attributes),
                                                                     query->AttributeCount, sizeof(GUID))) {
            return STATUS_INVALID_PARAMETER_1;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER_1;
}

NTSTATUS SmGetIdentityFlags(const SmConfigView &view, USHORT fieldId, ULONG eventId, USHORT *flags)
{
    *flags = 0;
    if (view.IdentityCount == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "SM Config has no event disposition");
        return STATUS_VERSION_MISMATCH;
    }
    for (ULONG e = 0; e < view.IdentityCount; ++e) {
        const UCHAR *entry = view.Identities + e * SM_IDENTITY_ENTRY_SIZE;
        if (SmRead<ULONG>(entry, 0) != eventId) {
            continue;
        }
        const USHORT count = SmRead<USHORT>(entry, 4);
        const UCHAR *fields = SmReadRef(entry, 6);
        if (count == 0 || !view.Bounds.ContainsArray(reinterpret_cast<ULONG64>(fields), count, 4)) {
            continue;
        }
        for (ULONG f = 0; f < count; ++f) {
            if (SmRead<USHORT>(fields, f * 4) == fieldId) {
                *flags = SmRead<USHORT>(fields, f * 4 + 2);
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_NOT_FOUND;
}
