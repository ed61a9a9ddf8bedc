#pragma once
// Validation of automaton blobs from outside, done once when a blob is
// loaded: it proves every offset, index and record that a run relies on,
// so runs check nothing again. Every function here reads only the blob and
// writes nothing: any thread may validate the same blob at the same time.

#include "detect/dfa/dfa_header.h"
#include "runtime/base/types.h"

inline constexpr ULONG DfaPrefilterMaxTreeDepth = 6;

// Told of every automaton a prefilter blob's program may run, once its
// validation has passed it (repeats included), with the bytes from it to
// the blob's end: the run cache builds their caches from the same walk.
struct DfaEmbeddedVisitor {
    void (*Visit)(void *context, const DfaHeader *automaton, ULONG64 size);
    void *Context;
};

// 0 when the blob of `size` bytes may be run by callers that read between
// minimumCaptures and maximumCaptures captures.
NTSTATUS DfaValidateConfig(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures,
                           const DfaEmbeddedVisitor *visitor = nullptr);
NTSTATUS DfaValidateMultiDfaConfig(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures);
NTSTATUS DfaFullValidation(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures);
NTSTATUS DfaValidatePrefilterConfig(const DfaHeader *blob, ULONG64 size, UCHAR minimumCaptures, UCHAR maximumCaptures,
                                    const DfaEmbeddedVisitor *visitor = nullptr);

// One prefilter item record at base + itemOffset (recordSize bytes, its
// last two u32 the item run) and everything its items reach, inside
// [blobStart, blobEnd).
NTSTATUS DfaValidatePrefilterItemTree(const UCHAR *blobStart, const UCHAR *blobEnd, const UCHAR *base,
                                      UCHAR minimumCaptures, UCHAR maximumCaptures, ULONG itemOffset, ULONG depth,
                                      ULONG recordSize, const DfaEmbeddedVisitor *visitor = nullptr);

// Whether [address, address + length) lies inside [start, end), on
// integers so that no pointer past the blob is formed.
inline bool DfaRangeInside(uintptr_t start, uintptr_t end, uintptr_t address, ULONG64 length)
{
    return address >= start && address <= end && end - address >= length;
}
