#pragma once
// Transition lookup: a unit's symbol class through the Btree and the
// ReplacementMap, and the two steps that walk the current state's edge
// list. Templates over the input kind and alphabet (the seven pairs of the
// run loop), so the class lookup of each alphabet is inlined in its loop.
//
// A taken edge that carries an instruction list runs it through
// `Lists::Run(headerData, input, state, start)`; the default,
// DfaInstructionLists<K, A>, runs the engine's DfaRunInstructionList.

#include <cstdint>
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

// Little-endian reads the compiler folds into one load each, for the
// tables read once per unit.
[[gnu::always_inline]] inline ULONG DfaLoadU16(const UCHAR *p) { return ULONG{p[0]} | ULONG{p[1]} << 8; }
[[gnu::always_inline]] inline ULONG DfaLoadU32(const UCHAR *p)
{
    return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24;
}

// The class lookup of an alphabet over its two tables. A run copies it
// into a local so that the tree pointer and node count stay in registers
// across the stores of the run loop.
template <DfaAlphabet A>
struct DfaClassLookup {
    const UCHAR *Btree;
    const UCHAR *ReplacementMap;
    uint64_t NodeCount;
    // The root's range when it maps through the ReplacementMap: a unit
    // inside it needs no descent (the root decides every unit it covers).
    const UCHAR *Direct = nullptr;
    ULONG DirectLow = 0;
    ULONG DirectSpan = 0;

    explicit DfaClassLookup(const DfaHeaderData *headerData)
        : Btree(headerData->Btree), ReplacementMap(headerData->ReplacementMap), NodeCount(headerData->NodeCount)
    {
        if (NodeCount == 0) {
            return;
        }
        ULONG low;
        ULONG high;
        USHORT value;
        if constexpr (A == DfaAlphabet::CodePoints) {
            low = DfaLoadU32(Btree);
            high = DfaLoadU32(Btree + 4);
            value = static_cast<USHORT>(DfaLoadU16(Btree + 8));
        } else {
            low = DfaLoadU16(Btree);
            high = DfaLoadU16(Btree + 2);
            value = static_cast<USHORT>(DfaLoadU16(Btree + 4));
            if (high == 0) {
                high = 0x10000; // the top of the 16-bit space, in both 6-byte layouts
            }
        }
        if ((value & 0xFF00) != 0xFF00 && high > low) {
            Direct = ReplacementMap + value;
            DirectLow = low;
            DirectSpan = high - low;
        }
    }

    [[gnu::always_inline]] UCHAR operator()(ULONG unit) const
    {
        if (unit - DirectLow < DirectSpan) [[likely]] {
            return Direct[unit - DirectLow];
        }
        for (uint64_t k = 0; k < NodeCount;) {
            ULONG low;
            USHORT value;
            bool inside;
            if constexpr (A == DfaAlphabet::CodePoints) {
                const UCHAR *node = Btree + 10 * k;
                low = DfaLoadU32(node);
                ULONG high = DfaLoadU32(node + 4);
                value = static_cast<USHORT>(DfaLoadU16(node + 8));
                inside = unit < high;
            } else {
                const UCHAR *node = Btree + 6 * k;
                low = DfaLoadU16(node);
                USHORT high = static_cast<USHORT>(DfaLoadU16(node + 2));
                value = static_cast<USHORT>(DfaLoadU16(node + 4));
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
                return ReplacementMap[value + (unit - low)];
            } else {
                k = 2 * k + 2;
            }
        }
        return unit < 256 ? static_cast<UCHAR>(unit) : 0;
    }
};

// Inlined into the step: it runs once per unit.
template <DfaAlphabet A>
[[gnu::always_inline]] inline UCHAR DfaSymbolClass(const DfaHeaderData *headerData, ULONG unit)
{
    return DfaClassLookup<A>(headerData)(unit);
}

// The step of DfaStepSymbol for a plain transition, with the edge tables
// in locals: Take moves the state word and returns true when the walk
// ends on a word taken without instructions whose target is a state and
// that is not the self-loop that sets SkipRest. Anything else returns
// false with the word unchanged: a taken word with an instruction list
// names the list for the caller to run, and deaths and that self-loop are
// for DfaStepSymbol to do from the same state. The walk has one branch
// per word, on whether the word decides; the tests of the deciding word
// come after it.
struct DfaPlainStep {
    const UCHAR *Edges;
    const UCHAR *Redirect;
    bool SeparatorClass; // class 1 separates strings (DfaIsSeparatorClass)

    DfaPlainStep(const DfaHeaderData *headerData, bool separatorClass)
        : Edges(headerData->Edges), Redirect(headerData->LargeDfaRedirect), SeparatorClass(separatorClass)
    {
    }

    [[gnu::always_inline]] size_t First(ULONG64 stateWord) const
    {
        const USHORT state = static_cast<USHORT>(stateWord & 0xFFFF);
        return Redirect != nullptr ? DfaLoadU32(Redirect + 4 * static_cast<size_t>(state)) : state;
    }

