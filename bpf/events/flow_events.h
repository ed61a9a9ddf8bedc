#pragma once
// Flow and host-firewall records: closed and data-carrying TCP flows become
// the flow-visibility components' internal events; firewall rule matches
// become FirewallRuleIP4Matched / IP6Matched under the rule's rate limit.

#include "bpf/events/decoder_context.h"
#include "core/config/event_ids.h"
#include "core/flow_visibility.h"
#include "core/ifirewall_manager.h"

class ITagCollection;
class IThrowEvent;

// What the flow-visibility component answers from the system tags.
struct FlowSettings {
    bool SecondFlag = false; // global configuration entry 4
    bool Enabled = false;    // the "flow" feature
    USHORT Value = 9900;     // global configuration entry 2
};

// Kinds 54, 55 and 58 (dispatcher table rows).
NTSTATUS HandleFlowControl(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                           ULONG kind);
NTSTATUS HandleFlowData(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                        ULONG kind);
NTSTATUS HandleHbfwMatch(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                         ULONG kind);

// The firewall match with the firewall manager given (null: none built,
// which answers like a rule without a bounding context).
NTSTATUS HandleHbfwMatchWith(IFirewallManager *firewall, IThrowEvent *thrower, const void *payload,
                             ULONG64 payloadSize);

// Reads TLV_NET_TUPLE_V4: ports and addresses in host byte order.
NTSTATUS ReadTupleV4(const UCHAR **cursor, ULONG64 *remaining, USHORT *localPort, USHORT *remotePort,
                     ULONG *localAddress, ULONG *remoteAddress);

// The flow-visibility component's answers for these tags; without the
// component: flow off, 9900, second flag clear. Capture is on exactly when
// the decision that starts the flow module's helper is (with the bus, so that
// its metric joins the bus's telemetry): the probes never run without the
// helper that takes their events, nor the helper without them.
FlowSettings EvaluateFlowSettings(IFlowVisibility *flowVisibility, ITagCollection *tags, IEventBus *bus = nullptr);
