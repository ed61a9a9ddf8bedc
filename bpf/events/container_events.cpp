// Container and pod events. The records come from the cgroup mkdir/rmdir
// programs; the texts in them are bounded by their TLV lengths (or the
// fixed fields of the pod record and the dropped-stop entry), never by a
// NUL that may be missing.

#define QV_TRACE_FACILITY 2
#include "bpf/events/container_events.h"

#include <cstring>

#include "bpf/events/container_ids.h"
#include "bpf/events/decoder_context.h"
#include "bpf/events/decoder_events.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

constexpr ULONG kCgroupFixedPart = sizeof(sarnel_msg_container_cgroup_t) - sizeof(sarnel_msg_header_t);
constexpr ULONG kPodFixedPart = sizeof(sarnel_msg_pod_t) - sizeof(sarnel_msg_header_t);

// The length of a text value without its NUL and anything after it.
ULONG TextLength(const void *value, ULONG64 length)
{
    const auto *text = static_cast<const char *>(value);
    const void *nul = length != 0 ? memchr(text, 0, length) : nullptr;
    return static_cast<ULONG>(nul != nullptr ? static_cast<const char *>(nul) - text : length);
}

void Throw(IThrowEvent *thrower, IEventBus *bus, IEvent *event)
{
    if (thrower != nullptr) {
        thrower->ThrowEvent(THROW_EVENT_QUEUED, bus, event);
    } else {
        bus->ThrowEvent(event);
    }
}

NTSTATUS ThrowBuilt(IThrowEvent *thrower, IEventBus *bus, ULONG eventId, const DecoderField *fields, ULONG count)
{
    IEvent *event = nullptr;
    const NTSTATUS status = BuildDecoderEvent(bus, eventId, fields, count, &event);
    if (NT_SUCCESS(status)) {
        Throw(thrower, bus, event);
    }
    return status;
}

// The started event: the pod id is added when it converts and sets, else left out.
NTSTATUS BuildStarted(IEventBus *bus, const SIZED_BUFFER *id, const ULONG *engine, const UNICODE_STRING *path,
                      const char *podId, ULONG podIdLength, IEvent **event)
{
    *event = nullptr;
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreateEventPopulator(bus->GetContext(), populate.put());
    if (!NT_SUCCESS(status) || !populate) {
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent: %!STATUS!", status);
        return status;
    }
    status = populate->InitializeEvent(EVENT_CONTAINER_STARTED, bus);
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_CONTAINER_ID, id);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_CONTAINER_ENGINE, engine);
    }
    if (NT_SUCCESS(status)) {
        status = populate->SetFieldData(FIELD_CGROUP_PATH, path);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate event: %!STATUS!", status);
        return status;
    }
    if (podId != nullptr) {
        UNICODE_STRING pod{};
        NTSTATUS podStatus = Utf8ToUnicodeStringOrHex(&pod, podId, podIdLength);
        if (!NT_SUCCESS(podStatus)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error converting pod id to Unicode: %!STATUS!", podStatus);
        } else {
            podStatus = populate->SetFieldData(FIELD_POD_ID, &pod);
            if (!NT_SUCCESS(podStatus)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error adding pod id to CgroupHelper: %!STATUS!", podStatus);
            }
            RtlFreeUnicodeString(&pod);
        }
    }
    status = populate->CompleteEvent(event, COMPLETE_EVENT_REPORT);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not FastPopulate event: %!STATUS!", status);
        *event = nullptr;
    }
    return status;
}

} // namespace

