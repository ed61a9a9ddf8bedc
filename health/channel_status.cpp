// Failing content channels; see channel_status.h.

#include "health/channel_status.h"

#include <cstring>

#include "core/component_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr USHORT kWinU16 = 18;
constexpr USHORT kWinU32 = 5;

constexpr CcLabelConfig kListLabels[] = {
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, CC_FORMAT_CHANNEL_RECORD, CcLabelFormatCollection},
};
constexpr CcLabelConfig kRecordLabels[] = {
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityExactlyOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, kWinU32, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, kWinU16, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {
    {CC_FORMAT_CHANNEL_LIST, 1, kListLabels},
    {CC_FORMAT_CHANNEL_RECORD, 6, kRecordLabels},
};
const CcFactoryConfig kConfig = {0, 2, kFormats, 0, nullptr, 0, nullptr};

enum : USHORT {
    kFieldChannelId = 352,
    kFieldChannelVersion = 353,
    kFieldChannelVersionRequired = 354,
    kFieldErrorCode = 1787,
    kFieldLfoError = 6401,
    kFieldReportedVersion = 6407,
    kFieldOutcomeKind = 6408,
};

template <typename T>
const T *Field(IEvent *event, USHORT id)
{
    return static_cast<const T *>(event->GetFieldData(id));
}

NTSTATUS NewCollection(ComponentContext *context, IContextCollectionFormatFactory *factory, ULONG64 formatId,
                       const char *createMessage, IPopulateCollection **collection)
{
    IContextCollectionFormat *format = nullptr;
    NTSTATUS status = factory->GetFormat(formatId, &format);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        return status;
    }
    void *object = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_CcPopulateCollection, IID_IPopulateCollection, &object);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, createMessage, status);
        format->Release();
        return status;
    }
    auto *made = static_cast<IPopulateCollection *>(object);
    status = made->SetFormat(format);
    format->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set IPopulateCollection CC format %llu: %!STATUS!",
                 static_cast<unsigned long long>(formatId), status);
        made->Release();
        return status;
    }
    *collection = made;
    return STATUS_SUCCESS;
}

NTSTATUS GetFactory(ComponentContext *context, IContextCollectionFormatFactory **factory)
{
    NTSTATUS status = GetContextCollectionFormatFactory(context, factory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get IContextCollectionFormatFactory instance: %!STATUS!", status);
        return status;
    }
    return (*factory)->Initialize(&kConfig);
}

} // namespace

const CcFactoryConfig *GetChannelStatusFormatConfig() { return &kConfig; }

ChannelStatusModule::~ChannelStatusModule()
{
    if (m_Records != nullptr) {
        ExFreePoolWithTag(m_Records, QV_TAG_CHANNEL_STATUS);
    }
    m_Lock.Destroy();
}

NTSTATUS ChannelStatusModule::Initialize()
{
    const NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize channel status lock: %!STATUS!", status);
    }
    return status;
}

void ChannelStatusModule::OnChannelVersionRequired(IEvent *event)
{
    const ULONG *channelId = Field<ULONG>(event, kFieldChannelId);
    const ULONG *version = Field<ULONG>(event, kFieldChannelVersion);
    const ULONG *required = Field<ULONG>(event, kFieldChannelVersionRequired);
    if (channelId == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ChannelId not set on ChannelVersionRequired");
        return;
    }
    if (version == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ChannelVersion not set on ChannelVersionRequired");
        return;
    }
    if (required == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ChannelVersionRequired not set on ChannelVersionRequired");
        return;
    }
    const ULONG *errorCode = Field<ULONG>(event, kFieldErrorCode);
    const ULONG *reported = Field<ULONG>(event, kFieldReportedVersion);
    const USHORT *lfoError = Field<USHORT>(event, kFieldLfoError);
    const ULONG *kind = Field<ULONG>(event, kFieldOutcomeKind);
    if (kind == nullptr || (*kind != 3 && *kind != 4)) {
        return;
    }
    if (errorCode == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "ErrorCode not set on ChannelVersionRequired; nothing to do");
        return;
    }
    const bool failing = (reported != nullptr && *reported != *version) || *errorCode != 0 ||
                         (lfoError != nullptr && *lfoError != 1);
    SetChannelStatus(*channelId, *version, *required, *errorCode, lfoError, reported, failing);
}

