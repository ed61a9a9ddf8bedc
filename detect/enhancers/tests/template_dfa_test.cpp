// The template automaton enhancer and the template matcher over channel
// files written here, with automata from the regex compiler.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/manifest_bus.h"
#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "detect/enhancers/template_dfa.h"
#include "detect/enhancers/tests/enhancer_test_support.h"
#include "detect/templates/template_telemetry.h"
#include "sim/content/enhancer_content.h"
#include "sim/content/prefilter_builder.h"
#include "sim/content/regex_compiler.h"

namespace {

using qv::content::MatcherEntrySpec;
using qv::content::WriteTemplateMatcherChannelFile;
using qv::testing::CompiledConfiguration;
using qv::testing::EnhancerWorld;
using qv::testing::Wide;

constexpr ULONG kEvent = 0x103;
constexpr ULONG kOutbound = 0x30800F00;
constexpr ULONG kChannel = 6100;
constexpr USHORT kText = 100;
constexpr USHORT kOther = 101;
constexpr USHORT kLow = 140;
constexpr USHORT kMiddle = 141;
constexpr USHORT kHigh = 142;
constexpr USHORT kTemplateId = 143;
constexpr USHORT kFirst = 150;
constexpr USHORT kFirstShort = 151;
constexpr USHORT kSecond = 152;
constexpr USHORT kSecondShort = 153;
constexpr USHORT kCount = 154;
constexpr USHORT kOptional = 155;

std::string Source()
{
    return R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
        field 100 Text        type 0x2006 wire 2
        field 101 Other       type 0x2006 wire 2
        field 102 Number      type 8      wire 0
        field 140 Low         type 8      wire 0
        field 141 Middle      type 11     wire 0
        field 142 High        type 8      wire 0
        field 143 TemplateId  type 8      wire 0
        field 150 First       type 8      wire 0
        field 151 FirstShort  type 11     wire 0
        field 152 Second      type 8      wire 0
        field 153 SecondShort type 11     wire 0
        field 154 Count       type 8      wire 0
        field 155 Optional    type 8      wire 0
        event 0x103 T { Text optional Other optional Number optional Low optional Middle optional High optional
                        TemplateId optional }
        event 0x30800F00 Matched { Text optional First FirstShort Second SecondShort Count Optional optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route T { node never { no { now none } } }
    )";
}

// An automaton whose match value has the given bits set for any input
// containing "go".
std::vector<uint8_t> MaskBlob(const std::vector<int> &bits, uint16_t version = 6)
{
    std::vector<std::string> patterns(64, "\x01never\x02");
    int highest = 0;
    for (int bit : bits) {
        patterns[static_cast<size_t>(bit)] = "go";
        highest = std::max(highest, bit);
    }
    patterns.resize(static_cast<size_t>(highest) + 1);
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    options.Version = version;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob(patterns, options, &blob, &report, &error)) << error;
    return blob;
}

std::vector<uint8_t> AutomatonFile(const std::vector<std::vector<uint8_t>> &blobs)
{
    std::vector<qvsim::DfaListEntry> entries;
    for (const auto &blob : blobs) {
        entries.push_back({blob, {}, 0});
    }
    return qvsim::BuildDfaChannelFile(TEMPLATE_AUTOMATON_CONTENT_TYPE, entries);
}

class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Ok()) << m_World.Error(); }

    template <typename... Fields>
    IEvent *Send(EnhancerBase *component, Fields... fields)
    {
        IEvent *event = m_World.Event(kEvent, fields...);
        component->HandleEvent(m_World.Dispatch(), event, 0);
        return event;
    }
    template <typename T>
    static T Field(IEvent *event, USHORT id)
    {
        const void *value = event->GetFieldData(id);
        EXPECT_NE(value, nullptr) << id;
        T out{};
        if (value != nullptr) {
            memcpy(&out, value, sizeof(out));
        }
        return out;
    }

    EnhancerWorld m_World{Source(), {}};
    qv::testing::RecordingErrorManager m_Errors;
};

// ---- TemplateDfaEnhancer -------------------------------------------------------

