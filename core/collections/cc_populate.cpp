// CcPopulateCollection: building, completing and reading a context collection.

#include "core/collections/cc_populate.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/class_table.h"
#include "core/collections/cc_serialize.h"
#include "runtime/base/hot_path.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

template <typename T>
T ReadRaw(const void *value)
{
    T copy;
    memcpy(&copy, value, sizeof(copy));
    return copy;
}

// A scalar of width bytes, zero-extended as a copy into a cleared 64-bit
// value gives it; the usual widths without a call to memcpy.
ULONG64 ReadScalar(const void *value, ULONG width)
{
    switch (width) {
    case 1:
        return ReadRaw<UCHAR>(value);
    case 2:
        return ReadRaw<USHORT>(value);
    case 4:
        return ReadRaw<ULONG>(value);
    case 8:
        return ReadRaw<ULONG64>(value);
    default: {
        ULONG64 raw = 0;
        memcpy(&raw, value, width);
        return raw;
    }
    }
}

// The message of a kind mismatch for the object-valued win types.
void TraceKindMismatch(USHORT winType, const CC_ELEMENT *element)
{
    const char *name = CcElementTypeName(element->Kind);
    switch (winType) {
    case eWTCONTEXT_COLLECTION:
        QV_TRACE(TRACE_LEVEL_ERROR, "Expect CC or interface element but got: %s", name);
        break;
    case eWTBINARY:
    case eWTBINARY_NO_DEFAULT:
        QV_TRACE(TRACE_LEVEL_ERROR, "Expect ReferencedSizedBuffer element but got: %s", name);
        break;
    case eWTTAG_COLLECTION:
        QV_TRACE(TRACE_LEVEL_ERROR, "Expect ITagCollection element but got: %s", name);
        break;
    case eWTUNICODE_STRING:
        QV_TRACE(TRACE_LEVEL_ERROR, "Expect ReferencedUnicodeString element but got: %s", name);
        break;
    default:
        break;
    }
}

} // namespace

QV_HOT_PATH CcPopulateCollection::CcPopulateCollection(ComponentContext *)
    : SharedObjectBase(nullptr), m_LabelBuffers(nullptr), m_LabelInfo(nullptr), m_Format(nullptr), m_LabelCount(0),
      m_Completed(FALSE), m_EventFormat(FALSE), m_RoomLabels(0), m_RoomBlocks(0), m_RoomBlocksUsed(0), m_FormatId(0)
{
}

CcPopulateCollection *CcPopulateCollection::CreateWithRoom(ComponentContext *context, USHORT labels, USHORT blocks)
{
    // Formats within the inline buffers need no label room.
    const UCHAR roomLabels = labels > kInlineLabels && labels <= 0xFF ? static_cast<UCHAR>(labels) : 0;
    const UCHAR roomBlocks = blocks <= 0xFF ? static_cast<UCHAR>(blocks) : 0xFF;
    static_assert(sizeof(CcPopulateCollection) % alignof(CC_LABEL_ELEMENT_BUFFER) == 0 &&
                  sizeof(CC_LABEL_ELEMENT_BUFFER) % alignof(CcKeptLabel) == 0 &&
                  sizeof(CcKeptLabel) % alignof(CC_ELEMENT) == 0);
    const size_t size = sizeof(CcPopulateCollection) + RoomLabelBytes(roomLabels) +
                        size_t{roomBlocks} * CC_ELEMENTS_PER_BLOCK * sizeof(CC_ELEMENT);
    void *block = ::operator new(size, QvNonPaged, QV_TAG_OBJECT);
    if (block == nullptr) {
        return nullptr;
    }
    // Freed as every object is, by its block's address.
    auto *made = new (block) CcPopulateCollection(context);
    made->m_RoomLabels = roomLabels;
    made->m_RoomBlocks = roomBlocks;
    return made;
}

QV_HOT_PATH CcPopulateCollection::~CcPopulateCollection()
{
    ReleaseSpareValues();
    if (m_LabelBuffers != nullptr) {
        if (m_RoomBlocksUsed != 0) {
            ReleaseLabelsLent();
        } else {
            for (USHORT i = 0; i < m_LabelCount; ++i) {
                ReleaseLabelValues(&m_LabelBuffers[i]);
                // A single label keeps its element inline and has nothing to free.
                if (!m_LabelBuffers[i].Single) {
                    FreeElementStorage(&m_LabelBuffers[i]);
                }
            }
        }
        // SetFormat took the room for a format of more labels than inline within it.
        if (m_LabelBuffers != m_InlineBuffers && m_LabelCount > m_RoomLabels) {
            ExFreePoolWithTag(m_LabelBuffers, QV_TAG_CC_LABEL_BUFFERS);
        }
    }
    ReleaseInterface(m_Format);
}