NTSTATUS ThrowContainerEvent(IBpfDecoderContext *sensor, ULONG64 timestampNs, ULONG type, const char *cgroupPath,
                             ULONG cgroupPathLength, const char *containerId, ULONG containerIdLength,
                             const char *podId, ULONG podIdLength, IThrowEvent *thrower)
{
    const ULONG64 time = UnixNsToFileTime(timestampNs);
    const ContainerCgroupMatch match = ParseContainerCgroupPath(cgroupPath, cgroupPathLength);
    if (match.Engine == ContainerEngineNone) {
        char shown[SARNEL_CGROUP_PATH_LEN];
        const ULONG kept = cgroupPathLength < sizeof(shown) - 1 ? cgroupPathLength : sizeof(shown) - 1;
        if (kept != 0) {
            memcpy(shown, cgroupPath, kept);
        }
        shown[kept] = 0;
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to parse cgroup path: %s", shown);
        return STATUS_UNSUCCESSFUL;
    }
    bool reported = false;
    if ((match.Engine == ContainerEnginePodman || match.Engine == ContainerEngineKubernetes) &&
        sensor->IsPodmanAndPodsReported()) {
        reported = true;
    } else if (type != CGROUP_REMOVED) {
        reported = !sensor->AreOtherEnginesSuppressed();
    }
    if (!reported) {
        return STATUS_CONTAINER_RUNTIME_NOT_REPORTED;
    }
    UCHAR idBytes[CONTAINER_ID_BYTES];
    NTSTATUS status = ConvertContainerIdToBytes(containerId, containerIdLength, idBytes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert container ID: %!STATUS!", status);
        return status;
    }
    const SIZED_BUFFER id = {CONTAINER_ID_BYTES, idBytes};

    RefHolder<IEventBus> bus;
    status = sensor->GetActiveBus(bus.put());
    if (NT_SUCCESS(status) && !bus) {
        status = STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "EventBus doesn't exist: %!STATUS!", status);
        return status;
    }

    if (type == CGROUP_REMOVED) {
        const ULONG zero = 0;
        const DecoderField fields[] = {
            {FIELD_CONTAINER_ID, &id}, {FIELD_CONTAINER_STOP_TIME, &time}, {FIELD_CONTAINER_RESERVED, &zero}};
        return ThrowBuilt(thrower, bus.get(), EVENT_CONTAINER_STOPPED, fields, 3);
    }
    if (type != CGROUP_CREATED) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid BPF Message Kind.");
        return STATUS_INVALID_PARAMETER;
    }

    UNICODE_STRING idText{};
    status = ConvertContainerIdToText(containerId, containerIdLength, match.Form, &idText);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting container id to Unicode: %!STATUS!", status);
        return status;
    }
    UNICODE_STRING path{};
    status = Utf8ToUnicodeStringOrHex(&path, cgroupPath, cgroupPathLength);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting cgroup path to Unicode: %!STATUS!", status);
        RtlFreeUnicodeString(&idText);
        return status;
    }
    IEvent *event = nullptr;
    status = BuildStarted(bus.get(), &id, &match.Engine, &path, podId, podIdLength, &event);
    if (NT_SUCCESS(status)) {
        Throw(thrower, bus.get(), event);
        // The helpers of a pod's or Podman's container; their failures are
        // logged and leave the start reported.
        if (match.Engine == ContainerEngineKubernetes) {
            const DecoderField fields[] = {
                {FIELD_CONTAINER_ID, &id}, {FIELD_CONTAINER_START_TIME, &time}, {FIELD_CONTAINER_ID_TEXT, &idText}};
            const NTSTATUS helper = ThrowBuilt(thrower, bus.get(), EVENT_CONTAINER_ENGINE_UNDETERMINED, fields, 3);
            if (!NT_SUCCESS(helper)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not throw podman undetermined helper event: %!STATUS!", helper);
            }
        } else if (match.Engine == ContainerEnginePodman) {
            const ULONG engine = ContainerEnginePodman;
            const ULONG zero = 0;
            const DecoderField fields[] = {{FIELD_CONTAINER_ID, &id},         {FIELD_CONTAINER_START_TIME, &time},
                                           {FIELD_CONTAINER_ENGINE, &engine}, {FIELD_CONTAINER_ID_TEXT, &idText},
                                           {FIELD_CONTAINER_RESERVED, &zero}, {FIELD_CONTEXT_TIME_STAMP, &time}};
            const NTSTATUS helper = ThrowBuilt(thrower, bus.get(), EVENT_PODMAN_CONTAINER_TRIGGER, fields, 6);
            if (!NT_SUCCESS(helper)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not throw podman pipeline trigger event: %!STATUS!", helper);
            }
        }
    }
    RtlFreeUnicodeString(&path);
    RtlFreeUnicodeString(&idText);
    return status;
}

NTSTATUS HandleContainerCgroup(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    if (payloadSize < kCgroupFixedPart) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_container_cgroup_t record{};
    memcpy(reinterpret_cast<UCHAR *>(&record) + sizeof(sarnel_msg_header_t), payload, kCgroupFixedPart);
    const UCHAR *cursor = static_cast<const UCHAR *>(payload) + kCgroupFixedPart;
    // A tlv_size past the record's end is held to the bytes there are.
    ULONG64 remaining = record.tlv_size;
    if (remaining > payloadSize - kCgroupFixedPart) {
        remaining = payloadSize - kCgroupFixedPart;
    }

    ULONG64 pathLength = 0;
    const void *path = nullptr;
    NTSTATUS status = ReadExpectedTlv(TLV_CONTAINER_CGROUP_PATH, &cursor, &pathLength, &path, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_CONTAINER_CGROUP_PATH TLV from BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(remaining), status);
        return status;
    }
    ULONG64 idLength = 0;
    const void *id = nullptr;
    status = ReadExpectedTlv(TLV_CONTAINER_ID, &cursor, &idLength, &id, &remaining);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_CONTAINER_ID TLV from BPF message, len %zu: %!STATUS!",
                 static_cast<size_t>(remaining), status);
        return status;
    }
    ULONG64 podLength = 0;
    const void *pod = nullptr;
    if (remaining != 0) {
        status = ReadExpectedTlv(TLV_POD_ID, &cursor, &podLength, &pod, &remaining);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get TLV_POD_ID TLV from BPF message, len %zu: %!STATUS!",
                     static_cast<size_t>(remaining), status);
            return status;
        }
    }
    return ThrowContainerEvent(sensor, record.timestamp, record.type, static_cast<const char *>(path),
                               TextLength(path, pathLength), static_cast<const char *>(id), TextLength(id, idLength),
                               static_cast<const char *>(pod), pod != nullptr ? TextLength(pod, podLength) : 0,
                               sensor->ThrowEventService());
}

