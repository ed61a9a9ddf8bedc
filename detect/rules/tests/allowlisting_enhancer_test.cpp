// The allowlisting enhancer as the class table builds it: its views, files
// reaching it through the real channel manager (a temporary root, an
// activation on a recording bus), field 2166 per event, refused files and
// their error reports, the slot a file replaces, and configuration swaps
// while four threads enhance events.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "core/cc_model.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/context_collection.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_set.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/rules/allowlisting_enhancer.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/dz_source.h"

namespace {

using namespace qv::testing;

constexpr ULONG kProbe = 0x500;
constexpr ULONG64 kInputFormat = 0x931;

const char *const kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 class 0x80003FF }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver allow 0x80003FF
    field 1953 KeyThird type 3     wire 0
    field 2166 Verdict  type 0x400 wire 2
    field 2192 KeyFirst type 3     wire 0
    field 2193 Input    type 0x400 wire 2
    event 0x500 Probe { Input optional KeyFirst optional KeyThird optional Verdict optional }
    route Probe { node never { no { now allow } } }
)";

constexpr CcLabelConfig kInputLabels[] = {{CcCardinalityZeroOrMore, 5, 0, 0, CcLabelFormatPlain}};
const CcFormatConfig kInputFormats[] = {{kInputFormat, 1, kInputLabels}};
const CcFactoryConfig kInputConfig = {0, 1, kInputFormats, 0, nullptr, 0, nullptr};

// Key {7, input format, 9}: behaviour 1 runs the list given. Its publishers
// name behaviour 0 (index 0), the one publish id with a mapping.
std::string Program(ULONG channel, const std::string &list, const std::string &records = "publish 0 11:0\n")
{
    return "channel " + std::to_string(channel) + "\nengine 6 0\nfmap 7 " + std::to_string(kInputFormat) +
           " 9 1\nconfig 6\nregisters 4\nstack 2\nbehavior 0 1 1000\nbehavior 1 0 1000\nlist " + list +
           "\nlist Finish:0\n" + records;
}

Bytes Assemble(const std::string &text, uint32_t version)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDzText(text, &bytes, &error)) << error;
    // The channel file header's versions.
    const uint32_t first = version - 1;
    memcpy(&bytes[12], &first, 4);
    memcpy(&bytes[16], &version, 4);
    return bytes;
}

NTSTATUS g_Forced = STATUS_SUCCESS;
NTSTATUS Forced(const ComputeEngine *, const DarozazozuBehaviorKey *, IContextCollection *, void *, IDzExecutionTrace *)
{
    return g_Forced;
}

class AllowlistingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        InitializeContextCollections();
        m_Bus.SetContext(m_Program.Context());
        // The factory lives while referenced: the fixture holds it.
        ASSERT_EQ(GetContextCollectionFormatFactory(m_Program.Context(), &m_Factory), STATUS_SUCCESS);
        ASSERT_EQ(m_Factory->Initialize(&kInputConfig), STATUS_SUCCESS);
        ASSERT_EQ(m_Factory->Initialize(GetAllowlistingFormatConfig()), STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Create(CLID_ChannelManager, IID_IObject, reinterpret_cast<void **>(&m_ManagerObject)),
                  STATUS_SUCCESS);
        m_Manager = dynamic_cast<ChannelManager *>(m_ManagerObject);
        ASSERT_NE(m_Manager, nullptr);
        ASSERT_EQ(m_Program.Create(CLID_AllowlistingEnhancer, IID_IObject, reinterpret_cast<void **>(&m_Object)),
                  STATUS_SUCCESS);
        m_Enhancer = dynamic_cast<AllowlistingEnhancer *>(m_Object);
        ASSERT_NE(m_Enhancer, nullptr);
    }
    void TearDown() override
    {
        AllowlistingEnhancer::SetProcessRoutineForTest(nullptr);
        for (IContextCollection *c : m_Inputs) {
            c->Release();
        }
        ReleaseInterface(m_Object);
        ReleaseInterface(m_ManagerObject);
        ReleaseInterface(m_Factory);
        m_Bus.ReleaseThrown();
    }

    // Stores the file as the channel's next version and activates it.
    void Deliver(ULONG channel, const Bytes &file)
    {
        ULONG &version = m_Versions[channel];
        ++version;
        m_Root.Write(ChannelFileName(channel, version - 1, version), file);
        CHANNEL_RECORD record{channel, version - 1, version, {}};
        const auto hash = Sha256Of(file);
        memcpy(record.Sha256, hash.data(), 32);
        ASSERT_EQ(m_Manager->Store().WriteRecord(&record), STATUS_SUCCESS);
        ULONG active = 0;
        ASSERT_EQ(m_Manager->ActivateChannel(&m_Bus, channel, &active), STATUS_SUCCESS);
        ASSERT_EQ(active, version);
    }

    IContextCollection *Input(ULONG value)
    {
        IContextCollectionFormatFactory *factory = nullptr;
        EXPECT_EQ(GetContextCollectionFormatFactory(m_Program.Context(), &factory), STATUS_SUCCESS);
        IContextCollectionFormat *format = nullptr;
        EXPECT_EQ(factory->GetFormat(kInputFormat, &format), STATUS_SUCCESS);
        factory->Release();
        void *object = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_CcPopulateCollection, IID_IPopulateCollection, &object), STATUS_SUCCESS);
        auto *populate = static_cast<IPopulateCollection *>(object);
        EXPECT_EQ(populate->SetFormat(format), STATUS_SUCCESS);
        format->Release();
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, value);
        EXPECT_EQ(populate->AppendElement(0, &element), STATUS_SUCCESS);
        IContextCollection *done = nullptr;
        EXPECT_EQ(populate->CollectionCompleted(&done), STATUS_SUCCESS);
        populate->Release();
        std::lock_guard lock(m_InputsMutex);
        m_Inputs.push_back(done);
        return done;
    }

    struct Fields {
        bool Input = true;
        bool First = true;
        bool Third = true;
        IContextCollection *Verdict = nullptr;
        ULONG FirstValue = 7;
        ULONG ThirdValue = 9;
    };
    // A probe event through the enhancer; the caller releases it.
    IEvent *Enhance(const Fields &f)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IContextCollection *input = f.Input ? Input(5) : nullptr;
        IEvent *event = nullptr;
        // FastPopulate takes (field, value) pairs ended by 0; absent fields are left out.
        NTSTATUS status;
        if (f.Input && f.First && f.Third) {
            status = populate->FastPopulate(kProbe, &m_Bus, &event, ULONG{2193}, &input, ULONG{2192}, &f.FirstValue,
                                            ULONG{1953}, &f.ThirdValue, ULONG{0});
        } else if (f.First && f.Third) {
            status = populate->FastPopulate(kProbe, &m_Bus, &event, ULONG{2192}, &f.FirstValue, ULONG{1953},
                                            &f.ThirdValue, ULONG{0});
        } else if (f.Input && f.First) {
            status = populate->FastPopulate(kProbe, &m_Bus, &event, ULONG{2193}, &input, ULONG{2192}, &f.FirstValue,
                                            ULONG{0});
        } else {
            status = populate->FastPopulate(kProbe, &m_Bus, &event, ULONG{2193}, &input, ULONG{1953}, &f.ThirdValue,
                                            ULONG{0});
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        populate->Release();
        if (f.Verdict != nullptr) {
            void *view = nullptr;
            EXPECT_EQ(event->QueryInterface(IID_IEnhanceEvent, &view), STATUS_SUCCESS);
            auto *enhance = static_cast<IEnhanceEvent *>(view);
            EXPECT_EQ(enhance->EnhanceFieldData(&m_Bus, 2166, &f.Verdict, 0), STATUS_SUCCESS);
            enhance->Release();
        }
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        m_Enhancer->HandleEvent(&info, event, 0);
        return event;
    }

    static IContextCollection *Verdict(IEvent *event)
    {
        const auto *field = static_cast<IContextCollection *const *>(event->GetFieldData(2166));
        return field != nullptr ? *field : nullptr;
    }
    static ULONG64 ElementOf(IContextCollection *c, USHORT label)
    {
        CC_ELEMENT e{};
        EXPECT_EQ(c->GetElement(label, 0, &e), STATUS_SUCCESS);
        return e.Value;
    }
    // The default verdict with its key values, else a failure.
    static void ExpectDefault(IEvent *event, ULONG first, ULONG third)
    {
        IContextCollection *v = Verdict(event);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->GetFormatId(), ALLOWLISTING_FORMAT_RESULT);
        CC_ELEMENT text{};
        ASSERT_EQ(v->GetElement(0, 0, &text), STATUS_SUCCESS);
        EXPECT_EQ(ReferencedUnicodeString::GetString(text.String)->Length, 0);
        EXPECT_EQ(ElementOf(v, 1), first);
        EXPECT_EQ(ElementOf(v, 2), third);
        CC_ELEMENT counts{};
        ASSERT_EQ(v->GetElement(3, 0, &counts), STATUS_SUCCESS);
        ASSERT_EQ(counts.Collection->GetFormatId(), ALLOWLISTING_FORMAT_COUNTS);
        for (USHORT label = 0; label < 3; ++label) {
            EXPECT_EQ(ElementOf(counts.Collection, label), 0u);
        }
    }

    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    ChannelRoot m_Root;
    CompiledConfiguration m_Config{kSource};
    RecordingBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_TagSet, CLID_ChannelManager, CLID_AllowlistingEnhancer,
                              CLID_ContextCollectionFormatFactory, CLID_CcPopulateCollection}};
    IContextCollectionFormatFactory *m_Factory = nullptr;
    IObject *m_ManagerObject = nullptr;
    ChannelManager *m_Manager = nullptr;
    IObject *m_Object = nullptr;
    AllowlistingEnhancer *m_Enhancer = nullptr;
    std::map<ULONG, ULONG> m_Versions;
    std::mutex m_InputsMutex;
    std::vector<IContextCollection *> m_Inputs;
};

