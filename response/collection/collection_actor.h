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

#include "response/collection/collection_actor_base.h"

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

class PelmCollectionActor : public CollectionActorBase {
public:
    explicit PelmCollectionActor(ComponentContext *context);
    ~PelmCollectionActor() override;

    NTSTATUS Initialize();

    using CollectionActorBase::RequestDownload;
    bool PrepareBinary(const SIZED_BUFFER *versionHash);
    void RemoveBinary();
    bool IsBinaryPresent();

    // For tests and the sweep.
    ULONG TimeoutPeriod() const { return m_Period; }
    bool DownloadPending() const { return m_DownloadPending; }
    void SetClockForTest(ULONG64 (*clock)()) { m_Clock = clock; }

    // The status reporter.
    void ReportStatus(const UCHAR id[16], ULONG kind, ULONG64 elapsed, ULONG64 value, NTSTATUS error, ULONG reason);
    void ReportFailure(const UCHAR id[16], ULONG action, NTSTATUS error, ULONG reason);
    void ThrowFailedStatus(const UCHAR id[16], NTSTATUS error, ULONG reason);

private:
    NTSTATUS SetPaths();
    void HandleRequest(IEvent *event) override;
    void HandlePackageStatus(IEvent *event) override;
    void HandleInternalAction(IEvent *event) override;
    ULONG64 Now() override { return m_Clock(); }
    ULONG64 ElapsedMs(ULONG64 now, ULONG64 start) override { return now - start; }
    ULONG64 DownloadNow() override { return m_Clock(); }
    std::string PackageIdentifier() override;
    ULONG SweepPeriod() override { return m_Period; }
    void OnUploadFailed(const UCHAR id[16]) override;
    void OnUploaded(const UCHAR id[16], ULONG64 elapsedMs, ULONG64 result) override;
    void OnTimedOut(const UCHAR id[16]) override;
    static void CommandComplete(NTSTATUS status, void *context, const ULONG64 telemetry[4], ULONG location);

    std::string m_ImageFile;
    std::vector<UCHAR> m_BinaryDigest;
    std::string m_PackageIdentifier;
    std::mutex m_PackageLock;
    std::atomic<ULONG> m_Period{10000};
    ULONG64 (*m_Clock)() = MonotonicMilliseconds;
};

NTSTATUS CreatePelmCollectionActor(ComponentContext *context, IObject **object);
