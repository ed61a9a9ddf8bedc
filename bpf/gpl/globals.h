// SPDX-License-Identifier: GPL-2.0
/* The contract globals, defined in contract.bpf.c at fixed offsets of .rodata
 * and .bss (sarnel_bpf_shared.h gives the offsets), for every translation
 * unit of the programs. */
#ifndef SARNEL_BPF_GLOBALS_H
#define SARNEL_BPF_GLOBALS_H

#include "bpf/shared/sarnel_bpf_shared.h"

/* .rodata: written by the loader after open, read-only once loaded. */
extern const volatile struct cgroup_version g_cgroup_version;
extern const volatile struct pod_cgroup_config g_pod_cgroup_config;
extern const volatile struct const_config g_const_config;

/* .bss: memory shared with user space while the object is loaded. */
extern struct features g_features;
extern struct uprobe_real_inode_state g_uprobe_state;
extern struct bpf_config g_config;
extern __u32 g_rundown_count;
/* Non-zero while user space runs the process rundown: the removal of a pod
 * the rundown entered waits for the pod id scanner. */
extern __u32 g_rundown_active;
extern struct telemetry g_telemetry;

/* .kconfig: filled by libbpf from the running kernel. */
extern int LINUX_KERNEL_VERSION __kconfig;

#endif /* SARNEL_BPF_GLOBALS_H */
