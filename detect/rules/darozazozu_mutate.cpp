#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_mutate.h"

#include <cstring>
#include <new>

#include "detect/rules/darozazozu_eval.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

using namespace dzeval;

namespace {

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

MUTATE_CC_LABEL LabelRecord(const DarozazozuMutateCcInit *init, USHORT index)
{
    MUTATE_CC_LABEL label;
    std::memcpy(&label, At<UCHAR>(init->MutateLabels) + size_t{index} * sizeof(label), sizeof(label));
    return label;
}

void ReleaseNode(CC_PATH_NODE *node)
{
    if (node->IsCollection && node->Collection != nullptr) {
        node->Collection->Release();
    } else if (!node->IsCollection && node->Interface != nullptr) {
        node->Interface->Release();
    }
    *node = CcCollectionNode(nullptr);
}

Register *Window(ExecutionContext *context, USHORT index)
{
    return RegisterArray::GetRegister(&context->m_Registers, index);
}

// The node's label values in the register; collections become views of
// the label's interface where it has one.
NTSTATUS CopyLabelElements(ExecutionContext *context, IContextCollection *node, USHORT label, Register *reg)
{
    Register::Clear(reg);
    ULONG64 interfaceId = 0;
    NTSTATUS status = node->GetFormat()->GetLabelInterfaceId(label, &interfaceId);
    if (!NT_SUCCESS(status) && status != STATUS_CC_INVALID_LABEL_TYPE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Format %I64x GetLabelInterfaceId %d failed %!STATUS!",
                 static_cast<unsigned long long>(node->GetFormatId()), int{label}, status);
        return status;
    }
    ULONG count = 0;
    status = node->GetElementCount(label, &count);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get element count at CC format: %llu label: %lu",
                 static_cast<unsigned long long>(node->GetFormatId()), static_cast<unsigned long>(label));
        return status;
    }
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        status = node->GetElement(label, i, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get element at CC format: %llu label: %lu",
                     static_cast<unsigned long long>(node->GetFormatId()), static_cast<unsigned long>(label));
            return status;
        }
        if (interfaceId != 0) {
            if (element.Kind == CcElementCollection) {
                IContextInterface *view = nullptr;
                status = ContextCollectionToInterface(context->m_Context, element.Collection, interfaceId, &view);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Cannot create interface: %I64x from CC format: %I64X",
                             static_cast<unsigned long long>(interfaceId),
                             static_cast<unsigned long long>(element.Collection->GetFormatId()));
                    return status;
                }
                status = Register::AppendValue(reg, RegisterTypeInterface, reinterpret_cast<ULONG64>(view));
                view->Release();
            } else if (element.Kind == CcElementInterface) {
                const ULONG64 id = element.Interface->GetCcInterface()->GetId();
                if (id != interfaceId) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Interface ID: %I64x doesn't match label Interface ID: %I64x",
                             static_cast<unsigned long long>(id), static_cast<unsigned long long>(interfaceId));
                    return STATUS_INVALID_PARAMETER;
                }
                status = Register::AppendCcValue(reg, &element);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Cannot convert a non CC/interface element to interface: %I64x",
                         static_cast<unsigned long long>(interfaceId));
                return STATUS_INVALID_PARAMETER;
            }
        } else {
            status = Register::AppendCcValue(reg, &element);
        }
        if (!NT_SUCCESS(status)) {
            LogStatus("Unable to append element to register:  %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CopyLabelElementsToRegister(ExecutionContext *context, IContextCollection *node, USHORT label, Register *reg)
{
    const NTSTATUS status = CopyLabelElements(context, node, label, reg);
    if (!NT_SUCCESS(status)) {
        LogStatus("Unable to copy CC elements to register: %!STATUS!", status);
    }
    return status;
}

// The current node: a collection node as it is, an interface node through
// the interface stack to its first node collection. STATUS_NO_MORE_FILES
// when an interface node reaches none.
NTSTATUS LoadSource(ExecutionContext *context, DzMutation *m, USHORT label)
{
    Register::Clear(m->m_Source);
    Register::Clear(m->m_Result);
    if (m->m_Leaf.IsCollection) {
        m->m_ViaInterface = false;
        m->m_Label = label;
        // Paths name event fields at collections of event formats.
        IContextCollectionFormat *format = m->m_Leaf.Collection->GetFormat();
        if (format->IsEventFormat() && !NT_SUCCESS(format->GetLabelIndexByFieldId(label, &m->m_Label))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get label index for ECC format: %llu,field ID: %d",
                     static_cast<unsigned long long>(format->GetId()), int{label});
            return STATUS_BAD_CONFIGURATION;
        }
        return CopyLabelElementsToRegister(context, m->m_Leaf.Collection, m->m_Label, m->m_Source);
    }
    if (m->m_Interfaces == nullptr) {
        m->m_Interfaces = new (std::nothrow) CcUpdateStackList();
        if (m->m_Interfaces == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    CC_PATH_NODE node{};
    IPopulateCollection *copy = nullptr;
    USHORT last = 0;
    NTSTATUS status =
        m->m_Interfaces->Begin(context->m_Context, m->m_Leaf.Interface, label, m->m_LeafCopy, &node, &copy, &last);
    if (!NT_SUCCESS(status) || status == STATUS_NO_MORE_FILES) {
        return status;
    }
    m->m_ViaInterface = true;
    m->m_Leaf = node;
    m->m_LeafCopy = copy;
    m->m_Label = last;
    return CopyLabelElementsToRegister(context, node.Collection, last, m->m_Source);
}

void FreePathCopy(DzMutation *m)
{
    if (m->m_PathCopy != nullptr) {
        ExFreePoolWithTag(m->m_PathCopy, QV_TAG_DZ_RUN_STATE);
        m->m_PathCopy = nullptr;
    }
}

NTSTATUS NextLabel(DzMutation *m)
{
    if (m->m_Interfaces != nullptr) {
        m->m_Interfaces->Clear();
    }
    m->m_Update->Clear();
    FreePathCopy(m);
    m->m_InProgress = false;
    ++m->m_LabelIndex;
    return STATUS_SUCCESS;
}

// Moves to the next node that has something to rewrite; STATUS_NO_MORE_FILES
// when the label's walk is over.
NTSTATUS Advance(ExecutionContext *context, DzMutation *m, USHORT label, bool fromInterface)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        if (fromInterface) {
            CC_PATH_NODE node{};
            IPopulateCollection *copy = nullptr;
            USHORT last = 0;
            status = m->m_Interfaces->NextLeaf(&node, &copy, &last);
            if (status == STATUS_SUCCESS) {
                m->m_Leaf = node;
                m->m_LeafCopy = copy;
                m->m_Label = last;
                Register::Clear(m->m_Source);
                Register::Clear(m->m_Result);
                return CopyLabelElementsToRegister(context, node.Collection, last, m->m_Source);
            }
            if (status != STATUS_NO_MORE_FILES) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error getting the next leaf CC from InterfaceNodeUpdater");
                return status;
            }
            m->m_Interfaces->Clear();
            fromInterface = false;
        }
        status = m->m_Update->NextLeaf(&m->m_Leaf, &m->m_LeafCopy);
        if (status == STATUS_NO_MORE_FILES) {
            return status;
        }
        if (!NT_SUCCESS(status)) {
            LogStatus("Error traversing CcUpdate: %!STATUS!", status);
            return status;
        }
        status = LoadSource(context, m, label);
        if (status != STATUS_NO_MORE_FILES) {
            return status;
        }
    }
}

