// The string automaton and formatted-string enhancers over records written
// here and automata from the regex compiler, on events of a compiled
// manifest.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/testing/manifest_bus.h"
#include "detect/dfa/testing/exhausted_cache_pool.h"
#include "detect/enhancers/formatted_string_enhancer.h"
#include "detect/enhancers/string_dfa_enhancer.h"
#include "detect/enhancers/string_substitution_enhancer.h"
#include "detect/enhancers/tests/enhancer_test_support.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/enhancer_content.h"
#include "sim/content/regex_compiler.h"

namespace {

// ConfigZero's source text, empty when it cannot be read.
std::string ConfigZeroText()
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of ConfigZero from the one starting with `from` through the next
// one starting with `to`, empty when either is missing.
std::string ConfigZeroLines(const std::string &zero, const std::string &from, const std::string &to)
{
    const size_t begin = zero.find("\n" + from);
    const size_t last = begin == std::string::npos ? begin : zero.find("\n" + to, begin);
    const size_t end = last == std::string::npos ? last : zero.find('\n', last + 1);
    return end == std::string::npos ? std::string() : zero.substr(begin + 1, end - begin);
}

using qv::testing::EnhancerWorld;
using qv::testing::LargeTextOf;
using qv::testing::Narrow;
using qv::testing::TextOf;
using qv::testing::Wide;

constexpr ULONG kEvent = 0x101;
constexpr ULONG kNarrowEvent = 0x102; // declares In1, Match and Cap1 only
constexpr USHORT kIn1 = 100;
constexpr USHORT kIn2 = 101;
constexpr USHORT kNumber = 102;
constexpr USHORT kLarge = 103;
constexpr USHORT kWrong = 104;
constexpr USHORT kMatch = 110;
constexpr USHORT kCap1 = 111;
constexpr USHORT kCap2 = 112;
constexpr USHORT kCapLarge = 113;
constexpr USHORT kU32 = 120;
constexpr USHORT kU64 = 121;
constexpr USHORT kPointer = 122;
constexpr USHORT kBuffer = 123;
constexpr USHORT kIpv4 = 124;
constexpr USHORT kTags = 126;
constexpr USHORT kOut = 130;

std::string Source()
{
    return R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
        field 100 In1      type 0x2006 wire 2
        field 101 In2      type 0x2006 wire 2
        field 102 Number   type 8      wire 0
        field 103 Large    type 0xC02A wire 2
        field 104 Wrong    type 1      wire 0
        field 110 Match    type 1      wire 0
        field 111 Cap1     type 0x2006 wire 2
        field 112 Cap2     type 0x2006 wire 2
        field 113 CapLarge type 0xC02A wire 2
        field 120 U32      type 8      wire 0
        field 121 U64      type 1      wire 0
        field 122 Pointer  type 2      wire 0
        field 123 Buffer   type 0x400F wire 2
        field 124 Ipv4     type 25     wire 0
        field 126 Tags     type 0x8817 wire 1
        field 130 Out      type 0x2006 wire 2
        event 0x101 E { In1 optional In2 optional Number optional Large optional Wrong optional Match optional
                        Cap1 optional Cap2 optional CapLarge optional U32 optional U64 optional Pointer optional
                        Buffer optional Ipv4 optional Tags optional Out optional }
        event 0x102 F { In1 optional Match optional Cap1 optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route E { node never { no { now none } } }
    )";
}

std::vector<uint8_t> CaptureBlob(const std::string &pattern)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    options.Captures = true;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexCaptureBlob(pattern, options, &blob, &report, &error)) << error;
    return blob;
}

std::vector<uint8_t> PlainBlob(const std::string &pattern)
{
    qvsim::RegexBlobOptions options;
    options.Alphabet = qvsim::RegexAlphabet::Utf16Units;
    std::vector<uint8_t> blob;
    qvsim::RegexBlobReport report;
    std::string error;
    EXPECT_TRUE(qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) << error;
    return blob;
}

class EnhancerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Ok()) << m_World.Error(); }

    template <typename... Fields>
    IEvent *Enhance(EnhancerBase *enhancer, Fields... fields)
    {
        IEvent *event = m_World.Event(kEvent, fields...);
        enhancer->HandleEvent(m_World.Dispatch(), event, 0);
        return event;
    }

    EnhancerWorld m_World{Source(), {}};
};

// ---- StringDfaEnhancer ------------------------------------------------------

struct DfaRecord {
    std::vector<USHORT> Inputs;
    std::vector<USHORT> Outputs;
    std::vector<uint8_t> Blob;
    STRING_DFA_CONFIG Config{};

    DfaRecord(std::vector<USHORT> inputs, std::vector<USHORT> outputs, std::vector<uint8_t> blob)
        : Inputs(std::move(inputs)), Outputs(std::move(outputs)), Blob(std::move(blob))
    {
        Config.Version = STRING_DFA_CONFIG_VERSION;
        Config.InputCount = static_cast<UCHAR>(Inputs.size());
        Config.InputFields = Inputs.data();
        Config.OutputCount = static_cast<UCHAR>(Outputs.size());
        Config.OutputFields = Outputs.data();
        Config.AutomatonSize = static_cast<ULONG>(Blob.size());
        Config.Automaton = reinterpret_cast<const DfaHeader *>(Blob.data());
    }
};

class StringDfaTest : public EnhancerTest {
protected:
    StringDfaEnhancer *Configured(const DfaRecord &record)
    {
        auto *enhancer = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
        m_Owned.push_back(enhancer);
        EXPECT_EQ(enhancer->PrepareSetConfiguration(&record.Config, sizeof(record.Config), nullptr, &m_World.Bus()),
                  STATUS_SUCCESS);
        return enhancer;
    }
    void TearDown() override
    {
        for (auto *enhancer : m_Owned) {
            enhancer->Release();
        }
    }
    std::vector<StringDfaEnhancer *> m_Owned;
};

