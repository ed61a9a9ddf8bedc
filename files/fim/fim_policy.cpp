// The file-integrity policy: header check, format choice, policy parsing.

#define QV_TRACE_FACILITY 11
#include "files/fim/fim_policy.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "detect/dfa/dfa_run_cache.h"
#include "detect/dfa/dfa_string_filter.h"
#include "detect/dfa/dfa_validate.h"
#include "files/fim/fim_rule_matcher.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/formats/fixup.h"

namespace {

constexpr ULONG kHeaderMagic = 0xAAAAAAAA;
constexpr USHORT kHeaderVersion = 1;
constexpr USHORT kChannelFormat = 22;
constexpr ULONG kFormatTableRef = 42;
constexpr ULONG kFormatEntrySize = 10;
constexpr ULONG kDescriptorSize = 12;
constexpr ULONG kMinimumBlobSize = 41;
constexpr ULONG kGroupSize = 16;
constexpr ULONG kRuleSize = 75;
constexpr ULONG kExtensionV2Size = 48;
constexpr ULONG kExtensionV3Size = 12;
constexpr ULONG kExtensionV4Size = 9;
constexpr USHORT kNewestFormat = 4;
constexpr ULONG kEntrySizes[] = {0, 34, 52, 60, 76};

template <typename T>
T Read(const UCHAR *at)
{
    T value;
    memcpy(&value, at, sizeof(T));
    return value;
}

const UCHAR *ReadPointer(const UCHAR *at) { return reinterpret_cast<const UCHAR *>(Read<ULONG64>(at)); }

// [pointer, pointer + count * size) inside the copy, on integers.
struct Bounds {
    uintptr_t Start;
    uintptr_t End;

    bool Inside(const UCHAR *pointer, ULONG64 count, ULONG64 size) const
    {
        if (pointer == nullptr) {
            return false;
        }
        if (size != 0 && count > UINT64_MAX / size) {
            return false;
        }
        return DfaRangeInside(Start, End, reinterpret_cast<uintptr_t>(pointer), count * size);
    }
};

void FreeBlob(FimBlob *blob)
{
    if (!blob->SharedCache) {
        DfaRunCacheFree(blob->Cache);
    }
    if (blob->Data != nullptr) {
        ExFreePoolWithTag(blob->Data, QV_TAG_FIM_POLICY);
    }
    *blob = FimBlob{};
}

void FreeRules(FimVector<FimRule> *rules)
{
    for (ULONG64 i = 0; i < rules->Count; ++i) {
        for (FimBlob &filter : rules->Items[i].Filters) {
            FreeBlob(&filter);
        }
    }
    if (rules->Items != nullptr) {
        ExFreePoolWithTag(rules->Items, QV_TAG_FIM_POLICY);
    }
    *rules = {};
}

void FreeBasePaths(FimVector<FimBlob> *paths)
{
    for (ULONG64 i = 0; i < paths->Count; ++i) {
        FreeBlob(&paths->Items[i]);
    }
    if (paths->Items != nullptr) {
        ExFreePoolWithTag(paths->Items, QV_TAG_FIM_POLICY);
    }
    *paths = {};
}

template <typename T>
bool Reserve(FimVector<T> *vector, ULONG64 capacity)
{
    if (capacity > UINT32_MAX / sizeof(T)) {
        return false;
    }
    vector->Items = static_cast<T *>(
        ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(capacity * sizeof(T)), QV_TAG_FIM_POLICY));
    if (vector->Items == nullptr) {
        return false;
    }
    memset(static_cast<void *>(vector->Items), 0, static_cast<SIZE_T>(capacity * sizeof(T)));
    vector->Capacity = capacity;
    vector->Count = 0;
    return true;
}