class TemplateEnhancerTest : public TemplateTest {
protected:
    void SetUp() override
    {
        TemplateTest::SetUp();
        m_Defaults[1] = {static_cast<USHORT>(m_DefaultText.size() * 2),
                         reinterpret_cast<const WCHAR *>(m_DefaultText.data())};
        m_Record = {4, 77, 2, m_Inputs, m_Defaults, kLow, kMiddle, kHigh, kTemplateId, kChannel};
        m_Enhancer = new (QvPoolMarker{}, 0) TemplateDfaEnhancer(nullptr);
        ASSERT_EQ(m_Enhancer->ConfigureRecord(&m_Record, sizeof(m_Record)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Enhancer != nullptr) {
            m_Enhancer->Release();
        }
    }

    USHORT m_Inputs[2] = {kText, kOther};
    std::u16string m_DefaultText = u"go by default";
    ENHANCER_WIDE_STRING m_Defaults[2] = {{0, nullptr}, {0, nullptr}};
    TEMPLATE_DFA_CONFIG m_Record{};
    TemplateDfaEnhancer *m_Enhancer = nullptr;
};

TEST_F(TemplateEnhancerTest, RecordChecks)
{
    const USHORT withZero[2] = {kText, 0};
    struct Case {
        const char *Name;
        TEMPLATE_DFA_CONFIG Record;
        SIZE_T Size;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"37 bytes", m_Record, 37, STATUS_BAD_CONFIGURATION},
        {"version 3", {3, 1, 2, m_Inputs, nullptr, kLow, kMiddle, kHigh, 0, 1}, 38, STATUS_BAD_CONFIGURATION},
        {"no inputs", {4, 1, 0, m_Inputs, nullptr, kLow, kMiddle, kHigh, 0, 1}, 38, STATUS_BAD_CONFIGURATION},
        {"23 inputs", {4, 1, 23, m_Inputs, nullptr, kLow, kMiddle, kHigh, 0, 1}, 38, STATUS_BAD_CONFIGURATION},
        {"input 0", {4, 1, 2, withZero, nullptr, kLow, kMiddle, kHigh, 0, 1}, 38, STATUS_UNKNOWN_FIELD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto *enhancer = new (QvPoolMarker{}, 0) TemplateDfaEnhancer(nullptr);
        EXPECT_EQ(enhancer->ConfigureRecord(&c.Record, c.Size), c.Expected);
        EXPECT_FALSE(enhancer->IsConfigured());
        enhancer->Release();
    }
    // With the bus, the parts of the match value go to scalar fields only.
    auto *enhancer = new (QvPoolMarker{}, 0) TemplateDfaEnhancer(nullptr);
    TEMPLATE_DFA_CONFIG toText = m_Record;
    toText.MiddleField = kText;
    EXPECT_EQ(enhancer->ConfigureRecord(&toText, sizeof(toText), &m_World.Bus()), STATUS_BAD_FIELD_TYPE);
    EXPECT_EQ(enhancer->ConfigureRecord(&m_Record, sizeof(m_Record), &m_World.Bus()), STATUS_SUCCESS);
    enhancer->Release();
    auto *matcher = new (QvPoolMarker{}, 0) TemplateDfaMatcherActor(nullptr);
    const TEMPLATE_MATCHER_CONFIG toOther{3,       kOutbound,    0,      0, 1,       m_Inputs, kFirst, kOther,
                                          kSecond, kSecondShort, kCount, 0, kChannel};
    EXPECT_EQ(matcher->ConfigureRecord(&toOther, sizeof(toOther), &m_World.Bus()), STATUS_BAD_FIELD_TYPE);
    matcher->Release();
}

// Template telemetry as the enhancer calls it: what it was told, in order.
class RecordingTemplateTelemetry final : public ITemplateTelemetry {
public:
    ULONG AddRef() override { return ++m_References; }
    ULONG Release() override { return --m_References; }
    ULONG GetRefCount() override { return m_References; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG kind, TemplateTelemetrySource **handle) override
    {
        return RegisterTemplateTelemetrySource(channelId, 0, kind, handle);
    }
    NTSTATUS RegisterTemplateTelemetrySource(ULONG channelId, ULONG templateId, ULONG kind,
                                             TemplateTelemetrySource **handle) override
    {
        Calls.push_back("register " + std::to_string(channelId) + " " + std::to_string(templateId) + " " +
                        std::to_string(kind));
        *handle = NT_SUCCESS(Refusal) ? Source() : nullptr;
        return Refusal;
    }
    void UnregisterTemplateTelemetrySource(TemplateTelemetrySource *handle) override
    {
        Calls.push_back(handle == Source() ? "unregister" : "unregister other");
    }
    NTSTATUS RecordTemplateEvaluation(TemplateTelemetrySource *, bool) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS ReportChannelUpdate(TemplateTelemetrySource *handle, ULONG channelId, ULONG contentVersion) override
    {
        Calls.push_back(std::string(handle == Source() ? "" : "other ") + "update " + std::to_string(channelId) + " " +
                        std::to_string(contentVersion));
        return STATUS_SUCCESS;
    }
    NTSTATUS RecordTemplateMatches(TemplateTelemetrySource *, ULONG64, IContextCollection *) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RecordTemplateMatchList(TemplateTelemetrySource *, ULONG64, const MigoMatch *, ULONG) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS RecordTemplateMatch(TemplateTelemetrySource *handle, ULONG64, ULONG instanceId,
                                 ULONG64 dispositionId) override
    {
        Calls.push_back(std::string(handle == Source() ? "" : "other ") + "match " + std::to_string(instanceId) + " " +
                        std::to_string(dispositionId));
        return STATUS_SUCCESS;
    }