TEST_F(StringDfaTest, RecordChecksInOrder)
{
    const std::vector<uint8_t> twoGroups = CaptureBlob("user=([a-z]+) id=([0-9]+)");
    struct Case {
        const char *Name;
        std::vector<USHORT> Inputs;
        std::vector<USHORT> Outputs;
        SIZE_T Size;
        ULONG Version;
        ULONG AutomatonSize; // 0: the blob's
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"33 bytes", {kIn1}, {kMatch, kCap1, kCap2}, 33, 4, 0, STATUS_BAD_CONFIGURATION},
        {"version 3", {kIn1}, {kMatch, kCap1, kCap2}, 34, 3, 0, STATUS_BAD_CONFIGURATION},
        {"automaton of 40 bytes", {kIn1}, {kMatch, kCap1, kCap2}, 34, 4, 40, STATUS_BAD_CONFIGURATION},
        {"no input", {}, {kMatch, kCap1, kCap2}, 34, 4, 0, STATUS_BAD_CONFIGURATION},
        {"nine inputs",
         {kIn1, kIn1, kIn1, kIn1, kIn1, kIn1, kIn1, kIn1, kIn1},
         {kMatch},
         34,
         4,
         0,
         STATUS_BAD_CONFIGURATION},
        {"seven outputs",
         {kIn1},
         {kMatch, kCap1, kCap1, kCap1, kCap1, kCap1, kCap1},
         34,
         4,
         0,
         STATUS_BAD_CONFIGURATION},
        {"input id 0", {kIn1, 0}, {kMatch, kCap1, kCap2}, 34, 4, 0, STATUS_UNKNOWN_FIELD},
        {"input unknown", {999}, {kMatch, kCap1, kCap2}, 34, 4, 0, STATUS_UNKNOWN_FIELD},
        {"input of type 1", {kWrong}, {kMatch, kCap1, kCap2}, 34, 4, 0, STATUS_BAD_FIELD_TYPE},
        {"capture output 0", {kIn1}, {kMatch, 0, kCap2}, 34, 4, 0, STATUS_UNKNOWN_FIELD},
        {"capture output unknown", {kIn1}, {kMatch, kCap1, 998}, 34, 4, 0, STATUS_UNKNOWN_FIELD},
        {"match only without its field", {kIn1}, {0}, 34, 4, 0, STATUS_BAD_CONFIGURATION},
        {"capture to a u64 field", {kIn1}, {kMatch, kCap1, kWrong}, 34, 4, 0, STATUS_BAD_FIELD_TYPE},
        {"match value to a string field", {kIn1}, {kCap2, kCap1, kCap1}, 34, 4, 0, STATUS_BAD_FIELD_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DfaRecord record(c.Inputs, c.Outputs, twoGroups);
        record.Config.Version = c.Version;
        if (c.AutomatonSize != 0) {
            record.Config.AutomatonSize = c.AutomatonSize;
        }
        auto *enhancer = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
        EXPECT_EQ(enhancer->PrepareSetConfiguration(&record.Config, c.Size, nullptr, &m_World.Bus()), c.Expected);
        // A refused record leaves nothing to run.
        UNICODE_STRING text = Wide(u"user=bob id=7");
        IEvent *event = Enhance(enhancer, kIn1, &text);
        EXPECT_EQ(event->GetFieldData(kMatch), nullptr);
        event->Release();
        enhancer->Release();
    }

    // The automaton must have as many captures as the outputs ask for.
    DfaRecord oneTooMany({kIn1}, {kMatch, kCap1, kCap2, kCapLarge}, twoGroups);
    auto *enhancer = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
    EXPECT_FALSE(NT_SUCCESS(
        enhancer->PrepareSetConfiguration(&oneTooMany.Config, sizeof(oneTooMany.Config), nullptr, &m_World.Bus())));
    enhancer->Release();
    // Output count 1 with a match field is a valid match-only record.
    DfaRecord matchOnly({kIn1}, {kMatch}, PlainBlob("id=[0-9]+"));
    StringDfaEnhancer *valid = Configured(matchOnly);
    UNICODE_STRING text = Wide(u"user=bob id=7");
    IEvent *event = Enhance(valid, kIn1, &text);
    ASSERT_NE(event->GetFieldData(kMatch), nullptr);
    EXPECT_EQ(*static_cast<const ULONG64 *>(event->GetFieldData(kMatch)), 1u);
    event->Release();
}

TEST_F(StringDfaTest, MatchValueAndCapturesAreWrittenAsCopies)
{
    DfaRecord record({kIn1}, {kMatch, kCap1, kCap2}, CaptureBlob("user=([a-z]+) id=([0-9]+)"));
    StringDfaEnhancer *enhancer = Configured(record);
    std::u16string input = u"login user=alice id=4711 ok";
    UNICODE_STRING text = Wide(input);
    IEvent *event = Enhance(enhancer, kIn1, &text);
    ASSERT_NE(event->GetFieldData(kMatch), nullptr);
    EXPECT_NE(*static_cast<const ULONG64 *>(event->GetFieldData(kMatch)), 0u);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap1))), "alice");
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap2))), "4711");
    // No field points into another's characters.
    const auto *input1 = static_cast<const UNICODE_STRING *>(event->GetFieldData(kIn1));
    const auto *capture = static_cast<const UNICODE_STRING *>(event->GetFieldData(kCap1));
    const auto *begin = input1->Buffer;
    const auto *end = input1->Buffer + input1->Length / 2;
    EXPECT_TRUE(capture->Buffer < begin || capture->Buffer >= end);
    EXPECT_TRUE(capture->Buffer < text.Buffer || capture->Buffer >= text.Buffer + input.size());
    event->Release();

    // No match: 0 and the empty strings.
    UNICODE_STRING other = Wide(u"nothing here");
    event = Enhance(enhancer, kIn1, &other);
    ASSERT_NE(event->GetFieldData(kMatch), nullptr);
    EXPECT_EQ(*static_cast<const ULONG64 *>(event->GetFieldData(kMatch)), 0u);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap1))), "");
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap2))), "");
    event->Release();

    // A missing input: nothing written at all.
    event = Enhance(enhancer, kIn2, &other);
    EXPECT_EQ(event->GetFieldData(kMatch), nullptr);
    EXPECT_EQ(event->GetFieldData(kCap1), nullptr);
    event->Release();
}

