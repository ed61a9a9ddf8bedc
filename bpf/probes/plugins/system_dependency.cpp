#include "bpf/probes/plugins/system_dependency.h"

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/plugin_holder.h"
#include "bpf/probes/probe_tag.h"

SystemDependencyPlugin::SystemDependencyPlugin()
    : ProbePlugin(ProbePluginOperationsOf<SystemDependencyPlugin>()), m_KernelBtf(nullptr)
{
}

NTSTATUS SystemDependencyPlugin::Initialize(struct btf *KernelBtf)
{
    m_KernelBtf = KernelBtf;
    return MeasureSystemFacts(KernelBtf, &m_Facts);
}

NTSTATUS SystemDependencyPlugin::HandleProbe(PluginHolder *Holder, BpfProbe *Probe)
{
    // The holder makes every trampoline and kprobe probe optional while no
    // kernel-function hook works, so the group selection passes over them.
    Holder->SetKernelFunctionHooksUsable(m_Facts.KernelFunctionHooksUsable());

    ProbeGateInput input;
    input.HookName = Probe->GetHookName();
    input.Trampoline = Probe->IsTrampoline();
    input.Kprobe = Probe->IsKprobe();
    input.Cgroup = Probe->IsCgroup();
    input.UsesForEachMapElem = Probe->UsesHelper(BPF_HELPER_FOR_EACH_MAP_ELEM);
    const char *reason = SystemDependencyGate(m_Facts, input);
    if (reason != nullptr) {
        Probe->MarkNotLoadable("%s", reason);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SystemDependencyPlugin::HandleTaggedProbe(PluginHolder *, const ProbeTag &Tag, BpfProbe *Probe)
{
    if (Tag.KeyIs(PROBE_TAG_ENABLE_WITH_IPV6) && !m_Facts.HasIpv6) {
        Probe->Disable("%s", kReasonNoIpv6);
    } else if (Tag.KeyIs(PROBE_TAG_ENABLE_WITH_HBFW) && !m_Facts.ForEachMapElemPresent) {
        Probe->Disable("%s", kReasonNoHbfw);
    } else if (Tag.KeyIs(PROBE_TAG_TRACEPOINT_FALLBACK) && Tag.ValueIs(PROBE_TAG_YES)) {
        // A fallback is never required; it stays out while a kernel-function
        // hook does the job.
        Probe->SetOptional();
        if (m_Facts.KernelFunctionHooksUsable()) {
            Probe->MarkNotLoadable("%s", kReasonFallbackUnused);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateSystemDependencyPlugin(ProbePlugin **Plugin) { return CreateProbePlugin<SystemDependencyPlugin>(Plugin); }
