// As root, on this kernel: the loaded eBPF sensor on a bus that carries
// ConfigZero's model blocks (the model with its built-in configuration, the
// record writer and the enhancer that reads the parent's image path). A shell
// tree of a child whose tree the test controls, `sh -c 'sleep 1 & wait'`,
// is recorded, enhanced, reaped once enough later processes have retired,
// and ended with its last process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bpf/events/testing/exec_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "core/config/event_ids.h"
#include "core/sm_query.h"
#include "core/tag_collection.h"
#include "detect/model/model_classes.h"
#include "detect/model/situational_model.h"
#include "runtime/testing/temp_root.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/storage_manager.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;
constexpr SM_ID kProcesses = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr SM_ID kImagePath = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x0D}};

std::string ConfigZeroText()
{
    std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/configzero.qvconf");
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// ConfigZero's text from the line that starts with `from` to the end of the
// line that starts with `to`; empty when either is missing.
std::string Between(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t begin = text.find("\n" + from);
    const size_t last = begin == std::string::npos ? begin : text.find("\n" + to, begin);
    const size_t end = last == std::string::npos ? last : text.find('\n', last + 1);
    return end == std::string::npos ? std::string() : text.substr(begin + 1, end - begin);
}

void ReplaceOnce(std::string *text, const std::string &from, const std::string &to)
{
    const size_t at = text->find(from);
    if (at != std::string::npos) {
        text->replace(at, from.size(), to);
    }
}

// The exec bus with the model's classes and ConfigZero's model blocks; the
// process events and the model's own go through the model's components as
// in ConfigZero, then to R.
std::string ModelBusSource()
{
    const std::string zero = ConfigZeroText();
    const std::string model = Between(zero, "data sm_config {", "early SituationalModel config sm_config");
    const std::string components =
        Between(zero, "receiver smactor SmDispositionActor", "receiver smenhancer SMEnhancer");
    if (model.empty() || components.empty()) {
        return std::string();
    }
    std::string source = ExecBusSource();
    ReplaceOnce(&source, "class 0x47A",
                "class 0x47A class 0x431 class 0x800003ED class 0x47E class 0x48A class 0x3F3 class 0x80003ED "
                "class 0x3F4 class 0x40D");
    ReplaceOnce(&source, "route ProcessExecuted { node F { yes { now R } } }\n",
                "route ProcessExecuted { node F { yes { now smenhancer now smactor cookie 1 now R } } }\n");
    ReplaceOnce(&source, "route SyntheticProcess { node F { yes { now R } } }\n",
                "route SyntheticProcess { node F { yes { now smactor cookie 1 now R } } }\n");
    // The components before the routes that name them.
    source.insert(source.find("\nroute ") + 1, model + components);
    source += "route ProcessTerminated { node F { yes { now R } } }\n"
              "route ReapProcess { node F { yes { now smactor cookie 0 now smactor cookie 2 now R } } }\n"
              "route ProcessTreeEnded { node F { yes { now R } } }\n";
    return source;
}

const std::vector<CLASS_TABLE_ENTRY> &ModelKernelClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = [] {
        std::vector<CLASS_TABLE_ENTRY> extra(std::begin(ModelClassRows), std::end(ModelClassRows));
        extra.push_back({CLID_ThrowEvent, CreateThrowEventInstance});
        extra.push_back({CLID_TagSet, CreateTagSetInstance});
        std::vector<CLASS_TABLE_ENTRY> rows = RealSensorClasses();
        rows.insert(rows.end() - 2, extra.begin(), extra.end());
        return rows;
    }();
    return table;
}

FieldForm ModelFieldForm(IEventBus *bus, USHORT field)
{
    return field == FIELD_PARENT_IMAGE_FILE_NAME ? FieldForm::Text : ExecFieldForm(bus, field);
}

class ModelEventLog : public ReceivedEventLog {
public:
    ModelEventLog() : ReceivedEventLog(ModelFieldForm, false) {}
};

// Runs argv and reaps it; the pid, or -1.
pid_t RunToEnd(const char *path, const std::vector<const char *> &argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const char *arg : argv) {
            args.push_back(const_cast<char *>(arg));
        }
        args.push_back(nullptr);
        execv(path, args.data());
        _exit(127);
    }
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    return pid;
}

class SmKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
        m_Registry = true;
        const std::string source = ModelBusSource();
        ASSERT_FALSE(source.empty()) << "ConfigZero's model blocks were not found";
        std::string why;
        ASSERT_EQ(m_Kernel.Create(source, ModelKernelClassTable(), &why), STATUS_SUCCESS) << why;
        m_Log.Attach(m_Kernel.Bus());
        ASSERT_EQ(m_Kernel.Start(&why), STATUS_SUCCESS) << why;
    }
    void TearDown() override
    {
        m_Kernel.Stop();
        if (m_Registry) {
            StorageManagerShutdown();
            QvRegistryUninitialize();
        }
    }

    // The first event of the id that passes the check, waited for.
    bool WaitFor(ULONG eventId, const std::function<bool(const ReceivedEvent &)> &match, ReceivedEvent *found,
                 std::chrono::seconds limit = kDeadline)
    {
        return WaitUntil(
            [&] {
                for (const ReceivedEvent &seen : m_Log.Of(eventId)) {
                    if (match(seen)) {
                        *found = seen;
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    // The rows of the process collection for the UPID and its image path.
    ULONG Record(ULONG64 upid, std::vector<UCHAR> *image)
    {
        ComponentContext *context = m_Kernel.Context();
        ISmQuery *query = nullptr;
        IResultSet *result = nullptr;
        ULONG rows = ~0u;
        if (NT_SUCCESS(ComponentContextOps.CreateInstance(context, CLID_SmQuery, IID_ISmQuery,
                                                          reinterpret_cast<void **>(&query))) &&
            NT_SUCCESS(ComponentContextOps.CreateInstance(context, CLID_ResultSet, IID_IResultSet,
                                                          reinterpret_cast<void **>(&result))) &&
            NT_SUCCESS(query->SimpleQuery(&kProcesses, 1, &kImagePath, &upid, sizeof(upid), result))) {
            rows = result->GetRowCount();
            const void *value = nullptr;
            ULONG length = 0;
            if (rows == 1 && NT_SUCCESS(result->SetCurrentRow(0)) &&
                NT_SUCCESS(result->GetAttribute(0, &value, &length)) && value != nullptr) {
                image->assign(static_cast<const UCHAR *>(value), static_cast<const UCHAR *>(value) + length);
            }
        }
        ReleaseInterface(result);
        ReleaseInterface(query);
        return rows;
    }

    // The command line the shell command-line reconstructor's query in
    // ConfigZero reads for the UPID, narrowed; "<no row>" when there is none.
    std::string CommandLine(ULONG64 upid)
    {
        const std::string zero = ConfigZeroText();
        const std::string marker = "data shellrecon_query { u16 ";
        const size_t at = zero.find(marker);
        if (at == std::string::npos) {
            return "<no query>";
        }
        const USHORT queryId = static_cast<USHORT>(std::stoul(zero.substr(at + marker.size())));
        SituationalModel *model = nullptr;
        IResultSet *result = nullptr;
        std::string line = "<no row>";
        const SM_PARAMETER parameter{&upid, sizeof(upid)};
        const void *value = nullptr;
        ULONG length = 0;
        if (NT_SUCCESS(GetSituationalModel(m_Kernel.Context(), &model)) &&
            NT_SUCCESS(ComponentContextOps.CreateInstance(m_Kernel.Context(), CLID_ResultSet, IID_IResultSet,
                                                          reinterpret_cast<void **>(&result))) &&
            NT_SUCCESS(model->QueryById(&queryId, 1, &parameter, 0, result)) && result->GetRowCount() == 1 &&
            NT_SUCCESS(result->SetCurrentRow(0)) && NT_SUCCESS(result->GetAttribute(0, &value, &length))) {
            line.clear();
            const auto *units = static_cast<const UCHAR *>(value);
            for (ULONG i = 0; value != nullptr && i + 1 < length; i += 2) {
                line += static_cast<char>(units[i]);
            }
        }
        ReleaseInterface(result);
        return line;
    }

    ULONG64 Lost() { return LostRecords(m_Kernel.Sensor(), {SARNEL_MSG_EXEC, SARNEL_MSG_EXIT}); }

    TempRoot m_Root;
    bool m_Registry = false;
    ModelEventLog m_Log;
    SensorKernelHarness m_Kernel;
};

TEST_F(SmKernelTest, ShellTreeIsRecordedEnhancedReapedAndEnded)
{
    const ULONG64 lostBefore = Lost();
    // The shell's parent is a fork that never executes: the model knows no
    // tree of it, so the shell starts a tree of its own that holds only the
    // shell and its sleep (a child of this process would join this
    // process's tree, which outlives the test).
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(pids[0]);
        const pid_t shell = fork();
        if (shell == 0) {
            execl("/bin/sh", "sh", "-c", "sleep 1 & wait", static_cast<char *>(nullptr));
            _exit(127);
        }
        (void)!write(pids[1], &shell, sizeof(shell));
        int status = 0;
        waitpid(shell, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    close(pids[1]);
    pid_t shellPid = -1;
    ASSERT_EQ(read(pids[0], &shellPid, sizeof(shellPid)), ssize_t(sizeof(shellPid)));
    close(pids[0]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the shell tree failed: " << status;

    ReceivedEvent shell;
    ReceivedEvent sleeper;
    const auto isShell = [shellPid](const ReceivedEvent &e) {
        return e.Number(FIELD_RAW_PROCESS_ID) == ULONG64(shellPid);
    };
    if (!WaitFor(EVENT_PROCESS_EXECUTED, isShell, &shell)) {
        ASSERT_GT(Lost(), lostBefore) << "the shell's start was not reported and no record was counted lost";
        GTEST_SKIP() << "the rings were full: the shell's start was dropped and counted";
    }
    const ULONG64 shellUpid = shell.Number(FIELD_PROCESS_UPID);
    const auto sleepOfShell = [shellUpid](const ReceivedEvent &e) {
        return e.Number(FIELD_PARENT_PROCESS_UPID) == shellUpid;
    };
    if (!WaitFor(EVENT_PROCESS_EXECUTED, sleepOfShell, &sleeper)) {
        ASSERT_GT(Lost(), lostBefore) << "the sleep's start was not reported and no record was counted lost";
        GTEST_SKIP() << "the rings were full: the sleep's start was dropped and counted";
    }
    const ULONG64 sleepUpid = sleeper.Number(FIELD_PROCESS_UPID);
    ASSERT_NE(shellUpid, sleepUpid);

    // The enhancer read the shell's image path from the shell's record.
    EXPECT_NE(shell.Text(FIELD_IMAGE_FILE_NAME), "<absent>");
    EXPECT_EQ(sleeper.Text(FIELD_PARENT_IMAGE_FILE_NAME), shell.Text(FIELD_IMAGE_FILE_NAME));
    // Both have records until they are reaped. A busy host retires 128
    // processes quickly and may reap them before the query: a missing
    // record is then right only if its reap follows.
    const auto reapOf = [](ULONG64 upid) {
        return [upid](const ReceivedEvent &e) { return e.Number(FIELD_CONTEXT_PROCESS_ID) == upid; };
    };
    std::vector<UCHAR> shellImage, sleepImage;
    bool recorded = true;
    for (const auto &[upid, image] : {std::pair{shellUpid, &shellImage}, std::pair{sleepUpid, &sleepImage}}) {
        const ULONG rows = Record(upid, image);
        ReceivedEvent reap;
        if (rows == 0 && WaitFor(EVENT_REAP_PROCESS, reapOf(upid), &reap, 10s)) {
            recorded = false;
            continue;
        }
        EXPECT_EQ(rows, 1u) << "no record and no reap for UPID " << upid;
        EXPECT_FALSE(image->empty());
    }
    if (recorded) {
        EXPECT_NE(shellImage, sleepImage);
        // The record keeps the command line, which the shell command-line
        // reconstructor reads by UPID.
        EXPECT_EQ(CommandLine(shellUpid), shell.Text(FIELD_COMMAND_LINE));
        EXPECT_NE(shell.Text(FIELD_COMMAND_LINE).find("sleep 1 & wait"), std::string::npos)
            << shell.Text(FIELD_COMMAND_LINE);
    }
    // One tree, of the shell's own.
    const ULONG64 tree = shell.Number(FIELD_PROCESS_TREE_ID);
    ASSERT_NE(tree, ~0ull) << "the shell carries no tree id";
    EXPECT_EQ(sleeper.Number(FIELD_PROCESS_TREE_ID), tree);

    // 128 later retirements push both out of the reap ring: the host's own
    // and these short processes'.
    ReceivedEvent shellReap, sleepReap;
    const bool reaped = WaitUntil(
        [&] {
            if (WaitFor(EVENT_REAP_PROCESS, reapOf(shellUpid), &shellReap, 0s) &&
                WaitFor(EVENT_REAP_PROCESS, reapOf(sleepUpid), &sleepReap, 0s)) {
                return true;
            }
            for (int i = 0; i < 16; ++i) {
                RunToEnd("/bin/true", {"true"});
            }
            return false;
        },
        kDeadline);
    if (!reaped) {
        ASSERT_GT(Lost(), lostBefore) << "no ReapProcess for both processes and no record was counted lost";
        GTEST_SKIP() << "the rings were full: an exit was dropped and counted";
    }
    EXPECT_EQ(shellReap.Number(FIELD_RAW_PROCESS_ID), shell.Number(FIELD_RAW_PROCESS_ID));
    EXPECT_EQ(sleepReap.Number(FIELD_RAW_PROCESS_ID), sleeper.Number(FIELD_RAW_PROCESS_ID));

    // The last of the two ends the tree, once.
    ReceivedEvent ended;
    ASSERT_TRUE(WaitFor(
        EVENT_PROCESS_TREE_ENDED, [tree](const ReceivedEvent &e) { return e.Number(FIELD_PROCESS_TREE_ID) == tree; },
        &ended, 30s))
        << "no ProcessTreeEnded for the shell's tree";
    size_t ends = 0;
    for (const ReceivedEvent &e : m_Log.Of(EVENT_PROCESS_TREE_ENDED)) {
        ends += e.Number(FIELD_PROCESS_TREE_ID) == tree ? 1 : 0;
    }
    EXPECT_EQ(ends, 1u);
    // The reap deleted both records.
    EXPECT_EQ(Record(shellUpid, &shellImage), 0u);
    EXPECT_EQ(Record(sleepUpid, &sleepImage), 0u);
}

} // namespace
