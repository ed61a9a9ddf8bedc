#define QV_TRACE_FACILITY 10

#include "detect/enhancers/event_enhancer.h"

#include <cstring>

NTSTATUS EventEnhancer::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurableTransacted:
        return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
    default:
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS EventEnhancer::SetConfiguration(const void *config, SIZE_T size)
{
    const NTSTATUS status = PrepareSetConfiguration(config, size, GetContext(), nullptr);
    if (NT_SUCCESS(status)) {
        CommitSetConfiguration(config, size, GetContext());
    }
    return status;
}

bool EnhancerFieldType(IEventBus *bus, USHORT fieldId, USHORT *type)
{
    const MANIFEST_FIELD_ENTRY *entry = bus != nullptr ? bus->GetFieldData(fieldId) : nullptr;
    if (entry == nullptr) {
        return false;
    }
    memcpy(type, &entry->Type, sizeof(*type));
    return true;
}

IEnhanceEvent *EnhancerQueryEnhance(IEvent *event, NTSTATUS *status)
{
    IEnhanceEvent *enhance = nullptr;
    *status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&enhance));
    if (!NT_SUCCESS(*status) || enhance == nullptr) {
        if (NT_SUCCESS(*status)) {
            *status = STATUS_NOINTERFACE;
        }
        return nullptr;
    }
    return enhance;
}
