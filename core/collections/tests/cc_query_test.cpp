#include "core/collections/cc_query.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/collections/tests/cc_path_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using cc_path::Join;

// The filter: passes the u32 values in the set and records what it saw.
struct Recorder {
    std::set<ULONG> Pass;
    std::vector<std::string> Visited;
    std::set<USHORT> WinTypes;
    NTSTATUS FailWith = STATUS_SUCCESS;
};

NTSTATUS RecordingFilter(void *context, const CC_ELEMENT *element, USHORT winType, UCHAR *result)
{
    auto *recorder = static_cast<Recorder *>(context);
    if (recorder->FailWith != STATUS_SUCCESS) {
        return recorder->FailWith;
    }
    recorder->Visited.push_back(std::to_string(element->UInt32));
    recorder->WinTypes.insert(winType);
    *result = recorder->Pass.count(element->UInt32) != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// One level of a query: label, index (quantifiers 0 and 1), quantifier.
struct Level {
    USHORT Label;
    USHORT Quantifier;
    ULONG Index = 0;
};

// A query record over caller-held arrays.
class Query {
public:
    explicit Query(const std::vector<Level> &levels)
    {
        for (const Level &level : levels) {
            CcQueryLevel entry{};
            entry.Label = level.Label;
            entry.Index = level.Index;
            m_Levels.push_back(entry);
            m_Quantifiers.push_back(level.Quantifier);
        }
        m_Query.LevelCount = static_cast<USHORT>(levels.size());
        m_Query.Levels = m_Levels.empty() ? nullptr : m_Levels.data();
        m_Query.Quantifiers = m_Quantifiers.empty() ? nullptr : m_Quantifiers.data();
    }
    const CcQuery *Get() const { return &m_Query; }

private:
    std::vector<CcQueryLevel> m_Levels;
    std::vector<USHORT> m_Quantifiers;
    CcQuery m_Query{};
};

class CcQueryTest : public cc_path::PathTest {
protected:
    NTSTATUS Ask(IContextCollection *root, const std::vector<Level> &levels, Recorder *recorder, BOOLEAN *answer)
    {
        const Query query(levels);
        CcQueryTraversal traversal;
        return traversal.Run(m_Context, root, query.Get(), RecordingFilter, recorder, answer);
    }
};

// ---- One level: the quantifiers -----------------------------------------------------

struct OneLevelCase {
    const char *Name;
    std::vector<ULONG> Values; // of Leaf label 0
    USHORT Quantifier;
    ULONG Index;
    std::set<ULONG> Pass;
    bool Answer;
    const char *Visited;
};

void PrintTo(const OneLevelCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CcQuantifierTest : public CcQueryTest, public ::testing::WithParamInterface<OneLevelCase> {};

TEST_P(CcQuantifierTest, AnswerAndVisitedElements)
{
    const OneLevelCase &c = GetParam();
    IContextCollection *leaf = Leaf(c.Values);
    Recorder recorder;
    recorder.Pass = c.Pass;
    BOOLEAN answer = !c.Answer;
    ASSERT_EQ(Ask(leaf, {{0, c.Quantifier, c.Index}}, &recorder, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer != FALSE, c.Answer);
    EXPECT_EQ(Join(recorder.Visited), c.Visited);
    leaf->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Quantifiers, CcQuantifierTest,
    ::testing::Values(
        OneLevelCase{"AnyStopsAtTheFirstPass", {1, 2, 3}, 4, 0, {2}, true, "1,2"},
        OneLevelCase{"AnyWithoutAPass", {1, 2, 3}, 4, 0, {}, false, "1,2,3"},
        OneLevelCase{"AnyElseTrueStopsToo", {1, 2, 3}, 5, 0, {1}, true, "1"},
        OneLevelCase{"AllStopsAtTheFirstFailure", {1, 2, 3}, 2, 0, {2}, false, "1"},
        OneLevelCase{"AllPassing", {1, 2}, 2, 0, {1, 2}, true, "1,2"},
        OneLevelCase{"AllElseTrueStopsToo", {1, 2}, 3, 0, {2}, false, "1"},
        OneLevelCase{"AllElseFalseOverNothing", {}, 2, 0, {}, false, ""},
        OneLevelCase{"AllElseTrueOverNothing", {}, 3, 0, {}, true, ""},
        OneLevelCase{"AnyElseFalseOverNothing", {}, 4, 0, {}, false, ""},
        OneLevelCase{"AnyElseTrueOverNothing", {}, 5, 0, {}, true, ""},
        OneLevelCase{"IndexPicksOneElement", {1, 2, 3}, 0, 1, {2}, true, "2"},
        OneLevelCase{"IndexElseTruePicksOneElement", {1, 2, 3}, 1, 2, {}, false, "3"},
        OneLevelCase{"IndexBeyondElseFalse", {1, 2, 3}, 0, 5, {1, 2, 3}, false, ""},
        OneLevelCase{"IndexBeyondElseTrue", {1, 2, 3}, 1, 5, {}, true, ""},
        OneLevelCase{"IndexAtTheCount", {1, 2, 3}, 0, 3, {1, 2, 3}, false, ""},
        OneLevelCase{"HigherCodeVisitsAllAndTheLastDecides", {1, 2, 3}, 6, 0, {1}, false, "1,2,3"},
        OneLevelCase{"HigherCodeLastPasses", {1, 2}, 7, 0, {2}, true, "1,2"},
        OneLevelCase{"HigherCodeOverNothing", {}, 6, 0, {}, true, ""},
        OneLevelCase{"Code64OverNothingIsFalse", {}, 64, 0, {}, false, ""},
        OneLevelCase{"Code66OverNothingIsFalse", {}, 66, 0, {}, false, ""},
        OneLevelCase{"Code65OverNothingIsTrue", {}, 65, 0, {}, true, ""}),
    [](const ::testing::TestParamInfo<OneLevelCase> &param) { return std::string(param.param.Name); });

// ---- Several levels ------------------------------------------------------------------

using RootBuilder = std::function<IContextCollection *(CcQueryTest &)>;

struct NestedCase {
    const char *Name;
    RootBuilder Build;
    std::vector<Level> Levels;
    std::set<ULONG> Pass;
    bool Answer;
    const char *Visited;
};

void PrintTo(const NestedCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CcNestedQueryTest : public CcQueryTest, public ::testing::WithParamInterface<NestedCase> {
public:
    IContextCollection *L(std::vector<ULONG> numbers) { return Leaf(std::move(numbers)); }
    IContextCollection *M(std::vector<IContextCollection *> leaves, std::vector<IContextCollection *> viewed = {})
    {
        return Mid(std::move(leaves), {}, std::move(viewed));
    }
    IContextCollection *T(std::vector<IContextCollection *> mids, std::vector<IContextCollection *> viewed = {})
    {
        return Top(std::move(mids), {}, std::move(viewed));
    }
};

using Nq = CcNestedQueryTest;

TEST_P(CcNestedQueryTest, AnswerAndVisitedElements)
{
    const NestedCase &c = GetParam();
    IContextCollection *root = c.Build(*this);
    Recorder recorder;
    recorder.Pass = c.Pass;
    BOOLEAN answer = !c.Answer;
    ASSERT_EQ(Ask(root, c.Levels, &recorder, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer != FALSE, c.Answer);
    EXPECT_EQ(Join(recorder.Visited), c.Visited);
    if (!recorder.Visited.empty()) {
        EXPECT_EQ(recorder.WinTypes, std::set<USHORT>{5});
    }
    root->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CcNestedQueryTest,
    ::testing::Values(
        NestedCase{"AnyCollectionWithAllElementsPassing",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({q.L({1, 2}), q.L({3, 4}), q.L({5})});
                   },
                   {{0, 4}, {0, 2}}, {3, 4}, true, "1,3,4"},
        NestedCase{"AllCollectionsWithSomeElementPassing",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({q.L({1, 2}), q.L({3}), q.L({2})});
                   },
                   {{0, 2}, {0, 4}}, {2}, false, "1,2,3"},
        NestedCase{"EmptyInnerLevelTakesItsEmptyResult",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({q.L({}), q.L({1})});
                   },
                   {{0, 4}, {0, 3}}, {}, true, ""},
        NestedCase{"EmptyOuterLevel",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({});
                   },
                   {{0, 3}, {0, 2}}, {}, true, ""},
        NestedCase{"IndexChoosesTheBranch",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({q.L({1}), q.L({2, 3})});
                   },
                   {{0, 0, 1}, {0, 4}}, {3}, true, "2,3"},
        NestedCase{"IndexBeyondTheBranches",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({q.L({1})});
                   },
                   {{0, 1, 4}, {0, 2}}, {}, true, ""},
        NestedCase{"ThreeLevels",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.T({q.M({q.L({1}), q.L({2})}), q.M({q.L({3, 4})})});
                   },
                   {{0, 4}, {0, 4}, {0, 2}}, {3, 4}, true, "1,2,3,4"},
        NestedCase{"ThroughViewElements",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.M({}, {q.L({6}), q.L({7})});
                   },
                   {{2, 2}, {0, 4}}, {6, 7}, true, "6,7"},
        NestedCase{"ThroughViewsWithDefaults",
                   [](CcQueryTest &f) {
                       auto &q = static_cast<Nq &>(f);
                       return q.T({}, {q.M({})});
                   },
                   {{3, 4}, {1, 4}}, {8}, true, "7,8"}),
    [](const ::testing::TestParamInfo<NestedCase> &param) { return std::string(param.param.Name); });

