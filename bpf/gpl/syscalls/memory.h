// SPDX-License-Identifier: GPL-2.0
/* Memory, signal, capability and chroot syscalls: the dispatchers' memory family (see common/syscalls.h).
 * Included by process.bpf.c after the common library. */
#ifndef SARNEL_BPF_SYSCALLS_MEMORY_H
#define SARNEL_BPF_SYSCALLS_MEMORY_H

#include "common/syscalls.h"

#define SARNEL_MEMORY_SYS_WORD(word) 0ull

static __always_inline __u64 sarnel_memory_from_ia32(__u64 nr)
{
    return SARNEL_NR_NONE;
}

static __always_inline int sarnel_memory_sys_enter(struct bpf_raw_tracepoint_args *ctx, __u64 nr, const __u64 *args)
{
    return 0;
}

static __always_inline int sarnel_memory_sys_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret)
{
    return 0;
}

#endif /* SARNEL_BPF_SYSCALLS_MEMORY_H */
