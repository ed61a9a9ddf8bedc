// Program loaders and attachers: factories, base behaviour, the dynamic
// attach rule and the EBUSY report (no root), and a dynamic program's whole
// road through its loader and attacher on the running kernel.

#include "bpf/programs/program_loaders.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "bpf/loader/testing/fixture_object.h"
#include "bpf/programs/dynamic_programs.h"
#include "bpf/programs/sfm_trampolines.h" // compiled here; start-up installs it
#include "runtime/base/pool.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

namespace {

using qv::testing::FixtureObject;

class RecordingSfm final : public ITrampolineSfmRequests {
public:
    void RequestSfmForTrampolines() override { ++m_Requests; }
    int m_Requests = 0;
};

// ---- Factories ----------------------------------------------------------------------------------------------------

struct FactoryCase {
    ULONG Type;
    NTSTATUS Status;
};

TEST(ProgramLoaderFactoryTest, LoaderTypesMakeTheirObjectsOrFail)
{
    FixtureObject fixture;
    bpf_program *program = fixture.Program("fixture_sys_enter");
    ASSERT_NE(program, nullptr);
    const FactoryCase cases[] = {{PROBE_LOADER_TYPE_NONE, STATUS_INVALID_PARAMETER},
                                 {PROBE_LOADER_TYPE_AUTOLOAD, STATUS_SUCCESS},
                                 {PROBE_LOADER_TYPE_DYNAMIC, STATUS_SUCCESS},
                                 {3, STATUS_INSUFFICIENT_RESOURCES},
                                 {0xFFFFFFFF, STATUS_INSUFFICIENT_RESOURCES}};
    qv::testing::PoolCounters pool;
    for (const FactoryCase &c : cases) {
        SCOPED_TRACE(c.Type);
        BpfProgramLoader *loader = nullptr;
        BpfProgramAttacher *attacher = nullptr;
        EXPECT_EQ(BpfProgramLoaderFactory::CreateObject(c.Type, program, &loader), c.Status);
        EXPECT_EQ(BpfProgramAttacherFactory::CreateObject(c.Type, program, &attacher), c.Status);
        if (c.Status != STATUS_SUCCESS) {
            EXPECT_EQ(loader, nullptr);
            EXPECT_EQ(attacher, nullptr);
            continue;
        }
        ASSERT_NE(loader, nullptr);
        ASSERT_NE(attacher, nullptr);
        EXPECT_EQ(loader->GetRefCount(), 1u);
        EXPECT_EQ(attacher->GetRefCount(), 1u);
        EXPECT_EQ(loader->Program(), program);
        EXPECT_EQ(loader->TagIndex(), QV_TAG_BPF_PROGRAM_LOADER);
        EXPECT_EQ(attacher->TagIndex(), QV_TAG_BPF_PROGRAM_ATTACHER);
        if (c.Type == PROBE_LOADER_TYPE_AUTOLOAD) {
            EXPECT_NE(dynamic_cast<AutoloadProgramLoader *>(loader), nullptr);
            EXPECT_NE(dynamic_cast<AutoloadProgramAttacher *>(attacher), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<DynamicProgramLoader *>(loader), nullptr);
            EXPECT_NE(dynamic_cast<DynamicProgramAttacher *>(attacher), nullptr);
        }
        EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_LOADER), 1);
        EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_ATTACHER), 1);
        EXPECT_EQ(loader->Release(), 0u);
        EXPECT_EQ(attacher->Release(), 0u);
    }
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_LOADER), 0);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_ATTACHER), 0);
}

