// SPDX-License-Identifier: GPL-2.0
/* Attack-surface extraction: the dispatchers' surface family (see
 * common/syscalls.h). Included by process.bpf.c after the network family,
 * whose socket helpers it uses.
 *
 * While the "surface" feature is on, data that read, recvfrom or recvmsg
 * received on a TCP socket whose local port is one of the monitored ports of
 * surface_context_map, and that begins with an HTTP request, gives one
 * SURFACE_EXTRACTION record: the request line and the header lines that the
 * map's extraction flags select, as received. Each reported request adds one
 * to the map's count; once the count reaches the maximum nothing more is
 * reported until user space writes the record again.
 *
 * Like the network family it reads the arguments again at exit (the
 * registers are intact there) and does not follow ia32 tasks. With the
 * feature off a read costs one byte test here. */
#ifndef SARNEL_BPF_SYSCALLS_SURFACE_H
#define SARNEL_BPF_SYSCALLS_SURFACE_H

#include "common/syscalls.h"
#include "syscalls/network.h"

#define SARNEL_SURFACE_SYS_WORD(word)                                                                  \
    (SARNEL_SYS_BIT(SARNEL_NET_NR_READ, word) | SARNEL_SYS_BIT(SARNEL_NET_NR_RECVFROM, word) |         \
     SARNEL_SYS_BIT(SARNEL_NET_NR_RECVMSG, word))
#define SARNEL_SURFACE_ENTER_WORD(word) 0ull

/* A peek leaves the bytes for the read that follows; only that one counts. */
#define SARNEL_SURFACE_MSG_PEEK 2

/* The head of the received data that is searched: the request line and the
 * headers must lie in it. It is copied to the upper part of the slab, well
 * clear of the record, which is built from offset 0. */
#define SARNEL_SURFACE_RAW_AT 24576u
#define SARNEL_SURFACE_RAW_MAX 4096u
#define SARNEL_SURFACE_RAW_MASK (SARNEL_SURFACE_RAW_MAX - 1)
/* Offsets of the record's bytes are masked with this for the verifier;
 * the record never reaches it (fixed part, two TLVs of at most a raw area
 * each). */
#define SARNEL_SURFACE_OUT_MASK 16383u
/* The scan's state sits in the slab too: values the verifier cannot know
 * let it treat the loop's steps alike instead of walking every one. */
#define SARNEL_SURFACE_SCAN_AT (SARNEL_SURFACE_RAW_AT - 64)
_Static_assert(SARNEL_SURFACE_OUT_MASK + SARNEL_SURFACE_RAW_MAX < SARNEL_SURFACE_SCAN_AT, "surface record area");
_Static_assert(SARNEL_SURFACE_RAW_AT + SARNEL_SURFACE_RAW_MAX + 16 <= SARNEL_ALLOC_SLAB_SIZE, "surface raw area");
/* The count and the maximum share one aligned 64-bit word (see below). */
_Static_assert(__builtin_offsetof(surface_context_t, num_requests_processed) == 0 &&
                   __builtin_offsetof(surface_context_t, max_requests_processed) == 4,
               "surface count word");

#define SARNEL_SURFACE_START_TLV_AT (sizeof(sarnel_msg_surface_probe_t))
#define SARNEL_SURFACE_START_AT (SARNEL_SURFACE_START_TLV_AT + SARNEL_TLV_HEADER)
/* The request line travels with CR LF and a NUL behind it. */
#define SARNEL_SURFACE_START_TAIL 3

/* Header names compared as little-endian words: the name bytes, the bits
 * that fold upper-case letters (0x20 on letters only, so no other byte can
 * pass for one) and the bytes that take part. */
#define SARNEL_SURFACE_B(c, i) ((__u64)(__u8)(c) << (8 * (i)))
#define SARNEL_SURFACE_W8(a, b, c, d, e, f, g, h)                                                      \
    (SARNEL_SURFACE_B(a, 0) | SARNEL_SURFACE_B(b, 1) | SARNEL_SURFACE_B(c, 2) | SARNEL_SURFACE_B(d, 3) | \
     SARNEL_SURFACE_B(e, 4) | SARNEL_SURFACE_B(f, 5) | SARNEL_SURFACE_B(g, 6) | SARNEL_SURFACE_B(h, 7))
#define SARNEL_SURFACE_L 0x20
/* "host:" */
#define SARNEL_SURFACE_HOST SARNEL_SURFACE_W8('h', 'o', 's', 't', ':', 0, 0, 0)
#define SARNEL_SURFACE_HOST_FOLD                                                                       \
    SARNEL_SURFACE_W8(SARNEL_SURFACE_L, SARNEL_SURFACE_L, SARNEL_SURFACE_L, SARNEL_SURFACE_L, 0, 0, 0, 0)
