#define QV_TRACE_FACILITY 8
#include "detect/rules/darozazozu_elements.h"

#include "core/component_manager.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/trace.h"

namespace {

__attribute__((cold)) void LogStatus(const char *message, NTSTATUS status)
{
    QV_TRACE(TRACE_LEVEL_ERROR, message, status);
}

// The collection an element of kind 12 or 13 stands for (no reference).
NTSTATUS ElementCollection(const CC_ELEMENT *element, IContextCollection **collection)
{
    if (element->Kind == CcElementCollection) {
        *collection = element->Collection;
        return STATUS_SUCCESS;
    }
    if (element->Kind == CcElementInterface) {
        // Held across the question, so the view cannot go away under it.
        element->Interface->AddRef();
        *collection = element->Interface->GetContextCollection();
        element->Interface->Release();
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected CC element type");
    return STATUS_BAD_CONFIGURATION;
}

NTSTATUS NewTagSet(ComponentContext *context, ITagSet **set)
{
    *set = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(set));
    if (!NT_SUCCESS(status)) {
        LogStatus("Could not create TagSet instance: %!STATUS!", status);
        return status;
    }
    if (*set == nullptr) {
        LogStatus("Error creating TagSet: %!STATUS!", STATUS_NOINTERFACE);
        return STATUS_NOINTERFACE;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CreateTagCollectionFromValues(ComponentContext *context, const TypedValueList *values,
                                       ITagCollection **collection)
{
    *collection = nullptr;
    ITagSet *set = nullptr;
    NTSTATUS status = NewTagSet(context, &set);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = set->PopulateByValueList(values);
    if (!NT_SUCCESS(status)) {
        LogStatus("Error populating tags: %!STATUS!", status);
    } else {
        status = set->ProduceTagCollection(true, collection);
        if (!NT_SUCCESS(status)) {
            LogStatus("Error producing TagCollection: %!STATUS!", status);
        }
    }
    set->Release();
    return status;
}

NTSTATUS CreateEmptyTagSet(ComponentContext *context, ITagSet **set) { return NewTagSet(context, set); }

NTSTATUS CreateTagSetFromCollection(ComponentContext *context, ITagCollection *collection, ITagSet **set)
{
    NTSTATUS status = NewTagSet(context, set);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = (*set)->PopulateByCollection(collection, false);
    if (!NT_SUCCESS(status)) {
        LogStatus("Error populating TagSet from TagCollection: %!STATUS!", status);
        (*set)->Release();
        *set = nullptr;
    }
    return status;
}

QV_HOT_PATH NTSTATUS AppendElement(ComponentContext *context, USHORT label, bool convertCollections,
                                   ULONG64 interfaceId, const CC_ELEMENT *element, IPopulateCollection *populate)
{
    CC_ELEMENT copy = element->Kind == CcElementEmpty ? CcMakeElement(CcElementEmpty, 0)
                                                      : CcMakeElement(element->Kind, element->Value);
    IContextInterface *view = nullptr;
    if (copy.Kind == CcElementCollection && convertCollections) {
        const NTSTATUS status = ContextCollectionToInterface(context, copy.Collection, interfaceId, &view);
        if (!NT_SUCCESS(status)) {
            LogStatus("Failed to create Interface: %!STATUS!", status);
            return status;
        }
        copy = CcMakePointerElement(CcElementInterface, view);
    }
    const NTSTATUS status = populate->AppendElement(label, &copy);
    if (!NT_SUCCESS(status)) {
        LogStatus("Failed to append context element: %!STATUS!", status);
    }
    if (view != nullptr) {
        view->Release();
    }
    return status;
}

NTSTATUS AppendElementCallback(void *context, const CC_ELEMENT *element)
{
    auto *append = static_cast<DzElementAppendContext *>(context);
    return AppendElement(append->m_Context, append->m_Label, append->m_Mode == DZ_APPEND_COLLECTIONS_AS_INTERFACES,
                         append->m_InterfaceId, element, append->m_Populate);
}

NTSTATUS RegisterAppendCallback(void *context, const CC_ELEMENT *element)
{
    return Register::AppendCcValue(static_cast<Register *>(context), element);
}

NTSTATUS ExistenceCallback(void *, const CC_ELEMENT *) { return STATUS_CANCELLED; }

NTSTATUS TagCallback(void *context, const CC_ELEMENT *element)
{
    ITagSet *set = static_cast<DzTagPopulationContext *>(context)->m_TagSet;
    set->AddRef();
    NTSTATUS status;
    switch (element->Kind) {
    case CcElementUInt8:
    case CcElementUInt16:
    case CcElementUInt32:
    case CcElementUInt64: {
        const ULONG64 tag = CcMakeElement(element->Kind, element->Value).Value;
        const ULONG64 *tags[] = {MakeTagRef(&tag)};
        status = set->PopulateByArray(tags, 1);
        if (!NT_SUCCESS(status)) {
            LogStatus("Error populating TagSet: %!STATUS!", status);
        }
        break;
    }
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Conversion to tag collection expects unsigned numeric label type but contains: %s",
                 CcElementTypeName(element->Kind));
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    set->Release();
    return status;
}

NTSTATUS AppendInterfaceToRegister(ComponentContext *context, IContextCollection *collection, ULONG64 interfaceId,
                                   Register *reg)
{
    IContextInterface *view = nullptr;
    NTSTATUS status = ContextCollectionToInterface(context, collection, interfaceId, &view);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!reg->IsEmpty() && reg->GetValueType() != RegisterTypeInterface) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        status = Register::AppendValue(reg, RegisterTypeInterface, reinterpret_cast<ULONG64>(view));
    }
    view->Release();
    return status;
}

NTSTATUS InterfaceToRegisterCallback(void *context, const CC_ELEMENT *element)
{
    auto *target = static_cast<DzInterfaceRegisterContext *>(context);
    IContextCollection *collection = nullptr;
    const NTSTATUS status = ElementCollection(element, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AppendInterfaceToRegister(target->m_Context, collection, target->m_InterfaceId, target->m_Register);
}

NTSTATUS InterfaceCheckCallback(void *context, const CC_ELEMENT *element)
{
    auto *check = static_cast<DzInterfaceCheckContext *>(context);
    IContextCollection *collection = nullptr;
    NTSTATUS status = ElementCollection(element, &collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const CcLabelFulfillment *labels = nullptr;
    status = check->m_Definition->GetFulfillment(collection->GetFormat()->GetId(), &labels);
    *check->m_Result = NT_SUCCESS(status) ? 1 : 0;
    return status;
}

NTSTATUS FailAutomatonResolution(const void **automaton)
{
    LogStatus("Could not resolve unsupported/invalid input type to DFA value: %!STATUS!", STATUS_INVALID_PARAMETER);
    *automaton = nullptr;
    return STATUS_INVALID_PARAMETER;
}
