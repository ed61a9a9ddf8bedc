#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"
#include "sim/content/dfa_source.h"

namespace {

// Records the lists the steps run; a list leaves 0x100 + its start index.
struct RecordingLists {
    static inline std::vector<USHORT> Starts;
    template <typename Input>
    static void Run(const DfaHeaderData *, Input *, DfaState *state, USHORT start)
    {
        Starts.push_back(start);
        state->StateWord = 0x100u + start;
    }
};

struct Blob {
    std::vector<uint8_t> Bytes;
    DfaHeaderData Data{};

    explicit Blob(const std::string &source)
    {
        std::string error;
        EXPECT_TRUE(qvsim::AssembleDfaText(source, &Bytes, &error)) << error;
        Bytes.resize(Bytes.size() + 64); // room for reads of deliberately short tables
        EXPECT_EQ(DfaExtractHeaderData(reinterpret_cast<const DfaHeader *>(Bytes.data()), &Data), STATUS_SUCCESS);
    }
};

TEST(DfaSymbolClass, ByAlphabet)
{
    Blob none("automaton 6\nend\n");
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&none.Data, 0xC3), 0xC3);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Utf16Units>(&none.Data, 0x4E2D), 0);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Utf16Units>(&none.Data, 0x41), 0x41);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::CodePoints>(&none.Data, 0x41), 0x41);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::CodePoints>(&none.Data, 0x1F600), 0);

    // {Low 0xFF00, High 0, Value 0xFF07}: up to 0xFFFF for UTF-16 units, no byte.
    Blob top("automaton 6\nrange 0xff00 0 class 7\nend\n");
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Utf16Units>(&top.Data, 0xFFFF), 7);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Utf16Units>(&top.Data, 0xFF00), 7);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Utf16Units>(&top.Data, 0xFEFF), 0);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&top.Data, 0xFF), 0xFF);

    // A 10-byte node {0, 0} holds nothing: the search goes on above it.
    Blob empty("automaton 6\nflags codepoints\nrange 0x100 0x200 class 8\nrange 0 0 class 9\n"
               "range 0 5 class 3\nend\n");
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::CodePoints>(&empty.Data, 0), 3);

    // A map node: 'c' reads ReplacementMap[0x10 + 2].
    std::string map = "map";
    for (int i = 0; i < 0x20; ++i) {
        map += " " + std::to_string(i == 0x12 ? 0x2A : 0x50);
    }
    Blob mapped("automaton 6\nflags bytes\nrange 0x61 0x7b map 0x10\n" + map + "\nend\n");
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&mapped.Data, 'c'), 0x2A);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&mapped.Data, 'a'), 0x50);
    EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&mapped.Data, '{'), '{');

    // Seven nodes: every range found through the implicit tree.
    std::string seven = "automaton 6\nflags bytes\n";
    for (int k = 0; k < 7; ++k) {
        seven += "range " + std::to_string(10 * k) + " " + std::to_string(10 * k + 5) + " class " +
                 std::to_string(100 + k) + "\n";
    }
    Blob tree(seven + "end\n");
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&tree.Data, 10 * k + 4), 100 + k) << k;
        EXPECT_EQ(DfaSymbolClass<DfaAlphabet::Bytes>(&tree.Data, 10 * k + 5), 10 * k + 5) << k;
    }
}

struct StepCase {
    const char *Name;
    std::string Source;
    ULONG64 Before;
    ULONG Unit; // 0xFFFFFFFF: the separator step
    ULONG64 After;
    UCHAR SkipRest;
    std::vector<USHORT> Lists;
};

