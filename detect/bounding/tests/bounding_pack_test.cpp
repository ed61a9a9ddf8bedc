// The content pack's bounding file (sim/content/pack/bounding-51.json) in a
// manager, asked as the event-origin enhancer asks: starts of the bounded
// image are limited per window, equal command lines count once, the start
// that reaches the limit carries it; starts of any other image are not
// bounded. Fields as ConfigZero types them (strings 0x2006).

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/compiled_configuration.h"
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

namespace {

using namespace qv::testing;

// ConfigZero's own bounding record, compiled from its source as the sensor
// has it, in the process-wide manager that the bounding actor and the
// event-origin enhancer share; sessions reach the manager through the real
// actor, starts are asked as the enhancer asks (flag 1, class 0).
class ConfigZeroBoundingTest : public ::testing::Test {
protected:
    static constexpr ULONG kCreateSession = 0x30800C7A;
    static constexpr ULONG kTerminateSession = 0x31000C7B;
    static constexpr USHORT kSessionUpid = 1401;

    ConfigZeroBoundingTest() : m_Queue(FALSE, 2) {}
    void SetUp() override
    {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, u"bmzero");
        ASSERT_EQ(m_Queue.Initialize(&name), STATUS_SUCCESS);
        SetBoundingWorkQueueOverride(&m_Queue);
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Program.Bus().Types = {{kImageFileName, 0x2006}, {kCommandLine, 0x2006}, {kSessionUpid, 1}};
        std::ifstream in(QV_CONFIGZERO_SOURCE);
        const std::string zero((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t begin = zero.find("\ndata bm_config {");
        const size_t end = zero.find("\nearly BoundingManager config bm_config\n");
        ASSERT_NE(begin, std::string::npos) << QV_CONFIGZERO_SOURCE;
        ASSERT_NE(end, std::string::npos) << QV_CONFIGZERO_SOURCE;
        // The record with just enough around it for a configuration.
        m_Config = std::make_unique<CompiledConfiguration>(
            "module \"t\" version \"\" kind 1 flags 0 {\n"
            "    class BoundingManager class BoundingActor class CaptureProvisioningFilter\n"
            "}\n" +
            zero.substr(begin + 1, end - begin) +
            "early BoundingManager config bm_config\n"
            "data never_config { u32 0 }\n"
            "filter never CaptureProvisioningFilter config never_config\n"
            "receiver boundingactor BoundingActor\n"
            "field 1401 SessionUpid type 1 wire 0\n"
            "event 0x30800C7A CreateSession { SessionUpid }\n"
            "route CreateSession { node never { no { now boundingactor } } }\n");
        ASSERT_TRUE(m_Config->Ok()) << m_Config->Error();
        const SubConfig *sub = m_Config->Sub();
        const ComponentEntry *record = nullptr;
        for (USHORT i = 0; i < sub->EarlyComponentCount; ++i) {
            if (sub->EarlyComponents[i].ClassId == CLID_BoundingManager) {
                record = &sub->EarlyComponents[i];
            }
        }
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(m_Program.Program().Create(CLID_BoundingManager, IID_IBoundingManager,
                                             reinterpret_cast<void **>(&m_Manager)),
                  STATUS_SUCCESS);
        auto *manager = static_cast<BoundingManager *>(m_Manager);
        (void)manager->PrepareSetConfiguration(record->Configuration, record->ConfigurationSize,
                                               m_Program.Program().Context(), &m_Program.Bus());
        manager->CommitSetConfiguration(nullptr, 0, nullptr);
        BoundingEngine *engine = manager->ReferenceCurrentEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_NE(engine->Slots[0], nullptr) << "ConfigZero's record was refused";
        EXPECT_EQ(engine->Slots[0]->MethodCount, 3u);
        ReleaseBoundingEngine(engine);
        IObject *actor = nullptr;
        ASSERT_EQ(m_Program.Program().Create(CLID_BoundingActor, IID_IObject, reinterpret_cast<void **>(&actor)),
                  STATUS_SUCCESS);
        ASSERT_EQ(actor->QueryInterface(IID_IEventReceiver, reinterpret_cast<void **>(&m_Actor)), STATUS_SUCCESS);
        actor->Release();
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
        SetBoundingWorkQueueOverride(nullptr);
    }

    // An event as ConfigZero routes it to the bounding actor (routing value 0).
    void Session(ULONG eventId, ULONG64 session)
    {
        TestEvent event(eventId);
        event.Set(kSessionUpid, session);
        EVENT_DISPATCH_INFO info{&m_Program.Bus(), 0, nullptr};
        m_Actor->HandleEvent(&info, &event, 0);
    }
    BoundingDecision Start(const std::u16string &image, const std::u16string &argument, ULONG64 session = 0)
    {
        TestEvent event(kProcessExecuted);
        event.SetString(kImageFileName, image);
        event.SetString(kCommandLine, image + u" " + argument);
        event.Set(kSessionUpid, session);
        BoundingDecision decision{};
        decision.Kind = BOUNDING_KIND_NOT_COVERED;
        EXPECT_EQ(m_Manager->GetBoundingDecision(&m_Program.Bus(), &event, 0, 1, 1, &decision), STATUS_SUCCESS);
        return decision;
    }

    WorkQueue m_Queue;
    BoundingProgram m_Program;
    std::unique_ptr<CompiledConfiguration> m_Config;
    IBoundingManager *m_Manager = nullptr;
    IEventReceiver *m_Actor = nullptr;
};

// Each method of the record, over its image: the starts up to the limit
// pass, the one that reaches it carries it, later ones are bounded.
TEST_F(ConfigZeroBoundingTest, EachMethodBoundsItsImage)
{
    const struct {
        const char *Method;
        std::u16string Image;
        ULONG64 ResetInterval;
    } methods[] = {
        {"MaxCount per session", u"/var/tmp/sarnel-bounded/per-session", 0},
        {"RateLimit", u"/var/tmp/sarnel-bounded/rate", 60000},
        {"RateLimitWithDeduplication", u"/var/tmp/sarnel-bounded/dedup", 60000},
    };
    Session(kCreateSession, 0x5E55);
    for (const auto &method : methods) {
        SCOPED_TRACE(method.Method);
        for (int i = 1; i <= 5; ++i) {
            const BoundingDecision decision = Start(method.Image, u"n" + std::u16string(1, u'a' + i), 0x5E55);
            if (i < 3) {
                EXPECT_EQ(decision.Kind, 2) << "start " << i;
                EXPECT_EQ(decision.Limit, 0u) << "start " << i;
            } else if (i == 3) {
                EXPECT_EQ(decision.Kind, 2) << "the start that reaches the limit";
                EXPECT_EQ(decision.Limit, 3u);
                EXPECT_EQ(decision.ResetInterval, method.ResetInterval);
            } else {
                EXPECT_EQ(decision.Kind, 1) << "start " << i;
                EXPECT_EQ(decision.Bounded, 1) << "start " << i;
            }
        }
    }
    // Starts of other images are left alone.
    for (int i = 0; i < 10; ++i) {
        const BoundingDecision decision = Start(u"/usr/bin/true", u"x", 0x5E55);
        ASSERT_EQ(decision.Kind, 2) << i;
        ASSERT_EQ(decision.Limit, 0u) << i;
    }
}

// The per-session limit lives as long as the session the actor saw begin.
TEST_F(ConfigZeroBoundingTest, SessionsOpenAndCloseTheirGroupsThroughTheActor)
{
    const std::u16string image = u"/var/tmp/sarnel-bounded/per-session";
    // A session the sensor never saw begin has no group: over the limit.
    EXPECT_EQ(Start(image, u"a", 0x1111).Kind, 1);
    EXPECT_EQ(Start(image, u"a", 0x1111).Bounded, 0);
    Session(kCreateSession, 0x1111);
    Session(kCreateSession, 0x2222);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Start(image, u"a", 0x1111).Kind, 2) << i;
    }
    EXPECT_EQ(Start(image, u"a", 0x1111).Kind, 1);
    // The other session has its own count.
    EXPECT_EQ(Start(image, u"a", 0x2222).Kind, 2);
    // A second beginning of a known session keeps its count.
    Session(kCreateSession, 0x1111);
    EXPECT_EQ(Start(image, u"a", 0x1111).Kind, 1);
    // Its end drops the group; a new session with the same id starts afresh
    // only once it begins again.
    Session(kTerminateSession, 0x1111);
    EXPECT_EQ(Start(image, u"a", 0x1111).Kind, 1);
    EXPECT_EQ(Start(image, u"a", 0x1111).Bounded, 0);
    Session(kCreateSession, 0x1111);
    EXPECT_EQ(Start(image, u"a", 0x1111).Kind, 2);
    EXPECT_EQ(Start(image, u"a", 0x2222).Kind, 2);
}

// Equal command lines of the de-duplicating method count once.
TEST_F(ConfigZeroBoundingTest, EqualCommandLinesCountOnce)
{
    const std::u16string image = u"/var/tmp/sarnel-bounded/dedup";
    EXPECT_EQ(Start(image, u"same").Kind, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Start(image, u"same").Kind, 1) << "repeat " << i;
    }
    EXPECT_EQ(Start(image, u"two").Kind, 2);
    EXPECT_EQ(Start(image, u"three").Limit, 3u);
    EXPECT_EQ(Start(image, u"four").Kind, 1);
}

} // namespace
