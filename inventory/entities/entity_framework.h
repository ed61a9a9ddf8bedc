#pragma once
// What every entity kind is made of: fields (an optional value and an
// optional error each), the schema row of a field, the static kind data, the
// outputs' records (context-collection entries, field descriptors) and the
// writer and visitor interfaces. A kind is a schema table over a tuple of
// fields; entity_kind.h turns it into its collection and builder.

#include <optional>
#include <tuple>
#include <vector>

#include "core/context_collection.h"
#include "inventory/interpreter/entity_interfaces.h"

namespace VCI {

// How a field's value is typed in every output.
enum EntityValueKind : UCHAR {
    ENTITY_VALUE_BYTES = 0,       // list of unsigned 8-bit integers
    ENTITY_VALUE_BOOLEAN = 1,     // the stored byte; nonzero is true
    ENTITY_VALUE_STATE = 2,       // EntityState
    ENTITY_VALUE_STRING = 3,      // VciWString
    ENTITY_VALUE_STRING_LIST = 4, // list of VciWString
    ENTITY_VALUE_U32 = 6,
    ENTITY_VALUE_I64 = 7,
    ENTITY_VALUE_U64 = 8,
};

// What SetField takes for a field and how a cell becomes its value.
enum EntityTakes : UCHAR {
    ENTITY_TAKES_NOTHING = 0,        // control fields, set by Finish
    ENTITY_TAKES_STRING = 1,         // String cells, copied
    ENTITY_TAKES_STRING_OR_LIST = 2, // String (a list of one) or StringList cells
    ENTITY_TAKES_STRING_LIST = 3,    // StringList cells only
    ENTITY_TAKES_BOOLEAN = 4,        // the cell's byte as it is
    ENTITY_TAKES_INTEGER = 5,        // converted to the field's width and sign
    ENTITY_TAKES_BINARY = 6,         // the bytes
    ENTITY_TAKES_TRUTH = 7,          // Boolean cells, kept as their truth value 0 or 1
};

struct EntityFieldSchema {
    const char *Name;
    USHORT Index;  // the writer's and the context collection's field id
    SHORT Ordinal; // SetField's id and the ErrorField bit; -1 for control fields
    UCHAR ValueKind;
    UCHAR SchemaType;
    UCHAR Takes;

    constexpr ULONG64 PresenceBit() const { return Ordinal < 0 ? 0 : 1ull << Ordinal; }
};

// The three control fields, first in every record.
#define QV_ENTITY_CONTROL_FIELDS                                                                                       \
    {"State", 0, -1, ::VCI::ENTITY_VALUE_STATE, 0, ::VCI::ENTITY_TAKES_NOTHING},                                       \
        {"ErrorField", 2, -1, ::VCI::ENTITY_VALUE_U64, 0, ::VCI::ENTITY_TAKES_NOTHING},                                \
    {                                                                                                                  \
        "ErrorCode", 1, -1, ::VCI::ENTITY_VALUE_STRING, 0, ::VCI::ENTITY_TAKES_NOTHING                                 \
    }

// One field: value and error are never both set by the builder.
template <class T>
struct EntityField {
    using ValueType = T;
    std::optional<T> Value;
    std::optional<ULONG> Error;

