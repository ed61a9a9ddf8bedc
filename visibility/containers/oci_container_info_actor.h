#pragma once
// OciContainerInfoActor (class 0x400044B): answers container, image and
// engine information requests. Each request is copied into a queue entry and
// handled on the actor's single "oci" worker, which asks the engine clients
// and throws one information event, retrying a failing request a fixed
// number of times per engine type before reporting that it gave up. Two name
// events are translated into id events on the dispatching thread, and the
// system tags switch the compliance checks and the failure notices.

#include <atomic>

#include "core/event_bus.h"
#include "core/object.h"
#include "runtime/work/queue.h"
#include "visibility/containers/container_records.h"

inline constexpr ULONG CLID_OciContainerInfoActor = 0x400044B;

inline constexpr ULONG64 OCI_COMPLIANCE_TAG = 0x0000180000000537ull;
inline constexpr ULONG64 OCI_NO_FAILURE_NOTICES_TAG = 0x0000180000000B4Full;

// Event types handled and ids thrown.
enum : USHORT {
    OCI_EVENT_TAGS = 520,
    OCI_EVENT_NAME = 1310,
    OCI_EVENT_CONTAINER_REQUEST = 1322,
    OCI_EVENT_IMAGE_REQUEST = 1326,
    OCI_EVENT_ENGINE_REQUEST = 1329,
    OCI_EVENT_NAME2 = 2693,
};
inline constexpr ULONG OCI_EVENT_CONTAINER_INFO = 0x3500052B;
inline constexpr ULONG OCI_EVENT_IMAGE_INFO = 0x3100052F;
inline constexpr ULONG OCI_EVENT_ENGINE_INFO = 0x30800532;
inline constexpr ULONG OCI_EVENT_GATHERING_COMPLETED = 0x31000F5E;
inline constexpr ULONG OCI_EVENT_ID = 0x3200051F;
inline constexpr ULONG OCI_EVENT_ID2 = 0x30800A86;

// The error-manager reports of the actor.
inline constexpr NTSTATUS OCI_STATUS_ENGINE_REQUEST_FAILED = static_cast<NTSTATUS>(0xE012006E);
// Most bytes an Env or Labels text is sent with.
inline constexpr USHORT OCI_MAX_SENT_LIST_BYTES = 8192;
// Name bytes an entry holds.
inline constexpr USHORT OCI_NAME_BYTES = 128;

// How many times a failing request is queued again, by engine type.
ULONG OciRetriesForEngine(ULONG engineType);

// A 64-unit hexadecimal text into 32 bytes (0xC000000D for anything else).
NTSTATUS HexNameToBytes(PCUNICODE_STRING name, UCHAR *id);
// A container name (8 to 64 units of hexadecimal digits and dashes, no
// leading dash) as a 32-byte id, its digits first and zeros after them.
NTSTATUS ContainerNameToId(PCUNICODE_STRING name, UCHAR *id, bool *hadDash);

class OciContainerInfoActor : public Actor {
public:
    struct Entry;

    explicit OciContainerInfoActor(ComponentContext *context);
    ~OciContainerInfoActor() override;

    NTSTATUS Initialize() { return CreateThreadQueue(); }
    NTSTATUS CreateThreadQueue();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS HandleEventStatus(IEventBus *bus, IEvent *event);

    bool ComplianceEnabled() const { return m_ComplianceEnabled.load() != 0; }
    bool FailureNoticesEnabled() const { return m_FailureNoticesEnabled.load() != 0; }
    // Tests: another Docker socket; entries finished by the worker.
    void SetDockerSocketForTest(const char *path) { m_DockerSocket = path; }
    void SetPodmanCandidatesForTest(const char *const *candidates) { m_PodmanCandidates = candidates; }
    void SetCrioForTest(const char *const *candidates, const char *socket)
    {
        m_CrictlCandidates = candidates;
        m_CrioSocket = socket;
    }
    void SetContainerdForTest(const char *const *candidates, const char *const *sockets)
    {
        m_CtrCandidates = candidates;
        m_ContainerdSockets = sockets;
    }
    ULONG EntriesDone() const { return m_EntriesDone.load(); }
    ULONG RunsDone() const { return m_RunsDone.load(); }

private:
    NTSTATUS OnTagsEvent(IEvent *event);
    NTSTATUS QueueRequest(USHORT eventType, const SIZED_BUFFER *containerId, PCUNICODE_STRING containerName,
                          const SIZED_BUFFER *imageId, ULONG engineType, const ULONG *userId, const ULONG *groupId,
                          PCUNICODE_STRING configImage, PCUNICODE_STRING stateLocation);
    NTSTATUS TranslateContainerNameEvent(IEventBus *bus, IEvent *event);
    static void ProcessQueueEntry(QUEUE_LIST_ENTRY *item, BOOLEAN discard, void *context);
    NTSTATUS GatherAndThrow(Entry *entry, bool *retryable, USHORT *reason);
    NTSTATUS CollectContainerInfo(Entry *entry, ContainerInfo **info, USHORT *reason);
    NTSTATUS CollectImageInfo(Entry *entry, ImageInfo **info, USHORT *reason);
    NTSTATUS CollectEngineInfo(Entry *entry, EngineInfo **info);
    void OnGatheringFailed(Entry *entry, NTSTATUS status, USHORT reason);
    static void FreeEntry(Entry *entry);

    Queue *m_Queue = nullptr;
    std::atomic<UCHAR> m_ComplianceEnabled{0};
    std::atomic<UCHAR> m_FailureNoticesEnabled{1};
    const char *m_DockerSocket = nullptr;
    const char *const *m_PodmanCandidates = nullptr;
    const char *const *m_CrictlCandidates = nullptr;
    const char *m_CrioSocket = nullptr;
    const char *const *m_CtrCandidates = nullptr;
    const char *const *m_ContainerdSockets = nullptr;
    std::atomic<ULONG> m_EntriesDone{0};
    std::atomic<ULONG> m_RunsDone{0};
};
