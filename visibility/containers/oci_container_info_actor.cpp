// The container information actor: requests queued to the "oci" worker,
// answered by the engine clients, retried per engine type.

#define QV_TRACE_FACILITY 14

#include "visibility/containers/oci_container_info_actor.h"

#include <cstring>

#include "core/component_manager.h"
#include "core/error_manager.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/throw_event.h"
#include "runtime/base/list.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "sensor/state/backend.h"
#include "visibility/containers/containerd_helper.h"
#include "visibility/containers/crio_helper.h"
#include "visibility/containers/docker_helper.h"
#include "visibility/containers/podman_helper.h"

namespace {

constexpr ULONG QV_TAG_OCI_QUEUE_ENTRY = 0; // "QVqe" has no index of its own; the unknown tag
constexpr USHORT OCI_FIELD_CONTEXT_TIMESTAMP = 1;
constexpr USHORT OCI_FIELD_6 = 6;
constexpr USHORT OCI_FIELD_14 = 14;
constexpr USHORT OCI_FIELD_USER_ID = 107;
constexpr USHORT OCI_FIELD_GROUP_ID = 108;
constexpr USHORT OCI_FIELD_TAG_COLLECTION = 337;
constexpr USHORT OCI_FIELD_OCI_CONTAINER_NAME = 1753;
constexpr USHORT OCI_FIELD_OCI_CONTAINER_ID = 1754;
constexpr USHORT OCI_FIELD_OCI_CONTAINER_IMAGE_ID = 1759;
constexpr USHORT OCI_FIELD_OCI_IMAGE_NAME = 1773;
constexpr USHORT OCI_FIELD_OCI_IMAGE_ID = 1777;
constexpr USHORT OCI_FIELD_OCI_ENGINE_TYPE = 1781;
constexpr USHORT OCI_FIELD_4923 = 4923;
constexpr USHORT OCI_FIELD_COMPLIANCE_RESULT = 5421;
constexpr USHORT OCI_FIELD_GATHERING_STATUS = 5559;
constexpr USHORT OCI_FIELD_IS_IMAGE = 6817;
constexpr USHORT OCI_FIELD_FAILURE_REASON = 6818;
constexpr USHORT OCI_FIELD_COMPLETION_FLAG = 6874;
constexpr USHORT OCI_FIELD_STATE_LOCATION = 6943;

bool IsHexUnit(WCHAR c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

UCHAR HexValue(WCHAR c)
{
    if (c >= L'0' && c <= L'9') {
        return static_cast<UCHAR>(c - L'0');
    }
    if (c >= L'a' && c <= L'f') {
        return static_cast<UCHAR>(c - L'a' + 10);
    }
    return static_cast<UCHAR>(c - L'A' + 10);
}

// An owned copy of a request string (string tag).
NTSTATUS CopyOwned(PUNICODE_STRING dst, PCUNICODE_STRING src, USHORT capacity)
{
    dst->Length = 0;
    dst->MaximumLength = capacity;
    dst->Buffer = nullptr;
    if (capacity == 0) {
        return STATUS_SUCCESS;
    }
    dst->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, capacity, QV_TAG_STRING));
    if (dst->Buffer == nullptr) {
        dst->MaximumLength = 0;
        return STATUS_NO_MEMORY;
    }
    RtlCopyUnicodeString(dst, src);
    return STATUS_SUCCESS;
}

void CutList(PUNICODE_STRING list, const char *warning)
{
    if (list->Length > OCI_MAX_SENT_LIST_BYTES) {
        QV_TRACE(3, warning, static_cast<unsigned>(list->Length));
        list->Length = OCI_MAX_SENT_LIST_BYTES;
        list->MaximumLength = OCI_MAX_SENT_LIST_BYTES;
    }
}

// The active bus and a populator for one throw.
struct ThrowContext {
    IEventBus *Bus = nullptr;
    IPopulateEvent *Populate = nullptr;

