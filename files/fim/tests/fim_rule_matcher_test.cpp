// The rule matcher on written policies: which rule applies to an operation,
// base-path automata of 64 rules each, inclusion and exclusion filters,
// process and user filters, renames, path limits and the content mark.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detect/dfa/dfa_run_cache.h"
#include "files/fim/fim_rule_matcher.h"
#include "files/fim/tests/fim_test_support.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
using qvsim::FimPolicySpec;
using qvsim::FimRuleSpec;

UNICODE_STRING View(const std::u16string &text)
{
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
}

struct Operation {
    std::string Name;
    USHORT Operation = FIM_OP_CONTENT_WRITTEN;
    USHORT Kind = FIM_KIND_FILE;
    std::string NewName;
    ULONG Uid = 1000;
};

struct Result {
    NTSTATUS Status;
    ULONG64 Rule;
    bool ContentMark;
};

// One row of a match table.
struct MatchCase {
    const char *Name;
    Operation Op;
    NTSTATUS Status;
    ULONG64 Rule;
};

class FimRuleMatcherTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_Policy != nullptr) {
            m_Policy->Release();
        }
        EXPECT_EQ(m_Pool.Objects(QV_TAG_FIM_OPERATION), 0);
    }

    void Use(const FimPolicySpec &spec)
    {
        if (m_Policy != nullptr) {
            m_Policy->Release();
        }
        m_Policy = MakeFimPolicy(spec);
        ASSERT_NE(m_Policy, nullptr);
    }

    Result Match(const Operation &operation)
    {
        FimOperationDetails details;
        SetName(&details.Name, operation.Name);
        if (!operation.NewName.empty()) {
            SetName(&details.NewName, operation.NewName);
        }
        details.Operation = operation.Operation;
        details.ObjectKind = operation.Kind;
        details.Uid = operation.Uid;
        ULONG64 rule = ~0ull;
        FimRuleMatcher matcher(&m_Owner);
        const NTSTATUS status = matcher.Match(&details, m_Policy, &rule);
        return {status, rule, details.ContentMonitoring != 0};
    }

    // The rule is checked where the row's status is a match.
    void ExpectCases(const std::vector<MatchCase> &cases)
    {
        for (const MatchCase &c : cases) {
            const Result result = Match(c.Op);
            EXPECT_EQ(result.Status, c.Status) << c.Name;
            if (c.Status == STATUS_SUCCESS) {
                EXPECT_EQ(result.Rule, c.Rule) << c.Name;
            }
        }
    }

    PoolCounters m_Pool;
    FixedIdentityOwner m_Owner;
    FimPolicy *m_Policy = nullptr;
};

// n rules over /none/**, those given over their own base paths.
FimPolicySpec Rules(size_t n, std::vector<std::pair<size_t, FimRuleSpec>> set)
{
    FimPolicySpec spec;
    for (size_t i = 0; i < n; ++i) {
        spec.Rules.push_back(FimRuleOf(static_cast<uint8_t>(i), "/none/**"));
    }
    for (auto &[index, rule] : set) {
        spec.Rules[index] = rule;
    }
    return spec;
}

TEST_F(FimRuleMatcherTest, TheLowestMatchingRuleWinsAcrossBasePathAutomata)
{
    Use(Rules(71, {{3, FimRuleOf(3, "/etc/**")}, {70, FimRuleOf(70, "/etc/**")}, {66, FimRuleOf(66, "/srv/*.conf")}}));
    ASSERT_EQ(m_Policy->BasePathCount(), 2u);
    ExpectCases({
        {"rules 3 and 70 match: 3", {"/etc/passwd"}, STATUS_SUCCESS, 3},
        {"a rule of the second automaton", {"/srv/a.conf"}, STATUS_SUCCESS, 66},
        {"'*' stays in its directory", {"/srv/x/a.conf"}, FIM_MATCH_NONE, 0},
        {"outside every base path", {"/home/u/.bashrc"}, FIM_MATCH_NONE, 0},
        {"a directory is matched with its slash", {"/etc", FIM_OP_CREATE, FIM_KIND_DIRECTORY}, STATUS_SUCCESS, 3},
        {"the same name as a file is not under /etc/", {"/etc", FIM_OP_CREATE, FIM_KIND_FILE}, FIM_MATCH_NONE, 0},
    });
}

