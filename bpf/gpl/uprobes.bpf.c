// SPDX-License-Identifier: GPL-2.0
/* User-space probes, attached at run time to a file and an offset, and the
 * on-demand inode-information program. The OpenSSL probes are in
 * openssl.bpf.c, the Go TLS ones in golang.bpf.c and the PHP ones in
 * php.bpf.c. The C library's environment functions report what an exec
 * would: setenv and putenv of a variable that env_vars_critical names give
 * its ENV_CRITICAL record, clearenv an ENV_EMPTY. */

#include "sarnel.h"
#include "program_tags.h"

#include "common/ringbuf.h"
#include "common/process.h"

#define SARNEL_S_IFMT 00170000
#define SARNEL_S_IFREG 0100000

/* Fills g_uprobe_state for the file behind a descriptor of the calling
 * process: run by the loader with a test run whose context is the
 * descriptor; never attached. A rundown request also decides whether the
 * file is to be attached (see struct uprobe_rundown_info). */
SARNEL_PROGRAM(uprobe_core_inode_info, struct bpf_raw_tracepoint_args *ctx)
{
    __u32 fd = *(__u32 *)ctx;
    struct task_struct *task = bpf_get_current_task_btf();
    struct file *file = sarnel_fd_file(task, fd);
    if (!file)
        return -1;
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    struct super_block *sb = BPF_CORE_READ(inode, i_sb);
    __u32 dev = BPF_CORE_READ(sb, s_dev);
    __u64 ino = BPF_CORE_READ(inode, i_ino);
    __s64 ctime_sec = BPF_CORE_READ(inode, i_ctime_sec);
    /* Kernels with multigrain timestamps keep a flag in bit 31. */
    __s64 ctime_nsec = BPF_CORE_READ(inode, i_ctime_nsec) & 0x7fffffff;
    __u32 real_dev = sarnel_dev_encode(dev);

    if (g_uprobe_state.in.req_type == REAL_DEVICE_INODE_INFO) {
        g_uprobe_state.inode_info.inode = ino;
        g_uprobe_state.inode_info.real_dev_id = real_dev;
        g_uprobe_state.inode_info.ctime.tv_sec = ctime_sec;
        g_uprobe_state.inode_info.ctime.tv_nsec = ctime_nsec;
        return 0;
    }

    mount_count_t *counter = bpf_map_lookup_elem(&dev_to_mnt_ctr, &dev);
    struct uprobe_inode key = {};
    key.inode = ino;
    key.real_dev_id = real_dev;
    umode_t mode = BPF_CORE_READ(inode, i_mode);
    __u8 attach = (mode & SARNEL_S_IFMT) == SARNEL_S_IFREG && !bpf_map_lookup_elem(&uprobe_inode_excluded, &key);
    g_uprobe_state.rundown_info.inode = ino;
    g_uprobe_state.rundown_info.ctime.tv_sec = ctime_sec;
    g_uprobe_state.rundown_info.ctime.tv_nsec = ctime_nsec;
    g_uprobe_state.rundown_info.timestamp = bpf_ktime_get_ns();
    g_uprobe_state.rundown_info.real_dev_id = real_dev;
    g_uprobe_state.rundown_info.mnt_ctr = counter ? *counter : 0;
    g_uprobe_state.rundown_info.do_attach = attach;
    if (attach) {
        uprobe_attach_inode_ctime_t ctime = (__u64)ctime_sec * 1000000000ull + (__u64)ctime_nsec;
        bpf_map_update_elem(&uprobe_inode_mmaped, &key, &ctime, BPF_NOEXIST);
    }
    return 0;
}

/* ---------------------------------------------------------------------- */
/* Environment changes through the C library                               */
/* ---------------------------------------------------------------------- */

/* The most bytes read of a name (setenv) and of a whole "NAME=value" text;
 * powers of two, so a length is bounded by a mask. The longest limit of
 * env_vars_critical (a name, 1024 bytes of value and the NUL) fits. */
#define ENV_NAME_CAP 64u
#define ENV_TEXT_CAP 2048u
#define ENV_TLV_HEADER 4u
#define ENV_TEXT_AT (sizeof(sarnel_msg_env_critical_t) + ENV_TLV_HEADER)
_Static_assert(ENV_TEXT_AT + 2 * ENV_TEXT_CAP <= SARNEL_ALLOC_SLAB_SIZE, "an environment record fits a slab");

/* The calling process's table entry, or null when it is excluded or not
 * known (its record would name no process). */
static __always_inline struct upid_entry *env_process(__s32 *tgid)
{
    *tgid = (__s32)(bpf_get_current_pid_tgid() >> 32);
    if (*tgid == g_const_config.tgid_excluded)
        return 0;
    struct upid_entry *entry = sarnel_upid_lookup(*tgid);
    if (!entry || !entry->upid || bpf_map_lookup_elem(&excluded_upids, &entry->upid))
        return 0;
    return entry;
}

/* Sends the "NAME=value" text of len bytes (its NUL included) at
 * ENV_TEXT_AT as ENV_CRITICAL when env_vars_critical names the variable,
 * cut to the length its entry allows. The call is reported, not its
 * outcome: a setenv that does not overwrite an existing value, or one that
 * fails for want of memory, is reported all the same. */
