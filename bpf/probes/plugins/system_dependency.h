#pragma once
// "SystemDependency": gates probes on kernel facts measured once at
// initialisation (system_facts.h): version windows with known faults, IPv6,
// the host-firewall helper, cgroup socket support, trampoline support (with
// the compatibility mode SfmManager keeps) and kprobe support. While neither
// trampolines nor kprobes can hook a kernel function, the holder treats such
// probes as optional and the tracepoint fallbacks take over; otherwise the
// fallbacks stay unused.

#include "bpf/probes/plugins/system_facts.h"
#include "bpf/probes/probe_plugin.h"

inline constexpr char kReasonNoIpv6[] = "Kernel doesn't support ipv6";
inline constexpr char kReasonNoHbfw[] = "Kernel doesn't support host-based firewall";
inline constexpr char kReasonFallbackUnused[] = "Tracepoint fallback not used: kernel supports kernel-function hooks";

class SystemDependencyPlugin final : public ProbePlugin {
public:
    SystemDependencyPlugin();

    const char *GetName() const override { return "SystemDependency"; }
    NTSTATUS Initialize(struct btf *KernelBtf) override;
    NTSTATUS HandleProbe(PluginHolder *Holder, BpfProbe *Probe) override;
    NTSTATUS HandleTaggedProbe(PluginHolder *Holder, const ProbeTag &Tag, BpfProbe *Probe) override;

    const SystemFacts &GetFacts() const { return m_Facts; }

private:
    SystemFacts m_Facts;
    struct btf *m_KernelBtf;
};

NTSTATUS CreateSystemDependencyPlugin(ProbePlugin **Plugin);