// Four base-path automata, with the policy's path filter and run tables:
// the filter leaves the automaton of each rule its paths fall under, and
// the lowest rule still wins; units above 255 take the run loop's step.
TEST_F(FimRuleMatcherTest, FilteredAutomataGiveTheRulesOfTheirPaths)
{
    Use(Rules(200, {{5, FimRuleOf(5, "/etc/**")},
                    {64, FimRuleOf(64, "/opt/app/bin/*")},
                    {130, FimRuleOf(130, "/var/lib/*.db")},
                    {150, FimRuleOf(150, "/etc/ssh/**")},
                    {199, FimRuleOf(199, "/srv/site*/**")}}));
    ASSERT_EQ(m_Policy->BasePathCount(), 4u);
    ASSERT_NE(m_Policy->BasePathFilter(), nullptr);
    for (ULONG64 k = 0; k < m_Policy->BasePathCount(); ++k) {
        EXPECT_NE(m_Policy->BasePath(k).Cache, nullptr) << k;
    }
    ExpectCases({
        {"first automaton", {"/etc/hosts"}, STATUS_SUCCESS, 5},
        {"rules 5 and 150: 5", {"/etc/ssh/sshd_config"}, STATUS_SUCCESS, 5},
        {"second automaton", {"/opt/app/bin/tool"}, STATUS_SUCCESS, 64},
        {"'*' stays in its directory", {"/opt/app/bin/x/tool"}, FIM_MATCH_NONE, 0},
        {"third automaton", {"/var/lib/a.db"}, STATUS_SUCCESS, 130},
        {"units above 255 under a '*'", {"/srv/site\u4e00/index"}, STATUS_SUCCESS, 199},
        {"not under the base path", {"/srv/sit\u4e00/index"}, FIM_MATCH_NONE, 0},
        {"a unit above 255 outside", {"/home/\u4e00/x"}, FIM_MATCH_NONE, 0},
        {"rename into a base path", {"/home/a", FIM_OP_RENAME, FIM_KIND_FILE, "/var/lib/b.db"}, STATUS_SUCCESS, 130},
        {"the empty path", {""}, FIM_MATCH_NONE, 0},
    });
}

