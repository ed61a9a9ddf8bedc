// The sandbox provider on channel files written by the content tool: record
// selection against the host description, every refusal of a bad file (which
// leaves the previous one in force), the delivered programs' checks and the
// architecture check put in front, the host description from the
// distribution files, and the component on the channel manager.

#include "response/tasks/sandbox_provider.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/channels/channels_classes.h"
#include "cloud/channels/tests/channel_bus.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/core_classes.h"
#include "core/testing/manifest_bus.h"
#include "files/hash_context.h"
#include "response/tasks/sandbox_classes.h"
#include "runtime/host/os_release.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/sandbox_source.h"

// The classes the test creates, not the programs' whole table.
constexpr CLASS_TABLE_ENTRY kSandboxTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_TagSet, CreateTagSetInstance},
    {CLID_ChannelManager, CreateChannelManagerInstance},
    {CLID_ChannelStatusActor, CreateChannelStatusActor},
    {CLID_SandboxProvider, CreateSingleton<SandboxProvider, CLID_SandboxProvider>},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kSandboxTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Build(const std::string &source)
{
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(qvsim::BuildSandboxChannel(source, &bytes, &error)) << error;
    return bytes;
}

MachineFilter Host(const char *arch, const char *distro, double version)
{
    MachineFilter machine{};
    snprintf(machine.Architecture, sizeof(machine.Architecture), "%s", arch);
    if (distro != nullptr) {
        snprintf(machine.DistroId, sizeof(machine.DistroId), "%s", distro);
        machine.HasDistroId = true;
        machine.DistroVersion = version;
    }
    machine.DistroUnknown = distro == nullptr;
    return machine;
}

const MachineFilter kUbuntu2204 = Host("x86_64", "ubuntu", 22.04);
const MachineFilter kUbuntu2004 = Host("x86_64", "ubuntu", 20.04);
const MachineFilter kUnknown = Host("x86_64", nullptr, 0);

// A paths record with one path that names it.
std::string PathsRecord(const std::string &useCase, int priority, const std::string &filter, const std::string &path)
{
    return "record " + useCase + " " + std::to_string(priority) + " " + filter + " paths\n  path " + path + "\nend\n";
}

const std::string kAllowAll = "record ls 1 - seccomp\n  ret allow\nend\n";

class SandboxProviderTest : public ::testing::Test {
protected:
    // The first path of the answer, or the status text when it failed.
    std::string Answer(SandboxProviderHelper &helper, const char *useCase, NTSTATUS *status = nullptr)
    {
        SandboxInfo *info = new SandboxInfo;
        const NTSTATUS result = helper.GetSandboxInfo(info, useCase);
        if (status != nullptr) {
            *status = result;
        }
        std::string answer;
        if (NT_SUCCESS(result)) {
            EXPECT_TRUE(info->HasPaths);
            answer = info->Paths.Paths[0];
            EXPECT_EQ(info->Paths.Paths[info->Paths.EntryCount - 1], nullptr);
        } else {
            EXPECT_FALSE(info->HasPaths);
            EXPECT_FALSE(info->HasSeccompProgram);
            EXPECT_EQ(info->Paths.Paths, nullptr);
            char text[16];
            snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(result));
            answer = text;
        }
        SandboxProviderHelper::FreeSandboxInfo(info);
        delete info;
        return answer;
    }

    qv::testing::PoolCounters m_Counters;
};

