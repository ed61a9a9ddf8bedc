#include "bpf/probes/plugins/system_facts.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/btf.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/host/btf_probe.h"
#include "runtime/host/host_facts.h"
#include "sensor/state/sfm_manager.h"

const char kReasonTaskVma[] =
    "task_vma iterators are available in 5.12, but can cause crashes on kernel versions <6.1 without the backported fix";
const char kReasonSlesPathMount[] = "path_mount trampoline based hooks disabled on SLES kernels "
                                    "[5.14.21-150400..5.14.21-150600) due to conflicts with livepatch.";
const char kReasonCgroupSocket[] =
    "cgroup socket program attachment is unreliable for kernel versions <5.15 without backported fix";
const char kReasonForEachMapElem[] = "bpf_for_each_map_elem helper is unavailable";
const char kReasonTrampolineSfm[] = "Probe requires trampolines but SFM has disabled them";
const char kReasonTrampolineKernel[] = "Probe requires trampolines but kernel does not support them";
const char kReasonKprobeKernel[] = "Probe requires kprobes but kernel does not support them";

namespace {

constexpr ULONG kPathMax = 4096;
constexpr char kTestFunction[] = "security_bprm_check";

std::atomic<LONG> g_TrampolineOverride{-1};
std::atomic<LONG> g_KprobeOverride{-1};

// r0 = 0; exit
const struct bpf_insn kReturnZero[] = {
    {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
    {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
};
constexpr size_t kReturnZeroCount = sizeof(kReturnZero) / sizeof(kReturnZero[0]);

bool HostPathExists(const char *Path)
{
    char path[kPathMax];
    return NT_SUCCESS(QvHostFactsPath(Path, path, sizeof(path))) && access(path, F_OK) == 0;
}

// The dynamic PMU type of the kprobe event source, or -1.
int ReadKprobePmuType()
{
    char path[kPathMax];
    if (!NT_SUCCESS(QvHostFactsPath("/sys/bus/event_source/devices/kprobe/type", path, sizeof(path)))) {
        return -1;
    }
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        return -1;
    }
    int type = -1;
    if (fscanf(file, "%d", &type) != 1) {
        type = -1;
    }
    fclose(file);
    return type;
}

// A perf kprobe event on the test function attached to the program.
bool AttachThroughKprobePmu(int Program, int PmuType)
{
    struct perf_event_attr attr {};
    attr.size = sizeof(attr);
    attr.type = static_cast<__u32>(PmuType);
    attr.config1 = reinterpret_cast<__u64>(kTestFunction); // kprobe_func
    attr.config2 = 0;                                       // probe_offset
    const int event = static_cast<int>(syscall(__NR_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC));
    if (event < 0) {
        return false;
    }
    const int link = bpf_link_create(Program, event, BPF_PERF_EVENT, nullptr);
    const bool attached = link >= 0;
    if (attached) {
        close(link);
    }
    close(event);
    return attached;
}

} // namespace

void SetSystemFactOverrides(const SystemFactOverrides *Overrides)
{
    g_TrampolineOverride.store(Overrides != nullptr ? Overrides->TrampolineSupport : -1);
    g_KprobeOverride.store(Overrides != nullptr ? Overrides->KprobeSupport : -1);
}

bool HasStructMember(const struct btf *Btf, const char *StructName, const char *MemberName, bool Report)
{
    if (Btf == nullptr) {
        return false;
    }
    const int id = btf__find_by_name_kind(Btf, StructName, BTF_KIND_STRUCT);
    if (id < 0) {
        if (Report) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to find btf id for name: '%s'", StructName);
        }
        return false;
    }
    const struct btf_type *type = btf__type_by_id(Btf, static_cast<__u32>(id));
    if (type == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to find btf type for id: '%d'", id);
        return false;
    }
    const struct btf_member *members = btf_members(type);
    for (__u16 i = 0; i < btf_vlen(type); ++i) {
        const char *name = btf__name_by_offset(Btf, members[i].name_off);
        if (name != nullptr && strcmp(name, MemberName) == 0) {
            return true;
        }
    }
    return false;
}

bool TestTrampolineSupport(const KernelVersion &Version)
{
    const int btfId = libbpf_find_vmlinux_btf_id(kTestFunction, BPF_TRACE_FENTRY);
    if (btfId < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't find BTF id for security_bprm_check: %d (%s)", btfId, strerror(-btfId));
        return false;
    }
    LIBBPF_OPTS(bpf_prog_load_opts, options, .expected_attach_type = BPF_TRACE_FENTRY,
                .attach_btf_id = static_cast<__u32>(btfId));
    const int program = bpf_prog_load(BPF_PROG_TYPE_TRACING, nullptr, "GPL", kReturnZero, kReturnZeroCount, &options);
    if (program < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't load test program for trampoline detection: %d (%s)", program,
                 strerror(errno));
        return false;
    }
    const int link = bpf_link_create(program, 0, BPF_TRACE_FENTRY, nullptr);
    if (link < 0) {
        close(program);
        return false;
    }
    close(link);
    close(program);

    // Indirect-branch tracking broke trampolines before 6.15.
    struct utsname name {};
    if (uname(&name) != 0) {
        return true;
    }
    const char *ibt[] = {"CONFIG_X86_KERNEL_IBT=y"};
    if (KernelConfigHasAny(ibt, 1, &name) != 0 && IsLess(Version, KernelVersion(6, 15, 0))) {
        return false;
    }
    return true;
}

