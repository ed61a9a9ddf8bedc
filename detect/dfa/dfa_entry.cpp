#define QV_TRACE_FACILITY 7
#include "detect/dfa/dfa_entry.h"

#include <cstdint>

#include "detect/dfa/dfa_input.h"
#include "detect/dfa/dfa_pages.h"
#include "detect/dfa/dfa_prefilter.h"
#include "detect/dfa/dfa_run.h"
#include "detect/dfa/dfa_run_cache.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kMaxContainerVersion = 5;
constexpr USHORT kMinGateVersion = 4;
constexpr UCHAR kMaxSubCaptures = 9;

// The string record of a family, for the copy of a first string.
template <DfaInputKind K>
struct StringRecord {
    using Type = SIZED_BUFFER;
    static Type Copy(const void *string) { return string != nullptr ? *static_cast<const Type *>(string) : Type{}; }
};
template <>
struct StringRecord<DfaInputKind::LargeString> {
    using Type = SIZED_WIDE_BUFFER;
    static Type Copy(const void *string) { return string != nullptr ? *static_cast<const Type *>(string) : Type{}; }
};

template <DfaInputKind K>
constexpr const char *StepInputName(bool codePoints)
{
    if constexpr (K == DfaInputKind::Binary) {
        return "DfaStepInputBinary";
    }
    return codePoints ? "DfaStepInputUnicode" : "DfaStepInputUtf16";
}

// The alphabet check of a driver on the blob's (or container's) flags;
// `codePoints` says which run loop of the family to use.
template <DfaInputKind K>
NTSTATUS CheckAlphabet(USHORT flags, bool *codePoints)
{
    const USHORT alphabet = flags & DfaFlagAlphabetMask;
    *codePoints = false;
    if constexpr (K == DfaInputKind::Binary) {
        if (alphabet != DfaAlphabetBytes) {
            QV_TRACE(2, "Invalid Dfa flags for DfaStepInputBinary: 0x%04X", ULONG{flags});
            return STATUS_VERSION_MISMATCH;
        }
    } else if ((flags & DfaAlphabetCodePoints) != 0) {
        if (alphabet != DfaAlphabetCodePoints) {
            QV_TRACE(2, "Invalid Dfa flags for DfaStepInputUnicode: 0x%04X", ULONG{flags});
            return STATUS_VERSION_MISMATCH;
        }
        *codePoints = true;
    } else if ((flags & DfaAlphabetBytes) != 0) {
        QV_TRACE(2, "Invalid Dfa flags for DfaStepInputUtf16: 0x%04X", ULONG{flags});
        return STATUS_VERSION_MISMATCH;
    }
    return STATUS_SUCCESS;
}

// The table of automaton `index` of a run's cache, or null.
const DfaAutomatonTable *TableOf(const DfaRunCache *cache, ULONG index)
{
    return cache != nullptr && index < cache->TableCount ? &cache->Tables[index] : nullptr;
}

template <DfaInputKind K>
NTSTATUS RunSingle(const DfaHeader *blob, bool codePoints, typename DfaInputRecord<K>::Type *input,
                   DfaMatchResult *result, const DfaAutomatonTable *table = nullptr)
{
    if constexpr (K == DfaInputKind::Binary) {
        (void)codePoints;
        return DfaRunLoop<K, DfaAlphabet::Bytes>(blob, input, result, table);
    } else {
        return codePoints ? DfaRunLoop<K, DfaAlphabet::CodePoints>(blob, input, result, table)
                          : DfaRunLoop<K, DfaAlphabet::Utf16Units>(blob, input, result, table);
    }
}

// The sub-blob at `offset` of a container; false when the address wraps.
bool SubBlob(const DfaHeader *container, ULONG offset, const DfaHeader **blob)
{
    const auto base = reinterpret_cast<uintptr_t>(container);
    if (base + offset < base) {
        return false;
    }
    *blob = reinterpret_cast<const DfaHeader *>(base + offset);
    return true;
}

