#include "inventory/collectors/pstore_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "inventory/collectors/collector_factory.h"
#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/interpreter/tests/interpreter_test_support.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

using testing::Narrow;
using testing::ProbeBench;
using testing::Strings;
using testing::Wide;

constexpr LONG64 kNow = 1700000000;

std::string ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

PStoreDatabase Database(const std::vector<std::pair<std::string, LONG64>> &records)
{
    PStoreDatabase database;
    for (const auto &[value, time] : records) {
        database.Records.push_back({Wide(value), time});
    }
    return database;
}

// "value@time" per item, in item order.
std::vector<std::string> Items(const Object *object)
{
    std::vector<std::string> items;
    for (size_t i = 0; object != nullptr && i < object->GetCount(); ++i) {
        const PStoreItem &item = std::get<PStoreItem>(object->Item(i));
        items.push_back((item.StoreValue ? Narrow(*item.StoreValue) : "-") + "@" +
                        (item.TimestampSec ? std::to_string(*item.TimestampSec) : "-"));
    }
    return items;
}

// A store folder of its own and a clock the test sets.
class PStoreProbeTest : public ::testing::Test {
protected:
    std::unique_ptr<IProbe> Probe(ProbeBench &bench)
    {
        return CreatePStoreProbe(bench.Core.m_Log, {m_Root.Path().string() + "/store", [this] { return m_Now; }});
    }
    std::string PathOf(const std::string &key, ULONG source = 0) const
    {
        return m_Root.Path().string() + "/store/" + std::to_string(source) + "/pstore." +
               MakePStoreFileName(Wide(key)) + ".db";
    }
    // One Collect of a fresh probe: action, key, values, maximum age.
    std::vector<std::string> Run(LONG64 action, const std::string &key, const std::vector<std::string> &values,
                                 LONG64 maximumAge = -1, UCHAR *status = nullptr, std::string *log = nullptr)
    {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = Probe(bench);
        probe->SetIntegerParameter(0, action);
        probe->SetStringParameter(1, Wide(key));
        for (const std::string &value : values) {
            probe->SetStringParameter(2, Wide(value));
        }
        probe->SetIntegerParameter(3, maximumAge);
        const Object *object = bench.Collect(*probe);
        EXPECT_NE(object, nullptr);
        if (object != nullptr) {
            EXPECT_EQ(object->GetType(), OBJECT_TYPE_PSTORE);
        }
        if (status != nullptr) {
            *status = object != nullptr ? object->GetStatus() : 0xFF;
        }
        if (log != nullptr) {
            *log = bench.Log();
        }
        return Items(object);
    }

    qv::testing::TempRoot m_Root;
    LONG64 m_Now = kNow;
};