NTSTATUS FinishLabel(ExecutionContext *context, DzMutation *m)
{
    IContextCollection *rebuilt = nullptr;
    NTSTATUS status = m->m_Update->Complete(&rebuilt);
    if (!NT_SUCCESS(status)) {
        LogStatus("Unable to finalize the root CC/interface: %!STATUS!", status);
        return status;
    }
    if (m->m_Root.IsCollection) {
        ReleaseNode(&m->m_Root);
        m->m_Root = CcCollectionNode(rebuilt);
    } else {
        const ULONG64 id = m->m_Root.Interface->GetCcInterface()->GetId();
        IContextInterface *view = nullptr;
        status = ContextCollectionToInterface(context->m_Context, rebuilt, id, &view);
        rebuilt->Release();
        if (!NT_SUCCESS(status)) {
            LogStatus("Unable to re-create CC interface from the updated CC: %!STATUS!", status);
            return status;
        }
        ReleaseNode(&m->m_Root);
        m->m_Root.Interface = view;
        m->m_Root.IsCollection = FALSE;
    }
    return NextLabel(m);
}

// Starts the label: STATUS_SUCCESS with the first node loaded, or
// STATUS_NO_MORE_FILES when the label was skipped (nothing reached).
NTSTATUS BeginLabel(ExecutionContext *context, DzMutation *m, const MUTATE_CC_LABEL &record)
{
    const auto *path = At<DarozazozuTable>(record.LabelPath);
    if (path == nullptr || path->Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Path label count cannot be 0");
        return STATUS_INVALID_PARAMETER;
    }
    if (m->m_Update == nullptr) {
        m->m_Update = new (std::nothrow) CcUpdateStack();
        if (m->m_Update == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    m->m_Source = Window(context, record.SourceLabelRegister);
    m->m_Result = Window(context, record.ResultLabelRegister);
    if (m->m_Source == nullptr || m->m_Result == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to resolve register %u",
                 unsigned{m->m_Source == nullptr ? record.SourceLabelRegister : record.ResultLabelRegister});
        return STATUS_BAD_CONFIGURATION;
    }
    const USHORT *labels = At<USHORT>(path->Items);
    // The update stack reads the labels in place for the whole walk.
    if (reinterpret_cast<uintptr_t>(labels) % alignof(USHORT) != 0) {
        m->m_PathCopy =
            static_cast<USHORT *>(ExAllocatePoolWithTag(1, size_t{path->Count} * sizeof(USHORT), QV_TAG_DZ_RUN_STATE));
        if (m->m_PathCopy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(m->m_PathCopy, labels, size_t{path->Count} * sizeof(USHORT));
        labels = m->m_PathCopy;
    }
    const USHORT last = labels[path->Count - 1];
    NTSTATUS status = m->m_Update->Initialize(context->m_Context, m->m_Root, nullptr, path->Count, labels, &m->m_Leaf,
                                              &m->m_LeafCopy);
    if (status == STATUS_NO_MORE_FILES) {
        NextLabel(m);
        return STATUS_NO_MORE_FILES;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m->m_InProgress = true;
    status = LoadSource(context, m, last);
    if (status == STATUS_NO_MORE_FILES) {
        status = Advance(context, m, last, false);
    }
    if (status == STATUS_NO_MORE_FILES) {
        status = FinishLabel(context, m);
        return NT_SUCCESS(status) ? STATUS_NO_MORE_FILES : status;
    }
    return status;
}

// After the label's list ran: the result into the node's copy, then the
// next node. STATUS_NO_MORE_FILES when the label is done.
NTSTATUS StoreResult(ExecutionContext *context, DzMutation *m, const MUTATE_CC_LABEL &record)
{
    IPopulateCollection *copy = m->m_LeafCopy;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = copy->GetFormat(&format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get Populate format");
        return status;
    }
    CC_LABEL_FORMAT labelFormat{0, 0};
    status = format->GetLabelFormat(m->m_Label, &labelFormat);
    const ULONG64 formatId = format->GetId();
    format->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get format %I64x label info at index: %lu",
                 static_cast<unsigned long long>(formatId), static_cast<unsigned long>(m->m_Label));
        return status;
    }
    status = copy->RemoveElements(m->m_Label);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to remove elements at label: %lu", static_cast<unsigned long>(m->m_Label));
        return status;
    }
    const Register *result = m->m_Result;
    for (ULONG64 i = 0; i < result->m_Count; ++i) {
        CC_ELEMENT element{};
        status = Register::ToCcValue(result, i, &element);
        if (NT_SUCCESS(status) && element.Kind == CcElementInterface && labelFormat.Kind == CcLabelFormatCollection) {
            element = CcMakePointerElement(CcElementCollection, element.Interface->GetContextCollection());
        }
        if (NT_SUCCESS(status)) {
            status = copy->AppendElement(m->m_Label, &element);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to append element to label: %lu",
                     static_cast<unsigned long>(m->m_Label));
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to populate CC elements from result register: %u",
                     unsigned{record.ResultLabelRegister});
            return status;
        }
    }
    const auto *path = At<DarozazozuTable>(record.LabelPath);
    USHORT last = 0;
    std::memcpy(&last, At<USHORT>(path->Items) + path->Count - 1, sizeof(last));
    status = Advance(context, m, last, m->m_ViaInterface);
    if (status == STATUS_NO_MORE_FILES) {
        status = FinishLabel(context, m);
        return NT_SUCCESS(status) ? STATUS_NO_MORE_FILES : status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to copy CC elements from current node to register %u",
                 unsigned{record.SourceLabelRegister});
    }
    return status;
}

