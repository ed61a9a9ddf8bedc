#include "inventory/collectors/environment_probe.h"
#include "inventory/collectors/process_probe.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>

#include "inventory/collectors/collector_factory.h"
#include "inventory/collectors/tests/host_probe_test_support.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::Narrow;
using testing::Pids;
using testing::ProbeBench;
using testing::Wide;

// Whether this test's mount namespace is the one of process 1 as far as the
// probe can tell (the link of process 1 may be unreadable even to root).
bool SharesReferenceNamespace()
{
    std::error_code error;
    const fs::path reference = fs::read_symlink("/proc/1/ns/mnt", error);
    return !error && reference == fs::read_symlink("/proc/self/ns/mnt");
}

std::string EscapeRegex(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

bool Contains(const std::vector<LONG> &pids, pid_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The tag is the program's name in its command line ("tag 1000").
ChildProcess Sleeper(const std::string &tag, std::vector<std::string> environment = {})
{
    return ChildProcess({tag, "1000"}, std::move(environment), "/bin/sleep");
}

// The path a descriptor names, for hooks that act on one process's folder.
std::string PathOf(int fd)
{
    char buffer[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// ---- parameters ----

struct ParameterCase {
    const char *Name;
    bool Extended;
    std::function<void(IProbe &)> Set;
    LONG Code; // 0: accepted or ignored
};

TEST(ProcessProbeTest, ParameterTable)
{
    const ByteVector pattern = testing::Pattern({"x"});
    const ByteVector empty = MakeByteVector();
    const std::vector<ParameterCase> cases = {
        {"basic: unknown integer id", false, [](IProbe &p) { p.SetIntegerParameter(7, 1); }, 36},
        {"basic: namespace filter", false, [](IProbe &p) { p.SetIntegerParameter(5, 1); }, 36},
        {"basic: parent filter", false, [](IProbe &p) { p.SetIntegerParameter(6, 1); }, 36},
        {"basic: cgroup pattern", false, [&](IProbe &p) { p.SetListParameter(7, pattern); }, 36},
        {"basic: environment pattern", false, [&](IProbe &p) { p.SetListParameter(10, pattern); }, 36},
        {"basic: unknown list id", false, [&](IProbe &p) { p.SetListParameter(3, pattern); }, 36},
        {"basic: empty list", false, [&](IProbe &p) { p.SetListParameter(0, empty); }, 37},
        {"basic: any string ignored", false, [](IProbe &p) { p.SetStringParameter(10, Wide("PATH")); }, 0},
        {"basic: command-line pattern", false, [&](IProbe &p) { p.SetListParameter(0, pattern); }, 0},
        {"extended: unknown integer ignored", true, [](IProbe &p) { p.SetIntegerParameter(7, 1); }, 0},
        {"extended: unknown list ignored", true, [&](IProbe &p) { p.SetListParameter(3, pattern); }, 0},
        {"extended: empty list", true, [&](IProbe &p) { p.SetListParameter(42, empty); }, 37},
        {"extended: other string ignored", true, [](IProbe &p) { p.SetStringParameter(3, Wide("x")); }, 0},
        {"extended: variable ignored", true, [](IProbe &p) { p.SetVariableParameter(1, Variable()); }, 0},
    };
    for (const ParameterCase &c : cases) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, c.Extended);
        try {
            c.Set(*probe);
            EXPECT_EQ(c.Code, 0) << c.Name;
        } catch (const Exception &e) {
            EXPECT_EQ(e.GetCode(), c.Code) << c.Name;
        }
    }
}

TEST(ProcessProbeTest, SignedDecimalTable)
{
    const struct {
        std::string Text;
        std::optional<LONG> Value;
    } rows[] = {
        {"0", 0},
        {"1234", 1234},
        {"-1", -1},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"12a", std::nullopt},
        {"+5", std::nullopt},
        {"self", std::nullopt},
        {std::string("42\0junk", 7), 42},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(ParseSignedDecimal(row.Text.size(), row.Text.data()), row.Value) << row.Text;
    }
}

// ---- over this machine's processes ----

TEST(ProcessProbeTest, IdFiltersLastCallDecides)
{
    ChildProcess a = Sleeper("qv-ids-a");
    ChildProcess b = Sleeper("qv-ids-b");
    ASSERT_GT(a.Pid(), 0);
    ASSERT_GT(b.Pid(), 0);
    const struct {
        const char *Name;
        std::function<void(IProbe &)> Set;
        bool HasA, HasB;
    } rows[] = {
        {"exact after bounds",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, b.Pid() + 1);
             p.SetIntegerParameter(2, 1);
             p.SetIntegerParameter(3, a.Pid());
         },
         true, false},
        {"bound after exact clears it",
         [&](IProbe &p) {
             p.SetIntegerParameter(3, a.Pid());
             p.SetIntegerParameter(1, a.Pid());
         },
         false, a.Pid() < b.Pid()},
        {"open interval",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, std::min(a.Pid(), b.Pid()) - 1);
             p.SetIntegerParameter(2, std::max(a.Pid(), b.Pid()) + 1);
         },
         true, true},
        {"bounds exclude their ends",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, a.Pid());
             p.SetIntegerParameter(2, a.Pid());
         },
         false, false},
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, false);
        row.Set(*probe);
        const std::vector<LONG> pids = Pids(bench.Collect(*probe));
        EXPECT_EQ(Contains(pids, a.Pid()), row.HasA) << row.Name;
        EXPECT_EQ(Contains(pids, b.Pid()), row.HasB) << row.Name;
    }
}

