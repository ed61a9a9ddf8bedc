// Fixture: one program of every kind the probe record tells apart, tags of
// every form the tag grammar accepts or refuses, a tag on a function that is
// no program's, a tag on a parameter, and calls of helpers 14, 164, 211 and
// 212 and of a BPF function. Opened by the tests, never loaded.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define TAG(text) __attribute__((btf_decl_tag(text)))

char LICENSE[] SEC("license") = "GPL";

static long (*const helper_164)(void) = (void *)164;
static long (*const helper_211)(void) = (void *)211;
static long (*const helper_212)(void) = (void *)212;

static __noinline int local_call(int value)
{
    return value + 1;
}

SEC("fentry/security_file_open")
TAG("no_colon")
TAG("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk:accepted")
TAG("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk:refused")
TAG("value_255:vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv")
TAG("value_256:vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv")
TAG("loader_settings:any_feature:fs,net")
TAG("tracepoint_fallback:yes")
TAG("empty_value:")
TAG("colons:a:b:c")
int tags_fentry(void *ctx, int (*hooked)(struct file *file))
{
    return (int)bpf_get_current_pid_tgid() + (int)helper_164() + (int)helper_211() + (int)helper_212() +
           local_call(1);
}

SEC("fexit/security_file_open")
int tags_fexit(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("fmod_ret/security_file_open")
int tags_fmod_ret(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("?kprobe/security_file_open")
int tags_kprobe(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("kretprobe/security_file_open")
int tags_kretprobe(void *ctx, int (*hooked)(struct file *file))
{
    return 0;
}

SEC("raw_tp/sys_enter")
int tags_raw_tp(void *ctx)
{
    return 0;
}

SEC("raw_tracepoint/sched_switch")
int tags_raw_tracepoint(void *ctx)
{
    return 0;
}

SEC("tp/syscalls/sys_enter_openat")
int tags_tracepoint(void *ctx)
{
    return 0;
}

SEC("iter/task")
int tags_iter(void *ctx)
{
    return 0;
}

SEC("tc")
int tags_tc(void *ctx)
{
    return 0;
}

SEC("uprobe/usr/lib/libfixture.so:fixture_function")
int tags_uprobe(void *ctx)
{
    return 0;
}

SEC("uretprobe/usr/lib/libfixture.so:fixture_function")
int tags_uretprobe(void *ctx)
{
    return 0;
}

SEC("cgroup_skb/ingress")
int tags_cgroup_skb(void *ctx)
{
    return 1;
}

SEC("cgroup/sock_create")
int tags_cgroup_sock(void *ctx)
{
    return 1;
}

// A tag on a parameter counts as a tag on the function.
SEC("raw_tp/sys_exit")
int tags_param(void *ctx TAG("param_tag:on_ctx"))
{
    return 0;
}

// No program: its tags reach the type-id calls only.
__noinline int tags_carrier_fwd(void *ctx) TAG("carried:one") TAG("carried:two");
__noinline int tags_carrier_fwd(void *ctx)
{
    return 0;
}
