// Interface views of context collections.

#include "core/collections/cc_interface_view.h"

#include "core/collections/cc_traversal.h"
#include "core/collections/cc_update_stack.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// What a label of a view without fulfilment (interface 42) reads as.
constexpr CcLabelFulfillment kNoFulfillment{0, 0, 0, nullptr, nullptr};

// Empties label index `label` of target. An event format's RemoveElements
// takes a field id: the label's own, provided it leads back to this label.
NTSTATUS RemoveLabelByIndex(IPopulateCollection *target, IContextCollectionFormat *format, USHORT label)
{
    if (!format->IsEventFormat()) {
        return target->RemoveElements(label);
    }
    USHORT fieldId = 0;
    NTSTATUS status = format->GetLabelFieldId(label, &fieldId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USHORT first = 0;
    status = format->GetLabelIndexByFieldId(fieldId, &first);
    if (NT_SUCCESS(status) && first != label) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Label %d of event format %I64x shares its field id with label %d",
                 static_cast<int>(label), format->GetId(), static_cast<int>(first));
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return target->RemoveElements(fieldId);
}

} // namespace

CcPopulateInterface::CcPopulateInterface(ComponentContext * /*context*/)
    : SharedObjectBase(nullptr), m_Interface(nullptr), m_Collection(nullptr), m_Fulfillment(nullptr)
{
}

CcPopulateInterface::~CcPopulateInterface()
{
    ReleaseInterface(m_Collection);
    ReleaseInterface(m_Interface);
}

NTSTATUS CcPopulateInterface::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IObject) {
        return GiveInterface(static_cast<IObject *>(this), object);
    }
    if (interfaceId == IID_IPopulateInterface) {
        return GiveInterface(static_cast<IPopulateInterface *>(this), object);
    }
    if (interfaceId == IID_IContextInterface) {
        return GiveInterface(static_cast<IContextInterface *>(this), object);
    }
    return RefuseInterface(object);
}

IContextCollectionFormat *CcPopulateInterface::GetFormat()
{
    return m_Collection != nullptr ? m_Collection->GetFormat() : nullptr;
}

NTSTATUS CcPopulateInterface::SetContextCollection(ICcInterface *iface, IContextCollection *collection,
                                                   IContextInterface **view)
{
    *view = nullptr;
    if (iface == nullptr || collection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 formatId = collection->GetFormatId();
    const CcLabelFulfillment *labels = nullptr;
    const NTSTATUS status = iface->GetFulfillment(formatId, &labels);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ContextCollection format:%I64x does not fulfill interface:%I64x", formatId,
                 iface->GetId());
        return status;
    }
    iface->AddRef();
    ReleaseInterface(m_Interface);
    m_Interface = iface;
    collection->AddRef();
    ReleaseInterface(m_Collection);
    m_Collection = collection;
    m_Fulfillment = labels;

    AddRef();
    *view = static_cast<IContextInterface *>(this);
    return STATUS_SUCCESS;
}

const CcLabelFulfillment *CcPopulateInterface::LabelRecord(USHORT label, NTSTATUS *status)
{
    if (m_Interface == nullptr || m_Collection == nullptr) {
        *status = STATUS_UNSUCCESSFUL; // not pointed at a collection yet
        return nullptr;
    }
    if (label >= m_Interface->GetLabelCount()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid interface label index:%I64x, label:%d", m_Interface->GetId(),
                 static_cast<int>(label));
        *status = STATUS_CC_INVALID_LABEL_INDEX;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return m_Fulfillment != nullptr ? &m_Fulfillment[label] : &kNoFulfillment;
}

NTSTATUS CcPopulateInterface::GetLabelFulfillment(USHORT label, const CcLabelFulfillment **fulfillment)
{
    NTSTATUS status;
    const CcLabelFulfillment *record = LabelRecord(label, &status);
    *fulfillment = record;
    return status;
}

NTSTATUS CcPopulateInterface::CheckPathStart(USHORT label, const CcLabelFulfillment *record)
{
    IContextCollectionFormat *format = m_Collection->GetFormat();
    if (format == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    format->AddRef();
    CC_LABEL_FORMAT labelFormat{};
    NTSTATUS status = format->GetLabelFormat(record->Path[0], &labelFormat);
    if (NT_SUCCESS(status) && labelFormat.Kind == CcLabelFormatPlain) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid interface path:%I64x, label:%d, format:%I64x", m_Interface->GetId(),
                 static_cast<int>(label), format->GetId());
        status = STATUS_CC_INVALID_LABEL_INDEX;
    }
    format->Release();
    return status;
}