// The outputs go into the event in order and stop at the first one it
// refuses (a field the event already holds): the ones before it are
// written, the ones after it are not, and the held one keeps its value.
TEST_F(StringDfaTest, OutputsStopAtTheFirstFieldTheEventRefuses)
{
    DfaRecord record({kIn1}, {kMatch, kCap1, kCap2}, CaptureBlob("user=([a-z]+) id=([0-9]+)"));
    StringDfaEnhancer *enhancer = Configured(record);
    UNICODE_STRING text = Wide(u"login user=alice id=4711 ok");
    const ULONG64 held = 99;
    UNICODE_STRING heldText = Wide(u"held");
    struct Case {
        const char *Name;
        USHORT Held;       // 0: none
        const char *Match; // "" not written, "held", "set"
        const char *Cap1;  // nullptr: not written
        const char *Cap2;
    };
    const Case cases[] = {
        {"nothing held", 0, "set", "alice", "4711"},
        {"the match value held", kMatch, "held", nullptr, nullptr},
        {"the first capture held", kCap1, "set", "held", nullptr},
        {"the second capture held", kCap2, "set", "alice", "held"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        IEvent *event = c.Held == 0        ? Enhance(enhancer, kIn1, &text)
                        : c.Held == kMatch ? Enhance(enhancer, kIn1, &text, kMatch, &held)
                                           : Enhance(enhancer, kIn1, &text, c.Held, &heldText);
        ASSERT_NE(event, nullptr);
        const auto *match = static_cast<const ULONG64 *>(event->GetFieldData(kMatch));
        ASSERT_NE(match, nullptr);
        if (std::string(c.Match) == "held") {
            EXPECT_EQ(*match, held);
        } else {
            EXPECT_NE(*match, 0u);
            EXPECT_NE(*match, held);
        }
        const USHORT fields[] = {kCap1, kCap2};
        const char *expected[] = {c.Cap1, c.Cap2};
        for (int i = 0; i < 2; ++i) {
            if (expected[i] == nullptr) {
                EXPECT_EQ(event->GetFieldData(fields[i]), nullptr) << i;
            } else {
                ASSERT_NE(event->GetFieldData(fields[i]), nullptr) << i;
                EXPECT_EQ(Narrow(TextOf(event->GetFieldData(fields[i]))), expected[i]) << i;
            }
        }
        event->Release();
    }
}

TEST_F(StringDfaTest, UnsetCaptureIsEmptyWhileTheOthersAreWritten)
{
    DfaRecord record({kIn1}, {0, kCap1, kCap2}, CaptureBlob("a(b)?(c+)"));
    StringDfaEnhancer *enhancer = Configured(record);
    UNICODE_STRING text = Wide(u"xaccc");
    IEvent *event = Enhance(enhancer, kIn1, &text);
    EXPECT_EQ(event->GetFieldData(kMatch), nullptr); // output 0 is 0: not written
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap1))), "");
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap2))), "ccc");
    event->Release();
}

TEST_F(StringDfaTest, LongCaptureIsCutForStringOutputsOnly)
{
    DfaRecord record({kLarge}, {kMatch, kCap1, kCapLarge}, CaptureBlob("<([a-z]+)><([a-z]+)>"));
    StringDfaEnhancer *enhancer = Configured(record);
    const std::u16string body(40000, u'q');
    const std::u16string input = u"<" + body + u"><" + body + u">";
    SIZED_WIDE_BUFFER large{static_cast<ULONG>(input.size() * 2),
                            const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(input.data()))};
    IEvent *event = Enhance(enhancer, kLarge, &large);
    ASSERT_EQ(LargeTextOf(event->GetFieldData(kLarge)).size(), input.size());
    ASSERT_NE(event->GetFieldData(kMatch), nullptr);
    EXPECT_NE(*static_cast<const ULONG64 *>(event->GetFieldData(kMatch)), 0u);
    const auto *cut = static_cast<const UNICODE_STRING *>(event->GetFieldData(kCap1));
    ASSERT_NE(cut, nullptr);
    // Cut to the longest text a string field stores with its terminator.
    EXPECT_EQ(cut->Length, 0xFFFC);
    EXPECT_EQ(LargeTextOf(event->GetFieldData(kCapLarge)).size(), 40000u);
    event->Release();
}

TEST_F(StringDfaTest, IntegerInputIsMatchedAsDecimalText)
{
    DfaRecord record({kNumber}, {kMatch, kCap1}, CaptureBlob("^([0-9]+)$"));
    StringDfaEnhancer *enhancer = Configured(record);
    const ULONG number = 4294967295u;
    IEvent *event = Enhance(enhancer, kNumber, &number);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap1))), "4294967295");
    event->Release();
}

// An output field of an event as bytes: its presence, a scalar's value,
// a text's lengths and characters.
std::string OutputOf(IEvent *event, USHORT field)
{
    const void *value = event->GetFieldData(field);
    if (value == nullptr) {
        return "<absent>";
    }
    if (field == kMatch || field == kU32) {
        const size_t size = field == kMatch ? sizeof(ULONG64) : sizeof(ULONG);
        return std::string(static_cast<const char *>(value), size);
    }
    if (field == kCapLarge) {
        const auto *text = static_cast<const SIZED_WIDE_BUFFER *>(value);
        return std::to_string(text->Length) + ":" + Narrow(LargeTextOf(value));
    }
    const auto *text = static_cast<const UNICODE_STRING *>(value);
    return std::to_string(text->Length) + "/" + std::to_string(text->MaximumLength) + ":" +
           std::string(reinterpret_cast<const char *>(text->Buffer), text->Length);
}