    NTSTATUS Open(ComponentContext *context, IEventBus *delivering)
    {
        NTSTATUS status = STATUS_SUCCESS;
        if (delivering != nullptr) {
            Bus = delivering;
            Bus->AddRef();
        } else {
            status = ComponentContextOps.GetActiveEventBus(context, IID_IEventBus, reinterpret_cast<void **>(&Bus));
            if (NT_SUCCESS(status) && Bus == nullptr) {
                status = STATUS_EVENT_BUS_NOT_ACTIVE;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Couldn't get active EventBus: %!STATUS!", status);
                Bus = nullptr;
                return status;
            }
        }
        status = CreateEventPopulator(Bus->GetContext(), &Populate);
        if (NT_SUCCESS(status) && Populate == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Could not create PopulateEvent: %!STATUS!", status);
        }
        return status;
    }
    ~ThrowContext()
    {
        if (Populate != nullptr) {
            Populate->Release();
        }
        if (Bus != nullptr) {
            Bus->Release();
        }
    }
};

} // namespace

struct OciContainerInfoActor::Entry {
    QUEUE_LIST_ENTRY Links;
    USHORT EventType;
    SIZED_BUFFER ContainerId;
    UCHAR ContainerIdBytes[OCI_ID_SIZE];
    SIZED_BUFFER ImageId;
    UCHAR ImageIdBytes[OCI_ID_SIZE];
    UNICODE_STRING ContainerName;
    WCHAR ContainerNameBuffer[OCI_NAME_BYTES / sizeof(WCHAR)];
    bool HasContainerName;
    ULONG EngineType;
    ULONG UserId;
    ULONG GroupId;
    ULONG Attempts;
    UNICODE_STRING ConfigImage;
    UNICODE_STRING StateLocation;
};

ULONG OciRetriesForEngine(ULONG engineType)
{
    switch (engineType) {
    case OCI_ENGINE_DOCKER:
    case OCI_ENGINE_PODMAN:
        return 2;
    case OCI_ENGINE_CRIO:
    case OCI_ENGINE_CONTAINERD:
        return 6;
    case OCI_ENGINE_ALL:
        return 3;
    default:
        return 1;
    }
}

