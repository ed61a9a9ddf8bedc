#pragma once
// The release of a run state's registers, bit sets and capture table: the
// state's memory (dfa_run_state.cpp) and the general run, which releases
// its state at the end of every run with more than a state word, share it
// with internal linkage, so that the run's release is inlined as in one file.

#include <cstring>

#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_records.h"
#include "runtime/base/pool.h"

namespace {

[[maybe_unused]] void ReleaseBitSetBlock(DfaBitSet *set)
{
    if (set->ByteLength > DfaBitSetInlineBytes) {
        ExFreePoolWithTag(set->Data.Block, QV_TAG_DFA_BITSET_BLOCK);
    }
    set->Data.Block = nullptr;
    set->HighestBit = 0;
    set->ByteLength = 0;
}

// Out of line, as are the registers' below: only automata with bit sets or
// registers need them, and the end of every other run stays short.
[[maybe_unused, gnu::noinline]] void ReleaseBitSets(DfaState *state)
{
    if (state->BitSetCount <= 1) {
        ReleaseBitSetBlock(&state->BitSets.Inline);
    } else {
        for (DfaBitSet *&page : state->BitSets.Pages) {
            if (page == nullptr) {
                continue;
            }
            for (ULONG i = 0; i < DfaBitSetsPerPage; ++i) {
                ReleaseBitSetBlock(&page[i]);
            }
            FreeToLookasideList(state->BitSetPages, page);
            page = nullptr;
        }
    }
    memset(&state->BitSets, 0, sizeof(state->BitSets));
    state->BitSetCount = 0;
}

[[maybe_unused, gnu::noinline]] void ReleaseRegisters(DfaState *state)
{
    if (state->RegisterCount > DfaInlineRegisters) {
        for (USHORT *&page : state->Registers.Pages) {
            if (page != nullptr) {
                FreeToLookasideList(state->RegisterPages, page);
                page = nullptr;
            }
        }
    }
    memset(&state->Registers, 0, sizeof(state->Registers));
    state->RegisterCount = 0;
}

// What DfaStateUninitialize does.
[[maybe_unused]] void ReleaseRunState(DfaState *state)
{
    state->StateWord = 0;
    state->CaptureSetCount = 0;
    state->CaptureCount = 0;
    state->CurrentString = 0;
    state->CurrentOffset = 0;
    state->FlagCount = 0;
    ReleaseRegisters(state);
    ReleaseBitSets(state);
    ExFreePoolWithTag(state->CaptureTable, QV_TAG_DFA_STATE);
    state->CaptureTable = nullptr;
}

} // namespace
