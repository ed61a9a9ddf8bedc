#pragma once
// The plugin table of the eBPF loader's PluginHolder, in the order every
// plugin operation runs: group selection first, then tag forwarding, the
// kernel-fact gates, the signature check, and the load types last.

#include "bpf/probes/probe_plugin.h"

inline constexpr ULONG kSarnelProbePluginCount = 5;
extern const ProbePluginFactoryRow kSarnelProbePlugins[kSarnelProbePluginCount];
