#pragma once
// The one template behind every entity kind: a kind is a traits struct with
// its constants, its record tuple and its schema table (one row per tuple
// element), and EntityCollection<Kind> / EntityBuilder<Kind> give it the
// collection and builder operations. Field operations dispatch on the
// field's C++ type at compile time and on its schema row at run time.
//
// A kind provides:
//   static constexpr LONG kTypeId; static constexpr ULONG64 kTypeValue;
//   static constexpr LONG kObjectType (-1: accepts none);
//   static constexpr const char *kName;
//   using Record = EntityRecord<...>;
//   static constexpr EntityFieldSchema kFields[] (QV_ENTITY_CONTROL_FIELDS first);
//   static const EntityStaticData *StaticData() (null: no context collections).

#include <array>
#include <charconv>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "inventory/entities/entity_output.h"
#include "runtime/base/trace.h"

namespace VCI {

namespace entity_detail {

template <class Kind>
inline constexpr size_t kFieldCount = std::tuple_size_v<typename Kind::Record>;

template <class T>
constexpr bool ValueKindFits(UCHAR kind)
{
    if constexpr (std::is_same_v<T, ULONG>) {
        return kind == ENTITY_VALUE_STATE || kind == ENTITY_VALUE_U32;
    } else if constexpr (std::is_same_v<T, ULONG64>) {
        return kind == ENTITY_VALUE_U64;
    } else if constexpr (std::is_same_v<T, LONG64>) {
        return kind == ENTITY_VALUE_I64;
    } else if constexpr (std::is_same_v<T, UCHAR>) {
        return kind == ENTITY_VALUE_BOOLEAN;
    } else if constexpr (std::is_same_v<T, VciWString>) {
        return kind == ENTITY_VALUE_STRING;
    } else if constexpr (std::is_same_v<T, StringList>) {
        return kind == ENTITY_VALUE_STRING_LIST;
    } else if constexpr (std::is_same_v<T, ByteVector>) {
        return kind == ENTITY_VALUE_BYTES;
    } else {
        return false;
    }
}

// Whether the schema table matches the record tuple: same length, control
// fields first, value kinds that fit the types, ordinals rising below 64.
template <class Kind, size_t... I>
constexpr bool SchemaFitsImpl(std::index_sequence<I...>)
{
    if (std::size(Kind::kFields) != sizeof...(I)) {
        return false;
    }
    const bool kinds = (ValueKindFits<typename std::tuple_element_t<I, typename Kind::Record>::ValueType>(
                            Kind::kFields[I].ValueKind) &&
                        ...);
    if (!kinds || Kind::kFields[0].Index != 0 || Kind::kFields[1].Index != 2 || Kind::kFields[2].Index != 1) {
        return false;
    }
    SHORT last = -1;
    for (size_t i = 3; i < sizeof...(I); ++i) {
        const EntityFieldSchema &field = Kind::kFields[i];
        if (field.Index != i || field.Ordinal <= last || field.Ordinal >= 64) {
            return false;
        }
        last = field.Ordinal;
    }
    return true;
}

// A kind that declares kHoldsNoRecords finishes without records.
template <class Kind>
constexpr bool HoldsNoRecords()
{
    if constexpr (requires { Kind::kHoldsNoRecords; }) {
        return Kind::kHoldsNoRecords;
    } else {
        return false;
    }
}

template <class Kind>
constexpr bool SchemaFits()
{
    return SchemaFitsImpl<Kind>(std::make_index_sequence<kFieldCount<Kind>>{});
}

template <class Kind, class Record, class F, size_t... I>
void ForEachFieldImpl(Record &record, F &&visit, std::index_sequence<I...>)
{
    (visit(std::get<I>(record), Kind::kFields[I]), ...);
}

// visit(field, schema) for every field of the record in declaration order.
template <class Kind, class Record, class F>
void ForEachField(Record &record, F &&visit)
{
    ForEachFieldImpl<Kind>(record, visit, std::make_index_sequence<kFieldCount<Kind>>{});
}

// As ForEachField, stopping at the first failing status.
template <class Kind, class Record, class F, size_t... I>
NTSTATUS ForEachFieldUntilImpl(Record &record, F &&visit, std::index_sequence<I...>)
{
    NTSTATUS status = STATUS_SUCCESS;
    (void)((NT_SUCCESS(status = visit(std::get<I>(record), Kind::kFields[I]))) && ...);
    return status;
}

template <class Kind, class Record, class F>
NTSTATUS ForEachFieldUntil(Record &record, F &&visit)
{
    return ForEachFieldUntilImpl<Kind>(record, visit, std::make_index_sequence<kFieldCount<Kind>>{});
}

// visit(std::integral_constant<size_t, I>) for the field at position index.
template <class Kind, class F, size_t... I>
void WithFieldAtImpl(size_t index, F &&visit, std::index_sequence<I...>)
{
    (void)((index == I ? (visit(std::integral_constant<size_t, I>{}), true) : false) || ...);
}

template <class Kind, class F>
void WithFieldAt(size_t index, F &&visit)
{
    WithFieldAtImpl<Kind>(index, visit, std::make_index_sequence<kFieldCount<Kind>>{});
}

// ---- per value type ----

inline void HashValue(HashWriter &out, ULONG value) { out.WriteU32BE(value); }
inline void HashValue(HashWriter &out, ULONG64 value) { out.WriteU64BE(value); }
inline void HashValue(HashWriter &out, LONG64 value) { out.WriteI64BE(value); }
inline void HashValue(HashWriter &out, UCHAR value) { out.WriteU8(value); }
inline void HashValue(HashWriter &out, const VciWString &value) { out.WriteString(value); }
inline void HashValue(HashWriter &out, const StringList &value) { out.WriteStringList(value); }
inline void HashValue(HashWriter &out, const ByteVector &value) { out.WriteBytes(value); }

template <class Integer>
inline void AppendDecimal(std::string &out, Integer value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
}

inline void JsonValue(std::string &out, ULONG value, UCHAR kind)
{
    if (kind == ENTITY_VALUE_STATE) {
        const char *name = EntityStateName(value);
        AppendJsonString(out, name, std::char_traits<char>::length(name));
    } else {
        AppendDecimal(out, value);
    }
}
inline void JsonValue(std::string &out, ULONG64 value, UCHAR) { AppendDecimal(out, value); }
inline void JsonValue(std::string &out, LONG64 value, UCHAR) { AppendDecimal(out, value); }
inline void JsonValue(std::string &out, UCHAR value, UCHAR) { out.append(value != 0 ? "true" : "false"); }
inline void JsonValue(std::string &out, const VciWString &value, UCHAR) { AppendJsonWString(out, value); }
inline void JsonValue(std::string &out, const StringList &value, UCHAR)
{
    out.push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        AppendJsonWString(out, value[i]);
    }
    out.push_back(']');
}
inline void JsonValue(std::string &out, const ByteVector &value, UCHAR)
{
    out.push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        AppendDecimal(out, static_cast<unsigned>(value[i]));
    }
    out.push_back(']');
}

