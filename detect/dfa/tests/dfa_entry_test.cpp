// The fourteen entry points and DfaIsMatchUtf8 on assembled blobs: record
// refusals that write only the status, the version of interpolation, the
// alphabet each driver takes, containers with and without combined masks
// and gates, the interpolant length cache in pages, and one automaton
// through all seven instantiations giving one verdict, mask and captures.

#include "detect/dfa/dfa_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "detect/dfa/tests/dfa_test_blob.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::AssembledBlob;
using qv::testing::PreparedResult;
using qv::testing::StringSet;
using qv::testing::TraceCapture;

using EntryFn =
    std::function<NTSTATUS(const DfaInputStrings *, const DfaInputStrings *, const DfaHeader *, DfaMatchResult *)>;

struct Entry {
    const char *Name;
    UCHAR Id;
    ULONG Type;
    bool FirstOnly;
    bool Interpolation;
    EntryFn Run;
};

template <NTSTATUS (*F)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *)>
EntryFn Plain()
{
    return [](const DfaInputStrings *in, const DfaInputStrings *, const DfaHeader *h, DfaMatchResult *r) {
        return F(in, h, r);
    };
}
template <NTSTATUS (*F)(const DfaInputStrings *, const DfaInputStrings *, const DfaHeader *, DfaMatchResult *)>
EntryFn Interp()
{
    return [](const DfaInputStrings *in, const DfaInputStrings *ip, const DfaHeader *h, DfaMatchResult *r) {
        return F(in, ip, h, r);
    };
}

const std::vector<Entry> &Entries()
{
    static const std::vector<Entry> entries = {
        {"DfaFindMatch", 1, DfaInputUnicodeString, false, false, Plain<DfaFindMatch>()},
        {"DfaFindMatchMultipleStrings", 2, DfaInputUnicodeString, false, false, Plain<DfaFindMatchMultipleStrings>()},
        {"DfaFindMatchLargeString", 3, DfaInputLargeString, true, false, Plain<DfaFindMatchLargeString>()},
        {"DfaFindMatchMultipleLargeStrings", 4, DfaInputLargeString, false, false,
         Plain<DfaFindMatchMultipleLargeStrings>()},
        {"DfaFindMatchLargeStringsBinary", 5, DfaInputBinary, false, false, Plain<DfaFindMatchLargeStringsBinary>()},
        {"DfaFindMatchUtf8", 6, DfaInputUtf8, true, false, Plain<DfaFindMatchUtf8>()},
        {"DfaFindMatchMultipleUtf8Strings", 7, DfaInputUtf8, false, false, Plain<DfaFindMatchMultipleUtf8Strings>()},
        {"DfaFindInterpolationMatch", 8, DfaInputUnicodeString, false, true, Interp<DfaFindInterpolationMatch>()},
        {"DfaFindInterpolationMatchMultipleStrings", 9, DfaInputUnicodeString, false, true,
         Interp<DfaFindInterpolationMatchMultipleStrings>()},
        {"DfaFindInterpolationMatchLargeString", 10, DfaInputLargeString, true, true,
         Interp<DfaFindInterpolationMatchLargeString>()},
        {"DfaFindInterpolationMatchMultipleLargeStrings", 11, DfaInputLargeString, false, true,
         Interp<DfaFindInterpolationMatchMultipleLargeStrings>()},
        {"DfaFindInterpolationMatchLargeStringsBinary", 12, DfaInputBinary, false, true,
         Interp<DfaFindInterpolationMatchLargeStringsBinary>()},
        {"DfaFindInterpolationMatchUtf8", 13, DfaInputUtf8, true, true, Interp<DfaFindInterpolationMatchUtf8>()},
        {"DfaFindInterpolationMatchMultipleUtf8Strings", 14, DfaInputUtf8, false, true,
         Interp<DfaFindInterpolationMatchMultipleUtf8Strings>()},
    };
    return entries;
}

