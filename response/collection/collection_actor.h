#pragma once
// PelmCollectionActor (class 0x4000493, one per process): runs the
// application-security collector once per PelmCollectionRequest in its
// sandbox, packages what it wrote to standard error into an upload file and
// asks for its upload; obtains the collector through PackageRequired and
// reports each stage with PelmCollectionStatusUpdate.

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

    NTSTATUS Initialize();

    bool PrepareBinary(const SIZED_BUFFER *versionHash);
    void RemoveBinary();
    bool IsBinaryPresent();

    // For tests and the sweep.
    ULONG TimeoutPeriod() const { return m_Period; }
    void SetClockForTest(ULONG64 (*clock)()) { SetClocks(clock, true); }

private:
    NTSTATUS SetPaths();
    void HandleRequest(IEvent *event) override;
    void HandlePackageStatus(IEvent *event) override;
    void HandleInternalAction(IEvent *event) override;
    static void CommandComplete(NTSTATUS status, void *context, const ULONG64 telemetry[4], ULONG location);

    std::string m_ImageFile;
    std::vector<UCHAR> m_BinaryDigest;
    std::recursive_mutex m_HashLock;
};

NTSTATUS CreatePelmCollectionActor(ComponentContext *context, IObject **object);
