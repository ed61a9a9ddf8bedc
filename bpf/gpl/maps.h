// SPDX-License-Identifier: GPL-2.0
/* The 105 map definitions of sarnel_bpf, in map-table order: user space names
 * a map by its index (map id = 8 x index), so a definition never moves and a
 * new map goes at the end. contract.bpf.c defines them (SARNEL_DEFINE_MAPS);
 * every other translation unit sees extern declarations the linker resolves
 * to those. Include this header before any other map definition. */
#ifndef SARNEL_BPF_MAPS_H
#define SARNEL_BPF_MAPS_H

#include "map_types.h"

#ifdef SARNEL_DEFINE_MAPS
#define SARNEL_MAP_STORAGE
#else
#define SARNEL_MAP_STORAGE extern
#endif

/* 0: id 0; max entries set before load: number of present CPUs; the loader
 * makes the inner queue template */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __type(key, __u32);
    __uint(value_size, 4);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_WRONLY);
} alloc_per_cpu_queues SEC(".maps");

/* 1: id 8; max entries set before load: 8 x number of present CPUs */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, struct alloc_slab);
    __uint(max_entries, 8);
    __uint(map_flags, BPF_F_RDONLY);
} alloc_memory_slabs SEC(".maps");

/* 2: id 16 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_WRONLY | BPF_F_RDONLY_PROG);
} alloc_queue_index SEC(".maps");

/* 3: id 24 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 65536);
} ringbuf_error SEC(".maps");

/* 4: id 32 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_2);
    __uint(max_entries, 4096);
} container_escape_args_map SEC(".maps");

/* 5: id 40 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u64);
    __type(value, container_context_t);
    __uint(max_entries, 512);
} container_ids_map SEC(".maps");

/* 6: id 48 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u64);
    __type(value, __u64);
    __uint(max_entries, 512);
} container_inited_map SEC(".maps");

/* 7: id 56; max entries set before load: length of the built-in list */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __type(key, struct ce_trie_key);
    __type(value, struct ce_trie_value);
    __uint(max_entries, 8);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG);
} container_engine_prefix_trie SEC(".maps");

/* 8: id 64; max entries set before load: 250 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u64);
    __type(value, struct dropped_container_stop_entry);
    __uint(max_entries, 250);
} dropped_container_stop_entries SEC(".maps");

/* 9: id 72 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct cf_hook_context);
    __uint(max_entries, 1024);
} cf_context_map SEC(".maps");

/* 10: id 80 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, cf_active_files_array_index_t);
    __type(value, struct cf_active_files);
    __uint(max_entries, 2);
} cf_active_files SEC(".maps");

/* 11: id 88; max entries set before load: from the critical-file list */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct devino);
    __type(value, struct cf_file_info);
    __uint(max_entries, 40);
} cf_devino_map SEC(".maps");

/* 12: id 96 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __type(key, struct cf_path_trie_key);
    __type(value, struct cf_file_info);
    __uint(max_entries, 255);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG);
} cf_path_trie SEC(".maps");

/* 13: id 104 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __type(key, struct cf_file_name_trie_key);
    __type(value, struct cf_file_name);
    __uint(max_entries, 255);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG);
} cf_file_name_trie SEC(".maps");

/* 14: id 112 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_1);
    __uint(max_entries, 2048);
} exec_enoexec_args_map SEC(".maps");

/* 15: id 120 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, env_op_rate_limit_key_t);
    __type(value, __u64);
    __uint(max_entries, 256);
    __uint(map_flags, BPF_F_RDONLY);
} uprobe_env_rate_limit SEC(".maps");

/* 16: id 128 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, data_socket_key_t);
    __type(value, data_socket_val_t);
    __uint(max_entries, 32768);
    __uint(map_flags, BPF_F_RDONLY);
} data_sockets SEC(".maps");

/* 17: id 136 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_3);
    __uint(max_entries, 4096);
} flow_args_map SEC(".maps");

/* 18: id 144 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_1);
    __uint(max_entries, 2048);
} uprobe_core_args_map SEC(".maps");

/* 19: id 152 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct uprobe_inode);
    __type(value, uprobe_attach_inode_ctime_t);
    __uint(max_entries, 2048);
} uprobe_inode_mmaped SEC(".maps");

/* 20: id 160 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, struct uprobe_inode);
    __type(value, int);
    __uint(max_entries, 4096);
} uprobe_inode_excluded SEC(".maps");

/* 21: id 168 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, 1);
} dropped_inode_munmap SEC(".maps");

/* 22: id 176 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, struct uprobe_inode);
    __type(value, __u64);
    __uint(max_entries, 2048);
    __uint(map_flags, BPF_F_RDONLY);
} uprobe_inode_ratelimit SEC(".maps");

/* 23: id 184; max entries set before load: by the kernel's create_io_thread */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, pid_t);
    __type(value, pid_t);
    __uint(max_entries, 1024);
    __uint(map_flags, BPF_F_RDONLY);
} io_uring_pid_to_tgid SEC(".maps");