NTSTATUS HexNameToBytes(PCUNICODE_STRING name, UCHAR *id)
{
    if (name == nullptr || name->Buffer == nullptr || name->Length != 2 * OCI_ID_SIZE * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < 2 * OCI_ID_SIZE; ++i) {
        if (!IsHexUnit(name->Buffer[i])) {
            QV_TRACE(2, "Invalid Unicode hex string \"%wZ\"", name);
            return STATUS_INVALID_PARAMETER;
        }
    }
    for (ULONG i = 0; i < OCI_ID_SIZE; ++i) {
        id[i] = static_cast<UCHAR>(HexValue(name->Buffer[2 * i]) << 4 | HexValue(name->Buffer[2 * i + 1]));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ContainerNameToId(PCUNICODE_STRING name, UCHAR *id, bool *hadDash)
{
    *hadDash = false;
    WCHAR digits[2 * OCI_ID_SIZE];
    for (WCHAR &d : digits) {
        d = L'0';
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (name == nullptr || name->Buffer == nullptr || name->Length < 16 || name->Length > OCI_NAME_BYTES) {
        status = STATUS_INVALID_PARAMETER;
    }
    ULONG out = 0;
    for (ULONG i = 0; NT_SUCCESS(status) && i < name->Length / sizeof(WCHAR); ++i) {
        const WCHAR c = name->Buffer[i];
        if (IsHexUnit(c)) {
            digits[out++] = c;
        } else if (c == L'-' && i != 0) {
            *hadDash = true;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Could not map container UUID name %wZ to a 256 HASH string: %!STATUS!,", name, status);
        return status;
    }
    UNICODE_STRING text = {sizeof(digits), sizeof(digits), digits};
    status = HexNameToBytes(&text, id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Could not convert the container id string %wZ to a 256 HASH: %!STATUS!,", name, status);
    }
    return status;
}

OciContainerInfoActor::OciContainerInfoActor(ComponentContext *context) : Actor(context)
{
    m_FailureNoticesEnabled.exchange(1);
}

OciContainerInfoActor::~OciContainerInfoActor()
{
    delete m_Queue; // queued entries come back discarded
    m_Queue = nullptr;
}

NTSTATUS OciContainerInfoActor::CreateThreadQueue()
{
    m_ComplianceEnabled.exchange(0);
    const NTSTATUS status = Queue::Create("oci", ProcessQueueEntry, 1, 0, 0, this, &m_Queue);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Unable to create thread queue %!STATUS!", status);
        m_Queue = nullptr;
    }
    return status;
}

void OciContainerInfoActor::HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG)
{
    (void)HandleEventStatus(dispatchInfo != nullptr ? dispatchInfo->Bus : nullptr, event);
}

NTSTATUS OciContainerInfoActor::HandleEventStatus(IEventBus *bus, IEvent *event)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    NTSTATUS status = STATUS_SUCCESS;
    if (type == OCI_EVENT_TAGS) {
        status = OnTagsEvent(event);
    } else if (type == OCI_EVENT_CONTAINER_REQUEST || type == OCI_EVENT_IMAGE_REQUEST ||
               type == OCI_EVENT_ENGINE_REQUEST) {
        const auto *engine = static_cast<const ULONG *>(event->GetFieldData(OCI_FIELD_OCI_ENGINE_TYPE));
        if (engine == nullptr) {
            // Requests always carry the engine type; one without it is dropped.
            status = STATUS_INVALID_PARAMETER;
        } else {
            const bool withIds = type != OCI_EVENT_ENGINE_REQUEST;
            status = QueueRequest(
                type,
                withIds ? static_cast<const SIZED_BUFFER *>(event->GetFieldData(OCI_FIELD_OCI_CONTAINER_ID)) : nullptr,
                type == OCI_EVENT_CONTAINER_REQUEST
                    ? static_cast<PCUNICODE_STRING>(event->GetFieldData(OCI_FIELD_OCI_CONTAINER_NAME))
                    : nullptr,
                type == OCI_EVENT_IMAGE_REQUEST
                    ? static_cast<const SIZED_BUFFER *>(event->GetFieldData(OCI_FIELD_OCI_IMAGE_ID))
                    : nullptr,
                *engine, static_cast<const ULONG *>(event->GetFieldData(OCI_FIELD_USER_ID)),
                static_cast<const ULONG *>(event->GetFieldData(OCI_FIELD_GROUP_ID)),
                type == OCI_EVENT_IMAGE_REQUEST
                    ? static_cast<PCUNICODE_STRING>(event->GetFieldData(OCI_FIELD_OCI_IMAGE_NAME))
                    : nullptr,
                withIds ? static_cast<PCUNICODE_STRING>(event->GetFieldData(OCI_FIELD_STATE_LOCATION)) : nullptr);
        }
    } else if (GetRunningSensorBuild() != SENSOR_BUILD_KERNEL) {
        // The eBPF sensor's container-name events; the kernel-module build
        // has none to translate.
        status = TranslateContainerNameEvent(bus, event);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "Error handling container events: %!STATUS!", status);
    }
    return status;
}

NTSTATUS OciContainerInfoActor::OnTagsEvent(IEvent *event)
{
    const auto *field = static_cast<ITagCollection *const *>(event->GetFieldData(OCI_FIELD_TAG_COLLECTION));
    if (field == nullptr || *field == nullptr) {
        QV_TRACE(2, "Could not retrieve tag collection from tags event.");
        return STATUS_UNSUCCESSFUL;
    }
    static const ULONG64 compliance = OCI_COMPLIANCE_TAG;
    static const ULONG64 quiet = OCI_NO_FAILURE_NOTICES_TAG;
    m_ComplianceEnabled.exchange((*field)->ContainsTag(MakeTagRef(&compliance)) ? 1 : 0);
    m_FailureNoticesEnabled.exchange((*field)->ContainsTag(MakeTagRef(&quiet)) ? 0 : 1);
    return STATUS_SUCCESS;
}

