// SPDX-License-Identifier: GPL-2.0
/* The producer side of the record path, shared by every program source:
 * slab buffers to build a message in, the per-process ring index and
 * sequence number, the ring choice from the order user space publishes, the
 * exec/exit reserve, the per-process per-kind token bucket, the telemetry
 * counters and the ERROR records on their own ring.
 *
 * Include after sarnel.h (the map table and the contract globals).
 *
 * A message is written in one piece: the caller builds it (header first) in
 * a slab or on the stack and hands it to sarnel_msg_send(), which reserves
 * the record with a dynptr (the size need not be a constant), copies the
 * message in, stores the record's number at the caller's offset and
 * submits.
 *
 * A record's number is its place in the ring: the ring's byte position
 * right after it, which is where the consumer stands once it has taken the
 * record. The ring hands records over in the order of their places, so the
 * numbers follow that order exactly, whichever CPU reserved when and
 * however long it took between its reserve and its number (a count taken
 * beside the reserve cannot: a producer held up between the two would let a
 * later record take a lower number). A record that is not written takes no
 * place, so the numbers leave no gap: each record's number is the one
 * before plus its own length rounded up to 8, header included.
 * producer_seqnos counts the records written to each ring, so the records
 * received from ring r equal its growth. */
#ifndef SARNEL_BPF_COMMON_RINGBUF_H
#define SARNEL_BPF_COMMON_RINGBUF_H

#define SARNEL_RB_MAX_RINGS 24
/* Largest message: one slab. */
#define SARNEL_MSG_MAX_SIZE SARNEL_ALLOC_SLAB_SIZE
#define SARNEL_SLABS_PER_QUEUE 8

/* Token bucket of one (UPID, kind). */
#define SARNEL_RL_CAPACITY 10000
#define SARNEL_RL_NEW_ENTRY_TOKENS 9999
#define SARNEL_RL_TICK_NS 6000000ull

/* ERROR records: at most one per code per second. */
#define SARNEL_ERROR_INTERVAL_NS 1000000000ull

/* No number to store in the message. */
#define SARNEL_NO_SEQNO_OFFSET 0xffffffffu

/* Results of sarnel_msg_send(). */
#define SARNEL_SEND_OK 0
#define SARNEL_SEND_RATELIMITED 1
#define SARNEL_SEND_DROPPED 2
#define SARNEL_SEND_INVALID 3

/* msg_ratelimit key and value (the map's 16-byte opaque types). The ERROR
 * reports keep their last time in the same table under UPID 0, kind
 * SARNEL_MSG_ERROR and the error code as sub-key: an eviction there only
 * lets one report through early. */
struct sarnel_ratelimit_key {
    __u64 upid;
    __u32 kind;
    __u32 sub;
};
struct sarnel_ratelimit_entry {
    __u64 tick;   /* 6-ms ticks of the monotonic clock; last report time in ns for ERROR entries */
    __s64 tokens;
};
_Static_assert(sizeof(struct sarnel_ratelimit_key) == sizeof(ratelimit_key_t), "ratelimit key");
_Static_assert(sizeof(struct sarnel_ratelimit_entry) == sizeof(ratelimit_entry_t), "ratelimit entry");

/* ---------------------------------------------------------------------- */
/* Telemetry                                                                */
/* ---------------------------------------------------------------------- */

static __always_inline void sarnel_count_sent(__u32 kind)
{
    if (kind < SARNEL_MSG_MAX)
        __sync_fetch_and_add(&g_telemetry.sent[kind], 1);
}

static __always_inline void sarnel_count_dropped(__u32 kind)
{
    if (kind < SARNEL_MSG_MAX)
        __sync_fetch_and_add(&g_telemetry.drops[kind], 1);
}

static __always_inline void sarnel_count_ratelimited(__u32 kind)
{
    if (kind < SARNEL_MSG_MAX)
        __sync_fetch_and_add(&g_telemetry.ratelimited[kind], 1);
}

static __always_inline void sarnel_count_stat(__u32 counter)
{
    if (counter < BPF_STATS_COUNTER_MAX)
        __sync_fetch_and_add(&g_telemetry.stats[counter], 1);
}

