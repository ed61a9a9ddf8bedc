// Flow control and data records, firewall rule matches, and what the
// flow-visibility component answers (the event source carries it into the
// programs: flow_settings.cpp).

#define QV_TRACE_FACILITY 2
#include "bpf/events/flow_events.h"

#include <cstring>

#include "bpf/events/decoder_events.h"
#include "bpf/events/record_reads.h"
#include "bpf/loader/feature_loading.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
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

constexpr ULONG64 kFlowControlFixed = 32;
constexpr ULONG64 kFlowDataFixed = 48;
constexpr ULONG64 kHbfwFixed = 96;

using BpfRecord::At;
using BpfRecord::TlvArea;

// Operation codes by transmission type 1 to 8.
constexpr USHORT kFlowOperation[9] = {3, 4, 5, 6, 10, 9, 17, 18, 19};

IThrowEvent *ThrowerOf(IBpfDecoderContext *sensor) { return sensor != nullptr ? sensor->ThrowEventService() : nullptr; }

NTSTATUS PopulateAndThrow(IThrowEvent *thrower, ULONG eventId, const THROW_EVENT_FIELD *fields, ULONG count)
{
    if (thrower == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    const THROW_EVENT_FIELD_LIST list{fields, count};
    return thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, &list);
}

USHORT Swap16(USHORT value) { return static_cast<USHORT>((value >> 8) | (value << 8)); }

} // namespace

NTSTATUS ReadTupleV4(const UCHAR **cursor, ULONG64 *remaining, USHORT *localPort, USHORT *remotePort,
                     ULONG *localAddress, ULONG *remoteAddress)
{
    ULONG64 length = 0;
    const void *value = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_NET_TUPLE_V4, cursor, &length, &value, remaining);
    if (NT_SUCCESS(status) && length < sizeof(connection_tuple_v4_t)) {
        status = STATUS_INVALID_BUFFER_SIZE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_NET_TUPLE_V4: %!STATUS!", status);
        return status;
    }
    connection_tuple_v4_t tuple;
    memcpy(&tuple, value, sizeof(tuple));
    *localPort = Swap16(tuple.sport);
    *remotePort = Swap16(tuple.dport);
    *localAddress = __builtin_bswap32(tuple.saddr);
    *remoteAddress = __builtin_bswap32(tuple.daddr);
    return STATUS_SUCCESS;
}