TEST(DfaStep, EdgeWalk)
{
    const std::string bytes = "automaton 6\nflags bytes\nrange 0x61 0x62 class 3\nrange 0x63 0x64 class 5\n";
    const ULONG kSeparator = 0xFFFFFFFF;
    const StepCase cases[] = {
        {"class edge", bytes + "state\nedge class 3 -> 7\nedge last default class 0 -> 9\nend\n", 0, 'a', 7, 0, {}},
        {"default edge", bytes + "state\nedge class 3 -> 7\nedge last default class 0 -> 9\nend\n", 0, 'z', 9, 0, {}},
        {"no edge: dead", bytes + "state\nedge last class 3 -> 7\nend\n", 0, 'z', DfaDeadState, 0, {}},
        {"target none: dead", bytes + "state\nedge last class 3 -> none\nend\n", 0, 'a', DfaDeadState, 0, {}},
        {"accept marker is not taken",
         bytes + "state\nedge accept class 5 -> 1\nedge last class 5 -> 4\nend\n",
         0,
         'c',
         4,
         0,
         {}},
        {"accept marker alone", bytes + "state\nedge last accept class 5 -> 1\nend\n", 0, 'c', DfaDeadState, 0, {}},
        {"default accept marker is not taken either",
         bytes + "state\nedge accept default class 0 -> 1\nedge last class 3 -> 2\nend\n",
         0,
         'a',
         2,
         0,
         {}},
        {"dead stays dead",
         bytes + "state\nedge last default class 0 -> 0\nend\n",
         DfaDeadState,
         'a',
         DfaDeadState,
         0,
         {}},
        {"upper words cleared", bytes + "state\nedge last class 3 -> 0\nend\n", 0x0001000200030000ull, 'a', 0, 0, {}},
        {"state through its word index",
         bytes + "state\nedge last class 3 -> 2\nstate\nedge last class 3 -> 11\nend\n",
         1,
         'a',
         11,
         0,
         {}},
        {"state through the redirect table",
         bytes + "flags large\nredirect 1 0\nstate\nedge last class 3 -> 10\nstate\nedge last class 3 -> 11\nend\n",
         0,
         'a',
         11,
         0,
         {}},
        {"instruction edge",
         bytes + "state\nedge last instr class 3 -> 4\ninstr EndList =0\nend\n",
         0,
         'a',
         0x104,
         0,
         {4}},
        {"self-loop after an accept marker",
         bytes + "state\nedge accept class 0 -> 1\nedge last default class 0 -> 0\nend\n",
         0,
         'z',
         0,
         1,
         {}},
        {"self-loop after an accept marker with a list",
         bytes + "state\nedge accept instr class 0 -> 1\nedge last default class 0 -> 0\nend\n",
         0,
         'z',
         0,
         0,
         {}},
        {"self-loop as the third word",
         bytes + "state\nedge accept class 0 -> 1\nedge class 3 -> 5\nedge last default class 0 -> 0\nend\n",
         0,
         'z',
         0,
         0,
         {}},
        {"self-loop with upper words set",
         bytes + "state\nedge accept class 0 -> 1\nedge last default class 0 -> 0\nend\n",
         0x10000,
         'z',
         0,
         0,
         {}},
        {"default to another state",
         bytes + "state\nedge accept class 0 -> 1\nedge last default class 0 -> 5\nend\n",
         0,
         'z',
         5,
         0,
         {}},
        {"self-loop after a separator edge",
         bytes + "flags separator\nstate\nedge class 1 -> 3\nedge last default class 0 -> 0\nend\n",
         0,
         'z',
         0,
         1,
         {}},
        {"self-loop after class 1 that is no separator",
         bytes + "state\nedge class 1 -> 3\nedge last default class 0 -> 0\nend\n",
         0,
         'z',
         0,
         0,
         {}},
        {"self-loop after class 1 that unit 0 maps to",
         "automaton 6\nflags bytes\nrange 0 1 class 1\nrange 0x61 0x62 class 3\n"
         "state\nedge class 1 -> 3\nedge last default class 0 -> 0\nend\n",
         0,
         'z',
         0,
         1,
         {}},
        {"separator skips a default class-1 word",
         bytes + "state\nedge default class 1 -> 2\nedge class 1 -> 6\nedge last class 3 -> 7\nend\n",
         0,
         kSeparator,
         6,
         0,
         {}},
        {"separator skips an accept marker",
         bytes + "state\nedge accept class 1 -> 2\nedge last class 1 -> 8\nend\n",
         0,
         kSeparator,
         8,
         0,
         {}},
        {"separator with no class-1 edge",
         bytes + "state\nedge last default class 0 -> 0\nend\n",
         0,
         kSeparator,
         DfaDeadState,
         0,
         {}},
        {"separator runs a list",
         bytes + "state\nedge last instr class 1 -> 2\ninstr EndList =0\nend\n",
         0,
         kSeparator,
         0x102,
         0,
         {2}},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Blob blob(c.Source);
        RecordingLists::Starts.clear();
        DfaState state{};
        state.StateWord = c.Before;
        DfaBinaryRunInput input{};
        UCHAR skip = 7;
        if (c.Unit == kSeparator) {
            DfaStepSeparator<DfaInputKind::Binary, DfaAlphabet::Bytes, RecordingLists>(&blob.Data, &input, &state,
                                                                                       &skip);
        } else {
            DfaStepSymbol<DfaInputKind::Binary, DfaAlphabet::Bytes, RecordingLists>(&blob.Data, &input, &state, c.Unit,
                                                                                    &skip);
        }
        EXPECT_EQ(state.StateWord, c.After);
        EXPECT_EQ(skip, c.SkipRest);
        EXPECT_EQ(RecordingLists::Starts, c.Lists);
    }
}

