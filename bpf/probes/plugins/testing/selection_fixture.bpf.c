// SPDX-License-Identifier: GPL-2.0
/* A small object in the shape of sarnel_bpf for the probe-selection tests: it
 * is opened, never loaded. Each program's second parameter declares the hooked
 * function's prototype, as in the main object; tags are BTF declaration tags.
 *
 *   file_open   selection group, alternates 1 (an fentry/kprobe alias class,
 *               tagged through a forwarding function), 10 (fentry only) and
 *               2 (kprobe only)
 *   bprm        an fentry/kprobe alias class outside any group, required
 *   fallback    a raw tracepoint that stands in when no kernel-function hook works
 *   kallsyms    a kprobe on a function kernel BTF lacks, tagged btf_optional
 *   config      a kprobe made optional by a kernel configuration line
 *   ipv6        a raw tracepoint enabled only with IPv6
 *   native      a raw tracepoint that always loads
 *   declared    a "?" section: disabled by default */

#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define TAG(text) __attribute__((btf_decl_tag(text)))
#define FS TAG("loader_settings:any_feature:fs")
#define DEF TAG("loader_settings:any_feature:def")

char LICENSE[] SEC("license") = "GPL";

/* The forwarding function of the file_open twins: its alias and group tags
 * reach both programs, which carry their own loader settings. */
TAG("forward_tags:fx_file_open_fentry") TAG("forward_tags:fx_file_open_kprobe")
TAG("alias:fixture.bpf.c|file_open") TAG("group:fixture.bpf.c|file_open|1")
__noinline int fx_file_open_fwd(void *ctx)
{
    return 0;
}

SEC("fentry/security_file_open") FS
int fx_file_open_fentry(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("kprobe/security_file_open") FS
int fx_file_open_kprobe(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("fentry/vfs_open") FS TAG("group:fixture.bpf.c|file_open|10")
int fx_file_open_vfs_fentry(void *ctx, int (*hooked)(const struct path *path, struct file *file))
{
    return 0;
}

SEC("kprobe/security_file_permission")
FS TAG("group:fixture.bpf.c|file_open|2") int fx_file_open_perm_kprobe(void *ctx,
                                                                       int (*hooked)(struct file *file, int mask))
{
    return 0;
}

SEC("fentry/security_bprm_check") DEF TAG("alias:fixture.bpf.c|bprm")
int fx_bprm_fentry(void *ctx, int (*hooked)(struct linux_binprm *bprm))
{
    return 0;
}

SEC("kprobe/security_bprm_check") DEF TAG("alias:fixture.bpf.c|bprm")
int fx_bprm_kprobe(void *ctx, int (*hooked)(struct linux_binprm *bprm))
{
    return 0;
}

SEC("raw_tp/sys_enter") DEF TAG("tracepoint_fallback:yes") TAG("autoload:yes")
int fx_sys_enter_fallback(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SEC("kprobe/qv_fixture_kallsyms_only") FS TAG("btf_optional:") TAG("optional:yes")
int fx_kallsyms_only_kprobe(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("kprobe/security_inode_rmdir")
FS TAG("optional_without_config:CONFIG_QV_FIXTURE_OPTION=y") int fx_rmdir_kprobe(void *ctx,
                                                                                 int (*hooked)(struct inode *dir,
                                                                                               struct dentry *dentry))
{
    return 0;
}

SEC("raw_tp/inet_sock_set_state") DEF TAG("enable_with_ipv6:") TAG("autoload:yes")
int fx_ipv6_raw(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SEC("raw_tp/sched_process_exec") DEF TAG("autoload:yes")
int fx_exec_raw(struct bpf_raw_tracepoint_args *ctx)
{
    return 0;
}

SEC("?fentry/security_inode_unlink") FS TAG("optional:yes")
int fx_declared_fentry(void *ctx, int (*hooked)(struct inode *dir, struct dentry *dentry))
{
    return 0;
}