TEST_F(SandboxProviderTest, RecordSelection)
{
    const std::string ubuntu20First = PathsRecord("ls", 1, "x86_64:ubuntu:20.04", "/first") +
                                      PathsRecord("ls", 2, "ArchNone:DistroNone:VersionNone", "/second");
    const std::string equal = PathsRecord("ls", 2, "x86_64:ubuntu:20.04", "/first") +
                              PathsRecord("ls", 2, "ArchNone:DistroNone:VersionNone", "/second");
    struct Case {
        const char *What;
        std::string Source;
        MachineFilter Machine;
        const char *UseCase;
        std::string Expected;
    } cases[] = {
        {"higher priority wins", ubuntu20First, kUbuntu2204, "ls", "/second"},
        {"equal priority: the earlier", equal, kUbuntu2204, "ls", "/first"},
        {"newer version than the host", PathsRecord("ls", 1, "x86_64:ubuntu:22.04", "/v"), kUbuntu2004, "ls",
         "0xC0000225"},
        {"older version than the host", PathsRecord("ls", 1, "x86_64:ubuntu:20.04", "/v"), kUbuntu2204, "ls", "/v"},
        {"same version", PathsRecord("ls", 1, "x86_64:ubuntu:22.04", "/v"), kUbuntu2204, "ls", "/v"},
        {"version of another distribution", PathsRecord("ls", 1, "x86_64:centos:7", "/v"), kUbuntu2204, "ls",
         "0xC0000225"},
        {"unknown host: only DistroNone",
         PathsRecord("ls", 9, "x86_64:ubuntu:VersionNone", "/u") + PathsRecord("ls", 1, "x86_64:DistroNone:1", "/d"),
         kUnknown, "ls", "/d"},
        {"unknown host, no DistroNone", PathsRecord("ls", 1, "ArchNone:ubuntu:VersionNone", "/u"), kUnknown, "ls",
         "0xC0000225"},
        {"other architecture", PathsRecord("ls", 1, "aarch64:DistroNone:VersionNone", "/a"), kUbuntu2204, "ls",
         "0xC0000225"},
        {"empty filter matches", PathsRecord("ls", 1, "-", "/e"), kUnknown, "ls", "/e"},
        {"separator runs count as one", PathsRecord("ls", 1, "::x86_64:::ubuntu:20.04:", "/s"), kUbuntu2204, "ls",
         "/s"},
        {"names are case-sensitive", PathsRecord("ls", 1, "-", "/e"), kUbuntu2204, "LS", "0xC0000225"},
        {"other use case", PathsRecord("crictl", 1, "-", "/c"), kUbuntu2204, "ls", "0xC0000225"},
        {"only a seccomp record", kAllowAll, kUbuntu2204, "ls", "0xC0000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        SandboxProviderHelper helper;
        ASSERT_EQ(helper.InitializeForTest(c.Machine), STATUS_SUCCESS);
        ASSERT_EQ(helper.LoadChannelFile(Build(c.Source).data(), Build(c.Source).size()), STATUS_SUCCESS);
        EXPECT_EQ(Answer(helper, c.UseCase), c.Expected);
    }
    EXPECT_EQ(m_Counters.Bytes(QV_TAG_SANDBOX_PATHS), 0);
}

TEST_F(SandboxProviderTest, NoFileYet)
{
    SandboxProviderHelper helper;
    ASSERT_EQ(helper.InitializeForTest(kUbuntu2204), STATUS_SUCCESS);
    qv::testing::TraceCapture trace;
    EXPECT_EQ(Answer(helper, "ls"), "0xC0000225");
    EXPECT_TRUE(trace.Contains("No sandboxing channel info to cater sandboxing requests"));
    EXPECT_TRUE(trace.Contains("Sandbox provider is unable to fetch sandboxing info for use case ls"));
}

TEST_F(SandboxProviderTest, AnswerCarriesPathsAndProgram)
{
    const std::string source = "record ls 1 - paths\n path /usr\n path /etc/passwd\n path /proc/self\nend\n"
                               "record ls 1 - seccomp\n ld nr\n jeq 59 0 1\n ret allow\n ret errno 1\nend\n"
                               "record checked 1 - paths\n path /bin\nend\n"
                               "record checked 1 - seccomp\n archcheck x32\n ret allow\nend\n"
                               "record nox32 1 - paths\n path /bin\nend\n"
                               "record nox32 1 - seccomp\n archcheck\n ret allow\nend\n";
    const Bytes file = Build(source);
    SandboxProviderHelper helper;
    ASSERT_EQ(helper.InitializeForTest(kUbuntu2204), STATUS_SUCCESS);
    ASSERT_EQ(helper.LoadChannelFile(file.data(), file.size()), STATUS_SUCCESS);

    auto *info = new SandboxInfo;
    ASSERT_EQ(helper.GetSandboxInfo(info, "ls"), STATUS_SUCCESS);
    ASSERT_TRUE(info->HasPaths);
    ASSERT_EQ(info->Paths.EntryCount, 4);
    EXPECT_STREQ(info->Paths.Paths[0], "/usr");
    EXPECT_STREQ(info->Paths.Paths[1], "/etc/passwd");
    EXPECT_STREQ(info->Paths.Paths[2], "/proc/self");
    EXPECT_EQ(info->Paths.Paths[3], nullptr);
    // Without its own architecture check the program gets it in front.
    ASSERT_TRUE(info->HasSeccompProgram);
    ASSERT_EQ(info->SeccompProgramLength, sizeof(SandboxArchPrefix) + 4 * sizeof(sock_filter));
    EXPECT_EQ(memcmp(info->SeccompProgram, SandboxArchPrefix, sizeof(SandboxArchPrefix)), 0);
    sock_filter first;
    memcpy(&first, info->SeccompProgram + sizeof(SandboxArchPrefix), sizeof(first));
    EXPECT_EQ(first.code, BPF_LD | BPF_W | BPF_ABS);
    EXPECT_EQ(first.k, 0u);
    EXPECT_TRUE(SeccompProgramChecksArch(info->SeccompProgram, info->SeccompProgramLength));
    EXPECT_EQ(CheckSeccompProgram(info->SeccompProgram, info->SeccompProgramLength), STATUS_SUCCESS);
    helper.FreeSandboxInfo(info);
    EXPECT_FALSE(info->HasPaths || info->HasSeccompProgram);
    EXPECT_EQ(info->Paths.Paths, nullptr);

    // A program that checks the architecture and x32 itself is handed out
    // as it is; one that checks only the architecture gets the prefix.
    ASSERT_EQ(helper.GetSandboxInfo(info, "checked"), STATUS_SUCCESS);
    EXPECT_EQ(info->SeccompProgramLength, 7 * sizeof(sock_filter));
    helper.FreeSandboxInfo(info);
    ASSERT_EQ(helper.GetSandboxInfo(info, "nox32"), STATUS_SUCCESS);
    EXPECT_EQ(info->SeccompProgramLength, sizeof(SandboxArchPrefix) + 4 * sizeof(sock_filter));
    EXPECT_EQ(memcmp(info->SeccompProgram, SandboxArchPrefix, sizeof(SandboxArchPrefix)), 0);
    helper.FreeSandboxInfo(info);
    delete info;
    EXPECT_EQ(m_Counters.Bytes(QV_TAG_SANDBOX_PATHS), 0);
}

// Each bad file is delivered over a good one: it is refused with its status
// and the good one stays in force.
TEST_F(SandboxProviderTest, BadFilesLeaveThePreviousOneInForce)
{
    const std::string good = PathsRecord("ls", 1, "-", "/good");
    const std::string longArch(64, 'a');
    struct Case {
        const char *What;
        std::string Source;
        NTSTATUS Status;
        const char *Message;
    } cases[] = {
        {"two filter tokens", PathsRecord("ls", 1, "x86_64:ubuntu", "/bad"), STATUS_BAD_CONFIGURATION,
         "Token count in record filter is invalid"},
        {"four filter tokens", PathsRecord("ls", 1, "a:b:1:d", "/bad"), STATUS_BAD_CONFIGURATION,
         "Token count in record filter is invalid"},
        {"architecture token too long", PathsRecord("ls", 1, longArch + ":b:1", "/bad"), STATUS_BAD_CONFIGURATION,
         "Invalid architecture token in sandbox filter"},
        {"version token too long", PathsRecord("ls", 1, "a:b:" + std::string(32, '1'), "/bad"),
         STATUS_BAD_CONFIGURATION, "Invalid distro version token in sandbox filter"},
        {"channel 701", "set channel 701\n" + good, STATUS_BAD_CONFIGURATION,
         "Invalid channel header in sandbox channel file"},
        {"header version 2", "set version 2\n" + good, STATUS_BAD_CONFIGURATION, "Invalid channel header"},
        {"file kind 22", "set kind 22\n" + good, STATUS_BAD_CONFIGURATION, "Invalid channel header"},
        {"signature", "set signature 0xAAAAAAAB\n" + good, STATUS_BAD_CONFIGURATION, "Invalid channel header"},
        {"sandbox magic", "set magic 0x53424944\n" + good, STATUS_BAD_CONFIGURATION,
         "doesn't match sandbox channel magic"},
        {"no records", "set count 0\n" + good, STATUS_BAD_CONFIGURATION, "Invalid channel record count"},
        {"4097 records", "set count 4097\n" + good, STATUS_BAD_CONFIGURATION, "Invalid channel record count"},
        {"records beyond the file", "set count 4096\n" + good, STATUS_UNSUCCESSFUL,
         "Sandbox channel record is not within channel file range"},
        {"empty name", "record ls 1 - paths\n set namelength 0\n path /bad\nend\n", STATUS_BAD_CONFIGURATION,
         "Sandbox record use case length is invalid"},
        {"name of 65", "record ls 1 - paths\n set namelength 65\n path /bad\nend\n", STATUS_BAD_CONFIGURATION,
         "Sandbox record use case length is invalid"},
        {"name not terminated", "record ls 1 - paths\n set namelength 2\n path /bad\nend\n", STATUS_BAD_CONFIGURATION,
         "Sandbox record use case is not within channel file range"},
        {"filter of 163", "record ls 1 - paths\n set filterlength 163\n path /bad\nend\n", STATUS_BAD_CONFIGURATION,
         "filter attributes string length is invalid"},
        {"empty filter not empty", "record ls 1 a:b:1 paths\n set filterlength 1\n path /bad\nend\n",
         STATUS_BAD_CONFIGURATION, "Failed to validate channel record filter"},
        {"unknown kind", "record ls 1 - paths\n set kind 3\n path /bad\nend\n", STATUS_UNKNOWN_REVISION,
         "Unknown info type found in channel file"},
        {"no paths", "record ls 1 - paths\nend\n", STATUS_BAD_CONFIGURATION,
         "Could not found mount namespace paths to validate"},
        {"path count 0xFFFF", "record ls 1 - paths\n set length 0xFFFF\n path /bad\nend\n", STATUS_BAD_CONFIGURATION,
         "Mount namespace path count is not within range"},
        {"path records beyond the file", "record ls 1 - paths\n set length 0xFFFE\n path /bad\nend\n",
         STATUS_BAD_CONFIGURATION, "Mount namespace path records pointer not within channel file range"},
        {"program of 4 bytes", "record ls 1 - seccomp\n set length 4\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "Seccomp filter length is invalid"},
        {"no program", "record ls 1 - seccomp\nend\n" + good, STATUS_BAD_CONFIGURATION, "Seccomp filter data is null"},
        {"program beyond the file", "record ls 1 - seccomp\n set length 4096\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "Seccomp filter in seccomp record is not within channel file range"},
        // The delivered programs themselves.
        {"unknown opcode", "record ls 1 - seccomp\n insn 0x28 0 0 0\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "is not accepted"},
        {"load past seccomp_data", "record ls 1 - seccomp\n ld 64\n ret allow\nend\n" + good, STATUS_BAD_CONFIGURATION,
         "is not accepted"},
        {"unaligned load", "record ls 1 - seccomp\n ld 2\n ret allow\nend\n" + good, STATUS_BAD_CONFIGURATION,
         "is not accepted"},
        {"jump past the end", "record ls 1 - seccomp\n ld nr\n jeq 1 0 1\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "is not accepted"},
        {"jump always past the end", "record ls 1 - seccomp\n ja 1\n ret allow\nend\n" + good, STATUS_BAD_CONFIGURATION,
         "is not accepted"},
        {"no return at the end", "record ls 1 - seccomp\n ret allow\n ld nr\nend\n" + good, STATUS_BAD_CONFIGURATION,
         "does not end with a return"},
        {"division by 0", "record ls 1 - seccomp\n insn 0x34 0 0 0\n ret allow\nend\n" + good, STATUS_BAD_CONFIGURATION,
         "is not accepted"},
        {"scratch slot 16", "record ls 1 - seccomp\n insn 0x02 0 0 16\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "is not accepted"},
        {"half-word load", "record ls 1 - seccomp\n insn 0x28 0 0 0\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "is not accepted"},
        {"partial instruction", "record ls 1 - seccomp\n set length 12\n ret allow\n ret allow\nend\n" + good,
         STATUS_BAD_CONFIGURATION, "not a whole number of instructions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        SandboxProviderHelper helper;
        ASSERT_EQ(helper.InitializeForTest(kUbuntu2204), STATUS_SUCCESS);
        const Bytes first = Build(good);
        ASSERT_EQ(helper.LoadChannelFile(first.data(), first.size()), STATUS_SUCCESS);
        const Bytes bad = Build(c.Source);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(helper.LoadChannelFile(bad.data(), bad.size()), c.Status);
        EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        EXPECT_EQ(Answer(helper, "ls"), "/good");
    }
    EXPECT_EQ(m_Counters.Bytes(QV_TAG_SANDBOX_FILE), 0);
}

// Damage the tool cannot express: a short file, slots off the fix-up chain.
TEST_F(SandboxProviderTest, DamagedBytes)
{
    const Bytes good = Build(PathsRecord("ls", 1, "-", "/good"));
    SandboxProviderHelper helper;
    ASSERT_EQ(helper.InitializeForTest(kUbuntu2204), STATUS_SUCCESS);
    ASSERT_EQ(helper.LoadChannelFile(good.data(), good.size()), STATUS_SUCCESS);
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(helper.LoadChannelFile(good.data(), 35), STATUS_BAD_CONFIGURATION);
        EXPECT_TRUE(trace.Contains("Channel file pointer is not within channel file range"));
        EXPECT_TRUE(trace.Contains("Could not validate sandbox channel file headers during processing"));
    }
    // The chain ends at its first slot: the records' slots are not on it.
    Bytes unchained = good;
    memset(unchained.data() + 32, 0, 4);
    EXPECT_EQ(helper.LoadChannelFile(unchained.data(), unchained.size()), STATUS_BAD_CONFIGURATION);
    // A slot whose offset lies past the end.
    Bytes outside = good;
    const uint32_t far = static_cast<uint32_t>(good.size() + 100);
    memcpy(outside.data() + 28, &far, 4);
    EXPECT_EQ(helper.LoadChannelFile(outside.data(), outside.size()), STATUS_BAD_CONFIGURATION);
    EXPECT_EQ(Answer(helper, "ls"), "/good");
}

TEST(SandboxProgramCheck, ArchitectureCheckForms)
{
    auto program = [](std::initializer_list<sock_filter> insns) { return std::vector<sock_filter>(insns); };
    struct Case {
        const char *What;
        std::vector<sock_filter> Program;
        bool Checks;
    } cases[] = {
        {"the builder's form",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                  BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}),
         true},
        {"kill thread, other branch order",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
                  BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_THREAD)}),
         true},
        // The architecture alone: x32 numbers of a refused call get through.
        {"architecture without x32",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 39, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}),
         false},
        {"x32 numbers allowed",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                  BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}),
         false},
        {"another bit tested",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                  BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x20000000, 0, 1),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}),
         false},
        {"other architectures allowed",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                  BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}),
         false},
        {"i386 compared",
         program({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
                  BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),
                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}),
         false},
        {"no check", program({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)}), false},
    };
    for (const Case &c : cases) {
        const auto *bytes = reinterpret_cast<const UCHAR *>(c.Program.data());
        const ULONG length = static_cast<ULONG>(c.Program.size() * sizeof(sock_filter));
        EXPECT_EQ(CheckSeccompProgram(bytes, length), STATUS_SUCCESS) << c.What;
        EXPECT_EQ(SeccompProgramChecksArch(bytes, length), c.Checks) << c.What;
    }
    // The prefix itself passes the checker (with a return after it).
    std::vector<sock_filter> prefixed(SandboxArchPrefix, SandboxArchPrefix + SANDBOX_ARCH_PREFIX_COUNT);
    prefixed.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    EXPECT_EQ(CheckSeccompProgram(reinterpret_cast<const UCHAR *>(prefixed.data()),
                                  static_cast<ULONG>(prefixed.size() * sizeof(sock_filter))),
              STATUS_SUCCESS);
}

