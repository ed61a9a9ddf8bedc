// Socket, netlink and socket-filter records to events.

#define QV_TRACE_FACILITY 2
#include "bpf/events/network_events.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>

#include "bpf/events/builders/network_builders.h"
#include "bpf/events/decoder_events.h"
#include "bpf/events/record_reads.h"
#include "bpf/protocols/protocol_decoders.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "runtime/base/hash_services.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

// Record bodies (after the 8-byte header), by offset.
constexpr ULONG64 kNetworkFixed = 48;
constexpr ULONG64 kShortFixed = 24; // create-socket, netlink, filter
constexpr USHORT kSockRaw = 3;
constexpr USHORT kRtmGetLink = 18;
constexpr USHORT kRtmGetAddr = 22;
constexpr USHORT kRtmNewRoute = 24;
constexpr USHORT kRtmDelRoute = 25;
constexpr UCHAR kMainTable = 254;
constexpr ULONG kRouteTextBytes = 47;

using BpfRecord::At;
using BpfRecord::TlvArea;

const char *ProtocolName(USHORT protocol)
{
    switch (protocol) {
    case 6:
        return "TCP";
    case 17:
        return "UDP";
    case 1:
        return "ICMP";
    case 58:
        return "ICMPV6";
    default:
        return "(proto?)";
    }
}

ULONG EventIdFor(ULONG kind, USHORT family)
{
    const bool ip4 = family == 2;
    if (!ip4 && family != 10) {
        return 0;
    }
    switch (kind) {
    case SARNEL_MSG_NET_CONNECT:
        return ip4 ? EVENT_NETWORK_CONNECT_IP4 : EVENT_NETWORK_CONNECT_IP6;
    case SARNEL_MSG_NET_ACCEPT:
        return ip4 ? EVENT_NETWORK_ACCEPT_IP4 : EVENT_NETWORK_ACCEPT_IP6;
    case SARNEL_MSG_NET_BIND:
        return ip4 ? EVENT_NETWORK_BIND_IP4 : EVENT_NETWORK_BIND_IP6;
    case SARNEL_MSG_NET_LISTEN:
        return ip4 ? EVENT_NETWORK_LISTEN_IP4 : EVENT_NETWORK_LISTEN_IP6;
    default:
        return 0;
    }
}

UCHAR DirectionFor(ULONG kind)
{
    switch (kind) {
    case SARNEL_MSG_NET_CONNECT:
        return CONN_DIR_OUTBOUND;
    case SARNEL_MSG_NET_ACCEPT:
        return CONN_DIR_INBOUND;
    default:
        return CONN_DIR_NEITHER;
    }
}

IThrowEvent *ThrowerOf(IBpfDecoderContext *sensor) { return sensor != nullptr ? sensor->ThrowEventService() : nullptr; }

NTSTATUS GetBus(IBpfDecoderContext *sensor, IEventBus **bus)
{
    *bus = nullptr;
    NTSTATUS status = sensor != nullptr
                          ? sensor->GetActiveBus(bus)
                          : ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(bus));
    if (NT_SUCCESS(status) && *bus == nullptr) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        *bus = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
    }
    return status;
}

