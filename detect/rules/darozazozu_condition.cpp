#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_condition.h"

#include "core/collections/cc_interfaces.h"
#include "core/object.h"
#include "detect/dfa/dfa_entry.h"
#include "detect/rules/darozazozu_elements.h"
#include "detect/rules/darozazozu_eval.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_run_caches.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/trace.h"

using namespace dzeval;

namespace {

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

// ---- Numbers ------------------------------------------------------------------

NTSTATUS NumericCondition(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    ULONG64 l = 0;
    ULONG64 r = 0;
    NTSTATUS status = ResolveNumericValue(context, &left, &l);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve left numeric value in Numeric Comparison Conditional");
        return status;
    }
    status = ResolveNumericValue(context, &right, &r);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve right numeric value in Numeric Comparison Conditional");
        return status;
    }
    switch (c->Operator) {
    case 0:
        *truth = l == r;
        break;
    case 1:
        *truth = l > r;
        break;
    case 2:
        *truth = l < r;
        break;
    case 12:
        *truth = (l & r) == r;
        break;
    default: // 13
        *truth = (l & r) != 0;
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TypedNumericCondition(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    const ULONG family = SelectFamily(context, kUnsignedFirst, 8, &left, &right);
    if (family == RegisterTypeEmpty) {
        LogStatus("Left and Right Types do not match: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = EvaluateNumericCondition(context, family, c, truth);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to resolve or evaluate numeric condition: %!STATUS!", status);
    }
    return status;
}

// ---- Strings and buffers ---------------------------------------------------------

// Truth of a three-way result for the comparison types (equal, less, ...).
BOOLEAN FromOrder(USHORT type, LONG order)
{
    switch (type) {
    case 5:
    case 6:
    case 7:
    case 10:
        return order == 0;
    case 19:
    case 20:
    case 45:
        return order < 0;
    case 21:
    case 22:
    case 43:
        return order > 0;
    case 23:
    case 24:
    case 46:
        return order <= 0;
    case 25:
    case 26:
    case 44:
        return order >= 0;
    default: // 27, 28, 36, 37
        return order != 0;
    }
}

NTSTATUS StringComparison(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    // Odd types compare exactly, even ones folded.
    const BOOLEAN ignoreCase = (c->Operator % 2) == 0 ? TRUE : FALSE;
    UNICODE_STRING directLeft{};
    UNICODE_STRING directRight{};
    if (DirectText(context, &left, &directLeft) && DirectText(context, &right, &directRight)) {
        *truth = FromOrder(c->Operator, CompareUnicodeStrings(&directLeft, &directRight, ignoreCase));
        return STATUS_SUCCESS;
    }
    DzTemporary l(context);
    DzTemporary r(context);
    const char *lease = "Failed to get a temporary register in String Comparison Conditional: %!STATUS!";
    NTSTATUS status = l.Acquire(lease);
    if (NT_SUCCESS(status)) {
        status = r.Acquire(lease);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveStringValue(context, &left, l.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve left string value in String Comparison Conditional");
        return status;
    }
    status = ResolveStringValue(context, &right, r.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve right string value in String Comparison Conditional");
        return status;
    }
    PCUNICODE_STRING a = nullptr;
    PCUNICODE_STRING b = nullptr;
    status = LocalString(l.Get(), &a);
    if (NT_SUCCESS(status)) {
        status = LocalString(r.Get(), &b);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *truth = FromOrder(c->Operator, CompareUnicodeStrings(a, b, ignoreCase));
    return STATUS_SUCCESS;
}

NTSTATUS BufferComparison(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    DzTemporary l(context);
    DzTemporary r(context);
    const char *lease = "Failed to get a temporary register in Buffer Comparison Conditional: %!STATUS!";
    NTSTATUS status = l.Acquire(lease);
    if (NT_SUCCESS(status)) {
        status = r.Acquire(lease);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ResolveBufferValue(context, &left, l.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve left buffer value in Buffer Comparison Conditional");
        return status;
    }
    status = ResolveBufferValue(context, &right, r.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve right buffer value in Buffer Comparison Conditional");
        return status;
    }
    const SIZED_BUFFER *a = nullptr;
    const SIZED_BUFFER *b = nullptr;
    status = LocalBuffer(l.Get(), &a);
    if (NT_SUCCESS(status)) {
        status = LocalBuffer(r.Get(), &b);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto *ra = reinterpret_cast<const ReferencedSizedBuffer *>(l.Get()->m_Slots[0]);
    const auto *rb = reinterpret_cast<const ReferencedSizedBuffer *>(r.Get()->m_Slots[0]);
    *truth = FromOrder(c->Operator, CompareBuffers(ra, rb));
    return STATUS_SUCCESS;
}

NTSTATUS EmptyCondition(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const bool strings = c->Operator == 32;
    DzTemporary value(context);
    NTSTATUS status = value.Acquire(strings
                                        ? "Failed to get a temporary register in String Empty Conditional: %!STATUS!"
                                        : "Failed to get a temporary register in Buffer Empty Conditional: %!STATUS!");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (strings) {
        status = ResolveStringValue(context, &left, value.Get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve left string value in String Empty Conditional");
            return status;
        }
        PCUNICODE_STRING s = nullptr;
        status = LocalString(value.Get(), &s);
        if (NT_SUCCESS(status)) {
            *truth = s->Length == 0;
        }
        return status;
    }
    status = ResolveBufferValue(context, &left, value.Get());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve left buffer value in Buffer Empty Conditional");
        return status;
    }
    const SIZED_BUFFER *b = nullptr;
    status = LocalBuffer(value.Get(), &b);
    if (NT_SUCCESS(status)) {
        *truth = b->Size == 0;
    }
    return status;
}

// ---- Automata -------------------------------------------------------------------

NTSTATUS RegexCondition(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    struct Form {
        const char *Lease;
        const char *Left;
        const char *Dfa;
        const char *Run;
        ULONG InputType;
        DzPlainEntry Entry;
        DzCachedEntry Cached;
    };
    static const Form kString{"Failed to get a temporary register in Regex Conditional: %!STATUS!",
                              "Can not resolve left string value in Regex Conditional",
                              "Can not resolve DFA value in Regex Conditional",
                              "DfaFindMatch failed in BurnRegexMatch conditional",
                              DfaInputUnicodeString,
                              DfaFindMatch,
                              DfaFindMatchCached};
    static const Form kLarge{"Failed to get a temporary register in RegexMatchLargeUnicode Conditional: %!STATUS!",
                             "Can not resolve left buffer value in RegexMatchLargeUnicode Conditional",
                             "Can not resolve DFA value in RegexMatchLargeUnicode Conditional",
                             "DfaFindMatchLargeString failed in BurnRegexMatchLargeUnicode conditional",
                             DfaInputLargeString,
                             DfaFindMatchLargeString,
                             DfaFindMatchLargeStringCached};
    static const Form kBinary{"Failed to get a temporary register in RegexMatchBinary Conditional: %!STATUS!",
                              "Can not resolve left string value in RegexMatchBinary Conditional",
                              "Can not resolve DFA value in RegexMatchBinary Conditional",
                              "DfaFindMatchLargeStringsBinary failed in BurnRegexMatchBinary conditional",
                              DfaInputBinary,
                              DfaFindMatchLargeStringsBinary,
                              DfaFindMatchLargeStringsBinaryCached};
    const Form &form = c->Operator == 3 ? kString : c->Operator == 9 ? kLarge : kBinary;
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    DzTemporary value(context);
    const void *input = nullptr;
    PCUNICODE_STRING directString = nullptr;
    const SIZED_BUFFER *directBuffer = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (c->Operator == 3 ? DirectString(context, &left, &directString) : DirectBuffer(context, &left, &directBuffer)) {
        input = c->Operator == 3 ? static_cast<const void *>(directString) : static_cast<const void *>(directBuffer);
    } else {
        status = value.Acquire(form.Lease);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = c->Operator == 3 ? ResolveStringValue(context, &left, value.Get())
                                  : ResolveBufferValue(context, &left, value.Get());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, form.Left);
            return status;
        }
    }
    const void *automaton = nullptr;
    ULONG size = 0;
    status = ResolveAutomaton(context, &right, &automaton, &size);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, form.Dfa);
        return status;
    }
    if (input == nullptr) {
        if (c->Operator == 3) {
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
    }
    const void *strings[1] = {input};
    const DfaInputStrings record{form.InputType, DfaInputValid, 1, strings};
    DfaMatchResult result{};
    result.Flags = DfaResultPrepared;
    status = DzRunAutomaton(context->m_AutomatonCaches, automaton, &record, &result, form.Entry, form.Cached);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, form.Run);
        return status;
    }
    *truth = (result.Flags & DfaResultMatched) != 0;
    return STATUS_SUCCESS;
}