// Events of the bus the enhancer was configured with take the outputs with
// what that bus's manifest said at configuration; others go through
// IEnhanceEvent. Over random lines, held outputs and an event type that
// lacks some outputs, both ways write the same fields and stop at the same one.
TEST_F(StringDfaTest, EventsOfTheConfiguringBusGetTheOutputsOfAnyOther)
{
    // Another bus over the same manifest.
    qv::testing::ManifestBus other(m_World.Bus().Manifest());
    struct Pattern {
        const char *Regex;
        std::vector<USHORT> Outputs;
    };
    const Pattern patterns[] = {
        {"user=([a-z]+) id=([0-9]+)", {kMatch, kCap1, kCap2}},
        {"a(b)?(c+)", {0, kCap1, kCapLarge}},
        {"(x+)y", {kU32, kCap2}},
    };
    const std::u16string alphabet = u"userid= abcxy0123456789\u00e9\u4e00";
    const std::u16string pieces[] = {u"user=bob id=42 ", u"abccc", u"acc", u"xxy", u"user=", u" id=7"};
    ULONG seed = 60;
    auto next = [&seed](ULONG bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    for (const Pattern &pattern : patterns) {
        SCOPED_TRACE(pattern.Regex);
        DfaRecord record({kIn1}, pattern.Outputs, CaptureBlob(pattern.Regex));
        StringDfaEnhancer *same = Configured(record);
        auto *elsewhere = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
        m_Owned.push_back(elsewhere);
        ASSERT_EQ(elsewhere->PrepareSetConfiguration(&record.Config, sizeof(record.Config), nullptr, &other),
                  STATUS_SUCCESS);
        for (int round = 0; round < 400; ++round) {
            std::u16string line;
            const ULONG parts = next(6);
            for (ULONG i = 0; i < parts; ++i) {
                if (next(2) == 0) {
                    line += pieces[next(6)];
                } else {
                    for (ULONG n = next(8); n > 0; --n) {
                        line += alphabet[next(static_cast<ULONG>(alphabet.size()))];
                    }
                }
            }
            SCOPED_TRACE(Narrow(line));
            const UNICODE_STRING text = Wide(line);
            const ULONG eventId = next(5) == 0 ? kNarrowEvent : kEvent;
            // An output the event already holds, in a third of the rounds.
            const USHORT held = next(3) == 0 ? pattern.Outputs[next(static_cast<ULONG>(pattern.Outputs.size()))] : 0;
            const ULONG64 heldValue = 99;
            const UNICODE_STRING heldText = Wide(u"held");
            const SIZED_WIDE_BUFFER heldLarge{heldText.Length, heldText.Buffer};
            const void *heldField = held == kMatch || held == kU32 ? static_cast<const void *>(&heldValue)
                                    : held == kCapLarge            ? static_cast<const void *>(&heldLarge)
                                                                   : static_cast<const void *>(&heldText);
            IEvent *events[2];
            for (IEvent *&event : events) {
                event = held == 0 || (eventId == kNarrowEvent && held != kMatch && held != kCap1)
                            ? m_World.Event(eventId, kIn1, &text)
                            : m_World.Event(eventId, kIn1, &text, held, heldField);
                ASSERT_NE(event, nullptr);
            }
            same->HandleEvent(m_World.Dispatch(), events[0], 0);
            elsewhere->HandleEvent(m_World.Dispatch(), events[1], 0);
            for (USHORT field : {kMatch, kU32, kCap1, kCap2, kCapLarge}) {
                EXPECT_EQ(OutputOf(events[0], field), OutputOf(events[1], field)) << field;
            }
            for (IEvent *event : events) {
                event->Release();
            }
        }
    }
}

// ---- FormattedStringEnhancer --------------------------------------------------

struct FormatRecord {
    std::vector<FORMATTED_STRING_ITEM> Items;
    std::u16string Prefix;
    std::vector<std::u16string> Suffixes;
    FORMATTED_STRING_CONFIG Config{};

    explicit FormatRecord(std::vector<FORMATTED_STRING_ITEM> items, std::u16string prefix = u"",
                          std::vector<std::u16string> suffixes = {})
        : Items(std::move(items)), Prefix(std::move(prefix)), Suffixes(std::move(suffixes))
    {
        Suffixes.resize(Items.size());
        for (size_t i = 0; i < Items.size(); ++i) {
            Items[i].SuffixLength = static_cast<USHORT>(Suffixes[i].size() * 2);
            Items[i].Suffix = Suffixes[i].empty() ? nullptr : reinterpret_cast<const WCHAR *>(Suffixes[i].data());
        }
        Config.Version = FORMATTED_STRING_CONFIG_VERSION;
        Config.OutputFieldId = kOut;
        Config.ItemCount = static_cast<USHORT>(Items.size());
        Config.PrefixLength = static_cast<USHORT>(Prefix.size() * 2);
        Config.Prefix = Prefix.empty() ? nullptr : reinterpret_cast<const WCHAR *>(Prefix.data());
        Config.Items = Items.empty() ? nullptr : Items.data();
    }
};

FORMATTED_STRING_ITEM Item(UCHAR conversion, USHORT fieldType, USHORT fieldId, USHORT min = 0, USHORT max = 64,
                           UCHAR justification = 0)
{
    return FORMATTED_STRING_ITEM{justification, conversion, min, max, fieldType, fieldId, 0, nullptr};
}

class FormattedTest : public EnhancerTest {
protected:
    FormattedStringEnhancer *Configured(const FormatRecord &record)
    {
        auto *enhancer = new (QvPoolMarker{}, 0) FormattedStringEnhancer(nullptr);
        m_Owned.push_back(enhancer);
        EXPECT_EQ(enhancer->PrepareSetConfiguration(&record.Config, sizeof(record.Config), nullptr, &m_World.Bus()),
                  STATUS_SUCCESS);
        return enhancer;
    }
    void TearDown() override
    {
        for (auto *enhancer : m_Owned) {
            enhancer->Release();
        }
    }
    std::vector<FormattedStringEnhancer *> m_Owned;
};

TEST_F(FormattedTest, RecordChecks)
{
    struct Case {
        const char *Name;
        std::vector<FORMATTED_STRING_ITEM> Items;
        SIZE_T Size;
        UCHAR Version;
        USHORT Output;
        NTSTATUS Expected;
    };
    const std::vector<FORMATTED_STRING_ITEM> eleven(11, Item(FORMAT_DECIMAL, 8, kU32));
    const Case cases[] = {
        {"23 bytes", {}, 23, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"version 2", {}, 24, 2, kOut, STATUS_BAD_CONFIGURATION},
        {"output 0", {}, 24, 1, 0, STATUS_BAD_CONFIGURATION},
        {"output 7455", {}, 24, 1, 7455, STATUS_BAD_CONFIGURATION},
        {"eleven items", eleven, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"max below min", {Item(FORMAT_DECIMAL, 8, kU32, 5, 4)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"pointer of type 8", {Item(FORMAT_POINTER, 8, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"address of type 8", {Item(FORMAT_IP_ADDRESS, 8, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"string of type 8", {Item(FORMAT_STRING, 8, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"decimal of type 90", {Item(FORMAT_DECIMAL, 90, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"decimal of a sizeless type", {Item(FORMAT_DECIMAL, 6, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"conversion 10", {Item(10, 8, kU32)}, 24, 1, kOut, STATUS_VERSION_MISMATCH},
        {"full IPv6 of type 8", {Item(FORMAT_IPV6_FULL, 8, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"full IPv6 of a number field", {Item(FORMAT_IPV6_FULL, 0xD01A, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"full IPv6 of a buffer field", {Item(FORMAT_IPV6_FULL, 0xD01A, kBuffer)}, 24, 1, kOut, STATUS_SUCCESS},
        {"item type other than the field's", {Item(FORMAT_DECIMAL, 1, kU32)}, 24, 1, kOut, STATUS_BAD_CONFIGURATION},
        {"output not a string field", {}, 24, 1, kU32, STATUS_BAD_CONFIGURATION},
        {"output unknown", {}, 24, 1, 7000, STATUS_BAD_CONFIGURATION},
        {"conversion 255", {Item(255, 8, kU32)}, 24, 1, kOut, STATUS_VERSION_MISMATCH},
        {"tag collection, any type", {Item(FORMAT_TAG_COLLECTION, 6, kTags)}, 24, 1, kOut, STATUS_SUCCESS},
        {"ten items", std::vector<FORMATTED_STRING_ITEM>(10, Item(FORMAT_DECIMAL, 8, kU32)), 24, 1, kOut,
         STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FormatRecord record(c.Items);
        record.Config.Version = c.Version;
        record.Config.OutputFieldId = c.Output;
        auto *enhancer = new (QvPoolMarker{}, 0) FormattedStringEnhancer(nullptr);
        EXPECT_EQ(enhancer->PrepareSetConfiguration(&record.Config, c.Size, nullptr, &m_World.Bus()), c.Expected);
        enhancer->Release();
    }
}

TEST_F(FormattedTest, ConversionsWidthsAndJustification)
{
    const ULONG character = 0x41;
    const ULONG hex = 0xABC;
    const ULONG64 big = 1234567;
    const ULONG64 pointer = 0x1F;
    const ULONG address = 0x7F000001;
    UNICODE_STRING text = Wide(u"hello");
    std::vector<UCHAR> forty(40);
    for (size_t i = 0; i < forty.size(); ++i) {
        forty[i] = static_cast<UCHAR>(i * 7);
    }
    const SIZED_BUFFER buffer40{40, forty.data()};
    std::string hex40;
    for (UCHAR b : forty) {
        static const char kHex[] = "0123456789ABCDEF";
        hex40 += kHex[b >> 4];
        hex40 += kHex[b & 0xF];
    }
    const std::u16string longPrefix(300, u'p');
    const std::string longExpected = std::string(300, 'p') + "hello";
    struct Case {
        const char *Name;
        std::vector<FORMATTED_STRING_ITEM> Items;
        std::u16string Prefix;
        std::vector<std::u16string> Suffixes;
        std::string Expected;
    };
    const Case cases[] = {
        {"no items, a prefix", {}, u"P:", {}, "P:"},
        {"no items at all", {}, u"", {}, ""},
        {"character, zeros", {Item(FORMAT_CHARACTER, 8, kU32, 3, 3, 3)}, u"", {}, "00A"},
        {"character, value first", {Item(FORMAT_CHARACTER, 8, kU32, 3, 3, 2)}, u"", {}, "A  "},
        {"character, spaces first", {Item(FORMAT_CHARACTER, 8, kU32, 3, 3, 1)}, u"", {}, "  A"},
        {"pointer", {Item(FORMAT_POINTER, 2, kPointer)}, u"", {}, "000000000000001F"},
        {"decimal cut to its maximum", {Item(FORMAT_DECIMAL, 1, kU64, 0, 4)}, u"", {}, "1234"},
        {"hex both cases",
         {Item(FORMAT_HEX_LOWER, 8, kNumber), Item(FORMAT_HEX_UPPER, 8, kNumber)},
         u"",
         {u"-", u""},
         "abc-ABC"},
        {"string with prefix and suffix", {Item(FORMAT_STRING, 0x2006, kIn1)}, u"[", {u"]"}, "[hello]"},
        {"address", {Item(FORMAT_IP_ADDRESS, 25, kIpv4)}, u"", {}, "127.0.0.1"},
        {"40-byte buffer", {Item(FORMAT_BUFFER_HEX, 0x400F, kBuffer, 0, 200)}, u"", {}, hex40},
        {"tag collection empties the whole output",
         {Item(FORMAT_STRING, 0x2006, kIn1), Item(FORMAT_TAG_COLLECTION, 0, kU32, 2, 2)},
         u"x",
         {},
         ""},
        {"a missing field empties the output", {Item(FORMAT_DECIMAL, 1, kMatch)}, u"x", {}, ""},
        // Past the enhancer's room in its frame: the text is built in a pool block.
        {"a text longer than a line", {Item(FORMAT_STRING, 0x2006, kIn1)}, longPrefix, {}, longExpected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FormatRecord record(c.Items, c.Prefix, c.Suffixes);
        FormattedStringEnhancer *enhancer = Configured(record);
        IEvent *event = Enhance(enhancer, kU32, &character, kNumber, &hex, kU64, &big, kPointer, &pointer, kIpv4,
                                &address, kIn1, &text, kBuffer, &buffer40);
        EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kOut))), c.Expected);
        event->Release();
    }
}

// Conversion 9 writes an IPv6 address in full: eight groups of four
// lower-case digits, zeros kept, never "::"; a buffer of another size has
// no address and empties the output.
TEST_F(FormattedTest, FullIpv6AddressesAreNeverCompressed)
{
    const struct {
        std::vector<UCHAR> Bytes;
        const char *Expected;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0000:0000:0000:0000:0000:0000:0000:0001"},
        {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0x42, 0x83, 0x29},
         "2001:0db8:0000:0000:0000:ff00:0042:8329"},
        {std::vector<UCHAR>(16, 0xFF), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0, 0, 1}, "0000:0000:0000:0000:0000:ffff:7f00:0001"},
        {std::vector<UCHAR>(4, 1), ""},
    };
    FormatRecord record({Item(FORMAT_IPV6_FULL, 0xD01A, kBuffer, 0, 39)});
    FormattedStringEnhancer *enhancer = Configured(record);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Expected);
        const SIZED_BUFFER address{static_cast<ULONG>(c.Bytes.size()), const_cast<UCHAR *>(c.Bytes.data())};
        IEvent *event = Enhance(enhancer, kBuffer, &address);
        EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kOut))), c.Expected);
        event->Release();
    }
}

// ConfigZero's remote endpoint of an IPv4 connect, its record and fields
// as ConfigZero has them: the address (kept in host order) as dotted text,
// a colon, the port in decimal.
TEST(ConfigZeroFormattedTest, ConnectsCarryTheirRemoteEndpointAsText)
{
    const std::string zero = ConfigZeroText();
    ASSERT_FALSE(zero.empty()) << QV_CONFIGZERO_SOURCE;
    const auto lines = [&](const std::string &from, const std::string &to) { return ConfigZeroLines(zero, from, to); };
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
                         "    class 0x3F9 class 0x472 class FormattedStringEnhancer\n}\n";
    for (const char *field : {"field 169 ", "field 172 ", "field 7454 "}) {
        const std::string line = lines(field, field);
        ASSERT_FALSE(line.empty()) << field;
        source += line;
    }
    const std::string record =
        lines("data netendpoint_colon", "receiver netendpoint FormattedStringEnhancer config netendpoint_config");
    ASSERT_FALSE(record.empty()) << "ConfigZero has no netendpoint receiver";
    source += record + R"(
        event 0x3780013F NetworkConnectIP4 { NetRemoteAddressIP4 optional NetRemotePort optional
                                             NetRemoteEndpoint optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        route NetworkConnectIP4 { node never { no { now netendpoint } } }
    )";
    EnhancerWorld world(source, {});
    ASSERT_TRUE(world.Ok()) << world.Error();
    qv::testing::CompiledConfiguration config(source);
    ASSERT_TRUE(config.Ok()) << config.Error();
    const ComponentEntry *entry = config.Receiver(CLID_FormattedStringEnhancer);
    ASSERT_NE(entry, nullptr);
    auto *enhancer = new (QvPoolMarker{}, 0) FormattedStringEnhancer(nullptr);
    qv::testing::TraceCapture trace;
    ASSERT_EQ(enhancer->PrepareSetConfiguration(entry->Configuration, entry->ConfigurationSize, nullptr, &world.Bus()),
              STATUS_SUCCESS)
        << trace.Text();
    const USHORT output = static_cast<const FORMATTED_STRING_CONFIG *>(entry->Configuration)->OutputFieldId;
    const struct {
        ULONG Address;
        USHORT Port;
        const char *Expected;
    } connects[] = {
        {0x7F000001, 28479, "127.0.0.1:28479"},
        {0xFFFFFFFF, 65535, "255.255.255.255:65535"},
        {0x0A000102, 443, "10.0.1.2:443"},
        {0, 0, "0.0.0.0:0"},
    };
    for (const auto &connect : connects) {
        SCOPED_TRACE(connect.Expected);
        IEvent *event = world.Event(0x3780013F, USHORT{172}, &connect.Address, USHORT{169}, &connect.Port);
        ASSERT_NE(event, nullptr);
        enhancer->HandleEvent(world.Dispatch(), event, 0);
        EXPECT_EQ(Narrow(TextOf(event->GetFieldData(output))), connect.Expected);
        event->Release();
    }
    // A connect without its port gets the empty text.
    const ULONG address = 0x7F000001;
    IEvent *event = world.Event(0x3780013F, USHORT{172}, &address);
    ASSERT_NE(event, nullptr);
    enhancer->HandleEvent(world.Dispatch(), event, 0);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(output))), "");
    event->Release();
    enhancer->Release();
}

// ConfigZero's numbers of the kinds without a string field, their records
// and fields as ConfigZero has them: the text each kind's behaviour matcher
// reads in BehaviorInputText.
TEST(ConfigZeroFormattedTest, KindsWithoutAStringFieldCarryANumberAsText)
{
    const std::string zero = ConfigZeroText();
    ASSERT_FALSE(zero.empty()) << QV_CONFIGZERO_SOURCE;
    const auto lines = [&](const std::string &from, const std::string &to) { return ConfigZeroLines(zero, from, to); };
    std::vector<UCHAR> id(32);
    for (size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<UCHAR>(i == 0 ? 0x28 : i == 1 ? 0x47 : i == 2 ? 0x9A : i);
    }
    const SIZED_BUFFER containerId{32, id.data()};
    const ULONG64 page = 0x28479000, top = ~0ull, pid = 28479, zeroValue = 0;
    const struct {
        const char *Receiver; // ConfigZero's receiver and the route it must be on
        const char *Route;
        USHORT Field;
        const char *FieldName;
        const void *Value;
        const char *Expected;
    } cases[] = {
        {"memaddress", "MemoryProtect", 508, "MemoryAddress", &page, "28479000"},
        {"memaddress", "RemoteMemoryRead", 508, "MemoryAddress", &top, "ffffffffffffffff"},
        {"memaddress", "MemoryLock", 508, "MemoryAddress", &zeroValue, "0"},
        {"endpid", "ProcessTerminated", 44, "RawProcessId", &pid, "28479"},
        {"endpid", "ProcessTerminated", 44, "RawProcessId", &top, "18446744073709551615"},
        {"stopid", "ContainerStopped", 1754, "ContainerId", &containerId,
         "28479A030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
        {"unmapinode", "InodeUnmapped", 2157, "ImageInode", &pid, "inode 28479"},
        {"unmapinode", "InodeUnmapped", 2157, "ImageInode", &top, "inode 18446744073709551615"},
        {"unmapinode", "InodeUnmapped", 2157, "ImageInode", &zeroValue, "inode 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Receiver) + " " + c.Expected);
        const std::string receiver = c.Receiver;
        const std::string route = lines("route " + std::string(c.Route) + " {", "route ");
        EXPECT_NE(route.find("now comms now " + receiver + " now kind"), std::string::npos)
            << "the enhancer follows the cloud's handler and precedes the kind's matcher: " << route;
        std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
                             "    class 0x3F9 class 0x472 class FormattedStringEnhancer\n}\n";
        for (const std::string &field : {std::string("field 7447 "), "field " + std::to_string(c.Field) + " "}) {
            const std::string line = lines(field, field);
            ASSERT_FALSE(line.empty()) << field;
            source += line;
        }
        const std::string record =
            lines("data " + receiver + "_items", "receiver " + receiver + " FormattedStringEnhancer");
        ASSERT_FALSE(record.empty()) << "ConfigZero has no " << receiver << " receiver";
        source += record + "event 0x30800D58 Numbered { " + c.FieldName +
                  " BehaviorInputText optional }\n"
                  "data never_config { u32 0 }\nfilter never 0x472 config never_config\n"
                  "route Numbered { node never { no { now " +
                  receiver + " } } }\n";
        EnhancerWorld world(source, {});
        ASSERT_TRUE(world.Ok()) << world.Error() << "\n" << source;
        qv::testing::CompiledConfiguration config(source);
        ASSERT_TRUE(config.Ok()) << config.Error();
        const ComponentEntry *entry = config.Receiver(CLID_FormattedStringEnhancer);
        ASSERT_NE(entry, nullptr);
        auto *enhancer = new (QvPoolMarker{}, 0) FormattedStringEnhancer(nullptr);
        qv::testing::TraceCapture trace;
        ASSERT_EQ(
            enhancer->PrepareSetConfiguration(entry->Configuration, entry->ConfigurationSize, nullptr, &world.Bus()),
            STATUS_SUCCESS)
            << trace.Text();
        EXPECT_EQ(static_cast<const FORMATTED_STRING_CONFIG *>(entry->Configuration)->OutputFieldId, 7447);
        IEvent *event = world.Event(0x30800D58, c.Field, c.Value);
        ASSERT_NE(event, nullptr);
        enhancer->HandleEvent(world.Dispatch(), event, 0);
        EXPECT_EQ(Narrow(TextOf(event->GetFieldData(7447))), c.Expected);
        event->Release();
        enhancer->Release();
    }
}

TEST_F(FormattedTest, BufferAboveTheLimitEmptiesTheOutput)
{
    std::vector<UCHAR> bytes(1025, 0xAB);
    const SIZED_BUFFER large{1025, bytes.data()};
    const SIZED_BUFFER limit{1024, bytes.data()};
    FormatRecord record({Item(FORMAT_BUFFER_HEX, 0x400F, kBuffer, 0, 4096)}, u"p");
    FormattedStringEnhancer *enhancer = Configured(record);
    IEvent *event = Enhance(enhancer, kBuffer, &large);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kOut))), "");
    event->Release();
    event = Enhance(enhancer, kBuffer, &limit);
    EXPECT_EQ(TextOf(event->GetFieldData(kOut)).size(), 1u + 2048u);
    event->Release();
}

// ---- StringSubstitutionEnhancer ----------------------------------------------

using qv::content::SubstitutionEntrySpec;
using qv::content::WriteSubstitutionChannelFile;

constexpr ULONG kSubstitutionChannel = 5200;

class SubstitutionTest : public EnhancerTest {
protected:
    void SetUp() override
    {
        EnhancerTest::SetUp();
        m_Enhancer = new (QvPoolMarker{}, 0) StringSubstitutionEnhancer(nullptr);
        ASSERT_EQ(m_Enhancer->Initialize(), STATUS_SUCCESS);
        const STRING_SUBSTITUTION_CONFIG record{1, kIn1, kCap1, kSubstitutionChannel};
        ASSERT_EQ(m_Enhancer->ConfigureRecord(&record, sizeof(record), &m_World.Bus()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Enhancer != nullptr) {
            m_Enhancer->Release();
        }
    }
    NTSTATUS Deliver(const std::vector<uint8_t> &file, ULONG channel = kSubstitutionChannel)
    {
        return m_Enhancer->OnChannelFile(&m_World.Bus(), channel, file.data(), file.size());
    }
    std::string Substitute(std::u16string_view input)
    {
        UNICODE_STRING text = Wide(input);
        IEvent *event = Enhance(m_Enhancer, kIn1, &text);
        const std::string out = Narrow(TextOf(event->GetFieldData(kCap1)));
        event->Release();
        return out;
    }

    StringSubstitutionEnhancer *m_Enhancer = nullptr;
    qv::testing::RecordingErrorManager m_Errors;
};

TEST_F(SubstitutionTest, RecordChecks)
{
    struct Case {
        const char *Name;
        STRING_SUBSTITUTION_CONFIG Record;
        SIZE_T Size;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"11 bytes", {1, kIn1, kCap1, 1}, 11, STATUS_BAD_CONFIGURATION},
        {"version 2", {2, kIn1, kCap1, 1}, 12, STATUS_BAD_CONFIGURATION},
        {"input 0", {1, 0, kCap1, 1}, 12, STATUS_UNKNOWN_FIELD},
        {"output unknown", {1, kIn1, 997, 1}, 12, STATUS_UNKNOWN_FIELD},
        {"output of type 1", {1, kIn1, kWrong, 1}, 12, STATUS_BAD_FIELD_TYPE},
        {"large input", {1, kLarge, kCap1, 1}, 12, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto *enhancer = new (QvPoolMarker{}, 0) StringSubstitutionEnhancer(nullptr);
        EXPECT_EQ(enhancer->ConfigureRecord(&c.Record, c.Size, &m_World.Bus()), c.Expected);
        enhancer->Release();
    }
}

TEST_F(SubstitutionTest, CapturesAreReplacedEntryAfterEntry)
{
    // Without a file the input is copied unchanged.
    EXPECT_EQ(Substitute(u"user=alice id=4711"), "user=alice id=4711");
    const std::vector<uint8_t> file = WriteSubstitutionChannelFile({
        {CaptureBlob("user=([a-z]+) id=([0-9]+)"), {u"X", u"LONGER-ID"}},
        {CaptureBlob("(X)"), {u"someone"}},
    });
    ASSERT_EQ(Deliver(file), STATUS_SUCCESS);
    // Texts of other lengths keep what lies between and around the captures;
    // the second entry runs over the first one's result.
    EXPECT_EQ(Substitute(u"login user=alice id=4711 ok"), "login user=someone id=LONGER-ID ok");
    EXPECT_EQ(Substitute(u"nothing to do"), "nothing to do");

    // An event that already has the output is left alone.
    UNICODE_STRING text = Wide(u"user=bob id=1");
    UNICODE_STRING preset = Wide(u"kept");
    IEvent *event = Enhance(m_Enhancer, kIn1, &text, kCap1, &preset);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap1))), "kept");
    event->Release();
}