// The bus's needed-check, then the event built from the pairs and thrown at
// once. An event nobody needs is dropped with the bus's answer.
NTSTATUS ThrowIfNeeded(IBpfDecoderContext *sensor, ULONG eventId, const DecoderField *fields, ULONG count)
{
    RefHolder<IEventBus> bus;
    NTSTATUS status = GetBus(sensor, bus.put());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = bus->IsEventNeeded(eventId);
    if (status == STATUS_EVENT_NEEDED) {
        IEvent *event = nullptr;
        status = BuildDecoderEvent(bus.get(), eventId, fields, count, &event);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete PopulateEvent: %!STATUS!", status);
        } else {
            if (IThrowEvent *thrower = ThrowerOf(sensor)) {
                thrower->ThrowEvent(THROW_EVENT_NOW, bus.get(), event);
            } else {
                bus->ThrowEventNow(event);
            }
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

NTSTATUS HandleNetworkData(const UCHAR *body, ULONG64 tlvStart, const UCHAR *cursor, ULONG64 remaining, USHORT family,
                           USHORT protocol, const void *tupleValue, ULONG64 upid, ULONG64 timestamp,
                           IBpfDecoderContext *sensor)
{
    (void)tlvStart;
    ULONG64 dataLength = 0;
    const void *data = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_NET_DATA, &cursor, &dataLength, &data, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_NET_DATA for protocol %s, RemainingTlvSize %zu: %!STATUS!",
                 ProtocolName(protocol), static_cast<size_t>(remaining), status);
        return status;
    }
    NetworkDataRecord record{};
    record.Timestamp = timestamp;
    record.Payload = static_cast<const UCHAR *>(data);
    record.PayloadLength = dataLength;
    record.Family = family;
    record.Protocol = static_cast<UCHAR>(protocol);
    record.Direction = At<UCHAR>(body, 24);
    record.RawSocket = At<USHORT>(body, 20) == kSockRaw ? 1 : 0;
    record.IcmpHeaderSize = At<ULONG>(body, 28);
    record.IcmpType = At<UCHAR>(body, 32);
    record.IcmpCode = At<UCHAR>(body, 33);
    const auto *tuple = static_cast<const UCHAR *>(tupleValue);
    if (family == 2) {
        memcpy(&record.SourcePort, tuple, 2);
        memcpy(&record.DestinationPort, tuple + 2, 2);
        memcpy(record.SourceAddress, tuple + 4, 4);
        memcpy(record.DestinationAddress, tuple + 8, 4);
    } else if (family == 10) {
        memcpy(&record.SourcePort, tuple, 2);
        memcpy(&record.DestinationPort, tuple + 2, 2);
        memcpy(record.SourceAddress, tuple + 8, 16);
        memcpy(record.DestinationAddress, tuple + 24, 16);
    }
    const auto app = static_cast<signed char>(At<UCHAR>(body, 25));
    if (app < 0 || app >= static_cast<signed char>(APPLICATION_PROTOCOL_COUNT)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ProtocolId (%u) out of range.", static_cast<unsigned>(static_cast<UCHAR>(app)));
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to find %s-based application (%d) protocol (%s): %!STATUS!",
                 ProtocolName(protocol), static_cast<int>(app), "handler", STATUS_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    IThrowEvent *thrower = ThrowerOf(sensor);
    if (thrower != nullptr && GetProtocolThrower() != thrower) {
        SetProtocolThrower(thrower);
    }
    status = GetApplicationProtocolTable()[app].Decoder(&record, upid);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to handle %s-based application protocol for app ID (%d): %!STATUS!",
                 ProtocolName(protocol), static_cast<int>(app), status);
    }
    return status;
}

// "IPv4=10.0.0.0" from an address attribute of the route's family.
bool FormatRouteAddress(UCHAR family, const UCHAR *value, ULONG length, char *out, const char *failure)
{
    const ULONG needed = family == AF_INET ? 4 : 16;
    char address[kRouteTextBytes] = {};
    if (length < needed || inet_ntop(family, value, address, sizeof(address)) == nullptr) {
        const int error = length < needed ? EINVAL : errno;
        QV_TRACE(TRACE_LEVEL_ERROR, failure, error);
        return false;
    }
    const char *familyName = family == AF_INET ? "IPv4" : family == AF_INET6 ? "IPv6" : "(family?)";
    // The text field is fixed-size; the longest IPv6 forms are cut at its end.
    const int written = snprintf(out, kRouteTextBytes, "%s=%s", familyName, address);
    return written > 0;
}

