// Recovery actions against real processes and files: kills by pattern with
// dry runs and the protected set, deletes by pattern through the directory
// descriptor (doubled slashes, a symlinked directory, a link inside, a
// subdirectory), and the configuration switch.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "response/actions/recovery_action_actor.h"
#include "response/actions/tests/fake_maps.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/text/strings.h"
#include "sensor/state/backend.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ProgramContext;
using qv::testing::RecordingBus;
using qv::testing::UpidMaps;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x400048A class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver recovery 0x400048A
    field 4    Status                        type 3      wire 0
    field 13   ImageFileName                 type 0x2006 wire 2
    field 14   CommandLine                   type 0x2006 wire 2
    field 15   ConfigurationName             type 0x2006 wire 2
    field 44   RawProcessId                  type 1      wire 0
    field 104  DirectoryPath                 type 0x2006 wire 2
    field 311  ConfigLocation                type 11     wire 0
    field 312  ConfigIndex                   type 11     wire 0
    field 600  RequestId                     type 0x400F wire 2
    field 6481 ConfigModeValue               type 3      wire 0
    field 6715 ConfigurationId               type 11     wire 0
    field 6716 FromConfigurationId           type 3      wire 0
    field 6405 ImageFileNameExpression       type 0x2006 wire 2
    field 6404 CommandLineExpression         type 0x2006 wire 2
    field 6406 RecoveryKillFlags             type 3      wire 0
    field 6441 BaseNameExpression            type 0x2006 wire 2
    field 6442 RecoveryDeleteFlags           type 3      wire 0
    field 6403 RecoveryItemsDone             type 3      wire 0
    field 6402 RecoveryItemsMatched          type 3      wire 0
    event 0x3100018B ConfigModeSwitch { ConfigLocation ConfigIndex ConfigModeValue optional RequestId optional }
    event 0x30800F14 RecoveryActionSwitchConfiguration {
        RequestId optional FromConfigurationId optional ConfigurationId optional
    }
    event 0x30800F15 RecoveryActionSwitchConfigurationFailed { ConfigurationId Status RequestId optional }
    event 0x30800E40 RecoveryActionKillProcesses {
        RequestId optional ImageFileNameExpression optional CommandLineExpression optional RecoveryKillFlags optional
    }
    event 0x30800E41 RecoveryActionKillProcessItem { RawProcessId ImageFileName CommandLine Status RequestId optional }
    event 0x30800E42 RecoveryActionKillProcessesComplete {
        RecoveryItemsDone RecoveryItemsMatched Status RequestId optional
    }
    event 0x30800E63 RecoveryActionDeleteFiles {
        RequestId optional DirectoryPath optional BaseNameExpression optional RecoveryDeleteFlags optional
    }
    event 0x30800E65 RecoveryActionDeleteFileItem { ConfigurationName Status RequestId optional }
    event 0x30800E64 RecoveryActionDeleteFilesComplete {
        RecoveryItemsDone RecoveryItemsMatched Status RequestId optional
    }
    field 352  ChannelId                     type 3      wire 0
    field 353  ChannelVersion                type 3      wire 0
    field 6641 RecoveryChannelFlags          type 3      wire 0
    field 6642 RecoveryItemKind              type 11     wire 0
    field 4919 ChannelRecordCount            type 3      wire 0
    event 0x30800ED8 RecoveryActionDeleteChannel { ChannelId optional RecoveryChannelFlags optional RequestId optional }
    event 0x30800EDA RecoveryActionDeleteChannelItem {
        RecoveryItemKind Status ChannelRecordCount optional ChannelVersion optional ConfigurationName optional
        RequestId optional
    }
    event 0x30800ED9 RecoveryActionDeleteChannelComplete {
        Status RecoveryItemsMatched RecoveryItemsDone RequestId optional
    }
    route RecoveryActionKillProcesses { node never { no { now recovery } } }
)";

constexpr ULONG kDryRun = 0x80000000u;

