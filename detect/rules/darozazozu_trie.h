#pragma once
// The composition storage's trie: the child tables and id maps of its
// nodes, the nodes and the list of those holding data, and the walk down a
// rally key. Only the storage's files include this; what the walk calls
// is inlined into each.

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "detect/rules/darozazozu_storage.h"
#include "runtime/base/pool.h"

namespace {

constexpr ULONG QV_TAG_DZ_TRIE_NODE = 299; // "BR28": trie nodes and their tables
constexpr size_t kRootSlots = 1024;

// The bits of each numeric kind's value; equal numbers agree in them.
constexpr ULONG64 kNumericBits[CcElementInt64 + 1] = {0,          0xFF,       0xFF,  0xFFFF, 0xFFFF,
                                                      0xFFFFFFFF, 0xFFFFFFFF, ~0ull, ~0ull};

// Columns equal under CompareCcElementValues hash alike, so the hash sorts
// out almost every other column before the kind's compare runs.
[[maybe_unused]] bool SameColumn(const CC_ELEMENT &a, ULONG64 aHash, const CC_ELEMENT &b, ULONG64 bHash)
{
    if (aHash != bHash || a.Kind != b.Kind) {
        return false;
    }
    if (a.Kind >= CcElementUInt8 && a.Kind <= CcElementInt64) {
        return ((a.UInt64 ^ b.UInt64) & kNumericBits[a.Kind]) == 0;
    }
    return CompareCcElementValues(&a, &b) == 2;
}

// A column's reference, taken or given back without a call for the kinds
// that hold none (most rally keys are numbers).
[[maybe_unused]] void AddRefColumn(const CC_ELEMENT *column)
{
    if (IsReferenceElementKind(column->Kind)) {
        AddRefCcElementValue(column);
    }
}
[[maybe_unused]] void ReleaseColumn(const CC_ELEMENT *column)
{
    if (IsReferenceElementKind(column->Kind)) {
        ReleaseCcElementValue(column);
    }
}

} // namespace

// The children of one trie node: open addressing with linear probing and
// backward-shift removal, the column and its hash kept in the slot. Adding
// and removing a child allocates nothing once the table has grown, and an
// emptied table keeps its slots when its node is reused.
template <typename Child>
class DzChildTable {
public:
    struct Slot {
        CC_ELEMENT Element; // holds the entry's reference on the value
        ULONG64 Hash;
        Child *Node; // none: the slot is free
    };

    DzChildTable() = default;
    DzChildTable(const DzChildTable &) = delete;
    DzChildTable &operator=(const DzChildTable &) = delete;
    ~DzChildTable()
    {
        if (m_Slots != nullptr) {
            ExFreePoolWithTag(m_Slots, QV_TAG_DZ_TRIE_NODE);
        }
    }

    size_t size() const { return m_Count; }
    bool empty() const { return m_Count == 0; }
    const void *CountLine() const { return &m_Count; }

    // Reads the slots and the mask, never the count, so that walks do not
    // share a line with the count adds and removes write.
    Slot *Find(const CC_ELEMENT &element, ULONG64 hash) const
    {
        if (m_Slots == nullptr) {
            return nullptr;
        }
        for (size_t i = hash & m_Mask;; i = (i + 1) & m_Mask) {
            Slot *slot = &m_Slots[i];
            if (slot->Node == nullptr) {
                return nullptr;
            }
            if (SameColumn(slot->Element, slot->Hash, element, hash)) {
                return slot;
            }
        }
    }

    // The column must not be present; its reference passes to the table.
    Slot *Add(const CC_ELEMENT &element, ULONG64 hash, Child *node)
    {
        if ((m_Count + 1) * 2 > m_Mask + 1 && !Grow()) {
            return nullptr;
        }
        size_t i = hash & m_Mask;
        while (m_Slots[i].Node != nullptr) {
            i = (i + 1) & m_Mask;
        }
        m_Slots[i] = Slot{element, hash, node};
        ++m_Count;
        return &m_Slots[i];
    }

