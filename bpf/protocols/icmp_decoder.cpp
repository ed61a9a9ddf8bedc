// ICMP and ICMPv6 messages: type, code and the data behind the header.

#define QV_TRACE_FACILITY 23
#include <cstring>

#include "bpf/protocols/protocol_decoders.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kEventIcmpIp4 = 0x30800FE8;
constexpr ULONG kEventIcmpIp6 = 0x30800FE9;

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
    const ProtocolField fields[] = {{2, &upid},
                                    {1, &record->Timestamp},
                                    {167, &protocol},
                                    {166, &record->RawSocket},
                                    ip4 ? ProtocolField{171, &local4} : ProtocolField{173, &local6},
                                    ip4 ? ProtocolField{172, &remote4} : ProtocolField{174, &remote6},
                                    {170, &record->Direction},
                                    {194, &record->IcmpType},
                                    {195, &record->IcmpCode},
                                    {7061, &dataLength},
                                    {7060, &data}};
    const NTSTATUS status =
        ThrowProtocolEvent(0, ip4 ? kEventIcmpIp4 : kEventIcmpIp6, fields, sizeof(fields) / sizeof(fields[0]));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw ICMP event for (%s): %!STATUS!", ip4 ? "IPV4" : "IPV6", status);
    }
    return status;
}
