// SPDX-License-Identifier: GPL-2.0
/* Process life cycle: exec, fork and exit tracepoints, the syscall
 * dispatchers of the tracepoint fallback, and the process iterators. */

/* This unit reads kernel fields through read-only views (common/process.h). */
#define SARNEL_BPF_VIEWS 1
#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"
#include "common/syscalls.h"
#include "common/flow.h"

/* The task iterator visits every thread; a thread group is counted once,
 * at its leader. */
static __always_inline int sarnel_is_group_leader(const struct task_struct *task)
{
    return task->pid == task->tgid;
}

/* ---------------------------------------------------------------------- */
/* EXEC records                                                             */
/* ---------------------------------------------------------------------- */

/* The message takes the front of a slab, the path scratch its end. */
#define SARNEL_EXEC_AREA 28160
#define SARNEL_EXEC_ARGS_MAX 8192
#define SARNEL_TLV_HEADER 4
_Static_assert(SARNEL_EXEC_AREA + sizeof(struct sarnel_path_scratch) <= SARNEL_ALLOC_SLAB_SIZE, "exec scratch");

static __always_inline struct sarnel_path_scratch *sarnel_exec_scratch(struct alloc_slab *slab)
{
    return (struct sarnel_path_scratch *)&slab->buf[SARNEL_EXEC_AREA];
}

/* Appends the built path as a TLV at off; returns the new end (off when the
 * path does not fit). */
static __always_inline __u32 sarnel_tlv_put_path(struct alloc_slab *slab, __u32 off, __u16 type,
                                                 const struct sarnel_path_result *path)
{
    /* 64-bit copies bounded where they are used: a bound checked on one
     * register copy does not reach another. */
    __u64 len = path->len;
    __u64 start = path->start;
    __u64 at = off;
    barrier_var(len);
    barrier_var(start);
    barrier_var(at);
    if (at > SARNEL_EXEC_AREA - SARNEL_TLV_HEADER - (SARNEL_PATH_MAX + 1) || len == 0 || len > SARNEL_PATH_MAX + 1 ||
        start > SARNEL_PATH_MAX)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)len;
    bpf_probe_read_kernel(&slab->buf[at + SARNEL_TLV_HEADER], len, &sarnel_exec_scratch(slab)->buf[start]);
    return off + SARNEL_TLV_HEADER + (__u32)len;
}

/* Path TLV of a struct path; its DELETED and TRUNCATED flags are returned
 * through *dpath. */
static __always_inline __u32 sarnel_exec_put_path(struct alloc_slab *slab, __u32 off, __u16 type,
                                                  struct dentry *dentry, struct vfsmount *mnt, __u16 *dpath)
{
    struct sarnel_path_result result = {};
    if (!dentry || sarnel_path_build(dentry, mnt, 0, 0, sarnel_exec_scratch(slab), &result) != 0) {
        *dpath = 0;
        return off;
    }
    *dpath = result.flags;
    return sarnel_tlv_put_path(slab, off, type, &result);
}

/* Appends a kernel string (NUL included) as a TLV of at most max bytes. */
static __always_inline __u32 sarnel_tlv_put_kstr(struct alloc_slab *slab, __u32 off, __u16 type, const char *text)
{
    __u64 at = off;
    barrier_var(at);
    if (at > SARNEL_EXEC_AREA - SARNEL_TLV_HEADER - SARNEL_PATH_MAX)
        return off;
    long len = bpf_probe_read_kernel_str(&slab->buf[at + SARNEL_TLV_HEADER], SARNEL_PATH_MAX, text);
    if (len <= 0)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)len;
    return off + SARNEL_TLV_HEADER + (__u32)len;
}

/* The argument block of the current image. A block cut at the bound keeps a
 * NUL as its last byte; args_orig_size tells the full length. */
static __always_inline __u32 sarnel_tlv_put_args(struct alloc_slab *slab, __u32 off, unsigned long start,
                                                 unsigned long end)
{
    __u64 at = off;
    barrier_var(at);
    if (end <= start || at > SARNEL_EXEC_AREA - SARNEL_TLV_HEADER - SARNEL_EXEC_ARGS_MAX)
        return off;
    __u64 len = end - start;
    if (len > SARNEL_EXEC_ARGS_MAX)
        len = SARNEL_EXEC_ARGS_MAX;
    barrier_var(len);
    if (len == 0 || len > SARNEL_EXEC_ARGS_MAX)
        return off;
    if (bpf_probe_read_user(&slab->buf[at + SARNEL_TLV_HEADER], len, (const void *)start) != 0) {
        sarnel_count_stat(BPF_STATS_EXEC_ARGS_COPY_FROM_USER_FAILED);
        SARNEL_ERROR(BPF_ERR_CANT_READ_ARGS, start, len, 0);
        return off;
    }
    __u64 last = at + SARNEL_TLV_HEADER + len - 1;
    barrier_var(last);
    if (last < SARNEL_EXEC_AREA)
        slab->buf[last] = 0;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = TLV_EXEC_ARGS;
    tlv->length = (__u16)len;
    return off + SARNEL_TLV_HEADER + (__u32)len;
}

/* A TLV of len bytes (at most 64) copied from map or kernel memory; the new
 * end (off when it does not fit). */
static __always_inline __u32 sarnel_tlv_put_id(struct alloc_slab *slab, __u32 off, __u16 type, const char *id,
                                               __u32 len)
{
    __u64 at = off;
    __u64 size = len;
    barrier_var(at);
    barrier_var(size);
    if (at > SARNEL_EXEC_AREA || size == 0 || size > SARNEL_CONTAINER_ID_LEN ||
        at + SARNEL_TLV_HEADER + size > SARNEL_EXEC_AREA)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)size;
    bpf_probe_read_kernel(&slab->buf[at + SARNEL_TLV_HEADER], size, id);
    slab->buf[at + SARNEL_TLV_HEADER + size - 1] = 0;
    return off + SARNEL_TLV_HEADER + (__u32)size;
}

/* The container id of cgrp as the cgroup program noted it when the
 * container's cgroup was made; *found tells whether there was one. */
static __always_inline __u32 sarnel_put_container_of(struct alloc_slab *slab, __u32 off, struct cgroup *cgrp,
                                                     __u64 *cgroup_id, int *found)
{
    *cgroup_id = SARNEL_LOAD(struct kernfs_node, SARNEL_LOAD(struct cgroup, cgrp, kn), id);
    const char *id = bpf_map_lookup_elem(&container_ids_map, cgroup_id);
    *found = id != 0;
    return id ? sarnel_tlv_put_id(slab, off, TLV_CONTAINER_ID, id, SARNEL_CONTAINER_ID_LEN) : off;
}

/* The CONTAINER_ID TLV of the task's container, for the records that name
 * the container of the acting process. */
static __always_inline __u32 sarnel_exec_put_container(struct alloc_slab *slab, __u32 off, struct task_struct *task)
{
    if (!g_features.container_support_enabled)
        return off;
    struct cgroup *cgrp = sarnel_task_watched_cgroup(task);
    __u64 cgroup_id = 0;
    int found = 0;
    return cgrp ? sarnel_put_container_of(slab, off, cgrp, &cgroup_id, &found) : off;
}

/* The EXEC record's container and pod ids. A real exec also learns whether
 * it is the container's init: the first process that executes in the
 * container's cgroup (BPF_CONTAINER_INIT), whose later executions carry
 * BPF_CONTAINER_INIT_EXEC. */
static __always_inline __u32 sarnel_exec_put_ids(struct alloc_slab *slab, __u32 off, struct task_struct *task,
                                                 __u64 upid, int real, __u32 *flags)
{
    int containers = g_features.container_support_enabled;
    int pods = g_features.k8s_visibility_enabled;
    if (!containers && !pods)
        return off;
    struct cgroup *cgrp = sarnel_task_watched_cgroup(task);
    if (!cgrp)
        return off;
    if (containers) {
        __u64 cgroup_id = 0;
        int found = 0;
        off = sarnel_put_container_of(slab, off, cgrp, &cgroup_id, &found);
        __u64 *init = found && real ? bpf_map_lookup_elem(&container_inited_map, &cgroup_id) : 0;
        if (found && real && !init) {
            if (bpf_map_update_elem(&container_inited_map, &cgroup_id, &upid, BPF_NOEXIST) == 0)
                *flags |= BPF_CONTAINER_INIT;
        } else if (init && *init == upid) {
            *flags |= BPF_CONTAINER_INIT_EXEC;
        }
    }
    if (pods) {
        pod_context_t *pod = sarnel_pod_of_cgroup(cgrp);
        if (pod) {
            __u32 before = off;
            off = sarnel_tlv_put_id(slab, off, TLV_POD_ID, pod->pod_id, SARNEL_POD_ID_LEN);
            if (off != before)
                *flags |= BPF_EXEC_POD_ID;
        }
    }
    return off;
}

/* A thread group that has died and waits to be reaped: its exit has run,
 * so it is not reported as running, and gets no entry that nothing would
 * take away again. */
static __always_inline int sarnel_group_dead(struct task_struct *task)
{
    return BPF_CORE_READ(task, signal, live.counter) == 0;
}

/* The UPID of a session or group leader (type PIDTYPE_SID or PIDTYPE_PGID),
 * given one now when the leader has no entry yet (it predates the load and
 * the rundown has not reached it), so the record names its leader instead
 * of 0. The leader is the task whose own pid is that number. A leader whose
 * group has died (exited, not yet reaped) is named by the same UPID but gets
 * no entry: its exit has run, so nothing would take one away again. */
static __always_inline __u64 sarnel_leader_upid_of(const struct pid *view, __s32 nr, __u64 upid)
{
    struct pid *pid = (struct pid *)view;
    if (upid || nr <= 0 || !pid)
        return upid;
    struct hlist_node *first = BPF_CORE_READ(pid, tasks[PIDTYPE_PID].first);
    if (!first)
        return 0;
    struct task_struct *leader =
        (struct task_struct *)((char *)first - bpf_core_field_offset(struct task_struct, pid_links[PIDTYPE_PID]));
    if (BPF_CORE_READ(leader, pid) != nr)
        return 0;
    if (sarnel_group_dead(leader))
        return sarnel_upid_make(BPF_CORE_READ(leader, group_leader, start_time), (__u32)nr);
    struct upid_entry *entry = sarnel_upid_get_or_create(leader);
    return entry ? entry->upid : 0;
}

/* Whether the process may have an ssh_subprocs_map entry: one seen at its
 * fork has one only when its parent had (UPID_INFO_HAS_SSH_SESSION); of any
 * other the map is asked. */
static __always_inline int sarnel_ssh_may_have(__u64 info)
{
    return !(info & UPID_INFO_IS_FORK) || (info & UPID_INFO_HAS_SSH_SESSION);
}

