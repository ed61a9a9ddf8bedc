#pragma once
// Container cgroups created and removed (CONTAINER_CGROUP), Kubernetes pods
// (POD), and the container stops the loader recovers from
// dropped_container_stop_entries, as container and pod events.

#include "core/config/event_ids.h"
#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

class IBpfDecoderContext;
class IThrowEvent;

// Kind handlers. HandleContainerCgroup gives
// STATUS_CONTAINER_RUNTIME_NOT_REPORTED for a container whose engine is not
// reported, which the dispatcher takes as success.
NTSTATUS HandleContainerCgroup(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize,
                               ULONG kind);
NTSTATUS HandlePod(IBpfDecoderContext *sensor, ULONG ringIndex, const void *payload, ULONG64 payloadSize, ULONG kind);
// The removals of the rundown's pods that waited in pod_ids_map
// (rmdir_deferred) past the pod id scanner's report, once the rundown's
// deferral has ended: each such entry deleted and its PodRemoved thrown.
// STATUS_NOT_FOUND without a pod map.
NTSTATUS ReportDeferredPodRemovals(IBpfDecoderContext *sensor);
// One dropped_container_stop_entry (4192 bytes) as the loader read it.
NTSTATUS HandleDroppedContainerStop(const void *entry, IBpfDecoderContext *sensor);

// The builder the two container handlers share; podId may be null.
NTSTATUS ThrowContainerEvent(IBpfDecoderContext *sensor, ULONG64 timestampNs, ULONG type, const char *cgroupPath,
                             ULONG cgroupPathLength, const char *containerId, ULONG containerIdLength,
                             const char *podId, ULONG podIdLength, IThrowEvent *thrower);