NTSTATUS PopState(ExecutionContext *context)
{
    DzMutateStack &stack = context->m_MutateCcStack;
    if (stack.m_Entries == nullptr || !stack.m_Entries[stack.m_Top].m_InUse) {
        return STATUS_UNSUCCESSFUL;
    }
    ResetMutation(&stack.m_Entries[stack.m_Top]);
    if (stack.m_Top != 0) {
        --stack.m_Top;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CompleteMutation(ExecutionContext *context, DzMutation *m)
{
    Register *destination = Window(context, m->m_Init->Destination);
    if (destination == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to resolve register %u", unsigned{m->m_Init->Destination});
        return STATUS_BAD_CONFIGURATION;
    }
    Register::Clear(destination);
    const NTSTATUS status =
        m->m_Root.IsCollection
            ? Register::AppendValue(destination, RegisterTypeCollection,
                                    reinterpret_cast<ULONG64>(m->m_Root.Collection))
            : Register::AppendValue(destination, RegisterTypeInterface, reinterpret_cast<ULONG64>(m->m_Root.Interface));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to set destination register %u", unsigned{m->m_Init->Destination});
        return status;
    }
    if (!NT_SUCCESS(PopState(context))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to pop current MutateCc state");
        return STATUS_UNSUCCESSFUL;
    }
    return context->m_Stack.Advance();
}

} // namespace

