#pragma once
// The socket-related records: accepted, bound, connected and listening
// sockets, captured application data (handed to the protocol decoders),
// created raw and netlink sockets, route-netlink requests and classic BPF
// socket filters. Handlers of the dispatcher's table (BpfKindHandler).

#include "bpf/events/decoder_context.h"
#include "core/config/event_ids.h"

class IThrowEvent;

// Kinds 6 to 10.
NTSTATUS HandleNetworkMessage(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                              ULONG kind);
// Kind 21.
NTSTATUS HandleCreateSocket(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                            ULONG kind);
// Kind 22.
NTSTATUS HandleNetlinkSend(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);
// Kind 23.
NTSTATUS HandlePacketFilterAttach(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                                  ULONG kind);

// The key of a (family, protocol) pair and the tuple TLV it selects; 0 for
// a pair no socket record carries.
inline constexpr ULONG NetworkTupleKey(USHORT family, USHORT protocol) { return (ULONG{family} << 16) | protocol; }
USHORT TupleTlvForKey(ULONG key);

// The netlink messages of one RTM_NEWROUTE (24) or RTM_DELROUTE (25)
// request: one route event per main-table IPv4 or IPv6 route. Gives the
// status of the last message handled.
NTSTATUS WalkRouteMessages(IThrowEvent *thrower, ULONG64 upid, ULONG64 timestamp, USHORT type, const UCHAR *data,
                           ULONG64 length);
