#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_automaton.h"

#include "core/collections/cc_construct.h"
#include "core/object.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/dfa/dfa_run_cache.h"
#include "detect/rules/darozazozu_elements.h"
#include "detect/rules/darozazozu_eval.h"
#include "detect/rules/darozazozu_expression.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_run_caches.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

using namespace dzeval;

namespace {

using ULL = unsigned long long;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

NTSTATUS Logged(const char *message, NTSTATUS status)
{
    if (!NT_SUCCESS(status)) {
        LogStatus(message, status);
    }
    return status;
}

DarozazozuValue ExtendedOperand(const DarozazozuExtendedExpression *e, ULONG k)
{
    DarozazozuValue value;
    std::memcpy(&value, At<UCHAR>(e->Operands) + size_t{k} * sizeof(DarozazozuValue), sizeof(value));
    return value;
}

USHORT ExtendedDestination(const DarozazozuExtendedExpression *e)
{
    USHORT index;
    std::memcpy(&index, At<UCHAR>(e->Destinations), sizeof(index));
    return index;
}

// The input's length in its own units (UTF-16 units or bytes).
ULONG UnitLength(const void *input, bool string, bool wide)
{
    if (string) {
        return static_cast<const UNICODE_STRING *>(input)->Length / 2;
    }
    const ULONG bytes = static_cast<const SIZED_BUFFER *>(input)->Size;
    return wide ? bytes / 2 : bytes;
}

// A capture that an automaton reports is used only when it lies inside
// the input; anything else reads as no capture.
bool CaptureInside(const DfaCapture &capture, ULONG length)
{
    return capture.StartOffset != DfaCaptureNotSet && capture.EndOffset != DfaCaptureNotSet &&
           capture.StartOffset <= capture.EndOffset && capture.EndOffset <= length;
}

// One input of the submatch operators: a text, a large string or bytes,
// through the automaton's cache where the program holds one.
NTSTATUS RunSingleInput(const ExecutionContext *context, const void *automaton, bool string, bool wide,
                        const DfaInputStrings *record, DfaMatchResult *result)
{
    if (string) {
        return DzRunAutomaton(context->m_AutomatonCaches, automaton, record, result, DfaFindMatch, DfaFindMatchCached);
    }
    if (wide) {
        return DzRunAutomaton(context->m_AutomatonCaches, automaton, record, result, DfaFindMatchLargeString,
                              DfaFindMatchLargeStringCached);
    }
    return DzRunAutomaton(context->m_AutomatonCaches, automaton, record, result, DfaFindMatchLargeStringsBinary,
                          DfaFindMatchLargeStringsBinaryCached);
}

} // namespace

// ---- Submatch (3, 8, 9) ---------------------------------------------------------------

NTSTATUS EvaluateRegexSubmatchExpression(ExecutionContext *context, const DarozazozuExpression *e,
                                         Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    const bool string = e->Operator == DzOpRegexSubmatch;
    const bool wide = e->Operator == DzOpRegexSubmatchLargeUnicode;
    DzTemporary value(context);
    NTSTATUS status = value.Acquire("Failed to get a temporary register: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = string ? ResolveStringValue(context, &left, value.Get()) : ResolveBufferValue(context, &left, value.Get());
    if (!NT_SUCCESS(status)) {
        return Logged(string ? "Failed to validate left side string value: %!STATUS!"
                             : "Failed to validate left side buffer value: %!STATUS!",
                      status);
    }
    const void *automaton = nullptr;
    ULONG size = 0;
    status = ResolveAutomaton(context, &right, &automaton, &size);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to validate right side DFA value: %!STATUS!", status);
        return STATUS_INVALID_PARAMETER;
    }
    const void *input = nullptr;
    if (string) {
        PCUNICODE_STRING s = nullptr;
        status = LocalString(value.Get(), &s);
        input = s;
    } else {
        const SIZED_BUFFER *b = nullptr;
        status = LocalBuffer(value.Get(), &b);
        input = b;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const void *strings[1] = {input};
    const DfaInputStrings record{string ? DfaInputUnicodeString
                                 : wide ? DfaInputLargeString
                                        : DfaInputBinary,
                                 DfaInputValid, 1, strings};
    DfaCapture capture{0, 0, 0, 0};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = 1;
    result.Captures = &capture;
    status = RunSingleInput(context, automaton, string, wide, &record, &result);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to perform DFA match: %!STATUS!", status);
    }
    ULONG start = 0;
    ULONG end = 0;
    if ((result.Flags & DfaResultMatched) != 0 && CaptureInside(capture, UnitLength(input, string, wide))) {
        start = capture.StartOffset;
        end = capture.EndOffset;
    }
    if (string) {
        const ULONG64 bytes = (ULONG64{end} - start) * 2;
        if (bytes > 0xFFFF) {
            LogStatus("DFA capture doesn't fit in UNICODE_STRING: %!STATUS!", STATUS_INTEGER_OVERFLOW);
            return STATUS_INTEGER_OVERFLOW;
        }
        const auto *s = static_cast<const UNICODE_STRING *>(input);
        ReferencedUnicodeString *copy = nullptr;
        status = CreateStringFromConstant(static_cast<USHORT>(bytes), s->Buffer + start, &copy);
        if (!NT_SUCCESS(status)) {
            return Logged("Failed to allocate referenced unicode string: %!STATUS!", status);
        }
        value.Release();
        return Logged("Failed to set output register: %!STATUS!", SetOneString(destination, copy));
    }
    const ULONG unit = wide ? 2 : 1;
    const auto *b = static_cast<const SIZED_BUFFER *>(input);
    ReferencedSizedBuffer *copy = nullptr;
    status = CreateBufferFromConstant((end - start) * unit, b->Data + size_t{start} * unit, &copy);
    if (!NT_SUCCESS(status)) {
        return Logged("Failed to allocate referenced sized buffer: %!STATUS!", status);
    }
    value.Release();
    return Logged("Failed to set output register: %!STATUS!", SetOneBuffer(destination, copy));
}