TEST(ProgramLoaderFactoryTest, OutSlotsPreviousReferenceIsReleased)
{
    FixtureObject fixture;
    bpf_program *program = fixture.Program("fixture_sys_enter");
    qv::testing::PoolCounters pool;

    BpfProgramLoader *loader = nullptr;
    ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_AUTOLOAD, program, &loader), STATUS_SUCCESS);
    BpfProgramLoader *first = loader;
    first->AddRef();
    ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &loader), STATUS_SUCCESS);
    EXPECT_NE(loader, first);
    EXPECT_EQ(first->GetRefCount(), 1u) << "the slot's reference was given back";
    // A failing creation leaves the slot alone.
    EXPECT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_NONE, program, &loader),
              STATUS_INVALID_PARAMETER);
    EXPECT_NE(loader, nullptr);

    BpfProgramAttacher *attacher = nullptr;
    ASSERT_EQ(BpfProgramAttacherFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &attacher),
              STATUS_SUCCESS);
    BpfProgramAttacher *firstAttacher = attacher;
    firstAttacher->AddRef();
    ASSERT_EQ(BpfProgramAttacherFactory::CreateObject(PROBE_LOADER_TYPE_AUTOLOAD, program, &attacher),
              STATUS_SUCCESS);
    EXPECT_EQ(firstAttacher->GetRefCount(), 1u);

    // ReplaceReference takes one on the new object and drops the old one.
    BpfProgramLoader *slot = nullptr;
    ReplaceReference(slot, loader);
    EXPECT_EQ(loader->GetRefCount(), 2u);
    ReplaceReference(slot, first);
    EXPECT_EQ(loader->GetRefCount(), 1u);
    EXPECT_EQ(first->GetRefCount(), 2u);
    ReplaceReference(slot, static_cast<BpfProgramLoader *>(nullptr));
    EXPECT_EQ(first->GetRefCount(), 1u);

    first->Release();
    loader->Release();
    firstAttacher->Release();
    attacher->Release();
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_LOADER), 0);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_ATTACHER), 0);
}

