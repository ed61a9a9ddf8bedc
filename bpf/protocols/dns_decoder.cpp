// UDP DNS payloads become DNS data events; the DNS event actor parses them.

#define QV_TRACE_FACILITY 23
#include "bpf/events/builders/network_builders.h"
#include "bpf/protocols/protocol_decoders.h"
#include "runtime/base/trace.h"

NTSTATUS DecodeDns(const NetworkDataRecord *record, ULONG64 upid)
{
    if (record->Protocol != IPPROTO_NUMBER_UDP) {
        return STATUS_WRONG_TRANSPORT;
    }
    const SIZED_BUFFER payload{static_cast<ULONG>(record->PayloadLength), const_cast<PUCHAR>(record->Payload)};
    const USHORT localPort = NetToHost16(record->SourcePort);
    const USHORT remotePort = NetToHost16(record->DestinationPort);
    NTSTATUS status;
    const bool ip4 = record->Family == ADDRESS_FAMILY_INET;
    if (ip4) {
        ULONG local = 0;
        ULONG remote = 0;
        __builtin_memcpy(&local, record->SourceAddress, 4);
        __builtin_memcpy(&remote, record->DestinationAddress, 4);
        status = ThrowNetworkDnsDataEventIP4(GetProtocolThrower(), upid, IPPROTO_NUMBER_UDP, localPort, remotePort,
                                             NetToHost32(local), NetToHost32(remote), record->Timestamp,
                                             record->Direction, record->RawSocket, 0, 0, &payload);
    } else {
        const SIZED_BUFFER local{16, const_cast<PUCHAR>(record->SourceAddress)};
        const SIZED_BUFFER remote{16, const_cast<PUCHAR>(record->DestinationAddress)};
        status = ThrowNetworkDnsDataEventIP6(GetProtocolThrower(), upid, IPPROTO_NUMBER_UDP, localPort, remotePort,
                                             &local, &remote, record->Timestamp, record->Direction,
                                             record->RawSocket, 0, 0, &payload);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw DNS event for (%s): %!STATUS!", ip4 ? "IPV4" : "IPV6", status);
    }
    return status;
}