TEST_F(PStoreProbeTest, AgesCountOnTheClockAndLoadNeverWrites)
{
    const std::string path = PathOf("ages");
    ASSERT_EQ(
        SavePStoreDatabase(
            path, Database({{"future", kNow + 2}, {"now", kNow}, {"hour", kNow - 3600}, {"hour+1", kNow - 3601}})),
        STATUS_SUCCESS);
    const std::string before = ReadBytes(path);
    const std::string f = "future@" + std::to_string(kNow + 2);
    const std::string n = "now@" + std::to_string(kNow);
    const std::string h = "hour@" + std::to_string(kNow - 3600);
    const std::string h1 = "hour+1@" + std::to_string(kNow - 3601);
    const std::pair<LONG64, std::vector<std::string>> cases[] = {
        {-1, {f, n, h, h1}}, {3601, {f, n, h, h1}}, {3600, {f, n, h}}, {0, {f, n}}, {-2, {f}},
    };
    for (const auto &[age, kept] : cases) {
        EXPECT_EQ(Run(PSTORE_ACTION_LOAD, "ages", {}, age), kept) << age;
    }
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(PStoreProbeTest, ReplaceAndMergeKeepOneSortedSet)
{
    const std::string t1 = "@" + std::to_string(kNow);
    const std::string t2 = "@" + std::to_string(kNow + 10);
    EXPECT_EQ(Run(PSTORE_ACTION_REPLACE, "k", {"b", "a", "b"}), (std::vector<std::string>{"a" + t1, "b" + t1}));
    m_Now = kNow + 10;
    // Replace keeps the time of a value already stored and drops the rest.
    EXPECT_EQ(Run(PSTORE_ACTION_REPLACE, "k", {"c", "a"}), (std::vector<std::string>{"a" + t1, "c" + t2}));
    m_Now = kNow + 20;
    // Merge gives now to every value it is given, old or new.
    const std::string t3 = "@" + std::to_string(kNow + 20);
    EXPECT_EQ(Run(PSTORE_ACTION_MERGE, "k", {"a", "ab", "B"}),
              (std::vector<std::string>{"B" + t3, "a" + t3, "ab" + t3, "c" + t2}));
    // Merge without values rewrites without the expired; Load reads the file
    // order.
    EXPECT_EQ(Run(PSTORE_ACTION_MERGE, "k", {}, 5), (std::vector<std::string>{"B" + t3, "a" + t3, "ab" + t3}));
    EXPECT_EQ(Run(PSTORE_ACTION_LOAD, "k", {}), (std::vector<std::string>{"B" + t3, "a" + t3, "ab" + t3}));
    // Replace without values leaves an empty database of version 1.
    EXPECT_TRUE(Run(PSTORE_ACTION_REPLACE, "k", {}).empty());
    EXPECT_EQ(ReadBytes(PathOf("k")), std::string("\x01\x00\x00\x00\x00\x00", 6));

    // A file with a value twice, sorted by code unit (0xFF00 after 'z'):
    // the first of the two stays.
    PStoreDatabase wide;
    wide.Records.push_back({VciWString(u"\xff00"), 8});
    wide.Records.push_back({VciWString(u"z"), 5});
    wide.Records.push_back({VciWString(u"z"), 7});
    ASSERT_EQ(SavePStoreDatabase(PathOf("d"), wide), STATUS_SUCCESS);
    m_Now = kNow;
    const std::vector<std::string> merged = Run(PSTORE_ACTION_MERGE, "d", {});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], "z@5");
}

