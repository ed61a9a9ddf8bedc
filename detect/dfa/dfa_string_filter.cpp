#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_string_filter.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "detect/dfa/dfa_input.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_step.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// What one step of the run loop does from a state, as far as the filter
// follows it: the automaton dies, moves to State, or does what the filter
// does not follow (Open).
enum class Outcome : UCHAR { Dead, Next, Open };

struct Step {
    Outcome Kind;
    USHORT State;
};

// One automaton as the UTF-16 run loop steps it, for the steps that need
// no run state.
class Automaton {
public:
    // False for an automaton whose run the filter does not follow.
    bool Init(const DfaHeader *blob)
    {
        const USHORT version = DfaHeaderVersion(blob);
        const USHORT flags = DfaHeaderFlags(blob);
        if ((flags & DfaFlagAlphabetMask) != DfaAlphabetUtf16 || (flags & DfaFlagPrefilter) != 0 ||
            (flags & DfaFlagScanBackwards) != 0 || (version > 2 && (flags & DfaFlagMulti) != 0)) {
            return false;
        }
        memset(&m_Data, 0, sizeof(m_Data));
        if (!NT_SUCCESS(DfaExtractHeaderData(blob, &m_Data)) || m_Data.CaptureCount > 9) {
            return false;
        }
        m_SeparatorClass = DfaIsSeparatorClass<DfaAlphabet::Utf16Units>(&m_Data);
        const DfaClassLookup<DfaAlphabet::Utf16Units> classes(&m_Data);
        memset(m_Present, 0, sizeof(m_Present));
        memset(m_High, 0, sizeof(m_High));
        memset(m_Groups, 0, sizeof(m_Groups));
        for (ULONG unit = 0; unit < 0x10000; ++unit) {
            const UCHAR symbolClass = classes(unit);
            if (unit < 256) {
                m_Low[unit] = symbolClass;
            } else {
                m_High[symbolClass] = true;
            }
            m_Present[symbolClass] = true;
            m_Groups[symbolClass] |= ULONG{1} << DfaStringFilterGroup(unit);
        }
        return true;
    }

    // The unit groups a class's units fall in.
    ULONG Groups(UCHAR symbolClass) const { return m_Groups[symbolClass]; }

    UCHAR ClassOf(ULONG unit) const
    {
        return unit < 256 ? m_Low[unit] : DfaClassLookup<DfaAlphabet::Utf16Units>(&m_Data)(unit);
    }
    bool Present(UCHAR symbolClass) const { return m_Present[symbolClass]; }
    bool High(UCHAR symbolClass) const { return m_High[symbolClass]; }
    UCHAR LowClass(ULONG unit) const { return m_Low[unit]; }

    // The scan's step of every class from `state` in one walk of its edge
    // list: the first word taken decides a class (DfaPlainStep::Take), and
    // whatever Take leaves to the general step is a death or Open.
    void ScanSteps(USHORT state, Step steps[256]) const
    {
        bool decided[256] = {};
        ULONG left = 256;
        const size_t first = DfaStateFirstEdge(&m_Data, state);
        for (size_t index = first; left != 0; ++index) {
            const DfaEdge edge = DfaReadEdge(&m_Data, index);
            if ((edge.Flags & DfaEdgeAccept) == 0) {
                const Step step = Taken(state, first, index, edge);
                if ((edge.Flags & DfaEdgeDefault) != 0) {
                    for (ULONG c = 0; c < 256; ++c) {
                        if (!decided[c]) {
                            steps[c] = step;
                        }
                    }
                    return;
                }
                if (!decided[edge.Class]) {
                    decided[edge.Class] = true;
                    steps[edge.Class] = step;
                    --left;
                }
            }
            if ((edge.Flags & DfaEdgeLast) != 0) {
                break;
            }
        }
        for (ULONG c = 0; c < 256; ++c) {
            if (!decided[c]) {
                steps[c] = Step{Outcome::Dead, 0};
            }
        }
    }