// Steps shared by every driver once its run input is built: the string
// count, the alphabet, then one automaton or a container's groups.
template <DfaInputKind K>
NTSTATUS RunBlob(typename DfaInputRecord<K>::Type *input, const DfaHeader *header, DfaMatchResult *result,
                 const DfaRunCache *cache = nullptr)
{
    if (input->StringCount == 0) {
        const void *buffer =
            input->Strings != nullptr && input->Strings[0] != nullptr ? DfaStringData<K>(input->Strings[0]) : nullptr;
        QV_TRACE(2, "Invalid parameter String: 0x%p StringCount %d", buffer, 0);
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT version = DfaHeaderVersion(header);
    const USHORT flags = DfaHeaderFlags(header);
    bool codePoints = false;
    NTSTATUS status = CheckAlphabet<K>(flags, &codePoints);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (version <= 2 || (flags & DfaFlagMulti) == 0) {
        return RunSingle<K>(header, codePoints, input, result, TableOf(cache, 0));
    }
    if (version > kMaxContainerVersion) {
        return STATUS_VERSION_MISMATCH;
    }
    ULONG gateCount = 0;
    ULONG mainCount = DfaReadU32(header, 4);
    size_t offsets = 8;
    status = STATUS_UNSUCCESSFUL; // no gate ran
    if ((flags & DfaFlagGateGroup) != 0) {
        if (version < kMinGateVersion) {
            QV_TRACE(2, "Expected at least version 4 but found Dfa version: %hd", static_cast<short>(version));
            return STATUS_VERSION_MISMATCH;
        }
        gateCount = DfaReadU32(header, 4);
        mainCount = DfaReadU32(header, 8);
        offsets = 12;
        bool opened = gateCount == 0;
        for (ULONG g = 0; g < gateCount && !opened; ++g) {
            const DfaHeader *gate = nullptr;
            if (!SubBlob(header, DfaReadU32(header, offsets + 4 * size_t{g}), &gate)) {
                return STATUS_INTEGER_OVERFLOW;
            }
            DfaMatchResult gateResult{};
            gateResult.Flags = DfaResultPrepared;
            status = RunSingle<K>(gate, codePoints, input, &gateResult, TableOf(cache, g));
            if (!NT_SUCCESS(status)) {
                return status;
            }
            opened = (gateResult.Flags & DfaResultMatched) != 0;
        }
        if (!opened) {
            return status;
        }
    }
    const bool combine = (flags & DfaFlagCombineMasks) != 0;
    for (ULONG m = 0; m < mainCount; ++m) {
        const DfaHeader *sub = nullptr;
        if (!SubBlob(header, DfaReadU32(header, offsets + 4 * (size_t{gateCount} + m)), &sub)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        DfaMatchResult subResult{};
        subResult.Flags = DfaResultPrepared;
        subResult.CaptureSlotCount = result->CaptureSlotCount < kMaxSubCaptures ? result->CaptureSlotCount
                                                                                : kMaxSubCaptures;
        subResult.Captures = result->CaptureSlotCount != 0 ? result->Captures : nullptr;
        status = RunSingle<K>(sub, codePoints, input, &subResult, TableOf(cache, gateCount + m));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if ((subResult.Flags & DfaResultMatched) != 0) {
            result->Flags |= DfaResultMatched;
            if (!combine) {
                result->MatchMask = subResult.MatchMask;
                return status;
            }
            result->MatchMask |= subResult.MatchMask;
        }
    }
    return status;
}

// The UTF-16, large-string and UTF-8 drivers: one algorithm over the
// family's run loops, with the interpolant length cache on the stack up to
// 16 entries and in pages beyond.
template <DfaInputKind K>
NTSTATUS DriveStrings(UCHAR count, const void *const *strings, const DfaInputStrings *interpolants,
                      const DfaHeader *header, DfaMatchResult *result, const DfaRunCache *cache)
{
    DfaRunInput input{};
    input.StringCount = count;
    input.Strings = strings;
    if (interpolants != nullptr) {
        input.InterpolantCount = interpolants->Count;
        input.Interpolants = interpolants->Strings;
    }
    NTSTATUS status = DfaInterpolantLengthsInitialize(&input, DfaU16PageList());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = RunBlob<K>(&input, header, result, cache);
    DfaInterpolantLengthsRelease(&input);
    return status;
}

// Whether a caller's record can be read: marked valid, and strings present
// for every one it counts (the single-string entry points need one).
bool RecordReadable(const DfaInputStrings *record, bool needsFirst)
{
    if (record == nullptr || (record->Flags & DfaInputValid) == 0) {
        return false;
    }
    if (record->Count != 0 && record->Strings == nullptr) {
        return false;
    }
    return !needsFirst || record->Count != 0;
}

template <DfaInputKind K>
NTSTATUS Enter(UCHAR id, bool firstOnly, const DfaInputStrings *input, const DfaInputStrings *interpolants,
               bool interpolation, const DfaHeader *header, DfaMatchResult *result, const DfaRunCache *cache = nullptr)
{
    if (interpolation && DfaHeaderVersion(header) < DfaInterpolationVersion) {
        result->Status = STATUS_DFA_INTERPOLATION_VERSION;
        return result->Status;
    }
    if (!RecordReadable(input, firstOnly) || (interpolation && !RecordReadable(interpolants, false))) {
        result->Status = STATUS_DFA_INVALID_INPUT;
        return result->Status;
    }
    result->EntryId = id;
    NTSTATUS status;
    if ((DfaHeaderFlags(header) & DfaFlagPrefilter) != 0) {
        status = DfaPrefilterFindMatchCached(input, interpolation ? interpolants : nullptr, header, result, cache);
    } else if constexpr (K == DfaInputKind::Binary) {
        DfaBinaryRunInput run{};
        run.StringCount = input->Count;
        run.Strings = input->Strings;
        if (interpolation) {
            run.InterpolantCount = interpolants->Count;
            run.Interpolants = interpolants->Strings;
        }
        status = RunBlob<K>(&run, header, result, cache);
    } else if (firstOnly) {
        const typename StringRecord<K>::Type first = StringRecord<K>::Copy(input->Strings[0]);
        const void *const one[1] = {&first};
        status = DriveStrings<K>(1, one, interpolation ? interpolants : nullptr, header, result, cache);
    } else {
        status = DriveStrings<K>(input->Count, input->Strings, interpolation ? interpolants : nullptr, header, result,
                                 cache);
    }
    result->Flags |= DfaResultAttempted;
    result->Status = status;
    return status;
}

constexpr DfaInputKind kUtf16 = DfaInputKind::UnicodeString;
constexpr DfaInputKind kLarge = DfaInputKind::LargeString;
constexpr DfaInputKind kUtf8 = DfaInputKind::Utf8;
constexpr DfaInputKind kBinary = DfaInputKind::Binary;

} // namespace

NTSTATUS DfaFindMatch(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf16>(DfaEntryFindMatch, false, input, nullptr, false, header, result);
}
NTSTATUS DfaFindMatchMultipleStrings(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf16>(DfaEntryFindMatchMultipleStrings, false, input, nullptr, false, header, result);
}
NTSTATUS DfaFindMatchLargeString(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kLarge>(DfaEntryFindMatchLargeString, true, input, nullptr, false, header, result);
}
NTSTATUS DfaFindMatchMultipleLargeStrings(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kLarge>(DfaEntryFindMatchMultipleLargeStrings, false, input, nullptr, false, header, result);
}
NTSTATUS DfaFindMatchLargeStringsBinary(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kBinary>(DfaEntryFindMatchLargeStringsBinary, false, input, nullptr, false, header, result);
}
NTSTATUS DfaFindMatchLargeStringsBinaryCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                              DfaMatchResult *result)
{
    if (cache == nullptr) {
        result->Status = STATUS_INVALID_PARAMETER;
        return result->Status;
    }
    if (cache->Lean != nullptr && RecordReadable(input, true)) {
        // A single lean byte automaton: the entry point's and the driver's
        // checks all pass, and the table's run takes the strings as they are.
        result->EntryId = DfaEntryFindMatchLargeStringsBinary;
        DfaBinaryRunInput run{input->Count, input->Strings, 0, nullptr};
        const NTSTATUS status = DfaRunLoopTable(cache->Lean, &run, result);
        result->Flags |= DfaResultAttempted;
        result->Status = status;
        return status;
    }
    if (cache->JointCount != 0 && RecordReadable(input, true) && input->Count == 1 &&
        (result->CaptureSlotCount == 0 || result->Captures == nullptr)) {
        // A container of lean byte mains without gates over one string: the
        // entry point's and the driver's checks all pass, the mains' runs
        // are those of RunBlob, and their outcomes combine as it combines
        // them, in container order.
        result->EntryId = DfaEntryFindMatchLargeStringsBinary;
        DfaBinaryRunInput run{input->Count, input->Strings, 0, nullptr};
        const DfaAutomatonTable *tables[DfaJointMaxTables];
        DfaMatchResult mains[DfaJointMaxTables];
        for (ULONG m = 0; m < cache->JointCount; ++m) {
            tables[m] = &cache->Tables[m];
            mains[m] = DfaMatchResult{};
            mains[m].Flags = DfaResultPrepared;
        }
        NTSTATUS status = DfaRunLoopTablesTogether(tables, cache->JointCount, &run, mains);
        if (NT_SUCCESS(status)) {
            const bool combine = (DfaHeaderFlags(cache->Header) & DfaFlagCombineMasks) != 0;
            for (ULONG m = 0; m < cache->JointCount; ++m) {
                if ((mains[m].Flags & DfaResultMatched) != 0) {
                    result->Flags |= DfaResultMatched;
                    if (!combine) {
                        result->MatchMask = mains[m].MatchMask;
                        break;
                    }
                    result->MatchMask |= mains[m].MatchMask;
                }
            }
        }
        result->Flags |= DfaResultAttempted;
        result->Status = status;
        return status;
    }
    return Enter<kBinary>(DfaEntryFindMatchLargeStringsBinary, false, input, nullptr, false, cache->Header, result,
                          cache);
}
namespace {

// A lean table run's input: the record's strings as they are, with no
// interpolant measured yet.
DfaRunInput LeanRunInput(const DfaInputStrings *input)
{
    DfaRunInput run{};
    run.StringCount = input->Count;
    run.Strings = input->Strings;
    for (USHORT &entry : run.InterpolantLengths.Inline) {
        entry = DfaLengthNotMeasured;
    }
    run.InterpolantLengthPages = DfaU16PageList();
    return run;
}

// A UTF-16 cached entry: a single lean UTF-16 automaton passes every check
// of the entry point and the driver with at least one string, and the
// table's run takes the strings as they are, with the driver's record of
// no interpolants.
// A cache's lean table over the record's strings, with no interpolant
// measured yet: the one run both UTF-16 entries take when they can.
template <typename Loop>
NTSTATUS RunLeanTable(UCHAR id, const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result,
                      Loop loop)
{
    result->EntryId = id;
    DfaRunInput run = LeanRunInput(input);
    const NTSTATUS status = loop(cache->LeanUnits, &run, result);
    result->Flags |= DfaResultAttempted;
    result->Status = status;
    return status;
}

NTSTATUS EnterUnicodeCached(UCHAR id, const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result)
{
    if (cache == nullptr) {
        result->Status = STATUS_INVALID_PARAMETER;
        return result->Status;
    }
    if (cache->LeanUnits != nullptr && RecordReadable(input, true)) {
        return RunLeanTable(id, input, cache, result, DfaRunLoopUnicodeTable);
    }
    return Enter<kUtf16>(id, false, input, nullptr, false, cache->Header, result, cache);
}

} // namespace