NTSTATUS CcPopulateCollection::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IPopulateCollection:
        return GiveInterface(static_cast<IPopulateCollection *>(this), object);
    case IID_IContextCollection:
        return GiveInterface(static_cast<IContextCollection *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

bool CcPopulateCollection::IsWritable() const
{
    return m_Format != nullptr && m_LabelBuffers != nullptr && !m_Completed;
}

const CC_LABEL_ELEMENT_BUFFER *CcPopulateCollection::LabelBuffer(USHORT label) const
{
    return m_LabelBuffers != nullptr && label < m_LabelCount ? &m_LabelBuffers[label] : nullptr;
}

void CcPopulateCollection::ReleaseLabelValues(CC_LABEL_ELEMENT_BUFFER *buffer)
{
    if (buffer->Single) {
        if (buffer->Count != 0 && IsReferenceElementKind(buffer->SingleKind)) {
            const CC_ELEMENT element = CcMakeElement(buffer->SingleKind, buffer->SingleValue);
            ReleaseCcElementValue(&element);
        }
        return;
    }
    const ULONG count = buffer->Count;
    if (count == 0) {
        return;
    }
    if (buffer->Next == count) {
        // No hole: each index is its position. A label's elements share one
        // kind: the first tells whether any holds a reference.
        if (IsReferenceElementKind(DenseElementAt(buffer, 0)->Kind)) {
            for (ULONG i = 0; i < count; ++i) {
                ReleaseCcElementValue(DenseElementAt(buffer, i));
            }
        }
        return;
    }
    // A label's elements share one kind: the first tells whether any holds a reference.
    CC_ELEMENT first{};
    if (!NT_SUCCESS(::GetElement(buffer, 0, &first)) || !IsReferenceElement(&first)) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        CC_ELEMENT element{};
        if (NT_SUCCESS(::GetElement(buffer, i, &element))) {
            ReleaseCcElementValue(&element);
        }
    }
}

inline NTSTATUS CcPopulateCollection::LabelWinType(USHORT label, USHORT *winType)
{
    if (label >= m_LabelCount) {
        return m_Format->GetLabelWinType(label, winType);
    }
    *winType = m_LabelInfo[label].WinType;
    return m_LabelInfo[label].WinTypeStatus;
}

inline NTSTATUS CcPopulateCollection::LabelFormat(USHORT label, CC_LABEL_FORMAT *format)
{
    if (label >= m_LabelCount) {
        return m_Format->GetLabelFormat(label, format);
    }
    const LabelInfo &info = m_LabelInfo[label];
    format->Kind = info.FormatKind;
    if (NT_SUCCESS(info.FormatStatus)) {
        // Kind 0 gives the low 16 bits only, as the format writes them.
        format->Value = info.FormatKind == CcLabelFormatPlain
                            ? (format->Value & ~0xFFFFull) | (info.FormatValue & 0xFFFF)
                            : info.FormatValue;
    }
    return info.FormatStatus;
}

