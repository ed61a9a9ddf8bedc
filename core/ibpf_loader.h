#pragma once
// IBpfLoader: the load-and-attach sequence of the main eBPF object and the
// single operations other components call on the one BpfLoader (class 0x47a,
// bpf/loader); here so that the sensor's cgroups reach it by class id.
// The table order is fixed: callers reach the operations by slot.

#include "core/bpf_ring_types.h"
#include "core/object.h"

struct bpf_link;

inline constexpr ULONG IID_IBpfLoader = 50000;
inline constexpr ULONG CLID_BpfLoader = 0x47A;

// Feature ids are 0..47: feature n is byte n of the object's g_features.
inline constexpr ULONG BPF_FEATURE_UPROBE_CORE = 47;

struct FeatureUpdate {
    ULONG FeatureId;
    const char *Name; // for messages only
    UCHAR Enabled;
};

struct FeatureUpdateList {
    const FeatureUpdate *Updates;
    ULONG Count;
};

// Descriptors of cgroup links a caller owns.
struct BpfLinkList {
    int *Fds;
    ULONG Count;
    ULONG Capacity;
};

using BpfRundownCallback = void (*)(void *context, ULONG count);

class IBpfLoader : public virtual IObject {
public:
    virtual NTSTATUS PrepareForLoad() = 0;                                                             // 5
    virtual NTSTATUS Load() = 0;                                                                       // 6
    virtual NTSTATUS PrepareForAttach() = 0;                                                           // 7
    virtual NTSTATUS Attach() = 0;                                                                     // 8
    virtual NTSTATUS StartRingBuffers(RingRecordHandler handler, void *context) = 0;                   // 9
    virtual NTSTATUS CheckRingbufSeqno(ULONG ringIndex, ULONG64 seqno) = 0;                            // 10
    // A record of message kind `kind` (SARNEL_MSG_*, 0..59) that reached user
    // space but was dropped there: adds 1 to "UM Messages Dropped" at that
    // kind in the loader's telemetry (interface 41000, controller "BPF").
    // Kinds above 59 are ignored. Lock-free; callable from the poll threads.
    virtual void CountUmMessageDropped(ULONG kind) = 0;                                                // 11
    virtual void StopRingBuffers() = 0;                                                                // 12
    virtual NTSTATUS RegisterDroppedExitHandler(DroppedExitHandler handler, void *context) = 0;        // 13
    virtual void UnregisterDroppedExitHandler() = 0;                                                   // 14
    virtual NTSTATUS TriggerRundown(void *context, BpfRundownCallback callback) = 0;                   // 15
    virtual NTSTATUS UpdateFeatureState(ULONG featureId, const char *name, UCHAR enabled) = 0;         // 16
    virtual NTSTATUS UpdateFeatureStates(const FeatureUpdateList *list) = 0;                           // 17
    virtual NTSTATUS GetProgramFd(const char *programName, int *fd) = 0;                               // 18
    virtual NTSTATUS RunUprobeRundown() = 0;                                                           // 19
    virtual NTSTATUS AttachUprobe(const char *binaryPath, const char *functionName, ULONG64 functionOffset,
                                  const char *programName, bool retprobe, bpf_link **link) = 0;        // 20
    virtual int DetachUprobe(bpf_link *link) = 0;                                                      // 21
    virtual NTSTATUS UnloadProgram(const char *programName) = 0;                                       // 22
    virtual NTSTATUS LoadProgram(const char *programName) = 0;                                         // 23
    virtual NTSTATUS SetUprobeCoreFeatureState(bool enabled) = 0;                                      // 24
    virtual NTSTATUS GetUprobeRundownInode(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs,
                                           ULONG *mountCounter, ULONG64 *timestamp) = 0;               // 25
    virtual NTSTATUS GetUprobeInodeInfo(int fd, ULONG64 *inode, ULONG *deviceId, ULONG64 *ctimeNs) = 0; // 26
    virtual NTSTATUS LoadAndAttachAllBpfPrograms() = 0;                                                // 27
    virtual NTSTATUS SyncBpfProgramsWithFeatures() = 0;                                                // 28
    virtual void SetKeepAllProgramsLoaded() = 0;                                                       // 29
    virtual void ClearKeepAllProgramsLoaded() = 0;                                                     // 30
    virtual bool IsKeepAllProgramsLoaded() = 0;                                                        // 31
    virtual NTSTATUS SetBpfConfigValue(ULONG index, ULONG64 value) = 0;                                // 32
    virtual NTSTATUS AttachSandboxCgroupPrograms(int cgroupFd, BpfLinkList *links) = 0;                // 33
    virtual bool IsFeatureEnabled(ULONG featureId) = 0;                                                // 34
    virtual NTSTATUS RunConntrackRundown() = 0;                                                        // 35
    virtual NTSTATUS RunSocketRundown() = 0;                                                           // 36
    virtual NTSTATUS AttachSockCreateToCgroupRoot(BpfLinkList *links) = 0;                             // 37
    virtual NTSTATUS RegisterDroppedContainerStopHandler(DroppedContainerStopHandler handler,
                                                         void *context) = 0;                           // 38
    virtual void UnregisterDroppedContainerStopHandler() = 0;                                          // 39
    // Ends the process rundown's deferral of pod removals (g_rundown_active
    // cleared, ordered before the caller's next reads of the pod map): the
    // rundown's callback calls it once the pods the rundown found have been
    // reported, then reports the removals deferred until then.
    virtual NTSTATUS EndRundownDeferral() = 0; // 40

protected:
    ~IBpfLoader() = default;
};
