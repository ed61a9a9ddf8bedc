#pragma once
// Builders of the network events: connections (connect, accept, bind,
// listen), DNS data and created sockets, and the connect-result mapping.
// Each builds its event on the active bus and throws it at once (mode 1)
// through the given IThrowEvent, or through the bus itself when none is
// given. Ports and IPv4 addresses are in host byte order; IPv6 addresses
// are 16-byte buffers in network order.

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IThrowEvent;

NTSTATUS ThrowNetworkEventIP4(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                              USHORT remotePort, ULONG localAddress, ULONG remoteAddress, ULONG64 timestamp,
                              UCHAR direction, ULONG rawSocket, ULONG connectError, UCHAR flags, ULONG eventId);
NTSTATUS ThrowNetworkEventIP6(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                              USHORT remotePort, const SIZED_BUFFER *localAddress, const SIZED_BUFFER *remoteAddress,
                              ULONG64 timestamp, UCHAR direction, ULONG rawSocket, ULONG connectError, ULONG eventId);
NTSTATUS ThrowNetworkDnsDataEventIP4(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                                     USHORT remotePort, ULONG localAddress, ULONG remoteAddress, ULONG64 timestamp,
                                     UCHAR direction, ULONG rawSocket, ULONG value462, ULONG value463,
                                     const SIZED_BUFFER *payload);
NTSTATUS ThrowNetworkDnsDataEventIP6(IThrowEvent *thrower, ULONG64 upid, UCHAR protocol, USHORT localPort,
                                     USHORT remotePort, const SIZED_BUFFER *localAddress,
                                     const SIZED_BUFFER *remoteAddress, ULONG64 timestamp, UCHAR direction,
                                     ULONG rawSocket, ULONG value462, ULONG value463, const SIZED_BUFFER *payload);
NTSTATUS ThrowCreateSocketEvent(IThrowEvent *thrower, ULONG64 upid, ULONG64 timestamp, USHORT family,
                                USHORT socketType, UCHAR protocol);
// 0 and -EINPROGRESS give 0; the connect failures a detection cares about
// give their errno; anything else is logged and gives 0.
ULONG MapConnectReturnCode(LONG result);
