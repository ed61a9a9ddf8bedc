#pragma once
// An IThrowEvent that records the unit events it is asked to throw: the
// event id and the UTF-16 fields as UTF-8-free narrow text (the tests use
// ASCII), with a wait for a count.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/event_ids.h"
#include "core/testing/manifest_bus.h"
#include "core/throw_event.h"

namespace qv::testing {

struct UnitEvent {
    ULONG EventId = 0;
    std::map<USHORT, std::string> Texts;
    bool HasTime = false;
    std::string Text(USHORT field) const
    {
        auto found = Texts.find(field);
        return found == Texts.end() ? "<absent>" : found->second;
    }
};

class UnitRecorder final : public TestObject<IThrowEvent> {
public:
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    NTSTATUS ThrowEvent(LONG, IEventBus *, IEvent *event) override
    {
        if (event != nullptr) {
            event->Release();
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS PopulateAndThrowEvent(LONG, ULONG eventId, const THROW_EVENT_FIELD_LIST *fields) override
    {
        UnitEvent recorded;
        recorded.EventId = eventId;
        for (ULONG i = 0; i < fields->Count; ++i) {
            const THROW_EVENT_FIELD &field = fields->Fields[i];
            if (field.Value == nullptr) {
                continue;
            }
            if (field.FieldId == FIELD_CONTEXT_TIME_STAMP) {
                recorded.HasTime = *static_cast<const ULONG64 *>(field.Value) > 116444736000000000ULL;
                continue;
            }
            const auto *text = static_cast<PCUNICODE_STRING>(field.Value);
            std::string narrow;
            for (USHORT c = 0; c < text->Length / sizeof(WCHAR); ++c) {
                narrow.push_back(static_cast<char>(text->Buffer[c]));
            }
            recorded.Texts[field.FieldId] = narrow;
        }
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Events.push_back(std::move(recorded));
        m_Changed.notify_all();
        return STATUS_SUCCESS;
    }
    std::vector<UnitEvent> Take()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        std::vector<UnitEvent> events;
        events.swap(m_Events);
        return events;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Events.size();
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        return m_Changed.wait_for(guard, limit, [&] { return m_Events.size() >= count; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<UnitEvent> m_Events;
};

} // namespace qv::testing