NTSTATUS HandleFlowControl(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kFlowControlFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const USHORT family = At<USHORT>(body, 8);
    const UCHAR transmission = At<UCHAR>(body, 10);
    if (family != 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network family not supported: %u", static_cast<unsigned>(family));
        return STATUS_NOT_IMPLEMENTED;
    }
    const UCHAR *cursor = body + kFlowControlFixed;
    ULONG64 remaining = TlvArea(At<ULONG>(body, 28), payloadSize, kFlowControlFixed);
    USHORT localPort = 0;
    USHORT remotePort = 0;
    ULONG localAddress = 0;
    ULONG remoteAddress = 0;
    NTSTATUS status = ReadTupleV4(&cursor, &remaining, &localPort, &remotePort, &localAddress, &remoteAddress);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get connection details for message type %u: %!STATUS!",
                 static_cast<unsigned>(transmission), status);
        return status;
    }
    if (transmission > FLOW_TRANSMISSION_TYPE_GOLANG_READ) {
        return STATUS_SUCCESS;
    }
    if (transmission != FLOW_TRANSMISSION_TYPE_CLOSE) {
        return STATUS_NOT_IMPLEMENTED;
    }
    const ULONG64 upid = At<ULONG64>(body, 16);
    const ULONG64 timestamp = UnixNsToFileTime(At<ULONG64>(body, 0));
    const USHORT operation = kFlowOperation[0];
    const THROW_EVENT_FIELD fields[] = {
        {FIELD_CONTEXT_PROCESS_ID, &upid},   {FIELD_CONTEXT_TIME_STAMP, &timestamp},
        {FIELD_FLOW_OPERATION, &operation},  {FIELD_NET_LOCAL_ADDRESS_IP4, &localAddress},
        {FIELD_NET_LOCAL_PORT, &localPort},  {FIELD_NET_REMOTE_ADDRESS_IP4, &remoteAddress},
        {FIELD_NET_REMOTE_PORT, &remotePort}};
    status = PopulateAndThrow(ThrowerOf(sensor), EVENT_FLOW_CONTROL_IP4_INTERNAL, fields, 7);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw FlowControlIP4Internal event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HandleFlowData(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kFlowDataFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const USHORT family = At<USHORT>(body, 8);
    const UCHAR transmission = At<UCHAR>(body, 10);
    const UCHAR *cursor = body + kFlowDataFixed;
    ULONG64 remaining = TlvArea(At<ULONG>(body, 36), payloadSize, kFlowDataFixed);
    USHORT localPort = 0;
    USHORT remotePort = 0;
    ULONG localAddress = 0;
    ULONG remoteAddress = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (family == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unspecified family received, probably FD wasn't found");
    } else if (family == 2) {
        status = ReadTupleV4(&cursor, &remaining, &localPort, &remotePort, &localAddress, &remoteAddress);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get connection details for message type %u: %!STATUS!",
                     static_cast<unsigned>(transmission), status);
            return status;
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network family not supported: %u", static_cast<unsigned>(family));
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG64 dataLength = 0;
    const void *data = nullptr;
    status = ReadExpectedTlv(TLV_NET_DATA, &cursor, &dataLength, &data, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_NET_DATA for flow data message %u: %!STATUS!",
                 static_cast<unsigned>(transmission), status);
        return status;
    }
    ULONG64 commLength = 0;
    const void *comm = nullptr;
    status = ReadExpectedTlv(TLV_TASK_COMM, &cursor, &commLength, &comm, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_TASK_COMM for flow data message %u: %!STATUS!",
                 static_cast<unsigned>(transmission), status);
        return status;
    }
    ULONG64 leaderLength = commLength;
    const void *leader = comm;
    if (remaining != 0) {
        status = ReadExpectedTlv(TLV_TASK_COMM_LEADER, &cursor, &leaderLength, &leader, &remaining);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_TASK_COMM_LEADER for flow data message %u: %!STATUS!",
                     static_cast<unsigned>(transmission), status);
            return status;
        }
    }
    if (transmission == FLOW_TRANSMISSION_TYPE_CLOSE) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (transmission > FLOW_TRANSMISSION_TYPE_GOLANG_READ) {
        return STATUS_SUCCESS;
    }
    const ULONG64 upid = At<ULONG64>(body, 16);
    const ULONG64 timestamp = UnixNsToFileTime(At<ULONG64>(body, 0));
    const USHORT operation = kFlowOperation[transmission];
    const ULONG uid = At<ULONG>(body, 24);
    const ULONG segmentIndex = At<ULONG>(body, 28);
    const ULONG segmentCount = At<ULONG>(body, 32);
    const UCHAR lastSegment = At<UCHAR>(body, 40);
    const SIZED_BUFFER dataBuffer{static_cast<ULONG>(dataLength), static_cast<PUCHAR>(const_cast<void *>(data))};
    const SIZED_BUFFER commBuffer{static_cast<ULONG>(commLength), static_cast<PUCHAR>(const_cast<void *>(comm))};
    const SIZED_BUFFER leaderBuffer{static_cast<ULONG>(leaderLength),
                                    static_cast<PUCHAR>(const_cast<void *>(leader))};
    const THROW_EVENT_FIELD fields[] = {{FIELD_CONTEXT_PROCESS_ID, &upid},
                                        {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                        {FIELD_FLOW_OPERATION, &operation},
                                        {FIELD_NET_LOCAL_ADDRESS_IP4, &localAddress},
                                        {FIELD_NET_LOCAL_PORT, &localPort},
                                        {FIELD_NET_REMOTE_ADDRESS_IP4, &remoteAddress},
                                        {FIELD_NET_REMOTE_PORT, &remotePort},
                                        {FIELD_USER_ID, &uid},
                                        {FIELD_FLOW_DATA, &dataBuffer},
                                        {FIELD_FLOW_SEGMENT_INDEX, &segmentIndex},
                                        {FIELD_FLOW_LAST_SEGMENT, &lastSegment},
                                        {FIELD_FLOW_COMMAND, &commBuffer},
                                        {FIELD_FLOW_LEADER_COMMAND, &leaderBuffer},
                                        {FIELD_FLOW_SEGMENT_COUNT, &segmentCount}};
    status = PopulateAndThrow(ThrowerOf(sensor), EVENT_FLOW_DATA_IP4_INTERNAL, fields, 14);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw FlowDataIP4Internal  event: %!STATUS!", status);
    }
    return status;
}

