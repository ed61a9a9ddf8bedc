// Remote-response requests run by real bash through the actor and its task
// thread: acknowledgements, responses and their portions, the error answers
// of each failing step, and the idle limit on a clock the test moves.

#include <gtest/gtest.h>

#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/work_queue_components.h"
#include "response/remote/ktx_arguments.h"
#include "response/remote/ktx_events.h"
#include "response/remote/ktx_python_handler.h"
#include "response/remote/remote_response_actor.h"
#include "response/remote/tests/remote_test_support.h"
#include "runtime/base/pool.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

class RemoteResponseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveTestBus() = &m_Bus;
        SetActiveEventBusRoutine(ActiveTestBusRoutine);
        ClockOffset() = 0;
        InstallKtxClock(MovedClock);
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) RemoteResponseActor(m_Program.Context());
        ASSERT_NE(m_Actor, nullptr);
        ASSERT_EQ(m_Actor->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
        }
        // Tasks, their strings and the package digest all went with the actor.
        EXPECT_EQ(m_Counters.Objects(QV_TAG_KTX_STRING), 0);
        EXPECT_EQ(m_Counters.Objects(QV_TAG_KTX_PYTHON), 0);
        SetActiveEventBusRoutine(nullptr);
        ActiveTestBus() = nullptr;
        InstallKtxClock(nullptr);
        m_Bus.Clear();
    }

    void Send(const RequestFields &wanted)
    {
        IEvent *event = BuildRequest(m_Program, &m_Bus, wanted);
        ASSERT_NE(event, nullptr);
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
    }
    // Whether a response with output arrived (the script has started).
    bool WaitForOutput()
    {
        return m_Bus.WaitFor([](const std::vector<IEvent *> &events) {
            for (IEvent *event : events) {
                if (event->GetEventId() == EVENT_REMOTE_RESPONSE && event->GetFieldData(FIELD_REMOTE_RESPONSE_STDOUT)) {
                    return true;
                }
            }
            return false;
        });
    }
    // Sends and waits for the task's last response; the responses.
    std::vector<Response> Run(const RequestFields &wanted)
    {
        Send(wanted);
        EXPECT_TRUE(m_Bus.WaitForLast()) << "no last response";
        return m_Bus.Responses();
    }
    bool WaitNoTasks()
    {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (m_Actor->TaskCountForTest() != 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(5ms);
        }
        return m_Actor->TaskCountForTest() == 0;
    }

    PoolCounters m_Counters;
    TempRoot m_Root;
    CompiledConfiguration m_Config{kRemoteResponseSource};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_WorkQueuePassive}};
    ThreadedBus m_Bus{&m_Config.Sub()->Manifest};
    RemoteResponseActor *m_Actor = nullptr;
};

// One row per script: what its one final response carries.
struct ScriptCase {
    const char *Name;
    ULONG Code;
    std::string Script;
    std::map<USHORT, std::string> Arguments;
    std::optional<std::string> Stdout; // nullopt: no standard output field
    std::optional<std::string> Stderr;
};

