// Template channel files: header checks, the choice among engine records by
// version and template version, the scope checks, and the two lookups.
// Files come from the template file assembler; the pool is balanced after
// every load.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "detect/dfa/dfa_run_cache.h"
#include "detect/rules/migo_config.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/migo_source.h"
#include "sim/content/regex_compiler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration of the given version with behaviour 1 that finishes.
std::string Config(int version)
{
    return "config " + std::to_string(version) + "\nregisters 2\nstack 1\nbehavior 1 0\nlist Finish:0\n";
}

// One engine record of the version, with scopes 10 and 20 over config 0.
std::string File(int channel, int engine, int templateVersion = 0, int configVersion = 5)
{
    return "migo " + std::to_string(channel) + "\nengine " + std::to_string(engine) + " " +
           std::to_string(templateVersion) +
           "\nscope 10 0\nbbid 0 7 1\nbbid 1 7 1\ntrigger 5 1\nscope 20 0\nbbid 0 9 1\ntrigger 6 1\n" +
           Config(configVersion);
}

Bytes Assemble(const std::string &text)
{
    qvsim::MigoAssembly assembly;
    std::string error;
    EXPECT_TRUE(qvsim::AssembleMigoText(text, {}, &assembly, &error)) << error << "\n" << text;
    return assembly.Bytes;
}

struct Loaded {
    NTSTATUS Status;
    ULONG Scopes = 0;
    ULONG EngineVersion = 0;
    std::string Trace;
};

// Loads a copy of exactly the file's size and releases the object.
Loaded Load(const Bytes &file)
{
    qv::testing::PoolCounters counters;
    Loaded out{};
    {
        qv::testing::TraceCapture trace;
        MigoConfigObject *object = nullptr;
        const Bytes copy = file;
        out.Status = LoadMigoChannelFile(copy.data(), copy.size(), &object);
        if (object != nullptr) {
            out.Scopes = object->ScopeCount();
            out.EngineVersion = object->EngineVersion();
            ReleaseMigoConfig(object);
        }
        out.Trace = trace.Text();
    }
    EXPECT_EQ(counters.Objects(MIGO_TAG_FILE), 0);
    EXPECT_EQ(counters.Objects(MIGO_TAG_OBJECT), 0);
    return out;
}

