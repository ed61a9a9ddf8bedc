#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_structure.h"

#include <cstring>
#include <vector>

#include "core/collections/cc_construct.h"
#include "core/collections/cc_populate.h"
#include "detect/rules/darozazozu_behavior.h"
#include "detect/rules/darozazozu_eval.h"
#include "detect/rules/darozazozu_resolve.h"
#include "detect/rules/darozazozu_storage.h"
#include "detect/rules/darozazozu_typed.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

using namespace dzeval;

namespace {

using UL = unsigned long;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

template <typename T>
bool Record(const DarozazozuTable &table, USHORT index, T *record)
{
    if (index >= table.Count) {
        return false;
    }
    *record = TableRecord<T>(table, index);
    return true;
}

template <typename T>
T ArrayEntry(ULONG64 array, ULONG index)
{
    T value;
    std::memcpy(&value, At<UCHAR>(array) + size_t{index} * sizeof(T), sizeof(T));
    return value;
}

const DarozazozuTable *InstructionList(const DarozazozuConfig *config, USHORT index)
{
    return index < config->InstructionLists.Count ? At<DarozazozuTable>(config->InstructionLists.Items) + index
                                                  : nullptr;
}

bool IsUnsignedLiteral(USHORT type) { return type <= DzValueUint64; }
bool IsSignedLiteral(USHORT type) { return type >= 19 && type <= 22; }
bool IsLiteralValueType(USHORT type)
{
    return type <= DzValueString || type == DzValueBuffer || type == DzValueTagValueBuffer || type == DzValueBuffer15 ||
           IsSignedLiteral(type);
}

// The first collection (or an interface's collection) of a register: a
// new reference (borrowed from the register with addRef false);
// STATUS_OBJECT_TYPE_MISMATCH or STATUS_INDEX_OUT_OF_BOUNDS.
QV_HOT_PATH NTSTATUS FirstCollection(const Register *reg, bool interfacesToo, IContextCollection **collection,
                                     bool addRef = true)
{
    *collection = nullptr;
    const ULONG type = reg->GetValueType();
    if (type != RegisterTypeCollection && !(interfacesToo && type == RegisterTypeInterface)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (reg->m_Count == 0) {
        return STATUS_INDEX_OUT_OF_BOUNDS;
    }
    IContextCollection *c = type == RegisterTypeCollection
                                ? reinterpret_cast<IContextCollection *>(reg->m_Slots[0])
                                : reinterpret_cast<IContextInterface *>(reg->m_Slots[0])->GetContextCollection();
    if (c != nullptr && addRef) {
        c->AddRef();
    }
    *collection = c;
    return STATUS_SUCCESS;
}

// A selector's one element as a collection (or an interface's): a new
// reference; STATUS_OBJECT_TYPE_MISMATCH for any other element.
NTSTATUS SelectorCollection(ExecutionContext *context, const DarozazozuValue *operand, bool interfacesToo,
                            IContextCollection **collection, NTSTATUS *resolution)
{
    *collection = nullptr;
    CC_ELEMENT element{};
    *resolution = ResolveSelectorElement(context, operand, &element);
    if (!NT_SUCCESS(*resolution)) {
        return *resolution;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (element.Kind == CcElementCollection && element.Collection != nullptr) {
        element.Collection->AddRef();
        *collection = element.Collection;
    } else if (interfacesToo && element.Kind == CcElementInterface && element.Interface != nullptr &&
               element.Interface->GetContextCollection() != nullptr) {
        *collection = element.Interface->GetContextCollection();
        (*collection)->AddRef();
    } else {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    ReleaseCcElementValue(&element);
    return status;
}

Register *WindowRegister(ExecutionContext *context, ULONG64 payload)
{
    return RegisterArray::GetRegister(&context->m_Registers, static_cast<USHORT>(payload));
}

// ---- ConstructCC ------------------------------------------------------------------------------

struct LabelTarget {
    ULONG RegisterType; // 0: any numeric (label type 7)
    UCHAR Kind;
};

QV_HOT_PATH bool TargetOf(USHORT labelType, LabelTarget *target)
{
    switch (labelType) {
    case 1:
    case 5:
    case 9:
    case 15:
        *target = {RegisterTypeUInt32, CcElementUInt32};
        return true;
    case 2:
    case 14:
        *target = {RegisterTypeUInt8, CcElementUInt8};
        return true;
    case 18:
        *target = {RegisterTypeUInt16, CcElementUInt16};
        return true;
    case 6:
    case 10:
    case 16:
        *target = {RegisterTypeUInt64, CcElementUInt64};
        return true;
    case 21:
        *target = {RegisterTypeInt8, CcElementInt8};
        return true;
    case 22:
        *target = {RegisterTypeInt16, CcElementInt16};
        return true;
    case 23:
        *target = {RegisterTypeInt32, CcElementInt32};
        return true;
    case 8:
        *target = {RegisterTypeInt64, CcElementInt64};
        return true;
    case 7:
        *target = {0, CcElementInt64};
        return true;
    case 11:
    case 20:
        *target = {RegisterTypeBuffer, CcElementSizedBuffer};
        return true;
    case 17:
        *target = {RegisterTypeString, CcElementUnicodeString};
        return true;
    case 13:
        *target = {RegisterTypeTagCollection, CcElementTagCollection};
        return true;
    case 4:
        *target = {RegisterTypeCollection, CcElementCollection};
        return true;
    default:
        return false;
    }
}

LONG64 SignExtend(ULONG type, ULONG64 v)
{
    switch (type) {
    case RegisterTypeInt8:
        return static_cast<int8_t>(v);
    case RegisterTypeInt16:
        return static_cast<int16_t>(v);
    case RegisterTypeInt32:
        return static_cast<int32_t>(v);
    default:
        return static_cast<LONG64>(v);
    }
}

struct LabelFill {
    ExecutionContext *Context;
    IPopulateCollection *Populate;
    USHORT Label;
    USHORT LabelType;
    bool AsInterfaces;
    ULONG64 InterfaceId;

    NTSTATUS Append(UCHAR kind, ULONG64 value) const
    {
        const CC_ELEMENT element = CcMakeElement(kind, value);
        return AppendElement(Context->m_Context, Label, AsInterfaces, InterfaceId, &element, Populate);
    }
    // Append for a number: AppendElement converts collections only, so a
    // number goes to the collection directly, with AppendElement's message.
    NTSTATUS AppendNumber(UCHAR kind, ULONG64 value) const
    {
        const CC_ELEMENT element = CcMakeElement(kind, value);
        const NTSTATUS status = Populate->AppendElement(Label, &element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to append context element: %!STATUS!", status);
        }
        return status;
    }
};

QV_HOT_PATH NTSTATUS FillFromLiteral(const LabelFill &fill, const DarozazozuValue &source)
{
    const USHORT type = source.ValueType;
    const USHORT label = fill.LabelType;
    LabelTarget target{};
    if (label == 7 && (IsUnsignedLiteral(type) || IsSignedLiteral(type))) {
        LONG64 value = 0;
        bool literal = false;
        const NTSTATUS status = ResolveInt64Value(fill.Context, &source, &value, &literal);
        return NT_SUCCESS(status) ? fill.Append(CcElementInt64, static_cast<ULONG64>(value)) : status;
    }
    if (IsUnsignedLiteral(type) && TargetOf(label, &target) &&
        (target.RegisterType == RegisterTypeUInt32 || target.RegisterType == RegisterTypeUInt8 ||
         target.RegisterType == RegisterTypeUInt64) &&
        label != 18) {
        const ULONG64 value = source.Payload;
        if (target.RegisterType == RegisterTypeUInt8 && value > 0xFF) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to map invalid uint8 literal: %lu", static_cast<UL>(value));
            return STATUS_BAD_CONFIGURATION;
        }
        if (target.RegisterType == RegisterTypeUInt32 && value > 0xFFFFFFFFull) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to map invalid literal.");
            return STATUS_BAD_CONFIGURATION;
        }
        return fill.AppendNumber(target.Kind, value);
    }
    if (IsSignedLiteral(type) && (label == 8 || label == 21)) {
        DzTemporary value(fill.Context);
        NTSTATUS status = value.Acquire();
        if (NT_SUCCESS(status)) {
            status = WriteValue(fill.Context, &source, value.Get());
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const LONG64 v = SignExtend(value.Get()->GetValueType(), value.Get()->m_Slots[0]);
        if (label == 21 && (v < -128 || v > 127)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to map invalid int8 literal: %lu", static_cast<UL>(v));
            return STATUS_BAD_CONFIGURATION;
        }
        return fill.Append(label == 21 ? CcElementInt8 : CcElementInt64, static_cast<ULONG64>(v));
    }
    const bool buffer = (type == DzValueBuffer || type == DzValueBuffer15) && (label == 11 || label == 20);
    const bool tags = type == DzValueTagValueBuffer && label == 13;
    const bool text = type == DzValueString && label == 17;
    if (!buffer && !tags && !text) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to map invalid literal.");
        return STATUS_BAD_CONFIGURATION;
    }
    DzTemporary value(fill.Context);
    NTSTATUS status = value.Acquire();
    if (NT_SUCCESS(status)) {
        status = WriteValue(fill.Context, &source, value.Get());
    }
    if (!NT_SUCCESS(status) || value.Get()->m_Count != 1) {
        LogStatus(buffer ? "Failed to create referenced buffer literal: %!STATUS!"
                         : (tags ? "Failed to create tag collection: %!STATUS!"
                                 : "Failed to create string literal: %!STATUS!"),
                  NT_SUCCESS(status) ? STATUS_BAD_CONFIGURATION : status);
        return NT_SUCCESS(status) ? STATUS_BAD_CONFIGURATION : status;
    }
    return fill.Append(buffer ? CcElementSizedBuffer : (tags ? CcElementTagCollection : CcElementUnicodeString),
                       value.Get()->m_Slots[0]);
}

NTSTATUS FillFromRegister(const LabelFill &fill, USHORT index)
{
    Register *reg = WindowRegister(fill.Context, index);
    if (reg == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    LabelTarget target{};
    if (!TargetOf(fill.LabelType, &target)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Attempted to map invalid register value.");
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG type = reg->GetValueType();
    if (reg->m_Count == 0) {
        return STATUS_SUCCESS;
    }
    if (fill.LabelType == 4) {
        if (type != RegisterTypeCollection && type != RegisterTypeInterface) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "PopulateFromRegisterValues source register %u has type %u that does not match the expected CC "
                     "or interface label.",
                     unsigned{index}, unsigned{type});
            return STATUS_BAD_CONFIGURATION;
        }
        target.Kind = type == RegisterTypeCollection ? CcElementCollection : CcElementInterface;
    } else if (target.RegisterType == 0) {
        if (type < RegisterTypeUInt8 || type > RegisterTypeInt64) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
    } else if (type != target.RegisterType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    for (ULONG64 i = 0; i < reg->m_Count; ++i) {
        ULONG64 value = reg->m_Slots[i];
        if (target.RegisterType == 0) {
            value = type >= RegisterTypeInt8 ? static_cast<ULONG64>(SignExtend(type, value)) : value;
        }
        const NTSTATUS status = fill.Append(target.Kind, value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS FillLabel(const LabelFill &fill, const DarozazozuValue &source)
{
    const USHORT type = source.ValueType;
    NTSTATUS status;
    if (IsLiteralValueType(type)) {
        status = FillFromLiteral(fill, source);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed PopulateFromLiteralValue: %!STATUS!", status);
        }
        return status;
    }
    if (type == DzValueRegister) {
        status = FillFromRegister(fill, static_cast<USHORT>(source.Payload));
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed PopulateFromRegisterValues: %!STATUS!", status);
        }
        return status;
    }
    if (type == DzValueIncomingCc) {
        if (fill.Context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Referencing a null incoming context collection");
            return STATUS_BAD_CONFIGURATION;
        }
        status = fill.Append(CcElementCollection, reinterpret_cast<ULONG64>(fill.Context->m_IncomingCollection));
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to append context collection element: %!STATUS!", status);
        }
        return status;
    }
    if (type == DzValueIncomingInterface) {
        if (fill.Context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Referencing a null incoming context interface");
            return STATUS_BAD_CONFIGURATION;
        }
        status = fill.Append(CcElementInterface, reinterpret_cast<ULONG64>(fill.Context->m_IncomingInterface));
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to append context interface element: %!STATUS!", status);
        }
        return status;
    }
    if (IsSelectorValueType(type)) {
        DzElementAppendContext append{fill.Context->m_Context, fill.Label,
                                      fill.AsInterfaces ? DZ_APPEND_COLLECTIONS_AS_INTERFACES : 0u, fill.InterfaceId,
                                      fill.Populate};
        status = TraverseCcElements(fill.Context, &source, false, AppendElementCallback, &append);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed populating CC from selector: %!STATUS!", status);
        }
        return status;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve context map source for unsupportedinput/output type pair: %u/%u",
             unsigned{type}, unsigned{fill.LabelType});
    return STATUS_BAD_CONFIGURATION;
}

// ---- Collections of operands ---------------------------------------------------------------

// Publish's collection: null for an empty register and other value types.
// A new reference, except with borrowed non-null: a register's collection or
// the incoming one is then lent (the run holds it throughout) and *borrowed
// says which.
QV_HOT_PATH NTSTATUS PublishedCollection(ExecutionContext *context, const DarozazozuValue &operand,
                                         IContextCollection **out, bool *borrowed = nullptr)
{
    *out = nullptr;
    const bool lend = borrowed != nullptr;
    if (lend) {
        *borrowed = false;
    }
    const USHORT type = operand.ValueType;
    if (IsSelectorValueType(type)) {
        NTSTATUS resolution = STATUS_SUCCESS;
        const NTSTATUS status = SelectorCollection(context, &operand, true, out, &resolution);
        if (!NT_SUCCESS(resolution)) {
            LogStatus("Failed to resolve nested context collection element as part of Publish operation: %!STATUS!",
                      resolution);
            return resolution;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Publish received a type other than ContextCollection or ContextInterface");
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    if (type == DzValueIncomingCc || type == DzValueIncomingInterface) {
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PublishExecute references a null incoming context collection");
            return STATUS_BAD_CONFIGURATION;
        }
        if (lend) {
            *borrowed = true;
        } else {
            context->m_IncomingCollection->AddRef();
        }
        *out = context->m_IncomingCollection;
        return STATUS_SUCCESS;
    }
    if (type == DzValueRegister) {
        Register *reg = WindowRegister(context, operand.Payload);
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Context collection missing from register as part of Publish operation");
            return STATUS_BAD_CONFIGURATION;
        }
        if (reg->m_Count == 0) {
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = FirstCollection(reg, true, out, !lend);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC in register %u %!STATUS!", unsigned(operand.Payload & 0xFFFF),
                     status);
        } else if (lend) {
            *borrowed = true;
        }
        return status;
    }
    return STATUS_SUCCESS;
}

