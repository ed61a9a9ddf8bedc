// SPDX-License-Identifier: GPL-2.0
/* What the syscall dispatchers and the syscall families share: the watched
 * bitmap's macros, the compat flag and the argument registers.
 *
 * A family (syscalls/<family>.h) gives five things, all compile-time or
 * inlined so an unwatched syscall pays only the bitmap test:
 *   SARNEL_<FAMILY>_SYS_WORD(word)   its native and ia32 numbers' bits
 *   SARNEL_<FAMILY>_ENTER_WORD(word) the native numbers it handles at enter
 *   sarnel_<family>_from_ia32(nr)    the native number of a watched ia32 one
 *   sarnel_<family>_sys_enter(...)   1 when the number is the family's
 *   sarnel_<family>_sys_exit(...)    likewise (every family is called:
 *                                    a number may be watched by several)
 * and one __noinline global per syscall and direction, gated by its feature
 * byte, so the verifier checks each alone. */
#ifndef SARNEL_BPF_COMMON_SYSCALLS_H
#define SARNEL_BPF_COMMON_SYSCALLS_H

#include "sarnel.h"

#define SARNEL_NR_NONE 0xffffffffull

/* thread_info.status bit of a task in a compat (ia32) syscall */
#define SARNEL_TS_COMPAT 0x0002

/* Watched-syscall bitmap, 64 numbers a word over 0-511; the ia32 numbers
 * share it. */
#define SARNEL_SYS_BIT(nr, word) (((nr) >> 6) == (word) ? (1ull << ((nr) & 63)) : 0)

/* A read-only typed view of a kernel pointer: its loads are plain ones (a
 * faulting load reads 0) instead of a probe-read helper call each. */
#ifndef SARNEL_VIEW
extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;
#define SARNEL_VIEW(type, ptr) ((const type *)bpf_rdonly_cast((const void *)(ptr), bpf_core_type_id_kernel(type)))
#endif

/* Whether task is in a compat (ia32) syscall; read on every watched one. */
static __always_inline int sarnel_task_compat(struct task_struct *task)
{
    return (SARNEL_VIEW(struct task_struct, task)->thread_info.status & SARNEL_TS_COMPAT) != 0;
}

/* Whether the current task is in a compat (ia32) syscall. */
static __always_inline int sarnel_sys_compat(void)
{
    return sarnel_task_compat((struct task_struct *)bpf_get_current_task());
}

/* Whether any feature of LIST is on, LIST(X, word) naming them as
 * X(feature, word): one 8-byte load per word of g_features they span
 * instead of a load and a test per byte, for the exits that run on every
 * read and write. */
