// SPDX-License-Identifier: GPL-2.0
/* Memory, signal, capability and chroot syscalls: the dispatchers' memory family (see common/syscalls.h).
 * Included by process.bpf.c after the common library and the exec helpers.
 *
 * Every record is written at the syscall's exit, once its result is known;
 * the enter only stashes what the exit needs (reserved map 71). An exit takes
 * its stash even when its feature went off, so no entry lingers. */
#ifndef SARNEL_BPF_SYSCALLS_MEMORY_H
#define SARNEL_BPF_SYSCALLS_MEMORY_H

#include "common/syscalls.h"

/* Native (x86-64) numbers */
#define SARNEL_NR_MMAP 9
#define SARNEL_NR_MPROTECT 10
#define SARNEL_NR_MADVISE 28
#define SARNEL_NR_EXECVE 59
#define SARNEL_NR_KILL 62
#define SARNEL_NR_PTRACE 101
#define SARNEL_NR_CAPSET 126
#define SARNEL_NR_MLOCK 149
#define SARNEL_NR_PRCTL 157
#define SARNEL_NR_SETRLIMIT 160
#define SARNEL_NR_CHROOT 161
#define SARNEL_NR_TKILL 200
#define SARNEL_NR_TGKILL 234
#define SARNEL_NR_PRLIMIT64 302
#define SARNEL_NR_PROCESS_VM_READV 310
#define SARNEL_NR_PROCESS_VM_WRITEV 311
#define SARNEL_NR_EXECVEAT 322
#define SARNEL_NR_MLOCK2 325
/* read and write are shared with the file and network families. */
#define SARNEL_NR_MEM_READ 0
#define SARNEL_NR_MEM_WRITE 1
#define SARNEL_NR_MEM_PREAD64 17
#define SARNEL_NR_MEM_PWRITE64 18
/* ia32 numbers whose arguments keep the native layout */
#define SARNEL_NR32_MEM_READ 3
#define SARNEL_NR32_MEM_PREAD64 180
#define SARNEL_NR32_EXECVE 11
#define SARNEL_NR32_PTRACE 26
#define SARNEL_NR32_KILL 37
#define SARNEL_NR32_CHROOT 61
#define SARNEL_NR32_MPROTECT 125
#define SARNEL_NR32_MLOCK 150
#define SARNEL_NR32_PRCTL 172
#define SARNEL_NR32_CAPSET 185
#define SARNEL_NR32_MMAP2 192
#define SARNEL_NR32_MADVISE 219
#define SARNEL_NR32_TKILL 238
#define SARNEL_NR32_TGKILL 270
#define SARNEL_NR32_PRLIMIT64 340
#define SARNEL_NR32_EXECVEAT 358
#define SARNEL_NR32_MLOCK2 376

#define SARNEL_PROT_EXEC 0x4
#define SARNEL_MAP_ANONYMOUS 0x20
#define SARNEL_ENOEXEC 8
#define SARNEL_AT_FDCWD -100
#define SARNEL_RLIMIT_CORE 4
#define SARNEL_PTRACE_TRACEME 0
#define SARNEL_PTRACE_POKETEXT 4
#define SARNEL_PTRACE_POKEDATA 5
#define SARNEL_PTRACE_POKEUSR 6
#define SARNEL_PTRACE_SETREGS 13
#define SARNEL_PTRACE_ATTACH 16
#define SARNEL_PTRACE_SEIZE 0x4206

#define SARNEL_MEMORY_SYS_WORD(word)                                                                         \
    (SARNEL_SYS_BIT(SARNEL_NR_MMAP, word) | SARNEL_SYS_BIT(SARNEL_NR_MPROTECT, word) |                       \
     SARNEL_SYS_BIT(SARNEL_NR_MADVISE, word) | SARNEL_SYS_BIT(SARNEL_NR_EXECVE, word) |                      \
     SARNEL_SYS_BIT(SARNEL_NR_KILL, word) | SARNEL_SYS_BIT(SARNEL_NR_PTRACE, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR_CAPSET, word) | SARNEL_SYS_BIT(SARNEL_NR_MLOCK, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NR_PRCTL, word) | SARNEL_SYS_BIT(SARNEL_NR_SETRLIMIT, word) |                     \
     SARNEL_SYS_BIT(SARNEL_NR_CHROOT, word) | SARNEL_SYS_BIT(SARNEL_NR_TKILL, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NR_TGKILL, word) | SARNEL_SYS_BIT(SARNEL_NR_PRLIMIT64, word) |                    \
     SARNEL_SYS_BIT(SARNEL_NR_PROCESS_VM_READV, word) | SARNEL_SYS_BIT(SARNEL_NR_PROCESS_VM_WRITEV, word) |  \
     SARNEL_SYS_BIT(SARNEL_NR_EXECVEAT, word) | SARNEL_SYS_BIT(SARNEL_NR_MLOCK2, word) |                     \
     SARNEL_SYS_BIT(SARNEL_NR_MEM_READ, word) | SARNEL_SYS_BIT(SARNEL_NR_MEM_WRITE, word) |                  \
     SARNEL_SYS_BIT(SARNEL_NR_MEM_PREAD64, word) | SARNEL_SYS_BIT(SARNEL_NR_MEM_PWRITE64, word) |            \
     SARNEL_SYS_BIT(SARNEL_NR32_EXECVE, word) | SARNEL_SYS_BIT(SARNEL_NR32_PTRACE, word) |                   \
     SARNEL_SYS_BIT(SARNEL_NR32_KILL, word) | SARNEL_SYS_BIT(SARNEL_NR32_CHROOT, word) |                     \
     SARNEL_SYS_BIT(SARNEL_NR32_MPROTECT, word) | SARNEL_SYS_BIT(SARNEL_NR32_MLOCK, word) |                  \
     SARNEL_SYS_BIT(SARNEL_NR32_PRCTL, word) | SARNEL_SYS_BIT(SARNEL_NR32_CAPSET, word) |                    \
     SARNEL_SYS_BIT(SARNEL_NR32_MMAP2, word) | SARNEL_SYS_BIT(SARNEL_NR32_MADVISE, word) |                   \
     SARNEL_SYS_BIT(SARNEL_NR32_TKILL, word) | SARNEL_SYS_BIT(SARNEL_NR32_TGKILL, word) |                    \
     SARNEL_SYS_BIT(SARNEL_NR32_PRLIMIT64, word) | SARNEL_SYS_BIT(SARNEL_NR32_EXECVEAT, word) |              \
     SARNEL_SYS_BIT(SARNEL_NR32_MLOCK2, word) | SARNEL_SYS_BIT(SARNEL_NR32_MEM_READ, word) |                 \
     SARNEL_SYS_BIT(SARNEL_NR32_MEM_PREAD64, word))