    TemplateTelemetrySource *Source() { return reinterpret_cast<TemplateTelemetrySource *>(&m_SourceCell); }
    std::vector<std::string> Calls;
    NTSTATUS Refusal = STATUS_SUCCESS;

private:
    ULONG m_References = 1;
    int m_SourceCell = 0;
};

// Once connected, evaluations and channel updates go to the enhancer's
// source (its channel, its template, kind 2) and no longer to its own
// counters; a new configuration or the last release unregisters it and
// drops the reference. A refused registration leaves the counters on.
TEST_F(TemplateEnhancerTest, EvaluationsGoToTemplateTelemetryOnceConnected)
{
    RecordingTemplateTelemetry telemetry;
    telemetry.Refusal = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(m_Enhancer->ConnectTelemetry(&telemetry), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(telemetry.GetRefCount(), 1u);
    telemetry.Refusal = STATUS_SUCCESS;
    ASSERT_EQ(m_Enhancer->ConnectTelemetry(&telemetry), STATUS_SUCCESS);
    EXPECT_EQ(telemetry.GetRefCount(), 2u);

    const std::vector<uint8_t> file = AutomatonFile({MaskBlob({0, 1, 2, 32, 33, 41, 43, 45})});
    ASSERT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size()), STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"let us go");
    UNICODE_STRING other = Wide(u"x");
    Send(m_Enhancer, kText, &text, kOther, &other)->Release();
    EXPECT_EQ(m_Enhancer->Counters().Evaluations(), 0u);
    EXPECT_EQ(m_Enhancer->Counters().ChannelUpdates(), 0u);

    const std::string channel = std::to_string(kChannel);
    const std::string version = std::to_string(static_cast<ULONG>(ChannelContentVersion(file.data(), file.size())));
    const std::vector<std::string> expected = {"register " + channel + " 77 2", "register " + channel + " 77 2",
                                               "update " + channel + " " + version, "match 42 3"};
    EXPECT_EQ(telemetry.Calls, expected);

    // A configuration of its own record again ends the source.
    ASSERT_EQ(m_Enhancer->ConfigureRecord(&m_Record, sizeof(m_Record)), STATUS_SUCCESS);
    EXPECT_EQ(telemetry.Calls.back(), "unregister");
    EXPECT_EQ(telemetry.GetRefCount(), 1u);
    Send(m_Enhancer, kText, &text, kOther, &other)->Release();
    EXPECT_EQ(m_Enhancer->Counters().Evaluations(), 1u);
    EXPECT_EQ(telemetry.Calls.size(), expected.size() + 1);

    ASSERT_EQ(m_Enhancer->ConnectTelemetry(&telemetry), STATUS_SUCCESS);
    m_Enhancer->Release();
    m_Enhancer = nullptr;
    EXPECT_EQ(telemetry.Calls.back(), "unregister");
    EXPECT_EQ(telemetry.GetRefCount(), 1u);
}

