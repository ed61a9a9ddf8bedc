// The message filter over written MF_CONFIG records: the frame and source
// checks, the operations' validators and evaluators, negation, the sources
// that reach other components, and the dynamic automaton channel.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/class_table.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "detect/correlator/testing/correlator_world.h"
#include "detect/dfa/dfa_channel_file.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "detect/filters/testing/filter_world.h"
#include "detect/filters/tests/telemetry_fakes.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/prefilter_builder.h"
#include "sim/content/regex_compiler.h"

namespace {

using namespace qv::testing;
using qv::content::MfConfigSpec;
using qv::content::MfConstant;
using qv::content::MfField;
using qv::content::MfInline;
using qv::content::MfText;
using qv::content::MfValueSpec;

constexpr USHORT kText = 0x2006;   // UTF-16
constexpr USHORT kBuffer = 0x400F; // bytes
constexpr USHORT kU32 = 8;
constexpr USHORT kTime = 1;
constexpr USHORT kMask = 18;
constexpr USHORT kSpan = 39;

enum : USHORT { kPath = 0x40, kOther = 0x41, kNumber = 0x42, kWhen = 0x43, kThen = 0x44, kData = 0x45 };

std::vector<uint8_t> U64(ULONG64 v, size_t size = 8)
{
    std::vector<uint8_t> bytes(size);
    memcpy(bytes.data(), &v, size);
    return bytes;
}

MfConfigSpec Spec(uint8_t op, std::vector<MfValueSpec> values, uint8_t flags = 0)
{
    MfConfigSpec spec;
    spec.Operation = op;
    spec.Flags = flags;
    spec.Values = std::move(values);
    return spec;
}

std::vector<uint8_t> Regex(const std::string &pattern, qvsim::RegexAlphabet alphabet)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = alphabet;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) << error;
    return blob;
}

TEST(MessageFilter, RecordFrameChecks)
{
    TraceCapture trace;
    struct Case {
        const char *Name;
        std::function<void(MfConfigSpec &)> Change;
        NTSTATUS Expected;
    };
    const std::vector<Case> cases = {
        {"14 bytes", [](MfConfigSpec &s) { s.SizeOverride = 14; }, STATUS_VERSION_MISMATCH},
        {"version 2", [](MfConfigSpec &s) { s.Version = 2; }, STATUS_VERSION_MISMATCH},
        {"count 0", [](MfConfigSpec &s) { s.CountOverride = 0; }, STATUS_VERSION_MISMATCH},
        {"count 23", [](MfConfigSpec &s) { s.CountOverride = 23; }, STATUS_VERSION_MISMATCH},
        {"count past the size",
         [](MfConfigSpec &s) {
             s.CountOverride = 2;
             s.SizeOverride = 15;
         },
         STATUS_VERSION_MISMATCH},
        {"operation 21", [](MfConfigSpec &s) { s.Operation = 21; }, STATUS_BAD_CONFIGURATION},
        {"source 10", [](MfConfigSpec &s) { s.Values[0].Source = 10; }, STATUS_BAD_CONFIGURATION},
        {"bm query type 1",
         [](MfConfigSpec &s) {
             s.Values[0].Source = 9;
             s.Values[0].QueryId = 1;
         },
         STATUS_BAD_CONFIGURATION},
        {"sm parameter source 3",
         [](MfConfigSpec &s) {
             s.Values[0].Source = 0;
             s.Values[0].Nested = {MfInline({1})};
         },
         STATUS_BAD_CONFIGURATION},
        {"valid", [](MfConfigSpec &) {}, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        MfConfigSpec spec = Spec(0, {MfField(kNumber, kU32, 4)});
        c.Change(spec);
        FilterUnderTest filter;
        EXPECT_EQ(filter.Configure(spec), c.Expected) << c.Name;
    }
    EXPECT_TRUE(trace.Contains("Invalid ValueCount=23. 0 or > max=22")) << trace.Text();

    // 22 values in 246 bytes: 21 strings and the automaton.
    std::vector<MfValueSpec> values(21, MfField(kPath, kText));
    values.push_back(MfInline(Regex("abc", qvsim::RegexAlphabet::Utf16Units)));
    MfConfigSpec full = Spec(17, values);
    FilterUnderTest filter;
    ASSERT_EQ(filter.Configure(full), STATUS_SUCCESS);
    MfEvent event;
    event.SetText(kPath, u"xxabcxx");
    EXPECT_EQ(filter.Filter(&event), 1);
}

TEST(MessageFilter, ValidatorsRefuseWhatTheirOperationCannotTake)
{
    const std::vector<std::pair<const char *, MfConfigSpec>> cases = {
        {"exists with two", Spec(0, {MfField(kNumber, kU32, 4), MfField(kNumber, kU32, 4)})},
        {"compare of unlike types", Spec(1, {MfField(kNumber, kU32, 4), MfConstant(kTime, U64(1))})},
        {"length against a non-number", Spec(4, {MfField(kPath, kText), MfConstant(kTime, U64(1))})},
        {"case-insensitive contains on buffers", Spec(10, {MfField(kData, kBuffer), MfConstant(kBuffer, {1})})},
        {"case-insensitive ends-with on buffers", Spec(12, {MfField(kData, kBuffer), MfConstant(kBuffer, {1})})},
        {"contains of numbers", Spec(7, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(1, 4))})},
        {"time span without a span", Spec(14, {MfField(kWhen, kTime), MfField(kThen, kTime)})},
        {"time span of other types",
         Spec(14, {MfField(kWhen, kU32, 4), MfField(kThen, kTime), MfConstant(kSpan, U64(1))})},
        {"masked without a mask",
         Spec(16, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(1, 4)), MfConstant(kU32, U64(1, 4))})},
        {"automaton not a buffer", Spec(17, {MfField(kPath, kText), MfConstant(kText, {})})},
        {"automaton too small", Spec(17, {MfField(kPath, kText), MfInline(std::vector<uint8_t>(40, 0))})},
        {"automaton that does not validate", Spec(17, {MfField(kPath, kText), MfInline(std::vector<uint8_t>(64, 1))})},
        {"binary automaton over strings",
         Spec(18, {MfField(kPath, kText), MfInline(Regex("a", qvsim::RegexAlphabet::Bytes))})},
        {"format match of a constant collection", Spec(19, {MfConstant(0x8429, U64(0)), MfConstant(kSpan, U64(1))})},
    };
    for (const auto &[name, spec] : cases) {
        FilterUnderTest filter;
        EXPECT_EQ(filter.Configure(spec), STATUS_BAD_CONFIGURATION) << name;
    }
}