#define SARNEL_SURFACE_HOST_KEEP 0xffffffffffull
/* "forwarded:" */
#define SARNEL_SURFACE_FWD0 SARNEL_SURFACE_W8('f', 'o', 'r', 'w', 'a', 'r', 'd', 'e')
#define SARNEL_SURFACE_FWD1 SARNEL_SURFACE_W8('d', ':', 0, 0, 0, 0, 0, 0)
#define SARNEL_SURFACE_FWD0_FOLD 0x2020202020202020ull
#define SARNEL_SURFACE_FWD1_FOLD SARNEL_SURFACE_W8(SARNEL_SURFACE_L, 0, 0, 0, 0, 0, 0, 0)
#define SARNEL_SURFACE_FWD1_KEEP 0xffffull
/* "x-forwarded-for:" */
#define SARNEL_SURFACE_XFF0 SARNEL_SURFACE_W8('x', '-', 'f', 'o', 'r', 'w', 'a', 'r')
#define SARNEL_SURFACE_XFF1 SARNEL_SURFACE_W8('d', 'e', 'd', '-', 'f', 'o', 'r', ':')
#define SARNEL_SURFACE_XFF0_FOLD                                                                       \
    SARNEL_SURFACE_W8(SARNEL_SURFACE_L, 0, SARNEL_SURFACE_L, SARNEL_SURFACE_L, SARNEL_SURFACE_L,       \
                      SARNEL_SURFACE_L, SARNEL_SURFACE_L, SARNEL_SURFACE_L)
#define SARNEL_SURFACE_XFF1_FOLD                                                                       \
    SARNEL_SURFACE_W8(SARNEL_SURFACE_L, SARNEL_SURFACE_L, SARNEL_SURFACE_L, 0, SARNEL_SURFACE_L,       \
                      SARNEL_SURFACE_L, SARNEL_SURFACE_L, 0)

static __always_inline __u64 sarnel_surface_from_ia32(__u64 nr)
{
    return SARNEL_NR_NONE;
}

static __always_inline int sarnel_surface_port_monitored(const surface_context_t *config, __u16 port)
{
    if (!port)
        return 0;
#pragma unroll
    for (int i = 0; i < 4; i++) {
        __u16 monitored = config->monitored_ports[i];
        if (!monitored)
            return 0;
        if (monitored == port)
            return 1;
    }
    return 0;
}

/* Whether the header line of len bytes (its end left out) at start of the
 * raw area is one that the flags select. Header names are compared without
 * regard to case, as HTTP has them. */
static __always_inline int sarnel_surface_header_wanted(struct alloc_slab *slab, __u32 start, __u32 len, __u32 flags)
{
    __u64 w[2] = {};
    bpf_probe_read_kernel(w, sizeof(w), &slab->buf[SARNEL_SURFACE_RAW_AT + (start & SARNEL_SURFACE_RAW_MASK)]);
    if ((flags & SURFACE_EXTRACT_HTTP_HOST_HEADER) && len >= 5 &&
        ((w[0] | SARNEL_SURFACE_HOST_FOLD) & SARNEL_SURFACE_HOST_KEEP) == SARNEL_SURFACE_HOST)
        return 1;
    if (!(flags & SURFACE_EXTRACT_HTTP_FORWARDED_HEADER))
        return 0;
    if (len >= 10 && (w[0] | SARNEL_SURFACE_FWD0_FOLD) == SARNEL_SURFACE_FWD0 &&
        ((w[1] | SARNEL_SURFACE_FWD1_FOLD) & SARNEL_SURFACE_FWD1_KEEP) == SARNEL_SURFACE_FWD1)
        return 1;
    return len >= 16 && (w[0] | SARNEL_SURFACE_XFF0_FOLD) == SARNEL_SURFACE_XFF0 &&
           (w[1] | SARNEL_SURFACE_XFF1_FOLD) == SARNEL_SURFACE_XFF1;
}

/* The line scan over the raw area, at SARNEL_SURFACE_SCAN_AT. */
struct sarnel_surface_scan {
    __u32 flags;      /* extraction flags */
    __u32 line_start; /* raw offset of the line being read */
    __u32 out;        /* record offset of the next selected header byte */
    __u32 start_len;  /* the request line without its end; valid once lines > 0 */
    __u32 lines;      /* lines ended so far */
};
_Static_assert(sizeof(struct sarnel_surface_scan) <= 64, "surface scan state");

