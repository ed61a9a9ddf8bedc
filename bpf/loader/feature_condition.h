#pragma once
// The condition type that the feature tables share (the event source's and
// the uprobe manager's): which system tags, or which callback, turn a
// feature on.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class ITagCollection;

enum FeatureConditionType : ULONG {
    FeatureConditionNone = 0,
    FeatureConditionAllTags = 1,       // items: ULONG64 tags
    FeatureConditionAnyTag = 2,        // items: ULONG64 tags
    FeatureConditionAllConditions = 3, // items: FeatureCondition
    FeatureConditionAnyCondition = 4,  // items: FeatureCondition
    FeatureConditionCallback = 5,      // items: the FeatureConditionFunction
};

// A callback condition's answer for the tags; context is what the caller
// handed to Evaluate.
using FeatureConditionFunction = bool (*)(ITagCollection *tags, void *context);

struct FeatureCondition {
    ULONG Type;
    const void *Items;
    ULONG64 Count;

    // Items are tested in order, stopping at the first decisive one; an
    // empty list holds for "all" and fails for "any"; type 0 and unknown
    // types are false.
    static bool Evaluate(const FeatureCondition *condition, ITagCollection *tags, void *context = nullptr);
};

// Whether tags (null: none) hold the tag.
bool TagsContain(ITagCollection *tags, ULONG64 tag);