/* ---------------------------------------------------------------------- */
/* ERROR records                                                            */
/* ---------------------------------------------------------------------- */

/* Whether a report of code may be written now: the first caller after a
 * second has passed wins the compare-and-swap of the last time. */
static __always_inline int sarnel_error_report_due(__u32 code, __u64 now)
{
    struct sarnel_ratelimit_key key = {.upid = 0, .kind = SARNEL_MSG_ERROR, .sub = code};
    struct sarnel_ratelimit_entry *entry = bpf_map_lookup_elem(&msg_ratelimit, &key);
    if (!entry) {
        struct sarnel_ratelimit_entry fresh = {.tick = now, .tokens = 0};
        /* Of several first reports only the one that creates the entry is due. */
        return bpf_map_update_elem(&msg_ratelimit, &key, &fresh, BPF_NOEXIST) == 0;
    }
    __u64 last = entry->tick;
    if (now - last < SARNEL_ERROR_INTERVAL_NS)
        return 0;
    return __sync_val_compare_and_swap(&entry->tick, last, now) == last;
}

/* Counts the error and, at most once a second per code, writes an ERROR
 * record to ringbuf_error. Returns 1 when a record was written. */
static __noinline int sarnel_report_error(__u32 code, __u32 line, __u64 param1, __u64 param2, __u64 param3)
{
    if (code >= BPF_ERR_MAX)
        return 0;
    __sync_fetch_and_add(&g_telemetry.errors[code], 1);
    if (!sarnel_error_report_due(code, bpf_ktime_get_ns()))
        return 0;
    struct {
        sarnel_msg_header_t header;
        sarnel_msg_error_t error;
    } *record = bpf_ringbuf_reserve(&ringbuf_error, sizeof(*record), 0);
    if (!record) {
        sarnel_count_dropped(SARNEL_MSG_ERROR);
        return 0;
    }
    record->header.kind = SARNEL_MSG_ERROR;
    record->header.reserved = 0;
    record->error.kind = code;
    record->error.line = line;
    record->error.param1 = param1;
    record->error.param2 = param2;
    record->error.param3 = param3;
    bpf_ringbuf_submit(record, 0);
    sarnel_count_sent(SARNEL_MSG_ERROR);
    return 1;
}

#define SARNEL_ERROR(code, p1, p2, p3) sarnel_report_error((code), __LINE__, (__u64)(p1), (__u64)(p2), (__u64)(p3))

/* ---------------------------------------------------------------------- */
/* Slabs                                                                    */
/* ---------------------------------------------------------------------- */

/* A free 32 KiB buffer from this CPU's queue, or null. The slab remembers
 * its queue, so it goes back there whichever CPU frees it. */
static __always_inline struct alloc_slab *sarnel_slab_alloc(void)
{
    __u32 zero = 0;
    __u64 *queue_index = bpf_map_lookup_elem(&alloc_queue_index, &zero);
    if (!queue_index) {
        SARNEL_ERROR(BPF_ERR_ALLOC_QUEUE_LOOKUP, 0, 0, 0);
        return 0;
    }
    __u32 qi = (__u32)*queue_index;
    void *queue = bpf_map_lookup_elem(&alloc_per_cpu_queues, &qi);
    if (!queue) {
        SARNEL_ERROR(BPF_ERR_ALLOC_QUEUE_LOOKUP, qi, 0, 0);
        return 0;
    }
    __u32 slab_index = 0;
    if (bpf_map_pop_elem(queue, &slab_index) != 0) {
        SARNEL_ERROR(BPF_ERR_ALLOC_NEW, qi, 0, 0);
        return 0;
    }
    struct alloc_slab *slab = bpf_map_lookup_elem(&alloc_memory_slabs, &slab_index);
    if (!slab) {
        SARNEL_ERROR(BPF_ERR_ALLOC_SLAB_LOOKUP, qi, slab_index, 0);
        /* The index came from our queue: put it back rather than lose it. */
        bpf_map_push_elem(queue, &slab_index, 0);
        return 0;
    }
    slab->queue_index = qi;
    slab->slab_index = slab_index;
    return slab;
}