TEST_F(RemoteResponseTest, ScriptsAnswerWithAcknowledgementAndOneFinalResponse)
{
    const ScriptCase cases[] = {
        {"silent", 1, "true", {}, std::nullopt, std::nullopt},
        {"positional",
         2,
         "echo \"$1|$2|$3|${10}|$#\"",
         {{FIELD_MAIL_ARGUMENTS, "a"}, {FIELD_IMAP_ARGUMENTS, "b c"}},
         std::string("a|b c|||10\n"),
         std::nullopt},
        {"crlf dropped, lone cr kept",
         5,
         "echo one\r\nprintf 'x\\ry\\n'",
         {},
         std::string("one\nx\ry\n"),
         std::nullopt},
        {"stderr", 6, "echo oops >&2", {}, std::nullopt, std::string("oops\n")},
        {"code 9 without guardrails", 9, "echo \"[$4]\"", {}, std::string("[]\n"), std::nullopt},
        {"working directory", 7, "pwd", {}, std::string("/\n"), std::nullopt},
    };
    for (const ScriptCase &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.Clear();
        RequestFields wanted;
        wanted.Code = c.Code;
        wanted.Script = c.Script;
        wanted.Arguments = c.Arguments;
        const std::vector<Response> responses = Run(wanted);
        EXPECT_EQ(m_Bus.Count(EVENT_REMOTE_RESPONSE_ACKNOWLEDGMENT), 1u);
        ASSERT_FALSE(responses.empty());
        const Response &last = responses.back();
        EXPECT_EQ(last.Sequence, responses.size());
        EXPECT_EQ(last.LastSequence, last.Sequence);
        EXPECT_FALSE(last.ErrorCode.has_value());
        EXPECT_EQ(last.Carried, 77u);
        EXPECT_GE(last.EndTime, last.StartTime);
        std::string out;
        std::string err;
        for (const Response &r : responses) {
            out += r.Stdout.value_or("");
            err += r.Stderr.value_or("");
        }
        EXPECT_EQ(out, c.Stdout.value_or(""));
        EXPECT_EQ(err, c.Stderr.value_or(""));
        if (!c.Stdout && !c.Stderr) {
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_FALSE(last.Stdout.has_value());
            EXPECT_FALSE(last.Stderr.has_value());
        }
        EXPECT_TRUE(WaitNoTasks());
    }
    // The thread is back asleep: the task event is reset with the list empty.
    EXPECT_FALSE(m_Actor->IsTaskEventSetForTest());
}

TEST_F(RemoteResponseTest, ChattyOutputComesInIncreasingPortions)
{
    RequestFields wanted;
    wanted.Script = "head -c 100000 /dev/zero | tr '\\0' a";
    const std::vector<Response> responses = Run(wanted);
    ASSERT_GE(responses.size(), 100000u / KTX_STDOUT_PORTION);
    for (size_t i = 0; i < responses.size(); ++i) {
        EXPECT_EQ(responses[i].Sequence, i + 1);
        EXPECT_EQ(responses[i].LastSequence, i + 1 == responses.size() ? i + 1 : 0u);
        EXPECT_LE(responses[i].Stdout.value_or("").size(), KTX_STDOUT_PORTION);
    }
    EXPECT_EQ(JoinedStdout(responses), std::string(100000, 'a'));
}

TEST_F(RemoteResponseTest, ImmediateAnswersAndRefusals)
{
    // Code 3: the working directory at once, no task.
    RequestFields wanted;
    wanted.Code = 3;
    Send(wanted);
    std::vector<Response> responses = m_Bus.Responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Stdout.value_or(""), "/");
    EXPECT_EQ(responses[0].Sequence, 1u);
    EXPECT_EQ(responses[0].LastSequence, 1u);
    EXPECT_EQ(m_Actor->TaskCountForTest(), 0u);

    // Unknown codes: acknowledged, then one error answer.
    for (const ULONG code : {0u, 4u, 8u, 11u}) {
        SCOPED_TRACE(code);
        m_Bus.Clear();
        wanted.Code = code;
        Send(wanted);
        EXPECT_EQ(m_Bus.Count(EVENT_REMOTE_RESPONSE_ACKNOWLEDGMENT), 1u);
        responses = m_Bus.Responses();
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].ErrorCode.value_or(0), KTX_ERROR_UNKNOWN_COMMAND);
        EXPECT_EQ(responses[0].Message.value_or("").substr(0, 42), "An error has occurred: L000000f0 Sc000000d");
        EXPECT_EQ(responses[0].LastSequence, 1u);
    }

    // Without a working directory or the carried value: neither acknowledged
    // nor run.
    for (const USHORT missing : {FIELD_REMOTE_RESPONSE_WORKING_DIRECTORY, FIELD_REMOTE_RESPONSE_CARRIED_VALUE,
                                 FIELD_REQUEST_ID, FIELD_REMOTE_RESPONSE_SESSION_ID}) {
        SCOPED_TRACE(missing);
        m_Bus.Clear();
        RequestFields bare;
        bare.Script = "touch " + (m_Root.Path() / "ran").string();
        bare.Omit = {missing};
        Send(bare);
        EXPECT_EQ(m_Bus.Count(EVENT_REMOTE_RESPONSE_ACKNOWLEDGMENT), 0u);
        EXPECT_EQ(m_Bus.Count(EVENT_REMOTE_RESPONSE), 0u);
        EXPECT_EQ(m_Actor->TaskCountForTest(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(m_Root.Path() / "ran"));
}

TEST_F(RemoteResponseTest, ArgumentFailuresAreAnsweredAtTheirLocation)
{
    const struct {
        const char *Name;
        RequestFields Wanted;
        USHORT ErrorCode;
        std::string MessageStart;
    } cases[] = {
        {"no script",
         [] {
             RequestFields s;
             s.Script.reset();
             return s;
         }(),
         KTX_ERROR_GENERAL, "An error has occurred: L00000064 Sc000000d"},
        {"guardrails out of range",
         [] {
             RequestFields s;
             s.Code = 9;
             s.Arguments[FIELD_REMOTE_RESPONSE_ARGUMENT4] = "5;50;104857600";
             return s;
         }(),
         KTX_ERROR_INVALID_GUARDRAILS, "The execution of the custom script command failed due to invalid guardrails"},
        {"guardrails too short",
         [] {
             RequestFields s;
             s.Code = 9;
             s.Arguments[FIELD_REMOTE_RESPONSE_ARGUMENT4] = "60;50";
             return s;
         }(),
         KTX_ERROR_INVALID_GUARDRAILS, "The execution of the custom script command failed due to invalid guardrails"},
        {"missing working directory",
         [] {
             RequestFields s;
             s.WorkingDirectory = "/nonexistent-qv";
             return s;
         }(),
         KTX_ERROR_GENERAL, "An error has occurred: L0000001e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        m_Bus.Clear();
        Send(c.Wanted);
        const std::vector<Response> responses = m_Bus.Responses();
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].ErrorCode.value_or(0), c.ErrorCode);
        EXPECT_EQ(responses[0].Message.value_or("").substr(0, c.MessageStart.size()), c.MessageStart);
        EXPECT_EQ(responses[0].Sequence, 1u);
        EXPECT_EQ(responses[0].LastSequence, 1u);
        EXPECT_EQ(m_Actor->TaskCountForTest(), 0u);
    }
}