// The collection an insert stores or a queued run gets: null only where
// insertNone allows it (an empty register, other value types).
NTSTATUS OperandCollection(ExecutionContext *context, const DarozazozuValue &operand, bool insert,
                           IContextCollection **out)
{
    *out = nullptr;
    const USHORT type = operand.ValueType;
    if (type == DzValueRegister) {
        Register *reg = WindowRegister(context, operand.Payload);
        const unsigned index = static_cast<unsigned>(operand.Payload & 0xFFFF);
        if (reg == nullptr || (!insert && reg->m_Count == 0)) {
            if (insert) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Context collection missing from register as part of Insert operation");
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "RunBehavior refers to invalid register index: %u", index);
            }
            return STATUS_BAD_CONFIGURATION;
        }
        if (reg->m_Count == 0) {
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = FirstCollection(reg, false, out);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC in register %u %!STATUS!", index, status);
        }
        return status;
    }
    if (IsSelectorValueType(type)) {
        NTSTATUS resolution = STATUS_SUCCESS;
        const NTSTATUS status = SelectorCollection(context, &operand, false, out, &resolution);
        if (!NT_SUCCESS(resolution)) {
            LogStatus(insert ? "Failed to resolve nested context collection element as part of Insert operation: "
                               "%!STATUS!"
                             : "Failed to resolve run behavior CC: %!STATUS!",
                      resolution);
            return resolution;
        }
        if (!NT_SUCCESS(status)) {
            if (insert) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get nested context collection element contains: %s ",
                         "another kind");
            } else {
                LogStatus("Failed to get CC element from selector: %!STATUS!", STATUS_BAD_CONFIGURATION);
            }
            return STATUS_BAD_CONFIGURATION;
        }
        return STATUS_SUCCESS;
    }
    if (type == DzValueIncomingCc) {
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, insert ? "InsertEvaluate references a null incoming context collection"
                                               : "Incoming context collection is null");
            return STATUS_BAD_CONFIGURATION;
        }
        context->m_IncomingCollection->AddRef();
        *out = context->m_IncomingCollection;
        return STATUS_SUCCESS;
    }
    if (insert) {
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Invalid value type: %u", unsigned{type});
    return STATUS_BAD_CONFIGURATION;
}