// Every automaton of a policy, base paths and rule filters (those of the
// same bytes through one shared table), gives through its run tables what
// it gives without them, on the inputs the matcher
// builds: class, code, path and marker, or code and path, over paths under
// and beside the base paths, with units above 255 and surrogates.
TEST_F(FimRuleMatcherTest, CachedRunsGiveTheUncachedResults)
{
    FimPolicySpec spec;
    const char *const shapes[] = {"/etc/app%/**", "/var/lib/svc%/*.conf", "/opt/pkg%/bin/*",
                                  "/srv/site%/**/index.htm?"};
    for (size_t i = 0; i < 150; ++i) {
        std::string base = shapes[i % 4];
        base.replace(base.find('%'), 1, std::to_string(i));
        FimRuleSpec rule = FimRuleOf(static_cast<uint8_t>(i), base);
        if (i % 3 == 0) {
            rule.Exclude = {"\\.swp$"};
        }
        if (i % 5 == 0) {
            rule.Include = {"conf"};
        }
        spec.Rules.push_back(rule);
    }
    Use(spec);
    std::mt19937 random(6363);
    std::vector<std::u16string> paths;
    const char16_t *const tails[] = {u"/conf.d/a.yaml",           u"/main.conf", u"/bin/tool",
                                     u"/a/b/index.html",          u"/x.swp",     u"/\u4e00.conf",
                                     u"/\xd800\xdc00/index.htmz", u"/"};
    const char16_t *const heads[] = {u"/etc/app", u"/var/lib/svc", u"/opt/pkg", u"/srv/site", u"/home/user/"};
    for (int n = 0; n < 600; ++n) {
        std::u16string path = heads[random() % 5];
        for (char c : std::to_string(random() % 170)) {
            path.push_back(static_cast<char16_t>(c));
        }
        path += tails[random() % 8];
        if (random() % 7 == 0) {
            path[random() % path.size()] = static_cast<char16_t>(0x100 + random() % 0xFF00);
        }
        paths.push_back(path);
    }
    const std::u16string texts[] = {u"F", u"R", u"LW", u"PC", u"LO", u"#", u"\x01"};
    const UNICODE_STRING classes[] = {View(texts[0]), View(texts[1])};
    const UNICODE_STRING codes[] = {View(texts[2]), View(texts[3]), View(texts[4])};
    const UNICODE_STRING markers[] = {View(texts[5]), View(texts[6])};
    auto same = [](const FimBlob &blob, const UNICODE_STRING *const *strings, UCHAR count, int *matched) {
        FimBlob plain = blob;
        plain.Cache = nullptr;
        ULONG64 cachedMask = 0;
        ULONG64 plainMask = 0;
        const NTSTATUS cached = FimRuleMatcher::RunDfa(blob, strings, count, &cachedMask);
        EXPECT_EQ(cached, FimRuleMatcher::RunDfa(plain, strings, count, &plainMask));
        EXPECT_EQ(cachedMask, plainMask);
        *matched += cached == STATUS_SUCCESS ? 1 : 0;
    };
    int cachedBlobs = 0;
    int sharedCaches = 0; // filters of the same bytes as an earlier rule's
    int matched = 0;
    for (const std::u16string &text : paths) {
        const UNICODE_STRING path = View(text);
        const UNICODE_STRING *base[4] = {&classes[random() % 2], &codes[random() % 3], &path, &markers[random() % 2]};
        for (ULONG64 k = 0; k < m_Policy->BasePathCount(); ++k) {
            cachedBlobs += m_Policy->BasePath(k).Cache != nullptr ? 1 : 0;
            same(m_Policy->BasePath(k), base, 4, &matched);
        }
        const UNICODE_STRING *rule[2] = {base[1], &path};
        const FimRule &r = m_Policy->Rule(random() % m_Policy->RuleCount());
        for (const FimBlob &filter : r.Filters) {
            if (filter.Present()) {
                cachedBlobs += filter.Cache != nullptr ? 1 : 0;
                sharedCaches += filter.SharedCache ? 1 : 0;
                same(filter, rule, 2, &matched);
            }
        }
    }
    EXPECT_GT(cachedBlobs, 1000);
    EXPECT_GT(sharedCaches, 300);
    EXPECT_GT(matched, 300);
}