NTSTATUS OciContainerInfoActor::QueueRequest(USHORT eventType, const SIZED_BUFFER *containerId,
                                             PCUNICODE_STRING containerName, const SIZED_BUFFER *imageId,
                                             ULONG engineType, const ULONG *userId, const ULONG *groupId,
                                             PCUNICODE_STRING configImage, PCUNICODE_STRING stateLocation)
{
    // The entry holds exactly 32-byte ids and 128-byte names: anything else
    // is refused before it is queued.
    if ((containerId != nullptr && containerId->Size != OCI_ID_SIZE) ||
        (imageId != nullptr && imageId->Size != OCI_ID_SIZE) ||
        (containerName != nullptr && containerName->Length > OCI_NAME_BYTES)) {
        QV_TRACE(2, "Invalid Empty Parameter ");
        return STATUS_INVALID_PARAMETER;
    }
    if (m_Queue == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    auto *entry = static_cast<Entry *>(ExAllocatePoolWithTag(0, sizeof(Entry), QV_TAG_OCI_QUEUE_ENTRY));
    if (entry == nullptr) {
        QV_TRACE(2, "Failed to alloc Queue Entry!");
        return STATUS_NO_MEMORY;
    }
    memset(entry, 0, sizeof(*entry));
    entry->ContainerId.Data = entry->ContainerIdBytes;
    entry->ImageId.Data = entry->ImageIdBytes;
    entry->ContainerName.Buffer = entry->ContainerNameBuffer;
    entry->ContainerName.MaximumLength = OCI_NAME_BYTES;
    if (containerId != nullptr && containerId->Data != nullptr) {
        entry->ContainerId.Size = containerId->Size;
        memcpy(entry->ContainerIdBytes, containerId->Data, containerId->Size);
    }
    if (containerName != nullptr && containerName->Buffer != nullptr) {
        entry->HasContainerName = true;
        entry->ContainerName.Length = containerName->Length;
        memcpy(entry->ContainerNameBuffer, containerName->Buffer, containerName->Length);
    }
    if (imageId != nullptr && imageId->Data != nullptr) {
        entry->ImageId.Size = imageId->Size;
        memcpy(entry->ImageIdBytes, imageId->Data, imageId->Size);
    }
    entry->EngineType = engineType;
    entry->UserId = userId != nullptr ? *userId : 0;
    entry->GroupId = groupId != nullptr ? *groupId : 0;
    entry->EventType = eventType;
    NTSTATUS status = STATUS_SUCCESS;
    if (eventType == OCI_EVENT_IMAGE_REQUEST && engineType == OCI_ENGINE_CONTAINERD) {
        if (configImage == nullptr || configImage->Buffer == nullptr) {
            QV_TRACE(2, "Invalid Empty Parameter ");
            status = STATUS_INVALID_PARAMETER;
        } else if (status = CopyOwned(&entry->ConfigImage, configImage, configImage->Length); !NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to alloc config image buffer: %!STATUS!", status);
        }
    }
    if (NT_SUCCESS(status) && stateLocation != nullptr && stateLocation->Buffer != nullptr) {
        status = CopyOwned(&entry->StateLocation, stateLocation, stateLocation->MaximumLength);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Failed to alloc state location buffer %!STATUS!", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeEntry(entry);
        return status;
    }
    return m_Queue->Enqueue(&entry->Links);
}

void OciContainerInfoActor::FreeEntry(Entry *entry)
{
    RtlFreeUnicodeString(&entry->ConfigImage);
    RtlFreeUnicodeString(&entry->StateLocation);
    ExFreePoolWithTag(entry, QV_TAG_OCI_QUEUE_ENTRY);
}

void OciContainerInfoActor::ProcessQueueEntry(QUEUE_LIST_ENTRY *item, BOOLEAN discard, void *context)
{
    auto *actor = static_cast<OciContainerInfoActor *>(context);
    Entry *entry = CONTAINING_RECORD(item, Entry, Links);
    if (discard) {
        FreeEntry(entry);
        return;
    }
    bool retryable = false;
    USHORT reason = OCI_REASON_NONE;
    const NTSTATUS status = actor->GatherAndThrow(entry, &retryable, &reason);
    actor->m_RunsDone.fetch_add(1);
    if (NT_SUCCESS(status) || !retryable) {
        FreeEntry(entry);
        actor->m_EntriesDone.fetch_add(1);
        return;
    }
    if (entry->Attempts < OciRetriesForEngine(entry->EngineType)) {
        ++entry->Attempts;
        (void)actor->m_Queue->Enqueue(&entry->Links);
        return;
    }
    QV_TRACE(2, "Failed to generate Event %d EngineType %lu. After %d attempts : %!STATUS!",
             static_cast<int>(entry->EventType), static_cast<unsigned long>(entry->EngineType),
             static_cast<int>(entry->Attempts), status);
    actor->OnGatheringFailed(entry, status, reason);
    FreeEntry(entry);
    actor->m_EntriesDone.fetch_add(1);
}

namespace {

bool IsKnownEngine(ULONG type)
{
    return type == OCI_ENGINE_DOCKER || type == OCI_ENGINE_PODMAN || type == OCI_ENGINE_CRIO ||
           type == OCI_ENGINE_CONTAINERD || type == OCI_ENGINE_ALL;
}

} // namespace

NTSTATUS OciContainerInfoActor::CollectContainerInfo(Entry *entry, ContainerInfo **info, USHORT *reason)
{
    const ULONG type = entry->EngineType;
    if (!IsKnownEngine(type)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    PCUNICODE_STRING state = entry->StateLocation.Buffer != nullptr ? &entry->StateLocation : nullptr;
    NTSTATUS status = STATUS_INTERNAL_ERROR;
    if (type == OCI_ENGINE_CONTAINERD || type == OCI_ENGINE_ALL) {
        ContainerdHelper containerd(m_CtrCandidates, m_ContainerdSockets);
        status = containerd.GetContainerInfo(entry->ContainerIdBytes,
                                             entry->HasContainerName ? &entry->ContainerName : nullptr,
                                             ComplianceEnabled(), info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_CONTAINERD;
            return status;
        }
    }
    if (type == OCI_ENGINE_CRIO || type == OCI_ENGINE_ALL) {
        CrioHelper crio(m_CrictlCandidates, m_CrioSocket);
        status = crio.CheckEndpoint(reason);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (NT_SUCCESS(crio.IsPodSandbox(entry->ContainerIdBytes))) {
            *reason = OCI_REASON_POD_SANDBOX;
            return STATUS_UNSUCCESSFUL;
        }
        status = crio.InspectContainer(entry->ContainerIdBytes, info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_CRIO;
            return status;
        }
    }
    if (type == OCI_ENGINE_PODMAN || type == OCI_ENGINE_ALL) {
        PodmanHelper podman(m_PodmanCandidates);
        status = podman.GetContainerInfo(entry->ContainerIdBytes, state, entry->UserId, entry->GroupId, info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_PODMAN;
            return status;
        }
    }
    if (type == OCI_ENGINE_DOCKER || type == OCI_ENGINE_ALL) {
        DockerHelper docker(GetContext(), m_DockerSocket);
        status = docker.GetContainerInfo(entry->ContainerIdBytes, ComplianceEnabled(), info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_DOCKER;
        }
    }
    return status;
}

NTSTATUS OciContainerInfoActor::CollectImageInfo(Entry *entry, ImageInfo **info, USHORT *reason)
{
    const ULONG type = entry->EngineType;
    if (!IsKnownEngine(type)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    PCUNICODE_STRING state = entry->StateLocation.Buffer != nullptr ? &entry->StateLocation : nullptr;
    NTSTATUS status = STATUS_INTERNAL_ERROR;
    if (type == OCI_ENGINE_CONTAINERD || type == OCI_ENGINE_ALL) {
        ContainerdHelper containerd(m_CtrCandidates, m_ContainerdSockets);
        status = containerd.GetImageInfo(&entry->ConfigImage, info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_CONTAINERD;
            return status;
        }
    }
    if (type == OCI_ENGINE_CRIO || type == OCI_ENGINE_ALL) {
        CrioHelper crio(m_CrictlCandidates, m_CrioSocket);
        status = crio.CheckEndpoint(reason);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = crio.InspectImage(entry->ImageIdBytes, info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_CRIO;
            return status;
        }
    }
    if (type == OCI_ENGINE_PODMAN || type == OCI_ENGINE_ALL) {
        PodmanHelper podman(m_PodmanCandidates);
        status = podman.GetImageInfo(entry->ImageIdBytes, state, entry->UserId, entry->GroupId, info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_PODMAN;
            return status;
        }
    }
    if (type == OCI_ENGINE_DOCKER || type == OCI_ENGINE_ALL) {
        DockerHelper docker(GetContext(), m_DockerSocket);
        status = docker.GetImageInfo(entry->ImageIdBytes, info, reason);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_DOCKER;
        }
    }
    return status;
}

NTSTATUS OciContainerInfoActor::CollectEngineInfo(Entry *entry, EngineInfo **info)
{
    const ULONG type = entry->EngineType;
    if (!IsKnownEngine(type)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS status = STATUS_INTERNAL_ERROR;
    if (type == OCI_ENGINE_CONTAINERD || type == OCI_ENGINE_ALL) {
        ContainerdHelper containerd(m_CtrCandidates, m_ContainerdSockets);
        status = containerd.GetEngineInfo(info);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_CONTAINERD;
            return status;
        }
    }
    if (type == OCI_ENGINE_CRIO || type == OCI_ENGINE_ALL) {
        CrioHelper crio(m_CrictlCandidates, m_CrioSocket);
        USHORT reason = 0;
        status = crio.CheckEndpoint(&reason);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = crio.GetEngineInfo(info);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_CRIO;
            return status;
        }
    }
    if (type == OCI_ENGINE_PODMAN || type == OCI_ENGINE_ALL) {
        PodmanHelper podman(m_PodmanCandidates);
        status = podman.GetEngineInfo(info);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_PODMAN;
            return status;
        }
    }
    if (type == OCI_ENGINE_DOCKER || type == OCI_ENGINE_ALL) {
        DockerHelper docker(GetContext(), m_DockerSocket);
        status = docker.GetEngineInfo(info);
        if (NT_SUCCESS(status)) {
            entry->EngineType = OCI_ENGINE_DOCKER;
        }
    }
    return status;
}