static __always_inline void sarnel_exec_task_fields(sarnel_msg_exec_t *msg, struct task_struct *task,
                                                    struct upid_entry *entry)
{
    /* Plain loads through a view of the task: some twenty fields, each of
     * which would otherwise be a probe-read helper call. */
    const struct task_struct *view = SARNEL_VIEW(struct task_struct, task);
    __s32 tgid = view->tgid;
    msg->pid = tgid;
    msg->upids.task = entry->upid;
    /* The parent often leads the group, and the group's leader the
     * session; a process that leads its own group or session (a job of a
     * shell, a daemon) is its own entry: a number already looked up is not
     * looked up again. */
    __s32 parent = view->real_parent->tgid;
    __u64 parent_upid = sarnel_upid_of_cached(parent);
    msg->upids.parent = parent_upid;
    const struct pid *pgrp = view->signal->pids[PIDTYPE_PGID];
    __s32 pgid = pgrp->numbers[0].nr;
    __u64 group = pgid == tgid ? entry->upid : pgid == parent ? parent_upid : sarnel_upid_of_cached(pgid);
    group = sarnel_leader_upid_of(pgrp, pgid, group);
    msg->upids.group_leader = group;
    const struct pid *session = view->signal->pids[PIDTYPE_SID];
    __s32 sid = session->numbers[0].nr;
    __u64 leader = sid == pgid     ? group
                   : sid == tgid   ? entry->upid
                   : sid == parent ? parent_upid
                                   : sarnel_upid_of_cached(sid);
    msg->upids.session_leader = sarnel_leader_upid_of(session, sid, leader);
    const struct cred *cred = view->cred;
    msg->creds_real.uid = cred->uid.val;
    msg->creds_real.gid = cred->gid.val;
    msg->creds_eff.uid = cred->euid.val;
    msg->creds_eff.gid = cred->egid.val;
    msg->creds_saved.uid = cred->suid.val;
    msg->creds_saved.gid = cred->sgid.val;
    msg->creds_cap_permitted = cred->cap_permitted.val;
    ssh_subproc_ctx_t *ssh = sarnel_ssh_may_have(entry->info) ? bpf_map_lookup_elem(&ssh_subprocs_map, &tgid) : 0;
    msg->ssh_session_id = ssh ? ssh->ssh_session_id : 0;
    msg->start_time_real_ns = sarnel_boot_to_real_ns(view->group_leader->start_boottime);
    msg->pid_ns = sarnel_task_pid_ns(task);
    const struct tty_struct *tty = view->signal->tty;
    if (tty) {
        bpf_probe_read_kernel(msg->tty_name, sizeof(msg->tty_name), &tty->name);
        msg->tty_index = tty->index;
    }
}

/* ---------------------------------------------------------------------- */
/* The new image's environment                                              */
/* ---------------------------------------------------------------------- */

/* Variables looked at per exec; a longer environment is cut there. */
#define SARNEL_ENV_VARS_MAX 128
#define SARNEL_ENV_VAR_MAX 4096
#define SARNEL_ENV_KEY_LEN 64
/* The kept variables, in the EXEC record's ENV TLV. */
#define SARNEL_EXEC_ENV_MAX 4096
#define SARNEL_EXEC_ENV_KEPT_MAX 16
/* Room kept behind the environment for the container and pod ids. */
#define SARNEL_EXEC_ID_ROOM (2 * SARNEL_TLV_HEADER + SARNEL_CONTAINER_ID_LEN + SARNEL_POD_ID_LEN)

/* One walk over the environment: each variable is read into the path
 * scratch (free once the paths are built), and the ones env_vars_critical
 * names are appended to the block at slab->buf[at], each cut to the length
 * its entry allows. The block is what the EXEC record carries and what the
 * ENV_CRITICAL records are made from after it. Like the path walk, the
 * walk's state lives in the slab behind the scratch, not on the stack: the
 * verifier then checks one step instead of following the counts through
 * every iteration. */
struct sarnel_env_state {
    __u64 pos;
    __u64 end;
    __u32 at;
    __u32 len;
    __u32 room;
    __u32 flags;
    __u32 kept;
    __u32 failed;
    __u16 lens[SARNEL_EXEC_ENV_KEPT_MAX];
    /* The report's place in the block. */
    __u32 reported;
    __u32 pad0;
};
#define SARNEL_EXEC_ENV_STATE_AT (SARNEL_EXEC_AREA + sizeof(struct sarnel_path_scratch))
_Static_assert(SARNEL_EXEC_ENV_STATE_AT + sizeof(struct sarnel_env_state) <= SARNEL_ALLOC_SLAB_SIZE, "env state");

static __always_inline struct sarnel_env_state *sarnel_env_state_of(struct alloc_slab *slab)
{
    return (struct sarnel_env_state *)&slab->buf[SARNEL_EXEC_ENV_STATE_AT];
}

struct sarnel_env_loop {
    struct alloc_slab *slab;
};

static long sarnel_env_step(__u64 index, void *data)
{
    struct sarnel_env_loop *loop = data;
    struct alloc_slab *slab = loop->slab;
    if (!slab)
        return 1;
    struct sarnel_env_state *st = sarnel_env_state_of(slab);
    if (st->pos >= st->end)
        return 1;
    char *text = sarnel_exec_scratch(slab)->buf;
    long len = bpf_probe_read_user_str(text, SARNEL_ENV_VAR_MAX, (const void *)st->pos);
    if (len <= 0) {
        sarnel_count_stat(BPF_STATS_EXEC_ENV_COPY_FROM_USER_FAILED);
        st->failed = 1;
        return 1;
    }
    st->pos += (unsigned long)len;
    if (len == 1)
        return 0;
    env_var_lpm_key_t key = {};
    key.prefix_len_bits = SARNEL_ENV_KEY_LEN * 8;
    bpf_probe_read_kernel(key.data, sizeof(key.data), text);
    const __u64 *keep = bpf_map_lookup_elem(&env_vars_critical, &key);
    if (!keep)
        return 0;
    /* The entry's value is the most bytes the variable may take, NUL
     * included. */
    __u64 value = (__u64)len;
    if (value > *keep) {
        value = *keep;
        st->flags |= BPF_ENV_TRUNCATED;
    }
    barrier_var(value);
    __u64 dst = (__u64)st->at + st->len;
    barrier_var(dst);
    __u32 kept = st->kept;
    if (value == 0 || value > SARNEL_ENV_VAR_MAX || dst > SARNEL_EXEC_AREA || kept >= SARNEL_EXEC_ENV_KEPT_MAX ||
        st->len + value > st->room) {
        st->flags |= BPF_ENV_TRUNCATED;
        return 0;
    }
    bpf_probe_read_kernel(&slab->buf[dst], value, text);
    __u64 last = dst + value - 1;
    barrier_var(last);
    if (last < SARNEL_EXEC_AREA)
        slab->buf[last] = 0;
    st->lens[kept & (SARNEL_EXEC_ENV_KEPT_MAX - 1)] = (__u16)value;
    st->kept = kept + 1;
    st->len += (__u32)value;
    return 0;
}

/* The ENV TLV at off; returns the new end. The walk's results stay in the
 * state for the ENV_CRITICAL records. */
static __always_inline __u32 sarnel_tlv_put_env(struct alloc_slab *slab, __u32 off, unsigned long start,
                                                unsigned long end)
{
    struct sarnel_env_state *st = sarnel_env_state_of(slab);
    __builtin_memset(st, 0, sizeof(*st));
    st->pos = start;
    st->end = end;
    __u32 at = off + SARNEL_TLV_HEADER;
    st->at = at;
    __u32 limit = SARNEL_EXEC_AREA - SARNEL_EXEC_ID_ROOM;
    if (end <= start || at >= limit)
        return off;
    st->room = limit - at < SARNEL_EXEC_ENV_MAX ? limit - at : SARNEL_EXEC_ENV_MAX;
    struct sarnel_env_loop loop = {.slab = slab};
    bpf_loop(SARNEL_ENV_VARS_MAX, sarnel_env_step, &loop, 0);
    if (!st->failed && st->pos < st->end)
        st->flags |= BPF_ENV_TRUNCATED;
    __u32 len = st->len;
    __u64 where = off;
    barrier_var(where);
    /* Read whole and nothing kept: an empty block all the same, or the
     * decoder reads the same environment again from procfs for nothing
     * (every exec on a host whose environments hold no watched variable). */
    if ((len == 0 && (st->failed || (st->flags & BPF_ENV_TRUNCATED))) || len > SARNEL_EXEC_ENV_MAX ||
        where > SARNEL_EXEC_AREA - SARNEL_TLV_HEADER)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[where];
    tlv->type = TLV_EXEC_ENV;
    tlv->length = (__u16)len;
    return off + SARNEL_TLV_HEADER + len;
}

/* One ENV_CRITICAL record per kept variable, built in the path scratch from
 * the block the EXEC record carried. */
struct sarnel_env_report {
    struct alloc_slab *slab;
    struct upid_entry *entry;
    __s32 tgid;
    __u32 first_exec; /* no EXEC of the process before this one */
    __u64 now;
};

static long sarnel_env_report_step(__u64 index, void *data)
{
    struct sarnel_env_report *report = data;
    struct alloc_slab *slab = report->slab;
    if (!slab || !report->entry)
        return 1;
    struct sarnel_env_state *st = sarnel_env_state_of(slab);
    if (index >= st->kept || index >= SARNEL_EXEC_ENV_KEPT_MAX)
        return 1;
    __u64 value = st->lens[index & (SARNEL_EXEC_ENV_KEPT_MAX - 1)];
    __u64 src = (__u64)st->at + st->reported;
    barrier_var(value);
    barrier_var(src);
    if (value == 0 || value > SARNEL_ENV_VAR_MAX || src > SARNEL_EXEC_AREA)
        return 1;
    st->reported += (__u32)value;
    char *buf = sarnel_exec_scratch(slab)->buf;
    sarnel_msg_env_critical_t *msg = (sarnel_msg_env_critical_t *)buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_ENV_CRITICAL;
    msg->timestamp = report->now;
    msg->pid = (__u32)report->tgid;
    msg->upid = report->entry->upid;
    msg->tlv_size = (__u32)value + SARNEL_TLV_HEADER;
    tlv_t *tlv = (tlv_t *)&buf[sizeof(*msg)];
    tlv->type = TLV_ENV_CRITICAL;
    tlv->length = (__u16)value;
    bpf_probe_read_kernel(&buf[sizeof(*msg) + SARNEL_TLV_HEADER], value, &slab->buf[src]);
    sarnel_msg_send_env(report->entry->upid, &report->entry->info, buf, sizeof(*msg) + SARNEL_TLV_HEADER + (__u32)value,
                        report->first_exec, index == 0);
    return 0;
}

/* After the EXEC record: ENV_EMPTY for an empty environment, else the
 * ENV_CRITICAL records of the kept variables. */
static __always_inline void sarnel_exec_env_report(struct alloc_slab *slab, struct upid_entry *entry, __s32 tgid,
                                                   unsigned long start, unsigned long end, int first_exec)
{
    if (end <= start) {
        /* Written in place: the bucket rule of sarnel_msg_send_env()'s
         * first record. */
        __u64 now = sarnel_real_now_ns();
        __u32 index = 0;
        __u64 seqno = 0;
        sarnel_msg_env_empty_t *msg = sarnel_msg_reserve_as(entry->upid, &entry->info, SARNEL_MSG_ENV_EMPTY,
                                                            sizeof(*msg), !first_exec, SARNEL_RL_NEW_ENTRY_TOKENS,
                                                            &index, &seqno);
        if (!msg)
            return;
        msg->header.kind = SARNEL_MSG_ENV_EMPTY;
        msg->header.reserved = 0;
        msg->time_ns = now;
        msg->upid = entry->upid;
        sarnel_msg_commit(msg, SARNEL_MSG_ENV_EMPTY, &entry->info, index, seqno);
        return;
    }
    if (sarnel_env_state_of(slab)->kept == 0)
        return;
    struct sarnel_env_report report = {
        .slab = slab, .entry = entry, .tgid = tgid, .first_exec = first_exec ? 1 : 0, .now = sarnel_real_now_ns()};
    bpf_loop(SARNEL_EXEC_ENV_KEPT_MAX, sarnel_env_report_step, &report, 0);
}

/* Leadership the process gained since its fork and not yet reported goes
 * on its exec as the session and group flags. */
static __always_inline __u32 sarnel_exec_leader_flags(__u64 info)
{
    __u32 flags = 0;
    if (info & UPID_INFO_WAS_LEADER_SENT)
        return 0;
    if (info & UPID_INFO_IS_SESSION_LEADER)
        flags |= BPF_NEW_SESSION;
    if (info & UPID_INFO_IS_GROUP_LEADER)
        flags |= BPF_NEW_PROCESS_GROUP;
    return flags;
}

