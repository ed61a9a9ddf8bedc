// SPDX-License-Identifier: GPL-2.0
/* User-space probes, attached at run time to a file and an offset, and the
 * on-demand inode-information program. The OpenSSL probes are in
 * openssl.bpf.c and the PHP ones in php.bpf.c; the Go TLS ones keep neutral
 * bodies until their handlers arrive. The environment-variable probes are
 * declared-only (generated from the inventory): they have no record to
 * produce, so nothing attaches them. */

#include "sarnel.h"
#include "program_tags.h"

#define UPROBE(name)                                  \
    SARNEL_PROGRAM(name, struct pt_regs *ctx)         \
    {                                                 \
        return 0;                                     \
    }

UPROBE(cdp_golang_tls_write_uprobe)
UPROBE(cdp_golang_tls_read_uprobe)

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
