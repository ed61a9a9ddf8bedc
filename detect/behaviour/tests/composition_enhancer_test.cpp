// The session and container compositions and the two composition enhancers.

#include <vector>

#include <gtest/gtest.h>

#include "core/class_table.h"
#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/composition_enhancers.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/session_composition.h"
#include "detect/behaviour/tests/behaviour_test_support.h"

namespace {

using qv::testing::BehaviourFixture;
using qv::testing::CollectionValues;
using qv::testing::Narrow;
using qv::testing::TextOf;

constexpr ULONG kBehavior = 0x6F9;
constexpr ULONG kTags = 0xA23;
constexpr ULONG kTagToPattern = 0xA24;
constexpr ULONG kSessionCreate = 0x6F8;
constexpr ULONG kContainerCreate = 0x522;
constexpr ULONG kContainerRemove = 0x523;
constexpr ULONG kProcessCreate = 0xBFA;
constexpr ULONG kEnhanced = 0x500;

std::string Source()
{
    return std::string(R"(module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3F9 class 0x43B class 0x452 class 0x48E class 0x472
        }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver composition 0x43B
        field 1    EventTime           type 1      wire 0
        field 4000 SomeCollection      type 0x400  wire 2
    )") + qv::testing::kBehaviourFields +
           R"(
        event 0x6F9 Behavior { EventTime optional ProcessUpid optional SessionUpid optional PatternId optional
                               TemplateInstanceId optional ContainerId optional ParentUpid optional }
        event 0xA23 ProcessTags { EventTime optional ProcessUpid optional SessionUpid optional
                                  BehaviorTags optional ParentUpid optional }
        event 0xA24 TagToPattern { BehaviorTags optional PatternId optional }
        event 0x6F8 SessionCreated { SessionUpid }
        event 0x6FA SessionRemoved { SessionUpid }
        event 0xBFA ProcessCreated { ProcessUpid }
        event 0x522 ContainerCreated { ContainerId optional }
        event 0x523 ContainerRemoved { ContainerId optional }
        event 0x308005ED SessionHelper {
            ContextProcessId SessionUpid PatternText TemplateText EventPatternId NewFlag
        }
        event 0x30800A8F ContainerComposition { ContainerId ContextProcessId PatternText TemplateText }
        event 0x328003E9 ProcessComposition {
            ProcessUpid PatternText TemplateText ParentPatterns ParentTemplates GrandPatterns GrandTemplates
            EventPatternId optional
        }
        event 0x500 Enhanced {
            ProcessUpid optional ParentUpid optional SessionUpid optional PatternText optional
            ParentPatterns optional TemplateText optional SomeCollection optional Microbehaviors optional
            ParentPatternIds optional PatternIds optional
        }
        route Behavior { node never { no { now composition } } }
    )";
}

class CompositionWorld : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Ok()) << m_World.Error(); }
    void TearDown() override { m_World.Bus().ReleaseThrown(); }
    template <typename Target, typename... Fields>
    NTSTATUS Send(Target *target, ULONG eventId, Fields... fields)
    {
        IEvent *event = m_World.Event(eventId, fields...);
        const NTSTATUS status = target->ProcessEvent(&m_World.Bus(), event);
        event->Release();
        return status;
    }
    size_t Throws() { return m_World.Bus().Throws().size(); }
    std::string Text(size_t index, USHORT fieldId) { return Narrow(TextOf(m_World.Thrown(index, fieldId))); }

    BehaviourFixture m_World{Source(),
                             {CLID_PopulateEvent, CLID_ProcessBehaviorComposition, CLID_SessionBehaviorComposition,
                              CLID_ContainerBehaviorComposition, CLID_ProcessBehaviorCompositionEnhancer,
                              CLID_SessionBehaviorCompositionEnhancer}};
};

template <typename T>
T *Create(qv::testing::ProgramContext &program, ULONG classId)
{
    IObject *object = nullptr;
    EXPECT_EQ(program.Create(classId, IID_IObject, reinterpret_cast<void **>(&object)), STATUS_SUCCESS);
    return dynamic_cast<T *>(object);
}