/* The native numbers whose enter stashes arguments (all but /proc/N/mem's). */
#define SARNEL_MEMORY_ENTER_WORD(word)                                                                       \
    (SARNEL_SYS_BIT(SARNEL_NR_MMAP, word) | SARNEL_SYS_BIT(SARNEL_NR_MPROTECT, word) |                       \
     SARNEL_SYS_BIT(SARNEL_NR_MADVISE, word) | SARNEL_SYS_BIT(SARNEL_NR_EXECVE, word) |                      \
     SARNEL_SYS_BIT(SARNEL_NR_KILL, word) | SARNEL_SYS_BIT(SARNEL_NR_PTRACE, word) |                         \
     SARNEL_SYS_BIT(SARNEL_NR_CAPSET, word) | SARNEL_SYS_BIT(SARNEL_NR_MLOCK, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NR_PRCTL, word) | SARNEL_SYS_BIT(SARNEL_NR_SETRLIMIT, word) |                     \
     SARNEL_SYS_BIT(SARNEL_NR_CHROOT, word) | SARNEL_SYS_BIT(SARNEL_NR_TKILL, word) |                        \
     SARNEL_SYS_BIT(SARNEL_NR_TGKILL, word) | SARNEL_SYS_BIT(SARNEL_NR_PRLIMIT64, word) |                    \
     SARNEL_SYS_BIT(SARNEL_NR_PROCESS_VM_READV, word) | SARNEL_SYS_BIT(SARNEL_NR_PROCESS_VM_WRITEV, word) |  \
     SARNEL_SYS_BIT(SARNEL_NR_EXECVEAT, word) | SARNEL_SYS_BIT(SARNEL_NR_MLOCK2, word))

/* setrlimit and process_vm_* are left out for ia32: their structures have
 * another layout there. mmap2 takes its offset in pages, which is not read. */
static __always_inline __u64 sarnel_memory_from_ia32(__u64 nr)
{
    switch (nr) {
    case SARNEL_NR32_EXECVE: return SARNEL_NR_EXECVE;
    case SARNEL_NR32_PTRACE: return SARNEL_NR_PTRACE;
    case SARNEL_NR32_KILL: return SARNEL_NR_KILL;
    case SARNEL_NR32_CHROOT: return SARNEL_NR_CHROOT;
    case SARNEL_NR32_MPROTECT: return SARNEL_NR_MPROTECT;
    case SARNEL_NR32_MLOCK: return SARNEL_NR_MLOCK;
    case SARNEL_NR32_PRCTL: return SARNEL_NR_PRCTL;
    case SARNEL_NR32_CAPSET: return SARNEL_NR_CAPSET;
    case SARNEL_NR32_MMAP2: return SARNEL_NR_MMAP;
    case SARNEL_NR32_MADVISE: return SARNEL_NR_MADVISE;
    case SARNEL_NR32_TKILL: return SARNEL_NR_TKILL;
    case SARNEL_NR32_TGKILL: return SARNEL_NR_TGKILL;
    case SARNEL_NR32_PRLIMIT64: return SARNEL_NR_PRLIMIT64;
    case SARNEL_NR32_EXECVEAT: return SARNEL_NR_EXECVEAT;
    case SARNEL_NR32_MLOCK2: return SARNEL_NR_MLOCK2;
    case SARNEL_NR32_MEM_READ: return SARNEL_NR_MEM_READ;
    case SARNEL_NR32_MEM_PREAD64: return SARNEL_NR_MEM_PREAD64;
    }
    return SARNEL_NR_NONE;
}

/* ---------------------------------------------------------------------- */
/* What the exits share                                                     */
/* ---------------------------------------------------------------------- */

/* The calling process's UPID entry (made when the process predates the
 * load) and its tgid. */
static __always_inline struct upid_entry *sarnel_mem_self(struct task_struct **task, __s32 *tgid)
{
    *task = (struct task_struct *)bpf_get_current_task();
    *tgid = BPF_CORE_READ(*task, tgid);
    return sarnel_upid_get_or_create(*task);
}

