#pragma once
// What the event bus expects of the components it creates: configuration in
// one or two phases, filters, the second receiver form, event sources,
// interface pushes and singleton notification; and the dispatch information
// every filter and receiver is handed with an event.

#include "core/configurable.h"
#include "core/event.h"
#include "core/object.h"

class IEventBus;

inline constexpr ULONG IID_IEventFilter = 1003;
inline constexpr ULONG IID_IEventSource = 1005;
inline constexpr ULONG IID_IInterfaceReceiver = 1009;
inline constexpr ULONG IID_ISingletonComponent = 1011;
inline constexpr ULONG IID_IEventReceiverEx = 1015;

// Loop levels of a route program; the loop index array has one entry each.
inline constexpr ULONG EVENT_LOOP_LEVELS = 4;
// Written into a loop's entry of the index array by a filter or receiver
// that wants the loop to end after the current pass.
inline constexpr USHORT EVENT_LOOP_BREAK = 0xFFFF;

// Handed to every filter and receiver with the event. LoopIndexes is set for
// synchronous dispatches, for filters only while a loop runs, and is null
// for deferred dispatches; entry i is the iteration of loop level i + 1.
struct EVENT_DISPATCH_INFO {
    IEventBus *Bus;
    ULONG64 Reserved;
    USHORT *LoopIndexes;
};

// Told once the configuration it was created for has been committed.
class ISingletonComponent : public virtual IObject {
public:
    virtual void OnConfigurationCommitted(ComponentContext *context) = 0;

protected:
    ~ISingletonComponent() = default;
};

// Chooses the branch of a route's filter node: nonzero takes the yes branch.
// Called from any number of threads at once.
class IEventFilter : public virtual IObject {
public:
    virtual UCHAR Filter(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event) = 0;

protected:
    ~IEventFilter() = default;
};

// The receiver form with the dispatch's full 64-bit cookie.
class IEventReceiverEx : public virtual IObject {
public:
    virtual void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG64 cookie) = 0;

protected:
    ~IEventReceiverEx() = default;
};

// Receives the restricted interfaces that the configuration pushes to it.
class IInterfaceReceiver : public virtual IObject {
public:
    virtual NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) = 0;

protected:
    ~IInterfaceReceiver() = default;
};

// An event source, started when its bus is activated and stopped when it is
// deactivated. Start and Stop keep a plain count: one source is started and
// stopped from one thread only.
class EventSource : public virtual IObject {
public:
    // Starts the source on the first call; later calls give the stored result.
    NTSTATUS Start();
    // Stops the source when the last start is undone.
    NTSTATUS Stop();

    virtual NTSTATUS OnStart() = 0;
    virtual NTSTATUS OnStop() = 0;

    LONG m_StartCount = 0;
    NTSTATUS m_StartResult = STATUS_SUCCESS;

protected:
    ~EventSource() = default;
};
