// SPDX-License-Identifier: GPL-2.0
/* Programs over the producer library (common/ringbuf.h), linked with the
 * object's contract (the real map table), that the ring tests and the drain
 * benchmark run with BPF_PROG_TEST_RUN. Arguments arrive as the raw
 * tracepoint's u64 arguments. */

#include "sarnel.h"
#include "common/ringbuf.h"

/* The record the producer writes: a header, the ring's sequence number, the
 * kernel time it was built at, and who built it. Padded up to the size the
 * caller asks for. */
struct ring_test_msg {
    sarnel_msg_header_t header;
    __u64 seqno;   /* 8 */
    __u64 time_ns; /* 16: bpf_ktime_get_ns() */
    __u64 upid;    /* 24 */
    __u32 producer;
    __u32 serial;
};
#define RING_TEST_SEQNO_OFFSET 8

/* The info word of each test process (UPID). */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, __u64);
    __type(value, __u64);
    __uint(max_entries, 16384);
} ring_test_procs SEC(".maps");

/* Inputs and outputs of the table programs. */
struct ring_test_cell {
    struct sarnel_ratelimit_entry bucket;
    __u64 info;
    __u64 result;
    __u64 extra;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, struct ring_test_cell);
    __uint(max_entries, 1);
} ring_test_cells SEC(".maps");

struct produce_state {
    __u64 upid;
    __u32 kind;
    __u32 size;
    __u32 producer;
    __u32 sent;
    __u32 serial;
};

static long produce_one(__u64 index, void *context)
{
    struct produce_state *state = context;
    __u64 upid = state->upid;
    __u64 *info = bpf_map_lookup_elem(&ring_test_procs, &upid);
    if (!info)
        return 1;
    struct alloc_slab *slab = sarnel_slab_alloc();
    if (!slab)
        return 0;
    struct ring_test_msg *msg = (struct ring_test_msg *)slab->buf;
    msg->header.kind = state->kind;
    msg->header.reserved = 0;
    msg->seqno = 0;
    msg->time_ns = bpf_ktime_get_ns();
    msg->upid = upid;
    msg->producer = state->producer;
    msg->serial = state->serial++;
    /* Each kind through the send its programs use. */
    int sent;
    if (state->kind == SARNEL_MSG_EXIT)
        sent = sarnel_msg_send_exit(upid, info, slab->buf, state->size);
    else if (state->kind == SARNEL_MSG_EXEC)
        sent = sarnel_msg_send_exec(upid, info, slab->buf, state->size, RING_TEST_SEQNO_OFFSET);
    else
        sent = sarnel_msg_send(upid, info, slab->buf, state->size, RING_TEST_SEQNO_OFFSET);
    if (sent == SARNEL_SEND_OK)
        state->sent++;
    sarnel_slab_free(slab);
    return 0;
}

/* args: upid, kind, count, record size, producer id. Returns the records
 * written. A process seen for the first time is placed by the balancing. */
SEC("raw_tp")
int ring_test_produce(struct bpf_raw_tracepoint_args *ctx)
{
    struct produce_state state = {
        .upid = ctx->args[0],
        .kind = (__u32)ctx->args[1],
        .size = (__u32)ctx->args[3],
        .producer = (__u32)ctx->args[4],
    };
    if (state.size < sizeof(struct ring_test_msg))
        state.size = sizeof(struct ring_test_msg);
    __u64 *info = bpf_map_lookup_elem(&ring_test_procs, &state.upid);
    if (!info) {
        /* Ring index 31 is out of range: the balancing places it. */
        __u64 fresh = sarnel_rb_info_with(0, UPID_INFO_RB_INDEX_MASK, 0);
        bpf_map_update_elem(&ring_test_procs, &state.upid, &fresh, BPF_NOEXIST);
        info = bpf_map_lookup_elem(&ring_test_procs, &state.upid);
        if (!info)
            return 0;
        sarnel_rb_balance(info);
    }
    bpf_loop((__u32)ctx->args[2], produce_one, &state, 0);
    return state.sent;
}

/* args: tick, tokens, now tick. Runs one take on the bucket of cell 0 and
 * leaves the bucket there; result = whether the record may be written. */
SEC("raw_tp")
int ring_test_bucket(struct bpf_raw_tracepoint_args *ctx)
{
    __u32 zero = 0;
    struct ring_test_cell *cell = bpf_map_lookup_elem(&ring_test_cells, &zero);
    if (!cell)
        return -1;
    cell->bucket.tick = ctx->args[0];
    cell->bucket.tokens = (__s64)ctx->args[1];
    cell->result = sarnel_ratelimit_take(&cell->bucket, ctx->args[2]);
    return 0;
}

/* args: upid, kind, count. Returns how many of count back-to-back records
 * the real bucket of (upid, kind) lets through. */
struct allow_state {
    __u64 upid;
    __u32 kind;
    __u32 allowed;
};
static long allow_one(__u64 index, void *context)
{
    struct allow_state *state = context;
    if (sarnel_ratelimit_allow(state->upid, state->kind, bpf_ktime_get_ns()))
        state->allowed++;
    return 0;
}
SEC("raw_tp")
int ring_test_allow(struct bpf_raw_tracepoint_args *ctx)
{
    struct allow_state state = {.upid = ctx->args[0], .kind = (__u32)ctx->args[1]};
    bpf_loop((__u32)ctx->args[2], allow_one, &state, 0);
    return state.allowed;
}

/* args: info word. Balances the word of cell 0; result = the ring chosen,
 * info = the word afterwards. */
SEC("raw_tp")
int ring_test_choose(struct bpf_raw_tracepoint_args *ctx)
{
    __u32 zero = 0;
    struct ring_test_cell *cell = bpf_map_lookup_elem(&ring_test_cells, &zero);
    if (!cell)
        return -1;
    cell->info = ctx->args[0];
    cell->result = sarnel_rb_balance(&cell->info);
    cell->extra = sarnel_rb_next_info(cell->info);
    return 0;
}

/* args: error code, reports. Returns the ERROR records written. */
SEC("raw_tp")
int ring_test_error(struct bpf_raw_tracepoint_args *ctx)
{
    int written = 0;
    __u32 code = (__u32)ctx->args[0];
    __u32 reports = (__u32)ctx->args[1];
    for (__u32 i = 0; i < 16 && i < reports; i++)
        written += SARNEL_ERROR(code, i, 0, 0);
    return written;
}

/* Takes slabs until the CPU's queue is empty (at most 9 tries), frees them
 * all, then takes one more. Returns taken * 10 + (1 when the last one came). */
SEC("raw_tp")
int ring_test_slabs(struct bpf_raw_tracepoint_args *ctx)
{
    struct alloc_slab *slabs[SARNEL_SLABS_PER_QUEUE + 1] = {};
    int taken = 0;
#pragma unroll
    for (int i = 0; i < SARNEL_SLABS_PER_QUEUE + 1; i++) {
        slabs[i] = sarnel_slab_alloc();
        if (slabs[i])
            taken++;
    }
#pragma unroll
    for (int i = 0; i < SARNEL_SLABS_PER_QUEUE + 1; i++)
        sarnel_slab_free(slabs[i]);
    struct alloc_slab *again = sarnel_slab_alloc();
    sarnel_slab_free(again);
    return taken * 10 + (again ? 1 : 0);
}