// ---- Tags -------------------------------------------------------------------------

struct TagRefs {
    ITagCollection *Left = nullptr;
    ITagCollection *Right = nullptr;
    ITagSet *LeftSet = nullptr;
    ITagSet *RightSet = nullptr;
    ~TagRefs()
    {
        ReleaseInterface(RightSet);
        ReleaseInterface(LeftSet);
        ReleaseInterface(Right);
        ReleaseInterface(Left);
    }
};

NTSTATUS TagCondition(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    const bool pair = c->Operator != 14;
    TagRefs refs;
    NTSTATUS status = ResolveTagCollection(context, &left, &refs.Left);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot resolve left tag collection value in tag collection conditional");
        return status;
    }
    if (pair) {
        status = ResolveTagCollection(context, &right, &refs.Right);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot resolve right tag collection value in tag collection conditional");
            return status;
        }
    }
    if (refs.Left == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing left tag collection");
        return STATUS_INVALID_PARAMETER_1;
    }
    if (pair && refs.Right == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Missing right tag collection");
        return STATUS_INVALID_PARAMETER_2;
    }
    bool answer = false;
    switch (c->Operator) {
    case 14: {
        ULONG count = 0;
        status = refs.Left->GetTagCount(&count);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to compute tag count: %!STATUS!", status);
            return status;
        }
        answer = count == 0;
        break;
    }
    case 15: {
        status = CreateTagSetFromCollection(context->m_Context, refs.Left, &refs.LeftSet);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to build temporary tag set from tag collection: %!STATUS!", status);
            return status;
        }
        status = refs.LeftSet->IntersectWith(refs.Right);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to compute intermediate tag collection intersection: %!STATUS!", status);
            return status;
        }
        bool empty = true;
        status = refs.LeftSet->IsEmpty(&empty);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to determine tag set emptiness: %!STATUS!", status);
            return status;
        }
        answer = !empty;
        break;
    }
    case 16:
        status = refs.Left->IsSubsetOf(refs.Right, &answer);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to compute whether tag collection is a subset: %!STATUS!", status);
            return status;
        }
        break;
    case 17:
        status = refs.Right->IsSubsetOf(refs.Left, &answer);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to compute whether tag collection is a superset: %!STATUS!", status);
            return status;
        }
        break;
    default: // 18
        status = CreateTagSetFromCollection(context->m_Context, refs.Right, &refs.RightSet);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to create TagSet for matchgroup limits: %!STATUS!", status);
            return status;
        }
        status = CreateTagSetFromCollection(context->m_Context, refs.Left, &refs.LeftSet);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to build temporary tag set from tag collection: %!STATUS!", status);
            return status;
        }
        status = refs.LeftSet->IntersectsRange(refs.RightSet, &answer);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to determine inclusion in matchgroup: %!STATUS!", status);
            return status;
        }
        break;
    }
    *truth = answer ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// ---- Interfaces -------------------------------------------------------------------

