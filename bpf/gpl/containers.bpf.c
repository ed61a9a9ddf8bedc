// SPDX-License-Identifier: GPL-2.0
/* Container and pod cgroups appearing and going. Neutral bodies until their
 * handlers arrive. */

#include "sarnel.h"
#include "program_tags.h"

SARNEL_PROGRAM(container_support_cgroup_mkdir_raw_tp_111, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SARNEL_PROGRAM(container_support_cgroup_rmdir_raw_tp_112, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SARNEL_PROGRAM(k8s_visibility_cgroup_mkdir_raw_tp_113, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SARNEL_PROGRAM(k8s_visibility_cgroup_rmdir_raw_tp_114, struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}