void ResetMutation(DzMutation *m)
{
    ReleaseNode(&m->m_Root);
    if (m->m_Interfaces != nullptr) {
        m->m_Interfaces->Clear();
    }
    if (m->m_Update != nullptr) {
        m->m_Update->Clear();
    }
    FreePathCopy(m);
    CcUpdateStack *update = m->m_Update;
    CcUpdateStackList *interfaces = m->m_Interfaces;
    *m = DzMutation{};
    m->m_Update = update;
    m->m_Interfaces = interfaces;
}

NTSTATUS MutateCcInitInstruction(ExecutionContext *context, USHORT operand, DzTraceEntry *)
{
    const DarozazozuTable &table = context->m_Config->MutateCcInits;
    if (operand >= table.Count) {
        return STATUS_BAD_CONFIGURATION;
    }
    const DarozazozuMutateCcInit *init = At<DarozazozuMutateCcInit>(table.Items) + operand;
    DzMutateStack &stack = context->m_MutateCcStack;
    if (stack.m_Size == 0 || stack.m_Entries == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get next MutateCc State");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (stack.m_Entries[0].m_InUse) {
        if (!stack.m_Entries[stack.m_Top].m_InUse) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get next MutateCc State");
            return STATUS_UNSUCCESSFUL;
        }
        if (stack.m_Top + 1 >= stack.m_Size) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get next MutateCc State");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++stack.m_Top;
    } else {
        stack.m_Top = 0;
    }
    DzMutation *m = &stack.m_Entries[stack.m_Top];
    ResetMutation(m);
    const DarozazozuValue source = init->SourceCc;
    CC_PATH_NODE root = CcCollectionNode(nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (source.ValueType == DzValueIncomingCc) {
        if (context->m_IncomingCollection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Referencing a null incoming context collection");
            status = STATUS_BAD_CONFIGURATION;
        } else {
            root = CcCollectionNode(context->m_IncomingCollection);
        }
    } else if (source.ValueType == DzValueIncomingInterface) {
        if (context->m_IncomingInterface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Referencing a null incoming context interface");
            status = STATUS_BAD_CONFIGURATION;
        } else {
            root.Interface = context->m_IncomingInterface;
            root.IsCollection = FALSE;
        }
    } else if (source.ValueType == DzValueRegister) {
        const auto index = static_cast<USHORT>(source.Payload);
        const Register *reg = Window(context, index);
        if (reg == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to resolve register %u", unsigned{index});
            status = STATUS_BAD_CONFIGURATION;
        } else if (reg->m_Count != 1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "register %u count is not 1 as expected", unsigned{index});
            status = STATUS_BAD_CONFIGURATION;
        } else if (reg->GetValueType() == RegisterTypeCollection) {
            root = CcCollectionNode(reinterpret_cast<IContextCollection *>(reg->m_Slots[0]));
        } else if (reg->GetValueType() == RegisterTypeInterface) {
            root.Interface = reinterpret_cast<IContextInterface *>(reg->m_Slots[0]);
            root.IsCollection = FALSE;
        } else {
            status = STATUS_BAD_CONFIGURATION;
        }
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to resolve root CC or interface: %u", unsigned{source.ValueType});
        status = STATUS_BAD_CONFIGURATION;
    }
    if (!NT_SUCCESS(status)) {
        if (stack.m_Top != 0) {
            --stack.m_Top;
        }
        return status;
    }
    if (root.IsCollection) {
        root.Collection->AddRef();
    } else {
        root.Interface->AddRef();
    }
    m->m_Root = root;
    m->m_Init = init;
    m->m_InUse = true;
    return STATUS_SUCCESS;
}

