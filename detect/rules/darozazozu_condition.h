#pragma once
// The condition evaluator behind IfElse and ConditionalJump: the 47
// condition types over numbers, typed numbers, strings, buffers, automata,
// existence, registers, tag collections and interface fulfilment. No
// condition writes a program register; scratch values live in temporaries.

#include "detect/rules/darozazozu_context.h"

inline constexpr USHORT DzLastConditionType = 46;

// The truth value is false whenever the status is a failure. With a trace
// entry the record is copied into it and the truth value stored.
NTSTATUS EvaluateCondition(ExecutionContext *context, const DarozazozuCondition *condition, BOOLEAN *truth,
                           DzTraceEntry *entry);
