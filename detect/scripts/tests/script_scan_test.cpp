// The script scan actor's interpreter table and candidate walk over real
// files in a scratch folder (the sensor's own mount namespace, id 0, needs
// no privilege), and the scan event it throws.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "detect/enhancers/tests/enhancer_test_support.h"
#include "detect/scripts/script_fields.h"
#include "detect/scripts/script_scan_actor.h"
#include "detect/scripts/tests/script_test_support.h"

namespace {

using qv::testing::EnhancerWorld;
using qv::testing::Narrow;
using qv::testing::TextOf;
using qv::testing::Wide;

constexpr ULONG kProcessExecuted = 0x3A000001;

TEST(ScriptInterpreterTable, FirstRowWhoseNameOccursInTheBaseName)
{
    struct Case {
        const char *Executable;
        const char *Option;
    };
    const Case cases[] = {
        {"/usr/bin/python3", "-c"},    {"/bin/bash", "-c"},       {"/usr/bin/rbash5", "-c"}, {"/bin/rsh", "-c"},
        {"/usr/local/bin/NODE", "-e"}, {"/usr/bin/php8.2", "-r"}, {"python3", "-c"},         {"/usr/bin/cat", nullptr},
        {"/opt/sh/tool", nullptr},     {"/usr/bin/perl", "-e"},   {"/usr/bin/pwsh", "-c"},   {"/usr/bin/lua5.4", "-e"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Executable);
        const SCRIPT_INTERPRETER *interpreter = FindScriptInterpreter(c.Executable, strlen(c.Executable));
        if (c.Option == nullptr) {
            EXPECT_EQ(interpreter, nullptr);
        } else {
            ASSERT_NE(interpreter, nullptr);
            EXPECT_STREQ(interpreter->Option, c.Option);
        }
    }
}

class ScriptScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        char pattern[] = "/tmp/qvscan.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        m_Dir = real;
        ASSERT_EQ(mkdir((m_Dir + "/home").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_Dir + "/home/u").c_str(), 0755), 0);
        Write("/home/u/script.py", "print(1)\n");
        Write("/home/u/-weird", "echo\n");
        Write("/s.sh", "echo hi\n");
        Write("/tiny", "ab");
        std::ifstream elf("/proc/self/exe", std::ios::binary);
        std::string head(64, '\0');
        elf.read(head.data(), 64);
        Write("/interp", head);
        m_Actor = new (QvPoolMarker{}, 0) ScriptScanActor(nullptr);
        ASSERT_EQ(m_Actor->InitializeFileHandler(nullptr, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        if (!m_Dir.empty()) {
            (void)!system(("rm -rf " + m_Dir).c_str());
        }
    }
    void Write(const std::string &name, const std::string &bytes)
    {
        std::ofstream(m_Dir + name, std::ios::binary) << bytes;
    }

    struct Process {
        std::string Executable;
        std::vector<std::string> Arguments;
        std::u16string Root = u"/";
        std::u16string Cwd = u"/";
        const char16_t *ScriptName = nullptr;
    };

    IEvent *Event(const Process &process)
    {
        std::string exe = process.Executable;
        exe.push_back('\0');
        m_Exe = exe;
        m_Args.clear();
        for (const std::string &argument : process.Arguments) {
            m_Args += argument;
            m_Args.push_back('\0');
        }
        m_Root = process.Root;
        m_Cwd = process.Cwd;
        m_ExeBuffer = {static_cast<ULONG>(m_Exe.size()), reinterpret_cast<PUCHAR>(m_Exe.data())};
        m_ArgsBuffer = {static_cast<ULONG>(m_Args.size()), reinterpret_cast<PUCHAR>(m_Args.data())};
        m_RootText = Wide(m_Root);
        m_CwdText = Wide(m_Cwd);
        m_NameText = process.ScriptName != nullptr ? Wide(process.ScriptName) : UNICODE_STRING{};
        const UNICODE_STRING *name = process.ScriptName != nullptr ? &m_NameText : nullptr;
        return m_World.Event(kProcessExecuted, SCRIPT_FIELD_PROCESS_UPID, &m_Upid, SCRIPT_FIELD_PROCESS_ID, &m_Pid,
                             SCRIPT_FIELD_EXECUTABLE, &m_ExeBuffer, SCRIPT_FIELD_COMMAND_ARGUMENTS, &m_ArgsBuffer,
                             SCRIPT_FIELD_ROOT_PATH, &m_RootText, SCRIPT_FIELD_WORKING_PATH, &m_CwdText,
                             SCRIPT_FIELD_FS_UID, &m_Uid, SCRIPT_FIELD_FS_GID, &m_Gid, SCRIPT_FIELD_MOUNT_NAMESPACE,
                             &m_Namespace, SCRIPT_FIELD_CONTENT_NAME, name);
    }
    std::string Find(const Process &process)
    {
        IEvent *event = Event(process);
        const std::string path = m_Actor->FindScript(&m_World.Bus(), event);
        event->Release();
        return path;
    }

    EnhancerWorld m_World{qv::testing::kScriptSource, {}};
    ScriptScanActor *m_Actor = nullptr;
    std::string m_Dir;
    std::string m_Exe;
    std::string m_Args;
    std::u16string m_Root;
    std::u16string m_Cwd;
    SIZED_BUFFER m_ExeBuffer{};
    SIZED_BUFFER m_ArgsBuffer{};
    UNICODE_STRING m_RootText{};
    UNICODE_STRING m_CwdText{};
    UNICODE_STRING m_NameText{};
    ULONG64 m_Upid = 0x1234500001ull;
    ULONG64 m_Pid = static_cast<ULONG64>(getpid());
    ULONG m_Uid = static_cast<ULONG>(getuid());
    ULONG m_Gid = static_cast<ULONG>(getgid());
    ULONG64 m_Namespace = 0;
};

