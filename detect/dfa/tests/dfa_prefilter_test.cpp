// Prefilter blobs from the content builder: validation by one changed field
// per case, the scan through the run entry points, the lane test against a
// plain per-lane reading, the deque, and a corpus on which a prefilter and
// a container of the same automata must agree.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_prefilter.h"
#include "detect/dfa/dfa_validate.h"
#include "detect/dfa/tests/dfa_test_blob.h"
#include "runtime/base/ntstatus.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/prefilter_builder.h"

using namespace qv::testing;

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t GetU32(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24; }
const DfaHeader *H(const Bytes &b) { return reinterpret_cast<const DfaHeader *>(b.data()); }

// A bytes automaton that finds `literal` anywhere in a string and reports
// `mask`; after the match a default self-loop keeps it.
std::string SearchSource(const std::string &literal, uint64_t mask, int version)
{
    const size_t n = literal.size();
    std::vector<std::vector<std::pair<int, size_t>>> states(n + 1); // (byte or -1 default, next state)
    for (size_t k = 0; k < n; ++k) {
        std::vector<int> bytes;
        for (char c : literal) {
            const int b = static_cast<uint8_t>(c);
            if (std::find(bytes.begin(), bytes.end(), b) == bytes.end()) {
                bytes.push_back(b);
            }
        }
        for (int b : bytes) {
            // Longest prefix of the literal that is a suffix of literal[0..k) + b.
            const std::string seen = literal.substr(0, k) + static_cast<char>(b);
            size_t next = std::min(seen.size(), n);
            while (next > 0 && seen.compare(seen.size() - next, next, literal, 0, next) != 0) {
                --next;
            }
            if (next != 0) {
                states[k].push_back({b, next});
            }
        }
        states[k].push_back({-1, 0});
    }
    std::vector<size_t> first(n + 1);
    size_t words = 0;
    for (size_t k = 0; k < n; ++k) {
        first[k] = words;
        words += states[k].size();
    }
    first[n] = words;
    std::string s = "automaton " + std::to_string(version) + "\nflags bytes\n";
    for (size_t k = 0; k < n; ++k) {
        s += "state\n";
        for (size_t i = 0; i < states[k].size(); ++i) {
            const auto &[b, next] = states[k][i];
            const bool last = i + 1 == states[k].size();
            s += std::string("edge") + (last ? " last" : "") + (b < 0 ? " default" : "") + " class " +
                 std::to_string(b < 0 ? 0 : b) + " -> " + std::to_string(first[next]) + "\n";
        }
    }
    s += "state\nedge accept class 0 -> " + std::to_string(mask) + "\nedge last default class 0 -> " +
         std::to_string(first[n]) + "\nend\n";
    return s;
}

Bytes Assemble(const std::string &source)
{
    Bytes b;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleDfaText(source, &b, &error)) << error;
    return b;
}

Bytes Build(const std::vector<qvsim::PrefilterLiteral> &literals, const qvsim::PrefilterOptions &options = {})
{
    Bytes b;
    std::string error;
    EXPECT_TRUE(qvsim::BuildPrefilter(literals, options, &b, &error)) << error;
    return b;
}

std::vector<qvsim::PrefilterLiteral> SearchLiterals(const std::vector<std::string> &texts)
{
    std::vector<qvsim::PrefilterLiteral> out;
    for (size_t i = 0; i < texts.size(); ++i) {
        out.push_back({texts[i], Assemble(SearchSource(texts[i], uint64_t{1} << (i % 16), 6)), 0});
    }
    return out;
}

std::vector<qvsim::PrefilterLiteral> PlainLiterals(const std::vector<std::string> &texts)
{
    std::vector<qvsim::PrefilterLiteral> out;
    for (size_t i = 0; i < texts.size(); ++i) {
        out.push_back({texts[i], {}, uint64_t{0x10} << i});
    }
    return out;
}

// Positions inside a one-descriptor 64-bit blob of the builder.
struct Layout {
    size_t Descriptor, Stage, Slots;
    explicit Layout(const Bytes &b)
        : Descriptor(GetU32(b, 12)), Stage(Descriptor + GetU32(b, Descriptor + 56)), Slots(Stage + 48)
    {
    }
    // The literal record of the first non-zero slot after `skip` others.
    size_t Literal(const Bytes &b, int skip = 0) const
    {
        for (size_t s = Slots;; s += 4) {
            if (GetU32(b, s) != 0 && skip-- == 0) {
                return Descriptor + GetU32(b, s);
            }
        }
    }
    size_t Pca(const Bytes &b, size_t literal) const { return Descriptor + GetU32(b, literal + 16); }
};

struct Runner {
    DfaMatchResult Result = PreparedResult();
    NTSTATUS Run(const Bytes &blob, ULONG type, const std::vector<const char *> &texts)
    {
        StringSet strings(type, texts);
        switch (type) {
        case DfaInputUtf8:
            return DfaFindMatchMultipleUtf8Strings(strings.Record(), H(blob), &Result);
        case DfaInputLargeString:
            return DfaFindMatchMultipleLargeStrings(strings.Record(), H(blob), &Result);
        case DfaInputBinary:
            return DfaFindMatchLargeStringsBinary(strings.Record(), H(blob), &Result);
        default:
            return DfaFindMatchMultipleStrings(strings.Record(), H(blob), &Result);
        }
    }
    bool Matched() const { return (Result.Flags & DfaResultMatched) != 0; }
};

class DfaPrefilterTest : public DfaRunFixture {
protected:
    void SetUp() override
    {
        DfaRunFixture::SetUp();
        ASSERT_EQ(DfaPrefilterInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(DfaPrefilterUninitialize(), STATUS_SUCCESS);
        DfaRunFixture::TearDown();
    }
};

} // namespace