static __always_inline void env_critical_send(struct alloc_slab *slab, struct upid_entry *entry, __s32 tgid, __u64 len)
{
    if (len < 2 || len > ENV_TEXT_CAP)
        return;
    char *text = (char *)&slab->buf[ENV_TEXT_AT];
    env_var_lpm_key_t key = {};
    key.prefix_len_bits = sizeof(key.data) * 8;
    bpf_probe_read_kernel(key.data, sizeof(key.data), text);
    const __u64 *keep = bpf_map_lookup_elem(&env_vars_critical, &key);
    if (!keep)
        return;
    /* The entry's value is the most bytes the variable may take, NUL
     * included. */
    if (len > *keep)
        len = *keep;
    barrier_var(len);
    if (len < 2 || len > ENV_TEXT_CAP)
        return;
    slab->buf[(ENV_TEXT_AT + len - 1) & (SARNEL_ALLOC_SLAB_SIZE - 1)] = 0;
    sarnel_msg_env_critical_t *msg = (sarnel_msg_env_critical_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_ENV_CRITICAL;
    msg->timestamp = sarnel_real_now_ns();
    msg->pid = (__u32)tgid;
    msg->upid = entry->upid;
    msg->tlv_size = (__u32)len + ENV_TLV_HEADER;
    tlv_t *tlv = (tlv_t *)&slab->buf[sizeof(*msg)];
    tlv->type = TLV_ENV_CRITICAL;
    tlv->length = (__u16)len;
    sarnel_msg_send(entry->upid, &entry->info, slab->buf, sizeof(*msg) + ENV_TLV_HEADER + (__u32)len,
                    SARNEL_NO_SEQNO_OFFSET);
}

static __always_inline struct alloc_slab *env_slab(void)
{
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_ENV_NOMEM, SARNEL_MSG_ENV_CRITICAL, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_ENV_CRITICAL);
    }
    return slab;
}

/* int setenv(const char *name, const char *value, int overwrite) */
SARNEL_PROGRAM(env_variable_setenv_uprobe, struct pt_regs *ctx)
{
    const char *name = (const char *)PT_REGS_PARM1(ctx);
    const char *value = (const char *)PT_REGS_PARM2(ctx);
    __s32 tgid = 0;
    struct upid_entry *entry = env_process(&tgid);
    if (!entry || !name || !value)
        return 0;
    struct alloc_slab *slab = env_slab();
    if (!slab)
        return 0;
    char *text = (char *)&slab->buf[ENV_TEXT_AT];
    /* A name longer than any entry's is not one of them. */
    long named = bpf_probe_read_user_str(text, ENV_NAME_CAP, name);
    if (named < 2 || named >= ENV_NAME_CAP) {
        if (named < 0)
            sarnel_count_stat(BPF_STATS_ENV_CRITICAL_COPY_FROM_USER_FAILED);
        goto out;
    }
    __u64 at = (__u64)named - 1;
    barrier_var(at);
    at &= ENV_NAME_CAP - 1;
    text[at] = '=';
    long valued = bpf_probe_read_user_str(&text[at + 1], ENV_TEXT_CAP, value);
    if (valued < 1) {
        sarnel_count_stat(BPF_STATS_ENV_CRITICAL_COPY_FROM_USER_FAILED);
        goto out;
    }
    env_critical_send(slab, entry, tgid, at + 1 + (__u64)valued);
out:
    sarnel_slab_free(slab);
    return 0;
}

/* int putenv(char *string): "NAME=value" sets, a text without "=" removes
 * (which no entry, its key ending in "=", matches). */
SARNEL_PROGRAM(env_variable_putenv_uprobe, struct pt_regs *ctx)
{
    const char *string = (const char *)PT_REGS_PARM1(ctx);
    __s32 tgid = 0;
    struct upid_entry *entry = env_process(&tgid);
    if (!entry || !string)
        return 0;
    struct alloc_slab *slab = env_slab();
    if (!slab)
        return 0;
    long len = bpf_probe_read_user_str(&slab->buf[ENV_TEXT_AT], ENV_TEXT_CAP, string);
    if (len < 0)
        sarnel_count_stat(BPF_STATS_ENV_CRITICAL_COPY_FROM_USER_FAILED);
    else
        env_critical_send(slab, entry, tgid, (__u64)len);
    sarnel_slab_free(slab);
    return 0;
}

/* int clearenv(void): the process's environment is empty from here on. */
SARNEL_PROGRAM(env_variable_clearenv_uprobe, struct pt_regs *ctx)
{
    __s32 tgid = 0;
    struct upid_entry *entry = env_process(&tgid);
    if (!entry)
        return 0;
    sarnel_msg_env_empty_t msg = {};
    msg.header.kind = SARNEL_MSG_ENV_EMPTY;
    msg.time_ns = sarnel_real_now_ns();
    msg.upid = entry->upid;
    sarnel_msg_send(entry->upid, &entry->info, &msg, sizeof(msg), SARNEL_NO_SEQNO_OFFSET);
    return 0;
}