// Installs the program in a forked child, makes the call there: 0, its
// errno, or -signal.
int CallUnderProgram(const UCHAR *program, USHORT length, long nr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        sock_fprog fprog = {static_cast<unsigned short>(length / sizeof(sock_filter)),
                            reinterpret_cast<sock_filter *>(const_cast<UCHAR *>(program))};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
            _exit(200);
        }
        const long result = syscall(nr);
        syscall(SYS_exit_group, result < 0 ? errno : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A delivered deny-list that compares the architecture but not the x32 bit:
// under the kernel, the refused call's x32 number must not get through.
TEST_F(SandboxProviderTest, DeliveredDenyListsRefuseX32Numbers)
{
    struct Case {
        const char *What;
        const char *Check;
    } cases[] = {{"architecture only", " archcheck\n"}, {"no check", ""}, {"architecture and x32", " archcheck x32\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        const std::string source = std::string("record ls 1 - paths\n path /usr\nend\nrecord ls 1 - seccomp\n") +
                                   c.Check + " ld nr\n jeq 39 0 1\n ret errno 1\n ret allow\nend\n";
        SandboxProviderHelper helper;
        ASSERT_EQ(helper.InitializeForTest(kUbuntu2204), STATUS_SUCCESS);
        const Bytes file = Build(source);
        ASSERT_EQ(helper.LoadChannelFile(file.data(), file.size()), STATUS_SUCCESS);
        auto info = std::make_unique<SandboxInfo>();
        ASSERT_EQ(helper.GetSandboxInfo(info.get(), "ls"), STATUS_SUCCESS);
        ASSERT_TRUE(info->HasSeccompProgram);
        EXPECT_EQ(CallUnderProgram(info->SeccompProgram, info->SeccompProgramLength, SYS_getpid), EPERM);
        EXPECT_EQ(CallUnderProgram(info->SeccompProgram, info->SeccompProgramLength, 0x40000000 | SYS_getpid), -SIGSYS);
        EXPECT_EQ(CallUnderProgram(info->SeccompProgram, info->SeccompProgramLength, SYS_getppid), 0);
        SandboxProviderHelper::FreeSandboxInfo(info.get());
    }
}

// The host description from the distribution files, first readable first.
TEST(SandboxMachineFilter, DistributionFiles)
{
    const fs::path dir = fs::temp_directory_path() / ("qvdistro." + std::to_string(getpid()));
    fs::create_directories(dir);
    auto write = [&](const char *name, const std::string &text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    const std::string centos = write("centos", "CentOS Linux release 7.9.2009 (Core)\n");
    const std::string lsb = write("lsb", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=18.04\n");
    const std::string debian = write("debian", "11.6\n");
    const std::string osRelease = write("os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n");
    const std::string noVersion = write("noversion", "CentOS Linux\n");
    const std::string longId = write("longid", "x\nID=" + std::string(64, 'i') + "\nVERSION_ID=1\n");
    const std::string missing = (dir / "missing").string();
    struct Case {
        const char *What;
        std::vector<IdentificationInfo> Files;
        const char *Id; // null: unknown
        double Version;
    } cases[] = {
        {"centos", {{centos.c_str(), "centos", nullptr, "release "}}, "centos", 7.9},
        {"lsb", {{lsb.c_str(), nullptr, "DISTRIB_ID=", "DISTRIB_RELEASE="}}, "Ubuntu", 18.04},
        {"debian", {{debian.c_str(), "debian", nullptr, nullptr}}, "debian", 11.6},
        {"quoted os-release", {{osRelease.c_str(), nullptr, "\nID=", "\nVERSION_ID="}}, "ubuntu", 22.04},
        {"missing, then lsb",
         {{missing.c_str(), "centos", nullptr, "release "}, {lsb.c_str(), nullptr, "DISTRIB_ID=", "DISTRIB_RELEASE="}},
         "Ubuntu",
         18.04},
        {"no version, then debian",
         {{noVersion.c_str(), "centos", nullptr, "release "}, {debian.c_str(), "debian", nullptr, nullptr}},
         "debian",
         11.6},
        {"id of 64 characters", {{longId.c_str(), nullptr, "\nID=", "\nVERSION_ID="}}, nullptr, 0},
        {"a directory", {{dir.c_str(), "centos", nullptr, "release "}}, nullptr, 0},
        {"nothing", {}, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        MachineFilter machine;
        ASSERT_EQ(BuildMachineFilter(&machine, c.Files.data(), static_cast<ULONG>(c.Files.size())), STATUS_SUCCESS);
        EXPECT_NE(machine.Architecture[0], '\0');
        if (c.Id == nullptr) {
            EXPECT_TRUE(machine.DistroUnknown);
            EXPECT_FALSE(machine.HasDistroId);
        } else {
            EXPECT_FALSE(machine.DistroUnknown);
            EXPECT_STREQ(machine.DistroId, c.Id);
            EXPECT_DOUBLE_EQ(machine.DistroVersion, c.Version);
        }
    }
    // The built-in table reads the system release file through its redirection.
    SetOsReleasePath(osRelease.c_str());
    MachineFilter machine;
    ASSERT_EQ(BuildMachineFilter(&machine, SandboxDistributionFiles, 6), STATUS_SUCCESS);
    SetOsReleasePath(nullptr);
    if (!fs::exists("/etc/centos-release")) {
        EXPECT_STREQ(machine.DistroId, "ubuntu");
        EXPECT_DOUBLE_EQ(machine.DistroVersion, 22.04);
    }
    fs::remove_all(dir);
}

// The component through the class table, registered with the channel
// manager, fed by an activation of channel 700.
class SandboxProviderComponentTest : public ::testing::Test {
protected:
    static std::string Source()
    {
        std::string source = qv::testing::kChannelSource;
        const std::string classes = "class 0x472 }";
        source.replace(source.find(classes), classes.size(), "class 0x472 class 0x474 }");
        return source + "event 0x308006A5 SandboxChannelLoaded { }\n";
    }

    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ASSERT_EQ(m_Program.Create(CLID_SandboxProvider, IID_ISandboxProvider, reinterpret_cast<void **>(&m_Provider)),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Create(CLID_ChannelManager, IID_IObject, reinterpret_cast<void **>(&m_ManagerObject)),
                  STATUS_SUCCESS);
        m_Manager = dynamic_cast<ChannelManager *>(m_ManagerObject);
        ASSERT_NE(m_Manager, nullptr);
    }
    void TearDown() override
    {
        m_Bus.ReleaseThrown();
        ReleaseInterface(m_Provider);
        ReleaseInterface(m_ManagerObject);
    }

    // The file of versions first to first + 1.
    void Store(ULONG first, const std::string &source)
    {
        const std::string versions =
            "set first " + std::to_string(first) + "\nset last " + std::to_string(first + 1) + "\n";
        const Bytes bytes = Build(versions + source);
        m_Root.Write(qv::testing::ChannelFileName(SANDBOX_CHANNEL_ID, first, first + 1), bytes);
        CHANNEL_RECORD record{SANDBOX_CHANNEL_ID, first, first + 1, {}};
        const auto hash = qv::testing::Sha256Of(bytes);
        memcpy(record.Sha256, hash.data(), 32);
        ASSERT_EQ(m_Manager->Store().WriteRecord(&record), STATUS_SUCCESS);
    }

    qv::testing::InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    qv::testing::ChannelRoot m_Root;
    qv::testing::CompiledConfiguration m_Config{Source()};
    qv::testing::ChannelBus m_Bus{&m_Config.Sub()->Manifest};
    qv::testing::ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_TagSet, CLID_ChannelManager, CLID_ChannelStatusActor, CLID_SandboxProvider}};
    ISandboxProvider *m_Provider = nullptr;
    IObject *m_ManagerObject = nullptr;
    ChannelManager *m_Manager = nullptr;
};

TEST_F(SandboxProviderComponentTest, ActivationLoadsTheFileAndAnnouncesIt)
{
    // One instance per process.
    ISandboxProvider *again = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_SandboxProvider, IID_ISandboxProvider, reinterpret_cast<void **>(&again)),
              STATUS_SUCCESS);
    EXPECT_EQ(again, m_Provider);
    again->Release();
    void *other = nullptr;
    EXPECT_EQ(m_Provider->QueryInterface(44001, &other), STATUS_NOINTERFACE);

    auto *info = new SandboxInfo;
    EXPECT_EQ(m_Provider->GetSandboxInfo(info, "ls"), STATUS_NOT_FOUND);
    Store(0, PathsRecord("ls", 1, "-", "/usr"));
    ULONG version = 0;
    ASSERT_EQ(m_Manager->ActivateChannel(&m_Bus, SANDBOX_CHANNEL_ID, &version), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.Of(0x308006A5).size(), 1u);
    ASSERT_EQ(m_Provider->GetSandboxInfo(info, "ls"), STATUS_SUCCESS);
    EXPECT_STREQ(info->Paths.Paths[0], "/usr");
    m_Provider->FreeSandboxInfo(info);

    // A bad program in the next file: refused whole, the first stays.
    Store(1, PathsRecord("ls", 1, "-", "/bad") + "record ls 1 - seccomp\n ld 3\n ret allow\nend\n");
    {
        qv::testing::TraceCapture trace;
        m_Manager->ActivateChannel(&m_Bus, SANDBOX_CHANNEL_ID, &version);
        EXPECT_TRUE(trace.Contains("Could not process cloud sent sandbox channel file")) << trace.Text();
    }
    EXPECT_EQ(m_Bus.Of(0x308006A5).size(), 1u);
    ASSERT_EQ(m_Provider->GetSandboxInfo(info, "ls"), STATUS_SUCCESS);
    EXPECT_STREQ(info->Paths.Paths[0], "/usr");
    m_Provider->FreeSandboxInfo(info);
    delete info;
}

