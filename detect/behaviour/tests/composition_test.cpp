// Behaviour compositions: the shared id lists and texts, the process
// composition's events and readers, and its telemetry commands.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detect/behaviour/behaviour_fields.h"
#include "detect/behaviour/composition_core.h"
#include "detect/behaviour/composition_telemetry.h"
#include "detect/behaviour/process_composition.h"
#include "detect/behaviour/tests/behaviour_test_support.h"

namespace {

using qv::testing::BehaviourFixture;
using qv::testing::CollectionValues;
using qv::testing::Narrow;
using qv::testing::TextOf;

// ---- Shared model ------------------------------------------------------------

TEST(CompositionCoreTest, IdListKeepsAscendingUniqueIdsWithCounts)
{
    CompositionEntry entry;
    std::vector<ULONG> results;
    for (ULONG id : {5u, 3u, 5u, 9u}) {
        ULONG result = 0;
        ASSERT_EQ(AddBehavior(&entry, BEHAVIOR_TYPE_PATTERN, id, &result), STATUS_SUCCESS);
        results.push_back(result);
    }
    EXPECT_EQ(results, (std::vector<ULONG>{2, 2, 1, 2}));
    const auto &nodes = entry.Patterns.Nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(nodes[0].Id == 3 && nodes[0].Count == 1 && nodes[1].Id == 5 && nodes[1].Count == 2 &&
                nodes[2].Id == 9 && nodes[2].Count == 1);
    IdListStrings strings;
    ASSERT_EQ(strings.Build(&entry), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(strings.Patterns), "3,5,9");
    // No template instances: no text, which readers see as empty.
    EXPECT_FALSE(strings.HasTemplateInstances);

    ULONG result = 0;
    EXPECT_EQ(AddBehavior(&entry, 2, 1, &result), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(AddBehavior(&entry, BEHAVIOR_TYPE_TEMPLATE_INSTANCE, 201021, &result), STATUS_SUCCESS);
    ASSERT_EQ(AddBehavior(&entry, BEHAVIOR_TYPE_TEMPLATE_INSTANCE, 201039, &result), STATUS_SUCCESS);
    IdListStrings wide;
    ASSERT_EQ(wide.Build(&entry), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(wide.TemplateInstances), "201021,201039");
}

TEST(CompositionCoreTest, TextFormHasItsBounds)
{
    // 4681 ids fit the text's allocation, 4682 do not; 9363 also pass the
    // length bound. Ids of more than six digits outgrow 7 characters each.
    struct Case {
        ULONG Count;
        ULONG FirstId;
        NTSTATUS Expected;
    };
    for (const Case c : {Case{4681, 1, STATUS_SUCCESS}, Case{4682, 1, STATUS_INSUFFICIENT_RESOURCES},
                         Case{9363, 1, STATUS_INSUFFICIENT_RESOURCES}, Case{10, 1000000000, STATUS_BUFFER_TOO_SMALL}}) {
        BehaviorIdList list;
        for (ULONG i = 0; i < c.Count; ++i) {
            ULONG result = 0;
            ASSERT_EQ(list.Add(c.FirstId + i, &result), STATUS_SUCCESS);
        }
        std::u16string text;
        EXPECT_EQ(BuildIdListText(list, true, &text), c.Expected) << c.Count;
    }
}

TEST(CompositionCoreTest, AddBehaviorsReportsWhatWasNew)
{
    CompositionCore core;
    ASSERT_EQ(core.Initialize(), STATUS_SUCCESS);
    const BehaviorItem items[] = {{7, BEHAVIOR_TYPE_PATTERN}, {70, BEHAVIOR_TYPE_TEMPLATE_INSTANCE}};
    ULONG kind = 9;
    IdListStrings none;
    EXPECT_EQ(core.AddBehaviors(1, items, 2, &none, false, &kind), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kind, BEHAVIOR_RESULT_NONE);

    ASSERT_EQ(core.CreateEntry(1), STATUS_SUCCESS);
    IdListStrings first;
    ASSERT_EQ(core.AddBehaviors(1, items, 2, &first, true, &kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, BEHAVIOR_RESULT_NEW);
    EXPECT_EQ(Narrow(first.Patterns), "7");
    EXPECT_EQ(Narrow(first.TemplateInstances), "70");

    // Only known ids with the only-when-new flag: success, kind 1, no texts.
    IdListStrings again;
    ASSERT_EQ(core.AddBehaviors(1, items, 2, &again, true, &kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, BEHAVIOR_RESULT_KNOWN);
    EXPECT_FALSE(again.HasPatterns || again.HasTemplateInstances);

    // A second creation keeps the entry's lists; removal forgets them.
    ASSERT_EQ(core.CreateEntry(1), STATUS_SUCCESS);
    IdListStrings kept;
    ASSERT_EQ(core.ReadStrings(1, &kept), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(kept.Patterns), "7");
    EXPECT_EQ(core.RemoveEntry(1), STATUS_SUCCESS);
    EXPECT_EQ(core.RemoveEntry(1), STATUS_NOT_FOUND);
}

TEST(CompositionCoreTest, ConcurrentAdditionsKeepEveryCount)
{
    // Eight threads add the same ids to the same entries (and read texts
    // meanwhile): every addition is counted once, lists stay sorted.
    CompositionCore core;
    ASSERT_EQ(core.Initialize(), STATUS_SUCCESS);
    auto *telemetry = new BehaviorTelemetry();
    ASSERT_TRUE(core.InstallTelemetryIfOff(telemetry));
    constexpr ULONG64 kKeys = 100;
    constexpr ULONG kIds = 20;
    constexpr int kThreads = 8;
    for (ULONG64 key = 0; key < kKeys; ++key) {
        ASSERT_EQ(core.CreateEntry(key), STATUS_SUCCESS);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&core, t] {
            for (ULONG64 key = 0; key < kKeys; ++key) {
                for (ULONG id = 0; id < kIds; ++id) {
                    const BehaviorItem item{(id * 7 + static_cast<ULONG>(t)) % kIds + 1, BEHAVIOR_TYPE_PATTERN};
                    ULONG kind = 0;
                    IdListStrings strings;
                    (void)core.AddBehaviors(key, &item, 1, &strings, t % 2 == 0, &kind);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (ULONG64 key = 0; key < kKeys; ++key) {
        (void)core.Read(key, [&](const CompositionEntry *entry) {
            EXPECT_NE(entry, nullptr);
            EXPECT_EQ(entry->Patterns.Nodes().size(), kIds);
            for (const BehaviorIdNode &node : entry->Patterns.Nodes()) {
                EXPECT_EQ(node.Count, static_cast<ULONG>(kThreads));
            }
            return STATUS_SUCCESS;
        });
    }
    const auto &counts = telemetry->Table(BEHAVIOR_TYPE_PATTERN);
    ASSERT_EQ(counts.size(), kIds);
    for (const auto &[id, c] : counts) {
        EXPECT_EQ(c.FirstTime, kKeys) << id;
        EXPECT_EQ(c.Repeat, kKeys * (kThreads - 1)) << id;
    }
}

TEST(CompositionCoreTest, TagMapKeepsTheFirstMapping)
{
    TagPatternMap map;
    ASSERT_EQ(map.Initialize(), STATUS_SUCCESS);
    bool inserted = false;
    ASSERT_EQ(map.Map(0x1800000000000011ull, 7, &inserted), STATUS_SUCCESS);
    EXPECT_TRUE(inserted);
    ASSERT_EQ(map.Map(0x1800000000000011ull, 8, &inserted), STATUS_SUCCESS);
    EXPECT_FALSE(inserted);
    ULONG pattern = 0;
    ASSERT_TRUE(map.Lookup(0x1800000000000011ull, &pattern));
    EXPECT_EQ(pattern, 7u);
    EXPECT_FALSE(map.Lookup(0x1800000000000012ull, &pattern));
}

// ---- Process composition -----------------------------------------------------

constexpr ULONG kBehavior = 0x6F9;
constexpr ULONG kTags = 0xA23;
constexpr ULONG kTagToPattern = 0xA24;
constexpr ULONG kCreate = 0xBFA;
constexpr ULONG kRemove = 0xBFB;
constexpr ULONG kRollup = 0xF96;
constexpr ULONG kCommand = 0xF82;

std::string ProcessSource()
{
    return std::string(R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x43B class 0x472 }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver composition 0x43B)") +
           qv::testing::kBehaviourFields + R"(
        event 0x6F9 Behavior { ProcessUpid optional ParentUpid optional GrandparentUpid optional PatternId optional
                               TemplateInstanceId optional }
        event 0xA23 ProcessTags { ProcessUpid optional ParentUpid optional BehaviorTags optional }
        event 0xA24 TagToPattern { BehaviorTags optional PatternId optional }
        event 0xBFA ProcessCreated { ProcessUpid }
        event 0xBFB ProcessRemoved { ProcessUpid }
        event 0xF96 RollupRequest { ProcessUpid ParentUpid optional GrandparentUpid optional }
        event 0xF82 CompositionCommand { CommandType optional }
        event 0x77 Unknown { ProcessUpid }
        event 0x328003E9 ProcessComposition {
            ProcessUpid PatternText TemplateText ParentPatterns ParentTemplates GrandPatterns GrandTemplates
            EventPatternId optional PatternIds optional TemplateIds optional NewPatternIds optional
            NewTemplateIds optional
        }
        event 0x30800F83 CompositionTelemetry {
            PatternsFirstTime optional PatternsRepeat optional TemplatesFirstTime optional TemplatesRepeat optional
        }
        route Behavior { node never { no { now composition } } }
    )";
}

class ProcessCompositionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        IProcessBehaviorComposition *view = nullptr;
        ASSERT_EQ(m_World.Program().Create(CLID_ProcessBehaviorComposition, IID_IProcessBehaviorComposition,
                                           reinterpret_cast<void **>(&view)),
                  STATUS_SUCCESS);
        m_Composition = dynamic_cast<ProcessBehaviorComposition *>(view);
        ASSERT_NE(m_Composition, nullptr);
        ASSERT_TRUE(m_Composition->IsInitialized());
    }
    void TearDown() override
    {
        m_World.Bus().ReleaseThrown();
        if (m_Composition != nullptr) {
            m_Composition->Release();
        }
    }
    template <typename... Fields>
    NTSTATUS Send(ULONG eventId, Fields... fields)
    {
        IEvent *event = m_World.Event(eventId, fields...);
        const NTSTATUS status = m_Composition->ProcessEvent(&m_World.Bus(), event);
        event->Release();
        return status;
    }
    NTSTATUS Behavior(ULONG64 process, ULONG pattern, ULONG64 parent = 0)
    {
        return Send(kBehavior, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent, BFIELD_PATTERN_ID,
                    &pattern);
    }
    void MapTag(ULONG64 tag, ULONG pattern)
    {
        ITagCollection *tags = m_World.Tags({tag});
        EXPECT_EQ(Send(kTagToPattern, BFIELD_BEHAVIOR_TAGS, &tags, BFIELD_PATTERN_ID, &pattern), STATUS_SUCCESS);
        tags->Release();
    }
    std::string Text(size_t index, USHORT fieldId) { return Narrow(TextOf(m_World.Thrown(index, fieldId))); }
    std::string Read(ULONG64 process, bool patterns)
    {
        UNICODE_STRING text{};
        EXPECT_EQ(patterns ? m_Composition->GetPatternIdListData(process, &text)
                           : m_Composition->GetTemplateInstanceIdListData(process, &text),
                  STATUS_SUCCESS);
        std::string result = Narrow(TextOf(&text));
        RtlFreeUnicodeString(&text);
        return result;
    }
    size_t Throws() { return m_World.Bus().Throws().size(); }

    BehaviourFixture m_World{ProcessSource(), {CLID_PopulateEvent, CLID_ProcessBehaviorComposition}};
    ProcessBehaviorComposition *m_Composition = nullptr;
};

TEST_F(ProcessCompositionTest, BehaviourEventsThrowTheRollupOnlyWhenNew)
{
    const ULONG64 process = 11;
    const ULONG64 parent = 10;
    ASSERT_EQ(Send(kCreate, BFIELD_TARGET_PROCESS, &parent), STATUS_SUCCESS);
    ASSERT_EQ(Send(kCreate, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    ASSERT_EQ(Behavior(parent, 40, 1), STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 1u);

    ASSERT_EQ(Behavior(process, 201021, parent), STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 2u);
    EXPECT_EQ(m_World.Bus().Throws()[1].Event->GetEventId(), EVENT_ID_PROCESS_COMPOSITION);
    EXPECT_EQ(Text(1, BFIELD_PATTERN_TEXT), "201021");
    EXPECT_EQ(Text(1, BFIELD_TEMPLATE_TEXT), "");
    EXPECT_EQ(Text(1, BFIELD_PARENT_PATTERN_TEXT), "40");
    EXPECT_EQ(Text(1, BFIELD_GRANDPARENT_PATTERN_TEXT), "");
    EXPECT_EQ(*static_cast<const ULONG *>(m_World.Thrown(1, BFIELD_EVENT_PATTERN_ID)), 201021u);

    // Known pattern: nothing; a new template instance with it: the rollup.
    ASSERT_EQ(Behavior(process, 201021, parent), STATUS_SUCCESS);
    EXPECT_EQ(Throws(), 2u);
    const ULONG pattern = 201021;
    const ULONG instance = 900;
    ASSERT_EQ(Send(kBehavior, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent, BFIELD_PATTERN_ID,
                   &pattern, BFIELD_TEMPLATE_INSTANCE_ID, &instance),
              STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 3u);
    EXPECT_EQ(Text(2, BFIELD_TEMPLATE_TEXT), "900");
    EXPECT_EQ(Read(process, true), "201021");
    EXPECT_EQ(Read(process, false), "900");

    // A process without an entry: nothing changes, nothing thrown, success.
    EXPECT_EQ(Behavior(99, 5, parent), STATUS_SUCCESS);
    EXPECT_EQ(Throws(), 3u);
    EXPECT_EQ(Read(99, true), "");

    // Removal forgets the lists; a second removal is no failure.
    ASSERT_EQ(Send(kRemove, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    EXPECT_EQ(Send(kRemove, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    EXPECT_EQ(Read(process, true), "");
}

TEST_F(ProcessCompositionTest, BadEventsAreRefused)
{
    const ULONG64 process = 11;
    ASSERT_EQ(Send(kCreate, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    const ULONG pattern = 5;
    const ULONG type = 5;
    struct Case {
        const char *Name;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"no target process", Send(kBehavior, BFIELD_PATTERN_ID, &pattern)},
        {"no pattern id", Send(kBehavior, BFIELD_TARGET_PROCESS, &process)},
        {"unknown event", Send(0x77, BFIELD_TARGET_PROCESS, &process)},
        {"tags without the collection", Send(kTags, BFIELD_TARGET_PROCESS, &process)},
        {"mapping without tags", Send(kTagToPattern, BFIELD_PATTERN_ID, &pattern)},
        {"command without its type", Send(kCommand)},
        {"command type 5", Send(kCommand, BFIELD_COMMAND_TYPE, &type)},
    };
    const NTSTATUS expected[] = {
        STATUS_FIELD_DATA_NOT_FOUND, STATUS_FIELD_DATA_NOT_FOUND, STATUS_EVENT_INDEX_OUT_OF_RANGE,
        STATUS_FIELD_DATA_NOT_FOUND, STATUS_FIELD_DATA_NOT_FOUND, STATUS_FIELD_DATA_NOT_FOUND,
        STATUS_BAD_FIELD_TYPE};
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].Status, expected[i]) << cases[i].Name;
    }
    EXPECT_EQ(Throws(), 0u);
    EXPECT_EQ(Read(process, true), "");
}

TEST_F(ProcessCompositionTest, TagsBecomePatternsAndOneCompositionEvent)
{
    const ULONG64 process = 21;
    const ULONG64 parent = 20;
    ASSERT_EQ(Send(kCreate, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    MapTag(0x1800000000000001ull, 7);
    MapTag(0x1800000000000002ull, 7);
    MapTag(0x1800000000000003ull, 9);
    MapTag(0x1800000000000003ull, 10); // the first mapping stays
    ITagCollection *tags =
        m_World.Tags({0x1800000000000001ull, 0x1800000000000002ull, 0x1800000000000003ull, 0x1800000000000099ull});
    ASSERT_EQ(Send(kTags, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent, BFIELD_BEHAVIOR_TAGS, &tags),
              STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 1u);
    EXPECT_EQ(Text(0, BFIELD_PATTERN_TEXT), "7,9");
    EXPECT_EQ(m_World.Thrown(0, BFIELD_EVENT_PATTERN_ID), nullptr);
    EXPECT_EQ(CollectionValues(m_World.Thrown(0, BFIELD_NEW_PATTERN_COLLECTION)), (std::vector<ULONG64>{7, 9}));
    EXPECT_EQ(CollectionValues(m_World.Thrown(0, BFIELD_PATTERN_COLLECTION)), (std::vector<ULONG64>{7, 9}));
    ASSERT_NE(m_World.Thrown(0, BFIELD_NEW_TEMPLATE_COLLECTION), nullptr);
    EXPECT_TRUE(CollectionValues(m_World.Thrown(0, BFIELD_NEW_TEMPLATE_COLLECTION)).empty());
    // The same tags again bring nothing new.
    ASSERT_EQ(Send(kTags, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent, BFIELD_BEHAVIOR_TAGS, &tags),
              STATUS_SUCCESS);
    EXPECT_EQ(Throws(), 1u);
    // A process without an entry ends the event at its first mapped tag.
    const ULONG64 stranger = 77;
    EXPECT_EQ(
        Send(kTags, BFIELD_TARGET_PROCESS, &stranger, BFIELD_PARENT_PROCESS, &parent, BFIELD_BEHAVIOR_TAGS, &tags),
        STATUS_SUCCESS);
    EXPECT_EQ(Throws(), 1u);
    tags->Release();
}

TEST_F(ProcessCompositionTest, RollupRequestNeedsTheParentField)
{
    const ULONG64 process = 31;
    const ULONG64 parent = 30;
    EXPECT_EQ(Send(kRollup, BFIELD_TARGET_PROCESS, &process), STATUS_FIELD_DATA_NOT_FOUND);
    EXPECT_EQ(Throws(), 0u);
    ASSERT_EQ(Send(kRollup, BFIELD_TARGET_PROCESS, &process, BFIELD_PARENT_PROCESS, &parent), STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 1u);
    EXPECT_EQ(Text(0, BFIELD_PATTERN_TEXT), "");
    EXPECT_EQ(Text(0, BFIELD_PARENT_PATTERN_TEXT), "");
    EXPECT_EQ(*static_cast<const ULONG *>(m_World.Thrown(0, BFIELD_EVENT_PATTERN_ID)), 0u);
}

TEST_F(ProcessCompositionTest, CollectionReaders)
{
    const ULONG64 process = 41;
    const ULONG64 parent = 40;
    ASSERT_EQ(Send(kCreate, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    for (ULONG pattern : {9u, 3u, 9u}) {
        ASSERT_EQ(Behavior(process, pattern, parent), STATUS_SUCCESS);
    }
    IContextCollection *collection = nullptr;
    ASSERT_EQ(m_Composition->GetPatternIdListContextCollectionData(&m_World.Bus(), process, &collection),
              STATUS_SUCCESS);
    EXPECT_EQ(CollectionValues(&collection), (std::vector<ULONG64>{3, 9}));
    // The output is replaced: the earlier collection is released.
    ASSERT_EQ(m_Composition->GetBehaviorContextCollectionData(&m_World.Bus(), process, &collection), STATUS_SUCCESS);
    EXPECT_EQ(collection->GetFormatId(), 0xC8u);
    EXPECT_EQ(CollectionValues(&collection, 0, true), (std::vector<ULONG64>{3, 9}));
    CC_ELEMENT nine{};
    ASSERT_EQ(collection->GetElement(0, 1, &nine), STATUS_SUCCESS);
    CC_ELEMENT count{};
    ASSERT_EQ(nine.Collection->GetElement(1, 0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count.Value, 2u);
    // A process without an entry: collections without elements.
    ASSERT_EQ(m_Composition->GetTemplateInstanceIdListContextCollectionData(&m_World.Bus(), 999, &collection),
              STATUS_SUCCESS);
    EXPECT_EQ(collection->GetFormatId(), 0x6Cu);
    EXPECT_TRUE(CollectionValues(&collection).empty());
    collection->Release();
}

TEST_F(ProcessCompositionTest, TelemetryCommands)
{
    const ULONG report = COMPOSITION_COMMAND_REPORT;
    const ULONG enable = COMPOSITION_COMMAND_ENABLE_TELEMETRY;
    const ULONG disable = COMPOSITION_COMMAND_DISABLE_TELEMETRY;
    EXPECT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &report), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &enable), STATUS_SUCCESS);
    ASSERT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &report), STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 1u);
    EXPECT_EQ(m_World.Bus().Throws()[0].Event->GetEventId(), EVENT_ID_COMPOSITION_TELEMETRY);
    EXPECT_EQ(m_World.Thrown(0, BFIELD_PATTERNS_FIRST_TIME), nullptr);

    // Pattern 7 new on two processes and again on one; the report resets.
    for (ULONG64 process : {1ull, 2ull}) {
        ASSERT_EQ(Send(kCreate, BFIELD_TARGET_PROCESS, &process), STATUS_SUCCESS);
    }
    for (ULONG64 process : {1ull, 2ull, 1ull}) {
        ASSERT_EQ(Behavior(process, 7), STATUS_SUCCESS);
    }
    m_World.Bus().ReleaseThrown();
    ASSERT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &report), STATUS_SUCCESS);
    ASSERT_EQ(Throws(), 1u);
    const void *first = m_World.Thrown(0, BFIELD_PATTERNS_FIRST_TIME);
    const void *repeat = m_World.Thrown(0, BFIELD_PATTERNS_REPEAT);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(m_World.Thrown(0, BFIELD_TEMPLATES_FIRST_TIME), nullptr);
    IContextCollection *firstList = *static_cast<IContextCollection *const *>(first);
    CC_ELEMENT pair{};
    ASSERT_EQ(firstList->GetElement(0, 0, &pair), STATUS_SUCCESS);
    CC_ELEMENT id{};
    CC_ELEMENT count{};
    ASSERT_EQ(pair.Collection->GetElement(0, 0, &id), STATUS_SUCCESS);
    ASSERT_EQ(pair.Collection->GetElement(1, 0, &count), STATUS_SUCCESS);
    EXPECT_EQ(id.Value, 7u);
    EXPECT_EQ(count.Value, 2u);
    IContextCollection *repeatList = *static_cast<IContextCollection *const *>(repeat);
    ASSERT_EQ(repeatList->GetElement(0, 0, &pair), STATUS_SUCCESS);
    ASSERT_EQ(pair.Collection->GetElement(1, 0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count.Value, 1u);
    m_World.Bus().ReleaseThrown();
    ASSERT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &report), STATUS_SUCCESS);
    EXPECT_EQ(m_World.Thrown(0, BFIELD_PATTERNS_FIRST_TIME), nullptr);

    ASSERT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &disable), STATUS_SUCCESS);
    EXPECT_EQ(Send(kCommand, BFIELD_COMMAND_TYPE, &report), STATUS_UNSUCCESSFUL);
}

TEST(BehaviorTelemetryTest, CountsFirstTimeAndRepeatAdditions)
{
    // Pattern 7 new on two processes and again on one: counts 2 and 1.
    CompositionCore core;
    ASSERT_EQ(core.Initialize(), STATUS_SUCCESS);
    auto *telemetry = new BehaviorTelemetry();
    ASSERT_TRUE(core.InstallTelemetryIfOff(telemetry));
    const BehaviorItem item{7, BEHAVIOR_TYPE_PATTERN};
    for (ULONG64 key : {1ull, 2ull, 1ull}) {
        ASSERT_EQ(core.CreateEntry(key), STATUS_SUCCESS);
        ULONG kind = 0;
        ASSERT_EQ(core.AddBehaviors(key, &item, 1, nullptr, true, &kind), STATUS_SUCCESS);
    }
    const auto &counts = telemetry->Table(BEHAVIOR_TYPE_PATTERN).at(7);
    EXPECT_EQ(counts.FirstTime, 2u);
    EXPECT_EQ(counts.Repeat, 1u);
    EXPECT_EQ(telemetry->Update(1, 2, BEHAVIOR_INSERT_NEW), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(telemetry->Update(1, BEHAVIOR_TYPE_PATTERN, 4), STATUS_INVALID_PARAMETER);

    // 600 ids give a list of the 500 smallest; zero counts stay out.
    BehaviorTelemetry many;
    for (ULONG id = 600; id >= 1; --id) {
        ASSERT_EQ(many.Update(id, BEHAVIOR_TYPE_PATTERN, BEHAVIOR_INSERT_NEW), STATUS_SUCCESS);
    }
    const auto list = BehaviorCountList(many.Table(BEHAVIOR_TYPE_PATTERN), true, BEHAVIOR_REPORT_LIMIT);
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front().Id, 1u);
    EXPECT_EQ(list.back().Id, 500u);
    EXPECT_TRUE(BehaviorCountList(many.Table(BEHAVIOR_TYPE_PATTERN), false, BEHAVIOR_REPORT_LIMIT).empty());
}

TEST(BehaviorPerfCountersTest, BuiltinTableAndUncountedIds)
{
    const auto ids = BuiltinPatternIds();
    ASSERT_EQ(ids.size(), BEHAVIOR_PATTERN_TABLE_SIZE);
    EXPECT_EQ(ids[16], 17u);
    EXPECT_EQ(ids[17], 19u);
    EXPECT_EQ(ids[19], 23u);
    EXPECT_EQ(ids[ids.size() - 2], 201039u);
    EXPECT_EQ(ids.back(), 500001u);
    EXPECT_EQ(PatternColumn(1), 0);
    EXPECT_EQ(PatternColumn(500001), static_cast<LONG>(BEHAVIOR_PATTERN_TABLE_SIZE - 1));
    EXPECT_EQ(PatternColumn(18), -1);
    BehaviorPerfCounters counters;
    EXPECT_EQ(counters.Update(18, BEHAVIOR_TYPE_PATTERN, BEHAVIOR_INSERT_NEW), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(counters.Update(1, 2, BEHAVIOR_INSERT_NEW), STATUS_INVALID_PARAMETER);
}

} // namespace