NTSTATUS OciContainerInfoActor::GatherAndThrow(Entry *entry, bool *retryable, USHORT *reason)
{
    NTSTATUS status = STATUS_SUCCESS;
    ThrowContext thrower;
    switch (entry->EventType) {
    case OCI_EVENT_IMAGE_REQUEST: {
        ImageInfo *info = nullptr;
        status = CollectImageInfo(entry, &info, reason);
        if (!NT_SUCCESS(status)) {
            *retryable = true;
            return status;
        }
        CutList(&info->Labels, "truncating container config labelsdue to length %u, exceeding limits");
        status = thrower.Open(GetContext(), nullptr);
        IEvent *event = nullptr;
        if (NT_SUCCESS(status)) {
            status = thrower.Populate->FastPopulate(
                OCI_EVENT_IMAGE_INFO, thrower.Bus, &event, ULONG{OCI_FIELD_OCI_IMAGE_ID}, &entry->ImageId, ULONG{1778},
                &info->RepoTags, ULONG{1779}, &info->RepoDigests, ULONG{1780}, &info->Labels,
                ULONG{OCI_FIELD_OCI_ENGINE_TYPE}, &entry->EngineType, ULONG{0});
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "FastPopulate failed: %!STATUS!", status);
            } else {
                thrower.Bus->ThrowEvent(event);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Could not ThrowOciImageInfoEvent: %!STATUS!", status);
        }
        FreeImageInfo(info);
        return status;
    }
    case OCI_EVENT_ENGINE_REQUEST: {
        EngineInfo *info = nullptr;
        status = CollectEngineInfo(entry, &info);
        if (!NT_SUCCESS(status)) {
            *retryable = true;
            return status;
        }
        status = thrower.Open(GetContext(), nullptr);
        IEvent *event = nullptr;
        if (NT_SUCCESS(status)) {
            status = thrower.Populate->FastPopulate(
                OCI_EVENT_ENGINE_INFO, thrower.Bus, &event, ULONG{OCI_FIELD_OCI_ENGINE_TYPE}, &entry->EngineType,
                ULONG{OCI_FIELD_USER_ID}, &entry->UserId, ULONG{OCI_FIELD_GROUP_ID}, &entry->GroupId, ULONG{1782},
                &info->Version, ULONG{1783}, &info->IndexServerAddress, ULONG{0});
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "FastPopulate failed: %!STATUS!", status);
            } else {
                thrower.Bus->ThrowEvent(event);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Could not ThrowOciContainerEngineInfoEvent: %!STATUS!", status);
        }
        FreeEngineInfo(info);
        return status;
    }
    case OCI_EVENT_CONTAINER_REQUEST: {
        ContainerInfo *info = nullptr;
        status = CollectContainerInfo(entry, &info, reason);
        if (!NT_SUCCESS(status)) {
            *retryable = true;
            return status;
        }
        UCHAR imageBytes[OCI_ID_SIZE] = {};
        SIZED_BUFFER imageId = {OCI_ID_SIZE, imageBytes};
        if (info->Image.Length != 0) {
            status = HexNameToBytes(&info->Image, imageBytes);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "Couldn't convert container image id: %!STATUS!", status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = thrower.Open(GetContext(), nullptr);
        }
        if (NT_SUCCESS(status)) {
            CutList(&info->Env, "truncating Config environment variablesdue to length %u, exceeding limits");
            CutList(&info->Labels, "truncating container config labelsdue to length %u, exceeding limits");
            const USHORT gathering = 0;
            IEvent *event = nullptr;
            status = thrower.Populate->FastPopulate(
                OCI_EVENT_CONTAINER_INFO, thrower.Bus, &event, ULONG{OCI_FIELD_OCI_CONTAINER_ID}, &entry->ContainerId,
                ULONG{OCI_FIELD_OCI_CONTAINER_IMAGE_ID}, &imageId, ULONG{OCI_FIELD_OCI_ENGINE_TYPE}, &entry->EngineType,
                ULONG{1760}, &info->OOMKilled, ULONG{1761}, &info->Pid, ULONG{1762}, &info->Name, ULONG{1763},
                &info->CgroupPath, ULONG{1764}, &info->Links, ULONG{1765}, &info->PublishAllPorts, ULONG{1766},
                &info->Privileged, ULONG{1767}, &info->ReadonlyRootfs, ULONG{1768}, &info->Devices, ULONG{1769},
                &info->OomKillDisable, ULONG{1770}, &info->User, ULONG{1771}, &info->Tty,
                ULONG{OCI_FIELD_OCI_IMAGE_NAME}, &info->ConfigImage, ULONG{1774}, &info->Labels, ULONG{1772},
                &info->Env, ULONG{1775}, &info->IPv4, ULONG{1776}, &info->Mounts, ULONG{OCI_FIELD_GATHERING_STATUS},
                &gathering, ULONG{0});
            if (!NT_SUCCESS(status)) {
                QV_TRACE(2, "FastPopulate failed: %!STATUS!", status);
            } else if ((info->ComplianceResult & 1) != 0) {
                IEnhanceEvent *enhance = nullptr;
                status = event->QueryInterface(IID_IEnhanceEvent, reinterpret_cast<void **>(&enhance));
                if (NT_SUCCESS(status)) {
                    status =
                        enhance->EnhanceFieldData(thrower.Bus, OCI_FIELD_COMPLIANCE_RESULT, &info->ComplianceResult);
                    enhance->Release();
                }
                if (!NT_SUCCESS(status)) {
                    QV_TRACE(2, "Compliance result population failed: %!STATUS!", status);
                    event->Release();
                }
            }
            if (NT_SUCCESS(status)) {
                thrower.Bus->ThrowEvent(event);
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(2, "Could not ThrowOciContainerInfo: %!STATUS!", status);
        }
        FreeContainerInfo(info);
        return status;
    }
    default:
        return STATUS_INTERNAL_ERROR;
    }
}