static __always_inline void sarnel_mem_send(struct upid_entry *entry, const void *msg, __u32 size)
{
    sarnel_msg_send(entry->upid, &entry->info, msg, size, SARNEL_NO_SEQNO_OFFSET);
}

/* A stash of four values for syscall nr. */
static __always_inline void sarnel_mem_stash(__u64 nr, __u64 a0, __u64 a1, __u64 a2, __u64 a3)
{
    __u64 args[6] = {a0, a1, a2, a3, 0, 0};
    sarnel_args_stash(nr, args);
}

/* One enter per syscall: its feature, then the stash. */
#define SARNEL_MEM_ENTER(name, nr, feature)                                                                  \
    __noinline int sarnel_sys_enter_##name(struct bpf_raw_tracepoint_args *ctx, __u64 a0, __u64 a1, __u64 a2, \
                                           __u64 a3)                                                       \
    {                                                                                                      \
        if (!ctx || !g_features.feature##_enabled)                                                         \
            return 0;                                                                                      \
        sarnel_mem_stash(nr, a0, a1, a2, a3);                                                              \
        return 0;                                                                                          \
    }

SARNEL_MEM_ENTER(mprotect, SARNEL_NR_MPROTECT, mem_vma)
SARNEL_MEM_ENTER(mlock, SARNEL_NR_MLOCK, mem_ad)
SARNEL_MEM_ENTER(mlock2, SARNEL_NR_MLOCK2, mem_ad)
SARNEL_MEM_ENTER(madvise, SARNEL_NR_MADVISE, mem_ad)
SARNEL_MEM_ENTER(prctl, SARNEL_NR_PRCTL, mem_ad)
SARNEL_MEM_ENTER(ptrace, SARNEL_NR_PTRACE, mem_pi)
SARNEL_MEM_ENTER(setrlimit, SARNEL_NR_SETRLIMIT, mem_ad)
SARNEL_MEM_ENTER(prlimit64, SARNEL_NR_PRLIMIT64, mem_ad)
SARNEL_MEM_ENTER(process_vm_readv, SARNEL_NR_PROCESS_VM_READV, mem_pi)
SARNEL_MEM_ENTER(process_vm_writev, SARNEL_NR_PROCESS_VM_WRITEV, mem_pi)
SARNEL_MEM_ENTER(kill, SARNEL_NR_KILL, sig)
SARNEL_MEM_ENTER(tkill, SARNEL_NR_TKILL, sig)
SARNEL_MEM_ENTER(tgkill, SARNEL_NR_TGKILL, sig)
SARNEL_MEM_ENTER(chroot, SARNEL_NR_CHROOT, container_escape)
SARNEL_MEM_ENTER(execve, SARNEL_NR_EXECVE, exec_enoexec)
SARNEL_MEM_ENTER(execveat, SARNEL_NR_EXECVEAT, exec_enoexec)

/* mmap needs five arguments: protection and flags share one. */
__noinline int sarnel_sys_enter_mmap(struct bpf_raw_tracepoint_args *ctx, __u64 addr, __u64 len, __u64 prot_flags,
                                     __u64 fd)
{
    if (!ctx || !(g_features.mem_vma_enabled || g_features.mem_shlib_enabled || g_features.uprobe_core_enabled))
        return 0;
    /* Only executable mappings are reported: the rest pay no stash. */
    if (!((prot_flags >> 32) & SARNEL_PROT_EXEC))
        return 0;
    sarnel_mem_stash(SARNEL_NR_MMAP, addr, len, prot_flags, fd);
    return 0;
}

/* capset: the sets before the call, to tell what it gained. */
__noinline int sarnel_sys_enter_capset(struct bpf_raw_tracepoint_args *ctx)
{
    if (!ctx || !g_features.container_escape_enabled)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    sarnel_mem_stash(SARNEL_NR_CAPSET, BPF_CORE_READ(cred, cap_permitted.val), BPF_CORE_READ(cred, cap_effective.val),
                     BPF_CORE_READ(cred, cap_inheritable.val), 0);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Exits                                                                    */
/* ---------------------------------------------------------------------- */

__noinline int sarnel_sys_exit_mprotect(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_MPROTECT, &saved) != 0 || !g_features.mem_vma_enabled || ret != 0)
        return 0;
    if (!(saved.args[2] & SARNEL_PROT_EXEC))
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_mem_protect_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_PROTECT;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.address = saved.args[0];
    msg.length = saved.args[1];
    msg.protection = (__u32)saved.args[2];
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

static __always_inline int sarnel_mem_locked(__u64 nr, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (sarnel_args_take(nr, &saved) != 0 || !g_features.mem_ad_enabled || ret != 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_mem_locked_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_LOCKED;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.address = saved.args[0];
    msg.length = saved.args[1];
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

__noinline int sarnel_sys_exit_mlock(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return ctx ? sarnel_mem_locked(SARNEL_NR_MLOCK, ret) : 0;
}

__noinline int sarnel_sys_exit_mlock2(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return ctx ? sarnel_mem_locked(SARNEL_NR_MLOCK2, ret) : 0;
}

__noinline int sarnel_sys_exit_madvise(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_MADVISE, &saved) != 0 || !g_features.mem_ad_enabled || ret != 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_mem_madvise_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_MADVISE;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.address = saved.args[0];
    msg.length = saved.args[1];
    msg.advice = saved.args[2];
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

__noinline int sarnel_sys_exit_prctl(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_PRCTL, &saved) != 0 || !g_features.mem_ad_enabled || ret < 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_mem_prctl_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_PRCTL;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.option = (__u32)saved.args[0];
    if (msg.option == 15) {
        /* The name as the kernel took it: the task's comm now. */
        long len = bpf_probe_read_kernel_str(msg.name, sizeof(msg.name), BPF_CORE_READ(task, comm));
        msg.name_length = len > 0 ? (__u32)len : 0;
    }
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

static __always_inline int sarnel_ptrace_reported(__u64 request)
{
    return request == SARNEL_PTRACE_ATTACH || request == SARNEL_PTRACE_SEIZE || request == SARNEL_PTRACE_TRACEME ||
           request == SARNEL_PTRACE_POKETEXT || request == SARNEL_PTRACE_POKEDATA ||
           request == SARNEL_PTRACE_POKEUSR || request == SARNEL_PTRACE_SETREGS;
}

__noinline int sarnel_sys_exit_ptrace(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_PTRACE, &saved) != 0 || !g_features.mem_pi_enabled || ret < 0)
        return 0;
    __u64 request = saved.args[0];
    if (!sarnel_ptrace_reported(request))
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_mem_ptrace_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_PTRACE;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.request = request;
    /* TRACEME names the tracer: the parent. */
    __s32 target = request == SARNEL_PTRACE_TRACEME ? BPF_CORE_READ(task, real_parent, tgid) : (__s32)saved.args[1];
    msg.target_upid = sarnel_upid_of(target);
    msg.address = saved.args[2];
    msg.data = saved.args[3];
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

static __always_inline int sarnel_rlimit_send(__s32 pid, __u64 resource, __u64 limits)
{
    if (resource != SARNEL_RLIMIT_CORE || !limits)
        return 0;
    __u64 value[2] = {};
    if (bpf_probe_read_user(value, sizeof(value), (const void *)limits) != 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_mem_rlimit_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_RLIMIT;
    /* The process whose limit changes. */
    msg.upid = pid == 0 || pid == tgid ? entry->upid : sarnel_upid_of(pid);
    msg.time_ns = sarnel_real_now_ns();
    msg.resource = (__u32)resource;
    msg.soft_limit = value[0];
    msg.hard_limit = value[1];
    if (msg.upid)
        sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

__noinline int sarnel_sys_exit_setrlimit(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_SETRLIMIT, &saved) != 0 || !g_features.mem_ad_enabled || ret != 0)
        return 0;
    return sarnel_rlimit_send(0, saved.args[0], saved.args[1]);
}

__noinline int sarnel_sys_exit_prlimit64(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_PRLIMIT64, &saved) != 0 || !g_features.mem_ad_enabled || ret != 0)
        return 0;
    return sarnel_rlimit_send((__s32)saved.args[0], saved.args[1], saved.args[2]);
}