    bool IsPresent() const { return Value.has_value(); }
    bool IsInError() const { return Error.has_value(); }
    void SetValue(T value)
    {
        Value = std::move(value);
        Error.reset();
    }
    void SetError(ULONG code)
    {
        Value.reset();
        Error = code;
    }
    void SetNull()
    {
        Value.reset();
        Error.reset();
    }
    bool operator==(const EntityField &) const = default;
};

using StateField = EntityField<ULONG>;
using U32Field = EntityField<ULONG>;
using U64Field = EntityField<ULONG64>;
using I64Field = EntityField<LONG64>;
using BooleanField = EntityField<UCHAR>;
using StringField = EntityField<VciWString>;
using StringListField = EntityField<StringList>;
using BytesField = EntityField<ByteVector>;

// A record: the control fields State, ErrorField, ErrorCode, then the data.
template <class... Data>
using EntityRecord = std::tuple<StateField, U64Field, StringField, Data...>;

// Per kind, made once and shared; compared by address.
struct EntityStaticData {
    ULONG64 First;
    ULONG64 Second; // the context-collection format id of one record
    ULONG Third;
};

// One record's context collection (owned) with its sizes.
struct ContextCollectionEntry {
    ContextCollectionEntry() = default;
    ContextCollectionEntry(IContextCollection *collection, ULONG size, ULONG firstAttemptSize)
        : Collection(collection), Size(size), FirstAttemptSize(firstAttemptSize)
    {
    }
    ContextCollectionEntry(ContextCollectionEntry &&other) noexcept
        : Collection(other.Collection), Size(other.Size), FirstAttemptSize(other.FirstAttemptSize)
    {
        other.Collection = nullptr;
    }
    ContextCollectionEntry &operator=(ContextCollectionEntry &&other) noexcept
    {
        if (this != &other) {
            ReleaseInterface(Collection);
            Collection = other.Collection;
            Size = other.Size;
            FirstAttemptSize = other.FirstAttemptSize;
            other.Collection = nullptr;
        }
        return *this;
    }
    ContextCollectionEntry(const ContextCollectionEntry &) = delete;
    ContextCollectionEntry &operator=(const ContextCollectionEntry &) = delete;
    ~ContextCollectionEntry() { ReleaseInterface(Collection); }

    IContextCollection *Collection = nullptr;
    ULONG Size = 0;
    // The size of a too large first attempt of a replaced record (0 when it
    // failed on a too long string); else Size.
    ULONG FirstAttemptSize = 0;
};

// A field of the record being visited, typed by its value kind.
struct EntityFieldDescriptor {
    const char *Name;
    USHORT Index;
    ULONG64 PresenceBit;
    SHORT Ordinal;
    UCHAR SchemaType;
    UCHAR ValueKind;
    const void *Field; // the EntityField<T> of the value kind
};

class IEntityFieldVisitor {
public:
    virtual void VisitRecord(const std::vector<EntityFieldDescriptor> &fields) = 0;

protected:
    ~IEntityFieldVisitor() = default;
};

// The typed walk of WriteTo.
class IEntityWriter {
public:
    virtual NTSTATUS BeginEntity(void *context, const IEntityCollection &collection, const char *name) = 0;
    virtual NTSTATUS EndEntity(void *context, const IEntityCollection &collection) = 0;
    virtual NTSTATUS BeginRecord() = 0;
    virtual NTSTATUS EndRecord() = 0;
    virtual NTSTATUS WriteFieldError(const char *name) = 0;
    virtual NTSTATUS WriteBoolean(const char *name, USHORT index, UCHAR value) = 0;
    virtual NTSTATUS WriteInt64(const char *name, USHORT index, LONG64 value) = 0;
    virtual NTSTATUS WriteUInt64(const char *name, USHORT index, ULONG64 value) = 0;
    virtual NTSTATUS WriteUInt8(const char *name, USHORT index, UCHAR value) = 0;
    virtual NTSTATUS WriteUInt32(const char *name, USHORT index, ULONG value) = 0;
    virtual NTSTATUS WriteString(const char *name, USHORT index, const VciWString &value) = 0;
    virtual NTSTATUS WriteBytes(const char *name, USHORT index, const ByteVector &value) = 0;
    virtual NTSTATUS BeginList(const char *name, USHORT index) = 0;
    virtual NTSTATUS EndList(const char *name, USHORT index) = 0;

protected:
    ~IEntityWriter() = default;
};

// The seed of the change hash, shared by every kind.
inline constexpr ULONG ENTITY_HASH_SEED = 0x85704300;
// The type value and hash header of UnknownEntities.
inline constexpr ULONG64 UNKNOWN_ENTITIES_TYPE = 65535;

const char *EntityStateName(ULONG state);
const char *EntityErrorName(ULONG code);

} // namespace VCI
