// SPDX-License-Identifier: GPL-2.0
/* TLS plaintext from libssl: SSL_write, SSL_write_ex, SSL_read and
 * SSL_read_ex. The uprobe stashes the caller's buffer per thread; the
 * uretprobe copies what the call actually moved, in FLOW_DATA segments.
 * Both do nothing while the feature "flow" is off. The socket behind the
 * SSL object is the one the thread read or wrote inside the call (the
 * syscall dispatchers note its descriptor in the stash); an IPv4 TCP one
 * gives the records family 2 and its tuple, anything else family 0. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"

#define CDP_SEGMENT_MAX 4096u
#define CDP_SEGMENTS_MAX 4u
#define CDP_COMM_LEN 16u
#define CDP_TLV_HEADER 4u
#define CDP_FEATURE_FLOW 6
#define CDP_AF_INET 2
#define CDP_IPPROTO_TCP 6

/* cdp_openssl_args_map value: the call's buffer, its size, the _ex
 * functions' out count and the transmission type (low byte; the upper half
 * is the socket's descriptor + 1 once the dispatchers saw it). */
enum { CDP_ARG_BUF = 0, CDP_ARG_NUM = 1, CDP_ARG_OUT = 2, CDP_ARG_TYPE = 3 };

static __always_inline int cdp_flow_enabled(void)
{
    return g_features.is_enabled[CDP_FEATURE_FLOW] != 0;
}

static __always_inline int cdp_stash(__u8 type, const void *buf, __u64 num, const void *out)
{
    if (!cdp_flow_enabled() || !buf)
        return 0;
    pid_t tid = (pid_t)bpf_get_current_pid_tgid();
    struct sarnel_args_4 args = {};
    args.args[CDP_ARG_BUF] = (__u64)buf;
    args.args[CDP_ARG_NUM] = num;
    args.args[CDP_ARG_OUT] = (__u64)out;
    args.args[CDP_ARG_TYPE] = type;
    bpf_map_update_elem(&cdp_openssl_args_map, &tid, &args, BPF_ANY);
    return 0;
}

/* Appends a 16-byte command name TLV at off; returns the new end. */
static __always_inline __u32 cdp_put_comm(struct alloc_slab *slab, __u32 off, __u16 type, const char *kernel_comm)
{
    if (off > SARNEL_ALLOC_SLAB_SIZE - CDP_TLV_HEADER - CDP_COMM_LEN)
        return off;
    tlv_t *tlv = (tlv_t *)&slab->buf[off];
    tlv->type = type;
    tlv->length = CDP_COMM_LEN;
    if (kernel_comm)
        bpf_probe_read_kernel(&slab->buf[off + CDP_TLV_HEADER], CDP_COMM_LEN, kernel_comm);
    else
        bpf_get_current_comm(&slab->buf[off + CDP_TLV_HEADER], CDP_COMM_LEN);
    return off + CDP_TLV_HEADER + CDP_COMM_LEN;
}

