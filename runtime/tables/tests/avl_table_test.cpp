#include "runtime/tables/avl_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "runtime/base/pool.h"

namespace {

struct Element {
    int Key;
    int Value;
};

// Owner routines: ordered by Key, nodes from the tagged pool, counting calls.
struct Owner {
    int Compares = 0;
    int Allocations = 0;
    int Frees = 0;
    bool FailAllocation = false;
    std::set<void *> Nodes; // node starts handed out by the allocate routine
};

constexpr ULONG kTag = QV_TAG_STRING_LIST;

Owner *OwnerOf(PRTL_GENERIC_TABLE table) { return static_cast<Owner *>(table->TableContext); }

RTL_GENERIC_COMPARE_RESULTS CompareElements(PRTL_GENERIC_TABLE table, PVOID first, PVOID second)
{
    OwnerOf(table)->Compares++;
    int a = static_cast<Element *>(first)->Key;
    int b = static_cast<Element *>(second)->Key;
    if (a < b) {
        return GenericLessThan;
    }
    return a > b ? GenericGreaterThan : GenericEqual;
}

PVOID AllocateNode(PRTL_GENERIC_TABLE table, ULONG size)
{
    Owner *owner = OwnerOf(table);
    if (owner->FailAllocation) {
        return nullptr;
    }
    void *p = ExAllocatePoolWithTag(PagedPool, size, kTag);
    owner->Allocations++;
    owner->Nodes.insert(p);
    return p;
}

void FreeNode(PRTL_GENERIC_TABLE table, PVOID node)
{
    Owner *owner = OwnerOf(table);
    EXPECT_EQ(owner->Nodes.erase(node), 1u) << "free routine must get the node start";
    owner->Frees++;
    ExFreePoolWithTag(node, kTag);
}

class GenericTableTest : public ::testing::Test {
protected:
    void SetUp() override { RtlInitializeGenericTableAvl(&m_Table, CompareElements, AllocateNode, FreeNode, &m_Owner); }
    void TearDown() override
    {
        while (!RtlIsGenericTableEmptyAvl(&m_Table)) {
            auto *first = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, TRUE));
            ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&m_Table, first));
        }
        EXPECT_TRUE(m_Owner.Nodes.empty());
    }

    Element *Insert(int key, int value = 0, BOOLEAN *isNew = nullptr)
    {
        Element e{key, value};
        return static_cast<Element *>(RtlInsertElementGenericTableAvl(&m_Table, &e, sizeof(e), isNew));
    }
    bool Delete(int key)
    {
        Element e{key, 0};
        return RtlDeleteElementGenericTableAvl(&m_Table, &e) != FALSE;
    }
    Element *Lookup(int key)
    {
        Element e{key, 0};
        return static_cast<Element *>(RtlLookupElementGenericTableAvl(&m_Table, &e));
    }

    // Height of a subtree; checks balance factors, parent links and order.
    int CheckSubtree(PRTL_BALANCED_LINKS node, PRTL_BALANCED_LINKS parent, const int *low, const int *high)
    {
        if (node == nullptr) {
            return 0;
        }
        EXPECT_EQ(node->Parent, parent);
        int key = static_cast<Element *>(RtlGenericTableNodeData(node))->Key;
        if (low != nullptr) {
            EXPECT_GT(key, *low);
        }
        if (high != nullptr) {
            EXPECT_LT(key, *high);
        }
        int left = CheckSubtree(node->LeftChild, node, low, &key);
        int right = CheckSubtree(node->RightChild, node, &key, high);
        EXPECT_LE(std::abs(right - left), 1) << "at key " << key;
        EXPECT_EQ(node->Balance, right - left) << "at key " << key;
        return std::max(left, right) + 1;
    }

    // The AVL invariant plus agreement with a reference map, in order.
    void CheckAgainst(const std::map<int, int> &reference)
    {
        int height = CheckSubtree(m_Table.BalancedRoot.RightChild, &m_Table.BalancedRoot, nullptr, nullptr);
        EXPECT_EQ(m_Table.DepthOfTree, static_cast<ULONG>(height));
        ASSERT_EQ(RtlNumberGenericTableElementsAvl(&m_Table), reference.size());
        PVOID position = nullptr;
        for (const auto &[key, value] : reference) {
            auto *e = static_cast<Element *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &position));
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(e->Key, key);
            ASSERT_EQ(e->Value, value);
        }
        EXPECT_EQ(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &position), nullptr);
    }

    RTL_GENERIC_TABLE m_Table{};
    Owner m_Owner;
};

TEST_F(GenericTableTest, InitializePointsSentinelAtTable)
{
    EXPECT_EQ(m_Table.BalancedRoot.Parent, reinterpret_cast<PRTL_BALANCED_LINKS>(&m_Table));
    EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&m_Table));
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&m_Table), 0u);
    EXPECT_EQ(m_Table.DepthOfTree, 0u);
}

