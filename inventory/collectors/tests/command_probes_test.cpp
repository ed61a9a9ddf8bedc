#include "inventory/collectors/command_probes.h"

#include "inventory/collectors/collector_factory.h"
#include "inventory/interpreter/tests/interpreter_test_support.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "inventory/collectors/line_capture.h"
#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/interpreter/tests/search_test_support.h"
#include "response/tasks/task.h"
#include "response/tasks/tests/task_test_support.h"
#include "runtime/base/product_roots.h"
#include "runtime/testing/test_paths.h"
#include "runtime/testing/trace_capture.h"

namespace VCI {
namespace {

using testing::Narrow;
using testing::ProbeBench;
using testing::SafeFolder;
using testing::Strings;
using testing::Wide;

std::vector<std::string> Texts(const OptStrings &list)
{
    std::vector<std::string> texts;
    if (list) {
        for (const VciWString &text : *list) {
            texts.push_back(Narrow(text));
        }
    }
    return texts;
}

std::string ErrorValue(NTSTATUS status) { return "ErrorValue=" + std::to_string(static_cast<ULONG>(status)); }

class CommandProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing::HasSeccomp()) {
            GTEST_SKIP() << "the kernel has no seccomp";
        }
    }
};

// Mount namespaces of the test's own children: root.
class CommandProbeKernelTest : public CommandProbeTest {};

// A parameter case a probe refuses with its exception, before any sandbox
// rule is asked for.
struct RefusalCase {
    std::string Name;
    std::function<void(IProbe &)> Set;
    LONG Code;
};

template <typename Factory, typename Cases>
void ExpectRefusals(Factory create, const Cases &cases)
{
    for (const RefusalCase &c : cases) {
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = create(bench.Core.m_Log, bench.Environment);
        c.Set(*probe);
        try {
            bench.Collect(*probe);
            ADD_FAILURE() << c.Name;
        } catch (const Exception &e) {
            EXPECT_EQ(e.GetCode(), c.Code) << c.Name;
        }
        EXPECT_EQ(bench.Rules.Calls, 0) << c.Name;
    }
}

// ---- generic command ----

struct GenericCase {
    const char *Name;
    std::string Program;
    std::vector<std::string> Arguments;
    std::vector<std::pair<USHORT, LONG64>> Integers;
    ExecutorLimits Limits{10000, 30};
    UCHAR Status; // the object's status byte
    bool Item;    // one CommandResultItem
    std::vector<std::string> Output;
    LONG64 ExitCode;
    std::string LogHas; // empty: no error record
};

TEST_F(CommandProbeTest, GenericCommandRunsAndRefusals)
{
    SafeFolder folder;
    std::string setuid;
    std::string shellLink;
    if (folder.Ok()) {
        setuid = folder.Copy("/usr/bin/echo", "echo-setuid", 04755);
        shellLink = folder / "sh";
        ASSERT_EQ(symlink("/bin/sh", shellLink.c_str()), 0);
    }
    const std::string line4096 = std::string(4095, ' ') + "x";
    const std::vector<GenericCase> cases = {
        {"echo", "echo", {"a", "b"}, {}, {}, 1, true, {"a b"}, 0, ""},
        {"exit code", "/usr/bin/ls", {"/nonexistent-qvcoll"}, {}, {}, 1, true, {}, 2, ""},
        {"env",
         "/usr/bin/env",
         {},
         {},
         {},
         0,
         false,
         {},
         0,
         "Error(ValidationFailure)=Command is an execution facilitator: /usr/bin/env"},
        {"missing",
         "qvcoll-no-such",
         {},
         {},
         {},
         0,
         false,
         {},
         0,
         "Failed to resolve canonical path for: /usr/bin/qvcoll-no-such (error: No such file or directory)"},
        {"4096-byte line", "/usr/bin/printf", {"%4096s\\n", "x"}, {}, {}, 1, true, {line4096}, 0, ""},
        {"4097-byte line",
         "/usr/bin/printf",
         {"%4097s\\n", "x"},
         {},
         {},
         0,
         false,
         {},
         0,
         ErrorValue(STATUS_VCI_LINE_TOO_LONG)},
        {"silent", "/usr/bin/sleep", {"30"}, {}, {200, 30}, 0, false, {}, 0, ErrorValue(STATUS_TIMEOUT)},
        {"last line without a line feed", "/usr/bin/printf", {"a\\nb"}, {}, {}, 1, true, {"a"}, 0, ""},
        {"empty argument kept", "/usr/bin/printf", {"[%s][%s]\\n", "", "b"}, {}, {}, 1, true, {"[][b]"}, 0, ""},
    };
    std::vector<GenericCase> all = cases;
    if (folder.Ok()) {
        all.push_back({"link to a shell",
                       shellLink,
                       {},
                       {},
                       {},
                       0,
                       false,
                       {},
                       0,
                       "Command is a shell: " + std::filesystem::canonical("/bin/sh").string()});
        all.push_back({"setuid refused",
                       setuid,
                       {"hi"},
                       {},
                       {},
                       0,
                       false,
                       {},
                       0,
                       "Command has setuid/setgid bits set: " + setuid});
        all.push_back({"setuid allowed", setuid, {"hi"}, {{8, 0}}, {}, 1, true, {"hi"}, 0, ""});
    }
    for (const GenericCase &c : all) {
        ProbeBench bench;
        bench.Environment.Limits = c.Limits;
        std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
        probe->SetStringParameter(0, Wide(c.Program));
        probe->SetVariableParameter(1, Strings(c.Arguments));
        // Isolation off: the probes' tests run where namespaces may not.
        for (USHORT id : {4, 5, 6, 7}) {
            probe->SetIntegerParameter(id, 0);
        }
        for (const auto &[id, value] : c.Integers) {
            probe->SetIntegerParameter(id, value);
        }
        const Object *object = bench.Collect(*probe);
        ASSERT_NE(object, nullptr) << c.Name;
        EXPECT_EQ(object->GetStatus(), c.Status) << c.Name << "\n" << bench.Log();
        ASSERT_EQ(object->GetCount(), c.Item ? 1u : 0u) << c.Name << "\n" << bench.Log();
        if (c.Item) {
            const CommandItem &item = std::get<CommandItem>(object->Item(0));
            EXPECT_EQ(Narrow(*item.BinaryName), c.Program) << c.Name;
            EXPECT_EQ(item.BinaryHash->size(), 64u) << c.Name;
            EXPECT_EQ(Texts(item.CapturedOutput), c.Output) << c.Name;
            EXPECT_EQ(*item.ExitCode, c.ExitCode) << c.Name;
        }
        if (c.LogHas.empty()) {
            EXPECT_EQ(bench.Log(), "") << c.Name;
        } else {
            EXPECT_NE(bench.Log().find(c.LogHas), std::string::npos) << c.Name << "\n" << bench.Log();
            // Records name the use case, never the program path.
            EXPECT_NE(bench.Log().find("PathDetails=VCI-"), std::string::npos) << c.Name;
        }
    }
}