TEST(ProcessProbeTest, ItemOfAChildMatchesItsFiles)
{
    ChildProcess child = Sleeper("qv-item", {"QV_A=1"});
    ASSERT_GT(child.Pid(), 0);
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, true);
    probe->SetIntegerParameter(3, child.Pid());
    const Object *object = bench.Collect(*probe);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetType(), 9); // the extended probe's objects too
    EXPECT_EQ(object->GetStatus(), 1);
    ASSERT_EQ(object->GetCount(), 1u);
    const ProcessItem &item = std::get<ProcessItem>(object->Item(0));
    EXPECT_EQ(Narrow(item.CommandLine.value_or(VciWString())), "qv-item 1000");
    EXPECT_EQ(item.ParentPid, getpid());
    EXPECT_EQ(item.RealUid, getuid());
    EXPECT_EQ(item.UserId, geteuid());
    ASSERT_TRUE(item.StartTime.has_value());
    EXPECT_LE(*item.StartTime, static_cast<LONG64>(time(nullptr)) + 1);
    EXPECT_GE(*item.StartTime, static_cast<LONG64>(time(nullptr)) - 600);
    EXPECT_EQ(Narrow(item.SchedulingClass.value_or(VciWString())), "TS");
    EXPECT_TRUE(item.ExecTime.has_value());
}

TEST(ProcessProbeTest, KernelThreadHasNoCommandLine)
{
    // Process 2 is the kernel's thread starter unless the test runs in a
    // process namespace of its own.
    std::ifstream comm("/proc/2/comm");
    std::string name;
    if (!(comm >> name) || name != "kthreadd") {
        GTEST_SKIP() << "no kernel thread is visible as process 2 here";
    }
    for (const bool withPattern : {false, true}) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, false);
        probe->SetIntegerParameter(3, 2);
        if (withPattern) {
            probe->SetListParameter(0, testing::Pattern({""}));
        }
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        if (withPattern) {
            EXPECT_EQ(object->GetCount(), 0u) << "an empty command line matches no pattern";
        } else {
            ASSERT_EQ(object->GetCount(), 1u);
            const ProcessItem &item = std::get<ProcessItem>(object->Item(0));
            EXPECT_FALSE(item.CommandLine.has_value());
            EXPECT_EQ(item.ParentPid, 0);
        }
    }
}

