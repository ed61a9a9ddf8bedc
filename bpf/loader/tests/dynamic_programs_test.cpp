// Per-program load types: the rules on an opened object (no root), and
// dynamic loads on the running kernel: shared maps and globals, a uprobe on
// this program, load failures, and loads from several threads.

#include "bpf/programs/dynamic_programs.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bpf/loader/testing/fixture_object.h"
#include "bpf/programs/libbpf_init.h"

extern "C" __attribute__((noinline, used)) int fixture_target(int value)
{
    asm volatile("" : : "r"(value) : "memory");
    return value + 1;
}

namespace {

using qv::testing::FixtureObject;

// ---- Load-type rules ----------------------------------------------------------------------------------------------

struct LoadTypeCase {
    const char *Program;
    int Type;
    int Result;
    int TypeAfter; // the load type afterwards
};

TEST(DynamicProgramsTest, LoadTypeRules)
{
    const LoadTypeCase cases[] = {
        {"fixture_sys_enter", BPF_PROG_LOAD_TYPE_DYNAMIC, 0, BPF_PROG_LOAD_TYPE_DYNAMIC},
        {"fixture_uprobe", BPF_PROG_LOAD_TYPE_DYNAMIC, 0, BPF_PROG_LOAD_TYPE_DYNAMIC},
        {"fixture_tracepoint", BPF_PROG_LOAD_TYPE_DYNAMIC, 0, BPF_PROG_LOAD_TYPE_DYNAMIC}, // tp/a/b: no ":"
        {"fixture_cgroup", BPF_PROG_LOAD_TYPE_DYNAMIC, 0, BPF_PROG_LOAD_TYPE_DYNAMIC},
        {"fixture_optional", BPF_PROG_LOAD_TYPE_DYNAMIC, 0, BPF_PROG_LOAD_TYPE_DYNAMIC}, // "?" is not part of it
        {"fixture_no_slash", BPF_PROG_LOAD_TYPE_DYNAMIC, -EINVAL, BPF_PROG_LOAD_TYPE_AUTO},
        {"fixture_with_colon", BPF_PROG_LOAD_TYPE_DYNAMIC, -EINVAL, BPF_PROG_LOAD_TYPE_AUTO},
        {"fixture_sys_enter", BPF_PROG_LOAD_TYPE_DISABLED, 0, BPF_PROG_LOAD_TYPE_DISABLED},
        {"fixture_optional", BPF_PROG_LOAD_TYPE_AUTO, 0, BPF_PROG_LOAD_TYPE_AUTO},
        {"fixture_no_slash", BPF_PROG_LOAD_TYPE_DISABLED, 0, BPF_PROG_LOAD_TYPE_DISABLED},
        {"fixture_with_colon", BPF_PROG_LOAD_TYPE_AUTO, 0, BPF_PROG_LOAD_TYPE_AUTO},
        {"fixture_sys_enter", 3, -EINVAL, BPF_PROG_LOAD_TYPE_AUTO},
        {"fixture_sys_enter", -1, -EINVAL, BPF_PROG_LOAD_TYPE_AUTO},
    };
    for (const LoadTypeCase &c : cases) {
        SCOPED_TRACE(std::string(c.Program) + " " + BpfProgLoadTypeName(c.Type));
        FixtureObject fixture;
        ASSERT_EQ(fixture.RegisterResult(), 0);
        bpf_program *program = fixture.Program(c.Program);
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(BpfProgramSetLoadType(program, c.Type), c.Result);
        EXPECT_EQ(BpfProgramGetLoadType(program), c.TypeAfter);
        EXPECT_EQ(bpf_program__autoload(program), c.TypeAfter == BPF_PROG_LOAD_TYPE_AUTO);
    }
}

TEST(DynamicProgramsTest, DefaultsChangesAndNames)
{
    FixtureObject fixture;
    bpf_program *optional = fixture.Program("fixture_optional");
    bpf_program *program = fixture.Program("fixture_sys_enter");
    EXPECT_EQ(BpfProgramGetLoadType(optional), BPF_PROG_LOAD_TYPE_DISABLED) << "a \"?\" section";
    EXPECT_STREQ(bpf_program__section_name(optional), "raw_tp/sched_process_exec");
    EXPECT_EQ(BpfProgramGetLoadType(program), BPF_PROG_LOAD_TYPE_AUTO);

    // DYNAMIC, again DYNAMIC, then back to AUTO: the dynamic record goes.
    ASSERT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_DYNAMIC), 0);
    ASSERT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_DYNAMIC), 0);
    EXPECT_FALSE(bpf_program__autoload(program));
    ASSERT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_AUTO), 0);
    EXPECT_EQ(BpfProgramGetLoadType(program), BPF_PROG_LOAD_TYPE_AUTO);
    EXPECT_TRUE(bpf_program__autoload(program));

    // Load and unload need a DYNAMIC program of a loaded object.
    EXPECT_EQ(BpfProgramLoadDynamic(program), -EINVAL);
    EXPECT_EQ(BpfProgramUnloadDynamic(program), -EINVAL);
    ASSERT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_DYNAMIC), 0);
    EXPECT_EQ(BpfProgramLoadDynamic(program), -EINVAL) << "the object is not loaded";
    EXPECT_EQ(BpfProgramUnloadDynamic(program), 0);
    EXPECT_LT(BpfProgramFd(program), 0);

    EXPECT_STREQ(BpfProgLoadTypeName(BPF_PROG_LOAD_TYPE_DISABLED), "BPF_PROG_LOAD_TYPE_DISABLED");
    EXPECT_STREQ(BpfProgLoadTypeName(BPF_PROG_LOAD_TYPE_AUTO), "BPF_PROG_LOAD_TYPE_AUTO");
    EXPECT_STREQ(BpfProgLoadTypeName(BPF_PROG_LOAD_TYPE_DYNAMIC), "BPF_PROG_LOAD_TYPE_DYNAMIC");
}

