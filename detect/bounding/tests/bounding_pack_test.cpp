// The content pack's bounding file (sim/content/pack/bounding-51.json) in a
// manager, asked as the event-origin enhancer asks: starts of the bounded
// image are limited per window, equal command lines count once, the start
// that reaches the limit carries it; starts of any other image are not
// bounded. Fields as ConfigZero types them (strings 0x2006).

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "detect/bounding/tests/bounding_test_support.h"
#include "runtime/text/strings.h"

namespace {

using namespace qv::testing;
using namespace qv::content;

constexpr ULONG kProcessExecuted = 0x3A000001;
constexpr USHORT kImageFileName = 13;
constexpr USHORT kCommandLine = 14;
constexpr char16_t kBounded[] = u"/var/tmp/sarnel-bounded/true";
constexpr ULONG64 kLimit = 20;
constexpr ULONG64 kWindowMs = 60000;

class BoundingPackTest : public ::testing::Test {
protected:
    BoundingPackTest() : m_Queue(FALSE, 2) {}
    void SetUp() override
    {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, u"bmpack");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
        SetBoundingWorkQueueOverride(&m_Queue);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Program.Bus().Types = {{kImageFileName, 0x2006}, {kCommandLine, 0x2006}};
        std::ifstream in(QV_BOUNDING_PACK_SOURCE);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        BmConfigSpec config;
        std::string error;
        ASSERT_TRUE(ParseBoundingJson(text, &config, &error)) << QV_BOUNDING_PACK_SOURCE << ": " << error;
        m_Manager = std::make_unique<ManagerUnderTest>(m_Program);
        ASSERT_EQ(m_Manager->Status(), STATUS_SUCCESS);
        m_Manager->Deliver(51, WriteBoundingChannelFile(config));
        BoundingEngine *engine = (*m_Manager)->ReferenceCurrentEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(engine->Slots[1], nullptr) << "the pack's file was refused";
        ReleaseBoundingEngine(engine);
    }
    void TearDown() override
    {
        m_Manager.reset();
        SetBoundingWorkQueueOverride(nullptr);
    }

    BoundingDecision Start(const std::u16string &image, const std::u16string &argument)
    {
        TestEvent event(kProcessExecuted);
        event.SetString(kImageFileName, image);
        event.SetString(kCommandLine, image + u" " + argument);
        BoundingDecision decision{};
        decision.Kind = BOUNDING_KIND_NOT_COVERED; // as the enhancer asks
        EXPECT_EQ(m_Manager->Decide(event, &decision, 0, 1, 1), STATUS_SUCCESS);
        return decision;
    }

    WorkQueue m_Queue;
    BoundingProgram m_Program;
    std::unique_ptr<ManagerUnderTest> m_Manager;
};

TEST_F(BoundingPackTest, BoundedImageLimitedPerWindowWithEqualCommandLinesOnce)
{
    // The first "same" counts; its repeats are duplicates, bounded uncounted.
    EXPECT_EQ(Start(kBounded, u"same").Kind, 2);
    for (int i = 0; i < 4; ++i) {
        const BoundingDecision repeat = Start(kBounded, u"same");
        EXPECT_EQ(repeat.Kind, 1) << "repeat " << i;
        EXPECT_EQ(repeat.Bounded, 1) << "repeat " << i;
    }
    for (ULONG64 counted = 2; counted <= kLimit + 3; ++counted) {
        const BoundingDecision decision =
            Start(kBounded, u"n" + std::u16string(1, u'a' + (counted % 26)) + std::u16string(1, u'a' + (counted / 26)));
        if (counted < kLimit) {
            EXPECT_EQ(decision.Kind, 2) << "start " << counted;
            EXPECT_EQ(decision.Limit, 0u) << "start " << counted;
        } else if (counted == kLimit) {
            EXPECT_EQ(decision.Kind, 2) << "the start that reaches the limit";
            EXPECT_EQ(decision.Limit, kLimit);
            EXPECT_EQ(decision.ResetInterval, kWindowMs);
        } else {
            EXPECT_EQ(decision.Kind, 1) << "start " << counted << " over the limit";
            EXPECT_EQ(decision.Bounded, 1) << "start " << counted;
        }
    }
}

TEST_F(BoundingPackTest, OtherImagesAreNotBounded)
{
    const std::u16string others[] = {
        u"/usr/bin/true",
        u"/var/tmp/sarnel-bounded/true2",
        u"/var/tmp/sarnel-bounded/tru",
        u"/VAR/TMP/SARNEL-BOUNDED/TRUE", // the comparison keeps case
        u"",
    };
    for (const std::u16string &image : others) {
        for (ULONG64 i = 0; i < kLimit + 5; ++i) {
            const BoundingDecision decision = Start(image, u"same");
            ASSERT_EQ(decision.Kind, 2) << std::string(image.begin(), image.end()) << " start " << i;
            ASSERT_EQ(decision.Limit, 0u) << std::string(image.begin(), image.end());
        }
    }
    // And they use none of the bounded image's allowance.
    EXPECT_EQ(Start(kBounded, u"first").Kind, 2);
}

} // namespace