    // Frees the slot (the caller has taken the column's reference) and
    // moves later slots of the run back so that no search stops short.
    void Remove(Slot *slot)
    {
        size_t hole = static_cast<size_t>(slot - m_Slots);
        m_Slots[hole].Node = nullptr;
        --m_Count;
        for (size_t i = (hole + 1) & m_Mask; m_Slots[i].Node != nullptr; i = (i + 1) & m_Mask) {
            const size_t home = m_Slots[i].Hash & m_Mask;
            // The slot may move into the hole unless its home lies
            // cyclically after the hole, up to the slot itself.
            const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
            if (!stays) {
                m_Slots[hole] = m_Slots[i];
                m_Slots[i].Node = nullptr;
                hole = i;
            }
        }
    }

    template <typename Visit>
    void ForEach(Visit visit) const
    {
        for (size_t i = 0; m_Count != 0 && i <= m_Mask; ++i) {
            if (m_Slots[i].Node != nullptr) {
                visit(m_Slots[i]);
            }
        }
    }

    // Room for at least this many slots before the next growth; false when
    // the memory is missing.
    bool Reserve(size_t slots)
    {
        while (m_Slots == nullptr || m_Mask + 1 < slots) {
            if (!Grow()) {
                return false;
            }
        }
        return true;
    }

    // Forgets every slot; the caller has released what they held.
    void Clear()
    {
        for (size_t i = 0; m_Count != 0 && i <= m_Mask; ++i) {
            m_Slots[i].Node = nullptr;
        }
        m_Count = 0;
    }

private:
    friend struct DarozazozuStorage::Node;
    bool Grow()
    {
        const size_t capacity = m_Slots == nullptr ? 8 : (m_Mask + 1) * 2;
        auto *slots = static_cast<Slot *>(ExAllocatePoolWithTag(1, capacity * sizeof(Slot), QV_TAG_DZ_TRIE_NODE));
        if (slots == nullptr) {
            return false;
        }
        for (size_t i = 0; i < capacity; ++i) {
            slots[i].Node = nullptr;
        }
        Slot *old = m_Slots;
        const size_t oldCapacity = old == nullptr ? 0 : m_Mask + 1;
        m_Slots = slots;
        m_Mask = capacity - 1;
        for (size_t i = 0; i < oldCapacity; ++i) {
            if (old[i].Node != nullptr) {
                size_t j = old[i].Hash & m_Mask;
                while (m_Slots[j].Node != nullptr) {
                    j = (j + 1) & m_Mask;
                }
                m_Slots[j] = old[i];
            }
        }
        if (old != nullptr) {
            ExFreePoolWithTag(old, QV_TAG_DZ_TRIE_NODE);
        }
        return true;
    }

    Slot *m_Slots = nullptr;
    size_t m_Mask = 0;
    size_t m_Count = 0;
};

// The ids of one node and their entries. A node holds few ids, so a
// vector searched in order beats a hash map. Removed ids leave their
// emptied entry vectors behind the live ones, so that an id filed again
// (or the node reused) allocates nothing.
class DzIdMap {
public:
    using Entry = std::pair<ReferencedSizedBuffer *, std::vector<DzCompositionData>>;
    using iterator = std::vector<Entry>::iterator;

