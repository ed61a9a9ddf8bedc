#pragma once
// The class-table rows of the eBPF event decoding, in catalogue order.

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/dns_event_actor.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY EventsClassRows[] = {
    {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
    {CLID_DnsEventActor, CreateDnsEventActor},
};
static_assert(IsClassTableInCatalogueOrder(EventsClassRows));
