#pragma once
// The class-table rows of bounding's classes, in catalogue order.

#include "core/class_table.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/bounding/bounding_methods.h"

inline constexpr CLASS_TABLE_ENTRY BoundingClassRows[] = {
    {CLID_EventOriginEnhancer, CreateEventOriginEnhancer},
    {CLID_BoundingManager, CreateBoundingManager},
    {CLID_BoundingActor, CreateBoundingActor},
    {CLID_MaxCountBounding, CreateMaxCountBounding},
    {CLID_RateLimitBounding, CreateRateLimitBounding},
    {CLID_RateLimitWithDeduplicationBounding, CreateRateLimitWithDeduplicationBounding},
};
static_assert(IsClassTableInCatalogueOrder(BoundingClassRows));
