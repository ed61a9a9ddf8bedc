// The skeleton record of sarnel_bpf: the object-skeleton descriptor that
// SkeletonCreate builds for libbpf, the object handle, a handle per map (table
// order, map_table.h), program and link (inventory order), and typed views of
// the .rodata, .bss and .kconfig maps.
#pragma once

#include <cstddef>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/skeleton/map_table.h"
#include "bpf/skeleton/sarnel_bpf_programs.h"

struct bpf_object;
struct bpf_object_skeleton;
struct bpf_map;

// .rodata as the programs lay it out: the contract globals at their offsets.
struct sarnel_bpf_rodata {
    __u8 g_rodata_reserved_0[SARNEL_RODATA_OFF_CGROUP_VERSION];
    struct cgroup_version g_cgroup_version;
    __u8 g_rodata_reserved_1[SARNEL_RODATA_OFF_POD_CGROUP_CONFIG - SARNEL_RODATA_OFF_CGROUP_VERSION -
                             sizeof(struct cgroup_version)];
    struct pod_cgroup_config g_pod_cgroup_config;
    __u8 g_rodata_reserved_2[SARNEL_RODATA_OFF_CONST_CONFIG - SARNEL_RODATA_OFF_POD_CGROUP_CONFIG -
                             sizeof(struct pod_cgroup_config)];
    struct const_config g_const_config;
};
static_assert(offsetof(sarnel_bpf_rodata, g_cgroup_version) == SARNEL_RODATA_OFF_CGROUP_VERSION);
static_assert(offsetof(sarnel_bpf_rodata, g_pod_cgroup_config) == SARNEL_RODATA_OFF_POD_CGROUP_CONFIG);
static_assert(offsetof(sarnel_bpf_rodata, g_const_config) == SARNEL_RODATA_OFF_CONST_CONFIG);
static_assert(sizeof(sarnel_bpf_rodata) <= SARNEL_RODATA_SIZE);

// .bss: memory shared with the running programs once loaded.
struct sarnel_bpf_bss {
    __u8 g_bss_reserved_0[SARNEL_BSS_OFF_FEATURES];
    struct features g_features;
    struct uprobe_real_inode_state g_uprobe_state;
    __u8 g_bss_reserved_1[SARNEL_BSS_OFF_CONFIG - SARNEL_BSS_OFF_UPROBE_STATE - sizeof(struct uprobe_real_inode_state)];
    struct bpf_config g_config;
    __u32 g_rundown_count;
    __u32 g_rundown_active;
    __u8 g_bss_reserved_2[SARNEL_BSS_OFF_TELEMETRY - SARNEL_BSS_OFF_RUNDOWN_ACTIVE - sizeof(__u32)];
    struct telemetry g_telemetry;
};
static_assert(offsetof(sarnel_bpf_bss, g_features) == SARNEL_BSS_OFF_FEATURES);
static_assert(offsetof(sarnel_bpf_bss, g_uprobe_state) == SARNEL_BSS_OFF_UPROBE_STATE);
static_assert(offsetof(sarnel_bpf_bss, g_config) == SARNEL_BSS_OFF_CONFIG);
static_assert(offsetof(sarnel_bpf_bss, g_rundown_count) == SARNEL_BSS_OFF_RUNDOWN_COUNT);
static_assert(offsetof(sarnel_bpf_bss, g_rundown_active) == SARNEL_BSS_OFF_RUNDOWN_ACTIVE);
static_assert(offsetof(sarnel_bpf_bss, g_telemetry) == SARNEL_BSS_OFF_TELEMETRY);
static_assert(sizeof(sarnel_bpf_bss) <= SARNEL_BSS_SIZE);

// .kconfig: filled by libbpf from the running kernel.
struct sarnel_bpf_kconfig {
    int LINUX_KERNEL_VERSION;
};

