#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bpf/dfa/default_dfa_filters.h"
#include "bpf/dfa/dfa_table_compiler.h"
#include "bpf/dfa/testing/dfa_blob_builder.h"
#include "bpf/dfa/tools/dfa_patterns.h"
#include "runtime/testing/pool_counters.h"

namespace {

using qv::testing::BuildDfaBlob;
using qv::testing::DfaBlobLayout;
using qv::testing::DfaEdge;

constexpr UCHAR kLast = 1;
constexpr UCHAR kAccept = 2;
constexpr UCHAR kDefault = 4;

// One state accepting and looping on every byte.
DfaBlobLayout AcceptAll()
{
    DfaBlobLayout layout;
    layout.Edges = {{kAccept, 0, 1}, {kDefault | kLast, 0, 0}};
    return layout;
}

NTSTATUS Compile(DfaTableCompiler *compiler, const std::vector<UCHAR> &blob, ULONG64 capacity = 16)
{
    return compiler->Compile(blob.data(), blob.size(), capacity);
}

USHORT Next(const DfaTableCompiler &compiler, ULONG state, UCHAR b) { return compiler.Next()[state * 256 + b]; }

TEST(DfaTableCompilerTest, SingleAcceptingStateLoopsOnEveryByte)
{
    DfaTableCompiler compiler;
    ASSERT_EQ(Compile(&compiler, BuildDfaBlob(AcceptAll())), STATUS_SUCCESS);
    EXPECT_EQ(compiler.StateCount(), 2u);
    EXPECT_EQ(compiler.Accept()[0], 0);
    EXPECT_EQ(compiler.Accept()[1], 1);
    for (ULONG b = 0; b < 256; ++b) {
        EXPECT_EQ(Next(compiler, 0, static_cast<UCHAR>(b)), 0) << b;
        EXPECT_EQ(Next(compiler, 1, static_cast<UCHAR>(b)), 1) << b;
    }
    // States beyond the last one are all zero and not accepting.
    for (ULONG s = 2; s < 16; ++s) {
        EXPECT_EQ(compiler.Accept()[s], 0);
        for (ULONG b = 0; b < 256; ++b) {
            ASSERT_EQ(Next(compiler, s, static_cast<UCHAR>(b)), 0);
        }
    }
}

// The same automaton in every header layout, and with big-endian fields.
struct LayoutCase {
    USHORT Version;
    USHORT Flags;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << "version " << c.Version << " flags " << c.Flags; }

class DfaLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DfaLayoutTest, EveryLayoutGivesTheSameTables)
{
    // 1 --'a'--> 2 (accepting) --'b'--> 1; 'x' and 'y' are one class.
    DfaBlobLayout layout;
    layout.Version = GetParam().Version;
    layout.Flags = GetParam().Flags;
    layout.Ranges = {{'y', 'z', 0xFF00 | 'x'}};
    layout.Edges = {{0, 'a', 2}, {kLast, 'x', 0}, {kAccept, 0, 1}, {kLast, 'b', 0}};
    DfaTableCompiler compiler;
    ASSERT_EQ(Compile(&compiler, BuildDfaBlob(layout)), STATUS_SUCCESS);
    EXPECT_EQ(compiler.StateCount(), 3u);
    EXPECT_EQ(Next(compiler, 1, 'a'), 2);
    EXPECT_EQ(Next(compiler, 1, 'x'), 1);
    EXPECT_EQ(Next(compiler, 1, 'y'), 1);
    EXPECT_EQ(Next(compiler, 1, 'b'), 0);
    EXPECT_EQ(Next(compiler, 2, 'b'), 1);
    EXPECT_EQ(Next(compiler, 2, 'a'), 0);
    EXPECT_EQ(compiler.Accept()[2], 1);
    EXPECT_EQ(compiler.Accept()[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DfaLayoutTest,
                         ::testing::Values(LayoutCase{1, 0}, LayoutCase{2, 0}, LayoutCase{3, 0}, LayoutCase{5, 0},
                                           LayoutCase{6, 0}, LayoutCase{6, 0x80}, LayoutCase{6, 0x100},
                                           LayoutCase{3, 0x180}));

TEST(DfaTableCompilerTest, TargetsThroughTheTargetTable)
{
    DfaBlobLayout layout;
    layout.Flags = 0x4;
    layout.TargetTable = {7, 2, 0};
    layout.Edges = {{0, 'a', 1}, {kDefault | kLast, 0, 2}, {kAccept | kLast, 0, 1}};
    DfaTableCompiler compiler;
    ASSERT_EQ(Compile(&compiler, BuildDfaBlob(layout)), STATUS_SUCCESS);
    EXPECT_EQ(Next(compiler, 1, 'a'), 2); // table[1] = instruction 2
    EXPECT_EQ(Next(compiler, 1, 'q'), 1); // table[2] = instruction 0
    EXPECT_EQ(compiler.Accept()[2], 1);

    // A target that indexes past the table's end.
    layout.Edges[0].Target = 3;
    std::vector<UCHAR> blob = BuildDfaBlob(layout);
    EXPECT_EQ(Compile(&compiler, blob), STATUS_INVALID_LOCAL_PORT);
    // A table entry naming instruction 7 of 3.
    layout.Edges[0].Target = 0;
    EXPECT_EQ(Compile(&compiler, BuildDfaBlob(layout)), STATUS_INVALID_LOCAL_PORT);
}

TEST(DfaTableCompilerTest, RangeFillMakesByteOneBehaveLikeByteZero)
{
    DfaBlobLayout layout;
    layout.Ranges = {{1, 2, 0xFF00}};
    layout.Edges = {{0, 0, 2}, {kLast, 1, 0}, {kAccept | kLast, 0, 1}};
    DfaTableCompiler compiler;
    ASSERT_EQ(Compile(&compiler, BuildDfaBlob(layout)), STATUS_SUCCESS);
    EXPECT_EQ(Next(compiler, 1, 0), 2);
    EXPECT_EQ(Next(compiler, 1, 1), 2); // its own edge (to state 1) is overridden by byte 0's
    EXPECT_EQ(Next(compiler, 1, 2), 0);
}

TEST(DfaTableCompilerTest, RangesCopyFromClassData)
{
    // 'A'..'C' read their classes from the class data: 'a', 'b', 'b'.
    DfaBlobLayout layout;
    layout.Ranges = {{'A', 'D', 0}, {250, 0, 0xFF00 | 'a'}};
    layout.ClassData = {'a', 'b', 'b'};
    layout.Edges = {{0, 'a', 1}, {kLast, 'b', 2}, {kAccept | kLast, 0, 1}};
    DfaTableCompiler compiler;
    ASSERT_EQ(Compile(&compiler, BuildDfaBlob(layout)), STATUS_SUCCESS);
    EXPECT_EQ(Next(compiler, 1, 'A'), 1);
    EXPECT_EQ(Next(compiler, 1, 'B'), 2);
    EXPECT_EQ(Next(compiler, 1, 'C'), 2);
    EXPECT_EQ(Next(compiler, 1, 'D'), 0);
    EXPECT_EQ(Next(compiler, 1, 249), 0);
    EXPECT_EQ(Next(compiler, 1, 250), 1); // end 0: up to 255
    EXPECT_EQ(Next(compiler, 1, 255), 1);
}

struct RefusalCase {
    const char *Name;
    NTSTATUS Expected;
    std::vector<UCHAR> (*Blob)();
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.Name; }

std::vector<UCHAR> WithEdges(std::vector<DfaEdge> edges)
{
    DfaBlobLayout layout;
    layout.Edges = std::move(edges);
    return BuildDfaBlob(layout);
}

std::vector<UCHAR> WithRange(USHORT first, USHORT end, USHORT source)
{
    DfaBlobLayout layout = AcceptAll();
    layout.Ranges = {{first, end, source}};
    return BuildDfaBlob(layout);
}

void SetU32(std::vector<UCHAR> *blob, size_t at, ULONG v) { memcpy(blob->data() + at, &v, 4); }

const RefusalCase kRefusals[] = {
    {"ShorterThanVersionAndFlags", STATUS_INVALID_LOCAL_PORT, [] { return std::vector<UCHAR>{6, 0, 0}; }},
    {"Version0", STATUS_NOT_SUPPORTED,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         b[0] = 0;
         return b;
     }},
    {"Version7", STATUS_NOT_SUPPORTED,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         b[0] = 7;
         return b;
     }},
    {"CodePointAlphabetFlag", STATUS_NOT_SUPPORTED,
     [] {
         DfaBlobLayout layout = AcceptAll();
         layout.Flags = 0x40;
         return BuildDfaBlob(layout);
     }},
    {"UnknownFlag", STATUS_NOT_SUPPORTED,
     [] {
         DfaBlobLayout layout = AcceptAll();
         layout.Flags = 0x200;
         return BuildDfaBlob(layout);
     }},
    {"HeaderCutShort", STATUS_INVALID_LOCAL_PORT,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         b.resize(31);
         return b;
     }},
    {"Version1HeaderCutShort", STATUS_INVALID_LOCAL_PORT, [] { return std::vector<UCHAR>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }},
    {"EndBeforeFirstInstruction", STATUS_INVALID_LOCAL_PORT,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         SetU32(&b, 28, 28);
         return b;
     }},
    {"AreaNotMultipleOf4", STATUS_INVALID_LOCAL_PORT,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         b.push_back(0);
         SetU32(&b, 28, static_cast<ULONG>(b.size()));
         return b;
     }},
    {"InstructionsPastBlobEnd", STATUS_INVALID_LOCAL_PORT,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         SetU32(&b, 28, static_cast<ULONG>(b.size() + 4));
         return b;
     }},
    {"RangesOffsetPastEnd", STATUS_INVALID_LOCAL_PORT,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         SetU32(&b, 12, static_cast<ULONG>(b.size() + 1));
         return b;
     }},
    {"RangeEntryPastEnd", STATUS_INVALID_LOCAL_PORT,
     [] {
         auto b = BuildDfaBlob(AcceptAll());
         b[8] = 9; // nine ranges at offset 32 run past the 40-byte blob
         return b;
     }},
    {"RangeEndAbove256", STATUS_INVALID_LOCAL_PORT, [] { return WithRange(0, 257, 0xFF00); }},
    {"RangeEndBeforeFirst", STATUS_INVALID_LOCAL_PORT, [] { return WithRange(10, 5, 0xFF00); }},
    {"OpenRangeFirstAbove255", STATUS_INVALID_LOCAL_PORT, [] { return WithRange(256, 0, 0xFF00); }},
    {"RangeCopyPastEnd", STATUS_INVALID_LOCAL_PORT, [] { return WithRange(0, 0, 0x0100); }},
    {"OpAbove7", STATUS_NOT_SUPPORTED, [] { return WithEdges({{8, 0, 0}}); }},
    {"TargetEqualToInstructionCount", STATUS_INVALID_LOCAL_PORT,
     [] { return WithEdges({{0, 'a', 1}, {kLast, 'b', 2}}); }},
};

class DfaRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DfaRefusalTest, IsRefusedWithItsStatusAndLeavesNoTables)
{
    qv::testing::PoolCounters pool;
    DfaTableCompiler compiler;
    ASSERT_EQ(Compile(&compiler, BuildDfaBlob(AcceptAll())), STATUS_SUCCESS);
    std::vector<UCHAR> blob = GetParam().Blob();
    EXPECT_EQ(Compile(&compiler, blob), GetParam().Expected);
    EXPECT_EQ(compiler.Accept(), nullptr);
    EXPECT_EQ(compiler.Next(), nullptr);
    EXPECT_EQ(pool.Objects(QV_TAG_DFA_TABLES), 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, DfaRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &param) { return std::string(param.param.Name); });

TEST(DfaTableCompilerTest, EdgeCasesThatAreNotRefused)
{
    DfaTableCompiler compiler;
    // An empty range (first == end) and an unset entry are fine.
    EXPECT_EQ(Compile(&compiler, WithRange(7, 7, 0x0100)), STATUS_SUCCESS);
    EXPECT_EQ(Compile(&compiler, WithEdges({{kLast, 'a', 0}})), STATUS_SUCCESS);
    EXPECT_EQ(Next(compiler, 1, 'a'), 1);
    EXPECT_EQ(Next(compiler, 1, 'b'), 0);
    // No instructions at all: only the dead state.
    EXPECT_EQ(Compile(&compiler, WithEdges({})), STATUS_SUCCESS);
    EXPECT_EQ(compiler.StateCount(), 1u);
    // A range ending at 256 covers byte 255.
    EXPECT_EQ(Compile(&compiler, WithRange(255, 256, 0xFF00 | 'q')), STATUS_SUCCESS);
}

