#pragma once
// The built-in path filters written into the eBPF object's DFA maps at the
// start of event decoding, in upload order.

#include "runtime/base/types.h"

struct DefaultDfaFilter {
    const char *Name;
    const UCHAR *Blob;
    ULONG64 BlobSize;
    ULONG64 StateCapacity;
};

// The first entry of the table and the position after its last.
const DefaultDfaFilter *GetDefaultDfaFilterA();
const DefaultDfaFilter *GetDefaultDfaFilterB();
