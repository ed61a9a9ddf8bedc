#include "inventory/interpreter/object.h"

#include <cstring>

#include "inventory/interpreter/vci_exception.h"

namespace VCI {

int CompareWStringsNoCase(const VciWString &a, const VciWString &b)
{
    auto fold = [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; };
    size_t count = std::min(a.size(), b.size());
    // Paths of one search share long prefixes: skip equal units eight at a
    // time before folding.
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t x[2];
        uint64_t y[2];
        memcpy(x, a.data() + i, sizeof(x));
        memcpy(y, b.data() + i, sizeof(y));
        if (x[0] != y[0] || x[1] != y[1]) {
            break;
        }
    }
    for (; i < count; ++i) {
        char16_t x = fold(a[i]);
        char16_t y = fold(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::optional<size_t> ItemAlternativeOfType(USHORT type)
{
    switch (type) {
    case 1:
        return 1;
    case 7:
        return 2;
    case 9:
    case 21:
        return 3;
    case 8:
        return 4;
    case 11:
        return 5;
    case 12:
        return 6;
    case 14:
        return 7;
    case 15:
        return 8;
    case 20:
        return 9;
    case 19:
        return 10;
    case 23:
        return 11;
    case 24:
        return 12;
    case 3:
        return 13;
    default:
        return std::nullopt;
    }
}

namespace {

template <size_t... I>
ObjectItem MakeItem(size_t alternative, std::index_sequence<I...>)
{
    ObjectItem item;
    ((alternative == I ? (void)item.emplace<I>() : (void)0), ...);
    return item;
}

} // namespace

ObjectItem Object::DefaultItem() const
{
    std::optional<size_t> alternative = ItemAlternativeOfType(m_Type);
    return MakeItem(alternative.value_or(0), std::make_index_sequence<std::variant_size_v<ObjectItem>>());
}

void Object::ExpectType(USHORT type) const
{
    if (m_Type != type) {
        ThrowVciException(8);
    }
}

void Object::CheckIndex(size_t index) const
{
    if (index >= m_Items.size()) {
        ThrowVciException(15);
    }
}

void Object::SetType(USHORT code)
{
    if (!ItemAlternativeOfType(code)) {
        code = OBJECT_TYPE_NONE;
    }
    if (code == m_Type) {
        return;
    }
    size_t count = m_Items.size();
    m_Items.clear();
    m_Type = code;
    Resize(count);
}

void Object::Resize(size_t count)
{
    if (count < m_Items.size()) {
        m_Items.resize(count, ObjectItem());
        return;
    }
    ObjectItem item = DefaultItem();
    m_Items.resize(count, item);
}

void Object::AppendItemFrom(const Object &source, size_t index)
{
    if (source.m_Type != m_Type) {
        ThrowVciException(8);
    }
    source.CheckIndex(index);
    std::optional<size_t> alternative = ItemAlternativeOfType(m_Type);
    if (!alternative) {
        ThrowVciException(18);
    }
    const ObjectItem &item = source.m_Items[index];
    if (item.valueless_by_exception() || item.index() != *alternative) {
        throw std::bad_variant_access();
    }
    m_Items.push_back(item);
}

bool Object::IsSortedUnique() const
{
    for (size_t i = 1; i < m_Items.size(); ++i) {
        if (!(m_Items[i - 1] < m_Items[i])) {
            return false;
        }
    }
    return true;
}

Object Object::Combine(const Object &a, const Object &b, UCHAR operation)
{
    if (operation > 2) {
        ThrowVciException(19);
    }
    Object result;
    result.SetType(a.m_Type);
    result.m_Status = (a.m_Status != 0 && b.m_Status != 0) ? 1 : 0;
    size_t x = 0;
    size_t y = 0;
    while (x < a.m_Items.size() && y < b.m_Items.size()) {
        const ObjectItem &left = a.m_Items[x];
        const ObjectItem &right = b.m_Items[y];
        if (left < right) {
            if (operation != 1) {
                result.m_Items.push_back(left);
            }
            ++x;
        } else if (right < left) {
            if (operation == 0) {
                result.m_Items.push_back(right);
            }
            ++y;
        } else {
            if (operation != 2) {
                result.m_Items.push_back(left);
            }
            ++x;
            ++y;
        }
    }
    if (operation != 1) {
        result.m_Items.insert(result.m_Items.end(), a.m_Items.begin() + static_cast<ptrdiff_t>(x), a.m_Items.end());
    }
    if (operation == 0) {
        result.m_Items.insert(result.m_Items.end(), b.m_Items.begin() + static_cast<ptrdiff_t>(y), b.m_Items.end());
    }
    return result;
}

} // namespace VCI