TEST(ProcessProbeTest, FilterTable)
{
    const std::string cgroup = [] {
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        std::getline(in, line);
        return EscapeRegex(line);
    }();
    const bool hostNamespace = SharesReferenceNamespace();
    ChildProcess plain = Sleeper("qv-filter-plain", {"QV_OTHER=1"});
    ChildProcess marked = Sleeper("qv-filter-marked", {"QV_FIRST=1", "QV_MARK=yes"});
    ASSERT_GT(plain.Pid(), 0);
    ASSERT_GT(marked.Pid(), 0);
    const struct {
        const char *Name;
        std::function<void(IProbe &)> Set;
        bool HasPlain, HasMarked;
    } rows[] = {
        {"command-line pattern", [](IProbe &p) { p.SetListParameter(0, testing::Pattern({"qv-filter-marked"})); },
         false, true},
        {"parent id", [](IProbe &p) { p.SetIntegerParameter(6, getpid()); }, true, true},
        {"another parent id", [](IProbe &p) { p.SetIntegerParameter(6, 1); }, false, false},
        {"environment name", [](IProbe &p) { p.SetStringParameter(10, Wide("QV_MARK")); }, false, true},
        {"environment pattern", [](IProbe &p) { p.SetListParameter(10, testing::Pattern({"^QV_MA"})); }, false, true},
        {"a name is not a prefix", [](IProbe &p) { p.SetStringParameter(10, Wide("QV_MA")); }, false, false},
        {"name after pattern wins",
         [](IProbe &p) {
             p.SetListParameter(10, testing::Pattern({"^QV_MA"}));
             p.SetStringParameter(10, Wide("QV_OTHER"));
         },
         true, false},
        {"pattern after name wins",
         [](IProbe &p) {
             p.SetStringParameter(10, Wide("QV_OTHER"));
             p.SetListParameter(10, testing::Pattern({"^QV_MA"}));
         },
         false, true},
        {"cgroup inclusion", [&](IProbe &p) { p.SetListParameter(8, testing::Pattern({"^" + cgroup})); }, true, true},
        {"cgroup exclusion", [&](IProbe &p) { p.SetListParameter(7, testing::Pattern({"^" + cgroup})); }, false, false},
        {"cgroup inclusion elsewhere", [](IProbe &p) { p.SetListParameter(8, testing::Pattern({"^qv-nowhere$"})); },
         false, false},
        {"same mount namespace", [](IProbe &p) { p.SetIntegerParameter(5, 1); }, hostNamespace, hostNamespace},
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, true);
        probe->SetIntegerParameter(1, std::min(plain.Pid(), marked.Pid()) - 1);
        probe->SetIntegerParameter(2, std::max(plain.Pid(), marked.Pid()) + 1);
        row.Set(*probe);
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr) << row.Name;
        EXPECT_EQ(object->GetStatus(), 1) << row.Name;
        const std::vector<LONG> pids = Pids(object);
        EXPECT_EQ(Contains(pids, plain.Pid()), row.HasPlain) << row.Name;
        EXPECT_EQ(Contains(pids, marked.Pid()), row.HasMarked) << row.Name;
        EXPECT_EQ(bench.Log(), "") << row.Name;
    }
}

TEST(ProcessProbeTest, EnvironmentWithoutTrailingNul)
{
    for (const bool trailingNul : {true, false}) {
        ChildProcess child = ChildProcess::Forked(
            [&] { return testing::RewriteOwnEnvironment(std::string("QV_A=1\0QV_LAST=x", 16), trailingNul); });
        ASSERT_TRUE(child.StepOk()) << "the environment area could not be rewritten";
        for (const char *name : {"QV_A", "QV_LAST"}) {
            ProbeBench bench;
            std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, true);
            probe->SetIntegerParameter(3, child.Pid());
            probe->SetStringParameter(10, Wide(name));
            const bool expected = std::string(name) == "QV_A" || trailingNul;
            EXPECT_EQ(Contains(Pids(bench.Collect(*probe)), child.Pid()), expected) << name << " " << trailingNul;
        }
    }
}

TEST(ProcessProbeTest, ProcessEndingMidWalkIsSkippedSilently)
{
    static ChildProcess *victim = nullptr;
    ChildProcess child = Sleeper("qv-ending");
    ChildProcess other = Sleeper("qv-staying");
    ASSERT_GT(child.Pid(), 0);
    victim = &child;
    ProcessProbeSettings settings;
    // Reading the child's terminal link is where it ends: everything
    // after that reads nothing.
    settings.ReadLinkAt = [](int fd, const char *path, char *buffer, size_t size) -> ssize_t {
        if (victim != nullptr && PathOf(fd) == "/proc/" + std::to_string(victim->Pid())) {
            victim->Stop();
            victim = nullptr;
        }
        return readlinkat(fd, path, buffer, size);
    };
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, false, settings);
    probe->SetIntegerParameter(1, std::min(child.Pid(), other.Pid()) - 1);
    probe->SetIntegerParameter(2, std::max(child.Pid(), other.Pid()) + 1);
    const pid_t ended = child.Pid();
    const Object *object = bench.Collect(*probe);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(victim, nullptr) << "the hook never saw the child";
    EXPECT_EQ(object->GetStatus(), 1);
    EXPECT_FALSE(Contains(Pids(object), ended));
    EXPECT_TRUE(Contains(Pids(object), other.Pid()));
    EXPECT_EQ(bench.Log(), "");
    EXPECT_EQ(trace.Text().find("Couldn't open"), std::string::npos) << trace.Text();
}