TEST_F(AllowlistingTest, AnswersItsViewsAndLeavesFilesToOnChannelData)
{
    struct Case {
        ULONG Id;
        NTSTATUS Status;
    };
    for (const Case &c : {Case{1000, STATUS_SUCCESS}, Case{1004, STATUS_SUCCESS}, Case{2202, STATUS_SUCCESS},
                          Case{2203, STATUS_NOINTERFACE}, Case{1012, STATUS_NOINTERFACE}}) {
        void *view = nullptr;
        EXPECT_EQ(m_Object->QueryInterface(c.Id, &view), c.Status) << c.Id;
        if (c.Id == IID_IEventReceiver) {
            static_cast<IEventReceiver *>(view)->Release();
        } else if (c.Id == IID_IChannelNotificationSink) {
            auto *sink = static_cast<IChannelNotificationSink *>(view);
            EXPECT_EQ(sink->OnChannelFile(&m_Bus, 125, nullptr, 0), STATUS_NOT_IMPLEMENTED);
            sink->Release();
        } else if (view != nullptr) {
            static_cast<IObject *>(view)->Release();
        } else {
            EXPECT_NE(c.Status, STATUS_SUCCESS);
        }
    }
}

TEST_F(AllowlistingTest, FieldsOfTheEventDecideTheVerdictBeforeAnyFile)
{
    IContextCollection *earlier = Input(1);
    struct Row {
        const char *Name;
        Fields F;
        enum { Default, None, Unchanged } Expect;
    };
    const Row rows[] = {
        {"all three fields: the default with its key values", {}, Row::Default},
        {"no input collection: still the default", {.Input = false}, Row::Default},
        {"no third key part: nothing", {.Third = false}, Row::None},
        {"no first key part: nothing", {.First = false}, Row::None},
        {"a verdict already there is kept", {.Verdict = earlier}, Row::Unchanged},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        IEvent *event = Enhance(row.F);
        switch (row.Expect) {
        case Row::Default:
            ExpectDefault(event, 7, 9);
            break;
        case Row::None:
            EXPECT_EQ(Verdict(event), nullptr);
            break;
        case Row::Unchanged:
            EXPECT_EQ(Verdict(event), earlier);
            break;
        }
        event->Release();
    }
}