TEST(DynamicProgramsTest, SourceRegistration)
{
    FixtureObject unregistered(false);
    bpf_program *program = unregistered.Program("fixture_sys_enter");
    EXPECT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_DYNAMIC), -EOPNOTSUPP);
    EXPECT_EQ(BpfProgramGetLoadType(program), BPF_PROG_LOAD_TYPE_AUTO);
    EXPECT_EQ(BpfProgramSetLoadType(unregistered.Program("fixture_no_slash"), BPF_PROG_LOAD_TYPE_DYNAMIC), -EINVAL);

    EXPECT_EQ(BpfObjectRegisterSource(nullptr, LoaderFixtureData(), LoaderFixtureSize()), -EINVAL);
    EXPECT_EQ(BpfObjectRegisterSource(unregistered.Object(), nullptr, 10), -EINVAL);
    EXPECT_EQ(BpfObjectRegisterSource(unregistered.Object(), LoaderFixtureData(), 0), -EINVAL);
    ASSERT_EQ(BpfObjectRegisterSource(unregistered.Object(), LoaderFixtureData(), LoaderFixtureSize()), 0);
    EXPECT_EQ(BpfObjectRegisterSource(unregistered.Object(), LoaderFixtureData(), LoaderFixtureSize()), -EEXIST);
    EXPECT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_DYNAMIC), 0);
    // Forgetting drops the dynamic records with the object.
    BpfObjectForgetSource(unregistered.Object());
    EXPECT_EQ(BpfProgramGetLoadType(program), BPF_PROG_LOAD_TYPE_DISABLED);
    BpfObjectForgetSource(unregistered.Object());

    // Another object's program is not found through this one's source.
    FixtureObject registered;
    FixtureObject other(false);
    EXPECT_EQ(BpfProgramSetLoadType(other.Program("fixture_sys_enter"), BPF_PROG_LOAD_TYPE_DYNAMIC), -EOPNOTSUPP);
}

// ---- On the running kernel ----------------------------------------------------------------------------------------

std::mutex g_PrintLock;
std::string g_Printed;

__attribute__((format(printf, 2, 0))) int CapturePrint(enum libbpf_print_level, const char *format, va_list args)
{
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    std::lock_guard lock(g_PrintLock);
    g_Printed += line;
    return 0;
}

constexpr __u64 kRodataMagic = 0x5A17E1u;

class DynamicProgramsKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        ASSERT_NE(m_Fixture.Object(), nullptr);
        ASSERT_EQ(m_Fixture.RegisterResult(), 0);
        for (const char *name : kDynamic) {
            ASSERT_EQ(BpfProgramSetLoadType(m_Fixture.Program(name), BPF_PROG_LOAD_TYPE_DYNAMIC), 0) << name;
        }
        for (const char *name : {"fixture_tracepoint", "fixture_cgroup", "fixture_no_slash", "fixture_with_colon"}) {
            ASSERT_EQ(BpfProgramSetLoadType(m_Fixture.Program(name), BPF_PROG_LOAD_TYPE_DISABLED), 0) << name;
        }
        ASSERT_TRUE(m_Fixture.SetInitial(".rodata", "rodata_magic", &kRodataMagic, sizeof(kRodataMagic)));
        const int err = bpf_object__load(m_Fixture.Object());
        if (err == -EPERM || err == -EACCES) {
            GTEST_SKIP() << "the kernel refuses to load the fixture object: " << err;
        }
        ASSERT_EQ(err, 0);
        const __u32 tgid = static_cast<__u32>(getpid());
        const __u32 syscallNr = SYS_getppid;
        ASSERT_TRUE(m_Fixture.WriteGlobal(".bss", "target_tgid", &tgid, sizeof(tgid)));
        ASSERT_TRUE(m_Fixture.WriteGlobal(".bss", "target_syscall", &syscallNr, sizeof(syscallNr)));
    }

    static constexpr const char *kDynamic[] = {"fixture_sys_enter", "fixture_sys_exit", "fixture_fork",
                                               "fixture_rename",    "fixture_uprobe",   "fixture_rejected"};
    FixtureObject m_Fixture;
};

TEST_F(DynamicProgramsKernelTest, DynamicProgramSharesMapsAndGlobalsWithTheObject)
{
    bpf_program *program = m_Fixture.Program("fixture_sys_enter");
    EXPECT_EQ(BpfProgramGetLoadType(program), BPF_PROG_LOAD_TYPE_DYNAMIC);
    EXPECT_FALSE(bpf_program__autoload(program));
    EXPECT_LT(BpfProgramFd(program), 0);
    EXPECT_GE(BpfProgramFd(m_Fixture.Program("fixture_auto")), 0) << "AUTO programs load with the object";
    EXPECT_LT(BpfProgramFd(m_Fixture.Program("fixture_optional")), 0);

    ASSERT_EQ(BpfProgramLoadDynamic(program), 0);
    ASSERT_GE(BpfProgramFd(program), 0);
    bpf_link *link = BpfProgramAttach(program);
    ASSERT_EQ(libbpf_get_error(link), 0);

    __u64 bssBefore = 0;
    ASSERT_TRUE(m_Fixture.ReadGlobal(".bss", "bss_hits", &bssBefore, sizeof(bssBefore)));
    for (int i = 0; i < 4; ++i) {
        syscall(SYS_getppid);
    }
    EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER), 4u) << "the counters map is the object's";
    EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_RODATA), kRodataMagic) << ".rodata is the object's";
    EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_DATA), 7u) << ".data is the object's";
    __u64 bssAfter = 0;
    ASSERT_TRUE(m_Fixture.ReadGlobal(".bss", "bss_hits", &bssAfter, sizeof(bssAfter)));
    EXPECT_EQ(bssAfter, bssBefore + 4) << ".bss is the object's";

    // A change of a global after the load reaches the dynamic program.
    const __u32 otherTgid = 1;
    ASSERT_TRUE(m_Fixture.WriteGlobal(".bss", "target_tgid", &otherTgid, sizeof(otherTgid)));
    syscall(SYS_getppid);
    EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER), 4u);

    EXPECT_EQ(bpf_link__destroy(link), 0);
    EXPECT_EQ(BpfProgramUnloadDynamic(program), 0);
    EXPECT_LT(BpfProgramFd(program), 0);
    EXPECT_EQ(libbpf_get_error(BpfProgramAttach(program)), -EINVAL) << "an unloaded program cannot attach";
}

TEST_F(DynamicProgramsKernelTest, UprobeOnThisProgramFiresWhileAttached)
{
    bpf_program *program = m_Fixture.Program("fixture_uprobe");
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = false, .func_name = "fixture_target");

    ASSERT_EQ(libbpf_get_error(BpfProgramAttachUprobe(program, -1, self, 0, &opts)), -EINVAL) << "not loaded";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(BpfProgramLoadDynamic(program), 0);
        const __u64 before = m_Fixture.Counter(FIXTURE_SLOT_UPROBE);
        bpf_link *link = BpfProgramAttachUprobe(program, -1, self, 0, &opts);
        ASSERT_EQ(libbpf_get_error(link), 0);
        for (int i = 0; i < 3; ++i) {
            fixture_target(4242);
        }
        fixture_target(1);
        EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_UPROBE), before + 3);
        EXPECT_EQ(bpf_link__destroy(link), 0);
        fixture_target(4242);
        EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_UPROBE), before + 3);
        ASSERT_EQ(BpfProgramUnloadDynamic(program), 0);
        EXPECT_LT(BpfProgramFd(program), 0);
    }
}

