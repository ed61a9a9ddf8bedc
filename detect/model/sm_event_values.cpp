// Event field values in the forms the situational model keys and stores.

#include "detect/model/sm_event_values.h"

#include <cstring>

#include "core/event.h"
#include "core/event_bus.h"
#include "detect/model/sm_config.h"

NTSTATUS SmGetEventValue(IEventBus *bus, IEvent *event, USHORT fieldId, SM_EVENT_VALUE *value)
{
    *value = SM_EVENT_VALUE{nullptr, 0, 0};
    if (bus == nullptr || event == nullptr || fieldId == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const void *field = event->GetFieldData(fieldId);
    if (field == nullptr) {
        return STATUS_NOT_FOUND;
    }
    USHORT type = 0;
    if (!NT_SUCCESS(bus->GetFieldType(fieldId, &type))) {
        return STATUS_UNKNOWN_FIELD;
    }
    value->Type = type;
    if ((type & 0x9000) == 0x9000) {
        SIZED_BUFFER counted;
        memcpy(&counted, field, sizeof(counted));
        const ULONG constant = SmCustomConstantLength(type);
        if (constant == 0 || counted.Size != constant) {
            return STATUS_UNKNOWN_FIELD;
        }
        value->Data = counted.Data;
        value->Length = counted.Size;
    } else if ((type & 0x4000) != 0) {
        SIZED_BUFFER buffer;
        memcpy(&buffer, field, sizeof(buffer));
        value->Data = buffer.Data;
        value->Length = buffer.Size;
    } else if ((type & 0x2000) != 0) {
        UNICODE_STRING text;
        memcpy(&text, field, sizeof(text));
        value->Data = text.Buffer;
        value->Length = text.Length;
    } else if ((type & 0x0C00) != 0) {
        value->Data = field;
        value->Length = sizeof(ULONG64);
    } else {
        const ULONG size = bus->GetBaseFieldTypeSize(type);
        if (size == 0 || size == 0x7FFFFFFF) {
            return STATUS_UNKNOWN_FIELD;
        }
        value->Data = field;
        value->Length = size;
    }
    return value->Data != nullptr || value->Length == 0 ? STATUS_SUCCESS : STATUS_UNKNOWN_FIELD;
}