// Base-path runs start past the class and code strings, and rule filter
// runs past the code string, where the tables tell where they stand there:
// every kind and operation code (known or not, renames too), on paths
// under the base paths and elsewhere, gives the result of runs from the
// first string.
TEST_F(FimRuleMatcherTest, RunsStartedPastTheLeadingStringsGiveTheSameResults)
{
    FimPolicySpec spec;
    const char *const shapes[] = {"/etc/app%/**", "/var/lib/svc%/*.conf", "/opt/pkg%/bin/*",
                                  "/srv/site%/**/index.htm?"};
    for (size_t i = 0; i < 150; ++i) {
        std::string base = shapes[i % 4];
        base.replace(base.find('%'), 1, std::to_string(i));
        FimRuleSpec rule = FimRuleOf(static_cast<uint8_t>(i), base);
        if (i % 3 == 0) {
            rule.Exclude = {"\\.swp$"};
        }
        if (i % 7 == 0) {
            // Only some operation codes of this rule.
            rule.Include = {"^L[CW]\\x00"};
        }
        spec.Rules.push_back(rule);
    }
    Use(spec);
    int known = 0;
    for (ULONG64 k = 0; k < m_Policy->BasePathCount(); ++k) {
        ASSERT_NE(m_Policy->BasePath(k).Places, nullptr);
        for (ULONG slot = 0; slot < FIM_LEADING_SLOTS; ++slot) {
            known += m_Policy->BasePath(k).Places[slot].Kind != DfaLeadingUnknown ? 1 : 0;
        }
    }
    EXPECT_GT(known, 50);
    // The base paths and the rules' path filters that start past their
    // leading strings.
    std::vector<FimBlob *> blobs;
    for (ULONG64 k = 0; k < m_Policy->BasePathCount(); ++k) {
        blobs.push_back(const_cast<FimBlob *>(&m_Policy->BasePath(k)));
    }
    int filterPlaces = 0;
    int decidedMatches = 0; // filter places whose run the code decides alone, matching
    int decidedMisses = 0;  // and not
    for (ULONG64 i = 0; i < m_Policy->RuleCount(); ++i) {
        for (ULONG f : {FIM_FILTER_EXCLUDE_1, FIM_FILTER_INCLUDE_1}) {
            auto *filter = const_cast<FimBlob *>(&m_Policy->Rule(i).Filters[f]);
            if (filter->Places != nullptr) {
                blobs.push_back(filter);
                ASSERT_NE(filter->AnyPath, nullptr);
                for (ULONG slot = 0; slot < FIM_CODE_SLOTS; ++slot) {
                    filterPlaces += filter->Places[slot].Kind != DfaLeadingUnknown ? 1 : 0;
                    decidedMatches += filter->AnyPath[slot] == DfaDecidedMatch ? 1 : 0;
                    decidedMisses += filter->AnyPath[slot] == DfaDecidedNoMatch ? 1 : 0;
                }
            }
        }
    }
    EXPECT_GT(filterPlaces, 1000);
    // The default inclusion matches after every code; "^L[CW]\x00" only
    // after some, and dies after the others.
    EXPECT_GT(decidedMatches, 1000);
    EXPECT_GT(decidedMisses, 50);
    std::mt19937 random(6565);
    const char *const heads[] = {"/etc/app", "/var/lib/svc", "/opt/pkg", "/srv/site", "/home/user/"};
    const char *const tails[] = {"/conf.d/a.yaml", "/main.conf", "/bin/tool", "/a/b/index.html", "/x.swp", "/"};
    int matched = 0;
    int compared = 0;
    // A path under its head's rules about half the time.
    auto path = [&] {
        const size_t head = random() % 5;
        const bool fits = head < 4 && random() % 2 == 0;
        return heads[head] + std::to_string(fits ? 4 * (random() % 37) + head : random() % 160) +
               tails[fits ? head : random() % 6];
    };
    for (int n = 0; n < 400; ++n) {
        Operation op;
        op.Name = path();
        op.Kind = static_cast<USHORT>(random() % 6);
        op.Operation = static_cast<USHORT>(random() % 11);
        if (op.Operation == FIM_OP_RENAME && random() % 2 == 0) {
            op.NewName = path();
        }
        const Result started = Match(op);
        // The same policy with every run from the first string.
        std::vector<std::pair<const DfaLeadingPlace *, const UCHAR *>> places;
        for (FimBlob *blob : blobs) {
            places.emplace_back(blob->Places, blob->AnyPath);
            blob->Places = nullptr;
            blob->AnyPath = nullptr;
        }
        const Result whole = Match(op);
        for (size_t b = 0; b < blobs.size(); ++b) {
            std::tie(blobs[b]->Places, blobs[b]->AnyPath) = places[b];
        }
        ASSERT_EQ(started.Status, whole.Status) << op.Name << " kind " << op.Kind << " operation " << op.Operation;
        ASSERT_EQ(started.Rule, whole.Rule) << op.Name;
        ASSERT_EQ(started.ContentMark, whole.ContentMark) << op.Name;
        matched += whole.Status == STATUS_SUCCESS ? 1 : 0;
        ++compared;
    }
    EXPECT_GT(matched, 20);
    EXPECT_EQ(compared, 400);
}

