// The rule matcher of file-integrity monitoring.

#define QV_TRACE_FACILITY 11
#include "files/fim/fim_rule_matcher.h"

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_string_filter.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr WCHAR kFileClass[] = u"F";
constexpr WCHAR kRegistryClass[] = u"R";

// Operation codes by operation (index) for kinds 1 and 3, then 2 and 4.
constexpr const WCHAR *kLeafCodes[] = {nullptr, u"LC", u"LW", u"LD", u"LS", u"LM", u"LA", u"LP", u"LO"};
constexpr const WCHAR *kParentCodes[] = {nullptr, u"PC", u"PW", u"PD", u"PS", u"PM", u"PA", u"PP", nullptr};

// Path positions the base-path filter reads: past the longest shared
// prefix of most rule sets, within what one policy's filter may hold.
constexpr ULONG kFilterDepth = 32;
constexpr ULONG64 kFilterMaxBytes = ULONG64{16} << 20;

constexpr UNICODE_STRING Constant(const WCHAR *text)
{
    UNICODE_STRING string{};
    if (text != nullptr) {
        const size_t length = std::char_traits<WCHAR>::length(text);
        string.Length = static_cast<USHORT>(length * sizeof(WCHAR));
        string.MaximumLength = string.Length;
        string.Buffer = const_cast<PWSTR>(text);
    }
    return string;
}

// The class and code strings Build puts ahead of a path, measured once.
constexpr UNICODE_STRING kClassStrings[2] = {Constant(kFileClass), Constant(kRegistryClass)};
constexpr size_t kCodeCount = sizeof(kLeafCodes) / sizeof(kLeafCodes[0]);
template <size_t... I>
constexpr auto CodeStrings(const WCHAR *const *codes, std::index_sequence<I...>)
{
    return std::array<UNICODE_STRING, sizeof...(I)>{Constant(codes[I])...};
}
constexpr auto kLeafCodeStrings = CodeStrings(kLeafCodes, std::make_index_sequence<kCodeCount>());
constexpr auto kParentCodeStrings = CodeStrings(kParentCodes, std::make_index_sequence<kCodeCount>());

// The leading strings of a base-path input, one slot per pair of values
// Build can give them: the class (file, registry, none) and the code
// (a leaf one, a parent one, none).
constexpr ULONG kCodeSlots = 2 * kCodeCount + 1;
constexpr ULONG kNoCodeSlot = 2 * kCodeCount;
constexpr ULONG kLeadingSlots = 3 * kCodeSlots;
static_assert(kLeadingSlots == FIM_LEADING_SLOTS && kCodeSlots == FIM_CODE_SLOTS);

const UNICODE_STRING *CodeOfSlot(ULONG slot)
{
    const UNICODE_STRING *code = slot < kCodeCount    ? &kLeafCodeStrings[slot]
                                 : slot < kNoCodeSlot ? &kParentCodeStrings[slot - kCodeCount]
                                                      : nullptr;
    return code != nullptr && code->Buffer != nullptr ? code : nullptr;
}

bool HasIdentityFilters(const FimRule &rule)
{
    return rule.Filters[FIM_FILTER_PROCESS_EXCLUDE].Present() || rule.Filters[FIM_FILTER_PROCESS_INCLUDE].Present() ||
           rule.Filters[FIM_FILTER_USER_EXCLUDE].Present() || rule.Filters[FIM_FILTER_USER_INCLUDE].Present();
}

PCUNICODE_STRING StringOf(const ReferencedUnicodeString *block)
{
    return block != nullptr ? ReferencedUnicodeString::GetString(block) : nullptr;
}

} // namespace

