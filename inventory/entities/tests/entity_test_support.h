#pragma once
// Columns for builders and a short text of every field of a collection, read
// through the field visitor so one description serves every kind.

#include <map>
#include <string>
#include <vector>

#include "inventory/entities/entity_framework.h"

namespace qv::testing {

using namespace VCI;

inline std::string Hex(const UCHAR *bytes, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}
inline std::string Hex(const ByteVector &bytes) { return Hex(bytes.data(), bytes.size()); }

inline std::string Narrow(const VciWString &text)
{
    std::string narrow;
    for (char16_t unit : text) {
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return narrow;
}

// "null", "e<code>" or the value: 'text', ['a','b'], [1,2], b<byte>, numbers,
// state names.
inline std::string DescribeField(const EntityFieldDescriptor &d)
{
    auto text = [&](const auto *field, auto show) -> std::string {
        if (field->Error) {
            return "e" + std::to_string(*field->Error);
        }
        return field->Value ? show(*field->Value) : std::string("null");
    };
    switch (d.ValueKind) {
    case ENTITY_VALUE_STATE:
        return text(static_cast<const StateField *>(d.Field), [](ULONG v) { return std::string(EntityStateName(v)); });
    case ENTITY_VALUE_U32:
        return text(static_cast<const U32Field *>(d.Field), [](ULONG v) { return std::to_string(v); });
    case ENTITY_VALUE_U64:
        return text(static_cast<const U64Field *>(d.Field), [](ULONG64 v) { return std::to_string(v); });
    case ENTITY_VALUE_I64:
        return text(static_cast<const I64Field *>(d.Field), [](LONG64 v) { return std::to_string(v); });
    case ENTITY_VALUE_BOOLEAN:
        return text(static_cast<const BooleanField *>(d.Field), [](UCHAR v) { return "b" + std::to_string(v); });
    case ENTITY_VALUE_STRING:
        return text(static_cast<const StringField *>(d.Field),
                    [](const VciWString &v) { return "'" + Narrow(v) + "'"; });
    case ENTITY_VALUE_STRING_LIST:
        return text(static_cast<const StringListField *>(d.Field), [](const StringList &v) {
            std::string out = "[";
            for (size_t i = 0; i < v.size(); ++i) {
                out += (i == 0 ? "'" : ",'") + Narrow(v[i]) + "'";
            }
            return out + "]";
        });
    case ENTITY_VALUE_BYTES:
        return text(static_cast<const BytesField *>(d.Field), [](const ByteVector &v) {
            std::string out = "[";
            for (size_t i = 0; i < v.size(); ++i) {
                out += (i == 0 ? "" : ",") + std::to_string(v[i]);
            }
            return out + "]";
        });
    default:
        return "?";
    }
}

using RecordText = std::map<std::string, std::string>;

class DescribingVisitor final : public IEntityFieldVisitor {
public:
    void VisitRecord(const std::vector<EntityFieldDescriptor> &fields) override
    {
        RecordText record;
        for (const EntityFieldDescriptor &d : fields) {
            record[d.Name] = DescribeField(d);
        }
        Records.push_back(std::move(record));
        Descriptors.push_back(fields);
    }
    std::vector<RecordText> Records;
    std::vector<std::vector<EntityFieldDescriptor>> Descriptors;
};

inline std::vector<RecordText> Describe(const IEntityCollection &collection)
{
    DescribingVisitor visitor;
    collection.VisitFields(visitor);
    return visitor.Records;
}

// ---- columns ----

inline Variable StringColumn(std::initializer_list<const char16_t *> texts)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING);
    for (const char16_t *text : texts) {
        column.AppendString(VciWString(text));
    }
    return column;
}

inline Variable IntegerColumn(bool isSigned, ULONG64 value)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_INTEGER);
    column.AppendInteger(IntegerValue{static_cast<UCHAR>(isSigned ? 1 : 0), value});
    return column;
}

inline Variable BooleanColumn(UCHAR value)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_BOOLEAN);
    column.AppendBoolean(value);
    return column;
}

inline Variable BinaryColumn(std::initializer_list<UCHAR> bytes)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_BINARY);
    ByteVector value = MakeByteVector();
    value.assign(bytes.begin(), bytes.end());
    column.AppendBinary(std::move(value));
    return column;
}

inline Variable StringListColumn(std::initializer_list<const char16_t *> texts)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_STRING_LIST);
    StringList list{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
    for (const char16_t *text : texts) {
        list.push_back(VciWString(text));
    }
    column.AppendStringList(std::move(list));
    return column;
}

// One cell that is an error or not set, in a column of the given type.
inline Variable ErrorColumn(USHORT type, ULONG code)
{
    Variable column;
    column.SetType(type);
    column.AppendError(code);
    return column;
}

inline Variable NotSetColumn(USHORT type)
{
    Variable column;
    column.SetType(type);
    column.AppendNotSet();
    return column;
}

} // namespace qv::testing