/* 24: id 192 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct kml_hook_context);
    __uint(max_entries, 1024);
} kml_args_map SEC(".maps");

/* 25: id 200 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_5);
    __uint(max_entries, 4096);
} mem_vma_args_map SEC(".maps");

/* 26: id 208 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_5);
    __uint(max_entries, 4096);
} mem_shlib_args_map SEC(".maps");

/* 27: id 216 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, sarnel_mem_shlib_seen_key_t);
    __type(value, int);
    __uint(max_entries, 2048);
} mem_seen_files SEC(".maps");

/* 28: id 224 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, mem_exe_inode_key_t);
    __type(value, __u8);
    __uint(max_entries, 128);
} mem_recent_exe_map SEC(".maps");

/* 29: id 232 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, prctl_rate_limit_key_t);
    __type(value, __u64);
    __uint(max_entries, 64);
    __uint(map_flags, BPF_F_RDONLY);
} mem_set_name_rl_map SEC(".maps");

/* 30: id 240 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, dev_t);
    __type(value, mount_count_t);
    __uint(max_entries, 65536);
    __uint(map_flags, BPF_F_RDONLY);
} dev_to_mnt_ctr SEC(".maps");

/* 31: id 248 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct super_block *);
    __uint(max_entries, 1024);
    __uint(map_flags, BPF_F_RDONLY);
} mnt_context_map SEC(".maps");

/* 32: id 256 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u64);
    __type(value, struct mnt_ns_entry);
    __uint(max_entries, 65536);
    __uint(map_flags, BPF_F_RDONLY);
} mnt_ns_info SEC(".maps");

/* 33: id 264 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_5);
    __uint(max_entries, 4096);
} net_args_map SEC(".maps");

/* 34: id 272 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, ino_t);
    __type(value, __u32);
    __uint(max_entries, 32768);
    __uint(map_flags, BPF_F_RDONLY);
} recent_closed_sockets SEC(".maps");

/* 35: id 280 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct net_udp_conn);
    __type(value, __u64);
    __uint(max_entries, 65536);
    __uint(map_flags, BPF_F_RDONLY);
} udp_connections SEC(".maps");

/* 36: id 288 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, upid_t);
    __type(value, __u32);
    __uint(max_entries, 65536);
    __uint(map_flags, BPF_F_RDONLY);
} proc_udp_conn_count SEC(".maps");

/* 37: id 296 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u32);
    __type(value, int);
    __uint(max_entries, 1);
} ipv4_policy_map SEC(".maps");

/* 38: id 304 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
    __type(key, __u64);
    __uint(max_entries, 16);
    __array(values, struct ipv4_policy_inner);
} cgroup_ipv4_policy_map SEC(".maps");

/* 39: id 312 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct sarnel_ipv6_key);
    __type(value, int);
    __uint(max_entries, 1);
} ipv6_policy_map SEC(".maps");

/* 40: id 320 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
    __type(key, __u64);
    __uint(max_entries, 16);
    __array(values, struct ipv6_policy_inner);
} cgroup_ipv6_policy_map SEC(".maps");

/* 41: id 328 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __type(key, int);
    __type(value, bool);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} cgroup_socket_allowed_map SEC(".maps");

/* 42: id 336 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_4);
    __uint(max_entries, 4096);
} cdp_openssl_args_map SEC(".maps");

/* 43: id 344 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, void *);
    __uint(max_entries, 1024);
} php_script_exec_map SEC(".maps");

/* 44: id 352 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, php_script_key_t);
    __type(value, __u64);
    __uint(max_entries, 256);
    __uint(map_flags, BPF_F_RDONLY);
} php_script_rate_limit_map SEC(".maps");

/* 45: id 360 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, php_eval_string_key_t);
    __type(value, __u64);
    __uint(max_entries, 256);
    __uint(map_flags, BPF_F_RDONLY);
} php_eval_string_rate_limit_map SEC(".maps");

/* 46: id 368 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, php_base64_decode_key_t);
    __type(value, __u64);
    __uint(max_entries, 256);
    __uint(map_flags, BPF_F_RDONLY);
} php_base64_decode_rate_limit_map SEC(".maps");

/* 47: id 376 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u64);
    __type(value, pod_context_t);
    __uint(max_entries, 512);
} pod_ids_map SEC(".maps");

/* 48: id 384; max entries set before load: length of the built-in list */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __type(key, struct pod_trie_key);
    __type(value, struct pod_trie_value);
    __uint(max_entries, 5);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG);
} k8s_pod_prefix_trie SEC(".maps");

