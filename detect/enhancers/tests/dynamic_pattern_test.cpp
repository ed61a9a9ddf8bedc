// The dynamic pattern actor over channel-21 files written here, on a bus
// that the test makes the active one.

#include <gtest/gtest.h>

#include <vector>

#include "core/component_manager.h"
#include "core/tag_collection.h"
#include "core/testing/manifest_bus.h"
#include "detect/enhancers/dynamic_pattern_actor.h"
#include "detect/enhancers/tests/enhancer_test_support.h"
#include "sim/content/enhancer_content.h"

namespace {

using qv::content::DynamicPatternEntrySpec;
using qv::content::WriteDynamicPatternChannelFile;

IEventBus *g_ActiveBus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    if (g_ActiveBus == nullptr) {
        *object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    g_ActiveBus->AddRef();
    *object = g_ActiveBus;
    return STATUS_SUCCESS;
}

class DynamicPatternTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        g_ActiveBus = &m_World.Bus();
        SetActiveEventBusRoutine(ActiveBus);
        m_Actor = new (QvPoolMarker{}, 0) DynamicPatternActor(m_World.Program().Context());
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        g_ActiveBus = nullptr;
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
    }
    // (pattern id, tags) of the events one delivery throws; the actor's
    // verdict on the file is the expected one.
    std::vector<std::pair<ULONG, std::vector<ULONG64>>> Deliver(const std::vector<uint8_t> &file,
                                                                ULONG channel = DYNAMIC_PATTERN_CHANNEL,
                                                                NTSTATUS verdict = STATUS_SUCCESS)
    {
        m_World.Bus().ReleaseThrown();
        EXPECT_EQ(m_Actor->OnChannelFile(&m_World.Bus(), channel, file.data(), file.size()), verdict);
        std::vector<std::pair<ULONG, std::vector<ULONG64>>> out;
        for (const auto &thrown : m_World.Bus().Throws()) {
            EXPECT_EQ(thrown.Event->GetEventId(), DYNAMIC_PATTERN_EVENT);
            EXPECT_EQ(*static_cast<const ULONG *>(thrown.Event->GetFieldData(DYNAMIC_PATTERN_FIELD_FLAG)), 1u);
            ITagCollection *tags =
                *static_cast<ITagCollection *const *>(thrown.Event->GetFieldData(DYNAMIC_PATTERN_FIELD_TAGS));
            ULONG count = 0;
            EXPECT_EQ(tags->GetTagCount(&count), STATUS_SUCCESS);
            std::vector<ULONG64> values(count);
            EXPECT_EQ(tags->GetTags(values.data(), count, &count), STATUS_SUCCESS);
            out.emplace_back(*static_cast<const ULONG *>(thrown.Event->GetFieldData(DYNAMIC_PATTERN_FIELD_PATTERN)),
                             values);
        }
        return out;
    }

    qv::testing::EnhancerWorld m_World{R"(module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3F9 class 0x472 class 0x40D
        }
        field 74  PatternId  type 3      wire 0
        field 337 Tags       type 0x8817 wire 1
        field 497 PatternSet type 3      wire 0
        event 0x3080023D DynamicPattern { PatternSet PatternId Tags }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route DynamicPattern { node never { no { now none } } }
    )",
                                       {CLID_TagSet}};
    DynamicPatternActor *m_Actor = nullptr;
    qv::testing::RecordingErrorManager m_Errors;
};

TEST_F(DynamicPatternTest, OneEventPerEntry)
{
    const ULONG64 a = (3ull << 32) | 1;
    const ULONG64 b = (3ull << 32) | 2;
    using Thrown = std::vector<std::pair<ULONG, std::vector<ULONG64>>>;
    EXPECT_EQ(Deliver(WriteDynamicPatternChannelFile({{7, {{3, 8, b}, {3, 8, a}}}, {9, {}}})),
              (Thrown{{7, {a, b}}, {9, {}}}));
    EXPECT_TRUE(Deliver(WriteDynamicPatternChannelFile({})).empty());
    EXPECT_TRUE(m_Errors.Reports().empty());
    // Another channel, or a bus that is not the active one: nothing.
    EXPECT_TRUE(Deliver(WriteDynamicPatternChannelFile({{7, {}}}), 22, STATUS_INVALID_PARAMETER).empty());
    g_ActiveBus = nullptr;
    EXPECT_TRUE(Deliver(WriteDynamicPatternChannelFile({{7, {}}})).empty());
}

TEST_F(DynamicPatternTest, BadFilesEndAfterTheirGoodEntries)
{
    using Thrown = std::vector<std::pair<ULONG, std::vector<ULONG64>>>;
    // A tag of type 2 ends the file at its entry.
    EXPECT_EQ(Deliver(WriteDynamicPatternChannelFile({{1, {}}, {2, {{3, 8, 5}, {2, 8, 6}}}, {3, {}}}),
                      DYNAMIC_PATTERN_CHANNEL, STATUS_BAD_CONFIGURATION),
              (Thrown{{1, {}}}));
    // 27 bytes: reported with location 201.
    const std::vector<uint8_t> good = WriteDynamicPatternChannelFile({{1, {}}});
    EXPECT_TRUE(Deliver(std::vector<uint8_t>(good.begin(), good.begin() + 27), DYNAMIC_PATTERN_CHANNEL,
                        STATUS_CHANNEL_FILE_SIZE)
                    .empty());
    ASSERT_EQ(m_Errors.Reports().size(), 1u);
    EXPECT_EQ(m_Errors.Reports()[0].Line, 201u);
    // An entry count past the end of the file: the first entry's event,
    // then a range report with reason 3.
    std::vector<uint8_t> past = WriteDynamicPatternChannelFile({{4, {}}});
    past[28] = 200;
    EXPECT_EQ(Deliver(past, DYNAMIC_PATTERN_CHANNEL, STATUS_CHANNEL_FILE_INVALID), (Thrown{{4, {}}}));
    ASSERT_EQ(m_Errors.Reports().size(), 2u);
    EXPECT_EQ(m_Errors.Reports()[1].Parameters[2], 3u);
}

} // namespace
