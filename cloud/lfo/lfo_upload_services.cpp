// The upload actor's neighbours in the sensor: the settings store and the
// cloud link for the connection, the mount-namespace file handler for the
// sources, and the active event bus for the outcome events.

#define QV_TRACE_FACILITY 4

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bpf/uprobes/mount_ns_file_handler.h"
#include "bpf/uprobes/ns_file_ops.h"
#include "cloud/lfo/lfo_upload_actor.h"
#include "cloud/link/comms.h"
#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "sensor/stores/settings_store.h"

namespace {

class ComponentLink final : public ILfoUploadLink {
public:
    explicit ComponentLink(ComponentContext *context) : m_Context(context) {}

    NTSTATUS ReadIds(UCHAR customerId[LFO_ID_SIZE], UCHAR agentId[LFO_ID_SIZE]) override
    {
        ULONG length = LFO_ID_SIZE;
        NTSTATUS status = SimpleStoreRead(&SettingsKey::AgentId, agentId, &length);
        if (!NT_SUCCESS(status) || length != LFO_ID_SIZE) {
            status = NT_SUCCESS(status) ? STATUS_INVALID_BUFFER_SIZE : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "GetSimpleStoreValue(AID) failed: %!STATUS!", status);
            return status;
        }
        length = LFO_ID_SIZE;
        status = SimpleStoreRead(&SettingsKey::CustomerId, customerId, &length);
        if (!NT_SUCCESS(status) || length != LFO_ID_SIZE) {
            status = NT_SUCCESS(status) ? STATUS_INVALID_BUFFER_SIZE : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "GetSimpleStoreValue(CID) failed: %!STATUS!", status);
            return status;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS CreateSocket(ISocket **socket) override
    {
        void *object = nullptr;
        const NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_SslSocket, IID_ISocket, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateSocket failed: %!STATUS!", status);
            *socket = nullptr;
            return status;
        }
        *socket = static_cast<ISocket *>(object);
        return STATUS_SUCCESS;
    }

    NTSTATUS GetEndpoint(std::u16string *host, USHORT *port, USHORT *lfoStatus) override
    {
        void *object = nullptr;
        NTSTATUS status = ComponentContextOps.CreateInstance(m_Context, CLID_Comms, IID_IEndpointInfo, &object);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateClassInstance(IFID_IEndpointInfo) failed: %!STATUS!", status);
            *lfoStatus = LFO_STATUS_ENDPOINT_INTERFACE;
            return status;
        }
        auto *info = static_cast<IEndpointInfo *>(object);
        UNICODE_STRING text{};
        status = info->GetEndpointInfo(&text, port);
        info->Release();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetEndpointInfo failed: %!STATUS!", status);
            *lfoStatus = LFO_STATUS_ENDPOINT;
            return status;
        }
        host->assign(reinterpret_cast<const char16_t *>(text.Buffer), text.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&text);
        return STATUS_SUCCESS;
    }

private:
    ComponentContext *m_Context;
};

// Sources as the requesting process sees them. A request that names a user
// and group is opened only as that identity, through the forked helper: the
// sensor's own rights must not reach files the requester could not read.
class NamespaceOpener final : public ILfoUploadSourceOpener {
public:
    explicit NamespaceOpener(ComponentContext *context)
    {
        const NTSTATUS status = m_Handler.Initialize(context);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't initialize file handler! %!STATUS!", status);
        }
        m_Ready = NT_SUCCESS(status);
    }

    int Open(const char *path, const LfoUploadIdentity &identity, ULONG64 *size) override
    {
        if (identity.HasUserId && identity.HasGroupId) {
            return LfoOpenSourceAsIdentity(path, identity, m_Ready ? &m_Handler : nullptr, size);
        }
        if (!m_Ready) {
            // Without the eBPF loader (the kernel-module back end) only the
            // sensor's own namespace can be seen.
            if (identity.HasNamespace) {
                errno = EAGAIN;
                return -1;
            }
            const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat status{};
            if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
                close(fd);
                errno = EINVAL;
                return -1;
            }
            if (fd >= 0) {
                *size = static_cast<ULONG64>(status.st_size);
            }
            return fd;
        }
        int helperPid = -1;
        bool byHelper = false;
        const int fd = m_Handler.OpenFile(path, identity.HasNamespace ? identity.NamespaceId : 0,
                                          identity.HasProcessId ? static_cast<int>(identity.ProcessId) : getpid(), 0,
                                          0, S_IFREG, nullptr, &helperPid, &byHelper);
        if (fd < 0) {
            return -1;
        }
        struct stat status{};
        if (m_Handler.StatFileInNamespace(fd, byHelper, 0, 0, helperPid, &status) != 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        *size = static_cast<ULONG64>(status.st_size);
        return fd;
    }

private:
    MountNamespaceFileHandler m_Handler;
    bool m_Ready = false;
};

class BusEvents final : public ILfoUploadEvents {
public:
    explicit BusEvents(ComponentContext *context) : m_Context(context) {}

    NTSTATUS Throw(const LfoUploadEventData &data) override
    {
        IEventBus *bus = nullptr;
        NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus,
                                                                reinterpret_cast<void **>(&bus));
        if (!NT_SUCCESS(status) || bus == nullptr) {
            status = NT_SUCCESS(status) ? STATUS_EVENT_BUS_NOT_ACTIVE : status;
            QV_TRACE(TRACE_LEVEL_ERROR, "GetCurrentEventBus failed: %!STATUS!", status);
            return status;
        }
        status = LfoThrowUploadEvent(bus, data);
        bus->Release();
        return status;
    }