/* 1 when the bits are set and cleared; 0 after a few lost races. */
static __always_inline int sarnel_info_try_set(__u64 *info, __u64 set, __u64 clear)
{
#pragma unroll
    for (int attempt = 0; attempt < 4; attempt++) {
        __u64 old = *info;
        if (__sync_val_compare_and_swap(info, old, (old & ~clear) | set) == old)
            return 1;
    }
    return 0;
}

static __always_inline void sarnel_info_set(__u64 *info, __u64 set, __u64 clear)
{
    sarnel_info_try_set(info, set, clear);
}

/* ---------------------------------------------------------------------- */
/* Shell pipelines and redirections                                         */
/* ---------------------------------------------------------------------- */

/* A program a shell started with a standard stream of its own (a pipe to
 * or from a sibling, or a file), told at its exec by comparing its first
 * three descriptors with the shell's. A pipeline is known by its process
 * group, so only a shell with job control, which gives each pipeline a
 * group of its own, is followed (a script's pipelines and command
 * substitutions share the shell's group and could not be told apart). A
 * command's place comes from the order in which the shell forked: the
 * shell forks the commands left to right, the first one leads the group,
 * and each fork of a shell is numbered when it happens, so the place is
 * the distance from the leader's number and does not depend on which
 * commands have started or ended by the time another one execs. The last
 * command (its output not a pipe of its own) also gives the count. A
 * member that runs no program (a built-in in a forked subshell) is not
 * told, and connections behind a stream are not named; nor is a command
 * that dash starts with vfork, as dash holds the command's redirected
 * streams itself until the command has started. */
#define SHELL_PIPELINE_MAX 10u
#define SHELL_S_IFMT 00170000
#define SHELL_S_IFIFO 0010000
#define SHELL_S_IFREG 0100000
#define SHELL_O_APPEND 02000

/* The names of the shells whose children are followed. */
static __always_inline int sarnel_is_shell(const char *comm)
{
    char c[8] = {};
    bpf_probe_read_kernel(c, sizeof(c), comm);
    if (c[0] == 's' && c[1] == 'h' && c[2] == 0)
        return 1;
    if (c[0] == 'b' && c[1] == 'a' && c[2] == 's' && c[3] == 'h' && c[4] == 0)
        return 1;
    if (c[0] == 'd' && c[1] == 'a' && c[2] == 's' && c[3] == 'h' && c[4] == 0)
        return 1;
    if (c[1] == 's' && c[2] == 'h' && c[3] == 0 && (c[0] == 'z' || c[0] == 'k'))
        return 1;
    return c[0] == 'a' && c[1] == 's' && c[2] == 'h' && c[3] == 0;
}

/* A shell's recent forks (cmdline_redirect_map, keyed by the shell's
 * UPID): the number of its forks so far, and the last ones' children with
 * their numbers. 36 cover a pipeline of ten even when the shell starts a
 * few dozen other children before the last member execs. Beside them the
 * last groups' leaders that executed, by pid and UPID: a member that joins
 * its group after the leader has exited and been reaped finds the leader
 * there, no longer in the process table. */
#define SHELL_FORKS_KEPT 36
#define SHELL_LEADERS_KEPT 4
struct sarnel_shell_fork {
    __s32 pid;
    __u32 number;
};
struct sarnel_shell_leader {
    __s32 pid;
    __u32 pad;
    __u64 upid;
};
struct sarnel_shell_forks {
    __u32 count;
    /* Leaders noted so far; the last SHELL_LEADERS_KEPT are kept. */
    __u32 leaders;
    struct sarnel_shell_fork kept[SHELL_FORKS_KEPT];
    struct sarnel_shell_leader leader[SHELL_LEADERS_KEPT];
};
_Static_assert(sizeof(struct sarnel_shell_forks) == sizeof(cmdline_redirect_info_t), "cmdline_redirect_map value");

/* A shell's first entry, all zero; a frame of its own keeps the zeroed
 * value off the fork program's stack. */
static __noinline int sarnel_shell_forks_create(__u64 shell_upid)
{
    struct sarnel_shell_forks none;
    __builtin_memset(&none, 0, sizeof(none));
    return (int)bpf_map_update_elem(&cmdline_redirect_map, &shell_upid, &none, BPF_NOEXIST);
}

/* Numbers a shell's fork of child, in the shell's context (the fork
 * tracepoint runs in the parent): a shell forks from one thread, so its
 * entry has one writer. */
static __always_inline void sarnel_shell_fork_note(struct task_struct *parent, __u64 shell_upid, __s32 child)
{
    if (!g_features.shell_cmdline_enabled || !sarnel_is_shell(SARNEL_VIEW(struct task_struct, parent)->comm))
        return;
    struct sarnel_shell_forks *forks = bpf_map_lookup_elem(&cmdline_redirect_map, &shell_upid);
    if (!forks) {
        if (sarnel_shell_forks_create(shell_upid) != 0) {
            SARNEL_ERROR(BPF_ERR_SHELL_REDIRECT_UPDATE, shell_upid, child, 0);
            return;
        }
        forks = bpf_map_lookup_elem(&cmdline_redirect_map, &shell_upid);
        if (!forks)
            return;
    }
    __u32 number = ++forks->count;
    __u32 slot = number % SHELL_FORKS_KEPT;
    if (slot < SHELL_FORKS_KEPT) {
        forks->kept[slot].pid = child;
        forks->kept[slot].number = number;
    }
}

/* The number of the shell's fork of pid; 0 when it is not kept. */
static __always_inline __u32 sarnel_shell_fork_number(const struct sarnel_shell_forks *forks, __s32 pid)
{
    __u32 found = 0;
    for (int i = 0; i < SHELL_FORKS_KEPT; i++) {
        if (forks->kept[i].pid == pid && forks->kept[i].number > found)
            found = forks->kept[i].number;
    }
    return found;
}

/* Notes a group's leader as it executes, in its own slot when the pid has
 * one (a pid used again), else in the oldest. Leaders of the shell's
 * groups exec on any CPU: two at once may take one slot, and the group that
 * loses it names no leader for a late member, as before. */
static __always_inline void sarnel_shell_leader_note(struct sarnel_shell_forks *forks, __s32 pid, __u64 upid)
{
    __u32 slot = forks->leaders % SHELL_LEADERS_KEPT;
    int found = 0;
    for (int i = 0; i < SHELL_LEADERS_KEPT; i++) {
        if (!found && forks->leader[i].pid == pid) {
            slot = i;
            found = 1;
        }
    }
    if (!found)
        forks->leaders++;
    if (slot < SHELL_LEADERS_KEPT) {
        forks->leader[slot].pid = pid;
        forks->leader[slot].upid = upid;
    }
}

/* The UPID of the noted leader of group pgid; 0 when none is kept. */
static __always_inline __u64 sarnel_shell_leader_upid(const struct sarnel_shell_forks *forks, __s32 pgid)
{
    for (int i = 0; i < SHELL_LEADERS_KEPT; i++) {
        if (forks->leader[i].pid == pgid)
            return forks->leader[i].upid;
    }
    return 0;
}

static __always_inline __u32 sarnel_file_mode(const struct file *file)
{
    return file ? SARNEL_LOAD(struct inode, SARNEL_LOAD(struct file, file, f_inode), i_mode) : 0;
}

/* A redirect path TLV: the truncated flag, then the file's path. */
static __always_inline __u32 sarnel_tlv_put_redirect(struct alloc_slab *slab, __u32 off, __u16 type, struct file *file)
{
    const struct file *view = SARNEL_VIEW(struct file, file);
    struct sarnel_path_result path = {};
    if (sarnel_path_build(view->f_path.dentry, view->f_path.mnt, 0, 0, sarnel_exec_scratch(slab), &path) != 0)
        return off;
    __u64 len = path.len;
    __u64 start = path.start;
    __u64 at = off;
    barrier_var(len);
    barrier_var(start);
    barrier_var(at);
    if (at > SARNEL_EXEC_AREA - SARNEL_TLV_HEADER - 1 - (SARNEL_PATH_MAX + 1) || len == 0 ||
        len > SARNEL_PATH_MAX + 1 || start > SARNEL_PATH_MAX)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = type;
    tlv->length = (__u16)len + 1;
    slab->buf[at + SARNEL_TLV_HEADER] = (path.flags & DPATH_TRUNCATED) != 0;
    bpf_probe_read_kernel(&slab->buf[at + SARNEL_TLV_HEADER + 1], len, &sarnel_exec_scratch(slab)->buf[start]);
    return off + SARNEL_TLV_HEADER + 1 + (__u32)len;
}

/* The pipeline TLVs of a program a shell started, with BPF_SHELL_REDIRECT
 * in msg's flags; off unchanged for any other. A member whose group leader
 * is gone from the process table gets the leader's UPID the shell's entry
 * kept. */
static __always_inline __u32 sarnel_tlv_put_shell(struct alloc_slab *slab, __u32 off, struct task_struct *task,
                                                  sarnel_msg_exec_t *msg)
{
    __u32 *flags = &msg->flags;
    if (!g_features.shell_cmdline_enabled)
        return off;
    const struct task_struct *view = SARNEL_VIEW(struct task_struct, task);
    struct task_struct *shell = view->real_parent;
    if (!shell || !sarnel_is_shell(SARNEL_VIEW(struct task_struct, shell)->comm))
        return off;
    __s32 pgid = sarnel_task_pgid(task);
    if (pgid == sarnel_task_pgid(shell))
        return off;
    struct file *own[3];
    __u32 mode[3];
    int moved[3];
    int any = 0;
    /* A stream the shell did not redirect has no mode: the command-line
     * rendering reads a pipe on standard error as "2>&1 |", which a shell
     * whose own standard error is a pipe never typed. */
    for (int fd = 0; fd < 3; fd++) {
        own[fd] = sarnel_fd_file(task, fd);
        moved[fd] = own[fd] && own[fd] != sarnel_fd_file(shell, fd);
        mode[fd] = moved[fd] ? sarnel_file_mode(own[fd]) : 0;
        any |= moved[fd];
    }
    if (!any)
        return off;
    int piped_out = moved[1] && (mode[1] & SHELL_S_IFMT) == SHELL_S_IFIFO;

    /* The place: how many forks after the group's leader the shell forked
     * this one. A member whose leader's fork is no longer kept is left out
     * rather than given a wrong place. */
    struct upid_entry *shell_entry = sarnel_upid_lookup(SARNEL_LOAD(struct task_struct, shell, tgid));
    if (!shell_entry)
        return off;
    __u64 shell_upid = shell_entry->upid;
    struct sarnel_shell_forks *forks = bpf_map_lookup_elem(&cmdline_redirect_map, &shell_upid);
    if (!forks)
        return off;
    if (pgid == view->tgid)
        sarnel_shell_leader_note(forks, pgid, msg->upids.task);
    else if (!msg->upids.group_leader)
        msg->upids.group_leader = sarnel_shell_leader_upid(forks, pgid);
    __u32 own_number = sarnel_shell_fork_number(forks, view->tgid);
    __u32 leader_number = pgid == view->tgid ? own_number : sarnel_shell_fork_number(forks, pgid);
    if (!own_number || !leader_number || own_number < leader_number)
        return off;
    __u32 index = own_number - leader_number;
    if (index >= SHELL_PIPELINE_MAX)
        return off;

    __u64 at = off;
    barrier_var(at);
    if (at > SARNEL_EXEC_AREA - SARNEL_TLV_HEADER - 20)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[at];
    tlv->type = TLV_EXEC_SHELL_REDIRECT_PID_INFO;
    tlv->length = 20;
    __u32 *member = (__u32 *)&slab->buf[at + SARNEL_TLV_HEADER];
    member[0] = index;
    __u32 member_flags = 0;
    if (moved[1] && (SARNEL_LOAD(struct file, own[1], f_flags) & SHELL_O_APPEND))
        member_flags |= STDOUT_APPEND;
    if (moved[2] && (SARNEL_LOAD(struct file, own[2], f_flags) & SHELL_O_APPEND))
        member_flags |= STDERR_APPEND;
    member[1] = member_flags;
    member[2] = mode[0];
    member[3] = mode[1];
    member[4] = mode[2];
    off += SARNEL_TLV_HEADER + 20;
    /* Files only: a pipe has no path to give. */
    if (moved[0] && (mode[0] & SHELL_S_IFMT) == SHELL_S_IFREG)
        off = sarnel_tlv_put_redirect(slab, off, TLV_SHELL_REDIRECT_STDIN_PATH, own[0]);
    if (moved[1] && (mode[1] & SHELL_S_IFMT) == SHELL_S_IFREG)
        off = sarnel_tlv_put_redirect(slab, off, TLV_SHELL_REDIRECT_STDOUT_PATH, own[1]);
    if (moved[2] && (mode[2] & SHELL_S_IFMT) == SHELL_S_IFREG)
        off = sarnel_tlv_put_redirect(slab, off, TLV_SHELL_REDIRECT_STDERR_PATH, own[2]);
    if (!piped_out) {
        at = off;
        barrier_var(at);
        if (at <= SARNEL_EXEC_AREA - SARNEL_TLV_HEADER - 12) {
            tlv = (tlv_t *)&slab->buf[at];
            tlv->type = TLV_EXEC_SHELL_REDIRECT_PGID_INFO;
            tlv->length = 12;
            __u32 *group = (__u32 *)&slab->buf[at + SARNEL_TLV_HEADER];
            group[0] = index + 1;
            group[1] = SHELL_PIPELINE_COMPLETED;
            group[2] = 0;
            off += SARNEL_TLV_HEADER + 12;
        }
    }
    *flags |= BPF_SHELL_REDIRECT;
    return off;
}

