// SPDX-License-Identifier: GPL-2.0
/* An enabled program with neither "autoload:yes" nor "loader_settings". */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

SEC("raw_tp/sched_process_fork")
int e_untagged(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}