/* 49: id 392 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, upid_t);
    __type(value, pid_t);
    __uint(max_entries, 32768);
    __uint(map_flags, BPF_F_WRONLY | BPF_F_RDONLY_PROG);
} excluded_upids SEC(".maps");

/* 50: id 400 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, upid_t);
    __type(value, __u32);
    __uint(max_entries, 16384);
    __uint(map_flags, BPF_F_RDONLY);
} recent_upids SEC(".maps");

/* 51: id 408; max entries set before load: length of the built-in list */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __type(key, struct env_var_lpm_key);
    __type(value, size_t);
    __uint(max_entries, 14);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG);
} env_vars_critical SEC(".maps");

/* 52: id 416 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, pid_t);
    __type(value, struct upid_entry);
    __uint(max_entries, 131072);
    __uint(map_flags, BPF_F_RDONLY);
} pid_to_upid SEC(".maps");

/* 53: id 424 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, upid_t);
    __type(value, upid_refcount_t);
    __uint(max_entries, 131072);
    __uint(map_flags, BPF_F_RDONLY);
} upid_count SEC(".maps");

/* 54: id 432 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_1);
    __uint(max_entries, 2048);
} proc_args_map SEC(".maps");

/* 55: id 440 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct path_buf);
    __uint(max_entries, 1024);
    __uint(map_flags, BPF_F_RDONLY);
} recent_scripts SEC(".maps");

/* 56: id 448; max entries set before load: ring-buffer size / 256 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, upid_t);
    __type(value, struct dropped_exit_entry);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_WRONLY_PROG);
} dropped_exits SEC(".maps");

/* 57: id 456 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, struct sarnel_env_scratch);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_WRONLY | BPF_F_WRONLY_PROG);
} env_scratch_buf SEC(".maps");

/* 58: id 464 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct prog_load_hook_context);
    __uint(max_entries, 1024);
} prog_load_context_map SEC(".maps");

/* 59: id 472 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, upid_t);
    __type(value, cmdline_redirect_info_t);
    __uint(max_entries, 1024);
} cmdline_redirect_map SEC(".maps");

/* 60: id 480 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, ssh_subproc_ctx_t);
    __uint(max_entries, 512);
} ssh_subprocs_map SEC(".maps");

/* 61: id 488 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_3);
    __uint(max_entries, 128);
} ssh_args_map SEC(".maps");

/* 62: id 496 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, ino_t);
    __type(value, ssh_session_t);
    __uint(max_entries, 128);
} ssh_sessions_map SEC(".maps");

/* 63: id 504 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, ssh_rate_limit_key_t);
    __type(value, __u64);
    __uint(max_entries, 512);
    __uint(map_flags, BPF_F_RDONLY);
} ssh_rate_limit_map SEC(".maps");

/* 64: id 512 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, pid_t);
    __type(value, struct sarnel_args_3);
    __uint(max_entries, 4096);
} surface_args_map SEC(".maps");

/* 65: id 520 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, surface_context_t);
    __uint(max_entries, 1);
} surface_context_map SEC(".maps");

/* 66: id 528; max entries set before load: ring-buffer count + 1 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, 2);
    __uint(map_flags, BPF_F_MMAPABLE);
} lu_sorted_ringbuf SEC(".maps");

/* 67: id 536; max entries set before load: ring-buffer count */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} consumer_seqnos SEC(".maps");