TEST_F(PStoreProbeTest, OneFilePerKeyPrefixAndSource)
{
    const std::string name = MakePStoreFileName(Wide("key"));
    EXPECT_TRUE(std::regex_match(name, std::regex("([0-9a-f]{8}-){4}00000001"))) << name;
    EXPECT_EQ(MakePStoreFileName(Wide("0123456789abcdefX")), MakePStoreFileName(Wide("0123456789abcdefY")));
    EXPECT_NE(MakePStoreFileName(Wide("0123456789abcdeX")), MakePStoreFileName(Wide("0123456789abcdeY")));
    // Sixteen two-byte characters: their first 16 UTF-8 bytes are the first
    // eight.
    const VciWString sixteen(16, u'\u00e9');
    EXPECT_EQ(MakePStoreFileName(sixteen), MakePStoreFileName(VciWString(8, u'\u00e9')));
    EXPECT_THROW(MakePStoreFileName(VciWString(u"\xd800")), std::bad_optional_access);

    for (ULONG source : {0u, 2u}) {
        ProbeBench bench;
        bench.Record.SourceId = source;
        std::unique_ptr<IProbe> probe = Probe(bench);
        probe->SetIntegerParameter(0, PSTORE_ACTION_REPLACE);
        probe->SetStringParameter(1, Wide("shared"));
        probe->SetStringParameter(2, Wide("from " + std::to_string(source)));
        bench.Collect(*probe);
    }
    PStoreDatabase zero;
    PStoreDatabase two;
    ASSERT_EQ(LoadPStoreDatabase(PathOf("shared", 0), -1, false, false, kNow, zero), STATUS_SUCCESS);
    ASSERT_EQ(LoadPStoreDatabase(PathOf("shared", 2), -1, false, false, kNow, two), STATUS_SUCCESS);
    ASSERT_EQ(zero.Records.size(), 1u);
    ASSERT_EQ(two.Records.size(), 1u);
    EXPECT_EQ(Narrow(zero.Records[0].Value), "from 0");
    EXPECT_EQ(Narrow(two.Records[0].Value), "from 2");
    EXPECT_EQ(std::filesystem::status(PathOf("shared", 2)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(PStoreProbeTest, DamagedOrForeignFilesReadEmptyAndAreOverwritten)
{
    const std::string good = std::string("\x01\x00\x00\x00\x01\x00\x01\x00", 8) + std::string("a\x00", 2) +
                             std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8);
    struct Case {
        const char *Name;
        std::string Bytes;
        NTSTATUS Strict; // without the reset on error
        std::vector<std::string> Items;
    };
    const Case cases[] = {
        {"whole", good, STATUS_SUCCESS, {"a@5"}},
        {"bytes after the last record", good + "junk", STATUS_SUCCESS, {"a@5"}},
        {"version 2", std::string("\x02") + good.substr(1), STATUS_REVISION_MISMATCH, {}},
        {"shorter than a header", good.substr(0, 5), STATUS_END_OF_FILE, {}},
        {"cut in a record", good.substr(0, good.size() - 1), STATUS_END_OF_FILE, {}},
        {"1025 records", std::string("\x01\x00\x00\x00\x01\x04", 6), STATUS_INVALID_BUFFER_SIZE, {}},
        {"a 4097-unit value", std::string("\x01\x00\x00\x00\x01\x00\x01\x10", 8), STATUS_INVALID_BUFFER_SIZE, {}},
    };
    for (const Case &c : cases) {
        WriteBytes(PathOf("x"), c.Bytes);
        PStoreDatabase strict;
        EXPECT_EQ(LoadPStoreDatabase(PathOf("x"), -1, false, false, kNow, strict), c.Strict) << c.Name;
        UCHAR status = 0;
        EXPECT_EQ(Run(PSTORE_ACTION_LOAD, "x", {}, -1, &status), c.Items) << c.Name;
        EXPECT_EQ(status, 1) << c.Name;
        Run(PSTORE_ACTION_MERGE, "x", {"b"});
        EXPECT_EQ(ReadBytes(PathOf("x")).substr(0, 6),
                  std::string("\x01\x00\x00\x00", 4) +
                      (c.Items.empty() ? std::string("\x01\x00", 2) : std::string("\x02\x00", 2)))
            << c.Name;
    }
    PStoreDatabase missing;
    EXPECT_EQ(LoadPStoreDatabase(PathOf("none"), -1, false, false, kNow, missing), STATUS_SUCCESS);
}

// An interrupted write's temporary no longer blocks the database: the next
// write clears it and succeeds.
TEST_F(PStoreProbeTest, LeftoverTemporaryIsClearedByTheNextWrite)
{
    ASSERT_TRUE(Run(PSTORE_ACTION_REPLACE, "t", {"old"}).size() == 1);
    WriteBytes(PathOf("t") + ".tmp", "half a database");
    UCHAR status = 0;
    std::string log;
    EXPECT_EQ(Run(PSTORE_ACTION_REPLACE, "t", {"new"}, -1, &status, &log),
              std::vector<std::string>{"new@" + std::to_string(kNow)});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log, "");
    EXPECT_FALSE(std::filesystem::exists(PathOf("t") + ".tmp"));

    // The linked temporary of a writer that ended between link and rename
    // goes too; one of a running process stays.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string ofEnded = PathOf("t") + ".tmp." + std::to_string(ended) + ".0";
    const std::string ofRunning = PathOf("t") + ".tmp.1.0";
    WriteBytes(ofEnded, "left by a killed writer");
    WriteBytes(ofRunning, "still being written");
    EXPECT_EQ(Run(PSTORE_ACTION_MERGE, "t", {"newer"}).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(ofEnded));
    EXPECT_TRUE(std::filesystem::exists(ofRunning));
}

TEST_F(PStoreProbeTest, FailedWritesKeepAndReportTheOldContent)
{
    qv::testing::TraceCapture trace;
    std::vector<std::string> thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand.push_back("v" + std::to_string(10000 + i));
    }
    ASSERT_EQ(Run(PSTORE_ACTION_REPLACE, "full", thousand).size(), 1000u);
    const std::string before = ReadBytes(PathOf("full"));
    std::vector<std::string> more;
    for (int i = 0; i < 25; ++i) {
        more.push_back("w" + std::to_string(i));
    }
    UCHAR status = 1;
    std::string log;
    // 1025 values cannot be written.
    EXPECT_EQ(Run(PSTORE_ACTION_MERGE, "full", more, -1, &status, &log).size(), 1000u);
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("Database Merge Recovery Failed"), std::string::npos) << log;
    EXPECT_NE(log.find("ErrorValue=" + std::to_string(0xC000042Bu)), std::string::npos) << log;
    EXPECT_TRUE(trace.Contains("Database Merge Recovery Attempted")) << trace.Text();
    EXPECT_EQ(ReadBytes(PathOf("full")), before);

    // A folder where the database goes: nothing to read back.
    std::filesystem::create_directories(PathOf("k"));
    EXPECT_TRUE(Run(PSTORE_ACTION_REPLACE, "k", {"a"}, -1, &status, &log).empty());
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("Database Replace Recovery Failed"), std::string::npos) << log;
}

