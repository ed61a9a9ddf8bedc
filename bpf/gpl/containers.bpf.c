// SPDX-License-Identifier: GPL-2.0
/* Container and pod cgroups appearing and going: CONTAINER_CGROUP for a
 * cgroup whose name carries a container id, POD for a Kubernetes pod's
 * cgroup. Only the hierarchy user space chose (g_cgroup_version: the "cpu"
 * hierarchy of cgroup v1, or the unified one) is watched, so one container
 * gives one record per change. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"

#define SARNEL_CONTAINER_ID_HEX 64
#define SARNEL_CONTAINER_AREA (SARNEL_ALLOC_SLAB_SIZE - 128)

/* container_ids_map value: the id of a container cgroup by its kernfs id,
 * for the exec records of its processes. */
struct sarnel_container_context {
    char id[SARNEL_CONTAINER_ID_LEN];
    __u8 pad0[128 - SARNEL_CONTAINER_ID_LEN];
};
_Static_assert(sizeof(struct sarnel_container_context) == sizeof(container_context_t), "container context");

static __always_inline int sarnel_cgroup_watched(struct cgroup *cgrp)
{
    return BPF_CORE_READ(cgrp, root, hierarchy_id) == (int)g_cgroup_version.hid;
}

/* Where a container id may start in name: after the last dash of the
 * prefix, or at 0. */
static __always_inline __u32 sarnel_container_id_start(const char *name)
{
    __u32 start = 0;
    for (int i = 0; i < SARNEL_CGROUP_PREFIX_MAX; i++) {
        char c = name[i];
        if (c == 0)
            break;
        if (c == '-')
            start = i + 1;
    }
    return start;
}

/* Whether id holds 64 hex digits followed by the end or a '.' (at id[64]),
 * which it then replaces by the NUL. The copy is checked at fixed offsets,
 * so the verifier does not follow each possible start through the check. */
static __always_inline int sarnel_container_id_valid(char *id)
{
    for (int i = 0; i < SARNEL_CONTAINER_ID_HEX; i++) {
        if (!sarnel_is_hex(id[i]))
            return 0;
    }
    char end = id[SARNEL_CONTAINER_ID_HEX];
    id[SARNEL_CONTAINER_ID_HEX] = 0;
    return end == 0 || end == '.';
}

/* A TLV of len bytes from kernel memory at off in the slab; the new end. */
static __always_inline __u32 sarnel_cgroup_tlv(struct alloc_slab *slab, __u32 off, __u16 type, const void *value,
                                               __u32 len)
{
    __u64 at = off;
    __u64 size = len;
    barrier_var(at);
    barrier_var(size);
    if (at > SARNEL_CONTAINER_AREA - 4 - SARNEL_PATH_MAX || size == 0 || size > SARNEL_PATH_MAX)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)size;
    bpf_probe_read_kernel(&slab->buf[at + 4], size, value);
    return off + 4 + (__u32)size;
}

static __always_inline int sarnel_container_cgroup(struct bpf_raw_tracepoint_args *ctx, __u8 type)
{
    if (!g_features.container_support_enabled)
        return 0;
    struct cgroup *cgrp = (struct cgroup *)ctx->args[0];
    const char *path = (const char *)ctx->args[1];
    if (!sarnel_cgroup_watched(cgrp))
        return 0;
    char name[SARNEL_CGROUP_NAME_MAX] = {};
    sarnel_cgroup_name(cgrp, name);
    struct sarnel_container_context context = {};
    __u32 start = sarnel_container_id_start(name);
    bpf_probe_read_kernel(context.id, SARNEL_CONTAINER_ID_HEX + 1, &name[start & (SARNEL_CGROUP_NAME_MAX / 2 - 1)]);
    if (!sarnel_container_id_valid(context.id))
        return 0;
    __u64 cgroup_id = BPF_CORE_READ(cgrp, kn, id);
    if (type == CGROUP_CREATED) {
        if (bpf_map_update_elem(&container_ids_map, &cgroup_id, &context, BPF_ANY) != 0)
            SARNEL_ERROR(BPF_ERR_CONTAINER_MAP_UPDATE, cgroup_id, 0, 0);
    } else {
        bpf_map_delete_elem(&container_ids_map, &cgroup_id);
        bpf_map_delete_elem(&container_inited_map, &cgroup_id);
    }

    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_CGROUP_NOMEM, cgroup_id, type, 0);
        sarnel_count_dropped(SARNEL_MSG_CONTAINER_CGROUP);
        return 0;
    }
    sarnel_msg_container_cgroup_t *msg = (sarnel_msg_container_cgroup_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_CONTAINER_CGROUP;
    msg->upid = entry->upid;
    msg->timestamp = sarnel_real_now_ns();
    msg->type = type;
    __u32 off = sizeof(*msg);
    /* The path TLV: read in place, then its header. */
    long path_len = bpf_probe_read_kernel_str(&slab->buf[off + 4], SARNEL_PATH_MAX, path);
    if (path_len > 0) {
        tlv_t *tlv = (tlv_t *)&slab->buf[off];
        tlv->type = TLV_CONTAINER_CGROUP_PATH;
        tlv->length = (__u16)path_len;
        off += 4 + (__u32)path_len;
    }
    off = sarnel_cgroup_tlv(slab, off, TLV_CONTAINER_ID, context.id, SARNEL_CONTAINER_ID_HEX + 1);
    /* The pod's cgroup holds the container's. */
    if (g_features.k8s_visibility_enabled) {
        pod_context_t *pod = sarnel_pod_of_cgroup(BPF_CORE_READ(cgrp, self.parent, cgroup));
        if (pod)
            off = sarnel_cgroup_tlv(slab, off, TLV_POD_ID, pod->pod_id, SARNEL_POD_ID_LEN);
    }
    msg->tlv_size = off - sizeof(*msg);
    int sent = sarnel_msg_send(entry->upid, &entry->info, slab->buf, off, SARNEL_NO_SEQNO_OFFSET);
    if (sent != SARNEL_SEND_OK && type == CGROUP_REMOVED) {
        /* A stop user space recovers once it has read up to where this
         * record would have been. The entry is built in the slab. */
        struct dropped_container_stop_entry *dropped = (struct dropped_container_stop_entry *)slab->buf;
        __builtin_memset(dropped, 0, offsetof(struct dropped_container_stop_entry, cgroup_path));
        dropped->upid = entry->upid;
        dropped->info = sarnel_rb_next_info(entry->info);
        dropped->stop_time_real_ns = sarnel_real_now_ns();
        __builtin_memcpy(dropped->container_id, context.id, SARNEL_CONTAINER_ID_LEN);
        if (bpf_probe_read_kernel_str(dropped->cgroup_path, SARNEL_CGROUP_PATH_LEN, path) < 0)
            dropped->cgroup_path[0] = 0;
        if (bpf_map_update_elem(&dropped_container_stop_entries, &cgroup_id, dropped, BPF_ANY) != 0)
            SARNEL_ERROR(BPF_ERR_HANDLE_DROPPED_CONTAINER_STOP_FAILED, cgroup_id, 0, 0);
    }
    sarnel_slab_free(slab);
    return 0;
}