std::vector<UCHAR> Chain(ULONG states)
{
    // State i goes to state i + 1 on 'a'; each state is one instruction.
    DfaBlobLayout layout;
    for (ULONG i = 0; i < states; ++i) {
        layout.Edges.push_back({kLast, 'a', static_cast<USHORT>(i + 1 < states ? i + 1 : i)});
    }
    return BuildDfaBlob(layout);
}

TEST(DfaTableCompilerTest, CapacityCountsTheDeadState)
{
    DfaTableCompiler compiler;
    EXPECT_EQ(Compile(&compiler, Chain(15), 16), STATUS_SUCCESS);
    EXPECT_EQ(compiler.StateCount(), 16u);
    EXPECT_EQ(Next(compiler, 15, 'a'), 15);
    EXPECT_EQ(Compile(&compiler, Chain(16), 16), STATUS_SECTION_NOT_EXTENDED);
    EXPECT_EQ(Compile(&compiler, Chain(1), 1), STATUS_SECTION_NOT_EXTENDED);
}

TEST(DfaTableCompilerTest, CapacityBeyondSixteenBitStatesIsRefused)
{
    // A u16 entry cannot name state 65536 or above.
    DfaTableCompiler compiler;
    EXPECT_EQ(Compile(&compiler, BuildDfaBlob(AcceptAll()), DFA_TABLE_MAX_CAPACITY + 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Compile(&compiler, Chain(2), DFA_TABLE_MAX_CAPACITY), STATUS_SUCCESS);
}

TEST(DfaTableCompilerTest, TablesAreFreedWithTheCompiler)
{
    qv::testing::PoolCounters pool;
    {
        DfaTableCompiler compiler;
        ASSERT_EQ(Compile(&compiler, BuildDfaBlob(AcceptAll()), 4096), STATUS_SUCCESS);
        EXPECT_EQ(pool.Objects(QV_TAG_DFA_TABLES), 2);
        EXPECT_EQ(pool.Bytes(QV_TAG_DFA_TABLES), 4096 + 4096 * 512);
    }
    EXPECT_EQ(pool.Objects(QV_TAG_DFA_TABLES), 0);
}

// The built-in filters.

const DefaultDfaFilter *FindDefault(std::string_view name)
{
    for (const DefaultDfaFilter *f = GetDefaultDfaFilterA(); f != GetDefaultDfaFilterB(); ++f) {
        if (name == f->Name) {
            return f;
        }
    }
    return nullptr;
}

bool Accepts(const DfaTableCompiler &compiler, std::string_view input)
{
    bool accepted = false;
    qv::testing::WalkDfaTables(compiler.Accept(), compiler.Next(), compiler.Capacity(), input, &accepted);
    return accepted;
}

TEST(DefaultDfaFilterTest, TableHoldsTheFiveFiltersInOrder)
{
    struct Row {
        const char *Name;
        ULONG64 Size;
        ULONG64 Capacity;
    };
    const Row rows[] = {{"fs_open_path_filter", 0, 8192},
                        {"fs_delete_path_filter", 60, 4096},
                        {"fs_mkdir_path_filter", 72, 4096},
                        {"fs_setattr_path_filter", 448, 4096},
                        {"fs_statfs_path_filter", 48, 4096}};
    ASSERT_EQ(GetDefaultDfaFilterB() - GetDefaultDfaFilterA(), 5);
    for (size_t i = 0; i < 5; ++i) {
        const DefaultDfaFilter &f = GetDefaultDfaFilterA()[i];
        EXPECT_STREQ(f.Name, rows[i].Name);
        EXPECT_EQ(f.StateCapacity, rows[i].Capacity);
        if (rows[i].Size != 0) {
            EXPECT_EQ(f.BlobSize, rows[i].Size) << f.Name;
        }
        // Version 6, no flags, and the blob-size field says the size.
        ASSERT_GE(f.BlobSize, 32u);
        EXPECT_EQ(f.Blob[0] | f.Blob[1] << 8, 6) << f.Name;
        EXPECT_EQ(f.Blob[2] | f.Blob[3] << 8, 0) << f.Name;
        ULONG size = 0;
        memcpy(&size, f.Blob + 4, 4);
        EXPECT_EQ(size, f.BlobSize) << f.Name;
        DfaTableCompiler compiler;
        EXPECT_EQ(compiler.Compile(f.Blob, f.BlobSize, f.StateCapacity), STATUS_SUCCESS) << f.Name;
    }
}

struct FilterCase {
    const char *Filter;
    const char *Input;
    bool Accepted;
};
void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.Filter << " \"" << c.Input << "\""; }

