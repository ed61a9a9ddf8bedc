#pragma once
// Operands of a rule program turned into values: the four selector forms
// that reach into context collections (from the incoming collection or
// interface, or from a register), the element traversal over them, and the
// resolutions of an operand into a number, strings, buffers, a tag
// collection, an automaton, format and interface ids or a whole register.
// Evaluators never read an operand record themselves; they call these.
//
// Everything takes the run's ExecutionContext and runs on its thread.
// Scratch registers come from the context's temporary pool and go back, in
// stack order, on every path. A failing resolution leaves its destination
// undefined (cleared or partly filled), except WriteValue of a selector,
// which leaves it untouched.

#include "core/collections/cc_interfaces.h"
#include "core/tag_collection.h"
#include "detect/rules/darozazozu_context.h"
#include "detect/rules/darozazozu_elements.h"

inline constexpr ULONG QV_TAG_DZ_SELECTOR_PATH = 322;

// Value types 9, 10, 23, 24, 26 and 27.
constexpr bool IsSelectorValueType(ULONG valueType)
{
    return valueType == DzValueContextSelector || valueType == DzValueRegSelector ||
           valueType == DzValueContextSelectorV7 || valueType == DzValueRegCcSelectorV7 ||
           valueType == DzValueContextSelectorV7b || valueType == DzValueRegCcSelectorV7b;
}

// A lease of one temporary register of the context, returned when it ends
// (or by Release, once). Leases end in the reverse order of their start.
class DzTemporary {
public:
    explicit DzTemporary(ExecutionContext *context) : m_Context(context) {}
    ~DzTemporary() { Release(); }
    DzTemporary(const DzTemporary &) = delete;
    DzTemporary &operator=(const DzTemporary &) = delete;

    // Logs the failure with the message (one %!STATUS!).
    NTSTATUS Acquire(const char *failureMessage = "Failed to get a temporary register: %!STATUS!");
    void Release();
    Register *Get() const { return m_Register; }

private:
    ExecutionContext *m_Context;
    Register *m_Register = nullptr;
};

// The labels of a selector's path: in the configuration, or a copy that
// FreeSelectorPath gives back.
struct DzSelectorPath {
    USHORT m_Count = 0;
    const USHORT *m_Labels = nullptr;
    bool m_Allocated = false;
};
void FreeSelectorPath(DzSelectorPath *path);

// Fills root with the selector's root collection or collections (type 13)
// or the incoming interface (type 15) and hands out its path.
NTSTATUS ResolveSelectorCcPath(ExecutionContext *context, const DarozazozuValue *selector, Register *root,
                               DzSelectorPath *path);
// The one element a selector reaches from its one root. The element holds
// its own reference (ReleaseCcElementValue when done).
NTSTATUS ResolveSelectorElement(ExecutionContext *context, const DarozazozuValue *selector, CC_ELEMENT *element);
// Calls the callback for each element the selector reaches from each root,
// in order. STATUS_CANCELLED from the callback ends the walk with that
// status; STATUS_NO_MORE_FILES when nothing was reached and an element is
// required. Elements are lent for the call.
NTSTATUS TraverseCcElements(ExecutionContext *context, const DarozazozuValue *selector, bool elementRequired,
                            DzElementCallback callback, void *argument);

// Literals 0-3, one-value registers of types 1-4 and the elements of
// version-1 selectors, as an unsigned 64-bit number.
NTSTATUS ResolveNumericValue(ExecutionContext *context, const DarozazozuValue *operand, ULONG64 *value);

// The operand's strings (or buffers) in the destination; the Value forms
// require exactly one.
NTSTATUS ResolveAllStringValues(ExecutionContext *context, const DarozazozuValue *operand, Register *destination);
NTSTATUS ResolveStringValue(ExecutionContext *context, const DarozazozuValue *operand, Register *destination);
NTSTATUS ResolveAllBufferValues(ExecutionContext *context, const DarozazozuValue *operand, Register *destination);
NTSTATUS ResolveBufferValue(ExecutionContext *context, const DarozazozuValue *operand, Register *destination);

// The register a register operand names, or scratch filled with every
// element a selector reaches.
NTSTATUS ResolveIterable(ExecutionContext *context, const DarozazozuValue *operand, Register *scratch,
                         Register **iterable);
NTSTATUS ResolveRegisterOperand(ExecutionContext *context, const DarozazozuValue *operand, Register **reg);
// A new reference the caller releases.
NTSTATUS ResolveTagCollection(ExecutionContext *context, const DarozazozuValue *operand, ITagCollection **collection);
NTSTATUS ResolveExistence(ExecutionContext *context, const DarozazozuValue *operand, BOOLEAN *exists);
// The tag collection of every unsigned number a selector reaches (a new
// reference the caller releases).
NTSTATUS ConvertToTagCollection(ExecutionContext *context, const DarozazozuValue *operand, ITagCollection **collection);
// The automaton blob of an automaton literal (in the configuration).
NTSTATUS ResolveAutomaton(ExecutionContext *context, const DarozazozuValue *operand, const void **automaton,
                          ULONG *size);
NTSTATUS ResolveCcFormatId(ExecutionContext *context, const DarozazozuValue *operand, ULONG64 *formatId);
NTSTATUS ResolveCcInterfaceId(ExecutionContext *context, const DarozazozuValue *operand, ULONG64 *interfaceId);

// Appends one collection to a register that is empty or holds collections.
NTSTATUS AppendCcToRegister(Register *reg, IContextCollection *collection);
// The destination's content replaced by the operand's value or values.
NTSTATUS WriteValue(ExecutionContext *context, const DarozazozuValue *operand, Register *destination);
// The operand as values of one register type (1-8, 11-15) whose number
// meets the cardinality (0 one, 1 at most one, 2 and 3 at least one, 4
// and 5 any).
NTSTATUS ResolveTypedValues(ExecutionContext *context, const DarozazozuValue *operand, ULONG expectedType,
                            ULONG cardinality, Register *destination);

// The operand's strings (or buffers) as a plain array for the automata.
// The values stay in a leased register until the array is released, so
// the release must come before any lease taken after it ends.
struct DzResolvedArray {
    ExecutionContext *m_Context = nullptr;
    Register *m_Lease = nullptr;
    void **m_Items = nullptr; // PUNICODE_STRING or PSIZED_BUFFER entries; null when empty
    ULONG m_Count = 0;
    bool m_Buffers = false;
};
NTSTATUS ResolveStringArray(ExecutionContext *context, const DarozazozuValue *operand, DzResolvedArray *array);
NTSTATUS ResolveBufferArray(ExecutionContext *context, const DarozazozuValue *operand, DzResolvedArray *array);
void ReleaseResolvedArray(DzResolvedArray *array);