TEST_F(PStoreProbeTest, ParametersAndTheirLimits)
{
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = Probe(bench);
    const auto code = [&](const std::function<void()> &set) {
        try {
            set();
        } catch (const Exception &e) {
            return static_cast<LONG>(e.GetCode());
        }
        return LONG{0};
    };
    EXPECT_EQ(code([&] { probe->SetStringParameter(1, Wide(std::string(17, 'k'))); }), 45);
    EXPECT_EQ(code([&] { probe->SetStringParameter(1, Wide(std::string(16, 'k'))); }), 0);
    EXPECT_EQ(code([&] { probe->SetStringParameter(2, Wide(std::string(4097, 'v'))); }), 46);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(code([&] { probe->SetStringParameter(2, Wide("s" + std::to_string(i))); }), 0);
    }
    EXPECT_EQ(code([&] { probe->SetStringParameter(2, Wide("the 1025th")); }), 6);
    // Ignored: other ids, lists, an action out of range; only the low 16
    // bits of the action count.
    probe->SetStringParameter(9, Wide("x"));
    probe->SetListParameter(2, MakeByteVector());
    probe->SetIntegerParameter(0, 3);
    const Object *none = bench.Collect(*probe);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(bench.Log().find("ErrorValue=32"), std::string::npos) << bench.Log();
    probe->SetIntegerParameter(0, 0x10000 + PSTORE_ACTION_REPLACE);
    EXPECT_EQ(Items(bench.Collect(*probe)).size(), 1024u);

    // A variable: cells past index 1023 end the walk with one record, a long
    // string is reported and skipped, unset cells and other types pass by.
    ProbeBench other;
    std::unique_ptr<IProbe> walker = Probe(other);
    std::vector<std::string> many(1500, "m");
    for (size_t i = 0; i < many.size(); ++i) {
        many[i] += std::to_string(i);
    }
    many[3] = std::string(5000, 'L');
    walker->SetVariableParameter(2, Strings(many));
    Variable integers;
    integers.SetType(VARIABLE_TYPE_INTEGER);
    walker->SetVariableParameter(2, integers);
    walker->SetIntegerParameter(0, PSTORE_ACTION_REPLACE);
    walker->SetStringParameter(1, Wide("walk"));
    EXPECT_EQ(Items(other.Collect(*walker)).size(), 1023u);
    const std::string log = other.Log();
    EXPECT_NE(log.find("ErrorValue=46"), std::string::npos) << log;
    EXPECT_NE(log.find("ErrorValue=7"), std::string::npos) << log;

    // No key: the slot keeps what it held.
    ProbeBench keyless;
    std::unique_ptr<IProbe> empty = Probe(keyless);
    empty->SetIntegerParameter(0, PSTORE_ACTION_LOAD);
    EXPECT_EQ(keyless.Collect(*empty), nullptr);
    EXPECT_NE(keyless.Log().find("ErrorValue=32"), std::string::npos);
}

