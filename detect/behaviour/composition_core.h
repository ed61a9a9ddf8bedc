#pragma once
// The machinery every behaviour composition shares: per identity (process,
// session process, container) the pattern ids and template-instance ids seen
// on it with their counts, in ascending id order; adding behaviours under the
// table lock with the two counting hooks; the comma-separated id texts; and
// the tag-to-pattern map of the process and session compositions.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"
#include "runtime/sync/locks.h"

// Behaviour types.
inline constexpr UCHAR BEHAVIOR_TYPE_PATTERN = 0;
inline constexpr UCHAR BEHAVIOR_TYPE_TEMPLATE_INSTANCE = 1;

// Insert results of one addition.
inline constexpr ULONG BEHAVIOR_INSERT_KNOWN = 1;
inline constexpr ULONG BEHAVIOR_INSERT_NEW = 2;

// Result kinds of AddBehaviors: nothing added (no entry), only known ids,
// at least one id new for the entry.
inline constexpr ULONG BEHAVIOR_RESULT_NONE = 0;
inline constexpr ULONG BEHAVIOR_RESULT_KNOWN = 1;
inline constexpr ULONG BEHAVIOR_RESULT_NEW = 2;

// The longest text an id list may have, in characters; the allocation of a
// text refuses this many or more.
inline constexpr ULONG BEHAVIOR_TEXT_CHARS_PER_ID = 7;
inline constexpr ULONG BEHAVIOR_TEXT_BOUND = 65535;
inline constexpr ULONG BEHAVIOR_TEXT_ALLOCATION_LIMIT = 32768;

struct BehaviorIdNode {
    ULONG Id;
    ULONG Count;
};

// Unique ids in ascending (unsigned) order with their counts.
class BehaviorIdList {
public:
    // Count + 1 for a known id (BEHAVIOR_INSERT_KNOWN), else a new node {id, 1}
    // in its place (BEHAVIOR_INSERT_NEW). STATUS_INSUFFICIENT_RESOURCES without
    // memory.
    NTSTATUS Add(ULONG id, ULONG *insertResult);
    const std::vector<BehaviorIdNode> &Nodes() const { return m_Nodes; }
    bool Empty() const { return m_Nodes.empty(); }
    void Clear() { std::vector<BehaviorIdNode>().swap(m_Nodes); }

private:
    std::vector<BehaviorIdNode> m_Nodes;
};

struct CompositionEntry {
    ULONG64 Key = 0;
    BehaviorIdList Patterns;
    BehaviorIdList TemplateInstances;
};

// The ids of one behaviour item: a source of ids and their type.
struct BehaviorItem {
    ULONG Id;
    UCHAR Type;
};

// What the counting hooks are told of every addition.
class IBehaviorCounter {
public:
    virtual ~IBehaviorCounter() = default;
    virtual NTSTATUS Update(ULONG id, UCHAR type, ULONG insertResult) = 0;
};

// The two texts of an entry; a text is absent until built (readers use an
// empty text then).
struct IdListStrings {
    bool HasPatterns = false;
    bool HasTemplateInstances = false;
    std::u16string Patterns;
    std::u16string TemplateInstances;

    // The texts of entry (nothing for null). On failure the text that failed
    // stays absent.
    NTSTATUS Build(const CompositionEntry *entry);
};

// The decimal ids of a list joined by ","; STATUS_INSUFFICIENT_RESOURCES when
// the text could not be allocated, STATUS_BUFFER_TOO_SMALL when the ids
// outgrow it.
NTSTATUS BuildIdListText(const BehaviorIdList &list, bool patterns, std::u16string *text);

// Adds one id to the list of its type.
NTSTATUS AddBehavior(CompositionEntry *entry, UCHAR type, ULONG id, ULONG *insertResult);

// The table of a composition with its locks and counting hooks. Keys are the
// 64-bit identity values themselves. The table is split in shards by key,
// each with its own lock, so additions for different identities do not wait
// on each other; the hooks have a lock of their own, taken only while one is
// installed.
class CompositionCore {
public:
    static constexpr ULONG kShards = 64;

    CompositionCore() = default;
    ~CompositionCore();
    CompositionCore(const CompositionCore &) = delete;
    CompositionCore &operator=(const CompositionCore &) = delete;