static __always_inline void sarnel_slab_free(struct alloc_slab *slab)
{
    if (!slab)
        return;
    __u32 qi = slab->queue_index;
    __u32 slab_index = slab->slab_index;
    void *queue = bpf_map_lookup_elem(&alloc_per_cpu_queues, &qi);
    if (!queue) {
        SARNEL_ERROR(BPF_ERR_ALLOC_QUEUE_LOOKUP, qi, slab_index, 0);
        return;
    }
    if (bpf_map_push_elem(queue, &slab_index, 0) != 0)
        SARNEL_ERROR(BPF_ERR_ALLOC_DELETE, qi, slab_index, 0);
}

/* ---------------------------------------------------------------------- */
/* Rings, their choice and sequence numbers                                 */
/* ---------------------------------------------------------------------- */

static __always_inline __u32 sarnel_ring_count(void)
{
    __u32 count = g_const_config.ringbuf_count;
    if (count == 0)
        return 1;
    return count > SARNEL_RB_MAX_RINGS ? SARNEL_RB_MAX_RINGS : count;
}

static __always_inline __u32 sarnel_rb_info_index(__u64 info)
{
    return (__u32)((info >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK);
}

static __always_inline __u64 sarnel_rb_info_seqno(__u64 info)
{
    return info & UPID_INFO_RB_SEQNO_MASK;
}

static __always_inline __u64 sarnel_rb_info_with(__u64 info, __u32 index, __u64 seqno)
{
    info &= ~(UPID_INFO_RB_SEQNO_MASK | (UPID_INFO_RB_INDEX_MASK << UPID_INFO_RB_INDEX_SHIFT));
    return info | (seqno & UPID_INFO_RB_SEQNO_MASK) | (((__u64)index & UPID_INFO_RB_INDEX_MASK) << UPID_INFO_RB_INDEX_SHIFT);
}

/* Stores the ring fields into an info word that other flags share with
 * other CPUs: a few compare-and-swap attempts, then a plain store. */
static __always_inline void sarnel_rb_info_store(__u64 *info, __u32 index, __u64 seqno)
{
#pragma unroll
    for (int attempt = 0; attempt < 4; attempt++) {
        __u64 old = *info;
        if (__sync_val_compare_and_swap(info, old, sarnel_rb_info_with(old, index, seqno)) == old)
            return;
    }
    *info = sarnel_rb_info_with(*info, index, seqno);
}

/* After a record: the process's last number on index moves forward only.
 * Threads of one process race here; a number that is behind the stored one
 * on the same ring is not stored, so the balancing never sees a process as
 * consumed while a later record of it is still in the ring. */
static __always_inline void sarnel_rb_info_advance(__u64 *info, __u32 index, __u64 seqno)
{
#pragma unroll
    for (int attempt = 0; attempt < 4; attempt++) {
        __u64 old = *info;
        __u64 ahead = (seqno - sarnel_rb_info_seqno(old)) & UPID_INFO_RB_SEQNO_MASK;
        if (sarnel_rb_info_index(old) == index && (ahead == 0 || ahead >= (1ull << (UPID_INFO_RB_SEQNO_BITS - 1))))
            return;
        if (__sync_val_compare_and_swap(info, old, sarnel_rb_info_with(old, index, seqno)) == old)
            return;
    }
}

static __always_inline __u64 sarnel_rb_seqno_of(__u32 index, void *map)
{
    __u64 *seqno = bpf_map_lookup_elem(map, &index);
    return seqno ? *seqno : 0;
}

/* The ring-buffer map and ring as the kernel lays them out, read only for
 * where the data area begins (CO-RE: offsets from the running kernel). */
struct bpf_ringbuf___sarnel {
    char data[0];
} __attribute__((preserve_access_index));
struct bpf_ringbuf_map___sarnel {
    struct bpf_ringbuf___sarnel *rb;
} __attribute__((preserve_access_index));

#define SARNEL_RB_RECORD_HEADER 8

/* The number of the record whose data begins at sample, of size bytes, in
 * ring: the byte position right after it. Only its offset inside the data
 * area is known from its address; the position is the one at that offset
 * below the producer position read after the reserve, which lies less than
 * a ring's size beyond the record's start (the record is still unsubmitted,
 * so nothing reserved after it may wrap past it). Subtracting two kernel
 * addresses takes CAP_PERFMON, which raw tracepoint programs need anyway. */
static __always_inline __u64 sarnel_rb_record_end(void *ring, const void *sample, __u64 size)
{
    struct bpf_ringbuf_map___sarnel *map = ring;
    const char *data = map->rb->data;
    __u64 offset = (__u64)((const char *)sample - data) - SARNEL_RB_RECORD_HEADER;
    /* Taken here: once the record is submitted its address is gone. */
    barrier_var(offset);
    __u64 produced = bpf_ringbuf_query(ring, BPF_RB_PROD_POS);
    __u64 mask = bpf_ringbuf_query(ring, BPF_RB_RING_SIZE) - 1;
    __u64 start = produced - ((produced - offset) & mask);
    return start + ((size + SARNEL_RB_RECORD_HEADER + 7) & ~7ull);
}

/* Ring index's producer position: the number its last record took (0
 * when there is no such ring). */
static __always_inline __u64 sarnel_rb_position_of(__u32 index)
{
    void *ring = bpf_map_lookup_elem(&ringbuf_array, &index);
    return ring ? bpf_ringbuf_query(ring, BPF_RB_PROD_POS) : 0;
}

/* The least-used ring of the order user space publishes every 50 ms (entry
 * 0 of lu_sorted_ringbuf); ring 0 when the entry is out of range. */
static __always_inline __u32 sarnel_rb_least_used(void)
{
    __u32 zero = 0;
    __u64 *entry = bpf_map_lookup_elem(&lu_sorted_ringbuf, &zero);
    if (!entry)
        return 0;
    __u64 ring = *entry;
    if (ring >= sarnel_ring_count()) {
        SARNEL_ERROR(BPF_ERR_LEASTUSED_RB_INDEX, ring, 0, 0);
        return 0;
    }
    return (__u32)ring;
}

/* Whether the sensor has consumed ring index up to seqno (the low 38 bits
 * of ring positions, compared modulo 2^38). */
static __always_inline int sarnel_rb_consumed(__u32 index, __u64 seqno)
{
    __u64 consumed = sarnel_rb_seqno_of(index, &consumer_seqnos);
    return ((consumed - seqno) & UPID_INFO_RB_SEQNO_MASK) < (1ull << (UPID_INFO_RB_SEQNO_BITS - 1));
}

/* A new process starts on its parent's ring after the parent's last record. */
static __always_inline __u64 sarnel_rb_inherit(__u64 child_info, __u64 parent_info)
{
    return sarnel_rb_info_with(child_info, sarnel_rb_info_index(parent_info), sarnel_rb_info_seqno(parent_info));
}

/* Balancing, for a process that starts (fork, exec): once the sensor has
 * consumed its records up to its last one, it may move to the least-used
 * ring without any of its records overtaking another; otherwise it stays.
 * A ring index out of range always moves. The info word as the balancing
 * leaves it; nothing is stored (for a word no other CPU sees yet). */
static __always_inline __u64 sarnel_rb_balanced(__u64 word)
{
    __u32 index = sarnel_rb_info_index(word);
    if (index < sarnel_ring_count() && !sarnel_rb_consumed(index, sarnel_rb_info_seqno(word)))
        return word;
    __u32 target = sarnel_rb_least_used();
    if (target == index && index < sarnel_ring_count())
        return word;
    /* Nothing of the process is on the new ring yet: its last record there
     * counts as the ring's last one. */
    return sarnel_rb_info_with(word, target, sarnel_rb_position_of(target));
}

/* sarnel_rb_balanced() on a word that other CPUs share; returns the ring
 * now used. */
static __always_inline __u32 sarnel_rb_balance(__u64 *info)
{
    __u64 word = *info;
    __u64 next = sarnel_rb_balanced(word);
    if (next != word)
        sarnel_rb_info_store(info, sarnel_rb_info_index(next), sarnel_rb_info_seqno(next));
    return sarnel_rb_info_index(next);
}

/* ---------------------------------------------------------------------- */
/* Token bucket                                                             */
/* ---------------------------------------------------------------------- */

/* Refills the bucket by the whole ticks passed and takes one token. Returns
 * 1 when the record may be written. Refill and take are each atomic; two
 * CPUs refilling at once add the ticks once (the tick compare-and-swap has
 * one winner). */
static __always_inline int sarnel_ratelimit_take(struct sarnel_ratelimit_entry *entry, __u64 now_tick)
{
    __u64 last = entry->tick;
    if (now_tick > last && __sync_val_compare_and_swap(&entry->tick, last, now_tick) == last) {
        __s64 tokens = entry->tokens;
        __u64 add = now_tick - last;
        __s64 room = SARNEL_RL_CAPACITY - tokens;
        if (room > 0)
            __sync_fetch_and_add(&entry->tokens, add < (__u64)room ? (__s64)add : room);
    }
    if (__sync_fetch_and_add(&entry->tokens, -1) > 0)
        return 1;
    __sync_fetch_and_add(&entry->tokens, 1);
    return 0;
}

/* The bucket of (upid, kind); a new entry starts with fresh_tokens
 * (9,999: this record having taken the first). */
static __always_inline int sarnel_ratelimit_allow_from(__u64 upid, __u32 kind, __u64 now_ns, __s64 fresh_tokens)
{
    struct sarnel_ratelimit_key key = {.upid = upid, .kind = kind, .sub = 0};
    __u64 now_tick = now_ns / SARNEL_RL_TICK_NS;
    struct sarnel_ratelimit_entry *entry = bpf_map_lookup_elem(&msg_ratelimit, &key);
    if (!entry) {
        struct sarnel_ratelimit_entry fresh = {.tick = now_tick, .tokens = fresh_tokens};
        if (bpf_map_update_elem(&msg_ratelimit, &key, &fresh, BPF_NOEXIST) == 0)
            return 1;
        /* Another CPU created it first: take from that one. */
        entry = bpf_map_lookup_elem(&msg_ratelimit, &key);
        if (!entry)
            return 1;
    }
    return sarnel_ratelimit_take(entry, now_tick);
}

static __always_inline int sarnel_ratelimit_allow(__u64 upid, __u32 kind, __u64 now_ns)
{
    return sarnel_ratelimit_allow_from(upid, kind, now_ns, SARNEL_RL_NEW_ENTRY_TOKENS);
}

/* Whether a record would now find the bucket at entry (null: none yet)
 * empty with no tick passed, so its send would refuse it: lets a producer
 * skip building such a record. Only looks; the send takes the token. */
static __always_inline int sarnel_ratelimit_entry_exhausted(const struct sarnel_ratelimit_entry *entry)
{
    if (!entry || entry->tokens > 0)
        return 0;
    return bpf_ktime_get_ns() / SARNEL_RL_TICK_NS <= entry->tick;
}

/* ---------------------------------------------------------------------- */
/* Sending                                                                  */
/* ---------------------------------------------------------------------- */

static __always_inline int sarnel_is_exec_exit(__u32 kind)
{
    return kind == SARNEL_MSG_EXEC || kind == SARNEL_MSG_EXIT;
}

/* Whether a message of size bytes leaves the ring's free space at or above
 * the exec/exit reserve (g_config cell 1). Exec and exit records are never
 * held back by it. */
static __always_inline int sarnel_rb_room(void *ring, __u32 kind, __u32 size)
{
    __u64 reserve = g_config.cells[1];
    if (reserve == 0 || sarnel_is_exec_exit(kind))
        return 1;
    __u64 ring_size = bpf_ringbuf_query(ring, BPF_RB_RING_SIZE);
    __u64 unread = bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA);
    __u64 free_bytes = unread < ring_size ? ring_size - unread : 0;
    return free_bytes >= reserve + size;
}

