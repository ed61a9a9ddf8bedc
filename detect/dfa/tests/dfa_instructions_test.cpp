// Instruction lists on hand-built record bytes: the value a list leaves,
// each operation's effect on flags, registers, bit sets and captures, the
// interpolant tests, and the ways a list kills the state.

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "detect/dfa/dfa_instructions.h"
#include "runtime/testing/trace_capture.h"

namespace {

using Op = DfaOperation;
using qv::testing::TraceCapture;

struct Instr {
    Op Operation;
    UCHAR A = 0;
    UCHAR B = 0;
    UCHAR C = 0;
};

Instr End(USHORT immediate = 0)
{
    return {Op::EndList, static_cast<UCHAR>(immediate), static_cast<UCHAR>(immediate >> 8)};
}
Instr Imm(Op op, USHORT immediate, UCHAR c = 0)
{
    return {op, static_cast<UCHAR>(immediate), static_cast<UCHAR>(immediate >> 8), c};
}

// One run state with eight bit sets in a page, 16 inline registers, flags,
// two capture sets of two captures, over the UTF-16 string of the test.
template <DfaAlphabet A = DfaAlphabet::Utf16Units>
struct Machine {
    Machine()
    {
        state.FlagCount = 32;
        state.RegisterCount = 16;
        state.CaptureSetCount = 2;
        state.CaptureCount = 2;
        state.CaptureTable = captures.data();
        for (DfaCapture &c : captures) {
            c = {0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
        }
        SetSizes({15, 15, 15, 15, 15, 15, 15, 15});
    }

    void SetSizes(std::initializer_list<USHORT> highestBits)
    {
        state.BitSetCount = highestBits.size();
        state.BitSets.Pages[0] = page.data();
        ULONG i = 0;
        for (USHORT h : highestBits) {
            page[i] = {};
            page[i].HighestBit = h;
            page[i].ByteLength = DfaBitSetByteLength(h);
            ++i;
        }
    }

    void Code(bool wide, std::initializer_list<Instr> list)
    {
        header.Flags =
            static_cast<USHORT>((header.Flags & ~DfaFlagWideInstructions) | (wide ? DfaFlagWideInstructions : 0));
        code.clear();
        for (const Instr &i : list) {
            code.push_back(static_cast<UCHAR>(i.Operation));
            code.push_back(i.A);
            code.push_back(i.B);
            if (wide) {
                code.push_back(i.C);
            }
        }
        header.Instructions = code.data();
    }

    void Text(std::u16string text, ULONG offset)
    {
        m_Text = std::move(text);
        m_String = {static_cast<USHORT>(m_Text.size() * 2), static_cast<USHORT>(m_Text.size() * 2), m_Text.data()};
        m_Strings[0] = &m_String;
        input.StringCount = 1;
        input.Strings = m_Strings;
        state.CurrentString = 0;
        state.CurrentOffset = offset;
    }

    void Interpolants(std::vector<std::u16string> texts, std::vector<bool> absent = {})
    {
        m_Interpolants = std::move(texts);
        m_InterpolantRecords.resize(m_Interpolants.size());
        m_InterpolantPointers.resize(m_Interpolants.size());
        for (size_t i = 0; i < m_Interpolants.size(); ++i) {
            auto &s = m_Interpolants[i];
            m_InterpolantRecords[i] = {static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), s.data()};
            m_InterpolantPointers[i] = i < absent.size() && absent[i] ? nullptr : &m_InterpolantRecords[i];
        }
        input.InterpolantCount = static_cast<UCHAR>(m_Interpolants.size());
        input.Interpolants = m_InterpolantPointers.data();
        ASSERT_EQ(DfaInterpolantLengthsInitialize(&input, nullptr), 0);
    }

    void Run(USHORT start = 0)
    {
        DfaRunInstructionList<DfaInputKind::UnicodeString, A>(&header, &input, &state, start);
    }