TEST_F(AllowlistingTest, LoadedBehaviourPublishesTheVerdict)
{
    TraceCapture trace;
    // Publishes a constructed collection, then the input: the first stays.
    Deliver(125, Assemble(Program(125, "ConstructCC:0 Publish:0 Publish:1 Finish:0",
                                  "construct 34 1 0=2:1 1=2:2 2=3:3\npublish 0 8:1\npublish 0 11:0\n"),
                          1));
    ASSERT_NE(m_Enhancer->ConfigOfSlot(0), nullptr) << trace.Text();
    IEvent *event = Enhance({});
    IContextCollection *verdict = Verdict(event);
    ASSERT_NE(verdict, nullptr) << trace.Text();
    EXPECT_EQ(verdict->GetFormatId(), ALLOWLISTING_FORMAT_COUNTS) << trace.Text();
    EXPECT_EQ(ElementOf(verdict, 2), 3u);
    event->Release();

    // A key that no behaviour knows gets the default.
    event = Enhance({.FirstValue = 8});
    ExpectDefault(event, 8, 9);
    event->Release();

    // A behaviour that publishes nothing leaves the default too.
    Deliver(125, Assemble(Program(125, "Finish:0"), 2));
    event = Enhance({});
    ExpectDefault(event, 7, 9);
    event->Release();
}

TEST_F(AllowlistingTest, FailedRunsGiveTheDefaultExceptOneStatus)
{
    Deliver(126, Assemble(Program(126, "Publish:0 Finish:0"), 1));
    struct Row {
        NTSTATUS Status;
        bool Default;
    };
    for (const Row &row : {Row{STATUS_PROCESS_OBJECT_EXISTS, false}, Row{STATUS_UNSUCCESSFUL, true},
                           Row{STATUS_NOT_FOUND, true}, Row{STATUS_SUCCESS, true}}) {
        SCOPED_TRACE(row.Status);
        g_Forced = row.Status;
        AllowlistingEnhancer::SetProcessRoutineForTest(Forced);
        IEvent *event = Enhance({});
        if (row.Default) {
            ExpectDefault(event, 7, 9);
        } else {
            EXPECT_EQ(Verdict(event), nullptr);
        }
        event->Release();
    }
}

