#pragma once
// The interpreter's typed list of cells, its cell variant and the table
// value; the total order over cells and the set operations.

#include <optional>
#include <variant>

#include "inventory/interpreter/integer_value.h"
#include "inventory/interpreter/vci_exception.h"
#include "inventory/interpreter/vci_types.h"

namespace VCI {

enum VariableType : USHORT {
    VARIABLE_TYPE_BOOLEAN = 0,
    VARIABLE_TYPE_INTEGER = 1,
    VARIABLE_TYPE_VERSION = 2,
    VARIABLE_TYPE_STRING = 3,
    VARIABLE_TYPE_BINARY = 4,
    VARIABLE_TYPE_TABLE = 5,
    VARIABLE_TYPE_BINARY_LIST = 6,
    VARIABLE_TYPE_STRING_LIST = 7,
    VARIABLE_TYPE_VERSION_LIST = 8,
    VARIABLE_TYPE_NONE = 0xFFFF,
};

using OptionalWString = std::optional<VciWString>;
using TableRow = VciVector<OptionalWString>;

struct VciTable {
    VciVector<VciWString> ColumnNames;
    VciVector<TableRow> Rows;
    bool operator==(const VciTable &) const = default;
};

struct NotSet {
    bool operator==(const NotSet &) const = default;
};
struct ErrorCell {
    ULONG Code;
    bool operator==(const ErrorCell &) const = default;
};
using StringList = VciVector<VciWString>;
using BinaryList = VciVector<ByteVector>;
using VersionList = VciVector<Version>;

// Alternatives in cell order: NotSet < Error < Boolean < Integer < String <
// Version < Binary < Table < StringList < BinaryList < VersionList.
using VariableValue = std::variant<NotSet, ErrorCell, UCHAR, IntegerValue, VciWString, Version, ByteVector, VciTable,
                                   StringList, BinaryList, VersionList>;

// Cell order of the set operations.
bool CellLess(const VariableValue &x, const VariableValue &y);

// Rough bytes a cell holds, for the run's memory budget.
size_t CellFootprint(const VariableValue &cell);

class Variable {
public:
    Variable() : m_Cells(PoolTagAllocator<VariableValue>(QV_TAG_VCI_VECTOR)) {}

    USHORT GetType() const { return m_Type; }
    void SetType(USHORT code)
    {
        // A variable without cells has nothing to convert.
        if (m_Cells.empty() && code < 9) {
            m_Type = code;
            return;
        }
        ConvertType(code);
    }
    size_t GetCount() const { return m_Cells.size(); }
    void Resize(size_t count);
    void Reserve(size_t count) { m_Cells.reserve(count); }
    size_t GetCapacity() const { return m_Cells.capacity(); }
    // Back to a fresh variable, keeping the cell storage for reuse.
    void Reset()
    {
        m_Cells.clear();
        m_Type = VARIABLE_TYPE_NONE;
        m_Complete = 1;
    }
    void Swap(Variable &other) noexcept
    {
        std::swap(m_Type, other.m_Type);
        std::swap(m_Complete, other.m_Complete);
        m_Cells.swap(other.m_Cells);
    }
    void CheckIndex(size_t index) const;
    bool IsNotSet(size_t index) const;
    // The cell's code when it holds an error.
    std::optional<ULONG> GetError(size_t index) const;
    const VariableValue &Cell(size_t index) const { return m_Cells[index]; }
    const VciVector<VariableValue> &Cells() const { return m_Cells; }

    const UCHAR *GetBoolean(size_t index) const { return Get<UCHAR>(VARIABLE_TYPE_BOOLEAN, index); }
    const IntegerValue *GetInteger(size_t index) const { return Get<IntegerValue>(VARIABLE_TYPE_INTEGER, index); }
    const Version *GetVersion(size_t index) const { return Get<Version>(VARIABLE_TYPE_VERSION, index); }
    const VciWString *GetString(size_t index) const { return Get<VciWString>(VARIABLE_TYPE_STRING, index); }
    const ByteVector *GetBinary(size_t index) const { return Get<ByteVector>(VARIABLE_TYPE_BINARY, index); }
    const VciTable *GetTable(size_t index) const { return Get<VciTable>(VARIABLE_TYPE_TABLE, index); }
    const StringList *GetStringList(size_t index) const { return Get<StringList>(VARIABLE_TYPE_STRING_LIST, index); }
    const BinaryList *GetBinaryList(size_t index) const { return Get<BinaryList>(VARIABLE_TYPE_BINARY_LIST, index); }
    const VersionList *GetVersionList(size_t index) const
    {
        return Get<VersionList>(VARIABLE_TYPE_VERSION_LIST, index);
    }

    void AppendBoolean(UCHAR value) { Append(VARIABLE_TYPE_BOOLEAN, value); }
    void AppendInteger(IntegerValue value) { Append(VARIABLE_TYPE_INTEGER, value); }
    void AppendVersion(Version value) { Append(VARIABLE_TYPE_VERSION, std::move(value)); }
    void AppendString(VciWString value) { Append(VARIABLE_TYPE_STRING, std::move(value)); }
    void AppendBinary(ByteVector value) { Append(VARIABLE_TYPE_BINARY, std::move(value)); }
    void AppendTable(VciTable value) { Append(VARIABLE_TYPE_TABLE, std::move(value)); }
    void AppendStringList(StringList value) { Append(VARIABLE_TYPE_STRING_LIST, std::move(value)); }
    void AppendBinaryList(BinaryList value) { Append(VARIABLE_TYPE_BINARY_LIST, std::move(value)); }
    void AppendVersionList(VersionList value) { Append(VARIABLE_TYPE_VERSION_LIST, std::move(value)); }
    void AppendError(ULONG code) { m_Cells.emplace_back(ErrorCell{code}); }
    void AppendNotSet() { m_Cells.emplace_back(NotSet{}); }
    // Appends a value cell of this variable's alternative, unchecked beyond that.
    void AppendCell(const VariableValue &cell);

    void SetFlag(UCHAR flag) { m_Complete = flag; }
    UCHAR GetFlag() const { return m_Complete; }

    static Variable CombineSets(const Variable &first, const Variable &second, UCHAR operation);

private:
    void ConvertType(USHORT code);
    template <class T>
    const T *Get(USHORT type, size_t index) const;
    template <class T>
    void Append(USHORT type, T &&value);

    USHORT m_Type = VARIABLE_TYPE_NONE;
    UCHAR m_Complete = 1;
    VciVector<VariableValue> m_Cells;
};

// The cell alternative of a VariableType; SIZE_MAX for none.
size_t AlternativeOfType(USHORT type);

template <class T>
inline const T *Variable::Get(USHORT type, size_t index) const
{
    if (m_Type != type) {
        ThrowVciException(9);
    }
    CheckIndex(index);
    const VariableValue &cell = m_Cells[index];
    if (cell.index() <= 1) {
        return nullptr;
    }
    if (cell.index() != AlternativeOfType(type)) {
        ThrowVciException(9);
    }
    return &std::get<T>(cell);
}

template <class T>
inline void Variable::Append(USHORT type, T &&value)
{
    if (m_Type != type) {
        ThrowVciException(9);
    }
    m_Cells.emplace_back(std::in_place_type<std::decay_t<T>>, std::forward<T>(value));
}

} // namespace VCI