NTSTATUS CcPopulateCollection::ResolveLabel(USHORT labelOrFieldId, USHORT *label)
{
    if (m_Format == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (m_EventFormat) {
        return m_Format->GetLabelIndexByFieldId(labelOrFieldId, label);
    }
    *label = labelOrFieldId;
    return STATUS_SUCCESS;
}

// ---- Building ----------------------------------------------------------------------

QV_HOT_PATH NTSTATUS CcPopulateCollection::SetFormat(IContextCollectionFormat *format)
{
    if (m_Format != nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CC format is already set");
        return STATUS_INVALID_PARAMETER;
    }
    m_Format = format;
    m_Format->AddRef();
    m_EventFormat = format->IsEventFormat();
    m_FormatId = format->GetId();
    const USHORT count = format->GetLabelCount();
    CC_LABEL_ELEMENT_BUFFER *buffers = m_InlineBuffers;
    // The library's own formats keep their labels' answers; others are asked.
    const LabelInfo *kept = CcKeptFormatLabels(format, count);
    LabelInfo *infos = m_InlineInfo;
    if (count > kInlineLabels && count <= m_RoomLabels) {
        // The object's room: the buffers, then the label records.
        buffers = reinterpret_cast<CC_LABEL_ELEMENT_BUFFER *>(Room());
        infos = reinterpret_cast<LabelInfo *>(Room() + size_t{m_RoomLabels} * sizeof(CC_LABEL_ELEMENT_BUFFER));
    } else if (count > kInlineLabels) {
        // One block: the buffers, then the label records.
        const size_t bufferBytes = size_t{count} * sizeof(CC_LABEL_ELEMENT_BUFFER);
        void *block =
            ExAllocatePoolWithTag(PagedPool, bufferBytes + size_t{count} * sizeof(LabelInfo), QV_TAG_CC_LABEL_BUFFERS);
        if (block == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate the label buffer.");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        static_assert(sizeof(CC_LABEL_ELEMENT_BUFFER) % alignof(LabelInfo) == 0);
        buffers = static_cast<CC_LABEL_ELEMENT_BUFFER *>(block);
        infos = reinterpret_cast<LabelInfo *>(static_cast<UCHAR *>(block) + bufferBytes);
    }
    if (kept == nullptr) {
        for (USHORT i = 0; i < count; ++i) {
            LabelInfo &info = infos[i];
            info.Cardinality = 0;
            info.Attribute = 0;
            format->GetLabelCardinality(i, &info.Cardinality);
            format->GetLabelAttribute(i, &info.Attribute);
            info.WinType = 0;
            info.WinTypeStatus = format->GetLabelWinType(i, &info.WinType);
            CC_LABEL_FORMAT labelFormat{};
            info.FormatStatus = format->GetLabelFormat(i, &labelFormat);
            info.FormatKind = labelFormat.Kind;
            info.FormatValue = labelFormat.Value;
        }
    }
    const LabelInfo *labels = kept != nullptr ? kept : infos;
    for (USHORT i = 0; i < count; ++i) {
        InitializeElementBuffer(&buffers[i], CcIsSingleCardinality(labels[i].Cardinality) ? TRUE : FALSE,
                                labels[i].Attribute);
    }
    m_LabelBuffers = buffers;
    m_LabelInfo = labels;
    m_LabelCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS CcPopulateCollection::GetFormat(IContextCollectionFormat **slot)
{
    if (m_Format == nullptr) {
        ReleaseInterface(*slot);
        return STATUS_UNSUCCESSFUL;
    }
    // The slot ends up holding exactly one reference to the format.
    if (*slot != m_Format) {
        ReleaseInterface(*slot);
        m_Format->AddRef();
        *slot = m_Format;
    }
    return STATUS_SUCCESS;
}

// Inlined into both appends: AppendElement stays one call as before.
__attribute__((always_inline)) inline NTSTATUS CcPopulateCollection::StoreElement(USHORT label,
                                                                                  const CC_ELEMENT *element)
{
    if (!IsWritable()) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT winType = 0;
    NTSTATUS status = LabelWinType(label, &winType);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index:%d", static_cast<int>(label));
        return status;
    }
    status = CcCheckElementForWinType(winType, element);
    if (status == STATUS_NOT_SUPPORTED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "The kernel-safe CC library does not support floating point");
        return status;
    }
    if (!NT_SUCCESS(status)) {
        TraceKindMismatch(winType, element);
        return status;
    }
    CC_LABEL_FORMAT labelFormat{};
    status = LabelFormat(label, &labelFormat);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index:%d", static_cast<int>(label));
        return status;
    }
    // Event formats carry no nested format or interface ids to check against.
    const bool checkIds = !m_EventFormat;
    if (labelFormat.Kind == CcLabelFormatInterface) {
        if (element->Kind != CcElementInterface || element->Interface == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Appending to interface label but element is of type: %s",
                     CcElementTypeName(element->Kind));
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        if (checkIds) {
            ICcInterface *viewed = element->Interface->GetCcInterface();
            const ULONG64 viewedId = viewed != nullptr ? viewed->GetId() : 0;
            if (viewedId != labelFormat.Value) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Expecting Interface (id:%I64x) but assigning an Interface (id:%I64x)",
                         labelFormat.Value, viewedId);
                return STATUS_CC_ELEMENT_TYPE_MISMATCH;
            }
        }
    } else if (labelFormat.Kind == CcLabelFormatCollection) {
        if (element->Kind != CcElementCollection || element->Collection == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Appending to CC label but element is of type: %s",
                     CcElementTypeName(element->Kind));
            return STATUS_CC_ELEMENT_TYPE_MISMATCH;
        }
        // Format 0 names no format: such a label takes collections of any.
        if (checkIds && labelFormat.Value != 0) {
            const ULONG64 nestedId = element->Collection->GetFormatId();
            if (nestedId != labelFormat.Value) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Expecting Format (id:%I64x) but assigning a Format (id:%I64x)",
                         labelFormat.Value, nestedId);
                return STATUS_CC_ELEMENT_TYPE_MISMATCH;
            }
        }
    }
    return AddToLabel(label, element);
}

__attribute__((always_inline)) inline NTSTATUS CcPopulateCollection::AddToLabel(USHORT label, const CC_ELEMENT *element)
{
    const NTSTATUS status = ::AddElement(&m_LabelBuffers[label], element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AddElement failed:%!STATUS!", status);
    }
    return status;
}

