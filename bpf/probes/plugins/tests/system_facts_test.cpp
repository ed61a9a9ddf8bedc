#include "bpf/probes/plugins/system_facts.h"

#include <bpf/btf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

SystemFacts GoodFacts()
{
    SystemFacts facts;
    facts.TrampolineSupport = TRAMPOLINE_SUPPORTED;
    facts.KprobeSupported = TRUE;
    facts.Version = KernelVersion(6, 18, 0);
    facts.HasIpv6 = TRUE;
    facts.TaskVmaFixPresent = TRUE;
    facts.ForEachMapElemPresent = TRUE;
    facts.CgroupSocketFixPresent = TRUE;
    return facts;
}

struct GateCase {
    const char *Name;
    KernelVersion Version;
    ULONG Trampoline;
    bool Kprobes;
    bool TaskVmaFix;
    bool ForEach;
    bool CgroupFix;
    ProbeGateInput Probe;
    const char *Reason; // null: no gate
};

TEST(SystemDependencyGateTest, GateTable)
{
    ProbeGateInput vmaIter{"bpf_iter_task_vma", false, false, false, false};
    ProbeGateInput pathMountFentry{"path_mount", true, false, false, false};
    ProbeGateInput pathMountKprobe{"path_mount", false, true, false, false};
    ProbeGateInput cgroupProg{"", false, false, true, false};
    ProbeGateInput forEach{"sys_enter", false, false, false, true};
    ProbeGateInput fentry{"security_file_open", true, false, false, false};
    ProbeGateInput kprobe{"security_file_open", false, true, false, false};
    ProbeGateInput rawTp{"sched_process_exec", false, false, false, false};
    const KernelVersion v618(6, 18, 0);
    const GateCase cases[] = {
        {"task_vma on 6.0 without the fix", KernelVersion(6, 0, 0), 0, true, false, true, true, vmaIter, kReasonTaskVma},
        {"task_vma on 6.0 with the fix", KernelVersion(6, 0, 0), 0, true, true, true, true, vmaIter, nullptr},
        {"task_vma on 6.1 without the fix", KernelVersion(6, 1, 0), 0, true, false, true, true, vmaIter, nullptr},
        {"SLES window start, fentry path_mount", KernelVersion(5, 14, 21, 150400), 0, true, true, true, true,
         pathMountFentry, kReasonSlesPathMount},
        {"SLES window, kprobe twin", KernelVersion(5, 14, 21, 150500, 3), 0, true, true, true, true,
         pathMountKprobe, nullptr},
        {"SLES window end is open", KernelVersion(5, 14, 21, 150600), 0, true, true, true, true, pathMountFentry,
         nullptr},
        {"below the SLES window", KernelVersion(5, 14, 21, 150399), 0, true, true, true, true, pathMountFentry,
         nullptr},
        {"cgroup program on 5.14 without the fix", KernelVersion(5, 14, 0), 0, true, true, true, false, cgroupProg,
         kReasonCgroupSocket},
        {"cgroup program on 5.15 without the fix", KernelVersion(5, 15, 0), 0, true, true, true, false, cgroupProg,
         nullptr},
        {"for-each helper missing", v618, 0, true, true, false, true, forEach, kReasonForEachMapElem},
        {"for-each helper present", v618, 0, true, true, true, true, forEach, nullptr},
        {"fentry with SFM off", v618, TRAMPOLINE_DISABLED_BY_SFM, true, true, true, true, fentry,
         kReasonTrampolineSfm},
        {"fentry without kernel support", v618, TRAMPOLINE_NOT_SUPPORTED, true, true, true, true, fentry,
         kReasonTrampolineKernel},
        {"kprobe without kprobe support", v618, 0, false, true, true, true, kprobe, kReasonKprobeKernel},
        {"kprobe with kprobe support, no trampolines", v618, 1, true, true, true, true, kprobe, nullptr},
        {"raw tracepoint with nothing", v618, 1, false, true, true, true, rawTp, nullptr},
        {"the first gate wins: for-each before trampolines", v618, 1, false, true, false, true,
         ProbeGateInput{"x", true, false, false, true}, kReasonForEachMapElem},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.Name);
        SystemFacts facts = GoodFacts();
        facts.Version = c.Version;
        facts.TrampolineSupport = c.Trampoline;
        facts.KprobeSupported = c.Kprobes ? TRUE : FALSE;
        facts.TaskVmaFixPresent = c.TaskVmaFix ? TRUE : FALSE;
        facts.ForEachMapElemPresent = c.ForEach ? TRUE : FALSE;
        facts.CgroupSocketFixPresent = c.CgroupFix ? TRUE : FALSE;
        const char *reason = SystemDependencyGate(facts, c.Probe);
        if (c.Reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, c.Reason);
        }
    }
}