TEST(ProcessProbeTest, UnreadableReferenceNamespace)
{
    static pid_t hidden = -1;
    ChildProcess child = Sleeper("qv-ns-hidden");
    ChildProcess shown = Sleeper("qv-ns-shown");
    hidden = child.Pid();
    ProcessProbeSettings settings;
    settings.ReadLinkAt = [](int fd, const char *path, char *buffer, size_t size) -> ssize_t {
        const std::string folder = PathOf(fd);
        if (strcmp(path, "ns/mnt") == 0 && (folder == "/proc/1" || folder == "/proc/" + std::to_string(hidden))) {
            errno = EACCES;
            return -1;
        }
        return readlinkat(fd, path, buffer, size);
    };
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, true, settings);
    probe->SetIntegerParameter(5, 1);
    probe->SetIntegerParameter(1, std::min(child.Pid(), shown.Pid()) - 1);
    probe->SetIntegerParameter(2, std::max(child.Pid(), shown.Pid()) + 1);
    const std::vector<LONG> pids = Pids(bench.Collect(*probe));
    EXPECT_TRUE(Contains(pids, child.Pid()));
    EXPECT_FALSE(Contains(pids, shown.Pid()));
}

TEST(ProcessProbeTest, ItemLimits)
{
    std::vector<ChildProcess> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(Sleeper("qv-limit"));
    }
    const struct {
        LONG64 Limit;
        size_t Items;
    } rows[] = {{0, 1}, {2, 2}, {5, 3}};
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, true);
        probe->SetIntegerParameter(6, getpid());
        probe->SetListParameter(0, testing::Pattern({"qv-limit"}));
        probe->SetIntegerParameter(4, row.Limit);
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetCount(), row.Items) << row.Limit;
        EXPECT_EQ(object->GetStatus(), 1);
    }
}

// ---- over fake process folders ----

class FakeProcessRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Settings.ProcessRoot = m_Temp.Path().string() + "/proc";
        m_Settings.ReleaseFile = (m_Temp.Path() / "none").string();
        fs::create_directories(m_Settings.ProcessRoot);
        std::ofstream(m_Settings.ProcessRoot + "/stat") << "cpu 1 2 3\nbtime 1700000000\n";
    }
    const Object *Collect(std::function<void(IProbe &)> set = nullptr)
    {
        std::unique_ptr<IProbe> probe = CreateProcessProbe(m_Bench.Core.m_Log, true, m_Settings);
        if (set) {
            set(*probe);
        }
        return m_Bench.Collect(*probe);
    }

    qv::testing::TempRoot m_Temp;
    ProcessProbeSettings m_Settings;
    ProbeBench m_Bench;
};

TEST_F(FakeProcessRootTest, NegativeLimitKeepsAThousand)
{
    for (long pid = 1; pid <= 1005; ++pid) {
        testing::WriteFakeProcess(m_Settings.ProcessRoot, pid);
    }
    const Object *object = Collect([](IProbe &p) { p.SetIntegerParameter(4, -1); });
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetCount(), 1000u);
    EXPECT_EQ(object->GetStatus(), 1);
}

TEST_F(FakeProcessRootTest, EntryLimitCountsEveryEntry)
{
    for (long pid : {10, 11}) {
        testing::WriteFakeProcess(m_Settings.ProcessRoot, pid);
    }
    fs::create_directories(m_Settings.ProcessRoot + "/sys");
    // Entries: stat, sys, 10, 11.
    for (const ULONG limit : {3u, 4u}) {
        m_Settings.EntryLimit = limit;
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, false, m_Settings);
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        if (limit == 4) {
            EXPECT_EQ(object->GetStatus(), 1);
            EXPECT_EQ(object->GetCount(), 2u);
            EXPECT_EQ(bench.Log(), "");
        } else {
            EXPECT_EQ(object->GetStatus(), 0);
            EXPECT_LT(object->GetCount(), 2u);
            EXPECT_NE(bench.Log().find("ErrorValue=42"), std::string::npos) << bench.Log();
            EXPECT_NE(bench.Log().find("VCIFunc=58"), std::string::npos) << bench.Log();
        }
    }
}

