// Report collections of counter arrays; see telemetry_serializer.h.

#include "health/telemetry_serializer.h"

#include <new>

#include "core/component_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kOne = CcCardinalityExactlyOne;
constexpr USHORT kOptional = CcCardinalityZeroOrOne;
constexpr USHORT kMany = CcCardinalityZeroOrMore;

constexpr USHORT kWinU16 = 18;
constexpr USHORT kWinU32 = 5;
constexpr USHORT kWinU64 = 16;

constexpr CcLabelConfig kReportLabels[] = {
    {kMany, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_TELEMETRY_COUNTER_ARRAY, CcLabelFormatCollection},
};
constexpr CcLabelConfig kArrayLabels[] = {
    {kMany, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_TELEMETRY_COUNTER, CcLabelFormatCollection},
    {kOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {kOptional, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {kOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {kOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {kOne, kWinU16, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kCounterLabels[] = {
    {kOne, kWinU64, 0, 0, CcLabelFormatPlain},        {kOne, kWinU16, 0, 0, CcLabelFormatPlain},
    {kOptional, kWinU64, 0, 0, CcLabelFormatPlain},   {kOptional, kWinU64, 0, 0, CcLabelFormatPlain},
    {kOptional, eWTBINARY, 0, 0, CcLabelFormatPlain}, {kOptional, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {
    {CC_FORMAT_TELEMETRY_REPORT, 1, kReportLabels},
    {CC_FORMAT_TELEMETRY_COUNTER_ARRAY, 6, kArrayLabels},
    {CC_FORMAT_TELEMETRY_COUNTER, 6, kCounterLabels},
};
const CcFactoryConfig kConfig = {0, 3, kFormats, 0, nullptr, 0, nullptr};

const char *const kEmptyWarning = "Empty counter array and/or processor, skipping adding array to serializer";
const char *const kNoReportWarning = "No counter arrays provided to serializer, skipping serialization";

} // namespace

const CcFactoryConfig *GetTelemetryFormatConfig() { return &kConfig; }

TelemetrySerializer::~TelemetrySerializer()
{
    DropReport();
    ReleaseInterface(m_ReportFormat);
    ReleaseInterface(m_ArrayFormat);
    ReleaseInterface(m_CounterFormat);
    ReleaseInterface(m_Factory);
}

void TelemetrySerializer::Destroy(TelemetrySerializer *serializer)
{
    if (serializer != nullptr) {
        serializer->~TelemetrySerializer();
        ExFreePoolWithTag(serializer, QV_TAG_TELEMETRY_SERIALIZER);
    }
}

void TelemetrySerializer::DropReport()
{
    ReleaseInterface(m_Report);
    m_CachedSize = 0;
}

NTSTATUS TelemetrySerializer::Initialize()
{
    NTSTATUS status = GetContextCollectionFormatFactory(m_Context, &m_Factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return status;
    }
    IContextCollectionFormatFactory *factory = m_Factory;
    status = factory->Initialize(&kConfig);
    const struct {
        ULONG64 Id;
        IContextCollectionFormat **Slot;
    } wanted[] = {{CC_FORMAT_TELEMETRY_REPORT, &m_ReportFormat},
                  {CC_FORMAT_TELEMETRY_COUNTER_ARRAY, &m_ArrayFormat},
                  {CC_FORMAT_TELEMETRY_COUNTER, &m_CounterFormat}};
    for (const auto &format : wanted) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = factory->GetFormat(format.Id, format.Slot);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!",
                     static_cast<unsigned long long>(format.Id), status);
        }
    }
    return status;
}

NTSTATUS TelemetrySerializer::NewCollection(IContextCollectionFormat *format, IPopulateCollection **collection)
{
    void *object = nullptr;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(m_Context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_PopulateCollection) failed: %!STATUS!", status);
        return status;
    }
    auto *made = static_cast<IPopulateCollection *>(object);
    status = made->SetFormat(format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::SetFormat: %!STATUS!", status);
        made->Release();
        return status;
    }
    *collection = made;
    return STATUS_SUCCESS;
}

NTSTATUS TelemetrySerializer::AddCounterValue(LONG64 value, const ReferencedValue *context,
                                              IPopulateCollection *arrayCollection)
{
    IPopulateCollection *counter = nullptr;
    NTSTATUS status = NewCollection(m_CounterFormat, &counter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USHORT label = 0;
    CC_ELEMENT element{};
    switch (context->m_Type) {
    case REFERENCED_VALUE_INTEGER:
    case REFERENCED_VALUE_TEXT:
        label = context->m_Type == REFERENCED_VALUE_INTEGER ? TELEMETRY_COUNTER_INTEGER : TELEMETRY_COUNTER_TEXT;
        element = CcMakeElement(CcElementUInt64, context->m_Value);
        break;
    case REFERENCED_VALUE_BUFFER: {
        ReferencedSizedBuffer *buffer = ReferencedValueGetBuffer(context);
        if (buffer == nullptr) {
            status = STATUS_PB_MALFORMED;
            QV_TRACE(TRACE_LEVEL_ERROR, "Null SizedBuffer value context");
        } else if (ReferencedSizedBuffer::GetBuffer(buffer)->Size == 0) {
            status = STATUS_PB_BAD_FIELD_SIZE;
            QV_TRACE(TRACE_LEVEL_ERROR, "Can't serialize empty SIZED_BUFFER");
        }
        label = TELEMETRY_COUNTER_BUFFER;
        element = CcMakePointerElement(CcElementSizedBuffer, buffer);
        break;
    }
    case REFERENCED_VALUE_STRING: {
        ReferencedUnicodeString *string = ReferencedValueGetString(context);
        if (string == nullptr) {
            status = STATUS_PB_MALFORMED;
            QV_TRACE(TRACE_LEVEL_ERROR, "Null UnicodeString value context");
        } else {
            PCUNICODE_STRING text = ReferencedUnicodeString::GetString(string);
            if (text->Length == 0 || (text->Length & 1) != 0 || text->Buffer == nullptr) {
                status = STATUS_PB_BAD_FIELD_SIZE;
                QV_TRACE(TRACE_LEVEL_ERROR, "Can't serialize empty or bad UNICODE_STRING");
            }
        }
        label = TELEMETRY_COUNTER_STRING;
        element = CcMakePointerElement(CcElementUnicodeString, string);
        break;
    }
    default:
        status = STATUS_BAD_FIELD_TYPE;
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid value context type: %lu (%!STATUS!)",
                 static_cast<unsigned long>(context->m_Type), status);
        break;
    }
    if (NT_SUCCESS(status)) {
        status = counter->AppendElement(label, &element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::AppendElement(%lu): %!STATUS!",
                     static_cast<unsigned long>(label), status);
        }
    }
    if (NT_SUCCESS(status)) {
        const CC_ELEMENT type = CcMakeElement(CcElementUInt16, context->m_Type);
        status = counter->AppendElement(TELEMETRY_COUNTER_CONTEXT_TYPE, &type);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::AppendElement(type): %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const CC_ELEMENT number = CcMakeElement(CcElementUInt64, static_cast<ULONG64>(value));
        status = counter->AppendElement(TELEMETRY_COUNTER_VALUE, &number);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::AppendElement(value): %!STATUS!", status);
        }
    }
    IContextCollection *completed = nullptr;
    if (NT_SUCCESS(status)) {
        status = counter->CollectionCompleted(&completed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed CollectionCompleted: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const CC_ELEMENT nested = CcMakePointerElement(CcElementCollection, completed);
        status = arrayCollection->AppendElement(TELEMETRY_ARRAY_COUNTERS, &nested);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::AppendElement: %!STATUS!", status);
        }
    }
    ReleaseInterface(completed);
    counter->Release();
    return status;
}

NTSTATUS TelemetrySerializer::AddCounters(ITelemetryCounterArray *array, ICounterProcessor *processor,
                                          ReferencedUnicodeString *path)
{
    bool reached = false;
    NTSTATUS status = IsCutoffReached(&reached);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check if we've reached cutoff: %!STATUS!", status);
        return status;
    }
    if (reached) {
        return STATUS_TELEMETRY_CUTOFF_REACHED;
    }
    status = processor->Process(array);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to process counter array: %!STATUS!", status);
        return status;
    }
    const ULONG picked = processor->GetResultCount();
    if (picked == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%s", kEmptyWarning);
        return STATUS_NO_DATA_DETECTED;
    }
    if (path == nullptr || ReferencedUnicodeString::GetString(path)->Length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot serialize empty controller path");
        return STATUS_INVALID_PARAMETER;
    }

    IPopulateCollection *report = m_Report;
    if (report == nullptr) {
        status = NewCollection(m_ReportFormat, &report);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    IPopulateCollection *collection = nullptr;
    status = NewCollection(m_ArrayFormat, &collection);
    if (NT_SUCCESS(status)) {
        ReferencedUnicodeString *name = array->GetName();
        const CC_ELEMENT elements[] = {
            CcMakePointerElement(CcElementUnicodeString, path),
            CcMakePointerElement(CcElementUnicodeString, name),
            CcMakeElement(CcElementUInt32, array->GetCounterCount()),
            CcMakeElement(CcElementUInt32, picked),
            CcMakeElement(CcElementUInt16, array->GetClass()),
        };
        for (USHORT label = TELEMETRY_ARRAY_PATH; label <= TELEMETRY_ARRAY_CLASS && NT_SUCCESS(status); ++label) {
            // An array without a name leaves its optional name label empty.
            if (label == TELEMETRY_ARRAY_NAME &&
                (name == nullptr || ReferencedUnicodeString::GetString(name)->Length == 0)) {
                continue;
            }
            status = collection->AppendElement(label, &elements[label - TELEMETRY_ARRAY_PATH]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::AppendElement: %!STATUS!", status);
            }
        }
    }
    ReferencedValue context{0, REFERENCED_VALUE_NONE};
    for (ULONG i = 0; i < picked && NT_SUCCESS(status); ++i) {
        LONG64 value = 0;
        status = processor->GetResult(i, &value, &context);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed ICounterProcessor::Process: %!STATUS!", status);
            break;
        }
        status = AddCounterValue(value, &context, collection);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed AddCounterValue: %!STATUS!", status);
        }
    }
    ReferencedValueClear(&context);
    IContextCollection *completed = nullptr;
    if (NT_SUCCESS(status)) {
        status = collection->CollectionCompleted(&completed);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::CollectionCompleted: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status)) {
        const CC_ELEMENT nested = CcMakePointerElement(CcElementCollection, completed);
        status = report->AppendElement(0, &nested);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::AppendElement: %!STATUS!", status);
        }
    }
    ReleaseInterface(completed);
    ReleaseInterface(collection);
    if (!NT_SUCCESS(status)) {
        if (report != m_Report) {
            report->Release();
        }
        return status;
    }
    m_Report = report;
    m_CachedSize = 0;
    return STATUS_SUCCESS;
}