// An automaton accepting every input with match value 0x5A, in the
// alphabet that suits the entry's driver.
std::string AcceptAll(const Entry &e, int version = 7)
{
    return "automaton " + std::to_string(version) + "\nflags " + (e.Type == DfaInputBinary ? "bytes" : "utf16") +
           "\nstate\nedge accept class 0 -> 0x5A\nedge last default class 0 -> 0\nend\n";
}

class DfaEntryTest : public qv::testing::DfaRunFixture {};

TEST_F(DfaEntryTest, EveryEntryRunsAndRecordsItsId)
{
    for (const Entry &e : Entries()) {
        SCOPED_TRACE(e.Name);
        AssembledBlob blob(AcceptAll(e));
        StringSet strings(e.Type, {"one", "two"});
        StringSet interpolants(e.Type, {"x"});
        DfaMatchResult result = PreparedResult();
        EXPECT_EQ(e.Run(strings.Record(), interpolants.Record(), blob.Header(), &result), STATUS_SUCCESS);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.EntryId, e.Id);
        EXPECT_EQ(result.Flags, DfaResultPrepared | DfaResultAttempted | DfaResultMatched);
        EXPECT_EQ(result.MatchMask, 0x5Au);
    }
}

TEST_F(DfaEntryTest, UnreadableRecordsGetOnlyTheStatus)
{
    // Each way a record cannot be read, for every entry.
    enum class Fault { NotValid, CountWithoutStrings, NoFirstString, InterpolantsNotValid, InterpolantsWithoutStrings };
    for (const Entry &e : Entries()) {
        for (Fault fault : {Fault::NotValid, Fault::CountWithoutStrings, Fault::NoFirstString,
                            Fault::InterpolantsNotValid, Fault::InterpolantsWithoutStrings}) {
            const bool interpolantFault = fault == Fault::InterpolantsNotValid ||
                                          fault == Fault::InterpolantsWithoutStrings;
            if ((interpolantFault && !e.Interpolation) || (fault == Fault::NoFirstString && !e.FirstOnly)) {
                continue;
            }
            SCOPED_TRACE(std::string(e.Name) + " fault " + std::to_string(static_cast<int>(fault)));
            AssembledBlob blob(AcceptAll(e));
            StringSet strings(e.Type, {"one"});
            StringSet interpolants(e.Type, {"x"});
            DfaInputStrings input = *strings.Record();
            DfaInputStrings interp = *interpolants.Record();
            switch (fault) {
            case Fault::NotValid:
                input.Flags = 0;
                break;
            case Fault::CountWithoutStrings:
                input.Strings = nullptr;
                break;
            case Fault::NoFirstString:
                input.Count = 0;
                break;
            case Fault::InterpolantsNotValid:
                interp.Flags = 0x2;
                break;
            case Fault::InterpolantsWithoutStrings:
                interp.Strings = nullptr;
                break;
            }
            DfaMatchResult result = PreparedResult();
            result.EntryId = 0x77;
            result.MatchMask = 0x1234;
            EXPECT_EQ(e.Run(&input, &interp, blob.Header(), &result), STATUS_DFA_INVALID_INPUT);
            EXPECT_EQ(result.Status, STATUS_DFA_INVALID_INPUT);
            EXPECT_EQ(result.EntryId, 0x77);
            EXPECT_EQ(result.Flags, DfaResultPrepared);
            EXPECT_EQ(result.MatchMask, 0x1234u);
        }
    }
}

TEST_F(DfaEntryTest, InterpolationNeedsVersionSevenBeforeAnyRecordIsRead)
{
    for (const Entry &e : Entries()) {
        if (!e.Interpolation) {
            continue;
        }
        SCOPED_TRACE(e.Name);
        AssembledBlob blob(AcceptAll(e, 6));
        DfaInputStrings invalid{e.Type, 0, 1, nullptr};
        DfaMatchResult result = PreparedResult();
        EXPECT_EQ(e.Run(&invalid, &invalid, blob.Header(), &result), STATUS_DFA_INTERPOLATION_VERSION);
        EXPECT_EQ(result.Status, STATUS_DFA_INTERPOLATION_VERSION);
        EXPECT_EQ(result.EntryId, 0);
        EXPECT_EQ(result.Flags, DfaResultPrepared);
    }
}