// ---- Session composition -----------------------------------------------------

TEST_F(CompositionWorld, SessionHelperEventFollowsEveryBehaviour)
{
    auto *session = Create<SessionBehaviorComposition>(m_World.Program(), CLID_SessionBehaviorComposition);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->IsInitialized());
    const ULONG64 sid = 50;
    const ULONG64 process = 51;
    const ULONG pattern = 7;
    ASSERT_EQ(Send(session, kSessionCreate, BFIELD_SESSION_PROCESS, &sid), STATUS_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Send(session, kBehavior, BFIELD_SESSION_PROCESS, &sid, BFIELD_TARGET_PROCESS, &process,
                       BFIELD_PATTERN_ID, &pattern),
                  STATUS_SUCCESS);
    }
    ASSERT_EQ(Throws(), 2u);
    EXPECT_EQ(*static_cast<const UCHAR *>(m_World.Thrown(0, BFIELD_NEW_FLAG)), 1u);
    EXPECT_EQ(*static_cast<const UCHAR *>(m_World.Thrown(1, BFIELD_NEW_FLAG)), 0u);
    EXPECT_EQ(*static_cast<const ULONG *>(m_World.Thrown(1, BFIELD_EVENT_PATTERN_ID)), 7u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(m_World.Thrown(1, BFIELD_CONTEXT_PROCESS)), 51u);
    EXPECT_EQ(Text(1, BFIELD_PATTERN_TEXT), "7");

    // A session without an entry: 0xC000000D and nothing thrown.
    const ULONG64 other = 60;
    EXPECT_EQ(Send(session, kBehavior, BFIELD_SESSION_PROCESS, &other, BFIELD_TARGET_PROCESS, &process,
                   BFIELD_PATTERN_ID, &pattern),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Throws(), 2u);

    UNICODE_STRING patterns{};
    UNICODE_STRING templates{};
    ASSERT_EQ(session->GetSessionPatternListStrings(sid, &patterns, &templates), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(TextOf(&patterns)), "7");
    EXPECT_EQ(Narrow(TextOf(&templates)), "");
    RtlFreeUnicodeString(&patterns);
    RtlFreeUnicodeString(&templates);
    session->Release();
}

TEST_F(CompositionWorld, SessionTagEventsNeedTheirFields)
{
    auto *session = Create<SessionBehaviorComposition>(m_World.Program(), CLID_SessionBehaviorComposition);
    ASSERT_NE(session, nullptr);
    const ULONG64 sid = 70;
    const ULONG64 process = 71;
    const ULONG64 time = 1;
    ASSERT_EQ(Send(session, kSessionCreate, BFIELD_SESSION_PROCESS, &sid), STATUS_SUCCESS);
    ITagCollection *unmapped = m_World.Tags({0x1800000000000042ull});
    EXPECT_EQ(Send(session, kTags, BFIELD_SESSION_PROCESS, &sid, BFIELD_TARGET_PROCESS, &process, BFIELD_BEHAVIOR_TAGS,
                   &unmapped),
              STATUS_PB_MALFORMED);
    EXPECT_EQ(Send(session, kTags, static_cast<USHORT>(1), &time, BFIELD_SESSION_PROCESS, &sid, BFIELD_TARGET_PROCESS,
                   &process, BFIELD_BEHAVIOR_TAGS, &unmapped),
              STATUS_SUCCESS);
    EXPECT_EQ(Throws(), 0u);
    const ULONG pattern = 9;
    ASSERT_EQ(Send(session, kTagToPattern, BFIELD_BEHAVIOR_TAGS, &unmapped, BFIELD_PATTERN_ID, &pattern),
              STATUS_SUCCESS);
    EXPECT_EQ(Send(session, kTags, static_cast<USHORT>(1), &time, BFIELD_SESSION_PROCESS, &sid, BFIELD_TARGET_PROCESS,
                   &process, BFIELD_BEHAVIOR_TAGS, &unmapped),
              STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 1u);
    EXPECT_EQ(Text(0, BFIELD_PATTERN_TEXT), "9");
    EXPECT_EQ(*static_cast<const ULONG *>(m_World.Thrown(0, BFIELD_EVENT_PATTERN_ID)), 0u);
    unmapped->Release();
    session->Release();
}