// The program is replaced after its check: the task finds another digest
// and runs nothing.
TEST_F(CommandProbeTest, ProgramSwappedAfterItsCheckDoesNotRun)
{
    SafeFolder folder;
    if (!folder.Ok()) {
        GTEST_SKIP() << "needs root to make a root-owned folder under /opt";
    }
    const std::string tool = folder.Copy("/usr/bin/echo", "tool", 0755);
    const std::string other = folder.Copy("/usr/bin/printf", "other", 0755);
    for (bool swap : {false, true}) {
        ProbeBench bench;
        if (swap) {
            bench.Rules.OnRules = [&] { ASSERT_EQ(rename(other.c_str(), tool.c_str()), 0); };
        }
        std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
        probe->SetStringParameter(0, Wide(tool));
        probe->SetVariableParameter(1, Strings({"checked"}));
        for (USHORT id : {4, 5, 6, 7}) {
            probe->SetIntegerParameter(id, 0);
        }
        const Object *object = bench.Collect(*probe);
        EXPECT_EQ(object->GetCount(), swap ? 0u : 1u) << bench.Log();
        EXPECT_EQ(object->GetStatus(), swap ? 0 : 1) << bench.Log();
    }
}

TEST_F(CommandProbeTest, GenericCommandFilterErrorsAndParameters)
{
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("/usr/bin/ls"));
    probe->SetVariableParameter(1, Strings({"/usr/bin/true", "/nonexistent-qvcoll"}));
    probe->SetListParameter(2, testing::Pattern({"zzz-nothing"}));
    for (USHORT id : {4, 5, 6, 7}) {
        probe->SetIntegerParameter(id, 0);
    }
    const Object *object = bench.Collect(*probe);
    ASSERT_EQ(object->GetCount(), 1u) << bench.Log();
    const CommandItem &item = std::get<CommandItem>(object->Item(0));
    EXPECT_TRUE(item.CapturedOutput.has_value());
    EXPECT_TRUE(item.CapturedOutput->empty());
    ASSERT_EQ(item.CapturedError->size(), 1u);
    EXPECT_EQ(object->GetStatus(), 1);

    struct Refusal {
        const char *Name;
        std::function<void(IProbe &)> Set;
        LONG Code;
    };
    const Refusal refusals[] = {
        {"no program", [](IProbe &) {}, 39},
        {"empty program", [](IProbe &p) { p.SetStringParameter(0, VciWString()); }, 39},
        {"option 1",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("echo"));
             p.SetIntegerParameter(8, 1);
         },
         37},
        {"33 arguments",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("echo"));
             p.SetVariableParameter(1, Strings(std::vector<std::string>(33, "a")));
         },
         37},
        {"2049-byte argument",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("echo"));
             p.SetVariableParameter(1, Strings({std::string(2049, 'a')}));
         },
         37},
        {"17 environment entries",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("echo"));
             p.SetVariableParameter(10, Strings(std::vector<std::string>(17, "A=1")));
         },
         37},
    };
    for (const Refusal &r : refusals) {
        ProbeBench local;
        std::unique_ptr<IProbe> p = CreateGenericCommandProbe(local.Core.m_Log, local.Environment);
        r.Set(*p);
        try {
            local.Collect(*p);
            ADD_FAILURE() << r.Name << ": no exception";
        } catch (const Exception &e) {
            EXPECT_EQ(e.GetCode(), r.Code) << r.Name;
        }
        EXPECT_EQ(local.Core.m_Context.FindObject(1), nullptr) << r.Name;
        EXPECT_EQ(local.Rules.Calls, 0) << r.Name;
    }
}

TEST_F(CommandProbeTest, OutputBeyondTheLimitsIsDroppedAndReported)
{
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("seq"));
    probe->SetVariableParameter(1, Strings({"10005"}));
    for (USHORT id : {4, 5, 6, 7}) {
        probe->SetIntegerParameter(id, 0);
    }
    const Object *object = bench.Collect(*probe);
    ASSERT_EQ(object->GetCount(), 1u) << bench.Log();
    const CommandItem &item = std::get<CommandItem>(object->Item(0));
    ASSERT_EQ(item.CapturedOutput->size(), 10000u);
    EXPECT_EQ(Narrow(item.CapturedOutput->back()), "10000");
    EXPECT_EQ(object->GetStatus(), 0);
    EXPECT_NE(bench.Log().find(ErrorValue(STATUS_VCI_OUTPUT_DROPPED)), std::string::npos) << bench.Log();

    // Error lines past the first 1000 kept, and lines not in UTF-8, are
    // dropped without a word.
    const ProbeParameterMap parameters = MakeProbeParameterMap();
    GenericCommandCollector collector(parameters, VciWString());
    for (int i = 0; i < 1100; ++i) {
        collector.OnErrorLine(1, "e");
    }
    collector.OnOutputLine(2, "\xc3\x28");
    EXPECT_EQ(collector.OnCommandExit(0), STATUS_SUCCESS);
    EXPECT_EQ(collector.m_Items[0].CapturedError->size(), 1000u);
    EXPECT_TRUE(collector.m_Items[0].CapturedOutput->empty());
    EXPECT_FALSE(collector.m_Items[0].BinaryName.has_value());

    // The module probe keeps 1500 matching lines.
    ProbeParameterMap modules = MakeProbeParameterMap();
    modules.insert_or_assign(USHORT{1}, LONG64{2});
    modules.insert_or_assign(USHORT{3}, testing::Pattern({""}));
    ModuleCollector lines(modules);
    for (int i = 0; i < 1600; ++i) {
        lines.OnOutputLine(5, "alias");
    }
    EXPECT_EQ(lines.m_Items.size(), 1500u);
    EXPECT_EQ(lines.OnCommandExit(0), STATUS_VCI_OUTPUT_DROPPED);
}

// The environment is exactly the entries given, empty and unset ones left
// out.
TEST_F(CommandProbeTest, GenericCommandEnvironmentEntries)
{
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("printenv"));
    Variable environment = Strings({"A=1", "", "B=two"});
    environment.AppendNotSet();
    probe->SetVariableParameter(10, environment);
    for (USHORT id : {4, 5, 6, 7}) {
        probe->SetIntegerParameter(id, 0);
    }
    const Object *object = bench.Collect(*probe);
    ASSERT_EQ(object->GetCount(), 1u) << bench.Log();
    EXPECT_EQ(Texts(std::get<CommandItem>(object->Item(0)).CapturedOutput), (std::vector<std::string>{"A=1", "B=two"}));
}

// A filter keeps its matches among the first 10000 lines examined; the
// line after them is lost and the run reports it.
TEST(GenericCommandCollectorTest, FilteredLinesWithinTheLimit)
{
    ProbeParameterMap parameters = MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{2}, testing::Pattern({"^match"}));
    GenericCommandCollector collector(parameters, VciWString());
    for (int i = 1; i <= 10001; ++i) {
        const std::string line = (i == 5 || i == 10000 || i == 10001 ? "match " : "other ") + std::to_string(i);
        collector.OnOutputLine(line.size(), line.data());
    }
    EXPECT_EQ(collector.OnCommandExit(3), STATUS_VCI_OUTPUT_DROPPED);
    ASSERT_EQ(collector.m_Items.size(), 1u);
    EXPECT_EQ(Texts(collector.m_Items[0].CapturedOutput), (std::vector<std::string>{"match 5", "match 10000"}));
    EXPECT_EQ(*collector.m_Items[0].ExitCode, 3);
    EXPECT_TRUE(collector.m_Items[0].CapturedError.has_value());
}