TEST_F(SubstitutionTest, RefusedFilesLeaveThePreviousOneInForce)
{
    ASSERT_EQ(Deliver(WriteSubstitutionChannelFile({{CaptureBlob("(a+)"), {u"b"}}})), STATUS_SUCCESS);
    std::vector<uint8_t> wrongType = WriteSubstitutionChannelFile({{CaptureBlob("(b+)"), {u"c"}}});
    wrongType[10] = 10;
    // 256 replacements over an automaton without captures (the count's low
    // byte, 0, is what the automaton is validated for).
    std::vector<uint8_t> tooMany = WriteSubstitutionChannelFile({{PlainBlob("b+"), {u"c"}}});
    tooMany[28 + 4 + 12] = 0;
    tooMany[28 + 4 + 13] = 1;
    std::vector<uint8_t> badChain = WriteSubstitutionChannelFile({{CaptureBlob("(b+)"), {u"c"}}});
    badChain[20] = 0xF0;
    badChain[21] = 0xFF;
    const std::vector<uint8_t> good = WriteSubstitutionChannelFile({{CaptureBlob("(b+)"), {u"c"}}});
    struct Case {
        const char *Name;
        std::vector<uint8_t> File;
        ULONG Channel;
        NTSTATUS Expected;
        size_t Reports;
    };
    const Case cases[] = {
        {"27 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 27), kSubstitutionChannel,
         STATUS_CHANNEL_FILE_SIZE, 1},
        {"another channel", good, kSubstitutionChannel + 1, STATUS_CHANNEL_NOT_CONFIGURED, 0},
        {"another content type", wrongType, kSubstitutionChannel, STATUS_CHANNEL_FILE_INVALID, 0},
        {"256 replacements", tooMany, kSubstitutionChannel, STATUS_CHANNEL_FILE_INVALID, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = m_Errors.Reports().size();
        EXPECT_EQ(Deliver(c.File, c.Channel), c.Expected);
        EXPECT_EQ(m_Errors.Reports().size() - before, c.Reports);
        EXPECT_EQ(Substitute(u"xaab"), "xbb");
    }
    const size_t before = m_Errors.Reports().size();
    EXPECT_FALSE(NT_SUCCESS(Deliver(badChain)));
    EXPECT_EQ(m_Errors.Reports().size() - before, 1u);
    EXPECT_EQ(Substitute(u"xaab"), "xbb");
    ASSERT_EQ(Deliver(good), STATUS_SUCCESS);
    EXPECT_EQ(Substitute(u"xaab"), "xaac");
}

// Each entry's automaton runs through its run cache; entries without one
// (no room for the list, or a build that ran dry part way) substitute the
// same texts.
TEST_F(SubstitutionTest, EntriesSubstituteAlikeWithAndWithoutTheirCaches)
{
    const std::vector<uint8_t> file = WriteSubstitutionChannelFile({
        {CaptureBlob("user=([a-z]+) id=([0-9]+)"), {u"X", u"LONGER-ID"}},
        {CaptureBlob("(X)"), {u"someone"}},
        {PlainBlob("^/tmp/"), {}},
        {CaptureBlob("^(/home/[^/]+)/"), {u"~"}},
    });
    const std::vector<std::u16string> inputs = {u"login user=alice id=4711 ok", u"nothing to do", u"/home/bob/.ssh/id",
                                                u"/tmp/user=x id=1", u""};
    auto substituted = [&] {
        std::vector<std::string> out;
        for (const std::u16string &input : inputs) {
            out.push_back(Substitute(input));
        }
        return out;
    };
    ASSERT_EQ(Deliver(file), STATUS_SUCCESS);
    EXPECT_EQ(m_Enhancer->CachedEntriesForTest(), 4u);
    const std::vector<std::string> cached = substituted();
    const std::vector<std::string> expected = {"login user=someone id=LONGER-ID ok", "nothing to do", "~/.ssh/id",
                                               "/tmp/user=someone id=LONGER-ID", ""};
    EXPECT_EQ(cached, expected);
    for (LONG allocations = 0; allocations < 12; ++allocations) {
        SCOPED_TRACE(allocations);
        {
            const qv::testing::ExhaustedCachePool pool(allocations);
            ASSERT_EQ(Deliver(file), STATUS_SUCCESS);
        }
        if (allocations == 0) {
            EXPECT_EQ(m_Enhancer->CachedEntriesForTest(), 0u);
        }
        EXPECT_EQ(substituted(), cached);
    }
}

// ConfigZero's substitution of a start's command line: its record and fields
// as ConfigZero has them, fed the content pack's file of its channel. A
// password given on the command line is replaced; every other start is
// copied unchanged, as every start is before the first file.
TEST(ConfigZeroSubstitutionTest, ThePackFileRedactsPasswordsOfStarts)
{
    const std::string zero = ConfigZeroText();
    ASSERT_FALSE(zero.empty()) << QV_CONFIGZERO_SOURCE;
    const auto lines = [&](const std::string &from, const std::string &to) { return ConfigZeroLines(zero, from, to); };
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 {\n"
                         "    class 0x3F9 class 0x472 class StringSubstitutionEnhancer\n}\n";
    for (const char *field : {"field 14 ", "field 7455 "}) {
        const std::string line = lines(field, field);
        ASSERT_FALSE(line.empty()) << field;
        source += line;
    }
    const std::string record =
        lines("data cmdsubst_config", "receiver cmdsubst StringSubstitutionEnhancer config cmdsubst_config");
    ASSERT_FALSE(record.empty()) << "ConfigZero has no cmdsubst receiver";
    ASSERT_NE(zero.find("\nchannel 1704\n"), std::string::npos) << "ConfigZero does not require channel 1704";
    ASSERT_NE(zero.find("now cmdsubst"), std::string::npos) << "no route of ConfigZero reaches cmdsubst";
    source += record + R"(
        event 0x3A000001 ProcessExecuted { CommandLine optional SubstitutedCommandLine optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        route ProcessExecuted { node never { no { now cmdsubst } } }
    )";
    EnhancerWorld world(source, {});
    ASSERT_TRUE(world.Ok()) << world.Error();
    qv::testing::CompiledConfiguration config(source);
    ASSERT_TRUE(config.Ok()) << config.Error();
    const ComponentEntry *entry = config.Receiver(CLID_StringSubstitutionEnhancer);
    ASSERT_NE(entry, nullptr);
    const auto *fields = static_cast<const STRING_SUBSTITUTION_CONFIG *>(entry->Configuration);
    auto *enhancer = new (QvPoolMarker{}, 0) StringSubstitutionEnhancer(nullptr);
    ASSERT_EQ(enhancer->Initialize(), STATUS_SUCCESS);
    qv::testing::TraceCapture trace;
    ASSERT_EQ(enhancer->ConfigureRecord(entry->Configuration, entry->ConfigurationSize, &world.Bus()), STATUS_SUCCESS)
        << trace.Text();
    const auto substitute = [&](const std::u16string &commandLine) {
        UNICODE_STRING text = Wide(commandLine);
        IEvent *event = world.Event(0x3A000001, fields->InputFieldId, &text);
        enhancer->HandleEvent(world.Dispatch(), event, 0);
        const std::string out = Narrow(TextOf(event->GetFieldData(fields->OutputFieldId)));
        event->Release();
        return out;
    };
    EXPECT_EQ(substitute(u"mysql --password=hunter2 db"), "mysql --password=hunter2 db");
    std::ifstream packIn(std::string(QV_CONTENT_PACK) + "/C-00001704-00000000-00000001.sys", std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(packIn)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty()) << QV_CONTENT_PACK;
    ASSERT_EQ(enhancer->OnChannelFile(&world.Bus(), fields->ChannelId, file.data(), file.size()), STATUS_SUCCESS)
        << trace.Text();
    const struct {
        std::u16string CommandLine;
        const char *Expected;
    } starts[] = {
        {u"mysql -u root --password=hunter2 db", "mysql -u root --password=<redacted> db"},
        {u"curl --password s3cret https://example.org/", "curl --password <redacted> https://example.org/"},
        {u"tool password=x", "tool password=<redacted>"},
        {u"mysql --password= db", "mysql --password= db"}, // no text after it: nothing to replace
        {u"ls -l /tmp", "ls -l /tmp"},
        {u"", ""},
    };
    for (const auto &start : starts) {
        SCOPED_TRACE(start.Expected);
        EXPECT_EQ(substitute(start.CommandLine), start.Expected);
    }
    enhancer->Release();
}

} // namespace

namespace {

// The content writers' records are what the enhancers accept.
TEST_F(EnhancerTest, WrittenRecordsConfigureEveryEnhancer)
{
    using namespace qv::content;
    const ResolvedRecord dfa = WriteStringDfaRecord({kIn1}, {kMatch, kCap1}, CaptureBlob("id=([0-9]+)"));
    auto *strings = new (QvPoolMarker{}, 0) StringDfaEnhancer(nullptr);
    EXPECT_EQ(strings->PrepareSetConfiguration(dfa.Data(), dfa.Size(), nullptr, &m_World.Bus()), STATUS_SUCCESS);
    UNICODE_STRING text = Wide(u"x id=42");
    IEvent *event = Enhance(strings, kIn1, &text);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kCap1))), "42");
    event->Release();
    strings->Release();

    const ResolvedRecord format = WriteFormattedStringRecord(kOut, u"<", {{3, FORMAT_DECIMAL, 4, 8, 8, kU32, u">"}});
    auto *formatted = new (QvPoolMarker{}, 0) FormattedStringEnhancer(nullptr);
    EXPECT_EQ(formatted->PrepareSetConfiguration(format.Data(), format.Size(), nullptr, &m_World.Bus()),
              STATUS_SUCCESS);
    const ULONG value = 7;
    event = Enhance(formatted, kU32, &value);
    EXPECT_EQ(Narrow(TextOf(event->GetFieldData(kOut))), "<0007>");
    event->Release();
    formatted->Release();

    const ResolvedRecord substitution = WriteSubstitutionRecord(kIn1, kCap2, 9);
    auto *substitute = new (QvPoolMarker{}, 0) StringSubstitutionEnhancer(nullptr);
    EXPECT_EQ(substitute->ConfigureRecord(substitution.Data(), substitution.Size(), &m_World.Bus()), STATUS_SUCCESS);
    substitute->Release();
}

} // namespace
