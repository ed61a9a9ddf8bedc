// The run state's memory: capture tables, registers and bit sets, sized
// for one run from the pools and the engine's page lists and released
// after it. Only runs of automata with captures, flags, registers or bit
// sets take any of it.
#include "detect/dfa/dfa_run.h"

#include <cstring>

#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_run_release.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"

namespace {

// A page of `bytes` from `list`, or null. A list the start chain never built
// holds no block size: a block from it would be too small for the page.
void *TakePage(LOOKASIDE_LIST *list, size_t bytes)
{
    if (list == nullptr || list->Size < bytes) {
        return nullptr;
    }
    return AllocateFromLookasideList(list);
}

NTSTATUS SizeRegisters(DfaState *state, ULONG registerCount)
{
    ReleaseRegisters(state);
    state->RegisterCount = registerCount;
    if (registerCount <= DfaInlineRegisters) {
        return STATUS_SUCCESS;
    }
    const ULONG pages = (registerCount - 1) / DfaRegistersPerPage + 1;
    for (ULONG i = 0; i < pages; ++i) {
        auto *page = static_cast<USHORT *>(TakePage(state->RegisterPages, DfaU16PageBytes));
        if (page == nullptr) {
            ReleaseRegisters(state);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(page, 0, DfaU16PageBytes);
        state->Registers.Pages[i] = page;
    }
    return STATUS_SUCCESS;
}

// The interpolant length that sizes a bit set, in the alphabet's units.
template <DfaInputKind K, DfaAlphabet A>
USHORT SizingLength(typename DfaInputRecord<K>::Type *input, ULONG index)
{
    return DfaInterpolantLength<K, A>(input, index);
}

} // namespace

NTSTATUS DfaBitSetsResize(DfaState *state, ULONG count)
{
    if (count > DfaMaxBitSets) {
        return STATUS_INVALID_PARAMETER_1;
    }
    ReleaseBitSets(state);
    state->BitSetCount = count;
    if (count <= 1) {
        return STATUS_SUCCESS;
    }
    const ULONG pages = (count - 1) / DfaBitSetsPerPage + 1;
    for (ULONG i = 0; i < pages; ++i) {
        auto *page = static_cast<DfaBitSet *>(TakePage(state->BitSetPages, DfaBitSetPageBytes));
        if (page == nullptr) {
            ReleaseBitSets(state);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(page, 0, sizeof(DfaBitSet) * DfaBitSetsPerPage);
        state->BitSets.Pages[i] = page;
    }
    return STATUS_SUCCESS;
}

static_assert(sizeof(DfaBitSet) * DfaBitSetsPerPage <= DfaBitSetPageBytes);
static_assert(sizeof(USHORT) * DfaRegistersPerPage <= DfaU16PageBytes);

template <DfaInputKind K, DfaAlphabet A>
NTSTATUS DfaStateInitialize(DfaState *state, ULONG captureSetCount, ULONG captureCount, ULONG flagCount,
                            ULONG registerCount, ULONG bitSetCount, const UCHAR *bitSetMap, ULONG bitSetMapCount,
                            typename DfaInputRecord<K>::Type *input, DfaCapture *storage, ULONG storageRecords)
{
    if (captureSetCount > DfaMaxCaptureSets) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (captureCount > DfaMaxCaptures) {
        return STATUS_INVALID_PARAMETER_3;
    }
    if ((captureSetCount == 0) != (captureCount == 0)) {
        return STATUS_INVALID_PARAMETER_2;
    }
    const ULONG records = captureSetCount * captureCount;
    if (records != 0) {
        auto *table = records <= storageRecords ? storage
                                                : static_cast<DfaCapture *>(ExAllocatePoolWithTag(
                                                      NonPagedPool, sizeof(DfaCapture) * records, QV_TAG_DFA_STATE));
        if (table == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(table, 0, sizeof(DfaCapture) * records);
        for (ULONG i = 0; i < records; ++i) {
            table[i].StartOffset = DfaCaptureNotSet;
            table[i].EndOffset = DfaCaptureNotSet;
        }
        state->CaptureTable = table;
        state->CaptureSetCount = static_cast<UCHAR>(captureSetCount);
        state->CaptureCount = static_cast<UCHAR>(captureCount);
    }
    state->FlagCount = static_cast<USHORT>(flagCount);
    memset(state->FlagBits, 0, sizeof(state->FlagBits));
    NTSTATUS status = SizeRegisters(state, registerCount);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = DfaBitSetsResize(state, bitSetCount);
    if (!NT_SUCCESS(status)) {
        return status == STATUS_INVALID_PARAMETER_1 ? STATUS_INVALID_PARAMETER_6 : status;
    }
    if (bitSetCount == 0 || bitSetMapCount == 0) {
        return STATUS_SUCCESS;
    }
    // An entry naming a bit set beyond BitSetCount would size sets that do
    // not exist (validation does not read the map): refused before any set
    // is sized.
    for (ULONG j = 0; j < bitSetMapCount; ++j) {
        if (bitSetMap[2 * j + 1] >= bitSetCount) {
            return STATUS_BAD_CONFIGURATION;
        }
    }
    ULONG next = 0;
    for (ULONG j = 0; j < bitSetMapCount; ++j) {
        const ULONG interpolant = bitSetMap[2 * j];
        const ULONG lastSet = bitSetMap[2 * j + 1];
        if (interpolant >= input->InterpolantCount) {
            return STATUS_BAD_CONFIGURATION;
        }
        const USHORT length = SizingLength<K, A>(input, interpolant);
        if (j > 0 && bitSetMap[2 * (j - 1) + 1] >= lastSet) {
            return STATUS_BAD_CONFIGURATION;
        }
        for (; next <= lastSet; ++next) {
            DfaBitSet *set = DfaStateBitSet(state, next);
            set->HighestBit = length;
            set->ByteLength = DfaBitSetByteLength(length);
            if (set->ByteLength > DfaBitSetInlineBytes) {
                auto *block =
                    static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, set->ByteLength, QV_TAG_DFA_BITSET_BLOCK));
                if (block == nullptr) {
                    // Nothing held: the set must not release a block.
                    set->HighestBit = 0;
                    set->ByteLength = 0;
                    return STATUS_INSUFFICIENT_RESOURCES;
                }
                memset(block, 0, set->ByteLength);
                set->Data.Block = block;
            } else {
                memset(set->Data.Inline, 0, sizeof(set->Data.Inline));
            }
        }
    }
    return STATUS_SUCCESS;
}

void DfaStateUninitialize(DfaState *state) { ReleaseRunState(state); }

// One instantiation per pair of input kind and alphabet.
#define QV_DFA_INSTANTIATE(K, A)                                                                                       \
    template NTSTATUS DfaStateInitialize<K, A>(DfaState *, ULONG, ULONG, ULONG, ULONG, ULONG, const UCHAR *, ULONG,    \
                                               DfaInputRecord<K>::Type *, DfaCapture *, ULONG);
QV_DFA_FOR_EACH_VARIANT(QV_DFA_INSTANTIATE)
#undef QV_DFA_INSTANTIATE
