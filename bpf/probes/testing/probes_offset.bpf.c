// Fixture: a kprobe with an attach offset, which the probe record refuses.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

SEC("raw_tp/sys_enter")
int offset_first(void *ctx)
{
    return 0;
}

SEC("kprobe/security_file_open+0x10")
int offset_kprobe(void *ctx)
{
    return 0;
}
