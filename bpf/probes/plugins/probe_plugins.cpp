#include "bpf/probes/plugins/probe_plugins.h"

#include "bpf/probes/dependency_plugin.h"
#include "bpf/probes/plugins/dynamic_load.h"
#include "bpf/probes/plugins/forward_tags.h"
#include "bpf/probes/plugins/signature_check.h"
#include "bpf/probes/plugins/system_dependency.h"

const ProbePluginFactoryRow kSarnelProbePlugins[kSarnelProbePluginCount] = {
    {"Dependency", CreateDependencyPlugin},
    {"ForwardTags", CreateForwardTagsPlugin},
    {"SystemDependency", CreateSystemDependencyPlugin},
    {"SignatureCheck", CreateSignatureCheckPlugin},
    {"DynamicLoad", CreateDynamicLoadPlugin},
};