/* What a record goes through before its reserve: the token bucket of
 * (upid, kind) when bucket is set, the ring of the process whose info word
 * is given (null: the least-used ring) and the exec/exit reserve. The ring
 * and its index, or null with the result in *status (counted for kind). */
static __always_inline void *sarnel_msg_ring_for(__u64 upid, __u64 *info, __u32 kind, __u32 size, int bucket,
                                                 __s64 fresh_tokens, __u32 *index_out, int *status)
{
    if (bucket && !sarnel_ratelimit_allow_from(upid, kind, bpf_ktime_get_ns(), fresh_tokens)) {
        sarnel_count_ratelimited(kind);
        *status = SARNEL_SEND_RATELIMITED;
        return 0;
    }
    __u32 index = info ? sarnel_rb_info_index(*info) : sarnel_rb_least_used();
    if (index >= sarnel_ring_count())
        index = info ? sarnel_rb_balance(info) : 0;
    void *ring = bpf_map_lookup_elem(&ringbuf_array, &index);
    if (!ring) {
        SARNEL_ERROR(BPF_ERR_NO_PROCESS_RINGBUF, index, kind, 0);
        sarnel_count_dropped(kind);
        *status = SARNEL_SEND_DROPPED;
        return 0;
    }
    if (!sarnel_rb_room(ring, kind, size)) {
        sarnel_count_dropped(kind);
        *status = SARNEL_SEND_DROPPED;
        return 0;
    }
    *index_out = index;
    return ring;
}

