#pragma once
// The class-table rows of the context-collection classes, in catalogue order
// (the programs' table joins them with the rest of core's).

#include "core/class_table.h"
#include "core/collections/cc_event_formats.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interface_view.h"
#include "core/collections/cc_populate.h"

inline constexpr CLASS_TABLE_ENTRY CollectionsClassRows[] = {
    {CLID_CcPopulateCollection, CreatePlain<CcPopulateCollection>},
    {CLID_CcPopulateInterface, CreatePlain<CcPopulateInterface>},
    {CLID_ContextCollectionFormatFactory, CreateContextCollectionFormatFactory},
    {CLID_EventFormatRegistrar, CreatePlain<EventFormatRegistrar>},
};
static_assert(IsClassTableInCatalogueOrder(CollectionsClassRows));