void OciContainerInfoActor::OnGatheringFailed(Entry *entry, NTSTATUS status, USHORT reason)
{
    if (!FailureNoticesEnabled() && entry->EngineType != OCI_ENGINE_PODMAN) {
        return;
    }
    if (entry->EventType == OCI_EVENT_ENGINE_REQUEST) {
        IErrorManager *errors = GetErrorManager(IID_IErrorManager);
        if (errors != nullptr) {
            errors->ReportError(CLID_OciContainerInfoActor, OCI_STATUS_ENGINE_REQUEST_FAILED, 0, 263,
                                static_cast<ULONG64>(static_cast<ULONG>(status)), 0, 0, nullptr);
        }
        return;
    }
    const UCHAR isImage = entry->EventType == OCI_EVENT_IMAGE_REQUEST ? 1 : 0;
    const UCHAR completion = 0;
    ThrowContext thrower;
    NTSTATUS rc = thrower.Open(GetContext(), nullptr);
    if (NT_SUCCESS(rc)) {
        IEvent *event = nullptr;
        rc = thrower.Populate->FastPopulate(
            OCI_EVENT_GATHERING_COMPLETED, thrower.Bus, &event, ULONG{OCI_FIELD_OCI_CONTAINER_ID}, &entry->ContainerId,
            ULONG{OCI_FIELD_IS_IMAGE}, &isImage, ULONG{OCI_FIELD_COMPLETION_FLAG}, &completion,
            ULONG{OCI_FIELD_FAILURE_REASON}, &reason, ULONG{OCI_FIELD_OCI_ENGINE_TYPE}, &entry->EngineType, ULONG{0});
        if (NT_SUCCESS(rc)) {
            thrower.Bus->ThrowEvent(event);
        }
    }
    if (!NT_SUCCESS(rc)) {
        QV_TRACE(2, "Failed to throw OciContainerInformationGatheringCompleted: %!STATUS!", rc);
    }
}