TEST(SystemDependencyGateTest, KernelFunctionHooksUsable)
{
    struct {
        ULONG Trampoline;
        bool Kprobes;
        bool Usable;
    } cases[] = {{0, false, true}, {0, true, true}, {1, true, true}, {2, true, true}, {1, false, false},
                 {2, false, false}};
    for (const auto &c : cases) {
        SystemFacts facts;
        facts.TrampolineSupport = c.Trampoline;
        facts.KprobeSupported = c.Kprobes ? TRUE : FALSE;
        EXPECT_EQ(facts.KernelFunctionHooksUsable(), c.Usable) << c.Trampoline << " " << c.Kprobes;
    }
}

TEST(HasStructMemberTest, MembersOfABuiltBtf)
{
    struct btf *btf = btf__new_empty();
    ASSERT_NE(btf, nullptr);
    const int u64 = btf__add_int(btf, "u64", 8, 0);
    const int info = btf__add_struct(btf, "bpf_iter_seq_task_vma_info", 16);
    btf__add_field(btf, "task", u64, 0, 0);
    btf__add_field(btf, "mm", u64, 64, 0);
    btf__add_union(btf, "sock_cgroup_data", 8);
    btf__add_field(btf, "cgroup", u64, 0, 0);
    ASSERT_GT(info, 0);

    qv::testing::TraceCapture trace;
    EXPECT_TRUE(HasStructMember(btf, "bpf_iter_seq_task_vma_info", "mm", false));
    EXPECT_TRUE(HasStructMember(btf, "bpf_iter_seq_task_vma_info", "task", false));
    EXPECT_FALSE(HasStructMember(btf, "bpf_iter_seq_task_vma_info", "m", false));
    EXPECT_FALSE(HasStructMember(btf, "bpf_iter_seq_task_vma_info", "mmap", false));
    // A union of that name is not the struct asked for.
    EXPECT_FALSE(HasStructMember(btf, "sock_cgroup_data", "cgroup", false));
    EXPECT_FALSE(trace.Contains("failed to find btf id"));
    EXPECT_FALSE(HasStructMember(btf, "sock_cgroup_data", "cgroup", true));
    EXPECT_TRUE(trace.Contains("failed to find btf id for name: 'sock_cgroup_data'")) << trace.Text();
    EXPECT_FALSE(HasStructMember(nullptr, "bpf_iter_seq_task_vma_info", "mm", true));
    btf__free(btf);
}

TEST(SystemFactsTest, OverridesReplaceTheAttachTests)
{
    // A root without kernel files: no IPv6, version from uname.
    qv::testing::TempRoot root;
    QvSetHostFactsRoot(root.Path().c_str());
    for (LONG trampoline : {0, 1, 2}) {
        for (LONG kprobe : {0, 1}) {
            SystemFactOverrides overrides;
            overrides.TrampolineSupport = trampoline;
            overrides.KprobeSupport = kprobe;
            SetSystemFactOverrides(&overrides);
            SystemFacts facts;
            ASSERT_EQ(MeasureSystemFacts(nullptr, &facts), STATUS_SUCCESS);
            EXPECT_EQ(facts.TrampolineSupport, static_cast<ULONG>(trampoline));
            EXPECT_EQ(facts.KprobeSupported, kprobe);
            EXPECT_EQ(facts.HasIpv6, FALSE);
            EXPECT_TRUE(facts.Version.m_Valid);
            // No BTF: the BTF facts read as absent.
            EXPECT_EQ(facts.TaskVmaFixPresent, FALSE);
            EXPECT_EQ(facts.CgroupSocketFixPresent, FALSE);
        }
    }
    SetSystemFactOverrides(nullptr);
    std::filesystem::create_directories(root.Path() / "proc/sys/net/ipv6");
    SystemFactOverrides overrides{1, 0};
    SetSystemFactOverrides(&overrides);
    SystemFacts facts;
    ASSERT_EQ(MeasureSystemFacts(nullptr, &facts), STATUS_SUCCESS);
    EXPECT_EQ(facts.HasIpv6, TRUE);
    SetSystemFactOverrides(nullptr);
    QvSetHostFactsRoot(nullptr);
}