// A bare name is tried in /usr/bin, /bin, /usr/sbin and /sbin in turn; a
// name found nowhere, or one holding a "/", is joined to /usr/bin.
TEST(CommandPathTest, BareNamesAreSearchedInOrder)
{
    const auto resolve = [](const std::string &program) {
        ProbeParameterMap parameters = MakeProbeParameterMap();
        parameters.insert_or_assign(USHORT{0}, Wide(program));
        const VciString path = ResolveCommandPath(parameters);
        return std::string(path.data(), path.size());
    };
    EXPECT_EQ(resolve("/opt/x/tool"), "/opt/x/tool");
    EXPECT_EQ(resolve("echo"), "/usr/bin/echo");
    EXPECT_EQ(resolve("qvcoll-no-such"), "/usr/bin/qvcoll-no-such");
    EXPECT_EQ(resolve("qvcoll/no-such"), "/usr/bin/qvcoll/no-such");
    if (access("/usr/bin/modprobe", F_OK) != 0 && access("/bin/modprobe", F_OK) != 0 &&
        access("/usr/sbin/modprobe", F_OK) == 0) {
        EXPECT_EQ(resolve("modprobe"), "/usr/sbin/modprobe");
    }
}

TEST_F(CommandProbeTest, UnknownUseCaseRunsNothing)
{
    ProbeBench bench;
    bench.Rules.Known = "nothing-else";
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("echo"));
    const Object *object = bench.Collect(*probe);
    EXPECT_EQ(object->GetCount(), 0u);
    EXPECT_EQ(object->GetStatus(), 0);
    const std::string log = bench.Log();
    EXPECT_NE(log.find(ErrorValue(STATUS_NOT_FOUND)), std::string::npos) << log;
    EXPECT_NE(log.find("Error(Errno)=0,Error(Errors)=,Error(ExitCode)=0,"), std::string::npos) << log;
    EXPECT_NE(log.find("VCIFunc=58"), std::string::npos) << log;
}

TEST(CommandUseCaseTest, NameAndDigest)
{
    qv::testing::FakeHashServices hash;
    qv::testing::InstalledService<IHashServices> installed{QvInstallHashServices, &hash};
    const auto useCase = [](const std::string &program, const std::vector<std::string> &arguments) {
        ProbeParameterMap parameters = MakeProbeParameterMap();
        parameters.insert_or_assign(USHORT{0}, Wide(program));
        parameters.insert_or_assign(USHORT{1}, Strings(arguments));
        const VciString name = BuildCommandUseCase(parameters);
        return std::string(name.data(), name.size());
    };
    // SHA-1 of "lsblk--J--o", the key, whose first 18 bytes lead the name.
    EXPECT_EQ(useCase("/usr/bin/lsblk", {"-J", "-o"}), "VCI-lsblk--J--o-"
                                                       "bebb21a83f9a83008ad4e10e61685f48c876b7d8");
    EXPECT_NE(useCase("/usr/bin/lsblk", {"-o", "-J"}), useCase("/usr/bin/lsblk", {"-J", "-o"}));
    // Keys alike in their first 18 bytes: the digest still tells them apart.
    const std::string first = useCase("/usr/bin/lsblk", {"--output=NAME,SIZE"});
    const std::string second = useCase("/usr/bin/lsblk", {"--output=NAME,TYPE"});
    EXPECT_EQ(first.substr(0, 4 + 18 + 1), "VCI-lsblk---output=NAM-");
    EXPECT_EQ(second.substr(0, 4 + 18 + 1), first.substr(0, 4 + 18 + 1));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 63u);
    const std::string longName = useCase("/opt/x/abcdefghijklmnopqrstuvwxyz", {});
    EXPECT_EQ(longName.substr(0, 4 + 18 + 1), "VCI-abcdefghijklmnopqr-");
    EXPECT_EQ(longName.size(), 4 + 18 + 1 + 40u);
    EXPECT_NE(longName, useCase("/opt/x/abcdefghijklmnopqrstuvwxyZ", {}));
}

// The options a ruleset leaves alone: every namespace, a random user, no
// capabilities.
TEST_F(CommandProbeKernelTest, GenericCommandUnderDefaultIsolation)
{
    if (geteuid() != 0 || !IsUserNamespaceSupported()) {
        GTEST_SKIP() << "needs root and user namespaces";
    }
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("cat"));
    probe->SetVariableParameter(1, Strings({"/proc/self/status"}));
    const Object *object = bench.Collect(*probe);
    ASSERT_EQ(object->GetCount(), 1u) << bench.Log();
    EXPECT_EQ(object->GetStatus(), 1) << bench.Log();
    const CommandItem &item = std::get<CommandItem>(object->Item(0));
    bool noCapabilities = false;
    bool ownPid = false;
    for (const VciWString &line : *item.CapturedOutput) {
        const std::string text = Narrow(line);
        noCapabilities = noCapabilities || text == "CapEff:\t0000000000000000";
        // One of the first processes of its own PID namespace (after the
        // task's init).
        ownPid = ownPid || text == "Pid:\t1" || text == "Pid:\t2";
    }
    EXPECT_TRUE(noCapabilities);
    EXPECT_TRUE(ownPid) << [&] {
        std::string all;
        for (const VciWString &line : *item.CapturedOutput) {
            all += Narrow(line) + "\n";
        }
        return all;
    }();
}

// Every option switched off by the ruleset: no namespace, yet still no
// capabilities and an unprivileged user.
TEST_F(CommandProbeKernelTest, GenericCommandKeepsItsFloorWithEveryOptionOff)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "credentials need root";
    }
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("cat"));
    probe->SetVariableParameter(1, Strings({"/proc/self/status"}));
    for (USHORT id = 3; id <= 9; ++id) {
        probe->SetIntegerParameter(id, 0);
    }
    const Object *object = bench.Collect(*probe);
    ASSERT_EQ(object->GetCount(), 1u) << bench.Log();
    const CommandItem &item = std::get<CommandItem>(object->Item(0));
    std::string capabilities;
    std::string uid;
    for (const VciWString &line : *item.CapturedOutput) {
        const std::string text = Narrow(line);
        capabilities = text.rfind("CapEff:", 0) == 0 ? text : capabilities;
        uid = text.rfind("Uid:", 0) == 0 ? text : uid;
    }
    EXPECT_EQ(capabilities, "CapEff:\t0000000000000000");
    ASSERT_GT(uid.size(), 5u);
    EXPECT_GE(std::stoul(uid.substr(5)), 0x7FFD0000ul) << uid;
}

// ---- systemctl ----

struct BlockCase {
    const char *Name;
    std::vector<std::string> Lines;
    int ExitCode;
    NTSTATUS Status;
    // Unit (or "-") then values (or "-" alone for none), per item.
    std::vector<std::vector<std::string>> Items;
};

std::vector<std::string> Describe(const SystemdPropertyItem &item)
{
    std::vector<std::string> out{item.Unit ? Narrow(*item.Unit) : "-"};
    if (!item.Value) {
        out.push_back("-");
    } else {
        for (const VciWString &value : *item.Value) {
            out.push_back("'" + Narrow(value) + "'");
        }
    }
    return out;
}

