// SPDX-License-Identifier: GPL-2.0
/* Path filters: walks over the DFA tables that user space compiles into the
 * "<filter>_dfa_meta" (u8 accept[C]) and "<filter>_dfa_graph"
 * (u16 next[C][256]) maps of a filter with state capacity C.
 *
 * A walk starts in state 1, takes one transition per input byte and answers
 * whether the state it ends in accepts. State 0 is the dead state; a walk
 * that reaches it stops early.
 *
 * User space rewrites a table in place while programs may be reading it. So
 * every state read from the graph is checked against the capacity before it
 * indexes a row: a state at or above C becomes the dead state. A walk over a
 * half-written table can give one wrong answer, never a read outside the map
 * value. */
#ifndef SARNEL_BPF_COMMON_DFA_H
#define SARNEL_BPF_COMMON_DFA_H

#define SARNEL_DFA_START_STATE 1
#define SARNEL_DFA_DEAD_STATE 0
/* Longest input walked; an input buffer holds at least this many bytes. */
#define SARNEL_DFA_MAX_INPUT 4096

_Static_assert((SARNEL_DFA_MAX_INPUT & (SARNEL_DFA_MAX_INPUT - 1)) == 0, "a power of two");

struct sarnel_dfa_walk_state {
    const __u16 *next;
    const char *input;
    __u32 length;
    __u32 state;
};

/* One bpf_loop step per input byte (the verifier checks the step once, not
 * once per byte), one step function per capacity, so the bound is a constant
 * the verifier can see. */
#define SARNEL_DFA_DEFINE_STEP(capacity)                                                                           \
    static long sarnel_dfa_step_##capacity(__u64 index, void *context)                                             \
    {                                                                                                              \
        struct sarnel_dfa_walk_state *walk = context;                                                              \
        __u32 i = (__u32)index;                                                                                    \
        __u32 state = walk->state;                                                                                 \
        __u32 to;                                                                                                  \
                                                                                                                   \
        if (i >= walk->length || i >= SARNEL_DFA_MAX_INPUT || state == SARNEL_DFA_DEAD_STATE)                      \
            return 1;                                                                                              \
        /* clang may index with a copy of i it did not compare; the mask is the   \
         * bound the verifier sees (SARNEL_DFA_MAX_INPUT is a power of two). */                                 \
        barrier_var(i);                                                                                            \
        i &= SARNEL_DFA_MAX_INPUT - 1;                                                                             \
        if (state >= (capacity))                                                                                   \
            state = SARNEL_DFA_DEAD_STATE;                                                                         \
        barrier_var(state);                                                                                        \
        to = walk->next[state * 256 + (__u8)walk->input[i]];                                                       \
        walk->state = to < (capacity) ? to : SARNEL_DFA_DEAD_STATE;                                                \
        return 0;                                                                                                  \
    }                                                                                                              \
                                                                                                                   \
    /* Walks the first length bytes of input; 1 when the final state accepts, 0                                 \
     * when not, -1 without tables; *final gets the final state. */                                            \
    static __always_inline int sarnel_dfa_walk_##capacity(const __u8 *accept, const __u16 *next, const char *input, \
                                                          __u32 length, __u32 *final)                             \
    {                                                                                                              \
        struct sarnel_dfa_walk_state walk = {.next = next, .input = input, .length = length,                       \
                                             .state = SARNEL_DFA_START_STATE};                                     \
        __u32 state;                                                                                               \
                                                                                                                   \
        *final = SARNEL_DFA_DEAD_STATE;                                                                            \
        if (!accept || !next)                                                                                      \
            return -1;                                                                                             \
        if (length > SARNEL_DFA_MAX_INPUT)                                                                         \
            length = SARNEL_DFA_MAX_INPUT;                                                                         \
        bpf_loop(length, sarnel_dfa_step_##capacity, &walk, 0);                                                    \
        state = walk.state;                                                                                        \
        if (state >= (capacity))                                                                                   \
            state = SARNEL_DFA_DEAD_STATE;                                                                         \
        *final = state;                                                                                            \
        return accept[state] != 0;                                                                                 \
    }

SARNEL_DFA_DEFINE_STEP(4096)
SARNEL_DFA_DEFINE_STEP(8192)

/* The walk over the tables of one filter's map pair; capacity is 4096 or 8192
 * and input a buffer of at least SARNEL_DFA_MAX_INPUT bytes:
 *   SARNEL_DFA_MATCH(fs_open_path_filter, 8192, buf, len, &state) */
#define SARNEL_DFA_MATCH(filter, capacity, input, length, final)                                                    \
    ({                                                                                                             \
        __u32 sarnel_dfa_zero = 0;                                                                                 \
        sarnel_dfa_walk_##capacity(bpf_map_lookup_elem(&filter##_dfa_meta, &sarnel_dfa_zero),                      \
                                   bpf_map_lookup_elem(&filter##_dfa_graph, &sarnel_dfa_zero), (input), (length),  \
                                   (final));                                                                       \
    })

#endif /* SARNEL_BPF_COMMON_DFA_H */