NTSTATUS HandleHbfwMatch(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    void *firewall = sensor != nullptr ? sensor->FirewallManagerInterface() : nullptr;
    return HandleHbfwMatchWith(static_cast<IFirewallManager *>(firewall), ThrowerOf(sensor), payload, payloadSize);
}

namespace {

// The fields every match carries, from the record; the first failure stops.
NTSTATUS SetHbfwCommonFields(IPopulateEvent *populate, const UCHAR *body, ULONG windowCount, ULONG sinceLastReport)
{
    const ULONG64 ruleId = At<ULONG64>(body, 0);
    const ULONG64 timestamp = UnixNsToFileTime(At<ULONG64>(body, 8));
    const UCHAR zero = 0;
    const UCHAR direction = At<UCHAR>(body, 64);
    const UCHAR protocol = At<UCHAR>(body, 66);
    const LONG action = At<LONG>(body, 76);
    const ULONG ruleAction = action == -1 ? 1 : action == 2 ? 2 : 0;
    const SIZED_BUFFER policy{16, const_cast<PUCHAR>(body + 16)};
    const ULONG flags = At<UCHAR>(body, 67);
    const DecoderField common[] = {{FIELD_HBFW_RULE_ID, &ruleId},
                                   {FIELD_CONTEXT_TIME_STAMP, &timestamp},
                                   {FIELD_HBFW_RESERVED, &zero},
                                   {FIELD_HBFW_WINDOW_COUNT, &windowCount},
                                   {FIELD_NET_CONNECTION_DIRECTION, &direction},
                                   {FIELD_RULE_ACTION, &ruleAction},
                                   {FIELD_NET_PROTOCOL, &protocol},
                                   {FIELD_HBFW_POLICY_ID, &policy},
                                   {FIELD_HBFW_RULE_FLAGS, &flags},
                                   {FIELD_HBFW_COUNT_SINCE_REPORT, &sinceLastReport}};
    NTSTATUS status = STATUS_SUCCESS;
    for (const DecoderField &field : common) {
        status = populate->SetFieldData(field.Id, field.Value);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not set event fields: %!STATUS!", status);
            break;
        }
    }
    return status;
}

// The addresses of the family, then the ports of TCP and UDP or the type
// and code of ICMP (other protocols have neither).
NTSTATUS SetHbfwEndpoints(IPopulateEvent *populate, const UCHAR *body)
{
    const UCHAR family = At<UCHAR>(body, 65);
    const UCHAR protocol = At<UCHAR>(body, 66);
    NTSTATUS status = STATUS_SUCCESS;
    if (family == 2) {
        const ULONG local4 = __builtin_bswap32(At<ULONG>(body, 32));
        const ULONG remote4 = __builtin_bswap32(At<ULONG>(body, 48));
        status = populate->SetFieldData(FIELD_NET_LOCAL_ADDRESS_IP4, &local4);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_NET_REMOTE_ADDRESS_IP4, &remote4);
        }
    } else {
        const SIZED_BUFFER local6{16, const_cast<PUCHAR>(body + 32)};
        const SIZED_BUFFER remote6{16, const_cast<PUCHAR>(body + 48)};
        status = populate->SetFieldData(FIELD_NET_LOCAL_ADDRESS_IP6, &local6);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_NET_REMOTE_ADDRESS_IP6, &remote6);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate addresses: %!STATUS!", status);
        return status;
    }
    if (protocol == 6 || protocol == 17) {
        const USHORT localPort = At<USHORT>(body, 68);
        const USHORT remotePort = At<USHORT>(body, 70);
        status = populate->SetFieldData(FIELD_NET_LOCAL_PORT, &localPort);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_NET_REMOTE_PORT, &remotePort);
        }
    } else if (protocol == 1 || protocol == 58) {
        const UCHAR icmpType = At<UCHAR>(body, 68);
        const UCHAR icmpCode = At<UCHAR>(body, 69);
        status = populate->SetFieldData(FIELD_ICMP_TYPE, &icmpType);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(FIELD_ICMP_CODE, &icmpCode);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate addresses: %!STATUS!", status);
    }
    return status;
}