void ChannelStatusModule::SetChannelStatus(ULONG channelId, ULONG channelVersion, ULONG requiredVersion,
                                           ULONG errorCode, const USHORT *lfoError, const ULONG *reportedVersion,
                                           bool failing)
{
    const ChannelStatusRecord record{channelId,
                                     channelVersion,
                                     requiredVersion,
                                     reportedVersion != nullptr,
                                     reportedVersion != nullptr ? *reportedVersion : 0,
                                     lfoError != nullptr,
                                     lfoError != nullptr ? ULONG{*lfoError} : 0,
                                     true,
                                     errorCode};
    m_Lock.AcquireExclusive();
    USHORT index = 0;
    const bool found = NT_SUCCESS(FindChannelStatus(channelId, &index));
    if (found && failing) {
        const NTSTATUS status = UpdateExistingChannelStatus(index, record);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "UpdateExistingChannelStatus failed with status: %!STATUS!", status);
        }
    } else if (found) {
        const NTSTATUS status = RemoveChannelStatus(index);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "RemoveChannelStatus failed with status: %!STATUS!", status);
        }
    } else if (failing) {
        if (m_Count >= CHANNEL_STATUS_MAX_RECORDS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Number of failed channels is already at USHORT_MAX!");
        } else {
            bool room = m_Count < m_Capacity;
            if (!room) {
                ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
                if (capacity > CHANNEL_STATUS_MAX_RECORDS) {
                    capacity = CHANNEL_STATUS_MAX_RECORDS;
                }
                auto *grown = static_cast<ChannelStatusRecord *>(ExAllocatePoolWithTag(
                    NonPagedPool, sizeof(ChannelStatusRecord) * size_t{capacity}, QV_TAG_CHANNEL_STATUS));
                if (grown != nullptr) {
                    if (m_Count != 0) {
                        memcpy(grown, m_Records, sizeof(ChannelStatusRecord) * size_t{m_Count});
                    }
                    if (m_Records != nullptr) {
                        ExFreePoolWithTag(m_Records, QV_TAG_CHANNEL_STATUS);
                    }
                    m_Records = grown;
                    m_Capacity = capacity;
                    room = true;
                }
            }
            if (room) {
                m_Records[m_Count++] = record;
            }
        }
    }
    m_Lock.ReleaseExclusive();
}

