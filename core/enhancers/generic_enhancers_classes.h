#pragma once
// The class-table rows of the generic enhancers and the capture-provisioning
// filter, in catalogue order (the programs' table joins them with the rest of
// core's).

#include "core/class_table.h"
#include "core/enhancers/capture_filter.h"
#include "core/enhancers/generic_enhancers.h"

inline constexpr CLASS_TABLE_ENTRY GenericEnhancersClassRows[] = {
    {CLID_CaptureProvisioningFilter, CreateCaptureProvisioningFilter},
    {CLID_ConstantEnhancer, CreateConstantEnhancer},
    {CLID_EventSequenceEnhancer, CreatePlain<EventSequenceEnhancer>},
    {CLID_EventUuidEnhancer, CreateEventUuidEnhancer},
    {CLID_ConfigurationStateMapEnhancer, CreateInitialized<ConfigurationStateMapEnhancer>},
};
static_assert(IsClassTableInCatalogueOrder(GenericEnhancersClassRows));