/* 68: id 544; max entries set before load: ring-buffer count; the loader
 * makes the inner ring-buffer template */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __type(key, __u32);
    __uint(value_size, 4);
    __uint(max_entries, 1);
} ringbuf_array SEC(".maps");

/* 69: id 552 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, ratelimit_key_t);
    __type(value, ratelimit_entry_t);
    __uint(max_entries, 4096);
    __uint(map_flags, BPF_F_RDONLY);
} msg_ratelimit SEC(".maps");

/* 70: id 560; max entries set before load: ring-buffer count */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_RDONLY);
} producer_seqnos SEC(".maps");

/* 71: id 568; reserved: per-thread syscall arguments from enter to exit */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, __u64);
    __type(value, struct tpfb_sys_ctx);
    __uint(max_entries, 8192);
} tpfb_sys_ctx SEC(".maps");

/* 72: id 576; reserved: the recorded mappers of files, for unmapping
 * reports (see struct tpfb_mmap_inode). A plain hash: an LRU would evict
 * entries unseen and leave counts wrong; a full map refuses the insert and
 * the file is given up for the uprobe manager. Allocated as used. */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct tpfb_mmap_inode);
    __type(value, struct tpfb_mmap_value);
    __uint(max_entries, 65536);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} tpfb_mmap_inodes SEC(".maps");

/* 73: id 584; reserved: per-task state of the syscall dispatchers (struct
 * tpfb_task_ctx): the process's UPID and exclusion verdict, and in a group
 * leader's entry the process's written files. Freed with the task. */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __type(key, int);
    __type(value, struct tpfb_task_ctx);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} tpfb_task_ctx SEC(".maps");

/* 74: id 592; reserved: generations user space advances when what the
 * per-task state caches changes (TPFB_GEN_*), then the programs' UPID
 * cache (TPFB_UPID_CACHE_*). */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, TPFB_GENERATIONS_CELLS);
} tpfb_generations SEC(".maps");

/* 75: id 600 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, struct hook_context_key);
    __type(value, struct hook_context);
    __uint(max_entries, 1024);
} fs_args_map SEC(".maps");

/* 76: id 608 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 4096);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_mkdir_path_filter_dfa_meta SEC(".maps");

/* 77: id 616 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 2097152);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_mkdir_path_filter_dfa_graph SEC(".maps");

/* 78: id 624; max entries set before load: length of the device-name prefix list */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __type(key, struct mnt_dev_trie_key);
    __type(value, struct mnt_dev_trie_value);
    __uint(max_entries, 6);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG);
} mnt_devname_prefix_trie SEC(".maps");