/* One EXEC for task: a real one from the exec tracepoint (bprm set), or a
 * synthetic one for a running process (bprm null, its mm's exe_file).
 * entry: the process's, when the caller has looked it up already (null: it
 * is looked up, or made). Returns the entry the record went out under. */
static __always_inline struct upid_entry *sarnel_exec_send(struct task_struct *task, struct upid_entry *entry,
                                                           struct linux_binprm *bprm, __u32 flags)
{
    if (!entry)
        entry = sarnel_upid_get_or_create(task);
    else if (sarnel_rb_info_index(entry->info) >= sarnel_ring_count())
        sarnel_rb_balance(&entry->info);
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_EXEC_NOMEM, BPF_CORE_READ(task, tgid), 0, 0);
        sarnel_count_dropped(SARNEL_MSG_EXEC);
        return entry;
    }
    sarnel_msg_exec_t *msg = (sarnel_msg_exec_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_EXEC;
    sarnel_exec_task_fields(msg, task, entry);
    __u64 info = entry->info;
    __u32 leader_flags = bprm ? sarnel_exec_leader_flags(info) : 0;
    /* The flags gather in the record (map memory), not in a register: the
     * verifier then does not follow each combination through what comes
     * after. */
    msg->flags = flags | leader_flags;

    const struct task_struct *view = SARNEL_VIEW(struct task_struct, task);
    const struct mm_struct *mm = view->mm;
    const struct file *file = bprm ? SARNEL_VIEW(struct linux_binprm, bprm)->file : mm->exe_file;
    __u64 mnt_ns = sarnel_task_mnt_ns(task);
    if (file)
        sarnel_file_metadata((struct file *)file, mnt_ns, &msg->exec_metadata);
    /* A view's load of a null pointer reads 0, as a probe read would. */
    unsigned long arg_start = mm->arg_start;
    unsigned long arg_end = mm->arg_end;
    unsigned long env_start = mm->env_start;
    unsigned long env_end = mm->env_end;
    msg->args_orig_size = arg_end > arg_start ? (__u32)(arg_end - arg_start) : 0;

    __u32 off = sizeof(sarnel_msg_exec_t);
    __u16 dpath = 0;
    if (file) {
        off = sarnel_exec_put_path(slab, off, TLV_EXEC_PATH, file->f_path.dentry, file->f_path.mnt, &dpath);
        if (dpath & DPATH_DELETED)
            msg->flags |= BPF_IFN_DELETED;
        if (dpath & DPATH_TRUNCATED)
            msg->flags |= BPF_IFN_TRUNCATED;
    }
    const struct fs_struct *fs = view->fs;
    if (fs) {
        off = sarnel_exec_put_path(slab, off, TLV_EXEC_CWD, fs->pwd.dentry, fs->pwd.mnt, &dpath);
        if (dpath & DPATH_DELETED)
            msg->flags |= BPF_CWD_DELETED;
        if (dpath & DPATH_TRUNCATED)
            msg->flags |= BPF_CWD_TRUNCATED;
        off = sarnel_exec_put_path(slab, off, TLV_EXEC_ROOT, fs->root.dentry, fs->root.mnt, &dpath);
        if (dpath & DPATH_DELETED)
            msg->flags |= BPF_ROOT_DELETED;
        if (dpath & DPATH_TRUNCATED)
            msg->flags |= BPF_ROOT_TRUNCATED;
    }
    if (bprm) {
        /* An interpreter started for a script: bprm's file is the
         * interpreter, its filename the script as execve was given it. */
        const char *filename = SARNEL_VIEW(struct linux_binprm, bprm)->filename;
        const char *interp = SARNEL_VIEW(struct linux_binprm, bprm)->interp;
        if (filename && interp && filename != interp) {
            __u32 script = off;
            off = sarnel_tlv_put_kstr(slab, off, TLV_EXEC_SCRIPT, filename);
            if (off == script)
                msg->flags |= BPF_SCRIPT_TRUNCATED;
            else if (script < SARNEL_EXEC_AREA - SARNEL_TLV_HEADER && slab->buf[script + SARNEL_TLV_HEADER] != '/')
                msg->flags |= BPF_SCRIPT_UNRESOLVED;
        }
        /* Only the new image's own memory can be read: the iterator runs in
         * another process, so a synthetic record leaves the arguments and
         * the environment to procfs. */
        off = sarnel_tlv_put_args(slab, off, arg_start, arg_end);
        off = sarnel_tlv_put_env(slab, off, env_start, env_end);
        msg->flags |= sarnel_env_state_of(slab)->flags;
        off = sarnel_tlv_put_shell(slab, off, task, msg);
    }
    off = sarnel_exec_put_ids(slab, off, task, entry->upid, bprm != 0, &msg->flags);
    if (off > SARNEL_EXEC_AREA)
        off = SARNEL_EXEC_AREA;
    msg->tlv_size = off - sizeof(sarnel_msg_exec_t);
    int sent =
        sarnel_msg_send_exec(entry->upid, &entry->info, slab->buf, off, offsetof(sarnel_msg_exec_t, ringbuf_seqno));
    if (sent == SARNEL_SEND_OK) {
        __u64 set = UPID_INFO_WAS_EXEC_SENT;
        if (leader_flags)
            set |= UPID_INFO_WAS_LEADER_SENT;
        sarnel_info_set(&entry->info, set, bprm ? UPID_INFO_IS_SYNTHETIC : 0);
    }
    /* Only the new image's own memory can be read: the iterator runs in
     * another process. */
    if (bprm)
        sarnel_exec_env_report(slab, entry, msg->pid, env_start, env_end, (info & UPID_INFO_WAS_EXEC_SENT) == 0);
    sarnel_slab_free(slab);
    return entry;
}

/* ---------------------------------------------------------------------- */
/* Recorded mappers of watched files (reserved map 72), for INODE_MUNMAP    */
/* ---------------------------------------------------------------------- */

/* *count + delta, giving the old value in *old; -1 after a few lost races
 * (the objects are built for BPF v1, which has no fetching add). */
static __always_inline int sarnel_mappers_add(__u64 *count, __s64 delta, __u64 *old)
{
    for (int i = 0; i < 8; i++) {
        __u64 seen = *(volatile __u64 *)count;
        if (__sync_val_compare_and_swap(count, seen, seen + (__u64)delta) == seen) {
            *old = seen;
            return 0;
        }
    }
    return -1;
}

/* The entry of key, made (zero) when missing; null when the map is full. */
static __always_inline struct tpfb_mmap_value *sarnel_mappers_entry(struct tpfb_mmap_inode *key)
{
    struct tpfb_mmap_value *value = bpf_map_lookup_elem(&tpfb_mmap_inodes, key);
    if (value)
        return value;
    struct tpfb_mmap_value zero = {};
    /* A racing maker's entry is as good as ours. */
    bpf_map_update_elem(&tpfb_mmap_inodes, key, &zero, BPF_NOEXIST);
    return bpf_map_lookup_elem(&tpfb_mmap_inodes, key);
}

/* The unmap of a file cannot be told any more (not recorded, or its report
 * lost): the file leaves uprobe_inode_mmaped, so the uprobe manager does not
 * attach to it, and the new time in dropped_inode_munmap makes it detach
 * whatever it attached there. */
static __always_inline void sarnel_mappers_lost(uprobe_inode_t *file)
{
    bpf_map_delete_elem(&uprobe_inode_mmaped, file);
    __u32 zero = 0;
    __u64 now = bpf_ktime_get_ns();
    if (bpf_map_update_elem(&dropped_inode_munmap, &zero, &now, BPF_ANY) != 0)
        SARNEL_ERROR(BPF_ERR_UPROBE_DROPPED_DETACH_FAILED, file->inode, file->real_dev_id, 0);
}

/* The entry of key for a process whose image just started (its slots were
 * given back): made without looking first. */
static __always_inline struct tpfb_mmap_value *sarnel_mappers_entry_new(struct tpfb_mmap_inode *key)
{
    struct tpfb_mmap_value zero = {};
    bpf_map_update_elem(&tpfb_mmap_inodes, key, &zero, BPF_NOEXIST);
    return bpf_map_lookup_elem(&tpfb_mmap_inodes, key);
}

/* tgid maps the file: one slot of its (at most TPFB_MMAP_SLOTS; a file
 * mapped twice takes two) and one more mapper for the file. head: the
 * process's entry; address: the kernel's inode, 0 when not at hand (a
 * fork's copy: the parent's mapping wrote it). 0 when it was recorded. */
static __always_inline int sarnel_mapper_record_at(struct tpfb_mmap_value *head, __u32 tgid, __u64 inode, __u32 dev,
                                                   __u64 address)
{
    if (!head)
        return -1;
    struct tpfb_mmap_inode key = {.tgid = tgid, .dev = TPFB_MMAP_LIST_DEV, .inode = TPFB_MMAP_HEAD};
    /* Threads of one process may map at once: each takes its own slot. */
    __u64 slot = 0;
    if (sarnel_mappers_add(&head->n, 1, &slot) != 0 || slot >= TPFB_MMAP_SLOTS)
        return -1;
    key.inode = slot;
    struct tpfb_mmap_value ref = {.inode = inode, .n = dev};
    if (bpf_map_update_elem(&tpfb_mmap_inodes, &key, &ref, BPF_ANY) != 0)
        return -1;
    struct tpfb_mmap_inode file_key = {.tgid = 0, .dev = dev, .inode = inode};
    struct tpfb_mmap_value *file = sarnel_mappers_entry(&file_key);
    if (!file) {
        bpf_map_delete_elem(&tpfb_mmap_inodes, &key);
        return -1;
    }
    if (address)
        file->inode = address;
    __sync_fetch_and_add(&file->n, 1);
    return 0;
}

/* Records tgid as a mapper of the file under its entry head; when it cannot
 * be, the file is given up (sarnel_mappers_lost). */
static __always_inline void sarnel_mapper_note_at(struct tpfb_mmap_value *head, __u32 tgid, uprobe_inode_t *file,
                                                  __u64 address)
{
    if (sarnel_mapper_record_at(head, tgid, file->inode, file->real_dev_id, address) == 0)
        return;
    sarnel_count_stat(BPF_STATS_UPROBE_DROPPED_INODE_MUMAP_FULL);
    sarnel_mappers_lost(file);
}

