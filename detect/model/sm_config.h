#pragma once
// The situational model's configuration record (version 6): its packed
// layout, the checks made on it, and the translation of its schema into the
// storage definitions of the storage manager. Queries, event dispositions and
// identity entries are read from the record where they are used, through the
// readers below, so that every count and reference is checked once more
// against the same bounds.

#include <deque>
#include <memory>
#include <vector>

#include "core/record_definition.h"
#include "runtime/base/ntstatus.h"
#include "sensor/stores/storage_manager.h"

class IEventBus;

inline constexpr ULONG SM_CONFIG_VERSION = 6;
inline constexpr ULONG SM_CONFIG_MAX_STORES = 5;

// Packed record sizes and field offsets.
enum : ULONG {
    SM_CONFIG_HEADER_SIZE = 42,
    SM_SCHEMA_SIZE = 10,
    SM_STORE_SIZE = 28,
    SM_COLLECTION_SIZE = 54,
    SM_ATTRIBUTE_SIZE = 42,
    SM_QUERY_SIZE = 34,
    SM_CHAIN_LINK_SIZE = 28,
    SM_IDENTITY_ENTRY_SIZE = 14,
    SM_EVENT_DISPOSITION_SIZE = 20,
    SM_RECORD_DISPOSITION_SIZE = 22,
    SM_FIELD_DISPOSITION_SIZE = 28,
};

// Collection flags.
inline constexpr USHORT SM_COLLECTION_SUB = 0x0001;
inline constexpr USHORT SM_COLLECTION_NOT_UNIQUE = 0x0002;
// Store flag bit 0: the model opens handles for the store's collections.
inline constexpr ULONG SM_STORE_HANDLED = 0x0001;
// Attribute flags.
inline constexpr UCHAR SM_ATTRIBUTE_UNIQUE_INDEX = 0x01;
inline constexpr UCHAR SM_ATTRIBUTE_NON_UNIQUE_INDEX = 0x02;
inline constexpr UCHAR SM_ATTRIBUTE_INDEX = 0x04;
inline constexpr UCHAR SM_ATTRIBUTE_VARIABLE = 0x20;
inline constexpr UCHAR SM_ATTRIBUTE_PASSED_FLAGS = 0x08 | 0x10 | 0x40;

// Value kinds of a chain link.
enum : USHORT {
    SM_VALUE_PARAMETER = 1,
    SM_VALUE_EVENT_FIELD = 2,
    SM_VALUE_CHAINED = 3,
    SM_VALUE_CONSTANT = 4,
};

inline constexpr ULONG SM_COUNTER_NONE = 0xFFFFFFFF;

// The attribute whose value is the record's tag collection.
inline constexpr GUID SM_TAG_COLLECTION_ATTRIBUTE = {0, 0, 0, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0x01}};

inline bool SmSameGuid(const GUID &a, const GUID &b) { return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0; }

// Where references of a record may point. Without bounds (a record of the
// loaded configuration, whose blob was checked when it was read) only null
// references are refused.
struct SmBounds {
    const UCHAR *Start = nullptr;
    const UCHAR *End = nullptr;

    bool Contains(ULONG64 address, ULONG64 length) const
    {
        if (address == 0) {
            return false;
        }
        if (Start == nullptr) {
            return true;
        }
        const auto start = reinterpret_cast<ULONG64>(Start);
        const auto end = reinterpret_cast<ULONG64>(End);
        return address >= start && address <= end && length <= end - address;
    }
    bool ContainsArray(ULONG64 address, ULONG64 count, ULONG64 size) const
    {
        if (count != 0 && size > ~0ull / count) {
            return false;
        }
        return Contains(address, count * size);
    }
};

template <typename T>
inline T SmRead(const UCHAR *base, SIZE_T offset)
{
    T value;
    __builtin_memcpy(&value, base + offset, sizeof(T));
    return value;
}
inline const UCHAR *SmReadRef(const UCHAR *base, SIZE_T offset)
{
    return reinterpret_cast<const UCHAR *>(SmRead<ULONG64>(base, offset));
}