// A 32-bit (or, with Type 11, 16-bit) number field read as its decimal text.
MfValueSpec AsText(USHORT field, USHORT type = kU32)
{
    MfValueSpec value = MfField(field, type, type == kU32 ? 4 : 2);
    value.Source = 5;
    return value;
}

struct OpCase {
    const char *Name;
    MfConfigSpec Spec;
    std::function<void(MfEvent &)> Fill;
    UCHAR Answer;
    NTSTATUS Status;
};

TEST(MessageFilter, OperationsAnswer)
{
    const ULONG64 second = 10000000; // 100-ns units
    const std::vector<OpCase>
        cases =
            {
                {"exists, present", Spec(0, {MfField(kNumber, kU32, 4)}), [](MfEvent &e) { e.Set(kNumber, 1); }, 1,
                 STATUS_SUCCESS},
                {"exists, absent", Spec(0, {MfField(kNumber, kU32, 4)}), [](MfEvent &) {}, 0, STATUS_NOT_FOUND},
                {"exists, absent, negated", Spec(0, {MfField(kNumber, kU32, 4)}, 1), [](MfEvent &) {}, 0,
                 STATUS_NOT_FOUND},
                {"exists, present, negated", Spec(0, {MfField(kNumber, kU32, 4)}, 1),
                 [](MfEvent &e) { e.Set(kNumber, 1); }, 0, STATUS_SUCCESS},
                {"equal numbers", Spec(1, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(7, 4))}),
                 [](MfEvent &e) { e.Set(kNumber, 7); }, 1, STATUS_SUCCESS},
                {"less, unsigned", Spec(2, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(0x80000000, 4))}),
                 [](MfEvent &e) { e.Set(kNumber, 7); }, 1, STATUS_SUCCESS},
                {"greater strings by length", Spec(3, {MfField(kPath, kText), MfText(u"ab")}),
                 [](MfEvent &e) { e.SetText(kPath, u"abc"); }, 1, STATUS_SUCCESS},
                {"unequal widths", Spec(1, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(7, 2))}),
                 [](MfEvent &e) { e.Set(kNumber, 7); }, 0, STATUS_PB_MALFORMED},
                {"length less", Spec(5, {MfField(kPath, kText), MfConstant(kU32, U64(8, 4))}),
                 [](MfEvent &e) { e.SetText(kPath, u"abc"); }, 1, STATUS_SUCCESS},
                {"contains empty", Spec(7, {MfField(kPath, kText), MfText(u"")}),
                 [](MfEvent &e) { e.SetText(kPath, u"abc"); }, 1, STATUS_SUCCESS},
                {"contains ignoring case", Spec(10, {MfField(kPath, kText), MfText(u"BIN/S")}),
                 [](MfEvent &e) { e.SetText(kPath, u"/usr/bin/sh"); }, 1, STATUS_SUCCESS},
                {"contains bytes", Spec(7, {MfField(kData, kBuffer), MfConstant(kBuffer, {2, 3})}),
                 [](MfEvent &e) {
                     e.SetBytes(kData, {1, 2, 3});
                 },
                 1, STATUS_SUCCESS},
                {"ends with", Spec(9, {MfField(kPath, kText), MfText(u"sh")}),
                 [](MfEvent &e) { e.SetText(kPath, u"/bin/sh"); }, 1, STATUS_SUCCESS},
                {"ends with, longer suffix", Spec(9, {MfField(kPath, kText), MfText(u"/usr/bin/sh")}),
                 [](MfEvent &e) { e.SetText(kPath, u"/bin/sh"); }, 0, STATUS_SUCCESS},
                {"begins with ignoring case", Spec(11, {MfField(kPath, kText), MfText(u"/BIN")}),
                 [](MfEvent &e) { e.SetText(kPath, u"/bin/sh"); }, 1, STATUS_SUCCESS},
                {"equal ignoring case", Spec(13, {MfField(kPath, kText), MfText(u"/BIN/SH")}),
                 [](MfEvent &e) { e.SetText(kPath, u"/bin/sh"); }, 1, STATUS_SUCCESS},
                {"one second within 1000 ms",
                 Spec(14, {MfField(kWhen, kTime), MfField(kThen, kTime), MfConstant(kSpan, U64(1000))}),
                 [&](MfEvent &e) {
                     e.Set(kWhen, 5 * second);
                     e.Set(kThen, 4 * second);
                 },
                 1, STATUS_SUCCESS},
                {"one second beyond 999 ms",
                 Spec(14, {MfField(kWhen, kTime), MfField(kThen, kTime), MfConstant(kSpan, U64(999))}),
                 [&](MfEvent &e) {
                     e.Set(kWhen, 5 * second);
                     e.Set(kThen, 4 * second);
                 },
                 0, STATUS_SUCCESS},
                {"ordered span, B earlier",
                 Spec(15, {MfField(kWhen, kTime), MfField(kThen, kTime), MfConstant(kSpan, U64(~0ull >> 4))}),
                 [&](MfEvent &e) {
                     e.Set(kWhen, 5 * second);
                     e.Set(kThen, 4 * second);
                 },
                 0, STATUS_SUCCESS},
                {"masked equal bits",
                 Spec(16, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(0xF0, 4)), MfConstant(kMask, U64(0xF0))}),
                 [](MfEvent &e) { e.Set(kNumber, 0xF3); }, 1, STATUS_SUCCESS},
                {"masked of unlike widths",
                 Spec(16, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(0xF0, 2)), MfConstant(kMask, U64(0xF0))}),
                 [](MfEvent &e) { e.Set(kNumber, 0xF3); }, 0, STATUS_PB_MALFORMED},
                {"automaton over strings",
                 Spec(17, {MfField(kPath, kText), MfField(kOther, kText),
                           MfInline(Regex("/tmp/[a-z]+", qvsim::RegexAlphabet::Utf16Units))}),
                 [](MfEvent &e) {
                     e.SetText(kPath, u"/usr/bin/true");
                     e.SetText(kOther, u"/tmp/x1");
                 },
                 1, STATUS_SUCCESS},
                {"automaton over bytes, no match",
                 Spec(18, {MfField(kData, kBuffer), MfInline(Regex("ELF", qvsim::RegexAlphabet::Bytes))}),
                 [](MfEvent &e) {
                     e.SetBytes(kData, {'M', 'Z'});
                 },
                 0, STATUS_SUCCESS},
                // A number field as its decimal text, the longest there is.
                {"number as text",
                 Spec(17, {AsText(kNumber), MfInline(Regex("^42$", qvsim::RegexAlphabet::Utf16Units))}),
                 [](MfEvent &e) { e.Set(kNumber, 42); }, 1, STATUS_SUCCESS},
                {"the least number as text",
                 Spec(17, {AsText(kNumber), MfInline(Regex("^-2147483648$", qvsim::RegexAlphabet::Utf16Units))}),
                 [](MfEvent &e) { e.Set(kNumber, 0x80000000u); }, 1, STATUS_SUCCESS},
                // A u16 (a port) is unsigned: 41022, not -24514.
                {"a u16 above 32767 as text",
                 Spec(17, {AsText(kNumber, 11), MfInline(Regex("^41022$", qvsim::RegexAlphabet::Utf16Units))}),
                 [](MfEvent &e) { e.Set(kNumber, 41022); }, 1, STATUS_SUCCESS},
                {"text Type over a number field", Spec(9, {MfField(kNumber, kText), MfText(u"x")}),
                 [](MfEvent &e) { e.Set(kNumber, 0x1234); }, 0, STATUS_SM_FIELD_ABSENT},
                {"absent operand of a comparison", Spec(1, {MfField(kNumber, kU32, 4), MfConstant(kU32, U64(7, 4))}, 1),
                 [](MfEvent &) {}, 0, STATUS_SM_FIELD_ABSENT},
            };
    for (const OpCase &c : cases) {
        FilterUnderTest filter;
        ASSERT_EQ(filter.Configure(c.Spec), STATUS_SUCCESS) << c.Name;
        MfEvent event;
        c.Fill(event);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(filter.Filter(&event, &status), c.Answer) << c.Name;
        EXPECT_EQ(status, c.Status) << c.Name;
    }
}