TEST_F(RemoteResponseTest, ASilentCommandIsEndedAtTheIdleLimit)
{
    RequestFields wanted;
    wanted.Script = "echo started; exec sleep 600";
    Send(wanted);
    ASSERT_TRUE(WaitForOutput());
    ASSERT_EQ(m_Actor->TaskCountForTest(), 1u);
    MoveClock(std::chrono::milliseconds(KTX_IDLE_LIMIT_MS) - 5s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * KTX_EPOLL_TIMEOUT_MS));
    EXPECT_EQ(m_Actor->TaskCountForTest(), 1u) << "ended before the limit";
    MoveClock(6s);
    ASSERT_TRUE(m_Bus.WaitForLast());
    const std::vector<Response> responses = m_Bus.Responses();
    ASSERT_EQ(responses.size(), 2u);
    const Response &last = responses.back();
    EXPECT_EQ(last.Sequence, 2u);
    EXPECT_EQ(last.LastSequence, 2u);
    EXPECT_FALSE(last.ErrorCode.has_value());
    EXPECT_EQ(last.Message.value_or("").substr(0, 42), "An error has occurred: L000000dc Sc00000b5");
    EXPECT_EQ(last.Stderr.value_or(""),
              "The command was terminated as it has not produced any output for a long time.");
    EXPECT_TRUE(WaitNoTasks());
    EXPECT_FALSE(m_Actor->IsTaskEventSetForTest());
}

// Without guardrails a script that keeps talking is still held to a run
// time: the settings store's limit, then the same grace as under guardrails.
TEST_F(RemoteResponseTest, AChattyScriptWithoutGuardrailsEndsAtTheTimeLimit)
{
    FakeSettingsReader settings;
    settings.Set(u"KtxScrTmo", {30, 0, 0, 0});
    InstalledService<ISettingsReader> installed{QvInstallSettingsReader, &settings};
    RequestFields wanted;
    wanted.Script = "while :; do echo tick; sleep 0.1; done";
    Send(wanted);
    ASSERT_TRUE(WaitForOutput());
    MoveClock(30s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * KTX_EPOLL_TIMEOUT_MS));
    EXPECT_EQ(m_Actor->TaskCountForTest(), 1u) << "ended within the grace";
    MoveClock(std::chrono::milliseconds(KTX_TIMEOUT_GRACE_MS) + 1s);
    ASSERT_TRUE(m_Bus.WaitForLast());
    const Response last = m_Bus.Responses().back();
    EXPECT_EQ(last.ErrorCode.value_or(0), KTX_ERROR_TIMED_OUT);
    EXPECT_EQ(last.Message.value_or(""), "The command timed out.");
    EXPECT_EQ(last.LastSequence, last.Sequence);
    EXPECT_TRUE(WaitNoTasks());
}