TEST_F(GenericTableTest, EmptyTableEnumeratesAndDeletesNothingWithoutComparing)
{
    EXPECT_EQ(RtlEnumerateGenericTableAvl(&m_Table, TRUE), nullptr);
    EXPECT_EQ(RtlEnumerateGenericTableAvl(&m_Table, FALSE), nullptr);
    EXPECT_FALSE(Delete(1));
    EXPECT_EQ(Lookup(1), nullptr);
    PVOID nodeOrParent = reinterpret_cast<PVOID>(1);
    TABLE_SEARCH_RESULT result = TableFoundNode;
    Element key{1, 0};
    EXPECT_EQ(RtlLookupElementGenericTableFullAvl(&m_Table, &key, &nodeOrParent, &result), nullptr);
    EXPECT_EQ(result, TableEmptyTree);
    EXPECT_EQ(m_Owner.Compares, 0);
}

TEST_F(GenericTableTest, InsertCopiesAndDuplicateReturnsExistingWithoutCopy)
{
    BOOLEAN isNew = FALSE;
    Element *first = Insert(7, 70, &isNew);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(first->Value, 70);
    // The node is the links followed by exactly the element.
    EXPECT_EQ(QvGetPoolHeader(RtlGenericTableDataNode(first))->SizeWord >> 16,
              sizeof(RTL_BALANCED_LINKS) + sizeof(Element));

    Element *again = Insert(7, 99, &isNew);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(first->Value, 70);
    EXPECT_EQ(m_Owner.Allocations, 1);
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&m_Table), 1u);
    EXPECT_EQ(Insert(8, 80, nullptr)->Value, 80); // the flag pointer is optional
    EXPECT_EQ(Lookup(7), first);
    EXPECT_EQ(Lookup(9), nullptr);
}

TEST_F(GenericTableTest, FailedAllocationLeavesTableUnchanged)
{
    Insert(1);
    m_Owner.FailAllocation = true;
    BOOLEAN isNew = TRUE;
    EXPECT_EQ(Insert(2, 0, &isNew), nullptr);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&m_Table), 1u);
    EXPECT_EQ(Lookup(2), nullptr);
    m_Owner.FailAllocation = false;
    CheckAgainst({{1, 0}});
}

TEST_F(GenericTableTest, SizeThatOverflowsTheNodeIsRefused)
{
    Element e{1, 0};
    BOOLEAN isNew = TRUE;
    EXPECT_EQ(RtlInsertElementGenericTableAvl(&m_Table, &e, 0xFFFFFFFFu, &isNew), nullptr);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(m_Owner.Allocations, 0);
}

TEST_F(GenericTableTest, FullLookupThenFullInsert)
{
    for (int k : {20, 10, 30}) {
        Insert(k);
    }
    struct Case {
        int key;
        TABLE_SEARCH_RESULT expected;
    };
    for (const Case &c : std::vector<Case>{{10, TableFoundNode}, {5, TableInsertAsLeft}, {35, TableInsertAsRight},
                                           {15, TableInsertAsRight}, {25, TableInsertAsLeft}}) {
        Element key{c.key, c.key * 2};
        PVOID nodeOrParent = nullptr;
        TABLE_SEARCH_RESULT result = TableEmptyTree;
        PVOID found = RtlLookupElementGenericTableFullAvl(&m_Table, &key, &nodeOrParent, &result);
        ASSERT_EQ(result, c.expected) << c.key;
        BOOLEAN isNew = FALSE;
        auto *e = static_cast<Element *>(
            RtlInsertElementGenericTableFullAvl(&m_Table, &key, sizeof(key), &isNew, nodeOrParent, result));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Key, c.key);
        EXPECT_EQ(isNew, c.expected != TableFoundNode);
        if (c.expected == TableFoundNode) {
            EXPECT_EQ(e, found);
        }
    }
    CheckAgainst({{5, 10}, {10, 0}, {15, 30}, {20, 0}, {25, 50}, {30, 0}, {35, 70}});
}

TEST_F(GenericTableTest, AscendingAndDescendingInsertsStayBalanced)
{
    std::map<int, int> reference;
    for (int k = 1; k <= 1000; ++k) {
        Insert(k, -k);
        reference[k] = -k;
    }
    CheckAgainst(reference);
    EXPECT_LE(m_Table.DepthOfTree, 15u); // 1.44 log2(1000)
    for (int k = -1; k >= -1000; --k) {
        Insert(k, -k);
        reference[k] = -k;
    }
    CheckAgainst(reference);

    int expected = -1000;
    for (auto *e = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, TRUE)); e != nullptr;
         e = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, FALSE))) {
        EXPECT_EQ(e->Key, expected);
        expected = expected == -1 ? 1 : expected + 1;
    }
    EXPECT_EQ(expected, 1001);
    // At the end the enumeration stays at the end.
    EXPECT_EQ(RtlEnumerateGenericTableAvl(&m_Table, FALSE), nullptr);
}

