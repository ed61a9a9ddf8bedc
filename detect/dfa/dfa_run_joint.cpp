// The joint run: up to four lean byte tables walked together over one
// string, so that their table loads overlap; an automaton the joint walk
// cannot finish runs alone through the lean run.
#include "detect/dfa/dfa_run.h"

#include <cstddef>

#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_run_walk.h"
#include "runtime/base/ntstatus.h"

namespace {

// Walks K tables together over bytes [0, n) from their start rows in
// JointNext, leaving at[] at the row offsets reached: each byte is looked up
// in every table before any moves on, so the K loads of one byte overlap.
// JointNext has a cell for every byte, so nothing but the loads sits on the
// loop: a table that cannot take a byte ends in its last row.
template <ULONG K>
void JointWalk(const DfaAutomatonTable *const *tables, const UCHAR *bytes, ULONG n, size_t *at)
{
    const ULONG *next[K];
    const UCHAR *columnOf[K];
    size_t a[K];
    for (ULONG k = 0; k < K; ++k) {
        next[k] = tables[k]->JointNext;
        columnOf[k] = tables[k]->ColumnOf;
        a[k] = 0;
    }
    for (ULONG p = 0; p < n; ++p) {
        const UCHAR b = bytes[p];
#pragma GCC unroll 4
        for (ULONG k = 0; k < K; ++k) {
            a[k] = ColumnBase(next[k], columnOf[k][b])[a[k]];
        }
    }
    for (ULONG k = 0; k < K; ++k) {
        at[k] = a[k];
    }
}

void JointWalkOf(ULONG count, const DfaAutomatonTable *const *tables, const UCHAR *bytes, ULONG n, size_t *at)
{
    switch (count) {
    case 1:
        return JointWalk<1>(tables, bytes, n, at);
    case 2:
        return JointWalk<2>(tables, bytes, n, at);
    case 3:
        return JointWalk<3>(tables, bytes, n, at);
    default:
        return JointWalk<4>(tables, bytes, n, at);
    }
}

} // namespace

NTSTATUS DfaRunLoopTablesTogether(const DfaAutomatonTable *const *tables, ULONG count, DfaBinaryRunInput *input,
                                  DfaMatchResult *results)
{
    if (count == 0 || count > DfaJointMaxTables || input->StringCount != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *string = input->Strings != nullptr ? static_cast<const SIZED_BUFFER *>(input->Strings[0]) : nullptr;
    const ULONG n = string != nullptr ? string->Size : 0;
    const auto *bytes = string != nullptr ? static_cast<const UCHAR *>(string->Data) : nullptr;
    // The tables walked together, and the ones that run alone: a start
    // state with a skip test that does not scan (no JointNext), a byte the
    // table could not take (its walk ends in the last row) or a final phase
    // with a list to run. Each such automaton's run is its own lean run from
    // the start, which gives the outcome it would have given anyway.
    const DfaAutomatonTable *live[DfaJointMaxTables];
    ULONG index[DfaJointMaxTables];
    size_t at[DfaJointMaxTables] = {};
    bool alone[DfaJointMaxTables] = {};
    ULONG liveCount = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (tables[i]->JointNext == nullptr) {
            alone[i] = true;
            continue;
        }
        live[liveCount] = tables[i];
        index[liveCount] = i;
        ++liveCount;
    }
    if (liveCount != 0 && n != 0) {
        JointWalkOf(liveCount, live, bytes, n, at);
    }
    for (ULONG k = 0; k < liveCount; ++k) {
        // LeanRun's final phase from the row the walk ended in.
        const DfaAutomatonTable *t = live[k];
        const ULONG ending = t->JointNext[at[k] + t->Columns];
        if (ending == DfaJointAlone) {
            alone[index[k]] = true;
            continue;
        }
        DfaMatchResult *result = &results[index[k]];
        result->MatchMask = DfaDeadState;
        if ((ending & DfaJointMatch) != 0) {
            result->MatchMask = t->FinalOfRow[ending & ~DfaJointMatch];
            result->Flags |= DfaResultMatched;
        } else {
            result->Flags &= ~DfaResultMatched;
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        if (alone[i]) {
            (void)DfaRunLoopTable(tables[i], input, &results[i]);
        }
    }
    return STATUS_SUCCESS;
}