// A run that was given no composition storage.
constexpr NTSTATUS kNoStorage = static_cast<NTSTATUS>(0xC000029D);

NTSTATUS NoStorage(const char *message)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "%s", message);
    return kNoStorage;
}

NTSTATUS MakeCompId(const DarozazozuTable &id, ReferencedSizedBuffer **buffer)
{
    const SIZED_BUFFER source{id.Count, const_cast<UCHAR *>(At<UCHAR>(id.Items))};
    const NTSTATUS status = ReferencedSizedBuffer::CreateVariant(&source, 1, QV_TAG_DZ_RALLY_KEY, buffer);
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not create referenced buffer from CompId: %!STATUS!", status);
    }
    return status;
}

} // namespace

// ---- Handlers -------------------------------------------------------------------------------------

QV_HOT_PATH NTSTATUS ConstructCcInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry)
{
    DarozazozuConstructor record{};
    if (!Record(context->m_Config->Constructors, operand, &record)) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (entry != nullptr) {
        std::memcpy(entry->m_Record, &record, sizeof(record));
        entry->m_RecordSize = sizeof(record);
    }
    Register *destination = WindowRegister(context, record.Destination);
    if (destination == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    IPopulateCollection *populate = nullptr;
    // The collection's format: lent by the format cache, else a reference
    // of our own from the collection.
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = DzCreateCollection(context, record.FormatId, &populate, &format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                 static_cast<unsigned long long>(record.FormatId), status);
        return status;
    }
    const bool ownFormat = format == nullptr;
    if (ownFormat) {
        status = populate->GetFormat(&format);
    }
    const bool eventFormat = NT_SUCCESS(status) && format->IsEventFormat();
    // The answers the library's own formats keep of their label getters.
    const USHORT labelCount = NT_SUCCESS(status) ? format->GetLabelCount() : 0;
    const CcKeptLabel *kept = NT_SUCCESS(status) ? CcKeptFormatLabels(format, labelCount) : nullptr;
    for (USHORT i = 0; i < record.MapCount && NT_SUCCESS(status); ++i) {
        DarozazozuConstructorMapEntry map{};
        std::memcpy(&map, At<UCHAR>(record.Map) + size_t{i} * sizeof(map), sizeof(map));
        USHORT label = map.Label;
        if (eventFormat) {
            status = format->GetLabelIndexByFieldId(map.Label, &label);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get label index for ECC format: %llu,field ID: %d",
                         static_cast<unsigned long long>(record.FormatId), int{map.Label});
                break;
            }
        }
        CC_LABEL_FORMAT labelFormat{0, 0};
        const CcKeptLabel *known = kept != nullptr && label < labelCount ? &kept[label] : nullptr;
        if (known != nullptr) {
            labelFormat = CC_LABEL_FORMAT{known->FormatValue, known->FormatKind};
            status = known->FormatStatus;
        } else {
            status = format->GetLabelFormat(label, &labelFormat);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get label format at index: %d", int{label});
            break;
        }
        USHORT labelType = 0;
        if (known != nullptr) {
            labelType = known->WinType;
            status = known->WinTypeStatus;
        } else {
            status = format->GetLabelWinType(label, &labelType);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get label wintype at index: %d", int{label});
            break;
        }
        const LabelFill fill{context,          populate, label, labelType, labelFormat.Kind == CcLabelFormatInterface,
                             labelFormat.Value};
        status = FillLabel(fill, map.Value);
        if (!NT_SUCCESS(status)) {
            LogStatus("Run-time error to populate CC label: %!STATUS!", status);
        }
    }
    if (ownFormat && format != nullptr) {
        format->Release();
    }
    if (!NT_SUCCESS(status)) {
        populate->Release();
        return status;
    }
    IContextCollection *built = nullptr;
    const NTSTATUS completion = populate->CollectionCompleted(&built);
    populate->Release();
    Register::Clear(destination);
    if (!NT_SUCCESS(completion)) {
        // The register is left empty and the program goes on.
        if (entry != nullptr) {
            entry->m_Status = completion;
        }
        return STATUS_SUCCESS;
    }
    if (entry != nullptr) {
        status = Register::AppendValue(destination, RegisterTypeCollection, reinterpret_cast<ULONG64>(built));
        DzDestroyTraceEntry(entry);
        entry->m_Collection = built; // the completion's reference
    } else {
        // The register takes the completion's reference.
        status = Register::AppendOwnedValue(destination, RegisterTypeCollection, reinterpret_cast<ULONG64>(built));
        if (!NT_SUCCESS(status)) {
            built->Release();
        }
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set register: %!STATUS!", status);
    }
    return status;
}