TEST_F(DfaPrefilterTest, BuiltBlobsValidateAndFindTheirLiterals)
{
    for (uint32_t bits : {32u, 64u, 128u, 192u, 256u}) {
        SCOPED_TRACE(bits);
        qvsim::PrefilterOptions options;
        options.NumBits = bits;
        const Bytes blob = Build(SearchLiterals({"hello", "world", "abcdefghijklmnop"}), options);
        ASSERT_EQ(DfaValidateConfig(H(blob), blob.size(), 0, 0), STATUS_SUCCESS);
        Runner hit;
        EXPECT_EQ(hit.Run(blob, DfaInputBinary, {"say hello to the abcdefghijklmnop"}), STATUS_SUCCESS);
        EXPECT_TRUE(hit.Matched());
        EXPECT_EQ(hit.Result.MatchMask, 0x5u);
        Runner miss;
        EXPECT_EQ(miss.Run(blob, DfaInputBinary, {"hell o wor ld abcdefghijklmnoq"}), STATUS_SUCCESS);
        EXPECT_FALSE(miss.Matched());
        EXPECT_EQ(miss.Result.MatchMask, 0u);
    }
}

TEST_F(DfaPrefilterTest, ReportModes)
{
    struct Case {
        uint32_t Mode;
        const char *Text;
        bool Matched;
        uint64_t Mask;
    };
    for (const Case &c : {Case{0, "xx beta alpha", true, 0x10}, Case{1, "xx beta alpha", true, 0x30},
                          Case{2, "gamma beta", true, 0x20}, Case{1, "nothing", false, 0}}) {
        SCOPED_TRACE(c.Mode);
        qvsim::PrefilterOptions options;
        options.ReportMode = c.Mode;
        const Bytes blob = Build(PlainLiterals({"alpha", "beta", "gamma"}), options);
        ASSERT_EQ(DfaValidateConfig(H(blob), blob.size(), 0, 0), STATUS_SUCCESS);
        Runner r;
        EXPECT_EQ(r.Run(blob, DfaInputUtf8, {c.Text}), STATUS_SUCCESS);
        EXPECT_EQ(r.Matched(), c.Matched);
        EXPECT_EQ(r.Result.MatchMask, c.Mask);
    }
}

