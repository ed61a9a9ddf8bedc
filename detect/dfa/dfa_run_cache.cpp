#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_run_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "detect/dfa/dfa_instructions.h"
#include "detect/dfa/dfa_prefilter.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_step.h"
#include "detect/dfa/dfa_validate.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kMaxContainerVersion = 5;
constexpr USHORT kMinGateVersion = 4;
constexpr size_t kMaxRows = 0xFFFF; // DfaTableNoRow is no row
// Automata of more rows get no stream table: the pairs of its test grow
// with the square of the rows.
constexpr ULONG kMaxStreamRows = 4096;

// Allocations left before the tests' exhausted pool; negative: no limit.
std::atomic<LONG> g_AllocationsLeft{-1};

void *Allocate(size_t bytes, ULONG64 *total)
{
    LONG left = g_AllocationsLeft.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) {
            return nullptr;
        }
        if (g_AllocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            break;
        }
    }
    *total += bytes;
    return ExAllocatePoolWithTag(NonPagedPool, bytes, QV_TAG_DFA_RUN_CACHE);
}

void FreeStream(const DfaStreamTable *stream)
{
    if (stream == nullptr) {
        return;
    }
    ExFreePoolWithTag(const_cast<ULONG *>(stream->Next), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<UCHAR *>(stream->Accepting), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<DfaStreamTable *>(stream), QV_TAG_DFA_RUN_CACHE);
}