NTSTATUS ChannelStatusModule::UpdateExistingChannelStatus(USHORT index, const ChannelStatusRecord &record)
{
    if (index >= m_Count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid index for update: %!STATUS!", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    m_Records[index] = record;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelStatusModule::RemoveChannelStatus(USHORT index)
{
    if (index >= m_Count) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid index requested to be removed!");
        return STATUS_INVALID_PARAMETER;
    }
    memmove(&m_Records[index], &m_Records[index + 1], sizeof(ChannelStatusRecord) * size_t{m_Count - index - 1});
    --m_Count;
    return STATUS_SUCCESS;
}

NTSTATUS ChannelStatusModule::FindChannelStatus(ULONG channelId, USHORT *index)
{
    for (ULONG i = 0; i < m_Count; ++i) {
        if (m_Records[i].ChannelId == channelId) {
            *index = static_cast<USHORT>(i);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS ChannelStatusModule::BuildRecord(ComponentContext *context, IContextCollectionFormatFactory *factory,
                                          const ChannelStatusRecord &record, IContextCollection **collection)
{
    IPopulateCollection *populate = nullptr;
    NTSTATUS status = NewCollection(context, factory, CC_FORMAT_CHANNEL_RECORD,
                                    "Failed to create IPopulateCollection object with status %!STATUS!", &populate);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const struct {
        USHORT Label;
        bool Present;
        CC_ELEMENT Element;
    } elements[] = {
        {CHANNEL_RECORD_ID, true, CcMakeElement(CcElementUInt32, record.ChannelId)},
        {CHANNEL_RECORD_VERSION, true, CcMakeElement(CcElementUInt32, record.ChannelVersion)},
        {CHANNEL_RECORD_VERSION_REQUIRED, true, CcMakeElement(CcElementUInt32, record.ChannelVersionRequired)},
        {CHANNEL_RECORD_REPORTED_VERSION, record.HasReportedVersion,
         CcMakeElement(CcElementUInt32, record.ReportedVersion)},
        {CHANNEL_RECORD_ERROR_CODE, record.HasErrorCode, CcMakeElement(CcElementUInt32, record.ErrorCode)},
        {CHANNEL_RECORD_LFO_ERROR, record.HasLfoError, CcMakeElement(CcElementUInt16, record.LfoError)},
    };
    for (const auto &element : elements) {
        if (!element.Present) {
            continue;
        }
        status = populate->AppendElement(element.Label, &element.Element);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to AppendElement for label ID %d with status: %!STATUS!",
                     static_cast<int>(element.Label), status);
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        status = populate->CollectionCompleted(collection);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed CollectionCompleted: %!STATUS!", status);
        }
    }
    populate->Release();
    return status;
}

NTSTATUS ChannelStatusModule::BuildChannelListCollection(ComponentContext *context, IContextCollection **collection)
{
    *collection = nullptr;
    IContextCollectionFormatFactory *factory = nullptr;
    NTSTATUS status = GetFactory(context, &factory);
    if (!NT_SUCCESS(status)) {
        ReleaseInterface(factory);
        return status;
    }
    IContextCollectionFormat *listFormat = nullptr;
    CC_LABEL_FORMAT element{};
    status = factory->GetFormat(CC_FORMAT_CHANNEL_LIST, &listFormat);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format %llu instance: %!STATUS!", 378ull, status);
    } else if (!NT_SUCCESS(status = listFormat->GetLabelFormat(0, &element))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get CC format for channel list with status: %!STATUS!", status);
    }
    ReleaseInterface(listFormat);
    IPopulateCollection *list = nullptr;
    if (NT_SUCCESS(status)) {
        status = NewCollection(context, factory, CC_FORMAT_CHANNEL_LIST,
                               "Failed to create IPopulateCollection object: %!STATUS!", &list);
    }
    if (NT_SUCCESS(status)) {
        m_Lock.AcquireShared();
        for (ULONG i = 0; i < m_Count && NT_SUCCESS(status); ++i) {
            IContextCollection *record = nullptr;
            status = BuildRecord(context, factory, m_Records[i], &record);
            if (!NT_SUCCESS(status)) {
                break;
            }
            CC_ELEMENT item{};
            IContextInterface *view = nullptr;
            if (element.Kind == CcLabelFormatInterface) {
                status = ContextCollectionToInterface(context, record, CC_INTERFACE_CHANNEL_STATUS, &view);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Interface: %!STATUS!", status);
                }
                item = CcMakePointerElement(CcElementInterface, view);
            } else {
                item = CcMakePointerElement(CcElementCollection, record);
            }
            if (NT_SUCCESS(status)) {
                status = list->AppendElement(0, &item);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to AppendElement for channel Id %lu with status: %!STATUS!",
                             static_cast<unsigned long>(m_Records[i].ChannelId), status);
                }
            }
            ReleaseInterface(view);
            record->Release();
        }
        m_Lock.ReleaseShared();
    }
    if (NT_SUCCESS(status)) {
        status = list->CollectionCompleted(collection);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed call to CollectionCompleted with status %!STATUS!", status);
        }
    }
    ReleaseInterface(list);
    factory->Release();
    return status;
}

ULONG ChannelStatusModule::GetCountForTest()
{
    m_Lock.AcquireShared();
    const ULONG count = m_Count;
    m_Lock.ReleaseShared();
    return count;
}

bool ChannelStatusModule::GetRecordForTest(ULONG index, ChannelStatusRecord *record)
{
    m_Lock.AcquireShared();
    const bool present = index < m_Count;
    if (present) {
        *record = m_Records[index];
    }
    m_Lock.ReleaseShared();
    return present;
}

void ChannelStatusModule::FillForTest(ULONG first, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const ULONG id = first + i;
        // The first one grows the array on the ordinary path; the rest fill it.
        if (m_Count == m_Capacity) {
            SetChannelStatus(id, 1, 1, 1, nullptr, nullptr, true);
            continue;
        }
        m_Lock.AcquireExclusive();
        m_Records[m_Count++] = ChannelStatusRecord{id, 1, 1, false, 0, false, 0, true, 1};
        m_Lock.ReleaseExclusive();
    }
}