    // The step of one unit inside a string.
    Step ScanStep(USHORT state, ULONG unit) const
    {
        const UCHAR symbolClass = ClassOf(unit);
        const size_t first = DfaStateFirstEdge(&m_Data, state);
        for (size_t index = first;; ++index) {
            const DfaEdge edge = DfaReadEdge(&m_Data, index);
            if ((edge.Flags & DfaEdgeAccept) == 0 &&
                ((edge.Flags & DfaEdgeDefault) != 0 || edge.Class == symbolClass)) {
                return Taken(state, first, index, edge);
            }
            if ((edge.Flags & DfaEdgeLast) != 0) {
                return Step{Outcome::Dead, 0};
            }
        }
    }

    // The step between two strings (DfaStepSeparator, or DfaStepSymbol on
    // unit 0); its SkipRest is not used by the main loop.
    Step SeparatorStep(USHORT state) const
    {
        const size_t first = DfaStateFirstEdge(&m_Data, state);
        if ((m_Data.Flags & DfaFlagSeparatorStep) == 0) {
            const UCHAR symbolClass = ClassOf(0);
            for (size_t index = first;; ++index) {
                const DfaEdge edge = DfaReadEdge(&m_Data, index);
                if ((edge.Flags & DfaEdgeAccept) == 0 &&
                    ((edge.Flags & DfaEdgeDefault) != 0 || edge.Class == symbolClass)) {
                    return Edge(edge);
                }
                if ((edge.Flags & DfaEdgeLast) != 0) {
                    return Step{Outcome::Dead, 0};
                }
            }
        }
        for (size_t index = first;; ++index) {
            const DfaEdge edge = DfaReadEdge(&m_Data, index);
            if (edge.Class == DfaSeparatorClass && (edge.Flags & (DfaEdgeAccept | DfaEdgeDefault)) == 0) {
                return Edge(edge);
            }
            if ((edge.Flags & DfaEdgeLast) != 0) {
                return Step{Outcome::Dead, 0};
            }
        }
    }

    int SkipTest(USHORT state) const
    {
        return DfaSkipTestOf(&m_Data, state, [this] { return m_SeparatorClass; });
    }

    USHORT FirstTarget(USHORT state) const { return DfaReadEdge(&m_Data, DfaStateFirstEdge(&m_Data, state)).Target; }

private:
    // DfaTakeEdge: a list is not followed; no target is a death.
    static Step Edge(const DfaEdge &edge)
    {
        if ((edge.Flags & DfaEdgeInstructions) != 0) {
            return Step{Outcome::Open, 0};
        }
        return edge.Target == DfaNoTarget ? Step{Outcome::Dead, 0} : Step{Outcome::Next, edge.Target};
    }

    // A word taken inside a string: as Edge, and the self-loop that may end
    // the string is not followed.
    Step Taken(USHORT state, size_t first, size_t index, const DfaEdge &edge) const
    {
        if ((edge.Flags & DfaEdgeInstructions) == 0 && edge.Target != DfaNoTarget && index == first + 1 &&
            (edge.Flags & DfaEdgeDefault) != 0 && edge.Target == state) {
            const DfaPlainStep plain(&m_Data, m_SeparatorClass);
            if (plain.MaySkipRest(DfaLoadU32(m_Data.Edges + 4 * first))) {
                return Step{Outcome::Open, 0};
            }
        }
        return Edge(edge);
    }

    DfaHeaderData m_Data;
    bool m_SeparatorClass = false;
    UCHAR m_Low[256];
    bool m_Present[256];
    bool m_High[256];
    ULONG m_Groups[256];
};

// A run's place between strings: the state, and whether the separator ahead
// of the next string was taken already.
using Place = std::pair<USHORT, bool>;