QV_HOT_PATH NTSTATUS PublishInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *entry)
{
    if (context->m_Publish == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Publish Callback not implemented");
        return STATUS_NOT_IMPLEMENTED;
    }
    DarozazozuBehaviorOperand record{};
    const DarozazozuConfig *config = context->m_Config;
    if (!Record(config->Publishers, operand, &record) || record.Behavior >= config->BehaviorCount) {
        return STATUS_BAD_CONFIGURATION;
    }
    IContextCollection *collection = nullptr;
    // Untraced, the callback may borrow what the run holds anyway: the
    // callback sees neither the registers nor the incoming collection, so
    // they outlast it.
    bool borrowed = false;
    NTSTATUS status = PublishedCollection(context, record.Value, &collection, entry == nullptr ? &borrowed : nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG behaviorId = ArrayEntry<ULONG>(config->BehaviorIds, record.Behavior);
    if (entry != nullptr) {
        const USHORT valueType = record.Value.ValueType;
        const USHORT reg = valueType == DzValueRegister ? static_cast<USHORT>(record.Value.Payload) : 0;
        std::memcpy(entry->m_Record, &behaviorId, 4);
        std::memcpy(entry->m_Record + 4, &valueType, 2);
        std::memcpy(entry->m_Record + 6, &reg, 2);
        entry->m_RecordSize = 8;
    }
    status = context->m_Publish(collection, behaviorId, context->m_PublishContext);
    if (entry != nullptr) {
        DzDestroyTraceEntry(entry);
        entry->m_Collection = collection; // the resolution's reference
    } else if (collection != nullptr && !borrowed) {
        collection->Release();
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("Publish callback failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS RunBehaviorInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    if (context->m_Storage == nullptr) {
        return NoStorage("RunBehavior attempted without storage set up");
    }
    DarozazozuBehaviorOperand record{};
    if (!Record(context->m_Config->RunBehaviors, operand, &record)) {
        return STATUS_BAD_CONFIGURATION;
    }
    IContextCollection *collection = nullptr;
    NTSTATUS status = OperandCollection(context, record.Value, false, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DzWorkItem item{DzWorkRunBehavior, record.Behavior, 0, collection, nullptr, context->m_RunId};
    status = context->m_Storage->PushDeferredWork(&item);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to push work onto behavior queue: %!STATUS!", status);
    }
    return status;
}

NTSTATUS LoopInitInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    DzLoopStack &stack = context->m_LoopStack;
    if (stack.m_Size == 0 || stack.m_States == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get next Loop State");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const DarozazozuLoopInit *record = operand < context->m_Config->LoopInits.Count
                                           ? At<DarozazozuLoopInit>(context->m_Config->LoopInits.Items) + operand
                                           : nullptr;
    if (record == nullptr) {
        return STATUS_BAD_CONFIGURATION;
    }
    if (stack.m_States[0].m_InUse) {
        if (!stack.m_States[stack.m_Top].m_InUse) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get next Loop State");
            return STATUS_UNSUCCESSFUL;
        }
        if (stack.m_Top + 1 >= stack.m_Size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get next Loop State");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++stack.m_Top;
    } else {
        stack.m_Top = 0;
    }
    DzLoopState &state = stack.m_States[stack.m_Top];
    state.m_InUse = true;
    const DarozazozuValue iterable = record->Iterable;
    const NTSTATUS status = ResolveIterable(context, &iterable, &state.m_Scratch, &state.m_Iterable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve iterable");
        // The state goes back: a failed loop holds no slot.
        Register::Clear(&state.m_Scratch);
        state.m_InUse = false;
        state.m_Iterable = nullptr;
        if (stack.m_Top != 0) {
            --stack.m_Top;
        }
        return status;
    }
    state.m_Init = record;
    state.m_Iteration = 0;
    state.m_Break = false;
    return STATUS_SUCCESS;
}

NTSTATUS LoopStepInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    DzLoopStack &stack = context->m_LoopStack;
    if (stack.m_States == nullptr || !stack.m_States[stack.m_Top].m_InUse) {
        return STATUS_UNSUCCESSFUL;
    }
    DarozazozuLoopStep record{};
    if (!Record(context->m_Config->LoopSteps, operand, &record)) {
        return STATUS_BAD_CONFIGURATION;
    }
    DzLoopState &state = stack.m_States[stack.m_Top];
    const USHORT loopId = state.m_Init->LoopId;
    if (loopId != record.LoopId) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Loop state ID: %u and loop step ID: %u mismatched", unsigned{loopId},
                 unsigned{record.LoopId});
        return STATUS_BAD_CONFIGURATION;
    }
    if (!state.m_Break && state.m_Iteration < state.m_Iterable->m_Count) {
        if (state.m_Iteration >= state.m_Init->MaximumIterations) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Maximum loop iteration: %u reached",
                     unsigned{state.m_Init->MaximumIterations});
            return STATUS_BAD_CONFIGURATION;
        }
        Register *element = WindowRegister(context, record.Element);
        if (element == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Loop Step Element register index %u", unsigned{record.Element});
            return STATUS_BAD_CONFIGURATION;
        }
        if (!NT_SUCCESS(Register::CopyElement(element, state.m_Iterable, state.m_Iteration))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to access loop element at index %lu",
                     static_cast<UL>(state.m_Iteration));
            return STATUS_BAD_CONFIGURATION;
        }
        ++state.m_Iteration;
        const DarozazozuTable *body = InstructionList(context->m_Config, record.Body);
        const NTSTATUS status = body == nullptr ? STATUS_BAD_CONFIGURATION
                                                : context->m_Stack.PushInstructionList(body, record.Body);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable push instruction list for loop ID %lu %!STATUS!",
                     static_cast<UL>(loopId), status);
        }
        return status;
    }
    Register::Clear(&state.m_Scratch);
    state = DzLoopState{nullptr, 0, std::move(state.m_Scratch), nullptr, false, false};
    if (stack.m_Top != 0) {
        --stack.m_Top;
    }
    const DarozazozuTable *done = InstructionList(context->m_Config, record.Done);
    const NTSTATUS status = done == nullptr ? STATUS_BAD_CONFIGURATION
                                            : context->m_Stack.ReplaceTopInstructionList(done, record.Done);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable replace instruction list for loop ID %lu %!STATUS!",
                 static_cast<UL>(loopId), status);
    }
    return status;
}

