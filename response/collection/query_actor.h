#pragma once
// EndpointQueryActor (class 0x4000444, one per process): answers endpoint
// queries by running the query engine in its sandbox once per request,
// after checking the engine's four package files against the package's
// version hash; returns the output inline in EndpointQueryResult or as an
// upload file. PelmCollectionLfoRequestActor (class 0x40004AE) answers every
// collection large-file request with a failed status.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/object.h"
#include "response/collection/collection_common.h"

class WorkQueue;
struct HEAP_NODE;

inline constexpr ULONG CLID_EndpointQueryActor = 0x4000444;
inline constexpr ULONG CLID_PelmCollectionLfoRequestActor = 0x40004AE;

inline constexpr ULONG EVENT_QUERY_STATUS_UPDATE = 0x31800CC8;
inline constexpr ULONG EVENT_QUERY_INTERNAL_ACTION = 0x30800CC9;
inline constexpr ULONG EVENT_QUERY_RESULT = 0x30801073;
inline constexpr ULONG QUERY_UPLOAD_SERVICE_ID = 0x8000;
// Compressed results up to this size go inline.
inline constexpr ULONG QUERY_INLINE_LIMIT = 65400;
inline constexpr ULONG64 QUERY_RESULTS_LIMIT = 209715200;

class EndpointQueryActor : public Actor {
public:
    explicit EndpointQueryActor(ComponentContext *context);
    ~EndpointQueryActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // Digests the four files; on success *engineDigest is the engine's own.
    bool VerifyPackage(std::vector<UCHAR> *engineDigest);
    bool AreEngineFilesPresent();
    void RemoveEngineFiles();

    bool InlineResults() const { return m_InlineResults; }
    bool CustomLimits() const { return m_CustomLimits; }
    bool RemovalMode() const { return m_RemovalMode; }
    bool IsEnabled() const { return m_IsSupportedOS && m_Initialized; }
    size_t RunningCount() { return m_Collection.Count(); }
    void SweepForTest() { Sweep(); }

    // The status reporter.
    void ReportStatus(const UCHAR id[16], ULONG kind, ULONG64 elapsed, ULONG64 value);
    NTSTATUS RequestUpload(const UCHAR id[16], const std::string &path);
    void ReportFailure(const UCHAR id[16], ULONG action, NTSTATUS error, ULONG reason, ULONG location);
    void ThrowFailedStatus(const UCHAR id[16], NTSTATUS error, ULONG reason, ULONG location);
    void ThrowStartedStatus(const UCHAR id[16]);
    void ThrowTelemetryInfo(const UCHAR id[16], const ULONG64 *record);
    NTSTATUS ThrowQueryResult(const UCHAR id[16], const void *bytes, ULONG size);

private:
    NTSTATUS SetPaths();
    bool ValidatePaths();
    void HandleRequest(IEvent *event);
    void HandlePackageStatus(IEvent *event);
    void HandleInternalAction(IEvent *event);
    void HandleUpload(IEvent *event, USHORT number);
    void RequestDownload();
    void ThrowInternalAction(const UCHAR id[16], UCHAR action);
    void StartQuery(RunContext *context);
    int OpenChecked(RunContext *context, bool results, ULONG *location);
    void Sweep();
    static void SweepRoutine(HEAP_NODE *handle, void *context);
    static void QueryComplete(NTSTATUS status, void *context, const ULONG64 telemetry[4], ULONG location);
    bool Usable();

    std::string m_EnginePath;
    std::string m_FipsLibraryPath;
    std::string m_FipsConfigurationPath;
    std::string m_OpensslConfigurationPath;
    std::vector<UCHAR> m_PackageHash;
    std::recursive_mutex m_HashLock;
    std::string m_Root;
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
    std::atomic<bool> m_InlineResults{false};
    RunContextCollection m_Collection;
    std::once_flag m_LimitOnce;
    ULONG m_ConcurrencyLimit = 1;
    WorkQueue *m_Queue = nullptr;
    HEAP_NODE *m_SweepItem = nullptr;
};

class PelmCollectionLfoRequestActor : public Actor {
public:
    explicit PelmCollectionLfoRequestActor(ComponentContext *context) : Actor(context) {}
    NTSTATUS Initialize()
    {
        m_Initialized = true;
        return STATUS_SUCCESS;
    }
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

private:
    bool m_Initialized = false;
};

NTSTATUS CreateEndpointQueryActor(ComponentContext *context, IObject **object);
NTSTATUS CreatePelmCollectionLfoRequestActor(ComponentContext *context, IObject **object);
