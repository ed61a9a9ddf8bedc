#pragma once
// What the recording receiver R of a test bus received: each event's fields
// copied out while it was dispatched (the event is gone after), numbers by
// the manifest's width, texts as UTF-8, buffers as bytes. The poll threads
// add while the test reads, hence the lock.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "core/event.h"
#include "core/testing/bus_components.h"
#include "runtime/text/utf.h"

namespace qv::testing {

struct ReceivedEvent {
    ULONG EventId = 0;
    std::map<USHORT, ULONG64> Numbers;
    std::map<USHORT, std::string> Texts;
    std::map<USHORT, std::vector<UCHAR>> Buffers;

    bool Has(USHORT field) const { return Numbers.count(field) + Texts.count(field) + Buffers.count(field) != 0; }
    ULONG64 Number(USHORT field) const
    {
        const auto found = Numbers.find(field);
        return found != Numbers.end() ? found->second : ~0ull;
    }
    std::string Text(USHORT field) const
    {
        const auto found = Texts.find(field);
        return found != Texts.end() ? found->second : "<absent>";
    }
    std::vector<UCHAR> Buffer(USHORT field) const
    {
        const auto found = Buffers.find(field);
        return found != Buffers.end() ? found->second : std::vector<UCHAR>{};
    }
};

// How a present field is read: the manifest's field type does not say it
// for every family's fields, so each log names its texts and buffers.
enum class FieldForm { Number, Text, Buffer };
using FieldFormOf = FieldForm (*)(IEventBus *bus, USHORT field);

class ReceivedEventLog {
public:
    // BpfProgramsLoaded, which every start sends, is left out unless kept.
    ReceivedEventLog(FieldFormOf formOf, bool keepProgramsLoaded)
        : m_FormOf(formOf), m_KeepProgramsLoaded(keepProgramsLoaded)
    {
    }
    ~ReceivedEventLog() { BusTestState::Get().OnEvent("R", {}); }
    ReceivedEventLog(const ReceivedEventLog &) = delete;
    ReceivedEventLog &operator=(const ReceivedEventLog &) = delete;

    // Records what R receives from now on; widths from the bus's manifest.
    void Attach(IEventBus *bus)
    {
        m_Bus = bus;
        BusTestState::Get().OnEvent("R", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event,
                                                ULONG64) { Record(event); });
    }
    std::vector<ReceivedEvent> Events() const
    {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }
    std::vector<ReceivedEvent> Of(ULONG eventId) const
    {
        std::lock_guard lock(m_Lock);
        std::vector<ReceivedEvent> out;
        for (const ReceivedEvent &seen : m_Events) {
            if (seen.EventId == eventId) {
                out.push_back(seen);
            }
        }
        return out;
    }
    size_t Count() const
    {
        std::lock_guard lock(m_Lock);
        return m_Events.size();
    }
    void Clear()
    {
        std::lock_guard lock(m_Lock);
        m_Events.clear();
    }

private:
    void Record(IEvent *event)
    {
        if (!m_KeepProgramsLoaded && event->GetEventId() == EVENT_BPF_PROGRAMS_LOADED) {
            return;
        }
        ReceivedEvent seen;
        seen.EventId = event->GetEventId();
        for (const USHORT field : FieldIdsOf(seen.EventId)) {
            const void *value = event->GetFieldData(field);
            if (value == nullptr) {
                continue;
            }
            switch (m_FormOf(m_Bus, field)) {
            case FieldForm::Text: {
                const auto *text = static_cast<const UNICODE_STRING *>(value);
                std::string utf8(text->Length * 2 + 1, '\0');
                ULONG bytes = 0;
                RtlUnicodeToUTF8Buffer(utf8.data(), static_cast<ULONG>(utf8.size() - 1), &bytes, text->Buffer,
                                       text->Length);
                seen.Texts[field] = utf8.substr(0, bytes);
                break;
            }
            case FieldForm::Buffer: {
                const auto *buffer = static_cast<const SIZED_BUFFER *>(value);
                seen.Buffers[field] = std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
                break;
            }
            case FieldForm::Number: {
                LONG size = 0;
                m_Bus->GetFieldDataSize(field, &size);
                ULONG64 number = 0;
                memcpy(&number, value, size > 0 && size <= 8 ? static_cast<size_t>(size) : 0);
                seen.Numbers[field] = number;
                break;
            }
            }
        }
        std::lock_guard lock(m_Lock);
        m_Events.push_back(std::move(seen));
    }

    // The ids an event of the type declares, from the bus's descriptor, or
    // every id when the bus has none. Asking each possible id of every event
    // made this log the slowest step of a busy host's stream under the
    // sanitizers, so that the test's events waited behind minutes of backlog.
    // Entries are never removed, so the reference outlives the lock.
    const std::vector<USHORT> &FieldIdsOf(ULONG eventId)
    {
        {
            std::lock_guard lock(m_Lock);
            const auto known = m_FieldIds.find(eventId);
            if (known != m_FieldIds.end()) {
                return known->second;
            }
        }
        std::vector<USHORT> ids;
        EventTypeDescriptor descriptor;
        descriptor.Reset();
        if (NT_SUCCESS(m_Bus->GetEventFieldData(eventId, &descriptor))) {
            for (USHORT i = 0; i < descriptor.GetFieldCount(); ++i) {
                FieldDescriptor field{};
                if (NT_SUCCESS(descriptor.GetFieldDescriptorAt(i, &field)) && field.FieldId != 0 &&
                    std::find(ids.begin(), ids.end(), field.FieldId) == ids.end()) {
                    ids.push_back(field.FieldId);
                }
            }
        } else {
            for (USHORT field = 1; field < 8000; ++field) {
                ids.push_back(field);
            }
        }
        std::lock_guard lock(m_Lock);
        return m_FieldIds.emplace(eventId, std::move(ids)).first->second;
    }

    const FieldFormOf m_FormOf;
    const bool m_KeepProgramsLoaded;
    IEventBus *m_Bus = nullptr;
    mutable std::mutex m_Lock;
    std::vector<ReceivedEvent> m_Events;
    std::map<ULONG, std::vector<USHORT>> m_FieldIds;
};

} // namespace qv::testing