TEST_F(DfaPrefilterTest, ValidationMutations)
{
    struct Case {
        const char *Name;
        std::function<void(Bytes *, const Layout &)> Change;
        NTSTATUS Status;
        const char *Message;
    };
    const Case cases[] = {
        {"no stages", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 40, 0); }, STATUS_SUCCESS, nullptr},
        {"deque of 4096", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 48, 4096); }, STATUS_SUCCESS,
         nullptr},
        {"deque of 4097", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 48, 4097); },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"report mode 3", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 52, 3); },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"descriptor flags 4", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 52, 4); }, STATUS_SUCCESS,
         nullptr},
        {"48 bits", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 32, 48); }, STATUS_DFA_PREFILTER_BAD_WIDTH,
         "DFA prefilter invalid number of bits: 48"},
        {"bytecode of 23 bytes", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 44, 23); },
         STATUS_BAD_CONFIGURATION, nullptr},
        {"bytecode past the blob", [](Bytes *b, const Layout &l) { PutU32(b, l.Descriptor + 44, 1 << 20); },
         STATUS_BAD_CONFIGURATION, nullptr},
        {"version 5", [](Bytes *b, const Layout &) { (*b)[0] = 5; }, STATUS_BAD_CONFIGURATION,
         "isn't at least 6, and flags indicate prefilter"},
        {"stage kind 7", [](Bytes *b, const Layout &l) { PutU32(b, l.Stage, 7); }, STATUS_DFA_PREFILTER_INVALID,
         nullptr},
        {"width code 4", [](Bytes *b, const Layout &l) { PutU32(b, l.Stage + 8, 4); }, STATUS_DFA_PREFILTER_INVALID,
         nullptr},
        {"25 hash bits", [](Bytes *b, const Layout &l) { PutU32(b, l.Stage + 28, 25); }, STATUS_DFA_PREFILTER_INVALID,
         nullptr},
        {"2^32 slots",
         [](Bytes *b, const Layout &l) {
             PutU32(b, l.Stage + 28, 24);
             PutU32(b, l.Stage + 32, 256);
         },
         STATUS_INTEGER_OVERFLOW, nullptr},
        {"2^32 - 2^24 slots, outside the blob",
         [](Bytes *b, const Layout &l) {
             PutU32(b, l.Stage + 28, 24);
             PutU32(b, l.Stage + 32, 255);
         },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"a bad slot after a zero slot",
         [](Bytes *b, const Layout &l) {
             for (size_t s = l.Slots; s + 8 <= b->size(); s += 4) {
                 if (GetU32(*b, s) == 0 && GetU32(*b, s + 4) != 0) {
                     PutU32(b, s + 4, static_cast<uint32_t>(b->size()));
                     return;
                 }
             }
         },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"literal flags 0x40 and 0x80", [](Bytes *b, const Layout &l) { (*b)[l.Literal(*b) + 24] = 0xC0; },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"literal flags 0x10 and 0x20", [](Bytes *b, const Layout &l) { (*b)[l.Literal(*b) + 24] = 0x30; },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"literal case mode 3", [](Bytes *b, const Layout &l) { (*b)[l.Literal(*b) + 24] = 0x03; },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"literal flags 0x10 and 0x40", [](Bytes *b, const Layout &l) { (*b)[l.Literal(*b) + 24] = 0x50; },
         STATUS_SUCCESS, nullptr},
        {"literal PCA range reversed",
         [](Bytes *b, const Layout &l) { PutU32(b, l.Literal(*b) + 16, GetU32(*b, l.Literal(*b) + 20) + 56); },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"literal PCA range not a whole record",
         [](Bytes *b, const Layout &l) { PutU32(b, l.Literal(*b) + 20, GetU32(*b, l.Literal(*b) + 20) - 1); },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"literal PCA outside the blob in a range not a whole record",
         [](Bytes *b, const Layout &l) {
             const auto outside = static_cast<uint32_t>(b->size() - l.Descriptor);
             PutU32(b, l.Literal(*b) + 16, outside);
             PutU32(b, l.Literal(*b) + 20, outside + 60);
         },
         STATUS_BAD_CONFIGURATION, nullptr},
        {"PCA items reversed",
         [](Bytes *b, const Layout &l) {
             const size_t p = l.Pca(*b, l.Literal(*b));
             PutU32(b, p + 48, GetU32(*b, p + 52) + 4);
         },
         STATUS_DFA_PREFILTER_ITEMS_REVERSED, nullptr},
        {"PCA item of code 3",
         [](Bytes *b, const Layout &l) {
             const size_t p = l.Pca(*b, l.Literal(*b));
             PutU32(b, l.Descriptor + GetU32(*b, p + 48), 0xC0000000);
         },
         STATUS_BAD_CONFIGURATION, nullptr},
        {"PCA items not whole words",
         [](Bytes *b, const Layout &l) {
             const size_t p = l.Pca(*b, l.Literal(*b));
             PutU32(b, p + 52, GetU32(*b, p + 52) - 1);
         },
         STATUS_BAD_CONFIGURATION, nullptr},
        {"PCA that pushes itself",
         [](Bytes *b, const Layout &l) {
             const size_t p = l.Pca(*b, l.Literal(*b));
             PutU32(b, l.Descriptor + GetU32(*b, p + 48), static_cast<uint32_t>(p - l.Descriptor));
         },
         STATUS_BAD_CONFIGURATION, nullptr},
        {"embedded automaton of version 9",
         [](Bytes *b, const Layout &l) {
             const size_t p = l.Pca(*b, l.Literal(*b));
             (*b)[l.Descriptor + (GetU32(*b, l.Descriptor + GetU32(*b, p + 48)) & 0x3FFFFFFF)] = 9;
         },
         STATUS_BAD_CONFIGURATION, "Compiled version unknown: 9"},
        {"PCA_IF to its own stage",
         [](Bytes *b, const Layout &l) {
             const uint32_t pca = static_cast<uint32_t>(l.Pca(*b, l.Literal(*b)) - l.Descriptor);
             PutU32(b, l.Stage, 6);
             PutU32(b, l.Stage + 48, pca);
             PutU32(b, l.Stage + 52, 0);
         },
         STATUS_SUCCESS, nullptr},
        {"PCA_IF past the stage count",
         [](Bytes *b, const Layout &l) {
             const uint32_t pca = static_cast<uint32_t>(l.Pca(*b, l.Literal(*b)) - l.Descriptor);
             PutU32(b, l.Stage, 6);
             PutU32(b, l.Stage + 48, pca);
             PutU32(b, l.Stage + 52, 2);
         },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"PCA_IF of stage 1 back to stage 0",
         [](Bytes *b, const Layout &l) {
             const uint32_t pca = static_cast<uint32_t>(l.Pca(*b, l.Literal(*b)) - l.Descriptor);
             PutU32(b, l.Stage, 6);
             PutU32(b, l.Stage + 48, pca);
             PutU32(b, l.Stage + 52, 0);
             PutU32(b, l.Descriptor + 40, 2); // both entries name the same record
             PutU32(b, l.Descriptor + 60, GetU32(*b, l.Descriptor + 56));
         },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"PCA stage whose PCA fails",
         [](Bytes *b, const Layout &l) {
             const uint32_t pca = static_cast<uint32_t>(l.Pca(*b, l.Literal(*b)) - l.Descriptor);
             PutU32(b, l.Stage, 4);
             PutU32(b, l.Stage + 48, pca);
             PutU32(b, l.Stage + 52, pca + 56);
             PutU32(b, l.Descriptor + pca + 48, GetU32(*b, l.Descriptor + pca + 52) + 4); // items reversed
         },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"init stage whose offsets lie past the blob",
         [](Bytes *b, const Layout &l) {
             // The record up to its operands fits; the operands do not.
             const size_t stage = b->size() - 52;
             PutU32(b, stage, 5);
             PutU32(b, l.Descriptor + 56, static_cast<uint32_t>(stage - l.Descriptor));
         },
         STATUS_DFA_PREFILTER_INVALID, nullptr},
        {"init stage inside the blob", [](Bytes *b, const Layout &l) { PutU32(b, l.Stage, 5); }, STATUS_SUCCESS,
         nullptr},
        {"multi flag with the prefilter flag",
         [](Bytes *b, const Layout &) {
             (*b)[2] |= 0x08;
             (*b)[0] = 5;
         },
         STATUS_BAD_CONFIGURATION, "aren't appropriate for a prefilter blob"},
    };
    const Bytes base = Build(SearchLiterals({"hello", "world", "abcdefghijklmnop", "quartz"}));
    const Layout layout(base);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes b = base;
        c.Change(&b, layout);
        TraceCapture trace;
        // The multi-and-prefilter case goes to the prefilter validation directly.
        const NTSTATUS status = (b[2] & 0x08) != 0 ? DfaValidatePrefilterConfig(H(b), b.size(), 0, 0)
                                                   : DfaValidateConfig(H(b), b.size(), 0, 0);
        EXPECT_EQ(status, c.Status);
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

// A literal whose continuation words would run past the blob is refused
// rather than read.
TEST_F(DfaPrefilterTest, LiteralContinuationPastTheBlobIsRefused)
{
    Bytes b = Build(PlainLiterals({"abcdefghijk", "zzzz"}));
    const Layout l(b);
    ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
    const size_t last = std::max(l.Literal(b, 0), l.Literal(b, 1));
    b[last + 25] = 255; // 31 continuation words from 32 bytes into the record
    ASSERT_GT(last + 32 + 8 * 31, b.size());
    EXPECT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_DFA_PREFILTER_INVALID);
}

