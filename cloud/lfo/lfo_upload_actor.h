#pragma once
// LFOUploadActor (class 0x40003FC): uploads files on LfoUploadRequest
// events over one TLS connection of its own to the cloud endpoint, shared by
// every upload. HandleEvent only queues a work item; its worker thread opens
// the connection when there is work, announces each file, sends the content
// once the cloud accepts it, processes the cloud's answers between chunks and
// reports each outcome with an event. A time-out, a disconnect or a failed
// connect puts an upload back for another attempt; the eleventh attempt is
// not made, the upload fails instead.
//
// What the actor needs of its neighbours is behind narrow interfaces, so
// the tests give loopback sockets, a recording event sink and a fake
// quarantine: the link (ids, socket, endpoint), the source opener, the
// quarantine and the event sink. The class-table factory wires the real
// ones.

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "cloud/lfo/lfo_timings.h"
#include "cloud/lfo/lfo_upload_protocol.h"
#include "core/config/event_ids.h"
#include "core/object.h"

class IEventBus;
class IEvent;
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"

inline constexpr ULONG CLID_LFOUploadActor = 0x40003FC;
inline constexpr ULONG QV_TAG_LFO_UPLOAD = 1720; // work items and chunk buffers

// The most attempts an upload gets.
inline constexpr USHORT LFO_UPLOAD_MAX_ATTEMPTS = 10;

// Who a source is opened for: the requesting process's mount namespace and,
// when the request names them, its user and group.
struct LfoUploadIdentity {
    bool HasProcessId = false;
    bool HasUserId = false;
    bool HasGroupId = false;
    bool HasNamespace = false;
    ULONG ProcessId = 0;
    ULONG UserId = 0;
    ULONG GroupId = 0;
    ULONG64 NamespaceId = 0;
};

// One upload request, as the event gives it.
struct LfoUploadRequest {
    LfoUploadFlags Flags = 0;
    USHORT Attempt = 1;
    std::u16string Path;     // field 15
    std::u16string RootPath; // field 5150, empty when absent
    bool HasUploadId = false;
    ULONG64 UploadId = 0;
    bool DigestKnown = false;
    UCHAR Digest[LFO_DIGEST_SIZE]{};
    UCHAR RequestIdLength = 0;
    UCHAR RequestId[16]{};
    LfoUploadIdentity Identity;
};

// What one thrown event carries (the event id chooses which fields go in).
struct LfoUploadEventData {
    ULONG EventId = 0;
    std::u16string Path;
    bool DigestKnown = false;
    UCHAR Digest[LFO_DIGEST_SIZE]{};
    USHORT Attempt = 0;
    LfoUploadFlags Flags = 0;
    ULONG Reason = 0;     // unneeded: reason; complete: payload result
    ULONG RetryDelay = 0; // seconds
    USHORT LfoStatus = 0;
    bool UploadIdKnown = false;
    ULONG64 UploadId = 0;
    ULONG64 FileSize = 0;
    UCHAR RequestIdLength = 0;
    UCHAR RequestId[16]{};
};

// The cloud link's side: the ids for the hello, a TLS socket pinned as the
// link's, and the endpoint the link uses now.
class ILfoUploadLink {
public:
    virtual ~ILfoUploadLink() = default;
    virtual NTSTATUS ReadIds(UCHAR customerId[LFO_ID_SIZE], UCHAR agentId[LFO_ID_SIZE]) = 0;
    // *lfoStatus: 16 when the socket cannot be created.
    virtual NTSTATUS CreateSocket(ISocket **socket) = 0;
    // *lfoStatus: 18 when the endpoint interface is missing, 19 else.
    virtual NTSTATUS GetEndpoint(std::u16string *host, USHORT *port, USHORT *lfoStatus) = 0;
};

// Opens a source file for reading as the identity sees it: the descriptor
// (close-on-exec) or -1 with errno; *size its size.
class ILfoUploadSourceOpener {
public:
    virtual ~ILfoUploadSourceOpener() = default;
    virtual int Open(const char *path, const LfoUploadIdentity &identity, ULONG64 *size) = 0;
};

// The quarantine store's records and reads.
struct LfoQuarantinedFile {
    UCHAR Digest[LFO_DIGEST_SIZE]{};
    std::u16string OriginalPath; // where the file was before quarantine
    std::string CopyPath;        // the quarantined copy
};
class ILfoQuarantine {
public:
    virtual ~ILfoQuarantine() = default;
    // digest null: every record.
    virtual NTSTATUS GetQuarantinedFiles(const UCHAR *digest, std::vector<LfoQuarantinedFile> *files) = 0;
    virtual NTSTATUS ReadQuarantinedFileHeader(int fd, ULONG64 *originalSize, USHORT *extendedStatus) = 0;
    // *length: in the room, out the decoded bytes (0 at the end).
    virtual NTSTATUS ReadAndDecodeQuarantineChunk(int fd, UCHAR *buffer, ULONG *length, USHORT *extendedStatus) = 0;
};

// Where the outcome events go.
class ILfoUploadEvents {
public:
    virtual ~ILfoUploadEvents() = default;
    virtual NTSTATUS Throw(const LfoUploadEventData &event) = 0;
};