NTSTATUS DfaFindMatchCached(const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterUnicodeCached(DfaEntryFindMatch, input, cache, result);
}
NTSTATUS DfaFindMatchMultipleStringsCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                           DfaMatchResult *result)
{
    return EnterUnicodeCached(DfaEntryFindMatchMultipleStrings, input, cache, result);
}
DfaLeadingPlace DfaLeadingPlaceOf(const DfaRunCache *cache, const UNICODE_STRING *const *strings, UCHAR count)
{
    return DfaLeadingPlaceOfTable(cache != nullptr ? cache->LeanUnits : nullptr, strings, count);
}

NTSTATUS DfaFindMatchMultipleStringsCachedFrom(const DfaInputStrings *input, const DfaRunCache *cache,
                                               const DfaLeadingPlace &place, UCHAR count, DfaMatchResult *result)
{
    // EnterUnicodeCached's lean run, from the place on.
    if (cache != nullptr && cache->LeanUnits != nullptr && place.Kind != DfaLeadingUnknown &&
        RecordReadable(input, true) && count <= input->Count) {
        result->EntryId = DfaEntryFindMatchMultipleStrings;
        DfaRunInput run = LeanRunInput(input);
        const NTSTATUS status = DfaRunLoopUnicodeTableFrom(cache->LeanUnits, &run, count, place, result);
        result->Flags |= DfaResultAttempted;
        result->Status = status;
        return status;
    }
    return DfaFindMatchMultipleStringsCached(input, cache, result);
}