    iterator begin() { return m_Entries.begin(); }
    iterator end() { return m_Entries.begin() + static_cast<std::ptrdiff_t>(m_Live); }
    bool empty() const { return m_Live == 0; }
    // Every live id must have been released, its entries too.
    void clear()
    {
        for (size_t i = 0; i < m_Live; ++i) {
            m_Entries[i].second.clear();
        }
        m_Live = 0;
    }
    iterator find(const ReferencedSizedBuffer *id)
    {
        for (auto it = begin(); it != end(); ++it) {
            // The same id object needs no look at its bytes.
            if ((id != nullptr && it->first == id) || CompareCompIds(it->first, id) == 2) {
                return it;
            }
        }
        return end();
    }
    size_t count(const ReferencedSizedBuffer *id) { return find(id) == end() ? 0 : 1; }
    iterator emplace(ReferencedSizedBuffer *id)
    {
        if (m_Live == m_Entries.size()) {
            m_Entries.emplace_back(id, std::vector<DzCompositionData>{});
        } else {
            m_Entries[m_Live].first = id;
        }
        return m_Entries.begin() + static_cast<std::ptrdiff_t>(m_Live++);
    }
    // The order of the remaining ids stays.
    iterator erase(iterator it)
    {
        it->second.clear();
        if (it + 1 != end()) {
            std::rotate(it, it + 1, end());
        }
        --m_Live;
        return it;
    }

private:
    std::vector<Entry> m_Entries;
    size_t m_Live = 0;
};

// Two cache lines: the first holds what a walk through the node reads (the
// child table's slots and mask) and the leaves list's links, which only the
// sweep and the slow paths change; the second what adding and removing
// children and ids writes. So a walk through the root does not miss on the
// line that the last insert or compose under another key wrote.
struct alignas(64) DarozazozuStorage::Node {
    // The leaves list: nodes that have received data, and emptied nodes
    // kept for reuse (left linked so that the hot path writes no
    // neighbour; the sweep unlinks those it finds empty).
    Node *m_LeafPrevious = nullptr;
    Node *m_LeafNext = nullptr;
    bool m_InLeaves = false;
    char m_Spare[48 - 2 * sizeof(Node *) - sizeof(bool)];
    // Each key holds a reference on its column value; each id key one on
    // the id.
    DzChildTable<Node> m_Children;
    DzIdMap m_Data;
    DzRallyKey *m_Key = nullptr;

    static void CheckLayout();
};

// Nodes that have received data, linked through the nodes themselves.
struct DarozazozuStorage::LeafList {
    Node *m_First = nullptr;
    size_t m_Count = 0;

    void insert(Node *node)
    {
        if (node->m_InLeaves) {
            return;
        }
        node->m_InLeaves = true;
        node->m_LeafPrevious = nullptr;
        node->m_LeafNext = m_First;
        if (m_First != nullptr) {
            m_First->m_LeafPrevious = node;
        }
        m_First = node;
        ++m_Count;
    }
    void erase(Node *node)
    {
        if (!node->m_InLeaves) {
            return;
        }
        (node->m_LeafPrevious != nullptr ? node->m_LeafPrevious->m_LeafNext : m_First) = node->m_LeafNext;
        if (node->m_LeafNext != nullptr) {
            node->m_LeafNext->m_LeafPrevious = node->m_LeafPrevious;
        }
        node->m_InLeaves = false;
        node->m_LeafPrevious = node->m_LeafNext = nullptr;
        --m_Count;
    }
    void clear()
    {
        while (m_First != nullptr) {
            erase(m_First);
        }
    }
    size_t size() const { return m_Count; }
};

// Inlined: a rally key is mostly one or two columns, and the call cost as
// much as the walk.
[[gnu::always_inline]] inline DarozazozuStorage::Node *DarozazozuStorage::Walk(const DzRallyKey *key, NTSTATUS *status,
                                                                               TriePath *path)
{
    Node *node = m_Root;
    for (ULONG i = 0; i < key->m_Count; ++i) {
        if (path != nullptr) {
            path->m_Nodes[i] = node;
        }
        auto *slot = node->m_Children.Find(key->m_Columns[i], key->m_Hashes[i]);
        if (slot == nullptr) {
            *status = STATUS_NOT_FOUND;
            return nullptr;
        }
        node = slot->Node;
        if (path != nullptr) {
            path->m_DeepestSlot = slot;
        }
    }
    if (path != nullptr) {
        path->m_Nodes[key->m_Count] = node;
        path->m_Depth = key->m_Count;
    }
    *status = STATUS_SUCCESS;
    return node;
}