struct CcTarget {
    IPopulateCollection *Populate;
    const char *Context;
};

inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, ULONG value)
{
    return AppendCcUInt32(to.Populate, to.Context, f.Name, f.Index, value);
}
inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, ULONG64 value)
{
    return AppendCcUInt64(to.Populate, to.Context, f.Name, f.Index, value);
}
inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, LONG64 value)
{
    return AppendCcInt64(to.Populate, to.Context, f.Name, f.Index, value);
}
inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, UCHAR value)
{
    return AppendCcBoolean(to.Populate, to.Context, f.Name, f.Index, value);
}
inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, const VciWString &value)
{
    return AppendCcString(to.Populate, to.Context, f.Name, f.Index, value);
}
inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, const StringList &value)
{
    for (const VciWString &element : value) {
        const NTSTATUS status = AppendCcString(to.Populate, to.Context, f.Name, f.Index, element);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
inline NTSTATUS CcValue(const CcTarget &to, const EntityFieldSchema &f, const ByteVector &value)
{
    return AppendCcBuffer(to.Populate, to.Context, f.Name, f.Index, value);
}

inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, ULONG value)
{
    return w.WriteUInt32(f.Name, f.Index, value);
}
inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, ULONG64 value)
{
    return w.WriteUInt64(f.Name, f.Index, value);
}
inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, LONG64 value)
{
    return w.WriteInt64(f.Name, f.Index, value);
}
inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, UCHAR value)
{
    return w.WriteBoolean(f.Name, f.Index, value);
}
inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, const VciWString &value)
{
    return w.WriteString(f.Name, f.Index, value);
}
// A list: BeginList, one call per element (stopping at the first failure),
// EndList even then; the element's failure wins over EndList's.
template <class List, class WriteElement>
NTSTATUS WriterList(IEntityWriter &w, const EntityFieldSchema &f, const List &value, WriteElement write)
{
    NTSTATUS status = w.BeginList(f.Name, f.Index);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const auto &element : value) {
        status = write(element);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    const NTSTATUS end = w.EndList(f.Name, f.Index);
    return NT_SUCCESS(status) ? end : status;
}
inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, const StringList &value)
{
    return WriterList(w, f, value, [&](const VciWString &element) { return w.WriteString(f.Name, f.Index, element); });
}
inline NTSTATUS WriterValue(IEntityWriter &w, const EntityFieldSchema &f, const ByteVector &value)
{
    return WriterList(w, f, value, [&](UCHAR element) { return w.WriteUInt8(f.Name, f.Index, element); });
}

