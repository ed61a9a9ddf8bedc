// Fixture: probe families for the group selection, one family per case, so
// that a test can make the probes of one family unloadable without touching
// the others. Opened by the tests, never loaded.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

#define TAG(text) __attribute__((btf_decl_tag(text)))
#define PROBE(section, name, ...) \
    SEC(section) __VA_ARGS__ int name(void *ctx) { return 0; }

char LICENSE[] SEC("license") = "GPL";

// Alias classes: alias_aaa and al_b share the fentry probe, al_b and
// alias_cc the first kprobe; one class, named al_b.
PROBE("fentry/security_file_open", alias_fentry, TAG("alias:alias_aaa") TAG("alias:al_b"))
PROBE("kprobe/security_file_open", alias_kprobe_1, TAG("alias:al_b") TAG("alias:alias_cc"))
PROBE("kretprobe/security_file_open", alias_kprobe_2, TAG("alias:alias_cc"))

// A class whose fentry probe is disabled by default but loadable.
PROBE("?fentry/security_file_free", dflt_fentry, TAG("alias:dflt"))
PROBE("kprobe/security_file_free", dflt_kprobe, TAG("alias:dflt"))

// A class of one optional and one required probe.
PROBE("raw_tp/sys_enter", cls_optional, TAG("alias:cls") TAG("optional:yes"))
PROBE("raw_tp/sys_exit", cls_required, TAG("alias:cls"))

// A selection group with alternates 1, 2 and 10; alternate 1 also holds an
// alias class (a twin pair, only its fentry probe carries the group tag).
PROBE("raw_tp/sched_switch", alt_1, TAG("group:alt.bpf.c|hook_x|1"))
PROBE("fentry/security_bprm_check", alt_1_fentry, TAG("group:alt.bpf.c|hook_x|1") TAG("alias:alt_twin"))
PROBE("kprobe/security_bprm_check", alt_1_kprobe, TAG("alias:alt_twin"))
PROBE("raw_tp/sched_wakeup", alt_2, TAG("group:alt.bpf.c|hook_x|2"))
PROBE("raw_tp/sched_waking", alt_10, TAG("group:alt.bpf.c|hook_x|10"))

// A selection group of one alternate whose members are all optional.
PROBE("raw_tp/task_rename", opt_only, TAG("group:opt.bpf.c|hook_y|1") TAG("optional:yes"))
PROBE("raw_tp/task_newtask", opt_no, TAG("group:opt.bpf.c|hook_y|1") TAG("optional:no"))

// Plain probes outside any group.
PROBE("raw_tp/signal_generate", plain_required)
PROBE("raw_tp/signal_deliver", plain_optional, TAG("optional:yes"))

// The same kernel configuration line on consecutive probes.
PROBE("raw_tp/cgroup_mkdir", config_1, TAG("optional_without_config:CONFIG_SARNEL_FIXTURE=y"))
PROBE("raw_tp/cgroup_rmdir", config_2, TAG("optional_without_config:CONFIG_SARNEL_FIXTURE=y"))

// Group names of two and four fields, and one of 127 characters.
PROBE("raw_tp/cgroup_attach_task", malformed_2, TAG("group:two.bpf.c|fields"))
PROBE("raw_tp/cgroup_release", malformed_4, TAG("group:four.bpf.c|f|i|elds"))
PROBE("raw_tp/cgroup_rename", long_group, TAG("group:g127.bpf.c|hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh|1"))

// Kernel-function hooks with a raw tracepoint alternate, a twin pair outside
// any group, a declared-only twin pair, a selection group of kernel-function
// alternates only, and a fallback.
PROBE("fentry/security_inode_unlink", kfn_alt_fentry, TAG("group:kfn.bpf.c|hook_k|1") TAG("alias:kfn_alt"))
PROBE("kprobe/security_inode_unlink", kfn_alt_kprobe, TAG("alias:kfn_alt"))
PROBE("raw_tp/sys_enter", kfn_alt_raw, TAG("group:kfn.bpf.c|hook_k|2"))
PROBE("fentry/security_inode_mkdir", kfn_loose_fentry, TAG("alias:kfn_loose"))
PROBE("kprobe/security_inode_mkdir", kfn_loose_kprobe, TAG("alias:kfn_loose"))
PROBE("?fentry/security_inode_rmdir", kfn_declared_fentry, TAG("alias:kfn_declared"))
PROBE("?kprobe/security_inode_rmdir", kfn_declared_kprobe, TAG("alias:kfn_declared"))
PROBE("fentry/security_inode_rename", kfn_only_fentry, TAG("group:kfn_only.bpf.c|hook_o|1"))
PROBE("kretprobe/security_inode_rename", kfn_only_kprobe, TAG("group:kfn_only.bpf.c|hook_o|2"))
PROBE("raw_tp/sys_exit", kfn_fallback, TAG("tracepoint_fallback:yes"))