// A 12-byte descriptor at `at`: none (size 0, null), or a validated blob
// copied into target.
NTSTATUS CopyBlobDescriptor(const Bounds &bounds, const UCHAR *at, FimBlob *target)
{
    if (!bounds.Inside(at, 1, kDescriptorSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid filter blob found in FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG size = Read<ULONG>(at);
    const UCHAR *blob = ReadPointer(at + 4);
    if (size == 0 && blob == nullptr) {
        return STATUS_SUCCESS;
    }
    if (size < kMinimumBlobSize || !bounds.Inside(blob, 1, size)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Malformed dfa blob pointer encountered");
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = DfaValidateConfig(reinterpret_cast<const DfaHeader *>(blob), size, 0, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to validate Dfa blob list %!STATUS!", status);
        return status;
    }
    auto *copy = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, size, QV_TAG_FIM_POLICY));
    if (copy == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the dfa blobfor rule container %!STATUS!", STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    memcpy(copy, blob, size);
    FreeBlob(target);
    target->Data = copy;
    target->Size = size;
    return STATUS_SUCCESS;
}

// An optional per-rule extension list of count records of size bytes.
NTSTATUS CheckExtensionList(const Bounds &bounds, const UCHAR *list, ULONG64 count, ULONG size, const char *message)
{
    if (list != nullptr && !bounds.Inside(list, count, size)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", message);
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

struct PolicyEntry {
    USHORT Format = 0;
    USHORT DfaVersion = 0;
    USHORT GroupCount = 0;
    const UCHAR *Groups = nullptr;
    USHORT BasePathCount = 0;
    const UCHAR *BasePaths = nullptr;
    USHORT RuleCount = 0;
    const UCHAR *Rules = nullptr;
    const UCHAR *ExtensionsV2 = nullptr;
    const UCHAR *ExtensionsV3 = nullptr;
    const UCHAR *Prefilter = nullptr;
    const UCHAR *ExtensionsV4 = nullptr;
};

// Reads the fields of formats 1..format of the entry at `at`.
NTSTATUS ReadPolicyEntry(const Bounds &bounds, const UCHAR *at, USHORT format, PolicyEntry *entry)
{
    static const char *const kCorrupted[] = {nullptr, "FIM policy entry F1 currupted", "FIM policy entry F2 currupted",
                                             "FIM policy entry F3 currupted", "FIM policy entry F4 currupted"};
    if (format < 1 || format > kNewestFormat) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Fim policy format received");
        return STATUS_INVALID_PARAMETER;
    }
    if (!bounds.Inside(at, 1, kEntrySizes[format])) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s", kCorrupted[format]);
        return STATUS_BAD_CONFIGURATION;
    }
    entry->Format = Read<USHORT>(at);
    entry->DfaVersion = Read<USHORT>(at + 2);
    entry->GroupCount = Read<USHORT>(at + 4);
    entry->Groups = ReadPointer(at + 6);
    entry->BasePathCount = Read<USHORT>(at + 14);
    entry->BasePaths = ReadPointer(at + 16);
    entry->RuleCount = Read<USHORT>(at + 24);
    entry->Rules = ReadPointer(at + 26);
    if (format >= 2) {
        entry->ExtensionsV2 = ReadPointer(at + 34);
        // The environment-variable list (42, 44) is not read.
        NTSTATUS status = CheckExtensionList(bounds, entry->ExtensionsV2, entry->RuleCount, kExtensionV2Size,
                                             "Invalid rule data extensions list V2 found in FIM channel file");
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (format >= 3) {
        entry->ExtensionsV3 = ReadPointer(at + 52);
        NTSTATUS status = CheckExtensionList(bounds, entry->ExtensionsV3, entry->RuleCount, kExtensionV3Size,
                                             "Invalid rule data extensions list V3 found in FIM channel file");
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (format >= 4) {
        entry->Prefilter = ReadPointer(at + 60);
        if (entry->Prefilter != nullptr) {
            if (!bounds.Inside(entry->Prefilter, 1, kDescriptorSize)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid basepath pre-filter found in FIM channel file");
                return STATUS_BAD_CONFIGURATION;
            }
            if (Read<ULONG>(entry->Prefilter) < kMinimumBlobSize) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Invalid ebpf Fim base path Dfa blob size received");
                return STATUS_INVALID_PARAMETER;
            }
        }
        entry->ExtensionsV4 = ReadPointer(at + 68);
        NTSTATUS status = CheckExtensionList(bounds, entry->ExtensionsV4, entry->RuleCount, kExtensionV4Size,
                                             "Invalid rule data extensions list V4 found in FIM channel file");
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseBasePaths(const Bounds &bounds, const PolicyEntry &entry, FimParseResult *result)
{
    if (!bounds.Inside(entry.BasePaths, entry.BasePathCount, kDescriptorSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid base path dfa list found in FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG k = 0; k < entry.BasePathCount; ++k) {
        const UCHAR *descriptor = entry.BasePaths + static_cast<ULONG64>(k) * kDescriptorSize;
        if (Read<ULONG>(descriptor) < kMinimumBlobSize) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid base path Dfa blob size received");
            return STATUS_INVALID_PARAMETER;
        }
        FimBlob blob;
        NTSTATUS status = CopyBlobDescriptor(bounds, descriptor, &blob);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (result->BasePaths.Count >= result->BasePaths.Capacity) {
            FreeBlob(&blob);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push back Dfa blob to rule reference %!STATUS!",
                     STATUS_NO_MORE_FILES);
            return STATUS_NO_MORE_FILES;
        }
        result->BasePaths.Items[result->BasePaths.Count++] = blob;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseRules(const Bounds &bounds, const PolicyEntry &entry, FimParseResult *result)
{
    if (!bounds.Inside(entry.Rules, entry.RuleCount, kRuleSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid rule data list found in FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!bounds.Inside(entry.Groups, entry.GroupCount, kGroupSize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid rule gruop list found in FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < entry.RuleCount; ++i) {
        const UCHAR *record = entry.Rules + static_cast<ULONG64>(i) * kRuleSize;
        const UCHAR severity = record[16];
        const USHORT group = Read<USHORT>(record + 17);
        if (group >= entry.GroupCount || severity > 4) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Malformed FIM Rule entry encountered RuleGroupIdIndex: %u, Severity: %u",
                     static_cast<unsigned>(group), static_cast<unsigned>(severity));
            return STATUS_BAD_CONFIGURATION;
        }
        if (result->Rules.Count >= result->Rules.Capacity) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to push back rule to rule reference %!STATUS!", STATUS_NO_MORE_FILES);
            return STATUS_NO_MORE_FILES;
        }
        // Filled in place and counted first, so a failure frees what it holds.
        FimRule *rule = &result->Rules.Items[result->Rules.Count++];
        NTSTATUS status = STATUS_SUCCESS;
        for (ULONG f = 0; f < 4 && NT_SUCCESS(status); ++f) {
            status = CopyBlobDescriptor(bounds, record + 27 + f * kDescriptorSize, &rule->Filters[f]);
        }
        if (entry.ExtensionsV2 != nullptr) {
            const UCHAR *v2 = entry.ExtensionsV2 + static_cast<ULONG64>(i) * kExtensionV2Size;
            for (ULONG f = 0; f < 4 && NT_SUCCESS(status); ++f) {
                status = CopyBlobDescriptor(bounds, v2 + f * kDescriptorSize,
                                            &rule->Filters[FIM_FILTER_PROCESS_EXCLUDE + f]);
            }
        }
        if (entry.ExtensionsV3 != nullptr && NT_SUCCESS(status)) {
            status = CopyBlobDescriptor(bounds, entry.ExtensionsV3 + static_cast<ULONG64>(i) * kExtensionV3Size,
                                        &rule->Filters[FIM_FILTER_CONTENT]);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        rule->Flags = entry.ExtensionsV4 != nullptr ? entry.ExtensionsV4[static_cast<ULONG64>(i) * kExtensionV4Size]
                                                    : 0;
        memcpy(rule->RuleId, record, sizeof(rule->RuleId));
        memcpy(rule->GroupId, entry.Groups + static_cast<ULONG64>(group) * kGroupSize, sizeof(rule->GroupId));
        rule->Severity = severity;
        rule->Value = Read<ULONG64>(record + 19);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParsePolicyEntry(const Bounds &bounds, const UCHAR *at, USHORT format, FimParseResult *result)
{
    PolicyEntry entry;
    NTSTATUS status = ReadPolicyEntry(bounds, at, format, &entry);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Malformed FIM policy format entry received for format %hu", format);
        return status;
    }
    if (entry.Format != format) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fim policy format value does not match");
        return STATUS_BAD_CONFIGURATION;
    }
    if (entry.DfaVersion != FIM_DFA_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported DFA version received for FIM policies.");
        return STATUS_INVALID_PARAMETER;
    }
    if (entry.GroupCount == 0 || entry.BasePathCount == 0 || entry.RuleCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Malformed FIM policy format entry received.");
        return STATUS_BAD_CONFIGURATION;
    }
    result->Reset();
    if (!Reserve(&result->BasePaths, entry.BasePathCount) || !Reserve(&result->Rules, entry.RuleCount)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Reserve the rule reference container %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    result->BasePathCapacity = entry.BasePathCount;
    result->RuleCapacity = entry.RuleCount;
    if (entry.Prefilter != nullptr) {
        status = CopyBlobDescriptor(bounds, entry.Prefilter, &result->Prefilter);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process ebpf base path dfa in FIM channel file");
            return status;
        }
    }
    status = ParseBasePaths(bounds, entry, result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse the FIM base path dfa blob list %!STATUS!", status);
        return status;
    }
    status = ParseRules(bounds, entry, result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse the FIM rule data list %!STATUS!", status);
    }
    return status;
}

} // namespace

void FimParseResult::Reset()
{
    FreeBasePaths(&BasePaths);
    FreeRules(&Rules);
    FreeBlob(&Prefilter);
    BasePathCapacity = 0;
    RuleCapacity = 0;
}

NTSTATUS CheckFimChannelHeader(void *content, ULONG64 size, ULONG channelId)
{
    if (content == nullptr || size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (size < FIM_CHANNEL_HEADER_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Channel file pointer is not within channel file range");
        return STATUS_BUFFER_TOO_SMALL;
    }
    const auto *bytes = static_cast<const UCHAR *>(content);
    if (Read<ULONG>(bytes + 6) != channelId || Read<ULONG>(bytes) != kHeaderMagic ||
        Read<USHORT>(bytes + 4) != kHeaderVersion || Read<USHORT>(bytes + 10) != kChannelFormat) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel header in FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = ValidateFixupObject(content, static_cast<SIZE_T>(size), kFormatTableRef);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not fixup FIM channel file blob: %!STATUS!", status);
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG magic = Read<ULONG>(bytes + 20);
    if (magic != FIM_CHANNEL_MAGIC) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Reported magic from channel file (%lu) doesn't match FIM channel magic",
                 static_cast<unsigned long>(magic));
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParseFimChannelFile(const void *content, const void *contentEnd, FimParseResult *result)
{
    const auto *bytes = static_cast<const UCHAR *>(content);
    const Bounds bounds{reinterpret_cast<uintptr_t>(content), reinterpret_cast<uintptr_t>(contentEnd)};
    if (bounds.End < bounds.Start || bounds.End - bounds.Start < FIM_CHANNEL_HEADER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    result->Reset();
    memcpy(result->PolicyId, bytes + 24, FIM_POLICY_ID_SIZE);
    const USHORT count = Read<USHORT>(bytes + 40);
    const UCHAR *table = ReadPointer(bytes + kFormatTableRef);
    if (count == 0 && table == nullptr) {
        return STATUS_SUCCESS;
    }
    if (count == 0 || table == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid channel header in FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    if (!bounds.Inside(table, count, kFormatEntrySize)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Formats pointer FIM channel file");
        return STATUS_BAD_CONFIGURATION;
    }
    const UCHAR *chosen = nullptr;
    USHORT format = 0;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *row = table + static_cast<ULONG64>(i) * kFormatEntrySize;
        const USHORT candidate = Read<USHORT>(row);
        if (candidate <= kNewestFormat && candidate > format) {
            format = candidate;
            chosen = row;
        }
    }
    if (chosen == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Supported FIM policy format not found");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = ParsePolicyEntry(bounds, ReadPointer(chosen + 2), format, result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Parsing failed for received FIM policy format %hu", format);
        result->Reset();
    }
    return status;
}

namespace {

// The run tables of one blob while *budget lasts; a blob without them runs
// uncached, with the same result.
void AttachRunCache(FimBlob *blob, ULONG64 *budget)
{
    if (!blob->Present() || blob->Cache != nullptr || *budget == 0) {
        return;
    }
    DfaRunCache *cache = nullptr;
    if (!NT_SUCCESS(DfaRunCacheCreate(reinterpret_cast<const DfaHeader *>(blob->Data), blob->Size, &cache))) {
        return;
    }
    if (cache->Bytes > *budget) {
        DfaRunCacheFree(cache);
        *budget = 0;
        return;
    }
    *budget -= cache->Bytes;
    blob->Cache = cache;
}

} // namespace

NTSTATUS FimPolicy::Create(FimParseResult *result, FimPolicy **policy)
{
    *policy = nullptr;
    void *memory = ExAllocatePoolWithTag(PagedPool, sizeof(FimPolicy), QV_TAG_FIM_POLICY);
    if (memory == nullptr) {
        return STATUS_NO_MEMORY;
    }
    auto *created = new (memory) FimPolicy();
    created->m_BasePathCapacity = result->BasePathCapacity;
    created->m_RuleCapacity = result->RuleCapacity;
    created->m_BasePaths = result->BasePaths;
    created->m_Rules = result->Rules;
    created->m_Prefilter = result->Prefilter;
    memcpy(created->m_PolicyId, result->PolicyId, FIM_POLICY_ID_SIZE);
    result->BasePaths = {};
    result->Rules = {};
    result->Prefilter = {};
    result->Reset();
    // Without the filter every base-path automaton runs: slower, same result.
    const NTSTATUS status =
        FimCreateBasePathFilter(created->m_BasePaths.Items, created->m_BasePaths.Count, &created->m_BasePathFilter);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No base-path filter: %!STATUS!", status);
    }
    // Base paths first: every operation runs some of them.
    ULONG64 budget = FIM_RUN_CACHE_BUDGET;
    for (ULONG64 k = 0; k < created->m_BasePaths.Count; ++k) {
        AttachRunCache(&created->m_BasePaths.Items[k], &budget);
    }
    // Without the places every base-path run starts at its first string.
    if (!NT_SUCCESS(FimCreateLeadingPlaces(created->m_BasePaths.Items, created->m_BasePaths.Count,
                                           &created->m_BasePathPlaces))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No leading places for the base paths");
    }
    // Rules often share their filters: a filter of the same bytes as an
    // earlier one runs through that one's tables (its runs read the same
    // bytes), which the earlier blob owns.
    std::unordered_map<std::string_view, DfaRunCache *> caches;
    for (ULONG64 i = 0; i < created->m_Rules.Count; ++i) {
        for (FimBlob &filter : created->m_Rules.Items[i].Filters) {
            if (!filter.Present()) {
                continue;
            }
            const std::string_view bytes(reinterpret_cast<const char *>(filter.Data), filter.Size);
            if (const auto found = caches.find(bytes); found != caches.end()) {
                filter.Cache = found->second;
                filter.SharedCache = true;
                continue;
            }
            AttachRunCache(&filter, &budget);
            if (filter.Cache != nullptr) {
                caches.emplace(bytes, filter.Cache);
            }
        }
    }
    // Without them every rule filter's run starts at the code string.
    if (!NT_SUCCESS(
            FimCreateRuleFilterPlaces(created->m_Rules.Items, created->m_Rules.Count, &created->m_RuleFilterPlaces))) {
        QV_TRACE(TRACE_LEVEL_WARNING, "No leading places for the rule filters");
    }
    *policy = created;
    return STATUS_SUCCESS;
}

ULONG FimPolicy::AddRef() { return m_RefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG FimPolicy::Release()
{
    const ULONG left = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        const ULONG tag = m_TagIndex;
        this->~FimPolicy();
        ExFreePoolWithTag(this, tag);
    }
    return left;
}

FimPolicy::~FimPolicy()
{
    FreeBasePaths(&m_BasePaths);
    FreeRules(&m_Rules);
    FreeBlob(&m_Prefilter);
    DfaStringFilterFree(m_BasePathFilter);
    for (DfaLeadingPlace *places : {m_BasePathPlaces, m_RuleFilterPlaces}) {
        if (places != nullptr) {
            ExFreePoolWithTag(places, QV_TAG_FIM_POLICY);
        }
    }
}