/* After the submit: the record counts as sent, on its ring too, and its
 * number goes into the info word. */
static __always_inline void sarnel_msg_sent(__u32 kind, __u64 *info, __u32 index, __u64 seqno)
{
    sarnel_count_sent(kind);
    __u64 *written = bpf_map_lookup_elem(&producer_seqnos, &index);
    if (written)
        __sync_fetch_and_add(written, 1);
    if (info)
        sarnel_rb_info_advance(info, index, seqno);
}

/* Writes the message (sarnel_msg_header_t first, size bytes) to the ring of
 * the process whose info word is given (null: the least-used ring), after
 * its token bucket let it through. The record's number goes to seqno_offset
 * inside the record (SARNEL_NO_SEQNO_OFFSET: nowhere) and into the info
 * word. Counts the record as sent, dropped or rate-limited for its kind. */
static __always_inline int sarnel_msg_send_as(__u64 upid, __u64 *info, const void *msg, __u32 size, __u32 seqno_offset,
                                              int bucket, __s64 fresh_tokens)
{
    const sarnel_msg_header_t *header = msg;
    __u32 kind = header->kind;
    if (kind >= SARNEL_MSG_MAX || size < sizeof(sarnel_msg_header_t) || size > SARNEL_MSG_MAX_SIZE)
        return SARNEL_SEND_INVALID;
    if (seqno_offset != SARNEL_NO_SEQNO_OFFSET &&
        (seqno_offset > size - sizeof(__u64) || seqno_offset > SARNEL_MSG_MAX_SIZE))
        return SARNEL_SEND_INVALID;
    __u32 index = 0;
    int status = SARNEL_SEND_OK;
    void *ring = sarnel_msg_ring_for(upid, info, kind, size, bucket, fresh_tokens, &index, &status);
    if (!ring)
        return status;
    struct bpf_dynptr record;
    /* One 64-bit register, bounded where it is used: a 32-bit copy checked
     * in its place would leave the verifier an unbounded length. */
    __u64 length = size;
    barrier_var(length);
    if (length > SARNEL_MSG_MAX_SIZE)
        return SARNEL_SEND_INVALID;
    barrier_var(length);
    if (bpf_ringbuf_reserve_dynptr(ring, length, 0, &record) != 0) {
        bpf_ringbuf_discard_dynptr(&record, 0);
        sarnel_count_dropped(kind);
        return SARNEL_SEND_DROPPED;
    }
    /* The record's first bytes, for its address (a reserved record holds
     * at least its header). */
    void *sample = bpf_dynptr_data(&record, 0, sizeof(sarnel_msg_header_t));
    if (!sample || bpf_dynptr_write(&record, 0, (void *)msg, length, 0) != 0) {
        /* Cannot happen for a record of the reserved size; its place is
         * then a gap the consumer steps over. */
        bpf_ringbuf_discard_dynptr(&record, 0);
        sarnel_count_dropped(kind);
        return SARNEL_SEND_DROPPED;
    }
    __u64 seqno = sarnel_rb_record_end(ring, sample, length);
    if (seqno_offset != SARNEL_NO_SEQNO_OFFSET)
        bpf_dynptr_write(&record, seqno_offset, &seqno, sizeof(seqno), 0);
    bpf_ringbuf_submit_dynptr(&record, 0);
    sarnel_msg_sent(kind, info, index, seqno);
    return SARNEL_SEND_OK;
}