inline bool TakesType(UCHAR takes, USHORT type)
{
    switch (takes) {
    case ENTITY_TAKES_STRING:
        return type == VARIABLE_TYPE_STRING;
    case ENTITY_TAKES_STRING_OR_LIST:
        return type == VARIABLE_TYPE_STRING || type == VARIABLE_TYPE_STRING_LIST;
    case ENTITY_TAKES_STRING_LIST:
        return type == VARIABLE_TYPE_STRING_LIST;
    case ENTITY_TAKES_BOOLEAN:
    case ENTITY_TAKES_TRUTH:
        return type == VARIABLE_TYPE_BOOLEAN;
    case ENTITY_TAKES_INTEGER:
        return type == VARIABLE_TYPE_INTEGER;
    case ENTITY_TAKES_BINARY:
        return type == VARIABLE_TYPE_BINARY;
    default:
        return false;
    }
}

// A value cell of a taken column into the field; a failed conversion is
// error 7. Cells of another alternative leave the field as it is.
template <class T>
void ConvertCell(EntityField<T> &field, const VariableValue &cell)
{
    if constexpr (std::is_same_v<T, VciWString>) {
        if (const auto *text = std::get_if<VciWString>(&cell)) {
            field.SetValue(*text);
        }
    } else if constexpr (std::is_same_v<T, StringList>) {
        if (const auto *list = std::get_if<StringList>(&cell)) {
            field.SetValue(*list);
        } else if (const auto *text = std::get_if<VciWString>(&cell)) {
            StringList one{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
            one.push_back(*text);
            field.SetValue(std::move(one));
        }
    } else if constexpr (std::is_same_v<T, UCHAR>) {
        if (const auto *byte = std::get_if<UCHAR>(&cell)) {
            field.SetValue(*byte);
        }
    } else if constexpr (std::is_same_v<T, ByteVector>) {
        if (const auto *bytes = std::get_if<ByteVector>(&cell)) {
            field.SetValue(*bytes);
        }
    } else {
        const auto *integer = std::get_if<IntegerValue>(&cell);
        if (integer == nullptr) {
            return;
        }
        T value{};
        NTSTATUS status;
        if constexpr (std::is_same_v<T, ULONG>) {
            status = integer->ToUnsigned32(&value);
        } else if constexpr (std::is_same_v<T, ULONG64>) {
            status = integer->ToUnsigned(&value);
        } else {
            status = integer->ToSigned(&value);
        }
        if (NT_SUCCESS(status)) {
            field.SetValue(value);
        } else {
            field.SetError(ENTITY_ERROR_TRANSFORM_ERROR);
        }
    }
}

} // namespace entity_detail

template <class Kind>
typename Kind::Record NewEntityRecord()
{
    typename Kind::Record record{};
    std::get<1>(record).SetValue(0);
    return record;
}

template <class Kind>
using EntityRecords = VciVector<typename Kind::Record>;

template <class Kind>
EntityRecords<Kind> MakeEntityRecords()
{
    return EntityRecords<Kind>(PoolTagAllocator<typename Kind::Record>(QV_TAG_VCI_VECTOR));
}