NTSTATUS LoopBreakInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    DzLoopStack &stack = context->m_LoopStack;
    if (stack.m_States == nullptr || !stack.m_States[stack.m_Top].m_InUse) {
        return STATUS_UNSUCCESSFUL;
    }
    DzLoopState &state = stack.m_States[stack.m_Top];
    if (state.m_Init->LoopId != operand) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Loop state and loop break ID mismatched");
        return STATUS_BAD_CONFIGURATION;
    }
    state.m_Break = true;
    return STATUS_SUCCESS;
}

// ---- Rally points -----------------------------------------------------------------------------

NTSTATUS ResolveInt64Value(ExecutionContext *context, const DarozazozuValue *operand, LONG64 *value, bool *literal)
{
    *value = 0;
    *literal = false;
    const USHORT type = operand->ValueType;
    if (IsUnsignedLiteral(type)) {
        if (operand->Payload >= (1ull << 63)) {
            return STATUS_BAD_CONFIGURATION;
        }
        *value = static_cast<LONG64>(operand->Payload);
        *literal = true;
        return STATUS_SUCCESS;
    }
    if (IsSignedLiteral(type)) {
        const int bits = 8 << (type - 19);
        const ULONG64 p = operand->Payload;
        *value = bits == 64 ? static_cast<LONG64>(p) : SignExtend(RegisterTypeInt8 + (type - 19), p);
        *literal = true;
        return STATUS_SUCCESS;
    }
    if (type != DzValueRegister && !IsSelectorValueType(type)) {
        return STATUS_BAD_CONFIGURATION;
    }
    for (const ULONG family : kUnsignedFirst) {
        if (!IsNumericType(context, operand, family)) {
            continue;
        }
        ULONG64 v = 0;
        const NTSTATUS status = ResolveTypedNumericValue(context, operand, family, &v);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (family == RegisterTypeUInt64 && v >= (1ull << 63)) {
            return STATUS_BAD_CONFIGURATION;
        }
        *value = family >= RegisterTypeInt8 ? SignExtend(family, v) : static_cast<LONG64>(v);
        return STATUS_SUCCESS;
    }
    return STATUS_BAD_CONFIGURATION;
}