TEST(SessionCompositionTest, ReadersBeforeInitialisationFail)
{
    IObject *object = nullptr;
    ASSERT_EQ((CreatePlain<SessionBehaviorComposition>(nullptr, &object)), STATUS_SUCCESS);
    auto *session = dynamic_cast<SessionBehaviorComposition *>(object);
    UNICODE_STRING patterns{};
    UNICODE_STRING templates{};
    EXPECT_EQ(session->GetSessionPatternListStrings(1, &patterns, &templates), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(patterns.Buffer, nullptr);
    object->Release();
}

// ---- Container composition -----------------------------------------------------

TEST_F(CompositionWorld, ContainersAreKeyedByTheirIdsFirstEightBytes)
{
    auto *containers = Create<ContainerBehaviorComposition>(m_World.Program(), CLID_ContainerBehaviorComposition);
    ASSERT_NE(containers, nullptr);
    UCHAR idA[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9};
    UCHAR idB[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    UCHAR shortId[7] = {1, 2, 3, 4, 5, 6, 7};
    const SIZED_BUFFER a{sizeof(idA), idA};
    const SIZED_BUFFER b{sizeof(idB), idB};
    const SIZED_BUFFER s{sizeof(shortId), shortId};
    const ULONG pattern = 12;
    const ULONG64 process = 81;
    ASSERT_EQ(Send(containers, kContainerCreate, BFIELD_CONTAINER_ID, &a), STATUS_SUCCESS);
    ASSERT_EQ(Send(containers, kBehavior, BFIELD_CONTAINER_ID, &a, BFIELD_TARGET_PROCESS, &process, BFIELD_PATTERN_ID,
                   &pattern),
              STATUS_SUCCESS);
    // The other id shares the entry; a known pattern still throws.
    ASSERT_EQ(Send(containers, kBehavior, BFIELD_CONTAINER_ID, &b, BFIELD_TARGET_PROCESS, &process, BFIELD_PATTERN_ID,
                   &pattern),
              STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 2u);
    EXPECT_EQ(Text(1, BFIELD_PATTERN_TEXT), "12");
    EXPECT_EQ(static_cast<const SIZED_BUFFER *>(m_World.Thrown(1, BFIELD_CONTAINER_ID))->Size, 12u);
    EXPECT_EQ(*static_cast<const ULONG64 *>(m_World.Thrown(1, BFIELD_CONTEXT_PROCESS)), 81u);

    // Ignored: no container id, a short one. Refused: no pattern id, removing
    // what has no entry.
    EXPECT_EQ(Send(containers, kBehavior, BFIELD_PATTERN_ID, &pattern), STATUS_SUCCESS);
    EXPECT_EQ(Send(containers, kBehavior, BFIELD_CONTAINER_ID, &s, BFIELD_PATTERN_ID, &pattern), STATUS_SUCCESS);
    EXPECT_EQ(Send(containers, kBehavior, BFIELD_CONTAINER_ID, &a), STATUS_FIELD_DATA_NOT_FOUND);
    ASSERT_EQ(Send(containers, kContainerRemove, BFIELD_CONTAINER_ID, &b), STATUS_SUCCESS);
    EXPECT_EQ(Send(containers, kContainerRemove, BFIELD_CONTAINER_ID, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Throws(), 2u);
    containers->Release();
}

// ---- Enhancers -----------------------------------------------------------------

TEST(CompositionEnhancerConfigTest, RecordsAreChecked)
{
    const PROCESS_ENHANCER_PAIR pairs[2] = {{6, 0x51F}, {10, 0x926}};
    PROCESS_ENHANCER_CONFIG record{3, 2, pairs};
    PROCESS_ENHANCER_CONFIG out{};
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out), STATUS_SUCCESS);
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 13, &out), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 15, &out), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(ParseProcessEnhancerConfig(nullptr, 14, &out), STATUS_BAD_CONFIGURATION);
    record.Version = 2;
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out), STATUS_VERSION_MISMATCH);
    record = {3, 6, pairs};
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out), STATUS_VERSION_MISMATCH);
    record = {3, 0, nullptr};
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out), STATUS_SUCCESS);
    record = {3, 2, nullptr};
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out), STATUS_BAD_CONFIGURATION);
    // From outside, the pairs must lie in the blob.
    record = {3, 2, pairs};
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out, reinterpret_cast<const UCHAR *>(pairs), 7),
              STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(ParseProcessEnhancerConfig(&record, 14, &out, reinterpret_cast<const UCHAR *>(pairs), 8), STATUS_SUCCESS);

    SESSION_ENHANCER_CONFIG session{1, 0x579, 0x51F};
    SESSION_ENHANCER_CONFIG sessionOut{};
    EXPECT_EQ(ParseSessionEnhancerConfig(&session, 6, &sessionOut), STATUS_SUCCESS);
    UCHAR eight[8] = {1, 0, 0x79, 0x05, 0x1F, 0x05, 0, 0};
    EXPECT_EQ(ParseSessionEnhancerConfig(eight, 8, &sessionOut), STATUS_BAD_CONFIGURATION);
    session.Version = 2;
    EXPECT_EQ(ParseSessionEnhancerConfig(&session, 6, &sessionOut), STATUS_VERSION_MISMATCH);
}

