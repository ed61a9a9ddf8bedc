// SyntheticPR2Actor: tree id and transmission class of events on their way
// to the cloud.

#include "detect/model/synthetic_pr2_actor.h"

#include <cstring>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/tag_set.h"
#include "core/uid_state.h"
#include "detect/model/situational_model.h"
#include "runtime/base/trace.h"

namespace {

constexpr UCHAR kClassLow = 3;
constexpr UCHAR kClassRaised = 2;

// A tag list of the record: every entry a tag with its 8 bytes in bounds.
bool IsTagListInBounds(const UCHAR *list, const SmBounds &bounds)
{
    if (!bounds.Contains(reinterpret_cast<ULONG64>(list), sizeof(TypedValueList))) {
        return false;
    }
    const USHORT count = SmRead<USHORT>(list, 0);
    const UCHAR *entries = SmReadRef(list, 2);
    if (count != 0 && !bounds.ContainsArray(reinterpret_cast<ULONG64>(entries), count, sizeof(TypedValue))) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *data = SmReadRef(entries, i * sizeof(TypedValue) + 4);
        if (SmRead<USHORT>(entries, i * sizeof(TypedValue)) == TYPED_VALUE_TAG &&
            !bounds.Contains(reinterpret_cast<ULONG64>(data), sizeof(ULONG64))) {
            return false;
        }
    }
    return true;
}

} // namespace

SyntheticPR2Actor::~SyntheticPR2Actor()
{
    ReleaseConfiguration();
    ReleaseInterface(m_Identities);
    ReleaseInterface(m_Model);
}

NTSTATUS SyntheticPR2Actor::QueryInterface(ULONG interfaceId, void **object)
{
    if (interfaceId == IID_IInterfaceReceiver) {
        return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
    }
    return EnhancerBase::QueryInterface(interfaceId, object);
}

void SyntheticPR2Actor::ReleaseConfiguration()
{
    for (ULONG i = 0; i < SYNTHETIC_PR2_QUERY_COUNT; ++i) {
        ReleaseInterface(m_Sets[i]);
        m_Sets[i] = nullptr;
        m_QueryIds[i] = 0;
    }
}

NTSTATUS SyntheticPR2Actor::PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer)
{
    if (interfacePointer != nullptr && classId == CLID_UidState && interfaceId == IID_IUidState) {
        auto *identities = static_cast<IUidState *>(interfacePointer);
        identities->AddRef();
        ReleaseInterface(m_Identities);
        m_Identities = identities;
        return STATUS_SUCCESS;
    }
    if (interfacePointer != nullptr && classId == CLID_SituationalModel && interfaceId == IID_ISituationalModel) {
        auto *model = static_cast<ISituationalModel *>(interfacePointer);
        model->AddRef();
        ReleaseInterface(m_Model);
        m_Model = model;
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "SyntheticPR2Actor: Ignoring unexpected CLID %I64x IFID %I64x",
             static_cast<ULONG64>(classId), static_cast<ULONG64>(interfaceId));
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS SyntheticPR2Actor::SetConfiguration(const void *config, SIZE_T size)
{
    return SetConfigurationBounded(config, size, SmBounds{});
}

NTSTATUS SyntheticPR2Actor::SetConfigurationBounded(const void *config, SIZE_T size, const SmBounds &bounds)
{
    ReleaseConfiguration();
    if (config == nullptr || size < SYNTHETIC_PR2_MIN_SIZE) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received null or empty configuration");
        return STATUS_BAD_CONFIGURATION;
    }
    const auto *record = static_cast<const UCHAR *>(config);
    const USHORT version = SmRead<USHORT>(record, 0);
    const USHORT count = SmRead<USHORT>(record, 2);
    const UCHAR *entries = SmReadRef(record, 4);
    if (version != SYNTHETIC_PR2_VERSION) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config contains invalid version %d, expected %d", static_cast<int>(version),
                 static_cast<int>(SYNTHETIC_PR2_VERSION));
        return STATUS_VERSION_MISMATCH;
    }
    if (count != SYNTHETIC_PR2_QUERY_COUNT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Config contains invalid query count:%i", static_cast<int>(count));
        return STATUS_VERSION_MISMATCH;
    }
    if (!bounds.ContainsArray(reinterpret_cast<ULONG64>(entries), count, SYNTHETIC_PR2_ENTRY_SIZE)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Received null or empty configuration");
        return STATUS_BAD_CONFIGURATION;
    }
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *entry = entries + i * SYNTHETIC_PR2_ENTRY_SIZE;
        const UCHAR *tags = SmReadRef(entry, 4);
        if (!IsTagListInBounds(tags, bounds)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate tag set: %!STATUS!", STATUS_BAD_CONFIGURATION);
            ReleaseConfiguration();
            return STATUS_BAD_CONFIGURATION;
        }
        NTSTATUS status = ComponentContextOps.CreateInstance(GetContext(), CLID_TagSet, IID_ITagSet,
                                                             reinterpret_cast<void **>(&m_Sets[i]));
        if (!NT_SUCCESS(status)) {
            m_Sets[i] = nullptr;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create TagSet: %!STATUS!", status);
        } else {
            TypedValueList list;
            memcpy(&list, tags, sizeof(list));
            status = m_Sets[i]->PopulateByValueList(&list);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not populate tag set: %!STATUS!", status);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create TagSet: %!STATUS!", status);
            ReleaseConfiguration();
            return status;
        }
        m_QueryIds[i] = SmRead<USHORT>(entry, 0);
    }
    return STATUS_SUCCESS;
}