QV_HOT_PATH NTSTATUS CcPopulateCollection::AppendElement(USHORT label, const CC_ELEMENT *element)
{
    const NTSTATUS status = StoreElement(label, element);
    if (NT_SUCCESS(status)) {
        AddRefCcElementValue(element);
    }
    return status;
}

NTSTATUS CcPopulateCollection::AppendElementAdopting(USHORT label, const CC_ELEMENT *element)
{
    return StoreElement(label, element);
}

QV_HOT_PATH NTSTATUS CcPopulateCollection::AppendElementsAdopting(USHORT label, const CC_ELEMENT *elements, ULONG count,
                                                                  ULONG *adopted)
{
    *adopted = 0;
    // A collection label whose answers were read without failure: what
    // StoreElement checks per element is the element's kind and format.
    const bool collections = IsWritable() && label < m_LabelCount && NT_SUCCESS(m_LabelInfo[label].WinTypeStatus) &&
                             m_LabelInfo[label].WinType == eWTCONTEXT_COLLECTION &&
                             NT_SUCCESS(m_LabelInfo[label].FormatStatus) &&
                             m_LabelInfo[label].FormatKind == CcLabelFormatCollection;
    const ULONG64 required = collections && !m_EventFormat ? m_LabelInfo[label].FormatValue : 0;
    for (ULONG i = 0; i < count; ++i) {
        const CC_ELEMENT &element = elements[i];
        // Whatever is refused, refused with the single append's traces.
        const NTSTATUS status = collections && element.Kind == CcElementCollection && element.Collection != nullptr &&
                                        (required == 0 || element.Collection->GetFormatId() == required)
                                    ? AddToLabel(label, &element)
                                    : StoreElement(label, &element);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++*adopted;
    }
    return STATUS_SUCCESS;
}

// Whether a scalar element of kind (made for winType, or for no win type:
// kNoWinType) passes every check StoreElement makes for the label: its
// kept answers have no failure, its win type takes the kind (which holds no
// reference), and a plain label checks nothing more.
__attribute__((always_inline)) inline bool CcPopulateCollection::ScalarFits(USHORT label, USHORT winType,
                                                                            UCHAR kind) const
{
    if (!IsWritable() || label >= m_LabelCount) {
        return false;
    }
    const LabelInfo &info = m_LabelInfo[label];
    if (!NT_SUCCESS(info.WinTypeStatus) || !NT_SUCCESS(info.FormatStatus) ||
        info.FormatKind == CcLabelFormatInterface || info.FormatKind == CcLabelFormatCollection) {
        return false;
    }
    if (info.WinType == winType) {
        return true;
    }
    UCHAR labelKind = 0;
    ULONG width = 0;
    return CcWinTypeScalar(info.WinType, &labelKind, &width) && labelKind == kind;
}

QV_HOT_PATH NTSTATUS CcPopulateCollection::AppendScalar(USHORT label, const CC_ELEMENT *element)
{
    return ScalarFits(label, kNoWinType, element->Kind) ? AddToLabel(label, element) : AppendElement(label, element);
}

QV_HOT_PATH NTSTATUS CcPopulateCollection::AppendScalarWinType(ComponentContext *ctx, USHORT winType, USHORT label,
                                                               const void *value)
{
    UCHAR kind = 0;
    ULONG width = 0;
    if (!CcWinTypeScalar(winType, &kind, &width)) {
        return AppendElementWinType(ctx, winType, label, value);
    }
    // AppendElementWinType's scalar case.
    const CC_ELEMENT element = CcMakeElement(kind, ReadScalar(value, width));
    const NTSTATUS status = ScalarFits(label, winType, kind) ? AddToLabel(label, &element)
                                                             : AppendElement(label, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not append element index %d win type %x: %!STATUS!", static_cast<int>(label),
                 static_cast<unsigned>(winType), status);
    }
    return status;
}