static __always_inline int cdp_send(struct pt_regs *ctx, int ex)
{
    pid_t tid = (pid_t)bpf_get_current_pid_tgid();
    struct sarnel_args_4 *stashed = bpf_map_lookup_elem(&cdp_openssl_args_map, &tid);
    if (!stashed)
        return 0;
    struct sarnel_args_4 args = *stashed;
    bpf_map_delete_elem(&cdp_openssl_args_map, &tid);
    if (!cdp_flow_enabled())
        return 0;

    long ret = PT_REGS_RC(ctx);
    __u64 length = 0;
    if (ex) {
        /* SSL_*_ex: 1 on success, the count through the out pointer. */
        if ((int)ret != 1 || !args.args[CDP_ARG_OUT])
            return 0;
        if (bpf_probe_read_user(&length, sizeof(length), (const void *)args.args[CDP_ARG_OUT]) != 0) {
            SARNEL_ERROR(BPF_ERR_FLOW_USER_POINTER_READ_FAILED, (__u8)args.args[CDP_ARG_TYPE], 0, 0);
            return 0;
        }
    } else {
        if ((int)ret <= 0)
            return 0;
        length = (__u64)(int)ret;
    }
    if (length == 0)
        return 0;
    if (length > CDP_SEGMENT_MAX * CDP_SEGMENTS_MAX) {
        sarnel_count_stat(BPF_STATS_FLOW_DATA_SIZE_EXCEEDED);
        length = CDP_SEGMENT_MAX * CDP_SEGMENTS_MAX;
    }
    __u32 count = (__u32)((length + CDP_SEGMENT_MAX - 1) / CDP_SEGMENT_MAX);
    __u8 type = (__u8)args.args[CDP_ARG_TYPE];
    __u64 fd_plus_one = args.args[CDP_ARG_TYPE] >> 32;

    /* The tuple of the call's IPv4 TCP socket. */
    connection_tuple_v4_t tuple = {};
    __u16 family = 0;
    struct sock *sk = fd_plus_one ? sarnel_fd_sock(fd_plus_one - 1) : 0;
    if (sk && BPF_CORE_READ(sk, __sk_common.skc_family) == CDP_AF_INET &&
        BPF_CORE_READ(sk, sk_protocol) == CDP_IPPROTO_TCP) {
        sarnel_sock_tuple_v4(sk, &tuple);
        family = CDP_AF_INET;
        sarnel_count_stat(BPF_STATS_FLOW_FD_BIO_GUESS_SUCCEEDED);
    } else {
        sarnel_count_stat(BPF_STATS_FLOW_FD_BIO_GUESS_FAILED);
    }

    __u64 pid_tgid = bpf_get_current_pid_tgid();
    struct upid_entry *entry = sarnel_upid_lookup((__s32)(pid_tgid >> 32));
    __u64 upid = entry ? entry->upid : 0;
    struct task_struct *task = bpf_get_current_task_btf();
    struct task_struct *leader = BPF_CORE_READ(task, group_leader);

    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_FLOW_NOMEM, type, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_FLOW_DATA);
        return 0;
    }
    const __u8 *source = (const __u8 *)args.args[CDP_ARG_BUF];
    for (__u32 i = 0; i < CDP_SEGMENTS_MAX; i++) {
        if (i >= count)
            break;
        __u64 done = (__u64)i * CDP_SEGMENT_MAX;
        __u64 part = length - done;
        if (part > CDP_SEGMENT_MAX)
            part = CDP_SEGMENT_MAX;
        barrier_var(part);
        if (part == 0 || part > CDP_SEGMENT_MAX)
            break;

        sarnel_msg_flow_data_t *msg = (sarnel_msg_flow_data_t *)slab->buf;
        __builtin_memset(msg, 0, sizeof(*msg));
        msg->header.kind = SARNEL_MSG_FLOW_DATA;
        msg->time_ns = sarnel_real_now_ns();
        msg->family = family;
        msg->transmission_type = type;
        msg->upid = upid;
        msg->uid = (__u32)bpf_get_current_uid_gid();
        msg->segment_index = i;
        msg->segment_count = count;
        msg->last_segment = i + 1 == count;

        __u32 off = sizeof(sarnel_msg_flow_data_t);
        if (family) {
            tlv_t *tuple_tlv = (tlv_t *)&slab->buf[off];
            tuple_tlv->type = TLV_NET_TUPLE_V4;
            tuple_tlv->length = sizeof(tuple);
            __builtin_memcpy(&slab->buf[off + CDP_TLV_HEADER], &tuple, sizeof(tuple));
            off += CDP_TLV_HEADER + sizeof(tuple);
        }
        tlv_t *data = (tlv_t *)&slab->buf[off];
        data->type = TLV_NET_DATA;
        data->length = (__u16)part;
        if (bpf_probe_read_user(&slab->buf[off + CDP_TLV_HEADER], part, source + done) != 0) {
            SARNEL_ERROR(BPF_ERR_FLOW_USER_POINTER_READ_FAILED, type, i, 0);
            break;
        }
        off += CDP_TLV_HEADER + (__u32)part;
        off = cdp_put_comm(slab, off, TLV_TASK_COMM, 0);
        off = cdp_put_comm(slab, off, TLV_TASK_COMM_LEADER, (const char *)&leader->comm);
        msg->tlv_size = off - sizeof(sarnel_msg_flow_data_t);
        sarnel_msg_send(upid, entry ? &entry->info : 0, slab->buf, off, SARNEL_NO_SEQNO_OFFSET);
    }
    sarnel_slab_free(slab);
    return 0;
}

SARNEL_PROGRAM(cdp_openssl_write_uprobe, struct pt_regs *ctx)
{
    return cdp_stash(FLOW_TRANSMISSION_TYPE_SSL_WRITE, (const void *)PT_REGS_PARM2(ctx),
                     (__u64)(int)PT_REGS_PARM3(ctx), 0);
}

SARNEL_PROGRAM(cdp_openssl_write_ex_uprobe, struct pt_regs *ctx)
{
    return cdp_stash(FLOW_TRANSMISSION_TYPE_SSL_WRITE_EX, (const void *)PT_REGS_PARM2(ctx), PT_REGS_PARM3(ctx),
                     (const void *)PT_REGS_PARM4(ctx));
}

SARNEL_PROGRAM(cdp_openssl_read_uprobe, struct pt_regs *ctx)
{
    return cdp_stash(FLOW_TRANSMISSION_TYPE_SSL_READ, (const void *)PT_REGS_PARM2(ctx),
                     (__u64)(int)PT_REGS_PARM3(ctx), 0);
}

SARNEL_PROGRAM(cdp_openssl_read_ex_uprobe, struct pt_regs *ctx)
{
    return cdp_stash(FLOW_TRANSMISSION_TYPE_SSL_READ_EX, (const void *)PT_REGS_PARM2(ctx), PT_REGS_PARM3(ctx),
                     (const void *)PT_REGS_PARM4(ctx));
}

SARNEL_PROGRAM(cdp_openssl_write_uretprobe, struct pt_regs *ctx) { return cdp_send(ctx, 0); }

SARNEL_PROGRAM(cdp_openssl_write_ex_uretprobe, struct pt_regs *ctx) { return cdp_send(ctx, 1); }

SARNEL_PROGRAM(cdp_openssl_read_uretprobe, struct pt_regs *ctx) { return cdp_send(ctx, 0); }

SARNEL_PROGRAM(cdp_openssl_read_ex_uretprobe, struct pt_regs *ctx) { return cdp_send(ctx, 1); }