// Sources that reach other components, each missing its component.
TEST(MessageFilter, MissingComponentsGiveTheirAnswers)
{
    ProgramContext program({CLID_TagSet});
    ManifestBus bus(nullptr);
    bus.SetContext(program.Context());
    MfEvent event;
    event.Set(kNumber, 4);

    // No situational model handed over: the value fails, the answer is 0.
    MfValueSpec query;
    query.Source = 0;
    query.Type = kU32;
    query.QueryId = 3;
    query.Nested = {MfField(kNumber, kU32, 4)};
    FilterUnderTest sm(program.Context());
    ASSERT_EQ(sm.Configure(Spec(0, {query}, 1)), STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(sm.Filter(&event, &status, &bus), 0);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);

    // No bounding manager: no selector covers the event, the value is 1.
    MfValueSpec bounding;
    bounding.Source = 9;
    bounding.Type = 11;
    FilterUnderTest bm(program.Context());
    ASSERT_EQ(bm.Configure(Spec(1, {bounding, MfConstant(11, U64(1, 2))})), STATUS_SUCCESS);
    EXPECT_EQ(bm.Filter(&event, &status, &bus), 1);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

// The correlator's state through the query interface, keyed by an event field.
TEST(MessageFilter, CorrelatorStateQuery)
{
    CmWorld world(nullptr, {CLID_PopulateEvent, CLID_TagSet, CLID_CorrelatorManager});
    ASSERT_TRUE(world.Ok()) << world.Why();
    qv::content::CmCorrelatorSpec c = KeyedByPid(0x77, 3, 1);
    c.At(0, 0) = {2, 0xFFFF};
    qv::content::CmConfigSpec config;
    config.Correlators.push_back(c);
    ASSERT_EQ(world.Install(config), STATUS_SUCCESS);
    // Through the process's own manager, created by class id.
    ProgramContext &program = world.Program();
    ICorrelatorQuery *query = nullptr;
    ASSERT_EQ(program.Create(CLID_CorrelatorManager, IID_ICorrelatorQuery, reinterpret_cast<void **>(&query)),
              STATUS_SUCCESS);
    auto *manager = dynamic_cast<CorrelatorManager *>(query);
    ASSERT_NE(manager, nullptr);
    const qv::content::ResolvedRecord record = qv::content::WriteCorrelatorConfig(config);
    ASSERT_EQ(manager->SetSpecifications(record.Data(), record.Size()), STATUS_SUCCESS);
    IEvent *opened = world.Event({{kCmPid, 12}});
    ASSERT_EQ(manager->ProcessEvent(&world.Bus(), opened, qv::content::CmRouting(0x77, 0, 0)), STATUS_SUCCESS);
    opened->Release();

    ManifestBus bus(nullptr);
    bus.SetContext(program.Context());
    MfValueSpec state;
    state.Source = 6;
    state.Type = 11; // 16 bits
    state.QueryType = 1;
    state.Correlator = 0x77;
    state.Nested = {MfField(kNumber, kU32, 4)};
    FilterUnderTest filter(program.Context());
    ASSERT_EQ(filter.Configure(Spec(1, {state, MfConstant(11, U64(2, 2))})), STATUS_SUCCESS);
    MfEvent event;
    event.Set(kNumber, 12);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(filter.Filter(&event, &status, &bus), 1);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Another key has no instance: an absent value, quietly 0.
    event.Set(kNumber, 13);
    EXPECT_EQ(filter.Filter(&event, &status, &bus), 0);
    EXPECT_EQ(status, STATUS_SM_FIELD_ABSENT);
    (void)manager->SetSpecifications(nullptr, 0);
    query->Release();
}

std::vector<uint8_t> StringDfaFile(uint16_t type, const std::string &pattern)
{
    return qvsim::BuildDfaChannelFile(type, {{Regex(pattern, qvsim::RegexAlphabet::Utf16Units), {}, 0}});
}

// A dynamic filter takes its automaton from its channel and swaps it under
// its lock while eight threads filter; a file of another type is kept out.
TEST(MessageFilter, DynamicAutomatonSwapsWhileThreadsFilter)
{
    FilterUnderTest filter;
    ASSERT_EQ(filter.Configure(Spec(17, {MfField(kPath, kText), qv::content::MfChannel(5100)})), STATUS_SUCCESS);
    ASSERT_TRUE(filter->IsDynamic());
    MfEvent event;
    event.SetText(kPath, u"/opt/alpha");
    // No automaton yet: 0.
    EXPECT_EQ(filter.Filter(&event), 0);

    const std::vector<uint8_t> alpha = StringDfaFile(DfaChannelStringDfa, "alpha");
    const std::vector<uint8_t> beta = StringDfaFile(DfaChannelStringDfaAlternate, "beta");
    ASSERT_EQ(filter->AcceptChannelFile(5100, alpha.data(), alpha.size()), STATUS_SUCCESS);
    EXPECT_EQ(filter.Filter(&event), 1);

    TraceCapture trace;
    const std::vector<uint8_t> dynp =
        qvsim::BuildDfaChannelFile(DfaChannelDynp, {{{}, std::vector<uint8_t>(12, 7), 0}});
    EXPECT_EQ(filter->AcceptChannelFile(5100, dynp.data(), dynp.size()), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("Unsupported format id 4.")) << trace.Text();
    std::vector<uint8_t> broken = alpha;
    broken[broken.size() - 8] ^= 0xFF;
    broken.resize(40);
    EXPECT_NE(filter->AcceptChannelFile(5100, broken.data(), broken.size()), STATUS_SUCCESS);
    EXPECT_EQ(filter.Filter(&event), 1);

    std::atomic<bool> stop{false};
    std::atomic<ULONG> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            MfEvent mine;
            mine.SetText(kPath, u"alpha-beta");
            while (!stop.load()) {
                NTSTATUS status = STATUS_SUCCESS;
                if (filter.Filter(&mine, &status) != 1 || status != STATUS_SUCCESS) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const std::vector<uint8_t> &file = i % 2 == 0 ? beta : alpha;
        ASSERT_EQ(filter->AcceptChannelFile(5100, file.data(), file.size()), STATUS_SUCCESS);
    }
    stop.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    // The last file was alpha's.
    event.SetText(kPath, u"beta");
    EXPECT_EQ(filter.Filter(&event), 0);
}

// Configured as the bus configures it, a dynamic filter registers its
// channel as a template telemetry source of kind 2, counts each evaluation
// by its answer, reports each accepted channel file's content version and
// unregisters when it goes; a static one has no source, and a source that
// cannot be registered fails the configuration.
TEST(MessageFilter, DynamicFiltersReportToTemplateTelemetry)
{
    ProgramContext program({CLID_ChannelManager, CLID_TemplateTelemetryActor});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    TelemetryCalls &calls = RecordedTelemetry();
    const auto dynamic = [] { return Spec(17, {MfField(kPath, kText), qv::content::MfChannel(5100)}); };
    calls.Reset();
    {
        FilterUnderTest filter(program.Context());
        ASSERT_EQ(filter.ConfigureOnTheBus(dynamic()), STATUS_SUCCESS);
        EXPECT_EQ(calls.Registered, (std::vector<std::pair<ULONG, ULONG>>{{5100, 2}}));
        MfEvent event;
        event.SetText(kPath, u"/opt/alpha");
        EXPECT_EQ(filter.Filter(&event), 0); // no automaton yet
        const std::vector<uint8_t> alpha = StringDfaFile(DfaChannelStringDfa, "alpha");
        ASSERT_EQ(filter->AcceptChannelFile(5100, alpha.data(), alpha.size()), STATUS_SUCCESS);
        EXPECT_EQ(filter.Filter(&event), 1);
        EXPECT_EQ(filter.Filter(&event), 1);
        EXPECT_EQ(calls.Positive, 2u);
        EXPECT_EQ(calls.Negative, 1u);
        ULONG version = 0;
        memcpy(&version, alpha.data() + 16, sizeof(version));
        EXPECT_EQ(calls.Updates, (std::vector<std::pair<ULONG, ULONG>>{{5100, version}}));
        EXPECT_EQ(calls.Unregistered, 0u);
    }
    EXPECT_EQ(calls.Unregistered, 1u);
    calls.Reset();
    {
        FilterUnderTest filter(program.Context());
        ASSERT_EQ(filter.ConfigureOnTheBus(Spec(0, {MfField(kNumber, kU32, 4)})), STATUS_SUCCESS);
        MfEvent event;
        event.Set(kNumber, 7);
        EXPECT_EQ(filter.Filter(&event), 1);
        EXPECT_TRUE(calls.Registered.empty());
        EXPECT_EQ(calls.Positive + calls.Negative, 0u);
    }
    calls.Reset();
    calls.Refuse = true;
    {
        TraceCapture trace;
        FilterUnderTest filter(program.Context());
        EXPECT_EQ(filter.ConfigureOnTheBus(dynamic()), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(trace.Contains("Couldn't register template telemetry source")) << trace.Text();
        MfEvent event;
        event.SetText(kPath, u"/opt/alpha");
        EXPECT_EQ(filter.Filter(&event), 0); // not configured
    }
    calls.Reset();
}

// The first accepted record stays: a later one is refused and the filter
// answers as before.
TEST(MessageFilter, TheFirstConfigurationIsTheOnlyOne)
{
    TraceCapture trace;
    FilterUnderTest filter;
    MfEvent event;
    event.Set(kNumber, 7);
    EXPECT_EQ(filter.Filter(&event), 0);
    ASSERT_EQ(filter.Configure(Spec(0, {MfField(kNumber, kU32, 4)})), STATUS_SUCCESS);
    EXPECT_EQ(filter.Filter(&event), 1);
    const qv::content::ResolvedRecord negated = qv::content::WriteMfConfig(Spec(0, {MfField(kNumber, kU32, 4)}, 1));
    const MfBounds bounds{negated.Data(), negated.Data() + negated.Size()};
    EXPECT_EQ(filter->Configure(negated.Data(), negated.Size(), bounds, false), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(trace.Contains("Message filter is configured already")) << trace.Text();
    EXPECT_EQ(filter.Filter(&event), 1);
}

// Evaluations on eight threads while the filter is configured: each sees
// no record (0) or the whole record (1), never a part of it.
TEST(MessageFilter, EvaluationsDuringTheConfigurationSeeNoneOrAll)
{
    FilterUnderTest filter;
    std::atomic<bool> configured{false};
    std::atomic<ULONG> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            MfEvent event;
            event.Set(kNumber, 7);
            int ones = 0;
            while (ones < 200) {
                const bool after = configured.load();
                const UCHAR answer = filter.Filter(&event);
                if (after && answer != 1) {
                    ++wrong;
                }
                ones += answer == 1 ? 1 : 0;
            }
        });
    }
    ASSERT_EQ(filter.Configure(Spec(0, {MfField(kNumber, kU32, 4)})), STATUS_SUCCESS);
    configured = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
}