// The two inputs of one name: the base-path input (class, code, path,
// marker) and the rule input (code, path).
struct FimRuleMatcher::NameInput {
    WCHAR PathBuffer[FIM_OS_PATH_LENGTH + 1];
    WCHAR MarkerBuffer[1];
    UNICODE_STRING Path{};
    UNICODE_STRING Marker{};
    const UNICODE_STRING *Base[4] = {};
    const UNICODE_STRING *Rule[2] = {};
    ULONG Leading = 0;  // the slot of Base[0] and Base[1]
    ULONG CodeSlot = 0; // the slot of Base[1] alone (Rule[0])

    NTSTATUS Build(const FimOperationDetails *details, PCUNICODE_STRING name, USHORT marker)
    {
        const ULONG units = name->Length / sizeof(WCHAR);
        if (units > FIM_OS_PATH_LENGTH) {
            QV_TRACE(TRACE_LEVEL_ERROR, "path length is greater then OS path length.");
            return STATUS_BUFFER_TOO_SMALL;
        }
        ULONG length = units;
        PWSTR path = name->Buffer;
        // A directory is matched as its name and a slash (a copy); any
        // other name as it is.
        if (details->ObjectKind == FIM_KIND_DIRECTORY && (units == 0 || name->Buffer[units - 1] != u'/')) {
            if (units != 0) {
                memcpy(PathBuffer, name->Buffer, units * sizeof(WCHAR));
            }
            PathBuffer[length++] = u'/';
            path = PathBuffer;
        }
        Path = UNICODE_STRING{static_cast<USHORT>(length * sizeof(WCHAR)), static_cast<USHORT>(length * sizeof(WCHAR)),
                              path};
        MarkerBuffer[0] = static_cast<WCHAR>(marker);
        Marker = UNICODE_STRING{sizeof(WCHAR), sizeof(WCHAR), MarkerBuffer};
        const USHORT kind = details->ObjectKind;
        const USHORT operation = details->Operation;
        const bool known = kind >= 1 && kind <= 4;
        const bool leaf = kind == 1 || kind == 3;
        ULONG classSlot = 2;
        ULONG codeSlot = kNoCodeSlot;
        // The class and code strings are the constants themselves.
        const UNICODE_STRING *classString = nullptr;
        const UNICODE_STRING *code = nullptr;
        if (known) {
            classSlot = kind <= 2 ? 0 : 1;
            classString = &kClassStrings[classSlot];
            if (operation < kCodeCount) {
                codeSlot = leaf ? operation : kCodeCount + operation;
                code = leaf ? &kLeafCodeStrings[operation] : &kParentCodeStrings[operation];
                code = code->Buffer != nullptr ? code : nullptr;
            }
        }
        Leading = classSlot * kCodeSlots + codeSlot;
        CodeSlot = codeSlot;
        Base[0] = classString;
        Base[1] = code;
        Base[2] = &Path;
        Base[3] = &Marker;
        Rule[0] = Base[1];
        Rule[1] = &Path;
        return STATUS_SUCCESS;
    }
};