TEST(SystemctlBlocksTest, BlocksBecomeItems)
{
    const BlockCase cases[] = {
        {"id and two values",
         {"Id=a.service", "Wants=b.service,c.service"},
         0,
         0,
         {{"a.service", "'b.service'", "'c.service'"}}},
        {"empty middle, no last", {"Id=a", "Wants=x,,y,"}, 0, 0, {{"a", "'x'", "''", "'y'"}}},
        {"empty value", {"Id=a", "Wants="}, 0, 0, {{"a"}}},
        {"no property line", {"Id=a"}, 0, 0, {{"a", "-"}}},
        {"nothing", {"Other=1", "no equals sign"}, 0, 0, {}},
        {"two blocks", {"Id=a", "Wants=x", "", "Id=b", "Wants=y", ""}, 0, 0, {{"a", "'x'"}, {"b", "'y'"}}},
        {"a property named like another key", {"Id=a", "WantsMore=z", "Wants=y"}, 0, 0, {{"a", "'y'"}}},
        {"non-zero exit keeps the block", {"Id=a"}, 1, STATUS_UNSUCCESSFUL, {{"a", "-"}}},
        {"unconvertible id clears it", {"Id=\xff", "Wants=y"}, 0, 0, {{"-", "'y'"}}},
        {"blanks do not split", {"Id=a", "Wants=x y  z"}, 0, 0, {{"a", "'x y  z'"}}},
        {"a repeated line replaces", {"Id=a", "Wants=x", "Id=b", "Wants=y"}, 0, 0, {{"b", "'y'"}}},
    };
    for (const BlockCase &c : cases) {
        ProbeParameterMap parameters = MakeProbeParameterMap();
        parameters.insert_or_assign(USHORT{0}, Wide("a.service"));
        parameters.insert_or_assign(USHORT{1}, Wide("Wants"));
        SystemctlCollector collector(parameters);
        for (const std::string &line : c.Lines) {
            EXPECT_EQ(collector.OnOutputLine(line.size(), line.data()), STATUS_SUCCESS) << c.Name;
        }
        EXPECT_EQ(collector.OnCommandExit(c.ExitCode), c.Status) << c.Name;
        std::vector<std::vector<std::string>> items;
        for (const SystemdPropertyItem &item : collector.m_Items) {
            EXPECT_EQ(Narrow(*item.Property), "Wants");
            items.push_back(Describe(item));
        }
        EXPECT_EQ(items, c.Items) << c.Name;
    }
}

// A property named Id is never a value line: every Id= line is the unit.
TEST(SystemctlBlocksTest, PropertyNamedId)
{
    ProbeParameterMap parameters = MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{0}, Wide("a.service"));
    parameters.insert_or_assign(USHORT{1}, Wide("Id"));
    SystemctlCollector collector(parameters);
    for (const std::string line : {"Id=a.service", "", "Id=b.service"}) {
        collector.OnOutputLine(line.size(), line.data());
    }
    EXPECT_EQ(collector.OnCommandExit(0), STATUS_SUCCESS);
    ASSERT_EQ(collector.m_Items.size(), 2u);
    for (const SystemdPropertyItem &item : collector.m_Items) {
        EXPECT_FALSE(item.Value.has_value());
    }
    EXPECT_EQ(Narrow(*collector.m_Items[1].Unit), "b.service");
}

TEST(SystemctlBlocksTest, LimitsAndBadValues)
{
    ProbeParameterMap parameters = MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{0}, Wide("u"));
    parameters.insert_or_assign(USHORT{1}, Wide("P"));
    SystemctlCollector collector(parameters);
    for (int i = 0; i < 120; ++i) {
        const std::string id = "Id=u" + std::to_string(i);
        collector.OnOutputLine(id.size(), id.data());
        collector.OnOutputLine(0, "");
    }
    EXPECT_EQ(collector.m_Items.size(), 100u);
    EXPECT_EQ(collector.OnCommandExit(0), STATUS_VCI_OUTPUT_DROPPED);

    SystemctlCollector strict(parameters);
    const std::string bad = "P=ok,\xff";
    try {
        strict.OnOutputLine(bad.size(), bad.data());
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.GetCode(), 41);
    }
}

TEST(SystemctlProbeParametersTest, UnitAndPropertyChecks)
{
    const std::pair<const char *, const char *> units[] = {
        {"a*.service", "Wants"},  {"-a.service", "Wants"}, {"", "Wants"},     {"a.service", "Wants,After"},
        {"a.service", ""},        {"a[1]", "Wants"},       {"a\nb", "Wants"}, {"a.service", "Id=1"},
        {"a=b.service", "Wants"}, {"a?.service", "Wants"}, {"!a", "Wants"},
    };
    std::vector<RefusalCase> cases;
    for (const auto &entry : units) {
        const char *unit = entry.first;
        const char *property = entry.second;
        cases.push_back({std::string(unit) + " " + property,
                         [unit, property](IProbe &p) {
                             p.SetStringParameter(0, Wide(unit));
                             p.SetStringParameter(1, Wide(property));
                         },
                         37});
    }
    ExpectRefusals(CreateSystemctlProbe, cases);
}

// A fake systemctl over the host's in a private mount namespace: it prints
// its arguments' unit block and the one environment entry it was given.
TEST_F(CommandProbeKernelTest, SystemctlRunsSandboxedWithItsCommandLine)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    char script[] = "/tmp/qvcoll-systemctl.XXXXXX";
    const int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    const std::string body =
        "#!/bin/sh\n"
        "[ \"$*\" = \"show a.service -p Id -p Wants --no-pager\" ] || exit 3\n"
        "echo \"Id=a.service\"\n"
        "echo \"Wants=$SYSTEMD_IGNORE_CHROOT,$(id -u),$(tr '\\0' '\\n' < /proc/$$/environ | wc -l)\"\n"
        "echo\n"
        "echo oops >&2\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    chmod(script, 0755);
    const int result = qv::testing::InChild([&] {
        if (access("/usr/bin/systemctl", F_OK) != 0) {
            return 77;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(script, "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0) {
            return 10;
        }
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateSystemctlProbe(bench.Core.m_Log, bench.Environment);
        probe->SetStringParameter(0, Wide("a.service"));
        probe->SetStringParameter(1, Wide("Wants"));
        const Object *object = bench.Collect(*probe);
        if (object == nullptr || object->GetStatus() != 1 || object->GetCount() != 1 ||
            bench.Rules.LastUseCase != "systemctl") {
            fprintf(stderr, "%s\n", bench.Log().c_str());
            return 11;
        }
        const SystemdPropertyItem &item = std::get<SystemdPropertyItem>(object->Item(0));
        const std::vector<std::string> values = Texts(item.Value);
        // The one environment entry, and a random unprivileged user.
        if (values.size() != 3 || values[0] != "1" || std::stoul(values[1]) < 0x7FFD0000ul || values[2] != "1") {
            return 12;
        }
        return 0;
    });
    unlink(script);
    if (result == 77) {
        GTEST_SKIP() << "no /usr/bin/systemctl to bind over";
    }
    EXPECT_EQ(result, 0);
}

// ---- module ----

