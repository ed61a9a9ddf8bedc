#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_resolve.h"

#include <cstring>

#include "core/collections/cc_traversal.h"
#include "detect/rules/darozazozu_typed.h"
#include "detect/rules/darozazozu_unicode.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

using UL = unsigned long;
using ULL = unsigned long long;

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

template <typename T>
const T *At(ULONG64 address)
{
    return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

// Register records and tables of the configuration are packed: their
// fields are read through the packed types, arrays are copied out.
USHORT ReadU16(const void *at)
{
    USHORT v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

Register *WindowRegister(ExecutionContext *context, ULONG index)
{
    return RegisterArray::GetRegister(&context->m_Registers, index);
}

ULONG UsableRegisters(const ExecutionContext *context)
{
    return static_cast<ULONG>(context->m_Registers.m_Count - context->m_Registers.m_BaseOffset);
}

NTSTATUS SetSingleValue(Register *reg, ULONG type, const void *pointer)
{
    Register::Clear(reg);
    return Register::AppendValue(reg, type, reinterpret_cast<ULONG64>(pointer));
}

// Labels of a path in the configuration: used in place when they sit on
// their natural alignment, copied otherwise (and always for the 6-byte
// elements of version 1, whose first two bytes are the label).
NTSTATUS CopyPath(const DarozazozuTable *table, ULONG stride, const char *failure, DzSelectorPath *path)
{
    path->m_Count = table->Count;
    const auto *items = At<UCHAR>(table->Items);
    if (stride == sizeof(USHORT) && reinterpret_cast<uintptr_t>(items) % alignof(USHORT) == 0) {
        path->m_Labels = reinterpret_cast<const USHORT *>(items);
        path->m_Allocated = false;
        return STATUS_SUCCESS;
    }
    if (table->Count == 0) {
        path->m_Labels = nullptr;
        path->m_Allocated = false;
        return STATUS_SUCCESS;
    }
    auto *labels =
        static_cast<USHORT *>(ExAllocatePoolWithTag(1, size_t{table->Count} * sizeof(USHORT), QV_TAG_DZ_SELECTOR_PATH));
    if (labels == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, failure);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (USHORT i = 0; i < table->Count; ++i) {
        labels[i] = ReadU16(items + size_t{i} * stride);
    }
    path->m_Labels = labels;
    path->m_Allocated = true;
    return STATUS_SUCCESS;
}

// A traversal root taken from a root register's value.
NTSTATUS RootNode(const Register *root, ULONG64 index, CC_PATH_NODE *node)
{
    if (root->GetValueType() == RegisterTypeCollection) {
        *node = CcCollectionNode(reinterpret_cast<IContextCollection *>(root->m_Slots[index]));
        return STATUS_SUCCESS;
    }
    if (root->GetValueType() == RegisterTypeInterface) {
        *node = CcInterfaceNode(reinterpret_cast<IContextInterface *>(root->m_Slots[index]));
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS CheckResolvedType(const Register *destination, ULONG type)
{
    if (!destination->IsEmpty() && destination->GetValueType() != type) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Resolved to unexpected type: %d", static_cast<int>(destination->GetValueType()));
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyTextRegister(ExecutionContext *context, const DarozazozuValue *operand, ULONG type, Register *destination)
{
    const auto index = static_cast<USHORT>(operand->Payload);
    Register *source = WindowRegister(context, index);
    if (source == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register index %u; %u registers available", unsigned{index},
                 UsableRegisters(context));
        return STATUS_BAD_CONFIGURATION;
    }
    // Into an empty destination anything is copied; the reader checks the
    // type of what it takes out.
    if (!destination->IsEmpty() && source->GetValueType() != type) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected register type: %d", static_cast<int>(source->GetValueType()));
        return STATUS_BAD_CONFIGURATION;
    }
    const NTSTATUS status = Register::Copy(destination, source);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set or copy register: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CollectSelector(ExecutionContext *context, const DarozazozuValue *operand, ULONG type, Register *destination)
{
    Register *iterable = nullptr;
    NTSTATUS status = ResolveIterable(context, operand, destination, &iterable);
    if (!NT_SUCCESS(status)) {
        LogStatus("Context element iteration failed: %!STATUS!", status);
        return status;
    }
    return CheckResolvedType(destination, type);
}

NTSTATUS ExactlyOne(const Register *reg) { return reg->m_Count == 1 ? STATUS_SUCCESS : STATUS_BAD_CONFIGURATION; }

// The collection (or an interface's collection) a register or element
// stands for, without a reference.
NTSTATUS ElementCollection(const CC_ELEMENT *element, IContextCollection **collection)
{
    if (element->Kind == CcElementCollection) {
        *collection = element->Collection;
        return STATUS_SUCCESS;
    }
    if (element->Kind == CcElementInterface) {
        *collection = element->Interface->GetContextCollection();
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
}

} // namespace

// ---- Temporary registers ----------------------------------------------------

NTSTATUS DzTemporary::Acquire(const char *failureMessage)
{
    Release();
    const NTSTATUS status = m_Context->m_Temporaries.Acquire(&m_Register);
    if (!NT_SUCCESS(status)) {
        m_Register = nullptr;
        LogStatus(failureMessage, status);
    }
    return status;
}

void DzTemporary::Release()
{
    if (m_Register != nullptr) {
        m_Context->m_Temporaries.Release(m_Register);
        m_Register = nullptr;
    }
}

// ---- Selectors ----------------------------------------------------------------

void FreeSelectorPath(DzSelectorPath *path)
{
    if (path->m_Allocated) {
        ExFreePoolWithTag(const_cast<USHORT *>(path->m_Labels), QV_TAG_DZ_SELECTOR_PATH);
    }
    *path = DzSelectorPath{};
}

NTSTATUS ResolveSelectorCcPath(ExecutionContext *context, const DarozazozuValue *selector, Register *root,
                               DzSelectorPath *path)
{
    *path = DzSelectorPath{};
    NTSTATUS status;
    const USHORT type = selector->ValueType;
    switch (type) {
    case DzValueContextSelector:
    case DzValueContextSelectorV7: {
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Selector references a null incoming context collection");
            return STATUS_BAD_CONFIGURATION;
        }
        status = SetSingleValue(root, RegisterTypeCollection, context->m_IncomingCollection);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to set root CC in register %!STATUS!", status);
            return status;
        }
        const auto *table = At<DarozazozuTable>(selector->Payload);
        return type == DzValueContextSelector
                   ? CopyPath(table, 6, "Couldn't allocate pathBuffer for Context Selector v1", path)
                   : CopyPath(table, 2, "Couldn't allocate pathBuffer for Context Selector v7", path);
    }
    case DzValueContextSelectorV7b: {
        if (context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Selector references a null incoming context interface");
            return STATUS_BAD_CONFIGURATION;
        }
        status = SetSingleValue(root, RegisterTypeInterface, context->m_IncomingInterface);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to set root CC interface in register %!STATUS!", status);
            return status;
        }
        return CopyPath(At<DarozazozuTable>(selector->Payload), 2,
                        "Couldn't allocate pathBuffer for Context Selector v7", path);
    }
    case DzValueRegSelector: {
        const auto *record = At<DarozazozuRegSelector>(selector->Payload);
        const USHORT index = record->Register;
        Register *source = WindowRegister(context, index);
        if (source == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Selector references an invalid register index %u", unsigned{index});
            return STATUS_BAD_CONFIGURATION;
        }
        if (source->m_Count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Selector V1 register index %u contains %llu value(s) exactly 1 expected",
                     unsigned{index}, static_cast<ULL>(source->m_Count));
            return STATUS_BAD_CONFIGURATION;
        }
        if (source->GetValueType() != RegisterTypeCollection) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get root CC from register %u %!STATUS!", unsigned{index},
                     STATUS_OBJECT_TYPE_MISMATCH);
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        status = SetSingleValue(root, RegisterTypeCollection, reinterpret_cast<void *>(source->m_Slots[0]));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set root CC in register %u %!STATUS!", unsigned{index}, status);
            return status;
        }
        return CopyPath(At<DarozazozuTable>(record->Selector), 6,
                        "Couldn't allocate pathBuffer for Context Selector v1", path);
    }
    case DzValueRegCcSelectorV7:
    case DzValueRegCcSelectorV7b: {
        const auto *record = At<DarozazozuRegSelector>(selector->Payload);
        const USHORT index = record->Register;
        Register *source = WindowRegister(context, index);
        if (source == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Selector references an invalid register index %u", unsigned{index});
            return STATUS_BAD_CONFIGURATION;
        }
        status = Register::Copy(root, source);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy root CCs in register %u %!STATUS!", unsigned{index}, status);
            return status;
        }
        return CopyPath(At<DarozazozuTable>(record->Selector), 2,
                        "Couldn't allocate pathBuffer for Context Selector v7", path);
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR,
                 type >= DzValueContextSelectorV7
                     ? "Failed to resolve context selector V7 as incoming or register context element because it is "
                       "an invalid type: %lu"
                     : "Failed to resolve context selector as incoming or register context element because it is an "
                       "invalid type: %lu",
                 static_cast<UL>(type));
        return STATUS_BAD_CONFIGURATION;
    }
}

