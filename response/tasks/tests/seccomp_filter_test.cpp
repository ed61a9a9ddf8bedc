#include "response/tasks/seccomp_filter.h"

#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "response/tasks/task.h"
#include "response/tasks/tests/task_test_support.h"

namespace {

using Builder = std::function<void(SeccompFilter &)>;

std::unique_ptr<SeccompFilter> Build(const Builder &builder)
{
    auto filter = std::make_unique<SeccompFilter>();
    filter->Reset();
    builder(*filter);
    return filter;
}

struct Instruction {
    USHORT Code;
    UCHAR Jt;
    UCHAR Jf;
    ULONG K;
    bool operator==(const Instruction &other) const
    {
        return Code == other.Code && Jt == other.Jt && Jf == other.Jf && K == other.K;
    }
};

std::vector<Instruction> Program(const SeccompFilter &filter)
{
    std::vector<Instruction> program;
    for (USHORT i = 0; i < filter.GetCount(); ++i) {
        const sock_filter &in = filter.GetInstructions()[i];
        program.push_back({in.code, in.jt, in.jf, in.k});
    }
    return program;
}

constexpr Instruction Ld(ULONG offset) { return {0x20, 0, 0, offset}; }
constexpr Instruction Jeq(ULONG k, UCHAR jt, UCHAR jf) { return {0x15, jt, jf, k}; }
constexpr Instruction Jset(ULONG k, UCHAR jt, UCHAR jf) { return {0x45, jt, jf, k}; }
constexpr Instruction Ret(ULONG k) { return {0x06, 0, 0, k}; }
constexpr ULONG kAllow = 0x7FFF0000;
constexpr ULONG kKill = 0x80000000;

// The classic-BPF subset the builders and the number index emit, run over a
// seccomp_data; steps counts the instructions run, argument tells whether an
// argument was read.
ULONG Evaluate(const SeccompFilter &filter, const seccomp_data &data, ULONG *steps = nullptr, bool *argument = nullptr)
{
    ULONG a = 0;
    for (ULONG pc = 0; pc < filter.GetCount(); ++pc) {
        const sock_filter &in = filter.GetInstructions()[pc];
        if (steps != nullptr) {
            ++*steps;
        }
        switch (in.code) {
        case 0x05:
            pc += in.k;
            break;
        case 0x35:
            pc += a >= in.k ? in.jt : in.jf;
            break;
        case 0x20:
            EXPECT_LE(in.k + 4, sizeof(data));
            EXPECT_EQ(in.k % 4, 0u);
            memcpy(&a, reinterpret_cast<const char *>(&data) + in.k, 4);
            if (argument != nullptr && in.k >= 16) {
                *argument = true;
            }
            break;
        case 0x15:
            pc += a == in.k ? in.jt : in.jf;
            break;
        case 0x45:
            pc += (a & in.k) != 0 ? in.jt : in.jf;
            break;
        case 0x06:
            return in.k;
        default:
            ADD_FAILURE() << "unknown opcode " << in.code;
            return 0;
        }
    }
    ADD_FAILURE() << "the program ran off its end";
    return 0;
}

ULONG Evaluate(const SeccompFilter &filter, ULONG nr, std::initializer_list<ULONG64> arguments, ULONG arch = 0xC000003E)
{
    seccomp_data data{};
    data.nr = static_cast<int>(nr);
    data.arch = arch;
    size_t n = 0;
    for (const ULONG64 argument : arguments) {
        data.args[n++] = argument;
    }
    return Evaluate(filter, data);
}

TEST(SeccompFilterTest, PrimitivesEmitThePartsForms)
{
    const ULONG three[] = {1, 2, 3};
    struct Case {
        const char *Name;
        Builder Make;
        std::vector<Instruction> Expected;
    } cases[] = {
        {"reset", [](SeccompFilter &) {}, {}},
        {"empty list", [](SeccompFilter &f) { f.AllowSyscalls(nullptr, 0); }, {}},
        {"three numbers",
         [&](SeccompFilter &f) { f.AllowSyscalls(three, 3); },
         {Ld(0), Jeq(1, 0, 1), Ret(kAllow), Jeq(2, 0, 1), Ret(kAllow), Jeq(3, 0, 1), Ret(kAllow)}},
        {"loads",
         [](SeccompFilter &f) {
             f.LoadSyscallNumber();
             f.LoadArch();
             f.LoadSyscallArg(0);
             f.LoadSyscallArg(5);
         },
         {Ld(0), Ld(4), Ld(16), Ld(56)}},
        {"deny with errno", [](SeccompFilter &f) { f.DenySyscallWithErrno(41, 1); }, {Jeq(41, 0, 1), Ret(0x00050001)}},
        {"returns",
         [](SeccompFilter &f) {
             f.AppendReturnAllow();
             f.AppendReturnErrno(13);
             f.AppendKillProcess();
         },
         {Ret(kAllow), Ret(0x0005000D), Ret(kKill)}},
        {"architecture and x32",
         [](SeccompFilter &f) { f.CheckArchX86_64(); },
         {Ld(4), Jeq(0xC000003E, 1, 0), Ret(kKill), Ld(0), Jset(0x40000000, 0, 1), Ret(kKill)}},
        {"flock",
         [](SeccompFilter &f) { f.AllowFlock(); },
         {Ld(0), Jeq(73, 0, 3), Ld(24), Jset(9, 0, 1), Ret(kAllow), Ld(0)}},
        {"rmdir",
         [](SeccompFilter &f) { f.AllowRmdir(); },
         {Ld(0), Jeq(84, 0, 1), Ret(kAllow), Jeq(263, 0, 3), Ld(32), Jeq(0x200, 0, 1), Ret(kAllow), Ld(0)}},
        {"open read-only",
         [](SeccompFilter &f) { f.AllowOpenReadOnly(); },
         {Ld(0), Jeq(95, 0, 1), Ret(kAllow), Jeq(257, 0, 4), Ld(32), Jset(0x643, 0, 1), Ret(0x0005000D), Ret(kAllow),
          Jeq(2, 0, 4), Ld(24), Jset(0x643, 0, 1), Ret(0x0005000D), Ret(kAllow), Jeq(437, 0, 1), Ret(0x00050026)}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Program(*Build(c.Make)), c.Expected) << c.Name;
    }
    auto filter = Build([](SeccompFilter &f) { f.AllowClose(); });
    filter->Reset();
    EXPECT_EQ(filter->GetCount(), 0);
    filter->Release();
}

// Every group: what it allows, refuses and passes on, in an emulator that
// reads the program as the kernel would. A group is followed by the final
// kill, so "passed on" shows as a kill.
TEST(SeccompFilterTest, GroupsAllowWhatTheirTablesSay)
{
    struct Call {
        ULONG Nr;
        std::vector<ULONG64> Args;
        ULONG Expected;
    };
    struct Case {
        const char *Name;
        void (SeccompFilter::*Group)();
        std::vector<Call> Calls;
    };
    const ULONG eacces = 0x0005000D;
    const ULONG eperm = 0x00050001;
    const ULONG enosys = 0x00050026;
    const Case cases[] = {
        {"access",
         &SeccompFilter::AllowAccess,
         {{269, {0, 0, 4}, kAllow},
          {269, {0, 0, 2}, eacces},
          {439, {0, 0, 6}, eacces},
          {21, {0, 4}, kAllow},
          {21, {0, 2}, eacces},
          {0, {}, kKill}}},
        {"close", &SeccompFilter::AllowClose, {{3, {}, kAllow}, {4, {}, kKill}}},
        {"process start-up",
         &SeccompFilter::AllowProcessStartup,
         {{59, {}, kAllow},
          {322, {}, kAllow},
          {12, {}, kAllow},
          {218, {}, kAllow},
          {273, {}, kAllow},
          {202, {}, kAllow},
          {158, {0x1002}, kAllow},
          {158, {0x3001}, kAllow},
          {158, {0x1001}, kKill}}},
        {"exit", &SeccompFilter::AllowExit, {{60, {}, kAllow}, {231, {}, kAllow}}},
        {"fadvise", &SeccompFilter::AllowFadvise, {{221, {}, kAllow}}},
        {"flock",
         &SeccompFilter::AllowFlock,
         {{73, {0, 1}, kAllow}, {73, {0, 8}, kAllow}, {73, {0, 2}, kKill}, {73, {0, 6}, kKill}}},
        {"ids",
         &SeccompFilter::AllowGetIds,
         {{102, {}, kAllow},
          {107, {}, kAllow},
          {118, {}, kAllow},
          {104, {}, kAllow},
          {108, {}, kAllow},
          {120, {}, kAllow},
          {115, {}, kAllow},
          {105, {}, kKill}}},
        {"getcwd", &SeccompFilter::AllowGetcwd, {{79, {}, kAllow}}},
        {"pids", &SeccompFilter::AllowGetPids, {{39, {}, kAllow}, {110, {}, kAllow}, {186, {}, kAllow}}},
        {"getrandom", &SeccompFilter::AllowGetrandom, {{318, {}, kAllow}}},
        {"get rlimit",
         &SeccompFilter::AllowGetRlimit,
         {{97, {}, kAllow},
          {302, {0, 7, 0, 0x7000}, kAllow},
          {302, {0, 7, 0x7000, 0}, kKill},
          {302, {0, 7, 0x100000000ull, 0}, kKill}}},
        {"set nofile",
         &SeccompFilter::AllowSetRlimitNofile,
         {{160, {7}, kAllow}, {160, {6}, kKill}, {302, {0, 7}, kAllow}, {302, {0, 6}, kKill}}},
        {"set nproc",
         &SeccompFilter::AllowSetRlimitNproc,
         {{160, {6}, kAllow}, {302, {0, 6}, kAllow}, {160, {7}, kKill}}},
        {"signals",
         &SeccompFilter::AllowSignalHandling,
         {{13, {}, kAllow}, {15, {}, kAllow}, {14, {}, kAllow}, {131, {}, kAllow}}},
        {"tcgets", &SeccompFilter::AllowIoctlTcgets, {{16, {0, 0x5401}, kAllow}, {16, {0, 0x5402}, kKill}}},
        {"pipe", &SeccompFilter::AllowPipe, {{293, {}, kAllow}, {22, {}, kAllow}}},
        {"memfd seals",
         &SeccompFilter::AllowMemfdSeals,
         {{319, {}, kAllow}, {72, {0, 1033}, kAllow}, {72, {0, 1034}, kAllow}, {72, {0, 1}, kKill}}},
        {"mapping",
         &SeccompFilter::AllowMemoryMapping,
         {{9, {}, kAllow}, {25, {}, kAllow}, {11, {}, kAllow}, {10, {}, kAllow}}},
        {"pdeathsig", &SeccompFilter::AllowPrctlPdeathsig, {{157, {1}, kAllow}, {157, {2}, kKill}}},
        {"poll", &SeccompFilter::AllowPoll, {{271, {}, kAllow}, {7, {}, kAllow}}},
        {"read",
         &SeccompFilter::AllowRead,
         {{0, {}, kAllow}, {19, {}, kAllow}, {295, {}, kAllow}, {17, {}, kAllow}, {327, {}, kAllow}}},
        {"getdents", &SeccompFilter::AllowGetdents, {{217, {}, kAllow}, {78, {}, kAllow}}},
        {"readlink", &SeccompFilter::AllowReadlink, {{267, {}, kAllow}, {89, {}, kAllow}}},
        {"open read-only",
         &SeccompFilter::AllowOpenReadOnly,
         {{95, {}, kAllow},
          {257, {0, 0, 0}, kAllow},
          {257, {0, 0, 2}, eacces},
          {257, {0, 0, 0x40}, eacces},
          {257, {0, 0, 0x200}, eacces},
          {257, {0, 0, 0x400}, eacces},
          {257, {0, 0, 1}, eacces},
          {2, {0, 0x80000}, kAllow},
          {2, {0, 1}, eacces},
          {437, {0, 0, 0}, enosys}}},
        {"lseek", &SeccompFilter::AllowLseek, {{8, {}, kAllow}}},
        {"rseq", &SeccompFilter::AllowRseq, {{334, {}, kAllow}}},
        {"stat",
         &SeccompFilter::AllowStat,
         {{5, {}, kAllow},
          {138, {}, kAllow},
          {262, {}, kAllow},
          {137, {}, kAllow},
          {6, {}, kAllow},
          {4, {}, kAllow},
          {332, {}, kAllow}}},
        {"personality", &SeccompFilter::AllowPersonalityQuery, {{135, {0xFFFFFFFF}, kAllow}, {135, {0}, kKill}}},
        {"uname", &SeccompFilter::AllowUnameSysinfo, {{99, {}, kAllow}, {63, {}, kAllow}}},
        {"time", &SeccompFilter::AllowTime, {{96, {}, kAllow}, {228, {}, kAllow}, {201, {}, kAllow}}},
        {"write",
         &SeccompFilter::AllowWrite,
         {{1, {}, kAllow}, {20, {}, kAllow}, {296, {}, kAllow}, {18, {}, kAllow}, {328, {}, kAllow}}},
        {"socket", &SeccompFilter::DenySocket, {{41, {}, eperm}, {42, {}, kKill}}},
        {"chown", &SeccompFilter::DenyChown, {{93, {}, eperm}, {94, {}, eperm}, {92, {}, eperm}, {260, {}, eperm}}},
        {"chroot", &SeccompFilter::DenyChroot, {{161, {}, eperm}}},
        {"fcntl",
         &SeccompFilter::AllowFcntl,
         {{72, {0, 1}, kAllow},
          {72, {0, 7}, kAllow},
          {72, {0, 1030}, kAllow},
          {72, {0, 1032}, kAllow},
          {72, {0, 0}, kKill},
          {72, {0, 36}, kKill},
          {72, {0, 1033}, kKill}}},
        {"fcntl extended",
         &SeccompFilter::AllowFcntlExtended,
         {{72, {0, 0}, kAllow},
          {72, {0, 36}, kAllow},
          {72, {0, 5}, kAllow},
          {72, {0, 1031}, kAllow},
          {72, {0, 8}, kKill}}},
        {"prctl queries",
         &SeccompFilter::AllowPrctlQueries,
         {{157, {23}, kAllow},
          {157, {27}, kAllow},
          {157, {39}, kAllow},
          {157, {47, 1}, kAllow},
          {157, {47, 2}, kKill},
          {157, {0x53564D41, 0}, kAllow},
          {157, {0x53564D41, 1}, kKill},
          {157, {15}, kKill}}},
        {"prctl set-up",
         &SeccompFilter::AllowPrctlProcessSetup,
         {{157, {23}, kAllow},
          {157, {15}, kAllow},
          {157, {35}, kKill},
          {157, {8}, kAllow},
          {157, {0x53564D41, 0}, kAllow},
          {157, {0x53564D41, 1}, kKill},
          {157, {1}, kKill}}},
        {"rmdir",
         &SeccompFilter::AllowRmdir,
         {{84, {}, kAllow},
          {263, {0xFFFFFF9C, 0, 0x200}, kAllow},
          {263, {5, 0, 0x200}, kAllow},
          {263, {0xFFFFFF9C, 0, 0}, kKill}}},
    };
    for (const Case &c : cases) {
        auto filter = Build([&](SeccompFilter &f) {
            f.CheckArchX86_64();
            (f.*c.Group)();
            f.AppendKillProcess();
        });
        for (const Call &call : c.Calls) {
            std::initializer_list<ULONG64> none{};
            ULONG result = 0;
            switch (call.Args.size()) {
            case 0:
                result = Evaluate(*filter, call.Nr, none);
                break;
            case 1:
                result = Evaluate(*filter, call.Nr, {call.Args[0]});
                break;
            case 2:
                result = Evaluate(*filter, call.Nr, {call.Args[0], call.Args[1]});
                break;
            case 3:
                result = Evaluate(*filter, call.Nr, {call.Args[0], call.Args[1], call.Args[2]});
                break;
            default:
                result = Evaluate(*filter, call.Nr, {call.Args[0], call.Args[1], call.Args[2], call.Args[3]});
                break;
            }
            EXPECT_EQ(result, call.Expected) << c.Name << ": syscall " << call.Nr;
        }
        // Jumps stay inside the program and within the groups' reach.
        for (USHORT pc = 0; pc < filter->GetCount(); ++pc) {
            const sock_filter &in = filter->GetInstructions()[pc];
            if (in.code == 0x15 || in.code == 0x45) {
                EXPECT_LE(in.jt, 25) << c.Name;
                EXPECT_LE(in.jf, 25) << c.Name;
                EXPECT_LT(pc + 1 + std::max(in.jt, in.jf), filter->GetCount()) << c.Name;
            }
        }
    }
}

TEST(SeccompFilterTest, AnArgumentGroupLeavesTheNumberLoaded)
{
    // A call whose arguments fit no rule of the group meets the following
    // AllowSyscall(probe) with its own number in the accumulator; probe is
    // the argument the group loaded last, which would otherwise pass.
    const struct {
        const char *Name;
        void (SeccompFilter::*Group)();
        ULONG Nr;
        ULONG64 Args[3];
        ULONG Probe;
    } cases[] = {
        {"flock", &SeccompFilter::AllowFlock, 73, {0, 2, 0}, 2},
        {"ioctl", &SeccompFilter::AllowIoctlTcgets, 16, {0, 1, 0}, 1},
        {"fcntl", &SeccompFilter::AllowFcntl, 72, {0, 1000, 0}, 1000},
        {"memfd fcntl", &SeccompFilter::AllowMemfdSeals, 72, {0, 1000, 0}, 1000},
        {"pdeathsig", &SeccompFilter::AllowPrctlPdeathsig, 157, {1000, 0, 0}, 1000},
        {"prctl sub-argument", &SeccompFilter::AllowPrctlQueries, 157, {47, 1000, 0}, 1000},
        {"personality", &SeccompFilter::AllowPersonalityQuery, 135, {1, 0, 0}, 1},
        {"unlinkat", &SeccompFilter::AllowRmdir, 263, {0xFFFFFF9C, 0, 1}, 1},
        {"setrlimit", &SeccompFilter::AllowSetRlimitNofile, 160, {1, 0, 0}, 1},
        {"prlimit64", &SeccompFilter::AllowGetRlimit, 302, {0, 0, 5}, 5},
        {"arch_prctl", &SeccompFilter::AllowProcessStartup, 158, {1, 0, 0}, 1},
    };
    for (const auto &c : cases) {
        auto filter = Build([&](SeccompFilter &f) {
            (f.*c.Group)();
            f.AllowSyscall(c.Probe);
            f.AppendKillProcess();
        });
        EXPECT_EQ(Evaluate(*filter, c.Nr, {c.Args[0], c.Args[1], c.Args[2]}), kKill) << c.Name;
        EXPECT_EQ(Evaluate(*filter, c.Probe, {}), kAllow) << c.Name;
    }
}

// The instructions behind the front check and the search, which holds only
// comparisons with >=, jumps and returns.
std::vector<Instruction> ProgramBehindSearch(const SeccompFilter &filter)
{
    const std::vector<Instruction> program = Program(filter);
    size_t start = 6;
    while (start < program.size() &&
           (program[start].Code == 0x35 || program[start].Code == 0x05 || program[start].Code == 0x06)) {
        ++start;
    }
    return std::vector<Instruction>(program.begin() + static_cast<std::ptrdiff_t>(start), program.end());
}

// The indexed program must give the plain one's answer for every number up
// to last, far-off numbers, x32 numbers and another architecture; for the
// numbers whose answer reads an argument, each argument is set to every
// value a comparison names, and the first two together, as the checks of a
// second argument need.
void ExpectSameAnswers(const SeccompFilter &plain, const SeccompFilter &indexed, ULONG last)
{
    std::vector<ULONG> values = {0, 1, 0xFFFFFFFF};
    for (USHORT pc = 0; pc < plain.GetCount(); ++pc) {
        values.push_back(plain.GetInstructions()[pc].k);
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<ULONG> numbers;
    for (ULONG nr = 0; nr <= last; ++nr) {
        numbers.push_back(nr);
    }
    for (const ULONG nr : {0x3FFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xBFFFFFFFu, 0xFFFFFFFFu}) {
        numbers.push_back(nr);
    }
    for (const ULONG arch : {0xC000003Eu, 0x40000003u}) {
        for (const ULONG nr : numbers) {
            for (const ULONG number : {nr, nr | 0x40000000u}) {
                seccomp_data data{};
                data.nr = static_cast<int>(number);
                data.arch = arch;
                ULONG steps = 0;
                bool argument = false;
                const ULONG expected = Evaluate(plain, data, nullptr, &argument);
                ASSERT_EQ(Evaluate(indexed, data, &steps), expected) << nr << " on " << arch;
                // An answer that no argument decides comes from the index.
                EXPECT_TRUE(argument || steps <= 20) << nr << " took " << steps << " steps";
                if (!argument) {
                    continue;
                }
                for (int position = 0; position < 6; ++position) {
                    for (const ULONG value : values) {
                        data.args[position] = value;
                        ASSERT_EQ(Evaluate(indexed, data), Evaluate(plain, data))
                            << nr << " with argument " << position << " = " << value;
                    }
                    data.args[position] = 0;
                }
                for (const ULONG first : values) {
                    for (const ULONG second : values) {
                        data.args[0] = first;
                        data.args[1] = second;
                        ASSERT_EQ(Evaluate(indexed, data), Evaluate(plain, data))
                            << nr << " with arguments " << first << ", " << second;
                    }
                }
            }
        }
    }
}

// Every group, a plain list and an errno answer behind the architecture
// check, as the engine tools' filters are made: the index in front must not
// change one answer, for any number, architecture or argument that a
// comparison of the program names.
TEST(SeccompFilterTest, TheNumberIndexKeepsEveryAnswer)
{
    void (SeccompFilter::*const groups[])() = {
        &SeccompFilter::AllowOpenReadOnly,
        &SeccompFilter::AllowAccess,
        &SeccompFilter::AllowClose,
        &SeccompFilter::AllowProcessStartup,
        &SeccompFilter::AllowExit,
        &SeccompFilter::AllowFadvise,
        &SeccompFilter::AllowFlock,
        &SeccompFilter::AllowGetIds,
        &SeccompFilter::AllowGetcwd,
        &SeccompFilter::AllowGetPids,
        &SeccompFilter::AllowGetrandom,
        &SeccompFilter::AllowGetRlimit,
        &SeccompFilter::AllowSetRlimitNofile,
        &SeccompFilter::AllowSetRlimitNproc,
        &SeccompFilter::AllowSignalHandling,
        &SeccompFilter::AllowIoctlTcgets,
        &SeccompFilter::AllowPipe,
        &SeccompFilter::AllowMemfdSeals,
        &SeccompFilter::AllowMemoryMapping,
        &SeccompFilter::AllowPrctlPdeathsig,
        &SeccompFilter::AllowPoll,
        &SeccompFilter::AllowRead,
        &SeccompFilter::AllowGetdents,
        &SeccompFilter::AllowReadlink,
        &SeccompFilter::AllowLseek,
        &SeccompFilter::AllowRseq,
        &SeccompFilter::AllowStat,
        &SeccompFilter::AllowPersonalityQuery,
        &SeccompFilter::AllowUnameSysinfo,
        &SeccompFilter::AllowTime,
        &SeccompFilter::AllowWrite,
        &SeccompFilter::DenySocket,
        &SeccompFilter::DenyChown,
        &SeccompFilter::DenyChroot,
        &SeccompFilter::AllowFcntl,
        &SeccompFilter::AllowFcntlExtended,
        &SeccompFilter::AllowPrctlQueries,
        &SeccompFilter::AllowPrctlProcessSetup,
        &SeccompFilter::AllowRmdir,
    };
    const ULONG listed[] = {16, 24, 28, 32, 33, 35, 41, 42, 56, 61, 233, 257, 292, 324, 437};
    auto plain = Build([&](SeccompFilter &f) {
        f.CheckArchX86_64();
        for (const auto group : groups) {
            (f.*group)();
        }
        f.LoadSyscallNumber();
        f.DenySyscallWithErrno(435, 38);
        f.AllowSyscalls(listed, sizeof(listed) / sizeof(listed[0]));
        f.AppendKillProcess();
    });
    auto indexed = std::make_unique<SeccompFilter>(*plain);
    ASSERT_TRUE(indexed->IndexByNumber());
    // Behind the search only the argument checks are left: far fewer than
    // the plain program's instructions behind its check.
    EXPECT_LT(ProgramBehindSearch(*indexed).size() * 2, plain->GetCount() - 6u);
    ExpectSameAnswers(*plain, *indexed, 2100);
}

// Small programs whose indexed form is known: what stays behind the index,
// and that every answer stays.
TEST(SeccompFilterTest, TheNumberIndexLeavesOutWhatOnlyIndexedNumbersReach)
{
    enum class Behind { OnlyTheSearch, These, WholeProgram, Any };
    struct Case {
        const char *Name;
        Builder Make;
        Behind Form;
        std::vector<Instruction> Tail; // Behind::These: the program's end
    } cases[] = {
        {"lists only",
         [](SeccompFilter &f) {
             f.CheckArchX86_64();
             f.AllowClose();
             f.AllowExit();
             f.DenyChroot();
             f.AppendKillProcess();
         },
         Behind::OnlyTheSearch,
         {}},
        {"one argument check among lists",
         [](SeccompFilter &f) {
             f.CheckArchX86_64();
             f.AllowClose();
             f.AllowIoctlTcgets();
             f.AllowExit();
             f.AppendKillProcess();
         },
         Behind::These,
         {Ld(24), Jeq(0x5401, 0, 1), Ret(kAllow), Ld(0), Ret(kKill)}},
        {"checks of two arguments and of a high word",
         [](SeccompFilter &f) {
             f.CheckArchX86_64();
             f.AllowPrctlQueries();
             f.AllowRead();
             f.AllowGetRlimit();
             f.AllowOpenReadOnly();
             f.AppendKillProcess();
         },
         Behind::Any,
         {}},
        {"every number left to the program",
         [](SeccompFilter &f) {
             f.CheckArchX86_64();
             f.LoadSyscallArg(0);
             f.AllowSyscall(7);
             f.AppendKillProcess();
         },
         Behind::WholeProgram,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto plain = Build(c.Make);
        auto indexed = std::make_unique<SeccompFilter>(*plain);
        ASSERT_TRUE(indexed->IndexByNumber());
        const std::vector<Instruction> program = Program(*indexed);
        const std::vector<Instruction> before = Program(*plain);
        switch (c.Form) {
        case Behind::OnlyTheSearch:
            // Nothing past the front check loads a word.
            for (size_t pc = 6; pc < program.size(); ++pc) {
                EXPECT_NE(program[pc].Code, 0x20) << pc;
            }
            break;
        case Behind::These:
            ASSERT_GE(program.size(), c.Tail.size());
            EXPECT_TRUE(std::equal(c.Tail.begin(), c.Tail.end(), program.end() - c.Tail.size()));
            break;
        case Behind::WholeProgram:
            ASSERT_GE(program.size(), before.size());
            EXPECT_TRUE(std::equal(before.begin(), before.end(), program.end() - before.size()));
            break;
        case Behind::Any:
            EXPECT_LT(ProgramBehindSearch(*indexed).size(), before.size() - 6);
            break;
        }
        ExpectSameAnswers(*plain, *indexed, 1100);
    }
}

TEST(SeccompFilterTest, TheNumberIndexNeedsTheArchitectureCheckFirst)
{
    auto filter = Build([](SeccompFilter &f) {
        f.AllowClose();
        f.AppendKillProcess();
    });
    const std::vector<Instruction> before = Program(*filter);
    EXPECT_FALSE(filter->IndexByNumber());
    EXPECT_EQ(Program(*filter), before);
}

TEST(SeccompFilterTest, ArchitectureCheckKillsOtherArchitecturesAndX32)
{
    auto filter = Build([](SeccompFilter &f) {
        f.CheckArchX86_64();
        f.AppendReturnAllow();
    });
    EXPECT_EQ(Evaluate(*filter, 39, {}), kAllow);
    EXPECT_EQ(Evaluate(*filter, 39, {}, 0x40000003), kKill); // i386
    EXPECT_EQ(Evaluate(*filter, 0x40000000 | 39, {}), kKill);
}

TEST(SeccompFilterTest, KeptViolationLines)
{
    struct Case {
        std::string Text;
        std::string Kept;
    } cases[] = {
        {"", ""},
        {"nothing here\n", ""},
        {"a comm=\"t\" sig=31 syscall=73 x\n", "a comm=\"t\" sig=31 syscall=73 x\n"},
        {"x\nb comm=\"t\" sig=31 syscall=2\ny comm=\"t\" sig=9 syscall=2\nc comm=\"t\" sig=31 syscall=3",
         "b comm=\"t\" sig=31 syscall=2\nc comm=\"t\" sig=31 syscall=3"},
        {"d comm=\"other\" sig=31 syscall=2\n", ""},
        {"e comm=\"t\" sig=31 nosyscall\n", ""},
    };
    for (const Case &c : cases) {
        std::vector<char> buffer(c.Text.begin(), c.Text.end());
        buffer.push_back('\0');
        const size_t kept = KeepSeccompViolationLines(buffer.data(), c.Text.size(), "comm=\"t\"");
        EXPECT_EQ(std::string(buffer.data(), kept), c.Kept) << c.Text;
        EXPECT_EQ(buffer[kept], '\0');
    }
}

// --- real children ---------------------------------------------------------

// Forks a child that installs the filter, makes one call and exits with 0
// (success) or its errno; -signal when it was killed.
int CallUnderFilter(const SeccompFilter &filter, const std::function<long()> &call)
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "qvseccompkill", 0, 0, 0);
        sock_fprog program = {filter.GetCount(), const_cast<sock_filter *>(filter.GetInstructions())};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(200);
        }
        const long result = call();
        syscall(SYS_exit_group, result < 0 ? errno : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

long Int80GetPid()
{
    long result = 20; // getpid on i386
    __asm__ volatile("int $0x80" : "+a"(result) : : "memory");
    return result;
}

class SeccompKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsSeccompFilterSupported()) {
            GTEST_SKIP() << "seccomp filters are not supported";
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "qvseccomp.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    std::string m_Dir;
};

TEST_F(SeccompKernelTest, CallsInRealChildren)
{
    const std::string file = m_Dir + "/file";
    const std::string directory = m_Dir + "/directory";
    std::ofstream(file) << "x";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 'x';
    struct iovec vector = {&byte, 1};
    struct open_how how = {};
    how.flags = O_RDWR;
    unsigned int mapSize = 0;
    struct Case {
        const char *Name;
        void (SeccompFilter::*Group)();
        std::function<long()> Call;
        int Expected; // 0 allowed, errno, or -signal
    } cases[] = {
        {"open read-only", &SeccompFilter::AllowOpenReadOnly,
         [&] { return syscall(SYS_openat, AT_FDCWD, file.c_str(), O_RDONLY); }, 0},
        {"open read-write", &SeccompFilter::AllowOpenReadOnly,
         [&] { return syscall(SYS_openat, AT_FDCWD, file.c_str(), O_RDWR); }, EACCES},
        {"open to create", &SeccompFilter::AllowOpenReadOnly,
         [&] { return syscall(SYS_openat, AT_FDCWD, (file + "2").c_str(), O_RDONLY | O_CREAT, 0600); }, EACCES},
        {"shared lock", &SeccompFilter::AllowFlock, [] { return syscall(SYS_flock, 0, LOCK_SH | LOCK_NB); }, 0},
        {"exclusive lock", &SeccompFilter::AllowFlock, [] { return syscall(SYS_flock, 0, LOCK_EX); }, -SIGSYS},
        {"i386 call", &SeccompFilter::AllowGetPids, [] { return Int80GetPid(); }, -SIGSYS},
        {"x32 call", &SeccompFilter::AllowGetPids, [] { return syscall(0x40000000 | SYS_getpid); }, -SIGSYS},
        {"getpid", &SeccompFilter::AllowGetPids, [] { return syscall(SYS_getpid); }, 0},
        {"unlinkat of a file", &SeccompFilter::AllowRmdir,
         [&] { return syscall(SYS_unlinkat, AT_FDCWD, file.c_str(), 0); }, -SIGSYS},
        {"unlinkat of a directory", &SeccompFilter::AllowRmdir,
         [&] { return syscall(SYS_unlinkat, AT_FDCWD, directory.c_str(), AT_REMOVEDIR); }, 0},
        {"socket", &SeccompFilter::DenySocket, [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, EPERM},
        {"chroot", &SeccompFilter::DenyChroot, [] { return syscall(SYS_chroot, "/"); }, EPERM},
        // Siblings of a group's calls that programs reach for in their place.
        {"fchownat", &SeccompFilter::DenyChown, [&] { return syscall(SYS_fchownat, AT_FDCWD, file.c_str(), 0, 0, 0); },
         EPERM},
        {"preadv2", &SeccompFilter::AllowRead, [&] { return syscall(SYS_preadv2, fd, &vector, 1, 0, 0, 0); }, 0},
        {"pwritev2", &SeccompFilter::AllowWrite, [&] { return syscall(SYS_pwritev2, fd, &vector, 1, 0, 0, 0); }, 0},
        {"openat2", &SeccompFilter::AllowOpenReadOnly,
         [&] { return syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof(how)); }, ENOSYS},
        {"PR_SET_MM", &SeccompFilter::AllowPrctlProcessSetup,
         [&] { return syscall(SYS_prctl, PR_SET_MM, PR_SET_MM_MAP_SIZE, &mapSize, 0, 0); }, -SIGSYS},
    };
    for (const Case &c : cases) {
        auto filter = Build([&](SeccompFilter &f) {
            f.CheckArchX86_64();
            (f.*c.Group)();
            f.AllowExit();
            f.AppendKillProcess();
        });
        EXPECT_EQ(CallUnderFilter(*filter, c.Call), c.Expected) << c.Name;
    }
    close(fd);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the file was deleted under AllowRmdir";
    EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(SeccompKernelTest, AKillEverythingFilterEndsTheTaskWithSigsys)
{
    // The kernel kills at execve itself, before the crash handler could
    // report: the start reads end of file and the end shows SIGSYS.
    auto filter = Build([](SeccompFilter &f) {
        f.CheckArchX86_64();
        f.AllowSyscalls(nullptr, 0);
        f.AppendKillProcess();
    });
    qv::testing::ArgumentVector argv{"/bin/true"};
    Task task;
    task.Initialize(argv.Get());
    task.ResetIsolation();
    ASSERT_EQ(task.SetSeccompFilter(filter->GetInstructions(), filter->GetCount()), STATUS_SUCCESS);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    qv::testing::RunToEnd(task);
    EXPECT_EQ(task.GetStatus(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(task.GetExitCode(), SIGSYS);
}

TEST_F(SeccompKernelTest, ATaskRunsUnderAFilterThatAllowsItsCalls)
{
    // Deny socket with EPERM and allow everything else: the program runs and
    // its socket call fails.
    auto filter = Build([](SeccompFilter &f) {
        f.CheckArchX86_64();
        f.DenySocket();
        f.AppendReturnAllow();
    });
    qv::testing::ArgumentVector argv{
        "/usr/bin/python3", "-c", "import socket\ntry:\n socket.socket()\nexcept PermissionError:\n print('denied')"};
    if (access(argv.Get()[0], X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    Task task;
    task.Initialize(argv.Get());
    task.ResetIsolation();
    ASSERT_EQ(task.SetSeccompFilter(filter->GetInstructions(), filter->GetCount()), STATUS_SUCCESS);
    ASSERT_EQ(task.Start(), STATUS_SUCCESS);
    EXPECT_EQ(qv::testing::RunToEnd(task).Stdout, "denied\n");
    EXPECT_EQ(task.GetExitCode(), 0);
}

TEST_F(SeccompKernelTest, FindSeccompViolationsFindsTheKillInTheKernelLog)
{
    auto filter = Build([](SeccompFilter &f) {
        f.CheckArchX86_64();
        f.AllowFlock();
        f.AllowExit();
        f.AppendKillProcess();
    });
    ASSERT_EQ(CallUnderFilter(*filter, [] { return syscall(SYS_flock, 0, LOCK_EX); }), -SIGSYS);
    std::vector<char> buffer(1 << 20);
    const size_t kept = FindSeccompViolations(buffer.data(), buffer.size(), "comm=\"qvseccompkill\"");
    if (kept == 0) {
        GTEST_SKIP() << "the kernel log carries no seccomp records here";
    }
    const std::string lines(buffer.data(), kept);
    EXPECT_NE(lines.find("syscall=73"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" sig=31 "), std::string::npos) << lines;
}

TEST_F(SeccompKernelTest, FindSeccompViolationsWithoutMatchesGivesZero)
{
    std::vector<char> buffer(1 << 16);
    EXPECT_EQ(FindSeccompViolations(buffer.data(), buffer.size(), "comm=\"no-such-task-ever\""), 0u);
}

} // namespace