static __always_inline int sarnel_pod_cgroup(struct bpf_raw_tracepoint_args *ctx, __u8 type)
{
    if (!g_features.k8s_visibility_enabled)
        return 0;
    struct cgroup *cgrp = (struct cgroup *)ctx->args[0];
    if (!sarnel_cgroup_watched(cgrp))
        return 0;
    char name[SARNEL_CGROUP_NAME_MAX] = {};
    sarnel_cgroup_name(cgrp, name);
    sarnel_msg_pod_t msg = {};
    msg.header.kind = SARNEL_MSG_POD;
    msg.type = type;
    if (!sarnel_pod_id_of_name(name, msg.pod_id))
        return 0;
    struct upid_entry *entry = sarnel_upid_get_or_create((struct task_struct *)bpf_get_current_task());
    msg.upid = entry ? entry->upid : 0;
    /* The pod by its cgroup, for the records of the processes below it. */
    __u64 cgroup_id = BPF_CORE_READ(cgrp, kn, id);
    if (type == POD_CREATED) {
        pod_context_t pod = {};
        __builtin_memcpy(pod.pod_id, msg.pod_id, SARNEL_POD_ID_LEN);
        pod.rb_index = entry ? sarnel_rb_info_index(entry->info) : 0;
        if (bpf_map_update_elem(&pod_ids_map, &cgroup_id, &pod, BPF_ANY) != 0)
            SARNEL_ERROR(BPF_ERR_POD_ID_MAP_UPDATE, cgroup_id, 0, 0);
    } else {
        /* A pod the rundown entered is reported by the pod id scanner once
         * the rundown is complete: its removal waits for that report. */
        pod_context_t *known = bpf_map_lookup_elem(&pod_ids_map, &cgroup_id);
        if (known && known->is_rundown && *(volatile __u32 *)&g_rundown_active) {
            known->rmdir_deferred = 1;
            /* The mark, then the flag again, ordered by a compare-and-swap
             * that writes nothing (the count and the flag share the 64-bit
             * word; the back end has no 32-bit fetching atomics): user
             * space clears the flag before it sweeps the marked entries,
             * so either the sweep sees the mark or this sees the flag
             * cleared. Then whoever deletes the entry reports it. */
            __u64 word = __sync_val_compare_and_swap((__u64 *)&g_rundown_count, 0, 0);
            if ((__u32)(word >> 32) != 0)
                return 0;
            if (bpf_map_delete_elem(&pod_ids_map, &cgroup_id) != 0)
                return 0;
        } else {
            bpf_map_delete_elem(&pod_ids_map, &cgroup_id);
        }
    }
    sarnel_msg_send(msg.upid, entry ? &entry->info : 0, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
    return 0;
}

SARNEL_PROGRAM(container_support_cgroup_mkdir_raw_tp_111, struct bpf_raw_tracepoint_args *ctx)
{
    return sarnel_container_cgroup(ctx, CGROUP_CREATED);
}

SARNEL_PROGRAM(container_support_cgroup_rmdir_raw_tp_112, struct bpf_raw_tracepoint_args *ctx)
{
    return sarnel_container_cgroup(ctx, CGROUP_REMOVED);
}

SARNEL_PROGRAM(k8s_visibility_cgroup_mkdir_raw_tp_113, struct bpf_raw_tracepoint_args *ctx)
{
    return sarnel_pod_cgroup(ctx, POD_CREATED);
}

SARNEL_PROGRAM(k8s_visibility_cgroup_rmdir_raw_tp_114, struct bpf_raw_tracepoint_args *ctx)
{
    return sarnel_pod_cgroup(ctx, POD_REMOVED);
}