NTSTATUS OciContainerInfoActor::TranslateContainerNameEvent(IEventBus *bus, IEvent *event)
{
    const USHORT type = static_cast<USHORT>(event->GetEventId() & 0xFFFF);
    if (type != OCI_EVENT_NAME && type != OCI_EVENT_NAME2) {
        return STATUS_SUCCESS;
    }
    const auto *name = static_cast<PCUNICODE_STRING>(event->GetFieldData(OCI_FIELD_OCI_CONTAINER_NAME));
    if (type == OCI_EVENT_NAME) {
        const auto *engine = static_cast<const ULONG *>(event->GetFieldData(OCI_FIELD_OCI_ENGINE_TYPE));
        if (engine != nullptr && *engine == OCI_ENGINE_PODMAN) {
            return STATUS_NOT_IMPLEMENTED;
        }
    }
    UCHAR idBytes[OCI_ID_SIZE] = {};
    bool hadDash = false;
    NTSTATUS status = ContainerNameToId(name, idBytes, &hadDash);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SIZED_BUFFER id = {OCI_ID_SIZE, idBytes};
    ThrowContext thrower;
    status = thrower.Open(GetContext(), bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const void *nameField = hadDash ? name : nullptr;
    IEvent *out = nullptr;
    if (type == OCI_EVENT_NAME) {
        status = thrower.Populate->FastPopulate(
            OCI_EVENT_ID, thrower.Bus, &out, ULONG{OCI_FIELD_6}, event->GetFieldData(OCI_FIELD_6), ULONG{OCI_FIELD_14},
            event->GetFieldData(OCI_FIELD_14), ULONG{OCI_FIELD_OCI_CONTAINER_ID}, &id,
            ULONG{OCI_FIELD_CONTEXT_TIMESTAMP}, event->GetFieldData(OCI_FIELD_CONTEXT_TIMESTAMP),
            ULONG{OCI_FIELD_OCI_ENGINE_TYPE}, event->GetFieldData(OCI_FIELD_OCI_ENGINE_TYPE), ULONG{OCI_FIELD_USER_ID},
            event->GetFieldData(OCI_FIELD_USER_ID), ULONG{OCI_FIELD_GROUP_ID}, event->GetFieldData(OCI_FIELD_GROUP_ID),
            ULONG{OCI_FIELD_OCI_CONTAINER_NAME}, nameField, ULONG{0});
    } else {
        status = thrower.Populate->FastPopulate(OCI_EVENT_ID2, thrower.Bus, &out, ULONG{OCI_FIELD_14},
                                                event->GetFieldData(OCI_FIELD_14), ULONG{OCI_FIELD_CONTEXT_TIMESTAMP},
                                                event->GetFieldData(OCI_FIELD_CONTEXT_TIMESTAMP), ULONG{OCI_FIELD_4923},
                                                event->GetFieldData(OCI_FIELD_4923), ULONG{OCI_FIELD_OCI_CONTAINER_ID},
                                                &id, ULONG{OCI_FIELD_OCI_CONTAINER_NAME}, nameField, ULONG{0});
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(2, "FastPopulate failed: %!STATUS!", status);
        return status;
    }
    thrower.Bus->ThrowEventNow(out);
    return STATUS_SUCCESS;
}