TEST(ProgramLoaderTest, BaseAndAutoloadAnswers)
{
    FixtureObject fixture;
    bpf_program *program = fixture.Program("fixture_auto");

    BpfProgramLoader *base = new (QvPaged, QV_TAG_BPF_PROGRAM_LOADER) BpfProgramLoader(program, 7);
    EXPECT_EQ(base->Load(), -EOPNOTSUPP);
    EXPECT_EQ(base->Unload(), -EOPNOTSUPP);
    EXPECT_FALSE(base->IsLoaded());
    EXPECT_EQ(base->AddRef(), 2u);
    EXPECT_EQ(base->Release(), 1u);
    EXPECT_EQ(base->Release(), 0u);

    BpfProgramAttacher *baseAttacher = new (QvPaged, QV_TAG_BPF_PROGRAM_ATTACHER) BpfProgramAttacher(7);
    EXPECT_EQ(baseAttacher->Initialize(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(baseAttacher->Attach(), -EOPNOTSUPP);
    EXPECT_EQ(baseAttacher->Detach(), -EOPNOTSUPP);
    EXPECT_FALSE(baseAttacher->IsAttached());
    baseAttacher->Release();

    BpfProgramLoader *loader = nullptr;
    BpfProgramAttacher *attacher = nullptr;
    ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_AUTOLOAD, program, &loader), STATUS_SUCCESS);
    ASSERT_EQ(BpfProgramAttacherFactory::CreateObject(PROBE_LOADER_TYPE_AUTOLOAD, program, &attacher),
              STATUS_SUCCESS);
    EXPECT_EQ(loader->Load(), -EOPNOTSUPP);
    EXPECT_EQ(loader->Unload(), -EOPNOTSUPP);
    EXPECT_FALSE(loader->IsLoaded()) << "the object is not loaded";
    EXPECT_EQ(attacher->Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(attacher->Attach(), -EOPNOTSUPP);
    EXPECT_EQ(attacher->Detach(), -EOPNOTSUPP);
    EXPECT_FALSE(attacher->IsAttached());
    loader->Release();
    attacher->Release();
}

// ---- The dynamic attach rule ----------------------------------------------------------------------------------------

struct AttachRuleCase {
    const char *Program;
    int ExpectedAttachType; // -1: as the section gives it
    NTSTATUS Status;
};

TEST(DynamicProgramAttacherTest, OnlyKindsThatAttachAloneInitialize)
{
    const AttachRuleCase cases[] = {
        {"fixture_sys_enter", -1, STATUS_SUCCESS},                         // raw_tp/
        {"fixture_rename", -1, STATUS_SUCCESS},                            // raw_tracepoint/
        {"fixture_uprobe", -1, STATUS_SUCCESS},                            // uprobe/
        {"fixture_with_colon", -1, STATUS_SUCCESS},                        // uprobe//path:function
        {"fixture_optional", -1, STATUS_SUCCESS},                          // "?raw_tp/": kept without "?"
        {"fixture_tracepoint", -1, STATUS_BPF_NOT_USABLE}, // tp/
        {"fixture_cgroup", -1, STATUS_BPF_NOT_USABLE},     // cgroup_skb/
        {"fixture_no_slash", -1, STATUS_BPF_NOT_USABLE},   // raw_tp without a target
        {"fixture_cgroup", BPF_TRACE_FENTRY, STATUS_SUCCESS},              // trampolines by attach type
        {"fixture_cgroup", BPF_TRACE_FEXIT, STATUS_SUCCESS},
        {"fixture_cgroup", BPF_MODIFY_RETURN, STATUS_SUCCESS},
        {"fixture_cgroup", BPF_TRACE_ITER, STATUS_BPF_NOT_USABLE},
    };
    for (const AttachRuleCase &c : cases) {
        SCOPED_TRACE(std::string(c.Program) + " " + std::to_string(c.ExpectedAttachType));
        FixtureObject fixture;
        bpf_program *program = fixture.Program(c.Program);
        ASSERT_NE(program, nullptr);
        if (c.ExpectedAttachType >= 0) {
            ASSERT_EQ(bpf_program__set_expected_attach_type(program,
                                                            static_cast<bpf_attach_type>(c.ExpectedAttachType)),
                      0);
        }
        EXPECT_EQ(IsDynamicAttachSupported(program), c.Status);
        BpfProgramAttacher *attacher = nullptr;
        ASSERT_EQ(BpfProgramAttacherFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &attacher),
                  STATUS_SUCCESS);
        EXPECT_EQ(attacher->Initialize(), c.Status);
        attacher->Release();
    }
}

TEST(DynamicProgramAttacherTest, DetachWithoutLinkAndAttachOfAnUnloadedProgram)
{
    FixtureObject fixture;
    bpf_program *program = fixture.Program("fixture_sys_enter");
    ASSERT_EQ(BpfProgramSetLoadType(program, BPF_PROG_LOAD_TYPE_DYNAMIC), 0);
    qv::testing::TraceCapture trace;
    RecordingSfm sfm;
    DynamicProgramAttacher *attacher =
        new (QvPaged, QV_TAG_BPF_PROGRAM_ATTACHER) DynamicProgramAttacher(program, QV_TAG_BPF_PROGRAM_ATTACHER, &sfm);
    EXPECT_EQ(attacher->Detach(), 0);
    EXPECT_EQ(attacher->Attach(), -EINVAL) << "a dynamic program that is not loaded cannot attach";
    EXPECT_FALSE(attacher->IsAttached());
    EXPECT_TRUE(trace.Contains("Failed to attach program 'fixture_sys_enter': "));
    EXPECT_EQ(sfm.m_Requests, 0);
    attacher->Release();
}

int g_FakeAttachErrno = 0;
int g_FakeAttachCalls = 0;
bpf_link *FailingAttach(const bpf_program *)
{
    ++g_FakeAttachCalls;
    errno = g_FakeAttachErrno;
    return nullptr;
}