/* 79: id 632 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 8192);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_open_path_filter_dfa_meta SEC(".maps");

/* 80: id 640 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 4194304);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_open_path_filter_dfa_graph SEC(".maps");

/* 81: id 648 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 4096);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_setattr_path_filter_dfa_meta SEC(".maps");

/* 82: id 656 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 2097152);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_setattr_path_filter_dfa_graph SEC(".maps");

/* 83: id 664 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 4096);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_statfs_path_filter_dfa_meta SEC(".maps");

/* 84: id 672 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 2097152);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_statfs_path_filter_dfa_graph SEC(".maps");

/* 85: id 680 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 4096);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_delete_path_filter_dfa_meta SEC(".maps");

/* 86: id 688 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 2097152);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fs_delete_path_filter_dfa_graph SEC(".maps");

/* 87: id 696; max entries set before load: from the ring-buffer sizing */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, handled_upid_write_key_t);
    __type(value, __u32);
    __uint(max_entries, 1024);
} handled_upid_write SEC(".maps");

/* 88: id 704; max entries set before load: from the ring-buffer sizing */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, file_written_key_t);
    __type(value, file_written_value_t);
    __uint(max_entries, 1024);
} file_written_context SEC(".maps");

/* 89: id 712; max entries set before load: max entries of pid_to_upid / 4 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct aio_kiocb *);
    __type(value, pid_t);
    __uint(max_entries, 32768);
    __uint(map_flags, BPF_F_RDONLY);
} aio_req_to_tgid SEC(".maps");

/* 90: id 720 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, fv_bounding_key_t);
    __type(value, __u64);
    __uint(max_entries, 4096);
} time_bounding_map SEC(".maps");

/* 91: id 728 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 4096);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fim_basepath_prefilter_dfa_meta SEC(".maps");

/* 92: id 736 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(key_size, 4);
    __uint(value_size, 2097152);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
} fim_basepath_prefilter_dfa_graph SEC(".maps");

/* 93: id 744 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __type(key, net_tuple_t);
    __type(value, ct_entry_t);
    __uint(max_entries, 10240);
} conntracks SEC(".maps");

/* 94: id 752 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __type(key, int);
    __type(value, sk_entry_t);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} hbfw_sock_info SEC(".maps");

/* 95: id 760 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u32);
    __type(value, __u32);
    __uint(max_entries, 1);
} hbfw_map_index SEC(".maps");

/* 96: id 768 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, hbfw_rule_t);
    __uint(max_entries, 128);
    __uint(map_flags, BPF_F_MMAPABLE);
} hbfw_rules0 SEC(".maps");

/* 97: id 776 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, hbfw_rule_t);
    __uint(max_entries, 128);
    __uint(map_flags, BPF_F_MMAPABLE);
} hbfw_rules1 SEC(".maps");

/* 98: id 784 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct sarnel_u64_pair);
    __type(value, hbfw_rule_t);
    __uint(max_entries, 128);
} hbfw_local_rules SEC(".maps");

/* 99: id 792 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u32);
    __type(value, tm_table_t);
    __uint(max_entries, 128);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} tm_tables0 SEC(".maps");

/* 100: id 800 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u32);
    __type(value, tm_table_t);
    __uint(max_entries, 128);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} tm_tables1 SEC(".maps");

/* 101: id 808 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, hbfw_rule_t);
    __uint(max_entries, 8);
} bucket_meta SEC(".maps");

/* 102: id 816 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
    __type(key, tm_table_hash_t);
    __uint(max_entries, 10240);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __array(values, struct tm_bucket_inner);
} tm_buckets0 SEC(".maps");

/* 103: id 824 */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
    __type(key, tm_table_hash_t);
    __uint(max_entries, 10240);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __array(values, struct tm_bucket_inner);
} tm_buckets1 SEC(".maps");

/* 104: id 832. Preallocated and not LRU: a full table refuses a new
 * datagram (its first fragment is dropped and counted) rather than evicting
 * one in flight; the manager's sweep removes entries past their time. */
SARNEL_MAP_STORAGE struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, frag_key_t);
    __type(value, frag_value_t);
    __uint(max_entries, 1024);
} hbfw_frag SEC(".maps");

#endif /* SARNEL_BPF_MAPS_H */