// One route message: its event, or the reason it gave none.
NTSTATUS HandleRouteMessage(IThrowEvent *thrower, ULONG64 upid, ULONG64 timestamp, USHORT type, const UCHAR *message,
                            ULONG messageLength)
{
    const UCHAR family = message[16];
    const UCHAR table = message[20];
    if ((family & 0xF7) != 2 || table != kMainTable) {
        return STATUS_SUCCESS;
    }
    if (messageLength < 28 || messageLength - 28 <= 3) {
        return STATUS_RESOURCE_DATA_NOT_FOUND;
    }
    char interfaceName[IF_NAMESIZE] = {};
    char destination[kRouteTextBytes] = {};
    char gateway[kRouteTextBytes] = {};
    ULONG at = 28;
    while (messageLength - at >= 4) {
        USHORT attributeLength = 0;
        USHORT attributeType = 0;
        memcpy(&attributeLength, message + at, 2);
        memcpy(&attributeType, message + at + 2, 2);
        if (attributeLength < 4 || attributeLength > messageLength - at) {
            break;
        }
        const UCHAR *value = message + at + 4;
        const ULONG valueLength = attributeLength - 4u;
        switch (attributeType & 0x3FFF) {
        case 4: { // RTA_OIF
            ULONG index = 0;
            if (valueLength >= 4) {
                memcpy(&index, value, 4);
            }
            if (valueLength < 4 || if_indextoname(index, interfaceName) == nullptr) {
                const int error = valueLength < 4 ? EINVAL : errno;
                QV_TRACE(TRACE_LEVEL_ERROR, "Converting OIF index : %!ERRNO!", error);
                interfaceName[0] = '\0';
            }
            break;
        }
        case 1: // RTA_DST
            (void)FormatRouteAddress(family, value, valueLength, destination, "Converting DST address : %!ERRNO!");
            break;
        case 5: // RTA_GATEWAY
            (void)FormatRouteAddress(family, value, valueLength, gateway, "Converting GW address : %!ERRNO!");
            break;
        default:
            break;
        }
        const ULONG advance = (attributeLength + 3u) & ~3u;
        if (advance > messageLength - at) {
            break;
        }
        at += advance;
    }
    // A directly connected route has no gateway and a default route no
    // destination: both are reported with what they carry.
    if (interfaceName[0] == '\0' && destination[0] == '\0' && gateway[0] == '\0') {
        return STATUS_RESOURCE_DATA_NOT_FOUND;
    }
    UNICODE_STRING texts[3] = {};
    const char *sources[3] = {interfaceName, destination, gateway};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < 3 && NT_SUCCESS(status); ++i) {
        if (sources[i][0] != '\0') {
            status = RtlUTF8StringToUnicodeString(&texts[i], sources[i], static_cast<ULONG>(strlen(sources[i])));
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Converting ANSI string '%s': %!STATUS!", sources[i], status);
            }
        }
    }
    if (NT_SUCCESS(status)) {
        const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                            {FIELD_CONTEXT_PROCESS_ID, &upid},
                                            {FIELD_ROUTE_INTERFACE, texts[0].Length != 0 ? &texts[0] : nullptr},
                                            {FIELD_ROUTE_DESTINATION, texts[1].Length != 0 ? &texts[1] : nullptr},
                                            {FIELD_ROUTE_GATEWAY, texts[2].Length != 0 ? &texts[2] : nullptr}};
        const THROW_EVENT_FIELD_LIST list{fields, 5};
        status = thrower != nullptr
                     ? thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED,
                                                      type == kRtmNewRoute ? EVENT_ROUTE_ADDED : EVENT_ROUTE_DELETED,
                                                      &list)
                     : STATUS_NOT_SUPPORTED;
    }
    for (UNICODE_STRING &text : texts) {
        RtlFreeUnicodeString(&text);
    }
    return status;
}

} // namespace

USHORT TupleTlvForKey(ULONG key)
{
    switch (key) {
    case 0x00010000:
        return TLV_NET_TUPLE_ANON;
    case 0x00020001:
    case 0x00020006:
    case 0x00020011:
        return TLV_NET_TUPLE_V4;
    case 0x000A0006:
    case 0x000A0011:
    case 0x000A003A:
        return TLV_NET_TUPLE_V6;
    default:
        return 0;
    }
}