TEST(DynamicProgramAttacherTest, BusyAttachAsksToDisableTrampolines)
{
    FixtureObject fixture;
    bpf_program *program = fixture.Program("fixture_sys_enter");
    struct Case {
        int Errno;
        bool Injected;
        int Requests;
    } cases[] = {{EBUSY, true, 1}, {ENOENT, true, 0}, {EPERM, true, 0}, {EBUSY, false, 1}, {EINVAL, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Errno) + (c.Injected ? " injected" : " installed"));
        RecordingSfm injected;
        RecordingSfm installed;
        ITrampolineSfmRequests *previous = InstallTrampolineSfmRequests(&installed);
        g_FakeAttachErrno = c.Errno;
        g_FakeAttachCalls = 0;
        DynamicProgramAttacher *attacher = new (QvPaged, QV_TAG_BPF_PROGRAM_ATTACHER) DynamicProgramAttacher(
            program, QV_TAG_BPF_PROGRAM_ATTACHER, c.Injected ? &injected : nullptr, FailingAttach);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(attacher->Attach(), -c.Errno);
        EXPECT_EQ(g_FakeAttachCalls, 1);
        EXPECT_FALSE(attacher->IsAttached());
        EXPECT_TRUE(trace.Contains("Failed to attach program 'fixture_sys_enter': "));
        EXPECT_EQ((c.Injected ? injected : installed).m_Requests, c.Requests);
        EXPECT_EQ((c.Injected ? installed : injected).m_Requests, 0);
        attacher->Release();
        EXPECT_EQ(InstallTrampolineSfmRequests(previous), &installed);
    }
}

TEST(DynamicProgramAttacherTest, BusyAttachWithoutInstalledRequestsStillFails)
{
    FixtureObject fixture;
    ITrampolineSfmRequests *previous = InstallTrampolineSfmRequests(nullptr);
    g_FakeAttachErrno = EBUSY;
    DynamicProgramAttacher *attacher = new (QvPaged, QV_TAG_BPF_PROGRAM_ATTACHER) DynamicProgramAttacher(
        fixture.Program("fixture_sys_enter"), QV_TAG_BPF_PROGRAM_ATTACHER, nullptr, FailingAttach);
    EXPECT_EQ(attacher->Attach(), -EBUSY);
    attacher->Release();
    InstallTrampolineSfmRequests(previous);
}

// ---- On the running kernel ----------------------------------------------------------------------------------------

class ProgramLoadersKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        ASSERT_NE(m_Fixture.Object(), nullptr);
        ASSERT_EQ(m_Fixture.RegisterResult(), 0);
        for (const char *name : {"fixture_sys_enter", "fixture_sys_exit", "fixture_fork", "fixture_rename",
                                 "fixture_uprobe", "fixture_tracepoint", "fixture_cgroup"}) {
            ASSERT_EQ(BpfProgramSetLoadType(m_Fixture.Program(name), BPF_PROG_LOAD_TYPE_DYNAMIC), 0) << name;
        }
        for (const char *name : {"fixture_no_slash", "fixture_with_colon"}) {
            ASSERT_EQ(BpfProgramSetLoadType(m_Fixture.Program(name), BPF_PROG_LOAD_TYPE_DISABLED), 0) << name;
        }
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

    static void Getppid(int times)
    {
        for (int i = 0; i < times; ++i) {
            syscall(SYS_getppid);
        }
    }

    FixtureObject m_Fixture;
};