/* Records tgid as a mapper of the file. new_image: its slots were just
 * given back (an exec), so its entry is made without looking first. */
static __always_inline void sarnel_mapper_note(__u32 tgid, uprobe_inode_t *file, int new_image, __u64 address)
{
    struct tpfb_mmap_inode key = {.tgid = tgid, .dev = TPFB_MMAP_LIST_DEV, .inode = TPFB_MMAP_HEAD};
    struct tpfb_mmap_value *head = new_image ? sarnel_mappers_entry_new(&key) : sarnel_mappers_entry(&key);
    sarnel_mapper_note_at(head, tgid, file, address);
}

/* Whether a mapping of another memory than own_mm (the releasing
 * process's, still there at the exit tracepoint; 0 at an exec, where the
 * old image's is gone) is on the file at address (a struct inode):
 * processes that mapped it before the load were never recorded, so the
 * last recorded mapper going does not mean the last mapping went. Looks at
 * the top three levels of the file's mapping tree; a deeper tree counts as
 * mapped. An attached uprobe pins the inode; a file nothing is attached to
 * may be gone already, and the read then answers whatever the memory holds
 * (at worst an unmap not reported for a file the manager ignores). */
static __always_inline int sarnel_vma_node_foreign(const struct rb_node *node, __u64 own_mm)
{
    if (!node)
        return 0;
    const __u64 offset = bpf_core_field_offset(struct vm_area_struct, shared.rb);
    const struct vm_area_struct *vma = SARNEL_VIEW(struct vm_area_struct, (__u64)node - offset);
    return (__u64)vma->vm_mm != own_mm;
}

static __always_inline int sarnel_vma_node_deeper(const struct rb_node *node)
{
    if (!node)
        return 0;
    const struct rb_node *view = SARNEL_VIEW(struct rb_node, node);
    return view->rb_left != NULL || view->rb_right != NULL;
}

static __always_inline int sarnel_file_still_mapped(__u64 address, __u64 own_mm)
{
    if (!address)
        return 0;
    const struct inode *inode = SARNEL_VIEW(struct inode, address);
    const struct address_space *mapping = inode->i_mapping;
    if (!mapping)
        return 0;
    const struct rb_node *root = mapping->i_mmap.rb_root.rb_node;
    if (!root)
        return 0;
    const struct rb_node *top = SARNEL_VIEW(struct rb_node, root);
    const struct rb_node *left = top->rb_left;
    const struct rb_node *right = top->rb_right;
    const struct rb_node *below[4] = {};
    if (left) {
        below[0] = SARNEL_VIEW(struct rb_node, left)->rb_left;
        below[1] = SARNEL_VIEW(struct rb_node, left)->rb_right;
    }
    if (right) {
        below[2] = SARNEL_VIEW(struct rb_node, right)->rb_left;
        below[3] = SARNEL_VIEW(struct rb_node, right)->rb_right;
    }
    if (sarnel_vma_node_foreign(root, own_mm) || sarnel_vma_node_foreign(left, own_mm) ||
        sarnel_vma_node_foreign(right, own_mm))
        return 1;
    for (int i = 0; i < 4; i++) {
        if (sarnel_vma_node_foreign(below[i], own_mm) || sarnel_vma_node_deeper(below[i]))
            return 1;
    }
    return 0;
}

struct sarnel_mappers_loop {
    struct upid_entry *entry;     /* the releasing process, for the records */
    struct tpfb_mmap_value *head; /* copying: the child's entry */
    __u32 tgid;
    __u32 child; /* copying: the tgid that inherits the slots */
    __u64 own_mm; /* releasing at the exit: the process's memory, whose mappings go after it */
    __u8 send;   /* uprobe_core on: report the unmaps */
};

/* One slot of a process that exits or execs: the file loses a mapper; the
 * last one takes the file out of uprobe_inode_mmaped and reports its unmap. */
static long sarnel_mappers_release_step(__u64 index, void *data)
{
    struct sarnel_mappers_loop *loop = data;
    struct tpfb_mmap_inode key = {.tgid = loop->tgid, .dev = TPFB_MMAP_LIST_DEV, .inode = index};
    struct tpfb_mmap_value *slot = bpf_map_lookup_elem(&tpfb_mmap_inodes, &key);
    if (!slot)
        return 0;
    uprobe_inode_t file = {};
    file.inode = slot->inode;
    file.real_dev_id = (__u32)slot->n;
    bpf_map_delete_elem(&tpfb_mmap_inodes, &key);
    struct tpfb_mmap_inode file_key = {.tgid = 0, .dev = file.real_dev_id, .inode = file.inode};
    struct tpfb_mmap_value *mappers = bpf_map_lookup_elem(&tpfb_mmap_inodes, &file_key);
    /* Without its entry the file counts as unmapped: an early report, never
     * a missing one. */
    __u64 before = 0;
    const int counted = mappers && sarnel_mappers_add(&mappers->n, -1, &before) == 0;
    if (counted && before > 1)
        return 0;
    const __u64 address = mappers ? mappers->inode : 0;
    /* Still mapped by processes older than the load: the file stays
     * watched and its entry stays at zero with the inode. Deleted here, a
     * mapper that found the entry just before would count into the deleted
     * one, and its own exit would find none and report the file unmapped
     * (the C library, at every such race of a busy host). */
    if (sarnel_file_still_mapped(address, loop->own_mm)) {
        if (!counted)
            bpf_map_delete_elem(&tpfb_mmap_inodes, &file_key);
        return 0;
    }
    bpf_map_delete_elem(&tpfb_mmap_inodes, &file_key);
    bpf_map_delete_elem(&uprobe_inode_mmaped, &file);
    struct upid_entry *entry = loop->entry;
    if (!loop->send || !entry)
        return 0;
    sarnel_msg_inode_munmap_t msg = {};
    msg.header.kind = SARNEL_MSG_INODE_MUNMAP;
    msg.upid = entry->upid;
    msg.time_mono_ns = bpf_ktime_get_ns();
    msg.inode = file.inode;
    msg.dev = file.real_dev_id;
    if (sarnel_msg_send(entry->upid, &entry->info, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET) != SARNEL_SEND_OK)
        sarnel_mappers_lost(&file);
    return 0;
}

/* A process's image goes (exit, exec): all its slots are given back. Costs
 * one lookup for a process that recorded nothing. own_mm: at the exit, the
 * process's memory, whose mappings are still there. */
static __always_inline void sarnel_mappers_release(__u32 tgid, struct upid_entry *entry, __u64 own_mm)
{
    struct tpfb_mmap_inode key = {.tgid = tgid, .dev = TPFB_MMAP_LIST_DEV, .inode = TPFB_MMAP_HEAD};
    struct tpfb_mmap_value *head = bpf_map_lookup_elem(&tpfb_mmap_inodes, &key);
    if (!head)
        return;
    __u64 count = head->n;
    if (count > TPFB_MMAP_SLOTS)
        count = TPFB_MMAP_SLOTS;
    struct sarnel_mappers_loop loop = {
        .entry = entry, .tgid = tgid, .own_mm = own_mm, .send = g_features.uprobe_core_enabled ? 1 : 0};
    bpf_loop(count, sarnel_mappers_release_step, &loop, 0);
    bpf_map_delete_elem(&tpfb_mmap_inodes, &key);
}

/* A forked child maps what its parent maps: it becomes a mapper of each
 * file of the parent's slots too, so the parent's exit leaves them mapped. */
static long sarnel_mappers_copy_step(__u64 index, void *data)
{
    struct sarnel_mappers_loop *loop = data;
    struct tpfb_mmap_inode key = {.tgid = loop->tgid, .dev = TPFB_MMAP_LIST_DEV, .inode = index};
    struct tpfb_mmap_value *slot = bpf_map_lookup_elem(&tpfb_mmap_inodes, &key);
    if (!slot)
        return 0;
    uprobe_inode_t file = {};
    file.inode = slot->inode;
    file.real_dev_id = (__u32)slot->n;
    sarnel_mapper_note_at(loop->head, loop->child, &file, 0);
    return 0;
}

/* 1 when the parent had slots to copy. */
static __always_inline int sarnel_mappers_copy(__u32 parent, __u32 child)
{
    struct tpfb_mmap_inode key = {.tgid = parent, .dev = TPFB_MMAP_LIST_DEV, .inode = TPFB_MMAP_HEAD};
    struct tpfb_mmap_value *head = bpf_map_lookup_elem(&tpfb_mmap_inodes, &key);
    if (!head)
        return 0;
    __u64 count = head->n;
    if (count == 0)
        return 0;
    if (count > TPFB_MMAP_SLOTS)
        count = TPFB_MMAP_SLOTS;
    /* The child's entry is looked up once for all its slots. */
    key.tgid = child;
    struct sarnel_mappers_loop loop = {.head = sarnel_mappers_entry(&key), .tgid = parent, .child = child};
    bpf_loop(count, sarnel_mappers_copy_step, &loop, 0);
    return 1;
}

/* Whether the process's slot list must be looked at: always without an
 * entry (the features may have been off when it was made), else when the
 * entry says it may hold slots. */
static __always_inline int sarnel_mappers_held(const struct upid_entry *entry)
{
    return !entry || (entry->info & UPID_INFO_HAS_MAPPERS);
}

/* INODE_MMAP: a file mapped executable (the main binary at exec, else a
 * shared library), entered into uprobe_inode_mmaped for the uprobe manager
 * unless excluded, the process recorded as one of its mappers, and reported
 * at most once a second per file. The unmap is reported when the last
 * recorded mapper exits or execs; a dlclose goes unseen. */
#define SARNEL_INODE_MMAP_INTERVAL_NS 1000000000ull
static __always_inline void sarnel_inode_mmap_note(struct task_struct *task, struct upid_entry *entry, __s32 tgid,
                                                   struct file *file, __u32 type)
{
    if (!g_features.uprobe_core_enabled || !file || !entry)
        return;
    const struct inode *inode = SARNEL_VIEW(struct file, file)->f_inode;
    uprobe_inode_t key = {};
    key.inode = inode->i_ino;
    __u32 dev = inode->i_sb->s_dev;
    key.real_dev_id = sarnel_dev_encode(dev);
    if (bpf_map_lookup_elem(&uprobe_inode_excluded, &key))
        return;
    __u64 ctime_sec = inode->i_ctime_sec;
    __u32 ctime_nsec = inode->i_ctime_nsec & 0x7fffffff;
    __u64 ctime = ctime_sec * 1000000000ull + ctime_nsec;
    /* Most maps are of files already entered (the same binary, libc): an
     * update would replace the entry with a new one all the same. */
    __u64 *entered = bpf_map_lookup_elem(&uprobe_inode_mmaped, &key);
    if ((!entered || *entered != ctime) && bpf_map_update_elem(&uprobe_inode_mmaped, &key, &ctime, BPF_ANY) != 0)
        sarnel_count_stat(BPF_STATS_UPROBE_INODE_MMAPED_FULL);
    /* After the entry: a file given up loses it again. The main binary
     * (type 0) is noted right after the old image's slots went. The flag
     * goes first, so no slot is taken that the exec and exit would skip:
     * when it cannot be set the file is given up instead. */
    if (!(entry->info & UPID_INFO_HAS_MAPPERS) && !sarnel_info_try_set(&entry->info, UPID_INFO_HAS_MAPPERS, 0)) {
        sarnel_count_stat(BPF_STATS_UPROBE_DROPPED_INODE_MUMAP_FULL);
        sarnel_mappers_lost(&key);
    } else {
        sarnel_mapper_note((__u32)tgid, &key, type == 0, (__u64)inode);
    }
    __u64 now = bpf_ktime_get_ns();
    __u64 *last = bpf_map_lookup_elem(&uprobe_inode_ratelimit, &key);
    if (last && now - *last < SARNEL_INODE_MMAP_INTERVAL_NS)
        return;
    bpf_map_update_elem(&uprobe_inode_ratelimit, &key, &now, BPF_ANY);
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_UPROBE_NOMEM, tgid, key.inode, 0);
        sarnel_count_dropped(SARNEL_MSG_INODE_MMAP);
        return;
    }
    sarnel_msg_inode_mmap_t *msg = (sarnel_msg_inode_mmap_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_INODE_MMAP;
    msg->upid = entry->upid;
    msg->mnt_ns_id = sarnel_task_mnt_ns(task);
    msg->time_mono_ns = now;
    msg->inode = key.inode;
    msg->dev = key.real_dev_id;
    msg->ctime_sec = ctime_sec;
    msg->ctime_nsec = ctime_nsec;
    mount_count_t *counter = bpf_map_lookup_elem(&dev_to_mnt_ctr, &dev);
    msg->dev_mnt_ctr = counter ? *counter : 0;
    msg->type = type;
    msg->pid = tgid;
    __u16 dpath = 0;
    const struct file *view = SARNEL_VIEW(struct file, file);
    __u32 off = sarnel_exec_put_path(slab, sizeof(*msg), TLV_MMAP_PATH, view->f_path.dentry, view->f_path.mnt, &dpath);
    msg->tlv_size = off - sizeof(*msg);
    sarnel_msg_send(entry->upid, &entry->info, slab->buf, off, SARNEL_NO_SEQNO_OFFSET);
    sarnel_slab_free(slab);
}

