// Base versions of the plugin operations: not implemented. The holder skips
// the operations a plugin does not override, so these run only for a plugin
// that declared more operations than it has.

#include "bpf/probes/probe_plugin.h"

ProbePlugin::~ProbePlugin() = default;

NTSTATUS ProbePlugin::Initialize(struct btf *)
{
    ++m_BaseCalls;
    return STATUS_NOT_IMPLEMENTED;
}

void ProbePlugin::Reset() { ++m_BaseCalls; }

NTSTATUS ProbePlugin::HandleProbe(PluginHolder *, BpfProbe *)
{
    ++m_BaseCalls;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ProbePlugin::HandleTaggedProbe(PluginHolder *, const ProbeTag &, BpfProbe *)
{
    ++m_BaseCalls;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ProbePlugin::HandleTaggedTypeId(PluginHolder *, struct bpf_object *, const ProbeTag &, ULONG)
{
    ++m_BaseCalls;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ProbePlugin::HandleNoMoreTags(PluginHolder *, struct bpf_object *)
{
    ++m_BaseCalls;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS ProbePlugin::HandleFinalizeObject(PluginHolder *, struct bpf_object *)
{
    ++m_BaseCalls;
    return STATUS_NOT_IMPLEMENTED;
}