TEST_F(FimRuleMatcherTest, RulesPastTheAutomataOrTheRuleCountNeverMatch)
{
    // 70 rules, but only the first automaton in the file: rule 68 has no
    // automaton of its own.
    FimPolicySpec spec = Rules(70, {{68, FimRuleOf(68, "/etc/**")}});
    qvsim::FimFileLayout layout;
    std::string error;
    ASSERT_TRUE(qvsim::BuildFimLayout(spec, &layout, &error)) << error;
    layout.Entries[0].BasePaths.resize(1);
    m_Policy = ParseFimPolicy(qvsim::WriteFimLayout(layout));
    ASSERT_NE(m_Policy, nullptr);
    EXPECT_EQ(Match({"/etc/passwd"}).Status, FIM_MATCH_NONE);

    // An automaton that reports a bit for a third rule of a two-rule policy.
    spec = Rules(3, {{2, FimRuleOf(2, "/etc/**")}});
    ASSERT_TRUE(qvsim::BuildFimLayout(spec, &layout, &error)) << error;
    layout.Entries[0].Rules.resize(2);
    m_Policy->Release();
    m_Policy = ParseFimPolicy(qvsim::WriteFimLayout(layout));
    ASSERT_NE(m_Policy, nullptr);
    EXPECT_EQ(Match({"/etc/passwd"}).Status, FIM_MATCH_NONE);
}

TEST_F(FimRuleMatcherTest, InclusionAndExclusionFilters)
{
    FimRuleSpec onlyExcludes = FimRuleOf(0, "/etc/**");
    onlyExcludes.Include.clear();
    onlyExcludes.Exclude = {"shadow"};
    FimRuleSpec excludesLogs = FimRuleOf(1, "/etc/**");
    excludesLogs.Exclude = {"\\.log$"};
    FimRuleSpec writesOnly = FimRuleOf(2, "/etc/**");
    writesOnly.Include = {"^LW\\x00"};
    Use(Rules(3, {{0, onlyExcludes}, {1, excludesLogs}, {2, writesOnly}}));
    const MatchCase cases[] = {
        // Rule 0 includes nothing; its exclusion does not stop rule 1.
        {"a rule without inclusion filters never includes", {"/etc/hosts"}, STATUS_SUCCESS, 1},
        {"an accepting exclusion ends the match", {"/etc/shadow"}, FIM_MATCH_EXCLUDED, 0},
        {"the next rule's exclusion", {"/etc/app.log"}, FIM_MATCH_EXCLUDED, 1},
        {"rule input carries the operation code", {"/etc/app.log", FIM_OP_DELETE}, FIM_MATCH_EXCLUDED, 1},
    };
    for (const auto &c : cases) {
        const Result result = Match(c.Op);
        EXPECT_EQ(result.Status, c.Status) << c.Name;
        EXPECT_EQ(result.Rule, c.Rule) << c.Name;
    }
    // Without rule 1, deletes are not included by rule 2.
    Use(Rules(3, {{0, onlyExcludes}, {2, writesOnly}}));
    EXPECT_EQ(Match({"/etc/hosts", FIM_OP_DELETE}).Status, FIM_MATCH_NONE);
    EXPECT_EQ(Match({"/etc/hosts"}).Rule, 2u);
}

