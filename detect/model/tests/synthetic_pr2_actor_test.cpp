// SyntheticPR2Actor: refused records and interfaces, the tree id from the
// identity state, and the transmission class from the model's tags.

#include "detect/model/synthetic_pr2_actor.h"

#include <gtest/gtest.h>

#include "detect/model/tests/sm_test_support.h"

namespace {

using namespace qv::testing;
using qv::content::SmTagCollectionGuid;
using qv::content::SyntheticPr2Spec;

constexpr ULONG kStart = 0x3A000001;
constexpr ULONG kSent = 0x30800777; // the enhanced events: a plain tree lookup
constexpr USHORT kTreeQuery = 7;    // tags of a tree, by its 8-byte id
constexpr USHORT kUserQuery = 8;    // tags of a second identity, by its 4 bytes
constexpr ULONG64 kTagA = 0x0000180000000042ull;
constexpr ULONG64 kTagB = 0x0000180000000043ull;
constexpr ULONG64 kMarked = 0x100000;   // its tree has tags A and B
constexpr ULONG64 kUnmarked = 0x200000; // its tree has tag A only
constexpr ULONG kMarkedUser = 501;      // tags A and B
const SmGuid kUsers = MakeSmGuid(0x5a000012, 0x1, 0x2, 0x12);
const SmGuid kUserKey = MakeSmGuid(0xa0000009, 0, 0, 9);

qv::content::SmFieldSpec Tags(std::vector<ULONG64> tags)
{
    qv::content::SmFieldSpec field{SmTagCollectionGuid(), 0, 0, true, 0, {}, {}};
    for (ULONG64 tag : tags) {
        field.Tags.push_back(Bytes(tag));
    }
    return field;
}

class SyntheticPr2Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ready);
        qv::content::SmConfigSpec config = TestSchema();
        config.Stores[0].Collections[1].Attributes.push_back({SmTagCollectionGuid(), kTypeTags, 0});
        config.Stores[0].Collections.push_back(
            {kUsers, {}, 0, {{kUserKey, kTypeU32, 0x01}, {SmTagCollectionGuid(), kTypeTags, 0}}, {}});
        config.Queries.push_back({kTreeQuery, 1, {{kTrees, 1, 0, {}, {}}}, {SmTagCollectionGuid()}});
        config.Queries.push_back({kUserQuery, 1, {{kUsers, 1, 0, {}, {}}}, {SmTagCollectionGuid()}});
        config.Identities = {{kStart, {{0x6, UID_FLAG_NEW}, {kFieldTreeId, UID_FLAG_NEW | UID_FLAG_PROPAGATE}}}};
        // Dispositions 1 and 2 tag a tree (keyed by the UPID field), 3 a user.
        config.EventDispositions.resize(4);
        config.EventDispositions[1].Records.push_back(ByUpid(1, {Tags({kTagA, kTagB})}, kTrees));
        config.EventDispositions[2].Records.push_back(ByUpid(1, {Tags({kTagA})}, kTrees));
        qv::content::SmRecordSpec user;
        user.Key = {kUsers, 2, kFieldSecondIdentity, {}, {}};
        user.Fields = {Tags({kTagA, kTagB})};
        config.EventDispositions[3].Records.push_back(user);
        ASSERT_EQ(m_World.Configure(config), STATUS_SUCCESS);

        ASSERT_EQ(m_World.Program().Create(CLID_UidState, IID_IUidState, reinterpret_cast<void **>(&m_Uids)),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Uids->PropagateUid(kFieldTreeId, kStart, 0, kMarked, &m_MarkedTree), STATUS_SUCCESS);
        ASSERT_EQ(m_Uids->PropagateUid(kFieldTreeId, kStart, 0, kUnmarked, &m_UnmarkedTree), STATUS_SUCCESS);
        Tag(m_MarkedTree, 1);
        Tag(m_UnmarkedTree, 2);
        TestEvent tagged;
        tagged.Set<ULONG>(kFieldSecondIdentity, kMarkedUser);
        ASSERT_EQ(m_World.Actor()->Apply(&m_World.Bus, &tagged, 3), STATUS_SUCCESS);

        ASSERT_EQ(m_World.Program().Create(CLID_SyntheticPR2Actor, IID_IEventReceiver,
                                           reinterpret_cast<void **>(&m_Receiver)),
                  STATUS_SUCCESS);
        ASSERT_EQ(Actor()->PushInterface(CLID_UidState, IID_IUidState, m_Uids), STATUS_SUCCESS);
        ASSERT_EQ(Actor()->PushInterface(CLID_SituationalModel, IID_ISituationalModel,
                                         static_cast<ISituationalModel *>(m_World.Model)),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Receiver);
        ReleaseInterface(m_Uids);
    }

    void Tag(ULONG64 tree, ULONG disposition)
    {
        TestEvent event;
        event.Set<ULONG64>(kFieldUpid, tree);
        ASSERT_EQ(m_World.Actor()->Apply(&m_World.Bus, &event, disposition), STATUS_SUCCESS);
    }

    SyntheticPR2Actor *Actor() { return static_cast<SyntheticPR2Actor *>(static_cast<EnhancerBase *>(m_Receiver)); }

    NTSTATUS Configure(const SyntheticPr2Spec &spec)
    {
        m_Records.push_back(qv::content::WriteSyntheticPr2Record(spec));
        qv::content::SmLinkedRecord &record = m_Records.back();
        if (record.ChainStart != 0) {
            EXPECT_TRUE(qv::content::ResolveLinkedBlob(&record.Bytes, record.ChainStart));
        }
        return Actor()->SetConfigurationBounded(record.Bytes.data(), record.Bytes.size(),
                                                {record.Bytes.data(), record.Bytes.data() + record.Bytes.size()});
    }
    // Set 1 {A, B} for trees, set 2 {A, B} for second identities.
    static SyntheticPr2Spec Both() { return {1, {{kTreeQuery, {kTagA, kTagB}}, {kUserQuery, {kTagA, kTagB}}}}; }

    SmWorld m_World;
    IUidState *m_Uids = nullptr;
    IEventReceiver *m_Receiver = nullptr;
    ULONG64 m_MarkedTree = 0;
    ULONG64 m_UnmarkedTree = 0;
    std::list<qv::content::SmLinkedRecord> m_Records;
};