TEST_F(GenericTableTest, DeletingTheCurrentElementResumesWithTheNextOne)
{
    struct Case {
        int standOn; // delete after enumerating up to this key
        int next;    // the key the enumeration then returns (0: end)
    };
    for (const Case &c : std::vector<Case>{{1, 2}, {5, 6}, {4, 5}, {10, 0}}) {
        std::map<int, int> reference;
        for (int k = 1; k <= 10; ++k) {
            Insert(k);
            reference[k] = 0;
        }
        auto *e = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, TRUE));
        while (e->Key != c.standOn) {
            e = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, FALSE));
        }
        ASSERT_TRUE(Delete(c.standOn));
        reference.erase(c.standOn);
        CheckAgainst(reference);
        e = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, FALSE));
        if (c.next == 0) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Key, c.next) << "stood on " << c.standOn;
        }
    }
}

TEST_F(GenericTableTest, DeletingAnInteriorNodeKeepsElementAddresses)
{
    std::map<int, Element *> addresses;
    for (int k = 1; k <= 63; ++k) {
        addresses[k] = Insert(k, k);
    }
    // The root and other nodes with two children move; their data must not.
    for (int k : {32, 16, 48, 8}) {
        ASSERT_TRUE(Delete(k));
        addresses.erase(k);
        for (const auto &[key, address] : addresses) {
            ASSERT_EQ(Lookup(key), address);
            ASSERT_EQ(address->Value, key);
        }
    }
    EXPECT_FALSE(Delete(32));
    EXPECT_EQ(m_Owner.Frees, 4);
    EXPECT_EQ(m_Table.DeleteCount, 4u);
}

TEST_F(GenericTableTest, IndependentEnumerationsAndNeighbours)
{
    for (int k = 10; k <= 50; k += 10) {
        Insert(k);
    }
    PVOID a = nullptr;
    PVOID b = nullptr;
    EXPECT_EQ(static_cast<Element *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &a))->Key, 10);
    EXPECT_EQ(static_cast<Element *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &a))->Key, 20);
    EXPECT_EQ(static_cast<Element *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &b))->Key, 10);
    EXPECT_EQ(static_cast<Element *>(RtlEnumerateGenericTableWithoutSplayingAvl(&m_Table, &a))->Key, 30);
    EXPECT_EQ(m_Table.RestartKey, nullptr); // the table's own position is untouched

    PRTL_BALANCED_LINKS node = RtlGenericTableDataNode(Lookup(30));
    EXPECT_EQ(static_cast<Element *>(RtlGenericTableNodeData(RtlRealPredecessorAvl(node)))->Key, 20);
    EXPECT_EQ(static_cast<Element *>(RtlGenericTableNodeData(RtlRealSuccessorAvl(node)))->Key, 40);
    EXPECT_EQ(RtlRealPredecessorAvl(RtlGenericTableDataNode(Lookup(10))), nullptr);
    EXPECT_EQ(RtlRealSuccessorAvl(RtlGenericTableDataNode(Lookup(50))), nullptr);
}

TEST_F(GenericTableTest, DeleteNodeFromFullLookup)
{
    for (int k = 1; k <= 5; ++k) {
        Insert(k);
    }
    Element key{3, 0};
    PVOID node = nullptr;
    TABLE_SEARCH_RESULT result;
    ASSERT_NE(RtlLookupElementGenericTableFullAvl(&m_Table, &key, &node, &result), nullptr);
    ASSERT_EQ(result, TableFoundNode);
    RtlDeleteNodeGenericTableAvl(&m_Table, node);
    CheckAgainst({{1, 0}, {2, 0}, {4, 0}, {5, 0}});
}

// Random inserts and deletes against a reference map, with a resumable
// enumeration running through the whole sequence and the invariant checked
// after every step.
TEST_F(GenericTableTest, RandomizedAgainstReferenceWithEnumerationInProgress)
{
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> keys(0, 400);
    std::uniform_int_distribution<int> action(0, 9);
    std::map<int, int> reference;
    int position = -1; // key of the element the table's enumeration stands on, -1 before the start
    for (int step = 0; step < 4000; ++step) {
        int k = keys(random);
        int a = action(random);
        if (a < 5) {
            BOOLEAN isNew = FALSE;
            Element *e = Insert(k, step, &isNew);
            ASSERT_NE(e, nullptr);
            bool expectedNew = reference.emplace(k, step).second;
            ASSERT_EQ(isNew != FALSE, expectedNew);
        } else if (a < 8) {
            bool present = reference.erase(k) != 0;
            ASSERT_EQ(Delete(k), present);
            if (present && k == position) {
                // The position falls back to the predecessor.
                auto it = reference.lower_bound(k);
                position = it == reference.begin() ? -1 : std::prev(it)->first;
            }
        } else {
            auto *e = static_cast<Element *>(RtlEnumerateGenericTableAvl(&m_Table, FALSE));
            auto it = position < 0 ? reference.begin() : reference.upper_bound(position);
            if (it == reference.end()) {
                ASSERT_EQ(e, nullptr);
                // Start over next time.
                RtlEnumerateGenericTableAvl(&m_Table, TRUE);
                position = reference.empty() ? -1 : reference.begin()->first;
            } else {
                ASSERT_NE(e, nullptr);
                ASSERT_EQ(e->Key, it->first) << "step " << step;
                position = e->Key;
            }
        }
        CheckAgainst(reference);
        if (HasFailure()) {
            FAIL() << "after step " << step;
        }
    }
}

} // namespace
