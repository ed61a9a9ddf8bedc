#include "inventory/interpreter/variable.h"

#include <set>

#include "inventory/interpreter/vci_exception.h"

namespace VCI {
namespace {

constexpr size_t kAlternatives[] = {2, 3, 5, 4, 6, 7, 9, 8, 10};

template <class T>
bool SequenceLess(const T &a, const T &b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool StringSequenceLess(const StringList &a, const StringList &b) { return SequenceLess(a, b); }

bool RowLess(const TableRow &a, const TableRow &b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const OptionalWString &x, const OptionalWString &y) {
                                            if (!x.has_value() || !y.has_value()) {
                                                return !x.has_value() && y.has_value();
                                            }
                                            return *x < *y;
                                        });
}

bool TableLess(const VciTable &a, const VciTable &b)
{
    if (StringSequenceLess(a.ColumnNames, b.ColumnNames)) {
        return true;
    }
    if (StringSequenceLess(b.ColumnNames, a.ColumnNames)) {
        return false;
    }
    return std::lexicographical_compare(a.Rows.begin(), a.Rows.end(), b.Rows.begin(), b.Rows.end(), RowLess);
}

struct CellOrder {
    bool operator()(const VariableValue &x, const VariableValue &y) const { return CellLess(x, y); }
};

} // namespace

size_t AlternativeOfType(USHORT type) { return type <= 8 ? kAlternatives[type] : SIZE_MAX; }

bool CellLess(const VariableValue &x, const VariableValue &y)
{
    if (x.index() != y.index()) {
        return x.index() < y.index();
    }
    switch (x.index()) {
    case 0:
        return false;
    case 1:
        return std::get<1>(x).Code < std::get<1>(y).Code;
    case 2:
        return std::get<2>(x) < std::get<2>(y);
    case 3:
        return std::get<3>(x).LessThan(std::get<3>(y));
    case 4:
        return std::get<4>(x) < std::get<4>(y);
    case 5:
        return SequenceLess(std::get<5>(x), std::get<5>(y));
    case 6:
        return SequenceLess(std::get<6>(x), std::get<6>(y));
    case 7:
        return TableLess(std::get<7>(x), std::get<7>(y));
    case 8:
        return SequenceLess(std::get<8>(x), std::get<8>(y));
    case 9:
        return SequenceLess(std::get<9>(x), std::get<9>(y));
    case 10:
        return std::lexicographical_compare(std::get<10>(x).begin(), std::get<10>(x).end(), std::get<10>(y).begin(),
                                            std::get<10>(y).end(), SequenceLess<Version>);
    default:
        return false;
    }
}

size_t CellFootprint(const VariableValue &cell)
{
    size_t bytes = sizeof(VariableValue);
    switch (cell.index()) {
    case 4:
        return bytes + std::get<4>(cell).size() * 2;
    case 5:
        return bytes + std::get<5>(cell).size() * 4;
    case 6:
        return bytes + std::get<6>(cell).size();
    case 7:
        for (const VciWString &name : std::get<7>(cell).ColumnNames) {
            bytes += sizeof(VciWString) + name.size() * 2;
        }
        for (const TableRow &row : std::get<7>(cell).Rows) {
            bytes += sizeof(TableRow);
            for (const OptionalWString &item : row) {
                bytes += sizeof(OptionalWString) + (item ? item->size() * 2 : 0);
            }
        }
        return bytes;
    case 8:
        for (const VciWString &text : std::get<8>(cell)) {
            bytes += sizeof(VciWString) + text.size() * 2;
        }
        return bytes;
    case 9:
        for (const ByteVector &data : std::get<9>(cell)) {
            bytes += sizeof(ByteVector) + data.size();
        }
        return bytes;
    case 10:
        for (const Version &version : std::get<10>(cell)) {
            bytes += sizeof(Version) + version.size() * 4;
        }
        return bytes;
    default:
        return bytes;
    }
}

void Variable::ConvertType(USHORT code)
{
    if (code >= 9) {
        code = VARIABLE_TYPE_NONE;
    }
    if (code == m_Type) {
        return;
    }
    size_t count = m_Cells.size();
    m_Cells.clear();
    m_Type = code;
    if (code != VARIABLE_TYPE_NONE) {
        m_Cells.resize(count);
    }
}

void Variable::Resize(size_t count)
{
    if (m_Type != VARIABLE_TYPE_NONE) {
        m_Cells.resize(count);
    }
}

void Variable::CheckIndex(size_t index) const
{
    if (index >= m_Cells.size()) {
        ThrowVciException(16);
    }
}

bool Variable::IsNotSet(size_t index) const
{
    CheckIndex(index);
    return m_Cells[index].index() == 0;
}

std::optional<ULONG> Variable::GetError(size_t index) const
{
    CheckIndex(index);
    if (const ErrorCell *error = std::get_if<ErrorCell>(&m_Cells[index])) {
        return error->Code;
    }
    return std::nullopt;
}

void Variable::AppendCell(const VariableValue &cell)
{
    if (cell.index() > 1 && cell.index() != AlternativeOfType(m_Type)) {
        ThrowVciException(9);
    }
    m_Cells.push_back(cell);
}

Variable Variable::CombineSets(const Variable &first, const Variable &second, UCHAR operation)
{
    if (operation > 2) {
        ThrowVciException(19);
    }
    Variable result;
    result.m_Complete = first.m_Complete == 0 ? first.m_Complete : second.m_Complete;
    result.SetType(first.m_Type);
    using CellSet = std::set<VariableValue, CellOrder, PoolTagAllocator<VariableValue>>;
    auto fill = [&result](const Variable &source, CellSet &set) {
        for (const VariableValue &cell : source.m_Cells) {
            if (cell.index() <= 1) {
                result.m_Complete = 0;
            } else {
                set.insert(cell);
            }
        }
    };
    CellSet a{CellOrder{}, PoolTagAllocator<VariableValue>(QV_TAG_VCI_VECTOR)};
    CellSet b{CellOrder{}, PoolTagAllocator<VariableValue>(QV_TAG_VCI_VECTOR)};
    fill(first, a);
    fill(second, b);
    auto x = a.begin();
    auto y = b.begin();
    while (x != a.end() && y != b.end()) {
        if (CellLess(*x, *y)) {
            if (operation != 1) {
                result.m_Cells.push_back(*x);
            }
            ++x;
        } else if (CellLess(*y, *x)) {
            if (operation == 0) {
                result.m_Cells.push_back(*y);
            }
            ++y;
        } else {
            if (operation != 2) {
                result.m_Cells.push_back(*x);
            }
            ++x;
            ++y;
        }
    }
    if (operation != 1) {
        result.m_Cells.insert(result.m_Cells.end(), x, a.end());
    }
    if (operation == 0) {
        result.m_Cells.insert(result.m_Cells.end(), y, b.end());
    }
    return result;
}

} // namespace VCI