// The process, when the probe knew it, and the bounding state of a match
// thrown only for its rule's report flag.
NTSTATUS SetHbfwProcess(IPopulateEvent *populate, const UCHAR *body, bool report)
{
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG64 upid = At<ULONG64>(body, 80);
    const LONG pid = At<LONG>(body, 88);
    if (upid != 0) {
        status = populate->SetFieldData(FIELD_CONTEXT_PROCESS_ID, &upid);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate UPID: %!STATUS!", status);
            return status;
        }
    }
    const ULONG64 rawPid = static_cast<ULONG64>(static_cast<LONG64>(pid));
    if (pid != -1) {
        status = populate->SetFieldData(FIELD_RAW_PROCESS_ID, &rawPid);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate raw Process ID: %!STATUS!", status);
            return status;
        }
    }
    const UCHAR bounded = 1;
    if (!report) {
        status = populate->SetFieldData(FIELD_BOUNDING_STATE, &bounded);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not set BoundingState field in event: %!STATUS!", status);
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate bounding state: %!STATUS!", status);
        }
    }
    return status;
}

} // namespace

NTSTATUS HandleHbfwMatchWith(IFirewallManager *firewall, IThrowEvent *thrower, const void *payload, ULONG64 payloadSize)
{
    const auto *body = static_cast<const UCHAR *>(payload);
    if (payloadSize < kHbfwFixed) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG64 ruleId = At<ULONG64>(body, 0);
    const ULONG tableIndex = At<ULONG>(body, 72);
    const UCHAR ruleFlags = At<UCHAR>(body, 67);
    bool report = false;
    ULONG windowCount = 0;
    ULONG sinceLastReport = 0;
    if (firewall != nullptr) {
        firewall->CheckRuleBounding(ruleId, tableIndex, &report, &windowCount, &sinceLastReport);
    } else {
        // No firewall manager in this build: no rule has a bounding context.
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot find bounding context for rule ID: %lu",
                 static_cast<unsigned long>(ruleId));
    }
    if (!report && (ruleFlags & 2) == 0) {
        return STATUS_SUCCESS;
    }

    RefHolder<IEventBus> bus;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(nullptr, IID_IEventBus, bus.put_void());
    if (NT_SUCCESS(status) && !bus) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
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
    const UCHAR family = At<UCHAR>(body, 65);
    const ULONG eventId = family == 2    ? EVENT_FIREWALL_RULE_IP4_MATCHED
                          : family == 10 ? EVENT_FIREWALL_RULE_IP6_MATCHED
                                         : 0;
    status = eventId != 0 ? populate->InitializeEvent(eventId, bus.get()) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set event type: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set HBFW event type: %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        status = SetHbfwCommonFields(populate.get(), body, windowCount, sinceLastReport);
    }
    if (NT_SUCCESS(status)) {
        status = SetHbfwEndpoints(populate.get(), body);
    }
    if (NT_SUCCESS(status)) {
        status = SetHbfwProcess(populate.get(), body, report);
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't complete event: %!STATUS!", status);
            event = nullptr;
        }
    }
    if (event != nullptr) {
        if (thrower != nullptr) {
            thrower->ThrowEvent(THROW_EVENT_QUEUED, bus.get(), event);
        } else {
            bus->ThrowEvent(event);
        }
        status = STATUS_SUCCESS;
    }
    return status;
}

FlowSettings EvaluateFlowSettings(IFlowVisibility *flowVisibility, ITagCollection *tags, IEventBus *bus)
{
    FlowSettings settings;
    if (flowVisibility != nullptr) {
        settings.SecondFlag = flowVisibility->GetFlowSecondFlag(tags);
        settings.Enabled = flowVisibility->UpdateFlowVisibility(tags, bus);
        settings.Value = flowVisibility->GetFlowSettingValue(tags);
    }
    return settings;
}