TEST_F(SyntheticPr2Test, RecordsOfAnotherShapeAreRefused)
{
    const UCHAR eleven[11] = {1, 0, 2};
    EXPECT_EQ(Actor()->SetConfiguration(nullptr, 12), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(Actor()->SetConfiguration(eleven, sizeof(eleven)), STATUS_BAD_CONFIGURATION);
    struct Case {
        const char *Label;
        SyntheticPr2Spec Spec;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"version 2", {2, Both().Queries}, STATUS_VERSION_MISMATCH},
        {"one query", {1, {{kTreeQuery, {kTagA}}}}, STATUS_VERSION_MISMATCH},
        {"three queries", {1, {{kTreeQuery, {kTagA}}, {kUserQuery, {kTagA}}, {9, {kTagB}}}}, STATUS_VERSION_MISMATCH},
        {"two queries", Both(), STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Configure(c.Spec), c.Status) << c.Label;
    }
    // A tag list that points past the record.
    qv::content::SmLinkedRecord record = qv::content::WriteSyntheticPr2Record(Both());
    ASSERT_TRUE(qv::content::ResolveLinkedBlob(&record.Bytes, record.ChainStart));
    const SmBounds shortBounds{record.Bytes.data(), record.Bytes.data() + 40};
    EXPECT_EQ(Actor()->SetConfigurationBounded(record.Bytes.data(), record.Bytes.size(), shortBounds),
              STATUS_BAD_CONFIGURATION);
}

TEST_F(SyntheticPr2Test, OnlyTheIdentityStateAndTheModelAreKept)
{
    EXPECT_EQ(Actor()->PushInterface(CLID_TagFilter, IID_ISituationalModel, m_World.Model), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Actor()->PushInterface(CLID_UidState, IID_ISituationalModel, m_Uids), STATUS_INVALID_PARAMETER);
    IInterfaceReceiver *receiver = nullptr;
    ASSERT_EQ(m_Receiver->QueryInterface(IID_IInterfaceReceiver, reinterpret_cast<void **>(&receiver)), STATUS_SUCCESS);
    receiver->Release();
}