// ---- Multi-match (7, 12, 13, 49, 50, 51) -------------------------------------------------

NTSTATUS EvaluateMultiMatchExpression(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    const char *name = DarozazozuOperatorName(e->Operator);
    const USHORT op = e->Operator;
    const bool strings = op == DzOpMultiMatch || op == DzOpMultiMatch7;
    const bool wide = op == DzOpMultiMatchLargeUnicode || op == DzOpMultiMatchLargeUnicode7;
    const bool named = op >= DzOpMultiMatch7;
    DzTemporary lease(context);
    NTSTATUS status = lease.Acquire("Failed to get a temporary register in multi match: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *values = lease.Get();
    Register *direct = named ? nullptr
                             : DirectValues(context, &left, strings ? RegisterTypeString : RegisterTypeBuffer);
    if (direct != nullptr) {
        // A register of the values asked for resolves to its own values.
        values = direct;
    } else if (named) {
        status = ResolveRegisterOperand(context, &left, &values);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve register while evaluating %s: %!STATUS!", name, status);
            return status;
        }
    } else {
        status = strings ? ResolveAllStringValues(context, &left, values)
                         : ResolveAllBufferValues(context, &left, values);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     strings ? "Failed to resolve string vector while evaluating %s: %!STATUS!"
                             : "Failed to resolve buffer vector while evaluating %s: %!STATUS!",
                     name, status);
            return status;
        }
    }
    const void *automaton = nullptr;
    ULONG size = 0;
    status = ResolveAutomaton(context, &right, &automaton, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, strings ? "Right hand side of multi match must be a dfa blob"
                                            : "Right hand side of multi match large unicode must be a dfa blob");
        return status;
    }
    // The automaton's count field is 8 bits: a larger register is refused
    // rather than cut to its low 8 bits.
    if (values->m_Count > DZ_MAX_AUTOMATON_INPUTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Number of inputs exceeds maximum in %s expression", name);
        return STATUS_BAD_CONFIGURATION;
    }
    void **items = nullptr;
    if (values->m_Count != 0) {
        status = strings ? MakeStringArray(values, reinterpret_cast<PUNICODE_STRING **>(&items))
                         : MakeBufferArray(values, reinterpret_cast<PSIZED_BUFFER **>(&items));
        if (!NT_SUCCESS(status)) {
            if (strings) {
                return Logged("Could not convert string register list to array: %!STATUS!", status);
            }
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert buffer vector to buffer array");
            return status;
        }
    }
    const auto count = static_cast<UCHAR>(values->m_Count);
    const DfaInputStrings record{strings ? DfaInputUnicodeString
                                 : wide  ? DfaInputLargeString
                                         : DfaInputBinary,
                                 static_cast<UCHAR>(count != 0 && items != nullptr ? DfaInputValid : 0), count, items};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    status = strings ? DzRunAutomaton(context->m_AutomatonCaches, automaton, &record, &result,
                                      DfaFindMatchMultipleStrings, DfaFindMatchMultipleStringsCached)
             : wide  ? DzRunAutomaton(context->m_AutomatonCaches, automaton, &record, &result,
                                      DfaFindMatchMultipleLargeStrings, DfaFindMatchMultipleLargeStringsCached)
                     : DzRunAutomaton(context->m_AutomatonCaches, automaton, &record, &result,
                                      DfaFindMatchLargeStringsBinary, DfaFindMatchLargeStringsBinaryCached);
    if (items != nullptr) {
        if (strings) {
            FreeStringArray(reinterpret_cast<PUNICODE_STRING *>(items));
        } else {
            FreeBufferArray(reinterpret_cast<PSIZED_BUFFER *>(items));
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, strings ? "DfaFindMatch failed"
                                    : wide  ? "DfaFindMatchMultipleLargeStrings failed"
                                            : "DfaFindMatchLargeStringsBinary failed");
        return status;
    }
    const ULONG64 mask = (result.Flags & DfaResultMatched) != 0 ? result.MatchMask : 0;
    lease.Release();
    return Logged("Failed to set register: %!STATUS!", SetOne(destination, RegisterTypeUInt64, mask));
}