TEST_F(ScriptScanTest, CandidateWalk)
{
    const std::u16string dir(m_Dir.begin(), m_Dir.end());
    const std::u16string home = dir + u"/home/u";
    const std::string d = m_Dir;
    struct Case {
        const char *Name;
        Process In;
        std::string Expected;
    };
    const Case cases[] = {
        {"inline code", {"/usr/bin/python3", {"python3", "-c", "print(1)"}, u"/", home}, ""},
        {"option then relative script",
         {"/usr/bin/python3", {"python3", "-u", "script.py"}, u"/", home},
         d + "/home/u/script.py"},
        {"bash absolute", {"/bin/bash", {"bash", d + "/s.sh"}}, d + "/s.sh"},
        {"rsh is sh", {"/usr/bin/rsh", {"rsh", d + "/s.sh"}}, d + "/s.sh"},
        {"upper-case NODE", {"/opt/NODE", {"NODE", d + "/s.sh"}}, d + "/s.sh"},
        {"dash after end of options", {"/bin/bash", {"bash", "--", "-weird"}, u"/", home}, d + "/home/u/-weird"},
        {"dash option before it is skipped",
         {"/bin/bash", {"bash", "-weird", "script.py"}, u"/", home},
         d + "/home/u/script.py"},
        {"ELF candidate skipped", {"/usr/bin/python3", {"python3", d + "/interp", d + "/s.sh"}}, d + "/s.sh"},
        {"missing candidate skipped", {"/bin/bash", {"bash", d + "/absent", d + "/s.sh"}}, d + "/s.sh"},
        {"short file is a script", {"/bin/bash", {"bash", d + "/tiny"}}, d + "/tiny"},
        {"root other than /", {"/usr/bin/python3", {"python3", "script.py"}, dir, u"/home/u"}, d + "/home/u/script.py"},
        {"root other than / with an absolute argument", {"/bin/bash", {"bash", "/s.sh"}, dir, u"/"}, d + "/s.sh"},
        {"not an interpreter", {"/usr/bin/cat", {"cat", d + "/s.sh"}}, ""},
        {"no arguments", {"/bin/bash", {"bash"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Find(c.In), c.Expected);
    }
}

// The option forms of the interpreters: a data file that the command line
// passes to inline code, a module or a program on standard input is not the
// script, and an option's value is not a file to run, even when a file of
// that name is there.
TEST_F(ScriptScanTest, InterpreterOptionForms)
{
    const std::u16string dir(m_Dir.begin(), m_Dir.end());
    const std::u16string home = dir + u"/home/u";
    const std::string d = m_Dir;
    const std::string data = d + "/events.jsonl";
    Write("/events.jsonl", "{\"event\": 1}\n");
    Write("/rc", "PS1=x\n");
    for (const char *name : {"ignore", "dev", "pipefail", "posix", "name", "mod"}) {
        Write(std::string("/home/u/") + name, "not the script\n");
    }
    const std::string script = d + "/home/u/script.py";
    const std::string shell = d + "/s.sh";
    struct Case {
        std::vector<std::string> Arguments;
        std::string Expected;
    };
    const Case cases[] = {
        // Python: standard input, modules, inline code, options with values.
        {{"python3", "-", data, "--since", "1h"}, ""},
        {{"python3", "-S", "-m", "mod", data}, ""},
        {{"python3", "-mmod", data}, ""},
        {{"python3", "-Im", "mod", data}, ""},
        {{"python3", "-c", "import sys", data}, ""},
        {{"python3", "-uc", "import sys", data}, ""},
        {{"python3", "-S", "-u", "script.py", data}, script},
        {{"python3", "-W", "ignore", "script.py", data}, script},
        {{"python3", "-Wignore", "script.py"}, script},
        {{"python3", "-X", "dev", "script.py"}, script},
        {{"python3", "-Wc", "script.py"}, script}, // c is the warning filter, not inline code
        {{"python3", "--check-hash-based-pycs", "never", "script.py"}, script},
        {{"python3", "--", "script.py", "-c"}, script},
        // Shells: inline code, standard input, a lone dash, option values.
        {{"sh", "-c", "cat \"$1\"", "name", data}, ""},
        {{"sh", "-ec", "cat \"$1\"", "name", data}, ""},
        {{"bash", "-s", data}, ""},
        {{"bash", "-xs", "--", data}, ""},
        {{"sh", "-", shell, data}, shell},
        {{"sh", "-", "-weird"}, d + "/home/u/-weird"},
        {{"bash", "-e", shell, data}, shell},
        {{"bash", "-o", "pipefail", shell}, shell},
        {{"bash", "+o", "posix", shell}, shell},
        {{"bash", "-O", "extglob", shell}, shell},
        {{"bash", "--rcfile", d + "/rc", shell}, shell},
        {{"bash", "--norc", shell}, shell},
        // The others: their inline-code option and standard input.
        {{"perl", "-", data}, ""},
        {{"node", "-", data}, ""},
        {{"perl", "-e", "print 1", data}, ""},
        {{"ruby", "-w", shell}, shell},
    };
    const std::string executables[][2] = {{"python3", "/usr/bin/python3"}, {"sh", "/bin/sh"},
                                          {"bash", "/bin/bash"},           {"perl", "/usr/bin/perl"},
                                          {"node", "/usr/bin/node"},       {"ruby", "/usr/bin/ruby"}};
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &argument : c.Arguments) {
            line += argument + " ";
        }
        SCOPED_TRACE(line);
        std::string executable;
        for (const auto &row : executables) {
            if (row[0] == c.Arguments[0]) {
                executable = row[1];
            }
        }
        ASSERT_FALSE(executable.empty());
        EXPECT_EQ(Find({executable, c.Arguments, u"/", home}), c.Expected);
    }
}