NTSTATUS ResolveSelectorElement(ExecutionContext *context, const DarozazozuValue *selector, CC_ELEMENT *element)
{
    *element = CcMakeElement(CcElementEmpty, 0);
    DzTemporary root(context);
    NTSTATUS status = root.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsSelectorValueType(selector->ValueType)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to resolve context selector as incoming or register context element because it is an "
                 "invalid type: %lu",
                 static_cast<UL>(selector->ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    DzSelectorPath path;
    status = ResolveSelectorCcPath(context, selector, root.Get(), &path);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to ResolveSelectorCcPath: %!STATUS!", status);
        FreeSelectorPath(&path);
        return status;
    }
    const Register *roots = root.Get();
    CC_PATH_NODE node{};
    if (roots->m_Count != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Selector resolves to %llu root CCs or interfaces, exactly 1 expected!",
                 static_cast<ULL>(roots->m_Count));
        status = STATUS_BAD_CONFIGURATION;
    } else {
        status = RootNode(roots, 0, &node);
    }
    if (NT_SUCCESS(status)) {
        CcTraversal traversal;
        status = traversal.Start(context->m_Context, node, path.m_Count, path.m_Labels, 1);
        if (!NT_SUCCESS(status) && status != STATUS_NO_MORE_FILES) {
            LogStatus("Failed to initialize CC traversal: %!STATUS!", status);
        } else {
            CC_ELEMENT first{};
            if (NT_SUCCESS(status)) {
                status = traversal.Next(&first);
            }
            if (!NT_SUCCESS(status)) {
                LogStatus("Failed to traverse CC elements from selector: %!STATUS!", status);
            } else {
                CC_ELEMENT second{};
                if (traversal.Next(&second) != STATUS_NO_MORE_FILES) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Expecting only 1 CC element from selector but seeing morethan 1");
                    status = STATUS_BAD_CONFIGURATION;
                } else {
                    // The element outlives the root's lease.
                    AddRefCcElementValue(&first);
                    *element = first;
                }
            }
        }
    }
    FreeSelectorPath(&path);
    return status;
}