TEST_F(TemplateEnhancerTest, AnswersItsViews)
{
    for (ULONG id : {IID_IObject, IID_IEventReceiver, IID_IConfigurableTransacted, IID_IChannelNotificationSink,
                     IID_ITemplateDfaEnhancer}) {
        void *view = nullptr;
        ASSERT_EQ(m_Enhancer->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        static_cast<IObject *>(static_cast<IEventReceiver *>(m_Enhancer))->Release();
    }
    void *view = nullptr;
    EXPECT_EQ(m_Enhancer->QueryInterface(IID_IConfigurable + 7, &view), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(view, nullptr);
}

TEST_F(TemplateEnhancerTest, MatchValueIsSplitIntoThreeFields)
{
    // Without a file: zeros, and the evaluation is still reported.
    UNICODE_STRING text = Wide(u"let us go");
    UNICODE_STRING other = Wide(u"x");
    IEvent *event = Send(m_Enhancer, kText, &text, kOther, &other);
    EXPECT_EQ(Field<ULONG>(event, kLow), 0u);
    EXPECT_EQ(Field<USHORT>(event, kMiddle), 0u);
    EXPECT_EQ(Field<ULONG>(event, kHigh), 0u);
    EXPECT_EQ(Field<ULONG>(event, kTemplateId), 77u);
    event->Release();
    EXPECT_EQ(m_Enhancer->Counters().Evaluations(), 1u);

    // 0x2A in bits 40-63, 3 in bits 32-39, 7 in bits 0-31.
    const std::vector<uint8_t> file = AutomatonFile({MaskBlob({0, 1, 2, 32, 33, 41, 43, 45})});
    ASSERT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size()), STATUS_SUCCESS);
    EXPECT_EQ(m_Enhancer->Counters().ChannelUpdates(), 1u);
    event = Send(m_Enhancer, kText, &text, kOther, &other);
    EXPECT_EQ(Field<ULONG>(event, kLow), 7u);
    EXPECT_EQ(Field<USHORT>(event, kMiddle), 3u);
    EXPECT_EQ(Field<ULONG>(event, kHigh), 0x2Au);
    event->Release();
    EXPECT_EQ(m_Enhancer->Counters().LastInstance(), 0x2Au);
    EXPECT_EQ(m_Enhancer->Counters().LastDisposition(), 3u);
    EXPECT_EQ(m_Enhancer->Counters().Evaluations(), 2u);

    // An absent input with a default takes the default; without one the
    // evaluation is skipped.
    UNICODE_STRING quiet = Wide(u"nothing");
    event = Send(m_Enhancer, kText, &quiet);
    EXPECT_EQ(Field<ULONG>(event, kLow), 7u);
    event->Release();
    event = Send(m_Enhancer, kOther, &other);
    EXPECT_EQ(event->GetFieldData(kLow), nullptr);
    event->Release();
    EXPECT_EQ(m_Enhancer->Counters().Evaluations(), 3u);
}

TEST_F(TemplateEnhancerTest, ChannelFilesChooseTheirVersionAndRefusalsKeepTheOld)
{
    // Versions 7 and 5 only: the version 5 automaton is installed.
    const std::vector<uint8_t> file = AutomatonFile({MaskBlob({1}, 7), MaskBlob({2}, 5)});
    ASSERT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size()), STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"go");
    UNICODE_STRING other = Wide(u"x");
    IEvent *event = Send(m_Enhancer, kText, &text, kOther, &other);
    EXPECT_EQ(Field<ULONG>(event, kLow), 4u);
    event->Release();

    const std::vector<uint8_t> onlySeven = AutomatonFile({MaskBlob({3}, 7)});
    struct Case {
        const char *Name;
        const void *Bytes;
        ULONG64 Size;
        ULONG Channel;
        NTSTATUS Expected;
        size_t Reports;
    };
    const Case cases[] = {
        {"null", nullptr, 100, kChannel, STATUS_INVALID_PARAMETER_2, 0},
        {"27 bytes", file.data(), 27, kChannel, STATUS_CHANNEL_FILE_SIZE, 1},
        {"another channel", file.data(), file.size(), kChannel + 1, STATUS_CHANNEL_NOT_CONFIGURED, 0},
        {"no usable version", onlySeven.data(), onlySeven.size(), kChannel, STATUS_VERSION_MISMATCH, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = m_Errors.Reports().size();
        EXPECT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), c.Channel, c.Bytes, c.Size), c.Expected);
        EXPECT_EQ(m_Errors.Reports().size() - before, c.Reports);
        event = Send(m_Enhancer, kText, &text, kOther, &other);
        EXPECT_EQ(Field<ULONG>(event, kLow), 4u);
        event->Release();
    }
}

// The channel's automaton runs through its run cache; one whose cache could
// not be built (the pool dry at each of the build's allocations in turn)
// splits the same match values, and the next file comes with its cache.
TEST_F(TemplateEnhancerTest, AutomataSplitAlikeWithAndWithoutTheirCache)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    std::vector<uint8_t> lean;
    qvsim::RegexBlobReport report;
    std::string error;
    ASSERT_TRUE(qvsim::CompileRegexBlob({"^/tmp/[a-z]+\\.sh"}, options, &lean, &report, &error)) << error;
    const std::vector<std::vector<uint8_t>> files = {AutomatonFile({MaskBlob({0, 1, 2, 32, 33, 41, 43, 45})}),
                                                     AutomatonFile({lean})};
    const std::vector<std::pair<std::u16string, std::u16string>> inputs = {
        {u"let us go", u"x"}, {u"/tmp/run.sh", u""}, {u"/tmp/Run.sh", u"go"}, {u"", u""}, {u"nothing", u"/tmp/a.sh"}};
    auto evaluate = [&] {
        std::vector<std::array<ULONG64, 3>> out;
        for (const auto &[first, second] : inputs) {
            UNICODE_STRING text = Wide(first);
            UNICODE_STRING other = Wide(second);
            IEvent *event = Send(m_Enhancer, kText, &text, kOther, &other);
            out.push_back({Field<ULONG>(event, kLow), Field<USHORT>(event, kMiddle), Field<ULONG>(event, kHigh)});
            event->Release();
        }
        return out;
    };
    for (const std::vector<uint8_t> &file : files) {
        ASSERT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size()), STATUS_SUCCESS);
        EXPECT_TRUE(m_Enhancer->AutomatonCachedForTest());
        const auto cached = evaluate();
        for (LONG allocations = 0; allocations < 8; ++allocations) {
            SCOPED_TRACE(allocations);
            {
                const qv::testing::ExhaustedCachePool pool(allocations);
                ASSERT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size()),
                          STATUS_SUCCESS);
            }
            if (allocations == 0) {
                EXPECT_FALSE(m_Enhancer->AutomatonCachedForTest());
            }
            EXPECT_EQ(evaluate(), cached);
        }
    }
    // The first file's values, as written above, and its cache again.
    const std::vector<uint8_t> &first = files[0];
    ASSERT_EQ(m_Enhancer->OnChannelFile(&m_World.Bus(), kChannel, first.data(), first.size()), STATUS_SUCCESS);
    EXPECT_TRUE(m_Enhancer->AutomatonCachedForTest());
    const auto values = evaluate();
    EXPECT_EQ(values[0], (std::array<ULONG64, 3>{7, 3, 0x2A}));
    EXPECT_EQ(values[1], (std::array<ULONG64, 3>{0, 0, 0}));
}

