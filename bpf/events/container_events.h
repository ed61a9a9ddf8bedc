#pragma once
// Container cgroups created and removed (CONTAINER_CGROUP), Kubernetes pods
// (POD), and the container stops the loader recovers from
// dropped_container_stop_entries, as container and pod events.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;
class IThrowEvent;

inline constexpr ULONG EVENT_CONTAINER_STARTED = 0x308010CB;
inline constexpr ULONG EVENT_CONTAINER_STOPPED = 0x30801064;
inline constexpr ULONG EVENT_CONTAINER_ENGINE_UNDETERMINED = 0x30801036;
inline constexpr ULONG EVENT_PODMAN_PIPELINE_TRIGGER = 0x31800F50;
inline constexpr ULONG EVENT_POD_CREATED = 0x3080105B;
inline constexpr ULONG EVENT_POD_REMOVED = 0x3080105C;

inline constexpr USHORT FIELD_CONTAINER_ID_TEXT = 1753;
inline constexpr USHORT FIELD_CONTAINER_ID = 1754;
inline constexpr USHORT FIELD_CONTAINER_START_TIME = 1757;
inline constexpr USHORT FIELD_CONTAINER_STOP_TIME = 1758;
inline constexpr USHORT FIELD_CONTAINER_ENGINE = 1781;
inline constexpr USHORT FIELD_POD_ID = 2398;
inline constexpr USHORT FIELD_CGROUP_PATH = 7199;
inline constexpr USHORT FIELD_CONTAINER_RESERVED = 7299;

// Kind handlers. HandleContainerCgroup gives
// STATUS_CONTAINER_RUNTIME_NOT_REPORTED for a container whose engine is not
// reported, which the dispatcher takes as success.
NTSTATUS HandleContainerCgroup(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                               ULONG kind);
NTSTATUS HandlePod(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize, ULONG kind);
// One dropped_container_stop_entry (4192 bytes) as the loader read it.
NTSTATUS HandleDroppedContainerStop(const void *entry, IBpfDecoderContext *sensor);

// The builder the two container handlers share; podId may be null.
NTSTATUS ThrowContainerEvent(IBpfDecoderContext *sensor, ULONG64 timestampNs, ULONG type, const char *cgroupPath,
                             ULONG cgroupPathLength, const char *containerId, ULONG containerIdLength,
                             const char *podId, ULONG podIdLength, IThrowEvent *thrower);