namespace {

// A pod event of the id's bytes, which end at their first NUL (the padding
// behind it is not part of the id).
NTSTATUS ThrowPodEvent(IBpfDecoderContext *sensor, ULONG eventId, const char *podId)
{
    UNICODE_STRING pod{};
    NTSTATUS status = Utf8ToUnicodeStringOrHex(&pod, podId, TextLength(podId, SARNEL_POD_ID_LEN));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to transcode pod uid to utf16: %!STATUS!", status);
        return status;
    }
    if (IThrowEvent *thrower = sensor->ThrowEventService()) {
        const THROW_EVENT_FIELD field = {FIELD_POD_ID, &pod};
        const THROW_EVENT_FIELD_LIST list = {&field, 1};
        status = thrower->PopulateAndThrowEvent(THROW_EVENT_QUEUED, eventId, &list);
    } else {
        RefHolder<IEventBus> bus;
        status = sensor->GetActiveBus(bus.put());
        if (NT_SUCCESS(status) && bus) {
            const DecoderField field = {FIELD_POD_ID, &pod};
            status = ThrowBuilt(nullptr, bus.get(), eventId, &field, 1);
        } else if (NT_SUCCESS(status)) {
            status = STATUS_EVENT_BUS_NOT_ACTIVE;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate and throw pod event: %!STATUS!", status);
    }
    RtlFreeUnicodeString(&pod);
    return status;
}

} // namespace

NTSTATUS HandlePod(IBpfDecoderContext *sensor, ULONG, const void *payload, ULONG64 payloadSize, ULONG)
{
    if (payloadSize < kPodFixedPart) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    sarnel_msg_pod_t record{};
    memcpy(reinterpret_cast<UCHAR *>(&record) + sizeof(sarnel_msg_header_t), payload, kPodFixedPart);
    if (record.type != POD_CREATED && record.type != POD_REMOVED) {
        return STATUS_UNSUCCESSFUL;
    }
    return ThrowPodEvent(sensor, record.type == POD_CREATED ? EVENT_POD_CREATED : EVENT_POD_REMOVED, record.pod_id);
}

NTSTATUS ReportDeferredPodRemovals(IBpfDecoderContext *sensor)
{
    IBpfMaps *maps = sensor->Maps();
    ULONG64 mapId = 0;
    if (maps == nullptr || !NT_SUCCESS(maps->GetMapIdByName("pod_ids_map", &mapId))) {
        return STATUS_NOT_FOUND; // no pod map in this object: nothing was deferred
    }
    constexpr ULONG kBatch = 50;
    UCHAR keys[kBatch * sizeof(__u64)];
    pod_context_t values[kBatch];
    UCHAR position[sizeof(__u64)] = {};
    NTSTATUS result = STATUS_SUCCESS;
    for (bool first = true;; first = false) {
        ULONG count = 0;
        const NTSTATUS status = maps->BatchLookup(mapId, sizeof(__u64), sizeof(pod_context_t), keys, values, kBatch,
                                                  &count, position, first);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read pod_ids_map for the deferred pod removals: %!STATUS!", status);
            return status;
        }
        for (ULONG i = 0; i < count && i < kBatch; ++i) {
            // Whoever deletes the entry reports the removal: the rmdir
            // program takes it itself when it saw the deferral end.
            if (values[i].rmdir_deferred != 0 &&
                NT_SUCCESS(maps->DeleteElement(mapId, keys + i * sizeof(__u64), sizeof(__u64)))) {
                const NTSTATUS thrown = ThrowPodEvent(sensor, EVENT_POD_REMOVED, values[i].pod_id);
                result = NT_SUCCESS(result) ? thrown : result;
            }
        }
        if (status != STATUS_MORE_ENTRIES) {
            return result;
        }
    }
}

NTSTATUS HandleDroppedContainerStop(const void *entry, IBpfDecoderContext *sensor)
{
    if (sensor == nullptr || entry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *stop = static_cast<const dropped_container_stop_entry_t *>(entry);
    const NTSTATUS status = ThrowContainerEvent(sensor, stop->stop_time_real_ns, CGROUP_REMOVED, stop->cgroup_path,
                               TextLength(stop->cgroup_path, sizeof(stop->cgroup_path)), stop->container_id,
                               TextLength(stop->container_id, sizeof(stop->container_id)), nullptr, 0,
                               sensor->ThrowEventService());
    // A stop of a runtime that is not reported is handled, as on the ring.
    return status == STATUS_CONTAINER_RUNTIME_NOT_REPORTED ? STATUS_SUCCESS : status;
}
