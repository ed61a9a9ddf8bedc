// UidState: pid to UPID with the reap ring, tree ids, deletion and the
// disposition checks of the fixed pairs.

#include "detect/model/uid_state.h"

#include <gtest/gtest.h>

#include "core/class_table.h"
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"

namespace {

using qv::testing::PoolCounters;

class UidStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_UpidNodes = m_Pool.Objects(QV_TAG_UPID_MAP);
        m_TreeNodes = m_Pool.Objects(QV_TAG_TREEID_MAP);
        IObject *object = nullptr;
        ASSERT_EQ(CreateUidStateInstance(nullptr, &object), STATUS_SUCCESS);
        ASSERT_EQ(object->QueryInterface(IID_IUidState, reinterpret_cast<void **>(&m_State)), STATUS_SUCCESS);
        object->Release();
    }
    void TearDown() override
    {
        m_State->Release();
        EXPECT_EQ(m_Pool.Objects(QV_TAG_UPID_MAP), m_UpidNodes);
        EXPECT_EQ(m_Pool.Objects(QV_TAG_TREEID_MAP), m_TreeNodes);
    }

    NTSTATUS Start(ULONG64 pid, ULONG64 upid)
    {
        return m_State->SetIdAndUid(FIELD_PROCESS_UPID, EVENT_PROCESS_EXECUTED, pid, upid);
    }
    NTSTATUS End(ULONG64 upid) { return m_State->DeleteUid(FIELD_PROCESS_UPID, EVENT_PROCESS_TERMINATED, upid); }
    ULONG64 PidOf(ULONG64 upid)
    {
        ULONG64 pid = 0;
        return NT_SUCCESS(UidStateLookupPid(m_State, upid, &pid)) ? pid : 0;
    }
    ULONG64 NewTree(ULONG64 upid)
    {
        ULONG64 tree = 0;
        EXPECT_EQ(m_State->GetUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, upid, &tree), STATUS_SUCCESS);
        return tree;
    }
    NTSTATUS Propagate(ULONG64 parent, ULONG64 child, ULONG64 *tree)
    {
        return m_State->PropagateUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, parent, child, tree);
    }

    PoolCounters m_Pool;
    LONG64 m_UpidNodes = 0;
    LONG64 m_TreeNodes = 0;
    IUidState *m_State = nullptr;
};

TEST_F(UidStateTest, OneInstanceForTheProcess)
{
    IObject *second = nullptr;
    ASSERT_EQ(CreateUidStateInstance(nullptr, &second), STATUS_SUCCESS);
    void *view = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IUidState, &view), STATUS_SUCCESS);
    EXPECT_EQ(view, static_cast<void *>(m_State));
    static_cast<IUidState *>(view)->Release();
    second->Release();
}

TEST_F(UidStateTest, PidReuseKeepsTheOldUpidUntilTheRingLetsItGo)
{
    ASSERT_EQ(Start(100, 0x1000), STATUS_SUCCESS);
    EXPECT_EQ(PidOf(0x1000), 100u);
    // pid 100 is reused: the new UPID takes the pid, the old one still resolves.
    ASSERT_EQ(Start(100, 0x2000), STATUS_SUCCESS);
    EXPECT_EQ(PidOf(0x2000), 100u);
    EXPECT_EQ(PidOf(0x1000), 100u);
    // 127 further retirements keep it; the 128th lets it go.
    for (ULONG i = 0; i < UID_REAP_RING_SIZE - 1; ++i) {
        ASSERT_EQ(Start(1000 + i, 0x10000 + i), STATUS_SUCCESS);
        ASSERT_EQ(End(0x10000 + i), STATUS_SUCCESS);
    }
    EXPECT_EQ(PidOf(0x1000), 100u);
    ASSERT_EQ(Start(5000, 0x50000), STATUS_SUCCESS);
    ASSERT_EQ(End(0x50000), STATUS_SUCCESS);
    EXPECT_EQ(PidOf(0x1000), 0u);
    EXPECT_EQ(PidOf(0x2000), 100u);
}