TEST(KtxScriptTimeLimitTest, TheSettingOrItsDefault)
{
    struct Case {
        const char *Name;
        std::optional<std::vector<UCHAR>> Value;
        ULONG Expected;
    } cases[] = {
        {"missing", std::nullopt, 3600},
        {"30 s", std::vector<UCHAR>{30, 0, 0, 0}, 30},
        {"0 is the default", std::vector<UCHAR>{0, 0, 0, 0}, 3600},
        {"not a u32", std::vector<UCHAR>{30, 0}, 3600},
    };
    for (const Case &c : cases) {
        FakeSettingsReader settings;
        if (c.Value.has_value()) {
            settings.Set(u"KtxScrTmo", *c.Value);
        }
        InstalledService<ISettingsReader> installed{QvInstallSettingsReader, &settings};
        EXPECT_EQ(KtxScriptTimeLimitSeconds(), c.Expected) << c.Name;
    }
}

// Whether pid is still running (a zombie that waits for its reaper is not).
bool IsRunning(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// A daemon the script starts in a session of its own, whose parent exits at
// once: a stop of the script ends it as well.
TEST_F(RemoteResponseTest, TheActorEndsDescendantsThatLeftTheScriptsSession)
{
    const std::string marker = (m_Root.Path() / "pid").string();
    RequestFields wanted;
    wanted.Script = "(setsid sh -c 'echo $$ > " + marker + ".new; mv " + marker + ".new " + marker +
                    "; exec sleep 600' &); exec sleep 600";
    Send(wanted);
    pid_t pid = 0;
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (pid == 0 && std::chrono::steady_clock::now() < limit) {
        std::ifstream file(marker);
        if (!(file >> pid)) {
            pid = 0;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(IsRunning(pid));
    static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
    m_Actor = nullptr;
    limit = std::chrono::steady_clock::now() + 10s;
    while (IsRunning(pid) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
    }
    const bool outlived = IsRunning(pid);
    if (outlived) {
        kill(pid, SIGKILL);
    }
    EXPECT_FALSE(outlived) << "the daemon outlived the script's stop";
}

TEST_F(RemoteResponseTest, TheActorEndsRunningTasksWhenItGoes)
{
    const std::string marker = (m_Root.Path() / "pid").string();
    RequestFields wanted;
    wanted.Script = "echo $$ > " + marker + "; exec sleep 600";
    Send(wanted);
    pid_t pid = 0;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (pid == 0 && std::chrono::steady_clock::now() < limit) {
        FILE *file = fopen(marker.c_str(), "r");
        if (file != nullptr) {
            if (fscanf(file, "%d", &pid) != 1) {
                pid = 0;
            }
            fclose(file);
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0);
    static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
    m_Actor = nullptr;
    EXPECT_NE(kill(pid, 0), 0) << "the script outlived the actor";
}

TEST(KtxArgumentsTest, BashBannerIsCheckedForItsMajorVersion)
{
    const struct {
        const char *Output;
        NTSTATUS Expected;
    } cases[] = {
        {"GNU bash, version 5.2.15(1)-release (x86_64-pc-linux-gnu)\n", STATUS_SUCCESS},
        {"GNU bash, version 3.0", STATUS_SUCCESS},
        {"GNU bash, version 10.1.0(1)-release", STATUS_SUCCESS},
        {"GNU bash, version 2.05b.0(1)-release", STATUS_REVISION_MISMATCH},
        {"GNU bash, version 5-release", STATUS_REVISION_MISMATCH},
        {"GNU bash, version x.1.0(1)-release", STATUS_REVISION_MISMATCH},
        {"GNU bash, version ", STATUS_UNSUCCESSFUL},
        {"zsh 5.9 (x86_64-debian-linux-gnu)", STATUS_UNSUCCESSFUL},
        {"", STATUS_UNSUCCESSFUL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Output);
        EXPECT_EQ(KtxCheckBashVersion(c.Output, static_cast<ULONG>(strlen(c.Output)), STATUS_SUCCESS), c.Expected);
    }
    // The check's answer is the task's status when the banner is good.
    EXPECT_EQ(KtxCheckBashVersion(cases[0].Output, static_cast<ULONG>(strlen(cases[0].Output)), STATUS_UNSUCCESSFUL),
              STATUS_UNSUCCESSFUL);
}

TEST(KtxArgumentsTest, LineEndsAndDuplicationLimits)
{
    const struct {
        const char *In;
        const char *Out;
    } cases[] = {{"a\r\nb", "a\nb"}, {"a\rb", "a\rb"}, {"\r\r\n", "\r\n"}, {"\r\n\r\n", "\n\n"}, {"", ""}};
    for (const auto &c : cases) {
        char *text = nullptr;
        ASSERT_EQ(KtxDuplicateString(c.In, &text), STATUS_SUCCESS);
        KtxNormalizeLineEnds(text);
        EXPECT_STREQ(text, c.Out);
        KtxFreeString(text);
    }
    std::string unterminated(KTX_DUPLICATE_LIMIT, 'x');
    char *copy = nullptr;
    EXPECT_EQ(KtxDuplicateString(unterminated.c_str(), &copy), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(copy, nullptr);
    unterminated.resize(KTX_DUPLICATE_LIMIT - 1);
    ASSERT_EQ(KtxDuplicateString(unterminated.c_str(), &copy), STATUS_SUCCESS);
    KtxFreeString(copy);
}

} // namespace

namespace {

// In a child with a mount namespace of its own, a /bin/bash whose banner is
// version 2: every script command is refused at the bash check. The child's
// exit code tells what it saw (0 as expected).
int RunWithOldBash(const std::string &fake)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fake.c_str(), "/bin/bash", nullptr, MS_BIND, nullptr) != 0) {
        return 10;
    }
    CompiledConfiguration config{kRemoteResponseSource};
    ProgramContext program{{CLID_PopulateEvent, CLID_WorkQueuePassive}};
    ThreadedBus bus{&config.Sub()->Manifest};
    bus.SetContext(program.Context());
    ActiveTestBus() = &bus;
    SetActiveEventBusRoutine(ActiveTestBusRoutine);
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) RemoteResponseActor(program.Context());
    if (actor == nullptr || actor->Initialize() != STATUS_SUCCESS) {
        return 11;
    }
    int result = 0;
    for (const ULONG code : {1u, 9u, 10u}) {
        bus.Clear();
        RequestFields wanted;
        wanted.Code = code;
        IEvent *event = BuildRequest(program, &bus, wanted);
        EVENT_DISPATCH_INFO info{};
        info.Bus = &bus;
        actor->HandleEvent(&info, event, 0);
        event->Release();
        const std::vector<Response> responses = bus.Responses();
        if (responses.size() != 1 ||
            responses[0].Message.value_or("").rfind("An error has occurred: L00000014 Sc0000059", 0) != 0) {
            result = 20 + static_cast<int>(code);
        }
    }
    static_cast<IObject *>(static_cast<IEventReceiver *>(actor))->Release();
    SetActiveEventBusRoutine(nullptr);
    ActiveTestBus() = nullptr;
    return result;
}

TEST(RemoteBashVersionTest, AnOldBashRefusesEveryScriptCommand)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    char shell[PATH_MAX] = {};
    if (realpath("/bin/sh", shell) == nullptr || strstr(shell, "bash") != nullptr) {
        GTEST_SKIP() << "the fake bash needs a /bin/sh that is not bash";
    }
    TempRoot root;
    const std::string fake = (root.Path() / "bash").string();
    {
        std::ofstream out(fake);
        out << "#!/bin/sh\necho 'GNU bash, version 2.05b.0(1)-release (x86_64-pc-linux-gnu)'\n";
    }
    chmod(fake.c_str(), 0755);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(RunWithOldBash(fake));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 set-up, 11 actor, 2x the command code answered otherwise";
}

} // namespace
