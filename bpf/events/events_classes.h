#pragma once
// The class-table rows of the eBPF event decoding, in catalogue order.

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/dns_event_actor.h"
#include "core/class_table.h"

// Services: what the eBPF sensor builds above its layer (the file-written
// events, the file-integrity processor), which the programs' table gives;
// EventsClassRows has none.
template <const BpfSensorServices *Services>
inline constexpr CLASS_TABLE_ENTRY EventsClassRowsWith[] = {
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor, Services>},
    {CLID_DnsEventActor, CreateDnsEventActor},
};
inline constexpr auto &EventsClassRows = EventsClassRowsWith<nullptr>;
static_assert(IsClassTableInCatalogueOrder(EventsClassRows));