// The context-collection format of one record: label i is the field of
// index i, of its value kind's win type; lists may repeat.
template <class Kind>
const CcFormatConfig *EntityFormatConfig()
{
    static const auto labels = [] {
        std::array<CcLabelConfig, entity_detail::kFieldCount<Kind>> made{};
        for (const EntityFieldSchema &field : Kind::kFields) {
            const USHORT cardinality = field.ValueKind == ENTITY_VALUE_STRING_LIST ? CcCardinalityZeroOrMore
                                                                                   : CcCardinalityZeroOrOne;
            made[field.Index] =
                CcLabelConfig{cardinality, EntityValueWinType(field.ValueKind), 0, 0, CcLabelFormatPlain};
        }
        return made;
    }();
    static const CcFormatConfig config = {Kind::StaticData()->Second, static_cast<USHORT>(labels.size()),
                                          labels.data()};
    return &config;
}

// The list format the sync gathers a kind's records in: repeated nested
// records of the record format. The packed list is shared by several kinds,
// so it takes records of any format (format 0); each record keeps its own.
template <class Kind>
const CcFormatConfig *EntityListFormatConfig()
{
    static const CcLabelConfig label = {
        CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0,
        Kind::StaticData()->First == CC_PACKED_LIST_FORMAT_ID ? 0 : Kind::StaticData()->Second,
        CcLabelFormatCollection};
    static const CcFormatConfig config = {Kind::StaticData()->First, 1, &label};
    return &config;
}

template <class Kind>
class EntityCollection final : public IEntityCollection {
    static_assert(entity_detail::SchemaFits<Kind>(), "the schema table must describe the record tuple");

public:
    using Record = typename Kind::Record;

    EntityCollection(EntityRecords<Kind> records)
        : m_Type(Kind::kTypeValue), m_StaticData(Kind::StaticData()), m_Records(std::move(records))
    {
    }

    const EntityRecords<Kind> &Records() const { return m_Records; }

    ULONG64 GetType() const override { return m_Type; }
    LONG GetTypeId() const override { return Kind::kTypeId; }
    const EntityStaticData *GetStaticData() const override { return m_StaticData; }
    const char *GetName() const override { return Kind::kName; }
    ULONG64 GetCount() const override { return m_Records.size(); }

    bool Equals(const IEntityCollection &other) const override
    {
        if (other.GetType() != m_Type || other.GetStaticData() != m_StaticData || other.GetCount() != GetCount()) {
            return false;
        }
        const auto *same = dynamic_cast<const EntityCollection *>(&other);
        return same != nullptr && std::equal(m_Records.begin(), m_Records.end(), same->m_Records.begin());
    }

    std::unique_ptr<IEntityCollection> Clone() const override { return std::make_unique<EntityCollection>(*this); }