// ---- Joins (59, 60, 61) -------------------------------------------------------------------

NTSTATUS EvaluateJoinExpression(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    const char *name = DarozazozuOperatorName(e->Operator);
    const bool strings = e->Operator == DzOpJoinStrings;
    DzTemporary separatorLease(context);
    NTSTATUS status = separatorLease.Acquire("Failed to get a temporary register: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register *values = nullptr;
    status = ResolveRegisterOperand(context, &right, &values);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "(%s) Failed to resolve strings to join: %!STATUS!"
                         : "(%s) Failed to resolve binaries to join: %!STATUS!",
                 name, status);
        return status;
    }
    const ULONG expected = strings ? RegisterTypeString : RegisterTypeBuffer;
    if (!values->IsEmpty() && values->GetValueType() != expected) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "(%s) Invalid value type %u, expecting unicode strings"
                         : "(%s) Invalid value type %u, expecting sized buffer",
                 name, static_cast<unsigned>(values->GetValueType()));
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    status = strings ? ResolveStringValue(context, &left, separatorLease.Get())
                     : ResolveBufferValue(context, &left, separatorLease.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "(%s) Failed to resolve separator string: %!STATUS!"
                         : "(%s) Failed to resolve separator: %!STATUS!",
                 name, status);
        return status;
    }
    PCUNICODE_STRING separatorString = nullptr;
    const SIZED_BUFFER *separatorBuffer = nullptr;
    status = strings ? LocalString(separatorLease.Get(), &separatorString)
                     : LocalBuffer(separatorLease.Get(), &separatorBuffer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "(%s) Failed to extract separator string: %!STATUS!"
                         : "(%s) Failed to extract separator: %!STATUS!",
                 name, status);
        return status;
    }
    const ULONG64 n = values->m_Count;
    // Units for strings, bytes for buffers.
    const ULONG64 separatorLength = strings ? separatorString->Length / 2 : separatorBuffer->Size;
    ULONG64 total = n > 1 ? (n - 1) * separatorLength : 0;
    for (ULONG64 i = 0; i < n; ++i) {
        if (strings) {
            total += ReferencedUnicodeString::GetString(reinterpret_cast<ReferencedUnicodeString *>(values->m_Slots[i]))
                         ->Length /
                     2;
        } else {
            total +=
                ReferencedSizedBuffer::GetBuffer(reinterpret_cast<ReferencedSizedBuffer *>(values->m_Slots[i]))->Size;
        }
    }
    if (strings ? total > 0x7FFF : total > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "(%s) The result string would overflow" : "(%s) The result binary would overflow", name);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (strings) {
        ReferencedUnicodeBuilder builder;
        status = builder.Allocate(static_cast<ULONG>(total), 1, QV_TAG_STRING);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to initialize ReferencedUnicodeBuilder: %!STATUS!", name, status);
            return status;
        }
        for (ULONG64 i = 0; i < n; ++i) {
            if (i != 0) {
                status = builder.AppendChars(separatorString->Buffer, separatorString->Length / 2);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to append %uth separator: %!STATUS!", name,
                             static_cast<unsigned>(i), status);
                    return status;
                }
            }
            PCUNICODE_STRING s =
                ReferencedUnicodeString::GetString(reinterpret_cast<ReferencedUnicodeString *>(values->m_Slots[i]));
            status = builder.AppendChars(s->Buffer, s->Length / 2);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to append %uth string: %!STATUS!", name,
                         static_cast<unsigned>(i), status);
                return status;
            }
        }
        ReferencedUnicodeString *joined = builder.Detach();
        separatorLease.Release();
        status = SetOneString(destination, joined);
    } else {
        ReferencedBufferBuilder builder;
        status = builder.Allocate(static_cast<ULONG>(total), 1, QV_TAG_STRING);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to initialize ReferencedBufferBuilder: %!STATUS!", name, status);
            return status;
        }
        for (ULONG64 i = 0; i < n; ++i) {
            if (i != 0) {
                status = builder.Append(separatorBuffer->Data, separatorBuffer->Size);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to append %uth separator: %!STATUS!", name,
                             static_cast<unsigned>(i), status);
                    return status;
                }
            }
            const SIZED_BUFFER *b =
                ReferencedSizedBuffer::GetBuffer(reinterpret_cast<ReferencedSizedBuffer *>(values->m_Slots[i]));
            status = builder.Append(b->Data, b->Size);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to append %uth binary: %!STATUS!", name,
                         static_cast<unsigned>(i), status);
                return status;
            }
        }
        ReferencedSizedBuffer *joined = builder.Detach();
        separatorLease.Release();
        status = SetOneBuffer(destination, joined);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to set the destination register: %!STATUS!", name, status);
    }
    return status;
}