/* One byte of the scan (a bpf_loop callback). At each line end: the first
 * line is the request line; after it, selected header lines are copied as
 * received, line end included; an empty line ends the headers. */
static long sarnel_surface_scan_step(__u64 index, void *data)
{
    struct alloc_slab *slab = *(struct alloc_slab **)data;
    if (!slab || index >= SARNEL_SURFACE_RAW_MAX)
        return 1;
    struct sarnel_surface_scan *scan = (struct sarnel_surface_scan *)&slab->buf[SARNEL_SURFACE_SCAN_AT];
    __u32 at = (__u32)index;
    if (slab->buf[SARNEL_SURFACE_RAW_AT + (at & SARNEL_SURFACE_RAW_MASK)] != '\n')
        return 0;
    __u32 start = scan->line_start;
    __u32 end = at;
    if (end > start && slab->buf[SARNEL_SURFACE_RAW_AT + ((end - 1) & SARNEL_SURFACE_RAW_MASK)] == '\r')
        end--;
    scan->line_start = at + 1;
    if (scan->lines++ == 0) {
        __u32 len = end - start;
        scan->start_len = len;
        if (scan->flags & SURFACE_EXTRACT_HTTP_REQUEST_START_LINE)
            scan->out = SARNEL_SURFACE_START_AT + len + SARNEL_SURFACE_START_TAIL + SARNEL_TLV_HEADER;
        return 0;
    }
    if (end == start)
        return 1;
    if (!sarnel_surface_header_wanted(slab, start, end - start, scan->flags))
        return 0;
    __u32 copy = at + 1 - start;
    __u32 out = scan->out;
    if (copy > SARNEL_SURFACE_RAW_MAX || out > SARNEL_SURFACE_OUT_MASK)
        return 1;
    barrier_var(copy);
    copy &= 2 * SARNEL_SURFACE_RAW_MAX - 1;
    bpf_probe_read_kernel(&slab->buf[out & SARNEL_SURFACE_OUT_MASK], copy,
                          &slab->buf[SARNEL_SURFACE_RAW_AT + (start & SARNEL_SURFACE_RAW_MASK)]);
    scan->out = out + copy;
    return 0;
}

/* read, recvfrom (fd, buffer, length, flags) and recvmsg (fd, msghdr,
 * flags) on a monitored TCP port. */
