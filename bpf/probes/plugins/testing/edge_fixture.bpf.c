// SPDX-License-Identifier: GPL-2.0
/* Edge cases of the signature check and tag forwarding, for the plugin tests:
 * opened, never loaded. qv_fixture_kallsyms_only is a function the tests'
 * symbol table has and kernel BTF lacks; qv_fixture_nowhere is in neither. */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define TAG(text) __attribute__((btf_decl_tag(text)))
#define FS TAG("loader_settings:any_feature:fs")

char LICENSE[] SEC("license") = "GPL";

SEC("kprobe/qv_fixture_kallsyms_only") FS
int e_noparam_kprobe(void *ctx, int (*hooked)(void))
{
    return 0;
}

SEC("kprobe/qv_fixture_nowhere") FS TAG("optional:yes")
int e_noparam_missing(void *ctx, int (*hooked)(void))
{
    return 0;
}

SEC("kprobe/qv_fixture_kallsyms_only") FS TAG("optional:yes")
int e_params_missing(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("kprobe/qv_fixture_nowhere") FS TAG("btf_optional:") TAG("optional:yes")
int e_params_optional_absent(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("kprobe/qv_fixture_kallsyms_only") FS TAG("btf_optional:")
int e_params_optional_present(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("fentry/qv_fixture_kallsyms_only") FS TAG("btf_optional:") TAG("optional:yes")
int e_fentry_btf_optional(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("kprobe/security_file_open") FS TAG("optional:yes")
int e_mismatch(void *ctx, int (*hooked)(struct inode *inode))
{
    return 0;
}

SEC("kprobe/security_file_open") FS TAG("optional:yes")
int e_fewer(void *ctx, int (*hooked)(struct file *file, long flags))
{
    return 0;
}

SEC("kprobe/security_file_open") FS
int e_notypeinfo(void *ctx)
{
    return 0;
}

/* Forwarding does not chain: e_fwd_a's tag reaches e_fwd_mid, not e_fwd_end;
 * e_fwd_mid's own tag reaches e_fwd_end. */
TAG("forward_tags:e_fwd_mid") TAG("enable_with_ipv6:")
__noinline int e_fwd_a(void *ctx)
{
    return 0;
}

TAG("forward_tags:e_fwd_end") TAG("disable_attach:yes")
__noinline int e_fwd_mid(void *ctx)
{
    return 0;
}

SEC("raw_tp/sched_process_fork") TAG("loader_settings:any_feature:def") TAG("autoload:yes")
int e_fwd_end(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

/* A carrier with nothing to forward. */
TAG("forward_tags:e_fwd_plain")
__noinline int e_fwd_empty(void *ctx)
{
    return 0;
}

SEC("raw_tp/sched_process_free") TAG("loader_settings:any_feature:def") TAG("autoload:yes")
int e_fwd_plain(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}