void SyntheticPR2Actor::EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie)
{
    (void)Enhance(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event, static_cast<USHORT>(cookie));
}

bool SyntheticPR2Actor::Includes(ULONG index, const void *value, ULONG length)
{
    if (m_Sets[index] == nullptr || m_Model == nullptr) {
        return false;
    }
    ITagSet *found = nullptr;
    NTSTATUS status = RetrieveTagSetByQuery(m_Model, m_QueryIds[index], SM_PARAMETER{value, length}, &found);
    if (!NT_SUCCESS(status) || found == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "RetrieveTagSetByQuery failed: %!STATUS!",
                 NT_SUCCESS(status) ? STATUS_NOT_FOUND : status);
        return false;
    }
    bool subset = false;
    status = m_Sets[index]->IsSubsetOf(found, &subset);
    found->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IsSubset failed: %!STATUS!", status);
        return false;
    }
    return subset;
}

NTSTATUS SyntheticPR2Actor::Enhance(IEventBus *bus, IEvent *event, USHORT identityField)
{
    IEnhanceEvent *target = nullptr;
    NTSTATUS status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&target));
    if (!NT_SUCCESS(status) || target == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IEnhanceEvent not implemented by event %x: %!STATUS!", event->GetEventId(),
                 status);
        return NT_SUCCESS(status) ? STATUS_NOINTERFACE : status;
    }
    UCHAR transmissionClass = 0;
    UCHAR flag = 0;
    status = bus != nullptr ? bus->GetEventAttributes(event->GetEventId(), &transmissionClass, &flag)
                            : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetEventTransmissionData failed for event %x: %!STATUS!", event->GetEventId(),
                 status);
        target->Release();
        return status;
    }

    bool haveTree = false;
    ULONG64 treeId = 0;
    if (event->GetFieldData(PR2_FIELD_TREE_ID) == nullptr && identityField != 0) {
        const void *identity = event->GetFieldData(identityField);
        if (identity == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not get field in event");
        } else if (m_Identities != nullptr) {
            ULONG64 key = 0;
            memcpy(&key, identity, sizeof(key));
            status = m_Identities->GetUid(PR2_FIELD_TREE_ID, event->GetEventId(), key, &treeId);
            if (NT_SUCCESS(status) && treeId != 0) {
                status = target->EnhanceFieldData(bus, PR2_FIELD_TREE_ID, &treeId, 0);
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance for treeId: %!STATUS!", status);
                }
                haveTree = true;
            } else if (!NT_SUCCESS(status) && status != STATUS_NOT_FOUND) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Lookup for treeId failed: %!STATUS!", status);
            }
        }
    }

    if (transmissionClass == kClassLow) {
        const void *force = event->GetFieldData(PR2_FIELD_FORCE_CLASS);
        ULONG forced = 0;
        if (force != nullptr) {
            memcpy(&forced, force, sizeof(forced));
        }
        if (forced != 0) {
            transmissionClass = kClassRaised;
        } else if (haveTree && Includes(0, &treeId, sizeof(treeId))) {
            transmissionClass = kClassRaised;
        } else if (flag != 0) {
            if (const void *second = event->GetFieldData(PR2_FIELD_SECOND_IDENTITY)) {
                ULONG value = 0;
                memcpy(&value, second, sizeof(value));
                if (Includes(1, &value, sizeof(value))) {
                    transmissionClass = kClassRaised;
                }
            }
        }
    }
    status = target->EnhanceFieldData(bus, PR2_FIELD_TRANSMISSION_CLASS, &transmissionClass, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enhance for transmission class: %!STATUS!", status);
    }
    target->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CreateSyntheticPR2Actor(ComponentContext *context, IObject **object)
{
    return CreatePlain<SyntheticPR2Actor>(context, object);
}
