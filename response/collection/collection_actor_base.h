#pragma once
// The scheme the collection and the query actor share: a sandboxed run per
// request, tracked in a context collection and swept for time-outs on the
// actor's own work queue; the package that carries the program, asked for
// with PackageRequired under a throttle; the upload of the packaged output
// and its answers; and the status and internal-action events that report
// and steer a run. What differs is data in the actor's profile; each actor
// keeps its own requests, package checks and internal actions.
//
// The sweep and the runs' poll threads call into the actor. They are stopped
// and drained by the release that drops the last reference, before any
// destructor starts, so none of them ever meets a half-destroyed object (a
// destructor rewrites the object's virtual table as it runs).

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
    // The status event and its fields; no location field when 0.
    ULONG StatusEvent;
    USHORT StatusField;
    USHORT ElapsedField;
    USHORT ReasonField;
    USHORT LocationField;
    ULONG InternalActionEvent;
    USHORT ActionField;
    ULONG UploadService;
    // The package's name when it is fixed; empty when the requests name it.
    const char *PackageName;
    // The runs' start times: the clock and its units per millisecond.
    ULONG64 (*RunClock)();
    ULONG RunClockUnitsPerMs;
    // The reason and location of a failed upload and of a run out of time.
    ULONG UploadFailedReason;
    ULONG UploadFailedLocation;
    ULONG TimeoutReason;
    ULONG TimeoutLocation;
    // The trace line of a failed action.
    void (*TraceFailure)(ULONG action, NTSTATUS error, ULONG reason, ULONG location);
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
    // The last release stops the sweep and drops the runs first.
    ULONG Release() final;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) final;

    // PackageRequired for the binary folder, at most once per throttle
    // period while the last request is pending.
    void RequestDownload();

    bool CustomLimits() const { return m_CustomLimits; }
    bool RemovalMode() const { return m_RemovalMode; }
    bool DownloadPending() const { return m_DownloadPending; }
    bool IsEnabled() const { return m_IsSupportedOS && m_Initialized; }
    size_t RunningCount() { return m_Collection.Count(); }
    void SweepForTest() { Sweep(); }

    // The status reporter.
    void ThrowStartedStatus(const UCHAR id[16]);
    // Error and reason go only with an error.
    void ThrowFinishedStatus(const UCHAR id[16], ULONG64 elapsedMs, NTSTATUS error, ULONG reason);
    void ThrowUploadedStatus(const UCHAR id[16], ULONG64 elapsedMs, ULONG64 result);
    void ThrowFailedStatus(const UCHAR id[16], NTSTATUS error, ULONG reason, ULONG location);
    void ThrowTelemetryInfo(const UCHAR id[16], const ULONG64 *record);
    NTSTATUS RequestUpload(const UCHAR id[16], const std::string &path);
    // Traced; the run is dropped (internal action 4) and reported failed.
    void ReportFailure(const UCHAR id[16], ULONG action, NTSTATUS error, ULONG reason, ULONG location);

protected:
    CollectionActorBase(ComponentContext *context, const CollectionActorProfile &profile);
    ~CollectionActorBase() override;

    // The processor count the concurrency limit comes from.
    void ReadProcessorCount();
    // The actor's queue with the sweep every period; false after tracing.
    bool StartSweep();
    // Left-overs of an earlier process; stops at the first that stays.
    void EmptyResultsFolder();
    // Whether events are taken; a warning when not.
    bool Usable();
    ULONG ConcurrencyLimit();
    void ThrowInternalAction(const UCHAR id[16], UCHAR action);
    std::string PackageIdentifier();
    void SetPackageIdentifier(const std::string &identifier);
    // A run's start time, and the milliseconds since it.
    ULONG64 RunClock() { return m_RunClock(); }
    ULONG64 ElapsedMs(ULONG64 now, ULONG64 start) const { return (now - start) / m_Profile.RunClockUnitsPerMs; }
    // The throttle's clock and the runs' (when they share it) for tests.
    void SetClocks(ULONG64 (*clock)(), bool runs);

    // The actor's own events; on the bus's thread, with a reference held.
    virtual void HandleRequest(IEvent *event) = 0;
    virtual void HandlePackageStatus(IEvent *event) = 0;
    virtual void HandleInternalAction(IEvent *event) = 0;

    const CollectionActorProfile &m_Profile;
    std::string m_ResultsFolder;
    std::string m_BinaryFolder;
    ULONG m_CpuCount = 0;
    bool m_IsSupportedOS = true;
    bool m_Initialized = false;
    std::recursive_mutex m_DownloadLock;
    std::atomic<bool> m_DownloadPending{false};
    std::atomic<bool> m_RemovalMode{false};
    std::atomic<bool> m_CustomLimits{true};
    RunContextCollection m_Collection;
    std::atomic<ULONG> m_Period{10000};

private:
    void StopRuns();
    // A status event; traced when it cannot be thrown.
    void ThrowStatus(const EventField *fields, ULONG count);
    void HandleUpload(IEvent *event, USHORT number);
    void Sweep();
    static void SweepRoutine(HEAP_NODE *handle, void *context);

    std::mutex m_PackageLock;
    std::string m_PackageIdentifier;
    ULONG64 m_LastDownloadRequest = 0;
    std::once_flag m_LimitOnce;
    ULONG m_ConcurrencyLimit = 1;
    WorkQueue *m_Queue = nullptr;
    HEAP_NODE *m_SweepItem = nullptr;
    ULONG64 (*m_Clock)() = MonotonicMilliseconds;
    ULONG64 (*m_RunClock)();
};
