#pragma once
// Shared pieces of the condition, expression and automaton evaluators: the
// value a resolved register must hold, the integer-family search orders and
// one-value results.

#include <cstring>

#include "detect/rules/darozazozu_context.h"
#include "runtime/base/referenced.h"

namespace dzeval {

template <typename T>
const T *At(ULONG64 address)
{
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

// Record i of a configuration table of packed records, copied out.
template <typename T>
T TableRecord(const DarozazozuTable &table, ULONG index)
{
    T record;
    std::memcpy(&record, At<UCHAR>(table.Items) + size_t{index} * sizeof(T), sizeof(T));
    return record;
}

// The first string (or buffer) of a resolved register: type 11 (12) and at
// least one value, else "Failed to Get local Register value".
NTSTATUS LocalString(const Register *reg, PCUNICODE_STRING *string);
NTSTATUS LocalBuffer(const Register *reg, const SIZED_BUFFER **buffer);

// A register operand that holds exactly one string (buffer): its value in
// place, which is what resolving it into a temporary would give. False for
// every other operand, which then takes the resolving path.
bool DirectString(ExecutionContext *context, const DarozazozuValue *operand, PCUNICODE_STRING *string,
                  const ReferencedUnicodeString **block = nullptr);
bool DirectBuffer(ExecutionContext *context, const DarozazozuValue *operand, const SIZED_BUFFER **buffer,
                  const ReferencedSizedBuffer **block = nullptr);
// DirectString, or a string literal whose characters lie 2-byte aligned in
// the configuration, as a view: what resolving it would give, uncopied.
bool DirectText(ExecutionContext *context, const DarozazozuValue *operand, UNICODE_STRING *view);
// A register operand holding strings (buffers): the register itself.
Register *DirectValues(ExecutionContext *context, const DarozazozuValue *operand, ULONG type);

// Search orders of the typed operators: unsigned 8 to 64 bits then signed,
// signed then unsigned, and the signed or unsigned ones alone.
inline constexpr ULONG kUnsignedFirst[8] = {RegisterTypeUInt8,  RegisterTypeUInt16, RegisterTypeUInt32,
                                            RegisterTypeUInt64, RegisterTypeInt8,   RegisterTypeInt16,
                                            RegisterTypeInt32,  RegisterTypeInt64};
inline constexpr ULONG kSignedFirst[8] = {RegisterTypeInt8,   RegisterTypeInt16, RegisterTypeInt32,
                                          RegisterTypeInt64,  RegisterTypeUInt8, RegisterTypeUInt16,
                                          RegisterTypeUInt32, RegisterTypeUInt64};

// The first family of the order (count entries) both operands belong to
// (right may be null for one operand); 0 when none.
ULONG SelectFamily(ExecutionContext *context, const ULONG *order, ULONG count, const DarozazozuValue *left,
                   const DarozazozuValue *right);

// Clears the register and stores one value of the plain type.
NTSTATUS SetOne(Register *reg, ULONG type, ULONG64 value);
// Clears the register and stores one counted value, taking over the
// caller's reference (released on failure).
NTSTATUS SetOneString(Register *reg, ReferencedUnicodeString *string);
NTSTATUS SetOneBuffer(Register *reg, ReferencedSizedBuffer *buffer);

} // namespace dzeval
