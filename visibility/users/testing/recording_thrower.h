#pragma once
// An IThrowEvent that records what it is asked to throw: the event id and a
// copy of each field's value, read by the field's type in the manifest of
// the users and logons events.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/event_ids.h"
#include "core/tag_collection.h"
#include "core/testing/manifest_bus.h"
#include "core/throw_event.h"

namespace qv::testing {

struct RecordedEvent {
    ULONG EventId = 0;
    std::map<USHORT, std::u16string> Strings;
    std::map<USHORT, ULONG64> Numbers;
    std::map<USHORT, std::vector<ULONG64>> Tags; // tag collection fields
    std::map<USHORT, std::string> Buffers;

    bool Has(USHORT field) const
    {
        return Strings.count(field) + Numbers.count(field) + Buffers.count(field) + Tags.count(field) != 0;
    }
    std::string Text(USHORT field) const
    {
        const auto found = Strings.find(field);
        return found == Strings.end() ? std::string("<absent>")
                                      : std::string(found->second.begin(), found->second.end());
    }
    ULONG64 Number(USHORT field) const
    {
        const auto found = Numbers.find(field);
        return found == Numbers.end() ? ~0ull : found->second;
    }
};

class RecordingThrower final : public TestObject<IThrowEvent> {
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
        RecordedEvent recorded;
        recorded.EventId = eventId;
        for (ULONG index = 0; index < fields->Count; ++index) {
            const THROW_EVENT_FIELD &field = fields->Fields[index];
            if (field.Value == nullptr) {
                continue;
            }
            switch (field.FieldId) {
            case FIELD_USER_NAME:
            case FIELD_HOME_DIRECTORY:
            case FIELD_GROUP_NAMES:
            case FIELD_LOGIN_SHELL:
            case FIELD_GROUP_NAME: {
                const auto *text = static_cast<PCUNICODE_STRING>(field.Value);
                recorded.Strings[field.FieldId] = std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
                break;
            }
            case FIELD_USER_IS_ADMIN:
            case FIELD_USER_LOGIN_ALLOWED:
            case FIELD_IS_PERIODIC_REPORT:
                recorded.Numbers[field.FieldId] = *static_cast<const UCHAR *>(field.Value);
                break;
            case FIELD_LOGON_FILE:
                recorded.Numbers[field.FieldId] = *static_cast<const USHORT *>(field.Value);
                break;
            case FIELD_CONTEXT_TIME_STAMP:
            case FIELD_LOGON_TIME:
            case FIELD_LOGOFF_TIME:
            case FIELD_PASSWORD_LAST_SET:
            case FIELD_ERROR_PARAMETER1:
                recorded.Numbers[field.FieldId] = *static_cast<const ULONG64 *>(field.Value);
                break;
            case FIELD_SET_SYSTEM_TAGS:
            case FIELD_CLEAR_SYSTEM_TAGS: {
                ITagCollection *tags = *static_cast<ITagCollection *const *>(field.Value);
                std::vector<ULONG64> &held = recorded.Tags[field.FieldId];
                ULONG count = 0;
                if (tags != nullptr && NT_SUCCESS(tags->GetTagCount(&count)) && count != 0) {
                    held.resize(count);
                    if (!NT_SUCCESS(tags->GetTags(held.data(), count, &count))) {
                        count = 0;
                    }
                    held.resize(count);
                }
                break;
            }
            case FIELD_NET_REMOTE_ADDRESS_IP6: {
                const auto *buffer = static_cast<const SIZED_BUFFER *>(field.Value);
                recorded.Buffers[field.FieldId] =
                    std::string(reinterpret_cast<const char *>(buffer->Data), buffer->Size);
                break;
            }
            default:
                recorded.Numbers[field.FieldId] = *static_cast<const ULONG *>(field.Value);
                break;
            }
        }
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_Fail) {
            return STATUS_UNSUCCESSFUL;
        }
        m_Events.push_back(std::move(recorded));
        return STATUS_SUCCESS;
    }

    std::vector<RecordedEvent> Events()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Events;
    }
    std::vector<RecordedEvent> Take()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        std::vector<RecordedEvent> events;
        events.swap(m_Events);
        return events;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Events.size();
    }
    void SetFailing(bool fail)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Fail = fail;
    }

private:
    std::mutex m_Lock;
    std::vector<RecordedEvent> m_Events;
    bool m_Fail = false;
};

} // namespace qv::testing