namespace {

// The large-string cached entries: `id` runs all the record's strings, or
// (DfaEntryFindMatchLargeString) the first only, as its uncached entry.
NTSTATUS EnterLargeCached(UCHAR id, const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result)
{
    if (cache == nullptr) {
        result->Status = STATUS_INVALID_PARAMETER;
        return result->Status;
    }
    const bool firstOnly = id == DfaEntryFindMatchLargeString;
    if ((cache->Captures != nullptr || cache->LeanUnits != nullptr) && RecordReadable(input, true)) {
        // One copied string record for the first-string entry, as Enter makes it.
        SIZED_WIDE_BUFFER first{};
        const void *one[1] = {&first};
        DfaInputStrings single{};
        if (firstOnly) {
            first = StringRecord<kLarge>::Copy(input->Strings[0]);
            single = DfaInputStrings{input->Type, input->Flags, 1, one};
            input = &single;
        }
        if (cache->Captures != nullptr) {
            // One UTF-16 automaton with capture steps: the entry point's and
            // the driver's checks all pass (no interpolants to measure), and
            // the capture run takes the strings as they are.
            result->EntryId = id;
            DfaRunInput run{};
            run.StringCount = input->Count;
            run.Strings = input->Strings;
            const NTSTATUS status = DfaRunLoopCaptures(cache->Captures, &run, result);
            result->Flags |= DfaResultAttempted;
            result->Status = status;
            return status;
        }
        // One lean UTF-16 automaton: as EnterUnicodeCached, over large strings.
        return RunLeanTable(id, input, cache, result, DfaRunLoopLargeStringTable);
    }
    return Enter<kLarge>(id, firstOnly, input, nullptr, false, cache->Header, result, cache);
}

} // namespace

