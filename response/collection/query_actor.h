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

#include "response/collection/collection_actor_base.h"

inline constexpr ULONG CLID_EndpointQueryActor = 0x4000444;
inline constexpr ULONG CLID_PelmCollectionLfoRequestActor = 0x40004AE;

inline constexpr ULONG EVENT_QUERY_STATUS_UPDATE = 0x31800CC8;
inline constexpr ULONG EVENT_QUERY_INTERNAL_ACTION = 0x30800CC9;
inline constexpr ULONG EVENT_QUERY_RESULT = 0x30801073;
inline constexpr ULONG QUERY_UPLOAD_SERVICE_ID = 0x8000;
// Compressed results up to this size go inline.
inline constexpr ULONG QUERY_INLINE_LIMIT = 65400;
inline constexpr ULONG64 QUERY_RESULTS_LIMIT = 209715200;

class EndpointQueryActor : public CollectionActorBase {
public:
    explicit EndpointQueryActor(ComponentContext *context);

    NTSTATUS Initialize();

    // Digests the four files; on success *engineDigest is the engine's own.
    bool VerifyPackage(std::vector<UCHAR> *engineDigest);
    bool AreEngineFilesPresent();
    void RemoveEngineFiles();

    bool InlineResults() const { return m_InlineResults; }

    NTSTATUS ThrowQueryResult(const UCHAR id[16], const void *bytes, ULONG size);

private:
    NTSTATUS SetPaths();
    bool ValidatePaths();
    void HandleRequest(IEvent *event) override;
    void HandlePackageStatus(IEvent *event) override;
    void HandleInternalAction(IEvent *event) override;
    void StartQuery(RunContext *context);
    int OpenChecked(RunContext *context, bool results, ULONG *location);
    static void QueryComplete(NTSTATUS status, void *context, const ULONG64 telemetry[4], ULONG location);

    std::string m_EnginePath;
    std::string m_FipsLibraryPath;
    std::string m_FipsConfigurationPath;
    std::string m_OpensslConfigurationPath;
    std::vector<UCHAR> m_PackageHash;
    std::recursive_mutex m_HashLock;
    std::string m_Root;
    std::atomic<bool> m_InlineResults{false};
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
