#pragma once
// The event bus interfaces: throwing events, the manifest queries, the stop
// state, the telemetry generation and the set-up steps the configuration
// manager drives; and the bus's class-table factory.

#include <pthread.h>

#include "core/event.h"
#include "core/event_components.h"
#include "core/event_manifest.h"
#include "core/object.h"

inline constexpr ULONG IID_IEventBus = 1002;
inline constexpr ULONG IID_IEventBusStopState = 1013;
inline constexpr ULONG IID_IEventBusReserved1016 = 1016;
inline constexpr ULONG IID_IEventBusPrivate = 4097;
inline constexpr ULONG IID_IEventBusTelemetry = 41001;
inline constexpr ULONG IID_IEventBusReserved49003 = 49003;
inline constexpr ULONG CLID_EventBus = 0x3EC;

// Pool tags of the bus: its component arrays, pending configurations and
// stop event; the throw contexts; the deferred-dispatch records; the
// process-wide bus telemetry; the thread table and its traits.
inline constexpr ULONG QV_TAG_EVENT_BUS = 15;
inline constexpr ULONG QV_TAG_THROW_CONTEXT = 411;
inline constexpr ULONG QV_TAG_DEFERRED_DISPATCH = 412;
inline constexpr ULONG QV_TAG_BUS_TELEMETRY = 413;
inline constexpr ULONG QV_TAG_THREAD_TABLE = 415;
inline constexpr ULONG QV_TAG_THREAD_TABLE_TRAITS = 11;

class IComponentManager;
struct SubConfig;
struct QV_EVENT;
struct ComponentEntry;

// Queue indexes of GetQueueDepth.
inline constexpr ULONG EVENT_BUS_QUEUE_DEFER = 0;
inline constexpr ULONG EVENT_BUS_QUEUE_REAP = 1;
inline constexpr ULONG EVENT_BUS_QUEUE_NET = 2;

class IEventBus : public virtual IObject {
public:
    // Each of the three takes over the one reference of the event, also on
    // failure.
    virtual void ThrowEvent(IEvent *event) = 0;
    virtual void ThrowEventNow(IEvent *event) = 0;
    virtual NTSTATUS MarshalEvent(IEvent *event, USHORT queueIndex) = 0;
    // Depth of "evdefer" (0), "evreap" (1) or "evnet" (2); else 0.
    virtual ULONG GetQueueDepth(ULONG index) = 0;
    // Whether the calling thread is inside a dispatch of this bus.
    virtual BOOLEAN IsDispatching() = 0;
    // STATUS_EVENT_NEEDED or STATUS_EVENT_NOT_NEEDED.
    virtual NTSTATUS IsEventNeeded(ULONG eventId) = 0;

    // Manifest queries.
    virtual USHORT GetEventCount() = 0;
    // STATUS_EVENT_INDEX_OUT_OF_RANGE for an index not below the count.
    virtual NTSTATUS GetEventFieldDataByIndex(ULONG index, EventTypeDescriptor *descriptor) = 0;
    // STATUS_NOT_FOUND for an event id the manifest lacks.
    virtual NTSTATUS GetEventFieldData(ULONG eventId, EventTypeDescriptor *descriptor) = 0;
    // The field's manifest entry; null (traced) for 0 or an id out of range.
    virtual const MANIFEST_FIELD_ENTRY *GetFieldData(USHORT fieldId) = 0;
    virtual NTSTATUS GetEventAttributes(ULONG eventId, UCHAR *attribute, UCHAR *flag) = 0;
    virtual ULONG GetBaseFieldTypeSize(ULONG fieldType) = 0;
    // The base size of the field's type (0, traced, for an unknown field).
    virtual LONG GetFieldDataSize(USHORT fieldId, LONG *size) = 0;
    // STATUS_UNKNOWN_FIELD with the type 0x805A for an unknown field.
    virtual NTSTATUS GetFieldType(USHORT fieldId, USHORT *type) = 0;
    virtual BOOLEAN IsFieldOptional(IEvent *event, USHORT fieldId) = 0;

    // Not implemented.
    virtual NTSTATUS Reserved16() = 0;
    virtual NTSTATUS Reserved17() = 0;

    // The configuration id of the bus's blob (0xFFFF without one);
    // configuration 1 is the safe-mode one.
    virtual USHORT GetConfigurationId() = 0;
    virtual BOOLEAN IsSafeModeConfiguration() = 0;