const FilterCase kFilterCases[] = {
    {"fs_delete_path_filter", "", true},
    {"fs_delete_path_filter", "/etc/passwd", true},
    {"fs_delete_path_filter", "\xff\x01 x", true},
    {"fs_mkdir_path_filter", "/home/u/.cache", true},
    {"fs_mkdir_path_filter", "/home/u/.cache/sub", true},
    {"fs_mkdir_path_filter", "/.x", true},
    {"fs_mkdir_path_filter", "/./", true},
    {"fs_mkdir_path_filter", "/home/u/.", false},
    {"fs_mkdir_path_filter", "/home/u/a.b", false},
    {"fs_mkdir_path_filter", "//.", false},
    {"fs_mkdir_path_filter", "", false},
    {"fs_setattr_path_filter", "/home/u/.bashrc", true},
    {"fs_setattr_path_filter", "/a/..", true},
    {"fs_setattr_path_filter", "/home/u/.", false},
    {"fs_setattr_path_filter", "/home/.cache/x", false},
    {"fs_setattr_path_filter", ".bashrc", false},
    {"fs_setattr_path_filter", "/tmp/x", true},
    {"fs_setattr_path_filter", "/TMP/Payload", true},
    {"fs_setattr_path_filter", "/var/tmp/a", true},
    {"fs_setattr_path_filter", "/Dev/Shm/seg", true},
    {"fs_setattr_path_filter", "/var/lock/LCK..ttyS0", true},
    {"fs_setattr_path_filter", "/var/mail/root", true},
    {"fs_setattr_path_filter", "/var/spool/mail/root", true},
    {"fs_setattr_path_filter", "/tmp/", false},
    {"fs_setattr_path_filter", "/tmp", false},
    {"fs_setattr_path_filter", "/tmp/a/b", false},
    {"fs_setattr_path_filter", "/var/spool/x", false},
    {"fs_setattr_path_filter", "/x/tmp/a", false},
    {"fs_statfs_path_filter", "/", true},
    {"fs_statfs_path_filter", "/x", false},
    {"fs_statfs_path_filter", "//", false},
    {"fs_statfs_path_filter", "x", false},
    {"fs_statfs_path_filter", "", false},
    {"fs_open_path_filter", "/etc/shadow", true},
    {"fs_open_path_filter", "/home/alice/.ssh/id_rsa", true},
    {"fs_open_path_filter", "/proc/1234/mem", true},
    {"fs_open_path_filter", "/etc/cron.daily/logrotate", true},
    {"fs_open_path_filter", "/etc/shadow-", false},
    {"fs_open_path_filter", "/home/alice/notes.txt", false},
    {"fs_open_path_filter", "/proc/1234/maps", false},
};

class DefaultFilterBehaviourTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DefaultFilterBehaviourTest, AcceptsWhatItShould)
{
    const DefaultDfaFilter *filter = FindDefault(GetParam().Filter);
    ASSERT_NE(filter, nullptr);
    DfaTableCompiler compiler;
    ASSERT_EQ(compiler.Compile(filter->Blob, filter->BlobSize, filter->StateCapacity), STATUS_SUCCESS);
    EXPECT_EQ(Accepts(compiler, GetParam().Input), GetParam().Accepted);
}

INSTANTIATE_TEST_SUITE_P(Defaults, DefaultFilterBehaviourTest, ::testing::ValuesIn(kFilterCases));

TEST(DefaultDfaFilterTest, SmallFiltersHaveTheirStateCounts)
{
    const std::pair<const char *, ULONG> counts[] = {{"fs_delete_path_filter", 2},
                                                     {"fs_mkdir_path_filter", 5},
                                                     {"fs_setattr_path_filter", 32},
                                                     {"fs_statfs_path_filter", 3}};
    for (auto [name, count] : counts) {
        const DefaultDfaFilter *f = FindDefault(name);
        DfaTableCompiler compiler;
        ASSERT_EQ(compiler.Compile(f->Blob, f->BlobSize, f->StateCapacity), STATUS_SUCCESS);
        EXPECT_EQ(compiler.StateCount(), count) << name << " (the dead state included)";
    }
}

