#pragma once
// The class-table rows of the event enhancers, in catalogue order.

#include "core/class_table.h"
#include "detect/enhancers/dynamic_pattern_actor.h"
#include "detect/enhancers/entropy_enhancer.h"
#include "detect/enhancers/formatted_string_enhancer.h"
#include "detect/enhancers/string_dfa_enhancer.h"
#include "detect/enhancers/string_substitution_enhancer.h"
#include "detect/enhancers/tag_union_enhancer.h"
#include "detect/enhancers/template_dfa.h"

inline constexpr CLASS_TABLE_ENTRY EnhancersClassRows[] = {
    {CLID_DynamicPatternActor, CreateInitialized<DynamicPatternActor>},
    {CLID_FormattedStringEnhancer, CreatePlain<FormattedStringEnhancer>},
    {CLID_StringDfaEnhancer, CreatePlain<StringDfaEnhancer>},
    {CLID_StringSubstitutionEnhancer, CreateInitialized<StringSubstitutionEnhancer>},
    {CLID_TemplateDfaEnhancer, CreatePlain<TemplateDfaEnhancer>},
    {CLID_TemplateDfaMatcherActor, CreatePlain<TemplateDfaMatcherActor>},
    {CLID_TagCollectionUnionEnhancer, CreatePlain<TagCollectionUnionEnhancer>},
    {CLID_EntropyEnhancer, CreateInitialized<EntropyEnhancer>},
};
static_assert(IsClassTableInCatalogueOrder(EnhancersClassRows));