TEST_F(FakeProcessRootTest, StartTimesAndGoneEntries)
{
    testing::WriteFakeProcess(m_Settings.ProcessRoot, 20, 500);
    testing::WriteFakeProcess(m_Settings.ProcessRoot, 21, ULLONG_MAX - 5);
    m_Settings.Sysconf = [](int) { return 1L; }; // one tick a second: the sum overflows
    // An id listed but gone before it is opened.
    fs::create_symlink("missing", m_Settings.ProcessRoot + "/22");
    qv::testing::TraceCapture trace(TRACE_LEVEL_WARNING);
    const Object *object = Collect();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->GetCount(), 2u);
    std::map<LONG, const ProcessItem *> byPid; // in directory order, which is the file system's
    for (size_t i = 0; i < object->GetCount(); ++i) {
        const ProcessItem &item = std::get<ProcessItem>(object->Item(i));
        byPid[item.Pid.value_or(-1)] = &item;
    }
    ASSERT_EQ(byPid.count(20) + byPid.count(21), 2u);
    EXPECT_EQ(byPid[20]->StartTime, 1700000000 + 500);
    EXPECT_FALSE(byPid[21]->StartTime.has_value()) << "the addition overflows";
    EXPECT_EQ(trace.Text().find("Couldn't open"), std::string::npos);
}

TEST_F(FakeProcessRootTest, ReplacedProcessIsCaught)
{
    static std::string statPath;
    statPath = m_Settings.ProcessRoot + "/30/stat";
    testing::WriteFakeProcess(m_Settings.ProcessRoot, 30, 100);
    testing::WriteFakeProcess(m_Settings.ProcessRoot, 31, 100);
    // While the process is read, another one takes its id.
    m_Settings.ReadLinkAt = [](int fd, const char *path, char *buffer, size_t size) -> ssize_t {
        if (PathOf(fd) == fs::path(statPath).parent_path().string()) {
            std::ofstream(statPath) << testing::StatLine(30, "other", 1, 900);
        }
        return readlinkat(fd, path, buffer, size);
    };
    const Object *object = Collect();
    EXPECT_EQ(Pids(object), (std::vector<LONG>{31}));
    EXPECT_EQ(object->GetStatus(), 1);
}

TEST_F(FakeProcessRootTest, MissingRootStoresNothing)
{
    m_Settings.ProcessRoot = (m_Temp.Path() / "absent").string();
    const Object *object = Collect();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(m_Bench.Log(), "");
}

// ---- a process in another mount namespace (root) ----

TEST(ProcessProbeKernelTest, OtherMountNamespaceIsLeftOut)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    ChildProcess apart = ChildProcess::Forked([] { return unshare(CLONE_NEWNS) == 0; });
    ASSERT_TRUE(apart.StepOk()) << "unshare(CLONE_NEWNS) failed";
    ChildProcess along = Sleeper("qv-ns-along");
    for (const bool same : {false, true}) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateProcessProbe(bench.Core.m_Log, true);
        probe->SetIntegerParameter(6, getpid());
        probe->SetIntegerParameter(5, same ? 1 : 0);
        const std::vector<LONG> pids = Pids(bench.Collect(*probe));
        EXPECT_EQ(Contains(pids, apart.Pid()), !same);
        // The test itself may run in a namespace of its own.
        EXPECT_EQ(Contains(pids, along.Pid()), !same || SharesReferenceNamespace());
    }
}

// ---- environment variable probe ----

std::vector<std::string> Variables(const Object *object)
{
    std::vector<std::string> out;
    for (size_t i = 0; object != nullptr && i < object->GetCount(); ++i) {
        const auto &item = std::get<EnvironmentVariableItem>(object->Item(i));
        out.push_back(std::to_string(item.Pid.value_or(-9)) + ":" + Narrow(item.Name.value_or(VciWString())) + "=" +
                      Narrow(item.Value.value_or(VciWString())));
    }
    return out;
}