// ---- TemplateDfaMatcherActor ------------------------------------------------------

class MatcherTest : public TemplateTest {
protected:
    void SetUp() override
    {
        TemplateTest::SetUp();
        m_Matcher = new (QvPoolMarker{}, 0) TemplateDfaMatcherActor(nullptr);
        const TEMPLATE_MATCHER_CONFIG record{
            3, kOutbound, 0, 99, 1, m_Inputs, kFirst, kFirstShort, kSecond, kSecondShort, kCount, kOptional, kChannel};
        ASSERT_EQ(m_Matcher->ConfigureRecord(&record, sizeof(record)), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Matcher != nullptr) {
            m_Matcher->Release();
        }
    }
    NTSTATUS Deliver(const std::vector<MatcherEntrySpec> &entries)
    {
        const std::vector<uint8_t> file = WriteTemplateMatcherChannelFile(entries);
        return m_Matcher->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size());
    }
    // (first, count) of every thrown event.
    std::vector<std::pair<ULONG, ULONG>> Thrown()
    {
        std::vector<std::pair<ULONG, ULONG>> out;
        for (const auto &thrown : m_World.Bus().Throws()) {
            EXPECT_EQ(thrown.Event->GetEventId(), kOutbound);
            EXPECT_EQ(Field<ULONG>(thrown.Event, kOptional), 99u);
            out.emplace_back(Field<ULONG>(thrown.Event, kFirst), Field<ULONG>(thrown.Event, kCount));
        }
        m_World.Bus().ReleaseThrown();
        return out;
    }

    USHORT m_Inputs[1] = {kText};
    TemplateDfaMatcherActor *m_Matcher = nullptr;
};

TEST_F(MatcherTest, EachSelectedRecordThenTheCount)
{
    const std::vector<qv::content::TemplateRecordSpec> records = {{10, 1, 11, 2}, {20, 3, 21, 4}, {30, 5, 31, 6}};
    ASSERT_EQ(Deliver({{records, MaskBlob({0, 2})}}), STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"go");
    IEvent *event = Send(m_Matcher, kText, &text);
    event->Release();
    const std::vector<std::pair<ULONG, ULONG>> expected = {{10, 0}, {30, 0}, {0, 2}};
    EXPECT_EQ(Thrown(), expected);
    // The shared field is copied; the record's other values go to their fields.
    // No match: no event at all.
    UNICODE_STRING quiet = Wide(u"quiet");
    event = Send(m_Matcher, kText, &quiet);
    event->Release();
    EXPECT_TRUE(Thrown().empty());
}

TEST_F(MatcherTest, BitsBeyondTheRecordsAreIgnoredAndCounted)
{
    // Entry 0 has two records but its automaton also sets bits 2 and 5.
    ASSERT_EQ(Deliver({{{{10, 1, 11, 2}, {20, 3, 21, 4}}, MaskBlob({1, 2, 5})}, {{{40, 0, 0, 0}}, MaskBlob({0})}}),
              STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"go");
    IEvent *event = Send(m_Matcher, kText, &text);
    event->Release();
    const std::vector<std::pair<ULONG, ULONG>> expected = {{20, 0}, {40, 0}, {0, 2}};
    EXPECT_EQ(Thrown(), expected);
    EXPECT_EQ(m_Matcher->IgnoredBits(), 2u);
}