std::string ReadFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Random inputs over the bytes that matter to the patterns, plus a few others.
std::vector<std::string> SampleInputs(const std::vector<std::string> &seeds, size_t count)
{
    std::mt19937 random(20261217);
    const std::string alphabet = "/.atmpvrdeshlockiTMPAVRx-_0\xff";
    std::vector<std::string> inputs = seeds;
    for (size_t i = 0; i < count; ++i) {
        std::string s = seeds[random() % seeds.size()];
        const size_t edits = random() % 4;
        for (size_t e = 0; e < edits; ++e) {
            const size_t at = s.empty() ? 0 : random() % (s.size() + 1);
            switch (random() % 3) {
            case 0:
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[random() % alphabet.size()]);
                break;
            case 1:
                if (!s.empty() && at < s.size()) {
                    s.erase(at, 1);
                }
                break;
            default:
                s.resize(at);
                break;
            }
        }
        inputs.push_back(s);
    }
    return inputs;
}

bool ReferenceAccepts(const qv::dfa::PatternDfa &dfa, std::string_view input)
{
    ULONG state = dfa.Next.size() > 1 ? 1 : 0;
    for (unsigned char b : input) {
        state = dfa.Next[state][b];
    }
    return dfa.Accepting[state];
}

// The compiled tables of the blobs built from pattern lists answer like the
// pattern automaton itself.
TEST(DefaultDfaFilterTest, PatternFiltersAgreeWithTheirPatterns)
{
    const std::string setattrPatterns = "**/.?*\nnocase /tmp/?*\nnocase /var/tmp/?*\nnocase /dev/shm/?*\n"
                                        "nocase /var/lock/?*\nnocase /var/mail/?*\nnocase /var/spool/mail/?*\n";
    const std::pair<const char *, std::string> lists[] = {{"fs_setattr_path_filter", setattrPatterns},
                                                          {"fs_open_path_filter", ReadFile(QV_FS_OPEN_PATTERNS)}};
    const std::vector<std::string> seeds = {"/tmp/a", "/var/spool/mail/x", "/home/u/.ssh/id", "/etc/shadow",
                                            "/proc/1/mem", "/root/.bash_history", "/dev/shm/.x", "/"};
    for (const auto &[name, patterns] : lists) {
        ASSERT_FALSE(patterns.empty()) << name;
        qv::dfa::PatternDfa reference;
        std::string error;
        ASSERT_TRUE(qv::dfa::BuildPatternDfa(patterns, &reference, &error)) << error;
        const DefaultDfaFilter *f = FindDefault(name);
        DfaTableCompiler compiler;
        ASSERT_EQ(compiler.Compile(f->Blob, f->BlobSize, f->StateCapacity), STATUS_SUCCESS);
        EXPECT_EQ(compiler.StateCount(), reference.Next.size()) << name;
        for (const std::string &input : SampleInputs(seeds, 20000)) {
            ASSERT_EQ(Accepts(compiler, input), ReferenceAccepts(reference, input)) << name << " \"" << input << "\"";
        }
    }
}

// The fixed setattr blob is the pattern compiler's output, byte for byte,
// before its four-byte record area.
TEST(DefaultDfaFilterTest, SetattrBlobIsThePatternCompilersOutput)
{
    const std::string patterns = "**/.?*\nnocase /tmp/?*\nnocase /var/tmp/?*\nnocase /dev/shm/?*\n"
                                 "nocase /var/lock/?*\nnocase /var/mail/?*\nnocase /var/spool/mail/?*\n";
    qv::dfa::PatternDfa dfa;
    std::vector<UCHAR> blob;
    std::string error;
    ASSERT_TRUE(qv::dfa::BuildPatternDfa(patterns, &dfa, &error)) << error;
    ASSERT_TRUE(qv::dfa::EncodeDfaBlob(dfa, qv::dfa::ByteClasses::FoldCase, &blob, &error)) << error;
    const DefaultDfaFilter *f = FindDefault("fs_setattr_path_filter");
    ASSERT_EQ(blob.size() + 4, f->BlobSize);
    EXPECT_EQ(memcmp(blob.data() + 8, f->Blob + 8, blob.size() - 8), 0);
    EXPECT_EQ(memcmp(blob.data(), f->Blob, 4), 0);
}

} // namespace
