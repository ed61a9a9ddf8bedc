// SPDX-License-Identifier: GPL-2.0
/* A test program over the object's map table: walks one of the path filters
 * over the input of its request and answers the final state. Run with
 * BPF_PROG_TEST_RUN. */

#include "sarnel.h"
#include "common/dfa.h"

#define DFA_TEST_MAX_INPUT SARNEL_DFA_MAX_INPUT

struct dfa_walk_request {
    __u32 filter;
    __u32 length;
    __u32 state;
    __s32 accepted;
    char input[DFA_TEST_MAX_INPUT];
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct dfa_walk_request);
} dfa_walk_requests SEC(".maps");

SEC("raw_tp")
int dfa_walk_test(void *ctx)
{
    __u32 zero = 0;
    __u32 state = 0;
    int accepted = -1;
    struct dfa_walk_request *request = bpf_map_lookup_elem(&dfa_walk_requests, &zero);

    if (!request)
        return -1;
    switch (request->filter) {
    case 0:
        accepted = SARNEL_DFA_MATCH(fs_open_path_filter, 8192, request->input, request->length, &state);
        break;
    case 1:
        accepted = SARNEL_DFA_MATCH(fs_delete_path_filter, 4096, request->input, request->length, &state);
        break;
    case 2:
        accepted = SARNEL_DFA_MATCH(fs_mkdir_path_filter, 4096, request->input, request->length, &state);
        break;
    case 3:
        accepted = SARNEL_DFA_MATCH(fs_setattr_path_filter, 4096, request->input, request->length, &state);
        break;
    case 4:
        accepted = SARNEL_DFA_MATCH(fs_statfs_path_filter, 4096, request->input, request->length, &state);
        break;
    case 5:
        accepted = SARNEL_DFA_MATCH(fim_basepath_prefilter, 4096, request->input, request->length, &state);
        break;
    default:
        break;
    }
    request->state = state;
    request->accepted = accepted;
    return 0;
}