NTSTATUS TraverseCcElements(ExecutionContext *context, const DarozazozuValue *selector, bool elementRequired,
                            DzElementCallback callback, void *argument)
{
    DzTemporary root(context);
    NTSTATUS status = root.Acquire();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsSelectorValueType(selector->ValueType)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected expression left darozazozu type EvaluateConvertCcToInterface: %lu",
                 static_cast<UL>(selector->ValueType));
        return STATUS_BAD_CONFIGURATION;
    }
    DzSelectorPath path;
    status = ResolveSelectorCcPath(context, selector, root.Get(), &path);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to ResolveSelectorCcPath: %!STATUS!", status);
        FreeSelectorPath(&path);
        return status;
    }
    const Register *roots = root.Get();
    if (roots->GetValueType() != RegisterTypeCollection && roots->GetValueType() != RegisterTypeInterface) {
        FreeSelectorPath(&path);
        return STATUS_BAD_CONFIGURATION;
    }
    bool visited = false;
    for (ULONG64 i = 0; i < roots->m_Count && NT_SUCCESS(status); ++i) {
        CC_PATH_NODE node{};
        RootNode(roots, i, &node);
        CcTraversal traversal;
        status = traversal.Start(context->m_Context, node, path.m_Count, path.m_Labels, 1);
        if (status == STATUS_NO_MORE_FILES) {
            status = STATUS_SUCCESS;
            continue;
        }
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to initialize CC traversal: %!STATUS!", status);
            break;
        }
        CC_ELEMENT element{};
        while ((status = traversal.Next(&element)) == STATUS_SUCCESS) {
            visited = true;
            status = callback(argument, &element);
            if (status == STATUS_CANCELLED) {
                FreeSelectorPath(&path);
                return status;
            }
            if (!NT_SUCCESS(status)) {
                LogStatus("Callback failed: %!STATUS!", status);
                break;
            }
        }
        if (status == STATUS_NO_MORE_FILES) {
            status = STATUS_SUCCESS;
        } else if (NT_SUCCESS(status)) {
            // A root's walk ends with the end of its elements only.
            status = STATUS_UNSUCCESSFUL;
        }
    }
    FreeSelectorPath(&path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return visited || !elementRequired ? STATUS_SUCCESS : STATUS_NO_MORE_FILES;
}

// ---- Value resolution -----------------------------------------------------------

