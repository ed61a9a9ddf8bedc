// SPDX-License-Identifier: GPL-2.0
/* TLS plaintext from Go programs, as FLOW_DATA segments while the feature
 * "flow" is on. Go's register ABI (Go 1.17 and later, amd64) passes the
 * receiver in RAX and a slice b as RBX (pointer), RCX (length), RDI
 * (capacity), with the running goroutine in R14; a function with a frame
 * keeps the frame pointer chain (BP), and its register arguments have their
 * spill slots just above its return address.
 *
 * - crypto/tls.(*Conn).Write, at entry: b is the clear text to send
 *   (GOLANG_WRITE).
 * - The deferred unlock closure of crypto/tls.(*Conn).Read (Read.func1 and
 *   the names other Go releases give it), at entry: it runs when Read has
 *   copied what it read into b and stored its count for the return. Read's
 *   BP is still in BP, so b is in Read's spill slots, and the count is in
 *   the slot that the instruction at the closure's return address loads into
 *   AX, Read's first result (GOLANG_READ). Each value is checked against the
 *   others; any mismatch (an unoptimised build, whose deferred calls run
 *   from the runtime, a call from a panic, another compiler's code) gives
 *   no record rather than bytes from a guessed place.
 *
 * The socket comes from the receiver, not from the thread (a goroutine
 * moves between threads while it waits): a crypto/tls.Conn starts with the
 * net.Conn it wraps, and for the net package's TCP connections that leads
 * to the descriptor. A TCP socket of this process whose connection runs
 * over IPv4 (an IPv6 socket with IPv4-mapped addresses too) gives family 2
 * and its tuple, and is tracked for its close; anything else, an IPv6
 * connection among them, gives family 0: flow records carry IPv4 tuples
 * only. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"
#include "common/flow.h"

#define GOTLS_FEATURE_FLOW 6
/* Go stacks never grow past 1 GiB on 64-bit systems. */
#define GOTLS_STACK_MAX (1ull << 30)
/* Bounds for the read closure's checks: a frame's size and the offset of a
 * field in crypto/tls.Conn, both far above any Go release's. */
#define GOTLS_FRAME_MAX (1 << 20)
#define GOTLS_CONN_MAX (1ull << 16)

/* The first field of the runtime's goroutine (g) in every Go release: the
 * bounds of its stack. */
struct gotls_stack {
    __u64 lo;
    __u64 hi;
};

/* True when R14 is the running goroutine, i.e. the binary uses the register
 * ABI: a goroutine's stack holds SP. A binary of the older stack ABI has
 * anything in R14 and its arguments on the stack, so it gives no records
 * rather than bytes from wherever RBX points. */
static __always_inline int gotls_register_abi(struct pt_regs *ctx)
{
    struct gotls_stack stack = {};
    if (bpf_probe_read_user(&stack, sizeof(stack), (const void *)ctx->r14) != 0)
        return 0;
    return stack.lo < stack.hi && stack.hi - stack.lo <= GOTLS_STACK_MAX && stack.lo < ctx->sp && ctx->sp <= stack.hi;
}

/* The IPv4 TCP connection's socket under the crypto/tls.Conn at conn, or
 * null. The Conn's
 * first field is an interface (type word, data word); for a *net.TCPConn the
 * data points at its *netFD, whose poll.FD holds the descriptor after a
 * 16-byte mutex (the same in every release since poll.FD came, Go 1.9).
 * Another connection type leads to a word that is no descriptor of such a
 * socket of this process, which the check refuses. */
static __always_inline struct sock *gotls_conn_sock(__u64 conn)
{
    __u64 data = 0;
    __u64 netfd = 0;
    __s64 fd = -1;
    if (bpf_probe_read_user(&data, sizeof(data), (const void *)(conn + 8)) != 0 ||
        bpf_probe_read_user(&netfd, sizeof(netfd), (const void *)data) != 0 ||
        bpf_probe_read_user(&fd, sizeof(fd), (const void *)(netfd + 16)) != 0)
        return 0;
    if (fd < 0 || fd > 0x7ffffffe)
        return 0;
    struct sock *sk = sarnel_fd_sock((__u64)fd);
    return sarnel_flow_sock_is_tcp4(sk) ? sk : 0;
}

SARNEL_PROGRAM(cdp_golang_tls_write_uprobe, struct pt_regs *ctx)
{
    if (!g_features.is_enabled[GOTLS_FEATURE_FLOW])
        return 0;
    const __u8 *buf = (const __u8 *)ctx->bx;
    __s64 length = (__s64)ctx->cx;
    if (!buf || length <= 0 || !gotls_register_abi(ctx))
        return 0;
    sarnel_flow_send(FLOW_TRANSMISSION_TYPE_GOLANG_WRITE, gotls_conn_sock(ctx->ax), buf, (__u64)length);
    return 0;
}

/* The stack offset from which the instruction at ret loads AX: MOVQ (SP),
 * MOVQ disp8(SP) or MOVQ disp32(SP) into AX; -1 for any other. */
static __always_inline __s64 gotls_result_slot(__u64 ret)
{
    __u8 code[8] = {};
    if (bpf_probe_read_user(code, sizeof(code), (const void *)ret) != 0)
        return -1;
    /* REX.W, MOV r64 <- r/m64, reg AX, base SP through a SIB byte. */
    if (code[0] != 0x48 || code[1] != 0x8b || code[3] != 0x24)
        return -1;
    if (code[2] == 0x04)
        return 0;
    if (code[2] == 0x44)
        return (__s8)code[4];
    if (code[2] == 0x84) {
        __s32 disp = 0;
        __builtin_memcpy(&disp, &code[4], sizeof(disp));
        return disp;
    }
    return -1;
}

/* Read's receiver and b, from its spill slots above its saved BP and
 * return address. */
struct gotls_read_args {
    __u64 conn;
    __u64 buf;
    __s64 len;
};

SARNEL_PROGRAM(cdp_golang_tls_read_uprobe, struct pt_regs *ctx)
{
    if (!g_features.is_enabled[GOTLS_FEATURE_FLOW] || !gotls_register_abi(ctx))
        return 0;
    __u64 sp = ctx->sp;
    __u64 ret = 0;
    if (bpf_probe_read_user(&ret, sizeof(ret), (const void *)sp) != 0)
        return 0;
    __s64 slot = gotls_result_slot(ret);
    if (slot < 0 || slot > GOTLS_FRAME_MAX)
        return 0;
    /* Once the closure returns, SP is Read's again: the return address
     * popped. */
    __s64 count = 0;
    if (bpf_probe_read_user(&count, sizeof(count), (const void *)(sp + 8 + slot)) != 0)
        return 0;
    struct gotls_read_args args = {};
    if (bpf_probe_read_user(&args, sizeof(args), (const void *)(ctx->bp + 16)) != 0)
        return 0;
    /* The closure holds the lock it releases, a field of the receiver: the
     * check that the spill slots are Read's. */
    __u64 lock = 0;
    if (bpf_probe_read_user(&lock, sizeof(lock), (const void *)(ctx->dx + 8)) != 0)
        return 0;
    if (lock <= args.conn || lock - args.conn >= GOTLS_CONN_MAX)
        return 0;
    if (count <= 0 || count > args.len || !args.buf)
        return 0;
    sarnel_flow_send(FLOW_TRANSMISSION_TYPE_GOLANG_READ, gotls_conn_sock(args.conn), (const __u8 *)args.buf,
                     (__u64)count);
    return 0;
}