bool TestKprobeSupport()
{
    const int program = bpf_prog_load(BPF_PROG_TYPE_KPROBE, nullptr, "GPL", kReturnZero, kReturnZeroCount, nullptr);
    if (program < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't load test program for kprobe detection: %d (%s)", program,
                 strerror(errno));
        return false;
    }
    bool supported = false;
    const int pmu = HostPathExists("/sys/bus/event_source/devices/kprobe/type") ? ReadKprobePmuType() : -2;
    if (pmu >= 0) {
        supported = AttachThroughKprobePmu(program, pmu);
    } else if (pmu == -2) {
        // No PMU: libbpf falls back to tracefs kprobe events. Their presence
        // is taken as support; creating one would change the host.
        supported = HostPathExists("/sys/kernel/tracing/kprobe_events") ||
                    HostPathExists("/sys/kernel/debug/tracing/kprobe_events");
    }
    close(program);
    return supported;
}

NTSTATUS MeasureSystemFacts(const struct btf *KernelBtf, SystemFacts *Facts)
{
    SystemFacts facts;
    NTSTATUS status = GetKernelVersionString(&facts.Version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get kernel version: %!STATUS!", status);
        return status;
    }
    facts.HasIpv6 = HostPathExists("/proc/sys/net/ipv6") ? TRUE : FALSE;

    const LONG trampoline = g_TrampolineOverride.load();
    if (trampoline >= 0) {
        facts.TrampolineSupport = static_cast<ULONG>(trampoline);
    } else if (!TestTrampolineSupport(facts.Version)) {
        facts.TrampolineSupport = TRAMPOLINE_NOT_SUPPORTED;
    } else {
        // Without a manager (tools, tests) nothing has disabled trampolines.
        SfmManager *sfm = GetSfmManager();
        facts.TrampolineSupport =
            sfm != nullptr && !sfm->AreTrampolinesAllowed() ? TRAMPOLINE_DISABLED_BY_SFM : TRAMPOLINE_SUPPORTED;
    }
    const LONG kprobe = g_KprobeOverride.load();
    facts.KprobeSupported = (kprobe >= 0 ? kprobe != 0 : TestKprobeSupport()) ? TRUE : FALSE;

    facts.TaskVmaFixPresent = HasStructMember(KernelBtf, "bpf_iter_seq_task_vma_info", "mm", false) ? TRUE : FALSE;
    facts.ForEachMapElemPresent = IsForEachMapElemSupported() ? TRUE : FALSE;
    facts.CgroupSocketFixPresent = HasStructMember(KernelBtf, "sock_cgroup_data", "cgroup", true) ? TRUE : FALSE;
    *Facts = facts;
    return STATUS_SUCCESS;
}

const char *SystemDependencyGate(const SystemFacts &Facts, const ProbeGateInput &Probe)
{
    const char *hook = Probe.HookName != nullptr ? Probe.HookName : "";
    const KernelVersion &v = Facts.Version;
    if (IsLess(v, KernelVersion(6, 1, 0)) && strcmp(hook, "bpf_iter_task_vma") == 0 && !Facts.TaskVmaFixPresent) {
        return kReasonTaskVma;
    }
    if (IsGreaterOrEqual(v, KernelVersion(5, 14, 21, 150400)) && IsLess(v, KernelVersion(5, 14, 21, 150600)) &&
        strcmp(hook, "path_mount") == 0 && Probe.Trampoline) {
        return kReasonSlesPathMount;
    }
    if (IsLess(v, KernelVersion(5, 15, 0)) && Probe.Cgroup && !Facts.CgroupSocketFixPresent) {
        return kReasonCgroupSocket;
    }
    if (!Facts.ForEachMapElemPresent && Probe.UsesForEachMapElem) {
        return kReasonForEachMapElem;
    }
    if (Probe.Trampoline && Facts.TrampolineSupport == TRAMPOLINE_DISABLED_BY_SFM) {
        return kReasonTrampolineSfm;
    }
    if (Probe.Trampoline && Facts.TrampolineSupport == TRAMPOLINE_NOT_SUPPORTED) {
        return kReasonTrampolineKernel;
    }
    if (Probe.Kprobe && !Facts.KprobeSupported) {
        return kReasonKprobeKernel;
    }
    return nullptr;
}
