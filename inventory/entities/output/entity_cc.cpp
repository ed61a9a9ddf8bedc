#define QV_TRACE_FACILITY 3
#include "inventory/entities/output/entity_cc.h"

#include "core/cc_model.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "inventory/interpreter/vci_exception.h"
#include "runtime/base/referenced.h"
#include "runtime/base/trace.h"

namespace VCI {

namespace {

constexpr ULONG kCopyTag = 1319; // referenced copies of strings and buffers
constexpr size_t kMaxCountedUnits = 32767;

NTSTATUS AppendElement(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                       const CC_ELEMENT &element)
{
    const NTSTATUS status = populate->AppendElement(label, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not append element - field:%s, ctxt:%s, status:%!STATUS!", field, context,
                 status);
    }
    return status;
}

ComponentContext *ContextOf(IObject *object) { return object != nullptr ? object->GetContext() : nullptr; }

} // namespace

NTSTATUS GetEntityCollectionFormat(IObject *component, ULONG64 formatId, IContextCollectionFormat **format)
{
    *format = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(ContextOf(component), &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate CCFormatFactory: %!STATUS!", status);
        return status;
    }
    status = factory->Initialize(&EntityFormatTable());
    if (NT_SUCCESS(status)) {
        status = factory->GetFormat(formatId, format);
    }
    factory->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate entity collection format: %!STATUS!", status);
    }
    return status;
}

namespace {

NTSTATUS CreatePopulateWithFormat(IObject *object, IContextCollectionFormat *format, IPopulateCollection **out)
{
    void *made = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(ContextOf(object), CLID_CcPopulateCollection,
                                                         IID_IPopulateCollection, &made);
    if (NT_SUCCESS(status) && made == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create a entity CC: %!STATUS!", status);
        return status;
    }
    auto *populate = static_cast<IPopulateCollection *>(made);
    status = populate->SetFormat(format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set entity collection format: %!STATUS!", status);
        populate->Release();
        return status;
    }
    *out = populate;
    return STATUS_SUCCESS;
}

NTSTATUS FillAndComplete(const void *fillContext, CcFillCallback fill, IPopulateCollection *populate,
                         IContextCollection **collection)
{
    NTSTATUS status = fill(fillContext, populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not set CC fields: %!STATUS!", status);
        return status;
    }
    IContextCollection *completed = nullptr;
    status = populate->CollectionCompleted(&completed);
    if (!NT_SUCCESS(status)) {
        ReleaseInterface(completed);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not complete populateCollection: %!STATUS!", status);
        return status;
    }
    *collection = completed;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CreateEntityPopulateCollection(IObject *object, ULONG64 formatId, IPopulateCollection **populate)
{
    ReleaseInterface(*populate);
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = GetEntityCollectionFormat(object, formatId, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreatePopulateWithFormat(object, format, populate);
    format->Release();
    return status;
}

NTSTATUS PopulateContextCollection(const void *fillContext, CcFillCallback fill, IObject *object, ULONG64 formatId,
                                   IContextCollection **collection)
{
    ReleaseInterface(*collection);
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = CreateEntityPopulateCollection(object, formatId, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateCollection: %!STATUS!", status);
        return status;
    }
    try {
        status = FillAndComplete(fillContext, fill, populate, collection);
    } catch (...) {
        populate->Release(); // a fill may raise (a short table row)
        throw;
    }
    populate->Release();
    return status;
}

NTSTATUS PopulateContextCollectionWithFormat(const void *fillContext, CcFillCallback fill, IObject *object,
                                             IContextCollectionFormat *format, IContextCollection **collection)
{
    ReleaseInterface(*collection);
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = CreatePopulateWithFormat(object, format, &populate);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IPopulateCollection: %!STATUS!", status);
        return status;
    }
    try {
        status = FillAndComplete(fillContext, fill, populate, collection);
    } catch (...) {
        populate->Release(); // a fill may raise (a short table row)
        throw;
    }
    populate->Release();
    return status;
}

NTSTATUS PopulateContextCollectionFromComponent(const void *fillContext, CcFillCallback fill, IObject *component,
                                                ULONG64 formatId, IContextCollection **collection)
{
    ReleaseInterface(*collection);
    void *bus = nullptr;
    NTSTATUS status = ComponentContextOps.GetActiveEventBus(ContextOf(component), IID_IEventBus, &bus);
    if (NT_SUCCESS(status) && bus == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get EventBus from Component context: %!STATUS!", status);
        return status;
    }
    auto *object = static_cast<IObject *>(static_cast<IEventBus *>(bus));
    try {
        status = PopulateContextCollection(fillContext, fill, object, formatId, collection);
    } catch (...) {
        object->Release();
        throw;
    }
    object->Release();
    return status;
}

NTSTATUS AppendCcBoolean(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                         UCHAR value)
{
    return AppendElement(populate, context, field, label, CcMakeElement(CcElementUInt8, value != 0 ? 1 : 0));
}

NTSTATUS AppendCcUInt16(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        USHORT value)
{
    return AppendElement(populate, context, field, label, CcMakeElement(CcElementUInt16, value));
}

NTSTATUS AppendCcUInt32(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        ULONG value)
{
    return AppendElement(populate, context, field, label, CcMakeElement(CcElementUInt32, value));
}

NTSTATUS AppendCcUInt64(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        ULONG64 value)
{
    return AppendElement(populate, context, field, label, CcMakeElement(CcElementUInt64, value));
}

NTSTATUS AppendCcInt64(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                       LONG64 value)
{
    return AppendElement(populate, context, field, label, CcMakeElement(CcElementInt64, static_cast<ULONG64>(value)));
}

NTSTATUS AppendCcCollection(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                            IContextCollection *value)
{
    return AppendElement(populate, context, field, label, CcMakePointerElement(CcElementCollection, value));
}

NTSTATUS AppendCcString(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        const VciWString &value)
{
    if (value.size() > kMaxCountedUnits) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Conversion to UNICODE_STRING failed - field:%s, ctxt:%s, status:%!STATUS!", field,
                 context, STATUS_STRING_TOO_LONG);
        return STATUS_STRING_TOO_LONG;
    }
    UNICODE_STRING view;
    view.Buffer = const_cast<char16_t *>(value.data());
    view.Length = static_cast<USHORT>(value.size() * 2);
    view.MaximumLength = view.Length;
    ReferencedUnicodeString *string = nullptr;
    NTSTATUS status = ReferencedUnicodeString::CreateVariant(&view, 0, kCopyTag, &string);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create Referenced String - field:%s, ctxt:%s, status:%!STATUS!", field,
                 context, status);
        return status;
    }
    status = AppendElement(populate, context, field, label, CcMakePointerElement(CcElementUnicodeString, string));
    ReferencedUnicodeString::Release(string);
    return status;
}