static __always_inline int sarnel_user_rw(__u64 nr, __s64 ret, __u8 read)
{
    struct tpfb_sys_ctx saved = {};
    if (sarnel_args_take(nr, &saved) != 0 || !g_features.mem_pi_enabled || ret <= 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    __s32 target = (__s32)saved.args[0];
    if (target == tgid)
        return 0;
    sarnel_msg_mem_user_rw_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_USER_RW;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.target_upid = sarnel_upid_of(target);
    /* The first remote range's address; the length is what was moved. */
    __u64 remote = 0;
    if (saved.args[1])
        bpf_probe_read_user(&remote, sizeof(remote), (const void *)saved.args[1]);
    msg.address = remote;
    msg.length = (__u64)ret;
    msg.read = read;
    msg.method = MEM_METHOD_PROCESS_VM;
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

__noinline int sarnel_sys_exit_process_vm_readv(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return ctx ? sarnel_user_rw(SARNEL_NR_PROCESS_VM_READV, ret, 1) : 0;
}

__noinline int sarnel_sys_exit_process_vm_writev(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return ctx ? sarnel_user_rw(SARNEL_NR_PROCESS_VM_WRITEV, ret, 0) : 0;
}

/* The read and write operations of /proc/N/mem files, from kallsyms (static
 * functions of fs/proc/base.c, so not in BTF); 0 on a kernel without them,
 * which still loads the programs and reports no such access. */
extern const void mem_read __ksym __weak;
extern const void mem_write __ksym __weak;

/* MEM_USER_RW with method PROCFS: read, write, pread64 or pwrite64 moved ret
 * bytes through a /proc/N/mem descriptor (the file's operation is mem_read or
 * mem_write). The target is the process the file belongs to, the caller's
 * own included; the address is the file position the transfer began at.
 * Compat tasks' numbers come mapped: write and pwrite64 by the file family,
 * read and pread64 by this one (pread64 takes its position as two halves). */
static __always_inline int sarnel_procfs_mem_rw(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u8 read,
                                                __u8 positioned)
{
    const void *op = read ? &mem_read : &mem_write;
    if (!ctx || ret <= 0 || !op || !g_features.mem_pi_enabled)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct pt_regs *regs = (struct pt_regs *)ctx->args[0];
    int compat = (BPF_CORE_READ(task, thread_info.status) & SARNEL_TS_COMPAT) != 0;
    __u32 fd = compat ? (__u32)BPF_CORE_READ(regs, bx) : (__u32)BPF_CORE_READ(regs, di);
    struct file *file = sarnel_fd_file(task, fd);
    if (!file)
        return 0;
    const struct file_operations *fops = BPF_CORE_READ(file, f_op);
    const void *handler = read ? (const void *)BPF_CORE_READ(fops, read) : (const void *)BPF_CORE_READ(fops, write);
    if (handler != op)
        return 0;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    __u64 address;
    if (!positioned)
        address = (__u64)BPF_CORE_READ(file, f_pos) - (__u64)ret;
    else if (compat)
        address = ((__u64)(__u32)BPF_CORE_READ(regs, di) << 32) | (__u32)BPF_CORE_READ(regs, si);
    else
        address = BPF_CORE_READ(regs, r10);
    /* The proc inode names the target's pid (a thread's, for task/M/mem). */
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    struct proc_inode *proc = (struct proc_inode *)((char *)inode - bpf_core_field_offset(struct proc_inode, vfs_inode));
    struct pid *pid = BPF_CORE_READ(proc, pid);
    __s32 target = pid ? BPF_CORE_READ(pid, numbers[0].nr) : 0;
    sarnel_msg_mem_user_rw_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_USER_RW;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.target_upid = target == tgid ? entry->upid : (target > 0 ? sarnel_upid_of(target) : 0);
    msg.address = address;
    msg.length = (__u64)ret;
    msg.read = read;
    msg.method = MEM_METHOD_PROCFS;
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

__noinline int sarnel_sys_exit_mem_read(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return sarnel_procfs_mem_rw(ctx, ret, 1, 0);
}

__noinline int sarnel_sys_exit_mem_write(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return sarnel_procfs_mem_rw(ctx, ret, 0, 0);
}

__noinline int sarnel_sys_exit_mem_pread64(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return sarnel_procfs_mem_rw(ctx, ret, 1, 1);
}

__noinline int sarnel_sys_exit_mem_pwrite64(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    return sarnel_procfs_mem_rw(ctx, ret, 0, 1);
}

static __always_inline int sarnel_signal_sent(__u64 nr, __s64 ret, __s32 target, __u64 signal)
{
    /* Signal 0 only asks whether the target exists. */
    if (ret != 0 || signal == 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    sarnel_msg_signal_t msg = {};
    msg.header.kind = SARNEL_MSG_SIGNAL;
    msg.time_ns = sarnel_real_now_ns();
    msg.sender_upid = entry->upid;
    msg.target_upid = target > 0 ? sarnel_upid_of(target) : 0;
    msg.signal = (__u32)signal;
    sarnel_mem_send(entry, &msg, sizeof(msg));
    return 0;
}

__noinline int sarnel_sys_exit_kill(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_KILL, &saved) != 0 || !g_features.sig_enabled)
        return 0;
    return sarnel_signal_sent(SARNEL_NR_KILL, ret, (__s32)saved.args[0], saved.args[1]);
}

__noinline int sarnel_sys_exit_tkill(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_TKILL, &saved) != 0 || !g_features.sig_enabled)
        return 0;
    return sarnel_signal_sent(SARNEL_NR_TKILL, ret, (__s32)saved.args[0], saved.args[1]);
}

