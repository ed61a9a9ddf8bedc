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

} // namespace qv::testing