// A writer killed at any point leaves the old or the new database whole.
TEST_F(PStoreProbeTest, WriterKilledDuringReplaceLeavesOneWholeDatabase)
{
    std::vector<std::string> first;
    std::vector<std::string> second;
    for (int i = 0; i < 1000; ++i) {
        first.push_back("first " + std::string(200, 'a') + std::to_string(i));
        second.push_back("second " + std::string(200, 'b') + std::to_string(i));
    }
    ASSERT_EQ(Run(PSTORE_ACTION_REPLACE, "crash", first).size(), 1000u);
    for (int rounds = 1; rounds <= 6; ++rounds) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            for (int i = 0;; ++i) {
                if (write(ready[1], "w", 1) != 1) {
                    _exit(1);
                }
                Run(PSTORE_ACTION_REPLACE, "crash", i % 2 == 0 ? second : first);
            }
        }
        close(ready[1]);
        char byte;
        for (int seen = 0; seen < rounds; ++seen) {
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(ready[0]);
        PStoreDatabase database;
        ASSERT_EQ(LoadPStoreDatabase(PathOf("crash"), -1, false, false, kNow, database), STATUS_SUCCESS) << rounds;
        ASSERT_EQ(database.Records.size(), 1000u) << rounds;
        const std::string head = Narrow(database.Records[0].Value);
        const std::string prefix = head.substr(0, head.find(' '));
        for (const PStoreRecord &record : database.Records) {
            ASSERT_EQ(Narrow(record.Value).rfind(prefix + " ", 0), 0u) << rounds;
        }
    }
}

// Created by a ruleset from the factory (type 20, from level 6), under the
// install root's store folder.
TEST_F(PStoreProbeTest, RulesetsCreateTheProbeUnderTheInstallRoot)
{
    ProbeBench bench;
    CollectorFactory factory(bench.Environment);
    const std::string source = "string \"k\"\nstring \"v\"\ncode\n"
                               "  CreateProbe 20\n"
                               "  SetProbeIntegerParameter 0 1\n"
                               "  SetProbeStringParameter 1 0\n"
                               "  SetProbeStringParameter 2 1\n"
                               "  CollectProbe 1\n";
    for (ULONG level : {6u, 5u}) {
        qv::testing::RunSetup setup;
        setup.FeatureLevel = level;
        setup.Seed = [&](HandlerContext &context) { context.Collectors->Factory = &factory; };
        qv::testing::ProgramRun run(source, setup);
        const Object *object = run.Core().m_Context.FindObject(1);
        EXPECT_EQ(object != nullptr, level == 6) << run.Outcome().Log;
    }
    const std::string path =
        (m_Root.Path() / "opt" / PSTORE_FOLDER / "0").string() + "/pstore." + MakePStoreFileName(Wide("k")) + ".db";
    PStoreDatabase database;
    ASSERT_EQ(LoadPStoreDatabase(path, -1, false, false, kNow, database), STATUS_SUCCESS);
    ASSERT_EQ(database.Records.size(), 1u);
    EXPECT_EQ(Narrow(database.Records[0].Value), "v");
}

} // namespace
} // namespace VCI