#define SARNEL_FEATURE_BYTE_MASK(feature, word)                                                                        \
    | ((__builtin_offsetof(struct features, feature##_enabled) >> 3) == (word)                                         \
           ? 0xffull << ((__builtin_offsetof(struct features, feature##_enabled) & 7) * 8)                             \
           : 0ull)
#define SARNEL_FEATURE_WORD(LIST, word)                                                                                \
    (((const __u64 *)__builtin_assume_aligned(&g_features, 8))[word] & (0ull LIST(SARNEL_FEATURE_BYTE_MASK, word)))
#define SARNEL_FEATURES_ANY(LIST)                                                                                      \
    ((SARNEL_FEATURE_WORD(LIST, 0) | SARNEL_FEATURE_WORD(LIST, 1) | SARNEL_FEATURE_WORD(LIST, 2) |                     \
      SARNEL_FEATURE_WORD(LIST, 3) | SARNEL_FEATURE_WORD(LIST, 4) | SARNEL_FEATURE_WORD(LIST, 5)) != 0)
_Static_assert(sizeof(struct features) == 6 * sizeof(__u64), "the feature words");
/* g_features sits at an 8-aligned offset of .bss (the contract's layout),
 * which its byte members alone would not tell the compiler. */
_Static_assert(SARNEL_BSS_OFF_FEATURES % 8 == 0, "g_features aligned");

/* The current task's tgid << 32 | pid, the value of the pid_tgid helper,
 * from the task's own fields: loads instead of a helper call on every
 * watched syscall. */
static __always_inline __u64 sarnel_current_pid_tgid(void)
{
    const struct task_struct *task = bpf_get_current_task_btf();
    return ((__u64)(__u32)task->tgid << 32) | (__u32)task->pid;
}

/* One 8-byte load at a kernel address (0 where it faults), through struct
 * rlimit, whose first member is an unsigned long at offset 0 in every
 * kernel: a plain load instead of a probe-read helper call, and its value a
 * scalar. */
static __always_inline __u64 sarnel_kernel_u64_at(__u64 address)
{
    return SARNEL_VIEW(struct rlimit, address)->rlim_cur;
}

/* The current task's file of fd through such views and loads, for the
 * paths that run on every open, write and close. */
static __always_inline struct file *sarnel_current_fd_file(__u32 fd)
{
    const struct task_struct *task = SARNEL_VIEW(struct task_struct, bpf_get_current_task());
    const struct fdtable *fdt = task->files->fdt;
    if (!fdt || fd >= fdt->max_fds)
        return 0;
    /* The array's address as a scalar: a view's pointer takes no variable
     * offset. */
    __u64 fds = sarnel_kernel_u64_at((__u64)fdt + bpf_core_field_offset(struct fdtable, fd));
    return (struct file *)sarnel_kernel_u64_at(fds + (__u64)fd * sizeof(struct file *));
}

/* The address of task's tpfb_task_ctx entry as the storage's own cache slot
 * for the map holds it, read through views: the entry the storage helper
 * would find, for a look that writes nothing, without the helper's call and
 * return (dear where returns go through a mitigation thunk). 0 where the
 * slot holds another map's entry or none, or where the kernel lays the
 * storage out otherwise: the caller then takes the helper. Programs run
 * under RCU, which keeps a linked entry's memory. */
static __always_inline __u64 sarnel_task_ctx_peek(const struct task_struct *task)
{
    if (!bpf_core_field_exists(struct task_struct, bpf_storage) ||
        !bpf_core_field_exists(struct bpf_local_storage, cache) ||
        !bpf_core_field_exists(struct bpf_local_storage_map, cache_idx) ||
        !bpf_core_field_exists(struct bpf_local_storage_data, smap) ||
        !bpf_core_field_exists(struct bpf_local_storage_data, data))
        return 0;
    __u64 storage = sarnel_kernel_u64_at((__u64)task + bpf_core_field_offset(struct task_struct, bpf_storage));
    if (!storage)
        return 0;
    __u32 slot = SARNEL_VIEW(struct bpf_local_storage_map, &tpfb_task_ctx)->cache_idx;
    if (slot >= bpf_core_field_size(struct bpf_local_storage, cache) / sizeof(__u64))
        return 0;
    __u64 sdata = sarnel_kernel_u64_at(storage + bpf_core_field_offset(struct bpf_local_storage, cache) +
                                       (__u64)slot * sizeof(__u64));
    if (!sdata || sarnel_kernel_u64_at(sdata + bpf_core_field_offset(struct bpf_local_storage_data, smap)) !=
                      (__u64)&tpfb_task_ctx)
        return 0;
    return sdata + bpf_core_field_offset(struct bpf_local_storage_data, data);
}

/* One field of a peeked entry (sarnel_task_ctx_peek()). */
#define SARNEL_TASK_CTX_PEEK(peek, field) sarnel_kernel_u64_at((peek) + __builtin_offsetof(struct tpfb_task_ctx, field))

/* The six arguments of the syscall from its registers. */
static __always_inline void sarnel_sys_args(struct pt_regs *regs, int compat, __u64 *args)
{
    const struct pt_regs *view = SARNEL_VIEW(struct pt_regs, regs);
    if (compat) {
        args[0] = (__u32)view->bx;
        args[1] = (__u32)view->cx;
        args[2] = (__u32)view->dx;
        args[3] = (__u32)view->si;
        args[4] = (__u32)view->di;
        args[5] = (__u32)view->bp;
    } else {
        args[0] = view->di;
        args[1] = view->si;
        args[2] = view->dx;
        args[3] = view->r10;
        args[4] = view->r8;
        args[5] = view->r9;
    }
}

#endif /* SARNEL_BPF_COMMON_SYSCALLS_H */