Variable Integers(const std::vector<std::optional<LONG64>> &cells)
{
    Variable variable;
    variable.SetType(VARIABLE_TYPE_INTEGER);
    for (const std::optional<LONG64> &cell : cells) {
        if (cell) {
            variable.AppendInteger(IntegerValue{1, static_cast<ULONG64>(*cell)});
        } else {
            variable.AppendNotSet();
        }
    }
    return variable;
}

TEST(EnvironmentProbeTest, EntriesOfRealProcesses)
{
    ChildProcess a = Sleeper("qv-env-a", {"QV_X=1", "QV_X=2", "=nameless", "QV_NOEQ", "QV_EMPTY=", "OTHER=3"});
    ChildProcess b = Sleeper("qv-env-b", {"QV_X=b1", "QV_Y=b2", "QV_Z=b3"});
    const std::string pa = std::to_string(a.Pid());
    const std::string pb = std::to_string(b.Pid());
    const struct {
        const char *Name;
        std::function<void(IProbe &)> Set;
        std::vector<std::string> Expected;
    } rows[] = {
        {"name twice",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, a.Pid());
             p.SetStringParameter(0, Wide("QV_X"));
         },
         {pa + ":QV_X=1", pa + ":QV_X=2"}},
        {"every well-formed entry",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, a.Pid());
             p.SetListParameter(0, testing::Pattern({""}));
         },
         {pa + ":QV_X=1", pa + ":QV_X=2", pa + ":QV_EMPTY=", pa + ":OTHER=3"}},
        {"pattern after name",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, a.Pid());
             p.SetStringParameter(0, Wide("OTHER"));
             p.SetListParameter(0, testing::Pattern({"^QV_E"}));
         },
         {pa + ":QV_EMPTY="}},
        {"name after pattern",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, a.Pid());
             p.SetListParameter(0, testing::Pattern({"^QV_E"}));
             p.SetStringParameter(0, Wide("OTHER"));
         },
         {pa + ":OTHER=3"}},
        {"limit 1 takes a process whole",
         [&](IProbe &p) {
             p.SetVariableParameter(1, Integers({b.Pid(), a.Pid()}));
             p.SetIntegerParameter(2, 1);
             p.SetListParameter(0, testing::Pattern({"^QV_"}));
         },
         {pb + ":QV_X=b1", pb + ":QV_Y=b2", pb + ":QV_Z=b3"}},
        {"a repeated id is read again",
         [&](IProbe &p) {
             p.SetVariableParameter(1, Integers({a.Pid(), std::nullopt, -4, a.Pid()}));
             p.SetStringParameter(0, Wide("OTHER"));
         },
         {pa + ":OTHER=3", pa + ":OTHER=3"}},
        {"no integers at all",
         [&](IProbe &p) {
             p.SetVariableParameter(1, Integers({std::nullopt, std::nullopt}));
             p.SetStringParameter(0, Wide("OTHER"));
         },
         {}},
        {"string variable ignored",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, a.Pid());
             p.SetVariableParameter(1, testing::Strings({"1"}));
             p.SetStringParameter(0, Wide("OTHER"));
         },
         {pa + ":OTHER=3"}},
    };
    for (const auto &row : rows) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateEnvironmentVariableProbe(bench.Core.m_Log);
        row.Set(*probe);
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr) << row.Name;
        EXPECT_EQ(object->GetType(), 23);
        EXPECT_EQ(object->GetStatus(), 1) << row.Name;
        EXPECT_EQ(Variables(object), row.Expected) << row.Name;
        EXPECT_EQ(bench.Log(), "") << row.Name;
    }
}

TEST(EnvironmentProbeTest, LastEntryNeedsItsNul)
{
    for (const bool trailingNul : {true, false}) {
        ChildProcess child = ChildProcess::Forked(
            [&] { return testing::RewriteOwnEnvironment(std::string("QV_A=1\0QV_LAST=x", 16), trailingNul); });
        ASSERT_TRUE(child.StepOk());
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateEnvironmentVariableProbe(bench.Core.m_Log);
        probe->SetIntegerParameter(1, child.Pid());
        probe->SetListParameter(0, testing::Pattern({"^QV_"}));
        const std::string p = std::to_string(child.Pid());
        std::vector<std::string> expected = {p + ":QV_A=1"};
        if (trailingNul) {
            expected.push_back(p + ":QV_LAST=x");
        }
        EXPECT_EQ(Variables(bench.Collect(*probe)), expected);
    }
}

