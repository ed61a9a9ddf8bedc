#pragma once
// Transition lookup: a unit's symbol class through the Btree and the
// ReplacementMap, and the two steps that walk the current state's edge
// list. Templates over the input kind and alphabet (the seven pairs of the
// run loop), so the class lookup of each alphabet is inlined in its loop.
//
// A taken edge that carries an instruction list runs it through
// `Lists::Run(headerData, input, state, start)`; the default,
// DfaInstructionLists<K, A>, runs the engine's DfaRunInstructionList.

#include <cstring>

#include "detect/dfa/dfa_header.h"
#include "detect/dfa/dfa_input.h"
#include "detect/dfa/dfa_instructions.h"
#include "detect/dfa/dfa_run_records.h"

// Edge word flags (byte 0 of an edge word).
inline constexpr UCHAR DfaEdgeLast = 0x01;
inline constexpr UCHAR DfaEdgeAccept = 0x02;
inline constexpr UCHAR DfaEdgeDefault = 0x04;
inline constexpr UCHAR DfaEdgeInstructions = 0x08;
inline constexpr UCHAR DfaSeparatorClass = 1;
inline constexpr USHORT DfaNoTarget = 0xFFFF;

struct DfaEdge {
    UCHAR Flags;
    UCHAR Class;
    USHORT Target;
};

inline DfaEdge DfaReadEdge(const DfaHeaderData *headerData, size_t index)
{
    UCHAR word[4];
    memcpy(word, headerData->Edges + 4 * index, sizeof(word));
    return DfaEdge{word[0], word[1], static_cast<USHORT>(word[2] | (word[3] << 8))};
}

// Index in Edges of the first word of the current state: through the
// LargeDfaRedirect table when the blob has one, else the state number.
inline size_t DfaStateFirstEdge(const DfaHeaderData *headerData, ULONG64 stateWord)
{
    USHORT state = static_cast<USHORT>(stateWord & 0xFFFF);
    if (headerData->LargeDfaRedirect != nullptr) {
        return DfaReadU32(headerData->LargeDfaRedirect, 4 * static_cast<size_t>(state));
    }
    return state;
}

// Inlined into the step: it runs once per unit.
template <DfaAlphabet A>
[[gnu::always_inline]] inline UCHAR DfaSymbolClass(const DfaHeaderData *headerData, ULONG unit)
{
    const UCHAR *btree = headerData->Btree;
    for (uint64_t k = 0; k < headerData->NodeCount;) {
        ULONG low;
        USHORT value;
        bool inside;
        if constexpr (A == DfaAlphabet::CodePoints) {
            const UCHAR *node = btree + 10 * k;
            low = DfaReadU32(node, 0);
            ULONG high = DfaReadU32(node, 4);
            value = DfaReadU16(node, 8);
            inside = unit < high;
        } else {
            const UCHAR *node = btree + 6 * k;
            low = DfaReadU16(node, 0);
            USHORT high = DfaReadU16(node, 2);
            value = DfaReadU16(node, 4);
            if constexpr (A == DfaAlphabet::Bytes) {
                inside = high == 0 || unit < high;
            } else {
                // High 0 covers up to 0xFFFF.
                inside = unit <= static_cast<USHORT>(high - 1);
            }
        }
        if (unit < low) {
            k = 2 * k + 1;
        } else if (inside) {
            if ((value & 0xFF00) == 0xFF00) {
                return static_cast<UCHAR>(value & 0xFF);
            }
            return headerData->ReplacementMap[value + (unit - low)];
        } else {
            k = 2 * k + 2;
        }
    }
    return unit < 256 ? static_cast<UCHAR>(unit) : 0;
}

// Class 1 separates strings when the header asks for the separator step
// or when the alphabet maps unit 0 to class 1.
template <DfaAlphabet A>
bool DfaIsSeparatorClass(const DfaHeaderData *headerData)
{
    return (headerData->Flags & DfaFlagSeparatorStep) != 0 || DfaSymbolClass<A>(headerData, 0) == DfaSeparatorClass;
}

// The effect of a taken edge on the state word.
template <DfaInputKind K, DfaAlphabet A, typename Lists>
void DfaTakeEdge(const DfaHeaderData *headerData, typename DfaInputRecord<K>::Type *input, DfaState *state,
                 const DfaEdge &edge)
{
    if ((edge.Flags & DfaEdgeInstructions) != 0) {
        if (headerData->Instructions != nullptr) {
            Lists::Run(headerData, input, state, edge.Target);
        }
        return;
    }
    state->StateWord = edge.Target == DfaNoTarget ? DfaDeadState : edge.Target;
}

// Consumes one unit. SkipRest is set when the rest of the current string
// cannot change the state (a default self-loop right after an accept
// marker or a separator edge).
template <DfaInputKind K, DfaAlphabet A, typename Lists = DfaInstructionLists<K, A>>
[[gnu::always_inline]] inline void DfaStepSymbol(const DfaHeaderData *headerData,
                                                 typename DfaInputRecord<K>::Type *input, DfaState *state, ULONG unit,
                                                 UCHAR *SkipRest)
{
    *SkipRest = 0;
    if (state->StateWord == DfaDeadState) {
        return;
    }
    UCHAR symbolClass = DfaSymbolClass<A>(headerData, unit);
    size_t first = DfaStateFirstEdge(headerData, state->StateWord);
    for (size_t index = first;; ++index) {
        DfaEdge edge = DfaReadEdge(headerData, index);
        bool taken = (edge.Flags & DfaEdgeAccept) == 0 &&
                     ((edge.Flags & DfaEdgeDefault) != 0 || edge.Class == symbolClass);
        if (!taken) {
            if ((edge.Flags & DfaEdgeLast) != 0) {
                state->StateWord = DfaDeadState;
                return;
            }
            continue;
        }
        ULONG64 before = state->StateWord;
        DfaTakeEdge<K, A, Lists>(headerData, input, state, edge);
        if ((edge.Flags & DfaEdgeInstructions) == 0 && index == first + 1 && (edge.Flags & DfaEdgeDefault) != 0 &&
            edge.Target == before) {
            DfaEdge head = DfaReadEdge(headerData, first);
            bool acceptMarker = (head.Flags & DfaEdgeAccept) != 0 && (head.Flags & DfaEdgeInstructions) == 0;
            bool separator = head.Flags == 0 && head.Class == DfaSeparatorClass && DfaIsSeparatorClass<A>(headerData);
            if (acceptMarker || separator) {
                *SkipRest = 1;
            }
        }
        return;
    }
}

// Consumes the separator between two input strings: the first class-1
// edge that is neither an accept marker nor a default edge.
template <DfaInputKind K, DfaAlphabet A, typename Lists = DfaInstructionLists<K, A>>
void DfaStepSeparator(const DfaHeaderData *headerData, typename DfaInputRecord<K>::Type *input, DfaState *state,
                      UCHAR *SkipRest)
{
    *SkipRest = 0;
    if (state->StateWord == DfaDeadState) {
        return;
    }
    for (size_t index = DfaStateFirstEdge(headerData, state->StateWord);; ++index) {
        DfaEdge edge = DfaReadEdge(headerData, index);
        if (edge.Class == DfaSeparatorClass && (edge.Flags & (DfaEdgeAccept | DfaEdgeDefault)) == 0) {
            DfaTakeEdge<K, A, Lists>(headerData, input, state, edge);
            return;
        }
        if ((edge.Flags & DfaEdgeLast) != 0) {
            state->StateWord = DfaDeadState;
            return;
        }
    }
}