NTSTATUS CcPopulateCollection::AppendElementWinType(ComponentContext *ctx, USHORT winType, USHORT label,
                                                    const void *value)
{
    CC_ELEMENT element{};
    UCHAR kind = 0;
    ULONG width = 0;
    // The reference the conversion created, dropped once the collection holds its own.
    CC_ELEMENT created{};
    NTSTATUS status = STATUS_SUCCESS;
    if (CcWinTypeScalar(winType, &kind, &width)) {
        element = CcMakeElement(kind, ReadScalar(value, width));
    } else {
        switch (winType) {
        case eWTTAG_COLLECTION:
            element = CcMakePointerElement(CcElementTagCollection, ReadRaw<ITagCollection *>(value));
            break;
        case eWTBINARY:
        case eWTBINARY_NO_DEFAULT: {
            ReferencedSizedBuffer *block = nullptr;
            const auto *source = static_cast<const SIZED_BUFFER *>(value);
            void *spare = nullptr;
            if (source->Size != 0 && source->Data != nullptr &&
                TakeSpareValue(label, CcElementSizedBuffer, source->Size, &spare)) {
                block = static_cast<ReferencedSizedBuffer *>(spare);
                memcpy(block->m_Buffer.Data, source->Data, source->Size);
                block->m_Buffer.Size = source->Size;
            } else {
                status = ReferencedSizedBuffer::CreateVariant(source, PagedPool, QV_TAG_CC_BUFFER_VALUE, &block);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not create buffer: %!STATUS!", status);
                return status;
            }
            element = CcMakePointerElement(CcElementSizedBuffer, block);
            created = element;
            break;
        }
        case eWTUNICODE_STRING: {
            ReferencedUnicodeString *block = nullptr;
            const auto *source = static_cast<PCUNICODE_STRING>(value);
            const ULONG characters = source->Length / 2u;
            void *spare = nullptr;
            if (characters != 0 && TakeSpareValue(label, CcElementUnicodeString, 2 * characters + 2, &spare)) {
                // As CreateVariant makes it: terminated, its capacity the text's.
                block = static_cast<ReferencedUnicodeString *>(spare);
                memcpy(block->m_String.Buffer, source->Buffer, size_t{characters} * 2);
                block->m_String.Buffer[characters] = u'\0';
                block->m_String.Length = static_cast<USHORT>(characters * 2);
                block->m_String.MaximumLength = static_cast<USHORT>(characters * 2 + 2);
            } else {
                status = ReferencedUnicodeString::CreateVariant(source, PagedPool, QV_TAG_CC_STRING_VALUE, &block);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not create string: %!STATUS!", status);
                return status;
            }
            element = CcMakePointerElement(CcElementUnicodeString, block);
            created = element;
            break;
        }
        case eWTCONTEXT_COLLECTION: {
            // Without a format there is no label format to read; the append
            // would refuse the same way.
            if (m_Format == nullptr) {
                return STATUS_UNSUCCESSFUL;
            }
            CC_LABEL_FORMAT labelFormat{};
            status = LabelFormat(label, &labelFormat);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get Label Format: %!STATUS!", status);
                return status;
            }
            auto *collection = ReadRaw<IContextCollection *>(value);
            if (labelFormat.Kind == CcLabelFormatCollection) {
                element = CcMakePointerElement(CcElementCollection, collection);
            } else if (labelFormat.Kind == CcLabelFormatInterface) {
                if (ctx == nullptr) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create interface from collection: %!STATUS!",
                             STATUS_INVALID_PARAMETER);
                    return STATUS_INVALID_PARAMETER;
                }
                IContextInterface *view = nullptr;
                status = ContextCollectionToInterface(ctx, collection, labelFormat.Value, &view);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create interface from collection: %!STATUS!", status);
                    return status;
                }
                element = CcMakePointerElement(CcElementInterface, view);
                created = element;
            } else {
                return STATUS_INVALID_PARAMETER;
            }
            break;
        }
        case eWTFLOATING_POINT:
            QV_TRACE(TRACE_LEVEL_ERROR, "The kernel-safe CC library does not support floating point");
            return STATUS_NOT_SUPPORTED;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unknown win type %d", static_cast<int>(winType));
            return STATUS_INVALID_PARAMETER;
        }
    }
    status = AppendElement(label, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not append element index %d win type %x: %!STATUS!", static_cast<int>(label),
                 static_cast<unsigned>(winType), status);
    }
    ReleaseCcElementValue(&created);
    return status;
}

NTSTATUS CcPopulateCollection::AppendElementValue(ComponentContext *ctx, USHORT label, const void *value)
{
    if (m_Format == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    CC_LABEL_FORMAT labelFormat{};
    NTSTATUS status = LabelFormat(label, &labelFormat);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index:%d", static_cast<int>(label));
        return status;
    }
    USHORT winType = 0;
    status = LabelWinType(label, &winType);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get label type: %!STATUS!", status);
        return status;
    }
    return AppendElementWinType(ctx, winType, label, value);
}

NTSTATUS CcPopulateCollection::AppendElementByFieldId(USHORT fieldId, const CC_ELEMENT *element)
{
    if (!IsWritable()) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!m_EventFormat) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AppendElementByFieldId called on non-ECC CC");
        return STATUS_CC_NOT_EVENT_FORMAT;
    }
    USHORT label = 0;
    const NTSTATUS status = m_Format->GetLabelIndexByFieldId(fieldId, &label);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "AppendElementByFieldId failed: %!STATUS!", status);
        return status;
    }
    return AppendElement(label, element);
}

