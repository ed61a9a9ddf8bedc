#pragma once
// Pool tags of the probe framework and its plugins.

#include "runtime/base/types.h"

inline constexpr ULONG QV_TAG_BPF_PROBE = 1490;     // "BPpr": probe records, their indexes, loader settings
inline constexpr ULONG QV_TAG_BPF_PLUGIN = 1491;    // "BPpl": plugins, the holder's plugin list, plugin state
inline constexpr ULONG QV_TAG_BTF_TYPE_INFO = 1492; // "BPbt": BTF type descriptions
inline constexpr ULONG QV_TAG_BPF_DEPENDENCY = 1493; // "BPdp": alias, probe and selection groups