    NTSTATUS Initialize();
    bool Initialized() const { return m_Initialized; }

    // A new empty entry, or the existing one left as it is.
    NTSTATUS CreateEntry(ULONG64 key);
    // STATUS_NOT_FOUND when the key has no entry.
    NTSTATUS RemoveEntry(ULONG64 key);
    // Adds the items in order; STATUS_INVALID_PARAMETER (result kind 0) when the
    // key has no entry. With onlyWhenNew and no new id the texts stay unbuilt.
    NTSTATUS AddBehaviors(ULONG64 key, const BehaviorItem *items, ULONG count, IdListStrings *strings, bool onlyWhenNew,
                          ULONG *resultKind);
    // The texts of the key's entry (absent without one).
    NTSTATUS ReadStrings(ULONG64 key, IdListStrings *strings);
    // Runs reader on the entry (or null) under its shard's lock (held for
    // short, so readers are not worth a reader-writer lock).
    template <typename Fn>
    NTSTATUS Read(ULONG64 key, Fn &&reader)
    {
        Shard &shard = ShardOf(key);
        std::lock_guard lock(shard.Lock);
        const auto it = shard.Table.find(key);
        return reader(it == shard.Table.end() ? nullptr : &it->second);
    }
    // Runs change on the entry (or null) under its shard's lock.
    template <typename Fn>
    NTSTATUS Change(ULONG64 key, Fn &&change)
    {
        Shard &shard = ShardOf(key);
        std::lock_guard lock(shard.Lock);
        const auto it = shard.Table.find(key);
        return change(it == shard.Table.end() ? nullptr : &it->second);
    }
    // Tells the installed hooks of one addition.
    void CountAddition(ULONG id, UCHAR type, ULONG insertResult);

    // The hooks. Each setter gives back the object it replaced (the caller
    // deletes it).
    IBehaviorCounter *SwapTelemetry(IBehaviorCounter *telemetry);
    IBehaviorCounter *SwapCounters(IBehaviorCounter *counters);
    // Installs the object when the hook is empty; false (nothing changed)
    // when one is installed already.
    bool InstallTelemetryIfOff(IBehaviorCounter *telemetry);
    bool InstallCountersIfOff(IBehaviorCounter *counters);
    // Puts fresh in place of an installed telemetry object and gives the old
    // one; *enabled false (nothing changed) when none was installed.
    IBehaviorCounter *ReplaceTelemetryIfOn(IBehaviorCounter *fresh, bool *enabled);
    size_t EntryCount();

private:
    // A stride of two cache lines keeps neighbouring shards' locks apart
    // without asking the allocator for more than its usual alignment.
    struct ShardState {
        std::mutex Lock;
        std::unordered_map<ULONG64, CompositionEntry> Table;
    };
    struct Shard : ShardState {
        char Padding[128 - sizeof(ShardState) % 128];
    };
    Shard &ShardOf(ULONG64 key) { return m_Shards[(key * 0x9E3779B97F4A7C15ull) >> 58]; }
    void UpdateHooksFlag() { m_HooksSet.store(m_Telemetry != nullptr || m_Counters != nullptr); }

    bool m_Initialized = false;
    Shard m_Shards[kShards];
    std::mutex m_HookLock;
    std::atomic<bool> m_HooksSet{false};
    IBehaviorCounter *m_Telemetry = nullptr;
    IBehaviorCounter *m_Counters = nullptr;
};
static_assert(CompositionCore::kShards == 64, "ShardOf takes the top 6 bits");

// Tag value to pattern id, the first mapping kept, with its own lock.
// Callers hold the lock shared around a lookup and the table work that uses
// it (the tag map lock comes before the table lock).
class TagPatternMap {
public:
    NTSTATUS Initialize() { return m_Lock.Initialize(); }
    ~TagPatternMap() { m_Lock.Destroy(); }
    // STATUS_SUCCESS and *inserted false when the tag is mapped already.
    NTSTATUS Map(ULONG64 tag, ULONG patternId, bool *inserted);
    bool Lookup(ULONG64 tag, ULONG *patternId) const;
    RwLock &Lock() { return m_Lock; }

private:
    RwLock m_Lock;
    std::map<ULONG64, ULONG> m_Map;
};
