// User-space views of the lists in sarnel_bpf_shared.h: the message-kind
// table that the dispatcher checks records against, and the names of kinds,
// BPF error codes and BPF statistics counters (narrow and UTF-16). All are
// pure lookups in constant tables, callable from any thread.
#pragma once

#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/base/types.h"

// One row of the message-kind table.
struct BpfMessageKindInfo {
    ULONG Kind;
    ULONG MinimumSize; // smallest record (header included) the consumer accepts
    ULONG UpidOffset;  // payload offset of the UPID, or SARNEL_MSG_NO_UPID
    PCSTR Name;
    PCWSTR WideName;
};

// The row of a kind; nullptr for kind 41, SARNEL_MSG_MAX and above.
const BpfMessageKindInfo* GetBpfMessageKindInfo(ULONG kind);

// Names; an unknown number gives the empty text.
PCSTR GetBpfMessageKindName(ULONG kind);
PCWSTR GetBpfMessageKindNameW(ULONG kind);
PCSTR GetBpfErrorName(ULONG code);
PCWSTR GetBpfErrorNameW(ULONG code);
PCSTR GetBpfStatsCounterName(ULONG counter);
PCWSTR GetBpfStatsCounterNameW(ULONG counter);
