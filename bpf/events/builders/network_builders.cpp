// The network event builders.

#define QV_TRACE_FACILITY 2
#include "bpf/events/builders/network_builders.h"

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"

namespace {

struct NetField {
    USHORT Id;
    const void *Value;
};

NTSTATUS GetBus(IEventBus **bus)
{
    *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(bus));
    if (NT_SUCCESS(status) && *bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        *bus = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
    }
    return status;
}

void ThrowNow(IThrowEvent *thrower, IEventBus *bus, IEvent *event)
{
    if (thrower != nullptr) {
        thrower->ThrowEvent(THROW_EVENT_NOW, bus, event);
    } else {
        bus->ThrowEventNow(event);
    }
}

// The event sequence: bus, populate object, type, the pairs, the extra
// fields, complete, throw at once. fillFailure names the pair step.
NTSTATUS BuildAndThrow(IThrowEvent *thrower, ULONG eventId, const NetField *pairs, ULONG pairCount,
                       const NetField *extras, const char *const *extraFailures, ULONG extraCount,
                       const char *fillFailure, const char *completeFailure, ULONG64 upid)
{
    RefHolder<IEventBus> bus;
    NTSTATUS status = GetBus(bus.put());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Declared after the bus, so released before it.
    RefHolder<IPopulateEvent> populate;
    status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    IEvent *event = nullptr;
    status = populate->InitializeEvent(eventId, bus.get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set event type %x, %!STATUS!", eventId, status);
    }
    for (ULONG i = 0; i < pairCount && NT_SUCCESS(status); ++i) {
        if (pairs[i].Value != nullptr) {
            status = populate->SetFieldData(pairs[i].Id, pairs[i].Value);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, fillFailure, static_cast<unsigned long long>(upid), status);
            }
        }
    }
    for (ULONG i = 0; i < extraCount && NT_SUCCESS(status); ++i) {
        status = populate->SetFieldData(extras[i].Id, extras[i].Value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, extraFailures[i], status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, completeFailure, status);
            event = nullptr;
        }
    }
    if (event != nullptr) {
        ThrowNow(thrower, bus.get(), event);
        status = STATUS_SUCCESS;
    }
    return status;
}

bool IsConnectEvent(ULONG eventId) { return eventId == EVENT_NETWORK_CONNECT_IP4 || eventId == EVENT_NETWORK_CONNECT_IP6; }

} // namespace

NTSTATUS ThrowNetworkEventIP4(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                              USHORT remotePort, ULONG localAddress, ULONG remoteAddress, ULONG64 timestamp,
                              UCHAR direction, ULONG rawSocket, ULONG connectError, UCHAR flags, ULONG eventId)
{
    const UCHAR zero = 0;
    const NetField pairs[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},    {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                              {FIELD_NET_PROTOCOL, &protocol},      {FIELD_NET_CONNECTION_DIRECTION, &direction},
                              {FIELD_NET_RAW_SOCKET, &rawSocket},   {FIELD_NET_LOCAL_ADDRESS_IP4, &localAddress},
                              {FIELD_NET_LOCAL_PORT, &localPort},   {FIELD_NET_REMOTE_ADDRESS_IP4, &remoteAddress},
                              {FIELD_NET_REMOTE_PORT, &remotePort}, {FIELD_NET_RESERVED, &zero}};
    NetField extras[2];
    const char *failures[2];
    ULONG extraCount = 0;
    if (IsConnectEvent(eventId)) {
        extras[extraCount] = {FIELD_CONNECT_ERROR_CODE, &connectError};
        failures[extraCount++] = "Could not set connect error code in event: %!STATUS!";
    }
    if (eventId == EVENT_NETWORK_CONNECT_IP4 || eventId == EVENT_NETWORK_ACCEPT_IP4) {
        extras[extraCount] = {FIELD_NETWORK_FLAGS, &flags};
        failures[extraCount++] = "Could not set network flags in event: %!STATUS!";
    }
    return BuildAndThrow(thrower, eventId, pairs, sizeof(pairs) / sizeof(pairs[0]), extras, failures, extraCount,
                         "Could not set fields for NetworkIP4 event %I64x: %!STATUS!",
                         "Unable to complete NetworkIP4Event, %!STATUS!", upid);
}

NTSTATUS ThrowNetworkEventIP6(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                              USHORT remotePort, const SIZED_BUFFER *localAddress, const SIZED_BUFFER *remoteAddress,
                              ULONG64 timestamp, UCHAR direction, ULONG rawSocket, ULONG connectError, ULONG eventId)
{
    const UCHAR zero = 0;
    const NetField pairs[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},    {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                              {FIELD_NET_PROTOCOL, &protocol},      {FIELD_NET_CONNECTION_DIRECTION, &direction},
                              {FIELD_NET_RAW_SOCKET, &rawSocket},   {FIELD_NET_LOCAL_ADDRESS_IP6, localAddress},
                              {FIELD_NET_LOCAL_PORT, &localPort},   {FIELD_NET_REMOTE_ADDRESS_IP6, remoteAddress},
                              {FIELD_NET_REMOTE_PORT, &remotePort}, {FIELD_NET_RESERVED, &zero}};
    const NetField extras[] = {{FIELD_CONNECT_ERROR_CODE, &connectError}};
    const char *const failures[] = {"Could not set connect error code in event: %!STATUS!"};
    return BuildAndThrow(thrower, eventId, pairs, sizeof(pairs) / sizeof(pairs[0]), extras, failures,
                         IsConnectEvent(eventId) ? 1 : 0, "Could not set fields for NetworkIP6 event %I64x, %!STATUS!",
                         "Unable to complete NetworkIP6Event, %!STATUS!", upid);
}