NTSTATUS DfaFindMatchLargeStringCached(const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterLargeCached(DfaEntryFindMatchLargeString, input, cache, result);
}
NTSTATUS DfaFindMatchMultipleLargeStringsCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                                DfaMatchResult *result)
{
    return EnterLargeCached(DfaEntryFindMatchMultipleLargeStrings, input, cache, result);
}
bool DfaLargeStringsJoinable(const DfaRunCache *cache)
{
    return cache != nullptr && cache->Captures == nullptr && DfaLargeStringTableJoinable(cache->LeanUnits);
}

NTSTATUS DfaFindMatchMultipleLargeStringsCachedTogether(const DfaInputStrings *input, const DfaRunCache *const *caches,
                                                        ULONG count, DfaMatchResult *results)
{
    if (count == 0 || count > DfaJointLargeMaxTables) {
        return STATUS_INVALID_PARAMETER;
    }
    const DfaAutomatonTable *tables[DfaJointLargeMaxTables];
    for (ULONG i = 0; i < count; ++i) {
        if (!DfaLargeStringsJoinable(caches[i])) {
            return STATUS_INVALID_PARAMETER;
        }
        tables[i] = caches[i]->LeanUnits;
    }
    if (!RecordReadable(input, true)) {
        return STATUS_INVALID_PARAMETER; // the single calls' checks, and their traces, decide
    }
    // EnterLargeCached's lean run (RunLeanTable) for all of them at once.
    DfaRunInput run = LeanRunInput(input);
    for (ULONG i = 0; i < count; ++i) {
        results[i].EntryId = DfaEntryFindMatchMultipleLargeStrings;
    }
    const NTSTATUS status = DfaRunLoopLargeStringTablesTogether(tables, count, &run, results);
    for (ULONG i = 0; i < count; ++i) {
        results[i].Flags |= DfaResultAttempted;
        results[i].Status = status;
    }
    return STATUS_SUCCESS;
}
NTSTATUS DfaFindMatchUtf8(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf8>(DfaEntryFindMatchUtf8, true, input, nullptr, false, header, result);
}
NTSTATUS DfaFindMatchUtf8Cached(const DfaInputStrings *input, const DfaRunCache *cache, DfaMatchResult *result)
{
    if (cache == nullptr) {
        result->Status = STATUS_INVALID_PARAMETER;
        return result->Status;
    }
    return Enter<kUtf8>(DfaEntryFindMatchUtf8, true, input, nullptr, false, cache->Header, result, cache);
}
NTSTATUS DfaFindMatchMultipleUtf8StringsCached(const DfaInputStrings *input, const DfaRunCache *cache,
                                               DfaMatchResult *result)
{
    if (cache == nullptr) {
        result->Status = STATUS_INVALID_PARAMETER;
        return result->Status;
    }
    return Enter<kUtf8>(DfaEntryFindMatchMultipleUtf8Strings, false, input, nullptr, false, cache->Header, result,
                        cache);
}
NTSTATUS DfaFindMatchMultipleUtf8Strings(const DfaInputStrings *input, const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf8>(DfaEntryFindMatchMultipleUtf8Strings, false, input, nullptr, false, header, result);
}