NTSTATUS TelemetrySerializer::TakeContextCollection(IContextCollection **collection)
{
    *collection = nullptr;
    if (m_Report == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%s", kNoReportWarning);
        return STATUS_NO_DATA_DETECTED;
    }
    const NTSTATUS status = m_Report->CollectionCompleted(collection);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::CollectionCompleted: %!STATUS!", status);
        *collection = nullptr;
    }
    DropReport();
    return status;
}

NTSTATUS TelemetrySerializer::TakeSerializedBuffer(UCHAR **buffer, ULONG *size)
{
    *size = 0;
    if (*buffer != nullptr) {
        ExFreePoolWithTag(*buffer, QV_TAG_TELEMETRY_SERIALIZED);
        *buffer = nullptr;
    }
    IContextCollection *collection = nullptr;
    NTSTATUS status = TakeContextCollection(&collection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG needed = 0;
    status = collection->Serialize(nullptr, 0, &needed);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::Serialize: %!STATUS!", status);
    } else if (needed == 0) {
        status = STATUS_BUFFER_TOO_SMALL;
        QV_TRACE(TRACE_LEVEL_ERROR, "No bytes needed from IContextCollection::Serialize");
    } else {
        auto *bytes = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, needed, QV_TAG_TELEMETRY_SERIALIZED));
        if (bytes == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create scoped buffer");
        } else {
            ULONG written = 0;
            status = collection->Serialize(bytes, needed, &written);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed IContextCollection::Serialize: %!STATUS!", status);
                ExFreePoolWithTag(bytes, QV_TAG_TELEMETRY_SERIALIZED);
            } else {
                *buffer = bytes;
                *size = written;
            }
        }
    }
    collection->Release();
    return status;
}

