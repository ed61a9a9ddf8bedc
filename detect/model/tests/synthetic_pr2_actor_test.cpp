// SyntheticPR2Actor: refused records and interfaces, the tree id from the
// identity state, and the transmission class from the model's tags; the
// actor as ConfigZero creates it, over ConfigZero's own model.

#include "detect/model/synthetic_pr2_actor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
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

// A model whose every query answers two rows of one tag collection each.
class TwoRowModel final : public TestObject<ISituationalModel> {
public:
    explicit TwoRowModel(ULONG64 tag) : m_Tag(tag) {}
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS QueryById(const USHORT *, ULONG, const SM_PARAMETER *, ULONG, IResultSet *resultSet) override
    {
        IPopulateResultSet *rows = nullptr;
        NTSTATUS status = resultSet->QueryInterface(IID_IPopulateResultSet, reinterpret_cast<void **>(&rows));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        rows->SetColumnCount(1);
        for (int i = 0; i < 2 && NT_SUCCESS(status); ++i) {
            ITagCollection *tags = nullptr;
            ULONG row = 0;
            status = CreateTagCollectionFromTags(nullptr, &m_Tag, 1, &tags);
            if (NT_SUCCESS(status)) {
                status = rows->AddRow(&row);
            }
            if (NT_SUCCESS(status)) {
                status = rows->SetTagAttribute(row, 0, tags);
            }
            ReleaseInterface(tags);
        }
        rows->Release();
        return status;
    }

private:
    ULONG64 m_Tag;
};

TEST_F(SyntheticPr2Test, ATwoRowAnswerIsNotATagSet)
{
    ASSERT_EQ(Configure({1, {{kTreeQuery, {kTagA}}, {kUserQuery, {kTagA}}}}), STATUS_SUCCESS);
    TwoRowModel model(kTagA);
    ASSERT_EQ(
        Actor()->PushInterface(CLID_SituationalModel, IID_ISituationalModel, static_cast<ISituationalModel *>(&model)),
        STATUS_SUCCESS);
    m_World.Bus.SetEventAttributes(kSent, 3, 1);
    TestEvent event(kSent);
    event.Set<ULONG64>(kFieldUpid, kMarked);
    event.Set<ULONG>(kFieldSecondIdentity, kMarkedUser);
    EXPECT_EQ(Actor()->Enhance(&m_World.Bus, &event, kFieldUpid), STATUS_SUCCESS);
    const auto *written = static_cast<const UCHAR *>(event.GetFieldData(kFieldTransmissionClass));
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(*written, 3);
    ReleaseInterface(m_Receiver); // before the model goes
}

} // namespace

