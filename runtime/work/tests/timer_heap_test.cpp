#include "runtime/work/timer_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "runtime/base/pool.h"

namespace {

void *Id(uintptr_t id) { return reinterpret_cast<void *>(id); }
uintptr_t IdOf(const HEAP_NODE *node) { return reinterpret_cast<uintptr_t>(HeapNodeItem(node)); }

// Checks the heap's shape: parent links, in-heap flags, order; gives the count.
size_t CheckSubtree(const HEAP_NODE *node, const HEAP_NODE *parent)
{
    size_t count = 0;
    for (; node != nullptr; node = node->Sibling) {
        EXPECT_EQ(node->Parent, parent);
        EXPECT_EQ(node->InHeap, 1);
        if (parent != nullptr) {
            EXPECT_GE(node->DueTime, parent->DueTime);
        }
        count += 1 + CheckSubtree(node->Child, node);
    }
    return count;
}

size_t CheckHeap(const PAIRING_HEAP &heap)
{
    if (heap.Root == nullptr) {
        return 0;
    }
    EXPECT_EQ(heap.Root->Sibling, nullptr);
    return CheckSubtree(heap.Root, nullptr);
}

// Owns the nodes of one test.
class TimerHeapTest : public ::testing::Test {
protected:
    void SetUp() override { HeapInitialize(&m_Heap); }
    void TearDown() override
    {
        // Nodes still in the heap go with HeapDestroy, the others here.
        for (HEAP_NODE *node : m_Nodes) {
            if (!node->InHeap) {
                FreeHeapNode(node);
            }
        }
        HeapDestroy(&m_Heap);
        EXPECT_TRUE(HeapIsEmpty(&m_Heap));
    }

    HEAP_NODE *Node(uintptr_t id)
    {
        HEAP_NODE *node = CreateHeapNode(Id(id));
        EXPECT_NE(node, nullptr);
        m_Nodes.push_back(node);
        return node;
    }

    std::vector<uintptr_t> PopAll()
    {
        std::vector<uintptr_t> order;
        while (HEAP_NODE *node = HeapPopMin(&m_Heap)) {
            EXPECT_EQ(node->InHeap, 0);
            order.push_back(IdOf(node));
            CheckHeap(m_Heap);
        }
        return order;
    }