    bool Flag(ULONG f) const { return DfaGetFlagBit(state.FlagBits, f); }
    void SetFlag(ULONG f, bool v) { DfaSetFlagBit(state.FlagBits, f, v ? 1 : 0); }
    USHORT &Reg(ULONG r) { return state.Registers.Inline[r]; }
    std::vector<ULONG> Bits(ULONG s)
    {
        std::vector<ULONG> bits;
        for (ULONG b = 0; b <= page[s].HighestBit; ++b) {
            if (page[s].Data.Inline[b / 8] >> (b % 8) & 1) {
                bits.push_back(b);
            }
        }
        return bits;
    }
    void Put(ULONG s, std::initializer_list<ULONG> bits)
    {
        DfaBitSetClear(&page[s]);
        for (ULONG b : bits) {
            page[s].Data.Inline[b / 8] |= static_cast<UCHAR>(1u << (b % 8));
        }
    }

    DfaHeaderData header{};
    std::vector<UCHAR> code;
    DfaState state{};
    std::array<DfaBitSet, 8> page{};
    std::array<DfaCapture, 4> captures{};
    DfaRunInput input{};
    std::u16string m_Text;
    UNICODE_STRING m_String{};
    const void *m_Strings[1] = {nullptr};
    std::vector<std::u16string> m_Interpolants;
    std::vector<UNICODE_STRING> m_InterpolantRecords;
    std::vector<const void *> m_InterpolantPointers;
};

TEST(DfaInstructionListTest, LeavesTheValueItComposes)
{
    struct Case {
        const char *Name;
        bool Wide;
        std::vector<Instr> Code;
        USHORT Start;
        ULONG64 StateWord;
    };
    const Case cases[] = {
        {"EndList alone", false, {End(0x0025)}, 0, 0x25},
        {"three words",
         false,
         {Imm(Op::SetStateWord1, 0x0102), Imm(Op::SetStateWord3, 0xA0B0), End(7)},
         0,
         0xA0B0000001020007ull},
        {"word 2, wide", true, {Imm(Op::SetStateWord2, 0xBEEF), End(0x8001)}, 0, 0x0000BEEF00008001ull},
        {"a word set twice",
         false,
         {Imm(Op::SetStateWord1, 0xFFFF), Imm(Op::SetStateWord1, 0x0001), End()},
         0,
         0x10000ull},
        {"from record 2", false, {End(1), End(2), Imm(Op::SetStateWord1, 3), End(4)}, 2, 0x30004ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Machine<> m;
        m.state.StateWord = 0x1234; // a list starts from 0
        m.header.Flags = 0;
        m.code.clear();
        for (const Instr &i : c.Code) {
            m.code.insert(m.code.end(), {static_cast<UCHAR>(i.Operation), i.A, i.B});
            if (c.Wide) {
                m.code.push_back(i.C);
            }
        }
        m.header.Flags = c.Wide ? DfaFlagWideInstructions : 0;
        m.header.Instructions = m.code.data();
        m.Run(c.Start);
        EXPECT_EQ(m.state.StateWord, c.StateWord);
    }
}

TEST(DfaInstructionListTest, OperationsOutsideTheFormAreLoggedAndKill)
{
    struct Case {
        bool Wide;
        UCHAR Operation;
        const char *Message; // null: runs
    };
    const Case cases[] = {
        {false, 7, "Unknown instruction. instructions[1].Operation == 7"},
        {true, 7, nullptr},
        {false, 30, "Unknown instruction. instructions[1].Operation == 30"},
        {true, 31, "Unknown instruction. instructions[1].Operation == 31"},
        {true, 255, "Unknown instruction. instructions[1].Operation == 255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Operation) + (c.Wide ? " wide" : " narrow"));
        TraceCapture trace;
        Machine<> m;
        m.Text(u"ab", 0);
        m.Interpolants({u"a"});
        m.SetFlag(1, true);
        m.Code(c.Wide, {Imm(Op::SetStateWord1, 1), {static_cast<Op>(c.Operation), 1, 0, 0}, End(5)});
        m.Run();
        if (c.Message != nullptr) {
            EXPECT_EQ(m.state.StateWord, DfaDeadState);
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        } else {
            EXPECT_EQ(m.state.StateWord, 0x10005u);
            EXPECT_EQ(m.Bits(0), std::vector<ULONG>{1});
        }
    }
}

TEST(DfaInstructionListTest, DecrementRegisterSaturatesAtNoValue)
{
    const std::pair<USHORT, USHORT> cases[] = {{1, 0}, {0, 0xFFFF}, {0xFFFF, 0xFFFF}, {0xFFFE, 0xFFFD}, {300, 299}};
    for (const auto &[before, after] : cases) {
        Machine<> m;
        m.Reg(2) = before;
        m.Code(true, {{Op::DecrementRegister, 2, 5}, End()});
        m.Run();
        EXPECT_EQ(m.Reg(5), after) << before;
        EXPECT_EQ(m.Reg(2), before);
    }
}

struct InterpolantCase {
    const char *Name;
    std::u16string Text;
    ULONG Offset;
    bool Backward;
    std::u16string Interpolant;
    bool Absent;
    bool FlagSet;
    Op Operation;
    bool Matches;
    USHORT N;
};

const InterpolantCase kInterpolantCases[] = {
    {"flag clear", u"abcab", 3, false, u"ab", false, false, Op::MatchInterpolantToRegister, false, 0},
    {"forward at 3", u"abcab", 3, false, u"ab", false, true, Op::MatchInterpolantToRegister, true, 2},
    {"longer than what is left", u"abcab", 3, false, u"abc", false, true, Op::MatchInterpolantToRegister, false, 0},
    {"backward at 2", u"abcab", 2, true, u"ab", false, true, Op::MatchInterpolantToRegister, true, 2},
    {"backward at 3, three units", u"abcab", 3, true, u"abc", false, true, Op::MatchInterpolantToBitSet, true, 3},
    {"case differs", u"ABC", 0, false, u"abc", false, true, Op::MatchInterpolantToRegister, false, 0},
    {"case folded", u"ABC", 0, false, u"abc", false, true, Op::MatchInterpolantToRegisterNoCase, true, 3},
    {"case folded into a set", u"ABC", 0, false, u"abc", false, true, Op::MatchInterpolantToBitSetNoCase, true, 3},
    {"accented capital", u"\u00C9", 0, false, u"\u00E9", false, true, Op::MatchInterpolantToRegisterNoCase, false, 0},
    {"empty at the end", u"ab", 2, false, u"", false, true, Op::MatchInterpolantToRegister, true, 0},
    {"absent in the final list", u"ab", 3, false, u"", true, true, Op::MatchInterpolantToBitSet, true, 0},
    {"letter in the final list", u"ab", 3, false, u"b", false, true, Op::MatchInterpolantToBitSet, false, 0},
};

TEST(DfaInstructionListTest, InterpolantTestsFillRegistersAndSets)
{
    for (const InterpolantCase &c : kInterpolantCases) {
        SCOPED_TRACE(c.Name);
        Machine<> m;
        m.header.Flags = c.Backward ? DfaFlagScanBackwards : 0;
        m.Text(c.Text, c.Offset);
        m.Interpolants({u"zz", c.Interpolant}, {false, c.Absent});
        m.SetFlag(3, c.FlagSet);
        m.Reg(4) = 77;
        m.Put(2, {1, 7});
        const bool toSet = c.Operation == Op::MatchInterpolantToBitSet ||
                           c.Operation == Op::MatchInterpolantToBitSetNoCase;
        m.Code(true, {{c.Operation, 3, 1, static_cast<UCHAR>(toSet ? 2 : 4)},
                      {Op::TestBitSetBit0, 2, 5},
                      {Op::TestRegisterZero, 4, 6},
                      End(9)});
        m.Run();
        EXPECT_EQ(m.state.StateWord, 9u);
        if (toSet) {
            EXPECT_EQ(m.Bits(2), c.Matches ? std::vector<ULONG>{c.N} : std::vector<ULONG>{});
            EXPECT_EQ(m.Flag(5), c.Matches && c.N == 0);
        } else {
            EXPECT_EQ(m.Reg(4), c.Matches ? c.N : 0xFFFF);
            EXPECT_EQ(m.Flag(6), c.Matches && c.N == 0);
        }
    }
}

TEST(DfaInstructionListTest, InterpolantLengthIsInTheAlphabetsSymbols)
{
    Machine<DfaAlphabet::CodePoints> m;
    m.Text(u"x\U0001F600a", 1);
    m.Interpolants({u"\U0001F600a"});
    m.SetFlag(0, true);
    m.Code(true, {{Op::MatchInterpolantToRegister, 0, 0, 1}, End()});
    m.Run();
    EXPECT_EQ(m.Reg(1), 2); // two code points in three units
}

TEST(DfaInstructionListTest, FailedInsertionsKillTheStateOrMarkIt)
{
    // "abcd" matches with n = 4, beyond the set's highest bit 2.
    for (Op op : {Op::MatchInterpolantToBitSet, Op::MatchInterpolantToBitSetNoCase}) {
        Machine<> m;
        m.SetSizes({2, 2});
        m.Text(u"abcd", 0);
        m.Interpolants({u"abcd"});
        m.SetFlag(0, true);
        m.Code(true, {{op, 0, 0, 1}, Imm(Op::SetRegister, 0x55, 3), Imm(Op::SetStateWord1, 0x0100), End(1)});
        m.Run();
        // Words set after the marker leave it dead.
        EXPECT_EQ(m.state.StateWord, DfaDeadState);
        // The case-insensitive form goes on with the next record.
        EXPECT_EQ(m.Reg(3), op == Op::MatchInterpolantToBitSetNoCase ? 0x55 : 0);
    }
}

TEST(DfaInstructionListTest, RegistersIntoBitSets)
{
    struct Case {
        const char *Name;
        Op Operation;
        USHORT R1;
        USHORT R2;
        std::vector<ULONG> Source; // set 1
        USHORT DestinationHighestBit;
        bool Dead;
        std::vector<ULONG> Result; // set 2
    };
    const Case cases[] = {
        {"both no value", Op::RegistersToBitSet, 0xFFFF, 0xFFFF, {}, 15, false, {}},
        {"both 3", Op::RegistersToBitSet, 3, 3, {}, 15, true, {3}},
        {"3 and 5", Op::RegistersToBitSet, 3, 5, {}, 15, false, {3, 5}},
        {"first no value", Op::RegistersToBitSet, 0xFFFF, 9, {}, 15, false, {9}},
        {"beyond the highest bit", Op::RegistersToBitSet, 16, 1, {}, 15, true, {}},
        {"one register", Op::RegisterToBitSet, 4, 0, {}, 15, false, {4}},
        {"one register, no value", Op::RegisterToBitSet, 0xFFFF, 0, {}, 15, false, {}},
        {"one register beyond", Op::RegisterToBitSet, 16, 0, {}, 15, true, {}},
        {"add to a copy", Op::AddRegisterToBitSet, 6, 0, {1, 2}, 15, false, {1, 2, 6}},
        {"add a bit already there", Op::AddRegisterToBitSet, 2, 0, {1, 2}, 15, false, {1, 2}},
        {"add across sizes keeps the old bits", Op::AddRegisterToBitSet, 6, 0, {1, 2}, 23, false, {0, 6}},
        {"add beyond", Op::AddRegisterToBitSet, 24, 0, {1}, 23, true, {0}},
        {"add no value", Op::AddRegisterToBitSet, 0xFFFF, 0, {3}, 15, false, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Machine<> m;
        m.SetSizes({15, 15, c.DestinationHighestBit});
        m.Put(1, {});
        for (ULONG b : c.Source) {
            m.page[1].Data.Inline[b / 8] |= static_cast<UCHAR>(1u << (b % 8));
        }
        m.Put(2, {0}); // what the destination held
        m.Reg(7) = c.R1;
        m.Reg(8) = c.R2;
        if (c.Operation == Op::RegistersToBitSet) {
            m.Code(true, {{c.Operation, 7, 8, 2}, End(1)});
        } else if (c.Operation == Op::RegisterToBitSet) {
            m.Code(true, {{c.Operation, 7, 2}, End(1)});
        } else {
            m.Code(true, {{c.Operation, 7, 1, 2}, End(1)});
        }
        m.Run();
        EXPECT_EQ(m.state.StateWord, c.Dead ? DfaDeadState : 1u);
        EXPECT_EQ(m.Bits(2), c.Result);
    }
}

TEST(DfaInstructionListTest, BitSetOperations)
{
    struct Case {
        const char *Name;
        Instr Operation;
        std::array<USHORT, 3> HighestBits;
        bool FlagSet;
        bool Dead;
        std::vector<ULONG> Result; // the destination set
        ULONG Destination;
    };
    // Set 0 holds {0, 5}, set 1 {5, 9}, set 2 {3}.
    const Case cases[] = {
        {"shift", {Op::ShiftBitSet, 0, 2}, {15, 15, 15}, false, false, {4}, 2},
        {"shift in place", {Op::ShiftBitSet, 0, 0}, {15, 15, 15}, false, false, {4}, 0},
        {"shift across sizes", {Op::ShiftBitSet, 0, 2}, {15, 15, 23}, false, true, {3}, 2},
        {"clear", {Op::ClearBitSet, 1}, {15, 15, 15}, false, false, {}, 1},
        {"not", {Op::NotBitSet, 0, 2}, {11, 15, 11}, false, false, {1, 2, 3, 4, 6, 7, 8, 9, 10, 11}, 2},
        {"not across sizes", {Op::NotBitSet, 0, 2}, {15, 15, 11}, false, true, {3}, 2},
        {"or", {Op::OrBitSets, 0, 1, 2}, {15, 15, 15}, false, false, {0, 5, 9}, 2},
        {"or into a source", {Op::OrBitSets, 0, 1, 1}, {15, 15, 15}, false, false, {0, 5, 9}, 1},
        {"and", {Op::AndBitSets, 0, 1, 2}, {15, 15, 15}, false, false, {5}, 2},
        {"and, destination of another size", {Op::AndBitSets, 0, 1, 2}, {15, 15, 23}, false, true, {3}, 2},
        {"and, sources of other sizes", {Op::AndBitSets, 0, 1, 2}, {15, 23, 15}, false, true, {3}, 2},
        {"copy typed", {Op::CopyTyped, 1, 2, 2}, {15, 15, 15}, false, false, {5, 9}, 2},
        {"copy typed across sizes", {Op::CopyTyped, 1, 2, 2}, {15, 15, 23}, false, true, {3}, 2},
        {"copy if, flag clear", {Op::CopyBitSetIf, 4, 1, 2}, {15, 15, 23}, false, false, {3}, 2},
        {"copy if, flag set", {Op::CopyBitSetIf, 4, 1, 2}, {15, 15, 15}, true, false, {5, 9}, 2},
        {"copy if across sizes", {Op::CopyBitSetIf, 4, 1, 2}, {15, 15, 23}, true, true, {3}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Machine<> m;
        m.SetSizes({c.HighestBits[0], c.HighestBits[1], c.HighestBits[2]});
        m.Put(0, {0, 5});
        m.Put(1, {5, 9});
        m.Put(2, {3});
        m.SetFlag(4, c.FlagSet);
        m.Code(true, {c.Operation, End(1)});
        m.Run();
        EXPECT_EQ(m.state.StateWord, c.Dead ? DfaDeadState : 1u);
        EXPECT_EQ(m.Bits(c.Destination), c.Result);
    }
    Machine<> m;
    m.Put(0, {0});
    m.Code(true, {{Op::ShiftBitSet, 0, 0}, {Op::TestBitSetBit0, 0, 1}, End()});
    m.SetFlag(1, true);
    m.Run();
    EXPECT_TRUE(m.Bits(0).empty());
    EXPECT_FALSE(m.Flag(1));
}

TEST(DfaInstructionListTest, FlagAndRegisterOperations)
{
    struct Case {
        const char *Name;
        Instr Operation;
        ULONG Flag; // flag to read after, or 255
        bool FlagValue;
        ULONG Register; // register to read after, or 255
        USHORT RegisterValue;
    };
    // Flags 1 set and 2 clear; registers 1 = 10, 2 = 20.
    const Case cases[] = {
        {"not", {Op::NotFlag, 1, 5}, 5, false, 255, 0},
        {"not of clear", {Op::NotFlag, 2, 5}, 5, true, 255, 0},
        {"or", {Op::OrFlags, 1, 2, 5}, 5, true, 255, 0},
        {"and", {Op::AndFlags, 1, 2, 5}, 5, false, 255, 0},
        {"copy typed flag", {Op::CopyTyped, 1, 5, 0}, 5, true, 255, 0},
        {"copy flag if set", {Op::CopyFlagIf, 1, 1, 6}, 6, true, 255, 0},
        {"copy flag if clear", {Op::CopyFlagIf, 2, 1, 6}, 6, false, 255, 0},
        {"set flag", {Op::SetFlag, 7, 5}, 5, true, 255, 0},
        {"clear flag", {Op::SetFlag, 0, 1}, 1, false, 255, 0},
        {"set register", Imm(Op::SetRegister, 0xABCD, 3), 255, false, 3, 0xABCD},
        {"copy typed register", {Op::CopyTyped, 2, 3, 1}, 255, false, 3, 20},
        {"copy register if set", {Op::CopyRegisterIf, 1, 2, 3}, 255, false, 3, 20},
        {"copy register if clear", {Op::CopyRegisterIf, 2, 2, 3}, 255, false, 3, 0},
        {"zero test of 10", {Op::TestRegisterZero, 1, 1}, 1, false, 255, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Machine<> m;
        m.SetFlag(1, true);
        m.Reg(1) = 10;
        m.Reg(2) = 20;
        m.Code(true, {c.Operation, End(2)});
        m.Run();
        EXPECT_EQ(m.state.StateWord, 2u);
        if (c.Flag != 255) {
            EXPECT_EQ(m.Flag(c.Flag), c.FlagValue);
        }
        if (c.Register != 255) {
            EXPECT_EQ(m.Reg(c.Register), c.RegisterValue);
        }
    }
}

TEST(DfaInstructionListTest, UnknownTypeTagIsLoggedAndKills)
{
    TraceCapture trace;
    Machine<> m;
    m.Code(true, {Imm(Op::SetStateWord1, 1), {Op::CopyTyped, 0, 1, 3}, End(1)});
    m.Run();
    EXPECT_EQ(m.state.StateWord, DfaDeadState);
    EXPECT_TRUE(trace.Contains("Unknown type tag. instructions[1].Operand3 == 3")) << trace.Text();
}

TEST(DfaInstructionListTest, CapturesRecordTheRunsPosition)
{
    Machine<> m;
    m.state.CurrentString = 1;
    m.state.CurrentOffset = 4;
    m.Code(false, {{Op::CaptureStart, 0, 2}, End()});
    m.Run();
    m.state.CurrentString = 2;
    m.state.CurrentOffset = 9;
    m.Code(false, {{Op::CaptureEnd, 0, 2}, {Op::CopyCaptureSet, 0, 1}, End()});
    m.Run();
    const DfaCapture want = {1, 2, 4, 9};
    for (ULONG record : {1u, 3u}) {
        EXPECT_EQ(m.captures[record].StartString, want.StartString);
        EXPECT_EQ(m.captures[record].EndString, want.EndString);
        EXPECT_EQ(m.captures[record].StartOffset, want.StartOffset);
        EXPECT_EQ(m.captures[record].EndOffset, want.EndOffset);
    }
    EXPECT_EQ(m.captures[0].StartOffset, DfaCaptureNotSet);
    EXPECT_EQ(m.captures[2].StartOffset, DfaCaptureNotSet);
}

TEST(DfaInstructionListTest, RegistersBeyondSixteenLiveInPages)
{
    Machine<> m;
    std::array<USHORT, 64> page{};
    m.state.RegisterCount = 40;
    m.state.Registers.Pages[0] = page.data();
    m.Code(true, {Imm(Op::SetRegister, 7, 39), {Op::DecrementRegister, 39, 17}, End()});
    m.Run();
    EXPECT_EQ(page[39], 7);
    EXPECT_EQ(page[17], 6);
}

TEST(DfaInstructionListTest, AListPastRecord65535GoesOnAndNeverWrapsToRecord0)
{
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        Machine<> m;
        const ULONG size = wide ? 4 : 3;
        m.header.Flags = wide ? DfaFlagWideInstructions : 0;
        m.code.assign(size_t{65538} * size, 0);
        auto put = [&](ULONG index, Instr i) {
            UCHAR *r = &m.code[size_t{index} * size];
            r[0] = static_cast<UCHAR>(i.Operation);
            r[1] = i.A;
            r[2] = i.B;
            if (wide) {
                r[3] = i.C;
            }
        };
        put(0, End(0x0099)); // where a 16-bit index would land
        put(65534, Imm(Op::SetStateWord1, 0x0101));
        put(65535, Imm(Op::SetStateWord2, 0x0202));
        put(65536, Imm(Op::SetStateWord3, 0x0303));
        put(65537, End(0x0007));
        m.header.Instructions = m.code.data();
        m.Run(65534);
        EXPECT_EQ(m.state.StateWord, 0x0303020201010007ull);
    }
}

} // namespace
