// SPDX-License-Identifier: GPL-2.0
/* The object's contract with user space: the map definitions in table order
 * and the global variables at their fixed section offsets. This translation
 * unit is linked first, so its maps and globals lead their sections.
 *
 * Section layout rules (clang places initialised globals in definition order,
 * statics after every global):
 * - every global here has an initialiser; one without is placed elsewhere;
 * - the gaps are named reserved arrays, so each contract global lands on its
 *   offset;
 * - statics of the programs (format strings, tables) follow the globals and
 *   count against the tail arrays: when a program adds some, raise
 *   SARNEL_RODATA_STATICS or SARNEL_BSS_STATICS by their size (the build
 *   checks the section sizes and says by how much);
 * - no `static const` table: clang may put it in .rodata.cst*, a section map
 *   that would shift the ids of the section maps behind it. */

#define SARNEL_DEFINE_MAPS
#include "sarnel.h"

/* Bytes that statics of the programs occupy behind the contract globals. */
#define SARNEL_RODATA_STATICS 0
#define SARNEL_BSS_STATICS 0

char LICENSE[] SEC("license") = "GPL";

/* .rodata ------------------------------------------------------------------ */

#define RODATA_END_CONST_CONFIG (SARNEL_RODATA_OFF_CONST_CONFIG + sizeof(struct const_config))

const volatile __u8 g_rodata_reserved_0[SARNEL_RODATA_OFF_CGROUP_VERSION] = {};
const volatile struct cgroup_version g_cgroup_version = {};
const volatile __u8 g_rodata_reserved_1[SARNEL_RODATA_OFF_POD_CGROUP_CONFIG - SARNEL_RODATA_OFF_CGROUP_VERSION -
                                        sizeof(struct cgroup_version)] = {};
const volatile struct pod_cgroup_config g_pod_cgroup_config = {};
const volatile __u8 g_rodata_reserved_2[SARNEL_RODATA_OFF_CONST_CONFIG - SARNEL_RODATA_OFF_POD_CGROUP_CONFIG -
                                        sizeof(struct pod_cgroup_config)] = {};
const volatile struct const_config g_const_config = {};
const volatile __u8 g_rodata_reserved_tail[SARNEL_RODATA_SIZE - RODATA_END_CONST_CONFIG - SARNEL_RODATA_STATICS] = {};

/* .rodata.str1.1, the merged strings: the map that follows .rodata. Never
 * called; it only makes the section exist in its place. */
__noinline int sarnel_strings_anchor(char *buf)
{
    if (!buf)
        return 0;
    return bpf_probe_read_kernel_str(buf, 8, "sarnel");
}

/* .bss --------------------------------------------------------------------- */

__u8 g_bss_reserved_0[SARNEL_BSS_OFF_FEATURES] = {};
struct features g_features = {};
struct uprobe_real_inode_state g_uprobe_state = {};
__u8 g_bss_reserved_1[SARNEL_BSS_OFF_CONFIG - SARNEL_BSS_OFF_UPROBE_STATE - sizeof(struct uprobe_real_inode_state)] = {};
struct bpf_config g_config = {};
__u32 g_rundown_count = 0;
__u32 g_rundown_active = 0;
__u8 g_bss_reserved_2[SARNEL_BSS_OFF_TELEMETRY - SARNEL_BSS_OFF_RUNDOWN_ACTIVE - sizeof(__u32)] = {};
struct telemetry g_telemetry = {};
__u8 g_bss_reserved_tail[SARNEL_BSS_SIZE - SARNEL_BSS_OFF_TELEMETRY - sizeof(struct telemetry) - SARNEL_BSS_STATICS] = {};

_Static_assert(SARNEL_BSS_OFF_UPROBE_STATE == SARNEL_BSS_OFF_FEATURES + sizeof(struct features), "g_uprobe_state");
_Static_assert(SARNEL_BSS_OFF_RUNDOWN_COUNT == SARNEL_BSS_OFF_CONFIG + sizeof(struct bpf_config), "g_rundown_count");
_Static_assert(SARNEL_BSS_OFF_RUNDOWN_ACTIVE == SARNEL_BSS_OFF_RUNDOWN_COUNT + sizeof(__u32), "g_rundown_active");
/* One aligned 64-bit word, the flag its high half: the pods' rmdir program
 * reads both with one atomic. */
_Static_assert(SARNEL_BSS_OFF_RUNDOWN_COUNT % 8 == 0, "g_rundown_count and g_rundown_active share a word");

/* .data: the object's one initialised static. */
static volatile __u64 object_generation = 1;

/* The shared types and enumerations in the object's BTF, where user space
 * (and the test that compares layouts) finds them even before a program
 * uses them. Members by value: a type reached only through a pointer would
 * be a bare forward declaration. */
struct sarnel_btf_types {
    sarnel_msg_header_t msg_header;
    tlv_t tlv;
    sarnel_cred_pair_t cred_pair;
    sarnel_fs_metadata_t fs_metadata;
    connection_tuple_anon_t tuple_anon;
    connection_tuple_v4_t tuple_v4;
    connection_tuple_v6_t tuple_v6;
    pid_redirect_info_t pid_redirect_info;
    fs_acl_t fs_acl;
    fs_acl_entry_t fs_acl_entry;
    sarnel_msg_error_t msg_error;
    sarnel_msg_exec_t msg_exec;
    sarnel_msg_exit_t msg_exit;
    sarnel_msg_setid_t msg_setid;
    sarnel_msg_container_cgroup_t msg_container_cgroup;
    sarnel_msg_pod_t msg_pod;
    net_tuple_t net_tuple;
    ct_entry_t ct_entry;
    enum sarnel_msg_kind msg_kind;
    enum tlv_type tlv_type;
    enum bpf_err_kind err_kind;
    enum bpf_stats_kind stats_kind;
    enum bpf_exec_flags exec_flags;
    enum bpf_fs_flags fs_flags;
    enum dpath_flags dpath_flags;
    enum bpf_event_client_id client_id;
    enum bpf_exit_flags exit_flags;
    enum cf_event_id cf_event_id;
    enum cgroup_msg_type cgroup_msg_type;
    enum pod_msg_type pod_msg_type;
    enum bpf_network_flags network_flags;
    enum connection_dir connection_dir;
    enum net_app_proto net_app_proto;
    enum pipeline_state pipeline_state;
    enum kml_action_type kml_action_type;
    enum mem_method mem_method;
    enum ssh_flags ssh_flags;
    enum kex_stage kex_stage;
    enum flow_transmission_type flow_transmission_type;
    enum pid_redirect_flags pid_redirect_flags;
    enum surface_extraction_flags surface_extraction_flags;
    enum ct_state ct_state;
    enum ct_flow ct_flow;
    enum bpf_log_level log_level;
    enum real_device_req_type real_device_req_type;
};

/* Never called: a global sub-program is kept whole, so it carries the BTF
 * above, the .data static and the kconfig extern into the object. */
__noinline int sarnel_contract_anchor(struct sarnel_btf_types *types)
{
    if (!types)
        return 0;
    object_generation++;
    return (int)object_generation + LINUX_KERNEL_VERSION;
}
