// ThrowEvent: event throwing over the active bus, and the variadic fast path.

#include "core/throw_event.h"

#include <atomic>
#include <cstdarg>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"

NTSTATUS CreateEventPopulator(ComponentContext *context, IPopulateEvent **populate)
{
    void *object = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_PopulateEvent, IID_IPopulateEvent, &object);
    *populate = static_cast<IPopulateEvent *>(object);
    return status;
}

NTSTATUS CreateEventPopulatorDirect(ComponentContext *context, IPopulateEvent **populate)
{
    *populate = nullptr;
    IObject *object = nullptr;
    NTSTATUS status = CreatePopulateEvent(context, &object);
    if (NT_SUCCESS(status)) {
        void *view = nullptr;
        status = object->QueryInterface(IID_IPopulateEvent, &view);
        object->Release();
        *populate = static_cast<IPopulateEvent *>(view);
    }
    return status;
}

void ThrowCompletedEvent(LONG mode, IEventBus *bus, IEvent *event)
{
    if (mode == THROW_EVENT_NOW) {
        bus->ThrowEventNow(event);
    } else {
        bus->ThrowEvent(event);
    }
}

namespace {

// Interface 1011 is the hook the bus calls when it attaches the component; the
// value it hands over is kept and not otherwise used.
class ThrowEventService : public SharedObjectBase, public IThrowEvent, public ISingletonComponent {
public:
    explicit ThrowEventService(ComponentContext *context) : SharedObjectBase(context) {}

    void OnConfigurationCommitted(ComponentContext *context) override
    {
        SetHookValue(static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(context)));
    }
    NTSTATUS SetHookValue(ULONG64 value)
    {
        m_HookValue.store(value);
        return STATUS_SUCCESS;
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<SharedObjectBase *>(this)), object);
        case IID_IThrowEvent:
            return GiveInterface(static_cast<IThrowEvent *>(this), object);
        case IID_ISingletonComponent:
            return GiveInterface(static_cast<ISingletonComponent *>(this), object);
        default:
            return RefuseInterface(object);
        }
    }

    NTSTATUS ThrowEvent(LONG mode, IEventBus *bus, IEvent *event) override
    {
        if (bus == nullptr || event == nullptr) {
            // The event's reference was handed to this call: it is dropped.
            const RefHolder<IEvent> dropped(event);
            QV_TRACE(TRACE_LEVEL_ERROR, "ThrowEvent: no %s", bus == nullptr ? "bus" : "event");
            return STATUS_SUCCESS;
        }
        ThrowCompletedEvent(mode, bus, event);
        return STATUS_SUCCESS;
    }

    NTSTATUS PopulateAndThrowEvent(LONG mode, ULONG eventId, const THROW_EVENT_FIELD_LIST *fields) override
    {
        RefHolder<IEventBus> bus;
        NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, bus.put_void());
        if (!NT_SUCCESS(status) || !bus) {
            status = NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEvent: no active event bus for %x: %!STATUS!", eventId,
                     status);
            return status;
        }
        IEvent *event = nullptr;
        status = Populate(eventId, bus.get(), fields, &event);
        if (NT_SUCCESS(status)) {
            (void)ThrowEvent(mode, bus.get(), event);
        }
        return status;
    }

private:
    std::atomic<ULONG64> m_HookValue{0};

    // Filling an event sized for the list's strings and buffers allocates
    // nothing more; without one the usual way reports why.
    static IPopulateEvent *CreateSized(ULONG eventId, IEventBus *bus, const THROW_EVENT_FIELD *fields, ULONG count)
    {
        ULONG64 storage = 0;
        const EncodePlan *plan = PopulateEvent::KeptPlan(bus, eventId);
        for (ULONG i = 0; i < count; ++i) {
            storage += PopulateEvent::StorageForValue(plan, bus, fields[i].FieldId, fields[i].Value);
        }
        return PopulateEvent::CreateSized(eventId, bus, storage);
    }

    static NTSTATUS Populate(ULONG eventId, IEventBus *bus, const THROW_EVENT_FIELD_LIST *fields, IEvent **event)
    {
        const ULONG count = fields != nullptr && fields->Fields != nullptr ? fields->Count : 0;
        RefHolder<IPopulateEvent> populate(CreateSized(eventId, bus, count != 0 ? fields->Fields : nullptr, count));
        NTSTATUS status = STATUS_SUCCESS;
        if (!populate) {
            status = CreateEventPopulator(bus->GetContext(), populate.put());
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
                return status;
            }
            status = populate->InitializeEvent(eventId, bus);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "InitializeEvent of %x failed: %!STATUS!", eventId, status);
            }
        }
        for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
            const THROW_EVENT_FIELD &field = fields->Fields[i];
            if (field.Value == nullptr) {
                continue;
            }
            status = populate->SetFieldData(field.FieldId, field.Value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Setting field %u of event %x failed: %!STATUS!",
                         static_cast<ULONG>(field.FieldId), eventId, status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = populate->CompleteEvent(event, COMPLETE_EVENT_REPORT);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Completing event %x failed: %!STATUS!", eventId, status);
            }
        }
        return status;
    }
};

} // namespace

NTSTATUS CreateThrowEventInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<ThrowEventService, CLID_ThrowEvent>(context, object);
}

NTSTATUS FastPopulateAndThrowEvent(LONG mode, ULONG eventId, IEventBus *bus, ...)
{
    if (bus == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No event bus to throw event %x on", eventId);
        return STATUS_INVALID_PARAMETER;
    }
    // The pairs once for the storage their copies take, so that the event's
    // one block holds them.
    va_list args;
    va_start(args, bus);
    ULONG64 storage = 0;
    const EncodePlan *plan = PopulateEvent::KeptPlan(bus, eventId);
    va_list sizing;
    va_copy(sizing, args);
    for (;;) {
        const ULONG fieldId = va_arg(sizing, ULONG);
        if ((fieldId & 0xFFFF) == 0) {
            break;
        }
        storage +=
            PopulateEvent::StorageForValue(plan, bus, static_cast<USHORT>(fieldId), va_arg(sizing, const void *));
    }
    va_end(sizing);
    PopulateEvent *sized = PopulateEvent::CreateSized(eventId, bus, storage);
    RefHolder<IPopulateEvent> populate(sized);
    NTSTATUS status = STATUS_SUCCESS;
    if (sized == nullptr) {
        status = CreateEventPopulator(bus->GetContext(), populate.put());
        if (!NT_SUCCESS(status)) {
            va_end(args);
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
            return status;
        }
    }

    IEvent *event = nullptr;
    status = sized != nullptr ? sized->PopulateListInitialized(&event, args)
                              : populate->FastPopulateList(eventId, bus, &event, args);
    va_end(args);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulateList failed: %!STATUS!", status);
    } else {
        // The bus takes over the reference that completion handed out.
        ThrowCompletedEvent(mode, bus, event);
    }
    return status;
}
