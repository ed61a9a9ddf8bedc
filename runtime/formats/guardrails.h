#pragma once
// The guardrails of a custom script task: four limits in one delimited text
// (script argument, cgroup limit, memory limit, task buffer limit), parsed,
// range-checked and capped to what the host can give.

#include "runtime/base/ntstatus.h"

struct Guardrails {
    ULONG64 MemoryLimit;         // bytes; at least 31457280, capped at the system limit
    ULONG ScriptArgumentValue;   // 10 to 86400, handed to the script as text
    ULONG CgroupLimitValue;      // 5 to 100
    ULONG64 TaskBufferLimit;     // 1 to 20971520
};

inline constexpr ULONG64 QV_GUARDRAILS_MINIMUM_MEMORY = 31457280;
inline constexpr ULONG64 QV_GUARDRAILS_DEFAULT_TASK_BUFFER = 20971520;
// Used when the host's memory cannot be read.
inline constexpr ULONG64 QV_GUARDRAILS_FALLBACK_MEMORY_LIMIT = 0x80000000ull;

// 80 % of the host's total memory.
ULONG64 GetSystemMemoryLimit();

// Parses "argument;cgroup;memory[;buffer]" split at any of the delimiter
// characters (empty fields vanish). The record is zeroed first; 0xC000000D
// for anything out of range or unreadable.
NTSTATUS ParseGuardrails(PCUNICODE_STRING Text, PCUNICODE_STRING Delimiters, Guardrails *Result);
// The same against a given system limit.
NTSTATUS ParseGuardrailsWithSystemLimit(PCUNICODE_STRING Text, PCUNICODE_STRING Delimiters, ULONG64 SystemLimit,
                                        Guardrails *Result);

// Position 0 ScriptArgumentValue, 1 CgroupLimitValue, 2 MemoryLimit,
// 3 TaskBufferLimit; any other position changes nothing.
void SetGuardrailValue(ULONG Position, ULONG64 Value, Guardrails *Result);

// The guardrails text of an event's string field (null when the field is not
// set): 0xC000000D when it is missing or empty, 0xC0000001 when it does not
// parse.
NTSTATUS GetGuardrailsFromField(PCUNICODE_STRING Field, PCUNICODE_STRING Delimiters, Guardrails *Result);

// Reads the string field FieldId of an event (anything with GetFieldData).
template <typename TEvent>
NTSTATUS GetGuardrailsFromEvent(TEvent *Event, USHORT FieldId, PCUNICODE_STRING Delimiters, Guardrails *Result)
{
    const void *field = Event != nullptr ? Event->GetFieldData(FieldId) : nullptr;
    return GetGuardrailsFromField(static_cast<PCUNICODE_STRING>(field), Delimiters, Result);
}