private:
    ComponentContext *m_Context;
};

} // namespace

int LfoOpenSourceAsIdentity(const char *path, const LfoUploadIdentity &identity, MountNamespaceFileHandler *handler,
                            ULONG64 *size)
{
    int pid = identity.HasProcessId ? static_cast<int>(identity.ProcessId) : getpid();
    if (identity.HasNamespace && handler != nullptr) {
        const int first = handler->GetPidForMountNamespace(identity.NamespaceId);
        if (first > 0) {
            pid = first;
        }
    }
    int64_t fileSize = 0;
    bool entered = false;
    // The sensor's own mount namespace needs no entering.
    const bool enterMountNamespace = pid != getpid();
    const int fd = FileOperationOpen(path, O_RDONLY, pid, static_cast<int>(identity.UserId),
                                     static_cast<int>(identity.GroupId), S_IFREG, enterMountNamespace, &fileSize,
                                     &entered);
    if (fd >= 0) {
        *size = static_cast<ULONG64>(fileSize);
    }
    return fd;
}

NTSTATUS LfoThrowUploadEvent(IEventBus *bus, const LfoUploadEventData &data)
{
    IPopulateEvent *populate = nullptr;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), &populate);
    if (!NT_SUCCESS(status) || populate == nullptr) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create PopulateEvent: %!STATUS!", status);
        return status;
    }
    UNICODE_STRING path;
    path.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(data.Path.data()));
    path.Length = static_cast<USHORT>(data.Path.size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    SIZED_BUFFER digest{LFO_DIGEST_SIZE, const_cast<PUCHAR>(data.Digest)};
    SIZED_BUFFER requestId{data.RequestIdLength, const_cast<PUCHAR>(data.RequestId)};
    const bool withRequestId = data.RequestIdLength != 0;
    const bool withDigest = data.DigestKnown || (data.EventId != EVENT_LFO_UPLOAD_DATA_RETRY &&
                                                 data.EventId != EVENT_LFO_UPLOAD_DATA_FAILED);
    status = populate->InitializeEvent(data.EventId, bus);
    auto set = [&](USHORT field, const void *value) {
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(field, value);
        }
    };
    set(FIELD_PREVIOUS_FILE_PATH, &path);
    set(FIELD_UPLOAD_ATTEMPT, &data.Attempt);
    set(FIELD_LFO_UPLOAD_FLAGS, &data.Flags);
    if (withDigest) {
        set(FIELD_SHA256_DIGEST, &digest);
    }
    if (withRequestId) {
        set(FIELD_REQUEST_ID, &requestId);
    }
    switch (data.EventId) {
    case EVENT_LFO_UPLOAD_DATA_UNNEEDED:
        set(FIELD_UPLOAD_UNNEEDED_REASON, &data.Reason);
        if (data.UploadIdKnown) {
            set(FIELD_UPLOAD_ID, &data.UploadId);
        }
        break;
    case EVENT_LFO_UPLOAD_DATA_RETRY:
        set(FIELD_UPLOAD_RETRY_DELAY, &data.RetryDelay);
        set(FIELD_LFO_STATUS, &data.LfoStatus);
        break;
    case EVENT_LFO_UPLOAD_DATA_FAILED:
        set(FIELD_LFO_STATUS, &data.LfoStatus);
        break;
    default: // complete, start
        set(FIELD_UPLOAD_ID, &data.UploadId);
        set(FIELD_UPLOAD_FILE_SIZE, &data.FileSize);
        break;
    }
    IEvent *event = nullptr;
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, 0);
    }
    populate->Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FastPopulate(0x%x) failed: %!STATUS!", data.EventId, status);
        return status;
    }
    bus->ThrowEvent(event);
    return STATUS_SUCCESS;
}

ILfoUploadEvents *CreateLfoUploadBusEvents(ComponentContext *context)
{
    return new (QvNonPaged, QV_TAG_LFO_UPLOAD) BusEvents(context);
}

NTSTATUS CreateLfoUploadActor(ComponentContext *context, IObject **object)
{
    return CreateLfoUploadActorWithQuarantine(context, object, nullptr);
}

NTSTATUS CreateLfoUploadActorWithQuarantine(ComponentContext *context, IObject **object,
                                            LfoQuarantineFactory quarantineFactory)
{
    *object = nullptr;
    auto *link = new (QvNonPaged, QV_TAG_LFO_UPLOAD) ComponentLink(context);
    auto *opener = new (QvNonPaged, QV_TAG_LFO_UPLOAD) NamespaceOpener(context);
    ILfoUploadEvents *events = CreateLfoUploadBusEvents(context);
    ILfoQuarantine *quarantine = quarantineFactory != nullptr ? quarantineFactory() : nullptr;
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT)
        LFOUploadActor(context, kLfoTimings, link, opener, quarantine, events);
    if (actor == nullptr || link == nullptr || opener == nullptr || events == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate LFOUploadActor object.");
        if (actor != nullptr) {
            actor->Release();
        } else {
            delete link;
            delete opener;
            delete events;
            delete quarantine;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = actor->Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init LFOUploadActor: %!STATUS!", status);
        actor->Release();
        return status;
    }
    *object = static_cast<IEventReceiver *>(actor);
    return STATUS_SUCCESS;
}