// A UTF-16 copy that lives as long as the object.
struct Text {
    explicit Text(const std::string &text) : Units(text.begin(), text.end())
    {
        Value.Buffer = Units.data();
        Value.Length = static_cast<USHORT>(Units.size() * sizeof(WCHAR));
        Value.MaximumLength = Value.Length;
    }
    std::vector<WCHAR> Units;
    UNICODE_STRING Value{};
};

std::string Narrow(const void *field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    std::string out;
    for (USHORT i = 0; text != nullptr && i < text->Length / sizeof(WCHAR); ++i) {
        out.push_back(static_cast<char>(text->Buffer[i]));
    }
    return out;
}

// A process outside the test's tree running "sleep" with a marker argument.
pid_t SpawnSleeper(const std::string &marker)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(fds[0]);
            close(fds[1]);
            execl("/bin/sleep", "sleep", marker.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        (void)!write(fds[1], &grandchild, sizeof(grandchild));
        _exit(0);
    }
    close(fds[1]);
    pid_t pid = -1;
    if (read(fds[0], &pid, sizeof(pid)) != sizeof(pid)) {
        pid = -1;
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return pid;
}

std::string CommandLineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// Waits until the process runs its program (its command line shows the marker).
bool WaitExec(pid_t pid, const std::string &marker)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
        if (CommandLineOf(pid).find(marker) != std::string::npos) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

bool IsGone(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return true;
    }
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

