// One-call construction of context collections.

#include "core/collections/cc_construct.h"

#include "core/cc_model.h"
#include "core/collections/cc_populate.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

// Tag index of the strings SetCollectionElementByLabel makes.
constexpr ULONG kLabelStringTag = 256;

NTSTATUS CreatePopulate(ComponentContext *ctx, IPopulateCollection **collection)
{
    void *object = nullptr;
    const NTSTATUS status =
        ComponentContextOps.CreateInstance(ctx, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (NT_SUCCESS(status)) {
        *collection = static_cast<IPopulateCollection *>(object);
    }
    return status;
}

// The format of formatId in the context's factory; the caller releases both.
NTSTATUS FindFormat(ComponentContext *ctx, ULONG64 formatId, IContextCollectionFormatFactory **factory,
                    IContextCollectionFormat **format)
{
    NTSTATUS status = GetContextCollectionFormatFactory(ctx, factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormatFactory: %!STATUS!", status);
        return status;
    }
    status = (*factory)->GetFormat(formatId, format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormat: %!STATUS!", status);
        ReleaseInterface(*factory);
    }
    return status;
}

} // namespace

NTSTATUS CreateContextCollectionWithFormat(ComponentContext *ctx, ULONG64 formatId, IPopulateCollection **collection)
{
    IContextCollectionFormatFactory *factory = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = FindFormat(ctx, formatId, &factory, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IPopulateCollection *created = nullptr;
    status = CreatePopulate(ctx, &created);
    status = CcSetCreatedFormat(formatId, format, status, created, collection);
    format->Release();
    factory->Release();
    return status;
}

QV_HOT_PATH NTSTATUS CcSetCreatedFormat(ULONG64 formatId, IContextCollectionFormat *format, NTSTATUS created,
                                        IPopulateCollection *populate, IPopulateCollection **collection)
{
    if (!NT_SUCCESS(created)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateCollection: %!STATUS!", created);
        return created;
    }
    *collection = populate;
    const NTSTATUS status = populate->SetFormat(format);
    if (!NT_SUCCESS(status)) {
        populate->Release();
        *collection = nullptr;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set format(%llu): %!STATUS!", static_cast<unsigned long long>(formatId),
                 status);
    }
    return status;
}

NTSTATUS CreatePopulateCollectionFromCollection(ComponentContext *ctx, IContextCollection *source,
                                                IPopulateCollection **collection)
{
    IPopulateCollection *created = nullptr;
    const NTSTATUS status = CreatePopulate(ctx, &created);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateCollection: %!STATUS!", status);
        return status;
    }
    *collection = created;
    return created->InitializeFromCollection(ctx, source);
}

NTSTATUS SetCollectionElementByLabel(const SIZED_BUFFER *value, USHORT label, IPopulateCollection *target,
                                     USHORT winType)
{
    switch (winType) {
    case eWTCONTEXT_COLLECTION:
        return STATUS_INVALID_PARAMETER;
    case eWTBINARY:
    case eWTBINARY_NO_DEFAULT:
        return target->AppendElementWinType(nullptr, winType, label, value);
    case eWTUNICODE_STRING: {
        const auto length = static_cast<USHORT>(value->Size & 0xFFFF);
        const UNICODE_STRING text{length, length, reinterpret_cast<PWSTR>(value->Data)};
        ReferencedUnicodeString *string = nullptr;
        NTSTATUS status = ReferencedUnicodeString::CreateVariant(&text, PagedPool, kLabelStringTag, &string);
        if (!NT_SUCCESS(status)) {
            QvTrace(TRACE_LEVEL_ERROR, 15, nullptr, nullptr, 0, "String creation for label:%x failed,%!STATUS!",
                    static_cast<unsigned>(label), status);
            return status;
        }
        const CC_ELEMENT element = CcMakePointerElement(CcElementUnicodeString, string);
        status = target->AppendElement(label, &element);
        ReferencedUnicodeString::Release(string);
        return status;
    }
    default:
        return target->AppendElementWinType(nullptr, winType, label, value->Data);
    }
}

NTSTATUS EventToContextCollection(IObject *event, IEvent *fields, IContextCollection **collection)
{
    *collection = nullptr;
    const ULONG64 formatId = CcEventFormatId(fields->GetEventId());
    ComponentContext *ctx = event->GetContext();
    IContextCollectionFormatFactory *factory = nullptr;
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = FindFormat(ctx, formatId, &factory, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IPopulateCollection *populate = nullptr;
    status = CreatePopulate(ctx, &populate);
    status = CcCompleteEventCollection(ctx, fields, format, status, populate, collection);
    format->Release();
    factory->Release();
    return status;
}

NTSTATUS CcCompleteEventCollection(ComponentContext *ctx, IEvent *fields, IContextCollectionFormat *format,
                                   NTSTATUS created, IPopulateCollection *populate, IContextCollection **collection,
                                   CcPopulateCollection *own, bool formatSet)
{
    NTSTATUS status = created;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create a context collection: %!STATUS!", status);
    } else if (!formatSet) {
        status = populate->SetFormat(format);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not set format: %!STATUS!", status);
        }
    }
    const USHORT labels = format->GetLabelCount();
    // The library's own formats answer from what they keep; others are asked.
    const CcLabelConfig *configs = nullptr;
    const CcKeptLabel *kept = CcKeptFormatLabels(format, labels, &configs);
    for (USHORT label = 0; NT_SUCCESS(status) && label < labels; ++label) {
        CC_LABEL_FORMAT labelFormat{};
        if (kept != nullptr) {
            labelFormat.Kind = kept[label].FormatKind;
            status = kept[label].FormatStatus;
        } else {
            status = format->GetLabelFormat(label, &labelFormat);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get label format: %!STATUS!", status);
            break;
        }
        if (labelFormat.Kind == CcLabelFormatInterface) {
            continue;
        }
        USHORT fieldId = 0;
        if (configs != nullptr) {
            fieldId = configs[label].FieldId;
        } else {
            status = format->GetLabelFieldId(label, &fieldId);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get ECC label field ID: %!STATUS!", status);
            break;
        }
        const void *data = fields->GetFieldData(fieldId);
        if (data == nullptr) {
            continue; // not set: the label stays empty
        }
        USHORT winType = 0;
        if (kept != nullptr) {
            winType = kept[label].WinType;
            status = kept[label].WinTypeStatus;
        } else {
            status = format->GetLabelWinType(label, &winType);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get label type: %!STATUS!", status);
            break;
        }
        status = own != nullptr ? own->AppendScalarWinType(ctx, winType, label, data)
                                : populate->AppendElementWinType(ctx, winType, label, data);
    }
    if (NT_SUCCESS(status)) {
        // Our own object hands its reference over rather than taking a second one to drop.
        status = own != nullptr ? own->CompleteHandingOver(collection) : populate->CollectionCompleted(collection);
        if (NT_SUCCESS(status) && own != nullptr) {
            return status;
        }
        if (!NT_SUCCESS(status)) {
            *collection = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete collection: %!STATUS!", status);
        }
    }
    ReleaseInterface(populate);
    return status;
}

USHORT GetIndexSlot(const USHORT *slots, USHORT position)
{
    return slots[position - 1];
}

void SetIndexSlot(USHORT *slots, USHORT position, USHORT value)
{
    slots[position - 1] = value;
}