TEST_F(SyntheticPr2Test, TreeIdAndTransmissionClass)
{
    ASSERT_EQ(Configure(Both()), STATUS_SUCCESS);
    struct Case {
        const char *Label;
        UCHAR Class;
        UCHAR Flag;
        USHORT IdentityField;
        ULONG64 Upid;
        bool TreePreset;
        ULONG Force;
        ULONG User;
        UCHAR Expected;
        bool ExpectTree;
    };
    const Case cases[] = {
        {"class 1 stays", 1, 1, kFieldUpid, kMarked, false, 0, kMarkedUser, 1, true},
        {"class 3, forced", 3, 0, 0, 0, false, 1, 0, 2, false},
        {"class 3, a tree with every tag", 3, 0, kFieldUpid, kMarked, false, 0, 0, 2, true},
        {"class 3, a tree lacking a tag", 3, 0, kFieldUpid, kUnmarked, false, 0, 0, 3, true},
        {"class 3, the tree id already there", 3, 0, kFieldUpid, kMarked, true, 0, 0, 3, false},
        {"class 3, an unknown process", 3, 0, kFieldUpid, 0x999999, false, 0, 0, 3, false},
        {"class 3, no identity field named", 3, 0, 0, kMarked, false, 0, 0, 3, false},
        {"class 3, flag, a tagged second identity", 3, 1, kFieldUpid, kUnmarked, false, 0, kMarkedUser, 2, true},
        {"class 3, no flag, a tagged second identity", 3, 0, kFieldUpid, kUnmarked, false, 0, kMarkedUser, 3, true},
        {"class 3, flag, an unknown second identity", 3, 1, 0, 0, false, 0, 77, 3, false},
    };
    for (const Case &c : cases) {
        m_World.Bus.SetEventAttributes(kSent, c.Class, c.Flag);
        TestEvent event(kSent);
        if (c.Upid != 0) {
            event.Set<ULONG64>(kFieldUpid, c.Upid);
        }
        if (c.TreePreset) {
            event.Set<ULONG64>(kFieldTreeId, 0x4242);
        }
        if (c.Force != 0) {
            event.Set<ULONG>(kFieldForceClass, c.Force);
        }
        if (c.User != 0) {
            event.Set<ULONG>(kFieldSecondIdentity, c.User);
        }
        EXPECT_EQ(Actor()->Enhance(&m_World.Bus, &event, c.IdentityField), STATUS_SUCCESS) << c.Label;
        const auto *written = static_cast<const UCHAR *>(event.GetFieldData(kFieldTransmissionClass));
        ASSERT_NE(written, nullptr) << c.Label;
        EXPECT_EQ(*written, c.Expected) << c.Label;
        const void *tree = event.GetFieldData(kFieldTreeId);
        if (c.ExpectTree) {
            ASSERT_NE(tree, nullptr) << c.Label;
            ULONG64 value = 0;
            memcpy(&value, tree, sizeof(value));
            EXPECT_EQ(value, c.Upid == kMarked ? m_MarkedTree : m_UnmarkedTree) << c.Label;
        } else if (!c.TreePreset) {
            EXPECT_EQ(tree, nullptr) << c.Label;
        }
    }
}

TEST_F(SyntheticPr2Test, WithoutTransmissionDataTheEventIsUntouched)
{
    ASSERT_EQ(Configure(Both()), STATUS_SUCCESS);
    TestEvent event(0x30800778);
    event.Set<ULONG64>(kFieldUpid, kMarked);
    EXPECT_EQ(Actor()->Enhance(&m_World.Bus, &event, kFieldUpid), STATUS_NOT_FOUND);
    EXPECT_EQ(event.GetFieldData(kFieldTransmissionClass), nullptr);
    EXPECT_EQ(event.GetFieldData(kFieldTreeId), nullptr);
}

TEST_F(SyntheticPr2Test, UnconfiguredItStillWritesTheClass)
{
    m_World.Bus.SetEventAttributes(kSent, 3, 1);
    TestEvent event(kSent);
    event.Set<ULONG64>(kFieldUpid, kMarked);
    event.Set<ULONG>(kFieldSecondIdentity, kMarkedUser);
    EXPECT_EQ(Actor()->Enhance(&m_World.Bus, &event, kFieldUpid), STATUS_SUCCESS);
    const auto *written = static_cast<const UCHAR *>(event.GetFieldData(kFieldTransmissionClass));
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(*written, 3);
}

} // namespace
