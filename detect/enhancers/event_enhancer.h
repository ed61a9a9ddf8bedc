#pragma once
// The contract of the event enhancers: an enhancer answers the object, the
// receiver (EnhanceEvent) and the transacted configuration views, and any
// other id with STATUS_NOT_SUPPORTED. The bus configures it once, through
// PrepareSetConfiguration, before it activates; Commit and Abort follow.
// Helpers for reading and writing fields the way every enhancer does.

#include "core/configurable.h"
#include "core/enhancers/generic_enhancers.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/event_manifest.h"

// Field types the enhancers treat specially.
inline constexpr USHORT ENHANCER_FIELD_TYPE_U32 = 8;
inline constexpr USHORT ENHANCER_FIELD_STRING_BIT = 0x2000;

class EventEnhancer : public EnhancerBase, public IConfigurableTransacted {
public:
    explicit EventEnhancer(ComponentContext *context) : EnhancerBase(context) {}
    ~EventEnhancer() override = default;

    ULONG AddRef() override { return EnhancerBase::AddRef(); }
    ULONG Release() override { return EnhancerBase::Release(); }
    ULONG GetRefCount() override { return EnhancerBase::GetRefCount(); }
    ComponentContext *GetContext() override { return EnhancerBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // The one-step form prepares and commits at once.
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    void CommitSetConfiguration(const void *, SIZE_T, ComponentContext *) override {}
    void AbortSetConfiguration() override {}
};

// The field's manifest type through the bus; false when the bus does not
// know the field.
bool EnhancerFieldType(IEventBus *bus, USHORT fieldId, USHORT *type);

// The event's IEnhanceEvent (one reference), or null with the status.
IEnhanceEvent *EnhancerQueryEnhance(IEvent *event, NTSTATUS *status);

// The bus of a dispatch, or null.
inline IEventBus *EnhancerBus(const EVENT_DISPATCH_INFO *dispatchInfo)
{
    return dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr;
}
