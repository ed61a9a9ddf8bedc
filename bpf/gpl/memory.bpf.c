// SPDX-License-Identifier: GPL-2.0
/* Memory-map and process-memory iterators. Neutral bodies until their
 * handlers arrive. */

#include "sarnel.h"
#include "program_tags.h"

SARNEL_PROGRAM(mem_vma_task_vma_iter_425, struct bpf_iter__task_vma *ctx)
{
    return 0;
}

SARNEL_PROGRAM(mem_vma_task_iter_477, struct bpf_iter__task *ctx)
{
    return 0;
}

SARNEL_PROGRAM(mem_shlib_task_vma_iter_753, struct bpf_iter__task_vma *ctx)
{
    return 0;
}

SARNEL_PROGRAM(mem_shlib_task_iter_772, struct bpf_iter__task *ctx)
{
    return 0;
}

SARNEL_PROGRAM(mem_pi_task_iter_1102, struct bpf_iter__task *ctx)
{
    return 0;
}