TEST(ModuleCollectorTest, ExitCodesAndRunModes)
{
    const ByteVector anything = testing::Pattern({"^(alias|insmod) "});
    struct Case {
        const char *Name;
        LONG64 Mode;
        bool Named;
        std::vector<std::string> Output;
        std::vector<std::string> Errors;
        int Exit;
        NTSTATUS Status;
        std::vector<std::string> Items; // "out:" or "err:" + text
    };
    const Case cases[] = {
        {"dry run fails",
         1,
         true,
         {},
         {"modprobe: FATAL: Module x not found"},
         1,
         0,
         {"err:modprobe: FATAL: Module x not found"}},
        {"dry run works", 1, true, {"insmod /lib/x.ko"}, {"noise"}, 0, 0, {"out:insmod /lib/x.ko"}},
        {"only the low byte counts", 0x101, true, {}, {"e"}, 1, 0, {"err:e"}},
        {"configuration fails", 2, false, {"alias a b"}, {"e"}, 1, STATUS_UNSUCCESSFUL, {"out:alias a b"}},
        {"other exit", 1, true, {}, {"e"}, 3, STATUS_UNSUCCESSFUL, {}},
        {"configuration with a name", 2, true, {"alias a b", "nothing"}, {}, 0, 0, {"out:alias a b"}},
    };
    for (const Case &c : cases) {
        ProbeParameterMap parameters = MakeProbeParameterMap();
        parameters.insert_or_assign(USHORT{1}, c.Mode);
        if (c.Named) {
            parameters.insert_or_assign(USHORT{2}, Wide("x"));
        }
        parameters.insert_or_assign(USHORT{3}, anything);
        ModuleCollector collector(parameters);
        for (const std::string &line : c.Output) {
            collector.OnOutputLine(line.size(), line.data());
        }
        for (const std::string &line : c.Errors) {
            collector.OnErrorLine(line.size(), line.data());
        }
        EXPECT_EQ(collector.OnCommandExit(c.Exit), c.Status) << c.Name;
        std::vector<std::string> items;
        for (const ModuleItem &item : collector.m_Items) {
            EXPECT_EQ(*item.RunMode, static_cast<UCHAR>(c.Mode & 0xFF)) << c.Name;
            EXPECT_EQ(item.Name.has_value(), c.Named) << c.Name;
            items.push_back(item.Output->empty() ? "err:" + Narrow(*item.Erorr) : "out:" + Narrow(*item.Output));
        }
        EXPECT_EQ(items, c.Items) << c.Name;
    }
}

// Lines not in UTF-8: an output line gives no item even when the filter
// would take it; a dry run's error line still gives one, without its text.
TEST(ModuleCollectorTest, LinesNotInUtf8)
{
    ProbeParameterMap parameters = MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{1}, LONG64{1});
    parameters.insert_or_assign(USHORT{2}, Wide("x"));
    parameters.insert_or_assign(USHORT{3}, testing::Pattern({""}));
    ModuleCollector collector(parameters);
    collector.OnOutputLine(8, "insmod \xff");
    collector.OnErrorLine(1, "\xfe");
    collector.OnErrorLine(2, "ok");
    EXPECT_EQ(collector.OnCommandExit(1), STATUS_SUCCESS);
    ASSERT_EQ(collector.m_Items.size(), 2u);
    EXPECT_FALSE(collector.m_Items[0].Erorr.has_value());
    EXPECT_EQ(*collector.m_Items[0].Output, u"");
    EXPECT_EQ(*collector.m_Items[1].Erorr, u"ok");
    EXPECT_TRUE(collector.m_Errors.empty());
}

TEST(ModuleProbeParametersTest, RefusedBeforeAnythingRuns)
{
    const ByteVector anything = testing::Pattern({""});
    const RefusalCase cases[] = {
        {"no run mode", [&](IProbe &p) { p.SetListParameter(3, anything); }, 39},
        {"run mode 3",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, 3);
             p.SetListParameter(3, anything);
         },
         37},
        {"no pattern", [](IProbe &p) { p.SetIntegerParameter(1, 2); }, 39},
        {"empty pattern",
         [](IProbe &p) {
             p.SetIntegerParameter(1, 2);
             p.SetListParameter(3, MakeByteVector());
         },
         37},
        {"hyphen",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, 1);
             p.SetStringParameter(2, Wide("-v"));
             p.SetListParameter(3, anything);
         },
         37},
        {"no name",
         [&](IProbe &p) {
             p.SetIntegerParameter(1, 1);
             p.SetListParameter(3, anything);
         },
         39},
    };
    ExpectRefusals(CreateModuleProbe, cases);
    // A hyphen inside the name is a name: the probe goes on to its rules.
    ProbeBench bench;
    bench.Rules.Known = "none";
    std::unique_ptr<IProbe> probe = CreateModuleProbe(bench.Core.m_Log, bench.Environment);
    probe->SetIntegerParameter(1, 1);
    probe->SetStringParameter(2, Wide("snd-hda"));
    probe->SetListParameter(3, anything);
    EXPECT_NE(bench.Collect(*probe), nullptr);
    EXPECT_EQ(bench.Rules.LastUseCase, "modprobe-n-v");
}

