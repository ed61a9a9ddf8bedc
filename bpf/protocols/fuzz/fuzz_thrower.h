#pragma once
// A throw service for the decoders' fuzzers: it touches every byte of every
// field it is handed, so a view past the capture shows under ASan.

#include <cstring>

#include "bpf/protocols/network_data_record.h"
#include "core/throw_event.h"

class TouchingThrower final : public IThrowEvent {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    NTSTATUS ThrowEvent(LONG, IEventBus *, IEvent *) override { return STATUS_SUCCESS; }
    NTSTATUS PopulateAndThrowEvent(LONG, ULONG, const THROW_EVENT_FIELD_LIST *fields) override
    {
        for (ULONG i = 0; i < fields->Count; ++i) {
            const THROW_EVENT_FIELD &field = fields->Fields[i];
            if (field.Value == nullptr) {
                continue;
            }
            // Texts and buffers of the decoders: both start with a length.
            switch (field.FieldId) {
            case 297: case 1136: case 1137: case 4138: case 4311: case 4312: case 5016: case 5371:
            case 6430: case 6432: case 6433: case 6434: case 6435: case 6437: case 6438: case 6439: {
                const auto *text = static_cast<const UNICODE_STRING *>(field.Value);
                for (ULONG c = 0; c < text->Length / 2; ++c) {
                    m_Sum = m_Sum + text->Buffer[c];
                }
                break;
            }
            case 173: case 174: case 4339: case 7060: {
                const auto *buffer = static_cast<const SIZED_BUFFER *>(field.Value);
                for (ULONG c = 0; c < buffer->Size; ++c) {
                    m_Sum = m_Sum + buffer->Data[c];
                }
                break;
            }
            default:
                m_Sum = m_Sum + *static_cast<const UCHAR *>(field.Value);
                break;
            }
        }
        return STATUS_SUCCESS;
    }

private:
    volatile ULONG m_Sum = 0;
};

// The capture as one heap block of exactly its size, TCP from 10.0.0.2 to
// 192.0.2.7 unless changed.
inline NetworkDataRecord FuzzRecord(const UCHAR *data, size_t size, UCHAR protocol)
{
    NetworkDataRecord record{};
    record.Payload = data;
    record.PayloadLength = size;
    record.Family = ADDRESS_FAMILY_INET;
    record.Protocol = protocol;
    record.SourcePort = 0x409C;
    record.DestinationPort = 0xBB01;
    record.DestinationAddress[0] = 192;
    return record;
}