NTSTATUS ResolveRallyKey(ExecutionContext *context, ULONG64 operands, USHORT count, DzRallyKey *key)
{
    for (USHORT i = 0; i < count; ++i) {
        DarozazozuValue operand;
        std::memcpy(&operand, At<UCHAR>(operands) + size_t{i} * sizeof(operand), sizeof(operand));
        CC_ELEMENT element{};
        NTSTATUS status = ResolveSelectorElement(context, &operand, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve rally key %i operation: %!STATUS!", int{i}, status);
            return status;
        }
        status = DzRallyKey::Append(key, &element);
        ReleaseCcElementValue(&element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not add column to ResolvedRallyKeyColumns vector: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS InsertRallyPointInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    if (context->m_Storage == nullptr) {
        return NoStorage("InsertRallyPoint attempted without storage set up");
    }
    DarozazozuInserter record{};
    if (!Record(context->m_Config->Inserters, operand, &record)) {
        return STATUS_BAD_CONFIGURATION;
    }
    DzRallyKey *key = nullptr;
    NTSTATUS status = DzRallyKey::Create(&key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IContextCollection *collection = nullptr;
    ReferencedSizedBuffer *compId = nullptr;
    status = OperandCollection(context, record.RallyValue, true, &collection);
    if (NT_SUCCESS(status)) {
        status = ResolveRallyKey(context, record.RallyKey, record.RallyKeyCount, key);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve rally key as part of Insert operation: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = MakeCompId(record.CompositionId, &compId);
    }
    LONG64 base = 0;
    if (NT_SUCCESS(status)) {
        bool literal = false;
        const DarozazozuValue expiration = record.Expiration;
        status = ResolveInt64Value(context, &expiration, &base, &literal);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve expiryBase: %!STATUS!", status);
        } else if (literal && base == 0) {
            ULONG64 now = 0;
            if (context->m_TimeSource != nullptr) {
                context->m_TimeSource(context->m_TimeSourceContext, &now);
            }
            base = static_cast<LONG64>(now);
        }
    }
    if (NT_SUCCESS(status)) {
        const ULONG64 expiry = static_cast<ULONG64>(base) + static_cast<ULONG64>(record.RelativeExpiry);
        status = context->m_Storage->Insert(key, compId, expiry, record.Behavior, collection, 0,
                                            record.CompositionInsertMode, context->m_RunId);
    }
    if (collection != nullptr) {
        collection->Release();
    }
    if (compId != nullptr) {
        ReferencedSizedBuffer::Release(compId);
    }
    DzRallyKey::Release(key);
    return status;
}

NTSTATUS DeleteRallyPointsInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    if (context->m_Storage == nullptr) {
        return NoStorage("DeleteRallyPoints attempted without storage set up");
    }
    DarozazozuDeleter record{};
    if (!Record(context->m_Config->Deleters, operand, &record)) {
        return STATUS_BAD_CONFIGURATION;
    }
    DzRallyKey *key = nullptr;
    NTSTATUS status = DzRallyKey::Create(&key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<ReferencedSizedBuffer *> ids;
    for (USHORT i = 0; i < record.CompositionIdCount && NT_SUCCESS(status); ++i) {
        const DarozazozuTable id = ArrayEntry<DarozazozuTable>(record.CompositionIds, i);
        ReferencedSizedBuffer *buffer = nullptr;
        status = MakeCompId(id, &buffer);
        if (NT_SUCCESS(status)) {
            ids.push_back(buffer);
        }
    }
    if (NT_SUCCESS(status)) {
        status = ResolveRallyKey(context, record.RallyKey, record.RallyKeyCount, key);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve rally key as part of Delete operation: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = context->m_Storage->Delete(key, record.WildcardColumns, ids.data(), static_cast<ULONG>(ids.size()));
        if (status == STATUS_NOT_FOUND) {
            status = STATUS_SUCCESS;
        }
    }
    for (ReferencedSizedBuffer *id : ids) {
        ReferencedSizedBuffer::Release(id);
    }
    DzRallyKey::Release(key);
    return status;
}

// ---- Compose --------------------------------------------------------------------------------

namespace {

struct PostProcessorContext {
    ComponentContext *m_Context;
    const DarozazozuConfig *m_Config;
    const DzAutomatonCaches *m_AutomatonCaches;
    DzPublishCallback m_Publish;
    void *m_PublishContext;
    DarozazozuComposeOperation m_Operation;
};

NTSTATUS ReadOutputCollection(Register *reg, USHORT index, IContextCollection **out)
{
    if (reg->GetValueType() == RegisterTypeEmpty) {
        return STATUS_SUCCESS;
    }
    IContextCollection *c = nullptr;
    const NTSTATUS status = FirstCollection(reg, false, &c);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC in register %u %!STATUS!", unsigned{index}, status);
        return status;
    }
    if (*out != nullptr) {
        (*out)->Release();
    }
    *out = c;
    return STATUS_SUCCESS;
}

NTSTATUS ReadOne(Register *reg, ULONG type, USHORT index, const char *message, ULONG64 *value)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (reg->GetValueType() != type) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (reg->m_Count == 0) {
        status = STATUS_INDEX_OUT_OF_BOUNDS;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, message, unsigned{index}, status);
        return status;
    }
    *value = reg->m_Slots[0];
    return STATUS_SUCCESS;
}