__noinline int sarnel_sys_exit_tgkill(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_TGKILL, &saved) != 0 || !g_features.sig_enabled)
        return 0;
    return sarnel_signal_sent(SARNEL_NR_TGKILL, ret, (__s32)saved.args[0], saved.args[2]);
}

/* An executable mapping: anonymous memory is MEM_MAP, a file a shared
 * library unless this executable already reported it (mem_seen_files). */
__noinline int sarnel_sys_exit_mmap(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_MMAP, &saved) != 0 || (__u64)ret >= (__u64)-4095)
        return 0;
    __u32 prot = (__u32)(saved.args[2] >> 32);
    __u32 flags = (__u32)saved.args[2];
    struct task_struct *task;
    __s32 tgid;
    if (flags & SARNEL_MAP_ANONYMOUS) {
        if (!g_features.mem_vma_enabled)
            return 0;
        struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
        if (!entry)
            return 0;
        sarnel_msg_mem_map_t msg = {};
        msg.header.kind = SARNEL_MSG_MEM_MAP;
        msg.upid = entry->upid;
        msg.time_ns = sarnel_real_now_ns();
        msg.requested_address = saved.args[0];
        msg.length = saved.args[1];
        msg.protection = prot;
        msg.mapped_address = (__u64)ret;
        msg.flags = flags;
        sarnel_mem_send(entry, &msg, sizeof(msg));
        return 0;
    }
    if (!g_features.mem_shlib_enabled && !g_features.uprobe_core_enabled)
        return 0;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    struct file *file = sarnel_fd_file(task, (__u32)saved.args[3]);
    if (!file)
        return 0;
    __u64 mnt_ns = sarnel_task_mnt_ns(task);
    struct file *exe = BPF_CORE_READ(task, mm, exe_file);
    if (exe == file)
        return 0;
    sarnel_inode_mmap_note(task, entry, tgid, file, 1);
    if (!g_features.mem_shlib_enabled)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_MEM_NOMEM, tgid, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_MEM_SHARED_LIB);
        return 0;
    }
    sarnel_msg_mem_shared_lib_t *msg = (sarnel_msg_mem_shared_lib_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    sarnel_file_metadata(file, mnt_ns, &msg->metadata);
    sarnel_mem_shlib_seen_key_t key = {};
    if (exe) {
        key.exe_inode = BPF_CORE_READ(exe, f_inode, i_ino);
        key.exe_dev = sarnel_dev_encode(BPF_CORE_READ(exe, f_inode, i_sb, s_dev));
    }
    key.lib_dev = msg->metadata.dev_id;
    key.lib_inode = msg->metadata.inode;
    key.lib_mtime = msg->metadata.mtime;
    int seen = 0;
    if (bpf_map_update_elem(&mem_seen_files, &key, &seen, BPF_NOEXIST) != 0) {
        sarnel_slab_free(slab);
        return 0;
    }
    msg->header.kind = SARNEL_MSG_MEM_SHARED_LIB;
    msg->upid = entry->upid;
    msg->time_ns = sarnel_real_now_ns();
    msg->address = (__u64)ret;
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    msg->uid = BPF_CORE_READ(cred, uid.val);
    msg->gid = BPF_CORE_READ(cred, gid.val);
    msg->pid = tgid;
    __u32 size = sizeof(*msg) + 1;
    struct sarnel_path_result path = {};
    struct file_path_holder {
        struct dentry *dentry;
        struct vfsmount *mnt;
    } where = {BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt)};
    if (sarnel_path_build(where.dentry, where.mnt, 0, 0, sarnel_exec_scratch(slab), &path) == 0) {
        __u64 len = path.len;
        __u64 start = path.start;
        barrier_var(len);
        barrier_var(start);
        if (len > 0 && len <= SARNEL_PATH_MAX + 1 && start <= SARNEL_PATH_MAX) {
            bpf_probe_read_kernel(&slab->buf[sizeof(*msg)], len, &sarnel_exec_scratch(slab)->buf[start]);
            size = sizeof(*msg) + (__u32)len;
        }
    }
    sarnel_mem_send(entry, slab->buf, size);
    sarnel_slab_free(slab);
    return 0;
}

