#pragma once
// What the kind tests read of a collection: its records as text, its
// serialisation and hash in hex, its JSON; and a builder run over columns.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/entities/tests/entity_test_support.h"

namespace qv::testing {

using Fill = std::function<void(IEntityBuilder &)>;

template <class Kind>
std::unique_ptr<IEntityCollection> Build(ULONG64 count, UCHAR collected, const Fill &fill = nullptr)
{
    EntityBuilder<Kind> builder;
    builder.Begin(count, collected);
    if (fill) {
        fill(builder);
    }
    return builder.Finish();
}

// Every record as "Field=value;..." in schema order.
inline std::vector<std::string> Lines(const IEntityCollection &collection)
{
    DescribingVisitor visitor;
    collection.VisitFields(visitor);
    std::vector<std::string> lines;
    for (const auto &fields : visitor.Descriptors) {
        std::string line;
        for (const EntityFieldDescriptor &d : fields) {
            line += std::string(d.Name) + "=" + DescribeField(d) + ";";
        }
        lines.push_back(line);
    }
    return lines;
}

template <class Kind>
std::string SerializedHex(const IEntityCollection &collection)
{
    HashWriter out;
    EXPECT_EQ(static_cast<const EntityCollection<Kind> &>(collection).Serialize(out), STATUS_SUCCESS);
    return Hex(out.Data(), out.Size());
}

inline std::string HashHex(const IEntityCollection &collection)
{
    ByteVector hash = MakeByteVector();
    EXPECT_EQ(collection.ComputeHash(hash), STATUS_SUCCESS);
    return Hex(hash);
}

inline std::string Json(const IEntityCollection &collection)
{
    std::ostringstream out;
    collection.WriteJson(out);
    return out.str();
}

inline Variable Integers(std::initializer_list<IntegerValue> cells)
{
    Variable column;
    column.SetType(VARIABLE_TYPE_INTEGER);
    for (const IntegerValue &cell : cells) {
        column.AppendInteger(cell);
    }
    return column;
}

// Every writer call as text, in order; a call beginning with FailOn fails.
class CallsWriter final : public IEntityWriter {
public:
    NTSTATUS BeginEntity(void *, const IEntityCollection &, const char *name) override
    {
        return Note("Begin " + std::string(name));
    }
    NTSTATUS EndEntity(void *, const IEntityCollection &) override { return Note("End"); }
    NTSTATUS BeginRecord() override { return Note("{"); }
    NTSTATUS EndRecord() override { return Note("}"); }
    NTSTATUS WriteFieldError(const char *name) override { return Note("!" + std::string(name)); }
    NTSTATUS WriteBoolean(const char *name, USHORT index, UCHAR v) override { return Value("b", name, index, v); }
    NTSTATUS WriteInt64(const char *name, USHORT index, LONG64 v) override
    {
        return Note("i64 " + Field(name, index) + std::to_string(v));
    }
    NTSTATUS WriteUInt64(const char *name, USHORT index, ULONG64 v) override { return Value("u64", name, index, v); }
    NTSTATUS WriteUInt8(const char *name, USHORT index, UCHAR v) override { return Value("u8", name, index, v); }
    NTSTATUS WriteUInt32(const char *name, USHORT index, ULONG v) override { return Value("u32", name, index, v); }
    NTSTATUS WriteString(const char *name, USHORT index, const VciWString &v) override
    {
        return Note("s " + Field(name, index) + Narrow(v));
    }
    NTSTATUS WriteBytes(const char *name, USHORT index, const ByteVector &) override
    {
        return Note("bytes " + Field(name, index));
    }
    NTSTATUS BeginList(const char *name, USHORT index) override { return Note("[ " + Field(name, index)); }
    NTSTATUS EndList(const char *name, USHORT index) override { return Note("] " + Field(name, index)); }

    std::string Calls;

private:
    static std::string Field(const char *name, USHORT index)
    {
        return std::string(name) + "@" + std::to_string(index) + "=";
    }
    NTSTATUS Value(const char *kind, const char *name, USHORT index, ULONG64 v)
    {
        return Note(std::string(kind) + " " + Field(name, index) + std::to_string(v));
    }
    NTSTATUS Note(const std::string &call)
    {
        Calls += call + ";";
        return !FailOn.empty() && call.rfind(FailOn, 0) == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }

public:
    std::string FailOn; // calls beginning so fail
};

} // namespace qv::testing
