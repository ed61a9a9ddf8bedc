#pragma once
// Every class-table row of core's libraries (the component model's own, the
// context collections', the generic enhancers'), joined in catalogue order:
// the table of tests that want core's classes and nothing else.

#include "core/collections/collections_classes.h"
#include "core/core_classes.h"
#include "core/enhancers/generic_enhancers_classes.h"

inline constexpr auto AllCoreClassRows = JoinClassRows(CoreClassRows, CollectionsClassRows, GenericEnhancersClassRows);
