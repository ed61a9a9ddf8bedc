// SPDX-License-Identifier: GPL-2.0
/* Process life cycle: exec, fork and exit tracepoints, the syscall
 * dispatchers of the tracepoint fallback, and the process iterators. The
 * bodies are neutral until their handlers arrive. */

#include "sarnel.h"
#include "program_tags.h"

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

SARNEL_PROGRAM(def_task_iter_2967, struct bpf_iter__task *ctx)
{
    return 0;
}

SARNEL_PROGRAM(def_enumerate_tgids_iter, struct bpf_iter__task *ctx)
{
    return 0;
}

SARNEL_PROGRAM(def_task_file_iter_1030, struct bpf_iter__task_file *ctx)
{
    return 0;
}
