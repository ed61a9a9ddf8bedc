#pragma once
// The class-table rows of the collection, endpoint-query and collection
// large-file request actors.

#include "core/class_table.h"
#include "response/collection/collection_actor.h"
#include "response/collection/query_actor.h"

inline constexpr CLASS_TABLE_ENTRY CollectionClassRows[] = {
    {CLID_EndpointQueryActor, CreateEndpointQueryActor},
    {CLID_PelmCollectionActor, CreatePelmCollectionActor},
    {CLID_PelmCollectionLfoRequestActor, CreatePelmCollectionLfoRequestActor},
};
static_assert(IsClassTableInCatalogueOrder(CollectionClassRows));