bool WaitGone(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
        if (IsGone(pid)) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

struct Item {
    std::string Text; // the file path, or the command line
    ULONG64 Pid;
    ULONG Status;
};
struct Outcome {
    std::vector<Item> Items;
    ULONG Done = ~0u;
    ULONG Matched = ~0u;
    ULONG Status = ~0u;
    bool Completed = false;
    const Item *Find(const std::string &text) const
    {
        for (const Item &item : Items) {
            if (item.Text == text) {
                return &item;
            }
        }
        return nullptr;
    }
};

class RecoveryActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        m_Actor = new (QvNonPaged, QV_TAG_OBJECT) RecoveryActionActor(m_Program.Context(), &m_Maps);
        ASSERT_NE(m_Actor, nullptr);
        char pattern[] = "/tmp/qv-recovery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Root = pattern;
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        if (m_Actor != nullptr) {
            static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_Root, ignored);
    }

    // Builds the request from (field, value) pairs, hands it over, and
    // collects what was thrown.
    Outcome Run(ULONG eventId, std::vector<std::pair<USHORT, const void *>> fields)
    {
        m_Bus.ReleaseThrown();
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        EXPECT_EQ(populate->InitializeEvent(eventId, &m_Bus), STATUS_SUCCESS);
        for (const auto &[field, value] : fields) {
            EXPECT_EQ(populate->SetFieldData(field, value), STATUS_SUCCESS) << field;
        }
        IEvent *event = nullptr;
        EXPECT_EQ(populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING), STATUS_SUCCESS);
        populate->Release();
        Outcome outcome;
        if (event == nullptr) {
            return outcome;
        }
        EVENT_DISPATCH_INFO info{};
        info.Bus = &m_Bus;
        m_Actor->HandleEvent(&info, event, 0);
        event->Release();
        for (const RecordingBus::Throw &thrown : m_Bus.Throws()) {
            IEvent *out = thrown.Event;
            const ULONG id = out->GetEventId();
            const auto *status = static_cast<const ULONG *>(out->GetFieldData(FIELD_STATUS));
            if (id == EVENT_RECOVERY_ACTION_KILL_PROCESS_ITEM) {
                const auto *pid = static_cast<const ULONG64 *>(out->GetFieldData(FIELD_RAW_PROCESS_ID));
                outcome.Items.push_back({Narrow(out->GetFieldData(FIELD_COMMAND_LINE)), pid != nullptr ? *pid : 0,
                                         status != nullptr ? *status : ~0u});
            } else if (id == EVENT_RECOVERY_ACTION_DELETE_FILE_ITEM) {
                outcome.Items.push_back(
                    {Narrow(out->GetFieldData(FIELD_CONFIGURATION_NAME)), 0, status != nullptr ? *status : ~0u});
            } else if (id == EVENT_RECOVERY_ACTION_KILL_PROCESSES_COMPLETE ||
                       id == EVENT_RECOVERY_ACTION_DELETE_FILES_COMPLETE) {
                outcome.Completed = true;
                outcome.Done = *static_cast<const ULONG *>(out->GetFieldData(FIELD_RECOVERY_ITEMS_DONE));
                outcome.Matched = *static_cast<const ULONG *>(out->GetFieldData(FIELD_RECOVERY_ITEMS_MATCHED));
                outcome.Status = status != nullptr ? *status : ~0u;
            } else {
                outcome.Status = status != nullptr ? *status : ~0u;
            }
        }
        return outcome;
    }

    Outcome Kill(const Text *image, const Text *command, const ULONG *flags)
    {
        return Run(EVENT_RECOVERY_ACTION_KILL_PROCESSES,
                   {{FIELD_REQUEST_ID, &m_RequestId},
                    {FIELD_IMAGE_FILE_NAME_EXPRESSION, image != nullptr ? &image->Value : nullptr},
                    {FIELD_COMMAND_LINE_EXPRESSION, command != nullptr ? &command->Value : nullptr},
                    {FIELD_RECOVERY_KILL_FLAGS, flags}});
    }

    Outcome Delete(const std::string &directory, const std::string &pattern, ULONG flags)
    {
        const Text dir(directory);
        const Text base(pattern);
        return Run(EVENT_RECOVERY_ACTION_DELETE_FILES, {{FIELD_REQUEST_ID, &m_RequestId},
                                                        {FIELD_DIRECTORY_PATH, &dir.Value},
                                                        {FIELD_BASE_NAME_EXPRESSION, &base.Value},
                                                        {FIELD_RECOVERY_DELETE_FLAGS, &flags}});
    }

    CompiledConfiguration m_Config{kSource};
    ProgramContext m_Program{{CLID_PopulateEvent}};
    RecordingBus m_Bus{&m_Config.Sub()->Manifest};
    UpidMaps m_Maps;
    RecoveryActionActor *m_Actor = nullptr;
    std::string m_Root;
    UCHAR m_RequestIdBytes[16] = {1, 2, 3};
    SIZED_BUFFER m_RequestId{sizeof(m_RequestIdBytes), m_RequestIdBytes};
};

TEST_F(RecoveryActionTest, KillsByCommandLineWithDryRunFirst)
{
    const std::string marker = "1000." + std::to_string(getpid());
    const pid_t first = SpawnSleeper(marker);
    const pid_t second = SpawnSleeper(marker);
    ASSERT_TRUE(WaitExec(first, marker));
    ASSERT_TRUE(WaitExec(second, marker));
    m_Maps.SetUpid(first, 41);
    const Text command("sleep " + marker);

    const ULONG dry = kDryRun;
    Outcome outcome = Kill(nullptr, &command, &dry);
    EXPECT_EQ(outcome.Status, 0x202A0006u);
    EXPECT_EQ(outcome.Matched, 2u);
    EXPECT_EQ(outcome.Done, 2u);
    ASSERT_EQ(outcome.Items.size(), 2u);
    for (const Item &item : outcome.Items) {
        EXPECT_EQ(item.Status, 0x202A0006u);
        EXPECT_EQ(item.Text, "sleep " + marker);
    }
    EXPECT_FALSE(IsGone(first));
    EXPECT_FALSE(IsGone(second));

    outcome = Kill(nullptr, &command, nullptr);
    EXPECT_EQ(outcome.Status, 0u);
    EXPECT_EQ(outcome.Matched, 2u);
    EXPECT_EQ(outcome.Done, 2u);
    EXPECT_TRUE(WaitGone(first));
    EXPECT_TRUE(WaitGone(second));
}

