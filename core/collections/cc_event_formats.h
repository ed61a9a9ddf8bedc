#pragma once
// EventFormatRegistrar (class 0x400044C): configured by the event bus, it
// loads the context-collection configuration into the format factory of the
// bus's component context and registers one event format per manifest event
// that has fields. It holds the factory, and so every registered format, for
// its whole life.

#include "core/collections/cc_interfaces.h"
#include "core/configurable.h"

class IEventBus;

// The win type of a manifest field type (base type = type & 0x1FF; 0 for a
// base type without one).
USHORT CcWinTypeOfFieldType(USHORT fieldType);

// The label of an event format for one field of an event.
CcLabelConfig CcEventLabelOfField(USHORT fieldId, USHORT fieldFlags, USHORT fieldType);

class EventFormatRegistrar final : public ObjectBase, public IConfigurableTransacted {
public:
    explicit EventFormatRegistrar(ComponentContext *context);
    ~EventFormatRegistrar() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // config is a CcFactoryConfig of size bytes (at least 40); ctx the bus's
    // component context.
    NTSTATUS PrepareSetConfiguration(const void *config, SIZE_T size, ComponentContext *ctx, IEventBus *bus) override;
    void CommitSetConfiguration(const void *, SIZE_T, ComponentContext *) override {}
    void AbortSetConfiguration() override {}

private:
    NTSTATUS RegisterEventFormats(IEventBus *bus);

    IContextCollectionFormatFactory *m_Factory;
};