    // The serialisation alone, for the hash and its checks.
    NTSTATUS Serialize(HashWriter &out) const
    {
        try {
            out.WriteU16BE(static_cast<USHORT>(Kind::kTypeId));
            bool first = true;
            for (const Record &record : m_Records) {
                entity_detail::ForEachField<Kind>(record, [&](const auto &field, const EntityFieldSchema &) {
                    if (field.Value) {
                        out.WriteU32BE(1);
                        entity_detail::HashValue(out, *field.Value);
                    } else if (field.Error) {
                        out.WriteU32BE(2);
                        out.WriteU32BE(*field.Error);
                    } else {
                        out.WriteU32BE(0);
                    }
                });
                if (first && m_Records.size() > 1) {
                    // Records of a kind are alike in size: room for all of
                    // them at once, with some slack, saves the doublings.
                    first = false;
                    const size_t each = out.Size() - 2;
                    if (each <= SIZE_MAX / 2 / m_Records.size()) {
                        out.Reserve(2 + each * m_Records.size() + each * m_Records.size() / 8);
                    }
                }
            }
        } catch (...) {
            return WriterExceptionToStatus();
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS ComputeHash(ByteVector &hash) const override
    {
        hash.clear();
        HashWriter out(HashWriter::Hashing, ENTITY_HASH_SEED);
        const NTSTATUS status = Serialize(out);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return ComputeSerializedHash(out, hash);
    }

    std::ostream &WriteJson(std::ostream &stream) const override
    {
        std::string out = "[";
        out.reserve(1 << 17); // flushed at 64 KiB
        bool firstRecord = true;
        for (const Record &record : m_Records) {
            out.append(firstRecord ? "\n   {" : ",\n   {");
            firstRecord = false;
            bool firstField = true;
            entity_detail::ForEachField<Kind>(record, [&](const auto &field, const EntityFieldSchema &schema) {
                out.append(firstField ? "\n      " : ",\n      ");
                firstField = false;
                AppendQuotedName(out, schema.Name);
                out.append(": ");
                if (field.Error) {
                    out.append("{ \"error\": ");
                    const char *name = EntityErrorName(*field.Error);
                    AppendJsonString(out, name, std::char_traits<char>::length(name));
                    out.append(" }");
                } else if (field.Value) {
                    out.append("{ \"value\": ");
                    entity_detail::JsonValue(out, *field.Value, schema.ValueKind);
                    out.append(" }");
                } else {
                    out.append("null");
                }
            });
            out.append("\n   }");
            if (out.size() >= 1 << 16) {
                stream.write(out.data(), static_cast<std::streamsize>(out.size()));
                out.clear();
            }
        }
        out.append("\n]");
        stream.write(out.data(), static_cast<std::streamsize>(out.size()));
        return stream;
    }

    NTSTATUS ToContextCollection(IObject *component, const std::optional<ULONG> &maximumSize,
                                 std::vector<ContextCollectionEntry> &out) const override
    {
        const std::string name = EntityContextName(static_cast<LONG>(Kind::kTypeValue));
        out.clear();
        if (m_StaticData == nullptr) {
            return STATUS_NOT_IMPLEMENTED;
        }
        IContextCollectionFormat *format = nullptr;
        NTSTATUS status = GetEntityCollectionFormat(component, m_StaticData->Second, &format);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        std::vector<ContextCollectionEntry> entries;
        try {
            entries.reserve(m_Records.size());
            for (const Record &record : m_Records) {
                status = RecordToCollection(record, name.c_str(), component, format, maximumSize, entries);
                if (!NT_SUCCESS(status)) {
                    break;
                }
            }
        } catch (...) {
            status = WriterExceptionToStatus();
        }
        format->Release();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        out = std::move(entries);
        return STATUS_SUCCESS;
    }

    NTSTATUS WriteTo(void *context, IEntityWriter &writer) const override
    {
        const std::string name = EntityContextName(static_cast<LONG>(Kind::kTypeValue));
        NTSTATUS status = writer.BeginEntity(context, *this, name.c_str());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        NTSTATUS fieldStatus = STATUS_SUCCESS;
        NTSTATUS recordStatus = STATUS_SUCCESS;
        for (const Record &record : m_Records) {
            recordStatus = writer.BeginRecord();
            if (!NT_SUCCESS(recordStatus)) {
                break;
            }
            fieldStatus = entity_detail::ForEachFieldUntil<Kind>(
                record, [&](const auto &field, const EntityFieldSchema &schema) -> NTSTATUS {
                    if (field.Error) {
                        return writer.WriteFieldError(schema.Name);
                    }
                    if (field.Value) {
                        return entity_detail::WriterValue(writer, schema, *field.Value);
                    }
                    return STATUS_SUCCESS;
                });
            recordStatus = writer.EndRecord();
            if (!NT_SUCCESS(fieldStatus) || !NT_SUCCESS(recordStatus)) {
                break;
            }
        }
        const NTSTATUS endStatus = writer.EndEntity(context, *this);
        if (!NT_SUCCESS(fieldStatus)) {
            return fieldStatus;
        }
        if (!NT_SUCCESS(endStatus)) {
            return endStatus;
        }
        return recordStatus;
    }

    void VisitFields(IEntityFieldVisitor &visitor) const override
    {
        std::vector<EntityFieldDescriptor> fields;
        fields.reserve(entity_detail::kFieldCount<Kind>);
        for (const Record &record : m_Records) {
            fields.clear();
            entity_detail::ForEachField<Kind>(record, [&](const auto &field, const EntityFieldSchema &schema) {
                fields.push_back(EntityFieldDescriptor{schema.Name, schema.Index, schema.PresenceBit(), schema.Ordinal,
                                                       schema.SchemaType, schema.ValueKind, &field});
            });
            visitor.VisitRecord(fields);
        }
    }

private:
    struct FillContext {
        const Record *Candidate;
        const char *Name;
    };

    static NTSTATUS Fill(const void *context, IPopulateCollection *populate)
    {
        const auto *fill = static_cast<const FillContext *>(context);
        const entity_detail::CcTarget to{populate, fill->Name};
        return entity_detail::ForEachFieldUntil<Kind>(
            *fill->Candidate, [&](const auto &field, const EntityFieldSchema &schema) -> NTSTATUS {
                return field.Value ? entity_detail::CcValue(to, schema, *field.Value) : STATUS_SUCCESS;
            });
    }

    // A record too large marks each present or failed data field
    // DATA_TOO_LARGE (keeping a field's own error code).
    static Record Replacement(const Record &record)
    {
        Record replacement = NewEntityRecord<Kind>();
        ULONG64 mask = 0;
        VciWString codes;
        [&]<size_t... I>(std::index_sequence<I...>)
        {
            (
                [&] {
                    if constexpr (I >= 3) {
                        const auto &from = std::get<I>(record);
                        if (from.Value || from.Error) {
                            const ULONG code = from.Error && !from.Value ? *from.Error : ENTITY_ERROR_DATA_TOO_LARGE;
                            std::get<I>(replacement).SetError(code);
                            mask |= Kind::kFields[I].PresenceBit();
                            AppendCode(codes, code);
                        }
                    }
                }(),
                ...);
        }
        (std::make_index_sequence<entity_detail::kFieldCount<Kind>>{});
        std::get<0>(replacement).SetValue(ENTITY_STATE_ERROR_OCCURRED);
        std::get<1>(replacement).SetValue(mask);
        std::get<2>(replacement).SetValue(std::move(codes));
        return replacement;
    }

public:
    static void AppendCode(VciWString &codes, ULONG code)
    {
        if (!codes.empty()) {
            codes.push_back(u',');
        }
        char digits[12];
        const auto end = std::to_chars(digits, digits + sizeof(digits), code).ptr;
        for (const char *at = digits; at != end; ++at) {
            codes.push_back(static_cast<char16_t>(*at));
        }
    }

private:
    NTSTATUS RecordToCollection(const Record &record, const char *name, IObject *component,
                                IContextCollectionFormat *format, const std::optional<ULONG> &maximumSize,
                                std::vector<ContextCollectionEntry> &entries) const
    {
        std::optional<Record> replacement;
        const Record *candidate = &record;
        ULONG firstAttemptSize = 0;
        for (;;) {
            IContextCollection *collection = nullptr;
            ULONG size = 0;
            const FillContext fill{candidate, name};
            NTSTATUS status = PopulateContextCollectionWithFormat(&fill, Fill, component, format, &collection);
            bool unencodable = false;
            if (NT_SUCCESS(status)) {
                status = collection->Serialize(nullptr, 0, &size);
                // The strict UTF-8 encoding of a string refuses a lone
                // surrogate: one record the collection cannot carry, not a
                // reason to lose the whole entity.
                unencodable = status == STATUS_UNSUCCESSFUL;
            }
            if (NT_SUCCESS(status)) {
                if (collection != nullptr && (!maximumSize || size <= *maximumSize)) {
                    entries.emplace_back(collection, size, replacement ? firstAttemptSize : size);
                    return STATUS_SUCCESS;
                }
                status = STATUS_SUCCESS;
            } else if (status == STATUS_STRING_TOO_LONG || unencodable) {
                size = 0;
            } else {
                ReleaseInterface(collection);
                return status;
            }
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Conversion to CC failed: Replacing item with DATA_TOO_LARGE, ccIf:%p, ccSz:%d, %!STATUS!, "
                     "ctxt:%s",
                     static_cast<void *>(collection), static_cast<int>(size), status, name);
            ReleaseInterface(collection);
            if (replacement) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            firstAttemptSize = size;
            replacement = Replacement(record);
            candidate = &*replacement;
        }
    }

    ULONG64 m_Type;
    const EntityStaticData *m_StaticData;
    EntityRecords<Kind> m_Records;
};

template <class Kind>
class EntityBuilder final : public IEntityBuilder {
public:
    using Record = typename Kind::Record;