NTSTATUS AppendCcBuffer(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                        const ByteVector &value)
{
    if (value.size() > 0xFFFFFFFFull) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Conversion to SIZED_BUFFER failed - field:%s, ctxt:%s, status:%!STATUS!", field,
                 context, STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    SIZED_BUFFER view{static_cast<ULONG>(value.size()), const_cast<UCHAR *>(value.data())};
    ReferencedSizedBuffer *buffer = nullptr;
    NTSTATUS status = ReferencedSizedBuffer::CreateVariant(&view, 0, kCopyTag, &buffer);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create Referenced Buffer - field:%s, ctxt:%s, status:%!STATUS!", field,
                 context, status);
        return status;
    }
    status = AppendElement(populate, context, field, label, CcMakePointerElement(CcElementSizedBuffer, buffer));
    ReferencedSizedBuffer::Release(buffer);
    return status;
}

namespace {

struct TableFill {
    const VciTable *Table;
    IPopulateCollection *Target; // the component the nested collections are made through
    const char *Context;
    const char *Field;
};

struct ColumnFill {
    const TableFill *Table;
    size_t Column;
};

NTSTATUS FillColumn(const void *context, IPopulateCollection *populate)
{
    const auto *fill = static_cast<const ColumnFill *>(context);
    const VciTable &table = *fill->Table->Table;
    const char *ctxt = fill->Table->Context;
    const char *field = fill->Table->Field;
    NTSTATUS status = AppendCcString(populate, ctxt, field, 0, table.ColumnNames[fill->Column]);
    if (NT_SUCCESS(status)) {
        status = AppendElement(populate, ctxt, field, 1, CcMakeElement(CcElementUInt16, 0));
    }
    static const VciWString kEmpty;
    for (size_t row = 0; NT_SUCCESS(status) && row < table.Rows.size(); ++row) {
        const TableRow &cells = table.Rows[row];
        if (cells.size() <= fill->Column) {
            ThrowVciException(27);
        }
        const OptionalWString &cell = cells[fill->Column];
        status = AppendCcString(populate, ctxt, field, 2, cell ? *cell : kEmpty);
    }
    return status;
}

NTSTATUS FillTable(const void *context, IPopulateCollection *populate)
{
    const auto *fill = static_cast<const TableFill *>(context);
    NTSTATUS status = STATUS_SUCCESS;
    for (size_t column = 0; NT_SUCCESS(status) && column < fill->Table->ColumnNames.size(); ++column) {
        const ColumnFill columnFill{fill, column};
        IContextCollection *nested = nullptr;
        // The column collections are made through the table being filled.
        status = PopulateContextCollectionFromComponent(&columnFill, FillColumn, populate, CC_TABLE_COLUMN_FORMAT_ID,
                                                        &nested);
        if (NT_SUCCESS(status)) {
            status = AppendElement(populate, fill->Context, fill->Field, 0,
                                   CcMakePointerElement(CcElementCollection, nested));
        }
        ReleaseInterface(nested);
    }
    return status;
}

} // namespace

NTSTATUS AppendCcTable(IPopulateCollection *populate, const char *context, const char *field, USHORT label,
                       const VciTable &value)
{
    const TableFill fill{&value, populate, context, field};
    IContextCollection *table = nullptr;
    NTSTATUS status = PopulateContextCollectionFromComponent(&fill, FillTable, populate, CC_TABLE_FORMAT_ID, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AppendElement(populate, context, field, label, CcMakePointerElement(CcElementCollection, table));
    table->Release();
    return status;
}

} // namespace VCI