NTSTATUS FimCreateBasePathFilter(const FimBlob *basePaths, ULONG64 count, DfaStringFilter **filter)
{
    *filter = nullptr;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    const ULONG64 wordBytes = (DfaStringFilterColumns + DfaStringFilterPairs) * sizeof(ULONG64) * ((count + 63) / 64);
    if (count > 0xFFFFFFFF || wordBytes > kFilterMaxBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG64 fit = kFilterMaxBytes / wordBytes;
    const ULONG depth = static_cast<ULONG>(fit < kFilterDepth ? fit : kFilterDepth);
    // Every class and code Build can put ahead of the path, absent ones too.
    UNICODE_STRING classes[2] = {Constant(kFileClass), Constant(kRegistryClass)};
    const UNICODE_STRING *classValues[] = {&classes[0], &classes[1], nullptr};
    constexpr ULONG kCodes = sizeof(kLeafCodes) / sizeof(kLeafCodes[0]);
    UNICODE_STRING codes[2 * kCodes];
    const UNICODE_STRING *codeValues[2 * kCodes + 1];
    ULONG codeCount = 0;
    for (const WCHAR *const *table : {kLeafCodes, kParentCodes}) {
        for (ULONG i = 0; i < kCodes; ++i) {
            if (table[i] != nullptr) {
                codes[codeCount] = Constant(table[i]);
                codeValues[codeCount] = &codes[codeCount];
                ++codeCount;
            }
        }
    }
    codeValues[codeCount++] = nullptr;
    const DfaFilterStrings leading[2] = {{3, classValues}, {codeCount, codeValues}};
    std::vector<const DfaHeader *> blobs(count);
    for (ULONG64 k = 0; k < count; ++k) {
        blobs[k] = basePaths[k].Present() ? reinterpret_cast<const DfaHeader *>(basePaths[k].Data) : nullptr;
    }
    return DfaStringFilterCreate(blobs.data(), static_cast<ULONG>(count), leading, 2, depth, filter);
}

NTSTATUS FimCreateLeadingPlaces(FimBlob *basePaths, ULONG64 count, DfaLeadingPlace **places)
{
    *places = nullptr;
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (count > UINT32_MAX / (kLeadingSlots * sizeof(DfaLeadingPlace))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const SIZE_T bytes = static_cast<SIZE_T>(count * kLeadingSlots * sizeof(DfaLeadingPlace));
    auto *made = static_cast<DfaLeadingPlace *>(ExAllocatePoolWithTag(PagedPool, bytes, QV_TAG_FIM_POLICY));
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const UNICODE_STRING *const classes[3] = {&kClassStrings[0], &kClassStrings[1], nullptr};
    for (ULONG64 k = 0; k < count; ++k) {
        DfaLeadingPlace *of = made + k * kLeadingSlots;
        for (ULONG slot = 0; slot < kLeadingSlots; ++slot) {
            const UNICODE_STRING *const leading[2] = {classes[slot / kCodeSlots], CodeOfSlot(slot % kCodeSlots)};
            of[slot] = basePaths[k].Cache != nullptr ? DfaLeadingPlaceOf(basePaths[k].Cache, leading, 2)
                                                     : DfaLeadingPlace{0, DfaLeadingUnknown};
        }
        basePaths[k].Places = of;
    }
    *places = made;
    return STATUS_SUCCESS;
}

NTSTATUS FimCreateRuleFilterPlaces(FimRule *rules, ULONG64 count, DfaLeadingPlace **places)
{
    *places = nullptr;
    constexpr ULONG kPathFilters[] = {FIM_FILTER_EXCLUDE_1, FIM_FILTER_INCLUDE_1, FIM_FILTER_EXCLUDE_2,
                                      FIM_FILTER_INCLUDE_2};
    // One set of places per run cache: filters of the same bytes share it.
    std::unordered_map<const DfaRunCache *, DfaLeadingPlace *> ofCache;
    for (ULONG64 i = 0; i < count; ++i) {
        for (const ULONG f : kPathFilters) {
            if (rules[i].Filters[f].Cache != nullptr) {
                ofCache.emplace(rules[i].Filters[f].Cache, nullptr);
            }
        }
    }
    if (ofCache.empty()) {
        return STATUS_SUCCESS;
    }
    // The places, then as many decisions.
    constexpr SIZE_T kSlotBytes = sizeof(DfaLeadingPlace) + sizeof(UCHAR);
    if (ofCache.size() > UINT32_MAX / (kCodeSlots * kSlotBytes)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const SIZE_T slots = static_cast<SIZE_T>(ofCache.size() * kCodeSlots);
    auto *made =
        static_cast<DfaLeadingPlace *>(ExAllocatePoolWithTag(PagedPool, slots * kSlotBytes, QV_TAG_FIM_POLICY));
    if (made == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *decisions = reinterpret_cast<UCHAR *>(made + slots);
    DfaLeadingPlace *next = made;
    for (auto &[cache, of] : ofCache) {
        of = next;
        next += kCodeSlots;
        UCHAR *decided = decisions + (of - made);
        for (ULONG slot = 0; slot < kCodeSlots; ++slot) {
            const UNICODE_STRING *const leading[1] = {CodeOfSlot(slot)};
            of[slot] = DfaLeadingPlaceOf(cache, leading, 1);
            ULONG64 mask = 0;
            decided[slot] = DfaDecideWhateverFollows(cache, of[slot], 1, &mask);
        }
    }
    for (ULONG64 i = 0; i < count; ++i) {
        for (const ULONG f : kPathFilters) {
            FimBlob &filter = rules[i].Filters[f];
            if (filter.Cache != nullptr) {
                filter.Places = ofCache[filter.Cache];
                filter.AnyPath = decisions + (filter.Places - made);
            }
        }
    }
    *places = made;
    return STATUS_SUCCESS;
}

void FimOperationIdentity::Release()
{
    for (ReferencedUnicodeString **part : {&ProcessName, &UserName, &UserIdString}) {
        if (*part != nullptr) {
            ReferencedUnicodeString::Release(*part);
            *part = nullptr;
        }
    }
    LookedUp = false;
}

NTSTATUS FimRuleMatcher::RunDfa(const FimBlob &blob, const UNICODE_STRING *const *strings, UCHAR count, ULONG64 *mask)
{
    *mask = 0;
    const DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, count,
                                reinterpret_cast<const void *const *>(strings)};
    DfaMatchResult result{};
    const NTSTATUS status =
        blob.Cache != nullptr
            ? DfaFindMatchMultipleStringsCached(&input, blob.Cache, &result)
            : DfaFindMatchMultipleStrings(&input, reinterpret_cast<const DfaHeader *>(blob.Data), &result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((result.Flags & DfaResultMatched) == 0) {
        return FIM_MATCH_NONE;
    }
    *mask = result.MatchMask;
    return STATUS_SUCCESS;
}

NTSTATUS FimRuleMatcher::RunFrom(const FimBlob &blob, const UNICODE_STRING *const *strings, UCHAR count, ULONG slot,
                                 UCHAR leading, ULONG64 *mask)
{
    if (blob.Places == nullptr || blob.Cache == nullptr) {
        return RunDfa(blob, strings, count, mask);
    }
    *mask = 0;
    // Most runs the table decides alone, with no run record to set up.
    const DfaTableDecision decision =
        DfaDecideMultipleStringsCachedFrom(blob.Cache, strings, count, blob.Places[slot], leading, mask);
    if (decision != DfaUndecided) {
        return decision == DfaDecidedMatch ? STATUS_SUCCESS : FIM_MATCH_NONE;
    }
    const DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, count,
                                reinterpret_cast<const void *const *>(strings)};
    DfaMatchResult result{};
    const NTSTATUS status =
        DfaFindMatchMultipleStringsCachedFrom(&input, blob.Cache, blob.Places[slot], leading, &result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((result.Flags & DfaResultMatched) == 0) {
        return FIM_MATCH_NONE;
    }
    *mask = result.MatchMask;
    return STATUS_SUCCESS;
}

NTSTATUS FimRuleMatcher::RunDfaOnString(const FimBlob &blob, PCUNICODE_STRING string, ULONG64 *mask)
{
    *mask = 0;
    const void *strings[1] = {string};
    const DfaInputStrings input{DfaInputUnicodeString, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    const NTSTATUS status = blob.Cache != nullptr
                                ? DfaFindMatchCached(&input, blob.Cache, &result)
                                : DfaFindMatch(&input, reinterpret_cast<const DfaHeader *>(blob.Data), &result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((result.Flags & DfaResultMatched) == 0) {
        return FIM_MATCH_NONE;
    }
    *mask = result.MatchMask;
    return STATUS_SUCCESS;
}

void FimRuleMatcher::CombineResults(NTSTATUS a, ULONG64 ia, NTSTATUS b, ULONG64 ib, NTSTATUS *result, ULONG64 *index)
{
    if (a == FIM_MATCH_NONE) {
        *result = b;
        *index = ib;
    } else if (b == FIM_MATCH_NONE) {
        *result = a;
        *index = ia;
    } else if (ia == ib) {
        *result = (a == FIM_MATCH_EXCLUDED || b == FIM_MATCH_EXCLUDED) ? FIM_MATCH_EXCLUDED : STATUS_SUCCESS;
        *index = ia;
    } else if (ia < ib) {
        *result = a;
        *index = ia;
    } else {
        *result = b;
        *index = ib;
    }
}

NTSTATUS FimRuleMatcher::Match(FimOperationDetails *details, const FimPolicy *policy, ULONG64 *ruleIndex)
{
    *ruleIndex = 0;
    if (details->Name == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Operation.Name.Get() is NULL, aborting FIM dfa match");
        return STATUS_INVALID_PARAMETER;
    }
    NameInput name;
    NTSTATUS status = name.Build(details, ReferencedUnicodeString::GetString(details->Name), details->NameMarker);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create OsPath: %!STATUS!", status);
        return status;
    }
    FimOperationIdentity identity;
    NTSTATUS r = FIM_MATCH_NONE;
    ULONG64 i = 0;
    if (details->Operation == FIM_OP_RENAME && details->NewName != nullptr) {
        status = MatchRename(details, name, policy, &identity, &r, &i);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        r = MatchName(details, name, policy, &identity, &i);
    }
    // The second stage answers "no rule" and never changes the result.
    CombineResults(FIM_MATCH_NONE, 0, r, i, &r, &i);
    *ruleIndex = i;
    if (r < 0) {
        return r;
    }
    const FimRule &rule = policy->Rule(i);
    if (details->Operation == FIM_OP_CONTENT_WRITTEN && rule.Filters[FIM_FILTER_CONTENT].Present() &&
        m_Owner != nullptr && m_Owner->IsContentMonitoringEnabled()) {
        ULONG64 mask = 0;
        if (RunDfaOnString(rule.Filters[FIM_FILTER_CONTENT], ReferencedUnicodeString::GetString(details->Name),
                           &mask) == STATUS_SUCCESS) {
            details->ContentMonitoring = 1;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FimRuleMatcher::MatchRename(const FimOperationDetails *details, const NameInput &name, const FimPolicy *policy,
                                     FimOperationIdentity *identity, NTSTATUS *result, ULONG64 *ruleIndex)
{
    // The new name's input only for a rename: most operations have one name.
    NameInput newName;
    const NTSTATUS status =
        newName.Build(details, ReferencedUnicodeString::GetString(details->NewName), details->NewNameMarker);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create NewOsPath: %!STATUS!", status);
        return status;
    }
    ULONG64 i1 = 0;
    const NTSTATUS r1 = MatchName(details, name, policy, identity, &i1);
    ULONG64 i2 = 0;
    const NTSTATUS r2 = MatchName(details, newName, policy, identity, &i2);
    CombineResults(r2, i2, r1, i1, result, ruleIndex);
    return STATUS_SUCCESS;
}

NTSTATUS FimRuleMatcher::MatchName(const FimOperationDetails *details, const NameInput &name, const FimPolicy *policy,
                                   FimOperationIdentity *identity, ULONG64 *ruleIndex)
{
    // The filter rules out the automata that die in the path: their runs
    // would not have matched. The rest run in order, as without it.
    const ULONG64 count = policy->BasePathCount();
    const DfaStringFilter *filter = policy->BasePathFilter();
    if (filter != nullptr && filter->AutomatonCount != count) {
        filter = nullptr;
    }
    // The automata of one word of candidates, lowest first.
    auto runWord = [&](ULONG64 first, ULONG64 live) {
        for (; live != 0; live &= live - 1) {
            const ULONG64 k = first + static_cast<ULONG64>(__builtin_ctzll(live));
            if (k >= count) {
                break;
            }
            ULONG64 mask = 0;
            // Started past the class and code strings where that is known.
            if (RunFrom(policy->BasePath(k), name.Base, 4, name.Leading, 2, &mask) != STATUS_SUCCESS) {
                continue;
            }
            const NTSTATUS status = CheckPossibleRuleMatched(details, k, mask, name, policy, identity, ruleIndex);
            if (status != FIM_MATCH_NONE) {
                return status;
            }
        }
        return FIM_MATCH_NONE;
    };
    // A small policy's one word, read alone.
    if (count <= 64) {
        return runWord(0, DfaStringFilterWord(filter, &name.Path, 0));
    }
    // The filter's words a chunk at a time, in one pass over the path each:
    // a match in an early chunk leaves the later ones unread.
    constexpr ULONG kChunk = 16;
    ULONG64 words[kChunk];
    for (ULONG64 first = 0; first < count; first += 64) {
        const ULONG word = static_cast<ULONG>(first / 64);
        if (word % kChunk == 0) {
            const ULONG64 left = (count - first + 63) / 64;
            DfaStringFilterWords(filter, &name.Path, word, left < kChunk ? static_cast<ULONG>(left) : kChunk, words);
        }
        const NTSTATUS status = runWord(first, words[word % kChunk]);
        if (status != FIM_MATCH_NONE) {
            return status;
        }
    }
    return FIM_MATCH_NONE;
}

NTSTATUS FimRuleMatcher::CheckPossibleRuleMatched(const FimOperationDetails *details, ULONG64 k, ULONG64 mask,
                                                  const NameInput &name, const FimPolicy *policy,
                                                  FimOperationIdentity *identity, ULONG64 *ruleIndex)
{
    if (k + 1 >= (1ull << 58)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CheckPossibleRuleMatched, the number of rules is to great ");
        return FIM_MATCH_NONE;
    }
    const ULONG64 first = k * FIM_RULES_PER_BASE_PATH_DFA;
    ULONG64 end = first + FIM_RULES_PER_BASE_PATH_DFA;
    if (end > policy->RuleCount()) {
        end = policy->RuleCount();
    }
    NTSTATUS status = FIM_MATCH_NONE;
    if (end <= first) {
        return status;
    }
    // The rules of the set bits, lowest first; bits past the last rule are
    // no rule.
    ULONG64 bits = end - first < FIM_RULES_PER_BASE_PATH_DFA ? mask & ((ULONG64{1} << (end - first)) - 1) : mask;
    for (; bits != 0; bits &= bits - 1) {
        const ULONG64 j = first + static_cast<ULONG64>(__builtin_ctzll(bits));
        const FimRule &rule = policy->Rule(j);
        status = MatchRuleFilters(rule, name);
        if (status == FIM_MATCH_EXCLUDED) {
            *ruleIndex = j;
            return status;
        }
        if (status != STATUS_SUCCESS) {
            continue;
        }
        status = CheckIdentity(details, identity, rule);
        if (status == STATUS_SUCCESS) {
            *ruleIndex = j;
            return status;
        }
    }
    return status;
}

NTSTATUS FimRuleMatcher::MatchRuleFilters(const FimRule &rule, const NameInput &name)
{
    // Whether a filter matches: decided by the code where the path is
    // skipped (the default inclusion), else run from past the code string
    // where that is known.
    auto matches = [&name](const FimBlob &filter) {
        if (filter.Places != nullptr && filter.AnyPath != nullptr && filter.AnyPath[name.CodeSlot] != DfaUndecided) {
            return filter.AnyPath[name.CodeSlot] == DfaDecidedMatch;
        }
        ULONG64 mask = 0;
        return RunFrom(filter, name.Rule, 2, name.CodeSlot, 1, &mask) == STATUS_SUCCESS;
    };
    for (ULONG f : {FIM_FILTER_EXCLUDE_1, FIM_FILTER_EXCLUDE_2}) {
        if (rule.Filters[f].Present() && matches(rule.Filters[f])) {
            return FIM_MATCH_EXCLUDED;
        }
    }
    for (ULONG f : {FIM_FILTER_INCLUDE_1, FIM_FILTER_INCLUDE_2}) {
        if (rule.Filters[f].Present() && matches(rule.Filters[f])) {
            return STATUS_SUCCESS;
        }
    }
    return FIM_MATCH_NONE;
}

NTSTATUS FimRuleMatcher::CheckIdentity(const FimOperationDetails *details, FimOperationIdentity *identity,
                                       const FimRule &rule)
{
    if (HasIdentityFilters(rule) && !identity->Complete() && !identity->LookedUp && m_Owner != nullptr) {
        identity->LookedUp = true;
        m_Owner->LookupIdentity(details, identity);
    }
    ULONG64 mask = 0;
    // A user filter is tried on the user name, then on the user id string.
    auto userRun = [&](const FimBlob &filter, NTSTATUS start) {
        NTSTATUS result = start;
        for (PCUNICODE_STRING text : {StringOf(identity->UserName), StringOf(identity->UserIdString)}) {
            if (text == nullptr) {
                continue;
            }
            result = RunDfaOnString(filter, text, &mask);
            if (result == STATUS_SUCCESS) {
                break;
            }
        }
        return result;
    };
    NTSTATUS userExclusion = STATUS_SUCCESS;
    if (rule.Filters[FIM_FILTER_USER_EXCLUDE].Present()) {
        userExclusion = userRun(rule.Filters[FIM_FILTER_USER_EXCLUDE], STATUS_SUCCESS);
        // Note the inversion: a matching exclusion excludes.
        userExclusion = userExclusion == STATUS_SUCCESS &&
                                (identity->UserName != nullptr || identity->UserIdString != nullptr)
                            ? FIM_MATCH_EXCLUDED
                            : userExclusion;
    }
    NTSTATUS userInclusion = STATUS_SUCCESS;
    if (rule.Filters[FIM_FILTER_USER_INCLUDE].Present()) {
        userInclusion = userRun(rule.Filters[FIM_FILTER_USER_INCLUDE], STATUS_SUCCESS);
    }
    PCUNICODE_STRING process = StringOf(identity->ProcessName);
    if (process == nullptr) {
        return userInclusion == STATUS_SUCCESS && userExclusion != FIM_MATCH_EXCLUDED ? STATUS_SUCCESS : FIM_MATCH_NONE;
    }
    NTSTATUS processExclusion = STATUS_SUCCESS;
    if (rule.Filters[FIM_FILTER_PROCESS_EXCLUDE].Present()) {
        processExclusion = RunDfaOnString(rule.Filters[FIM_FILTER_PROCESS_EXCLUDE], process, &mask);
        processExclusion = processExclusion == STATUS_SUCCESS ? FIM_MATCH_EXCLUDED : processExclusion;
    }
    NTSTATUS processInclusion = STATUS_SUCCESS;
    if (rule.Filters[FIM_FILTER_PROCESS_INCLUDE].Present()) {
        processInclusion = RunDfaOnString(rule.Filters[FIM_FILTER_PROCESS_INCLUDE], process, &mask);
    }
    if (userInclusion != STATUS_SUCCESS || processInclusion != STATUS_SUCCESS) {
        return FIM_MATCH_NONE;
    }
    // Either matching exclusion excludes the operation.
    return userExclusion != FIM_MATCH_EXCLUDED && processExclusion != FIM_MATCH_EXCLUDED ? STATUS_SUCCESS
                                                                                         : FIM_MATCH_NONE;
}