struct sarnel_bpf {
    bpf_object_skeleton* skeleton;
    bpf_object* obj;
    struct {
        bpf_map* alloc_per_cpu_queues;
        bpf_map* alloc_memory_slabs;
        bpf_map* alloc_queue_index;
        bpf_map* ringbuf_error;
        bpf_map* container_escape_args_map;
        bpf_map* container_ids_map;
        bpf_map* container_inited_map;
        bpf_map* container_engine_prefix_trie;
        bpf_map* dropped_container_stop_entries;
        bpf_map* cf_context_map;
        bpf_map* cf_active_files;
        bpf_map* cf_devino_map;
        bpf_map* cf_path_trie;
        bpf_map* cf_file_name_trie;
        bpf_map* exec_enoexec_args_map;
        bpf_map* uprobe_env_rate_limit;
        bpf_map* data_sockets;
        bpf_map* flow_args_map;
        bpf_map* uprobe_core_args_map;
        bpf_map* uprobe_inode_mmaped;
        bpf_map* uprobe_inode_excluded;
        bpf_map* dropped_inode_munmap;
        bpf_map* uprobe_inode_ratelimit;
        bpf_map* io_uring_pid_to_tgid;
        bpf_map* kml_args_map;
        bpf_map* mem_vma_args_map;
        bpf_map* mem_shlib_args_map;
        bpf_map* mem_seen_files;
        bpf_map* mem_recent_exe_map;
        bpf_map* mem_set_name_rl_map;
        bpf_map* dev_to_mnt_ctr;
        bpf_map* mnt_context_map;
        bpf_map* mnt_ns_info;
        bpf_map* net_args_map;
        bpf_map* recent_closed_sockets;
        bpf_map* udp_connections;
        bpf_map* proc_udp_conn_count;
        bpf_map* ipv4_policy_map;
        bpf_map* cgroup_ipv4_policy_map;
        bpf_map* ipv6_policy_map;
        bpf_map* cgroup_ipv6_policy_map;
        bpf_map* cgroup_socket_allowed_map;
        bpf_map* cdp_openssl_args_map;
        bpf_map* php_script_exec_map;
        bpf_map* php_script_rate_limit_map;
        bpf_map* php_eval_string_rate_limit_map;
        bpf_map* php_base64_decode_rate_limit_map;
        bpf_map* pod_ids_map;
        bpf_map* k8s_pod_prefix_trie;
        bpf_map* excluded_upids;
        bpf_map* recent_upids;
        bpf_map* env_vars_critical;
        bpf_map* pid_to_upid;
        bpf_map* upid_count;
        bpf_map* proc_args_map;
        bpf_map* recent_scripts;
        bpf_map* dropped_exits;
        bpf_map* env_scratch_buf;
        bpf_map* prog_load_context_map;
        bpf_map* cmdline_redirect_map;
        bpf_map* ssh_subprocs_map;
        bpf_map* ssh_args_map;
        bpf_map* ssh_sessions_map;
        bpf_map* ssh_rate_limit_map;
        bpf_map* surface_args_map;
        bpf_map* surface_context_map;
        bpf_map* lu_sorted_ringbuf;
        bpf_map* consumer_seqnos;
        bpf_map* ringbuf_array;
        bpf_map* msg_ratelimit;
        bpf_map* producer_seqnos;
        bpf_map* tpfb_sys_ctx;
        bpf_map* tpfb_mmap_inodes;
        bpf_map *tpfb_task_ctx;
        bpf_map *tpfb_generations;
        bpf_map* fs_args_map;
        bpf_map* fs_mkdir_path_filter_dfa_meta;
        bpf_map* fs_mkdir_path_filter_dfa_graph;
        bpf_map* mnt_devname_prefix_trie;
        bpf_map* fs_open_path_filter_dfa_meta;
        bpf_map* fs_open_path_filter_dfa_graph;
        bpf_map* fs_setattr_path_filter_dfa_meta;
        bpf_map* fs_setattr_path_filter_dfa_graph;
        bpf_map* fs_statfs_path_filter_dfa_meta;
        bpf_map* fs_statfs_path_filter_dfa_graph;
        bpf_map* fs_delete_path_filter_dfa_meta;
        bpf_map* fs_delete_path_filter_dfa_graph;
        bpf_map* handled_upid_write;
        bpf_map* file_written_context;
        bpf_map* aio_req_to_tgid;
        bpf_map* time_bounding_map;
        bpf_map* fim_basepath_prefilter_dfa_meta;
        bpf_map* fim_basepath_prefilter_dfa_graph;
        bpf_map* conntracks;
        bpf_map* hbfw_sock_info;
        bpf_map* hbfw_map_index;
        bpf_map* hbfw_rules0;
        bpf_map* hbfw_rules1;
        bpf_map* hbfw_local_rules;
        bpf_map* tm_tables0;
        bpf_map* tm_tables1;
        bpf_map* bucket_meta;
        bpf_map* tm_buckets0;
        bpf_map* tm_buckets1;
        bpf_map* hbfw_frag;
        bpf_map* rodata;
        bpf_map* rodata_str1_1;
        bpf_map* bss;
        bpf_map* data;
        bpf_map* kconfig;
    } maps;
    sarnel_bpf_progs progs;
    sarnel_bpf_links links;
    sarnel_bpf_rodata* rodata;
    sarnel_bpf_bss* bss;
    sarnel_bpf_kconfig* kconfig;
};
static_assert(sizeof(sarnel_bpf::maps) == kSarnelBpfMapCount * sizeof(bpf_map*));

// The handle of map `index` (table order); index below kSarnelBpfMapCount.
inline bpf_map*& SarnelBpfMapAt(sarnel_bpf& skeleton, size_t index) {
    return reinterpret_cast<bpf_map**>(&skeleton.maps)[index];
}

// Builds the object-skeleton descriptor in a zeroed record the caller owns
// and stores it in record->skeleton: the embedded object, 110 map and 765
// program descriptors. Opens and loads nothing. Returns 0, or -12 when memory
// runs out, with everything built so far released and record->skeleton null.
int SkeletonCreate(sarnel_bpf* record);

// The same with the allocator given (calloc's contract; the descriptor is
// freed by bpf_object__destroy_skeleton with free()).
int SkeletonCreateWith(sarnel_bpf* record, void* (*allocate)(size_t count, size_t size));
