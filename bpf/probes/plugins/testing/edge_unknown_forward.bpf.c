// SPDX-License-Identifier: GPL-2.0
/* A forward tag naming a type the object does not have. */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

__attribute__((btf_decl_tag("forward_tags:qv_no_such_type"))) __attribute__((btf_decl_tag("optional:yes")))
__noinline int u_carrier(void *ctx)
{
    return 0;
}

SEC("raw_tp/sched_process_fork") __attribute__((btf_decl_tag("autoload:yes")))
int u_program(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}