TEST(MigoLoad, FilesAndTheirOutcome)
{
    struct Row {
        const char *Name;
        std::function<Bytes()> Make;
        NTSTATUS Status;
        ULONG Scopes;
        ULONG EngineVersion;
        std::string Message;
    };
    const Bytes good = Assemble(File(1012, 2));
    auto withType = [&](USHORT type) {
        Bytes b = good;
        b[10] = static_cast<uint8_t>(type);
        b[11] = static_cast<uint8_t>(type >> 8);
        return b;
    };
    const Row rows[] = {
        {"45 bytes: the size is checked before the header", [] { return Bytes(45, 0); }, STATUS_BAD_CONFIGURATION, 0, 0,
         "Channel file content size is less than MIGO_CHANNEL_FILE_HEADER"},
        {"content type 35", [&] { return good; }, STATUS_SUCCESS, 2, 2, ""},
        {"content type 43 reads as 35", [&] { return withType(43); }, STATUS_SUCCESS, 2, 2, ""},
        {"content type 25 is refused", [&] { return withType(25); }, STATUS_VERSION_MISMATCH, 0, 0,
         "Invalid channel file header info"},
        {"bad magic",
         [&] {
             Bytes b = good;
             b[0] = 0;
             return b;
         },
         STATUS_VERSION_MISMATCH, 0, 0, "Invalid channel file header info"},
        {"version 1 needs configuration version 3", [] { return Assemble(File(1012, 1, 0, 3)); }, STATUS_SUCCESS, 2, 1,
         ""},
        {"version 1 with a configuration of version 5", [] { return Assemble(File(1012, 1, 0, 5)); },
         STATUS_BAD_CONFIGURATION, 0, 0, "Unexpected DarozazozuConfig version"},
        {"1006, only template version 5: no scopes", [] { return Assemble(File(1006, 3, 5)); }, STATUS_SUCCESS, 0, 0,
         ""},
        {"1006, template version 4 is taken", [] { return Assemble(File(1006, 3, 4)); }, STATUS_SUCCESS, 2, 3, ""},
        {"template version on a channel outside the table", [] { return Assemble(File(1007, 3, 1)); }, STATUS_NOT_FOUND,
         0, 0, "MIGO channel file 1007 contains unknown template version 1"},
        {"version 4 passed over for version 2",
         [] {
             return Assemble("migo 1012\nengine 4\nscope 1 -\nengine 2\nscope 1 0\nbbid 0 7 1\ntrigger 5 1\n" +
                             Config(5));
         },
         STATUS_SUCCESS, 1, 2, ""},
        {"only unknown versions", [] { return Assemble("migo 1012\nengine 4\nscope 1 -\n" + Config(5)); },
         STATUS_VERSION_MISMATCH, 0, 0, "Failed to find and validate a config with required MIGO Engine version 3"},
        {"no engine records", [] { return Assemble("migo 1012\n" + Config(5)); }, STATUS_BAD_CONFIGURATION, 0, 0,
         "engine config count is zero"},
        {"an engine record without scopes", [] { return Assemble("migo 1012\nengine 2\n" + Config(5)); },
         STATUS_BAD_CONFIGURATION, 0, 0, "engine config with scope config count of zero"},
        {"two scopes with one id",
         [] {
             return Assemble("migo 1012\nengine 2\nscope 4 -\nscope 5 -\nscope 4 0\nbbid 0 1 1\ntrigger 1 1\n" +
                             Config(5));
         },
         STATUS_BAD_CONFIGURATION, 0, 0, "Identical scope configs at indices 0 and 2"},
        {"empty scope without triggers", [] { return Assemble("migo 1012\nengine 2\nscope 4 -\n" + Config(5)); },
         STATUS_SUCCESS, 1, 2, ""},
        {"empty scope with a trigger",
         [] { return Assemble("migo 1012\nengine 2\nscope 4 -\ntrigger 3 1\n" + Config(5)); }, STATUS_BAD_CONFIGURATION,
         0, 0, "MIGO scope config is empty but the number of events is greater than 0."},
        {"a scope with a configuration and no triggers",
         [] { return Assemble("migo 1012\nengine 2\nscope 4 0\nbbid 0 1 1\n" + Config(5)); }, STATUS_BAD_CONFIGURATION,
         0, 0, "MIGO scope config is non-empty but the number of triggerevents is 0."},
        {"file cut inside the scopes",
         [&] {
             Bytes b = good;
             b.resize(70);
             return b;
         },
         STATUS_UNSUCCESSFUL, 0, 0, "Failed to fixup MIGO channel file - engine config set"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        const Loaded loaded = Load(row.Make());
        EXPECT_EQ(loaded.Status, row.Status) << loaded.Trace;
        EXPECT_EQ(loaded.Scopes, row.Scopes);
        EXPECT_EQ(loaded.EngineVersion, row.EngineVersion);
        if (!row.Message.empty()) {
            EXPECT_NE(loaded.Trace.find(row.Message), std::string::npos) << loaded.Trace;
        }
    }
}

// Scopes of the ids (all empty), in order.
Bytes Scopes(const std::vector<ULONG> &ids)
{
    std::string text = "migo 1012\nengine 2\n";
    for (const ULONG id : ids) {
        text += "scope " + std::to_string(id) + " -\n";
    }
    return Assemble(text + Config(5));
}

// The pair a duplicate scope id is reported with: the lowest position that
// has a later twin, and its nearest twin.
TEST(MigoLoad, DuplicateScopeIdsNameTheFirstPair)
{
    const struct {
        std::vector<ULONG> Ids;
        const char *Pair; // null: accepted
    } rows[] = {
        {{5, 7, 5, 7}, "0 and 2"},
        {{7, 5, 5, 7}, "0 and 3"},
        {{1, 2, 3, 2, 1}, "0 and 4"},
        {{3, 1, 2, 2}, "2 and 3"},
        {{9, 4, 4, 4}, "1 and 2"},
        {{1, 2, 3}, nullptr},
        {{4}, nullptr},
    };
    for (const auto &row : rows) {
        const Loaded loaded = Load(Scopes(row.Ids));
        if (row.Pair == nullptr) {
            EXPECT_EQ(loaded.Status, STATUS_SUCCESS) << loaded.Trace;
            EXPECT_EQ(loaded.Scopes, row.Ids.size());
        } else {
            EXPECT_EQ(loaded.Status, STATUS_BAD_CONFIGURATION);
            EXPECT_NE(loaded.Trace.find(std::string("Identical scope configs at indices ") + row.Pair),
                      std::string::npos)
                << row.Pair << "\n"
                << loaded.Trace;
        }
    }
    // Many scopes: all distinct, then with the first id again at the end.
    std::vector<ULONG> many;
    for (ULONG i = 0; i < 20000; ++i) {
        many.push_back(i * 7 + 1);
    }
    EXPECT_EQ(Load(Scopes(many)).Scopes, 20000u);
    many.push_back(1);
    const Loaded twin = Load(Scopes(many));
    EXPECT_EQ(twin.Status, STATUS_BAD_CONFIGURATION);
    EXPECT_NE(twin.Trace.find("Identical scope configs at indices 0 and 20000"), std::string::npos);
}

class MigoLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Bytes file = Assemble("migo 1012\nengine 2\nscope 10 0\nbbid 0 7 1\nbbid 1 7 2\nbbid 0 3 3\n"
                                    "trigger 9 3\ntrigger 5 1\ntrigger 5 3\ntrigger 5 2\ntrigger 2 4\n"
                                    "scope 20 -\n" +
                                    Config(5));
        ASSERT_EQ(LoadMigoChannelFile(file.data(), file.size(), &m_Object), STATUS_SUCCESS);
    }
    void TearDown() override { ReleaseMigoConfig(m_Object); }

    MigoConfigObject *m_Object = nullptr;
};