NTSTATUS ResolveNumericValue(ExecutionContext *context, const DarozazozuValue *operand, ULONG64 *value)
{
    *value = 0;
    switch (operand->ValueType) {
    case DzValueUint8:
        *value = static_cast<UCHAR>(operand->Payload);
        return STATUS_SUCCESS;
    case DzValueUint16:
        *value = static_cast<USHORT>(operand->Payload);
        return STATUS_SUCCESS;
    case DzValueUint32:
        *value = static_cast<ULONG>(operand->Payload);
        return STATUS_SUCCESS;
    case DzValueUint64:
        *value = operand->Payload;
        return STATUS_SUCCESS;
    case DzValueRegister: {
        const Register *reg = WindowRegister(context, static_cast<USHORT>(operand->Payload));
        if (reg == nullptr || reg->m_Count != 1) {
            return STATUS_BAD_CONFIGURATION;
        }
        const ULONG type = reg->GetValueType();
        if (type < RegisterTypeUInt8 || type > RegisterTypeUInt64) {
            LogStatus("Could not resolve unsupported/invalid register type to numeric value: %!STATUS!",
                      STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        *value = reg->m_Slots[0];
        return STATUS_SUCCESS;
    }
    case DzValueContextSelector:
    case DzValueRegSelector: {
        CC_ELEMENT element{};
        NTSTATUS status = ResolveSelectorElement(context, operand, &element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not resolve numeric value from context selector: %!STATUS!", status);
            return status;
        }
        switch (element.Kind) {
        case CcElementUInt8:
            *value = element.UInt8;
            break;
        case CcElementInt8:
            *value = static_cast<ULONG64>(static_cast<LONG64>(element.Int8));
            break;
        case CcElementUInt16:
            *value = element.UInt16;
            break;
        case CcElementInt16:
            *value = static_cast<ULONG64>(static_cast<LONG64>(element.Int16));
            break;
        case CcElementUInt32:
            *value = element.UInt32;
            break;
        case CcElementInt32:
            *value = static_cast<ULONG64>(static_cast<LONG64>(element.Int32));
            break;
        case CcElementUInt64:
        case CcElementInt64:
            *value = element.UInt64;
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid element type: %s",
                     CcElementTypeName(element.Kind));
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        ReleaseCcElementValue(&element);
        return status;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to numeric value: %lu",
                 static_cast<UL>(operand->ValueType));
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ResolveAllStringValues(ExecutionContext *context, const DarozazozuValue *operand, Register *destination)
{
    NTSTATUS status;
    switch (operand->ValueType) {
    case DzValueString: {
        const auto *text = At<DarozazozuTable>(operand->Payload);
        ReferencedUnicodeString *string = nullptr;
        status = CreateStringFromConstant(text->Count, At<WCHAR>(text->Items), &string);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not create referenced string from config: %!STATUS!", status);
            return status;
        }
        status = SetSingleValue(destination, RegisterTypeString, string);
        ReferencedUnicodeString::Release(string);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to set or copy register: %!STATUS!", status);
        }
        return status;
    }
    case DzValueStringVector: {
        Register::Clear(destination);
        const auto *vector = At<DarozazozuTable>(operand->Payload);
        const auto *strings = At<DarozazozuTable>(vector->Items);
        for (USHORT i = 0; i < vector->Count; ++i) {
            DarozazozuTable text;
            std::memcpy(&text, &strings[i], sizeof(text));
            ReferencedUnicodeString *string = nullptr;
            status = CreateStringFromConstant(text.Count, At<WCHAR>(text.Items), &string);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not create referenced string from config string %u: %!STATUS!",
                         unsigned{i}, status);
                return status;
            }
            status = Register::AppendValue(destination, RegisterTypeString, reinterpret_cast<ULONG64>(string));
            ReferencedUnicodeString::Release(string);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not append string %u to register: %!STATUS!", unsigned{i}, status);
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    case DzValueRegister:
        return CopyTextRegister(context, operand, RegisterTypeString, destination);
    default:
        if (IsSelectorValueType(operand->ValueType)) {
            return CollectSelector(context, operand, RegisterTypeString, destination);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to referenced string value");
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ResolveStringValue(ExecutionContext *context, const DarozazozuValue *operand, Register *destination)
{
    const NTSTATUS status = ResolveAllStringValues(context, operand, destination);
    if (!NT_SUCCESS(status)) {
        LogStatus("ResolveAllStringValues failed: %!STATUS!", status);
        return status;
    }
    return ExactlyOne(destination);
}

NTSTATUS ResolveAllBufferValues(ExecutionContext *context, const DarozazozuValue *operand, Register *destination)
{
    NTSTATUS status;
    switch (operand->ValueType) {
    case DzValueBuffer:
    case DzValueBuffer15: {
        const auto *bytes = At<DarozazozuLongTable>(operand->Payload);
        ReferencedSizedBuffer *buffer = nullptr;
        status = CreateBufferFromConstant(bytes->Count, At<UCHAR>(bytes->Items), &buffer);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to create ref buffer to resolve: %!STATUS!", status);
            return status;
        }
        status = SetSingleValue(destination, RegisterTypeBuffer, buffer);
        ReferencedSizedBuffer::Release(buffer);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to set or copy register: %!STATUS!", status);
        }
        return status;
    }
    case DzValueBufferVector:
    case DzValueBufferVector17: {
        Register::Clear(destination);
        const auto *vector = At<DarozazozuTable>(operand->Payload);
        const auto *buffers = At<DarozazozuLongTable>(vector->Items);
        for (USHORT i = 0; i < vector->Count; ++i) {
            DarozazozuLongTable bytes;
            std::memcpy(&bytes, &buffers[i], sizeof(bytes));
            ReferencedSizedBuffer *buffer = nullptr;
            status = CreateBufferFromConstant(bytes.Count, At<UCHAR>(bytes.Items), &buffer);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not create referenced buffer from config buffer %u: %!STATUS!",
                         unsigned{i}, status);
                return status;
            }
            status = Register::AppendValue(destination, RegisterTypeBuffer, reinterpret_cast<ULONG64>(buffer));
            ReferencedSizedBuffer::Release(buffer);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not append value %u to register: %!STATUS!", unsigned{i}, status);
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    case DzValueRegister:
        return CopyTextRegister(context, operand, RegisterTypeBuffer, destination);
    default:
        if (IsSelectorValueType(operand->ValueType)) {
            return CollectSelector(context, operand, RegisterTypeBuffer, destination);
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to referenced buffer value");
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ResolveBufferValue(ExecutionContext *context, const DarozazozuValue *operand, Register *destination)
{
    const NTSTATUS status = ResolveAllBufferValues(context, operand, destination);
    if (!NT_SUCCESS(status)) {
        LogStatus("ResolveAllBufferValues failed: %!STATUS!", status);
        return status;
    }
    return ExactlyOne(destination);
}

NTSTATUS ResolveIterable(ExecutionContext *context, const DarozazozuValue *operand, Register *scratch,
                         Register **iterable)
{
    *iterable = nullptr;
    if (operand->ValueType == DzValueRegister) {
        Register *reg = WindowRegister(context, static_cast<USHORT>(operand->Payload));
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register index");
            return STATUS_BAD_CONFIGURATION;
        }
        *iterable = reg;
        return STATUS_SUCCESS;
    }
    if (!IsSelectorValueType(operand->ValueType)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to an iterable");
        return STATUS_BAD_CONFIGURATION;
    }
    Register::Clear(scratch);
    const NTSTATUS status = TraverseCcElements(context, operand, false, RegisterAppendCallback, scratch);
    if (NT_SUCCESS(status)) {
        *iterable = scratch;
    }
    return status;
}

NTSTATUS ResolveRegisterOperand(ExecutionContext *context, const DarozazozuValue *operand, Register **reg)
{
    *reg = nullptr;
    if (operand->ValueType != DzValueRegister) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to Register value");
        return STATUS_INVALID_PARAMETER;
    }
    *reg = WindowRegister(context, static_cast<USHORT>(operand->Payload));
    if (*reg == nullptr) {
        LogStatus("Source register is null: %!STATUS!", STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ResolveTagCollection(ExecutionContext *context, const DarozazozuValue *operand, ITagCollection **collection)
{
    *collection = nullptr;
    const USHORT type = operand->ValueType;
    if (type == DzValueRegister) {
        const auto index = static_cast<USHORT>(operand->Payload);
        const Register *reg = WindowRegister(context, index);
        if (reg == nullptr || reg->m_Count > 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register index or count");
            return STATUS_BAD_CONFIGURATION;
        }
        const NTSTATUS status = reg->m_Count == 0                                  ? STATUS_INDEX_OUT_OF_BOUNDS
                                : reg->GetValueType() != RegisterTypeTagCollection ? STATUS_OBJECT_TYPE_MISMATCH
                                                                                   : STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get tag collection in register %u %!STATUS!", unsigned{index},
                     status);
            return status;
        }
        auto *tags = reinterpret_cast<ITagCollection *>(reg->m_Slots[0]);
        tags->AddRef();
        *collection = tags;
        return STATUS_SUCCESS;
    }
    if (IsSelectorValueType(type)) {
        CC_ELEMENT element{};
        const NTSTATUS status = ResolveSelectorElement(context, operand, &element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not resolve tag collection from context selector: %!STATUS!", status);
            return status;
        }
        if (element.Kind != CcElementTagCollection) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Context selector element contains %s and not tag collection",
                     CcElementTypeName(element.Kind));
            ReleaseCcElementValue(&element);
            return STATUS_BAD_CONFIGURATION;
        }
        *collection = element.Tags; // the element's reference becomes the caller's
        return STATUS_SUCCESS;
    }
    if (type == DzValueTagValueBuffer) {
        const NTSTATUS status =
            CreateTagCollectionFromValues(context->m_Context, At<TypedValueList>(operand->Payload), collection);
        if (!NT_SUCCESS(status)) {
            LogStatus("Could not create tag collection from config: %!STATUS!", status);
        }
        return status;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve unsupported/invalid input type to a TagCollection");
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ResolveExistence(ExecutionContext *context, const DarozazozuValue *operand, BOOLEAN *exists)
{
    *exists = FALSE;
    if (!IsSelectorValueType(operand->ValueType)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Can't resolve reference existence on non-context selector data type.");
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = TraverseCcElements(context, operand, true, ExistenceCallback, nullptr);
    if (status == STATUS_CANCELLED) {
        *exists = TRUE;
        return STATUS_SUCCESS;
    }
    if (status == STATUS_NO_MORE_FILES) {
        return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS ConvertToTagCollection(ExecutionContext *context, const DarozazozuValue *operand, ITagCollection **collection)
{
    *collection = nullptr;
    ITagSet *set = nullptr;
    NTSTATUS status = CreateEmptyTagSet(context->m_Context, &set);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DzTagPopulationContext population{set};
    status = TraverseCcElements(context, operand, false, TagCallback, &population);
    if (!NT_SUCCESS(status)) {
        LogStatus("Error converting to TagCollection with TraverseCcElements: %!STATUS!", status);
    } else {
        status = set->ProduceTagCollection(true, collection);
        if (!NT_SUCCESS(status)) {
            LogStatus("Error converting TagSet to TagCollection: %!STATUS!", status);
            *collection = nullptr;
        }
    }
    set->Release();
    return status;
}

NTSTATUS ResolveAutomaton(ExecutionContext *, const DarozazozuValue *operand, const void **automaton, ULONG *size)
{
    *size = 0;
    if (operand->ValueType != DzValueDfa) {
        return FailAutomatonResolution(automaton);
    }
    const auto *blob = At<DarozazozuLongTable>(operand->Payload);
    *automaton = At<void>(blob->Items);
    *size = blob->Count;
    return STATUS_SUCCESS;
}

NTSTATUS ResolveCcFormatId(ExecutionContext *context, const DarozazozuValue *operand, ULONG64 *formatId)
{
    *formatId = 0;
    IContextCollection *collection = nullptr;
    const USHORT type = operand->ValueType;
    if (type == DzValueRegister) {
        const auto index = static_cast<USHORT>(operand->Payload);
        const Register *reg = WindowRegister(context, index);
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register index %u", unsigned{index});
            return STATUS_BAD_CONFIGURATION;
        }
        if (reg->m_Count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Register %u contains %llu values, exactly 1 expected!", unsigned{index},
                     static_cast<ULL>(reg->m_Count));
            return STATUS_BAD_CONFIGURATION;
        }
        const NTSTATUS status = Register::GetCollectionAt(reg, 0, &collection);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC in register %u: %!STATUS!", unsigned{index}, status);
            return status;
        }
        *formatId = collection->GetFormatId();
        return STATUS_SUCCESS;
    }
    if (IsSelectorValueType(type)) {
        CC_ELEMENT element{};
        NTSTATUS status = ResolveSelectorElement(context, operand, &element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve CC element from selector: %!STATUS!", status);
            return status;
        }
        status = ElementCollection(&element, &collection);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to get CC or interface element from selector: %!STATUS!", status);
            status = STATUS_BAD_CONFIGURATION;
        } else {
            *formatId = collection->GetFormatId();
        }
        ReleaseCcElementValue(&element);
        return status;
    }
    if (type == DzValueIncomingCc) {
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming context collection is null");
            return STATUS_BAD_CONFIGURATION;
        }
        *formatId = context->m_IncomingCollection->GetFormatId();
        return STATUS_SUCCESS;
    }
    if (type == DzValueIncomingInterface) {
        if (context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming CC interface is null");
            return STATUS_BAD_CONFIGURATION;
        }
        *formatId = context->m_IncomingInterface->GetContextCollection()->GetFormatId();
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported input type: %u", unsigned{type});
    return STATUS_BAD_CONFIGURATION;
}

NTSTATUS ResolveCcInterfaceId(ExecutionContext *context, const DarozazozuValue *operand, ULONG64 *interfaceId)
{
    *interfaceId = 0;
    const USHORT type = operand->ValueType;
    if (type == DzValueRegister) {
        const auto index = static_cast<USHORT>(operand->Payload);
        const Register *reg = WindowRegister(context, index);
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid register index %u", unsigned{index});
            return STATUS_BAD_CONFIGURATION;
        }
        if (reg->m_Count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Register %u contains %llu values, exactly 1 expected!", unsigned{index},
                     static_cast<ULL>(reg->m_Count));
            return STATUS_BAD_CONFIGURATION;
        }
        if (reg->GetValueType() != RegisterTypeInterface) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC interface in register %u: %!STATUS!", unsigned{index},
                     STATUS_OBJECT_TYPE_MISMATCH);
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        *interfaceId = reinterpret_cast<IContextInterface *>(reg->m_Slots[0])->GetCcInterface()->GetId();
        return STATUS_SUCCESS;
    }
    if (IsSelectorValueType(type)) {
        CC_ELEMENT element{};
        NTSTATUS status = ResolveSelectorElement(context, operand, &element);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve CC element from selector: %!STATUS!", status);
            return status;
        }
        if (element.Kind != CcElementInterface) {
            LogStatus("Failed to get CC interface element from selector: %!STATUS!", STATUS_OBJECT_TYPE_MISMATCH);
            status = STATUS_BAD_CONFIGURATION;
        } else {
            *interfaceId = element.Interface->GetCcInterface()->GetId();
        }
        ReleaseCcElementValue(&element);
        return status;
    }
    if (type == DzValueIncomingInterface) {
        if (context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Incoming CC interface is null");
            return STATUS_BAD_CONFIGURATION;
        }
        *interfaceId = context->m_IncomingInterface->GetCcInterface()->GetId();
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported input type: %u", unsigned{type});
    return STATUS_BAD_CONFIGURATION;
}

NTSTATUS AppendCcToRegister(Register *reg, IContextCollection *collection)
{
    if (!reg->IsEmpty() && reg->GetValueType() != RegisterTypeCollection) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return Register::AppendValue(reg, RegisterTypeCollection, reinterpret_cast<ULONG64>(collection));
}

NTSTATUS WriteValue(ExecutionContext *context, const DarozazozuValue *operand, Register *destination)
{
    const USHORT type = operand->ValueType;
    NTSTATUS status;
    if (IsSelectorValueType(type)) {
        // Built aside and swapped in, so a failure leaves the destination.
        DzTemporary scratch(context);
        status = scratch.Acquire();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = TraverseCcElements(context, operand, false, RegisterAppendCallback, scratch.Get());
        if (NT_SUCCESS(status)) {
            Register::Swap(destination, scratch.Get());
        }
        return status;
    }
    const ULONG literal = NumericLiteralRegisterType(type);
    if (literal != RegisterTypeEmpty || type == 18) {
        const ULONG registerType = type == 18 ? RegisterTypeUInt16 : literal;
        return WriteNumericResult(destination, registerType, operand->Payload);
    }
    switch (type) {
    case DzValueString:
        return ResolveAllStringValues(context, operand, destination);
    case DzValueBuffer:
    case DzValueBuffer15:
        return ResolveAllBufferValues(context, operand, destination);
    case DzValueRegister: {
        const Register *source = WindowRegister(context, static_cast<USHORT>(operand->Payload));
        if (source == nullptr) {
            LogStatus("Source register is null: %!STATUS!", STATUS_BAD_CONFIGURATION);
            return STATUS_BAD_CONFIGURATION;
        }
        status = Register::Copy(destination, source);
        break;
    }
    case DzValueIncomingCc:
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Write references a null incoming context collection");
            return STATUS_BAD_CONFIGURATION;
        }
        status = SetSingleValue(destination, RegisterTypeCollection, context->m_IncomingCollection);
        break;
    case DzValueIncomingInterface:
        if (context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Write references a null incoming context interface");
            return STATUS_BAD_CONFIGURATION;
        }
        status = SetSingleValue(destination, RegisterTypeInterface, context->m_IncomingInterface);
        break;
    case DzValueTagValueBuffer: {
        Register::Clear(destination);
        ITagCollection *tags = nullptr;
        status = ResolveTagCollection(context, operand, &tags);
        if (!NT_SUCCESS(status)) {
            LogStatus("Cannot resolve left tag collection value: %!STATUS!", status);
            return status;
        }
        status = SetSingleValue(destination, RegisterTypeTagCollection, tags);
        tags->Release();
        break;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unsupported write type: %u", unsigned{type});
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to set register: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ResolveTypedValues(ExecutionContext *context, const DarozazozuValue *operand, ULONG expectedType,
                            ULONG cardinality, Register *destination)
{
    NTSTATUS status;
    switch (expectedType) {
    case RegisterTypeUInt8:
    case RegisterTypeUInt16:
    case RegisterTypeUInt32:
    case RegisterTypeUInt64:
    case RegisterTypeInt8:
    case RegisterTypeInt16:
    case RegisterTypeInt32:
    case RegisterTypeInt64:
        status = ResolveAllNumericValues(context, operand, expectedType, destination);
        break;
    case RegisterTypeString:
        status = ResolveAllStringValues(context, operand, destination);
        break;
    case RegisterTypeBuffer:
        status = ResolveAllBufferValues(context, operand, destination);
        break;
    case RegisterTypeCollection:
    case RegisterTypeInterface: {
        const bool collections = expectedType == RegisterTypeCollection;
        const USHORT incoming = collections ? DzValueIncomingCc : DzValueIncomingInterface;
        if (IsSelectorValueType(operand->ValueType)) {
            status = CollectSelector(context, operand, expectedType, destination);
        } else if (operand->ValueType == incoming) {
            void *value = collections ? static_cast<void *>(context->m_IncomingCollection)
                                      : static_cast<void *>(context->m_IncomingInterface);
            if (value == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         collections ? "Incoming context collection is null" : "Incoming context interface is null");
                return STATUS_BAD_CONFIGURATION;
            }
            status = SetSingleValue(destination, expectedType, value);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid value type: %d", static_cast<int>(operand->ValueType));
            return STATUS_BAD_CONFIGURATION;
        }
        break;
    }
    case RegisterTypeTagCollection: {
        ITagCollection *tags = nullptr;
        status = ResolveTagCollection(context, operand, &tags);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to resolve tag collection: %!STATUS!", status);
        } else {
            status = SetSingleValue(destination, RegisterTypeTagCollection, tags);
            tags->Release();
        }
        break;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid or unsupported value type: %d. %!STATUS!", static_cast<int>(expectedType),
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        LogStatus("Resolution or register set failed: %!STATUS!", status);
        return status;
    }
    if (!CheckCardinality(destination, cardinality)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cardinality mismatch: cardinality type %d, but found %llu values",
                 static_cast<int>(cardinality), static_cast<ULL>(destination->m_Count));
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS ResolveArray(ExecutionContext *context, const DarozazozuValue *operand, bool buffers, DzResolvedArray *array)
{
    *array = DzResolvedArray{};
    NTSTATUS status = context->m_Temporaries.Acquire(&array->m_Lease);
    if (!NT_SUCCESS(status)) {
        array->m_Lease = nullptr;
        LogStatus("Failed to get a temporary register: %!STATUS!", status);
        return status;
    }
    array->m_Context = context;
    array->m_Buffers = buffers;
    Register *values = array->m_Lease;
    status = buffers ? ResolveAllBufferValues(context, operand, values)
                     : ResolveAllStringValues(context, operand, values);
    if (NT_SUCCESS(status) && values->m_Count != 0) {
        status = buffers ? MakeBufferArray(values, reinterpret_cast<PSIZED_BUFFER **>(&array->m_Items))
                         : MakeStringArray(values, reinterpret_cast<PUNICODE_STRING **>(&array->m_Items));
        if (NT_SUCCESS(status)) {
            array->m_Count = values->GetCount();
        }
    }
    if (!NT_SUCCESS(status)) {
        ReleaseResolvedArray(array);
    }
    return status;
}

} // namespace

NTSTATUS ResolveStringArray(ExecutionContext *context, const DarozazozuValue *operand, DzResolvedArray *array)
{
    return ResolveArray(context, operand, false, array);
}

NTSTATUS ResolveBufferArray(ExecutionContext *context, const DarozazozuValue *operand, DzResolvedArray *array)
{
    return ResolveArray(context, operand, true, array);
}

void ReleaseResolvedArray(DzResolvedArray *array)
{
    if (array->m_Items != nullptr) {
        if (array->m_Buffers) {
            FreeBufferArray(reinterpret_cast<PSIZED_BUFFER *>(array->m_Items));
        } else {
            FreeStringArray(reinterpret_cast<PUNICODE_STRING *>(array->m_Items));
        }
    }
    if (array->m_Lease != nullptr) {
        array->m_Context->m_Temporaries.Release(array->m_Lease);
    }
    *array = DzResolvedArray{};
}