TEST_F(DfaPrefilterTest, ItemTreesAreAtMostSixDeep)
{
    // PCA records of 56 bytes, each followed by one push item naming the next.
    for (int pushes : {5, 6}) {
        SCOPED_TRACE(pushes);
        Bytes area(64 * (pushes + 1), 0);
        for (int k = 0; k <= pushes; ++k) {
            const uint32_t at = 64 * k;
            if (k < pushes) {
                PutU32(&area, at + 48, at + 56);
                PutU32(&area, at + 52, at + 60);
                PutU32(&area, at + 56, 64 * (k + 1));
            }
        }
        const UCHAR *start = area.data();
        EXPECT_EQ(DfaValidatePrefilterItemTree(start, start + area.size(), start, 0, 0, 0, 0, 56),
                  pushes == 5 ? STATUS_SUCCESS : STATUS_BAD_CONFIGURATION);
    }
}

TEST_F(DfaPrefilterTest, TwoDescriptors)
{
    qvsim::PrefilterOptions options;
    options.Utf16 = true;
    const Bytes blob = Build(PlainLiterals({"needle"}), options);
    ASSERT_EQ(DfaValidateConfig(H(blob), blob.size(), 0, 0), STATUS_SUCCESS);
    for (ULONG type : {DfaInputUtf8, DfaInputLargeString, DfaInputUnicodeString}) {
        SCOPED_TRACE(type);
        Runner r;
        EXPECT_EQ(r.Run(blob, type, {"hay needle hay"}), STATUS_SUCCESS);
        EXPECT_TRUE(r.Matched());
        EXPECT_EQ(r.Result.MatchMask, 0x10u);
        Runner miss;
        EXPECT_EQ(miss.Run(blob, type, {"hay needl"}), STATUS_SUCCESS);
        EXPECT_FALSE(miss.Matched());
    }
    Runner binary;
    EXPECT_EQ(binary.Run(blob, DfaInputBinary, {"needle"}), STATUS_DFA_PREFILTER_NO_DESCRIPTOR);
    // An error in the first descriptor is the result; the second is not looked at.
    Bytes broken = blob;
    PutU32(&broken, GetU32(blob, 12) + 32, 48);
    PutU32(&broken, GetU32(blob, 16) + 48, 5000);
    EXPECT_EQ(DfaValidateConfig(H(broken), broken.size(), 0, 0), STATUS_DFA_PREFILTER_BAD_WIDTH);
}

