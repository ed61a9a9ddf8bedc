// Compute engines over assembled template files (scope tables, key lookup,
// runs over every answering scope, early finish, storage by engine
// version), the publish callback of both evaluation kinds, and the
// deconfliction table encoded as instance-matches collections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/collections/cc_format_cache.h"
#include "detect/rules/darozazozu_storage.h"
#include "detect/templates/migo_compute_engine.h"
#include "detect/templates/migo_matches.h"
#include "detect/templates/tests/templates_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace templatetest;
using Ids = std::vector<ULONG>;

const std::string kFormat = std::to_string(kInputFormat);

// A configuration of the version whose behaviour 1 runs the list.
std::string Config(int version, const std::string &list)
{
    return "config " + std::to_string(version) + "\nregisters 2\nstack 1\nbehavior 1 0\nlist " + list +
           "\npublish 0 11:0\n";
}

struct Recorded {
    std::vector<IContextCollection *> Published;
};
NTSTATUS Record(IContextCollection *collection, void *data)
{
    static_cast<Recorded *>(data)->Published.push_back(collection);
    return STATUS_SUCCESS;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_World.Ready()); }

    MigoComputeEngine *Make(const std::string &text)
    {
        m_Engine = std::make_unique<MigoComputeEngine>(LoadMigo(text), Record);
        EXPECT_EQ(m_Engine->Initialize(m_World.Context()), STATUS_SUCCESS);
        return m_Engine.get();
    }
    NTSTATUS Run(ULONG kind = 0, ULONG64 value = kInputFormat)
    {
        m_Recorded.Published.clear();
        const MigoBehaviorKey key{kind, value};
        return ProcessBehavior(m_Engine.get(), m_World.Context(), &key, m_Input, &m_Recorded, nullptr);
    }

    CollectionWorld m_World;
    IContextCollection *m_Input = m_World.Ready() ? m_World.Make(kInputFormat, {{0, CollectionWorld::U32(4)}})
                                                  : nullptr;
    std::unique_ptr<MigoComputeEngine> m_Engine;
    Recorded m_Recorded;
};

TEST_F(EngineTest, NoBehavioursAnswerNothing)
{
    MigoComputeEngine *engine = Make("migo 1006\nengine 3 5\nscope 1 -\n" + Config(5, "Finish:0"));
    ASSERT_EQ(engine->ScopeCount(), 0u);
    const MigoBehaviorKey key{0, kInputFormat};
    EXPECT_FALSE(engine->IsKeyInConfig(&key));
    ULONG index = 7;
    EXPECT_EQ(engine->ScopeIdLookup(1, &index), STATUS_NOT_FOUND);
    EXPECT_EQ(Run(), STATUS_NOT_FOUND);
    EXPECT_EQ(engine->Storage(), nullptr);
}