TEST_F(ProgramLoadersKernelTest, DynamicProgramLoadsAttachesFiresDetachesAndUnloads)
{
    bpf_program *program = m_Fixture.Program("fixture_sys_enter");
    qv::testing::PoolCounters pool;
    BpfProgramLoader *loader = nullptr;
    BpfProgramAttacher *attacher = nullptr;
    ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &loader), STATUS_SUCCESS);
    ASSERT_EQ(BpfProgramAttacherFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &attacher),
              STATUS_SUCCESS);
    ASSERT_EQ(attacher->Initialize(), STATUS_SUCCESS);

    EXPECT_FALSE(loader->IsLoaded()) << "a dynamic program is not loaded with the object";
    EXPECT_LT(BpfProgramFd(program), 0);
    EXPECT_EQ(loader->Unload(), 0) << "unloading a program that is not loaded";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(loader->Load(), 0);
        EXPECT_TRUE(loader->IsLoaded());
        EXPECT_GE(BpfProgramFd(program), 0);
        EXPECT_EQ(loader->Load(), 0) << "a second load is a no-op";

        const __u64 before = m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER);
        ASSERT_EQ(attacher->Attach(), 0);
        EXPECT_TRUE(attacher->IsAttached());
        bpf_link *link = static_cast<DynamicProgramAttacher *>(attacher)->Link();
        EXPECT_EQ(attacher->Attach(), 0);
        EXPECT_EQ(static_cast<DynamicProgramAttacher *>(attacher)->Link(), link) << "attached once";

        Getppid(5);
        EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER), before + 5);

        ASSERT_EQ(attacher->Detach(), 0);
        EXPECT_FALSE(attacher->IsAttached());
        EXPECT_EQ(attacher->Detach(), 0);
        Getppid(3);
        EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER), before + 5) << "detached programs do not run";

        ASSERT_EQ(loader->Unload(), 0);
        EXPECT_FALSE(loader->IsLoaded());
        EXPECT_LT(BpfProgramFd(program), 0);
    }

    // Releasing a loaded program's loader unloads it; a held link goes with
    // its attacher.
    ASSERT_EQ(loader->Load(), 0);
    ASSERT_EQ(attacher->Attach(), 0);
    attacher->Release();
    const __u64 before = m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER);
    Getppid(2);
    EXPECT_EQ(m_Fixture.Counter(FIXTURE_SLOT_SYS_ENTER), before);
    loader->Release();
    EXPECT_LT(BpfProgramFd(program), 0);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_LOADER), 0);
    EXPECT_EQ(pool.Objects(QV_TAG_BPF_PROGRAM_ATTACHER), 0);
}

TEST_F(ProgramLoadersKernelTest, AutoloadLoaderSeesTheObjectsProgram)
{
    BpfProgramLoader *loader = nullptr;
    ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_AUTOLOAD, m_Fixture.Program("fixture_auto"),
                                                    &loader),
              STATUS_SUCCESS);
    EXPECT_TRUE(loader->IsLoaded());
    EXPECT_EQ(loader->Load(), -EOPNOTSUPP);
    // The next creation gives the slot's reference back.
    ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_AUTOLOAD,
                                                    m_Fixture.Program("fixture_no_slash"), &loader),
              STATUS_SUCCESS);
    EXPECT_FALSE(loader->IsLoaded()) << "disabled programs have no descriptor";
    loader->Release();
}

TEST_F(ProgramLoadersKernelTest, DynamicTracepointAndCgroupProgramsLoadButCannotGetAnAttacher)
{
    for (const char *name : {"fixture_tracepoint", "fixture_cgroup"}) {
        SCOPED_TRACE(name);
        bpf_program *program = m_Fixture.Program(name);
        BpfProgramLoader *loader = nullptr;
        BpfProgramAttacher *attacher = nullptr;
        ASSERT_EQ(BpfProgramLoaderFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &loader),
                  STATUS_SUCCESS);
        EXPECT_EQ(loader->Load(), 0);
        EXPECT_TRUE(loader->IsLoaded());
        ASSERT_EQ(BpfProgramAttacherFactory::CreateObject(PROBE_LOADER_TYPE_DYNAMIC, program, &attacher),
                  STATUS_SUCCESS);
        EXPECT_EQ(attacher->Initialize(), STATUS_BPF_NOT_USABLE);
        attacher->Release();
        loader->Release();
        EXPECT_LT(BpfProgramFd(program), 0);
    }
}

} // namespace
