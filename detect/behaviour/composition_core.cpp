// The shared behaviour-composition model.

#define QV_TRACE_FACILITY 10

#include "detect/behaviour/composition_core.h"

#include <algorithm>
#include <new>

#include "runtime/base/trace.h"

NTSTATUS BehaviorIdList::Add(ULONG id, ULONG *insertResult)
{
    const auto it = std::lower_bound(m_Nodes.begin(), m_Nodes.end(), id,
                                     [](const BehaviorIdNode &node, ULONG value) { return node.Id < value; });
    if (it != m_Nodes.end() && it->Id == id) {
        ++it->Count;
        *insertResult = BEHAVIOR_INSERT_KNOWN;
        return STATUS_SUCCESS;
    }
    try {
        m_Nodes.insert(it, BehaviorIdNode{id, 1});
    } catch (const std::bad_alloc &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *insertResult = BEHAVIOR_INSERT_NEW;
    return STATUS_SUCCESS;
}

NTSTATUS AddBehavior(CompositionEntry *entry, UCHAR type, ULONG id, ULONG *insertResult)
{
    if (type == BEHAVIOR_TYPE_PATTERN) {
        return entry->Patterns.Add(id, insertResult);
    }
    if (type == BEHAVIOR_TYPE_TEMPLATE_INSTANCE) {
        return entry->TemplateInstances.Add(id, insertResult);
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid behavior type %u", static_cast<unsigned>(type));
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS BuildIdListText(const BehaviorIdList &list, bool patterns, std::u16string *text)
{
    const size_t n = list.Nodes().size();
    size_t capacity = BEHAVIOR_TEXT_CHARS_PER_ID * n;
    if (capacity > BEHAVIOR_TEXT_BOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 patterns ? "Pattern list len exceeds bounds." : "Instance list len exceeds bounds.");
        capacity = BEHAVIOR_TEXT_BOUND;
    }
    if (capacity >= BEHAVIOR_TEXT_ALLOCATION_LIMIT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String too large %i", static_cast<int>(capacity));
        QV_TRACE(TRACE_LEVEL_ERROR,
                 patterns ? "Failed to allocate pattern string" : "Failed to allocate instance string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string out;
    try {
        out.reserve(capacity);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 patterns ? "Failed to allocate pattern string" : "Failed to allocate instance string");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (const BehaviorIdNode &node : list.Nodes()) {
        char16_t digits[10];
        int count = 0;
        ULONG value = node.Id;
        do {
            digits[count++] = static_cast<char16_t>(u'0' + value % 10);
            value /= 10;
        } while (value != 0);
        const size_t needed = (out.empty() ? 0 : 1) + static_cast<size_t>(count);
        if (out.size() + needed > capacity) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Append unicode string failed: %!STATUS!", STATUS_BUFFER_TOO_SMALL);
            QV_TRACE(TRACE_LEVEL_ERROR,
                     patterns ? "Failed to convert pattern IDs to string: %!STATUS!"
                              : "Failed to convert instance IDs to string: %!STATUS!",
                     STATUS_BUFFER_TOO_SMALL);
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!out.empty()) {
            out.push_back(u',');
        }
        while (count > 0) {
            out.push_back(digits[--count]);
        }
    }
    *text = std::move(out);
    return STATUS_SUCCESS;
}

NTSTATUS IdListStrings::Build(const CompositionEntry *entry)
{
    if (entry == nullptr) {
        return STATUS_SUCCESS;
    }
    if (!entry->Patterns.Empty()) {
        const NTSTATUS status = BuildIdListText(entry->Patterns, true, &Patterns);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        HasPatterns = true;
    }
    if (!entry->TemplateInstances.Empty()) {
        const NTSTATUS status = BuildIdListText(entry->TemplateInstances, false, &TemplateInstances);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        HasTemplateInstances = true;
    }
    return STATUS_SUCCESS;
}

CompositionCore::~CompositionCore()
{
    delete m_Telemetry;
    delete m_Counters;
}

NTSTATUS CompositionCore::Initialize()
{
    m_Initialized = true;
    return STATUS_SUCCESS;
}

NTSTATUS CompositionCore::CreateEntry(ULONG64 key)
{
    Shard &shard = ShardOf(key);
    std::lock_guard lock(shard.Lock);
    NTSTATUS status = STATUS_SUCCESS;
    try {
        auto [it, inserted] = shard.Table.try_emplace(key);
        if (inserted) {
            it->second.Key = key;
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for process table");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}

NTSTATUS CompositionCore::RemoveEntry(ULONG64 key)
{
    Shard &shard = ShardOf(key);
    std::lock_guard lock(shard.Lock);
    const size_t erased = shard.Table.erase(key);
    return erased != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

void CompositionCore::CountAddition(ULONG id, UCHAR type, ULONG insertResult)
{
    if (!m_HooksSet.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(m_HookLock);
    if (m_Counters != nullptr) {
        (void)m_Counters->Update(id, type, insertResult);
    }
    if (m_Telemetry != nullptr) {
        (void)m_Telemetry->Update(id, type, insertResult);
    }
}

NTSTATUS CompositionCore::AddBehaviors(ULONG64 key, const BehaviorItem *items, ULONG count, IdListStrings *strings,
                                       bool onlyWhenNew, ULONG *resultKind)
{
    *resultKind = BEHAVIOR_RESULT_NONE;
    return Change(key, [&](CompositionEntry *entry) -> NTSTATUS {
        if (entry == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        for (ULONG i = 0; i < count; ++i) {
            ULONG insertResult = 0;
            const NTSTATUS status = AddBehavior(entry, items[i].Type, items[i].Id, &insertResult);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            *resultKind = insertResult == BEHAVIOR_INSERT_NEW || *resultKind == BEHAVIOR_RESULT_NEW
                              ? BEHAVIOR_RESULT_NEW
                              : BEHAVIOR_RESULT_KNOWN;
            CountAddition(items[i].Id, items[i].Type, insertResult);
        }
        if (onlyWhenNew && *resultKind != BEHAVIOR_RESULT_NEW) {
            return STATUS_SUCCESS;
        }
        return strings != nullptr ? strings->Build(entry) : STATUS_SUCCESS;
    });
}

NTSTATUS CompositionCore::ReadStrings(ULONG64 key, IdListStrings *strings)
{
    return Read(key, [&](const CompositionEntry *entry) { return strings->Build(entry); });
}

IBehaviorCounter *CompositionCore::SwapTelemetry(IBehaviorCounter *telemetry)
{
    std::lock_guard lock(m_HookLock);
    IBehaviorCounter *old = m_Telemetry;
    m_Telemetry = telemetry;
    UpdateHooksFlag();
    return old;
}

IBehaviorCounter *CompositionCore::SwapCounters(IBehaviorCounter *counters)
{
    std::lock_guard lock(m_HookLock);
    IBehaviorCounter *old = m_Counters;
    m_Counters = counters;
    UpdateHooksFlag();
    return old;
}

bool CompositionCore::InstallTelemetryIfOff(IBehaviorCounter *telemetry)
{
    std::lock_guard lock(m_HookLock);
    const bool installed = m_Telemetry == nullptr;
    if (installed) {
        m_Telemetry = telemetry;
        UpdateHooksFlag();
    }
    return installed;
}

bool CompositionCore::InstallCountersIfOff(IBehaviorCounter *counters)
{
    std::lock_guard lock(m_HookLock);
    const bool installed = m_Counters == nullptr;
    if (installed) {
        m_Counters = counters;
        UpdateHooksFlag();
    }
    return installed;
}

IBehaviorCounter *CompositionCore::ReplaceTelemetryIfOn(IBehaviorCounter *fresh, bool *enabled)
{
    std::lock_guard lock(m_HookLock);
    IBehaviorCounter *old = m_Telemetry;
    *enabled = old != nullptr;
    if (*enabled) {
        m_Telemetry = fresh;
    }
    return old;
}

size_t CompositionCore::EntryCount()
{
    size_t n = 0;
    for (Shard &shard : m_Shards) {
        std::lock_guard lock(shard.Lock);
        n += shard.Table.size();
    }
    return n;
}

NTSTATUS TagPatternMap::Map(ULONG64 tag, ULONG patternId, bool *inserted)
{
    *inserted = false;
    m_Lock.AcquireExclusive();
    NTSTATUS status = STATUS_SUCCESS;
    try {
        *inserted = m_Map.try_emplace(tag, patternId).second;
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate for tag map");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    m_Lock.ReleaseExclusive();
    return status;
}

bool TagPatternMap::Lookup(ULONG64 tag, ULONG *patternId) const
{
    const auto it = m_Map.find(tag);
    if (it == m_Map.end()) {
        return false;
    }
    *patternId = it->second;
    return true;
}