    // When the walk ends on a word taken with an instruction list, *list
    // is that word's target (the list's first record), else 0xFFFFFFFF.
    [[gnu::always_inline]] bool Take(ULONG64 *stateWord, UCHAR symbolClass, ULONG *list) const
    {
        *list = 0xFFFFFFFF;
        const size_t first = First(*stateWord);
        size_t index = first;
        ULONG word;
        for (;; ++index) {
            word = DfaLoadU32(Edges + 4 * index);
            // Taken (not an accept marker, and default or on the class) or
            // last, without a branch of its own.
            const ULONG onClass = ((word >> 8) & 0xFF) == symbolClass;
            const ULONG taken = (~word >> 1) & ((word >> 2) | onClass);
            if (((taken | word) & DfaEdgeLast) != 0) {
                break;
            }
        }
        const ULONG target = word >> 16;
        const UCHAR flags = static_cast<UCHAR>(word & 0xFF);
        const bool taken = (flags & DfaEdgeAccept) == 0 &&
                           ((flags & DfaEdgeDefault) != 0 || static_cast<UCHAR>(word >> 8) == symbolClass);
        if (taken && (flags & DfaEdgeInstructions) != 0) {
            *list = target;
            return false;
        }
        if (!taken || target == DfaNoTarget ||
            (index == first + 1 && (flags & DfaEdgeDefault) != 0 && target == *stateWord &&
             MaySkipRest(DfaLoadU32(Edges + 4 * first)))) {
            return false;
        }
        *stateWord = target;
        return true;
    }

    // Whether a state whose second word is its default self-loop sets
    // SkipRest, by its first word: an accept marker, or a separator edge.
    // Any other first word makes the self-loop an ordinary transition, as
    // common as a search automaton's start state.
    [[gnu::always_inline]] bool MaySkipRest(ULONG head) const
    {
        const UCHAR flags = static_cast<UCHAR>(head & 0xFF);
        return (flags & DfaEdgeAccept) != 0 ||
               (flags == 0 && static_cast<UCHAR>(head >> 8) == DfaSeparatorClass && SeparatorClass);
    }
};

// What a scan remembers of the states it meets, on its own stack: for a
// state, the classes an ordinary word (flags byte 0) takes ahead of the
// state's first flagged word, and that word's target when it is a plain
// default word (taken on every other class, to a state, not the self-loop
// that sets SkipRest). A class outside the set then needs no walk. States
// share 256 slots by their low bits; a slot is valid once filled in this
// scan, so only the valid bits are cleared per scan.
struct DfaStateSummaries {
    static constexpr ULONG Slots = 256;

    struct Summary {
        ULONG State;
        USHORT Default; // DfaNoTarget: the walk decides every class
        ULONG64 Classes[4];
    };

    ULONG64 Valid[Slots / 64];
    Summary Entries[Slots]; // left unset until filled

    void Clear() { memset(Valid, 0, sizeof(Valid)); }

    // The next state for class c from `state` (a state word with no upper
    // bits) when the summary decides it, else false.
    [[gnu::always_inline]] bool Take(const DfaPlainStep &plain, ULONG64 *stateWord, UCHAR symbolClass)
    {
        const ULONG state = static_cast<ULONG>(*stateWord);
        const ULONG slot = state % Slots;
        Summary &entry = Entries[slot];
        if ((Valid[slot / 64] >> (slot % 64) & 1) == 0 || entry.State != state) [[unlikely]] {
            Fill(plain, &entry, state);
            Valid[slot / 64] |= ULONG64{1} << (slot % 64);
        }
        if ((entry.Classes[symbolClass / 64] >> (symbolClass % 64) & 1) != 0 || entry.Default == DfaNoTarget) {
            return false;
        }
        *stateWord = entry.Default;
        return true;
    }

    [[gnu::noinline]] static void Fill(const DfaPlainStep &plain, Summary *entry, ULONG state)
    {
        entry->State = state;
        entry->Default = DfaNoTarget;
        memset(entry->Classes, 0, sizeof(entry->Classes));
        const size_t first = plain.First(state);
        for (size_t index = first;; ++index) {
            // Words before the first flagged one are not last: the walk
            // stays inside the list.
            const ULONG word = DfaLoadU32(plain.Edges + 4 * index);
            const UCHAR flags = static_cast<UCHAR>(word & 0xFF);
            const UCHAR symbolClass = static_cast<UCHAR>(word >> 8);
            const ULONG target = word >> 16;
            if (flags == 0) {
                entry->Classes[symbolClass / 64] |= ULONG64{1} << (symbolClass % 64);
                continue;
            }
            if ((flags & (DfaEdgeAccept | DfaEdgeDefault | DfaEdgeInstructions)) == DfaEdgeDefault &&
                target != DfaNoTarget &&
                !(index == first + 1 && target == state && plain.MaySkipRest(DfaLoadU32(plain.Edges + 4 * first)))) {
                entry->Default = static_cast<USHORT>(target);
            }
            return;
        }
    }
};

// Class 1 separates strings when the header asks for the separator step
// or when the alphabet maps unit 0 to class 1.
template <DfaAlphabet A>
bool DfaIsSeparatorClass(const DfaHeaderData *headerData)
{
    return (headerData->Flags & DfaFlagSeparatorStep) != 0 || DfaSymbolClass<A>(headerData, 0) == DfaSeparatorClass;
}

// The skip test on state word `word`: 1 skip keeping the state, 2 skip
// having taken the separator edge, 0 scan. separatorClass() is asked only
// when the answer depends on it.
template <typename SeparatorClass>
int DfaSkipTestOf(const DfaHeaderData *data, ULONG64 word, SeparatorClass separatorClass)
{
    const size_t first = DfaStateFirstEdge(data, word);
    const DfaEdge f = DfaReadEdge(data, first);
    if ((f.Flags & DfaEdgeLast) != 0) {
        return 0;
    }
    const DfaEdge s = DfaReadEdge(data, first + 1);
    if (((f.Flags | s.Flags) & DfaEdgeInstructions) != 0 || (s.Flags & DfaEdgeDefault) == 0 || s.Target != word) {
        return 0;
    }
    if ((f.Flags & DfaEdgeAccept) != 0) {
        return 1;
    }
    if (f.Flags == 0 && f.Class == DfaSeparatorClass && separatorClass()) {
        return 2;
    }
    return 0;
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