TEST_F(MatcherTest, ManyEntriesAndRecordsLeaveTheStackArrays)
{
    std::vector<MatcherEntrySpec> entries;
    for (ULONG e = 0; e < 10; ++e) {
        entries.push_back({{{e * 100, 0, 0, 0}, {e * 100 + 1, 0, 0, 0}}, MaskBlob({0, 1})});
    }
    ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"go");
    IEvent *event = Send(m_Matcher, kText, &text);
    event->Release();
    const auto thrown = Thrown();
    ASSERT_EQ(thrown.size(), 21u);
    EXPECT_EQ(thrown[19].first, 901u);
    EXPECT_EQ(thrown[20].second, 20u);
}

TEST_F(MatcherTest, RecordsOutsideTheFileAreRefused)
{
    ASSERT_EQ(Deliver({{{{10, 1, 11, 2}}, MaskBlob({0})}}), STATUS_SUCCESS);
    std::vector<uint8_t> file = WriteTemplateMatcherChannelFile({{{{50, 0, 0, 0}}, MaskBlob({0})}});
    file[28 + 4] = 0xFF; // the entry claims 255 records
    const size_t before = m_Errors.Reports().size();
    EXPECT_FALSE(NT_SUCCESS(m_Matcher->OnChannelFile(&m_World.Bus(), kChannel, file.data(), file.size())));
    EXPECT_EQ(m_Errors.Reports().size() - before, 1u);
    UNICODE_STRING text = Wide(u"go");
    IEvent *event = Send(m_Matcher, kText, &text);
    event->Release();
    const std::vector<std::pair<ULONG, ULONG>> expected = {{10, 0}, {0, 1}};
    EXPECT_EQ(Thrown(), expected);
}

// Each entry's automaton runs through its own cache; entries without one
// (no room for the list, or a build that ran dry part way) select the same
// records.
TEST_F(MatcherTest, EntriesSelectAlikeWithAndWithoutTheirCaches)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    std::vector<uint8_t> lean;
    qvsim::RegexBlobReport report;
    std::string error;
    ASSERT_TRUE(qvsim::CompileRegexBlob({"^/usr/bin/(curl|wget)$"}, options, &lean, &report, &error)) << error;
    const std::vector<MatcherEntrySpec> entries = {
        {{{10, 1, 11, 2}, {20, 3, 21, 4}}, MaskBlob({0, 1})},
        {{{30, 0, 0, 0}}, lean},
        {{{40, 0, 0, 0}, {50, 0, 0, 0}, {60, 0, 0, 0}}, MaskBlob({2}, 5)},
    };
    const std::vector<std::u16string> texts = {u"go", u"/usr/bin/curl", u"/usr/bin/wget go", u"quiet", u""};
    auto selected = [&] {
        std::vector<std::vector<std::pair<ULONG, ULONG>>> out;
        for (const std::u16string &t : texts) {
            UNICODE_STRING text = Wide(t);
            IEvent *event = Send(m_Matcher, kText, &text);
            event->Release();
            out.push_back(Thrown());
        }
        return out;
    };
    ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
    EXPECT_EQ(m_Matcher->CachedEntriesForTest(), 3u);
    const auto cached = selected();
    const std::vector<std::pair<ULONG, ULONG>> go = {{10, 0}, {20, 0}, {60, 0}, {0, 3}};
    const std::vector<std::pair<ULONG, ULONG>> curl = {{30, 0}, {0, 1}};
    EXPECT_EQ(cached[0], go);
    EXPECT_EQ(cached[1], curl);
    EXPECT_EQ(cached[2], go); // the anchored entry is not matched: "go" follows
    EXPECT_TRUE(cached[3].empty());
    for (LONG allocations = 0; allocations < 10; ++allocations) {
        SCOPED_TRACE(allocations);
        {
            const qv::testing::ExhaustedCachePool pool(allocations);
            ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
        }
        if (allocations == 0) {
            EXPECT_EQ(m_Matcher->CachedEntriesForTest(), 0u);
        }
        EXPECT_EQ(selected(), cached);
    }
    ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
    EXPECT_EQ(m_Matcher->CachedEntriesForTest(), 3u);
}

// An automaton large enough that its table has wide cells, as the rules'
// automata have: bits 0-4 for patterns the texts below never hold, then
// `patterns` from bit 5.
std::vector<uint8_t> WideBlob(const std::vector<std::string> &patterns)
{
    std::vector<std::string> all = {"curl.*http://x", "wget.*https://y", "python.*socat", "perl.*-enc",
                                    "nohup.*bash -i"};
    all.insert(all.end(), patterns.begin(), patterns.end());
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    options.Direction = qvsim::RegexDirection::Forward;
    options.StateBudget = 60000;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob(all, options, &blob, &report, &error)) << error;
    const DfaRunCacheHolder cache = DfaRunCacheBuild(reinterpret_cast<const DfaHeader *>(blob.data()), blob.size());
    EXPECT_TRUE(DfaLargeStringsJoinable(cache.get())) << patterns[0]; // the fixture walks them together
    return blob;
}