NTSTATUS CcPopulateInterface::GetElementCountEx(ComponentContext *ctx, USHORT label, ULONG useDefaults, ULONG *count)
{
    *count = 0;
    NTSTATUS status;
    const CcLabelFulfillment *record = LabelRecord(label, &status);
    if (record == nullptr) {
        return status;
    }
    const bool defaults = useDefaults == 1;
    ULONG found = 0;
    if (record->PathLength == 0) {
        *count = defaults ? record->DefaultCount : 0;
        return STATUS_SUCCESS;
    }
    if (record->PathLength == 1) {
        status = m_Collection->GetElementCount(record->Path[0], &found);
    } else {
        status = CheckPathStart(label, record);
        if (NT_SUCCESS(status)) {
            CcTraversal traversal;
            status = traversal.Initialize(ctx, CcCollectionNode(m_Collection), record->PathLength, record->Path,
                                          useDefaults);
            if (NT_SUCCESS(status)) {
                status = traversal.CountAll(&found);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "CcTraversal %I64x, label:%d, format:%I64x GetElementCount error: %!STATUS!",
                         m_Interface->GetId(), static_cast<int>(label), m_Collection->GetFormatId(), status);
            }
        }
    }
    if (defaults && (!NT_SUCCESS(status) || found == 0)) {
        *count = record->DefaultCount;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *count = found;
    return STATUS_SUCCESS;
}

NTSTATUS CcPopulateInterface::GetElementEx(ComponentContext *ctx, USHORT label, ULONG index, ULONG useDefaults,
                                           CC_ELEMENT *element)
{
    NTSTATUS status;
    const CcLabelFulfillment *record = LabelRecord(label, &status);
    if (record == nullptr) {
        return status;
    }
    if (record->PathLength == 0) {
        status = STATUS_CC_INTERFACE_NOT_FULFILLED;
    } else if (record->PathLength == 1) {
        status = m_Collection->GetElement(record->Path[0], index, element);
    } else {
        status = CheckPathStart(label, record);
        if (NT_SUCCESS(status)) {
            CcTraversal traversal;
            status = traversal.Initialize(ctx, CcCollectionNode(m_Collection), record->PathLength, record->Path,
                                          useDefaults);
            if (NT_SUCCESS(status)) {
                status = traversal.GetElementAt(index, element);
            }
        }
    }
    if (useDefaults != 1 || NT_SUCCESS(status)) {
        return status;
    }
    if (index >= record->DefaultCount) {
        return STATUS_CC_ELEMENT_NOT_FOUND;
    }
    // The defaults stand in when the label has no element of its own, also
    // when counting those failed: the same rule by which the count with
    // defaults gives the default count, so that every counted element reads.
    ULONG found = 0;
    if (!NT_SUCCESS(GetElementCountEx(ctx, label, 0, &found)) || found == 0) {
        *element = record->Defaults[index];
        return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS CcPopulateInterface::GetElement(ComponentContext *ctx, USHORT label, ULONG index, CC_ELEMENT *element)
{
    return GetElementEx(ctx, label, index, 1, element);
}

NTSTATUS CcPopulateInterface::GetElementCount(ComponentContext *ctx, USHORT label, ULONG *count)
{
    return GetElementCountEx(ctx, label, 1, count);
}

NTSTATUS CcPopulateInterface::ReplaceLabelElements(ComponentContext *ctx, USHORT label, ULONG count,
                                                   const CC_ELEMENT *elements, IPopulateCollection *target)
{
    NTSTATUS status;
    const CcLabelFulfillment *record = LabelRecord(label, &status);
    if (record == nullptr) {
        return status;
    }
    if (target == nullptr || (count > 0 && elements == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    IContextCollectionFormat *targetFormat = nullptr;
    status = target->GetFormat(&targetFormat);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get Populate's format: %!STATUS!", status);
        return status;
    }
    const ULONG64 viewedId = m_Collection->GetFormatId();
    if (viewedId != targetFormat->GetId()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Current format: %I64x does not match Populate's format: %I64x", viewedId,
                 targetFormat->GetId());
        targetFormat->Release();
        return STATUS_INVALID_PARAMETER;
    }
    if (record->PathLength == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No fulfillment path for format: %I64x to interface: %I64x", viewedId,
                 m_Interface->GetId());
        status = STATUS_CC_INTERFACE_NOT_FULFILLED;
    } else if (record->PathLength == 1) {
        const USHORT leafLabel = record->Path[0];
        status = RemoveLabelByIndex(target, targetFormat, leafLabel);
        for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
            status = target->AppendElement(leafLabel, &elements[i]);
        }
    } else {
        status = CheckPathStart(label, record);
        if (NT_SUCCESS(status)) {
            status = ReplaceAlongPath(ctx, record, count, elements, target);
        }
    }
    targetFormat->Release();
    return status;
}

