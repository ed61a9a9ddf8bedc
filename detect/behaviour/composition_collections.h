#pragma once
// The context-collection forms of the behaviour compositions and the shell
// reconstructor: id lists (formats 0x5E patterns, 0x6C template instances),
// the microbehaviours collection (0xC8 of 0xC7 patterns and 0xC6 template
// instances, each {id, count}), the telemetry count lists (0x14E of 0x14D
// {id, count}) and the sibling-process list (0x134 of 0x133 {process id}).
// Their formats join the context's format factory on first use.

#include <vector>

#include "core/collections/cc_interfaces.h"
#include "core/context_collection.h"
#include "detect/behaviour/composition_core.h"

inline constexpr ULONG64 CC_FORMAT_PATTERN_IDS = 0x5E;
inline constexpr ULONG64 CC_FORMAT_TEMPLATE_INSTANCE_IDS = 0x6C;
inline constexpr ULONG64 CC_FORMAT_TEMPLATE_BEHAVIOR = 0xC6;
inline constexpr ULONG64 CC_FORMAT_PATTERN_BEHAVIOR = 0xC7;
inline constexpr ULONG64 CC_FORMAT_MICROBEHAVIORS = 0xC8;
inline constexpr ULONG64 CC_FORMAT_SIBLING_PROCESS = 0x133;
inline constexpr ULONG64 CC_FORMAT_SIBLING_PROCESS_LIST = 0x134;
inline constexpr ULONG64 CC_FORMAT_BEHAVIOR_COUNT = 0x14D;
inline constexpr ULONG64 CC_FORMAT_BEHAVIOR_COUNT_LIST = 0x14E;

// The formats above, for a configuration that defines them itself.
const CcFactoryConfig *GetBehaviourFormatConfig();

// An id-list collection (format 0x5E or 0x6C) of ids in order; no ids give a
// collection without elements.
NTSTATUS BuildIdListCollection(ComponentContext *context, ULONG64 formatId, const std::vector<ULONG> &ids,
                               IContextCollection **out);
// The same from a list (null: no elements).
NTSTATUS BuildIdListCollection(ComponentContext *context, ULONG64 formatId, const BehaviorIdList *list,
                               IContextCollection **out);
// The microbehaviours collection of an entry (null: no elements).
NTSTATUS BuildMicrobehaviors(ComponentContext *context, const CompositionEntry *entry, IContextCollection **out);
// A count list (0x14E) of {id, count} pairs.
NTSTATUS BuildCountListCollection(ComponentContext *context, const std::vector<BehaviorIdNode> &counts,
                                  IContextCollection **out);
// The sibling-process list (0x134) of process ids in order.
NTSTATUS BuildSiblingList(ComponentContext *context, const std::vector<ULONG64> &processIds, IContextCollection **out);
