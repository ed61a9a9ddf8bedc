// Fixture: a program in an object built without debug information.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

SEC("raw_tp/sys_enter")
int no_btf_program(void *ctx)
{
    return 0;
}