// The first candidate that stat finds, links followed, with the owner's
// execute bit; the first candidate when none has it.
TEST(CommandProbePathTest, FirstOwnerExecutableCandidate)
{
    char folder[] = "/tmp/qvcoll-paths.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root(folder);
    std::ofstream(root + "/plain") << "x";
    chmod((root + "/plain").c_str(), 0655);
    std::ofstream(root + "/tool") << "x";
    chmod((root + "/tool").c_str(), 0700);
    ASSERT_EQ(symlink((root + "/tool").c_str(), (root + "/link").c_str()), 0);
    const std::string missing = root + "/missing";
    const std::string plain = root + "/plain";
    const std::string link = root + "/link";
    const char *found[] = {missing.c_str(), plain.c_str(), link.c_str()};
    const char *none[] = {missing.c_str(), plain.c_str()};
    EXPECT_EQ(std::string(FindFirstExecutable(found, 3).c_str()), link);
    EXPECT_EQ(std::string(FindFirstExecutable(none, 2).c_str()), missing);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST_F(CommandProbeTest, ModprobeShowsItsConfiguration)
{
    if (access("/usr/sbin/modprobe", X_OK) != 0 && access("/sbin/modprobe", X_OK) != 0 &&
        access("/usr/bin/modprobe", X_OK) != 0) {
        GTEST_SKIP() << "kmod (modprobe) is not installed";
    }
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateModuleProbe(bench.Core.m_Log, bench.Environment);
    probe->SetIntegerParameter(1, 2);
    probe->SetListParameter(3, testing::Pattern({""}));
    const Object *object = bench.Collect(*probe);
    EXPECT_EQ(bench.Rules.LastUseCase, "modprobe--showconfig");
    EXPECT_EQ(object->GetStatus(), 1) << bench.Log();
    for (size_t i = 0; i < object->GetCount(); ++i) {
        const ModuleItem &item = std::get<ModuleItem>(object->Item(i));
        EXPECT_EQ(*item.RunMode, 2);
        EXPECT_FALSE(item.Name.has_value());
        EXPECT_EQ(*item.Erorr, u"");
    }

    // A dry run for a module that exists nowhere: its complaint becomes the item.
    ProbeBench dry;
    std::unique_ptr<IProbe> missing = CreateModuleProbe(dry.Core.m_Log, dry.Environment);
    missing->SetIntegerParameter(1, 1);
    missing->SetStringParameter(2, Wide("qvcoll_no_such"));
    missing->SetListParameter(3, testing::Pattern({""}));
    const Object *answer = dry.Collect(*missing);
    EXPECT_EQ(dry.Rules.LastUseCase, "modprobe-n-v");
    EXPECT_EQ(answer->GetStatus(), 1) << dry.Log();
    ASSERT_EQ(answer->GetCount(), 1u) << dry.Log();
    const ModuleItem &item = std::get<ModuleItem>(answer->Item(0));
    EXPECT_EQ(*item.Output, u"");
    EXPECT_NE(Narrow(*item.Erorr).find("qvcoll_no_such"), std::string::npos) << Narrow(*item.Erorr);
}

// ---- SSH daemon ----

TEST(SshdCollectorTest, LinesAndTheLimit)
{
    // Exactly the limit is complete; a line not in UTF-8 keeps its place
    // as an item without a value; standard error never counts.
    SshdCollector exact;
    exact.OnOutputLine(1, "a");
    exact.OnOutputLine(1, "\xff");
    exact.OnOutputLine(1, "b");
    for (int i = 3; i < 1000; ++i) {
        exact.OnOutputLine(4, "port");
        exact.OnErrorLine(4, "warn");
    }
    EXPECT_EQ(exact.OnCommandExit(0), STATUS_SUCCESS);
    ASSERT_EQ(exact.m_Items.size(), 1000u);
    EXPECT_EQ(*exact.m_Items[0].Value, u"a");
    EXPECT_FALSE(exact.m_Items[1].Value.has_value());
    EXPECT_EQ(*exact.m_Items[2].Value, u"b");

    SshdCollector collector;
    for (int i = 0; i < 1200; ++i) {
        collector.OnOutputLine(4, "port");
    }
    collector.OnOutputLine(1, "\xff");
    EXPECT_EQ(collector.m_Items.size(), 1000u);
    EXPECT_EQ(collector.OnCommandExit(0), STATUS_VCI_OUTPUT_DROPPED);
    SshdCollector failing;
    failing.OnErrorLine(3, "bad");
    EXPECT_EQ(failing.OnCommandExit(255), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failing.m_Errors.size(), 1u);
}

TEST(SshdProbeParametersTest, AddressChoice)
{
    const RefusalCase cases[] = {
        {"no user", [](IProbe &) {}, 39},
        {"no host", [](IProbe &p) { p.SetStringParameter(0, Wide("root")); }, 39},
        {"two hosts",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("root"));
             p.SetVariableParameter(1, Strings({"a", "b"}));
         },
         37},
        {"no host value",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("root"));
             p.SetVariableParameter(1, Strings({}));
         },
         37},
        {"address asked for but not given",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("root"));
             p.SetVariableParameter(1, Strings({"a"}));
             p.SetIntegerParameter(3, 0);
         },
         39},
        {"two addresses",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("root"));
             p.SetVariableParameter(1, Strings({"a"}));
             p.SetIntegerParameter(3, 0);
             p.SetVariableParameter(2, Strings({"1.2.3.4", "5.6.7.8"}));
         },
         37},
        {"newline in user",
         [](IProbe &p) {
             p.SetStringParameter(0, Wide("root\nPort 1"));
             p.SetVariableParameter(1, Strings({"a"}));
             p.SetIntegerParameter(3, 0);
             p.SetVariableParameter(2, Strings({"1.2.3.4"}));
         },
         37},
    };
    ExpectRefusals(CreateSshdProbe, cases);
}

// The daemon wants its privilege separation folder under /run: a private
// /run holds one, in a mount namespace of the test's own child.
TEST_F(CommandProbeKernelTest, RealSshdPrintsItsConfiguration)
{
    if (access("/usr/sbin/sshd", X_OK) != 0) {
        GTEST_SKIP() << "openssh-server is not installed";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private /run needs root";
    }
    const int result = qv::testing::InChild([] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/sshd", 0755) != 0) {
            return 10;
        }
        int code = 0;
        // A link-local address with its interface, as the interface list
        // gives one: the daemon takes the text as it is.
        for (const char *address : {"192.0.2.1", "fe80::1%lo"}) {
            ProbeBench bench;
            std::unique_ptr<IProbe> probe = CreateSshdProbe(bench.Core.m_Log, bench.Environment);
            probe->SetStringParameter(0, Wide("root"));
            probe->SetVariableParameter(1, Strings({"client.example"}));
            probe->SetIntegerParameter(3, 0);
            probe->SetVariableParameter(2, Strings({address}));
            const Object *object = bench.Collect(*probe);
            bool port = false;
            for (size_t i = 0; object != nullptr && i < object->GetCount(); ++i) {
                const SshdItem &item = std::get<SshdItem>(object->Item(i));
                port = port || (item.Value && Narrow(*item.Value).rfind("port ", 0) == 0);
            }
            if (object == nullptr || object->GetStatus() != 1 || !port) {
                fprintf(stderr, "%s: %s\n", address, bench.Log().c_str());
                code = 11;
            }
        }
        return code;
    });
    EXPECT_EQ(result, 0);
}

// Parameter 3 left out: the address is the host's first listed one. In a
// network namespace of the test's own child, whose only address outside
// loopback is link-local, that is the address with its "%" zone, and it is
// passed on; a stand-in daemon in a private mount namespace prints its
// arguments.
TEST_F(CommandProbeKernelTest, SshdTakesALinkLocalFirstAddressWithItsZone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "network and mount namespaces need root";
    }
    const int result = qv::testing::InChild([] {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 10;
        }
        if (system("/usr/bin/ip link add qv0 type veth peer name qv1 >/dev/null 2>&1 && "
                   "/usr/bin/ip link set qv0 addrgenmode none && "
                   "/usr/bin/ip -6 addr add fe80::5:1/64 dev qv0 nodad && /usr/bin/ip link set qv0 up") != 0) {
            return 77;
        }
        if (mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0) {
            return 11;
        }
        {
            std::ofstream daemon("/usr/sbin/sshd");
            daemon << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n";
        }
        chmod("/usr/sbin/sshd", 0755);
        ProbeBench bench;
        std::unique_ptr<IProbe> probe = CreateSshdProbe(bench.Core.m_Log, bench.Environment);
        probe->SetStringParameter(0, Wide("root"));
        probe->SetVariableParameter(1, Strings({"client.example"}));
        probe->SetVariableParameter(2, Strings({"192.0.2.9"})); // not used without parameter 3 = 0
        const Object *object = bench.Collect(*probe);
        std::vector<std::string> lines;
        for (size_t i = 0; object != nullptr && i < object->GetCount(); ++i) {
            const SshdItem &item = std::get<SshdItem>(object->Item(i));
            lines.push_back(item.Value ? Narrow(*item.Value) : "-");
        }
        const std::vector<std::string> expected = {
            "-T", "-C", "user=root", "-C", "host=client.example", "-C", "addr=fe80::5:1%qv0"};
        if (object == nullptr || object->GetStatus() != 1 || lines != expected || bench.Rules.LastUseCase != "sshd") {
            for (const std::string &line : lines) {
                fprintf(stderr, "[%s]\n", line.c_str());
            }
            fprintf(stderr, "%s\n", bench.Log().c_str());
            return 12;
        }
        return 0;
    });
    if (result == 77) {
        GTEST_SKIP() << "no veth pair can be made here";
    }
    EXPECT_EQ(result, 0);
}