NTSTATUS TelemetrySerializer::SetCutoffSize(ULONG bytes)
{
    if (m_Report != nullptr) {
        return STATUS_LOCK_NOT_INITIALIZED;
    }
    m_CutoffSize = bytes;
    return STATUS_SUCCESS;
}

NTSTATUS TelemetrySerializer::IsCutoffReached(bool *reached)
{
    *reached = false;
    if (m_Report == nullptr || m_CutoffSize == 0) {
        return STATUS_SUCCESS;
    }
    if (m_CachedSize == 0) {
        const NTSTATUS status = m_Report->ComputeCurrentSerializedSize(&m_CachedSize);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed IPopulateCollection::ComputeCurrentSerializedSize: %!STATUS!", status);
            DropReport();
            return status;
        }
    }
    *reached = m_CachedSize >= m_CutoffSize;
    return STATUS_SUCCESS;
}

NTSTATUS MakeTelemetrySerializer(ComponentContext *context, TelemetrySerializer **slot)
{
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(TelemetrySerializer), QV_TAG_TELEMETRY_SERIALIZER);
    if (block == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create telemetry serializer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *made = ::new (block) TelemetrySerializer(context);
    const NTSTATUS status = made->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry serializer: %!STATUS!", status);
        TelemetrySerializer::Destroy(made);
        return status;
    }
    TelemetrySerializer::Destroy(*slot);
    *slot = made;
    return STATUS_SUCCESS;
}