TEST_F(ScriptScanTest, ScriptContentNameMustBeAbsolute)
{
    Process relative{"/bin/bash", {"bash", m_Dir + "/s.sh"}};
    relative.ScriptName = u"relative/x.sh";
    EXPECT_EQ(Find(relative), "");
    Process absolute{"/bin/bash", {"bash", m_Dir + "/s.sh"}};
    absolute.ScriptName = u"/given/by/the/event.sh";
    EXPECT_EQ(Find(absolute), "/given/by/the/event.sh");
}

TEST_F(ScriptScanTest, ScanEventCarriesThePathAndTheProcess)
{
    IEvent *event = Event({"/bin/bash", {"bash", m_Dir + "/s.sh"}});
    m_Actor->HandleEvent(m_World.Dispatch(), event, 0);
    event->Release();
    ASSERT_EQ(m_World.Bus().Throws().size(), 1u);
    IEvent *scan = m_World.Bus().Throws()[0].Event;
    EXPECT_EQ(scan->GetEventId(), SCRIPT_SCAN_EVENT);
    EXPECT_EQ(Narrow(TextOf(scan->GetFieldData(SCRIPT_FIELD_FILE_NAME))), m_Dir + "/s.sh");
    const auto *raw = static_cast<const SIZED_BUFFER *>(scan->GetFieldData(SCRIPT_FIELD_EXECUTABLE));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw->Data), raw->Size), m_Dir + "/s.sh" + '\0');
    EXPECT_EQ(*static_cast<const ULONG64 *>(scan->GetFieldData(SCRIPT_FIELD_CONTEXT_PROCESS)), m_Upid);
    EXPECT_EQ(*static_cast<const ULONG *>(scan->GetFieldData(SCRIPT_FIELD_SOURCE_KIND)), SCRIPT_SOURCE_SCANNED);
    EXPECT_EQ(m_World.Bus().Throws()[0].How, qv::testing::RecordingBus::Kind::Now);
}

} // namespace
