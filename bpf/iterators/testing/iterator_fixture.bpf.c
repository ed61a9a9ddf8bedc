// SPDX-License-Identifier: GPL-2.0
/* A map iterator for the iterator tests: it walks the elements of the map
 * it was attached over, counting them and summing their values in .bss. */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, __u32);
    __type(value, __u64);
} fixture_elems SEC(".maps");

volatile __u64 elems_seen = 0;
volatile __u64 values_sum = 0;

SEC("iter/bpf_map_elem")
int fixture_map_elem_iter(struct bpf_iter__bpf_map_elem *ctx)
{
    __u64 *value = ctx->value;
    if (!ctx->key || !value)
        return 0;
    __sync_fetch_and_add(&elems_seen, 1);
    __sync_fetch_and_add(&values_sum, *value);
    return 0;
}
