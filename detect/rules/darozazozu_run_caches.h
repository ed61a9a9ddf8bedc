#pragma once
// The run caches of a loaded program's automaton constants: one per
// distinct blob, built once when the configuration is loaded and kept
// beside it by its configuration object, read by every run of the program
// with no lock (a run's ExecutionContext points at them). A constant
// without a cache (no memory) runs uncached, with the same result.

#include "detect/dfa/dfa_run_cache.h"
#include "detect/rules/darozazozu_validate.h"
#include "runtime/base/holders.h"

struct DfaInputStrings;
struct DfaMatchResult;

class DzAutomatonCaches {
public:
    DzAutomatonCaches() = default;
    DzAutomatonCaches(const DzAutomatonCaches &) = delete;
    DzAutomatonCaches &operator=(const DzAutomatonCaches &) = delete;
    ~DzAutomatonCaches() { Reset(); }

    // Collects the constants the validations given `Visitor()` accept (any
    // order, any repeats), then builds their caches with Build.
    const DzAutomatonVisitor *Visitor() { return &m_Visitor; }
    void Build();
    void Reset();

    // The cache of the blob an automaton operand resolves to, or null.
    const DfaRunCache *Find(const void *blob) const;
    ULONG Count() const { return m_Count; }

private:
    static void Collect(void *context, const DfaHeader *blob, ULONG size);

    struct Pending {
        const DfaHeader *Blob;
        ULONG Size;
    };
    PoolHolder<Pending> m_Pending; // the collected constants, until Build
    ULONG m_PendingCount = 0;
    ULONG m_PendingCapacity = 0;
    bool m_PendingFailed = false; // a constant could not be kept: none is cached
    DzAutomatonVisitor m_Visitor{Collect, this};
    DfaRunCacheList m_Caches; // the first m_Count entries: caches ordered by blob address
    ULONG m_Count = 0;
};

using DzPlainEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaHeader *, DfaMatchResult *);
using DzCachedEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaRunCache *, DfaMatchResult *);

// A rule program's automaton run: `cached` on the blob's cache where
// `caches` holds one, `plain` on the blob otherwise.
NTSTATUS DzRunAutomaton(const DzAutomatonCaches *caches, const void *blob, const DfaInputStrings *input,
                        DfaMatchResult *result, DzPlainEntry plain, DzCachedEntry cached);

using DzPlainInterpolationEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *, const DfaHeader *,
                                               DfaMatchResult *);
using DzCachedInterpolationEntry = NTSTATUS (*)(const DfaInputStrings *, const DfaInputStrings *, const DfaRunCache *,
                                                DfaMatchResult *);

// The same for the interpolation operators' runs.
NTSTATUS DzRunInterpolation(const DzAutomatonCaches *caches, const void *blob, const DfaInputStrings *input,
                            const DfaInputStrings *interpolants, DfaMatchResult *result,
                            DzPlainInterpolationEntry plain, DzCachedInterpolationEntry cached);