// The kernel-module build signals the matching process alone: no UPID is
// looked up, so another process of the same UPID in the maps stays.
TEST_F(RecoveryActionTest, TheKernelModuleBuildKillsOnlyTheMatchingProcess)
{
    const std::string marker = "1001." + std::to_string(getpid());
    const std::string other = "1002." + std::to_string(getpid());
    const pid_t matching = SpawnSleeper(marker);
    const pid_t sharing = SpawnSleeper(other);
    ASSERT_TRUE(WaitExec(matching, marker));
    ASSERT_TRUE(WaitExec(sharing, other));
    m_Maps.SetUpid(matching, 77);
    m_Maps.SetUpid(sharing, 77);
    const Text command("sleep " + marker);

    SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
    const Outcome outcome = Kill(nullptr, &command, nullptr);
    SetRunningSensorBuild(SENSOR_BUILD_BPF);
    EXPECT_EQ(outcome.Status, 0u);
    EXPECT_EQ(outcome.Matched, 1u);
    EXPECT_TRUE(WaitGone(matching));
    EXPECT_FALSE(IsGone(sharing));

    // The eBPF build takes the other process of the UPID with it.
    const pid_t next = SpawnSleeper(marker);
    ASSERT_TRUE(WaitExec(next, marker));
    m_Maps.SetUpid(next, 77);
    EXPECT_EQ(Kill(nullptr, &command, nullptr).Status, 0u);
    EXPECT_TRUE(WaitGone(next));
    EXPECT_TRUE(WaitGone(sharing));
    kill(sharing, SIGKILL);
}

