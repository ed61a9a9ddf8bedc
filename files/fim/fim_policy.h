#pragma once
// The file-integrity policy as channel 801 carries it: the header check, the
// parser of the newest known policy format (1 to 4) and the in-memory,
// reference-counted FimPolicy it becomes. Every list is checked by offset
// against the copy, every automaton blob validated and copied: the policy
// owns its blobs and outlives the channel file.

#include <atomic>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

inline constexpr ULONG FIM_CHANNEL_ID = 801;
inline constexpr ULONG FIM_CHANNEL_HEADER_SIZE = 50;
inline constexpr ULONG FIM_CHANNEL_MAGIC = 0x70737767;
inline constexpr USHORT FIM_DFA_VERSION = 6;
inline constexpr ULONG FIM_POLICY_ID_SIZE = 16;
inline constexpr ULONG FIM_RULES_PER_BASE_PATH_DFA = 64;
inline constexpr ULONG QV_TAG_FIM_POLICY = 1343;

struct DfaStringFilter;
struct DfaLeadingPlace;
// What one policy's run tables may take, all automata together.
inline constexpr ULONG64 FIM_RUN_CACHE_BUDGET = ULONG64{64} << 20;

struct DfaRunCache;

// An owned copy of an automaton blob; empty: no filter. A policy's blobs
// carry their run tables when there was room for them.
struct FimBlob {
    UCHAR *Data = nullptr;
    ULONG Size = 0;
    DfaRunCache *Cache = nullptr;
    bool SharedCache = false; // Cache is another blob's of the same bytes
    // Where its run stands after each class and code (a base path's) or
    // code (a rule's path filter) the matcher puts ahead of a path, in a
    // block of the policy; null: its runs start at the first string.
    const DfaLeadingPlace *Places = nullptr;
    // A rule's path filter: per code slot (beside Places), the run's
    // DfaTableDecision whatever the path holds (the code alone decides it
    // where the path is skipped); DfaUndecided where the path counts.
    const UCHAR *AnyPath = nullptr;
    bool Present() const { return Size != 0; }
};

enum FimFilter : ULONG {
    FIM_FILTER_EXCLUDE_1 = 0,
    FIM_FILTER_INCLUDE_1,
    FIM_FILTER_EXCLUDE_2,
    FIM_FILTER_INCLUDE_2,
    FIM_FILTER_PROCESS_EXCLUDE,
    FIM_FILTER_PROCESS_INCLUDE,
    FIM_FILTER_USER_EXCLUDE,
    FIM_FILTER_USER_INCLUDE,
    FIM_FILTER_CONTENT,
    FIM_FILTER_COUNT,
};

struct FimRule {
    UCHAR Severity;
    UCHAR RuleId[16];
    UCHAR GroupId[16];
    ULONG64 Value;
    FimBlob Filters[FIM_FILTER_COUNT];
    UCHAR Flags;
};

// A pool array with a fixed capacity: the declared count of the file.
template <typename T>
struct FimVector {
    ULONG64 Count = 0;
    ULONG64 Capacity = 0;
    T *Items = nullptr;
};

// What the parser fills; abandoned, it frees its copies (FimParseResult
// Reset). FimPolicy::Create moves everything out of it.
struct FimParseResult {
    ULONG64 BasePathCapacity = 0;
    ULONG64 RuleCapacity = 0;
    FimVector<FimBlob> BasePaths;
    FimVector<FimRule> Rules;
    UCHAR PolicyId[FIM_POLICY_ID_SIZE] = {};
    FimBlob Prefilter;

    FimParseResult() = default;
    FimParseResult(const FimParseResult &) = delete;
    FimParseResult &operator=(const FimParseResult &) = delete;
    ~FimParseResult() { Reset(); }
    void Reset();
};

class FimPolicy {
public:
    // Reference count 1; null when no memory.
    static NTSTATUS Create(FimParseResult *result, FimPolicy **policy);
    ULONG AddRef();
    ULONG Release();

    ULONG64 BasePathCount() const { return m_BasePaths.Count; }
    const FimBlob &BasePath(ULONG64 k) const { return m_BasePaths.Items[k]; }
    ULONG64 RuleCount() const { return m_Rules.Count; }
    const FimRule &Rule(ULONG64 i) const { return m_Rules.Items[i]; }
    const UCHAR *PolicyId() const { return m_PolicyId; }
    const FimBlob &Prefilter() const { return m_Prefilter; }
    ULONG64 BasePathCapacity() const { return m_BasePathCapacity; }
    ULONG64 RuleCapacity() const { return m_RuleCapacity; }
    // Which base-path automata can match a path; null: try every one.
    const DfaStringFilter *BasePathFilter() const { return m_BasePathFilter; }

private:
    FimPolicy() = default;
    ~FimPolicy();

    ULONG m_TagIndex = QV_TAG_FIM_POLICY;
    std::atomic<ULONG> m_RefCount{1};
    ULONG64 m_BasePathCapacity = 0;
    ULONG64 m_RuleCapacity = 0;
    FimVector<FimBlob> m_BasePaths;
    FimVector<FimRule> m_Rules;
    UCHAR m_PolicyId[FIM_POLICY_ID_SIZE] = {};
    FimBlob m_Prefilter;
    DfaStringFilter *m_BasePathFilter = nullptr;
    DfaLeadingPlace *m_BasePathPlaces = nullptr;
    DfaLeadingPlace *m_RuleFilterPlaces = nullptr;
};

// Checks the 50-byte header and resolves the file's reference chain in place
// (content: the caller's writable copy of size bytes).
NTSTATUS CheckFimChannelHeader(void *content, ULONG64 size, ULONG channelId);
// Picks the newest known format and parses it into result; only after a
// successful header check. contentEnd: one past the copy's last byte.
NTSTATUS ParseFimChannelFile(const void *content, const void *contentEnd, FimParseResult *result);
