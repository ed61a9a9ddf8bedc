#pragma once
// "DynamicLoad": applies the loader tags ("loader_settings", "autoload:yes",
// "disable_attach:yes") and, when the pass closes, gives every enabled probe
// its load type: autoload when tagged so, dynamic (loaded as features
// change) otherwise.

#include "bpf/probes/probe_plugin.h"

class DynamicLoadPlugin final : public ProbePlugin {
public:
    DynamicLoadPlugin() : ProbePlugin(ProbePluginOperationsOf<DynamicLoadPlugin>()) {}

    const char *GetName() const override { return "DynamicLoad"; }
    NTSTATUS HandleTaggedProbe(PluginHolder *Holder, const ProbeTag &Tag, BpfProbe *Probe) override;
    NTSTATUS HandleFinalizeObject(PluginHolder *Holder, struct bpf_object *Object) override;
};

NTSTATUS CreateDynamicLoadPlugin(ProbePlugin **Plugin);