TEST(DfaStep, InstructionEdgeWithoutInstructionsKeepsTheState)
{
    Blob blob("automaton 6\nflags bytes\nstate\nedge last instr class 0x61 -> 0\nend\n");
    blob.Data.Instructions = nullptr;
    RecordingLists::Starts.clear();
    DfaState state{};
    state.StateWord = 0x0000000500000000ull;
    DfaBinaryRunInput input{};
    UCHAR skip = 1;
    DfaStepSymbol<DfaInputKind::Binary, DfaAlphabet::Bytes, RecordingLists>(&blob.Data, &input, &state, 'a', &skip);
    EXPECT_EQ(state.StateWord, 0x0000000500000000ull);
    EXPECT_EQ(skip, 0);
    EXPECT_TRUE(RecordingLists::Starts.empty());
}

TEST(DfaStep, CodePointsOfUtf16Strings)
{
    // A code-point automaton steps on whole code points.
    Blob blob("automaton 6\nflags codepoints\nrange 0x1f600 0x1f650 class 4\nstate\nedge last class 4 -> 3\nend\n");
    DfaState state{};
    DfaRunInput input{};
    UCHAR skip = 0;
    DfaStepSymbol<DfaInputKind::UnicodeString, DfaAlphabet::CodePoints, RecordingLists>(&blob.Data, &input, &state,
                                                                                        0x1F600, &skip);
    EXPECT_EQ(state.StateWord, 3u);
}

// Without a Lists argument a step runs the engine's own lists: the value a
// list composes and what it measures in the instantiation's alphabet.
TEST(DfaStep, InstructionEdgesRunTheEngineLists)
{
    Blob narrow("automaton 6\nflags bytes\nrange 0x61 0x62 class 3\nstate\nedge last instr class 3 -> 1\n"
                "instr EndList =0\ninstr SetStateWord1 =0x0102\ninstr EndList =5\nend\n");
    DfaState state{};
    DfaBinaryRunInput binary{};
    UCHAR skip = 7;
    DfaStepSymbol<DfaInputKind::Binary, DfaAlphabet::Bytes>(&narrow.Data, &binary, &state, 'a', &skip);
    EXPECT_EQ(state.StateWord, 0x0000000001020005ull);
    EXPECT_EQ(skip, 0);

    // Flag 0 set, then interpolant 0 at the position into register 0: two
    // code points or three UTF-16 units of the same text.
    const std::string list = "state\nedge last instr class 1 -> 0\ninstr SetFlag 1 0\n"
                             "instr MatchInterpolantToRegister 0 0 0\ninstr EndList =9\nend\n";
    Blob points("automaton 7\nflags codepoints wide\n" + list);
    Blob units("automaton 7\nflags utf16 wide\n" + list);
    WCHAR text[] = {0xD83D, 0xDE00, u'a'};
    UNICODE_STRING string = {6, 6, text};
    const void *strings[] = {&string};
    DfaRunInput input{};
    input.StringCount = 1;
    input.Strings = strings;
    input.InterpolantCount = 1;
    input.Interpolants = strings;
    ASSERT_EQ(DfaInterpolantLengthsInitialize(&input, nullptr), STATUS_SUCCESS);
    DfaState pointState{};
    DfaStepSeparator<DfaInputKind::UnicodeString, DfaAlphabet::CodePoints>(&points.Data, &input, &pointState, &skip);
    EXPECT_EQ(pointState.StateWord, 9u);
    EXPECT_EQ(pointState.Registers.Inline[0], 2);
    ASSERT_EQ(DfaInterpolantLengthsInitialize(&input, nullptr), STATUS_SUCCESS);
    DfaState unitState{};
    DfaStepSeparator<DfaInputKind::UnicodeString, DfaAlphabet::Utf16Units>(&units.Data, &input, &unitState, &skip);
    EXPECT_EQ(unitState.StateWord, 9u);
    EXPECT_EQ(unitState.Registers.Inline[0], 3);
}

} // namespace