TEST_F(AllowlistingTest, RefusedFilesAreReportedAndKeepThePreviousConfiguration)
{
    Deliver(127, Assemble(Program(127, "Publish:0 Finish:0"), 1));
    const DarozazozuConfigObject *loaded = m_Enhancer->ConfigOfSlot(3);
    ASSERT_NE(loaded, nullptr);
    RecordingErrorManager errors;
    TraceCapture trace;
    const Bytes small(29, 0);
    m_Enhancer->OnChannelData(&m_Bus, 127, small.data(), small.size());
    EXPECT_TRUE(trace.Contains("Allowlisting channel file out of range: 29")) << trace.Text();
    // Engine version 6 refuses a version-7 record: the load fails.
    Bytes newer = Assemble("channel 127\nengine 7 0\nfmap 7 1 9 1\nconfig 7\nregisters 2\nstack 1\nbehavior 1 0 10 "
                           "0\nlist Finish:0\n",
                           0x1234);
    m_Enhancer->OnChannelData(&m_Bus, 127, newer.data(), newer.size());
    EXPECT_TRUE(trace.Contains("Failed to create/load Darozazozu config")) << trace.Text();
    m_Enhancer->OnChannelData(&m_Bus, 127, nullptr, 100);
    EXPECT_TRUE(trace.Contains("Allowlisting channel file pointer is NULL"));
    ASSERT_EQ(errors.Reports().size(), 2u);
    const auto &size = errors.Reports()[0];
    EXPECT_EQ(size.Facility, CLID_AllowlistingEnhancer);
    EXPECT_EQ(size.Status, static_cast<NTSTATUS>(0xE0120056));
    EXPECT_EQ(size.Line, 506u);
    EXPECT_EQ(size.Parameters[0], 127u);
    EXPECT_EQ(size.Parameters[1], ~0ull);
    EXPECT_EQ(size.Parameters[2], 1u);
    const auto &load = errors.Reports()[1];
    EXPECT_EQ(load.Line, 526u);
    EXPECT_EQ(load.Parameters[1], 0x1234u);
    EXPECT_EQ(load.Parameters[2], 2u);
    EXPECT_EQ(m_Enhancer->ConfigOfSlot(3), loaded);
}

TEST_F(AllowlistingTest, AFileReplacesOnlyItsChannelsSlot)
{
    for (const ULONG channel : ALLOWLISTING_CHANNELS) {
        Deliver(channel, Assemble(Program(channel, "Finish:0"), 1));
    }
    std::vector<const DarozazozuConfigObject *> before;
    for (ULONG slot = 0; slot < ALLOWLISTING_CHANNEL_COUNT; ++slot) {
        before.push_back(m_Enhancer->ConfigOfSlot(slot));
        ASSERT_NE(before.back(), nullptr);
        EXPECT_EQ(before.back()->ChannelId(), ALLOWLISTING_CHANNELS[slot]);
    }
    Deliver(128, Assemble(Program(128, "Publish:0 Finish:0"), 2));
    for (ULONG slot = 0; slot < ALLOWLISTING_CHANNEL_COUNT; ++slot) {
        if (slot == 2) {
            EXPECT_NE(m_Enhancer->ConfigOfSlot(slot), before[slot]);
        } else {
            EXPECT_EQ(m_Enhancer->ConfigOfSlot(slot), before[slot]) << slot;
        }
    }
}

// Four threads enhance events while channel 128 is replaced 100 times, one
// file publishing the input, the next publishing a constructed collection:
// every event leaves with one or the other, never without or with the default.
TEST_F(AllowlistingTest, SwapsUnderLoadGiveEveryEventAVerdict)
{
    const Bytes input = Assemble(Program(128, "Publish:0 Finish:0"), 1);
    const Bytes built = Assemble(
        Program(128, "ConstructCC:0 Publish:0 Finish:0", "construct 34 1 0=2:1 1=2:2 2=3:3\npublish 0 8:1\n"), 1);
    m_Enhancer->OnChannelData(&m_Bus, 128, input.data(), input.size());
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> events{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                IEvent *event = Enhance({});
                IContextCollection *v = Verdict(event);
                if (v == nullptr || v->GetFormatId() == ALLOWLISTING_FORMAT_RESULT) {
                    bad.fetch_add(1);
                }
                event->Release();
                events.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        // Each configuration serves events before the next replaces it.
        const long at = events.load();
        while (events.load() < at + 4) {
            std::this_thread::yield();
        }
        const Bytes &file = i % 2 == 0 ? built : input;
        m_Enhancer->OnChannelData(&m_Bus, 128, file.data(), file.size());
    }
    // Some events after the last swap, then stop.
    const long seen = events.load();
    while (events.load() < seen + 8) {
        std::this_thread::yield();
    }
    done.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