NTSTATUS RunComposerPostProcessor(const DzComposerInput *input, ULONG64 *expiry, USHORT *expiryBehavior,
                                  IContextCollection **stored, IContextCollection **queued, USHORT *action)
{
    const auto *composer = static_cast<const PostProcessorContext *>(input->m_Context);
    if (input->m_Stored != nullptr) {
        input->m_Stored->AddRef();
    }
    *stored = input->m_Stored;
    *expiry = input->m_Expiry;
    *expiryBehavior = input->m_ExpiryBehavior;
    const DarozazozuComposeOperation &op = composer->m_Operation;
    // Before version 6 configurations carry no budget: a fixed one keeps a
    // post-processor that never ends from holding the storage lock forever.
    const ULONG maximum = composer->m_Config->Version >= 6 ? op.MaximumInstructionCount
                                                           : DZ_POSTPROCESSOR_MAX_INSTRUCTIONS;
    if (static_cast<LONG64>(input->m_Now) > static_cast<LONG64>(input->m_Expiry)) {
        *action = DzActionDrop;
        return STATUS_SUCCESS;
    }
    ExecutionParameters parameters;
    parameters.m_Config = composer->m_Config;
    parameters.m_AutomatonCaches = composer->m_AutomatonCaches;
    parameters.m_IncomingCollection = input->m_Incoming;
    parameters.m_IncomingInterface = input->m_IncomingInterface;
    parameters.m_Entry.m_Type = DzEntryDirect;
    parameters.m_Entry.m_List = op.PostProcessorInstructions;
    parameters.m_Entry.m_MaximumInstructions = maximum;
    parameters.m_Entry.m_InterfaceId =
        input->m_IncomingInterface != nullptr ? input->m_IncomingInterface->GetCcInterface()->GetId() : 0;
    parameters.m_Publish = composer->m_Publish;
    parameters.m_PublishContext = composer->m_PublishContext;
    parameters.m_TimeSource = RealTimeClockSource;
    ExecutionContext run(composer->m_Context);
    run.m_AlwaysBudgeted = true;
    NTSTATUS status = run.Initialize(&parameters);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to initialize ExecutionContext: %!STATUS!", status);
        return status;
    }
    RegisterArray *registers = run.GetRegisterArray();
    Register *inExpiry = RegisterArray::GetRegister(registers, op.InputExpiry);
    Register *inNow = RegisterArray::GetRegister(registers, op.InputNow);
    Register *inStored = RegisterArray::GetRegister(registers, op.InputStoredCc);
    Register *outAction = RegisterArray::GetRegister(registers, op.OutputAction);
    Register *outQueued = RegisterArray::GetRegister(registers, op.OutputQueuedCc);
    Register *outExpiry = RegisterArray::GetRegister(registers, op.OutputExpiry);
    Register *outStored = RegisterArray::GetRegister(registers, op.OutputStoredCc);
    if (inExpiry == nullptr || inNow == nullptr || inStored == nullptr || outAction == nullptr ||
        outQueued == nullptr || outExpiry == nullptr || outStored == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to Get register");
        return STATUS_BAD_CONFIGURATION;
    }
    status = SetOne(inExpiry, RegisterTypeLargeInteger, input->m_Expiry);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set Expiry: %!STATUS!", status);
        return status;
    }
    status = SetOne(inNow, RegisterTypeLargeInteger, input->m_Now);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set CurrentTime: %!STATUS!", status);
        return status;
    }
    Register::Clear(inStored);
    if (input->m_Stored != nullptr) {
        status = Register::AppendValue(inStored, RegisterTypeCollection, reinterpret_cast<ULONG64>(input->m_Stored));
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to set Composer Lhs: %!STATUS!", status);
            return status;
        }
    }
    status = run.Run(nullptr);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to run post-processor instructions: %!STATUS!", status);
        return status;
    }
    ULONG64 value = 0;
    status = ReadOne(outExpiry, RegisterTypeLargeInteger, op.OutputExpiry,
                     "Failed to get large integer in register %u %!STATUS!", &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *expiry = value;
    status = ReadOutputCollection(outStored, op.OutputStoredCc, stored);
    if (NT_SUCCESS(status)) {
        status = ReadOutputCollection(outQueued, op.OutputQueuedCc, queued);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadOne(outAction, RegisterTypeUInt16, op.OutputAction, "Failed to get uint16 in register %u %!STATUS!",
                     &value);
    if (NT_SUCCESS(status)) {
        *action = static_cast<USHORT>(value);
    }
    return status;
}

} // namespace