TEST_F(EngineTest, ScopesRunInOrderUntilOneFinishes)
{
    struct Row {
        const char *Name;
        std::string First, Second;
        size_t Published;
    };
    const Row rows[] = {
        {"both run", "Publish:0", "Publish:0", 2},
        {"the first finishes early", "Publish:0 Finish:0", "Publish:0", 1},
        {"the second finishes", "Publish:0", "Publish:0 Finish:0", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        MigoComputeEngine *engine = Make("migo 1012\nengine 2\nscope 30 0\nbbid 0 " + kFormat +
                                         " 1\ntrigger 5 1\nscope 10 -\nscope 20 1\nbbid 0 " + kFormat + " 1\nbbid 1 " +
                                         kFormat + " 1\ntrigger 5 1\n" + Config(5, row.First) + Config(5, row.Second));
        EXPECT_EQ(Run(), STATUS_SUCCESS);
        EXPECT_EQ(m_Recorded.Published.size(), row.Published);
        for (IContextCollection *c : m_Recorded.Published) {
            EXPECT_EQ(c, m_Input);
        }
        // Scope ids by position, the empty scope among them.
        ULONG index = 9;
        EXPECT_EQ(engine->ScopeIdLookup(30, &index), STATUS_SUCCESS);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(engine->ScopeIdLookup(10, &index), STATUS_SUCCESS);
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(engine->ScopeIdLookup(20, &index), STATUS_SUCCESS);
        EXPECT_EQ(index, 2u);
        EXPECT_EQ(engine->ScopeIdLookup(40, &index), STATUS_NOT_FOUND);
        // Kind 1 is known to the second scope only; another value to none.
        const MigoBehaviorKey filter{1, kInputFormat};
        const MigoBehaviorKey other{0, kInputFormat + 1};
        EXPECT_TRUE(engine->IsKeyInConfig(&filter));
        EXPECT_FALSE(engine->IsKeyInConfig(&other));
        EXPECT_EQ(Run(1), STATUS_SUCCESS);
        EXPECT_EQ(m_Recorded.Published.size(), 1u);
        EXPECT_EQ(Run(0, kInputFormat + 1), STATUS_NOT_FOUND);
        EXPECT_TRUE(m_Recorded.Published.empty());
        EXPECT_NE(engine->Storage(), nullptr);
    }
}

// A template key found once is remembered: what was asked before changes no
// answer, for keys of another kind or value either.
TEST_F(EngineTest, KeyAnswersDoNotDependOnWhatWasAskedBefore)
{
    MigoComputeEngine *engine =
        Make("migo 1012\nengine 1\nscope 30 0\nbbid 0 " + kFormat + " 1\ntrigger 5 1\n" + Config(3, "Publish:0"));
    struct Row {
        MigoBehaviorKey Key;
        bool Found;
    };
    const Row rows[] = {
        {{0, kInputFormat}, true},
        {{1, kInputFormat}, false}, // the same value, a kind the scope does not answer
        {{0, kInputFormat + 1}, false},
        {{0, 0}, false},
    };
    for (int order = 0; order < 2; ++order) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const Row &row = rows[order == 0 ? i : std::size(rows) - 1 - i];
            for (int again = 0; again < 2; ++again) {
                EXPECT_EQ(engine->IsKeyInConfig(&row.Key), row.Found)
                    << "kind " << row.Key.Kind << " value " << row.Key.Value << " order " << order;
            }
        }
    }
}

TEST_F(EngineTest, VersionOneRunsWithoutStorageAndFailuresStopTheRun)
{
    MigoComputeEngine *engine =
        Make("migo 1012\nengine 1\nscope 30 0\nbbid 0 " + kFormat + " 1\ntrigger 5 1\n" + Config(3, "Publish:0"));
    EXPECT_EQ(engine->Storage(), nullptr);
    EXPECT_EQ(Run(), STATUS_SUCCESS);
    EXPECT_EQ(m_Recorded.Published.size(), 1u);
    // A callback failure fails the run and is returned.
    qv::testing::TraceCapture trace;
    MigoComputeEngine failing(
        LoadMigo("migo 1012\nengine 1\nscope 30 0\nbbid 0 " + kFormat + " 1\ntrigger 5 1\n" + Config(3, "Publish:0")),
        [](IContextCollection *, void *) { return STATUS_UNSUCCESSFUL; });
    ASSERT_EQ(failing.Initialize(m_World.Context()), STATUS_SUCCESS);
    const MigoBehaviorKey key{0, kInputFormat};
    EXPECT_EQ(ProcessBehavior(&failing, m_World.Context(), &key, m_Input, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Contains("Runtime error encountered processing Darozazozu behavior"));
    EXPECT_EQ(ProcessBehavior(&failing, m_World.Context(), nullptr, m_Input, nullptr, nullptr), STATUS_NOT_FOUND);
    EXPECT_TRUE(trace.Contains("No key was supplied for ProcessBehavior"));
    // Without a callback the publication is refused.
    MigoComputeEngine silent(
        LoadMigo("migo 1012\nengine 1\nscope 30 0\nbbid 0 " + kFormat + " 1\ntrigger 5 1\n" + Config(3, "Publish:0")),
        nullptr);
    ASSERT_EQ(silent.Initialize(m_World.Context()), STATUS_SUCCESS);
    EXPECT_EQ(ProcessBehavior(&silent, m_World.Context(), &key, m_Input, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
}

// ---- matches ---------------------------------------------------------------------------------

class MatchesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ready());
        // Scope labels 100 to 105 are scope indexes 0 to 5.
        std::string text = "migo 1012\nengine 1\n";
        for (int i = 0; i < 6; ++i) {
            text += "scope " + std::to_string(100 + i) + " -\n";
        }
        m_Engine = std::make_unique<MigoComputeEngine>(LoadMigo(text + Config(3, "Finish:0")), MigoPublish);
        ASSERT_EQ(m_Engine->Initialize(m_World.Context()), STATUS_SUCCESS);
    }

    // A match: instance, scope index, and its kind by dispositions.
    struct M {
        ULONG Instance;
        USHORT Scope;
        enum { Normal, NoAction, Cancel, NoActionAndOther, CancelAndOther, NoDispositions, BadScope, NoTargets } Kind;
        Ids Targets{};
    };
    IContextCollection *Build(const M &m)
    {
        CollectionWorld &w = m_World;
        const USHORT label = m.Kind == M::BadScope ? 999 : static_cast<USHORT>(100 + m.Scope);
        switch (m.Kind) {
        case M::NoAction:
            return w.Match(m.Instance, label, {w.Disposition(MIGO_FORMAT_NO_ACTION)});
        case M::Cancel:
            return w.Match(m.Instance, label, {w.Disposition(MIGO_FORMAT_CANCEL_INSTANCE, m.Targets)});
        case M::NoActionAndOther:
            return w.Match(m.Instance, label, {w.Disposition(MIGO_FORMAT_NO_ACTION), w.Disposition(kOtherDisposition)});
        case M::CancelAndOther:
            return w.Match(m.Instance, label,
                           {w.Disposition(kOtherDisposition), w.Disposition(MIGO_FORMAT_CANCEL_INSTANCE, {1})});
        case M::NoDispositions:
            return w.Match(m.Instance, label, {});
        case M::NoTargets:
            return w.Match(m.Instance, label, {w.Disposition(MIGO_FORMAT_CANCEL_INSTANCE)});
        default:
            return w.Match(m.Instance, label, {w.Disposition(kOtherDisposition), w.Disposition(kOtherDisposition + 0)});
        }
    }

    CollectionWorld m_World;
    std::unique_ptr<MigoComputeEngine> m_Engine;
};