// The sinks the class-table factory uses: the active event bus of the
// context, the settings store and the component model for the link, the
// mount-namespace file handler (or the forked helper alone when the request
// names a user and group).
ILfoUploadEvents *CreateLfoUploadBusEvents(ComponentContext *context);
// Builds one outcome event on the bus and throws it (queued).
NTSTATUS LfoThrowUploadEvent(IEventBus *bus, const LfoUploadEventData &data);
// Opens a source as the request's user and group only (the forked helper in
// the requester's namespaces), never with the sensor's own rights first.
class MountNamespaceFileHandler;
int LfoOpenSourceAsIdentity(const char *path, const LfoUploadIdentity &identity, MountNamespaceFileHandler *handler,
                            ULONG64 *size);

// The path field 15 beneath the root of field 5150, one "/" between them.
std::u16string PrependRootPath(const std::u16string &root, const std::u16string &path);

// Reads an LfoUploadRequest event into a request; fails without the three
// required fields.
NTSTATUS LfoReadUploadRequest(IEvent *event, LfoUploadRequest *request);

class LFOUploadActor final : public Actor {
public:
    // The actor takes over the four objects (quarantine may be null: no
    // quarantine here).
    LFOUploadActor(ComponentContext *context, const LfoTimings &timings, ILfoUploadLink *link,
                   ILfoUploadSourceOpener *opener, ILfoQuarantine *quarantine, ILfoUploadEvents *events);
    ~LFOUploadActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Queues one upload (HandleEvent's work after reading the event).
    NTSTATUS Submit(const LfoUploadRequest &request);

    // Counts for tests and telemetry.
    ULONG ConnectionsOpened() const { return m_ConnectionsOpened.load(); }

private:
    struct UploadWorkItem;
    struct UploadConnection;

    void UploadWorkerThread();
    static void WorkerEntry(void *context);

    NTSTATUS StartNewConnection();
    NTSTATUS CheckAndHandleResponseData();
    NTSTATUS HandleMessage(const LfoUploadAnswer &answer);
    NTSTATUS CheckAndHandleRequestData();
    NTSTATUS SendUploadRequest(UploadWorkItem *item);
    NTSTATUS SendUploadPayload(UploadWorkItem *item);
    NTSTATUS OpenUploadSource(UploadWorkItem *item, bool forPayload, int *fd, ULONG64 *size, bool *quarantined);
    NTSTATUS OpenQuarantinedSource(UploadWorkItem *item, int *fd, ULONG64 *size);
    void FinishWorkItem(std::vector<UploadWorkItem *> *handedIn = nullptr);
    NTSTATUS ThrowUploadEvent(UploadWorkItem *item, ULONG pendingKind);
    void ResetItem(UploadWorkItem *item, std::vector<UploadWorkItem *> *failed);
    void ResetAllSessions(std::vector<UploadWorkItem *> *handedIn);
    void CountFailedConnect();
    ULONG ResetTimedOutSessions();
    LONG64 ComputeNextWait();
    void SetResponseDeadline(UploadWorkItem *item);
    void ThrowFailures(std::vector<UploadWorkItem *> *failed);
    void AppendPending(UploadWorkItem *item);
    void AppendActive(UploadWorkItem *item);
    void RemoveFromLists(UploadWorkItem *item);
    bool HasActive();
    void CloseSocket();
    void Retry(ULONG delay, USHORT lfoStatus);
    void Fail(USHORT lfoStatus);

    LfoTimings m_Timings;
    ILfoUploadLink *m_Link;
    ILfoUploadSourceOpener *m_Opener;
    ILfoQuarantine *m_Quarantine;
    ILfoUploadEvents *m_Events;

    RwLock m_Lock;
    std::list<UploadWorkItem *> m_Pending;
    std::list<UploadWorkItem *> m_Active;
    QV_EVENT_EX m_Work{};
    QV_EVENT_EX m_Stop{};
    QV_THREAD m_Thread = 0;
    bool m_LockReady = false;
    ULONG m_NextStreamId = 0;
    ULONG m_BackoffMs;
    bool m_HelloBuilt = false;
    UCHAR m_Hello[LFO_HELLO_SIZE]{};
    UploadConnection *m_Connection = nullptr;
    std::atomic<ULONG> m_ConnectionsOpened{0};
};

// The quarantine store lives above this subsystem: the programs' class table
// gives the actor's row its reader's factory (CreateLfoUploadActorOver).
// Without one, quarantined uploads retry with status 72.
using LfoQuarantineFactory = ILfoQuarantine *(*)();
NTSTATUS CreateLfoUploadActorWithQuarantine(ComponentContext *context, IObject **object,
                                            LfoQuarantineFactory quarantine);
NTSTATUS CreateLfoUploadActor(ComponentContext *context, IObject **object);
template <LfoQuarantineFactory Quarantine>
NTSTATUS CreateLfoUploadActorOver(ComponentContext *context, IObject **object)
{
    return CreateLfoUploadActorWithQuarantine(context, object, Quarantine);
}