TEST_F(MigoLookup, BehaviourByKeyAndScope)
{
    struct Row {
        MigoBehaviorKey Key;
        ULONG Scope;
        NTSTATUS Status;
        ULONG Id;
    };
    const Row rows[] = {
        {{0, 7}, 0, STATUS_SUCCESS, 1},
        {{1, 7}, 0, STATUS_SUCCESS, 2},
        {{0, 3}, 0, STATUS_SUCCESS, 3},
        {{2, 7}, 0, STATUS_NOT_FOUND, 0},
        {{0, 8}, 0, STATUS_NOT_FOUND, 0},
        // An empty scope has no map; an index past the scopes none either.
        {{0, 7}, 1, STATUS_NOT_FOUND, 0},
        {{0, 7}, 2, STATUS_NOT_FOUND, 0},
    };
    for (const Row &row : rows) {
        ULONG id = 0;
        EXPECT_EQ(m_Object->FindBehavior(&row.Key, row.Scope, &id), row.Status) << row.Key.Kind << "/" << row.Key.Value;
        EXPECT_EQ(id, row.Id);
    }
    EXPECT_NE(m_Object->GetEncodedConfig(0), nullptr);
    EXPECT_EQ(m_Object->GetEncodedConfig(1), nullptr);
    EXPECT_EQ(m_Object->GetEncodedConfig(2), nullptr);
}