TEST_F(FimRuleMatcherTest, RenamesMatchBothNames)
{
    FimRuleSpec excluding = FimRuleOf(1, "/data/**");
    excluding.Exclude = {"\\.tmp$"};
    Use(Rules(6, {{1, excluding}, {2, FimRuleOf(2, "/new/**")}, {5, FimRuleOf(5, "/old/**")}}));
    struct {
        const char *Name;
        std::string From, To;
        NTSTATUS Status;
        ULONG64 Rule;
    } cases[] = {
        {"old name rule 5, new name rule 2", "/old/a", "/new/a", STATUS_SUCCESS, 2},
        {"only the new name matches", "/tmp/a", "/new/a", STATUS_SUCCESS, 2},
        {"only the old name matches", "/old/a", "/tmp/a", STATUS_SUCCESS, 5},
        {"the rule excludes the new name", "/data/a", "/data/a.tmp", FIM_MATCH_EXCLUDED, 1},
        {"the rule excludes the old name", "/data/a.tmp", "/data/a", FIM_MATCH_EXCLUDED, 1},
        {"neither", "/tmp/a", "/tmp/b", FIM_MATCH_NONE, 0},
    };
    for (const auto &c : cases) {
        const Result result = Match({c.From, FIM_OP_RENAME, FIM_KIND_FILE, c.To});
        EXPECT_EQ(result.Status, c.Status) << c.Name;
        if (c.Status != FIM_MATCH_NONE) {
            EXPECT_EQ(result.Rule, c.Rule) << c.Name;
        }
    }
}