TEST_F(CompositionWorld, ProcessEnhancerWritesTextsOfEachPair)
{
    auto *composition = Create<ProcessBehaviorComposition>(m_World.Program(), CLID_ProcessBehaviorComposition);
    ASSERT_NE(composition, nullptr);
    const ULONG64 process = 91;
    const ULONG64 parent = 90;
    const ULONG pattern = 201021;
    const ULONG instance = 3;
    ASSERT_EQ(Send(composition, kProcessCreate, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    ASSERT_EQ(Send(composition, kBehavior, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent,
                   BFIELD_PATTERN_ID, &pattern, BFIELD_TEMPLATE_INSTANCE_ID, &instance),
              STATUS_SUCCESS);

    IObject *object = nullptr;
    ASSERT_EQ(m_World.Program().Create(CLID_ProcessBehaviorCompositionEnhancer, IID_IObject,
                                       reinterpret_cast<void **>(&object)),
              STATUS_SUCCESS);
    auto *enhancer = dynamic_cast<ProcessBehaviorCompositionEnhancer *>(object);
    ASSERT_NE(enhancer, nullptr);
    // Process text, template text, the parent's (no entry: empty), a missing
    // input and an unrouted collection output.
    const PROCESS_ENHANCER_PAIR pairs[5] = {{6, 0x51F}, {6, 0x8D5}, {10, 0x926}, {0x27D, 0x927}, {6, 4000}};
    const PROCESS_ENHANCER_CONFIG record{3, 5, pairs};
    ASSERT_EQ(enhancer->SetConfiguration(&record, sizeof(record)), STATUS_SUCCESS);

    IEvent *event = m_World.Event(kEnhanced, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent);
    EXPECT_EQ(enhancer->Enhance(&m_World.Bus(), event), 4u);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(BFIELD_PATTERN_TEXT))), "201021");
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(BFIELD_TEMPLATE_TEXT))), "3");
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(BFIELD_PARENT_PATTERN_TEXT))), "");
    event->Release();

    // Collection outputs: microbehaviours, the parent's pattern ids, the
    // process's pattern ids.
    const PROCESS_ENHANCER_PAIR collections[3] = {{6, 0x11B2}, {10, 0x1354}, {6, 0x139E}};
    const PROCESS_ENHANCER_CONFIG collectionRecord{3, 3, collections};
    ASSERT_EQ(enhancer->SetConfiguration(&collectionRecord, sizeof(collectionRecord)), STATUS_SUCCESS);
    IEvent *withCollections = m_World.Event(kEnhanced, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent);
    EXPECT_EQ(enhancer->Enhance(&m_World.Bus(), withCollections), 3u);
    EXPECT_EQ(CollectionValues(withCollections->GetFieldData(0x11B2), 0, true), (std::vector<ULONG64>{201021}));
    EXPECT_EQ(CollectionValues(withCollections->GetFieldData(0x11B2), 1, true), (std::vector<ULONG64>{3}));
    EXPECT_TRUE(CollectionValues(withCollections->GetFieldData(0x1354)).empty());
    EXPECT_EQ(CollectionValues(withCollections->GetFieldData(0x139E)), (std::vector<ULONG64>{201021}));
    withCollections->Release();

    // An output the event has already keeps its value.
    const UNICODE_STRING mine{4, 4, const_cast<PWSTR>(u"mi")};
    IEvent *preset = m_World.Event(kEnhanced, BFIELD_TARGET_PROCESS, &process, BFIELD_PATTERN_TEXT, &mine);
    (void)enhancer->Enhance(&m_World.Bus(), preset);
    EXPECT_EQ(Narrow(TextOf(preset->GetFieldData(BFIELD_PATTERN_TEXT))), "mi");
    preset->Release();
    object->Release();
    composition->Release();
}