NTSTATUS DfaFindInterpolationMatch(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                   const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf16>(DfaEntryFindInterpolationMatch, false, input, interpolants, true, header, result);
}
NTSTATUS DfaFindInterpolationMatchMultipleStrings(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                  const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf16>(DfaEntryFindInterpolationMatchMultipleStrings, false, input, interpolants, true, header,
                         result);
}
NTSTATUS DfaFindInterpolationMatchLargeString(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                              const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kLarge>(DfaEntryFindInterpolationMatchLargeString, true, input, interpolants, true, header, result);
}
NTSTATUS DfaFindInterpolationMatchMultipleLargeStrings(const DfaInputStrings *input,
                                                       const DfaInputStrings *interpolants, const DfaHeader *header,
                                                       DfaMatchResult *result)
{
    return Enter<kLarge>(DfaEntryFindInterpolationMatchMultipleLargeStrings, false, input, interpolants, true, header,
                         result);
}
NTSTATUS DfaFindInterpolationMatchLargeStringsBinary(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                     const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kBinary>(DfaEntryFindInterpolationMatchLargeStringsBinary, false, input, interpolants, true, header,
                          result);
}
NTSTATUS DfaFindInterpolationMatchUtf8(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                       const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf8>(DfaEntryFindInterpolationMatchUtf8, true, input, interpolants, true, header, result);
}
NTSTATUS DfaFindInterpolationMatchMultipleUtf8Strings(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                      const DfaHeader *header, DfaMatchResult *result)
{
    return Enter<kUtf8>(DfaEntryFindInterpolationMatchMultipleUtf8Strings, false, input, interpolants, true, header,
                        result);
}

namespace {

// The interpolation entries on a cache: Enter with the uncached entry's
// checks and driver, so the interpolant lengths are measured (and their
// pages taken) as without the cache, and the cache's tables under the run
// loop. A table holds only plain steps and lists that record captures:
// an interpolation automaton's other lists read and write the run's flags,
// registers and bit sets and the interpolants, so what follows such an
// edge depends on more than the state, and a list may leave upper parts in
// the state word, whose row the table does not have (the self-loop test
// compares the whole word). Those steps leave the table for the run loop's
// own step, one unit at a time, as in every cached run, and the walk takes
// the table again from the next state that has a row.
template <DfaInputKind K>
NTSTATUS EnterInterpolationCached(UCHAR id, bool firstOnly, const DfaInputStrings *input,
                                  const DfaInputStrings *interpolants, const DfaRunCache *cache, DfaMatchResult *result)
{
    if (cache == nullptr) {
        result->Status = STATUS_INVALID_PARAMETER;
        return result->Status;
    }
    return Enter<K>(id, firstOnly, input, interpolants, true, cache->Header, result, cache);
}

} // namespace