// Entries whose automata walk the event's strings together (in fours, the
// walks overlapping) among entries that run alone: every entry selects what
// its own run selects (uncached, one after the other); bits beyond an
// entry's records are counted alike.
TEST_F(MatcherTest, EntriesWalkedTogetherSelectAsAlone)
{
    auto records = [](ULONG entry, ULONG count) {
        std::vector<qv::content::TemplateRecordSpec> out;
        for (ULONG bit = 0; bit < count; ++bit) {
            out.push_back({entry * 100 + bit, 0, 0, 0});
        }
        return out;
    };
    std::vector<MatcherEntrySpec> entries;
    for (ULONG e = 0; e < 9; ++e) {
        const std::string own = "e" + std::to_string(e) + "x";
        if (e == 2) {
            entries.push_back({records(e, 3), MaskBlob({0, 2})}); // small: runs alone
        } else if (e == 6) {
            entries.push_back({records(e, 1), MaskBlob({0}, 5)});
        } else {
            // Entry 4 has a record for "go" (bit 5) but not for its own word.
            entries.push_back({records(e, e == 4 ? 6 : 7), WideBlob({"go", own + "|^" + own})});
        }
    }
    const std::vector<std::u16string> texts = {u"go", u"e3x go", u"e4x", u"quiet", u"", u"e0xe8x e7x e1x"};
    auto selected = [&] {
        std::vector<std::vector<std::pair<ULONG, ULONG>>> out;
        for (const std::u16string &t : texts) {
            UNICODE_STRING text = Wide(t);
            IEvent *event = Send(m_Matcher, kText, &text);
            event->Release();
            out.push_back(Thrown());
        }
        return out;
    };
    {
        const qv::testing::ExhaustedCachePool pool(0);
        ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Matcher->CachedEntriesForTest(), 0u);
    const auto alone = selected();
    const ULONG64 ignoredAlone = m_Matcher->IgnoredBits();
    ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
    EXPECT_EQ(m_Matcher->CachedEntriesForTest(), 9u);
    EXPECT_EQ(selected(), alone);
    EXPECT_EQ(m_Matcher->IgnoredBits() - ignoredAlone, ignoredAlone);
    const std::vector<std::pair<ULONG, ULONG>> go = {{5, 0},   {105, 0}, {200, 0}, {202, 0}, {305, 0}, {405, 0},
                                                     {505, 0}, {600, 0}, {705, 0}, {805, 0}, {0, 10}};
    EXPECT_EQ(alone[0], go);
    const std::vector<std::pair<ULONG, ULONG>> own = {{6, 0}, {106, 0}, {706, 0}, {806, 0}, {0, 4}};
    EXPECT_EQ(alone[5], own);
    EXPECT_EQ(ignoredAlone, 1u); // "e4x"
}

// An entry whose run fails ends the event's runs there, with nothing
// thrown: the entries after it, walked together with those before it,
// neither select nor count their bits beyond their records.
TEST_F(MatcherTest, AFailingEntryAmongJointOnesStopsTheEvent)
{
    std::vector<uint8_t> bytes;
    qvsim::RegexBlobReport report;
    std::string error;
    ASSERT_TRUE(qvsim::CompileRegexBlob({"go"}, qvsim::RegexBlobOptions{}, &bytes, &report, &error)) << error;
    // Entries 0 and 2 count the "go" bit (5) as beyond their records.
    const std::vector<MatcherEntrySpec> entries = {
        {{{1, 0, 0, 0}}, WideBlob({"go"})},
        {{{2, 0, 0, 0}}, bytes}, // a byte automaton: the UTF-16 run refuses it
        {{{3, 0, 0, 0}}, WideBlob({"go", "other"})},
        {{{4, 0, 0, 0}}, WideBlob({"go", "more", "than"})},
    };
    ASSERT_EQ(Deliver(entries), STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"go");
    IEvent *event = Send(m_Matcher, kText, &text);
    event->Release();
    EXPECT_TRUE(Thrown().empty());
    EXPECT_EQ(m_Matcher->IgnoredBits(), 1u);
}

// ---- ConfigZero's template automaton enhancer --------------------------------

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ConfigZero's text from the line that starts with `from` to the end of the
// line that starts with `to`; empty when either is missing.
std::string Lines(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t begin = text.find("\n" + from);
    const size_t last = begin == std::string::npos ? begin : text.find("\n" + to, begin);
    const size_t end = last == std::string::npos ? last : text.find('\n', last + 1);
    return end == std::string::npos ? std::string() : text.substr(begin + 1, end - begin);
}

