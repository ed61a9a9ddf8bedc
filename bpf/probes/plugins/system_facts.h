#pragma once
// Kernel facts that decide which probes of the eBPF object may load: measured
// once, when the probe plugins are initialised, so that the per-probe gates
// only compare stored values. Tests replace the two measured attach facts
// (trampolines, kprobes) through the overrides below.

#include "runtime/base/ntstatus.h"
#include "runtime/host/kernel_version.h"

struct btf;

// How trampoline (fentry, fexit, fmod_ret) probes stand on this host.
inline constexpr ULONG TRAMPOLINE_SUPPORTED = 0;
inline constexpr ULONG TRAMPOLINE_NOT_SUPPORTED = 1; // the kernel cannot attach them
inline constexpr ULONG TRAMPOLINE_DISABLED_BY_SFM = 2; // SfmManager keeps them off

struct SystemFacts {
    ULONG TrampolineSupport = TRAMPOLINE_NOT_SUPPORTED;
    BOOLEAN KprobeSupported = FALSE;
    KernelVersion Version;
    BOOLEAN HasIpv6 = FALSE;
    BOOLEAN TaskVmaFixPresent = FALSE;
    BOOLEAN ForEachMapElemPresent = FALSE;
    BOOLEAN CgroupSocketFixPresent = FALSE;

    // Some way of hooking a kernel function works: trampolines, or kprobes.
    // Without it the tracepoint fallbacks take over.
    bool KernelFunctionHooksUsable() const { return TrampolineSupport == TRAMPOLINE_SUPPORTED || KprobeSupported; }
};

// Replaces what TestTrampolineSupport/SfmManager and TestKprobeSupport would
// measure; -1 leaves a fact measured. Process-wide, for tests.
struct SystemFactOverrides {
    LONG TrampolineSupport = -1; // 0, 1 or 2
    LONG KprobeSupport = -1;     // 0 or 1
};
// Null clears the overrides.
void SetSystemFactOverrides(const SystemFactOverrides *Overrides);

// Whether the struct of that name in the BTF has a member of that name; a
// missing struct is logged only when Report is set.
bool HasStructMember(const struct btf *Btf, const char *StructName, const char *MemberName, bool Report);

// Loads and attaches a two-instruction fentry program on security_bprm_check;
// also false on an IBT kernel below 6.15.
bool TestTrampolineSupport(const KernelVersion &Version);

// Loads a two-instruction kprobe program and attaches it through the kprobe
// PMU on security_bprm_check, or, on a kernel without that PMU, accepts the
// tracefs kprobe_events file that libbpf would use. Nothing is written to
// tracefs.
bool TestKprobeSupport();

// Every fact, measured (or overridden). Fails only when the kernel version
// cannot be determined: "Failed to get kernel version: %!STATUS!".
NTSTATUS MeasureSystemFacts(const struct btf *KernelBtf, SystemFacts *Facts);

// What the gates look at in one probe.
struct ProbeGateInput {
    const char *HookName = "";
    bool Trampoline = false;
    bool Kprobe = false;
    bool Cgroup = false;
    bool UsesForEachMapElem = false;
};

// The reason of the first gate the probe fails, or null.
const char *SystemDependencyGate(const SystemFacts &Facts, const ProbeGateInput &Probe);

// The reasons, for tests and messages.
extern const char kReasonTaskVma[];
extern const char kReasonSlesPathMount[];
extern const char kReasonCgroupSocket[];
extern const char kReasonForEachMapElem[];
extern const char kReasonTrampolineSfm[];
extern const char kReasonTrampolineKernel[];
extern const char kReasonKprobeKernel[];
