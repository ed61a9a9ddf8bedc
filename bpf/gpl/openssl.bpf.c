// SPDX-License-Identifier: GPL-2.0
/* TLS plaintext from libssl: SSL_write, SSL_write_ex, SSL_read and
 * SSL_read_ex. The uprobe stashes the caller's buffer per thread; the
 * uretprobe copies what the call actually moved, in FLOW_DATA segments.
 * Both do nothing while the feature "flow" is off. The socket behind the
 * SSL object is the one the thread read or wrote inside the call (the
 * syscall dispatchers note its descriptor in the stash); a TCP one over IPv4
 * gives the records family 2 and its tuple, anything else family 0. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"
#include "common/flow.h"

#define CDP_FEATURE_FLOW 6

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
    __u8 type = (__u8)args.args[CDP_ARG_TYPE];
    __u64 fd_plus_one = args.args[CDP_ARG_TYPE] >> 32;

    /* The call's IPv4 TCP socket gives the tuple; any other, family 0. */
    struct sock *sk = fd_plus_one ? sarnel_fd_sock(fd_plus_one - 1) : 0;
    if (sarnel_flow_sock_is_tcp4(sk)) {
        sarnel_count_stat(BPF_STATS_FLOW_FD_BIO_GUESS_SUCCEEDED);
    } else {
        sk = 0;
        sarnel_count_stat(BPF_STATS_FLOW_FD_BIO_GUESS_FAILED);
    }
    sarnel_flow_send(type, sk, (const __u8 *)args.args[CDP_ARG_BUF], length);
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
