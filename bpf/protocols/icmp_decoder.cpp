// ICMP and ICMPv6 messages: type, code and the data behind the header.

#define QV_TRACE_FACILITY 23
#include <cstring>

#include "bpf/protocols/protocol_decoders.h"
#include "core/config/event_ids.h"
#include "runtime/base/trace.h"

namespace {

} // namespace

NTSTATUS DecodeIcmp(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_ICMP && record->Protocol != IPPROTO_NUMBER_ICMPV6) {
        return STATUS_WRONG_TRANSPORT;
    }
    const ULONG payloadLength = static_cast<ULONG>(record->PayloadLength);
    // A header said to be larger than the capture would leave a negative
    // data length: not an ICMP message we can report.
    if (record->IcmpHeaderSize > payloadLength) {
        return STATUS_NOT_THIS_PROTOCOL;
    }
    const ULONG dataLength = payloadLength - record->IcmpHeaderSize;
    const SIZED_BUFFER data{dataLength, const_cast<PUCHAR>(record->Payload) + record->IcmpHeaderSize};
    const UCHAR protocol = record->Protocol;
    const bool ip4 = record->Family == ADDRESS_FAMILY_INET;
    ULONG local4 = 0;
    ULONG remote4 = 0;
    const SIZED_BUFFER local6{16, const_cast<PUCHAR>(record->SourceAddress)};
    const SIZED_BUFFER remote6{16, const_cast<PUCHAR>(record->DestinationAddress)};
    if (ip4) {
        memcpy(&local4, record->SourceAddress, 4);
        memcpy(&remote4, record->DestinationAddress, 4);
        local4 = NetToHost32(local4);
        remote4 = NetToHost32(remote4);
    }
    const ProtocolField fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                    {FIELD_CONTEXT_TIME_STAMP, &record->Timestamp},
                                    {FIELD_NET_PROTOCOL, &protocol},
                                    {FIELD_NET_RAW_SOCKET, &record->RawSocket},
                                    ip4 ? ProtocolField{FIELD_NET_LOCAL_ADDRESS_IP4, &local4}
                                        : ProtocolField{FIELD_NET_LOCAL_ADDRESS_IP6, &local6},
                                    ip4 ? ProtocolField{FIELD_NET_REMOTE_ADDRESS_IP4, &remote4}
                                        : ProtocolField{FIELD_NET_REMOTE_ADDRESS_IP6, &remote6},
                                    {FIELD_NET_CONNECTION_DIRECTION, &record->Direction},
                                    {FIELD_ICMP_TYPE, &record->IcmpType},
                                    {FIELD_ICMP_CODE, &record->IcmpCode},
                                    {FIELD_ICMP_DATA_LENGTH, &dataLength},
                                    {FIELD_ICMP_DATA, &data}};
    const NTSTATUS status =
        ThrowProtocolEvent(0, ip4 ? EVENT_NETWORK_ICMP_DATA_EVENT_IP4 : EVENT_NETWORK_ICMP_DATA_EVENT_IP6, fields,
                           sizeof(fields) / sizeof(fields[0]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw ICMP event for (%s): %!STATUS!", ip4 ? "IPV4" : "IPV6", status);
    }
    return status;
}