// ---- Collections and their views (45, 46) ---------------------------------------------------

namespace {

NTSTATUS RegisterCollection(const Register *reg, ULONG64 index, IContextCollection **collection)
{
    if (reg->GetValueType() == RegisterTypeCollection) {
        *collection = reinterpret_cast<IContextCollection *>(reg->m_Slots[index]);
        return STATUS_SUCCESS;
    }
    if (reg->GetValueType() == RegisterTypeInterface) {
        *collection = reinterpret_cast<IContextInterface *>(reg->m_Slots[index])->GetContextCollection();
        if (*collection != nullptr) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
}

struct FormatFilter {
    ULONG64 m_FormatId;
    Register *m_Register;
};

// Collections of the interface elements whose format is the one asked;
// another format stops the walk (the result is then empty).
NTSTATUS InterfaceToCcCallback(void *argument, const CC_ELEMENT *element)
{
    auto *filter = static_cast<FormatFilter *>(argument);
    if (element->Kind != CcElementInterface || element->Interface == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected CC element type");
        return STATUS_BAD_CONFIGURATION;
    }
    IContextCollection *collection = element->Interface->GetContextCollection();
    if (collection == nullptr || collection->GetFormatId() != filter->m_FormatId) {
        return STATUS_CC_INTERFACE_NOT_FULFILLED;
    }
    return AppendCcToRegister(filter->m_Register, collection);
}

} // namespace

NTSTATUS EvaluateConvertCcToInterface(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    if (right.ValueType != DzValueUint64) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected expression right darozazozu type EvaluateConvertCcToInterface: %lu",
                 static_cast<unsigned long>(right.ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG64 interfaceId = right.Payload;
    DzTemporary lease(context);
    NTSTATUS status = STATUS_SUCCESS;
    bool swap = true;
    if (left.ValueType == DzValueRegister) {
        status = lease.Acquire("Failed to get a temporary register %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const auto index = static_cast<ULONG>(left.Payload);
        Register *source = RegisterArray::GetRegister(&context->m_Registers, index);
        if (source == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to resolve register %u for EvaluateConvertCcToInterface", index);
            return STATUS_BAD_CONFIGURATION;
        }
        if (source->m_Count == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EvaluateConvertCcToInterface register %u is empty", index);
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG64 i = 0; i < source->m_Count && NT_SUCCESS(status); ++i) {
            IContextCollection *collection = nullptr;
            status = RegisterCollection(source, i, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC in register %u: %!STATUS!", index, status);
                break;
            }
            status = AppendInterfaceToRegister(context->m_Context, collection, interfaceId, lease.Get());
        }
    } else if (IsSelectorValueType(left.ValueType)) {
        status = lease.Acquire("Failed to get a temporary register %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        DzInterfaceRegisterContext convert{context->m_Context, interfaceId, lease.Get()};
        status = TraverseCcElements(context, &left, true, InterfaceToRegisterCallback, &convert);
    } else if (left.ValueType == DzValueIncomingCc || left.ValueType == DzValueIncomingInterface) {
        IContextCollection *collection = nullptr;
        if (left.ValueType == DzValueIncomingCc) {
            collection = context->m_IncomingCollection;
            if (collection == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Incoming context collection is null");
                return STATUS_BAD_CONFIGURATION;
            }
        } else {
            if (context->m_IncomingInterface == nullptr ||
                context->m_IncomingInterface->GetContextCollection() == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Incoming context collection interface is null");
                return STATUS_BAD_CONFIGURATION;
            }
            collection = context->m_IncomingInterface->GetContextCollection();
        }
        swap = false;
        Register::Clear(destination);
        status = AppendInterfaceToRegister(context->m_Context, collection, interfaceId, destination);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected expression left darozazozu type EvaluateConvertCcToInterface: %lu",
                 static_cast<unsigned long>(left.ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    if (status == STATUS_CC_INTERFACE_NOT_FULFILLED) {
        Register::Clear(destination);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("ConvertCcToInterface failed other than  STATUS_CC_INTERFACE_NOT_FULFILLED: %!STATUS!", status);
        Register::Clear(destination);
        return status;
    }
    if (swap) {
        Register::Clear(destination);
        Register::Swap(destination, lease.Get());
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvaluateConvertInterfaceToCc(ExecutionContext *context, const DarozazozuExpression *e, Register *destination)
{
    const DarozazozuValue left = e->Left;
    const DarozazozuValue right = e->Right;
    if (right.ValueType != DzValueUint64) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected expression right darozazozu type EvaluateConvertInterfaceToCc: %lu",
                 static_cast<unsigned long>(right.ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    DzTemporary lease(context);
    NTSTATUS status = STATUS_SUCCESS;
    FormatFilter filter{right.Payload, nullptr};
    if (left.ValueType == DzValueRegister) {
        status = lease.Acquire("Failed to get a temporary register %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        filter.m_Register = lease.Get();
        const auto index = static_cast<ULONG>(left.Payload);
        Register *source = RegisterArray::GetRegister(&context->m_Registers, index);
        if (source == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to resolve register %u for EvaluateConvertInterfaceToCc", index);
            return STATUS_BAD_CONFIGURATION;
        }
        if (source->m_Count == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "EvaluateConvertInterfaceToCc register %u is empty", index);
            return STATUS_BAD_CONFIGURATION;
        }
        for (ULONG64 i = 0; i < source->m_Count && NT_SUCCESS(status); ++i) {
            if (source->GetValueType() != RegisterTypeInterface) {
                status = STATUS_OBJECT_TYPE_MISMATCH;
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Unable to resolve CC interface in register %u index %llu for EvaluateConvertInterfaceToCc: "
                         "%!STATUS!",
                         index, static_cast<ULL>(i), status);
                break;
            }
            const CC_ELEMENT element = CcMakeElement(CcElementInterface, source->m_Slots[i]);
            status = InterfaceToCcCallback(&filter, &element);
            if (!NT_SUCCESS(status) && status != STATUS_CC_INTERFACE_NOT_FULFILLED) {
                LogStatus("EvaluateConvertInterfaceToCc unable to append to destination register: %!STATUS!", status);
            }
        }
    } else if (IsSelectorValueType(left.ValueType)) {
        status = lease.Acquire("Failed to get a temporary register %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        filter.m_Register = lease.Get();
        status = TraverseCcElements(context, &left, true, InterfaceToCcCallback, &filter);
    } else if (left.ValueType == DzValueIncomingInterface) {
        if (context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming CC Interface is null");
            return STATUS_BAD_CONFIGURATION;
        }
        status = lease.Acquire("Failed to get a temporary register %!STATUS!");
        if (!NT_SUCCESS(status)) {
            return status;
        }
        filter.m_Register = lease.Get();
        const CC_ELEMENT element =
            CcMakeElement(CcElementInterface, reinterpret_cast<ULONG64>(context->m_IncomingInterface));
        status = InterfaceToCcCallback(&filter, &element);
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected expression left darozazozu type EvaluateConvertInterfaceToCc: %lu",
                 static_cast<unsigned long>(left.ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    Register::Clear(destination);
    if (status == STATUS_CC_INTERFACE_NOT_FULFILLED) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Register::Swap(destination, lease.Get());
    return STATUS_SUCCESS;
}

// ---- Interpolation (extended 19 to 24) ------------------------------------------------------

NTSTATUS EvaluateInterpolationMatch(ExecutionContext *context, const DarozazozuExtendedExpression *e)
{
    const char *name = DarozazozuExtendedOperatorName(e->Operator);
    if (e->Operator < DzExtMultiMatchInterpolate || e->Operator > DzExtDfaMatchInterpolateBinary ||
        e->OperandCount < 3 || e->DestinationCount < 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unrecognized interpolation operator %s = %u: %!STATUS!", name,
                 static_cast<unsigned>(e->Operator), STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    // 19 and 22 strings, 20 and 23 UTF-16 buffers, 21 and 24 byte buffers.
    const ULONG form = (e->Operator - DzExtMultiMatchInterpolate) % 3;
    const bool strings = form == 0;
    const DarozazozuValue dfa = ExtendedOperand(e, 0);
    const DarozazozuValue inputOperand = ExtendedOperand(e, 1);
    const DarozazozuValue interpolantOperand = ExtendedOperand(e, 2);
    const void *automaton = nullptr;
    ULONG size = 0;
    NTSTATUS status = ResolveAutomaton(context, &dfa, &automaton, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot resolve DFA value in %s expression: %!STATUS!", name, status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolved operands to %s expression: %!STATUS!", name, status);
        return status;
    }
    DzResolvedArray inputs;
    DzResolvedArray interpolants;
    status = strings ? ResolveStringArray(context, &inputOperand, &inputs)
                     : ResolveBufferArray(context, &inputOperand, &inputs);
    // Nothing resolved leaves the register untyped, which the array
    // conversion refuses.
    if (NT_SUCCESS(status) && inputs.m_Count == 0) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "Cannot resolve input string values in %s expression: %!STATUS!"
                         : "Cannot resolve input buffer values in %s expression: %!STATUS!",
                 name, status);
    } else if (inputs.m_Count > DZ_MAX_AUTOMATON_INPUTS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Number of inputs exceeds maximum in %s expression", name);
        status = STATUS_BAD_CONFIGURATION;
    }
    if (NT_SUCCESS(status)) {
        status = strings ? ResolveStringArray(context, &interpolantOperand, &interpolants)
                         : ResolveBufferArray(context, &interpolantOperand, &interpolants);
        if (NT_SUCCESS(status) && interpolants.m_Count == 0) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     strings ? "Cannot resolve interpolant string values in %s expression: %!STATUS!"
                             : "Cannot resolve interpolant buffer values in %s expression: %!STATUS!",
                     name, status);
        } else if (interpolants.m_Count > DZ_MAX_AUTOMATON_INPUTS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Number of interpolants exceeds maximum in %s expression", name);
            status = STATUS_BAD_CONFIGURATION;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolved operands to %s expression: %!STATUS!", name, status);
        ReleaseResolvedArray(&interpolants);
        ReleaseResolvedArray(&inputs);
        return status;
    }
    const ULONG type = strings ? DfaInputUnicodeString : form == 1 ? DfaInputLargeString : DfaInputBinary;
    const DfaInputStrings in{type, DfaInputValid, static_cast<UCHAR>(inputs.m_Count), inputs.m_Items};
    const DfaInputStrings with{type, DfaInputValid, static_cast<UCHAR>(interpolants.m_Count), interpolants.m_Items};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    // Through the automaton's cache where the program holds one.
    const DzPlainInterpolationEntry plain = strings     ? DfaFindInterpolationMatchMultipleStrings
                                            : form == 1 ? DfaFindInterpolationMatchMultipleLargeStrings
                                                        : DfaFindInterpolationMatchLargeStringsBinary;
    const DzCachedInterpolationEntry cached = strings     ? DfaFindInterpolationMatchMultipleStringsCached
                                              : form == 1 ? DfaFindInterpolationMatchMultipleLargeStringsCached
                                                          : DfaFindInterpolationMatchLargeStringsBinaryCached;
    status = DzRunInterpolation(context->m_AutomatonCaches, automaton, &in, &with, &result, plain, cached);
    ReleaseResolvedArray(&interpolants);
    ReleaseResolvedArray(&inputs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 strings ? "DfaFindInterpolationMatchMultipleStrings failed in %s expression: %!STATUS!"
                         : "DfaFindInterpolationMatch failed in %s expression: %!STATUS!",
                 name, status);
        return status;
    }
    const USHORT index = ExtendedDestination(e);
    Register *destination = RegisterArray::GetRegister(&context->m_Registers, index);
    if (destination == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid destination register %u in %s expression: %!STATUS!",
                 static_cast<unsigned>(index), name, STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    const ULONG64 mask = (result.Flags & DfaResultMatched) != 0 ? result.MatchMask : 0;
    status = SetOne(destination, RegisterTypeUInt64, mask);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set %s result in register %u: %!STATUS!", name,
                 static_cast<unsigned>(index), status);
    }
    return status;
}

// ---- Capture groups (extended 25 to 27) -------------------------------------------------------

namespace {

struct Group {
    ULONG Start;
    ULONG End;
    bool Took;
    ReferencedUnicodeString *Text;
    ReferencedSizedBuffer *Bytes;
};

NTSTATUS AppendCounted(IPopulateCollection *populate, USHORT label, UCHAR kind, ULONG64 value)
{
    const CC_ELEMENT element = CcMakeElement(kind, value);
    return populate->AppendElement(label, &element);
}

// The container of one entry per group over the referenced input.
NTSTATUS BuildSubmatchIndices(ExecutionContext *context, const char *name, ULONG64 containerFormat, ULONG64 entryFormat,
                              bool string, const void *inputValue, const Group *groups, ULONG count,
                              IContextCollection **container)
{
    *container = nullptr;
    IContextCollection *entries[DZ_MAX_SUBMATCH_GROUPS] = {};
    ULONG built = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG g = 0; g < count && NT_SUCCESS(status); ++g) {
        IPopulateCollection *populate = nullptr;
        status = DzCreateCollection(context, entryFormat, &populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to initialize SubmatchIndex builder: %!STATUS!", name, status);
            break;
        }
        status = AppendCounted(populate, 2, CcElementUInt32, groups[g].Start);
        if (NT_SUCCESS(status)) {
            status = AppendCounted(populate, 0, CcElementUInt32, groups[g].End);
        }
        if (NT_SUCCESS(status) && groups[g].Took) {
            status = string
                         ? AppendCounted(populate, 1, CcElementUnicodeString, reinterpret_cast<ULONG64>(groups[g].Text))
                         : AppendCounted(populate, 1, CcElementSizedBuffer, reinterpret_cast<ULONG64>(groups[g].Bytes));
        }
        if (NT_SUCCESS(status)) {
            status = populate->CollectionCompleted(&entries[g]);
        }
        populate->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to build SubmatchIndex context collection: %!STATUS!", name,
                     status);
            break;
        }
        ++built;
    }
    IPopulateCollection *populate = nullptr;
    if (NT_SUCCESS(status)) {
        status = DzCreateCollection(context, containerFormat, &populate);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to initialize SubmatchIndices builder: %!STATUS!", name, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = AppendCounted(populate, 1, string ? CcElementUnicodeString : CcElementSizedBuffer,
                               reinterpret_cast<ULONG64>(inputValue));
        for (ULONG g = 0; g < built && NT_SUCCESS(status); ++g) {
            status = AppendCounted(populate, 0, CcElementCollection, reinterpret_cast<ULONG64>(entries[g]));
        }
        if (NT_SUCCESS(status)) {
            status = populate->CollectionCompleted(container);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to build SubmatchIndices: %!STATUS!", name, status);
        }
    }
    ReleaseInterface(populate);
    for (ULONG g = 0; g < built; ++g) {
        entries[g]->Release();
    }
    return status;
}

} // namespace

NTSTATUS EvaluateRegexSubmatch7(ExecutionContext *context, const DarozazozuExtendedExpression *e)
{
    const char *name = DarozazozuExtendedOperatorName(e->Operator);
    if (e->OperandCount < 3 || e->DestinationCount < 1) {
        return STATUS_BAD_CONFIGURATION;
    }
    const bool string = e->Operator == DzExtRegexSubmatch7;
    const bool wide = e->Operator == DzExtRegexSubmatch7 + 1;
    const USHORT index = ExtendedDestination(e);
    Register *destination = RegisterArray::GetRegister(&context->m_Registers, index);
    if (destination == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to get destination register %u: %!STATUS!", name,
                 static_cast<unsigned>(index), STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    const DarozazozuValue inputOperand = ExtendedOperand(e, 0);
    const DarozazozuValue dfa = ExtendedOperand(e, 1);
    const DarozazozuValue groupsOperand = ExtendedOperand(e, 2);
    DzTemporary value(context);
    NTSTATUS status = value.Acquire("Failed to get a temporary register: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = string ? ResolveStringValue(context, &inputOperand, value.Get())
                    : ResolveBufferValue(context, &inputOperand, value.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to resolve the input string: %!STATUS!", name, status);
        return status;
    }
    const void *automaton = nullptr;
    ULONG size = 0;
    status = ResolveAutomaton(context, &dfa, &automaton, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to resolve DFA value: %!STATUS!", name, status);
        return status;
    }
    const Register *held = value.Get();
    if (held->GetValueType() != (string ? RegisterTypeString : RegisterTypeBuffer) || held->m_Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to Get local Register value", name);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const ULONG64 inputValue = held->m_Slots[0];
    const void *input = string ? static_cast<const void *>(ReferencedUnicodeString::GetString(
                                     reinterpret_cast<const ReferencedUnicodeString *>(inputValue)))
                               : static_cast<const void *>(ReferencedSizedBuffer::GetBuffer(
                                     reinterpret_cast<const ReferencedSizedBuffer *>(inputValue)));
    const ULONG count = groupsOperand.Payload > DZ_MAX_SUBMATCH_GROUPS ? DZ_MAX_SUBMATCH_GROUPS
                                                                       : static_cast<ULONG>(groupsOperand.Payload);
    DfaCapture captures[DZ_MAX_SUBMATCH_GROUPS];
    for (DfaCapture &c : captures) {
        c = DfaCapture{0, 0, DfaCaptureNotSet, DfaCaptureNotSet};
    }
    const void *strings[1] = {input};
    const DfaInputStrings record{string ? DfaInputUnicodeString
                                 : wide ? DfaInputLargeString
                                        : DfaInputBinary,
                                 DfaInputValid, 1, strings};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    result.CaptureSlotCount = static_cast<UCHAR>(count);
    result.Captures = count != 0 ? captures : nullptr;
    status = RunSingleInput(context, automaton, string, wide, &record, &result);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to perform DFA match: %!STATUS!", name, status);
        return status;
    }
    if ((result.Flags & DfaResultMatched) == 0) {
        Register::Clear(destination);
        return STATUS_SUCCESS;
    }
    const ULONG length = UnitLength(input, string, wide);
    Group groups[DZ_MAX_SUBMATCH_GROUPS] = {};
    for (ULONG g = 0; g < count && NT_SUCCESS(status); ++g) {
        const DfaCapture &c = captures[g];
        if (c.StartOffset == DfaCaptureNotSet || c.EndOffset == DfaCaptureNotSet) {
            continue;
        }
        if (!string && !wide) {
            groups[g].Start = c.StartOffset;
            groups[g].End = c.EndOffset;
        } else {
            if ((c.StartOffset & 0x80000000u) != 0 || (c.EndOffset & 0x80000000u) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Unexpected: DFA capture group indexes (%u, %u) overflow ULONG", name,
                         c.StartOffset, c.EndOffset);
                status = STATUS_INTERNAL_ERROR;
                break;
            }
            groups[g].Start = c.StartOffset * 2;
            groups[g].End = c.EndOffset * 2;
        }
        // Only text inside the input is copied.
        if (!CaptureInside(c, length)) {
            status = STATUS_INTERNAL_ERROR;
        } else if (string && groups[g].End - groups[g].Start > 0xFFFF) {
            status = STATUS_INVALID_PARAMETER;
        } else if (string) {
            status = CreateStringFromConstant(static_cast<USHORT>(groups[g].End - groups[g].Start),
                                              static_cast<const UNICODE_STRING *>(input)->Buffer + c.StartOffset,
                                              &groups[g].Text);
        } else {
            status = CreateBufferFromConstant(groups[g].End - groups[g].Start,
                                              static_cast<const SIZED_BUFFER *>(input)->Data + groups[g].Start,
                                              &groups[g].Bytes);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "(%s) Failed to extract %uth DFA capture group with indexes (%u, %u): %!STATUS!", name, g,
                     c.StartOffset, c.EndOffset, status);
            break;
        }
        groups[g].Took = true;
    }
    IContextCollection *container = nullptr;
    if (NT_SUCCESS(status)) {
        const ULONG64 containerFormat = string ? DzFormatSubmatchIndices
                                        : wide ? DzFormatSubmatchIndicesLargeUnicode
                                               : DzFormatSubmatchIndicesBinary;
        status = BuildSubmatchIndices(context, name, containerFormat, containerFormat - 1, string,
                                      reinterpret_cast<const void *>(inputValue), groups, count, &container);
    }
    if (NT_SUCCESS(status)) {
        Register::Clear(destination);
        status = Register::AppendValue(destination, RegisterTypeCollection, reinterpret_cast<ULONG64>(container));
        container->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to write SubmatchIndices to destination register: %!STATUS!", name,
                     status);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "(%s) Failed to build the SubmatchIndices context collection: %!STATUS!", name,
                 status);
    }
    for (ULONG g = 0; g < count; ++g) {
        if (groups[g].Text != nullptr) {
            ReferencedUnicodeString::Release(groups[g].Text);
        }
        if (groups[g].Bytes != nullptr) {
            ReferencedSizedBuffer::Release(groups[g].Bytes);
        }
    }
    return status;
}