SARNEL_PROGRAM(def_sched_process_exec_raw_tp_296, struct bpf_raw_tracepoint_args *ctx)
{
    struct task_struct *task = (struct task_struct *)ctx->args[0];
    /* The dispatchers' cached UPID and verdict of the task stay: an exec
     * keeps the process's UPID (start time and tgid), and a verdict is
     * taken again after any exclusion user space adds for the new image. */
    /* One lookup of the process's entry serves every part below. */
    __s32 tgid = SARNEL_LOAD(struct task_struct, task, tgid);
    struct upid_entry *entry = sarnel_upid_lookup(tgid);
    /* The old image's mappings are gone, whatever the features say. No
     * other thread is left to take a slot meanwhile, so the flag can go. */
    if (sarnel_mappers_held(entry)) {
        sarnel_mappers_release(tgid, entry, 0);
        if (entry)
            sarnel_info_set(&entry->info, 0, UPID_INFO_HAS_MAPPERS);
    }
    if (!g_features.def_enabled)
        return 0;
    struct linux_binprm *bprm = (struct linux_binprm *)ctx->args[2];
    if (tgid == g_const_config.tgid_excluded || !bprm)
        return 0;
    entry = sarnel_exec_send(task, entry, bprm, BPF_NO_FLAGS);
    sarnel_inode_mmap_note(task, entry, tgid, BPF_CORE_READ(bprm, file), 0);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Fork                                                                     */
/* ---------------------------------------------------------------------- */

/* Notes the child's mount namespace, with up to four of its thread groups. */
static __always_inline void sarnel_mnt_ns_note(__u64 inum, __s32 tgid)
{
    struct mnt_ns_entry *entry = bpf_map_lookup_elem(&mnt_ns_info, &inum);
    if (!entry) {
        struct mnt_ns_entry fresh = {.tgids = {tgid, 0, 0, 0}, .inum = inum};
        if (bpf_map_update_elem(&mnt_ns_info, &inum, &fresh, BPF_NOEXIST) != 0)
            SARNEL_ERROR(BPF_ERR_MNT_NS_MAP_ACCESS, inum, tgid, 0);
        return;
    }
    /* Two forks racing for one slot leave one of them out: the list is a
     * sample of the namespace's processes, not all of them. */
    for (int i = 0; i < 4; i++) {
        if (entry->tgids[i] == tgid)
            return;
        if (entry->tgids[i] == 0) {
            entry->tgids[i] = tgid;
            return;
        }
    }
}

/* The process's slot goes with it: user space enters a namespace through a
 * recorded process, and one that has ended would fail every entry (or, once
 * its number is reused, enter another namespace). */
static __always_inline void sarnel_mnt_ns_forget(__u64 inum, __s32 tgid)
{
    struct mnt_ns_entry *entry = inum ? bpf_map_lookup_elem(&mnt_ns_info, &inum) : 0;
    if (!entry)
        return;
    for (int i = 0; i < 4; i++) {
        /* Only this process's own fork wrote its number, and forks fill
         * empty slots only: a plain store clears nothing but its own. */
        if (entry->tgids[i] == tgid)
            entry->tgids[i] = 0;
    }
}

SARNEL_PROGRAM(def_sched_process_fork_raw_tp_297, struct bpf_raw_tracepoint_args *ctx)
{
    struct task_struct *parent = (struct task_struct *)ctx->args[0];
    struct task_struct *child = (struct task_struct *)ctx->args[1];
    const struct task_struct *view = SARNEL_VIEW(struct task_struct, child);
    __s32 tgid = view->tgid;
    __s32 pid = view->pid;
    __s32 parent_tgid = SARNEL_LOAD(struct task_struct, parent, tgid);
    struct upid_entry *parent_entry = g_features.def_enabled ? sarnel_upid_get_or_create(parent) : 0;
    int mappers = pid == tgid && sarnel_mappers_held(parent_entry) && sarnel_mappers_copy(parent_tgid, tgid);
    if (!parent_entry)
        return 0;
    if (pid != tgid) {
        /* A thread: its id names the process's UPID too. */
        struct upid_entry thread = *parent_entry;
        if (bpf_map_update_elem(&pid_to_upid, &pid, &thread, BPF_NOEXIST) == 0)
            sarnel_upid_ref(thread.upid);
        return 0;
    }
    struct upid_entry fresh = {};
    fresh.upid = sarnel_upid_make(view->start_time, (__u32)tgid);
    __s32 pgid = sarnel_task_pgid(child);
    /* Most children join their parent's group. */
    fresh.leader = pgid == tgid ? fresh.upid : pgid == parent_tgid ? parent_entry->upid : sarnel_upid_of_cached(pgid);
    /* The child starts on its parent's ring behind the parent's last record,
     * and balances before it is entered: nothing else sees it yet. */
    /* A process of an SSH session: its children belong to the session too. */
    ssh_subproc_ctx_t *ssh =
        sarnel_ssh_may_have(parent_entry->info) ? bpf_map_lookup_elem(&ssh_subprocs_map, &parent_tgid) : 0;
    /* The child holds its parent's descriptors, tracked sockets among them. */
    fresh.info =
        sarnel_rb_inherit(UPID_INFO_IS_FORK | (mappers ? UPID_INFO_HAS_MAPPERS : 0) |
                              (ssh ? UPID_INFO_HAS_SSH_SESSION : 0) | (parent_entry->info & UPID_INFO_HAS_FLOW_SOCKETS),
                          parent_entry->info);
    fresh.info = sarnel_rb_balanced(fresh.info);
    if (bpf_map_update_elem(&pid_to_upid, &tgid, &fresh, BPF_NOEXIST) != 0) {
        /* A stale entry whose exit was missed; the child's exec or exit
         * gives back the slots left under the number. */
        SARNEL_ERROR(BPF_ERR_UPID_COLLISION, tgid, fresh.upid, 0);
        fresh.info |= UPID_INFO_HAS_MAPPERS;
        int replaced = bpf_map_update_elem(&pid_to_upid, &tgid, &fresh, BPF_ANY) == 0;
        sarnel_upid_cache_forget(tgid);
        if (!replaced) {
            SARNEL_ERROR(BPF_ERR_UPID_MAP_UPDATE, tgid, 0, 0);
            return 0;
        }
    }
    sarnel_upid_ref_new(fresh.upid);
    sarnel_shell_fork_note(parent, parent_entry->upid, tgid);
    if (ssh) {
        ssh_subproc_ctx_t inherited = *ssh;
        bpf_map_update_elem(&ssh_subprocs_map, &tgid, &inherited, BPF_ANY);
    }
    __u64 mnt_ns = sarnel_task_mnt_ns(child);
    if (mnt_ns && mnt_ns != sarnel_task_mnt_ns(parent))
        sarnel_mnt_ns_note(mnt_ns, tgid);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* SETID and exit                                                           */
/* ---------------------------------------------------------------------- */

/* SETID with the leadership not yet reported; 0 when nothing was due. */
static __always_inline int sarnel_setid_send(struct upid_entry *entry, __s32 tgid)
{
    __u64 info = entry->info;
    __u32 setid = 0;
    if (info & UPID_INFO_WAS_LEADER_SENT)
        return 0;
    if (info & UPID_INFO_IS_SESSION_LEADER)
        setid |= SARNEL_SETID_NEW_SESSION;
    if (info & UPID_INFO_IS_GROUP_LEADER)
        setid |= SARNEL_SETID_NEW_PROCESS_GROUP;
    if (!setid)
        return 0;
    sarnel_msg_setid_t msg = {};
    msg.header.kind = SARNEL_MSG_SETID;
    msg.upid = entry->upid;
    msg.pid = tgid;
    msg.setid_flags = setid;
    int sent = sarnel_msg_send(entry->upid, &entry->info, &msg, sizeof(msg), offsetof(sarnel_msg_setid_t, ringbuf_seqno));
    if (sent == SARNEL_SEND_OK)
        sarnel_info_set(&entry->info, UPID_INFO_WAS_LEADER_SENT, 0);
    return 1;
}

/* The process became a session leader (and group leader) or a group leader.
 * A process whose image the sensor knows (exec'd, or seen by the rundown)
 * gets its SETID now; a forked child that has not exec'd yet carries it to
 * its exec as flags, or to its exit as a SETID. */
static __always_inline void sarnel_leadership_gained(struct upid_entry *entry, __s32 tgid, __u64 gained)
{
    entry->leader = entry->upid;
    sarnel_info_set(&entry->info, gained, UPID_INFO_WAS_LEADER_SENT);
    if (entry->info & (UPID_INFO_WAS_EXEC_SENT | UPID_INFO_IS_SYNTHETIC))
        sarnel_setid_send(entry, tgid);
}

/* Descriptors let go of without a close of their own: all of them at the
 * exit of the process's last thread, the close-on-exec ones at an exec. The
 * file family's (syscalls/file.h) reports the written files among them. */
#define SARNEL_FS_RELEASE_EXIT 0
#define SARNEL_FS_RELEASE_EXEC 1
__noinline int sarnel_fs_release_written(struct bpf_raw_tracepoint_args *ctx, __u64 upid, __u64 how);
/* The network family's (syscalls/network.h): the ends of the tracked sockets
 * the process still holds. */
__noinline int sarnel_flow_release_exit(__u64 unused);

SARNEL_PROGRAM(def_sched_process_exit_raw_tp_9003, struct bpf_raw_tracepoint_args *ctx)
{
    struct task_struct *task = (struct task_struct *)ctx->args[0];
    int group_dead = (int)(__u8)ctx->args[1];
    const struct task_struct *view = SARNEL_VIEW(struct task_struct, task);
    __s32 tgid = view->tgid;
    __s32 pid = view->pid;
    if (pid != tgid) {
        struct upid_entry *thread = sarnel_upid_lookup(pid);
        if (thread) {
            __u64 upid = thread->upid;
            if (bpf_map_delete_elem(&pid_to_upid, &pid) == 0) {
                sarnel_upid_cache_forget(pid);
                sarnel_upid_unref(upid);
            }
        }
    }
    /* The script a PHP thread ran ends with the thread: a later thread of
     * the same number must not name it. */
    if (bpf_map_lookup_elem(&php_script_exec_map, &pid))
        bpf_map_delete_elem(&php_script_exec_map, &pid);
    if (!group_dead)
        return 0;
    sarnel_mnt_ns_forget(sarnel_task_mnt_ns(task), tgid);
    /* The files are still open (the table goes after this tracepoint), and
     * their records come ahead of the EXIT; the lookup below finds the
     * entry a first record makes. */
    if (g_features.fs_write_enabled && tgid != g_const_config.tgid_excluded)
        sarnel_fs_release_written(ctx, 0, SARNEL_FS_RELEASE_EXIT);
    struct upid_entry *entry = sarnel_upid_lookup(tgid);
    /* Before the EXIT record, as the written files. */
    if (entry && (entry->info & UPID_INFO_HAS_FLOW_SOCKETS) && g_features.flow_enabled)
        sarnel_flow_release_exit(0);
    /* Looked up first: a delete takes the bucket lock even when there is
     * nothing to delete. */
    if ((!entry || sarnel_ssh_may_have(entry->info)) && bpf_map_lookup_elem(&ssh_subprocs_map, &tgid))
        bpf_map_delete_elem(&ssh_subprocs_map, &tgid);
    /* Before the EXIT record, so the unmaps are reported on the process's
     * ring ahead of it. */
    if (sarnel_mappers_held(entry))
        sarnel_mappers_release(tgid, entry, (__u64)view->mm);
    if (!entry)
        return 0;
    __u64 upid = entry->upid;
    /* A shell's numbered forks go with it. */
    if (g_features.shell_cmdline_enabled && sarnel_is_shell(view->comm) &&
        bpf_map_lookup_elem(&cmdline_redirect_map, &upid))
        bpf_map_delete_elem(&cmdline_redirect_map, &upid);
    if (g_features.def_enabled && tgid != g_const_config.tgid_excluded) {
        sarnel_setid_send(entry, tgid);
        sarnel_msg_exit_t msg = {};
        msg.header.kind = SARNEL_MSG_EXIT;
        msg.pid = tgid;
        msg.flags = BPF_EXIT_PROCESS;
        msg.upid = upid;
        msg.leader = entry->leader;
        if (sarnel_task_pgid(task) == tgid) {
            msg.flags |= BPF_EXIT_GROUP;
            msg.leader = upid;
        }
        if (sarnel_task_sid(task) == tgid) {
            msg.flags |= BPF_EXIT_SESSION;
            msg.leader = upid;
        }
        msg.end_time_real_ns = sarnel_real_now_ns();
        if (sarnel_msg_send_exit(upid, &entry->info, &msg, sizeof(msg)) != SARNEL_SEND_OK) {
            /* Recovered by user space once it has consumed the ring up to
             * where this record would have been. */
            struct dropped_exit_entry dropped = {};
            dropped.pid = tgid;
            dropped.flags = msg.flags;
            dropped.leader = msg.leader;
            dropped.info = sarnel_rb_next_info(entry->info);
            dropped.end_time_real_ns = msg.end_time_real_ns;
            if (bpf_map_update_elem(&dropped_exits, &upid, &dropped, BPF_ANY) != 0)
                SARNEL_ERROR(BPF_ERR_DROPPED_EXIT_FAILED, tgid, upid, 0);
        }
    }
    if (bpf_map_delete_elem(&pid_to_upid, &tgid) == 0) {
        sarnel_upid_cache_forget(tgid);
        sarnel_upid_unref(upid);
    } else
        SARNEL_ERROR(BPF_ERR_UPID_MAP_DELETE, tgid, upid, 0);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Syscall dispatchers                                                      */
/* ---------------------------------------------------------------------- */

/* The process family: setsid and setpgid. Native (x86-64) and ia32
 * numbers. */
#define SARNEL_NR_SETPGID 109
#define SARNEL_NR_SETSID 112
#define SARNEL_NR32_SETPGID 57
#define SARNEL_NR32_SETSID 66

#define SARNEL_PROCESS_SYS_WORD(word)                                                               \
    (SARNEL_SYS_BIT(SARNEL_NR_SETPGID, word) | SARNEL_SYS_BIT(SARNEL_NR_SETSID, word) |             \
     SARNEL_SYS_BIT(SARNEL_NR32_SETPGID, word) | SARNEL_SYS_BIT(SARNEL_NR32_SETSID, word))
#define SARNEL_PROCESS_ENTER_WORD(word) SARNEL_SYS_BIT(SARNEL_NR_SETPGID, word)

static __always_inline __u64 sarnel_process_from_ia32(__u64 nr)
{
    if (nr == SARNEL_NR32_SETSID)
        return SARNEL_NR_SETSID;
    if (nr == SARNEL_NR32_SETPGID)
        return SARNEL_NR_SETPGID;
    return SARNEL_NR_NONE;
}

/* One global function per syscall and direction: the verifier checks each
 * alone, and each is gated by its feature byte. */
__noinline int sarnel_sys_enter_setpgid(struct bpf_raw_tracepoint_args *ctx, __u64 pid, __u64 pgid)
{
    if (!ctx || !g_features.def_enabled)
        return 0;
    __u64 args[6] = {pid, pgid, 0, 0, 0, 0};
    sarnel_args_stash(SARNEL_NR_SETPGID, args);
    return 0;
}

__noinline int sarnel_sys_exit_setsid(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    if (!ctx || !g_features.def_enabled || ret < 0)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    __s32 tgid = BPF_CORE_READ(task, tgid);
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    if (entry)
        sarnel_leadership_gained(entry, tgid, UPID_INFO_IS_SESSION_LEADER | UPID_INFO_IS_GROUP_LEADER);
    return 0;
}

__noinline int sarnel_sys_exit_setpgid(struct bpf_raw_tracepoint_args *ctx, __s64 ret)
{
    if (!ctx)
        return 0;
    struct tpfb_sys_ctx saved = {};
    /* Taken even when the feature went off, so the entry does not linger. */
    if (sarnel_args_take(SARNEL_NR_SETPGID, &saved) != 0 || !g_features.def_enabled || ret != 0)
        return 0;
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    __s32 tgid = BPF_CORE_READ(task, tgid);
    /* Only the caller's own group change is seen here: a shell that moves
     * its child is followed by the child's own call. */
    __s32 target = (__s32)saved.args[0];
    __s32 pgid = (__s32)saved.args[1];
    if (target == 0)
        target = tgid;
    if (pgid == 0)
        pgid = target;
    if (target != tgid || pgid != tgid)
        return 0;
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    if (entry)
        sarnel_leadership_gained(entry, tgid, UPID_INFO_IS_GROUP_LEADER);
    return 0;
}

static __always_inline int sarnel_process_sys_enter(struct bpf_raw_tracepoint_args *ctx, __u64 nr, const __u64 *args)
{
    if (nr == SARNEL_NR_SETPGID) {
        sarnel_sys_enter_setpgid(ctx, args[0], args[1]);
        return 1;
    }
    return 0;
}

static __always_inline int sarnel_process_sys_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret)
{
    if (nr == SARNEL_NR_SETSID) {
        sarnel_sys_exit_setsid(ctx, ret);
        return 1;
    }
    if (nr == SARNEL_NR_SETPGID) {
        sarnel_sys_exit_setpgid(ctx, ret);
        return 1;
    }
    return 0;
}

#include "syscalls/file.h"
#include "syscalls/memory.h"
#include "syscalls/network.h"
#include "syscalls/surface.h"
#include "syscalls/ssh.h"
#include "syscalls/module.h"

/* The families' numbers in one bitmap, so an unwatched syscall leaves after
 * one range check and one bit test. */
#define SARNEL_SYS_WORD(word)                                                                                          \
    (SARNEL_PROCESS_SYS_WORD(word) | SARNEL_FILE_SYS_WORD(word) | SARNEL_MEMORY_SYS_WORD(word) |                       \
     SARNEL_NETWORK_SYS_WORD(word) | SARNEL_MODULE_SYS_WORD(word) | SARNEL_SURFACE_SYS_WORD(word) |                    \
     SARNEL_SSH_SYS_WORD(word))

/* The native numbers some family handles at enter: the others (read, write,
 * open, ...) are read at exit, so their enter neither reads the arguments
 * nor looks at the process. */
#define SARNEL_SYS_ENTER_WORD(word)                                                                                    \
    (SARNEL_PROCESS_ENTER_WORD(word) | SARNEL_FILE_ENTER_WORD(word) | SARNEL_MEMORY_ENTER_WORD(word) |                 \
     SARNEL_NETWORK_ENTER_WORD(word) | SARNEL_MODULE_ENTER_WORD(word) | SARNEL_SURFACE_ENTER_WORD(word) |              \
     SARNEL_SSH_ENTER_WORD(word))

/* Words as constants in the code: a static table would land in a .rodata
 * section of its own and shift the section maps behind it. */
#define SARNEL_SYS_BITMAP_TEST(nr, WORD)                                                            \
    ({                                                                                              \
        __u64 sarnel_word = 0;                                                                      \
        if ((nr) < 64)                                                                              \
            sarnel_word = WORD(0);                                                                  \
        else if ((nr) < 128)                                                                        \
            sarnel_word = WORD(1);                                                                  \
        else if ((nr) < 192)                                                                        \
            sarnel_word = WORD(2);                                                                  \
        else if ((nr) < 256)                                                                        \
            sarnel_word = WORD(3);                                                                  \
        else if ((nr) < 320)                                                                        \
            sarnel_word = WORD(4);                                                                  \
        else if ((nr) < 384)                                                                        \
            sarnel_word = WORD(5);                                                                  \
        else if ((nr) < 448)                                                                        \
            sarnel_word = WORD(6);                                                                  \
        else if ((nr) < 512)                                                                        \
            sarnel_word = WORD(7);                                                                  \
        (int)((sarnel_word >> ((nr) & 63)) & 1);                                                    \
    })

static __always_inline int sarnel_sys_watched(__u64 nr)
{
    return SARNEL_SYS_BITMAP_TEST(nr, SARNEL_SYS_WORD);
}

static __always_inline int sarnel_sys_enter_wanted(__u64 nr)
{
    return SARNEL_SYS_BITMAP_TEST(nr, SARNEL_SYS_ENTER_WORD);
}

/* The native number of a watched ia32 syscall. */
static __always_inline __u64 sarnel_sys_from_ia32(__u64 nr)
{
    __u64 native = sarnel_process_from_ia32(nr);
    if (native == SARNEL_NR_NONE)
        native = sarnel_file_from_ia32(nr);
    if (native == SARNEL_NR_NONE)
        native = sarnel_memory_from_ia32(nr);
    if (native == SARNEL_NR_NONE)
        native = sarnel_network_from_ia32(nr);
    if (native == SARNEL_NR_NONE)
        native = sarnel_module_from_ia32(nr);
    if (native == SARNEL_NR_NONE)
        native = sarnel_surface_from_ia32(nr);
    if (native == SARNEL_NR_NONE)
        native = sarnel_ssh_from_ia32(nr);
    return native;
}

/* The native number of a watched one (SARNEL_NR_NONE: skip), compat numbers
 * mapped. A native number that only an ia32 one shares the bit of reaches no
 * family below. */
static __always_inline __u64 sarnel_sys_native(__u64 nr, int compat)
{
    if (compat) {
        nr = sarnel_sys_from_ia32(nr);
        if (nr == SARNEL_NR_NONE)
            sarnel_count_stat(BPF_STATS_COUNTER_GENERIC);
    }
    return nr;
}

/* The features whose families take a read's exit. */
#define SARNEL_READ_EXIT_FEATURES(X, word) X(mem_pi, word) X(surface, word) X(ssh, word) SARNEL_NET_IO_FEATURES(X, word)

/* Whether no family has anything to do at the exit of nr (native) with
 * result ret, whatever the process, so the exit leaves before the process
 * checks: an mmap or mprotect without PROT_EXEC; a read, which only the
 * /proc/N/mem, network data, surface and SSH exits take, and those only for
 * bytes read; a write that wrote nothing (the written-file mark, /proc/N/mem
 * and network data take only bytes written); a pread64, which only the
 * /proc/N/mem one takes. */
static __always_inline int sarnel_sys_exit_idle(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret)
{
    if (nr == SARNEL_NR_MEM_READ)
        return ret <= 0 || !SARNEL_FEATURES_ANY(SARNEL_READ_EXIT_FEATURES);
    if (nr == SARNEL_NR_MEM_WRITE)
        return ret <= 0;
    if (nr == SARNEL_NR_MEM_PREAD64)
        return ret <= 0 || !g_features.mem_pi_enabled;
    return sarnel_memory_sys_idle(ctx, nr);
}

/* Whether the sensor excluded the process; its UPID (0: not seen yet) goes
 * to *upid, which the file family takes on instead of a lookup of its own on
 * the paths every open, write and close runs.
 *
 * Both are kept in the task's storage, so a watched syscall pays no hash
 * lookup once its task has been seen: a task's UPID stays while the task
 * lives (its storage goes with it; exec clears the cache all the same), and
 * the verdict is taken again once user space has added an exclusion, which
 * advances TPFB_GEN_EXCLUSION after the insert. The generation is read
 * before excluded_upids, so a verdict is never newer than its generation. A
 * process without an entry yet is not cached.
 *
 * The entry goes to *state (null when the storage cannot be had), so the
 * file family's written-file slots of a group leader take no lookup of
 * their own. */
static __always_inline int sarnel_sys_excluded(__s32 tgid, __u64 *upid, struct tpfb_task_ctx **state_out)
{
    struct tpfb_task_ctx *state = sarnel_task_ctx_current();
    *state_out = state;
    __u32 gen = sarnel_generation(TPFB_GEN_EXCLUSION);
    if (state && state->upid && state->excluded_gen == gen) {
        *upid = state->upid;
        return state->excluded;
    }
    struct upid_entry *found = sarnel_upid_lookup(tgid);
    if (!found) {
        *upid = 0;
        return 0;
    }
    __u64 value = found->upid;
    int excluded = bpf_map_lookup_elem(&excluded_upids, &value) != 0;
    *upid = value;
    if (state) {
        state->upid = value;
        state->excluded_gen = gen;
        state->excluded = excluded;
    }
    return excluded;
}

/* sarnel_sys_excluded() from a peeked entry (sarnel_task_ctx_peek()), for
 * the exit, whose families need no writable entry on their common paths:
 * 1 with the verdict in *excluded and the UPID in *upid where the entry
 * holds a verdict of the current generation, 0 where only the lookup can
 * say (the entry, if any, is then made and filled as there). */
static __always_inline int sarnel_sys_peek_verdict(__u64 peek, __u64 *upid, int *excluded)
{
    if (!peek)
        return 0;
    __u64 value = SARNEL_TASK_CTX_PEEK(peek, upid);
    /* excluded_gen and excluded, in one load */
    __u64 verdict = SARNEL_TASK_CTX_PEEK(peek, excluded_gen);
    _Static_assert(__builtin_offsetof(struct tpfb_task_ctx, excluded) ==
                       __builtin_offsetof(struct tpfb_task_ctx, excluded_gen) + sizeof(__u32),
                   "verdict after its generation");
    if (!value || (__u32)verdict != sarnel_generation(TPFB_GEN_EXCLUSION))
        return 0;
    *upid = value;
    *excluded = (__u32)(verdict >> 32) != 0;
    return 1;
}

/* The sensor's own threads are left out, all but the self-diagnostics'
 * trigger thread, whose activity a diagnostic run waits to see (diag_tid 0:
 * no such thread, every thread is left out). */
static __always_inline int sarnel_self_excluded(__u64 pid_tgid)
{
    return (__s32)(pid_tgid >> 32) == g_const_config.tgid_excluded && (__s32)pid_tgid != g_const_config.diag_tid;
}

/* The task's entry when it leads its thread group (pid == tgid), and so
 * holds the group's written-file slots; null otherwise. */
static __always_inline struct tpfb_task_ctx *sarnel_sys_leader_state(__u64 pid_tgid, struct tpfb_task_ctx *state)
{
    return (__u32)pid_tgid == (__u32)(pid_tgid >> 32) ? state : 0;
}

/* Both dispatchers test the bitmap before anything else: most syscalls are
 * unwatched. Next the compat bit, one load: a native number nobody handles
 * in this direction (most at enter, close at exit), or one whose arguments
 * or result leave no family anything to do (sarnel_memory_sys_idle(),
 * sarnel_sys_exit_idle()), leaves before the process checks and the
 * task-storage lookup. read and write, the most frequent watched numbers,
 * skip the bitmap: they are watched, and only their exit is. The compat bit
 * is read for them all the same, as an ia32 task's number 0 or 1 is another
 * call, counted where no family maps it. */
_Static_assert((SARNEL_SYS_WORD(0) & ((1ull << SARNEL_NR_MEM_READ) | (1ull << SARNEL_NR_MEM_WRITE))) ==
                   ((1ull << SARNEL_NR_MEM_READ) | (1ull << SARNEL_NR_MEM_WRITE)),
               "read and write watched");
_Static_assert(!(SARNEL_SYS_ENTER_WORD(0) & ((1ull << SARNEL_NR_MEM_READ) | (1ull << SARNEL_NR_MEM_WRITE))),
               "read and write taken at exit only");
SARNEL_PROGRAM(def_sys_enter_raw_tp_9001, struct bpf_raw_tracepoint_args *ctx)
{
    __u64 nr = ctx->args[1];
    int compat;
    if (nr == SARNEL_NR_MEM_READ || nr == SARNEL_NR_MEM_WRITE) {
        compat = sarnel_sys_compat();
        if (!compat)
            return 0;
    } else {
        if (!sarnel_sys_watched(nr))
            return 0;
        compat = sarnel_sys_compat();
        if (!compat && !sarnel_sys_enter_wanted(nr))
            return 0;
    }
    __u64 pid_tgid = sarnel_current_pid_tgid();
    __s32 tgid = (__s32)(pid_tgid >> 32);
    if (sarnel_self_excluded(pid_tgid))
        return 0;
    __u64 upid = 0;
    struct tpfb_task_ctx *state = 0;
    nr = sarnel_sys_native(nr, compat);
    if (nr == SARNEL_NR_NONE || !sarnel_sys_enter_wanted(nr) || sarnel_memory_sys_idle(ctx, nr) ||
        sarnel_sys_excluded(tgid, &upid, &state))
        return 0;
    __u64 args[6] = {};
    sarnel_sys_args((struct pt_regs *)ctx->args[0], compat, args);
    /* Every family sees the number: some (read, write, the recv family)
     * are watched by more than one. */
    sarnel_process_sys_enter(ctx, nr, args);
    sarnel_file_sys_enter(ctx, nr, args, upid, sarnel_sys_leader_state(pid_tgid, state));
    if (nr == SARNEL_NR_EXECVE || nr == SARNEL_NR_EXECVEAT) {
        /* Before the marks move: the close-on-exec files are reported and
         * theirs taken back. */
        sarnel_fs_release_written(ctx, upid, SARNEL_FS_RELEASE_EXEC);
        sarnel_fs_exec_by_thread(upid);
    }
    sarnel_memory_sys_enter(ctx, nr, args);
    sarnel_network_sys_enter(ctx, nr, args);
    sarnel_module_sys_enter(ctx, nr, args);
    sarnel_surface_sys_enter(ctx, nr, args);
    sarnel_ssh_sys_enter(ctx, nr, args);
    return 0;
}

SARNEL_PROGRAM(def_sys_exit_raw_tp_9002, struct bpf_raw_tracepoint_args *ctx)
{
    /* The number is read on every syscall of the host: one load. */
    __u64 nr = SARNEL_VIEW(struct pt_regs, ctx->args[0])->orig_ax;
    if (!sarnel_sys_watched(nr))
        return 0;
    int compat = sarnel_sys_compat();
    __s64 ret = (__s64)ctx->args[1];
    /* A native number with nothing to do leaves here: a read of a file
     * nothing watches, in dd's loop one of every two syscalls, takes no
     * process check. */
    if (!compat && (SARNEL_FILE_ENTER_ONLY(nr) || sarnel_sys_exit_idle(ctx, nr, ret)))
        return 0;
    __u64 pid_tgid = sarnel_current_pid_tgid();
    __s32 tgid = (__s32)(pid_tgid >> 32);
    if (sarnel_self_excluded(pid_tgid))
        return 0;
    /* A restarted syscall exits again later. */
    if (ret <= -512 && ret >= -516)
        return 0;
    __u64 upid = 0;
    struct tpfb_task_ctx *state = 0;
    nr = sarnel_sys_native(nr, compat);
    if (compat)
        ret = (__s32)ret;
    if (nr == SARNEL_NR_NONE || (compat && (SARNEL_FILE_ENTER_ONLY(nr) || sarnel_sys_exit_idle(ctx, nr, ret))))
        return 0;
    /* The verdict from a peek where it is current: the families then take
     * the writable entry themselves where they change it (a first mark, a
     * bucket of another UPID), and a write to a marked file or an open
     * refused by its bucket takes no lookup at all. */
    __u64 peek = sarnel_task_ctx_peek(bpf_get_current_task_btf());
    int excluded = 0;
    if (!sarnel_sys_peek_verdict(peek, &upid, &excluded))
        excluded = sarnel_sys_excluded(tgid, &upid, &state);
    if (excluded)
        return 0;
    sarnel_process_sys_exit(ctx, nr, ret);
    sarnel_file_sys_exit(ctx, nr, ret, upid, sarnel_sys_leader_state(pid_tgid, state),
                         (__u32)pid_tgid == (__u32)tgid ? peek : 0, compat);
    sarnel_memory_sys_exit(ctx, nr, ret);
    sarnel_network_sys_exit(ctx, nr, ret);
    sarnel_module_sys_exit(ctx, nr, ret);
    sarnel_surface_sys_exit(ctx, nr, ret);
    sarnel_ssh_sys_exit(ctx, nr, ret);
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Iterators                                                                */
/* ---------------------------------------------------------------------- */

/* Process rundown: user space zeroes g_rundown_count, runs the iterator and
 * reads the number of thread groups; each is reported by a synthetic EXEC,
 * and the pods they run in are entered into pod_ids_map. */
SARNEL_PROGRAM(def_task_iter_2967, struct bpf_iter__task *ctx)
{
    struct task_struct *task = ctx->task;
    if (!task || !sarnel_is_group_leader(task) || sarnel_group_dead(task))
        return 0;
    __sync_fetch_and_add(&g_rundown_count, 1);
    /* The pod first, so that the process's EXEC names it. */
    if (g_features.k8s_visibility_enabled)
        sarnel_pod_rundown_enter(task);
    if (g_features.def_enabled && task->tgid != g_const_config.tgid_excluded)
        sarnel_exec_send(task, 0, 0, BPF_SYNTHETIC);
    return 0;
}

/* Uprobe rundown: one RUNDOWN_TGID per thread group, on the process's own
 * ring; a process not seen before gets its UPID here. */
SARNEL_PROGRAM(def_enumerate_tgids_iter, struct bpf_iter__task *ctx)
{
    struct task_struct *task = ctx->task;
    if (!task || !sarnel_is_group_leader(task) || sarnel_group_dead(task))
        return 0;
    pid_t tgid = task->tgid;
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    sarnel_msg_rundown_tgid_t msg = {};
    msg.header.kind = SARNEL_MSG_RUNDOWN_TGID;
    msg.upid = entry ? entry->upid : 0;
    msg.tgid = (__u32)tgid;
    sarnel_msg_send(msg.upid, entry ? &entry->info : 0, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
    return 0;
}