TEST_F(UidStateTest, DeleteLeavesANewerUpidOfThePid)
{
    ASSERT_EQ(Start(7, 0x100), STATUS_SUCCESS);
    ASSERT_EQ(Start(7, 0x200), STATUS_SUCCESS);
    ASSERT_EQ(End(0x100), STATUS_SUCCESS);
    ULONG64 uid = 0;
    // The pid still names the newer UPID: a process-end GetUid finds it.
    ASSERT_EQ(m_State->GetUid(FIELD_PROCESS_UPID, EVENT_PROCESS_TERMINATED, 7, &uid), STATUS_SUCCESS);
    EXPECT_EQ(uid, 0x200u);
    EXPECT_EQ(End(0x999), STATUS_NOT_FOUND);
}

TEST_F(UidStateTest, TreeIdsPropagate)
{
    const ULONG64 root = NewTree(0xA);
    EXPECT_NE(root, 0u);
    EXPECT_EQ(root >> 63, 0u);
    EXPECT_EQ(NewTree(0xA), root); // asked again: the same id
    ULONG64 tree = 0;
    ASSERT_EQ(Propagate(0xA, 0xB, &tree), STATUS_SUCCESS);
    EXPECT_EQ(tree, root);
    // A child with its own tree keeps it.
    const ULONG64 other = NewTree(0xC);
    ASSERT_EQ(Propagate(0xA, 0xC, &tree), STATUS_SUCCESS);
    EXPECT_EQ(tree, other);
    EXPECT_NE(NewTree(0xF), root);
    // Neither with a tree: the child starts its own at a process start, and
    // its children inherit it.
    ASSERT_EQ(Propagate(0xD, 0xE, &tree), STATUS_SUCCESS);
    EXPECT_NE(tree, root);
    ULONG64 grandchild = 0;
    ASSERT_EQ(Propagate(0xE, 0x10, &grandchild), STATUS_SUCCESS);
    EXPECT_EQ(grandchild, tree);
}

TEST_F(UidStateTest, RetiredUpidsTakeTheirTreeIdsWithThem)
{
    ASSERT_EQ(Start(1, 0x77), STATUS_SUCCESS);
    const ULONG64 tree = NewTree(0x77);
    for (ULONG i = 0; i <= UID_REAP_RING_SIZE; ++i) {
        ASSERT_EQ(Start(10 + i, 0x9000 + i), STATUS_SUCCESS);
        if (i == 0) {
            ASSERT_EQ(End(0x77), STATUS_SUCCESS);
        }
        ASSERT_EQ(End(0x9000 + i), STATUS_SUCCESS);
    }
    // The retired parent's tree is gone: the child starts a new one.
    ULONG64 child = 0;
    ASSERT_EQ(Propagate(0x77, 0x78, &child), STATUS_SUCCESS);
    EXPECT_NE(child, tree);
}

TEST_F(UidStateTest, DispositionsRefuseOtherPairs)
{
    struct Case {
        const char *What;
        NTSTATUS Status;
    };
    ULONG64 uid = 0;
    UID_LOOKUP_RESULT lookup{};
    const Case cases[] = {
        {"SetIdAndUid at process end", m_State->SetIdAndUid(FIELD_PROCESS_UPID, EVENT_PROCESS_TERMINATED, 1, 2)},
        {"SetIdAndUid on the tree field", m_State->SetIdAndUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, 1, 2)},
        {"DeleteUid at process start", m_State->DeleteUid(FIELD_PROCESS_UPID, EVENT_PROCESS_EXECUTED, 2)},
        {"PropagateUid on the pid field",
         m_State->PropagateUid(FIELD_PROCESS_UPID, EVENT_PROCESS_EXECUTED, 1, 2, &uid)},
        {"PropagateUid at process end",
         m_State->PropagateUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_TERMINATED, 1, 2, &uid)},
        {"LookupUid of a tree id", m_State->LookupUid(UID_CLASS_TREEID, 2, &lookup)},
        {"AcceptUid on the tree field", m_State->AcceptUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, 1, &uid)},
        {"AcceptUid of a pattern without the accept flag",
         m_State->AcceptUid(FIELD_TAGS_ENTRY_VALUE, EVENT_PROCESS_EXECUTED, 1, &uid)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.Status, STATUS_INVALID_PARAMETER) << c.What;
    }
    EXPECT_EQ(m_State->SetIdAndUid(0x999, EVENT_PROCESS_EXECUTED, 1, 2), STATUS_UNSUCCESSFUL);
}

} // namespace