// A chain link read out of its record, its value checked against the bounds:
// Value/ValueLength are the parameter index (2 bytes), the field id (2
// bytes), the carried GUID (16 bytes) or the constant's bytes.
struct SmChainLink {
    GUID Collection;
    USHORT Kind;
    const UCHAR *Value;
    ULONG ValueLength;
    USHORT Index; // parameter index or field id
};
// STATUS_BAD_CONFIGURATION when the link or its value lies outside the bounds.
NTSTATUS SmReadChainLink(const UCHAR *link, const SmBounds &bounds, SmChainLink *out);

// The configuration record's header, its references checked.
struct SmConfigView {
    const UCHAR *Record = nullptr;
    SIZE_T Size = 0;
    SmBounds Bounds;
    const UCHAR *Schema = nullptr;
    USHORT EventDispositionCount = 0;
    const UCHAR *EventDispositions = nullptr;
    USHORT QueryCount = 0;
    const UCHAR *Queries = nullptr;
    USHORT IdentityCount = 0;
    const UCHAR *Identities = nullptr;
};

// The checks before translation: null or empty, version, schema, store count.
NTSTATUS VerifySmConfiguration(const void *record, SIZE_T size, const SmBounds &bounds, SmConfigView *view);

// The translated schema, owned as a whole. Its StorageDefinition is what the
// storage manager is built from; collection definitions carry the record
// counter index in Reserved, the unique-collection byte in Volatile and the
// holds-tag-collection byte in ModelFlag.
class SmSchema {
public:
    const StorageDefinition *Storage() const { return &m_Storage; }
    ULONG StoreCount() const { return m_Storage.StoreCount; }
    const StoreDefinition &Store(ULONG index) const { return m_Stores[index]; }
    ULONG StoreFlags(ULONG index) const { return m_Stores[index].Reserved; }
    // Top-level collections and their direct sub-collections, store by store.
    const CollectionDefinition *FindCollection(const GUID &id) const;
    CollectionDefinition *MutableCollection(ULONG store, ULONG index)
    {
        return const_cast<CollectionDefinition *>(&m_Stores[store].Collections[index]);
    }

private:
    friend class SmTranslator;
    StorageDefinition m_Storage{};
    std::unique_ptr<StoreDefinition[]> m_Stores;
    std::unique_ptr<const StoreDefinition *[]> m_StorePointers;
    std::deque<GUID> m_Guids;
    std::deque<RecordDefinition> m_Records;
    std::vector<std::unique_ptr<CollectionDefinition[]>> m_CollectionArrays;
    std::vector<std::unique_ptr<AttributeDefinition[]>> m_AttributeArrays;
};

// Translates the verified record's schema. The bus gives the length of each
// fixed attribute type. On failure nothing is returned.
NTSTATUS TranslateSmConfiguration(const SmConfigView &view, IEventBus *bus, std::unique_ptr<SmSchema> *schema);

// The length of a custom constant type (bits 15 and 12), 0 when it has none.
ULONG SmCustomConstantLength(USHORT type);

// The attribute position of a GUID in a record definition, or ~0u.
ULONG SmFindAttribute(const RecordDefinition *definition, const GUID &id);

// Reads a query by id (STATUS_INVALID_PARAMETER_1 when absent): its parameter
// count, chain links and result attributes.
struct SmQueryView {
    USHORT Id;
    USHORT ParameterCount;
    USHORT LinkCount;
    const UCHAR *Links;
    USHORT AttributeCount;
    const UCHAR *Attributes; // 16 bytes each
};
NTSTATUS SmFindQuery(const SmConfigView &view, USHORT id, SmQueryView *query);

// The identity flags of (field, event) from the identity entries:
// STATUS_NOT_FOUND for a pair without an entry, STATUS_VERSION_MISMATCH when
// the configuration has none.
NTSTATUS SmGetIdentityFlags(const SmConfigView &view, USHORT fieldId, ULONG eventId, USHORT *flags);