void FreeTable(DfaAutomatonTable *table)
{
    ExFreePoolWithTag(const_cast<DfaCaptureStep *>(table->CaptureSteps), QV_TAG_DFA_RUN_CACHE);
    table->CaptureSteps = nullptr;
    table->CaptureStepCount = 0;
    ExFreePoolWithTag(const_cast<ULONG *>(table->Next), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<USHORT *>(table->NarrowNext), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<USHORT *>(table->PairNext), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<ULONG *>(table->JointNext), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<USHORT *>(table->StateOfRow), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<USHORT *>(table->RowOfState), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<UCHAR *>(table->FinalKindOfRow), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<ULONG64 *>(table->FinalOfRow), QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(const_cast<ULONG *>(table->SkipOfRow), QV_TAG_DFA_RUN_CACHE);
    table->Next = nullptr;
    table->NarrowNext = nullptr;
    table->PairNext = nullptr;
    table->JointNext = nullptr;
    table->StateOfRow = nullptr;
    table->RowOfState = nullptr;
    table->FinalKindOfRow = nullptr;
    table->FinalOfRow = nullptr;
    table->SkipOfRow = nullptr;
}

// The value a final list at record `start` leaves when it only sets parts
// of the state word (from 0, as the executor starts it); false for any
// other list, left to the run. Validation has bounded the list.
bool ConstantFinalList(const DfaHeaderData *data, ULONG start, ULONG64 *word)
{
    const bool wide = (data->Flags & DfaFlagWideInstructions) != 0;
    const ULONG size = wide ? DfaWideInstructionSize : DfaNarrowInstructionSize;
    ULONG64 value = 0;
    for (ULONG i = start; i < start + 64; ++i) {
        const UCHAR *bytes = data->Instructions + size_t{i} * size;
        const auto operation = static_cast<DfaOperation>(bytes[0]);
        const ULONG64 immediate = ULONG64{bytes[1]} | ULONG64{bytes[2]} << 8;
        if (operation == DfaOperation::EndList) {
            *word = value | immediate;
            return true;
        }
        if (operation != DfaOperation::SetStateWord1 && operation != DfaOperation::SetStateWord2 &&
            operation != DfaOperation::SetStateWord3) {
            return false;
        }
        // The low part stays 0 until EndList: the word is never the dead
        // state here, which the executor would keep.
        const ULONG shift = 16 * (static_cast<ULONG>(operation) - static_cast<ULONG>(DfaOperation::SetStateWord1) + 1);
        value = (value & ~(ULONG64{0xFFFF} << shift)) | immediate << shift;
    }
    return false;
}

// What the run's step does from `state` on a unit of `symbolClass` that
// the plain step refused without a list, as DfaStepSymbol decides it:
// DfaNarrowDead, DfaNarrowSkipRest or DfaNarrowExit (anything else).
// *reads counts the edge words read.
USHORT RefusedStep(const DfaHeaderData *data, ULONG64 state, UCHAR symbolClass, bool separatorClass, ULONG64 *reads)
{
    const size_t first = DfaStateFirstEdge(data, state);
    for (size_t index = first;; ++index) {
        ++*reads;
        const DfaEdge edge = DfaReadEdge(data, index);
        const bool taken = (edge.Flags & DfaEdgeAccept) == 0 &&
                           ((edge.Flags & DfaEdgeDefault) != 0 || edge.Class == symbolClass);
        if (!taken) {
            if ((edge.Flags & DfaEdgeLast) != 0) {
                return DfaNarrowDead;
            }
            continue;
        }
        if ((edge.Flags & DfaEdgeInstructions) != 0) {
            return DfaNarrowExit;
        }
        if (edge.Target == DfaNoTarget) {
            return DfaNarrowDead;
        }
        if (index == first + 1 && (edge.Flags & DfaEdgeDefault) != 0 && edge.Target == state) {
            const DfaEdge head = DfaReadEdge(data, first);
            const bool acceptMarker = (head.Flags & DfaEdgeAccept) != 0 && (head.Flags & DfaEdgeInstructions) == 0;
            const bool separator = head.Flags == 0 && head.Class == DfaSeparatorClass && separatorClass;
            return acceptMarker || separator ? DfaNarrowSkipRest : DfaNarrowExit;
        }
        return DfaNarrowExit;
    }
}

// Edge words the marks of one narrow table may read; cells past them stay
// DfaNarrowExit.
constexpr ULONG64 kMaxMarkReads = ULONG64{1} << 24;

// The class of a unit 0-255 in the blob's alphabet, as its run looks it up.
class UnitClasses {
public:
    explicit UnitClasses(const DfaHeaderData *data)
        : m_Data(data), m_Alphabet(data->Flags & DfaFlagAlphabetMask), m_Bytes(data), m_Units(data), m_Points(data)
    {
    }
    UCHAR operator()(ULONG unit) const
    {
        return m_Alphabet == DfaAlphabetBytes        ? m_Bytes(unit)
               : m_Alphabet == DfaAlphabetCodePoints ? m_Points(unit)
                                                     : m_Units(unit);
    }
    bool SeparatorClass() const
    {
        return m_Alphabet == DfaAlphabetBytes        ? DfaIsSeparatorClass<DfaAlphabet::Bytes>(m_Data)
               : m_Alphabet == DfaAlphabetCodePoints ? DfaIsSeparatorClass<DfaAlphabet::CodePoints>(m_Data)
                                                     : DfaIsSeparatorClass<DfaAlphabet::Utf16Units>(m_Data);
    }

private:
    const DfaHeaderData *m_Data;
    USHORT m_Alphabet;
    DfaClassLookup<DfaAlphabet::Bytes> m_Bytes;
    DfaClassLookup<DfaAlphabet::Utf16Units> m_Units;
    DfaClassLookup<DfaAlphabet::CodePoints> m_Points;
};

// The distinct classes of each column's units.
std::vector<std::vector<UCHAR>> ColumnClasses(const DfaAutomatonTable *table)
{
    const UnitClasses classes(&table->Data);
    std::vector<std::vector<UCHAR>> classesOf(table->Columns);
    bool seen[256] = {};
    for (ULONG unit = 0; unit < 256; ++unit) {
        const UCHAR symbolClass = classes(unit);
        if (!seen[symbolClass]) {
            seen[symbolClass] = true;
            classesOf[table->ColumnOf[unit]].push_back(symbolClass);
        }
    }
    return classesOf;
}

// What the run's step does on the units of `column` from the state of
// `row`, whose cell in Next is DfaTableExit: DfaNarrowDead or
// DfaNarrowSkipRest when every class of the column does the same,
// DfaNarrowExit otherwise or once *reads passes kMaxMarkReads. A column
// stands for every class whose units share it (their cells agree on every
// row), so one class's step does not decide for the others.
USHORT ExitMark(const DfaAutomatonTable *table, const std::vector<UCHAR> &classes, ULONG row, ULONG64 *reads)
{
    if (*reads >= kMaxMarkReads) {
        return DfaNarrowExit;
    }
    const DfaHeaderData *data = &table->Data;
    const ULONG64 state = table->StateOfRow[row];
    USHORT mark = RefusedStep(data, state, classes[0], table->SeparatorClass, reads);
    for (size_t k = 1; k < classes.size() && mark != DfaNarrowExit; ++k) {
        if (RefusedStep(data, state, classes[k], table->SeparatorClass, reads) != mark) {
            mark = DfaNarrowExit;
        }
    }
    return mark;
}

// NarrowNext of a lean table whose row offsets all fit below
// DfaNarrowSkipRest, while *budget lasts.
NTSTATUS BuildNarrow(DfaAutomatonTable *table, ULONG64 *budget, ULONG64 *total)
{
    const ULONG columns = table->Columns;
    const ULONG64 cells = ULONG64{table->RowCount} * columns;
    // The largest offset is (RowCount - 1) x Columns, below this product.
    if (cells > DfaNarrowSkipRest || *budget < cells * sizeof(USHORT)) {
        return STATUS_SUCCESS;
    }
    auto *narrow = static_cast<USHORT *>(Allocate(cells * sizeof(USHORT), total));
    if (narrow == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *budget -= cells * sizeof(USHORT);
    const std::vector<std::vector<UCHAR>> classesOf = ColumnClasses(table);
    ULONG64 reads = 0;
    for (ULONG row = 0; row < table->RowCount; ++row) {
        for (ULONG column = 0; column < columns; ++column) {
            const size_t at = size_t{row} * columns + column;
            const ULONG cell = table->Next[at];
            if (cell < DfaTableListMark) {
                narrow[at] = static_cast<USHORT>(cell);
                continue;
            }
            narrow[at] = cell == DfaTableExit ? ExitMark(table, classesOf[column], row, &reads) : DfaNarrowExit;
        }
    }
    table->NarrowNext = narrow;
    return STATUS_SUCCESS;
}

// PairNext of a forward lean table with NarrowNext, while *budget lasts and
// the pair offsets fit below DfaPairExit. A pair the narrow cells do not
// take in two plain steps exits: the walk steps its first unit alone.
NTSTATUS BuildPairs(DfaAutomatonTable *table, ULONG64 *budget, ULONG64 *total)
{
    const ULONG columns = table->Columns;
    const ULONG64 square = ULONG64{columns} * columns;
    const ULONG64 cells = ULONG64{table->RowCount} * square;
    if (table->NarrowNext == nullptr || (table->Data.Flags & DfaFlagScanBackwards) != 0 || cells > DfaPairMaxCells ||
        cells > DfaPairExit || *budget < cells * sizeof(USHORT)) {
        return STATUS_SUCCESS;
    }
    auto *pairs = static_cast<USHORT *>(Allocate(cells * sizeof(USHORT), total));
    if (pairs == nullptr) {
        return STATUS_SUCCESS; // the walks step one unit at a time
    }
    *budget -= cells * sizeof(USHORT);
    const USHORT *narrow = table->NarrowNext;
    for (ULONG row = 0; row < table->RowCount; ++row) {
        for (ULONG first = 0; first < columns; ++first) {
            const USHORT middle = narrow[size_t{row} * columns + first];
            for (ULONG second = 0; second < columns; ++second) {
                USHORT cell = DfaPairExit;
                if (middle < DfaNarrowSkipRest) {
                    const USHORT to = narrow[size_t{middle} + second];
                    if (to < DfaNarrowSkipRest) {
                        cell = static_cast<USHORT>(ULONG{to} * columns);
                    }
                }
                pairs[size_t{row} * square + size_t{first} * columns + second] = cell;
            }
        }
    }
    table->PairNext = pairs;
    return STATUS_SUCCESS;
}

// JointNext of a lean table with finals and skip tests, while *budget
// lasts (see DfaAutomatonTable). Only a SkipRest self-loop stays in its
// row: the string's last state is then the one the run would leave the
// string in, and its final phase the same. Anything else the walk cannot
// take (a list, a death, an exit the marks do not decide) leads to the last
// row, from which the main runs alone as before.
NTSTATUS BuildJoint(DfaAutomatonTable *table, ULONG64 *budget, ULONG64 *total)
{
    const ULONG columns = table->Columns;
    const ULONG stride = columns + 1;
    const ULONG64 cells = ULONG64{table->RowCount + 1} * stride;
    // The start row (row 0) with a skip test that does not scan runs alone.
    if ((table->SkipOfRow[0] >> 16) != 0 || cells >= DfaJointMatch || *budget < cells * sizeof(ULONG)) {
        return STATUS_SUCCESS;
    }
    auto *joint = static_cast<ULONG *>(Allocate(cells * sizeof(ULONG), total));
    if (joint == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *budget -= cells * sizeof(ULONG);
    const std::vector<std::vector<UCHAR>> classesOf = ColumnClasses(table);
    const ULONG last = table->RowCount * stride;
    ULONG64 reads = 0;
    for (ULONG row = 0; row < table->RowCount; ++row) {
        ULONG *to = joint + size_t{row} * stride;
        for (ULONG column = 0; column < columns; ++column) {
            const ULONG cell = table->Next[size_t{row} * columns + column];
            if (cell < DfaTableListMark) {
                to[column] = cell / columns * stride;
                continue;
            }
            const bool stays = cell == DfaTableExit &&
                               ExitMark(table, classesOf[column], row, &reads) == DfaNarrowSkipRest;
            to[column] = stays ? row * stride : last;
        }
        const UCHAR kind = table->FinalKindOfRow[row];
        to[columns] = kind == DfaRowFinalList ? DfaJointAlone : (kind == DfaRowFinalMatch ? DfaJointMatch : 0) | row;
    }
    for (ULONG column = 0; column < columns; ++column) {
        joint[last + column] = last;
    }
    joint[last + columns] = DfaJointAlone;
    table->JointNext = joint;
    return STATUS_SUCCESS;
}

// The final phase and the skip test of each row's state, as the run finds
// them from that state word, while *budget lasts.
NTSTATUS BuildFinals(DfaAutomatonTable *table, ULONG64 *budget, ULONG64 *total)
{
    const ULONG rows = table->RowCount;
    const ULONG64 bytes = ULONG64{rows} * (sizeof(UCHAR) + sizeof(ULONG64) + sizeof(ULONG));
    if (*budget < bytes) {
        return STATUS_SUCCESS;
    }
    *budget -= bytes;
    auto *kinds = static_cast<UCHAR *>(Allocate(size_t{rows} * sizeof(UCHAR), total));
    auto *finals = static_cast<ULONG64 *>(Allocate(size_t{rows} * sizeof(ULONG64), total));
    auto *skips = static_cast<ULONG *>(Allocate(size_t{rows} * sizeof(ULONG), total));
    if (kinds == nullptr || finals == nullptr || skips == nullptr) {
        ExFreePoolWithTag(kinds, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(finals, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(skips, QV_TAG_DFA_RUN_CACHE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const DfaHeaderData *data = &table->Data;
    const bool separatorClass = table->SeparatorClass;
    for (ULONG row = 0; row < rows; ++row) {
        const ULONG64 state = table->StateOfRow[row];
        const DfaEdge f = DfaReadEdge(data, DfaStateFirstEdge(data, state));
        const int skip = DfaSkipTestOf(data, state, [separatorClass] { return separatorClass; });
        skips[row] = static_cast<ULONG>(skip) << 16 | (skip == 2 ? f.Target : 0u);
        kinds[row] = DfaRowFinalMatch;
        finals[row] = 0;
        if ((f.Flags & DfaEdgeAccept) == 0) {
            kinds[row] = DfaRowFinalNone;
        } else if ((f.Flags & DfaEdgeInstructions) == 0) {
            finals[row] = f.Target;
        } else if (data->Instructions == nullptr) {
            finals[row] = state; // no lists to run: the word stays
        } else if (!ConstantFinalList(data, f.Target, &finals[row])) {
            kinds[row] = DfaRowFinalList;
        }
    }
    table->FinalKindOfRow = kinds;
    table->FinalOfRow = finals;
    table->SkipOfRow = skips;
    return STATUS_SUCCESS;
}

// Whether the list at record `start` only records captures (no operation
// that reads or writes anything else), and so always leaves the state word
// of its EndList, *target. Validation has bounded the list; a long one is
// left to the run loop.
bool CaptureOnlyList(const DfaHeaderData *data, ULONG start, USHORT *target)
{
    if (data->Instructions == nullptr || start > 0xFFFF) {
        return false;
    }
    const bool wide = (data->Flags & DfaFlagWideInstructions) != 0;
    const ULONG size = wide ? DfaWideInstructionSize : DfaNarrowInstructionSize;
    for (ULONG i = start; i < start + 64; ++i) {
        const UCHAR *bytes = data->Instructions + size_t{i} * size;
        const auto operation = static_cast<DfaOperation>(bytes[0]);
        if (operation == DfaOperation::EndList) {
            *target = static_cast<USHORT>(bytes[1] | bytes[2] << 8);
            return *target != DfaNoTarget;
        }
        if (operation != DfaOperation::CaptureStart && operation != DfaOperation::CaptureEnd &&
            operation != DfaOperation::CopyCaptureSet) {
            return false;
        }
    }
    return false;
}

// The step of instruction record `bytes` of a capture-only list of an
// automaton with `sets` x `captures` records; Other for anything else
// (validation has checked the operands: Other keeps the interpreter's
// reading should it not have).
DfaCaptureStep DecodeCaptureStep(const UCHAR *bytes, ULONG sets, ULONG captures)
{
    const auto operation = static_cast<DfaOperation>(bytes[0]);
    const ULONG a = bytes[1];
    const ULONG b = bytes[2];
    DfaCaptureStep step{DfaCaptureStepKind::Other, 0, 0, 0, 0, DfaTableExit};
    switch (operation) {
    case DfaOperation::EndList:
        step.Kind = DfaCaptureStepKind::EndList;
        step.Last = 1;
        step.Target = static_cast<USHORT>(a | b << 8);
        break;
    case DfaOperation::CopyCaptureSet:
        if (a < sets && b < sets) {
            step.Kind = a == b ? DfaCaptureStepKind::Nop : DfaCaptureStepKind::Copy;
            step.From = static_cast<UCHAR>(a * captures);
            step.To = static_cast<UCHAR>(b * captures);
        }
        break;
    case DfaOperation::CaptureStart:
    case DfaOperation::CaptureEnd:
        if (a < sets && b >= 1 && b <= captures) {
            step.Kind = operation == DfaOperation::CaptureStart ? DfaCaptureStepKind::Start : DfaCaptureStepKind::End;
            step.To = static_cast<UCHAR>(a * captures + b - 1);
        }
        break;
    default:
        break;
    }
    return step;
}

// The capture run's steps of a table just built, when its automaton is one
// the capture run takes: every capture-only list the table names, the
// initial list and the final lists of its rows' states when they are
// capture-only, decoded by record. A table list that does not decode leaves
// the automaton to the general run.
NTSTATUS BuildCaptureSteps(DfaAutomatonTable *table, ULONG64 *budget, ULONG64 *total)
{
    const DfaHeaderData *data = &table->Data;
    const ULONG sets = data->CaptureSetCount;
    const ULONG captures = data->CaptureCount;
    if ((data->Flags & DfaFlagAlphabetMask) != DfaAlphabetUtf16 || (data->Flags & DfaFlagScanBackwards) != 0 ||
        captures == 0 || captures > DfaMaxCaptures || sets == 0 || sets > DfaMaxCaptureSets ||
        sets * captures > DfaCaptureRunRecords || data->FlagCount != 0 || data->RegisterCount != 0 ||
        data->BitSetCount != 0 || data->InterpolantCount != 0) {
        return STATUS_SUCCESS;
    }
    std::vector<ULONG> starts;
    for (size_t cell = 0; cell < size_t{table->RowCount} * table->Columns; ++cell) {
        if (table->Next[cell] != DfaTableExit && table->Next[cell] >= DfaTableListMark) {
            starts.push_back(table->Next[cell] - DfaTableListMark);
        }
    }
    const size_t tableLists = starts.size();
    if ((data->Flags & DfaFlagInitialList) != 0) {
        starts.push_back(0);
    }
    for (ULONG row = 0; row < table->RowCount; ++row) {
        const DfaEdge f = DfaReadEdge(data, DfaStateFirstEdge(data, table->StateOfRow[row]));
        if ((f.Flags & (DfaEdgeAccept | DfaEdgeInstructions)) == (DfaEdgeAccept | DfaEdgeInstructions)) {
            starts.push_back(f.Target);
        }
    }
    if (data->Instructions == nullptr) {
        starts.clear();
    }
    // Each list's records up to its EndList, while it only records captures.
    const bool wide = (data->Flags & DfaFlagWideInstructions) != 0;
    const ULONG size = wide ? DfaWideInstructionSize : DfaNarrowInstructionSize;
    std::vector<DfaCaptureStep> steps;
    for (size_t k = 0; k < starts.size(); ++k) {
        USHORT target = 0;
        const bool captureOnly = CaptureOnlyList(data, starts[k], &target);
        if (!captureOnly) {
            if (k < tableLists) {
                return STATUS_SUCCESS;
            }
            continue;
        }
        std::vector<DfaCaptureStep> list;
        for (ULONG i = starts[k];; ++i) {
            list.push_back(DecodeCaptureStep(data->Instructions + size_t{i} * size, sets, captures));
            if (list.back().Kind == DfaCaptureStepKind::Other) {
                if (k < tableLists) {
                    return STATUS_SUCCESS;
                }
                list.clear();
                break;
            }
            DfaCaptureStep &end = list.back();
            if (end.Kind == DfaCaptureStepKind::EndList) {
                if (end.Target < table->StateLimit && table->RowOfState[end.Target] != DfaTableNoRow) {
                    end.At = ULONG{table->RowOfState[end.Target]} * table->Columns;
                } else if (k < tableLists) {
                    return STATUS_SUCCESS; // the table gives a table list's state a row
                }
                if (list.size() > 1) {
                    DfaCaptureStep &last = list[list.size() - 2];
                    last.Last = 1;
                    last.Target = end.Target;
                    last.At = end.At;
                }
                break;
            }
        }
        if (list.empty()) {
            continue;
        }
        if (steps.size() < starts[k] + list.size()) {
            steps.resize(starts[k] + list.size(), DfaCaptureStep{DfaCaptureStepKind::Other, 0, 0, 0, 0, DfaTableExit});
        }
        memcpy(&steps[starts[k]], list.data(), list.size() * sizeof(DfaCaptureStep));
    }
    // An automaton with no list at all still takes the capture run.
    if (steps.empty()) {
        steps.push_back(DfaCaptureStep{DfaCaptureStepKind::Other, 0, 0, 0, 0, DfaTableExit});
    }
    const ULONG64 bytes = steps.size() * sizeof(DfaCaptureStep);
    if (*budget < bytes) {
        return STATUS_SUCCESS;
    }
    auto *made = static_cast<DfaCaptureStep *>(Allocate(bytes, total));
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *budget -= bytes;
    memcpy(made, steps.data(), bytes);
    table->CaptureSteps = made;
    table->CaptureStepCount = static_cast<ULONG>(steps.size());
    return STATUS_SUCCESS;
}

// The table of the automaton at `header`, rows from the start state in the
// order the plain step reaches them, while *budget lasts. An automaton the
// run does not read as bytes keeps Next null.
// Merges the columns that agree on every row: `columns` columns of byClass
// (rows x columns) become the returned count, the first column of each
// merged one in firstOfKept; ColumnOf names the merged columns.
ULONG MergeEqualColumns(DfaAutomatonTable *table, const std::vector<ULONG> &byClass, size_t rows, ULONG columns,
                        ULONG *firstOfKept)
{
    // Columns compared whole only when their hashes agree.
    ULONG64 hashOf[256] = {};
    for (size_t row = 0; row < rows; ++row) {
        for (ULONG column = 0; column < columns; ++column) {
            hashOf[column] = (hashOf[column] ^ byClass[row * columns + column]) * 0x100000001B3ull;
        }
    }
    ULONG merged[256];
    ULONG kept = 0;
    for (ULONG column = 0; column < columns; ++column) {
        ULONG same = kept;
        for (ULONG k = 0; k < kept && same == kept; ++k) {
            bool equal = hashOf[column] == hashOf[firstOfKept[k]];
            for (size_t row = 0; row < rows && equal; ++row) {
                equal = byClass[row * columns + column] == byClass[row * columns + firstOfKept[k]];
            }
            same = equal ? k : same;
        }
        if (same == kept) {
            firstOfKept[kept++] = column;
        }
        merged[column] = same;
    }
    for (UCHAR &column : table->ColumnOf) {
        column = static_cast<UCHAR>(merged[column]);
    }
    return kept;
}

// The units that leave the start row of `next`; few enough, and its walk
// skips.
void FindStartExits(DfaAutomatonTable *table, const std::vector<ULONG> &next)
{
    ULONG exits = 0;
    for (ULONG unit = 0; unit < 256; ++unit) {
        if (next[table->ColumnOf[unit]] != 0) {
            if (exits < sizeof(table->StartExits)) {
                table->StartExits[exits] = static_cast<UCHAR>(unit);
            }
            ++exits;
        }
    }
    if (exits <= sizeof(table->StartExits)) {
        table->StartSkip = true;
        table->StartExitCount = static_cast<UCHAR>(exits);
        for (ULONG i = exits; i < sizeof(table->StartExits); ++i) {
            table->StartExits[i] = table->StartExits[0];
        }
    }
}

// The row of a row offset without a division: Columns = odd x 2^shift; the
// odd part's inverse modulo 2^32 by Newton steps (each doubles the correct
// low bits, from 3 bits).
void SetRowDivision(DfaAutomatonTable *table, ULONG columns)
{
    while ((columns >> table->RowShift & 1) == 0) {
        ++table->RowShift;
    }
    const ULONG odd = columns >> table->RowShift;
    ULONG inverse = odd;
    for (int i = 0; i < 4; ++i) {
        inverse *= 2 - odd * inverse;
    }
    table->RowInverse = inverse;
}

NTSTATUS BuildTable(const DfaHeader *header, DfaAutomatonTable *table, ULONG64 *budget, ULONG64 *total)
{
    memset(table, 0, sizeof(*table));
    if (!NT_SUCCESS(DfaExtractHeaderData(header, &table->Data))) {
        return STATUS_SUCCESS;
    }
    // UTF-16 units and code points above 255 have no column: their runs
    // leave the table. Both alphabet bits name no alphabet a run takes.
    if ((table->Data.Flags & DfaFlagAlphabetMask) == DfaFlagAlphabetMask) {
        return STATUS_SUCCESS;
    }
    const DfaHeaderData *data = &table->Data;
    const UnitClasses classes(data);
    UCHAR classOfColumn[256];
    SHORT columnOfClass[256];
    memset(columnOfClass, 0xFF, sizeof(columnOfClass));
    ULONG columns = 0;
    for (ULONG unit = 0; unit < 256; ++unit) {
        const UCHAR symbolClass = classes(unit);
        if (columnOfClass[symbolClass] < 0) {
            columnOfClass[symbolClass] = static_cast<SHORT>(columns);
            classOfColumn[columns++] = symbolClass;
        }
        table->ColumnOf[unit] = static_cast<UCHAR>(columnOfClass[symbolClass]);
    }
    table->SeparatorClass = classes.SeparatorClass();
    const DfaPlainStep plain(data, table->SeparatorClass);
    // Rows of next rows by class first; classes whose columns agree on
    // every row share one column after.
    const ULONG64 rowBytes = ULONG64{columns} * sizeof(ULONG) + sizeof(USHORT);
    std::vector<USHORT> rowOfState(0x10000, DfaTableNoRow);
    std::vector<USHORT> states;
    std::vector<ULONG> byClass;
    auto addRow = [&](ULONG64 state) {
        if (states.size() >= kMaxRows || *budget < rowBytes) {
            return false;
        }
        *budget -= rowBytes;
        rowOfState[state] = static_cast<USHORT>(states.size());
        states.push_back(static_cast<USHORT>(state));
        return true;
    };
    if (!addRow(0)) {
        return STATUS_SUCCESS;
    }
    ULONG stateLimit = 1;
    for (size_t row = 0; row < states.size(); ++row) {
        for (ULONG column = 0; column < columns; ++column) {
            ULONG64 word = states[row];
            ULONG list = 0;
            if (!plain.Take(&word, classOfColumn[column], &list)) {
                USHORT target = 0;
                if (list != 0xFFFFFFFF && CaptureOnlyList(data, list, &target) &&
                    (rowOfState[target] != DfaTableNoRow || addRow(target))) {
                    stateLimit = target + 1u > stateLimit ? target + 1u : stateLimit;
                    byClass.push_back(DfaTableListMark + list);
                } else {
                    byClass.push_back(DfaTableExit);
                }
                continue;
            }
            if (rowOfState[word] == DfaTableNoRow && !addRow(word)) {
                byClass.push_back(DfaTableExit);
                continue;
            }
            stateLimit = word + 1 > stateLimit ? static_cast<ULONG>(word + 1) : stateLimit;
            byClass.push_back(rowOfState[word]);
        }
    }
    const size_t rows = states.size();
    ULONG firstOfKept[256];
    const ULONG kept = MergeEqualColumns(table, byClass, rows, columns, firstOfKept);
    std::vector<ULONG> next(rows * kept);
    for (size_t row = 0; row < rows; ++row) {
        for (ULONG k = 0; k < kept; ++k) {
            const ULONG to = byClass[row * columns + firstOfKept[k]];
            next[row * kept + k] = to >= DfaTableListMark ? to : to * kept;
        }
    }
    FindStartExits(table, next);
    columns = kept;
    *budget += ULONG64{rows} * (rowBytes - (ULONG64{kept} * sizeof(ULONG) + sizeof(USHORT)));
    if (*budget < ULONG64{stateLimit} * sizeof(USHORT)) {
        return STATUS_SUCCESS;
    }
    *budget -= ULONG64{stateLimit} * sizeof(USHORT);
    auto *nextTable = static_cast<ULONG *>(Allocate(next.size() * sizeof(ULONG), total));
    auto *stateOfRow = static_cast<USHORT *>(Allocate(states.size() * sizeof(USHORT), total));
    auto *rowTable = static_cast<USHORT *>(Allocate(size_t{stateLimit} * sizeof(USHORT), total));
    if (nextTable == nullptr || stateOfRow == nullptr || rowTable == nullptr) {
        ExFreePoolWithTag(nextTable, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(stateOfRow, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(rowTable, QV_TAG_DFA_RUN_CACHE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(nextTable, next.data(), next.size() * sizeof(ULONG));
    memcpy(stateOfRow, states.data(), states.size() * sizeof(USHORT));
    memcpy(rowTable, rowOfState.data(), size_t{stateLimit} * sizeof(USHORT));
    table->Columns = columns;
    SetRowDivision(table, columns);
    table->Lean = data->CaptureCount == 0 && data->CaptureSetCount == 0 && data->FlagCount == 0 &&
                  data->RegisterCount == 0 && data->BitSetCount == 0 && data->InterpolantCount == 0 &&
                  ((data->Flags & DfaFlagInitialList) == 0 || data->Instructions == nullptr);
    table->RowCount = static_cast<ULONG>(states.size());
    table->StateLimit = stateLimit;
    table->Next = nextTable;
    table->StateOfRow = stateOfRow;
    table->RowOfState = rowTable;
    // Only the lean run reads the finals: its final phase has no captures or
    // flags to keep. A lean table has no captures, so no capture steps.
    if (table->Lean) {
        NTSTATUS status = BuildFinals(table, budget, total);
        status = NT_SUCCESS(status) ? BuildNarrow(table, budget, total) : status;
        return NT_SUCCESS(status) ? BuildPairs(table, budget, total) : status;
    }
    return BuildCaptureSteps(table, budget, total);
}

// The stream table of `table` (see DfaStreamTable), or null when its
// automaton is not of that form, its run could fail before its first byte,
// or the test would cost more than its bounds. The run's steps as the table
// has them: a plain cell, a list that only records captures (to its
// state), or the default self-loop of an accepting sink; any other cell
// (a death, another list, a separator's self-loop, a state without a row)
// refuses. Then, over pairs of states (a, b) reached by one input from
// (start, q) for every row q, no a may accept where b does not.
const DfaStreamTable *BuildStream(const DfaAutomatonTable &table, ULONG64 *budget, ULONG64 *total)
{
    const DfaHeaderData &data = table.Data;
    if (table.Next == nullptr || (data.Flags & DfaFlagAlphabetMask) != DfaAlphabetBytes ||
        (data.Flags & DfaFlagScanBackwards) != 0 || data.FlagCount != 0 || data.RegisterCount != 0 ||
        data.BitSetCount != 0 || data.InterpolantCount != 0 || data.CaptureCount > DfaMaxCaptures ||
        data.CaptureSetCount > DfaMaxCaptureSets || (data.CaptureCount == 0) != (data.CaptureSetCount == 0) ||
        ULONG{data.CaptureCount} * data.CaptureSetCount > DfaInlineCaptureRecords || table.RowCount > kMaxStreamRows) {
        return nullptr;
    }
    // A start state that skips its string by the separator edge never matches.
    if (DfaSkipTestOf(&data, 0, [&] { return table.SeparatorClass; }) == 2) {
        return nullptr;
    }
    const ULONG rows = table.RowCount;
    const ULONG columns = table.Columns;
    const size_t cells = size_t{rows} * columns;
    if (*budget < cells * sizeof(ULONG) + rows) {
        return nullptr;
    }
    std::vector<ULONG> next(cells);
    std::vector<UCHAR> accepting(rows);
    for (ULONG row = 0; row < rows; ++row) {
        const USHORT state = table.StateOfRow[row];
        const size_t first = DfaStateFirstEdge(&data, state);
        const DfaEdge head = DfaReadEdge(&data, first);
        accepting[row] = (head.Flags & DfaEdgeAccept) != 0 ? 1 : 0;
        bool sink = false;
        if (accepting[row] != 0 && (head.Flags & DfaEdgeLast) == 0) {
            const DfaEdge loop = DfaReadEdge(&data, first + 1);
            sink = (loop.Flags & (DfaEdgeAccept | DfaEdgeDefault | DfaEdgeInstructions)) == DfaEdgeDefault &&
                   loop.Target == state;
        }
        for (ULONG column = 0; column < columns; ++column) {
            const ULONG cell = table.Next[size_t{row} * columns + column];
            ULONG to = cell;
            if (cell == DfaTableExit) {
                if (!sink) {
                    return nullptr;
                }
                to = row * columns;
            } else if (cell >= DfaTableListMark) {
                USHORT target = 0;
                if (!CaptureOnlyList(&data, cell - DfaTableListMark, &target) || target >= table.StateLimit ||
                    table.RowOfState[target] == DfaTableNoRow) {
                    return nullptr;
                }
                to = ULONG{table.RowOfState[target]} * columns;
            }
            next[size_t{row} * columns + column] = to;
        }
    }
    // From every state the automaton accepts what it accepts from its start.
    std::vector<ULONG64> seen((ULONG64{rows} * rows + 63) / 64);
    std::vector<ULONG> pending;
    ULONG64 steps = 0;
    auto visit = [&](ULONG a, ULONG b) {
        const ULONG64 pair = ULONG64{a} * rows + b;
        if (a == b || (seen[pair / 64] >> (pair % 64) & 1) != 0) {
            return true;
        }
        seen[pair / 64] |= ULONG64{1} << (pair % 64);
        pending.push_back(static_cast<ULONG>(pair));
        return accepting[a] == 0 || accepting[b] != 0;
    };
    for (ULONG row = 1; row < rows; ++row) {
        if (!visit(0, row)) {
            return nullptr;
        }
    }
    while (!pending.empty()) {
        const ULONG pair = pending.back();
        pending.pop_back();
        const ULONG a = pair / rows;
        const ULONG b = pair % rows;
        steps += columns;
        if (steps > DfaStreamMaxPairSteps) {
            return nullptr;
        }
        for (ULONG column = 0; column < columns; ++column) {
            if (!visit(next[size_t{a} * columns + column] / columns, next[size_t{b} * columns + column] / columns)) {
                return nullptr;
            }
        }
    }
    auto *stream = static_cast<DfaStreamTable *>(Allocate(sizeof(DfaStreamTable), total));
    auto *nextTable = static_cast<ULONG *>(Allocate(cells * sizeof(ULONG), total));
    auto *acceptingTable = static_cast<UCHAR *>(Allocate(rows, total));
    if (stream == nullptr || nextTable == nullptr || acceptingTable == nullptr) {
        ExFreePoolWithTag(stream, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(nextTable, QV_TAG_DFA_RUN_CACHE);
        ExFreePoolWithTag(acceptingTable, QV_TAG_DFA_RUN_CACHE);
        return nullptr;
    }
    *budget -= cells * sizeof(ULONG) + rows;
    memcpy(nextTable, next.data(), cells * sizeof(ULONG));
    memcpy(acceptingTable, accepting.data(), rows);
    memset(stream, 0, sizeof(*stream));
    stream->Columns = columns;
    stream->RowCount = rows;
    memcpy(stream->ColumnOf, table.ColumnOf, sizeof(stream->ColumnOf));
    // The start row's exits again: a list there may lead back to it.
    ULONG exits = 0;
    for (ULONG unit = 0; unit < 256; ++unit) {
        if (nextTable[table.ColumnOf[unit]] != 0) {
            if (exits < sizeof(stream->StartExits)) {
                stream->StartExits[exits] = static_cast<UCHAR>(unit);
            }
            ++exits;
        }
    }
    if (exits <= sizeof(stream->StartExits)) {
        stream->StartSkip = true;
        stream->StartExitCount = static_cast<UCHAR>(exits);
        for (ULONG i = exits; i < sizeof(stream->StartExits); ++i) {
            stream->StartExits[i] = stream->StartExits[0];
        }
    }
    stream->Next = nextTable;
    stream->Accepting = acceptingTable;
    return stream;
}

// The automata a binary, UTF-16 or UTF-8 run reads, in the order the entry point runs them:
// the blob itself, or a container's gates then mains. 0 when the run reads
// none as a table (prefilters, both alphabet bits, refused containers).
ULONG TableHeaders(const DfaHeader *blob, std::vector<const DfaHeader *> *headers)
{
    const USHORT version = DfaHeaderVersion(blob);
    const USHORT flags = DfaHeaderFlags(blob);
    if ((flags & DfaFlagAlphabetMask) == DfaFlagAlphabetMask || (flags & DfaFlagPrefilter) != 0) {
        return 0;
    }
    if (version <= 2 || (flags & DfaFlagMulti) == 0) {
        headers->push_back(blob);
        return 1;
    }
    if (version > kMaxContainerVersion) {
        return 0;
    }
    ULONG count = DfaReadU32(blob, 4);
    size_t offsets = 8;
    if ((flags & DfaFlagGateGroup) != 0) {
        if (version < kMinGateVersion) {
            return 0;
        }
        count += DfaReadU32(blob, 8);
        offsets = 12;
    }
    const auto base = reinterpret_cast<uintptr_t>(blob);
    for (ULONG i = 0; i < count; ++i) {
        headers->push_back(reinterpret_cast<const DfaHeader *>(base + DfaReadU32(blob, offsets + 4 * size_t{i})));
    }
    return count;
}

// The stage filters of both descriptors, while DfaRunCacheMaxStageFilters
// lasts.
NTSTATUS BuildStageFilters(const DfaHeader *blob, DfaRunCache *cache, ULONG64 *total)
{
    std::vector<std::pair<ULONG, ULONG>> stages; // descriptor, stage
    auto *scratch = static_cast<DfaPrefilterStageFilter *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DfaPrefilterStageFilter), QV_TAG_DFA_RUN_CACHE));
    if (scratch == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG descriptor = 0; descriptor < 2; ++descriptor) {
        const ULONG count = DfaPrefilterStageCount(blob, descriptor);
        for (ULONG stage = 0; stage < count && stages.size() < DfaRunCacheMaxStageFilters; ++stage) {
            if (DfaPrefilterBuildStageFilter(blob, descriptor, stage, scratch)) {
                stages.emplace_back(descriptor, stage);
            }
        }
    }
    ExFreePoolWithTag(scratch, QV_TAG_DFA_RUN_CACHE);
    if (stages.empty()) {
        return STATUS_SUCCESS;
    }
    auto *filters =
        static_cast<DfaPrefilterStageFilter *>(Allocate(sizeof(DfaPrefilterStageFilter) * stages.size(), total));
    if (filters == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    cache->StageFilters = filters;
    for (const auto &[descriptor, stage] : stages) {
        DfaPrefilterBuildStageFilter(blob, descriptor, stage, &filters[cache->StageFilterCount++]);
    }
    return STATUS_SUCCESS;
}

// The automata a prefilter blob's program may run, as its validation
// reaches them.
using EmbeddedAutomata = std::vector<const DfaHeader *>;

void CollectEmbedded(void *context, const DfaHeader *automaton, ULONG64 /*size*/)
{
    static_cast<EmbeddedAutomata *>(context)->push_back(automaton);
}

NTSTATUS CreateCache(const DfaHeader *blob, ULONG64 limit, EmbeddedAutomata *embedded, DfaRunCache **cache);

// The caches of a prefilter blob's automata, in address order, while the
// blob's `limit` lasts: the automata past it keep no cache and run
// uncached. Each was validated whole where the prefilter's validation
// reached it.
NTSTATUS BuildEmbedded(DfaRunCache *made, EmbeddedAutomata *automata, ULONG64 limit, ULONG64 *total)
{
    std::sort(automata->begin(), automata->end(), [](const DfaHeader *a, const DfaHeader *b) {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    });
    automata->erase(std::unique(automata->begin(), automata->end()), automata->end());
    if (automata->empty()) {
        return STATUS_SUCCESS;
    }
    made->Embedded = static_cast<DfaEmbeddedCache *>(Allocate(sizeof(DfaEmbeddedCache) * automata->size(), total));
    if (made->Embedded == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (const DfaHeader *automaton : *automata) {
        if (*total >= limit) {
            break;
        }
        DfaRunCache *one = nullptr;
        const NTSTATUS status = CreateCache(automaton, limit - *total, nullptr, &one);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        *total += one->Bytes;
        made->Embedded[made->EmbeddedCount++] = DfaEmbeddedCache{automaton, one};
    }
    return STATUS_SUCCESS;
}

// The cache of a validated blob whose tables may take `limit` bytes; a
// prefilter blob's `embedded` automata get theirs within the same limit.
NTSTATUS CreateCache(const DfaHeader *blob, ULONG64 limit, EmbeddedAutomata *embedded, DfaRunCache **cache)
{
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<const DfaHeader *> headers;
    const ULONG count = TableHeaders(blob, &headers);
    ULONG64 total = 0;
    auto *made = static_cast<DfaRunCache *>(Allocate(sizeof(DfaRunCache), &total));
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(made, 0, sizeof(*made));
    made->Header = blob;
    if (count != 0) {
        made->Tables = static_cast<DfaAutomatonTable *>(Allocate(sizeof(DfaAutomatonTable) * count, &total));
        if (made->Tables == nullptr) {
            DfaRunCacheFree(made);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(made->Tables, 0, sizeof(DfaAutomatonTable) * count);
        made->TableCount = count;
        ULONG64 budget = limit;
        for (ULONG i = 0; i < count; ++i) {
            status = BuildTable(headers[i], &made->Tables[i], &budget, &total);
            if (!NT_SUCCESS(status)) {
                DfaRunCacheFree(made);
                return status;
            }
        }
    }
    const USHORT flags = DfaHeaderFlags(blob);
    // One lean run reads bytes, the other UTF-16 units.
    if (count == 1 && (DfaHeaderVersion(blob) <= 2 || (flags & DfaFlagMulti) == 0) && made->Tables[0].Lean) {
        const USHORT alphabet = made->Tables[0].Data.Flags & DfaFlagAlphabetMask;
        if (alphabet == DfaAlphabetBytes) {
            made->Lean = &made->Tables[0];
        } else if (alphabet == DfaAlphabetUtf16) {
            made->LeanUnits = &made->Tables[0];
        }
    }
    if (count == 1 && (DfaHeaderVersion(blob) <= 2 || (flags & DfaFlagMulti) == 0)) {
        ULONG64 budget = limit > total ? limit - total : 0;
        made->Stream = BuildStream(made->Tables[0], &budget, &total);
    }
    if (count == 1 && (DfaHeaderVersion(blob) <= 2 || (flags & DfaFlagMulti) == 0) &&
        made->Tables[0].CaptureSteps != nullptr) {
        made->Captures = &made->Tables[0];
    }
    const USHORT version = DfaHeaderVersion(blob);
    if (count >= 2 && count <= DfaJointMaxTables && version > 2 && version <= kMaxContainerVersion &&
        (flags & DfaFlagMulti) != 0 && (flags & (DfaFlagGateGroup | DfaFlagPrefilter)) == 0 &&
        (flags & DfaFlagAlphabetMask) == DfaAlphabetBytes) {
        bool joint = true;
        for (ULONG i = 0; i < count && joint; ++i) {
            const DfaAutomatonTable &t = made->Tables[i];
            joint = t.Lean && t.Next != nullptr && t.SkipOfRow != nullptr && t.FinalKindOfRow != nullptr &&
                    t.StateLimit != 0 && (t.Data.Flags & DfaFlagScanBackwards) == 0 &&
                    (t.Data.Flags & DfaFlagAlphabetMask) == DfaAlphabetBytes;
        }
        ULONG64 budget = limit > total ? limit - total : 0;
        for (ULONG i = 0; i < count && joint; ++i) {
            DfaAutomatonTable &t = made->Tables[i];
            status = BuildJoint(&t, &budget, &total);
            if (!NT_SUCCESS(status)) {
                DfaRunCacheFree(made);
                return status;
            }
            joint = t.JointNext != nullptr || (t.SkipOfRow[0] >> 16) != 0;
        }
        made->JointCount = joint ? count : 0;
    }
    if ((flags & DfaFlagPrefilter) != 0) {
        status = BuildStageFilters(blob, made, &total);
        if (NT_SUCCESS(status) && embedded != nullptr) {
            status = BuildEmbedded(made, embedded, limit, &total);
        }
        if (!NT_SUCCESS(status)) {
            DfaRunCacheFree(made);
            return status;
        }
    }
    made->Bytes = total;
    QV_TRACE(4, "Automaton tables of %u automata and %u selected ones, %llu bytes", count, made->EmbeddedCount,
             static_cast<unsigned long long>(total));
    *cache = made;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DfaRunCacheCreate(const DfaHeader *blob, ULONG64 size, DfaRunCache **cache)
{
    if (cache == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *cache = nullptr;
    EmbeddedAutomata embedded;
    const DfaEmbeddedVisitor visitor{CollectEmbedded, &embedded};
    const NTSTATUS status = DfaValidateConfig(blob, size, 0, 0xFF, &visitor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateCache(blob, DfaRunCacheMaxBytes, &embedded, cache);
}

const DfaRunCache *DfaRunCacheOfEmbedded(const DfaRunCache *cache, const DfaHeader *automaton)
{
    if (cache == nullptr) {
        return nullptr;
    }
    const DfaEmbeddedCache *begin = cache->Embedded;
    const DfaEmbeddedCache *end = begin + cache->EmbeddedCount;
    const DfaEmbeddedCache *found =
        std::lower_bound(begin, end, automaton, [](const DfaEmbeddedCache &entry, const DfaHeader *key) {
            return reinterpret_cast<uintptr_t>(entry.Automaton) < reinterpret_cast<uintptr_t>(key);
        });
    return found != end && found->Automaton == automaton ? found->Cache : nullptr;
}

void DfaRunCacheFree(DfaRunCache *cache)
{
    if (cache == nullptr) {
        return;
    }
    for (ULONG i = 0; i < cache->TableCount; ++i) {
        FreeTable(&cache->Tables[i]);
    }
    ExFreePoolWithTag(cache->Tables, QV_TAG_DFA_RUN_CACHE);
    FreeStream(cache->Stream);
    ExFreePoolWithTag(cache->StageFilters, QV_TAG_DFA_RUN_CACHE);
    for (ULONG i = 0; i < cache->EmbeddedCount; ++i) {
        DfaRunCacheFree(const_cast<DfaRunCache *>(cache->Embedded[i].Cache));
    }
    ExFreePoolWithTag(cache->Embedded, QV_TAG_DFA_RUN_CACHE);
    ExFreePoolWithTag(cache, QV_TAG_DFA_RUN_CACHE);
}

DfaRunCacheHolder DfaRunCacheBuild(const DfaHeader *blob, ULONG64 size)
{
    DfaRunCache *cache = nullptr;
    const NTSTATUS status = DfaRunCacheCreate(blob, size, &cache);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No automaton tables for a blob of %llu bytes (%!STATUS!): its runs go uncached",
                 static_cast<unsigned long long>(size), status);
        return {};
    }
    return DfaRunCacheHolder(cache);
}

void DfaRunCacheFailAllocationsForTest(LONG allocations)
{
    g_AllocationsLeft.store(allocations < 0 ? -1 : allocations, std::memory_order_relaxed);
}

bool DfaRunCacheList::Allocate(ULONG count)
{
    Reset();
    if (count == 0) {
        return true;
    }
    ULONG64 total = 0;
    auto *caches = static_cast<DfaRunCache **>(::Allocate(sizeof(DfaRunCache *) * size_t{count}, &total));
    if (caches == nullptr) {
        return false;
    }
    memset(caches, 0, sizeof(DfaRunCache *) * size_t{count});
    m_Caches = caches;
    m_Count = count;
    return true;
}

void DfaRunCacheList::Set(ULONG index, DfaRunCacheHolder cache)
{
    if (index >= m_Count) {
        return; // freed with the holder
    }
    DfaRunCacheFree(m_Caches[index]);
    m_Caches[index] = cache.release();
}

void DfaRunCacheList::Reset()
{
    for (ULONG i = 0; i < m_Count; ++i) {
        DfaRunCacheFree(m_Caches[i]);
    }
    ExFreePoolWithTag(m_Caches, QV_TAG_DFA_RUN_CACHE);
    m_Caches = nullptr;
    m_Count = 0;
}
