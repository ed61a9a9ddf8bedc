// SPDX-License-Identifier: GPL-2.0
/* What every program source includes first: the kernel's types, libbpf's
 * helpers, the map table and the contract globals. */
#ifndef SARNEL_BPF_SARNEL_H
#define SARNEL_BPF_SARNEL_H

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>

#include "maps.h"
#include "globals.h"

/* Declares a program with the section and tags that its inventory row gives
 * (program_tags.h, generated from bpf/skeleton/inventory.tsv):
 *   SARNEL_PROGRAM(def_sched_process_exit_raw_tp_9003, struct bpf_raw_tracepoint_args *ctx)
 */
#define SARNEL_PROGRAM(name, ...) SARNEL_PROGRAM_ATTRS_##name int name(__VA_ARGS__)

#endif /* SARNEL_BPF_SARNEL_H */