    bool AcceptsObjectType(USHORT objectType) override
    {
        return Kind::kObjectType >= 0 && objectType == static_cast<USHORT>(Kind::kObjectType);
    }

    void Begin(ULONG64 count, UCHAR status) override
    {
        if (m_Records) {
            ThrowVciException(14);
        }
        EntityRecords<Kind> records = MakeEntityRecords<Kind>();
        if (count > records.max_size()) {
            throw std::length_error("vector");
        }
        records.assign(static_cast<size_t>(count), NewEntityRecord<Kind>());
        m_Records = std::move(records);
        m_Status = status;
    }

    void SetField(USHORT ordinal, const Variable *column, UCHAR errorsAsNull) override
    {
        if (!m_Records) {
            ThrowVciException(14);
        }
        size_t position = 0;
        while (
            position < std::size(Kind::kFields) &&
            (Kind::kFields[position].Ordinal < 0 || Kind::kFields[position].Ordinal != static_cast<SHORT>(ordinal))) {
            ++position;
        }
        if (position == std::size(Kind::kFields) || ordinal >= 64) {
            return; // a field the kind does not have
        }
        entity_detail::WithFieldAt<Kind>(position, [&](auto constant) {
            constexpr size_t I = decltype(constant)::value;
            if constexpr (I >= 3) {
                SetColumn<I>(column, errorsAsNull != 0);
            }
        });
    }

