// SPDX-License-Identifier: GPL-2.0
/* Memory-map and process-memory rundowns: per-task iterators the loader runs
 * when their feature goes on, reporting what the syscall programs could not
 * see because it happened before the load. The task_vma variants are
 * declared-only (generated from the inventory): the task iterators walk the
 * mappings themselves. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"

extern int bpf_iter_task_vma_new(struct bpf_iter_task_vma *it, struct task_struct *task, __u64 addr) __weak __ksym;
extern struct vm_area_struct *bpf_iter_task_vma_next(struct bpf_iter_task_vma *it) __weak __ksym;
extern void bpf_iter_task_vma_destroy(struct bpf_iter_task_vma *it) __weak __ksym;

/* Mappings looked at per task. */
#define SARNEL_MEM_VMAS_MAX 849
#define SARNEL_VM_EXEC 0x4

/* A process (its leader thread) with an address space, or null. */
static __always_inline struct task_struct *sarnel_mem_iter_process(struct task_struct *task)
{
    if (!task || BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid) || !BPF_CORE_READ(task, mm))
        return 0;
    if (BPF_CORE_READ(task, tgid) == g_const_config.tgid_excluded)
        return 0;
    return task;
}

/* MEM_MAP with the rundown flag for each executable anonymous mapping. */
SARNEL_PROGRAM(mem_vma_task_iter_477, struct bpf_iter__task *ctx)
{
    struct task_struct *task = sarnel_mem_iter_process(ctx->task);
    if (!task || !g_features.mem_vma_enabled)
        return 0;
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    if (!entry)
        return 0;
    /* No count bound here: a counter on the stack would keep the verifier
     * from seeing the loop converge, and the kernel bounds the mappings. */
    struct bpf_iter_task_vma it;
    struct vm_area_struct *vma;
    bpf_iter_task_vma_new(&it, task, 0);
    while ((vma = bpf_iter_task_vma_next(&it))) {
        if (!(vma->vm_flags & SARNEL_VM_EXEC) || vma->vm_file)
            continue;
        sarnel_msg_mem_map_t msg = {};
        msg.header.kind = SARNEL_MSG_MEM_MAP;
        msg.upid = entry->upid;
        msg.time_ns = sarnel_real_now_ns();
        msg.mapped_address = vma->vm_start;
        msg.length = vma->vm_end - vma->vm_start;
        msg.protection = 4 | ((vma->vm_flags & 0x1) ? 1 : 0) | ((vma->vm_flags & 0x2) ? 2 : 0);
        msg.rundown = 1;
        sarnel_msg_send(entry->upid, &entry->info, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
    }
    bpf_iter_task_vma_destroy(&it);
    return 0;
}

/* One MEM_SHARED_LIB_NOPATH per process: its executable file mappings other
 * than its own image, at most 128. The sensor names them from the maps file;
 * each entry repeats the file's mtime for the seen key. */
SARNEL_PROGRAM(mem_shlib_task_iter_772, struct bpf_iter__task *ctx)
{
    struct task_struct *task = sarnel_mem_iter_process(ctx->task);
    if (!task || !g_features.mem_shlib_enabled)
        return 0;
    struct upid_entry *entry = sarnel_upid_get_or_create(task);
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_MEM_NOMEM, BPF_CORE_READ(task, tgid), 0, 0);
        sarnel_count_dropped(SARNEL_MSG_MEM_SHARED_LIB_NOPATH);
        return 0;
    }
    sarnel_msg_mem_shared_lib_nopath_t *msg = (sarnel_msg_mem_shared_lib_nopath_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_MEM_SHARED_LIB_NOPATH;
    msg->upid = entry->upid;
    msg->time_ns = sarnel_real_now_ns();
    const struct cred *cred = BPF_CORE_READ(task, real_cred);
    msg->uid = BPF_CORE_READ(cred, uid.val);
    msg->gid = BPF_CORE_READ(cred, gid.val);
    msg->pid = BPF_CORE_READ(task, tgid);
    struct file *exe = BPF_CORE_READ(task, mm, exe_file);
    __u64 exe_inode = 0;
    if (exe) {
        exe_inode = BPF_CORE_READ(exe, f_inode, i_ino);
        msg->exe_inode = exe_inode;
        msg->exe_dev = sarnel_dev_encode(BPF_CORE_READ(exe, f_inode, i_sb, s_dev));
    }
    __u64 mnt_ns = sarnel_task_mnt_ns(task);
    /* The counts live in the record (map memory), not on the stack, so the
     * verifier sees one loop state whatever their values. */
    msg->pad0 = 0;
    msg->entry_count = 0;
    struct bpf_iter_task_vma it;
    struct vm_area_struct *vma;
    bpf_iter_task_vma_new(&it, task, 0);
    while ((vma = bpf_iter_task_vma_next(&it))) {
        if (msg->pad0++ >= SARNEL_MEM_VMAS_MAX)
            break;
        struct file *file = vma->vm_file;
        if (!(vma->vm_flags & SARNEL_VM_EXEC) || !file)
            continue;
        if (BPF_CORE_READ(file, f_inode, i_ino) == exe_inode)
            continue;
        __u32 at = msg->entry_count;
        barrier_var(at);
        if (at >= SARNEL_MEM_SHLIB_MAX_ENTRIES)
            break;
        sarnel_mem_shlib_entry_t *slot =
            (sarnel_mem_shlib_entry_t *)&slab->buf[sizeof(*msg) + at * sizeof(sarnel_mem_shlib_entry_t)];
        slot->start = vma->vm_start;
        sarnel_file_metadata(file, mnt_ns, &slot->metadata);
        slot->seen_mtime = slot->metadata.mtime;
        msg->entry_count = at + 1;
    }
    bpf_iter_task_vma_destroy(&it);
    __u32 count = msg->entry_count;
    msg->pad0 = 0;
    if (count && count <= SARNEL_MEM_SHLIB_MAX_ENTRIES) {
        sarnel_msg_send(entry->upid, &entry->info, slab->buf,
                        sizeof(*msg) + count * sizeof(sarnel_mem_shlib_entry_t), SARNEL_NO_SEQNO_OFFSET);
    }
    sarnel_slab_free(slab);
    return 0;
}

/* MEM_PTRACE with the rundown flag for each traced process: the tracer is
 * the acting process. */
SARNEL_PROGRAM(mem_pi_task_iter_1102, struct bpf_iter__task *ctx)
{
    struct task_struct *task = sarnel_mem_iter_process(ctx->task);
    if (!task || !g_features.mem_pi_enabled || !BPF_CORE_READ(task, ptrace))
        return 0;
    struct task_struct *tracer = BPF_CORE_READ(task, parent);
    struct upid_entry *entry = tracer ? sarnel_upid_lookup(BPF_CORE_READ(tracer, tgid)) : 0;
    if (!entry)
        return 0;
    sarnel_msg_mem_ptrace_t msg = {};
    msg.header.kind = SARNEL_MSG_MEM_PTRACE;
    msg.upid = entry->upid;
    msg.time_ns = sarnel_real_now_ns();
    msg.target_upid = sarnel_upid_of(BPF_CORE_READ(task, tgid));
    msg.rundown = 1;
    sarnel_msg_send(entry->upid, &entry->info, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
    return 0;
}