NTSTATUS CcPopulateCollection::AppendToInterfaceLabel(ComponentContext *ctx, USHORT label,
                                                      IContextCollection *collection)
{
    if (m_Format == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    CC_LABEL_FORMAT labelFormat{};
    NTSTATUS status = LabelFormat(label, &labelFormat);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get Label Format: %!STATUS!", status);
        return status;
    }
    if (labelFormat.Kind != CcLabelFormatInterface) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Called AppendToInterfaceLabel on a non Interface label");
        return STATUS_CC_INVALID_LABEL_TYPE;
    }
    IContextInterface *view = nullptr;
    status = ContextCollectionToInterface(ctx, collection, labelFormat.Value, &view);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create interface from collection: %!STATUS!", status);
        return status;
    }
    const CC_ELEMENT element = CcMakePointerElement(CcElementInterface, view);
    status = AppendElement(label, &element);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Append context interface failed: %d", static_cast<int>(status));
    }
    view->Release();
    return status;
}

NTSTATUS CcPopulateCollection::RemoveElements(USHORT labelOrFieldId)
{
    if (!IsWritable()) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT label = 0;
    const NTSTATUS status = ResolveLabel(labelOrFieldId, &label);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (label >= m_LabelCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index(format:%I64x, label:%d", m_Format->GetId(),
                 static_cast<int>(label));
        return STATUS_CC_INVALID_LABEL_INDEX;
    }
    ReleaseLabelValues(&m_LabelBuffers[label]);
    RemoveAllElements(&m_LabelBuffers[label]);
    return STATUS_SUCCESS;
}

__attribute__((noinline, cold)) void CcPopulateCollection::ReleaseLabelsLent()
{
    // A lent block stays first in its label's slots, however they grew.
    const auto *first = reinterpret_cast<const CC_ELEMENT *>(Room() + RoomLabelBytes(m_RoomLabels));
    const CC_ELEMENT *end = first + size_t{m_RoomBlocksUsed} * CC_ELEMENTS_PER_BLOCK;
    for (USHORT i = 0; i < m_LabelCount; ++i) {
        CC_LABEL_ELEMENT_BUFFER *buffer = &m_LabelBuffers[i];
        ReleaseLabelValues(buffer);
        if (!buffer->Single) {
            if (buffer->SlotCount != 0 && buffer->Slots[0] >= first && buffer->Slots[0] < end) {
                buffer->Slots[0] = nullptr;
            }
            // A label left with only its lent block, or no storage at all, frees nothing.
            if (buffer->SlotCount > 1 || (buffer->SlotCount == 1 && buffer->Slots[0] != nullptr) ||
                buffer->BitmapCapacity > CC_BITMAP_INLINE_BITS) {
                FreeElementStorage(buffer);
            }
        }
    }
}

bool CcPopulateCollection::KeepSpareValue(USHORT label, const CC_LABEL_ELEMENT_BUFFER *buffer)
{
    if (!buffer->Single || buffer->Count == 0 || m_SpareCount >= kSpareValues ||
        (buffer->SingleKind != CcElementUnicodeString && buffer->SingleKind != CcElementSizedBuffer) ||
        buffer->SingleValue == 0) {
        return false;
    }
    // Both block kinds lead with the tag and the count. Only a block no one
    // else holds may be written again; the collection is the caller's alone,
    // so no one can take a new reference meanwhile.
    void *block = reinterpret_cast<void *>(static_cast<ULONG_PTR>(buffer->SingleValue));
    ULONG &count = static_cast<ReferencedUnicodeString *>(block)->m_RefCount;
    static_assert(offsetof(ReferencedUnicodeString, m_RefCount) == offsetof(ReferencedSizedBuffer, m_RefCount));
    if (std::atomic_ref<ULONG>(count).load(std::memory_order_acquire) != 1) {
        return false;
    }
    // Only a pool block whose text lies behind its record: one over a
    // caller's buffer has no room of its own to write.
    const void *payload = static_cast<const UCHAR *>(block) + sizeof(ReferencedUnicodeString);
    const void *data = buffer->SingleKind == CcElementUnicodeString
                           ? static_cast<const void *>(static_cast<ReferencedUnicodeString *>(block)->m_String.Buffer)
                           : static_cast<const void *>(static_cast<ReferencedSizedBuffer *>(block)->m_Buffer.Data);
    if (data != payload) {
        return false;
    }
    m_Spares[m_SpareCount++] = SpareValue{block, label, buffer->SingleKind};
    return true;
}

