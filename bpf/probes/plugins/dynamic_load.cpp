#include "bpf/probes/plugins/dynamic_load.h"

#include "bpf/probes/bpf_probe.h"
#include "bpf/probes/plugin_holder.h"
#include "bpf/probes/probe_tag.h"
#include "runtime/base/trace.h"

NTSTATUS DynamicLoadPlugin::HandleTaggedProbe(PluginHolder *, const ProbeTag &Tag, BpfProbe *Probe)
{
    if (Tag.KeyIs(PROBE_TAG_LOADER_SETTINGS)) {
        LoaderSettings settings;
        NTSTATUS status = ParseLoaderSettings(Tag, &settings);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process loader settings for %s: %!STATUS!", Probe->GetName(),
                     status);
            return status;
        }
        Probe->SetLoaderSettings(&settings);
    }
    if (Tag.KeyIs(PROBE_TAG_AUTOLOAD) && Tag.ValueIs(PROBE_TAG_YES)) {
        NTSTATUS status = Probe->SetLoaderType(ProbeLoaderTypeAutoload);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set autoload loader type for %s: %!STATUS!", Probe->GetName(),
                     status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process autoload settings for %s: %!STATUS!", Probe->GetName(),
                     status);
            return status;
        }
    }
    if (Tag.KeyIs(PROBE_TAG_DISABLE_ATTACH) && Tag.ValueIs(PROBE_TAG_YES)) {
        Probe->SetDisableAttach();
    }
    return STATUS_SUCCESS;
}

NTSTATUS DynamicLoadPlugin::HandleFinalizeObject(PluginHolder *Holder, struct bpf_object *)
{
    const BpfProbeList probes = Holder->GetProbes();
    for (size_t i = 0; i < probes.Count; ++i) {
        BpfProbe *probe = probes.Probes[i];
        // Disable already gave a disabled probe its load type.
        if (!probe->IsEnabled()) {
            continue;
        }
        if (probe->GetLoaderType() == ProbeLoaderTypeNone) {
            NTSTATUS status = probe->SetLoaderType(ProbeLoaderTypeDynamic);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set dynamic loader type for %s: %!STATUS!", probe->GetName(),
                         status);
                return status;
            }
        }
        probe->ApplyLoadType();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateDynamicLoadPlugin(ProbePlugin **Plugin) { return CreateProbePlugin<DynamicLoadPlugin>(Plugin); }