    std::unique_ptr<IEntityCollection> Finish() override
    {
        if (!m_Records) {
            ThrowVciException(14);
        }
        if constexpr (entity_detail::HoldsNoRecords<Kind>()) {
            // A placeholder kind: whatever was begun, the collection is empty.
            m_Records.reset();
            return std::make_unique<EntityCollection<Kind>>(MakeEntityRecords<Kind>());
        }
        EntityRecords<Kind> &records = *m_Records;
        for (Record &record : records) {
            ULONG64 mask = 0;
            VciWString codes;
            entity_detail::ForEachField<Kind>(record, [&](const auto &field, const EntityFieldSchema &schema) {
                if (schema.Ordinal >= 0 && field.Error) {
                    mask |= schema.PresenceBit();
                    EntityCollection<Kind>::AppendCode(codes, *field.Error);
                }
            });
            std::get<1>(record).SetValue(mask);
            std::get<0>(record).SetValue(mask != 0 ? ENTITY_STATE_ERROR_OCCURRED : ENTITY_STATE_COMPLETE);
            if (mask != 0) {
                std::get<2>(record).SetValue(std::move(codes));
            }
        }
        if (m_Status != 0 && records.empty()) {
            records.push_back(NewEntityRecord<Kind>());
            std::get<0>(records.back()).SetValue(ENTITY_STATE_NOT_EXISTS);
        }
        if (m_Status == 0) {
            records.push_back(NewEntityRecord<Kind>());
            std::get<0>(records.back()).SetValue(ENTITY_STATE_ERROR_OCCURRED);
        }
        auto collection = std::make_unique<EntityCollection<Kind>>(std::move(records));
        m_Records.reset();
        return collection;
    }

private:
    template <size_t I>
    void SetColumn(const Variable *column, bool errorsAsNull)
    {
        constexpr UCHAR takes = Kind::kFields[I].Takes;
        EntityRecords<Kind> &records = *m_Records;
        if (column == nullptr || column->GetCount() != records.size()) {
            for (Record &record : records) {
                if (errorsAsNull) {
                    std::get<I>(record).SetNull();
                } else {
                    std::get<I>(record).SetError(ENTITY_ERROR_UNKNOWN);
                }
            }
            return;
        }
        if (!entity_detail::TakesType(takes, column->GetType())) {
            return;
        }
        for (size_t i = 0; i < records.size(); ++i) {
            auto &field = std::get<I>(records[i]);
            const VariableValue &cell = column->Cell(i);
            if (std::holds_alternative<NotSet>(cell)) {
                field.SetNull();
            } else if (const auto *error = std::get_if<ErrorCell>(&cell)) {
                if (errorsAsNull) {
                    field.SetNull();
                } else {
                    field.SetError(error->Code);
                }
            } else {
                entity_detail::ConvertCell(field, cell);
                if constexpr (takes == ENTITY_TAKES_TRUTH) {
                    if (field.Value) {
                        *field.Value = *field.Value != 0 ? 1 : 0;
                    }
                }
            }
        }
    }

    UCHAR m_Status = 0;
    std::optional<EntityRecords<Kind>> m_Records;
};

template <class Kind>
std::unique_ptr<IEntityBuilder> CreateEntityBuilder()
{
    return std::make_unique<EntityBuilder<Kind>>();
}

} // namespace VCI
