// The program inventory of sarnel_bpf as data (generated from inventory.tsv):
// the programs in skeleton order and the forwarding functions whose tags the
// programs named in their "forward_tags:" receive.
#pragma once

#include <cstddef>

#include "bpf/skeleton/sarnel_bpf_programs.h"

struct SarnelBpfInventoryRow {
    const char* Name;
    const char* Section;  // as written, "?" first for a declared-only program; empty for a forwarding function
    const char* Kind;     // kprobe, ..., classifier; "fwd" for a forwarding function
    const char* Group;
    bool Real;            // loads on this kernel kind (false: declared-only)
    const char* Function; // hooked kernel function, tracepoint or iterator target; "-" for user-space probes
    const char* Tags;     // declaration tags joined by ';'
};

extern const SarnelBpfInventoryRow kSarnelBpfPrograms[kSarnelBpfProgramCount];
extern const SarnelBpfInventoryRow kSarnelBpfForwardFunctions[];
extern const size_t kSarnelBpfForwardFunctionCount;