bool CcPopulateCollection::TakeSpareValue(USHORT label, UCHAR kind, ULONG bytes, void **block)
{
    for (UCHAR i = 0; i < m_SpareCount; ++i) {
        SpareValue &spare = m_Spares[i];
        if (spare.Label != label || spare.Kind != kind) {
            continue;
        }
        void *taken = spare.Block;
        spare = m_Spares[--m_SpareCount];
        // The block's room is what its pool block holds beyond the record.
        const size_t room = (QvGetPoolHeader(taken)->SizeWord >> 16) - sizeof(ReferencedUnicodeString);
        static_assert(sizeof(ReferencedUnicodeString) == sizeof(ReferencedSizedBuffer));
        if (room >= bytes) {
            *block = taken;
            return true;
        }
        CC_ELEMENT element = CcMakePointerElement(kind, taken);
        ReleaseCcElementValue(&element);
        return false;
    }
    return false;
}

void CcPopulateCollection::ReleaseSpareValues()
{
    while (m_SpareCount != 0) {
        const SpareValue &spare = m_Spares[--m_SpareCount];
        CC_ELEMENT element = CcMakePointerElement(spare.Kind, spare.Block);
        ReleaseCcElementValue(&element);
    }
}

BOOLEAN CcPopulateCollection::EmptyForReuse()
{
    if (!m_Completed || m_LabelBuffers == nullptr || m_RoomBlocksUsed != 0) {
        return FALSE;
    }
    for (USHORT i = 0; i < m_LabelCount; ++i) {
        CC_LABEL_ELEMENT_BUFFER *buffer = &m_LabelBuffers[i];
        if (!KeepSpareValue(i, buffer)) {
            ReleaseLabelValues(buffer);
        }
        if (buffer->Single) {
            InitializeElementBuffer(buffer, TRUE, buffer->Attribute);
        } else {
            FreeElementBuffer(buffer);
        }
    }
    m_Completed = FALSE;
    m_BodySize.store(0, std::memory_order_relaxed);
    return TRUE;
}

void CcPopulateCollection::UseRoomBlock(USHORT label)
{
    if (!IsWritable() || label >= m_LabelCount || m_RoomBlocksUsed >= m_RoomBlocks) {
        return;
    }
    CC_LABEL_ELEMENT_BUFFER *buffer = &m_LabelBuffers[label];
    if (buffer->Single || buffer->SlotCount != 0) {
        return;
    }
    auto *blocks = reinterpret_cast<CC_ELEMENT *>(Room() + RoomLabelBytes(m_RoomLabels));
    LendFirstElementBlock(buffer, blocks + size_t{m_RoomBlocksUsed} * CC_ELEMENTS_PER_BLOCK);
    ++m_RoomBlocksUsed;
}

QV_HOT_PATH NTSTATUS CcPopulateCollection::CompleteHandingOver(IContextCollection **collection)
{
    if (!IsWritable()) {
        return STATUS_UNSUCCESSFUL;
    }
    for (USHORT i = 0; i < m_LabelCount; ++i) {
        if (::GetElementCount(&m_LabelBuffers[i]) == 0 && CcIsRequiredCardinality(m_LabelInfo[i].Cardinality)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Label not populated (format:%I64x, label:%d", m_Format->GetId(),
                     static_cast<int>(i));
            return STATUS_CC_LABEL_NOT_POPULATED;
        }
    }
    *collection = static_cast<IContextCollection *>(this);
    m_Completed = TRUE;
    return STATUS_SUCCESS;
}

QV_HOT_PATH NTSTATUS CcPopulateCollection::CollectionCompleted(IContextCollection **collection)
{
    // The caller keeps its reference and the completed collection holds one more.
    const NTSTATUS status = CompleteHandingOver(collection);
    if (NT_SUCCESS(status)) {
        AddRef();
    }
    return status;
}

NTSTATUS CcPopulateCollection::InitializeFromCollection(ComponentContext *ctx, IContextCollection *source)
{
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(ctx, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormatFactory: %!STATUS!", status);
        return status;
    }
    const ULONG64 formatId = source->GetFormatId();
    IContextCollectionFormat *format = nullptr;
    status = factory->GetFormat(formatId, &format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't instantiate IContextCollectionFormat: %!STATUS!", status);
        factory->Release();
        return status;
    }
    status = SetFormat(format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set format:%I64x %!STATUS!", formatId, status);
    }
    for (USHORT label = 0; NT_SUCCESS(status) && label < m_LabelCount; ++label) {
        ULONG count = 0;
        status = source->GetElementCount(label, &count);
        for (ULONG index = 0; NT_SUCCESS(status) && index < count; ++index) {
            CC_ELEMENT element{};
            status = source->GetElement(label, index, &element);
            if (NT_SUCCESS(status)) {
                status = AppendElement(label, &element);
            }
        }
    }
    format->Release();
    factory->Release();
    return status;
}