/* A refused exec (-ENOEXEC): the file as the caller named it, made absolute
 * against the cwd or the dirfd. */
static __always_inline int sarnel_enoexec_send(__s64 ret, __s64 dirfd, __u64 filename)
{
    if (ret != -SARNEL_ENOEXEC || !filename)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_ENOEXEC_NOMEM, tgid, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_ENOEXEC);
        return 0;
    }
    sarnel_msg_enoexec_t *msg = (sarnel_msg_enoexec_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_ENOEXEC;
    msg->upid = entry->upid;
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    msg->uid = BPF_CORE_READ(cred, uid.val);
    msg->gid = BPF_CORE_READ(cred, gid.val);
    msg->mnt_ns_id = sarnel_task_mnt_ns(task);
    msg->time_boot_ns = bpf_ktime_get_boot_ns();
    msg->pid = tgid;
    char first = 0;
    bpf_probe_read_user(&first, 1, (const void *)filename);
    __u64 at = sizeof(*msg) + SARNEL_TLV_HEADER;
    if (first != '/') {
        struct sarnel_path_result base = {};
        int built = -1;
        if (dirfd == SARNEL_AT_FDCWD) {
            struct fs_struct *fs = BPF_CORE_READ(task, fs);
            built = sarnel_path_build(BPF_CORE_READ(fs, pwd.dentry), BPF_CORE_READ(fs, pwd.mnt), 0, 0,
                                      sarnel_exec_scratch(slab), &base);
        } else {
            struct file *dir = sarnel_fd_file(task, (__u32)dirfd);
            if (dir)
                built = sarnel_path_build(BPF_CORE_READ(dir, f_path.dentry), BPF_CORE_READ(dir, f_path.mnt), 0, 0,
                                          sarnel_exec_scratch(slab), &base);
        }
        __u64 len = base.len;
        __u64 start = base.start;
        barrier_var(len);
        barrier_var(start);
        if (built != 0 || len < 2 || len > SARNEL_PATH_MAX + 1 || start > SARNEL_PATH_MAX) {
            sarnel_slab_free(slab);
            return 0;
        }
        /* The base without its NUL, then '/'. */
        len -= 1;
        bpf_probe_read_kernel(&slab->buf[sizeof(*msg) + SARNEL_TLV_HEADER], len & SARNEL_PATH_MAX,
                              &sarnel_exec_scratch(slab)->buf[start]);
        at += len & SARNEL_PATH_MAX;
        barrier_var(at);
        if (at >= SARNEL_EXEC_AREA - SARNEL_PATH_MAX - 1) {
            sarnel_slab_free(slab);
            return 0;
        }
        slab->buf[at] = '/';
        at += 1;
    }
    barrier_var(at);
    if (at >= SARNEL_EXEC_AREA - SARNEL_PATH_MAX) {
        sarnel_slab_free(slab);
        return 0;
    }
    long name = bpf_probe_read_user_str(&slab->buf[at], SARNEL_PATH_MAX, (const void *)filename);
    if (name <= 0) {
        sarnel_slab_free(slab);
        return 0;
    }
    __u64 end = at + (__u64)name;
    __u64 value = end - (sizeof(*msg) + SARNEL_TLV_HEADER);
    tlv_t *tlv = (tlv_t *)&slab->buf[sizeof(*msg)];
    tlv->type = TLV_FS_PATH;
    tlv->length = (__u16)value;
    msg->tlv_size = (__u32)(value + SARNEL_TLV_HEADER);
    sarnel_mem_send(entry, slab->buf, (__u32)end);
    sarnel_slab_free(slab);
    return 0;
}

__noinline int sarnel_sys_exit_execve(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_EXECVE, &saved) != 0 || !g_features.exec_enoexec_enabled)
        return 0;
    return sarnel_enoexec_send(ret, SARNEL_AT_FDCWD, saved.args[0]);
}