TEST_F(SandboxProviderComponentTest, DeliveriesRefusedBeforeParsing)
{
    auto *sink = dynamic_cast<IChannelNotificationSink *>(m_Provider);
    ASSERT_NE(sink, nullptr);
    const Bytes file = Build(PathsRecord("ls", 1, "-", "/usr"));
    qv::testing::RecordingErrorManager errors;
    {
        qv::testing::TraceCapture trace;
        sink->OnChannelData(&m_Bus, SANDBOX_CHANNEL_ID, file.data(), 0);
        EXPECT_TRUE(trace.Contains("Channel content is empty"));
        sink->OnChannelData(&m_Bus, SANDBOX_CHANNEL_ID, file.data(), 27);
        EXPECT_TRUE(trace.Contains("ContentSize is invalid: 0x1b")) << trace.Text();
        sink->OnChannelData(&m_Bus, 701, file.data(), file.size());
        EXPECT_TRUE(trace.Contains("Channel Id mismatch, cannot process sandbox channel file"));
    }
    ASSERT_EQ(errors.Reports().size(), 1u);
    const auto &report = errors.Reports()[0];
    EXPECT_EQ(report.Facility, CLID_SandboxProvider);
    EXPECT_EQ(report.Status, static_cast<NTSTATUS>(0xE0120056));
    EXPECT_EQ(report.File, 0u);
    EXPECT_EQ(report.Line, 190u);
    EXPECT_EQ(report.Parameters[0], SANDBOX_CHANNEL_ID);
    EXPECT_EQ(report.Parameters[1], ~0ull);
    EXPECT_EQ(report.Parameters[2], 1u);
    EXPECT_TRUE(m_Bus.Of(0x308006A5).empty());
    auto *info = new SandboxInfo;
    EXPECT_EQ(m_Provider->GetSandboxInfo(info, "ls"), STATUS_NOT_FOUND);
    delete info;
    // The same bytes on the right channel load.
    sink->OnChannelData(&m_Bus, SANDBOX_CHANNEL_ID, file.data(), file.size());
    EXPECT_EQ(m_Bus.Of(0x308006A5).size(), 1u);
}

} // namespace
