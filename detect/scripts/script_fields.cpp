#include "detect/scripts/script_fields.h"

#include <cstring>

bool ReadScalarField(IEventBus *bus, IEvent *event, USHORT fieldId, ULONG64 *value)
{
    const void *data = event->GetFieldData(fieldId);
    USHORT type = 0;
    if (data == nullptr || bus == nullptr || !NT_SUCCESS(bus->GetFieldType(fieldId, &type))) {
        return false;
    }
    const ULONG width = bus->GetBaseFieldTypeSize(type);
    if (width == 0 || width > sizeof(*value)) {
        return false;
    }
    *value = 0;
    memcpy(value, data, width);
    return true;
}