/* A record of constant size written in place, for a small fixed record:
 * no build elsewhere and no copy. The same checks, counts and number as
 * sarnel_msg_send_as(); the caller fills the record it gets (null: not to be
 * written, counted already) and hands it to sarnel_msg_commit() with the
 * index and number given here. size must be a constant. */
static __always_inline void *sarnel_msg_reserve_as(__u64 upid, __u64 *info, __u32 kind, __u32 size, int bucket,
                                                   __s64 fresh_tokens, __u32 *index, __u64 *seqno)
{
    if (kind >= SARNEL_MSG_MAX)
        return 0;
    int status = SARNEL_SEND_OK;
    void *ring = sarnel_msg_ring_for(upid, info, kind, size, bucket, fresh_tokens, index, &status);
    if (!ring)
        return 0;
    void *record = bpf_ringbuf_reserve(ring, size, 0);
    if (!record) {
        sarnel_count_dropped(kind);
        return 0;
    }
    *seqno = sarnel_rb_record_end(ring, record, size);
    return record;
}

static __always_inline void sarnel_msg_commit(void *record, __u32 kind, __u64 *info, __u32 index, __u64 seqno)
{
    bpf_ringbuf_submit(record, 0);
    sarnel_msg_sent(kind, info, index, seqno);
}