__noinline int sarnel_sys_exit_execveat(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_EXECVEAT, &saved) != 0 || !g_features.exec_enoexec_enabled)
        return 0;
    return sarnel_enoexec_send(ret, (__s32)saved.args[0], saved.args[1]);
}

/* CHROOT: the new root of a process inside a container. */
__noinline int sarnel_sys_exit_chroot(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_CHROOT, &saved) != 0 || !g_features.container_escape_enabled || ret != 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        sarnel_count_dropped(SARNEL_MSG_CHROOT);
        return 0;
    }
    sarnel_msg_chroot_t *msg = (sarnel_msg_chroot_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_CHROOT;
    msg->upid = entry->upid;
    msg->time_ns = sarnel_real_now_ns();
    struct fs_struct *fs = BPF_CORE_READ(task, fs);
    __u16 dpath = 0;
    __u32 off = sarnel_exec_put_path(slab, sizeof(*msg), TLV_FS_PATH, BPF_CORE_READ(fs, root.dentry),
                                     BPF_CORE_READ(fs, root.mnt), &dpath);
    __u32 with_path = off;
    if (off != sizeof(*msg))
        off = sarnel_exec_put_container(slab, off, task);
    if (off != with_path) {
        msg->tlv_size = off - sizeof(*msg);
        sarnel_mem_send(entry, slab->buf, off);
    }
    sarnel_slab_free(slab);
    return 0;
}

/* CAP_CHANGE: a process inside a container gained a capability. */
__noinline int sarnel_sys_exit_capset(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    struct tpfb_sys_ctx saved = {};
    if (!ctx || sarnel_args_take(SARNEL_NR_CAPSET, &saved) != 0 || !g_features.container_escape_enabled || ret != 0)
        return 0;
    struct task_struct *task;
    __s32 tgid;
    struct upid_entry *entry = sarnel_mem_self(&task, &tgid);
    if (!entry)
        return 0;
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    __u64 permitted = BPF_CORE_READ(cred, cap_permitted.val);
    __u64 effective = BPF_CORE_READ(cred, cap_effective.val);
    __u64 inheritable = BPF_CORE_READ(cred, cap_inheritable.val);
    if (!((permitted & ~saved.args[0]) | (effective & ~saved.args[1]) | (inheritable & ~saved.args[2])))
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        sarnel_count_dropped(SARNEL_MSG_CAP_CHANGE);
        return 0;
    }
    sarnel_msg_cap_change_t *msg = (sarnel_msg_cap_change_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_CAP_CHANGE;
    msg->upid = entry->upid;
    msg->time_ns = sarnel_real_now_ns();
    msg->cap_permitted = permitted;
    msg->cap_effective = effective;
    msg->cap_inheritable = inheritable;
    __u32 off = sarnel_exec_put_container(slab, sizeof(*msg), task);
    if (off != sizeof(*msg)) {
        msg->tlv_size = off - sizeof(*msg);
        sarnel_mem_send(entry, slab->buf, off);
    }
    sarnel_slab_free(slab);
    return 0;
}

/* mmap's and mprotect's protection, at their enter and at their exit (the
 * third argument, dx in both ABIs). */
static __always_inline __u64 sarnel_mem_exit_prot(struct bpf_raw_tracepoint_args *ctx)
{
    return SARNEL_VIEW(struct pt_regs, ctx->args[0])->dx;
}

/* Whether syscall nr (native) has nothing for this family in either
 * direction, whatever the process: an mmap or mprotect without PROT_EXEC,
 * which no other family takes. The dispatchers test it before the process
 * checks, so the many mappings of every exec leave at once. */
static __always_inline int sarnel_memory_sys_idle(struct bpf_raw_tracepoint_args *ctx, __u64 nr)
{
    return (nr == SARNEL_NR_MMAP || nr == SARNEL_NR_MPROTECT) && !(sarnel_mem_exit_prot(ctx) & SARNEL_PROT_EXEC);
}

/* ---------------------------------------------------------------------- */
/* The family's entry points                                                */
/* ---------------------------------------------------------------------- */