TEST_F(MigoLookup, TriggerEventByRank)
{
    struct Row {
        USHORT EventId;
        ULONG Rank;
        NTSTATUS Status;
        ULONG FoundRank;
    };
    const Row rows[] = {
        {5, 2, STATUS_SUCCESS, 2},
        {5, 1, STATUS_SUCCESS, 1},
        {5, 3, STATUS_SUCCESS, 3},
        // Above every rank of the event id: the highest of them.
        {5, 7, STATUS_SUCCESS, 3},
        {9, 3, STATUS_SUCCESS, 3},
        {2, 9, STATUS_SUCCESS, 4},
        // Below every rank, or an event id that is not there.
        {9, 1, STATUS_NOT_FOUND, 0},
        {7, 1, STATUS_NOT_FOUND, 0},
    };
    for (const Row &row : rows) {
        const MigoTriggerRecord wanted{0, qvsim::MigoTriggerEntry(row.EventId, row.Rank)};
        MigoTriggerRecord found{};
        EXPECT_EQ(FindTriggerEvent(m_Object, &wanted, 0, &found), row.Status) << row.EventId << "/" << row.Rank;
        if (NT_SUCCESS(row.Status)) {
            EXPECT_EQ(MigoTriggerEventId(found.Entry), row.EventId);
            EXPECT_EQ(MigoTriggerRank(found.Entry), row.FoundRank);
        }
    }
    const MigoTriggerRecord wanted{0, qvsim::MigoTriggerEntry(5, 1)};
    MigoTriggerRecord found{};
    EXPECT_EQ(FindTriggerEvent(m_Object, &wanted, 1, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(FindTriggerEvent(m_Object, &wanted, 5, &found), STATUS_NOT_FOUND);
    // The rank of an entry without bit 16 comes from bits 23 to 27.
    EXPECT_EQ(MigoTriggerRank(0x03800005ull), 7u);
    EXPECT_EQ(MigoTriggerRank(0x00070005ull | (4ull << 17)), 7u);
}

} // namespace

namespace {

std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// "ab" anywhere over UTF-16 units, "cd" over bytes.
std::string Automata()
{
    std::string out;
    for (const auto &[name, pattern, alphabet] :
         {std::tuple<const char *, const char *, qvsim::RegexAlphabet>{"u", "ab", qvsim::RegexAlphabet::Utf16Units},
          {"b", "cd", qvsim::RegexAlphabet::Bytes}}) {
        qvsim::RegexBlobOptions options;
        options.Alphabet = alphabet;
        std::vector<uint8_t> blob;
        qvsim::RegexBlobReport report;
        std::string error;
        EXPECT_TRUE(qvsim::CompileRegexBlob({pattern}, options, &blob, &report, &error)) << error;
        out += std::string("dfa ") + name + " x" + Hex(blob) + "\n";
    }
    return out;
}

} // namespace

// The automaton constants that the scopes' configurations name get their
// run caches at load, one per constant (a constant two operands name has
// one; each configuration carries its own constants), and go with the
// object: the pool is balanced after the release.
TEST(MigoLoad, AutomatonConstantsOfEveryScopeGetRunCaches)
{
    const std::string first =
        "config 5\nregisters 2\nstack 2\nbehavior 1 0\nlist Expression:0 Expression:1 Expression:2 Finish:0\n"
        "expression MultiMatch 4:xab 7:@u 0\nexpression MultiMatchBinary 6:x6364 7:@b 1\n"
        "expression MultiMatch 4:abab 7:@u 1\n";
    const std::string second = "config 5\nregisters 2\nstack 1\nbehavior 1 0\nlist Expression:0 Finish:0\n"
                               "expression MultiMatch 4:ab 7:@u 0\n";
    const Bytes file = Assemble("migo 1012\nengine 2\nscope 10 0\nbbid 0 7 1\ntrigger 5 1\nscope 20 1\nbbid 0 9 1\n"
                                "trigger 6 1\n" +
                                Automata() + first + second);
    qv::testing::PoolCounters counters;
    {
        MigoConfigObject *object = nullptr;
        qv::testing::TraceCapture trace;
        ASSERT_EQ(LoadMigoChannelFile(file.data(), file.size(), &object), STATUS_SUCCESS) << trace.Text();
        ASSERT_EQ(object->ScopeCount(), 2u);
        // u and b of the first, the second's own copy of u.
        EXPECT_EQ(object->AutomatonCaches()->Count(), 3u);
        ReleaseMigoConfig(object);
    }
    EXPECT_EQ(counters.Objects(MIGO_TAG_FILE), 0);
    EXPECT_EQ(counters.Objects(QV_TAG_DFA_RUN_CACHE), 0);
}