static __always_inline int sarnel_msg_send(__u64 upid, __u64 *info, const void *msg, __u32 size, __u32 seqno_offset)
{
    return sarnel_msg_send_as(upid, info, msg, size, seqno_offset, 1, SARNEL_RL_NEW_ENTRY_TOKENS);
}

/* A fresh bucket always lets its first record through, so two kinds need
 * none for it: a process writes one EXIT, its last record; and before its
 * first EXEC has gone out (most processes write just one) it has no EXEC
 * bucket. Either would be an LRU insert per process, which also evicts the
 * buckets of processes still running. A later EXEC makes the bucket with the
 * first record's token already taken, so it lets no more through than one
 * made at the first would (unless first EXECs were lost: each lost one
 * leaves the next one first). Constant arguments at each call, so no other
 * producer's checks grow. */
static __always_inline int sarnel_msg_send_exit(__u64 upid, __u64 *info, const void *msg, __u32 size)
{
    return sarnel_msg_send_as(upid, info, msg, size, SARNEL_NO_SEQNO_OFFSET, 0, 0);
}

static __always_inline int sarnel_msg_send_exec(__u64 upid, __u64 *info, const void *msg, __u32 size,
                                                __u32 seqno_offset)
{
    int bucket = (*info & UPID_INFO_WAS_EXEC_SENT) != 0;
    return sarnel_msg_send_as(upid, info, msg, size, seqno_offset, bucket, SARNEL_RL_NEW_ENTRY_TOKENS - 1);
}

/* ENV_EMPTY and ENV_CRITICAL follow an exec's EXEC, so the same holds for
 * them: on the process's first exec (no EXEC sent before it) the first of
 * them needs no bucket, and a later one of that exec makes it with that
 * record's token already taken. Per exec that saves an LRU insert, which
 * also evicted the buckets of processes still running. */
static __always_inline int sarnel_msg_send_env(__u64 upid, __u64 *info, const void *msg, __u32 size, int first_exec,
                                               int first_record)
{
    if (!first_exec)
        return sarnel_msg_send(upid, info, msg, size, SARNEL_NO_SEQNO_OFFSET);
    if (first_record)
        return sarnel_msg_send_as(upid, info, msg, size, SARNEL_NO_SEQNO_OFFSET, 0, 0);
    return sarnel_msg_send_as(upid, info, msg, size, SARNEL_NO_SEQNO_OFFSET, 1, SARNEL_RL_NEW_ENTRY_TOKENS - 1);
}

/* Where the next record of the process would go, for a dropped_exits entry:
 * its ring and a number past the ring's producer position, which only a
 * record reserved later reaches. */
static __always_inline __u64 sarnel_rb_next_info(__u64 info)
{
    __u32 index = sarnel_rb_info_index(info);
    return sarnel_rb_info_with(info, index, sarnel_rb_position_of(index) + 1);
}

#endif /* SARNEL_BPF_COMMON_RINGBUF_H */