TEST(MessageFilter, ChannelFilesForStaticFiltersAreRefused)
{
    FilterUnderTest filter;
    ASSERT_EQ(filter.Configure(Spec(0, {MfField(kNumber, kU32, 4)})), STATUS_SUCCESS);
    const std::vector<uint8_t> alpha = StringDfaFile(DfaChannelStringDfa, "alpha");
    EXPECT_EQ(filter->AcceptChannelFile(5100, alpha.data(), alpha.size()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(filter->AcceptChannelFile(5100, alpha.data(), 27), STATUS_INVALID_PARAMETER);
}

// UTF-8 text as UTF-16 units, surrogate pairs above U+FFFF.
std::u16string Utf16Of(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t point = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n && i + k < text.size(); ++k) {
            point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (point > 0xFFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
        i += n;
    }
    return out;
}

// Operations 17 and 18 give the same answers through the automaton's run
// cache as without one (a cache that could not be built, or only in part):
// lean and capture automata, several strings, code points, containers and
// literal sets, from the record and from a channel value's default.
TEST(MessageFilter, AutomataAnswerAlikeWithAndWithoutTheirCache)
{
    using qvsim::RegexAlphabet;
    struct AutomatonCase {
        const char *Name;
        uint8_t Operation;
        std::vector<std::string> Patterns;
        RegexAlphabet Alphabet;
        bool Channel; // the channel value's default in place of an inline value
        uint16_t Version;
        uint32_t StateBudget; // small: the patterns split into a container
        // Texts of the one or two fields, and the answer.
        std::vector<std::pair<std::vector<std::string>, UCHAR>> Inputs;
    };
    std::vector<std::string> literals;
    for (int i = 0; i < 100; ++i) {
        literals.push_back("/opt/tool" + std::to_string(i * 37) + "/bin");
    }
    const std::vector<AutomatonCase> cases = {
        {"lean UTF-16 units",
         17,
         {"[a-z]+\\.so\\.[0-9]+x"},
         RegexAlphabet::Utf16Units,
         false,
         6,
         20000,
         {{{"/usr/lib/libc.so.6x"}, 1}, {{"/usr/lib/libc.so.6 "}, 0}, {{""}, 0}, {{"LIBC.SO.6x"}, 0}}},
        {"anchored, over two strings",
         17,
         {"/tmp/[a-z]+$"},
         RegexAlphabet::Utf16Units,
         false,
         6,
         20000,
         {{{"x", "/tmp/ab"}, 1}, {{"/tmp/ab", "x"}, 0}, {{"/tmp/1", "/tmp/"}, 0}}},
        {"anchored at the end, read from there",
         17,
         {"/tmp/[^/]+\\.sh$"},
         RegexAlphabet::Utf16Units,
         false,
         6,
         20000,
         {{{std::string(247, 'a') + "/tmp/a.sh"}, 1},
          {{std::string(245, 'a') + "/tmp/a/b.sh"}, 0},
          {{"/tmp/a.sh" + std::string(247, 'a')}, 0},
          {{"/tmp/caf\xc3\xa9.sh"}, 1},
          {{""}, 0}}},
        {"units above 255",
         17,
         {"caf\u00e9|\u4e2d\u6587"},
         RegexAlphabet::Utf16Units,
         false,
         6,
         20000,
         {{{"un caf\xc3\xa9"}, 1}, {{"cafe"}, 0}, {{"\xe4\xb8\xad\xe6\x96\x87"}, 1}}},
        {"code points",
         17,
         {"^.{3}$"},
         RegexAlphabet::CodePoints,
         false,
         6,
         20000,
         {{{"abc"}, 1},
          {{"ab"}, 0},
          {{"\xf0\x9f\x98\x80"
            "bc"},
           1}}},
        {"container of three",
         17,
         {"alpha", "beta[0-9]+", "gam+a$"},
         RegexAlphabet::Utf16Units,
         false,
         5,
         12,
         {{{"x beta7"}, 1}, {{"gamma!"}, 0}, {{"gammma"}, 1}, {{"bet"}, 0}}},
        {"literal set",
         18,
         literals,
         RegexAlphabet::Bytes,
         false,
         6,
         20000,
         {{{"/opt/tool37/bin/x"}, 1}, {{"/opt/tool38/bin"}, 0}, {{"a /opt/tool1443/bin"}, 1}}},
        {"channel default",
         17,
         {"sh$"},
         RegexAlphabet::Utf16Units,
         true,
         6,
         20000,
         {{{"/bin/sh"}, 1}, {{"/bin/bash"}, 1}, {{"/bin/shx"}, 0}}},
        {"bytes",
         18,
         {"^\\x7fELF", "MZ"},
         RegexAlphabet::Bytes,
         false,
         6,
         20000,
         {{{"\x7f"
            "ELF\x02"},
           1},
          {{"xMZ"}, 1},
          {{"ELF"}, 0}}},
    };
    for (const AutomatonCase &c : cases) {
        SCOPED_TRACE(c.Name);
        qvsim::RegexBlobOptions options;
        options.Version = c.Version;
        options.StateBudget = c.StateBudget;
        options.Alphabet = c.Alphabet;
        options.AnyMatch = c.Patterns.size() > 10;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        ASSERT_TRUE(qvsim::CompileRegexBlob(c.Patterns, options, &blob, &report, &error)) << error;
        EXPECT_EQ(report.Container, c.StateBudget < 20000);
        EXPECT_EQ(report.Prefilter, c.Patterns.size() >= qvsim::RegexPrefilterMinimum);
        const bool wide = c.Operation == 17;
        const USHORT type = wide ? kText : kBuffer;
        const size_t fields = c.Inputs[0].first.size();
        std::vector<MfValueSpec> values;
        for (size_t f = 0; f < fields; ++f) {
            values.push_back(MfField(wide ? static_cast<USHORT>(kPath + f) : USHORT{kData}, type));
        }
        values.push_back(c.Channel ? qv::content::MfChannel(5100, blob) : MfInline(blob));
        const MfConfigSpec spec = Spec(c.Operation, values);
        FilterUnderTest cached;
        ASSERT_EQ(cached.Configure(spec), STATUS_SUCCESS);
        EXPECT_TRUE(cached->AutomatonCachedForTest());
        // The pool running dry at each of the build's allocations in turn.
        std::vector<std::unique_ptr<FilterUnderTest>> starved;
        for (LONG allocations = 0; allocations < 12; ++allocations) {
            const ExhaustedCachePool pool(allocations);
            starved.push_back(std::make_unique<FilterUnderTest>());
            ASSERT_EQ(starved.back()->Configure(spec), STATUS_SUCCESS);
        }
        EXPECT_FALSE((*starved[0])->AutomatonCachedForTest());
        for (const auto &[texts, answer] : c.Inputs) {
            MfEvent event;
            for (size_t f = 0; f < texts.size(); ++f) {
                if (wide) {
                    event.SetText(static_cast<USHORT>(kPath + f), Utf16Of(texts[f]));
                } else {
                    event.SetBytes(kData, std::vector<UCHAR>(texts[f].begin(), texts[f].end()));
                }
            }
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            EXPECT_EQ(cached.Filter(&event, &status), answer) << texts[0];
            EXPECT_EQ(status, STATUS_SUCCESS);
            for (size_t i = 0; i < starved.size(); ++i) {
                EXPECT_EQ(starved[i]->Filter(&event, &status), answer) << texts[0] << " after " << i;
                EXPECT_EQ(status, STATUS_SUCCESS);
            }
        }
    }
}

// A channel file's automaton gets its cache with it; one whose cache cannot
// be built runs uncached with the same answers, and the next file's comes
// with its own cache again. The record's default keeps its cache until a
// file replaces it.
TEST(MessageFilter, ChannelAutomataComeWithTheirCache)
{
    FilterUnderTest filter;
    const std::vector<uint8_t> fallback = Regex("fallback", qvsim::RegexAlphabet::Utf16Units);
    ASSERT_EQ(filter.Configure(Spec(17, {MfField(kPath, kText), qv::content::MfChannel(5100, fallback)})),
              STATUS_SUCCESS);
    MfEvent event;
    event.SetText(kPath, u"/opt/alpha-fallback");
    EXPECT_TRUE(filter->AutomatonCachedForTest());
    EXPECT_EQ(filter.Filter(&event), 1);

    const std::vector<uint8_t> alpha = StringDfaFile(DfaChannelStringDfa, "alpha$");
    const std::vector<uint8_t> beta = StringDfaFile(DfaChannelStringDfaAlternate, "beta");
    {
        const ExhaustedCachePool pool;
        ASSERT_EQ(filter->AcceptChannelFile(5100, alpha.data(), alpha.size()), STATUS_SUCCESS);
    }
    EXPECT_FALSE(filter->AutomatonCachedForTest());
    EXPECT_EQ(filter.Filter(&event), 0);
    event.SetText(kPath, u"/opt/fallback-alpha");
    EXPECT_EQ(filter.Filter(&event), 1);
    ASSERT_EQ(filter->AcceptChannelFile(5100, beta.data(), beta.size()), STATUS_SUCCESS);
    EXPECT_TRUE(filter->AutomatonCachedForTest());
    EXPECT_EQ(filter.Filter(&event), 0);
    event.SetText(kPath, u"/opt/beta");
    EXPECT_EQ(filter.Filter(&event), 1);
}

// Readers on eight threads while the channel swaps automata of unlike
// shapes (lean, container, literal set), some of them without a cache:
// each answer is the one both automata give, never that of a cache run over
// another automaton or freed under the run.
TEST(MessageFilter, CachedAutomataSwapWhileThreadsFilter)
{
    FilterUnderTest filter;
    ASSERT_EQ(filter.Configure(Spec(17, {MfField(kPath, kText), qv::content::MfChannel(5100)})), STATUS_SUCCESS);
    std::vector<std::string> literals = {"/usr/bin/curl"};
    for (int i = 0; i < 40; ++i) {
        literals.push_back("/opt/tool" + std::to_string(i) + "/bin");
    }
    const std::vector<std::vector<uint8_t>> files = {
        StringDfaFile(DfaChannelStringDfa, "^/usr/bin/(curl|wget)$"),
        qvsim::BuildDfaChannelFile(DfaChannelStringDfa, {{[&] {
                                                              qvsim::RegexBlobOptions options;
                                                              options.Version = 6;
                                                              options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
                                                              options.AnyMatch = true;
                                                              std::vector<uint8_t> blob;
                                                              qvsim::RegexBlobReport report;
                                                              std::string error;
                                                              EXPECT_TRUE(qvsim::CompileRegexBlob(
                                                                  literals, options, &blob, &report, &error));
                                                              return blob;
                                                          }(),
                                                          {},
                                                          0}}),
        StringDfaFile(DfaChannelStringDfaAlternate, "curl$|^/nothing"),
    };
    ASSERT_EQ(filter->AcceptChannelFile(5100, files[0].data(), files[0].size()), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<ULONG> wrong{0};
    std::atomic<ULONG> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            MfEvent yes;
            yes.SetText(kPath, u"/usr/bin/curl");
            MfEvent no;
            no.SetText(kPath, u"/usr/bin/cur");
            while (!stop.load()) {
                NTSTATUS status = STATUS_SUCCESS;
                if (filter.Filter(&yes, &status) != 1 || status != STATUS_SUCCESS) {
                    wrong.fetch_add(1);
                }
                if (filter.Filter(&no, &status) != 0 || status != STATUS_SUCCESS) {
                    wrong.fetch_add(1);
                }
                runs.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        const std::vector<uint8_t> &file = files[static_cast<size_t>(i) % files.size()];
        if (i % 5 == 3) {
            const ExhaustedCachePool pool;
            ASSERT_EQ(filter->AcceptChannelFile(5100, file.data(), file.size()), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(filter->AcceptChannelFile(5100, file.data(), file.size()), STATUS_SUCCESS);
        }
    }
    // Readers get past the last swap before they stop.
    const ULONG seen = runs.load();
    while (runs.load() < seen + 8) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_TRUE(filter->AutomatonCachedForTest());
}

std::string ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ConfigZero's noise filters (operation 17, the automaton a channel's) made
// from their compiled records, fed the content pack's file of their channel:
// before the file every event is quiet, after it the marked events are
// noise and the others (the detection cases' judged marks among them) are
// not. Every such filter of ConfigZero has its cases here.
TEST(ConfigZeroNoiseFilterTest, ThePackFilesMarkTheNoisyEvents)
{
    CompiledConfiguration zero(ReadWhole(QV_CONFIGZERO_SOURCE));
    ASSERT_TRUE(zero.Ok()) << zero.Error();
    ManifestBus bus(zero.Manifest());
    struct Case {
        ULONG Channel;
        std::vector<USHORT> Fields;
        std::vector<std::u16string> Values; // text; a number field's as decimal digits
        UCHAR Noise;
    };
    const Case cases[] = {
        {1700, {13}, {u"/tmp/sarnel-demo/noisy"}, 1},
        {1700, {13}, {u"/tmp/sarnel-demo/noisy2"}, 0},
        {1701, {15}, {u"/tmp/sarnel-demo/noisy-files/sarnel-judged-filtered-3"}, 1},
        {1701, {15}, {u"/tmp/sarnel-demo/judge/sarnel-judged-3"}, 0},
        // Local, then remote port.
        {1717, {168, 169}, {u"41022", u"28478"}, 1}, // a connect to the port
        {1717, {168, 169}, {u"28478", u"0"}, 1},     // a listen on it
        {1717, {168, 169}, {u"28478", u"41022"}, 1}, // an accept on it
        {1717, {168, 169}, {u"41022", u"28479"}, 0}, // the judged port
        {1717, {168, 169}, {u"2847", u"8"}, 0},
        {1717, {168, 169}, {u"65535", u"284"}, 0},
        {1718, {297}, {u"sarnel-noisy-7.test"}, 1},
        {1718, {297}, {u"sarnel-judged-7.test"}, 0},
        {1718, {4138}, {u"sarnel-noisy-7.test"}, 1},
        {1718, {4138}, {u"127.0.0.1:28480"}, 0},
        {1718, {5371}, {u"sarnel-noisy"}, 1},
        {1718, {5371}, {u"sarnel-judged"}, 0},
        {1719, {3510}, {u"sarnel-noisy"}, 1},
        {1719, {3510}, {u"sarnel-judged"}, 0},
        {1719, {4555}, {u"sarnel-noisy"}, 1},
        {1719, {4555}, {u"sarnel-judged"}, 0},
        {1720, {15}, {u"/tmp/sarnel-demo/kinds-a/sarnel-noisy-lib.so"}, 1},
        {1720, {15}, {u"/tmp/sarnel-demo/kinds-a/sarnel-judged-lib.so"}, 0},
        {1721, {78}, {u"sarnel-noisy-12"}, 1},
        {1721, {78}, {u"sarnel-judged-12"}, 0},
        {1721, {4437}, {u"sarnel-noisy-staff"}, 1},
        {1721, {4437}, {u"staff"}, 0},
        {1722, {7199}, {u"/sys/fs/cgroup/sarnel-noisy-ab.slice/docker-ab.scope"}, 1},
        {1722, {7199}, {u"/sys/fs/cgroup/sarnel-judged-ab.slice/docker-ab.scope"}, 0},
        {1722, {4147}, {u"/var/lib/sarnel-noisy/root"}, 1},
        {1722, {4147}, {u"/"}, 0},
        {1722, {2398}, {u"28479a1e-7b7d-4c39-9a51-2d1f0e6b8c3a"}, 0}, // a uid has no room for the mark
        {1722, {7426}, {u"sarnel-noisy-web"}, 1},                     // the watcher's pod name
        {1722, {7426}, {u"sarnel-judged-web"}, 0},
        {1723, {3113}, {u"/tmp/sarnel-demo/fim/sarnel-noisy-4"}, 1},
        {1723, {3113}, {u"/tmp/sarnel-demo/fim/sarnel-judged-4"}, 0},
        {1724, {896}, {u"/tmp/sarnel-demo/kinds-a/sarnel-noisy-script.sh"}, 1},
        {1724, {896}, {u"/tmp/sarnel-demo/kinds-a/sarnel-judged-script.sh"}, 0},
        {1724, {5821}, {u"echo sarnel-noisy | cat"}, 1},
        {1724, {5821}, {u"echo sarnel-judged | cat"}, 0},
        {1724, {15}, {u"/var/www/sarnel-noisy.php"}, 1},
        {1724, {15}, {u"/var/www/index.php"}, 0},
    };
    std::set<std::pair<ULONG, std::vector<USHORT>>> covered;
    const SubConfig *sub = zero.Sub();
    for (USHORT i = 0; i < sub->FilterCount; ++i) {
        const ComponentEntry entry = sub->Filters[i];
        const auto *record = static_cast<const UCHAR *>(entry.Configuration);
        if (entry.ClassId != CLID_MessageFilter || record[2] != 17 || record[4 + 11 * (record[3] - 1)] != 4) {
            continue;
        }
        FilterUnderTest filter;
        const MfBounds bounds{static_cast<const UCHAR *>(zero.Blob()),
                              static_cast<const UCHAR *>(zero.Blob()) + zero.Size()};
        ASSERT_EQ(filter->Configure(record, entry.ConfigurationSize, bounds, false), STATUS_SUCCESS);
        // The values' field ids and the channel, as the record holds them.
        auto payload = [&](UCHAR at) {
            const UCHAR *target = nullptr;
            memcpy(&target, record + 4 + 11 * at + 3, sizeof(target));
            return target;
        };
        ULONG channel = 0;
        memcpy(&channel, payload(record[3] - 1), sizeof(channel));
        std::vector<USHORT> fields;
        for (UCHAR at = 0; at + 1 < record[3]; ++at) {
            USHORT id = 0;
            memcpy(&id, payload(at) + 2, sizeof(id));
            fields.push_back(id);
        }
        SCOPED_TRACE("channel " + std::to_string(channel) + ", field " + std::to_string(fields.front()));
        auto event = [&](const Case &c) {
            auto made = std::make_unique<MfEvent>();
            for (size_t f = 0; f < c.Fields.size(); ++f) {
                USHORT type = 0;
                EXPECT_EQ(bus.GetFieldType(c.Fields[f], &type), STATUS_SUCCESS);
                if ((type & 0x2000) != 0) {
                    made->SetText(c.Fields[f], c.Values[f]);
                } else {
                    made->Set(c.Fields[f], std::stoul(std::string(c.Values[f].begin(), c.Values[f].end())));
                }
            }
            return made;
        };
        bool loaded = false;
        for (const bool file : {false, true}) {
            if (file) {
                const std::string name =
                    std::string(QV_CONTENT_PACK) + "/C-0000" + std::to_string(channel) + "-00000000-00000001.sys";
                const std::string content = ReadWhole(name);
                ASSERT_FALSE(content.empty()) << name;
                ASSERT_EQ(filter->AcceptChannelFile(channel, content.data(), content.size()), STATUS_SUCCESS);
            }
            for (const Case &c : cases) {
                if (c.Channel != channel || c.Fields != fields) {
                    continue;
                }
                SCOPED_TRACE(std::string(c.Values.front().begin(), c.Values.front().end()));
                loaded = true;
                const std::unique_ptr<MfEvent> marked = event(c);
                EXPECT_EQ(filter.Filter(marked.get(), nullptr, &bus), file ? c.Noise : 0) << (file ? "file" : "none");
            }
        }
        EXPECT_TRUE(loaded) << "no cases for this filter";
        covered.insert({channel, fields});
    }
    // The noise filters of the file operations and starts, and one per
    // other kind's string field.
    EXPECT_EQ(covered.size(), 19u);
}

} // namespace