// The places at the start of string `leadingCount`, from the start state
// over every value of the leading strings; false when the filter does not
// follow some run there.
bool StartStates(const Automaton &automaton, const DfaFilterStrings *leading, ULONG leadingCount,
                 std::vector<USHORT> *starts)
{
    std::vector<Place> places{{0, true}};
    for (ULONG g = 0; g <= leadingCount; ++g) {
        std::vector<Place> next;
        for (const auto &[from, consumed] : places) {
            USHORT state = from;
            if (!consumed) {
                const Step step = automaton.SeparatorStep(state);
                if (step.Kind == Outcome::Open) {
                    return false;
                }
                if (step.Kind == Outcome::Dead) {
                    continue;
                }
                state = step.State;
            }
            const int skip = automaton.SkipTest(state);
            if (g == leadingCount) {
                // A string the run skips is not read: nothing to filter on.
                if (skip != 0) {
                    return false;
                }
                starts->push_back(state);
                continue;
            }
            if (skip == 1) {
                next.emplace_back(state, false);
                continue;
            }
            if (skip == 2) {
                const USHORT target = automaton.FirstTarget(state);
                if (target != DfaNoTarget) {
                    next.emplace_back(target, true);
                }
                continue;
            }
            for (ULONG v = 0; v < leading[g].Count; ++v) {
                const UNICODE_STRING *value = leading[g].Values[v];
                const ULONG n = value != nullptr ? value->Length / sizeof(WCHAR) : 0;
                USHORT at = state;
                bool alive = true;
                for (ULONG p = 0; p < n && alive; ++p) {
                    const Step step = automaton.ScanStep(at, value->Buffer[p]);
                    if (step.Kind == Outcome::Open) {
                        return false;
                    }
                    alive = step.Kind == Outcome::Next;
                    at = step.State;
                }
                if (alive) {
                    next.emplace_back(at, false);
                }
            }
        }
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        places = std::move(next);
    }
    std::sort(starts->begin(), starts->end());
    starts->erase(std::unique(starts->begin(), starts->end()), starts->end());
    return true;
}

// Sets automaton k's bit at every position from `from` on, every column
// and every pair.
void AllowFrom(DfaStringFilter *filter, ULONG k, ULONG from)
{
    const ULONG64 bit = ULONG64{1} << (k % 64);
    for (ULONG p = from; p < filter->Depth; ++p) {
        for (ULONG column = 0; column < DfaStringFilterColumns; ++column) {
            filter->Allowed[(size_t{p} * DfaStringFilterColumns + column) * filter->Words + k / 64] |= bit;
        }
    }
    for (ULONG p = from; p < filter->PairDepth; ++p) {
        for (ULONG pair = 0; pair < DfaStringFilterPairs; ++pair) {
            filter->Pairs[(size_t{p} * DfaStringFilterPairs + pair) * filter->Words + k / 64] |= bit;
        }
    }
}

// The groups of the units on which `state` does not die (all of them when
// a step is not followed), once per state.
class LiveGroups {
public:
    explicit LiveGroups(const Automaton &automaton) : m_Automaton(automaton), m_Known(0x10000, false), m_Groups(0x10000)
    {
    }

    ULONG Of(USHORT state)
    {
        if (!m_Known[state]) {
            Step steps[256];
            m_Automaton.ScanSteps(state, steps);
            ULONG groups = 0;
            for (ULONG c = 0; c < 256; ++c) {
                if (!m_Automaton.Present(static_cast<UCHAR>(c)) || steps[c].Kind == Outcome::Dead) {
                    continue;
                }
                groups |= steps[c].Kind == Outcome::Open ? ~ULONG{0} : m_Automaton.Groups(static_cast<UCHAR>(c));
            }
            m_Known[state] = true;
            m_Groups[state] = groups;
        }
        return m_Groups[state];
    }

private:
    const Automaton &m_Automaton;
    std::vector<bool> m_Known;
    std::vector<ULONG> m_Groups;
};

