#pragma once
// What a kind decoder acts through: the thrower, the programs' maps, the
// loader (the acknowledgement of ring sequence numbers), the active bus, the
// identity service and the sensor's exclusion and reporting answers. The
// event source (bpf_sensor.h) provides it and keeps start, stop and the
// wiring to itself; decoders include only this.

#include "bpf/maps/bpf_maps.h"
#include "core/ibpf_loader.h"
#include "runtime/base/ntstatus.h"

class IEventBus;
class IThrowEvent;
class IUidState;

// The steps whose decoders are not built yet.
enum BpfSensorHook : ULONG {
    BpfHookFlowSetup = 0,
    BpfHookCriticalFiles,
    BpfHookContainerEnginePrefixes,
    BpfHookProcessRundownCallback,
    BpfHookModuleRundown,
    BpfHookDroppedExit,
    BpfHookDroppedContainerStop,
    BpfHookShellPipeline,
    BpfHookTagsEvent,
    BpfHookFimProcessor,
    BpfHookSessionEvents,
    BpfHookCount
};

class IBpfDecoderContext {
public:
    // The event-throwing service (null when its class is not configured).
    virtual IThrowEvent *ThrowEventService() const = 0;
    // The programs' maps and their loader (null until loaded).
    virtual IBpfMaps *Maps() const = 0;
    virtual IBpfLoader *Loader() const = 0;
    // The active bus the decoders throw on (a reference for the caller).
    virtual NTSTATUS GetActiveBus(IEventBus **bus) = 0;
    // Exclusion checks.
    virtual bool IsProcessExcluded(ULONG64 upid) = 0;
    virtual ULONG64 GetRootExclusionProcessId(ULONG64 upid) = 0;
    virtual ULONG CheckPathExclusion(const char *path, ULONG length) = 0;
    virtual NTSTATUS ResolveUserName(const char *name, ULONG *uid, ULONG *gid) = 0;
    // The firewall manager's interface (55201), null when its class is not
    // in this build.
    virtual void *FirewallManagerInterface() const = 0;
    // The container reporting switches the tags set.
    virtual bool IsPodmanAndPodsReported() const = 0;
    virtual bool AreOtherEnginesSuppressed() const = 0;
    // Counts a step that found no decoder; warned once per hook.
    virtual void ReportNotHandled(ULONG hook) = 0;

    // The process-wide identity service (UidState), without a new reference.
    static IUidState *GetUidState();

    // Tells the loader a record of the ring was consumed up to its number
    // (dropped exits are recovered only behind it).
    void AcknowledgeSequence(ULONG ringIndex, ULONG64 seqno) const
    {
        if (IBpfLoader *loader = Loader()) {
            (void)loader->CheckRingbufSeqno(ringIndex, seqno);
        }
    }

protected:
    ~IBpfDecoderContext() = default;
};

// A kind's handler: the context, the ring, the payload (record offset 8)
// with the bytes the record holds behind the header, and the kind.
using BpfKindHandler = NTSTATUS (*)(IBpfDecoderContext *context, ULONG ringIndex, const void *payload,
                                    ULONG64 payloadSize, ULONG kind);
