#include "bpf/loader/object_config.h"

#include <algorithm>
#include <cstring>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/trace.h"

const char *const kContainerEnginePrefixes[CONTAINER_ENGINE_PREFIX_COUNT] = {
    "docker-", "crio-conmon-", "crio-", "cri-containerd-", "libpod-", "libpod-conmon-", "libpod-payload-", "runc-",
};

const char *const kPodCgroupPrefixes[POD_PREFIX_COUNT] = {
    "kubepods-besteffort-pod", "kubepods-burstable-pod", "kubepods-guaranteed-pod", "kubepods-pod", "pod",
};

const EnvVarCritical kEnvVarsCritical[ENV_VARS_CRITICAL_COUNT] = {
    {"LD_PRELOAD=", 1024},    {"LD_AUDIT=", 1024},       {"HISTFILE=", 1024},         {"HISTFILESIZE=", 20},
    {"HISTSIZE=", 20},        {"HISTCONTROL=", 1024},    {"LESSHISTFILE=", 1024},     {"MYSQL_HISTFILE=", 1024},
    {"PSQL_HISTORY=", 1024},  {"SSH_CONNECTION=", 128},  {"USER=", 256},              {"AWS_ACCESS_KEY_ID=", 128},
    {"PYTHONHISTFILE=", 1024}, {"DISPLAY=", 269},
};

static_assert(sizeof(ce_trie_key::data) == TRIE_PREFIX_KEY_SIZE);
static_assert(sizeof(pod_trie_key::data) == TRIE_PREFIX_KEY_SIZE);

NTSTATUS FillContainerEnginePrefixes(TrieUpdateFunction update, void *context, const char *const *prefixes,
                                     ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const size_t length = std::min(strlen(prefixes[i]), TRIE_PREFIX_KEY_SIZE);
        ce_trie_key key{};
        key.prefixlen = static_cast<__u32>(length * 8);
        memcpy(key.data, prefixes[i], length);
        const ce_trie_value value{static_cast<__u64>(length)};
        const NTSTATUS status = update(context, &key, sizeof(key), &value, sizeof(value));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CE Prefixes trie update failed for %s: %!STATUS!", prefixes[i], status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FillPodPrefixes(TrieUpdateFunction update, void *context, const char *const *prefixes, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const size_t length = strlen(prefixes[i]);
        if (length > TRIE_PREFIX_KEY_SIZE - 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Pod cgroup prefix %s (len: %zu) is larger than available key size (%zu)",
                     prefixes[i], length, TRIE_PREFIX_KEY_SIZE);
            return STATUS_INVALID_BUFFER_SIZE;
        }
        pod_trie_key key{};
        key.prefixlen = static_cast<__u32>(length * 8);
        memcpy(key.data, prefixes[i], length);
        const pod_trie_value value{static_cast<__u64>(length)};
        const NTSTATUS status = update(context, &key, sizeof(key), &value, sizeof(value));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Pod Prefixes trie update failed for %s: %!STATUS!", prefixes[i], status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FillEnvVarsCritical(TrieUpdateFunction update, void *context)
{
    for (const EnvVarCritical &entry : kEnvVarsCritical) {
        const size_t length = strlen(entry.Name);
        env_var_lpm_key key{};
        key.prefix_len_bits = static_cast<__u32>(length * 8);
        memcpy(key.data, entry.Name, std::min(length, sizeof(key.data)));
        const __u64 value = length + entry.ValueLimit + 1;
        const NTSTATUS status = update(context, &key, sizeof(key), &value, sizeof(value));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

LONG64 ComputePodCgroupDepth(const char *path)
{
    if (path == nullptr || path[0] == 0) {
        return -1;
    }
    LONG64 slashes = 0;
    for (const char *at = path + 1; *at != 0; ++at) {
        if (at[-1] != '/') {
            continue;
        }
        ++slashes;
        for (const char *prefix : kPodCgroupPrefixes) {
            if (strncmp(at, prefix, strlen(prefix)) == 0) {
                return slashes;
            }
        }
    }
    return -1;
}