// Automaton k's bits: position by position, the classes on which some
// state it can be in there does not die, and the unit-group pairs of a
// unit that does not kill it followed by one that does not kill the state
// it leads to.
void Fill(DfaStringFilter *filter, ULONG k, const Automaton &automaton, std::vector<USHORT> states)
{
    const ULONG64 bit = ULONG64{1} << (k % 64);
    std::vector<UCHAR> seen(0x10000, 0);
    LiveGroups live(automaton);
    Step steps[256];
    for (ULONG p = 0; p < filter->Depth && !states.empty(); ++p) {
        bool allowed[256] = {};
        ULONG second[DfaStringFilterGroups] = {}; // by the first unit's group
        bool open = false;
        std::vector<USHORT> next;
        for (const USHORT state : states) {
            automaton.ScanSteps(state, steps);
            for (ULONG c = 0; c < 256; ++c) {
                if (!automaton.Present(static_cast<UCHAR>(c)) || steps[c].Kind == Outcome::Dead) {
                    continue;
                }
                allowed[c] = true;
                ULONG then = ~ULONG{0};
                if (steps[c].Kind == Outcome::Open) {
                    open = true;
                } else {
                    then = live.Of(steps[c].State);
                    if (seen[steps[c].State] != p + 1) {
                        seen[steps[c].State] = static_cast<UCHAR>(p + 1);
                        next.push_back(steps[c].State);
                    }
                }
                const ULONG groups = automaton.Groups(static_cast<UCHAR>(c));
                for (ULONG g = 0; g < DfaStringFilterGroups; ++g) {
                    if ((groups >> g & 1) != 0) {
                        second[g] |= then;
                    }
                }
            }
        }
        bool high = false;
        for (ULONG c = 0; c < 256; ++c) {
            high = high || (allowed[c] && automaton.High(static_cast<UCHAR>(c)));
        }
        ULONG64 *row = filter->Allowed + size_t{p} * DfaStringFilterColumns * filter->Words + k / 64;
        for (ULONG unit = 0; unit < 256; ++unit) {
            if (allowed[automaton.LowClass(unit)]) {
                row[size_t{unit} * filter->Words] |= bit;
            }
        }
        if (high) {
            row[size_t{256} * filter->Words] |= bit;
        }
        if (p < filter->PairDepth) {
            ULONG64 *pairs = filter->Pairs + size_t{p} * DfaStringFilterPairs * filter->Words + k / 64;
            for (ULONG g1 = 0; g1 < DfaStringFilterGroups; ++g1) {
                for (ULONG g2 = 0; g2 < DfaStringFilterGroups; ++g2) {
                    if ((second[g1] >> g2 & 1) != 0) {
                        pairs[size_t{g1 * DfaStringFilterGroups + g2} * filter->Words] |= bit;
                    }
                }
            }
        }
        if (open) {
            AllowFrom(filter, k, p + 1);
            return;
        }
        states = std::move(next);
    }
}

// The first position of word w from which on every column and pair cell
// holds all of its automata.
ULONG WordDepthOf(const DfaStringFilter *filter, ULONG w)
{
    const ULONG rest = filter->AutomatonCount - 64 * w;
    const ULONG64 all = rest >= 64 ? ~ULONG64{0} : (ULONG64{1} << rest) - 1;
    const size_t words = filter->Words;
    ULONG depth = filter->Depth;
    while (depth > 0) {
        const ULONG p = depth - 1;
        bool full = true;
        for (ULONG column = 0; column < DfaStringFilterColumns && full; ++column) {
            full = (filter->Allowed[(size_t{p} * DfaStringFilterColumns + column) * words + w] & all) == all;
        }
        for (ULONG pair = 0; p < filter->PairDepth && pair < DfaStringFilterPairs && full; ++pair) {
            full = (filter->Pairs[(size_t{p} * DfaStringFilterPairs + pair) * words + w] & all) == all;
        }
        if (!full) {
            break;
        }
        depth = p;
    }
    return depth;
}

} // namespace