// The enhancer made from ConfigZero's record, its fields as ConfigZero
// declares them, fed the content pack's file of its channel: a start whose
// command line holds "sarnel-templated" gets the pack's match (1 in each
// part), any other start zeros; telemetry counts every evaluation.
TEST(ConfigZeroTemplateDfaTest, ThePackFileJudgesTheStarts)
{
    const std::string zero = ReadFile(QV_CONFIGZERO_SOURCE);
    ASSERT_FALSE(zero.empty()) << QV_CONFIGZERO_SOURCE;
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3F9 class 0x472 class "
                         "TemplateDfaEnhancer }\n";
    for (const char *field : {"field 13 ", "field 14 ", "field 7450 ", "field 7451 ", "field 7452 "}) {
        const std::string line = Lines(zero, field, field);
        ASSERT_FALSE(line.empty()) << field;
        source += line;
    }
    const std::string record =
        Lines(zero, "data templatedfa_inputs", "receiver templatedfa TemplateDfaEnhancer config templatedfa_config");
    ASSERT_FALSE(record.empty()) << "ConfigZero has no templatedfa receiver";
    source += record + R"(
        event 0x3A000001 ProcessExecuted { ImageFileName optional CommandLine optional TemplateMatchValue optional
                                           TemplateMatchDisposition optional TemplateMatchInstance optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        route ProcessExecuted { node never { no { now templatedfa } } }
    )";
    EnhancerWorld world(source, {});
    ASSERT_TRUE(world.Ok()) << world.Error();
    CompiledConfiguration config(source);
    ASSERT_TRUE(config.Ok()) << config.Error();
    const ComponentEntry *entry = config.Receiver(CLID_TemplateDfaEnhancer);
    ASSERT_NE(entry, nullptr);
    const auto *fields = static_cast<const TEMPLATE_DFA_CONFIG *>(entry->Configuration);
    auto *enhancer = new (QvPoolMarker{}, 0) TemplateDfaEnhancer(nullptr);
    ASSERT_EQ(enhancer->ConfigureRecord(entry->Configuration, entry->ConfigurationSize), STATUS_SUCCESS);
    const std::string file = ReadFile(std::string(QV_CONTENT_PACK) + "/C-00001703-00000000-00000001.sys");
    ASSERT_FALSE(file.empty()) << QV_CONTENT_PACK;
    ASSERT_EQ(enhancer->OnChannelFile(&world.Bus(), fields->ChannelId, reinterpret_cast<const UCHAR *>(file.data()),
                                      file.size()),
              STATUS_SUCCESS);
    const struct {
        std::u16string Image;
        std::u16string CommandLine;
        ULONG Value;
        USHORT Disposition;
        ULONG Instance;
    } starts[] = {
        {u"/usr/bin/sh", u"sh -c 'echo sarnel-templated'", 1, 1, 1},
        {u"/usr/bin/sh", u"sh -c 'echo sarnel-template'", 0, 0, 0},
        {u"/usr/bin/true", u"true", 0, 0, 0},
        {u"/tmp/sarnel-templated/tool", u"tool", 1, 1, 1}, // the image's path alone
    };
    ULONG64 evaluations = 0;
    for (const auto &start : starts) {
        SCOPED_TRACE(std::string(start.CommandLine.begin(), start.CommandLine.end()));
        UNICODE_STRING image = Wide(start.Image);
        UNICODE_STRING command = Wide(start.CommandLine);
        IEvent *event = world.Event(0x3A000001, USHORT{13}, &image, USHORT{14}, &command);
        ASSERT_NE(event, nullptr);
        enhancer->HandleEvent(world.Dispatch(), event, 0);
        ++evaluations;
        const auto *value = static_cast<const ULONG *>(event->GetFieldData(fields->LowField));
        const auto *disposition = static_cast<const USHORT *>(event->GetFieldData(fields->MiddleField));
        const auto *instance = static_cast<const ULONG *>(event->GetFieldData(fields->HighField));
        ASSERT_NE(value, nullptr);
        ASSERT_NE(disposition, nullptr);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(*value, start.Value);
        EXPECT_EQ(*disposition, start.Disposition);
        EXPECT_EQ(*instance, start.Instance);
        event->Release();
    }
    EXPECT_EQ(enhancer->Counters().Evaluations(), evaluations);
    EXPECT_EQ(enhancer->Counters().ChannelUpdates(), 1u);
    EXPECT_EQ(enhancer->Counters().LastInstance(), 1u); // the last start's
    EXPECT_EQ(enhancer->Counters().LastDisposition(), 1u);
    enhancer->Release();
}

} // namespace