TEST_F(DfaEntryTest, EachDriverTakesItsAlphabets)
{
    struct Case {
        const char *Flags;
        bool Binary; // binary driver, else the UTF-16 one
        NTSTATUS Status;
        const char *Message;
    };
    const Case cases[] = {
        {"bytes", false, STATUS_VERSION_MISMATCH, "Invalid Dfa flags for DfaStepInputUtf16: 0x0080"},
        {"codepoints bytes", false, STATUS_VERSION_MISMATCH, "Invalid Dfa flags for DfaStepInputUnicode: 0x00C0"},
        {"codepoints", false, STATUS_SUCCESS, nullptr},
        {"utf16", false, STATUS_SUCCESS, nullptr},
        {"codepoints", true, STATUS_VERSION_MISMATCH, "Invalid Dfa flags for DfaStepInputBinary: 0x0040"},
        {"utf16", true, STATUS_VERSION_MISMATCH, "Invalid Dfa flags for DfaStepInputBinary: 0x0000"},
        {"codepoints bytes", true, STATUS_VERSION_MISMATCH, "Invalid Dfa flags for DfaStepInputBinary: 0x00C0"},
        {"bytes", true, STATUS_SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Flags) + (c.Binary ? " binary" : " utf16"));
        AssembledBlob blob(std::string("automaton 6\nflags ") + c.Flags +
                           "\nstate\nedge last accept class 0 -> 1\nend\n");
        StringSet strings(c.Binary ? DfaInputBinary : DfaInputUnicodeString, {""});
        TraceCapture trace;
        DfaMatchResult result = PreparedResult();
        const NTSTATUS status = c.Binary ? DfaFindMatchLargeStringsBinary(strings.Record(), blob.Header(), &result)
                                         : DfaFindMatch(strings.Record(), blob.Header(), &result);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ(result.Flags & DfaResultAttempted, DfaResultAttempted);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST_F(DfaEntryTest, NoStringsIsAnInvalidParameter)
{
    AssembledBlob blob("automaton 6\nflags utf16\nstate\nedge last accept class 0 -> 1\nend\n");
    StringSet strings(DfaInputUnicodeString, {});
    TraceCapture trace;
    DfaMatchResult result = PreparedResult();
    EXPECT_EQ(DfaFindMatchMultipleStrings(strings.Record(), blob.Header(), &result), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Contains("Invalid parameter String: ")) << trace.Text();
    EXPECT_TRUE(trace.Contains("StringCount 0")) << trace.Text();
    EXPECT_EQ(result.Flags, DfaResultPrepared | DfaResultAttempted);
}

// A sub-automaton that matches with `mask`, or dies on any unit.
std::string Sub(int mask)
{
    if (mask < 0) {
        return "automaton 4\nflags bytes\nstate\nedge last class 250 -> 0\nend\n";
    }
    return "automaton 4\nflags bytes\nstate\nedge accept class 0 -> " + std::to_string(mask) +
           "\nedge last default class 0 -> 0\nend\n";
}

TEST_F(DfaEntryTest, Containers)
{
    struct Case {
        const char *Name;
        std::string Source;
        NTSTATUS Status;
        bool Matched;
        ULONG64 Mask; // the caller's mask starts at 0x8000
        const char *Message;
    };
    const std::string head = "container 5\nflags multi bytes";
    const Case cases[] = {
        {"first match ends the run", head + "\n" + Sub(-1) + Sub(0x1) + Sub(0x2) + "end\n", STATUS_SUCCESS, true, 0x1,
         nullptr},
        {"combined masks", head + " combine\n" + Sub(-1) + Sub(0x1) + Sub(0x2) + "end\n", STATUS_SUCCESS, true, 0x8003,
         nullptr},
        {"nothing matches", head + " combine\n" + Sub(-1) + Sub(-1) + "end\n", STATUS_SUCCESS, false, 0x8000, nullptr},
        {"empty main group, no gates", head + "\nend\n", STATUS_UNSUCCESSFUL, false, 0x8000, nullptr},
        {"gates all fail", head + " gate\ngate\n" + Sub(-1) + Sub(-1) + "main\n" + Sub(0x4) + "end\n", STATUS_SUCCESS,
         false, 0x8000, nullptr},
        {"second gate opens", head + " gate\ngate\n" + Sub(-1) + Sub(0x10) + "main\n" + Sub(0x4) + "end\n",
         STATUS_SUCCESS, true, 0x4, nullptr},
        {"no gates: main group", head + " gate\nmain\n" + Sub(0x4) + "end\n", STATUS_SUCCESS, true, 0x4, nullptr},
        {"open gate, empty main group", head + " gate\ngate\n" + Sub(0x10) + "end\n", STATUS_SUCCESS, false, 0x8000,
         nullptr},
        {"gate group in version 3",
         "container 3\nflags multi bytes gate\ngate\n" + Sub(0x10) + "main\n" + Sub(0x4) + "end\n",
         STATUS_VERSION_MISMATCH, false, 0x8000, "Expected at least version 4 but found Dfa version: 3"},
        {"container alphabet checked", "container 5\nflags multi codepoints\n" + Sub(0x1) + "end\n",
         STATUS_VERSION_MISMATCH, false, 0x8000, "DfaStepInputBinary"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        AssembledBlob blob(c.Source);
        StringSet strings(DfaInputBinary, {"abc"});
        TraceCapture trace;
        DfaMatchResult result = PreparedResult();
        result.MatchMask = 0x8000;
        EXPECT_EQ(DfaFindMatchLargeStringsBinary(strings.Record(), blob.Header(), &result), c.Status);
        EXPECT_EQ((result.Flags & DfaResultMatched) != 0, c.Matched);
        EXPECT_EQ(result.MatchMask, c.Mask);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST_F(DfaEntryTest, ContainerCapturesGoStraightToTheCallersArray)
{
    // The second sub-automaton records "ab" as capture 1.
    const std::string capture = "automaton 5\nflags bytes\ncaptures 1 1\n"
                                "state\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
                                "state\nedge instr class 98 -> 2\nedge last default class 0 -> 0\n"
                                "state\nedge accept class 0 -> 0x42\nedge last default class 0 -> 4\n"
                                "instr CaptureStart 0 1\ninstr EndList =2\n"
                                "instr CaptureEnd 0 1\ninstr EndList =4\n"
                                "end\n";
    AssembledBlob blob("container 4\nflags multi bytes\n" + Sub(-1) + capture + "end\n");
    StringSet strings(DfaInputBinary, {"xxab"});
    DfaCapture captures[2] = {};
    DfaMatchResult result = PreparedResult(2, captures);
    EXPECT_EQ(DfaFindMatchLargeStringsBinary(strings.Record(), blob.Header(), &result), STATUS_SUCCESS);
    EXPECT_EQ(result.MatchMask, 0x42u);
    EXPECT_EQ(captures[0].StartOffset, 3u);
    EXPECT_EQ(captures[0].EndOffset, 4u);
    EXPECT_EQ(captures[1].StartOffset, 0u); // beyond the automaton's one capture: untouched
}

TEST_F(DfaEntryTest, InterpolantLengthCachePages)
{
    struct Case {
        size_t Interpolants;
        LONG64 Pages;
    };
    const Case cases[] = {{0, 0}, {16, 0}, {17, 1}, {64, 1}, {65, 2}, {255, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Interpolants);
        qv::testing::PoolCounters counters;
        AssembledBlob blob("automaton 7\nflags utf16\nstate\nedge last accept class 0 -> 1\nend\n");
        StringSet strings(DfaInputUnicodeString, {"abc"});
        StringSet interpolants(DfaInputUnicodeString, std::vector<const char *>(c.Interpolants, "i"));
        DfaMatchResult result = PreparedResult();
        EXPECT_EQ(DfaFindInterpolationMatch(strings.Record(), interpolants.Record(), blob.Header(), &result),
                  STATUS_SUCCESS);
        EXPECT_EQ(counters.MaxObjects(QV_TAG_DFA_U16_PAGE), c.Pages);
        EXPECT_EQ(counters.Objects(QV_TAG_DFA_U16_PAGE), 0);
    }
}

TEST_F(DfaEntryTest, SeventeenInterpolantsRunFromThePages)
{
    // The initial list tests interpolant 16 ("abc") at offset 0: flag 0 is
    // set when it is there (its length, 3, counts down to 0). Its bit set
    // is sized by the same interpolant through the paged length cache.
    const std::string source = "automaton 7\nflags utf16 initial wide\ncounts 17 3 1 1\nbitmap 16 0\n"
                               "state\nedge accept class 0 -> 7\nedge last default class 0 -> 0\n"
                               "instr MatchInterpolantToRegister 0 16 0\n"
                               "instr DecrementRegister 0 0 0\n"
                               "instr DecrementRegister 0 0 0\n"
                               "instr DecrementRegister 0 0 0\n"
                               "instr TestRegisterZero 0 2 0\n"
                               "instr CopyTyped 2 0 0\n"
                               "instr EndList =0 0\n"
                               "end\n";
    std::vector<const char *> texts(17, "zzz");
    texts[16] = "abc";
    for (const Entry &e : Entries()) {
        if (!e.Interpolation || e.Type == DfaInputBinary) {
            continue;
        }
        for (const char *text : {"abcdef", "xabc"}) {
            SCOPED_TRACE(std::string(e.Name) + " " + text);
            qv::testing::PoolCounters counters;
            AssembledBlob blob(source);
            StringSet strings(e.Type, {text});
            StringSet interpolants(e.Type, texts);
            DfaMatchResult result = PreparedResult();
            EXPECT_EQ(e.Run(strings.Record(), interpolants.Record(), blob.Header(), &result), STATUS_SUCCESS);
            EXPECT_EQ((result.Flags & DfaResultMatched) != 0, text[0] == 'a');
            EXPECT_EQ(result.MatchMask, 7u);
            EXPECT_EQ(counters.MaxObjects(QV_TAG_DFA_U16_PAGE), 1);
            EXPECT_EQ(qv::testing::EngineObjects(counters), 0);
        }
    }
}

TEST_F(DfaEntryTest, IsMatchUtf8)
{
    AssembledBlob ab("automaton 6\nflags utf16\n"
                     "state\nedge class 97 -> 2\nedge last default class 0 -> 0\n"
                     "state\nedge class 98 -> 5\nedge class 97 -> 2\nedge last default class 0 -> 0\n"
                     "state\nedge accept class 0 -> 1\nedge last default class 0 -> 5\nend\n");
    AssembledBlob bytes("automaton 6\nflags bytes\nstate\nedge last accept class 0 -> 1\nend\n");
    char text[] = "xxab";
    struct Case {
        const char *Name;
        const AssembledBlob *Blob;
        ULONG Length;
        NTSTATUS Status;
        UCHAR Matched; // 2: untouched
        const char *Message;
    };
    const Case cases[] = {
        {"match", &ab, 4, STATUS_SUCCESS, 1, nullptr},
        {"no match", &ab, 3, STATUS_SUCCESS, 0, nullptr},
        {"length 0x80000000", &ab, 0x80000000u, STATUS_DFA_INVALID_INPUT, 2, nullptr},
        {"length 0xFFFFFFFF", &ab, 0xFFFFFFFFu, STATUS_DFA_INVALID_INPUT, 2, nullptr},
        {"byte alphabet", &bytes, 4, STATUS_VERSION_MISMATCH, 2, "DFA run failed with status"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TraceCapture trace;
        SIZED_BUFFER string{c.Length, reinterpret_cast<PUCHAR>(text)};
        UCHAR matched = 2;
        EXPECT_EQ(DfaIsMatchUtf8(c.Blob->Header(), &string, &matched), c.Status);
        EXPECT_EQ(matched, c.Matched);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

// A prefilter blob goes to the prefilter, whose context check refuses a
// descriptor expecting no strings; the entry point still records itself.
TEST_F(DfaEntryTest, PrefilterBlobsGoToThePrefilter)
{
    AssembledBlob blob("prefilter 6\nflags prefilter\ndescriptor " + std::string(112, '0') + "\nend\n");
    StringSet strings(DfaInputUtf8, {"abc"});
    DfaMatchResult result = PreparedResult();
    EXPECT_EQ(DfaFindMatchUtf8(strings.Record(), blob.Header(), &result), STATUS_DFA_PREFILTER_FIELD_COUNT);
    EXPECT_EQ(result.EntryId, DfaEntryFindMatchUtf8);
    EXPECT_EQ(result.Flags, DfaResultPrepared | DfaResultAttempted);
}

// "ab" with capture 1 around it, then anything: the same source in each
// alphabet. State 0 (words 0-1), after 'a' (2-4), accepting (5-6).
std::string CaptureAb(const char *alphabet)
{
    return std::string("automaton 6\nflags ") + alphabet +
           "\ncaptures 1 1\n"
           "state\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
           "state\nedge instr class 98 -> 2\nedge instr class 97 -> 0\nedge last default class 0 -> 0\n"
           "state\nedge accept class 0 -> 0x4142\nedge last default class 0 -> 5\n"
           "instr CaptureStart 0 1\ninstr EndList =2\n"
           "instr CaptureEnd 0 1\ninstr EndList =5\n"
           "end\n";
}

TEST_F(DfaEntryTest, SevenInstantiationsAgree)
{
    struct Variant {
        const char *Name;
        const char *Alphabet;
        ULONG Type;
        NTSTATUS (*Run)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
    };
    const Variant variants[] = {
        {"binary", "bytes", DfaInputBinary, DfaFindMatchLargeStringsBinary},
        {"UNICODE_STRING code points", "codepoints", DfaInputUnicodeString, DfaFindMatch},
        {"UNICODE_STRING units", "utf16", DfaInputUnicodeString, DfaFindMatch},
        {"large string code points", "codepoints", DfaInputLargeString, DfaFindMatchLargeString},
        {"large string units", "utf16", DfaInputLargeString, DfaFindMatchLargeString},
        {"UTF-8 code points", "codepoints", DfaInputUtf8, DfaFindMatchUtf8},
        {"UTF-8 units", "utf16", DfaInputUtf8, DfaFindMatchUtf8},
    };
    const char *const texts[] = {
        "ab",
        "xxab",
        "\xC3\xA9\xF0\x9F\x98\x80"
        "ab!",
        "\xE4\xB8\xAD"
        "aab\xE4\xB8\xAD",
        "ba",
        "\xC3\xA9"
        "a",
        "",
    };
    for (const char *text : texts) {
        const std::string utf8 = text;
        const std::u16string utf16 = qv::testing::Utf16Of(utf8);
        const size_t bytePos = utf8.find("ab");
        const size_t unitPos = utf16.find(u"ab");
        for (const Variant &v : variants) {
            SCOPED_TRACE(std::string(v.Name) + " over \"" + utf8 + "\"");
            AssembledBlob blob(CaptureAb(v.Alphabet));
            StringSet strings(v.Type, {text});
            DfaCapture capture{};
            DfaMatchResult result = PreparedResult(1, &capture);
            ASSERT_EQ(v.Run(strings.Record(), blob.Header(), &result), STATUS_SUCCESS);
            const bool utf16Input = v.Type == DfaInputUnicodeString || v.Type == DfaInputLargeString;
            const size_t pos = utf16Input ? unitPos : bytePos;
            EXPECT_EQ((result.Flags & DfaResultMatched) != 0, pos != std::string::npos);
            if (pos == std::string::npos) {
                EXPECT_EQ(result.MatchMask, DfaDeadState);
                EXPECT_EQ(capture.StartOffset, DfaCaptureNotSet);
                continue;
            }
            EXPECT_EQ(result.MatchMask, 0x4142u);
            EXPECT_EQ(capture.StartOffset, pos + 1);
            EXPECT_EQ(capture.EndOffset, pos + 2);
        }
    }
}

} // namespace
