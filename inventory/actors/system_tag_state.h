#pragma once
// The system tags a scan owner watches: read once at start-up, then kept
// current from the tag actor's change notifications, with the previous
// value of each tag beside the current one. EnableTagWatcher adds an
// enabled value computed from its tags and a callback on its change.

#include <functional>
#include <mutex>
#include <vector>

#include "detect/model/system_tag_actor.h"
#include "runtime/sync/locks.h"

namespace VCI {

// Tag kind 0x1800 in the upper half, the tag number in the lower.
constexpr ULONG64 InventoryTag(ULONG number) { return (ULONG64{0x1800} << 32) | number; }

inline constexpr ULONG64 VCI_COMMON_TAGS[] = {InventoryTag(1005), InventoryTag(1193), InventoryTag(1194)};

class TagTable {
public:
    TagTable();
    ~TagTable();
    TagTable(const TagTable &) = delete;
    TagTable &operator=(const TagTable &) = delete;

    // Watches the tags (after the common ones when withCommon), registers
    // listener for exactly them, and reads their values now.
    NTSTATUS Initialize(IObject *owner, ISystemTagReceiver *listener, const ULONG64 *tags, ULONG count,
                        bool withCommon);
    // Previous <- current, current <- whether the collection holds the tag.
    void Refresh(ITagCollection *tags);
    // Current value in the low byte, previous in the high; 0 for a tag
    // that is not watched.
    USHORT GetTagValue(ULONG64 tag);
    bool IsTagSet(ULONG64 tag) { return (GetTagValue(tag) & 0xFF) != 0; }
    ULONG Count();
    void TearDown();

    // Tests: the values without a tag actor.
    NTSTATUS InsertForTest(const ULONG64 *tags, ULONG count, bool withCommon);
    void ReadInitial(ISystemTagState *state);

protected:
    struct Entry {
        ULONG64 Tag;
        UCHAR Current;
        UCHAR Previous;
    };
    NTSTATUS Insert(const ULONG64 *tags, ULONG count, bool withCommon);
    void RefreshLocked(ITagCollection *tags);

    RwLock m_Lock;
    std::vector<Entry> m_Entries;
    SystemTagNotification m_Notification;
};

// Always watches 1005, 1193 and 1194, then the owner's own tags; handed to
// the scans as the owner's context.
class SystemTagState : public TagTable {
public:
    virtual ~SystemTagState() = default;
    NTSTATUS Initialize(IObject *owner, ISystemTagReceiver *listener, const ULONG64 *tags, ULONG count)
    {
        return TagTable::Initialize(owner, listener, tags, count, true);
    }
    virtual USHORT GetTagValueOf(ULONG64 tag) { return GetTagValue(tag); }
};

class EnableTagWatcher : public TagTable {
public:
    using Rule = bool (*)(TagTable &tags);
    using Callback = std::function<void(bool enabled)>;

    // Only the enabling tags; after success the rule gives the first value
    // and the callback is installed, once.
    NTSTATUS Initialize(IObject *owner, ISystemTagReceiver *listener, const ULONG64 *tags, ULONG count, Rule rule,
                        Callback callback);
    // Tests: the same without a tag actor.
    void InstallForTest(Rule rule, Callback callback);
    // Recomputes under the watcher's mutex; the callback runs after it.
    void Refresh(ITagCollection *tags);
    bool Enabled() const { return m_Enabled.load() != 0; }

private:
    void Install(Rule rule, Callback callback);

    std::mutex m_Mutex;
    std::atomic<UCHAR> m_Enabled{0};
    bool m_Installed = false;
    Rule m_Rule = nullptr;
    Callback m_Callback;
};

} // namespace VCI