NTSTATUS DfaFindInterpolationMatchCached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                         const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterInterpolationCached<kUtf16>(DfaEntryFindInterpolationMatch, false, input, interpolants, cache, result);
}
NTSTATUS DfaFindInterpolationMatchMultipleStringsCached(const DfaInputStrings *input,
                                                        const DfaInputStrings *interpolants, const DfaRunCache *cache,
                                                        DfaMatchResult *result)
{
    return EnterInterpolationCached<kUtf16>(DfaEntryFindInterpolationMatchMultipleStrings, false, input, interpolants,
                                            cache, result);
}
NTSTATUS DfaFindInterpolationMatchLargeStringCached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                                    const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterInterpolationCached<kLarge>(DfaEntryFindInterpolationMatchLargeString, true, input, interpolants, cache,
                                            result);
}
NTSTATUS DfaFindInterpolationMatchMultipleLargeStringsCached(const DfaInputStrings *input,
                                                             const DfaInputStrings *interpolants,
                                                             const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterInterpolationCached<kLarge>(DfaEntryFindInterpolationMatchMultipleLargeStrings, false, input,
                                            interpolants, cache, result);
}
NTSTATUS DfaFindInterpolationMatchLargeStringsBinaryCached(const DfaInputStrings *input,
                                                           const DfaInputStrings *interpolants,
                                                           const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterInterpolationCached<kBinary>(DfaEntryFindInterpolationMatchLargeStringsBinary, false, input,
                                             interpolants, cache, result);
}
NTSTATUS DfaFindInterpolationMatchUtf8Cached(const DfaInputStrings *input, const DfaInputStrings *interpolants,
                                             const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterInterpolationCached<kUtf8>(DfaEntryFindInterpolationMatchUtf8, true, input, interpolants, cache,
                                           result);
}
NTSTATUS DfaFindInterpolationMatchMultipleUtf8StringsCached(const DfaInputStrings *input,
                                                            const DfaInputStrings *interpolants,
                                                            const DfaRunCache *cache, DfaMatchResult *result)
{
    return EnterInterpolationCached<kUtf8>(DfaEntryFindInterpolationMatchMultipleUtf8Strings, false, input,
                                           interpolants, cache, result);
}

namespace {

// DfaIsMatchUtf8 through `run`, DfaFindMatchUtf8 or its cached form.
template <typename Run>
NTSTATUS IsMatchUtf8(const SIZED_BUFFER *string, UCHAR *matched, Run run)
{
    if (static_cast<LONG>(string->Size) < 0) {
        return STATUS_DFA_INVALID_INPUT;
    }
    const void *const strings[1] = {string};
    const DfaInputStrings input{DfaInputUtf8, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    const NTSTATUS status = run(&input, &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "DFA run failed with status %!STATUS!", status);
        return status;
    }
    *matched = (result.Flags & DfaResultMatched) != 0 ? 1 : 0;
    return status;
}

} // namespace

NTSTATUS DfaIsMatchUtf8(const DfaHeader *header, const SIZED_BUFFER *string, UCHAR *matched)
{
    return IsMatchUtf8(string, matched, [header](const DfaInputStrings *input, DfaMatchResult *result) {
        return DfaFindMatchUtf8(input, header, result);
    });
}

NTSTATUS DfaIsMatchUtf8Cached(const DfaRunCache *cache, const SIZED_BUFFER *string, UCHAR *matched)
{
    return IsMatchUtf8(string, matched, [cache](const DfaInputStrings *input, DfaMatchResult *result) {
        return DfaFindMatchUtf8Cached(input, cache, result);
    });
}