namespace {

constexpr ULONG64 kDownloadTag = 0x10A000001005ull;  // pattern 4101's tag of channel 21
constexpr ULONG64 kHiddenRunTag = 0x10A000001006ull; // pattern 4102's
constexpr ULONG64 kChmodTag = 0x10A000001007ull;     // pattern 4103's
constexpr ULONG kClassComms = 0x3EE;                 // the cloud link

// ConfigZero's text, whole.
std::string ConfigZeroText()
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// ConfigZero's tree blocks as the content writer lays them out: the tree
// collection keyed by ProcessTreeId with its tags, event disposition 8
// (ProcessTagged adds its StaticIndicatorTags to its tree's record) and 9
// (ProcessTreeEnded deletes it), query 6 (a tree's tags by its id) and 7 (a
// pattern's tags by its id).
qv::content::SmConfigSpec ConfigZeroTreeTags()
{
    using namespace qv::content;
    const SmGuid trees = MakeSmGuid(0, 0, 0, 3);
    const SmGuid patterns = MakeSmGuid(0, 0, 0, 2);
    SmConfigSpec config;
    SmStoreSpec store{MakeSmGuid(0x5ea1c0de, 0x0001, 0x4000, 0x8000000000000001ull), 1, {}};
    store.Collections.push_back(
        {trees,
         {},
         0,
         {{MakeSmGuid(0, 0, 0, 0x0001000000000048ull), 1, 0x01}, {SmTagCollectionGuid(), 0x0817, 0}},
         {}});
    config.Stores.push_back(store);
    config.EventDispositions.resize(10);
    SmRecordSpec tagTree;
    tagTree.Key = {trees, 2, FIELD_PROCESS_TREE_ID, {}, {}};
    tagTree.Type = 1;
    tagTree.Fields = {{SmTagCollectionGuid(), FIELD_STATIC_INDICATOR_TAGS, 6, false, 0, {}, {}}};
    config.EventDispositions[8] = {{tagTree}, {}};
    SmRecordSpec endTree;
    endTree.Key = {trees, 2, FIELD_PROCESS_TREE_ID, {}, {}};
    endTree.Type = 16;
    config.EventDispositions[9] = {{endTree}, {}};
    config.Queries.push_back({6, 1, {{trees, 1, 0, {}, {}}}, {SmTagCollectionGuid()}});
    config.Queries.push_back({7, 1, {{patterns, 1, 0, {}, {}}}, {SmTagCollectionGuid()}});
    return config;
}

// ConfigZero's record of the actor: set 1 for trees, set 2 for patterns.
SyntheticPr2Spec ConfigZeroPr2() { return {1, {{6, {kDownloadTag}}, {7, {kHiddenRunTag}}}}; }

TEST(ConfigZeroPr2BlocksTest, ConfigZeroHoldsTheWritersBlocks)
{
    const std::string configZero = ConfigZeroText();
    // The record, schema, store, collection, disposition and query
    // tables are merged into ConfigZero's own.
    EXPECT_EQ(
        qv::testing::ExpectWritersBlocksIn(configZero,
                                           qv::content::WriteSmQvconf(ConfigZeroTreeTags(), "sm_trees") +
                                               qv::content::WriteSyntheticPr2Qvconf(ConfigZeroPr2(), "pr2_config"),
                                           {"data sm_trees ", "data sm_trees_1 ", "data sm_trees_2 ",
                                            "data sm_trees_3 ", "data sm_trees_5 ", "data sm_trees_13 "},
                                           "\n"),
        22u);
    EXPECT_NE(configZero.find("hex \"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 00 00 02 00\" ptr sm_trees_4 hex \"00 00 00 00 00 00 00 00 00 00\" }"),
              std::string::npos);
    EXPECT_NE(
        configZero.find("hex \"01 00\" ptr sm_trees_6 hex \"00 00 00 00 00 00 00 00 00 00 01 00\" ptr sm_trees_10 "
                        "hex \"00 00 00 00 00 00 00 00 00 00\" "),
        std::string::npos);
    EXPECT_NE(
        configZero.find("hex \"06 00 00 00 01 00 01 00\" ptr sm_trees_14 hex \"01 00\" ptr sm_trees_16 hex \"00 00 "
                        "00 00 00 00 00 00\" hex \"07 00 00 00 01 00 01 00\" ptr sm_trees_17 hex \"01 00\" ptr "
                        "sm_trees_19 hex \"00 00 00 00 00 00 00 00\" "),
        std::string::npos);
}

// The cookies with which an event's route dispatches to receivers of a
// class, in route order, and whether each comes before a dispatch to comms
// in the same branch.
struct RouteDispatch {
    ULONG64 Cookie;
    bool BeforeComms;
};
void CollectDispatches(const SubConfig *sub, const FilterBranch &branch, ULONG classId, std::vector<RouteDispatch> *out)
{
    const size_t first = out->size();
    for (USHORT op = 0; op < branch.OpCount; ++op) {
        const DispatchOp step = branch.Ops[op];
        if (step.Opcode == DISPATCH_OP_RUN_NODE) {
            const FilterNode node = sub->FilterNodes[step.Argument];
            CollectDispatches(sub, node.Yes, classId, out);
            CollectDispatches(sub, node.No, classId, out);
        } else if (step.Opcode == DISPATCH_OP_NOW || step.Opcode == DISPATCH_OP_DEFERRED) {
            const DispatchEntry dispatch = sub->Dispatches[step.Argument];
            const ULONG receiver = sub->Receivers[dispatch.ReceiverIndex].ClassId;
            if (receiver == classId) {
                out->push_back({dispatch.Cookie, false});
            } else if (receiver == kClassComms) {
                for (size_t i = first; i < out->size(); ++i) {
                    (*out)[i].BeforeComms = true;
                }
            }
        }
    }
}
std::vector<RouteDispatch> DispatchesOf(const SubConfig *sub, ULONG eventId, ULONG classId)
{
    std::vector<RouteDispatch> out;
    for (ULONG i = 0; i < sub->RoutedEventCount; ++i) {
        if (sub->RoutedEventIds[i] == eventId) {
            const EventRoute route = sub->Routes[i];
            for (USHORT r = 0; r < route.RootCount; ++r) {
                const FilterNode node = sub->FilterNodes[route.Roots[r]];
                CollectDispatches(sub, node.Yes, classId, &out);
                CollectDispatches(sub, node.No, classId, &out);
            }
        }
    }
    return out;
}

// The actor as ConfigZero creates it: its record and pushes, over
// ConfigZero's model (its early component's record) and the identity
// state, on a bus with ConfigZero's manifest; the identity field of each
// event is the cookie of the actor on its route.
class ConfigZeroPr2Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_TRUE(m_World.Ready);
        const SubConfig *sub = m_Config.Sub();
        ASSERT_EQ(m_World.ConfigureFrom(sub, &m_Bus), STATUS_SUCCESS);
        ASSERT_NE(m_World.Actor(), nullptr);
        ASSERT_EQ(m_World.Program().Create(CLID_UidState, IID_IUidState, reinterpret_cast<void **>(&m_Uids)),
                  STATUS_SUCCESS);