// ---- zip ----

struct ZipCase {
    const char *Name;
    bool Captures;
    std::vector<std::string> Lines;
    NTSTATUS Exit;                  // OnCommandExit(0)
    std::vector<std::string> Items; // entry, then "[a|b]" when captured
};

TEST(ZipProtocolTest, LinesBecomeEntries)
{
    const ZipCase cases[] = {
        {"nothing", false, {"0"}, 0, {}},
        {"two entries", false, {"2", "a.txt", "b/c.txt"}, 0, {"a.txt", "b/c.txt"}},
        {"captures", true, {"1", "a.txt", "2", "x", "y"}, 0, {"a.txt[x|y]"}},
        {"no captures", true, {"1", "a.txt", "0"}, 0, {"a.txt[]"}},
        {"early end", false, {"3", "a", "b"}, QV_NTSTATUS(0xC000003E), {"a", "b"}},
        {"too many entries", false, {"10001"}, QV_NTSTATUS(0xC000042B), {}},
        {"too many captures", true, {"1", "a", "101"}, QV_NTSTATUS(0xC000042B), {}},
        {"negative", false, {"-1"}, QV_NTSTATUS(0xC000003E), {}},
        {"not a number", false, {"2x"}, QV_NTSTATUS(0xC000003E), {}},
        {"over 64 bits", false, {"99999999999999999999"}, QV_NTSTATUS(0xC000003E), {}},
        {"more than announced", false, {"1", "a", "b"}, QV_NTSTATUS(0xC000003E), {"a"}},
        {"mid capture", true, {"1", "a", "2", "x"}, QV_NTSTATUS(0xC000003E), {}},
    };
    for (const ZipCase &c : cases) {
        ProbeParameterMap parameters = MakeProbeParameterMap();
        parameters.insert_or_assign(USHORT{0}, Strings({"/srv/a.zip"}));
        parameters.insert_or_assign(USHORT{2}, Wide(".*"));
        if (c.Captures) {
            parameters.insert_or_assign(USHORT{3}, Wide("x"));
        }
        ZipCollector collector(parameters);
        for (const std::string &line : c.Lines) {
            collector.OnOutputLine(line.size(), line.data());
        }
        EXPECT_EQ(collector.OnCommandExit(0), c.Exit) << c.Name;
        EXPECT_EQ(collector.OnCommandExit(2), STATUS_UNSUCCESSFUL) << c.Name;
        std::vector<std::string> items;
        for (const ZipEntryItem &item : collector.m_Items) {
            EXPECT_EQ(Narrow(*item.FileSystemPath), "/srv/a.zip");
            std::string text = Narrow(*item.QualifiedPath);
            EXPECT_EQ(item.CapturedContent.has_value(), c.Captures) << c.Name;
            if (item.CapturedContent) {
                std::string joined;
                for (const VciWString &capture : *item.CapturedContent) {
                    joined += (joined.empty() ? "" : "|") + Narrow(capture);
                }
                text += "[" + joined + "]";
            }
            items.push_back(text);
        }
        EXPECT_EQ(items, c.Items) << c.Name;
    }
}

// A stand-in inspector in a scratch install root: it reads the archive
// from standard input and lists its size as the one entry.
TEST_F(CommandProbeTest, ZipProbeRunsOncePerArchive)
{
    char root[] = "/tmp/qvcoll-zip.XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    chmod(root, 0755);
    const std::string install = std::string(root) + "/opt";
    std::filesystem::create_directories(install);
    chmod(install.c_str(), 0755);
    const std::string inspector = install + "/sarnel-zip-inspect";
    std::ofstream(inspector) << "#!/bin/sh\n"
                                "[ \"$1\" = --entry-regex ] || exit 4\n"
                                "size=$(wc -c)\n"
                                "echo 1\necho \"size $size\"\n";
    chmod(inspector.c_str(), 0755);
    const std::string archive = std::string(root) + "/a.zip";
    std::ofstream(archive) << "PK-twelve-b";
    chmod(archive.c_str(), 0644);
    const std::string fifo = std::string(root) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    QvSetProductRoots(install, std::string(root) + "/log", std::string(root) + "/run");

    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateZipFileProbe(bench.Core.m_Log, bench.Environment);
    Variable paths = Strings({archive});
    paths.AppendNotSet();
    paths.AppendString(Wide(std::string(root) + "/*.zip"));
    paths.AppendString(Wide(fifo));
    paths.AppendString(Wide(std::string(root) + "/missing.zip"));
    paths.AppendString(Wide(archive));
    probe->SetVariableParameter(0, paths);
    probe->SetStringParameter(2, Wide(".*"));
    const Object *object = bench.Collect(*probe);
    QvResetProductRoots();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);

    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetStatus(), 0); // three archives failed
    ASSERT_EQ(object->GetCount(), 2u) << bench.Log();
    for (size_t i = 0; i < 2; ++i) {
        const ZipEntryItem &item = std::get<ZipEntryItem>(object->Item(i));
        EXPECT_EQ(Narrow(*item.QualifiedPath), "size 11");
        EXPECT_FALSE(item.CapturedContent.has_value());
    }
    const std::string log = bench.Log();
    EXPECT_NE(log.find(ErrorValue(STATUS_OBJECT_NAME_NOT_FOUND)), std::string::npos) << log;
    EXPECT_NE(log.find(ErrorValue(STATUS_OBJECT_TYPE_MISMATCH)), std::string::npos) << log;
    EXPECT_EQ(bench.Rules.LastUseCase, "sarnel-zip-inspect");
}

// Without the use case's rules no archive is opened: each one fails on the
// rules, a missing one too, and the inspector never runs.
TEST(ZipProbeRulesTest, RulesComeBeforeTheArchive)
{
    ProbeBench bench;
    bench.Rules.Known = "another use case";
    std::unique_ptr<IProbe> probe = CreateZipFileProbe(bench.Core.m_Log, bench.Environment);
    probe->SetVariableParameter(0, Strings({"/nonexistent/qvcoll/missing.zip", "/nonexistent/qvcoll/*.zip"}));
    probe->SetStringParameter(2, Wide(".*"));
    qv::testing::TraceCapture trace;
    const Object *object = bench.Collect(*probe);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetStatus(), 0);
    EXPECT_EQ(object->GetCount(), 0u);
    EXPECT_EQ(bench.Rules.Calls, 2);
    EXPECT_TRUE(trace.Contains("Failed to get sandbox rules for usecase = [sarnel-zip-inspect]")) << trace.Text();
    EXPECT_FALSE(trace.Contains("Failed to get handle to stdin")) << trace.Text();
    const std::string log = bench.Log();
    EXPECT_NE(log.find(ErrorValue(STATUS_NOT_FOUND)), std::string::npos) << log;
    EXPECT_EQ(log.find(ErrorValue(STATUS_OBJECT_NAME_NOT_FOUND)), std::string::npos) << log;
}

