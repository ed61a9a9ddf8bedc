// The feature conditions: tag lists, nested conditions and callbacks.

#include "bpf/loader/feature_condition.h"

#include "core/tag_collection.h"

bool TagsContain(ITagCollection *tags, ULONG64 tag) { return tags != nullptr && tags->ContainsTag(&tag); }

bool FeatureCondition::Evaluate(const FeatureCondition *condition, ITagCollection *tags, void *context)
{
    if (condition == nullptr) {
        return false;
    }
    switch (condition->Type) {
    case FeatureConditionAllTags:
    case FeatureConditionAnyTag: {
        const bool all = condition->Type == FeatureConditionAllTags;
        const auto *items = static_cast<const ULONG64 *>(condition->Items);
        for (ULONG64 i = 0; i < condition->Count; ++i) {
            if (TagsContain(tags, items[i]) != all) {
                return !all;
            }
        }
        return all;
    }
    case FeatureConditionAllConditions:
    case FeatureConditionAnyCondition: {
        const bool all = condition->Type == FeatureConditionAllConditions;
        const auto *items = static_cast<const FeatureCondition *>(condition->Items);
        for (ULONG64 i = 0; i < condition->Count; ++i) {
            if (Evaluate(&items[i], tags, context) != all) {
                return !all;
            }
        }
        return all;
    }
    case FeatureConditionCallback: {
        auto callback = reinterpret_cast<FeatureConditionFunction>(const_cast<void *>(condition->Items));
        return callback != nullptr && callback(tags, context);
    }
    default:
        return false;
    }
}
