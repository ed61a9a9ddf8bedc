// The "Dependency" plugin (selection filled in next).

#include "bpf/probes/dependency_plugin.h"

DependencyPlugin::DependencyPlugin()
    : ProbePlugin(ProbePluginOperationsOf<DependencyPlugin>()), m_AliasGroups(QV_TAG_BPF_DEPENDENCY),
      m_ProbeToAlias(QV_TAG_BPF_DEPENDENCY), m_ProbeGroups(QV_TAG_BPF_DEPENDENCY),
      m_SelectionGroups(QV_TAG_BPF_DEPENDENCY), m_LastConfigAnswer(0), m_ConfigQuery(nullptr),
      m_ConfigContext(nullptr), m_KernelConfigReads(0)
{
}

DependencyPlugin::~DependencyPlugin() {}

void DependencyPlugin::Reset() {}

NTSTATUS DependencyPlugin::HandleTaggedProbe(PluginHolder *, const ProbeTag &, BpfProbe *) { return STATUS_SUCCESS; }

NTSTATUS DependencyPlugin::HandleFinalizeObject(PluginHolder *, struct bpf_object *) { return STATUS_SUCCESS; }

NTSTATUS DependencyPlugin::AddToAliasGroup(const char *, BpfProbe *) { return STATUS_SUCCESS; }

NTSTATUS DependencyPlugin::AddToProbeGroup(const char *, BpfProbe *) { return STATUS_SUCCESS; }

void DependencyPlugin::ApplyOptionalWithoutConfig(const ProbeTag &, BpfProbe *) {}

void DependencyPlugin::SetKernelConfigQuery(KernelConfigQuery Query, void *Context)
{
    m_ConfigQuery = Query;
    m_ConfigContext = Context;
}

NTSTATUS CreateDependencyPlugin(ProbePlugin **Plugin) { return CreateProbePlugin<DependencyPlugin>(Plugin); }