TEST_F(DfaPrefilterTest, RunRefusals)
{
    const Bytes base = Build(PlainLiterals({"alpha", "beta"}));
    const Layout l(base);
    struct Case {
        const char *Name;
        std::function<void(Bytes *)> Change;
        std::vector<const char *> Texts;
        NTSTATUS Status;
        const char *Message;
    };
    const Case cases[] = {
        {"one string too many", nullptr, {"alpha", "beta"}, STATUS_DFA_PREFILTER_FIELD_COUNT, nullptr},
        {"descriptor flags 4",
         [&](Bytes *b) { PutU32(b, l.Descriptor + 52, 4); },
         {"alpha"},
         STATUS_DFA_PREFILTER_INVALID,
         "Failed to validate prefilter context"},
        {"deque of 4096 needs 8192 entries",
         [&](Bytes *b) { PutU32(b, l.Descriptor + 48, 4096); },
         {"alpha"},
         STATUS_INSUFFICIENT_RESOURCES,
         "Failed to allocate DFA prefilter deque array."},
        {"deque of 31 inline", [&](Bytes *b) { PutU32(b, l.Descriptor + 48, 31); }, {"alpha"}, STATUS_SUCCESS, nullptr},
        {"deque of 32 from a page list",
         [&](Bytes *b) { PutU32(b, l.Descriptor + 48, 32); },
         {"alpha"},
         STATUS_SUCCESS,
         nullptr},
        {"deque of 2048 from the pool",
         [&](Bytes *b) { PutU32(b, l.Descriptor + 48, 2048); },
         {"alpha"},
         STATUS_SUCCESS,
         nullptr},
        {"floating step 0",
         [&](Bytes *b) { PutU32(b, l.Stage + 12, 0); },
         {"alpha"},
         STATUS_DFA_PREFILTER_INVALID,
         "PrefilterScanFloatingStage failed"},
        {"string index above 254",
         [&](Bytes *b) { PutU32(b, l.Stage + 4, 255); },
         {"alpha"},
         STATUS_DFA_PREFILTER_STRING_INDEX,
         nullptr},
        {"string index beyond the strings",
         [&](Bytes *b) { PutU32(b, l.Stage + 4, 1); },
         {"alpha"},
         STATUS_DFA_PREFILTER_FIELD_COUNT,
         nullptr},
        {"stage offset outside the bytecode",
         [&](Bytes *b) { PutU32(b, l.Descriptor + 56, 1 << 20); },
         {"alpha"},
         STATUS_DFA_PREFILTER_STAGE_OOB,
         "PrefilterGetStageByNumber failed"},
        {"a push without a deque",
         [&](Bytes *b) {
             const size_t p = l.Pca(*b, l.Literal(*b));
             PutU32(b, p + 48, static_cast<uint32_t>(p + 56 - l.Descriptor));
             PutU32(b, p + 52, static_cast<uint32_t>(p + 60 - l.Descriptor));
             PutU32(b, p + 56, static_cast<uint32_t>(p - l.Descriptor) | 0x40000000);
         },
         {"alpha beta"},
         STATUS_DFA_PREFILTER_NO_DEQUE,
         "Prefilter: no deque!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes b = base;
        if (c.Change) {
            c.Change(&b);
        }
        TraceCapture trace;
        Runner r;
        r.Result.MatchMask = 0x77;
        EXPECT_EQ(r.Run(b, DfaInputUtf8, c.Texts), c.Status);
        if (c.Status != STATUS_SUCCESS) {
            EXPECT_EQ(r.Result.MatchMask, 0x77u);
        }
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

// Mode 2 reports through the table; an index equal to its count fails.
TEST_F(DfaPrefilterTest, PriorityIndexBeyondTheTable)
{
    qvsim::PrefilterOptions options;
    options.ReportMode = 2;
    Bytes b = Build(PlainLiterals({"alpha", "beta"}), options);
    PutU32(&b, 16, 1); // the table now holds one entry; "beta" reports index 1
    TraceCapture trace;
    Runner r;
    EXPECT_EQ(r.Run(b, DfaInputUtf8, {"beta"}), STATUS_DFA_PREFILTER_PRIORITY_OOB);
    EXPECT_TRUE(trace.Contains("Prefilter report priority index 1 out of bounds (max: 1)")) << trace.Text();
}

// With one bucket the hashed stage's index is 0 whatever the product.
TEST_F(DfaPrefilterTest, NoHashBitsMeansOneBucket)
{
    Bytes b = Build(PlainLiterals({"alpha"}));
    const Layout l(b);
    const auto literal = static_cast<uint32_t>(l.Literal(b) - l.Descriptor);
    PutU32(&b, l.Stage + 28, 0);
    PutU32(&b, l.Stage + 32, 1);
    PutU32(&b, l.Slots, literal);
    ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
    Runner r;
    EXPECT_EQ(r.Run(b, DfaInputUtf8, {"xx alpha"}), STATUS_SUCCESS);
    EXPECT_EQ(r.Result.MatchMask, 0x10u);
}

// A ring of capacity 2 holds one entry: the second push fails the run with
// its own status and the result keeps its mask; capacity 4 drains both.
TEST_F(DfaPrefilterTest, FullRingFailsTheRun)
{
    Bytes base = Build(PlainLiterals({"alpha", "beta"}));
    const Layout l(base);
    const size_t first = l.Pca(base, l.Literal(base, 0));
    const size_t second = l.Pca(base, l.Literal(base, 1));
    const size_t pusher = std::min(first, second);
    const size_t pushed = std::max(first, second);
    PutU32(&base, pusher + 48, static_cast<uint32_t>(pusher + 56 - l.Descriptor));
    PutU32(&base, pusher + 52, static_cast<uint32_t>(pusher + 64 - l.Descriptor));
    PutU32(&base, pusher + 56, static_cast<uint32_t>(pushed - l.Descriptor));
    PutU32(&base, pusher + 60, static_cast<uint32_t>(pushed - l.Descriptor));
    for (uint32_t size : {1u, 3u}) {
        SCOPED_TRACE(size);
        Bytes b = base;
        PutU32(&b, l.Descriptor + 48, size);
        ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
        Runner r;
        r.Result.MatchMask = 0x77;
        const std::string text = GetU32(b, pusher + 40) == 0x10 ? "alpha" : "beta";
        EXPECT_EQ(r.Run(b, DfaInputUtf8, {text.c_str()}), size == 1 ? STATUS_DFA_PREFILTER_DEQUE_FULL : STATUS_SUCCESS);
        EXPECT_EQ(r.Result.MatchMask, size == 1 ? 0x77u : 0x30u);
    }
}

TEST(DfaPrefilterDeque, TwoBacksThenAFrontDrainFrontFirst)
{
    PrefilterDeque d{};
    d.Ring = d.Inline;
    d.Capacity = 8;
    d.Mask = 7;
    ASSERT_EQ(PrefilterDequePushBack(&d, 7), STATUS_SUCCESS);
    ASSERT_EQ(PrefilterDequePushBack(&d, 9), STATUS_SUCCESS);
    ASSERT_EQ(PrefilterDequePushFront(&d, 4), STATUS_SUCCESS);
    std::vector<ULONG> order;
    ULONG o = 0;
    while (PrefilterDequePop(&d, &o)) {
        order.push_back(o);
    }
    EXPECT_EQ(order, (std::vector<ULONG>{4, 7, 9}));
    // Seven entries fill a ring of eight from either end.
    for (ULONG k = 0; k < 7; ++k) {
        ASSERT_EQ(k % 2 == 0 ? PrefilterDequePushBack(&d, k) : PrefilterDequePushFront(&d, k), STATUS_SUCCESS);
    }
    EXPECT_EQ(PrefilterDequePushBack(&d, 99), STATUS_DFA_PREFILTER_DEQUE_FULL);
    EXPECT_EQ(PrefilterDequePushFront(&d, 99), STATUS_DFA_PREFILTER_DEQUE_FULL);
}

namespace {

// The lane test read lane by lane: a lane runs from above the previous
// marked bit to its own; every lane must lie in [low, high], or outside it
// where invert has the lane's top bit.
bool ScalarLanes(uint32_t bits, const ULONG64 *x, const ULONG64 *low, const ULONG64 *high, const ULONG64 *invert,
                 const ULONG64 *h)
{
    auto bit = [](const ULONG64 *v, uint32_t i) { return (v[i / 64] >> (i % 64)) & 1; };
    uint32_t begin = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        if (bit(h, i) == 0) {
            continue;
        }
        // Compare from the top bit down.
        int order = 0, orderHigh = 0;
        for (uint32_t j = i + 1; j-- > begin;) {
            if (order == 0 && bit(x, j) != bit(low, j)) {
                order = bit(x, j) > bit(low, j) ? 1 : -1;
            }
            if (orderHigh == 0 && bit(x, j) != bit(high, j)) {
                orderHigh = bit(x, j) > bit(high, j) ? 1 : -1;
            }
        }
        const bool in = order >= 0 && orderHigh <= 0;
        if (in == (bit(invert, i) != 0)) {
            return false;
        }
        begin = i + 1;
    }
    return true;
}

template <ULONG Bits>
void CompareLanes(std::mt19937_64 &random, int *passes)
{
    for (int round = 0; round < 4000; ++round) {
        ULONG64 h[4] = {}, x[4] = {}, low[4] = {}, high[4] = {}, invert[4] = {};
        // Unit boundaries are always lane tops; a few more tops at random.
        const uint32_t unitBits = Bits <= 64 ? Bits : 128;
        for (uint32_t top = unitBits - 1; top < Bits; top += unitBits) {
            h[top / 64] |= ULONG64{1} << (top % 64);
        }
        if (Bits == 192) {
            h[2] |= ULONG64{1} << 63;
        }
        const int extra = static_cast<int>(random() % 4);
        for (int k = 0; k < extra; ++k) {
            const uint32_t top = static_cast<uint32_t>(random() % Bits);
            h[top / 64] |= ULONG64{1} << (top % 64);
        }
        // Lane values: low <= high mostly, x near the range, so both outcomes occur.
        uint32_t begin = 0;
        for (uint32_t i = 0; i < Bits; ++i) {
            if (((h[i / 64] >> (i % 64)) & 1) == 0) {
                continue;
            }
            const uint32_t width = i + 1 - begin;
            const ULONG64 span = width >= 64 ? ~ULONG64{0} : (ULONG64{1} << width) - 1;
            ULONG64 a = random() & span, b = random() & span;
            if (random() % 4 != 0 && a > b) {
                std::swap(a, b);
            }
            ULONG64 v = random() % 3 == 0 ? a : (random() % 2 == 0 ? b : (random() & span));
            if (width <= 64 && random() % 2 == 0) {
                v = std::min(b, a + (random() % 3));
            }
            for (uint32_t j = 0; j < width; ++j) {
                const uint32_t at = begin + j;
                const uint32_t src = j < 64 ? j : 63;
                low[at / 64] |= ((a >> src) & 1) << (at % 64);
                high[at / 64] |= ((b >> src) & 1) << (at % 64);
                x[at / 64] |= ((v >> src) & 1) << (at % 64);
            }
            if (random() % 4 == 0) {
                invert[i / 64] |= ULONG64{1} << (i % 64);
            }
            begin = i + 1;
        }
        if (Bits == 32) {
            for (ULONG64 *v : {h, x, low, high, invert}) {
                v[0] &= 0xFFFFFFFF;
            }
        }
        const bool expected = ScalarLanes(Bits, x, low, high, invert, h);
        ASSERT_EQ(PrefilterLanesPass<Bits>(x, low, high, invert, h), expected) << "round " << round;
        *passes += expected ? 1 : 0;
    }
}

} // namespace

TEST(DfaPrefilterLanes, EqualThePerLaneReading)
{
    std::mt19937_64 random(49);
    int passes = 0;
    CompareLanes<32>(random, &passes);
    CompareLanes<64>(random, &passes);
    CompareLanes<128>(random, &passes);
    CompareLanes<192>(random, &passes);
    CompareLanes<256>(random, &passes);
    EXPECT_GT(passes, 500);
    EXPECT_LT(passes, 5 * 4000 - 500);
}

// 200 literal automata: the prefilter (report mode 1) and a container of
// the same automata as version-5 members with combined masks agree on the
// verdict and the mask of every input.
TEST_F(DfaPrefilterTest, AgreesWithAContainerOfTheSameAutomata)
{
    std::mt19937 random(200);
    const std::string alphabet = "abcdefgh";
    std::vector<std::string> literals;
    while (literals.size() < 200) {
        std::string l;
        const size_t n = 4 + random() % 6;
        for (size_t i = 0; i < n; ++i) {
            l.push_back(alphabet[random() % alphabet.size()]);
        }
        if (std::find(literals.begin(), literals.end(), l) == literals.end()) {
            literals.push_back(l);
        }
    }
    const Bytes prefilter = Build(SearchLiterals(literals));
    ASSERT_EQ(DfaValidateConfig(H(prefilter), prefilter.size(), 0, 0), STATUS_SUCCESS);
    std::string container = "container 5\nflags multi bytes combine\n";
    for (size_t i = 0; i < literals.size(); ++i) {
        container += SearchSource(literals[i], uint64_t{1} << (i % 16), 5);
    }
    const Bytes multi = Assemble(container + "end\n");
    ASSERT_EQ(DfaValidateConfig(H(multi), multi.size(), 0, 0), STATUS_SUCCESS);
    int matched = 0;
    for (int n = 0; n < 150; ++n) {
        std::string text;
        const size_t length = random() % 120;
        for (size_t i = 0; i < length; ++i) {
            text.push_back(alphabet[random() % alphabet.size()]);
        }
        if (n % 3 == 0) {
            text.insert(random() % (text.size() + 1), literals[random() % literals.size()]);
        }
        Runner a, b;
        ASSERT_EQ(a.Run(prefilter, DfaInputBinary, {text.c_str()}), STATUS_SUCCESS);
        ASSERT_EQ(b.Run(multi, DfaInputBinary, {text.c_str()}), STATUS_SUCCESS);
        ASSERT_EQ(a.Matched(), b.Matched()) << text;
        ASSERT_EQ(a.Result.MatchMask, b.Result.MatchMask) << text;
        matched += a.Matched() ? 1 : 0;
    }
    EXPECT_GT(matched, 40);
}

// Stage kinds and literal rules on builder blobs with one field changed.
TEST_F(DfaPrefilterTest, StagesAndLiteralRules)
{
    struct Case {
        const char *Name;
        std::vector<std::string> Literals;
        std::function<void(Bytes *, const Layout &)> Change;
        const char *Text;
        uint64_t Mask; // 0: no match
    };
    auto kind = [](uint32_t k, uint32_t position) {
        return [k, position](Bytes *b, const Layout &l) {
            PutU32(b, l.Stage, k);
            PutU32(b, l.Stage + 16, position);
        };
    };
    auto literalFlags = [](uint8_t flags) {
        return [flags](Bytes *b, const Layout &l) { (*b)[l.Literal(*b) + 24] = flags; };
    };
    const Case cases[] = {
        {"start-anchored at 3 on 7 bytes", {"abcd"}, kind(1, 3), "xyzabcd", 0x10},
        {"start-anchored at 3 on 6 bytes", {"abcd"}, kind(1, 3), "xyzabc", 0},
        {"start-anchored elsewhere", {"abcd"}, kind(1, 3), "abcdxyz", 0},
        {"end-anchored at 0 reads the last byte", {"z"}, kind(2, 0), "abcz", 0x10},
        {"end-anchored at 0, other last byte", {"z"}, kind(2, 0), "abzc", 0},
        {"floating step 2 probes 0 and 2",
         {"ab", "cd", "de"},
         [](Bytes *b, const Layout &l) { PutU32(b, l.Stage + 12, 2); },
         "abcde",
         0x30},
        {"floating step 1 probes every position", {"ab", "cd", "de"}, nullptr, "abcde", 0x70},
        {"Back beyond the position",
         {"abcd"},
         [](Bytes *b, const Layout &l) { (*b)[l.Literal(*b) + 26] = 1; },
         "abcd",
         0},
        {"five bytes at the very end", {"abcde"}, nullptr, "xxabcde", 0x10},
        {"0x40 at the last byte", {"abcd"}, literalFlags(0x40), "xxabcd", 0},
        {"0x40 with a byte after", {"abcd"}, literalFlags(0x40), "xxabcdy", 0x10},
        {"0x80 before the last byte", {"abcd"}, literalFlags(0x80), "xxabcdy", 0},
        {"0x80 at the last byte", {"abcd"}, literalFlags(0x80), "xxabcd", 0x10},
        {"0x20 not at the start", {"abcd"}, literalFlags(0x20), "xabcd", 0},
        {"0x20 at the start", {"abcd"}, literalFlags(0x20), "abcdx", 0x10},
        {"0x10 at the start", {"abcd"}, literalFlags(0x10), "abcdx", 0},
        {"case-blind continuation", {"abcdefghIJKL"}, literalFlags(0x01), "abcdefghijkl", 0x10},
        {"case-blind head compared exactly", {"abcdEFGHIJKL"}, literalFlags(0x01), "abcdefghijkl", 0},
        {"exact continuation", {"abcdefghIJKL"}, nullptr, "abcdefghijkl", 0},
        {"long literal, last word differs", {"abcdefghijklmnopq"}, nullptr, "abcdefghijklmnopr", 0},
        {"long literal", {"abcdefghijklmnopq"}, nullptr, "--abcdefghijklmnopq--", 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes b = Build(PlainLiterals(c.Literals));
        const Layout l(b);
        if (c.Change) {
            c.Change(&b, l);
        }
        ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
        Runner r;
        EXPECT_EQ(r.Run(b, DfaInputUtf8, {c.Text}), STATUS_SUCCESS);
        EXPECT_EQ(r.Matched(), c.Mask != 0);
        EXPECT_EQ(r.Result.MatchMask, c.Mask);
    }
}

// A PCA_IF whose PCA holds and names the last stage ends the loop after its
// drain: the floating stage after it does not run.
TEST_F(DfaPrefilterTest, PcaIfSkipsToItsTarget)
{
    for (uint32_t target : {1u, 0u}) {
        SCOPED_TRACE(target);
        Bytes b = Build(PlainLiterals({"alpha", "beta"}));
        const Layout l(b);
        const size_t stage = b.size();
        b.resize(b.size() + 56, 0);
        PutU32(&b, 4, static_cast<uint32_t>(b.size()));
        PutU32(&b, l.Descriptor + 44, static_cast<uint32_t>(b.size() - l.Descriptor));
        PutU32(&b, stage, 6);
        const size_t alpha = l.Pca(b, l.Literal(b, 0)) - l.Descriptor;
        PutU32(&b, stage + 48, static_cast<uint32_t>(alpha));
        PutU32(&b, stage + 52, target);
        PutU32(&b, l.Descriptor + 40, 2);
        PutU32(&b, l.Descriptor + 60, GetU32(b, l.Descriptor + 56));
        PutU32(&b, l.Descriptor + 56, static_cast<uint32_t>(stage - l.Descriptor));
        ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
        Runner r;
        EXPECT_EQ(r.Run(b, DfaInputUtf8, {"beta"}), STATUS_SUCCESS);
        const uint64_t alphaReport = GetU32(b, l.Descriptor + alpha + 40);
        EXPECT_EQ(r.Result.MatchMask, target == 1 ? alphaReport : 0x30u);
    }
}

TEST_F(DfaPrefilterTest, ZeroReportsAndEmbeddedMatches)
{
    struct Case {
        uint32_t Mode;
        bool Matched;
    };
    for (const Case &c : {Case{1, false}, Case{0, true}, Case{2, true}}) {
        SCOPED_TRACE(c.Mode);
        qvsim::PrefilterOptions options;
        options.ReportMode = c.Mode;
        std::vector<qvsim::PrefilterLiteral> literals = {{"alpha", {}, 0}};
        const Bytes b = Build(literals, options);
        Runner r;
        r.Result.MatchMask = 0x77;
        EXPECT_EQ(r.Run(b, DfaInputUtf8, {"alpha"}), STATUS_SUCCESS);
        EXPECT_EQ(r.Matched(), c.Matched);
        EXPECT_EQ(r.Result.MatchMask, c.Matched ? 0u : 0x77u);
    }
    // An embedded automaton that matches with mask 0 sets the matched bit;
    // in mode 1 the caller's mask stays.
    const Bytes embedded = Build({{"alpha", Assemble(SearchSource("alpha", 0, 6)), 0}});
    Runner r;
    r.Result.MatchMask = 0x77;
    EXPECT_EQ(r.Run(embedded, DfaInputBinary, {"xalpha"}), STATUS_SUCCESS);
    EXPECT_TRUE(r.Matched());
    EXPECT_EQ(r.Result.MatchMask, 0x77u);
}

TEST(DfaPrefilterLanes, InvertedRangeOfOneLane)
{
    // One 8-bit lane (top bit 7) in a 32-bit vector: Low 3, High 5, inverted.
    const ULONG64 h[4] = {0x80}, low[4] = {3}, high[4] = {5}, invert[4] = {0x80}, plain[4] = {};
    for (ULONG64 v = 0; v < 12; ++v) {
        SCOPED_TRACE(v);
        const ULONG64 x[4] = {v};
        EXPECT_EQ(PrefilterLanesPass<32>(x, low, high, invert, h), v < 3 || v > 5);
        EXPECT_EQ(PrefilterLanesPass<32>(x, low, high, plain, h), v >= 3 && v <= 5);
    }
    // Nothing selected, Low and Invert zero: every lane reads 0 and holds.
    const ULONG64 zero[4] = {}, anyHigh[4] = {0x1234};
    EXPECT_TRUE(PrefilterLanesPass<32>(zero, zero, anyHigh, zero, h));
}

// A one-byte stage indexes its table by the byte itself; a byte beyond the
// 2^HashBits rows that validation proved names no bucket.
TEST_F(DfaPrefilterTest, ByteStageStaysInsideItsTable)
{
    Bytes b = Build(PlainLiterals({"a", "z"}));
    const Layout l(b);
    ASSERT_EQ(GetU32(b, l.Stage + 8), 0u); // width code 0
    PutU32(&b, l.Stage + 28, 7);           // 128 rows: 'z' (0x7A) is inside, 0xE9 is not
    ASSERT_EQ(DfaValidateConfig(H(b), b.size(), 0, 0), STATUS_SUCCESS);
    Runner r;
    EXPECT_EQ(r.Run(b, DfaInputUtf8, {"\xE9\xE9z"}), STATUS_SUCCESS);
    EXPECT_EQ(r.Result.MatchMask, 0x20u);
}

// Strings at least as long as the stage has rows take a filtered pass
// (every second position where each literal's head can be read twice, else
// every position), vector or portable; whatever the pass, the literals
// found are those a plain search finds.
// Sets of two- to twelve-byte literals over a small alphabet, so buckets
// collide and windows recur, in texts of 1-16 KiB.
TEST_F(DfaPrefilterTest, LongStringsFindWhatAPlainSearchFinds)
{
    std::mt19937 random(11);
    auto word = [&](size_t length) {
        std::string w;
        for (size_t i = 0; i < length; ++i) {
            w.push_back(static_cast<char>('a' + random() % 5));
        }
        return w;
    };
    for (const size_t count : {1u, 3u, 17u, 60u}) {
        for (const size_t shortest : {2u, 4u}) {
            SCOPED_TRACE(testing::Message() << count << " literals of at least " << shortest << " bytes");
            std::vector<std::string> literals;
            while (literals.size() < count) {
                const std::string w = word(shortest + random() % (13 - shortest));
                if (std::find(literals.begin(), literals.end(), w) == literals.end()) {
                    literals.push_back(w);
                }
            }
            const Bytes blob = Build(PlainLiterals(literals));
            ASSERT_EQ(DfaValidateConfig(H(blob), blob.size(), 0, 0), STATUS_SUCCESS);
            for (const size_t length : {1024u, 4099u, 16384u}) {
                // Mostly letters the literals do not use, with some of theirs.
                std::string text;
                while (text.size() < length) {
                    text.push_back(random() % 8 == 0 ? static_cast<char>('a' + random() % 5)
                                                     : static_cast<char>('f' + random() % 20));
                    if (random() % 256 == 0) {
                        text += literals[random() % literals.size()];
                    }
                }
                uint64_t expected = 0;
                for (size_t i = 0; i < literals.size(); ++i) {
                    if (text.find(literals[i]) != std::string::npos) {
                        expected |= uint64_t{0x10} << i;
                    }
                }
                for (const bool vector : {true, false}) {
                    const bool before = PrefilterUseVectorPasses(vector);
                    Runner r;
                    const NTSTATUS status = r.Run(blob, DfaInputBinary, {text.c_str()});
                    PrefilterUseVectorPasses(before);
                    ASSERT_EQ(status, STATUS_SUCCESS);
                    EXPECT_EQ(r.Result.MatchMask, expected) << length << " bytes, vector passes " << vector;
                }
            }
        }
    }
}

// A literal whose confirm mask leaves bits of its hashed head open: the
// filter takes every value those bits allow, so the literal is still found
// in a long string, as in a short one.
TEST_F(DfaPrefilterTest, OpenHeadBitsStillReachTheConfirm)
{
    Bytes blob = Build(PlainLiterals({"abcdefgh", "zzzz"}));
    const Layout l(blob);
    const size_t literal = l.Literal(blob, 0);
    const size_t other = l.Literal(blob, 1);
    // Whichever record is "abcdefgh": open bit 5 of its second byte.
    const size_t record = blob[literal + 25] == 8 ? literal : other;
    blob[record + 1] &= 0xDF;
    blob[record + 8 + 1] ^= 'b' ^ ('b' & 0xDF);
    ASSERT_EQ(DfaValidateConfig(H(blob), blob.size(), 0, 0), STATUS_SUCCESS);
    for (const size_t padding : {0u, 4096u}) {
        SCOPED_TRACE(padding);
        const std::string text = std::string(padding, '-') + "xabcdefghx" + std::string(padding, '-');
        Runner r;
        ASSERT_EQ(r.Run(blob, DfaInputBinary, {text.c_str()}), STATUS_SUCCESS);
        EXPECT_EQ(r.Result.MatchMask, 0x10u);
    }
}