NTSTATUS DfaStringFilterCreate(const DfaHeader *const *blobs, ULONG count, const DfaFilterStrings *leading,
                               ULONG leadingCount, ULONG depth, DfaStringFilter **filter)
{
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *filter = nullptr;
    if ((count != 0 && blobs == nullptr) || (leadingCount != 0 && leading == nullptr) || depth == 0 ||
        depth > DfaStringFilterMaxDepth || depth > 0xFE) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG words = (count + 63) / 64;
    const ULONG64 cells = ULONG64{depth} * DfaStringFilterColumns * (words != 0 ? words : 1);
    // Pairs start at each position but the last.
    const ULONG pairDepth = depth - 1;
    const ULONG64 pairCells = ULONG64{pairDepth} * DfaStringFilterPairs * (words != 0 ? words : 1);
    if ((cells + pairCells) * sizeof(ULONG64) > DfaRunCacheMaxBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *made = static_cast<DfaStringFilter *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DfaStringFilter), QV_TAG_DFA_RUN_CACHE));
    auto *allowed = static_cast<ULONG64 *>(
        ExAllocatePoolWithTag(NonPagedPool, static_cast<size_t>(cells) * sizeof(ULONG64), QV_TAG_DFA_RUN_CACHE));
    auto *pairs = static_cast<ULONG64 *>(ExAllocatePoolWithTag(
        NonPagedPool, static_cast<size_t>(pairCells != 0 ? pairCells : 1) * sizeof(ULONG64), QV_TAG_DFA_RUN_CACHE));
    if (made == nullptr || allowed == nullptr || pairs == nullptr) {
        ExFreePoolWithTag(made, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(allowed, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(pairs, QV_TAG_DFA_RUN_CACHE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(allowed, 0, static_cast<size_t>(cells) * sizeof(ULONG64));
    memset(pairs, 0, static_cast<size_t>(pairCells) * sizeof(ULONG64));
    *made = DfaStringFilter{count,
                            words,
                            depth,
                            allowed,
                            pairDepth,
                            pairs,
                            sizeof(DfaStringFilter) + (cells + pairCells) * sizeof(ULONG64)};
    ULONG followed = 0;
    Automaton automaton;
    for (ULONG k = 0; k < count; ++k) {
        std::vector<USHORT> starts;
        if (blobs[k] == nullptr || !automaton.Init(blobs[k]) ||
            !StartStates(automaton, leading, leadingCount, &starts)) {
            AllowFrom(made, k, 0);
            continue;
        }
        ++followed;
        Fill(made, k, automaton, std::move(starts));
    }
    auto *wordDepth =
        static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, words != 0 ? words : 1, QV_TAG_DFA_RUN_CACHE));
    if (wordDepth == nullptr) {
        DfaStringFilterFree(made);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    made->WordDepth = wordDepth;
    made->Bytes += words;
    for (ULONG w = 0; w < words; ++w) {
        wordDepth[w] = static_cast<UCHAR>(WordDepthOf(made, w));
    }
    if (count != 0 && count <= 16) {
        const ULONG cell = count <= 8 ? 1 : 2;
        void *narrowAllowed =
            ExAllocatePoolWithTag(NonPagedPool, static_cast<size_t>(cells) * cell, QV_TAG_DFA_RUN_CACHE);
        void *narrowPairs = ExAllocatePoolWithTag(
            NonPagedPool, static_cast<size_t>(pairCells != 0 ? pairCells : 1) * cell, QV_TAG_DFA_RUN_CACHE);
        if (narrowAllowed == nullptr || narrowPairs == nullptr) {
            ExFreePoolWithTag(narrowAllowed, QV_TAG_DFA_RUN_CACHE);
            ExFreePoolWithTag(narrowPairs, QV_TAG_DFA_RUN_CACHE);
            DfaStringFilterFree(made);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        auto narrow = [&](auto *to, const ULONG64 *from, ULONG64 n) {
            for (ULONG64 i = 0; i < n; ++i) {
                to[i] = static_cast<std::remove_pointer_t<decltype(to)>>(from[i]);
            }
        };
        if (cell == 1) {
            narrow(static_cast<UCHAR *>(narrowAllowed), allowed, cells);
            narrow(static_cast<UCHAR *>(narrowPairs), pairs, pairCells);
        } else {
            narrow(static_cast<USHORT *>(narrowAllowed), allowed, cells);
            narrow(static_cast<USHORT *>(narrowPairs), pairs, pairCells);
        }
        made->NarrowCell = cell;
        made->NarrowAllowed = narrowAllowed;
        made->NarrowPairs = narrowPairs;
        made->Bytes += (cells + pairCells) * cell;
    }
    QV_TRACE(4, "String filter of %u automata (%u followed), %u positions", count, followed, depth);
    *filter = made;
    return STATUS_SUCCESS;
}

namespace {

// One word's read over cells of type Cell (the filter's words, or their
// narrow copies holding the low bits): positions below `paired` with the
// pair they start, then those below n alone, stopping once nothing lives.
// The unit read for a pair is the next position's unit.
template <typename Cell, typename Bits>
Bits OneWord(const Cell *cells, const Cell *pairs, const WCHAR *text, ULONG paired, ULONG n, Bits bits)
{
    if (n == 0 || bits == 0) {
        return bits;
    }
    const WCHAR *at = text;
    const WCHAR *const pairEnd = text + paired;
    const WCHAR *const end = text + n;
    ULONG unit = *at;
    // The pair's row part: the group of the unit at this position.
    ULONG high = DfaStringFilterGroup(unit) * DfaStringFilterGroups;
    while (at < pairEnd) {
        const ULONG next = at[1];
        const ULONG column = __builtin_expect(unit > 255, 0) ? 256u : unit;
        bits &= static_cast<Bits>(cells[column]) & static_cast<Bits>(pairs[high + DfaStringFilterGroup(next)]);
        if (bits == 0) {
            return 0;
        }
        unit = next;
        high = DfaStringFilterGroup(next) * DfaStringFilterGroups;
        ++at;
        cells += DfaStringFilterColumns;
        pairs += DfaStringFilterPairs;
    }
    for (; at < end; ++at, cells += DfaStringFilterColumns) {
        const ULONG u = *at;
        bits &= static_cast<Bits>(cells[u < 256 ? u : 256u]);
        if (bits == 0) {
            return 0;
        }
    }
    return bits;
}

} // namespace

void DfaStringFilterFree(DfaStringFilter *filter)
{
    if (filter == nullptr) {
        return;
    }
    ExFreePoolWithTag(filter->Allowed, QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(filter->Pairs, QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(filter->NarrowAllowed, QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(filter->NarrowPairs, QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(filter->WordDepth, QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(filter, QV_TAG_DFA_RUN_CACHE);
}

namespace {

// The read of a filter of one word (a small policy's, its rows next to
// each other) up to the position past which every unit lives, never past
// the filter's depth. Apart from the read of many words, whose set-up it
// does not pay.
ULONG64 SingleWord(const DfaStringFilter *filter, const WCHAR *text, ULONG units)
{
    const ULONG rest = filter->AutomatonCount;
    const ULONG64 all = rest >= 64 ? ~ULONG64{0} : (ULONG64{1} << rest) - 1;
    const ULONG depth = filter->WordDepth[0];
    const ULONG reach = units < depth ? units : depth;
    // Positions with a pair after them, then the last ones without.
    ULONG pairReach = units == 0 ? 0 : units - 1;
    pairReach = pairReach < filter->PairDepth ? pairReach : filter->PairDepth;
    pairReach = pairReach < depth ? pairReach : depth;
    if (filter->NarrowCell == 1) {
        return OneWord(static_cast<const UCHAR *>(filter->NarrowAllowed),
                       static_cast<const UCHAR *>(filter->NarrowPairs), text, pairReach, reach,
                       static_cast<ULONG>(all));
    }
    if (filter->NarrowCell == 2) {
        return OneWord(static_cast<const USHORT *>(filter->NarrowAllowed),
                       static_cast<const USHORT *>(filter->NarrowPairs), text, pairReach, reach,
                       static_cast<ULONG>(all));
    }
    return OneWord(filter->Allowed, filter->Pairs, text, pairReach, reach, all);
}

[[gnu::noinline]] void ManyWords(const DfaStringFilter *filter, const WCHAR *text, ULONG units, ULONG first,
                                 ULONG count, ULONG64 *live)
{
    const ULONG inside = filter == nullptr || first >= filter->Words
                             ? 0
                             : (filter->Words - first < count ? filter->Words - first : count);
    // Words past the filter are all candidates; those inside start with
    // the automata they hold.
    for (ULONG i = 0; i < count; ++i) {
        if (i < inside) {
            const ULONG rest = filter->AutomatonCount - 64 * (first + i);
            live[i] = rest >= 64 ? ~ULONG64{0} : (ULONG64{1} << rest) - 1;
        } else {
            live[i] = ~ULONG64{0};
        }
    }
    if (inside == 0) {
        return;
    }
    const ULONG n = units < filter->Depth ? units : filter->Depth;
    const ULONG paired = n == 0 ? 0 : (n - 1 < filter->PairDepth ? n - 1 : filter->PairDepth);
    const UCHAR *wordDepth = filter->WordDepth + first;
    const size_t words = filter->Words;
    const size_t cellStride = size_t{DfaStringFilterColumns} * words;
    const size_t pairStride = size_t{DfaStringFilterPairs} * words;
    auto column = [](ULONG unit) { return unit < 256 ? unit : 256u; };
    // Only the words still live are read on: after the first units most
    // die, and a path under a base path keeps one or two, until it passes
    // the position from which every unit lives in them. In batches of 64
    // words, each a pass over the string.
    constexpr ULONG kBatch = 64;
    for (ULONG batch = 0; batch < inside; batch += kBatch) {
        UCHAR alive[kBatch];
        ULONG liveCount = 0;
        const UCHAR *depthOf = wordDepth + batch;
        for (ULONG i = batch; i < inside && i < batch + kBatch; ++i) {
            alive[liveCount] = static_cast<UCHAR>(i - batch);
            liveCount += depthOf[i - batch] != 0 ? 1 : 0;
        }
        ULONG64 *words64 = live + batch;
        // Offsets of position p's rows (not pointers: the pair rows end
        // before the last positions).
        size_t cellAt = first + batch;
        size_t pairAt = first + batch;
        for (ULONG p = 0; p < n && liveCount != 0; ++p, cellAt += cellStride, pairAt += pairStride) {
            const ULONG unit = text[p];
            const ULONG64 *cell = filter->Allowed + cellAt + column(unit) * words;
            ULONG kept = 0;
            if (p < paired) {
                const ULONG pair =
                    DfaStringFilterGroup(unit) * DfaStringFilterGroups + DfaStringFilterGroup(text[p + 1]);
                const ULONG64 *both = filter->Pairs + pairAt + pair * words;
                for (ULONG j = 0; j < liveCount; ++j) {
                    const ULONG i = alive[j];
                    words64[i] &= cell[i] & both[i];
                    alive[kept] = static_cast<UCHAR>(i);
                    kept += words64[i] != 0 && p + 1 < depthOf[i] ? 1 : 0;
                }
            } else {
                for (ULONG j = 0; j < liveCount; ++j) {
                    const ULONG i = alive[j];
                    words64[i] &= cell[i];
                    alive[kept] = static_cast<UCHAR>(i);
                    kept += words64[i] != 0 && p + 1 < depthOf[i] ? 1 : 0;
                }
            }
            liveCount = kept;
        }
    }
}

} // namespace

void DfaStringFilterWords(const DfaStringFilter *filter, PCUNICODE_STRING string, ULONG first, ULONG count,
                          ULONG64 *live)
{
    const WCHAR *text = string != nullptr ? string->Buffer : nullptr;
    const ULONG units = text != nullptr ? string->Length / sizeof(WCHAR) : 0;
    if (filter != nullptr && filter->Words == 1 && first == 0 && count != 0) {
        for (ULONG i = 1; i < count; ++i) {
            live[i] = ~ULONG64{0};
        }
        live[0] = SingleWord(filter, text, units);
        return;
    }
    ManyWords(filter, text, units, first, count, live);
}

ULONG64 DfaStringFilterWord(const DfaStringFilter *filter, PCUNICODE_STRING string, ULONG word)
{
    // A small policy's one word straight from its read.
    if (filter != nullptr && filter->Words == 1 && word == 0) {
        const WCHAR *text = string != nullptr ? string->Buffer : nullptr;
        return SingleWord(filter, text, text != nullptr ? string->Length / sizeof(WCHAR) : 0);
    }
    ULONG64 live = 0;
    DfaStringFilterWords(filter, string, word, 1, &live);
    return live;
}
