// SPDX-License-Identifier: GPL-2.0
/* TLS plaintext from Go programs. crypto/tls.(*Conn).Write is probed at its
 * entry, where its buffer is the clear text the program sends: FLOW_DATA
 * segments of type GOLANG_WRITE while the feature "flow" is on. Go's
 * register ABI (Go 1.17 and later, amd64) passes the receiver in RAX and the
 * slice b as RBX (pointer), RCX (length), RDI (capacity), with the running
 * goroutine in R14. The Go runtime has no socket call under Write on the same
 * thread that could be relied on, so the records carry family 0.
 *
 * The read program keeps a neutral body: the deferred unlock closures of
 * crypto/tls.(*Conn).Read that the uprobe manager attaches it to see
 * neither the buffer nor the count that Read returns (both live in Read's
 * frame at places the compiler chooses), so no clear text can be taken
 * there. */

#include "sarnel.h"
#include "program_tags.h"
#include "common/ringbuf.h"
#include "common/process.h"
#include "common/flow.h"

#define GOTLS_FEATURE_FLOW 6
/* Go stacks never grow past 1 GiB on 64-bit systems. */
#define GOTLS_STACK_MAX (1ull << 30)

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

SARNEL_PROGRAM(cdp_golang_tls_write_uprobe, struct pt_regs *ctx)
{
    if (!g_features.is_enabled[GOTLS_FEATURE_FLOW])
        return 0;
    const __u8 *buf = (const __u8 *)ctx->bx;
    __s64 length = (__s64)ctx->cx;
    if (!buf || length <= 0 || !gotls_register_abi(ctx))
        return 0;
    sarnel_flow_send(FLOW_TRANSMISSION_TYPE_GOLANG_WRITE, 0, buf, (__u64)length);
    return 0;
}

SARNEL_PROGRAM(cdp_golang_tls_read_uprobe, struct pt_regs *ctx) { return 0; }