__noinline int sarnel_sys_exit_surface(struct bpf_raw_tracepoint_args *ctx, __s64 ret, __u64 nr)
{
    if (!ctx || ret <= 0 || !g_features.surface_enabled || sarnel_sys_compat())
        return 0;
    __u32 key = 0;
    surface_context_t *config = bpf_map_lookup_elem(&surface_context_map, &key);
    if (!config || config->num_requests_processed >= config->max_requests_processed)
        return 0;
    __u64 args[6] = {};
    sarnel_net_args(ctx, args);
    const __u8 *ubuf = (const __u8 *)args[1];
    __u64 len = (__u64)ret;
    if (nr == SARNEL_NET_NR_RECVMSG) {
        struct sarnel_net_msghdr m = {};
        if ((args[2] & SARNEL_SURFACE_MSG_PEEK) || sarnel_net_read_msghdr((const void *)args[1], &m) != 0)
            return 0;
        ubuf = m.base;
        len = len < m.len ? len : m.len;
    } else if (nr == SARNEL_NET_NR_RECVFROM && (args[3] & SARNEL_SURFACE_MSG_PEEK)) {
        return 0;
    }
    struct sarnel_net_sock s = {};
    if (sarnel_net_sock_of(args[0], &s) != 0 || s.protocol != SARNEL_NET_IPPROTO_TCP ||
        (s.family != SARNEL_NET_AF_INET && s.family != SARNEL_NET_AF_INET6))
        return 0;
    struct sock *sk = s.sk;
    if (!sarnel_surface_port_monitored(config, BPF_CORE_READ(sk, __sk_common.skc_num)))
        return 0;
    __u8 head[8] = {};
    if (!ubuf || len < sizeof(head) || bpf_probe_read_user(head, sizeof(head), ubuf) != 0 ||
        !sarnel_net_is_http_request(head))
        return 0;

    struct upid_entry *entry = sarnel_upid_get_or_create((struct task_struct *)bpf_get_current_task());
    if (!entry)
        return 0;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_SURFACE_NOMEM, nr, 0, 0);
        sarnel_count_dropped(SARNEL_MSG_SURFACE_EXTRACTION);
        return 0;
    }
    __u64 size = len < SARNEL_SURFACE_RAW_MAX ? len : SARNEL_SURFACE_RAW_MAX;
    barrier_var(size);
    if (size == 0 || size > SARNEL_SURFACE_RAW_MAX)
        goto out;
    if (bpf_probe_read_user(&slab->buf[SARNEL_SURFACE_RAW_AT], size, ubuf) != 0) {
        sarnel_count_stat(BPF_STATS_NET_COPY_FROM_ITER_FAILED);
        goto out;
    }
    __u32 flags = config->extraction_flags;
    struct sarnel_surface_scan *scan = (struct sarnel_surface_scan *)&slab->buf[SARNEL_SURFACE_SCAN_AT];
    __builtin_memset(scan, 0, sizeof(*scan));
    scan->flags = flags;
    scan->out = SARNEL_SURFACE_START_TLV_AT + SARNEL_TLV_HEADER;
    struct alloc_slab *context = slab;
    bpf_loop((__u32)size, sarnel_surface_scan_step, &context, 0);

    /* Counted only now, when the record is ready to go: the count is of
     * reported requests. One 64-bit add over the count and the maximum
     * beside it (this compiler offers no 32-bit add that returns the old
     * value) hands each request its own place, so exactly the maximum get
     * through however many CPUs race; the add carries into the maximum only
     * from a count of 2^32 - 1, which the check above keeps out of reach of
     * the maxima user space writes. */
    __u64 before = __sync_fetch_and_add((__u64 *)config, 1);
    if ((__u32)before >= (__u32)(before >> 32))
        goto out;

    sarnel_msg_surface_probe_t *msg = (sarnel_msg_surface_probe_t *)slab->buf;
    __builtin_memset(msg, 0, sizeof(*msg));
    msg->header.kind = SARNEL_MSG_SURFACE_EXTRACTION;
    msg->upid = entry->upid;
    msg->time_ns = sarnel_real_now_ns();
    __u32 headers_at = SARNEL_SURFACE_START_TLV_AT;
    /* A request line that does not end within the searched bytes is left
     * out; the request is reported all the same. */
    if ((flags & SURFACE_EXTRACT_HTTP_REQUEST_START_LINE) && scan->lines > 0) {
        __u32 line = scan->start_len;
        if (line >= SARNEL_SURFACE_RAW_MAX)
            goto out;
        barrier_var(line);
        line &= SARNEL_SURFACE_RAW_MASK;
        tlv_t *tlv = (tlv_t *)&slab->buf[SARNEL_SURFACE_START_TLV_AT];
        tlv->type = TLV_HTTP_REQUEST_START_LINE;
        tlv->length = (__u16)(line + SARNEL_SURFACE_START_TAIL);
        if (line)
            bpf_probe_read_kernel(&slab->buf[SARNEL_SURFACE_START_AT], line, &slab->buf[SARNEL_SURFACE_RAW_AT]);
        __u32 tail = SARNEL_SURFACE_START_AT + line;
        slab->buf[tail & SARNEL_SURFACE_OUT_MASK] = '\r';
        slab->buf[(tail + 1) & SARNEL_SURFACE_OUT_MASK] = '\n';
        slab->buf[(tail + 2) & SARNEL_SURFACE_OUT_MASK] = 0;
        headers_at = tail + SARNEL_SURFACE_START_TAIL;
    }
    __u32 end = scan->out;
    if (end < headers_at + SARNEL_TLV_HEADER || end > SARNEL_SURFACE_OUT_MASK)
        goto out;
    tlv_t *headers = (tlv_t *)&slab->buf[headers_at & SARNEL_SURFACE_OUT_MASK];
    headers->type = TLV_HTTP_HEADERS;
    headers->length = (__u16)(end - headers_at - SARNEL_TLV_HEADER);
    msg->tlv_size = end - sizeof(*msg);
    sarnel_msg_send(entry->upid, &entry->info, slab->buf, end, SARNEL_NO_SEQNO_OFFSET);
out:
    sarnel_slab_free(slab);
    return 0;
}

static __always_inline int sarnel_surface_sys_enter(struct bpf_raw_tracepoint_args *ctx, __u64 nr, const __u64 *args)
{
    return 0;
}

/* Never claims a number: the network and file families see the same ones. */
static __always_inline int sarnel_surface_sys_exit(struct bpf_raw_tracepoint_args *ctx, __u64 nr, __s64 ret)
{
    if (!g_features.surface_enabled)
        return 0;
    if (nr == SARNEL_NET_NR_READ || nr == SARNEL_NET_NR_RECVFROM || nr == SARNEL_NET_NR_RECVMSG)
        sarnel_sys_exit_surface(ctx, ret, nr);
    return 0;
}

#endif /* SARNEL_BPF_SYSCALLS_SURFACE_H */
