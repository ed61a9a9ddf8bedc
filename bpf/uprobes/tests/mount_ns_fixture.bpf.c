// SPDX-License-Identifier: GPL-2.0
/* Fixture of the mount-namespace handler tests: programs that fill the two
 * maps user space may not write (their descriptors are the test's own, reused
 * here), and a uprobe that counts its hits. */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct mnt_ns_value {
    __s32 tgids[4];
    __u64 inum;
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __uint(map_flags, BPF_F_RDONLY);
    __type(key, __u64);
    __type(value, struct mnt_ns_value);
} mnt_ns_info SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __uint(map_flags, BPF_F_RDONLY);
    __type(key, __u32);
    __type(value, __u32);
} dev_to_mnt_ctr SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} uprobe_hits SEC(".maps");

struct fill_mnt_ns_args {
    __u64 ns;
    struct mnt_ns_value value;
};

struct fill_dev_args {
    __u32 dev;
    __u32 counter;
};

SEC("syscall")
int fill_mnt_ns_info(struct fill_mnt_ns_args *args)
{
    __u64 key = args->ns;
    struct mnt_ns_value value = args->value;
    return bpf_map_update_elem(&mnt_ns_info, &key, &value, BPF_ANY);
}

SEC("syscall")
int fill_dev_to_mnt_ctr(struct fill_dev_args *args)
{
    __u32 key = args->dev;
    __u32 value = args->counter;
    return bpf_map_update_elem(&dev_to_mnt_ctr, &key, &value, BPF_ANY);
}

SEC("uprobe")
int count_uprobe_hit(void *ctx)
{
    __u32 key = 0;
    __u64 *hits = bpf_map_lookup_elem(&uprobe_hits, &key);
    if (hits)
        __sync_fetch_and_add(hits, 1);
    return 0;
}