NTSTATUS MutateCcLabelInstruction(ExecutionContext *context, USHORT, DzTraceEntry *)
{
    DzMutateStack &stack = context->m_MutateCcStack;
    if (stack.m_Entries == nullptr || !stack.m_Entries[stack.m_Top].m_InUse) {
        return STATUS_UNSUCCESSFUL;
    }
    DzMutation *m = &stack.m_Entries[stack.m_Top];
    ++m->m_Iterations;
    const DarozazozuMutateCcInit *init = m->m_Init;
    NTSTATUS status = STATUS_SUCCESS;
    if (m->m_LabelIndex == init->MutateLabelCount) {
        status = CompleteMutation(context, m);
        if (!NT_SUCCESS(status)) {
            PopState(context);
        }
        return status;
    }
    // The record's field after the label array is the iteration maximum.
    const USHORT maximum = init->Opaque;
    if (m->m_Iterations >= maximum) {
        QV_TRACE(TRACE_LEVEL_ERROR, "MutateCc exceeds maximum iterations: %u", unsigned{maximum});
        PopState(context);
        return STATUS_BAD_CONFIGURATION;
    }
    const MUTATE_CC_LABEL record = LabelRecord(init, m->m_LabelIndex);
    status = m->m_InProgress ? StoreResult(context, m, record) : BeginLabel(context, m, record);
    if (status == STATUS_NO_MORE_FILES) {
        return STATUS_SUCCESS; // the next execution takes the next label
    }
    if (NT_SUCCESS(status)) {
        const DarozazozuTable &lists = context->m_Config->InstructionLists;
        const DarozazozuTable *list = record.MutateInstructions < lists.Count
                                          ? At<DarozazozuTable>(lists.Items) + record.MutateInstructions
                                          : nullptr;
        status = list == nullptr ? STATUS_BAD_CONFIGURATION
                                 : context->m_Stack.PushInstructionList(list, record.MutateInstructions);
        if (!NT_SUCCESS(status)) {
            LogStatus("Unable push instruction list for MutateCc %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        PopState(context);
    }
    return status;
}