TEST_F(CompositionWorld, SessionEnhancerWritesTheSessionPatterns)
{
    auto *session = Create<SessionBehaviorComposition>(m_World.Program(), CLID_SessionBehaviorComposition);
    ASSERT_NE(session, nullptr);
    const ULONG64 sid = 95;
    const ULONG64 process = 96;
    const ULONG pattern = 44;
    ASSERT_EQ(Send(session, kSessionCreate, BFIELD_SESSION_PROCESS, &sid), STATUS_SUCCESS);
    ASSERT_EQ(Send(session, kBehavior, BFIELD_SESSION_PROCESS, &sid, BFIELD_TARGET_PROCESS, &process, BFIELD_PATTERN_ID,
                   &pattern),
              STATUS_SUCCESS);
    IObject *object = nullptr;
    ASSERT_EQ(m_World.Program().Create(CLID_SessionBehaviorCompositionEnhancer, IID_IObject,
                                       reinterpret_cast<void **>(&object)),
              STATUS_SUCCESS);
    auto *enhancer = dynamic_cast<SessionBehaviorCompositionEnhancer *>(object);
    ASSERT_NE(enhancer, nullptr);
    const SESSION_ENHANCER_CONFIG record{1, BFIELD_SESSION_PROCESS, BFIELD_PATTERN_TEXT};
    ASSERT_EQ(enhancer->SetConfiguration(&record, sizeof(record)), STATUS_SUCCESS);
    IEvent *event = m_World.Event(kEnhanced, BFIELD_SESSION_PROCESS, &sid);
    EXPECT_TRUE(enhancer->Enhance(&m_World.Bus(), event));
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(BFIELD_PATTERN_TEXT))), "44");
    event->Release();
    // The events' fields are set once: a present output keeps its value.
    const UNICODE_STRING old{6, 6, const_cast<PWSTR>(u"old")};
    IEvent *preset = m_World.Event(kEnhanced, BFIELD_SESSION_PROCESS, &sid, BFIELD_PATTERN_TEXT, &old);
    EXPECT_FALSE(enhancer->Enhance(&m_World.Bus(), preset));
    EXPECT_EQ(Narrow(TextOf(preset->GetFieldData(BFIELD_PATTERN_TEXT))), "old");
    preset->Release();
    object->Release();
    session->Release();
}

} // namespace