BOOLEAN CcPopulateCollection::GetCachedBodySize(ULONG depth, ULONG *size) const
{
    const ULONG64 memo = m_BodySize.load(std::memory_order_relaxed);
    if (!m_Completed || memo == 0 || depth + 1 > static_cast<ULONG>(memo)) {
        return FALSE;
    }
    *size = static_cast<ULONG>(memo >> 32);
    return TRUE;
}

void CcPopulateCollection::CacheBodySize(ULONG depth, ULONG size) const
{
    if (m_Completed) {
        m_BodySize.store((ULONG64{size} << 32) | (depth + 1), std::memory_order_relaxed);
    }
}

NTSTATUS CcPopulateCollection::ComputeCurrentSerializedSize(ULONG *size)
{
    const NTSTATUS status = Serialize(nullptr, 0, size);
    return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
}

// ---- Reading -------------------------------------------------------------------------

NTSTATUS CcPopulateCollection::GetElement(USHORT label, ULONG index, CC_ELEMENT *element)
{
    if (label >= m_LabelCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index(format:%I64x, label:%d", GetFormatId(),
                 static_cast<int>(label));
        return STATUS_CC_INVALID_LABEL_INDEX;
    }
    const NTSTATUS status = ::GetElement(&m_LabelBuffers[label], index, element);
    if (!NT_SUCCESS(status) && status != STATUS_CC_ELEMENT_NOT_FOUND) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetElement failed: %!STATUS!", status);
    }
    return status;
}

NTSTATUS CcPopulateCollection::GetElementCount(USHORT label, ULONG *count)
{
    if (label >= m_LabelCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index(format:%I64x, label:%d", GetFormatId(),
                 static_cast<int>(label));
        return STATUS_CC_INVALID_LABEL_INDEX;
    }
    *count = ::GetElementCount(&m_LabelBuffers[label]);
    return STATUS_SUCCESS;
}

NTSTATUS CcPopulateCollection::GetFieldElementAt(USHORT fieldId, ULONG index, CC_ELEMENT *element)
{
    if (m_Format == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    USHORT label = 0;
    const NTSTATUS status = m_Format->GetLabelIndexByFieldId(fieldId, &label);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetFieldElementAt failed: %!STATUS!", status);
        return status;
    }
    return GetElement(label, index, element);
}

NTSTATUS CcPopulateCollection::GetElementByLabelOrFieldId(USHORT labelOrFieldId, ULONG index, CC_ELEMENT *element)
{
    USHORT label = 0;
    const NTSTATUS status = ResolveLabel(labelOrFieldId, &label);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return GetElement(label, index, element);
}

NTSTATUS CcPopulateCollection::GetElementCountByLabelOrFieldId(USHORT labelOrFieldId, ULONG *count)
{
    USHORT label = 0;
    const NTSTATUS status = ResolveLabel(labelOrFieldId, &label);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return GetElementCount(label, count);
}

NTSTATUS CcPopulateCollection::GetLabelAttribute(USHORT label, USHORT *attribute)
{
    if (label >= m_LabelCount) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid label index(format:%I64x, label:%d", GetFormatId(),
                 static_cast<int>(label));
        return STATUS_CC_INVALID_LABEL_INDEX;
    }
    *attribute = ::GetLabelAttribute(&m_LabelBuffers[label]);
    return STATUS_SUCCESS;
}

NTSTATUS CcPopulateCollection::Serialize(UCHAR *buffer, ULONG length, ULONG *size)
{
    return SerializeCollection(this, buffer, length, size);
}

NTSTATUS CcPopulateCollection::Reserved9(ULONG64 *output)
{
    *output = 0;
    return STATUS_NOT_IMPLEMENTED;
}

BOOLEAN CcPopulateCollection::FulfillsInterface(ComponentContext *context, ULONG64 interfaceId)
{
    if (interfaceId == 0) {
        return FALSE;
    }
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetContextCollectionFormatFactory(context, &factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get ContextCollectionFactory: %!STATUS!", status);
        return FALSE;
    }
    ICcInterface *iface = nullptr;
    status = factory->GetInterface(interfaceId, &iface);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get CC Interface (id:%I64x): %!STATUS!", interfaceId, status);
        factory->Release();
        return FALSE;
    }
    status = iface->GetFulfillment(GetFormatId(), nullptr);
    iface->Release();
    factory->Release();
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

ULONG64 CcPopulateCollection::GetFormatId() { return m_FormatId; }

NTSTATUS CreateCcPopulateCollection(ComponentContext *context, IObject **object)
{
    return CreatePlain<CcPopulateCollection>(context, object);
}