TEST(EnvironmentProbeTest, OwnProcessUntilAListIsSet)
{
    static pid_t first = -1, later = -1;
    static int calls = 0;
    ChildProcess a = Sleeper("qv-own-a", {"QV_OWN=a"});
    ChildProcess b = Sleeper("qv-own-b", {"QV_OWN=b"});
    first = a.Pid();
    later = b.Pid();
    EnvironmentProbeSettings settings;
    settings.OwnProcess = [] { return ++calls == 1 ? first : later; };
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateEnvironmentVariableProbe(bench.Core.m_Log, settings);
    probe->SetStringParameter(0, Wide("QV_OWN"));
    const std::string pa = std::to_string(a.Pid());
    EXPECT_EQ(Variables(bench.Collect(*probe)), std::vector<std::string>{pa + ":QV_OWN=a"});
    EXPECT_EQ(Variables(bench.Collect(*probe, 2)), std::vector<std::string>{pa + ":QV_OWN=a"});
    EXPECT_EQ(calls, 1);
    probe->SetIntegerParameter(1, b.Pid());
    EXPECT_EQ(Variables(bench.Collect(*probe, 3)), std::vector<std::string>{std::to_string(b.Pid()) + ":QV_OWN=b"});

    // The real default: this process's own first variable.
    std::ifstream self("/proc/self/environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    const std::vector<EnvironmentEntry> entries = SplitEnvironmentEntries(text);
    if (!entries.empty()) {
        ProbeBench own;
        std::unique_ptr<IProbe> plain = CreateEnvironmentVariableProbe(own.Core.m_Log);
        plain->SetStringParameter(0, Wide(std::string(entries[0].Name)));
        const std::vector<std::string> found = Variables(own.Collect(*plain));
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0],
                  std::to_string(getpid()) + ":" + std::string(entries[0].Name) + "=" + std::string(entries[0].Value));
    }
}

TEST(EnvironmentProbeTest, FailureRecords)
{
    {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateEnvironmentVariableProbe(bench.Core.m_Log);
        probe->SetListParameter(0, MakeByteVector()); // ignored
        EXPECT_EQ(bench.Collect(*probe), nullptr);
        EXPECT_NE(bench.Log().find("ErrorValue=37"), std::string::npos) << bench.Log();
        EXPECT_NE(bench.Log().find("VCIFunc=58"), std::string::npos) << bench.Log();
    }
    {
        ChildProcess child = Sleeper("qv-env-cap", {"QV_CAP=1"});
        std::vector<std::optional<LONG64>> cells(1000, LONG64{-5});
        cells.push_back(child.Pid()); // cell 1000: beyond the list's limit
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateEnvironmentVariableProbe(bench.Core.m_Log);
        probe->SetInstruction(&bench.Record);
        probe->SetVariableParameter(1, Integers(cells));
        probe->SetStringParameter(0, Wide("QV_CAP"));
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetCount(), 0u);
        EXPECT_NE(bench.Log().find("ErrorValue=7"), std::string::npos) << bench.Log();
        EXPECT_NE(bench.Log().find("VCIFunc=88"), std::string::npos) << bench.Log();
    }
    {
        qv::testing::TempRoot temp;
        EnvironmentProbeSettings settings;
        settings.ProcessRoot = (temp.Path() / "absent").string();
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateEnvironmentVariableProbe(bench.Core.m_Log, settings);
        probe->SetStringParameter(0, Wide("PATH"));
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetStatus(), 0);
        EXPECT_EQ(object->GetCount(), 0u);
        EXPECT_NE(bench.Log().find("ErrorType=1"), std::string::npos) << bench.Log();
    }
}

// ---- the factory ----

TEST(HostProbeFactoryTest, BuildsTheHostProbes)
{
    CommandProbeEnvironment environment;
    CollectorFactory factory(environment);
    ProbeBench bench;
    for (const USHORT type : {7, 8, 9, 11, 21, 23}) {
        EXPECT_NE(factory.CreateProbe(type, bench.Core.m_Log), nullptr) << type;
    }
    // The basic process probe refuses the extended filters.
    EXPECT_THROW(factory.CreateProbe(9, bench.Core.m_Log)->SetIntegerParameter(5, 1), Exception);
    EXPECT_NO_THROW(factory.CreateProbe(21, bench.Core.m_Log)->SetIntegerParameter(5, 1));
}

} // namespace
} // namespace VCI