TEST(SystemFactsTest, AttachTestsFailQuietlyWithoutPrivilege)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "runs as root; the kernel case covers the real attach tests";
    }
    qv::testing::TraceCapture trace;
    EXPECT_FALSE(TestKprobeSupport());
    EXPECT_TRUE(trace.Contains("Can't load test program for kprobe detection")) << trace.Text();
    EXPECT_FALSE(TestTrampolineSupport(KernelVersion(6, 18, 0)));
}

// As root on this kind of machine: fentry loads are refused and there is no
// kprobe PMU and no tracefs kprobe_events, so neither hook kind works.
TEST(SystemFactsKernelTest, RealAttachFacts)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to load test programs";
    }
    if (access("/sys/bus/event_source/devices/kprobe/type", F_OK) == 0 ||
        access("/sys/kernel/tracing/kprobe_events", F_OK) == 0) {
        GTEST_SKIP() << "this kernel offers kprobes; the facts below are those of a kernel without them";
    }
    struct btf *vmlinux = btf__load_vmlinux_btf();
    ASSERT_NE(vmlinux, nullptr);
    qv::testing::TraceCapture trace;
    SystemFacts facts;
    ASSERT_EQ(MeasureSystemFacts(vmlinux, &facts), STATUS_SUCCESS);
    EXPECT_FALSE(facts.KprobeSupported);
    if (facts.TrampolineSupport == TRAMPOLINE_NOT_SUPPORTED) {
        EXPECT_FALSE(facts.KernelFunctionHooksUsable());
    }
    // 6.18 has both BTF fixes and the for-each helper.
    EXPECT_TRUE(facts.CgroupSocketFixPresent);
    EXPECT_TRUE(facts.ForEachMapElemPresent);
    btf__free(vmlinux);
}

} // namespace

namespace {

// The kprobe test's two ways to say yes, with the kernel files injected: the
// test program really loads (root), the PMU and tracefs are fakes.
TEST(SystemFactsKernelTest, KprobeSupportFromInjectedKernelFiles)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to load the kprobe test program";
    }
    struct {
        const char *Name;
        const char *File;
        const char *Content;
        bool Supported;
    } cases[] = {
        {"neither PMU nor tracefs", nullptr, nullptr, false},
        {"tracefs kprobe_events, no PMU", "sys/kernel/tracing/kprobe_events", "", true},
        {"old debugfs tracefs kprobe_events", "sys/kernel/debug/tracing/kprobe_events", "", true},
        // Type 1 is the software PMU: its event is no kprobe, so the program
        // does not attach; tracefs is not consulted once a PMU exists.
        {"a PMU that refuses the kprobe event", "sys/bus/event_source/devices/kprobe/type", "1\n", false},
        {"an unreadable PMU type", "sys/bus/event_source/devices/kprobe/type", "x\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TempRoot root;
        if (c.File != nullptr) {
            const std::filesystem::path path = root.Path() / c.File;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << c.Content;
        }
        if (c.File != nullptr && strstr(c.File, "devices/kprobe") != nullptr) {
            std::filesystem::create_directories(root.Path() / "sys/kernel/tracing");
            std::ofstream(root.Path() / "sys/kernel/tracing/kprobe_events") << "";
        }
        QvSetHostFactsRoot(root.Path().c_str());
        EXPECT_EQ(TestKprobeSupport(), c.Supported);
        QvSetHostFactsRoot(nullptr);
    }
}

} // namespace