// The inspection program itself over an archive Python's zipfile makes:
// entries in archive order, each with the captures of its lines.
TEST_F(CommandProbeTest, ZipProbeWithTheInspectorOnAPythonArchive)
{
    if (access(QV_PYTHON3, X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    char root[] = "/tmp/qvcoll-zipreal.XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    chmod(root, 0755);
    const std::string install = std::string(root) + "/opt";
    std::filesystem::create_directories(install);
    chmod(install.c_str(), 0755);
    std::filesystem::copy_file(QV_ZIP_INSPECT, install + "/sarnel-zip-inspect");
    chmod((install + "/sarnel-zip-inspect").c_str(), 0755);
    const std::string archive = std::string(root) + "/app.jar";
    const std::string script = "import zipfile,sys\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    z.writestr('META-INF/MANIFEST.MF', 'Name: app\\nVersion: 1.2.3\\n')\n"
                               "    z.writestr('lib/a.class', 'x')\n"
                               "    z.writestr('README', 'no version here\\n')\n";
    const std::string command = std::string(QV_PYTHON3) + " -c \"" + script + "\" " + archive;
    ASSERT_EQ(system(command.c_str()), 0) << command;
    chmod(archive.c_str(), 0644);
    QvSetProductRoots(install, std::string(root) + "/log", std::string(root) + "/run");
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateZipFileProbe(bench.Core.m_Log, bench.Environment);
    probe->SetVariableParameter(0, Strings({archive}));
    probe->SetStringParameter(2, Wide("MANIFEST|README"));
    probe->SetStringParameter(3, Wide("Version: [0-9.]+"));
    const Object *object = bench.Collect(*probe);
    QvResetProductRoots();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetStatus(), 1) << bench.Log();
    ASSERT_EQ(object->GetCount(), 2u) << bench.Log();
    const ZipEntryItem &manifest = std::get<ZipEntryItem>(object->Item(0));
    const ZipEntryItem &readme = std::get<ZipEntryItem>(object->Item(1));
    EXPECT_EQ(Narrow(*manifest.FileSystemPath), archive);
    EXPECT_EQ(Narrow(*manifest.QualifiedPath), "META-INF/MANIFEST.MF");
    const std::vector<std::string> captures = Texts(manifest.CapturedContent);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_NE(captures[0].find("1.2.3"), std::string::npos) << captures[0];
    EXPECT_EQ(Narrow(*readme.QualifiedPath), "README");
    ASSERT_TRUE(readme.CapturedContent.has_value());
    EXPECT_TRUE(readme.CapturedContent->empty());
}

TEST(ZipProbeParametersTest, ExpansionErrors)
{
    const RefusalCase cases[] = {
        {"no archives", [](IProbe &p) { p.SetStringParameter(2, Wide(".*")); }, 39},
        {"integers",
         [](IProbe &p) {
             Variable numbers;
             numbers.SetType(VARIABLE_TYPE_INTEGER);
             numbers.AppendInteger(IntegerValue{1, 5});
             p.SetVariableParameter(0, numbers);
             p.SetStringParameter(2, Wide(".*"));
         },
         9},
        {"no entry pattern", [](IProbe &p) { p.SetVariableParameter(0, Strings({"/srv/a.zip"})); }, 39},
    };
    ExpectRefusals(CreateZipFileProbe, cases);
    // No cell holding text: an empty object.
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateZipFileProbe(bench.Core.m_Log, bench.Environment);
    Variable none;
    none.SetType(VARIABLE_TYPE_STRING);
    none.AppendNotSet();
    probe->SetVariableParameter(0, none);
    const Object *object = bench.Collect(*probe);
    EXPECT_EQ(object->GetCount(), 0u);
    EXPECT_EQ(object->GetStatus(), 1);
}

TEST(CommandProbeFrameTest, SettingAnIdTwiceKeepsTheSecondValue)
{
    ProbeBench bench;
    std::unique_ptr<IProbe> probe = CreateSystemctlProbe(bench.Core.m_Log, bench.Environment);
    probe->SetIntegerParameter(0, 5);
    probe->SetStringParameter(0, Wide("a"));
    const ProbeParameterMap &parameters = static_cast<CommandProbe &>(*probe).Parameters();
    ASSERT_NE(FindStringParameter(parameters, 0), nullptr);
    EXPECT_EQ(FindIntegerParameter(parameters, 0), nullptr);
}

// ---- through a ruleset ----

TEST_F(CommandProbeTest, RulesetsCreateProbesByTypeAndLevel)
{
    ProbeBench bench;
    CollectorFactory factory(bench.Environment);
    const std::string source = "string \"echo\"\nstring \"hi\"\ncode\n"
                               "  CreateProbe 24\n"
                               "  SetProbeStringParameter 0 0\n"
                               "  SetProbeIntegerParameter 4 0\n  SetProbeIntegerParameter 5 0\n"
                               "  SetProbeIntegerParameter 6 0\n  SetProbeIntegerParameter 7 0\n"
                               "  CollectProbe 1\n"
                               "  ReadObjectProperty 1 0 3 2\n"
                               "  ReadObjectProperty 1 4 1 3\n";
    struct Case {
        ULONG Level;
        std::string Name;
        std::string Exit;
        NTSTATUS Status;
    };
    // Below level 8 there is no probe, and setting its parameters fails.
    const Case cases[] = {
        {8, "3:1:'echo'", "1:1:0", STATUS_SUCCESS},
        {0, "3:1:'echo'", "1:1:0", STATUS_SUCCESS},
        {7, "absent", "absent", STATUS_INTERNAL_ERROR},
        {1, "absent", "absent", STATUS_INTERNAL_ERROR},
    };
    for (const Case &c : cases) {
        qv::testing::RunSetup setup;
        setup.FeatureLevel = c.Level;
        setup.Seed = [&](HandlerContext &context) { context.Collectors->Factory = &factory; };
        qv::testing::ProgramRun run(source, setup);
        EXPECT_EQ(run.Outcome().Status, c.Status) << c.Level;
        EXPECT_EQ(run.Slot(2), c.Name) << c.Level << "\n" << run.Outcome().Log;
        EXPECT_EQ(run.Slot(3), c.Exit) << c.Level;
    }
    // A created probe without its parameters fails its collect; without a
    // probe the collect only clears the slot.
    struct Level {
        USHORT Type;
        ULONG Level;
        bool Created;
    };
    const Level levels[] = {
        {12, 3, true}, {12, 2, false}, {14, 3, true}, {14, 1, false}, {15, 3, true}, {15, 2, false},
        {19, 6, true}, {19, 5, false}, {24, 8, true}, {24, 0, true},  {19, 0, true}, {12, 0, true},
    };
    for (const Level &l : levels) {
        qv::testing::RunSetup setup;
        setup.FeatureLevel = l.Level;
        setup.Seed = [&](HandlerContext &context) { context.Collectors->Factory = &factory; };
        qv::testing::ProgramRun run("code\n  CreateProbe " + std::to_string(l.Type) + "\n  CollectProbe 1\n", setup);
        EXPECT_EQ(run.Outcome().Status, l.Created ? STATUS_INTERNAL_ERROR : STATUS_SUCCESS) << l.Type << "@" << l.Level;
    }
    LogStream log;
    for (USHORT type : {7, 8, 9, 11, 12, 14, 15, 19, 20, 21, 23, 24}) {
        EXPECT_NE(factory.CreateProbe(type, log), nullptr) << type;
    }
    for (USHORT type : {25}) {
        EXPECT_EQ(factory.CreateProbe(type, log), nullptr) << type;
    }
}

} // namespace
} // namespace VCI