// ---- Failures ---------------------------------------------------------------------------

TEST_F(CcQueryTest, EmptyQueryIsRefused)
{
    qv::testing::TraceCapture trace;
    IContextCollection *leaf = Leaf({1});
    Recorder recorder;
    BOOLEAN answer = TRUE;
    EXPECT_EQ(Ask(leaf, {}, &recorder, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(trace.Contains("CcQueryTraversal path label count cannot be 0"));
    EXPECT_TRUE(trace.Contains("CcQueryTraversal Initialize failed"));
    leaf->Release();
}

TEST_F(CcQueryTest, FilterAndDescentFailuresAreReturned)
{
    qv::testing::TraceCapture trace;
    IContextCollection *mid = Mid({Leaf({1})}, {10});
    Recorder recorder;
    recorder.FailWith = STATUS_NOT_SUPPORTED;
    BOOLEAN answer = TRUE;
    EXPECT_EQ(Ask(mid, {{0, 4}, {0, 4}}, &recorder, &answer), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(trace.Contains("Filter failed depth 1 label 0, 0 index 1, 1 failed"));
    EXPECT_TRUE(trace.Contains("Iterate failed at depth 1"));
    EXPECT_TRUE(trace.Contains("CcQueryTraversal Evaluate failed"));

    recorder.FailWith = STATUS_SUCCESS;
    answer = TRUE;
    EXPECT_EQ(Ask(mid, {{1, 4}, {0, 4}}, &recorder, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(trace.Contains("Cannot descend into an element that is not a CC or interface"));
    mid->Release();
}

TEST_F(CcQueryTest, TraversalCanBeRunAgain)
{
    IContextCollection *first = Leaf({1, 2});
    IContextCollection *second = Mid({Leaf({3})});
    const Query one({{0, 4}});
    const Query two({{0, 2}, {0, 2}});
    Recorder recorder;
    recorder.Pass = {2, 3};
    CcQueryTraversal traversal;
    BOOLEAN answer = FALSE;
    ASSERT_EQ(traversal.Run(m_Context, first, one.Get(), RecordingFilter, &recorder, &answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);
    ASSERT_EQ(traversal.Run(m_Context, second, two.Get(), RecordingFilter, &recorder, &answer), STATUS_SUCCESS);
    EXPECT_TRUE(answer);
    EXPECT_EQ(Join(recorder.Visited), "1,2,3");
    traversal.Reset();
    first->Release();
    second->Release();
}

} // namespace