TEST_F(DynamicProgramsKernelTest, RefusedProgramReportsTheFailedDynamicLoad)
{
    bpf_program *program = m_Fixture.Program("fixture_rejected");
    libbpf_print_fn_t previous = InstallLibbpfPrint(CapturePrint);
    const int err = BpfProgramLoadDynamic(program);
    InstallLibbpfPrint(previous);
    EXPECT_LT(err, 0);
    EXPECT_LT(BpfProgramFd(program), 0);
    std::lock_guard lock(g_PrintLock);
    const std::string expected = "libbpf: prog 'fixture_rejected': failed to dynamically load: " + std::to_string(err);
    EXPECT_NE(g_Printed.find(expected), std::string::npos) << g_Printed;
}

TEST_F(DynamicProgramsKernelTest, LoadTypesAreFixedOnceTheObjectIsLoaded)
{
    bpf_program *dynamic = m_Fixture.Program("fixture_sys_enter");
    bpf_program *automatic = m_Fixture.Program("fixture_auto");
    for (int type : {BPF_PROG_LOAD_TYPE_DISABLED, BPF_PROG_LOAD_TYPE_AUTO, BPF_PROG_LOAD_TYPE_DYNAMIC}) {
        SCOPED_TRACE(BpfProgLoadTypeName(type));
        EXPECT_EQ(BpfProgramSetLoadType(automatic, type), -EINVAL);
        EXPECT_EQ(BpfProgramSetLoadType(dynamic, type), -EINVAL);
    }
    EXPECT_EQ(BpfProgramGetLoadType(dynamic), BPF_PROG_LOAD_TYPE_DYNAMIC);
    EXPECT_EQ(BpfProgramGetLoadType(automatic), BPF_PROG_LOAD_TYPE_AUTO);
    EXPECT_EQ(BpfProgramLoadDynamic(automatic), -EINVAL);
    EXPECT_EQ(BpfProgramUnloadDynamic(automatic), -EINVAL);
}

TEST_F(DynamicProgramsKernelTest, ForgettingTheSourceUnloadsItsPrograms)
{
    bpf_program *program = m_Fixture.Program("fixture_sys_exit");
    ASSERT_EQ(BpfProgramLoadDynamic(program), 0);
    ASSERT_GE(BpfProgramFd(program), 0);
    BpfObjectForgetSource(m_Fixture.Object());
    EXPECT_LT(BpfProgramFd(program), 0);
}

TEST_F(DynamicProgramsKernelTest, ProgramsLoadAndUnloadFromSeveralThreads)
{
    const char *names[] = {"fixture_sys_enter", "fixture_sys_exit", "fixture_fork", "fixture_rename",
                           "fixture_uprobe"};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const char *name : names) {
        bpf_program *program = m_Fixture.Program(name);
        threads.emplace_back([program, &failures] {
            for (int round = 0; round < 3; ++round) {
                if (BpfProgramLoadDynamic(program) != 0 || BpfProgramFd(program) < 0) {
                    ++failures;
                }
                if (BpfProgramUnloadDynamic(program) != 0 || BpfProgramFd(program) >= 0) {
                    ++failures;
                }
            }
            if (BpfProgramLoadDynamic(program) != 0) {
                ++failures;
            }
        });
    }
    // Readers of descriptors meanwhile.
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            for (const char *name : names) {
                (void)BpfProgramFd(m_Fixture.Program(name));
            }
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);

    std::set<int> fds;
    for (const char *name : names) {
        const int fd = BpfProgramFd(m_Fixture.Program(name));
        EXPECT_GE(fd, 0) << name;
        fds.insert(fd);
    }
    EXPECT_EQ(fds.size(), std::size(names)) << "each program has its own descriptor";

    // The loaded programs work: the raw tracepoint counts.
    bpf_link *link = BpfProgramAttach(m_Fixture.Program("fixture_sys_enter"));
    ASSERT_EQ(libbpf_get_error(link), 0);
    syscall(SYS_getppid);
    EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER), 1u);
    bpf_link__destroy(link);

    threads.clear();
    for (const char *name : names) {
        bpf_program *program = m_Fixture.Program(name);
        threads.emplace_back([program, &failures] {
            if (BpfProgramUnloadDynamic(program) != 0) {
                ++failures;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (const char *name : names) {
        EXPECT_LT(BpfProgramFd(m_Fixture.Program(name)), 0) << name;
    }
}

} // namespace