TEST_F(FimRuleMatcherTest, NamesLongerThanTheOsPathFail)
{
    Use(Rules(1, {{0, FimRuleOf(0, "/d/**")}}));
    const std::string dir260 = "/d/" + std::string(257, 'x');
    ASSERT_EQ(dir260.size(), 260u);
    EXPECT_EQ(Match({dir260, FIM_OP_CREATE, FIM_KIND_DIRECTORY}).Status, STATUS_SUCCESS);
    EXPECT_EQ(Match({dir260}).Status, STATUS_SUCCESS);
    TraceCapture trace;
    EXPECT_EQ(Match({dir260 + "y"}).Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(trace.Contains("path length is greater then OS path length."));
    EXPECT_EQ(Match({"/d/a", FIM_OP_RENAME, FIM_KIND_FILE, dir260 + "y"}).Status, STATUS_BUFFER_TOO_SMALL);

    FimOperationDetails unnamed;
    ULONG64 rule = 0;
    FimRuleMatcher matcher(&m_Owner);
    EXPECT_EQ(matcher.Match(&unnamed, m_Policy, &rule), STATUS_INVALID_PARAMETER);
}

TEST_F(FimRuleMatcherTest, ProcessAndUserFilters)
{
    FimRuleSpec both = FimRuleOf(0, "/etc/**");
    both.UserExclude = {"^root$"};
    both.ProcessExclude = {"^sshd$"};
    FimRuleSpec userOnly = FimRuleOf(1, "/var/**");
    userOnly.UserExclude = {"^root$"};
    FimRuleSpec byUserId = FimRuleOf(2, "/srv/**");
    byUserId.UserInclude = {"^1000$"};
    FimRuleSpec byProcess = FimRuleOf(3, "/opt/**");
    byProcess.ProcessInclude = {"^vim$"};
    Use(Rules(4, {{0, both}, {1, userOnly}, {2, byUserId}, {3, byProcess}}));
    struct {
        const char *Name;
        std::string Process, User;
        Operation Op;
        NTSTATUS Status;
    } cases[] = {
        // Either matching exclusion excludes: the user exclusion matches
        // while the process exclusion exists and does not.
        {"user excluded, process exclusion not matching", "bash", "root", {"/etc/a"}, FIM_MATCH_NONE},
        {"process excluded, user exclusion not matching", "sshd", "alice", {"/etc/a"}, FIM_MATCH_NONE},
        {"neither exclusion matches", "bash", "alice", {"/etc/a"}, STATUS_SUCCESS},
        {"user excluded, no process exclusion", "bash", "root", {"/var/a"}, FIM_MATCH_NONE},
        {"unknown process: user filters only", "", "alice", {"/etc/a"}, STATUS_SUCCESS},
        {"unknown process, user excluded", "", "root", {"/etc/a"}, FIM_MATCH_NONE},
        {"unknown user name, the user id decides", "bash", "", {"/srv/a"}, STATUS_SUCCESS},
        {"unknown user name, another user id", "bash", "", {"/srv/a", 2, 1, "", 1001}, FIM_MATCH_NONE},
        {"process inclusion matching", "vim", "alice", {"/opt/a"}, STATUS_SUCCESS},
        {"process inclusion not matching", "nano", "alice", {"/opt/a"}, FIM_MATCH_NONE},
    };
    for (const auto &c : cases) {
        m_Owner.ProcessName = c.Process;
        m_Owner.UserName = c.User;
        EXPECT_EQ(Match(c.Op).Status, c.Status) << c.Name;
    }
}

TEST_F(FimRuleMatcherTest, IdentityIsLookedUpOnlyForRulesThatNeedIt)
{
    FimRuleSpec plain = FimRuleOf(0, "/etc/**");
    plain.Exclude = {"skip"};
    FimRuleSpec user = FimRuleOf(1, "/etc/**");
    user.UserInclude = {"^alice$"};
    FimRuleSpec user2 = FimRuleOf(2, "/etc/**");
    user2.UserInclude = {"^bob$"};
    Use(Rules(3, {{0, plain}, {1, user}, {2, user2}}));
    m_Owner.UserName = "bob";
    EXPECT_EQ(Match({"/etc/a"}).Rule, 0u);
    EXPECT_EQ(m_Owner.Lookups, 0);
    const Result result = Match({"/etc/skip"});
    EXPECT_EQ(result.Status, FIM_MATCH_EXCLUDED);
    Use(Rules(3, {{1, user}, {2, user2}}));
    EXPECT_EQ(Match({"/etc/a"}).Rule, 2u);
    EXPECT_EQ(m_Owner.Lookups, 1); // once for both rules
}

TEST_F(FimRuleMatcherTest, ContentMarkOnMonitoredWrites)
{
    FimRuleSpec rule = FimRuleOf(0, "/etc/**");
    rule.Content = {"\\.conf$"};
    Use(Rules(1, {{0, rule}}));
    struct {
        const char *Name;
        bool Enabled;
        Operation Op;
        bool Mark;
    } cases[] = {
        {"a monitored write", true, {"/etc/a.conf"}, true},
        {"monitoring off", false, {"/etc/a.conf"}, false},
        {"not the content filter's file", true, {"/etc/a.txt"}, false},
        {"not a write", true, {"/etc/a.conf", FIM_OP_DELETE}, false},
    };
    for (const auto &c : cases) {
        m_Owner.ContentMonitoring = c.Enabled;
        const Result result = Match(c.Op);
        EXPECT_EQ(result.Status, STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(result.ContentMark, c.Mark) << c.Name;
    }
}

TEST(FimCombineResultsTest, Table)
{
    constexpr NTSTATUS N = FIM_MATCH_NONE;
    constexpr NTSTATUS X = FIM_MATCH_EXCLUDED;
    struct {
        NTSTATUS A;
        ULONG64 Ia;
        NTSTATUS B;
        ULONG64 Ib;
        NTSTATUS R;
        ULONG64 I;
    } cases[] = {
        {N, 0, 0, 4, 0, 4}, {0, 2, N, 0, 0, 2}, {0, 3, X, 3, X, 3}, {0, 3, 0, 3, 0, 3},
        {X, 7, 0, 2, 0, 2}, {0, 2, X, 7, 0, 2}, {N, 0, N, 0, N, 0},
    };
    for (const auto &c : cases) {
        NTSTATUS r = 1;
        ULONG64 i = 99;
        FimRuleMatcher::CombineResults(c.A, c.Ia, c.B, c.Ib, &r, &i);
        EXPECT_EQ(r, c.R);
        EXPECT_EQ(i, c.I);
    }
}

} // namespace
