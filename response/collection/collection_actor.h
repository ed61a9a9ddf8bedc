#pragma once
// PelmCollectionActor (class 0x4000493, one per process): runs the
// application-security collector once per PelmCollectionRequest in its
// sandbox, packages what it wrote to standard error into an upload file and
// asks for its upload; obtains the collector through PackageRequired and
// reports each stage with PelmCollectionStatusUpdate.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/object.h"
#include "response/collection/collection_common.h"

class WorkQueue;
struct HEAP_NODE;

inline constexpr ULONG CLID_PelmCollectionActor = 0x4000493;

inline constexpr ULONG EVENT_PELM_INTERNAL_ACTION = 0x30800EAF;
inline constexpr ULONG EVENT_PELM_STATUS_UPDATE = 0x30800EB1;
inline constexpr ULONG EVENT_COLLECTION_PACKAGE_REQUIRED = 0x30800B94;
inline constexpr ULONG EVENT_COLLECTION_UPLOAD_REQUEST = 0x31000374;
inline constexpr ULONG PELM_UPLOAD_SERVICE_ID = 13;

// Status values of PelmCollectionStatusUpdate.
enum PelmCollectionStatus : UCHAR {
    PELM_STATUS_FAILED = 0,
    PELM_STATUS_STARTED = 1,
    PELM_STATUS_FINISHED = 2,
    PELM_STATUS_UPLOADED = 3,
    PELM_STATUS_TELEMETRY = 4,
};

class PelmCollectionActor : public Actor {
public:
    explicit PelmCollectionActor(ComponentContext *context);
    ~PelmCollectionActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    void RequestDownload();
    bool PrepareBinary(const SIZED_BUFFER *versionHash);
    void RemoveBinary();
    bool IsBinaryPresent();

    // For tests and the sweep.
    ULONG TimeoutPeriod() const { return m_Period; }
    bool CustomLimits() const { return m_CustomLimits; }
    bool RemovalMode() const { return m_RemovalMode; }
    bool DownloadPending() const { return m_DownloadPending; }
    size_t RunningCount() { return m_Collection.Count(); }
    bool IsEnabled() const { return m_IsSupportedOS && m_Initialized; }
    void SweepForTest() { Sweep(); }
    void SetClockForTest(ULONG64 (*clock)()) { m_Clock = clock; }

    // The status reporter.
    void ReportStatus(const UCHAR id[16], ULONG kind, ULONG64 elapsed, ULONG64 value, NTSTATUS error, ULONG reason);
    NTSTATUS RequestUpload(const UCHAR id[16], const std::string &path);
    void ReportFailure(const UCHAR id[16], ULONG action, NTSTATUS error, ULONG reason);
    void ThrowFailedStatus(const UCHAR id[16], NTSTATUS error, ULONG reason);
    void ThrowStartedStatus(const UCHAR id[16]);
    void ThrowTelemetryInfo(const UCHAR id[16], const ULONG64 *record);

private:
    NTSTATUS SetPaths();
    void EmptyResultsFolder();
    void HandleRequest(IEvent *event);
    void HandlePackageStatus(IEvent *event);
    void HandleInternalAction(IEvent *event);
    void HandleUpload(IEvent *event, USHORT number);
    void ThrowInternalAction(const UCHAR id[16], UCHAR action);
    void Sweep();
    static void SweepRoutine(HEAP_NODE *handle, void *context);
    static void CommandComplete(NTSTATUS status, void *context, const ULONG64 telemetry[4], ULONG location);
    bool Usable(const char *what);

    std::string m_ImageFile;
    std::vector<UCHAR> m_BinaryDigest;
    std::recursive_mutex m_HashLock;
    std::string m_PackageIdentifier;
    std::mutex m_PackageLock;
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
    std::once_flag m_LimitOnce;
    ULONG m_ConcurrencyLimit = 1;
    WorkQueue *m_Queue = nullptr;
    HEAP_NODE *m_SweepItem = nullptr;
    std::atomic<ULONG> m_Period{10000};
    ULONG64 (*m_Clock)() = MonotonicMilliseconds;
};

NTSTATUS CreatePelmCollectionActor(ComponentContext *context, IObject **object);