    // The stop event.
    virtual void GetStopEvent(QV_EVENT **event) = 0;
    virtual BOOLEAN IsStopSignalled() = 0;

    // Zeroes the given outputs; not implemented.
    virtual NTSTATUS Reserved22(ULONG64 value, ULONG64 *out1, USHORT *out2, ULONG *out3) = 0;
    virtual ULONG GetTelemetryGeneration() = 0;
    // Not implemented.
    virtual NTSTATUS Reserved24() = 0;

    // Set-up, activation and teardown, driven by the configuration manager.
    virtual NTSTATUS Activate() = 0;
    virtual void Deactivate() = 0;
    virtual void SetStopping() = 0;
    // busSection: the SubConfig from its restricted-interface count on
    // (offset 32).
    virtual NTSTATUS InitializeEventBus(IComponentManager *manager, struct MODULE_HANDLE_TAG *moduleHandle,
                                        ComponentContext *context, const void *busSection,
                                        USHORT earlyComponentCount, const ComponentEntry *earlyComponents,
                                        const EventInfoManifest *manifest, const void *blob) = 0;
    virtual void CommitConfiguration(UCHAR success) = 0;
    virtual void SignalStop() = 0;
    virtual void Finalize() = 0;

    // The wire codec's decode and encode plans of the bus's events, kept for
    // as long as the bus holds its manifest; null when the bus keeps none
    // (the codec then works each message out without them).
    virtual class EventCodecPlans *GetCodecPlans() { return nullptr; }

protected:
    ~IEventBus() = default;
};

// The set-up steps alone, for the configuration manager.
class IEventBusPrivate : public virtual IObject {
public:
    virtual NTSTATUS Activate() = 0;
    virtual void Deactivate() = 0;
    virtual void SetStopping() = 0;
    virtual NTSTATUS InitializeEventBus(IComponentManager *manager, struct MODULE_HANDLE_TAG *moduleHandle,
                                        ComponentContext *context, const void *busSection,
                                        USHORT earlyComponentCount, const ComponentEntry *earlyComponents,
                                        const EventInfoManifest *manifest, const void *blob) = 0;
    virtual void CommitConfiguration(UCHAR success) = 0;
    virtual void SignalStop() = 0;
    virtual void Finalize() = 0;

protected:
    ~IEventBusPrivate() = default;
};

// The stop event, for components that end their work when the bus stops.
class IEventBusStopState : public virtual IObject {
public:
    virtual void GetStopEvent(QV_EVENT **event) = 0;
    virtual BOOLEAN IsStopSignalled() = 0;

protected:
    ~IEventBusStopState() = default;
};

// The telemetry generation under which the bus's components publish.
class IEventBusTelemetry : public virtual IObject {
public:
    virtual ULONG GetTelemetryGeneration() = 0;

protected:
    ~IEventBusTelemetry() = default;
};

// Interface 1016: not implemented; the outputs are zeroed.
class IEventBusReserved1016 : public virtual IObject {
public:
    virtual NTSTATUS Reserved22(ULONG64 value, ULONG64 *out1, USHORT *out2, ULONG *out3) = 0;

protected:
    ~IEventBusReserved1016() = default;
};

// Interface 49003: not implemented.
class IEventBusReserved49003 : public virtual IObject {
public:
    virtual NTSTATUS Reserved49003First() = 0;
    virtual void Reserved49003Second() = 0;

protected:
    ~IEventBusReserved49003() = default;
};

// The class-table factory: a new bus in the context, as its IObject view.
// Without memory: STATUS_INSUFFICIENT_RESOURCES and null, untraced.
NTSTATUS CreateEventBus(ComponentContext *context, IObject **object);

// A bus whose last reference goes on one of its own queue workers is torn
// down on a thread of its own (its teardown joins those workers). Waits
// until no such teardown runs: 0, or STATUS_TIMEOUT after the milliseconds
// passed (-1: no limit). For the end of the process and for tests.
NTSTATUS EventBusWaitForTeardowns(LONG milliseconds);

// Workers of "evdefer" for the CPUs present: 4 below 8 CPUs, else a quarter
// of them plus 2, at most 12.
ULONG EventBusDeferWorkerCount(ULONG cpuCount);
