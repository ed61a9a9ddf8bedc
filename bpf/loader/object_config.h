#pragma once
// What the loader writes into the object before the probes see events: the
// container-engine, pod and critical-environment tries and the depth of pod
// cgroups below the sensor's own hierarchy.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG CONTAINER_ENGINE_PREFIX_COUNT = 8;
inline constexpr ULONG POD_PREFIX_COUNT = 5;
inline constexpr ULONG ENV_VARS_CRITICAL_COUNT = 14;
inline constexpr size_t TRIE_PREFIX_KEY_SIZE = 24; // data bytes of ce_trie_key and pod_trie_key

extern const char *const kContainerEnginePrefixes[CONTAINER_ENGINE_PREFIX_COUNT];
extern const char *const kPodCgroupPrefixes[POD_PREFIX_COUNT];
struct EnvVarCritical {
    const char *Name; // with its "="
    ULONG ValueLimit;
};
extern const EnvVarCritical kEnvVarsCritical[ENV_VARS_CRITICAL_COUNT];

// Writes one element of a trie; the result is returned as it is.
using TrieUpdateFunction = NTSTATUS (*)(void *context, const void *key, ULONG keySize, const void *value,
                                        ULONG valueSize);

// container_engine_prefix_trie: key {n * 8, the first n = min(length, 24)
// characters}, value n. The first failure stops.
NTSTATUS FillContainerEnginePrefixes(TrieUpdateFunction update, void *context,
                                     const char *const *prefixes = kContainerEnginePrefixes,
                                     ULONG count = CONTAINER_ENGINE_PREFIX_COUNT);
// k8s_pod_prefix_trie: key {length * 8, the characters}, value length; a
// prefix longer than 23 characters is refused with 0xC0000206.
NTSTATUS FillPodPrefixes(TrieUpdateFunction update, void *context, const char *const *prefixes = kPodCgroupPrefixes,
                         ULONG count = POD_PREFIX_COUNT);
// env_vars_critical: key {length * 8, the name zero-padded to 64}, value
// length + limit + 1. The update function logs its own failures.
NTSTATUS FillEnvVarsCritical(TrieUpdateFunction update, void *context);

// The depth of pod cgroups in a relative cgroup path ("./a/b/..."): the
// number of "/" before the first component that starts with a pod prefix;
// -1 when none does.
LONG64 ComputePodCgroupDepth(const char *path);