NTSTATUS HandleNetworkMessage(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG kind)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kNetworkFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 upid = At<ULONG64>(body, 0);
    const USHORT family = At<USHORT>(body, 16);
    const USHORT protocol = At<USHORT>(body, 18);
    const USHORT tupleType = TupleTlvForKey(NetworkTupleKey(family, protocol));
    if (tupleType == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid protocol, family pair: (%hu, %hu).", protocol, family);
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *cursor = body + kNetworkFixed;
    ULONG64 remaining = TlvArea(At<ULONG>(body, 44), payloadSize, kNetworkFixed);
    ULONG64 tupleLength = 0;
    const void *tuple = nullptr;
    NTSTATUS status = ReadExpectedTlv(tupleType, &cursor, &tupleLength, &tuple, &remaining);
    // A tuple shorter than its type's layout is as bad as a missing one.
    const ULONG64 tupleNeeded = tupleType == TLV_NET_TUPLE_V4 ? 12 : tupleType == TLV_NET_TUPLE_V6 ? 40 : 0;
    if (NT_SUCCESS(status) && tupleLength < tupleNeeded) {
        status = STATUS_INVALID_BUFFER_SIZE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_NET_TUPLE for message %u, family %u: %!STATUS!", kind,
                 static_cast<unsigned>(family), status);
        return status;
    }
    const ULONG64 timestamp = UnixNsToFileTime(At<ULONG64>(body, 8));
    if (kind == SARNEL_MSG_NET_DATA) {
        return HandleNetworkData(body, kNetworkFixed, cursor, remaining, family, protocol, tuple, upid, timestamp,
                                 sensor);
    }
    const ULONG eventId = EventIdFor(kind, family);
    if (eventId == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to map BPF message %u, family %u to a network event", kind,
                 static_cast<unsigned>(family));
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR direction = DirectionFor(kind);
    const ULONG connectError =
        kind == SARNEL_MSG_NET_CONNECT && protocol == 6 ? MapConnectReturnCode(At<SHORT>(body, 24)) : 0;
    const ULONG rawSocket = At<USHORT>(body, 20) == kSockRaw ? 1 : 0;
    const auto *t = static_cast<const UCHAR *>(tuple);
    const USHORT localPort = NetToHost16(At<USHORT>(t, 0));
    const USHORT remotePort = NetToHost16(At<USHORT>(t, 2));
    if (family == 2) {
        status = ThrowNetworkEventIP4(ThrowerOf(sensor), upid, static_cast<UCHAR>(protocol), localPort, remotePort,
                                      NetToHost32(At<ULONG>(t, 4)), NetToHost32(At<ULONG>(t, 8)), timestamp,
                                      direction, rawSocket, connectError, At<UCHAR>(body, 22), eventId);
    } else {
        const SIZED_BUFFER local{16, const_cast<PUCHAR>(t + 8)};
        const SIZED_BUFFER remote{16, const_cast<PUCHAR>(t + 24)};
        status = ThrowNetworkEventIP6(ThrowerOf(sensor), upid, static_cast<UCHAR>(protocol), localPort, remotePort,
                                      &local, &remote, timestamp, direction, rawSocket, connectError, eventId);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw network event ID %u, BPF message %u, family %u, protocol %u: %!STATUS!",
                 eventId, kind, static_cast<unsigned>(family), static_cast<unsigned>(protocol), status);
    }
    return status;
}

NTSTATUS HandleCreateSocket(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kShortFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return ThrowCreateSocketEvent(ThrowerOf(sensor), At<ULONG64>(body, 0), UnixNsToFileTime(At<ULONG64>(body, 8)),
                                  At<USHORT>(body, 16), At<USHORT>(body, 18),
                                  static_cast<UCHAR>(At<USHORT>(body, 20)));
}