TEST_F(MatchesTest, DeconflictionTable)
{
    using K = M;
    struct Row {
        const char *Name;
        std::vector<M> Matches;
        bool Failed; // the run failed: every match to element 5
        Ids Normal, NoAction, Cancel, Element5;
    };
    const Row rows[] = {
        {"NoAction at 2 silences normal matches at 2 and 3",
         {{10, 2, K::NoAction}, {1, 1, K::Normal}, {2, 2, K::Normal}, {3, 3, K::Normal}},
         false,
         {1},
         {10},
         {},
         {2, 3}},
        {"the same in the other scope order",
         {{3, 3, K::Normal}, {2, 2, K::Normal}, {1, 1, K::Normal}, {10, 2, K::NoAction}},
         false,
         {1},
         {10},
         {},
         {3, 2}},
        {"of two NoActions the lower-precedence one is ignored",
         {{11, 4, K::NoAction}, {10, 2, K::NoAction}},
         false,
         {},
         {10},
         {},
         {11}},
        {"a cancel cannot reach a target of higher precedence",
         {{20, 3, K::Cancel, {1}}, {1, 1, K::Normal}},
         false,
         {1},
         {},
         {},
         {20}},
        {"a cancel at the target's scope ignores it",
         {{20, 3, K::Cancel, {3}}, {3, 3, K::Normal}},
         false,
         {},
         {},
         {20},
         {3}},
        {"a cancel above the target's scope ignores it",
         {{20, 3, K::Cancel, {5}}, {5, 5, K::Normal}},
         false,
         {},
         {},
         {20},
         {5}},
        {"a cancel ignores only the first normal match of its target",
         {{20, 0, K::Cancel, {5}}, {5, 1, K::Normal}, {5, 2, K::Normal}},
         false,
         {5},
         {},
         {20},
         {5}},
        {"content errors are invalid matches",
         {{30, 1, K::NoActionAndOther},
          {31, 1, K::CancelAndOther},
          {32, 1, K::NoDispositions},
          {33, 1, K::BadScope},
          {34, 1, K::NoTargets},
          {1, 1, K::Normal}},
         false,
         {1},
         {},
         {},
         {30, 31, 32, 33, 34}},
        {"a mix over every class",
         {{10, 1, K::NoAction},
          {20, 0, K::Cancel, {2}},
          {1, 0, K::Normal},
          {2, 0, K::Normal},
          {3, 1, K::Normal},
          {21, 2, K::Cancel, {1}},
          {35, 0, K::NoDispositions}},
         false,
         {1},
         {10},
         {20},
         {3, 2, 35, 21}},
        {"a failed run moves every match to element 5",
         {{10, 1, K::NoAction}, {20, 0, K::Cancel, {2}}, {1, 0, K::Normal}, {35, 0, K::NoDispositions}},
         true,
         {},
         {},
         {},
         {35, 10, 20, 1}},
        {"nothing published", {}, false, {}, {}, {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        MigoExecutionContext context(m_World.Context(), 312);
        context.Set(1, m_Engine.get());
        MigoCallbackData data{MigoCallbackData::Template, &context, nullptr};
        for (const M &m : row.Matches) {
            ASSERT_EQ(MigoPublish(Build(m), &data), STATUS_SUCCESS);
        }
        if (row.Failed) {
            context.MarkAllInvalid();
        } else {
            context.Deconflict();
        }
        IContextCollection *matches = nullptr;
        ASSERT_EQ(context.EncodeMatches(&matches), STATUS_SUCCESS);
        ASSERT_NE(matches, nullptr);
        EXPECT_EQ(matches->GetFormatId(), MIGO_FORMAT_INSTANCE_MATCHES);
        CC_ELEMENT e{};
        ASSERT_EQ(matches->GetElement(0, 0, &e), STATUS_SUCCESS);
        EXPECT_EQ(e.UInt32, 312u);
        ASSERT_EQ(matches->GetElement(1, 0, &e), STATUS_SUCCESS);
        EXPECT_EQ(e.UInt32, 1u);
        EXPECT_EQ(InstancesAt(matches, 2), row.Normal);
        EXPECT_EQ(InstancesAt(matches, 3), row.NoAction);
        EXPECT_EQ(InstancesAt(matches, 4), row.Cancel);
        EXPECT_EQ(InstancesAt(matches, 5), row.Element5);
        // The ordinary matches stay with the context for telemetry, as label 2 holds them.
        Ids encoded;
        for (const MigoMatch &m : context.EncodedNormal()) {
            encoded.push_back(m.InstanceId);
        }
        EXPECT_EQ(encoded, row.Normal);
        matches->Release();
        for (int which = 0; which < MigoClassCount; ++which) {
            EXPECT_EQ(context.CountOf(static_cast<MigoMatchClass>(which)), 0u);
        }
    }
}

// The encoded collection holds each match once, whether its populate object
// came from the component manager (the first of a cache) or from the cache
// itself (which takes the matches' references over); a failed append leaves
// every match with the references it had before.
TEST_F(MatchesTest, EncodingHoldsEachMatchOnceOnEveryPath)
{
    qv::testing::TraceCapture trace;
    CcFormatCache formats(m_World.Context());
    struct Row {
        const char *Name;
        bool Foreign; // an invalid match of the wrong format, last: its append fails
    };
    const Row rows[] = {
        {"component manager's object", false}, {"cache's own object", false}, {"own object, failed append", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<IContextCollection *> published;
        {
            MigoExecutionContext context(m_World.Context(), 312);
            context.Set(1, m_Engine.get());
            context.SetFormats(&formats);
            MigoCallbackData data{MigoCallbackData::Template, &context, nullptr};
            for (const M &m : std::vector<M>{{10, 1, M::NoAction},
                                             {1, 0, M::Normal},
                                             {2, 0, M::Normal},
                                             {4, 3, M::Normal},
                                             {5, 0, M::BadScope}}) {
                published.push_back(Build(m));
                ASSERT_EQ(MigoPublish(published.back(), &data), STATUS_SUCCESS);
            }
            if (row.Foreign) {
                // Its scope label holds a collection, so it is kept as invalid.
                IContextCollection *foreign =
                    m_World.Make(MIGO_FORMAT_INSTANCE_MATCHES, {{0, CollectionWorld::U32(7)},
                                                                {1, CollectionWorld::U32(1)},
                                                                {2, CollectionWorld::Of(m_World.Match(99, 100, {}))}});
                published.push_back(foreign);
                ASSERT_EQ(context.AddMatch(foreign), STATUS_SUCCESS);
            }
            context.Deconflict();
            for (IContextCollection *c : published) {
                EXPECT_EQ(c->GetRefCount(), 2u);
            }
            IContextCollection *matches = nullptr;
            const NTSTATUS status = context.EncodeMatches(&matches);
            if (row.Foreign) {
                EXPECT_EQ(status, STATUS_CC_ELEMENT_TYPE_MISMATCH);
                EXPECT_EQ(matches, nullptr);
                EXPECT_TRUE(context.EncodedNormal().empty());
                EXPECT_TRUE(trace.Contains("MIGO_ENGINE failed to append invalid CC instance"));
            } else {
                ASSERT_EQ(status, STATUS_SUCCESS);
                ASSERT_EQ(context.EncodedNormal().size(), 2u);
                for (ULONG i = 0; i < 2; ++i) {
                    CC_ELEMENT element{};
                    ASSERT_EQ(matches->GetElement(2, i, &element), STATUS_SUCCESS);
                    EXPECT_EQ(context.EncodedNormal()[i].Collection, element.Collection);
                }
                matches->Release();
            }
        }
        // The world's own reference is all that is left.
        for (IContextCollection *c : published) {
            EXPECT_EQ(c->GetRefCount(), 1u);
        }
    }
}

TEST_F(MatchesTest, AlreadyIgnoredMatchesFollowIntoElementFive)
{
    MigoExecutionContext context(m_World.Context(), 312);
    context.Set(1, m_Engine.get());
    MigoCallbackData data{MigoCallbackData::Template, &context, nullptr};
    for (const M &m : std::vector<M>{{10, 1, M::NoAction}, {3, 2, M::Normal}, {1, 0, M::Normal}}) {
        ASSERT_EQ(MigoPublish(Build(m), &data), STATUS_SUCCESS);
    }
    context.Deconflict();
    EXPECT_EQ(context.InstancesOf(MigoIgnored), Ids{3});
    context.MarkAllInvalid();
    EXPECT_EQ(context.InstancesOf(MigoInvalid), (Ids{10, 1, 3}));
}

TEST_F(MatchesTest, EachEvaluationKindTakesOnlyItsOwnPublications)
{
    qv::testing::TraceCapture trace;
    IContextCollection *yes = m_World.Make(MIGO_FORMAT_PARTIAL_RESULT, {{0, CcMakeElement(CcElementUInt8, 1)}});
    IContextCollection *match = Build({1, 0, M::Normal});
    IContextCollection *other = m_World.Disposition(kOtherDisposition);
    MigoExecutionContext context(m_World.Context(), 312);
    context.Set(1, m_Engine.get());
    UCHAR answer = 0;
    MigoCallbackData filter{MigoCallbackData::Filter, nullptr, &answer};
    MigoCallbackData evaluation{MigoCallbackData::Template, &context, nullptr};
    // A match in a filter evaluation is ignored, noted once.
    EXPECT_EQ(MigoPublish(match, &filter), STATUS_SUCCESS);
    EXPECT_EQ(MigoPublish(match, &filter), STATUS_SUCCESS);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(MigoPublish(yes, &filter), STATUS_SUCCESS);
    EXPECT_EQ(answer, 1);
    // A partial result in a template evaluation likewise.
    EXPECT_EQ(MigoPublish(yes, &evaluation), STATUS_SUCCESS);
    EXPECT_EQ(MigoPublish(yes, &evaluation), STATUS_SUCCESS);
    EXPECT_EQ(MigoPublish(match, &evaluation), STATUS_SUCCESS);
    EXPECT_EQ(context.InstancesOf(MigoNormal), Ids{1});
    // Anything else is refused in both.
    EXPECT_EQ(MigoPublish(other, &evaluation), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(MigoPublish(other, &filter), STATUS_INVALID_PARAMETER);
    const std::string text = trace.Text();
    auto occurrences = [&text](const std::string &needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_LE(occurrences("published in a filter evaluation"), 1u);
    EXPECT_LE(occurrences("published in a template evaluation"), 1u);
}

} // namespace
