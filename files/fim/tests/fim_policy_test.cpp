// The file-integrity policy file: header check, format choice and parsing,
// one written file per edge case, and the policy's ownership of its blobs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "files/fim/fim_policy.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/fim_policy_writer.h"

namespace {

using qv::testing::PoolCounters;
using qv::testing::TraceCapture;
using qvsim::FimFileLayout;
using Bytes = std::vector<uint8_t>;

constexpr NTSTATUS kBadConfiguration = static_cast<NTSTATUS>(0xE0000002);

qvsim::FimId IdOf(uint8_t first)
{
    qvsim::FimId id{};
    id[0] = first;
    id[15] = 0xEE;
    return id;
}

// Two rules over /etc and /var, groups A and B, with a prefilter.
FimFileLayout BaseLayout(uint16_t format = 4)
{
    qvsim::FimPolicySpec spec;
    spec.Format = format;
    spec.PolicyId = IdOf(0x77);
    spec.Groups = {IdOf(0xA0), IdOf(0xB0)};
    qvsim::FimRuleSpec etc;
    etc.Id = IdOf(1);
    etc.BasePath = "/etc/**";
    etc.Severity = 4;
    etc.Value = 0x1122334455667788ull;
    etc.ProcessExclude = {"^sshd$"};
    etc.Content = {"\\.conf$"};
    etc.Flags = 0x5A;
    qvsim::FimRuleSpec var;
    var.Id = IdOf(2);
    var.Group = 1;
    var.BasePath = "/var/**";
    spec.Rules = {etc, var};
    spec.Prefilter = {"/etc/**", "/var/**"};
    FimFileLayout layout;
    std::string error;
    EXPECT_TRUE(qvsim::BuildFimLayout(spec, &layout, &error)) << error;
    return layout;
}

struct Outcome {
    NTSTATUS Header = STATUS_SUCCESS;
    NTSTATUS Parse = STATUS_SUCCESS;
    std::string Log;
    ULONG64 Rules = 0;
    FimPolicy *Policy = nullptr;
};

Outcome ParseFile(Bytes file)
{
    Outcome outcome;
    TraceCapture trace;
    outcome.Header = CheckFimChannelHeader(file.empty() ? nullptr : file.data(), file.size(), FIM_CHANNEL_ID);
    if (NT_SUCCESS(outcome.Header)) {
        FimParseResult result;
        outcome.Parse = ParseFimChannelFile(file.data(), file.data() + file.size(), &result);
        if (NT_SUCCESS(outcome.Parse)) {
            EXPECT_EQ(FimPolicy::Create(&result, &outcome.Policy), STATUS_SUCCESS);
            outcome.Rules = outcome.Policy->RuleCount();
        }
    }
    outcome.Log = trace.Text();
    return outcome;
}

struct Case {
    const char *Name;
    std::function<Bytes()> File;
    NTSTATUS Header;
    NTSTATUS Parse;
    const char *Message; // in the log; null: none expected
    ULONG64 Rules;
};

Bytes Write(const FimFileLayout &layout) { return qvsim::WriteFimLayout(layout); }

template <typename Change>
std::function<Bytes()> With(Change change, uint16_t format = 4)
{
    return [=]() {
        FimFileLayout layout = BaseLayout(format);
        change(layout);
        return Write(layout);
    };
}

qvsim::FimEntryLayout EntryWithRules(uint16_t format, size_t rules)
{
    qvsim::FimEntryLayout entry = BaseLayout(4).Entries[0];
    entry.Format = format;
    entry.Rules.resize(rules);
    return entry;
}

TEST(FimPolicyFileTest, EdgeCasesOfTheFileFormat)
{
    const Case cases[] = {
        {"a file of 49 bytes", [] { return Bytes(49, 0); }, STATUS_BUFFER_TOO_SMALL, 0,
         "Channel file pointer is not within channel file range", 0},
        {"50 bytes, no formats, null table: an empty policy",
         [] {
             FimFileLayout layout;
             return Write(layout);
         },
         STATUS_SUCCESS, STATUS_SUCCESS, nullptr, 0},
        {"no formats but a table",
         [] {
             FimFileLayout layout = BaseLayout();
             layout.FormatCount = 0;
             return Write(layout);
         },
         STATUS_SUCCESS, kBadConfiguration, "Invalid channel header in FIM channel file", 0},
        {"formats but a null table",
         [] {
             FimFileLayout layout;
             layout.FormatCount = 1;
             return Write(layout);
         },
         STATUS_SUCCESS, kBadConfiguration, "Invalid channel header in FIM channel file", 0},
        {"formats 2, 5 and 3 choose 3",
         [] {
             FimFileLayout layout = BaseLayout();
             layout.Entries = {EntryWithRules(2, 1), EntryWithRules(3, 2)};
             layout.Formats = {{2, 0}, {5, -1}, {3, 1}};
             return Write(layout);
         },
         STATUS_SUCCESS, STATUS_SUCCESS, nullptr, 2},
        {"only format 7",
         [] {
             FimFileLayout layout = BaseLayout();
             layout.Formats = {{7, 0}};
             return Write(layout);
         },
         STATUS_SUCCESS, STATUS_UNSUCCESSFUL, "Supported FIM policy format not found", 0},
        {"two entries of format 4: the first",
         [] {
             FimFileLayout layout = BaseLayout();
             layout.Entries.push_back(EntryWithRules(4, 1));
             layout.Formats = {{4, 1}, {4, 0}};
             return Write(layout);
         },
         STATUS_SUCCESS, STATUS_SUCCESS, nullptr, 1},
        {"a format-4 row whose entry says 3", With([](FimFileLayout &l) { l.Entries[0].FormatField = 3; }),
         STATUS_SUCCESS, kBadConfiguration, "Fim policy format value does not match", 0},
        {"DFA version 5", With([](FimFileLayout &l) { l.Entries[0].DfaVersion = 5; }), STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, "Unsupported DFA version received for FIM policies.", 0},
        {"DFA version 7", With([](FimFileLayout &l) { l.Entries[0].DfaVersion = 7; }), STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, "Unsupported DFA version received for FIM policies.", 0},
        {"severity 5", With([](FimFileLayout &l) { l.Entries[0].Rules[1].Severity = 5; }), STATUS_SUCCESS,
         kBadConfiguration, "Malformed FIM Rule entry encountered RuleGroupIdIndex: 1, Severity: 5", 0},
        {"a group index equal to the group count", With([](FimFileLayout &l) { l.Entries[0].Rules[0].Group = 2; }),
         STATUS_SUCCESS, kBadConfiguration, "Malformed FIM Rule entry encountered RuleGroupIdIndex: 2, Severity: 4", 0},
        {"no rule groups", With([](FimFileLayout &l) { l.Entries[0].GroupCount = 0; }), STATUS_SUCCESS,
         kBadConfiguration, "Malformed FIM policy format entry received.", 0},
        {"a filter of size 0 and a null reference is no filter",
         With([](FimFileLayout &l) { l.Entries[0].Rules[0].Filters[0] = {}; }), STATUS_SUCCESS, STATUS_SUCCESS, nullptr,
         2},
        {"a filter of size 0 with a reference", With([](FimFileLayout &l) {
             l.Entries[0].Rules[0].Filters[0].Blob = l.Entries[0].Rules[0].Filters[1].Blob;
             l.Entries[0].Rules[0].Filters[0].Size = 0;
         }),
         STATUS_SUCCESS, kBadConfiguration, "Malformed dfa blob pointer encountered", 0},
        {"a filter of 40 bytes", With([](FimFileLayout &l) { l.Entries[0].Rules[1].Identity[2].Blob = Bytes(40, 6); }),
         STATUS_SUCCESS, kBadConfiguration, "Malformed dfa blob pointer encountered", 0},
        {"a filter whose size passes the file's end", With([](FimFileLayout &l) {
             auto &filter = l.Entries[0].Rules[1].Content;
             filter.Blob = l.Entries[0].Rules[0].Content.Blob;
             filter.Size = 0x7FFFFFF0;
         }),
         STATUS_SUCCESS, kBadConfiguration, "Malformed dfa blob pointer encountered", 0},
        {"a filter that is no automaton",
         With([](FimFileLayout &l) { l.Entries[0].Rules[0].Filters[2].Blob = Bytes(64, 0x41); }), STATUS_SUCCESS, -1,
         "Failed to validate Dfa blob list", 0},
        {"a base-path automaton of 40 bytes", With([](FimFileLayout &l) { l.Entries[0].BasePaths[0].Size = 40; }),
         STATUS_SUCCESS, STATUS_INVALID_PARAMETER, "Invalid base path Dfa blob size received", 0},
        {"a prefilter of 40 bytes", With([](FimFileLayout &l) { l.Entries[0].Prefilter.Size = 40; }), STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, "Invalid ebpf Fim base path Dfa blob size received", 0},
        {"an entry cut short by the end of the file", With([](FimFileLayout &l) {
             l.Entries[0] = EntryWithRules(4, 0);
             l.Entries[0].Groups.clear();
             l.Entries[0].BasePaths.clear();
             l.Entries[0].Prefilter = {};
             l.Entries[0].Truncate = 20;
         }),
         STATUS_SUCCESS, kBadConfiguration, "FIM policy entry F4 currupted", 0},
        {"a reference chain whose next distance is 4",
         [] {
             Bytes file = Write(BaseLayout());
             file[46] = 4;
             file[47] = file[48] = file[49] = 0;
             return file;
         },
         kBadConfiguration, 0, "Could not fixup FIM channel file blob", 0},
        {"another channel", With([](FimFileLayout &l) { l.ChannelId = 802; }), kBadConfiguration, 0,
         "Invalid channel header in FIM channel file", 0},
        {"another FIM magic", With([](FimFileLayout &l) { l.FimMagic = 0x70737768; }), kBadConfiguration, 0,
         "doesn't match FIM channel magic", 0},
    };
    for (const Case &c : cases) {
        PoolCounters pool;
        Outcome outcome = ParseFile(c.File());
        EXPECT_EQ(outcome.Header, c.Header) << c.Name;
        if (NT_SUCCESS(c.Header)) {
            if (c.Parse == -1) {
                EXPECT_FALSE(NT_SUCCESS(outcome.Parse)) << c.Name;
            } else {
                EXPECT_EQ(outcome.Parse, c.Parse) << c.Name;
            }
        }
        if (c.Message != nullptr) {
            EXPECT_NE(outcome.Log.find(c.Message), std::string::npos) << c.Name << "\n" << outcome.Log;
        }
        EXPECT_EQ(outcome.Rules, c.Rules) << c.Name;
        if (outcome.Policy != nullptr) {
            outcome.Policy->Release();
        }
        EXPECT_EQ(pool.Objects(QV_TAG_FIM_POLICY), 0) << c.Name;
    }
}

// What a parsed policy keeps of each rule, by format: without the V2 to V4
// lists the process, user and content filters are absent and the flags 0.
TEST(FimPolicyFileTest, RulesCarryTheFieldsOfTheirFormat)
{
    for (uint16_t format : {1, 2, 3, 4}) {
        PoolCounters pool;
        Outcome outcome = ParseFile(Write(BaseLayout(format)));
        ASSERT_EQ(outcome.Parse, STATUS_SUCCESS) << format << outcome.Log;
        FimPolicy *policy = outcome.Policy;
        ASSERT_EQ(policy->RuleCount(), 2u);
        EXPECT_EQ(policy->RuleCapacity(), 2u);
        EXPECT_EQ(policy->BasePathCount(), 1u);
        EXPECT_EQ(policy->PolicyId()[0], 0x77);
        const FimRule &etc = policy->Rule(0);
        EXPECT_EQ(etc.RuleId[0], 1);
        EXPECT_EQ(etc.GroupId[0], 0xA0);
        EXPECT_EQ(policy->Rule(1).GroupId[0], 0xB0);
        EXPECT_EQ(etc.Severity, 4);
        EXPECT_EQ(etc.Value, 0x1122334455667788ull);
        EXPECT_TRUE(etc.Filters[FIM_FILTER_INCLUDE_1].Present());
        EXPECT_FALSE(etc.Filters[FIM_FILTER_EXCLUDE_1].Present());
        EXPECT_EQ(etc.Filters[FIM_FILTER_PROCESS_EXCLUDE].Present(), format >= 2) << format;
        EXPECT_EQ(etc.Filters[FIM_FILTER_CONTENT].Present(), format >= 3) << format;
        EXPECT_EQ(etc.Flags, format >= 4 ? 0x5A : 0) << format;
        EXPECT_EQ(policy->Prefilter().Present(), format >= 4) << format;
        policy->Release();
        EXPECT_EQ(pool.Objects(QV_TAG_FIM_POLICY), 0);
    }
}

// The policy owns copies: the file may go as soon as it is parsed, and the
// last reference frees everything.
TEST(FimPolicyFileTest, PolicyOutlivesItsFileAndFreesOnLastRelease)
{
    PoolCounters pool;
    FimPolicy *policy = nullptr;
    {
        Bytes file = Write(BaseLayout());
        ASSERT_EQ(CheckFimChannelHeader(file.data(), file.size(), FIM_CHANNEL_ID), STATUS_SUCCESS);
        FimParseResult result;
        ASSERT_EQ(ParseFimChannelFile(file.data(), file.data() + file.size(), &result), STATUS_SUCCESS);
        ASSERT_EQ(FimPolicy::Create(&result, &policy), STATUS_SUCCESS);
        EXPECT_EQ(result.Rules.Count, 0u);
        std::fill(file.begin(), file.end(), 0xCC);
    }
    EXPECT_EQ(policy->BasePath(0).Data[0], 6); // DFA version 6 in the copy
    EXPECT_EQ(policy->AddRef(), 2u);
    EXPECT_EQ(policy->Release(), 1u);
    EXPECT_GT(pool.Objects(QV_TAG_FIM_POLICY), 0);
    EXPECT_EQ(policy->Release(), 0u);
    EXPECT_EQ(pool.Objects(QV_TAG_FIM_POLICY), 0);
}

} // namespace