        const ComponentEntry *entry = m_Config.Receiver(CLID_SyntheticPR2Actor);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(m_World.Program().Create(CLID_SyntheticPR2Actor, IID_IEventReceiver,
                                           reinterpret_cast<void **>(&m_Receiver)),
                  STATUS_SUCCESS);
        ASSERT_EQ(Actor()->SetConfiguration(entry->Configuration, entry->ConfigurationSize), STATUS_SUCCESS);
        ASSERT_EQ(entry->PushCount, 2);
        for (USHORT i = 0; i < entry->PushCount; ++i) {
            USHORT index = 0;
            memcpy(&index, reinterpret_cast<const UCHAR *>(entry->PushList) + i * sizeof(index), sizeof(index));
            ASSERT_LT(index, sub->RestrictedInterfaceCount);
            const RestrictedInterface pushed = sub->RestrictedInterfaces[index];
            void *object = pushed.ClassId == CLID_UidState
                               ? static_cast<void *>(m_Uids)
                               : static_cast<void *>(static_cast<ISituationalModel *>(m_World.Model));
            ASSERT_EQ(Actor()->PushInterface(pushed.ClassId, pushed.InterfaceId, object), STATUS_SUCCESS);
        }

        // Three trees: the downloading shell's (tagged by its pattern 4101,
        // as ConfigZero's behaviour route tags it), one tagged by the chmod
        // pattern only, and one without tags.
        ASSERT_EQ(m_Uids->PropagateUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, 0, kShell, &m_ShellTree),
                  STATUS_SUCCESS);
        ULONG64 tree = 0;
        ASSERT_EQ(m_Uids->PropagateUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, kShell, kCurl, &tree),
                  STATUS_SUCCESS);
        ASSERT_EQ(tree, m_ShellTree);
        ASSERT_EQ(m_Uids->PropagateUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, 0, kOther, &m_OtherTree),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Uids->PropagateUid(FIELD_PROCESS_TREE_ID, EVENT_PROCESS_EXECUTED, 0, kFresh, &m_FreshTree),
                  STATUS_SUCCESS);
        const struct {
            ULONG Id;
            ULONG64 Tag;
        } patterns[] = {{4101, kDownloadTag}, {4102, kHiddenRunTag}, {4103, kChmodTag}};
        for (const auto &pattern : patterns) {
            TestEvent configured(EVENT_CONFIGURED_TAGS);
            configured.Set<USHORT>(FIELD_TAGS_ENTRY_ID, 1);
            configured.Set<ULONG>(FIELD_TAGS_ENTRY_VALUE, pattern.Id);
            SetTag(&configured, FIELD_TAGS, pattern.Tag);
            ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &configured, 7), STATUS_SUCCESS) << pattern.Id;
        }
        TagProcess(kShell, 4101, kDownloadTag);
        TagProcess(kOther, 4103, kChmodTag);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Receiver);
        ReleaseInterface(m_Uids);
    }

    SyntheticPR2Actor *Actor() { return static_cast<SyntheticPR2Actor *>(static_cast<EnhancerBase *>(m_Receiver)); }

    static void SetTag(TestEvent *event, USHORT fieldId, ULONG64 tag)
    {
        ITagCollection *tags = nullptr;
        ASSERT_EQ(CreateTagCollectionFromTags(nullptr, &tag, 1, &tags), STATUS_SUCCESS);
        event->SetTags(fieldId, tags);
        tags->Release();
    }

    // ConfigZero's way of tagging a process: its start recorded, its
    // behaviour event applied to the model (event disposition 6), and the
    // rollup, ProcessTagged, handed to the model as its route does.
    void TagProcess(ULONG64 upid, ULONG pattern, ULONG64 tag)
    {
        TestEvent start(EVENT_PROCESS_EXECUTED);
        start.Set<ULONG64>(FIELD_PROCESS_UPID, upid);
        start.Set<ULONG64>(FIELD_SOURCE_PROCESS_UPID, upid - 1);
        start.Set<ULONG64>(FIELD_SESSION_UPID, upid - 1);
        start.Set<ULONG64>(FIELD_RAW_PROCESS_ID, upid & 0xFFFF);
        start.SetText(FIELD_IMAGE_FILE_NAME, u"/bin/sh");
        start.SetText(FIELD_COMMAND_LINE, u"sh -c true");
        ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &start, 1), STATUS_SUCCESS);
        TestEvent behaviour(EVENT_BEHAVIOR_DETECTED);
        behaviour.Set<ULONG64>(FIELD_PROCESS_UPID, upid);
        behaviour.Set<ULONG>(FIELD_TAGS_ENTRY_VALUE, pattern);
        SetTag(&behaviour, FIELD_STATIC_INDICATOR_TAGS, tag);
        const size_t before = m_Bus.Thrown().size();
        ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, &behaviour, 6), STATUS_SUCCESS);
        ASSERT_EQ(m_Bus.Thrown().size(), before + 1);
        IEvent *tagged = m_Bus.Thrown().back();
        ASSERT_EQ(tagged->GetEventId(), EVENT_PROCESS_TAGGED);
        // Every model disposition of the route, in its order (the
        // process's record, then its tree's), before the actor and comms.
        const std::vector<RouteDispatch> model =
            DispatchesOf(m_Config.Sub(), EVENT_PROCESS_TAGGED, CLID_SmDispositionActor);
        ASSERT_FALSE(model.empty());
        for (const RouteDispatch &dispatch : model) {
            EXPECT_TRUE(dispatch.BeforeComms) << dispatch.Cookie;
            ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, tagged, static_cast<ULONG>(dispatch.Cookie)), STATUS_SUCCESS)
                << dispatch.Cookie;
        }
    }

    // The event as a real event of ConfigZero's manifest, so a field the
    // event type does not declare cannot be added; the caller releases it.
    IEvent *Build(ULONG eventId, const std::vector<std::pair<USHORT, ULONG64>> &fields)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(
            m_World.Program().Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
            STATUS_SUCCESS);
        EXPECT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        for (const auto &[field, value] : fields) {
            EXPECT_EQ(populate->SetFieldData(field, &value), STATUS_SUCCESS) << field;
        }
        // The actor sees events on their way, before any completion.
        return static_cast<IEvent *>(static_cast<PopulateEvent *>(populate));
    }

    // The actor's identity field on the event's route, which must hand the
    // event to it before the cloud link.
    USHORT IdentityField(ULONG eventId)
    {
        const std::vector<RouteDispatch> dispatches = DispatchesOf(m_Config.Sub(), eventId, CLID_SyntheticPR2Actor);
        EXPECT_EQ(dispatches.size(), 1u) << std::hex << eventId;
        if (dispatches.empty()) {
            return 0;
        }
        EXPECT_TRUE(dispatches[0].BeforeComms) << std::hex << eventId;
        return static_cast<USHORT>(dispatches[0].Cookie);
    }

    static constexpr ULONG64 kShell = 0x100001;
    static constexpr ULONG64 kCurl = 0x100002;
    static constexpr ULONG64 kOther = 0x200001;
    static constexpr ULONG64 kFresh = 0x300001;
    static constexpr ULONG64 kUnknown = 0x400001;

    qv::testing::CompiledConfiguration m_Config{ConfigZeroText()};
    SmWorld m_World;
    ManifestBus m_Bus{m_Config.Ok() ? m_Config.Manifest() : nullptr};
    IUidState *m_Uids = nullptr;
    IEventReceiver *m_Receiver = nullptr;
    ULONG64 m_ShellTree = 0;
    ULONG64 m_OtherTree = 0;
    ULONG64 m_FreshTree = 0;
};