    PAIRING_HEAP m_Heap{};
    std::vector<HEAP_NODE *> m_Nodes;
};

TEST_F(TimerHeapTest, EmptyHeapAndFreshNode)
{
    EXPECT_TRUE(HeapIsEmpty(&m_Heap));
    EXPECT_EQ(HeapPopMin(&m_Heap), nullptr);
    LONG64 due = 0;
    EXPECT_EQ(HeapPeekMin(&m_Heap, &due), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(due, -1);
    EXPECT_EQ(HeapRemove(&m_Heap, Node(1)), STATUS_HEAP_NODE_NOT_IN_HEAP);

    HEAP_NODE *node = Node(7);
    EXPECT_EQ(node->DueTime, -1);
    EXPECT_EQ(HeapNodeItem(node), Id(7));
    EXPECT_EQ(node->InHeap, 0);
    EXPECT_EQ(node->Child, nullptr);
    EXPECT_EQ(node->Sibling, nullptr);
    EXPECT_EQ(node->Parent, nullptr);
    EXPECT_EQ(QvGetPoolHeader(node)->TagIndex, QV_TAG_HEAP_NODE);
}

TEST_F(TimerHeapTest, SingleNodePopsToEmptyAndKeepsItsDueTime)
{
    HEAP_NODE *node = Node(1);
    ASSERT_EQ(HeapInsert(&m_Heap, node, 500), STATUS_SUCCESS);
    LONG64 due = 0;
    EXPECT_EQ(HeapPeekMin(&m_Heap, &due), STATUS_SUCCESS);
    EXPECT_EQ(due, 500);
    EXPECT_EQ(HeapPopMin(&m_Heap), node);
    EXPECT_TRUE(HeapIsEmpty(&m_Heap));
    EXPECT_EQ(node->DueTime, 500);

    ASSERT_EQ(HeapInsert(&m_Heap, node, 900), STATUS_SUCCESS);
    ASSERT_EQ(HeapRemove(&m_Heap, node), STATUS_SUCCESS);
    EXPECT_TRUE(HeapIsEmpty(&m_Heap));
    EXPECT_EQ(node->DueTime, 900);
    EXPECT_EQ(node->InHeap, 0);
}

// Ties are broken by position, not by insertion order.
TEST_F(TimerHeapTest, TieBreakingOrder)
{
    struct Case {
        const char *Name;
        std::vector<std::pair<uintptr_t, LONG64>> Inserts;
        std::vector<uintptr_t> PopOrder;
    };
    const Case cases[] = {
        {"three equal", {{1, 10}, {2, 10}, {3, 10}}, {1, 3, 2}},
        // Equal children of an earlier root: the first pass keeps the left of
        // a pair, the second keeps the accumulated right-hand heap.
        {"equal children below a smaller root", {{9, 1}, {3, 5}, {2, 5}, {1, 5}}, {9, 3, 1, 2}},
        // A strictly smaller insert becomes the root; the later equal insert
        // goes in front of the old root among its children.
        {"smaller insert wins", {{1, 10}, {2, 5}, {3, 10}}, {2, 3, 1}},
        {"increasing", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {1, 2, 3, 4}},
        {"decreasing", {{1, 4}, {2, 3}, {3, 2}, {4, 1}}, {4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        for (const auto &[id, due] : c.Inserts) {
            ASSERT_EQ(HeapInsert(&m_Heap, Node(id), due), STATUS_SUCCESS);
        }
        EXPECT_EQ(CheckHeap(m_Heap), c.Inserts.size());
        EXPECT_EQ(PopAll(), c.PopOrder);
    }
}

TEST_F(TimerHeapTest, InsertingTwiceIsRefusedAndChangesNothing)
{
    HEAP_NODE *a = Node(1);
    HEAP_NODE *b = Node(2);
    ASSERT_EQ(HeapInsert(&m_Heap, a, 10), STATUS_SUCCESS);
    ASSERT_EQ(HeapInsert(&m_Heap, b, 20), STATUS_SUCCESS);
    EXPECT_EQ(HeapInsert(&m_Heap, b, 5), STATUS_HEAP_NODE_IN_HEAP);
    EXPECT_EQ(b->DueTime, 20);
    EXPECT_EQ(HeapInsert(&m_Heap, a, 30), STATUS_HEAP_NODE_IN_HEAP);
    EXPECT_EQ(m_Heap.Root, a);
    EXPECT_EQ(CheckHeap(m_Heap), 2u);
    EXPECT_EQ(PopAll(), (std::vector<uintptr_t>{1, 2}));
}

TEST_F(TimerHeapTest, RemovingDeepNodesKeepsTheRestOrdered)
{
    std::vector<HEAP_NODE *> nodes;
    for (uintptr_t i = 0; i < 64; ++i) {
        nodes.push_back(Node(i));
        // Distinct due times in a scrambled order.
        ASSERT_EQ(HeapInsert(&m_Heap, nodes.back(), static_cast<LONG64>((i * 37) % 64)), STATUS_SUCCESS);
    }
    // A pop builds depth through the pairing passes.
    HEAP_NODE *first = HeapPopMin(&m_Heap);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->DueTime, 0);

    // Remove nodes that have a parent and children of their own.
    std::vector<HEAP_NODE *> removed;
    for (HEAP_NODE *node : nodes) {
        if (removed.size() < 8 && node->InHeap && node->Parent != nullptr && node->Child != nullptr) {
            ASSERT_EQ(HeapRemove(&m_Heap, node), STATUS_SUCCESS);
            EXPECT_EQ(node->InHeap, 0);
            EXPECT_EQ(node->Parent, nullptr);
            EXPECT_EQ(node->Child, nullptr);
            removed.push_back(node);
            CheckHeap(m_Heap);
        }
    }
    ASSERT_FALSE(removed.empty());
    for (HEAP_NODE *node : removed) {
        EXPECT_EQ(HeapRemove(&m_Heap, node), STATUS_HEAP_NODE_NOT_IN_HEAP);
    }
    EXPECT_EQ(CheckHeap(m_Heap), 63u - removed.size());

    LONG64 last = -1;
    size_t popped = 0;
    while (HEAP_NODE *node = HeapPopMin(&m_Heap)) {
        EXPECT_GT(node->DueTime, last);
        EXPECT_EQ(std::find(removed.begin(), removed.end(), node), removed.end());
        last = node->DueTime;
        ++popped;
    }
    EXPECT_EQ(popped, 63u - removed.size());
}

TEST_F(TimerHeapTest, RandomOperationsMatchAnOrderedModel)
{
    std::mt19937 random(12345);
    std::vector<HEAP_NODE *> nodes;
    for (uintptr_t i = 0; i < 200; ++i) {
        nodes.push_back(Node(i));
    }
    std::multimap<LONG64, HEAP_NODE *> model;
    for (int step = 0; step < 5000; ++step) {
        HEAP_NODE *node = nodes[random() % nodes.size()];
        switch (random() % 3) {
        case 0: {
            const LONG64 due = static_cast<LONG64>(random() % 50);
            const NTSTATUS status = HeapInsert(&m_Heap, node, due);
            if (node->InHeap && status == STATUS_HEAP_NODE_IN_HEAP) {
                break;
            }
            ASSERT_EQ(status, STATUS_SUCCESS);
            model.emplace(due, node);
            break;
        }
        case 1: {
            HEAP_NODE *popped = HeapPopMin(&m_Heap);
            if (model.empty()) {
                ASSERT_EQ(popped, nullptr);
                break;
            }
            ASSERT_NE(popped, nullptr);
            ASSERT_EQ(popped->DueTime, model.begin()->first);
            auto range = model.equal_range(popped->DueTime);
            auto it = std::find_if(range.first, range.second, [&](const auto &e) { return e.second == popped; });
            ASSERT_NE(it, range.second);
            model.erase(it);
            break;
        }
        default: {
            const bool inHeap = node->InHeap != 0;
            const NTSTATUS status = HeapRemove(&m_Heap, node);
            ASSERT_EQ(status, inHeap ? STATUS_SUCCESS : STATUS_HEAP_NODE_NOT_IN_HEAP);
            if (inHeap) {
                auto range = model.equal_range(node->DueTime);
                auto it = std::find_if(range.first, range.second, [&](const auto &e) { return e.second == node; });
                ASSERT_NE(it, range.second);
                model.erase(it);
            }
            break;
        }
        }
        ASSERT_EQ(CheckHeap(m_Heap), model.size());
    }
}

TEST(TimerHeapMergeTest, UnbalancedMergeTakesTheLeftmostMinimum)
{
    // Children list a(5) b(2) c(7) d(2); b has a child e(3).
    HEAP_NODE *a = CreateHeapNode(Id(1));
    HEAP_NODE *b = CreateHeapNode(Id(2));
    HEAP_NODE *c = CreateHeapNode(Id(3));
    HEAP_NODE *d = CreateHeapNode(Id(4));
    HEAP_NODE *e = CreateHeapNode(Id(5));
    a->DueTime = 5;
    b->DueTime = 2;
    c->DueTime = 7;
    d->DueTime = 2;
    e->DueTime = 3;
    a->Sibling = b;
    b->Sibling = c;
    c->Sibling = d;
    b->Child = e;
    e->Parent = b;

    HEAP_NODE *root = HeapUnbalancedMerge(a);
    ASSERT_EQ(root, b);
    EXPECT_EQ(root->Parent, nullptr);
    EXPECT_EQ(root->Sibling, nullptr);
    std::vector<HEAP_NODE *> children;
    for (HEAP_NODE *child = root->Child; child != nullptr; child = child->Sibling) {
        children.push_back(child);
        EXPECT_EQ(child->Parent, b);
    }
    EXPECT_EQ(children, (std::vector<HEAP_NODE *>{a, c, d, e}));
    EXPECT_EQ(HeapUnbalancedMerge(nullptr), nullptr);

    for (HEAP_NODE *node : {a, b, c, d, e}) {
        FreeHeapNode(node);
    }
}

TEST(TimerHeapMergeTest, BothMergesGiveAValidHeap)
{
    for (auto merge : {HeapTwoPassMerge, HeapUnbalancedMerge}) {
        std::vector<HEAP_NODE *> nodes;
        HEAP_NODE *list = nullptr;
        for (uintptr_t i = 0; i < 9; ++i) {
            HEAP_NODE *node = CreateHeapNode(Id(i));
            node->DueTime = static_cast<LONG64>((i * 5) % 9);
            node->InHeap = 1;
            node->Sibling = list;
            list = node;
            nodes.push_back(node);
        }
        PAIRING_HEAP heap{merge(list)};
        EXPECT_EQ(CheckHeap(heap), 9u);
        EXPECT_EQ(heap.Root->DueTime, 0);
        HeapDestroy(&heap);
    }
}

} // namespace
