#define QV_TRACE_FACILITY 3
#include "inventory/actors/system_tag_state.h"

#include <algorithm>

#include "core/component_manager.h"
#include "runtime/base/trace.h"

namespace VCI {

TagTable::TagTable() { (void)m_Lock.Initialize(); }

TagTable::~TagTable() { TearDown(); }

NTSTATUS TagTable::Insert(const ULONG64 *tags, ULONG count, bool withCommon)
{
    try {
        m_Lock.AcquireExclusive();
        auto add = [&](ULONG64 tag) {
            auto found = std::find_if(m_Entries.begin(), m_Entries.end(), [&](const Entry &e) { return e.Tag == tag; });
            if (found != m_Entries.end()) {
                found->Current = found->Previous = 0;
            } else {
                m_Entries.push_back({tag, 0, 0});
            }
        };
        if (withCommon) {
            for (ULONG64 tag : VCI_COMMON_TAGS) {
                add(tag);
            }
        }
        for (ULONG i = 0; i < count; ++i) {
            add(tags[i]);
        }
        m_Lock.ReleaseExclusive();
    } catch (const std::bad_alloc &) {
        m_Lock.ReleaseExclusive();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TagTable::InsertForTest(const ULONG64 *tags, ULONG count, bool withCommon)
{
    return Insert(tags, count, withCommon);
}

NTSTATUS TagTable::Initialize(IObject *owner, ISystemTagReceiver *listener, const ULONG64 *tags, ULONG count,
                              bool withCommon)
{
    NTSTATUS status = Insert(tags, count, withCommon);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<ULONG64> watched;
    std::vector<const ULONG64 *> pointers;
    m_Lock.AcquireShared();
    try {
        for (const Entry &entry : m_Entries) {
            watched.push_back(entry.Tag);
        }
    } catch (const std::bad_alloc &) {
        m_Lock.ReleaseShared();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Lock.ReleaseShared();
    try {
        for (const ULONG64 &tag : watched) {
            pointers.push_back(&tag);
        }
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = m_Notification.ProduceTagCollectionFromTagSet(owner, listener, pointers.data(),
                                                           static_cast<ULONG>(pointers.size()));
    if (status < 0) {
        return status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(owner->GetContext(), CLID_SystemTagActor, IID_ISystemTagState, &object);
    if (!NT_SUCCESS(status) || object == nullptr) {
        m_Notification.Release();
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    auto *state = static_cast<ISystemTagState *>(object);
    ReadInitial(state);
    state->Release();
    return STATUS_SUCCESS;
}

void TagTable::ReadInitial(ISystemTagState *state)
{
    m_Lock.AcquireExclusive();
    for (Entry &entry : m_Entries) {
        entry.Previous = entry.Current;
        entry.Current = state->ContainsTag(&entry.Tag) ? 1 : 0;
    }
    m_Lock.ReleaseExclusive();
}

void TagTable::RefreshLocked(ITagCollection *tags)
{
    for (Entry &entry : m_Entries) {
        entry.Previous = entry.Current;
        entry.Current = tags != nullptr && tags->ContainsTag(&entry.Tag) ? 1 : 0;
    }
}

void TagTable::Refresh(ITagCollection *tags)
{
    m_Lock.AcquireExclusive();
    RefreshLocked(tags);
    m_Lock.ReleaseExclusive();
}

USHORT TagTable::GetTagValue(ULONG64 tag)
{
    USHORT value = 0;
    m_Lock.AcquireShared();
    for (const Entry &entry : m_Entries) {
        if (entry.Tag == tag) {
            value = static_cast<USHORT>(entry.Current | (entry.Previous << 8));
            break;
        }
    }
    m_Lock.ReleaseShared();
    return value;
}

ULONG TagTable::Count()
{
    m_Lock.AcquireShared();
    const auto count = static_cast<ULONG>(m_Entries.size());
    m_Lock.ReleaseShared();
    return count;
}

void TagTable::TearDown()
{
    m_Notification.Release();
    m_Lock.AcquireExclusive();
    m_Entries.clear();
    m_Lock.ReleaseExclusive();
}

NTSTATUS EnableTagWatcher::Initialize(IObject *owner, ISystemTagReceiver *listener, const ULONG64 *tags, ULONG count,
                                      Rule rule, Callback callback)
{
    const NTSTATUS status = TagTable::Initialize(owner, listener, tags, count, false);
    if (NT_SUCCESS(status)) {
        Install(rule, std::move(callback));
    }
    return status;
}

void EnableTagWatcher::InstallForTest(Rule rule, Callback callback) { Install(rule, std::move(callback)); }

void EnableTagWatcher::Install(Rule rule, Callback callback)
{
    std::lock_guard lock(m_Mutex);
    if (m_Installed) {
        return;
    }
    m_Rule = rule;
    m_Enabled.store(rule(*this) ? 1 : 0);
    m_Callback = std::move(callback);
    m_Installed = true;
}

void EnableTagWatcher::Refresh(ITagCollection *tags)
{
    bool changed = false;
    bool now = false;
    {
        std::lock_guard lock(m_Mutex);
        if (!m_Installed) {
            return;
        }
        TagTable::Refresh(tags);
        now = m_Rule(*this);
        changed = m_Enabled.exchange(now ? 1 : 0) != (now ? 1 : 0);
    }
    if (changed && m_Callback) {
        m_Callback(now);
    }
}

} // namespace VCI