static __always_inline int sarnel_memory_sys_enter(struct bpf_raw_tracepoint_args *ctx, __u64 nr, const __u64 *args)
{
    switch (nr) {
    /* mmap and mprotect run several times in every exec: only executable
     * ones are reported, so the rest make no call and pay no stash. */
    case SARNEL_NR_MMAP:
        if (args[2] & SARNEL_PROT_EXEC)
            sarnel_sys_enter_mmap(ctx, args[0], args[1], (args[2] << 32) | (__u32)args[3], args[4]);
        return 1;
    case SARNEL_NR_MPROTECT:
        if (args[2] & SARNEL_PROT_EXEC)
            sarnel_sys_enter_mprotect(ctx, args[0], args[1], args[2], 0);
        return 1;
    case SARNEL_NR_MLOCK: sarnel_sys_enter_mlock(ctx, args[0], args[1], 0, 0); return 1;
    case SARNEL_NR_MLOCK2: sarnel_sys_enter_mlock2(ctx, args[0], args[1], 0, 0); return 1;
    case SARNEL_NR_MADVISE: sarnel_sys_enter_madvise(ctx, args[0], args[1], args[2], 0); return 1;
    case SARNEL_NR_PRCTL: sarnel_sys_enter_prctl(ctx, args[0], args[1], 0, 0); return 1;
    case SARNEL_NR_PTRACE: sarnel_sys_enter_ptrace(ctx, args[0], args[1], args[2], args[3]); return 1;
    /* Only a new RLIMIT_CORE is reported (sarnel_rlimit_send()): the
     * startup's reads of a limit pay no stash. */
    case SARNEL_NR_SETRLIMIT:
        if (args[0] == SARNEL_RLIMIT_CORE && args[1])
            sarnel_sys_enter_setrlimit(ctx, args[0], args[1], 0, 0);
        return 1;
    case SARNEL_NR_PRLIMIT64:
        if (args[1] == SARNEL_RLIMIT_CORE && args[2])
            sarnel_sys_enter_prlimit64(ctx, args[0], args[1], args[2], 0);
        return 1;
    case SARNEL_NR_PROCESS_VM_READV: sarnel_sys_enter_process_vm_readv(ctx, args[0], args[3], 0, 0); return 1;
    case SARNEL_NR_PROCESS_VM_WRITEV: sarnel_sys_enter_process_vm_writev(ctx, args[0], args[3], 0, 0); return 1;
    case SARNEL_NR_KILL: sarnel_sys_enter_kill(ctx, args[0], args[1], 0, 0); return 1;
    case SARNEL_NR_TKILL: sarnel_sys_enter_tkill(ctx, args[0], args[1], 0, 0); return 1;
    case SARNEL_NR_TGKILL: sarnel_sys_enter_tgkill(ctx, args[0], args[1], args[2], 0); return 1;
    case SARNEL_NR_CHROOT: sarnel_sys_enter_chroot(ctx, args[0], 0, 0, 0); return 1;
    case SARNEL_NR_CAPSET: sarnel_sys_enter_capset(ctx); return 1;
    case SARNEL_NR_EXECVE: sarnel_sys_enter_execve(ctx, args[0], 0, 0, 0); return 1;
    case SARNEL_NR_EXECVEAT: sarnel_sys_enter_execveat(ctx, args[0], args[1], 0, 0); return 1;
    }
    return 0;
}

static __always_inline int sarnel_memory_sys_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret)
{
    /* The /proc/N/mem exits run on every read and write of the host: their
     * feature and count are tested before the call. */
    int procfs = ret > 0 && g_features.mem_pi_enabled;
    switch (nr) {
    /* Shared numbers: never claimed. */
    case SARNEL_NR_MEM_READ:
        if (procfs)
            sarnel_sys_exit_mem_read(ctx, ret);
        return 0;
    case SARNEL_NR_MEM_WRITE:
        if (procfs)
            sarnel_sys_exit_mem_write(ctx, ret);
        return 0;
    case SARNEL_NR_MEM_PREAD64:
        if (procfs)
            sarnel_sys_exit_mem_pread64(ctx, ret);
        return 1;
    case SARNEL_NR_MEM_PWRITE64:
        if (procfs)
            sarnel_sys_exit_mem_pwrite64(ctx, ret);
        return 0;
    /* Their enter stashed none for a protection without PROT_EXEC (the
     * third argument, dx in both ABIs, unchanged at the exit). */
    case SARNEL_NR_MMAP:
        if (sarnel_mem_exit_prot(ctx) & SARNEL_PROT_EXEC)
            sarnel_sys_exit_mmap(ctx, ret);
        return 1;
    case SARNEL_NR_MPROTECT:
        if (sarnel_mem_exit_prot(ctx) & SARNEL_PROT_EXEC)
            sarnel_sys_exit_mprotect(ctx, ret);
        return 1;
    case SARNEL_NR_MLOCK: sarnel_sys_exit_mlock(ctx, ret); return 1;
    case SARNEL_NR_MLOCK2: sarnel_sys_exit_mlock2(ctx, ret); return 1;
    case SARNEL_NR_MADVISE: sarnel_sys_exit_madvise(ctx, ret); return 1;
    case SARNEL_NR_PRCTL: sarnel_sys_exit_prctl(ctx, ret); return 1;
    case SARNEL_NR_PTRACE: sarnel_sys_exit_ptrace(ctx, ret); return 1;
    case SARNEL_NR_SETRLIMIT: sarnel_sys_exit_setrlimit(ctx, ret); return 1;
    case SARNEL_NR_PRLIMIT64: sarnel_sys_exit_prlimit64(ctx, ret); return 1;
    case SARNEL_NR_PROCESS_VM_READV: sarnel_sys_exit_process_vm_readv(ctx, ret); return 1;
    case SARNEL_NR_PROCESS_VM_WRITEV: sarnel_sys_exit_process_vm_writev(ctx, ret); return 1;
    case SARNEL_NR_KILL: sarnel_sys_exit_kill(ctx, ret); return 1;
    case SARNEL_NR_TKILL: sarnel_sys_exit_tkill(ctx, ret); return 1;
    case SARNEL_NR_TGKILL: sarnel_sys_exit_tgkill(ctx, ret); return 1;
    case SARNEL_NR_CHROOT: sarnel_sys_exit_chroot(ctx, ret); return 1;
    case SARNEL_NR_CAPSET: sarnel_sys_exit_capset(ctx, ret); return 1;
    case SARNEL_NR_EXECVE: sarnel_sys_exit_execve(ctx, ret); return 1;
    case SARNEL_NR_EXECVEAT: sarnel_sys_exit_execveat(ctx, ret); return 1;
    }
    return 0;
}

#endif /* SARNEL_BPF_SYSCALLS_MEMORY_H */