NTSTATUS WalkRouteMessages(IThrowEvent *thrower, ULONG64 upid, ULONG64 timestamp, USHORT type, const UCHAR *data,
                           ULONG64 length)
{
    NTSTATUS result = STATUS_SUCCESS;
    ULONG64 offset = 0;
    ULONG64 remaining = length;
    while (remaining >= 16) {
        const UCHAR *message = data + offset;
        const ULONG messageLength = At<ULONG>(message, 0);
        const USHORT messageType = At<USHORT>(message, 4);
        const USHORT messageFlags = At<USHORT>(message, 6);
        if (messageLength < 16 || messageLength > remaining) {
            break;
        }
        if ((messageFlags & 0x10) != 0 || messageType == 2) {
            return STATUS_INVALID_PARAMETER;
        }
        // The route header must be there before its bytes are read.
        result = messageLength < 28 ? STATUS_RESOURCE_DATA_NOT_FOUND
                                    : HandleRouteMessage(thrower, upid, timestamp, type, message, messageLength);
        if (!NT_SUCCESS(result)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to extract route from BPF message: %!STATUS!", result);
        }
        const ULONG64 advance = (ULONG64{messageLength} + 3) & ~3ull;
        if (advance >= remaining) {
            break;
        }
        offset += advance;
        remaining -= advance;
    }
    return result;
}

NTSTATUS HandleNetlinkSend(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kShortFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 upid = At<ULONG64>(body, 0);
    const ULONG64 timestamp = UnixNsToFileTime(At<ULONG64>(body, 8));
    const USHORT type = At<USHORT>(body, 16);
    if (type == kRtmGetLink || type == kRtmGetAddr) {
        const DecoderField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid}, {FIELD_CONTEXT_TIME_STAMP, &timestamp}};
        return ThrowIfNeeded(sensor, type == kRtmGetLink ? EVENT_NETLINK_GET_LINK : EVENT_NETLINK_GET_ADDRESS, fields,
                             2);
    }
    if (type != kRtmNewRoute && type != kRtmDelRoute) {
        return STATUS_INVALID_FRAME_LENGTH; // 0xC0000702: a request type this sensor does not report
    }
    const ULONG tlvSize = At<ULONG>(body, 20);
    const UCHAR *cursor = body + kShortFixed;
    ULONG64 remaining = TlvArea(tlvSize, payloadSize, kShortFixed);
    ULONG64 length = 0;
    const void *data = nullptr;
    const NTSTATUS status = ReadExpectedTlv(TLV_NET_DATA, &cursor, &length, &data, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_NET_DATA TLV from BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(tlvSize), status);
        return status;
    }
    return WalkRouteMessages(ThrowerOf(sensor), upid, timestamp, type, static_cast<const UCHAR *>(data), length);
}

NTSTATUS HandlePacketFilterAttach(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kShortFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG tlvSize = At<ULONG>(body, 20);
    const UCHAR *cursor = body + kShortFixed;
    ULONG64 remaining = TlvArea(tlvSize, payloadSize, kShortFixed);
    ULONG64 length = 0;
    const void *filter = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_NET_CBPF_FILTER, &cursor, &length, &filter, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_NET_CBPF_FILTER TLV from BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(tlvSize), status);
        return status;
    }
    IHashServices *hash = QvHashServices();
    HashContext context{};
    status = hash != nullptr ? hash->InitHashContext(&context, HASH_ALGORITHM_SHA256) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize SHA256 hasher: %!STATUS!", status);
        return status;
    }
    const SIZED_BUFFER program{static_cast<ULONG>(length), static_cast<PUCHAR>(const_cast<void *>(filter))};
    PSIZED_BUFFER digest = nullptr;
    status = hash->UpdateHashContext(&context, &program);
    if (NT_SUCCESS(status)) {
        status = hash->FinalizeHashContext(&context, &digest);
    }
    if (!NT_SUCCESS(status) || digest == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to calculate SHA256 hash: %!STATUS!", status);
        return status;
    }
    const PoolHolder<SIZED_BUFFER> ownedDigest(digest, QV_TAG_INLINE_SIZED);
    const ULONG64 upid = At<ULONG64>(body, 0);
    const ULONG64 timestamp = UnixNsToFileTime(At<ULONG64>(body, 8));
    const ULONG reported = At<ULONG>(body, 16);
    const DecoderField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                   {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                   {FIELD_SHA256_DIGEST, digest},
                                   {FIELD_FILTER_PROGRAM, &program},
                                   {FIELD_FILTER_REPORTED_SIZE, &reported}};
    return ThrowIfNeeded(sensor, EVENT_PACKET_FILTER_ATTACH, fields, 5);
}
