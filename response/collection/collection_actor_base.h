#pragma once
// The scheme the collection and the query actor share: a sandboxed run per
// request, tracked in a context collection and swept for time-outs on the
// actor's own work queue; the package that carries the program, asked for
// with PackageRequired under a throttle; the upload of the packaged output;
// and the status and internal-action events that report and steer a run.
// Each actor gives its event and field numbers and its texts in a profile,
// and its own request, package and internal-action handling.

#include <atomic>
#include <mutex>
#include <string>

#include "core/object.h"
#include "response/collection/collection_common.h"

class WorkQueue;
struct HEAP_NODE;

struct CollectionActorProfile {
    ULONG ClassId;
    const char16_t *QueueName;
    // The low 16 bits of the request and internal-action events.
    USHORT RequestNumber;
    USHORT InternalActionNumber;
    // The error-manager record of an event the actor does not take.
    NTSTATUS UnexpectedEventCode;
    ULONG UnexpectedEventLocation;
    ULONG StatusEvent;
    USHORT StatusField;
    ULONG InternalActionEvent;
    USHORT ActionField;
    ULONG UploadService;
    const char *IgnoredUnsupported;
    const char *IgnoredUninitialized;
    const char *StatusThrowFailed;
    const char *ActionThrowFailed;
    const char *SweepCreateFailed;
    const char *SweepActivateFailed;
    const char *SweepReactivateFailed;
};

class CollectionActorBase : public Actor {
public:
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    bool CustomLimits() const { return m_CustomLimits; }
    bool RemovalMode() const { return m_RemovalMode; }
    bool IsEnabled() const { return m_IsSupportedOS && m_Initialized; }
    size_t RunningCount() { return m_Collection.Count(); }
    void SweepForTest() { Sweep(); }

    // The status reporter's shared events.
    NTSTATUS RequestUpload(const UCHAR id[16], const std::string &path);
    void ThrowStartedStatus(const UCHAR id[16]);
    void ThrowTelemetryInfo(const UCHAR id[16], const ULONG64 *record);

protected:
    CollectionActorBase(ComponentContext *context, const CollectionActorProfile &profile);
    // The derived destructor stops the sweep and drops the runs first
    // (StopRuns): both call back into the actor.
    ~CollectionActorBase() override;

    // The processor count the concurrency limit comes from.
    void ReadProcessorCount();
    // The actor's queue with the sweep every period; false after logging.
    bool StartSweep(ULONG periodMs);
    void StopRuns();
    // Left-overs of an earlier process; stops at the first that stays.
    void EmptyResultsFolder();
    // Whether events are taken; a warning when not.
    bool Usable();
    // PackageRequired for the binary folder, at most once per throttle
    // period while the last request is pending.
    void RequestDownload();
    void ThrowInternalAction(const UCHAR id[16], UCHAR action);
    // A status update with the profile's event and failure text.
    void ThrowStatus(const EventField *fields, ULONG count);
    ULONG ConcurrencyLimit();

    virtual void HandleRequest(IEvent *event) = 0;
    virtual void HandlePackageStatus(IEvent *event) = 0;
    virtual void HandleInternalAction(IEvent *event) = 0;
    // The clock of the runs' start times and the milliseconds since one.
    virtual ULONG64 Now() = 0;
    virtual ULONG64 ElapsedMs(ULONG64 now, ULONG64 start) = 0;
    // The clock of the download throttle.
    virtual ULONG64 DownloadNow() = 0;
    virtual std::string PackageIdentifier() = 0;
    virtual ULONG SweepPeriod() = 0;
    // The answers to a run's end: its upload failed, it was uploaded, it
    // ran out of time.
    virtual void OnUploadFailed(const UCHAR id[16]) = 0;
    virtual void OnUploaded(const UCHAR id[16], ULONG64 elapsedMs, ULONG64 result) = 0;
    virtual void OnTimedOut(const UCHAR id[16]) = 0;

    const CollectionActorProfile &m_Profile;
    std::recursive_mutex m_HashLock;
    std::string m_ResultsFolder;
    std::string m_BinaryFolder;
    ULONG m_CpuCount = 0;
    bool m_IsSupportedOS = true;
    bool m_Initialized = false;
    std::recursive_mutex m_DownloadLock;
    std::atomic<bool> m_DownloadPending{false};
    std::atomic<bool> m_RemovalMode{false};
    ULONG64 m_LastDownloadRequest = 0;
    std::atomic<bool> m_CustomLimits{true};
    RunContextCollection m_Collection;

private:
    void HandleUpload(IEvent *event, USHORT number);
    void Sweep();
    static void SweepRoutine(HEAP_NODE *handle, void *context);

    std::once_flag m_LimitOnce;
    ULONG m_ConcurrencyLimit = 1;
    WorkQueue *m_Queue = nullptr;
    HEAP_NODE *m_SweepItem = nullptr;
};
