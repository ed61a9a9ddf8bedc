// SPDX-License-Identifier: GPL-2.0
/* Programs for the program-loader tests: dynamic raw tracepoints and a
 * uprobe that count into a shared map, a plain tracepoint and a cgroup
 * program (which cannot be attached alone), and sections that the
 * load-type rules refuse. Globals in .rodata, .data and .bss show whether a
 * dynamically loaded program sees the main object's values. */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

/* Counter slots, one per program (see loader_fixture.h). */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 16);
    __type(key, __u32);
    __type(value, __u64);
} counters SEC(".maps");

const volatile __u64 rodata_magic = 0;   /* set before the object load */
__u64 data_seed = 7;                     /* .data */
volatile __u32 target_tgid = 0;          /* .bss, set after the object load */
volatile __u32 target_syscall = 0;
volatile __u64 bss_hits = 0;

static __always_inline int mine(void)
{
    return target_tgid != 0 && (__u32)(bpf_get_current_pid_tgid() >> 32) == target_tgid;
}

static __always_inline void count(__u32 slot)
{
    __u64 *value = bpf_map_lookup_elem(&counters, &slot);
    if (value)
        __sync_fetch_and_add(value, 1);
}

static __always_inline void note(__u32 slot, __u64 v)
{
    __u64 *value = bpf_map_lookup_elem(&counters, &slot);
    if (value)
        *value = v;
}

SEC("raw_tp/sys_enter")
int fixture_sys_enter(struct bpf_raw_tracepoint_args *ctx)
{
    if (!mine() || ctx->args[1] != target_syscall)
        return 0;
    count(0);
    note(8, rodata_magic);
    note(9, data_seed);
    bss_hits++;
    return 0;
}

SEC("raw_tp/sys_exit")
int fixture_sys_exit(struct bpf_raw_tracepoint_args *ctx)
{
    if (mine())
        count(1);
    return 0;
}

SEC("raw_tp/sched_process_fork")
int fixture_fork(struct bpf_raw_tracepoint_args *ctx)
{
    if (mine())
        count(2);
    return 0;
}

SEC("raw_tracepoint/task_rename")
int fixture_rename(struct bpf_raw_tracepoint_args *ctx)
{
    if (mine())
        count(3);
    return 0;
}

SEC("uprobe/fixture_target")
int BPF_KPROBE(fixture_uprobe, int value)
{
    if (mine() && value == 4242)
        count(4);
    return 0;
}

SEC("tp/syscalls/sys_enter_getppid")
int fixture_tracepoint(void *ctx)
{
    if (mine())
        count(5);
    return 0;
}

SEC("cgroup_skb/egress")
int fixture_cgroup(struct __sk_buff *skb)
{
    return 1;
}

/* Loaded with the object. */
SEC("raw_tp/sched_process_exit")
int fixture_auto(struct bpf_raw_tracepoint_args *ctx)
{
    if (mine())
        count(6);
    return 0;
}

/* Off by default ("?"). */
SEC("?raw_tp/sched_process_exec")
int fixture_optional(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

/* Sections a dynamic load type refuses: no "/", and a ":" after it. */
SEC("raw_tp")
int fixture_no_slash(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SEC("uprobe//proc/self/exe:fixture_target")
int BPF_KPROBE(fixture_with_colon, int value)
{
    return 0;
}

/* Fails the verifier: reads the context out of bounds. Off by default, or
 * the object load would fail. */
SEC("?raw_tp/sys_enter")
int fixture_rejected(struct bpf_raw_tracepoint_args *ctx)
{
    return *(volatile __u64 *)((char *)ctx + 4096) != 0;
}
