// SPDX-License-Identifier: GPL-2.0
/* Process life cycle: exec, fork and exit tracepoints, the syscall
 * dispatchers of the tracepoint fallback, and the process iterators. The
 * bodies are neutral until their handlers arrive. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"

/* RUNDOWN_TGID: one thread group found by the uprobe rundown. */
/* The task iterator visits every thread; a thread group is counted once,
 * at its leader. */
static __always_inline int sarnel_is_group_leader(const struct task_struct *task)
{
    return task->pid == task->tgid;
}

SARNEL_PROGRAM(def_sched_process_exec_raw_tp_296, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SARNEL_PROGRAM(def_sched_process_fork_raw_tp_297, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SARNEL_PROGRAM(def_sched_process_exit_raw_tp_9003, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

/* One dispatcher pair for every syscall a feature watches: each extra
 * program on sys_enter/sys_exit costs every syscall of the machine. */
SARNEL_PROGRAM(def_sys_enter_raw_tp_9001, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SARNEL_PROGRAM(def_sys_exit_raw_tp_9002, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

/* Process rundown: user space zeroes g_rundown_count, runs the iterator and
 * reads the number of thread groups. */
SARNEL_PROGRAM(def_task_iter_2967, struct bpf_iter__task *ctx)
{
    struct task_struct *task = ctx->task;
    if (!task || !sarnel_is_group_leader(task))
        return 0;
    __sync_fetch_and_add(&g_rundown_count, 1);
    return 0;
}

/* Uprobe rundown: one RUNDOWN_TGID per thread group, on the process's own
 * ring when it has one. */
SARNEL_PROGRAM(def_enumerate_tgids_iter, struct bpf_iter__task *ctx)
{
    struct task_struct *task = ctx->task;
    if (!task || !sarnel_is_group_leader(task))
        return 0;
    pid_t tgid = task->tgid;
    struct upid_entry *entry = bpf_map_lookup_elem(&pid_to_upid, &tgid);
    sarnel_msg_rundown_tgid_t msg = {};
    msg.header.kind = SARNEL_MSG_RUNDOWN_TGID;
    msg.upid = entry ? entry->upid : 0;
    msg.tgid = (__u32)tgid;
    sarnel_msg_send(msg.upid, entry ? &entry->info : 0, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
    return 0;
}

SARNEL_PROGRAM(def_task_file_iter_1030, struct bpf_iter__task_file *ctx)
{
    return 0;
}