NTSTATUS ThrowNetworkDnsDataEventIP4(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                                     USHORT remotePort, ULONG localAddress, ULONG remoteAddress, ULONG64 timestamp,
                                     UCHAR direction, ULONG rawSocket, ULONG value462, ULONG value463,
                                     const SIZED_BUFFER *payload)
{
    const UCHAR zero = 0;
    const NetField pairs[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},    {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                              {FIELD_NET_PROTOCOL, &protocol},      {FIELD_NET_CONNECTION_DIRECTION, &direction},
                              {FIELD_NET_RAW_SOCKET, &rawSocket},   {FIELD_NET_LOCAL_ADDRESS_IP4, &localAddress},
                              {FIELD_NET_LOCAL_PORT, &localPort},   {FIELD_NET_REMOTE_ADDRESS_IP4, &remoteAddress},
                              {FIELD_NET_REMOTE_PORT, &remotePort}, {FIELD_NET_RESERVED, &zero},
                              {FIELD_DNS_DATA_VALUE1, &value462},   {FIELD_DNS_DATA_VALUE2, &value463},
                              {FIELD_DNS_PAYLOAD, payload}};
    return BuildAndThrow(thrower, EVENT_NETWORK_DNS_DATA_EVENT_IP4, pairs, sizeof(pairs) / sizeof(pairs[0]), nullptr,
                         nullptr, 0, "Could not complete PopulateEvent (%I64x): %!STATUS!",
                         "Could not complete PopulateEvent: %!STATUS!", upid);
}

NTSTATUS ThrowNetworkDnsDataEventIP6(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                                     USHORT remotePort, const SIZED_BUFFER *localAddress,
                                     const SIZED_BUFFER *remoteAddress, ULONG64 timestamp, UCHAR direction,
                                     ULONG rawSocket, ULONG value462, ULONG value463, const SIZED_BUFFER *payload)
{
    const UCHAR zero = 0;
    const NetField pairs[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},    {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                              {FIELD_NET_PROTOCOL, &protocol},      {FIELD_NET_CONNECTION_DIRECTION, &direction},
                              {FIELD_NET_RAW_SOCKET, &rawSocket},   {FIELD_NET_LOCAL_ADDRESS_IP6, localAddress},
                              {FIELD_NET_LOCAL_PORT, &localPort},   {FIELD_NET_REMOTE_ADDRESS_IP6, remoteAddress},
                              {FIELD_NET_REMOTE_PORT, &remotePort}, {FIELD_NET_RESERVED, &zero},
                              {FIELD_DNS_DATA_VALUE1, &value462},   {FIELD_DNS_DATA_VALUE2, &value463},
                              {FIELD_DNS_PAYLOAD, payload}};
    return BuildAndThrow(thrower, EVENT_NETWORK_DNS_DATA_EVENT_IP6, pairs, sizeof(pairs) / sizeof(pairs[0]), nullptr,
                         nullptr, 0, "Could not complete PopulateEvent (%I64x): %!STATUS!",
                         "Could not complete PopulateEvent: %!STATUS!", upid);
}

NTSTATUS ThrowCreateSocketEvent(IThrowEvent *thrower, ULONG64 upid, ULONG64 timestamp, USHORT family,
                                USHORT socketType, UCHAR protocol)
{
    const ULONG64 zero = 0;
    const ULONG type = socketType;
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid}, {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                        {FIELD_CONTEXT_RESERVED, &zero},   {FIELD_SOCKET_FAMILY, &family},
                                        {FIELD_SOCKET_TYPE, &type},        {FIELD_NET_PROTOCOL, &protocol}};
    const THROW_EVENT_FIELD_LIST list{fields, 6};
    NTSTATUS status = thrower != nullptr ? thrower->PopulateAndThrowEvent(THROW_EVENT_NOW, EVENT_SOCKET_CREATED, &list)
                                         : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to throw event: %!STATUS!", status);
    }
    return status;
}

ULONG MapConnectReturnCode(LONG result)
{
    switch (result) {
    case 0:
    case -115:
        return 0;
    case -92:
    case -101:
    case -102:
    case -103:
    case -106:
    case -110:
    case -111:
    case -113:
        return static_cast<ULONG>(-result);
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid OS return code %d", static_cast<int>(result));
        return 0;
    }
}
