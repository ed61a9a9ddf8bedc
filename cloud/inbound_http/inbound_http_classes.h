#pragma once
// The class-table row of the inbound HTTP parsing actor.

#include "cloud/inbound_http/inbound_http_actor.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY InboundHttpClassRows[] = {
    {CLID_InboundHttpParsingActor, CreateInboundHttpParsingActor},
};
static_assert(IsClassTableInCatalogueOrder(InboundHttpClassRows));