NTSTATUS CollectionOf(const Register *reg, ULONG64 index, IContextCollection **collection)
{
    if (reg->GetValueType() == RegisterTypeCollection) {
        *collection = reinterpret_cast<IContextCollection *>(reg->m_Slots[index]);
        return STATUS_SUCCESS;
    }
    if (reg->GetValueType() == RegisterTypeInterface) {
        *collection = reinterpret_cast<IContextInterface *>(reg->m_Slots[index])->GetContextCollection();
        return *collection != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS InterfaceCondition(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    const DarozazozuValue left = c->Left;
    const DarozazozuValue right = c->Right;
    if (right.ValueType != DzValueUint64) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected conditional right darozazozu type %lu",
                 static_cast<unsigned long>(right.ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(context->m_Context, &factory);
    if (!NT_SUCCESS(status)) {
        LogStatus("Couldn't get ContextCollectionFactory: %!STATUS!", status);
        return status;
    }
    ICcInterface *definition = nullptr;
    status = factory->GetInterface(right.Payload, &definition);
    ReleaseInterface(factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get interface defintion for ID %llu: %!STATUS!",
                 static_cast<unsigned long long>(right.Payload), status);
        return status;
    }
    auto fulfils = [&](IContextCollection *collection) {
        const CcLabelFulfillment *labels = nullptr;
        return NT_SUCCESS(definition->GetFulfillment(collection->GetFormatId(), &labels));
    };
    bool all = true;
    switch (left.ValueType) {
    case DzValueRegister: {
        const auto index = static_cast<ULONG>(left.Payload);
        Register *reg = RegisterArray::GetRegister(&context->m_Registers, index);
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to resolve register %u", index);
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        if (reg->m_Count == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Register %u is empty, at least 1 value expected", index);
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        for (ULONG64 i = 0; i < reg->m_Count && all; ++i) {
            IContextCollection *collection = nullptr;
            status = CollectionOf(reg, i, &collection);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC in register %u: %!STATUS!", index, status);
                break;
            }
            all = fulfils(collection);
        }
        break;
    }
    case DzValueIncomingCc:
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming context collection is null");
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        all = fulfils(context->m_IncomingCollection);
        break;
    case DzValueIncomingInterface:
        if (context->m_IncomingInterface == nullptr ||
            context->m_IncomingInterface->GetContextCollection() == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming context collection interface is null");
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        all = fulfils(context->m_IncomingInterface->GetContextCollection());
        break;
    default:
        if (!IsSelectorValueType(left.ValueType)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected expression left darozazozu type %lu",
                     static_cast<unsigned long>(left.ValueType));
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
        {
            UCHAR result = 1;
            DzInterfaceCheckContext check{definition, &result};
            status = TraverseCcElements(context, &left, true, InterfaceCheckCallback, &check);
            if (status == STATUS_CC_INTERFACE_NOT_FULFILLED) {
                status = STATUS_SUCCESS;
                all = false;
            } else if (!NT_SUCCESS(status)) {
                LogStatus("Failed traversing CC elements: %!STATUS!", status);
            }
        }
        break;
    }
    ReleaseInterface(definition);
    if (NT_SUCCESS(status)) {
        *truth = all ? TRUE : FALSE;
    }
    return status;
}

NTSTATUS Dispatch(ExecutionContext *context, const DarozazozuCondition *c, BOOLEAN *truth)
{
    switch (c->Operator) {
    case 0:
    case 1:
    case 2:
    case 12:
    case 13:
        return NumericCondition(context, c, truth);
    case 3:
    case 9:
    case 11:
        return RegexCondition(context, c, truth);
    case 4: {
        const DarozazozuValue left = c->Left;
        const NTSTATUS status = ResolveExistence(context, &left, truth);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Can not resolve context selector in Exists Conditional");
            *truth = FALSE;
        }
        return status;
    }
    case 8: {
        const DarozazozuValue left = c->Left;
        Register *reg = nullptr;
        const NTSTATUS status = ResolveRegisterOperand(context, &left, &reg);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve left Register: %!STATUS!", status);
            return status;
        }
        *truth = reg->IsEmpty() ? FALSE : TRUE;
        return STATUS_SUCCESS;
    }
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
        return TagCondition(context, c, truth);
    case 29:
    case 30:
    case 31:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
        return TypedNumericCondition(context, c, truth);
    case 32:
    case 33:
    case 34:
        return EmptyCondition(context, c, truth);
    case 35:
        return InterfaceCondition(context, c, truth);
    case 7:
    case 10:
    case 36:
    case 37:
    case 43:
    case 44:
    case 45:
    case 46:
        return BufferComparison(context, c, truth);
    default: // 5, 6, 19 to 28
        return StringComparison(context, c, truth);
    }
}

} // namespace

NTSTATUS EvaluateCondition(ExecutionContext *context, const DarozazozuCondition *condition, BOOLEAN *truth,
                           DzTraceEntry *entry)
{
    *truth = FALSE;
    if (entry != nullptr) {
        std::memcpy(entry->m_Record, condition, sizeof(DarozazozuCondition));
        entry->m_RecordSize = sizeof(DarozazozuCondition);
    }
    if (condition->Operator > DzLastConditionType) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unknown Darozazozu Conditional.");
        return STATUS_BAD_CONFIGURATION;
    }
    const NTSTATUS status = Dispatch(context, condition, truth);
    if (!NT_SUCCESS(status)) {
        *truth = FALSE;
    }
    if (entry != nullptr) {
        entry->m_Truth = *truth;
    }
    return status;
}