TEST_F(ConfigZeroPr2Test, EventsOfATreeWithADownloadOrOfTheHiddenRunPatternLeaveWithClass2)
{
    constexpr ULONG64 kNone = 0;
    struct Case {
        const char *Label;
        ULONG EventId;
        std::vector<std::pair<USHORT, ULONG64>> Fields;
        UCHAR Class;
        ULONG64 Tree; // the tree id the event leaves with, 0 for none
    };
    const Case cases[] = {
        {"a connect in the tree with a download",
         EVENT_NETWORK_CONNECT_IP4,
         {{FIELD_CONTEXT_PROCESS_ID, kCurl}},
         2,
         m_ShellTree},
        {"a connect in a tree tagged by another pattern",
         EVENT_NETWORK_CONNECT_IP4,
         {{FIELD_CONTEXT_PROCESS_ID, kOther}},
         3,
         m_OtherTree},
        {"a connect in an untagged tree",
         EVENT_NETWORK_CONNECT_IP4,
         {{FIELD_CONTEXT_PROCESS_ID, kFresh}},
         3,
         m_FreshTree},
        {"a connect of a process without a tree",
         EVENT_NETWORK_CONNECT_IP4,
         {{FIELD_CONTEXT_PROCESS_ID, kUnknown}},
         3,
         kNone},
        {"a connect that carries its tree id is not looked up",
         EVENT_NETWORK_CONNECT_IP4,
         {{FIELD_CONTEXT_PROCESS_ID, kCurl}, {FIELD_PROCESS_TREE_ID, m_ShellTree}},
         3,
         m_ShellTree},
        {"a later behaviour event in the tree with a download",
         EVENT_BEHAVIOR_DETECTED,
         {{FIELD_PROCESS_UPID, kCurl}, {FIELD_TAGS_ENTRY_VALUE, 4103}},
         2,
         m_ShellTree},
        {"a start's behaviour event carries the start's tree id, so only its pattern counts",
         EVENT_BEHAVIOR_DETECTED,
         {{FIELD_PROCESS_UPID, kShell}, {FIELD_PROCESS_TREE_ID, m_ShellTree}, {FIELD_TAGS_ENTRY_VALUE, 4101}},
         3,
         m_ShellTree},
        {"a behaviour event of the hidden-run pattern elsewhere",
         EVENT_BEHAVIOR_DETECTED,
         {{FIELD_PROCESS_UPID, kOther}, {FIELD_TAGS_ENTRY_VALUE, 4102}},
         2,
         m_OtherTree},
        {"a behaviour event of another pattern elsewhere",
         EVENT_BEHAVIOR_DETECTED,
         {{FIELD_PROCESS_UPID, kOther}, {FIELD_TAGS_ENTRY_VALUE, 4103}},
         3,
         m_OtherTree},
        {"a behaviour event of a pattern without tags",
         EVENT_BEHAVIOR_DETECTED,
         {{FIELD_PROCESS_UPID, kFresh}, {FIELD_TAGS_ENTRY_VALUE, 4322}},
         3,
         m_FreshTree},
        {"a tagging by the hidden-run pattern",
         EVENT_PROCESS_TAGGED,
         {{FIELD_PROCESS_UPID, kOther}, {FIELD_PROCESS_TREE_ID, m_OtherTree}, {FIELD_TAGS_ENTRY_VALUE, 4102}},
         2,
         m_OtherTree},
        {"a tagging carries its tree id, so only its pattern counts",
         EVENT_PROCESS_TAGGED,
         {{FIELD_PROCESS_UPID, kShell}, {FIELD_PROCESS_TREE_ID, m_ShellTree}, {FIELD_TAGS_ENTRY_VALUE, 4101}},
         3,
         m_ShellTree},
        {"a child's inherited tagging (the tag filter's, no pattern of its own) stays 3",
         EVENT_PROCESS_TAGGED,
         {{FIELD_PROCESS_UPID, kCurl}, {FIELD_PROCESS_TREE_ID, m_ShellTree}},
         3,
         m_ShellTree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Label);
        IEvent *event = Build(c.EventId, c.Fields);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(Actor()->Enhance(&m_Bus, event, IdentityField(c.EventId)), STATUS_SUCCESS);
        const auto *written = static_cast<const UCHAR *>(event->GetFieldData(FIELD_TRANSMISSION_CLASS));
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(*written, c.Class);
        const void *tree = event->GetFieldData(FIELD_PROCESS_TREE_ID);
        ULONG64 value = 0;
        if (tree != nullptr) {
            memcpy(&value, tree, sizeof(value));
        }
        EXPECT_EQ(value, c.Tree);
        event->Release();
    }
}

TEST_F(ConfigZeroPr2Test, AnEndedTreeTakesItsTagsAlong)
{
    ITagSet *tags = nullptr;
    ASSERT_EQ(RetrieveTagSetByQuery(m_World.Model, 6, SM_PARAMETER{&m_ShellTree, sizeof(m_ShellTree)}, &tags),
              STATUS_SUCCESS);
    ReleaseInterface(tags);
    const std::vector<RouteDispatch> model =
        DispatchesOf(m_Config.Sub(), EVENT_PROCESS_TREE_ENDED, CLID_SmDispositionActor);
    ASSERT_EQ(model.size(), 1u);
    IEvent *ended = Build(EVENT_PROCESS_TREE_ENDED, {{FIELD_PROCESS_TREE_ID, m_ShellTree}});
    ASSERT_EQ(m_World.Actor()->Apply(&m_Bus, ended, static_cast<ULONG>(model[0].Cookie)), STATUS_SUCCESS);
    ended->Release();
    EXPECT_EQ(RetrieveTagSetByQuery(m_World.Model, 6, SM_PARAMETER{&m_ShellTree, sizeof(m_ShellTree)}, &tags),
              STATUS_NOT_FOUND);
    EXPECT_EQ(tags, nullptr);
}

} // namespace