// Every leaf the fulfilment path reaches inside target is rewritten: a
// collection leaf's last label gets the elements, a view leaf rewrites its
// own label the same way. Leaves rewritten before a failure stay rewritten.
NTSTATUS CcPopulateInterface::ReplaceAlongPath(ComponentContext *ctx, const CcLabelFulfillment *record, ULONG count,
                                               const CC_ELEMENT *elements, IPopulateCollection *target)
{
    const USHORT lastLabel = record->Path[record->PathLength - 1];
    const ULONG64 interfaceId = m_Interface->GetId();
    CcUpdateStack stack;
    CC_PATH_NODE leaf{};
    IPopulateCollection *copy = nullptr;
    NTSTATUS status = stack.Initialize(ctx, CcCollectionNode(m_Collection), target, record->PathLength, record->Path,
                                       &leaf, &copy);
    while (status == STATUS_SUCCESS) {
        IContextCollection *leafCollection = CcNodeCollection(leaf);
        const ULONG64 formatId = leafCollection->GetFormatId();
        if (leaf.IsCollection) {
            status = copy->RemoveElements(lastLabel);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to remove all elements:%I64x, label:%d, format:%I64x, %!STATUS!",
                         interfaceId, static_cast<int>(lastLabel), formatId, status);
                break;
            }
            USHORT leafIndex = lastLabel;
            status = CcResolvePathLabel(leafCollection->GetFormat(), lastLabel, &leafIndex);
            for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
                status = copy->AppendElement(leafIndex, &elements[i]);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to append element:%I64x, label:%d, format:%I64x, %!STATUS!",
                         interfaceId, static_cast<int>(lastLabel), formatId, status);
                break;
            }
        } else {
            status = leaf.Interface->ReplaceLabelElements(ctx, lastLabel, count, elements, copy);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Unable to append element to interface: %I64x, label:%d, nested interface:%I64x, "
                         "format:%I64x, %!STATUS!",
                         interfaceId, static_cast<int>(lastLabel), leaf.Interface->GetCcInterface()->GetId(), formatId,
                         status);
                break;
            }
        }
        status = stack.NextLeaf(&leaf, &copy);
    }
    return status == STATUS_NO_MORE_FILES ? STATUS_SUCCESS : status;
}

NTSTATUS ContextCollectionToInterface(ComponentContext *ctx, IContextCollection *collection, ULONG64 interfaceId,
                                      IContextInterface **view)
{
    *view = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(ctx, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ContextCollectionFactory: %!STATUS!", status);
        return status;
    }
    ICcInterface *iface = nullptr;
    status = factory->GetInterface(interfaceId, &iface);
    if (!NT_SUCCESS(status)) {
        factory->Release();
        return status;
    }
    auto *instance = new (QvNonPaged, QV_TAG_OBJECT) CcPopulateInterface(ctx);
    if (instance == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        QV_TRACE(TRACE_LEVEL_ERROR, "CcPopulateInterface create instance failed: %d", static_cast<int>(status));
        iface->Release();
        factory->Release();
        return status;
    }
    IPopulateInterface *populate = nullptr;
    status = instance->QueryInterface(IID_IPopulateInterface, reinterpret_cast<void **>(&populate));
    static_cast<IObject *>(instance)->Release(); // the construction reference
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Query IPopulateInterface failed: %d", static_cast<int>(status));
    } else {
        status = populate->SetContextCollection(iface, collection, view);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Set context collection in interface failed: %d", static_cast<int>(status));
        }
        populate->Release();
    }
    iface->Release();
    factory->Release();
    return status;
}