TEST_F(RecoveryActionTest, ProtectedProcessesAreReportedNeverSignalled)
{
    // This test program plays the sensor: its own command line matches. A dry
    // run, since other runs of this program match as well.
    const std::string self = CommandLineOf(getpid()).substr(0, CommandLineOf(getpid()).find('\0'));
    const Text command(self + "*");
    const ULONG dry = kDryRun;
    Outcome outcome = Kill(nullptr, &command, &dry);
    bool sawSelf = false;
    for (const Item &item : outcome.Items) {
        if (item.Pid == static_cast<ULONG64>(getpid())) {
            sawSelf = true;
            EXPECT_EQ(item.Status, 0xE00E0028u);
        }
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_EQ(outcome.Status, 0x202A0006u);

    // Pid 1 by its image, in a dry run: reported as critical, not as killed.
    char exe[4096] = {};
    if (readlink("/proc/1/exe", exe, sizeof(exe) - 1) > 0) {
        const Text image(exe);
        outcome = Kill(&image, nullptr, &dry);
        bool sawInit = false;
        for (const Item &item : outcome.Items) {
            if (item.Pid == 1) {
                sawInit = true;
                EXPECT_EQ(item.Status, 0xE00E0028u);
            }
        }
        EXPECT_TRUE(sawInit);
        EXPECT_EQ(outcome.Done + 1, outcome.Matched);
    }
}

TEST_F(RecoveryActionTest, ExpressionEdgeCases)
{
    const Text empty("");
    const Text all("*");
    struct Case {
        const char *name;
        const Text *image;
        const Text *command;
        ULONG status;
    };
    const ULONG dry = kDryRun;
    const Case cases[] = {
        {"no expressions", nullptr, nullptr, 0xC000000D},
        {"both empty", &empty, &empty, 0xC000000D},
        {"empty image with a command line", &empty, &all, 0x202A0006},
        {"empty command line with an image", &all, &empty, 0x202A0006},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Kill(c.image, c.command, &dry);
        EXPECT_TRUE(outcome.Completed) << c.name;
        EXPECT_EQ(outcome.Status, c.status) << c.name;
        EXPECT_EQ(outcome.Matched, 0u) << c.name;
        EXPECT_TRUE(outcome.Items.empty()) << c.name;
    }
}

TEST_F(RecoveryActionTest, DeletesThroughTheDirectoryDescriptor)
{
    namespace fs = std::filesystem;
    const std::string dir = m_Root + "/x";
    const std::string outside = m_Root + "/outside.log";
    fs::create_directory(dir);
    std::ofstream(dir + "/a.log") << "a";
    std::ofstream(dir + "/keep.txt") << "k";
    std::ofstream(outside) << "o";
    fs::create_directory(dir + "/sub.log");
    fs::create_symlink(outside, dir + "/link.log");
    fs::create_directory_symlink(dir, m_Root + "/via");

    // Through a symbolic link: every match refused, nothing removed.
    Outcome outcome = Delete(m_Root + "/via", "*.log", 0);
    EXPECT_EQ(outcome.Status, 0u);
    EXPECT_EQ(outcome.Matched, 3u);
    EXPECT_EQ(outcome.Done, 0u);
    for (const Item &item : outcome.Items) {
        EXPECT_EQ(item.Status, 0xC0000098u) << item.Text;
    }
    EXPECT_TRUE(fs::exists(dir + "/a.log"));

    // Dry run on the real directory, written with doubled and trailing slashes.
    std::string doubled = "/";
    for (char c : dir) {
        doubled += c;
        if (c == '/') {
            doubled += '/';
        }
    }
    doubled += "//";
    outcome = Delete(doubled, "*.log", kDryRun);
    EXPECT_EQ(outcome.Status, 0x202A0006u);
    EXPECT_EQ(outcome.Matched, 3u);
    EXPECT_EQ(outcome.Done, 3u);
    ASSERT_NE(outcome.Find(dir + "/a.log"), nullptr);
    EXPECT_TRUE(fs::exists(dir + "/a.log"));

    outcome = Delete(doubled, "*.log", 0);
    EXPECT_EQ(outcome.Status, 0u);
    EXPECT_EQ(outcome.Matched, 3u);
    EXPECT_EQ(outcome.Done, 2u);
    ASSERT_NE(outcome.Find(dir + "/sub.log"), nullptr);
    EXPECT_EQ(outcome.Find(dir + "/sub.log")->Status, 0xC00000BAu);
    EXPECT_EQ(outcome.Find(dir + "/link.log")->Status, 0u);
    EXPECT_FALSE(fs::exists(dir + "/a.log"));
    EXPECT_FALSE(fs::is_symlink(dir + "/link.log"));
    EXPECT_TRUE(fs::exists(outside)) << "the link's target was touched";
    EXPECT_TRUE(fs::is_directory(dir + "/sub.log"));
    EXPECT_TRUE(fs::exists(dir + "/keep.txt"));

    // Flag bit 0 allows the linked path.
    outcome = Delete(m_Root + "/via/", "keep.*", 1);
    EXPECT_EQ(outcome.Done, 1u);
    EXPECT_FALSE(fs::exists(dir + "/keep.txt"));
}

TEST_F(RecoveryActionTest, DeleteRequestEdgeCases)
{
    const std::string dir = m_Root;
    std::ofstream(dir + "/file") << "f";
    struct Case {
        const char *name;
        std::string directory;
        std::string pattern;
        ULONG status;
    };
    const Case cases[] = {
        {"empty base name", dir, "", 0},
        {"relative directory", "tmp/x", "*", 0xC000000D},
        {"missing directory", dir + "/none", "*", 0xC0000034},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Delete(c.directory, c.pattern, 0);
        EXPECT_TRUE(outcome.Completed) << c.name;
        EXPECT_EQ(outcome.Status, c.status) << c.name;
        EXPECT_EQ(outcome.Matched, 0u) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/file"));
    // Required fields missing.
    const Outcome outcome = Run(EVENT_RECOVERY_ACTION_DELETE_FILES, {{FIELD_REQUEST_ID, &m_RequestId}});
    EXPECT_EQ(outcome.Status, 0xE0000008u);
}

TEST_F(RecoveryActionTest, SwitchConfiguration)
{
    // The recording bus runs configuration 0xFFFF.
    const LONG running = 0xFFFF;
    const LONG other = 1007;
    const USHORT target = 1;
    Outcome outcome = Run(
        EVENT_RECOVERY_ACTION_SWITCH_CONFIGURATION,
        {{FIELD_REQUEST_ID, &m_RequestId}, {FIELD_FROM_CONFIGURATION_ID, &other}, {FIELD_CONFIGURATION_ID, &target}});
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    EXPECT_EQ(m_Bus.Throws()[0].Event->GetEventId(), EVENT_RECOVERY_ACTION_SWITCH_CONFIGURATION_FAILED);
    EXPECT_EQ(outcome.Status, 0xC0000184u);

    outcome = Run(
        EVENT_RECOVERY_ACTION_SWITCH_CONFIGURATION,
        {{FIELD_REQUEST_ID, &m_RequestId}, {FIELD_FROM_CONFIGURATION_ID, &running}, {FIELD_CONFIGURATION_ID, &target}});
    ASSERT_EQ(m_Bus.Throws().size(), 1u);
    IEvent *sw = m_Bus.Throws()[0].Event;
    EXPECT_EQ(sw->GetEventId(), EVENT_CONFIG_MODE_SWITCH);
    EXPECT_EQ(*static_cast<const USHORT *>(sw->GetFieldData(FIELD_CONFIG_INDEX)), 4);
    EXPECT_EQ(*static_cast<const USHORT *>(sw->GetFieldData(FIELD_CONFIG_LOCATION)), 0);

    // A missing field: nothing thrown.
    Run(EVENT_RECOVERY_ACTION_SWITCH_CONFIGURATION, {{FIELD_REQUEST_ID, &m_RequestId}});
    EXPECT_TRUE(m_Bus.Throws().empty());

    const std::pair<LONG, USHORT> indexes[] = {{0, 1},    {1007, 1}, {1, 4},    {100, 2}, {1002, 6},
                                               {9000, 6}, {9999, 6}, {1003, 0}, {-1, 0}};
    for (const auto &[id, index] : indexes) {
        EXPECT_EQ(RecoveryConfigurationIndex(id), index) << id;
    }
}

// The channel manager as the delete-channel action sees it.
class FakeChannels final : public IZephrin {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS GetAvailableChannelVersion(ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetRequestedChannelVersion(ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetChannelVersion(ULONG channel, ULONG *version) override
    {
        *version = channel == Channel ? Version : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS ActivateChannel(IEventBus *, ULONG, ULONG *) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS DestroyChannel(ULONG channel) override
    {
        Destroyed.push_back(channel);
        return channel == Channel ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    NTSTATUS GetChannelRecordCount(ULONG channel, ULONG64 *count) override
    {
        *count = channel == Channel ? 5 : 0;
        return channel == Channel ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }

    ULONG Channel = 7;
    ULONG Version = 3;
    std::vector<ULONG> Destroyed;
};

TEST_F(RecoveryActionTest, DeleteChannelWithItsFiles)
{
    qv::testing::TempRoot roots;
    const std::filesystem::path opt = roots.Path() / "opt";
    for (const char *name : {"C-00000007-00000001-00000003.sys", "C-00000008-00000001-00000001.sys"}) {
        std::ofstream(opt / name) << "x";
    }
    FakeChannels channels;
    static_cast<IObject *>(static_cast<IEventReceiver *>(m_Actor))->Release();
    m_Actor = new (QvNonPaged, QV_TAG_OBJECT) RecoveryActionActor(m_Program.Context(), &m_Maps, &channels);
    ASSERT_NE(m_Actor, nullptr);

    struct ChannelItem {
        USHORT Kind;
        ULONG Status;
        std::string Path;
    };
    auto run = [&](const ULONG *channel, ULONG flags, std::vector<ChannelItem> *items) {
        Outcome outcome = Run(
            EVENT_RECOVERY_ACTION_DELETE_CHANNEL,
            {{FIELD_REQUEST_ID, &m_RequestId}, {FIELD_CHANNEL_ID, channel}, {FIELD_RECOVERY_CHANNEL_FLAGS, &flags}});
        for (const RecordingBus::Throw &thrown : m_Bus.Throws()) {
            IEvent *out = thrown.Event;
            if (out->GetEventId() == EVENT_RECOVERY_ACTION_DELETE_CHANNEL_ITEM) {
                items->push_back({*static_cast<const USHORT *>(out->GetFieldData(FIELD_RECOVERY_ITEM_KIND)),
                                  *static_cast<const ULONG *>(out->GetFieldData(FIELD_STATUS)),
                                  Narrow(out->GetFieldData(FIELD_CONFIGURATION_NAME))});
            } else if (out->GetEventId() == EVENT_RECOVERY_ACTION_DELETE_CHANNEL_COMPLETE) {
                outcome.Status = *static_cast<const ULONG *>(out->GetFieldData(FIELD_STATUS));
                outcome.Matched = *static_cast<const ULONG *>(out->GetFieldData(FIELD_RECOVERY_ITEMS_MATCHED));
                outcome.Done = *static_cast<const ULONG *>(out->GetFieldData(FIELD_RECOVERY_ITEMS_DONE));
                outcome.Completed = true;
            }
        }
        return outcome;
    };

    // A channel the sensor does not have, in a dry run: 0xC0000225, no files.
    const ULONG absent = 9;
    std::vector<ChannelItem> items;
    Outcome outcome = run(&absent, kDryRun, &items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Kind, 1);
    EXPECT_EQ(items[0].Status, 0xC0000225u);
    EXPECT_TRUE(channels.Destroyed.empty());

    // Dry run of channel 7: its file reported, nothing removed.
    const ULONG seven = 7;
    items.clear();
    outcome = run(&seven, kDryRun, &items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Status, 0x202A0006u);
    EXPECT_EQ(items[1].Kind, 2);
    EXPECT_EQ(items[1].Status, 0x202A0006u);
    EXPECT_EQ(outcome.Matched, 2u);
    EXPECT_EQ(outcome.Done, 2u);
    EXPECT_TRUE(std::filesystem::exists(opt / "C-00000007-00000001-00000003.sys"));
    EXPECT_TRUE(channels.Destroyed.empty());

    items.clear();
    outcome = run(&seven, 0, &items);
    EXPECT_EQ(channels.Destroyed, std::vector<ULONG>{7});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Status, 0u);
    EXPECT_EQ(items[1].Path, (opt / "C-00000007-00000001-00000003.sys").string());
    EXPECT_EQ(outcome.Status, 0u);
    EXPECT_EQ(outcome.Done, 2u);
    EXPECT_FALSE(std::filesystem::exists(opt / "C-00000007-00000001-00000003.sys"));
    EXPECT_TRUE(std::filesystem::exists(opt / "C-00000008-00000001-00000001.sys"));

    // No channel id: only the completion event.
    items.clear();
    outcome = run(nullptr, 0, &items);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(outcome.Status, 0xE0000008u);
}

TEST(RecoveryPaths, TrimDirectoryPath)
{
    const std::pair<const char *, const char *> cases[] = {
        {"//tmp//x/", "/tmp/x"}, {"/", "/"}, {"///", "/"}, {"/a", "/a"}, {"/a/b//", "/a/b"}};
    for (const auto &[in, out] : cases) {
        std::string trimmed;
        EXPECT_TRUE(TrimDirectoryPath(in, &trimmed)) << in;
        EXPECT_EQ(trimmed, out) << in;
    }
    std::string trimmed;
    EXPECT_FALSE(TrimDirectoryPath("", &trimmed));
    EXPECT_FALSE(TrimDirectoryPath("tmp", &trimmed));
}

} // namespace