NTSTATUS Compose(ExecutionContext *context, USHORT composerIndex, bool retry)
{
    DarozazozuComposer record{};
    if (!Record(context->m_Config->Composers, composerIndex, &record)) {
        return STATUS_BAD_CONFIGURATION;
    }
    DzRallyKey *key = nullptr;
    NTSTATUS status = DzRallyKey::Create(&key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG64 now = 0;
    if (context->m_TimeSource != nullptr) {
        context->m_TimeSource(context->m_TimeSourceContext, &now);
    }
    ReferencedSizedBuffer *compId = nullptr;
    status = MakeCompId(record.CompositionId, &compId);
    if (NT_SUCCESS(status)) {
        status = ResolveRallyKey(context, record.RallyKey, record.RallyKeyCount, key);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve rally key as part of compose operation: %!STATUS!", status);
        }
    }
    PostProcessorContext post{context->m_Context, context->m_Config,         context->m_AutomatonCaches,
                              context->m_Publish, context->m_PublishContext, {}};
    DzComposerFunction composer = nullptr;
    if (NT_SUCCESS(status)) {
        switch (record.ComposeOperationType) {
        case 0:
            composer = ComposeStoredCollection;
            break;
        case 1:
            composer = ComposeIncomingCollection;
            break;
        case 2:
            std::memcpy(&post.m_Operation, At<UCHAR>(record.ComposeOperation),
                        context->m_Config->Version >= 6 ? sizeof(DarozazozuComposeOperation) : 16);
            composer = RunComposerPostProcessor;
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid compose operation type %d: %!STATUS!",
                     int{record.ComposeOperationType}, STATUS_BAD_CONFIGURATION);
            status = STATUS_BAD_CONFIGURATION;
            break;
        }
    }
    std::vector<IContextCollection *> results;
    bool composed = false;
    if (NT_SUCCESS(status)) {
        const DzComposeRequest request{key,
                                       record.WildcardColumns,
                                       compId,
                                       composerIndex,
                                       composer,
                                       &post,
                                       now,
                                       retry ? 0 : record.RetryWindow,
                                       record.MaximumComposeCount,
                                       record.ComposeMode,
                                       context->m_IncomingCollection,
                                       context->m_Storage->GetDeferredWorkCapacity(),
                                       context->m_IncomingInterface};
        status = context->m_Storage->Compose(&request, &composed, &results);
        if (!NT_SUCCESS(status) && composed) {
            LogStatus("Should never get here; if Compose errors out didCompose should be false: %!STATUS!", status);
        } else if (status == STATUS_NOT_FOUND) {
            status = STATUS_SUCCESS;
        }
    }
    if (NT_SUCCESS(status) && composed) {
        size_t i = 0;
        for (; i < results.size(); ++i) {
            DzWorkItem item{DzWorkRunBehavior, record.Behavior, 0, results[i], nullptr, context->m_RunId};
            results[i] = nullptr;
            status = context->m_Storage->PushDeferredWork(&item);
            if (!NT_SUCCESS(status)) {
                LogStatus("Failed to push result work onto deferred work queue: %!STATUS!", status);
                break;
            }
        }
    }
    for (IContextCollection *c : results) {
        if (c != nullptr) {
            c->Release();
        }
    }
    if (compId != nullptr) {
        ReferencedSizedBuffer::Release(compId);
    }
    DzRallyKey::Release(key);
    return status;
}

NTSTATUS ComposeInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    if (context->m_Storage == nullptr) {
        return NoStorage("Compose attempted without storage set up");
    }
    return Compose(context, operand, false);
}

NTSTATUS RunComposeRetry(ExecutionContext *context, const DzWorkItem *item)
{
    ULONG64 now = 0;
    if (context->m_TimeSource != nullptr) {
        context->m_TimeSource(context->m_TimeSourceContext, &now);
    }
    if (now >= item->m_Expiry) {
        return STATUS_SUCCESS;
    }
    IContextCollection *savedCollection = context->m_IncomingCollection;
    IContextInterface *savedInterface = context->m_IncomingInterface;
    context->m_IncomingCollection = item->m_Collection;
    context->m_IncomingInterface = item->m_Interface;
    const NTSTATUS status = Compose(context, static_cast<USHORT>(item->m_Index), true);
    context->m_IncomingCollection = savedCollection;
    context->m_IncomingInterface = savedInterface;
    return status;
}
