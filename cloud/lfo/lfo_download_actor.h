#pragma once
// LFODownloadActor (class 0x40003EF, one per process): carries out every
// large-file download the sensor is asked for. HandleEvent turns a request
// event into an entry and queues it on the "lfodown" queue (class 0, or the
// preemptible class 1); until AgentConnect the entries are held. The queue's
// one worker tries an entry up to five times over the one download
// connection, follows redirects, resumes interrupted transfers, moves the
// finished file into place beneath the install root and throws the
// completion event the request names. The connection is closed after it has
// been idle for LfoTimings::DownloadIdleMs.
//
// LFODownloadServerInfoEnhancer (class 0x8000440) fills the server fields of
// requests thrown without them from the cloud link's download server.
//
// The bus, the passive work queue, the system tag state and the sockets are
// reached through ILfoDownloadNeighbours, so that tests give a manifest bus,
// a fake tag state and sockets pinned to the stand-in; the class-table
// factory wires the component model's.

#include <atomic>
#include <list>
#include <string>

#include "cloud/lfo/lfo_download.h"
#include "cloud/lfo/lfo_timings.h"
#include "core/config/event_ids.h"
#include "core/enhancers/generic_enhancers.h"
#include "core/object.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/work/queue.h"
#include "runtime/work/work_queue.h"

class IEventBus;
class IEvent;
class ISocket;
class ISystemTagState;
class IWorkQueueObject;

inline constexpr ULONG CLID_LFODownloadActor = 0x40003EF;
inline constexpr ULONG CLID_LFODownloadServerInfoEnhancer = 0x8000440;

// Events.
inline constexpr USHORT EVENT_TYPE_LFO_DOWNLOAD_REQUEST = QvEventNumber(EVENT_LFO_DOWNLOAD_REQUEST);
inline constexpr USHORT EVENT_TYPE_LFO_DOWNLOAD_REQUEST_NO_SERVER = QvEventNumber(EVENT_LFO_DOWNLOAD_REQUEST_NO_SERVER);
inline constexpr USHORT EVENT_TYPE_LFO_AGENT_CONNECT = QvEventNumber(EVENT_AGENT_CONNECT);
// Completions of remote-response downloads: their targets lie in "Ktx".
inline constexpr USHORT EVENT_TYPE_LFO_KTX_COMPLETION = 0x0425;
inline constexpr USHORT EVENT_TYPE_LFO_KTX_COMPLETION_ALIAS = 0x0F51;
inline constexpr ULONG EVENT_ID_LFO_KTX_COMPLETION = 0x30800425;

inline constexpr ULONG LFO_DOWNLOAD_MAX_ATTEMPTS = 5;
// Redirect give-ups across entries after which the origin is used until the
// connection has been idle.
inline constexpr USHORT LFO_REDIRECT_MAX_DOWNLOAD_FAILURES = 19;

// The system tag whose absence makes a download preemptible (class 1): the
// cloud's tag 0x18:0x8AA.
inline constexpr ULONG64 LFO_NON_PREEMPTIBLE_SYSTEM_TAG = 0x00000018000008AAull;

// What one completion event carries.
struct LfoDownloadCompletion {
    ULONG EventId = 0;
    std::u16string Target; // as the request gave it
    NTSTATUS Status = STATUS_SUCCESS;
    std::u16string FailureText;
    USHORT FailureCode = 0;
    SIZED_BUFFER Sha256{};
    ULONG Id = 0;
    const SIZED_BUFFER *CloudRequestId = nullptr;
    USHORT LfoError = LFO_DL_OK;
};

// Builds the completion event on the bus (fields 47 and 6401 as its
// configured field list asks) and throws it (queued).
NTSTATUS PopulateCompletionEvent(IEventBus *bus, const LfoDownloadCompletion &completion);

// Whether a download whose completion event has these low 16 bits may run
// while cloud updates are disabled.
bool IsDownloadPermitted(bool disabled, ULONG completionEventId);

// The actor's neighbours; each Get hands out one reference.
class ILfoDownloadNeighbours {
public:
    virtual ~ILfoDownloadNeighbours() = default;
    virtual NTSTATUS GetBus(IEventBus **bus) = 0;
    virtual NTSTATUS GetWorkQueue(IWorkQueueObject **queue) = 0;
    virtual NTSTATUS GetSystemTagState(ISystemTagState **state) = 0;
    // A TLS socket pinned like the link's, not connected.
    virtual NTSTATUS CreateSocket(ISocket **socket) = 0;
};

class LFODownloadActor : public Actor {
public:
    // Takes over the neighbours.
    LFODownloadActor(ComponentContext *context, const LfoTimings &timings, ILfoDownloadNeighbours *neighbours);
    // The class table's form: the component model's neighbours, the defaults.
    explicit LFODownloadActor(ComponentContext *context);
    ~LFODownloadActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    // For tests and telemetry: connections made so far.
    ULONG ConnectionsOpened() const { return m_ConnectionsOpened.load(); }

private:
    struct LfoDownloadEntry;

    NTSTATUS QueueRequest(IEvent *event);
    NTSTATUS Enqueue(LfoDownloadEntry *entry);
    void ReleaseHeld();

    static NTSTATUS ProcessExQueueItem(QUEUE_LIST_ENTRY *item, void *context);
    static void ReleaseQueueItem(QUEUE_LIST_ENTRY *item, void *context, NTSTATUS status);
    static void PreemptQueueItem(QUEUE_LIST_ENTRY *item, void *context);
    static void SocketTimeout(WORK_ITEM_HANDLE handle, void *context);
    static NTSTATUS ConnectForAttempt(void *context, LfoConnection **connection, USHORT *lfoError);

    NTSTATUS ProcessDownloadEntry(LfoDownloadEntry *entry);
    NTSTATUS ChooseConnection(LfoDownloadEntry *entry, USHORT *lfoError);
    NTSTATUS ConnectToServer(PCUNICODE_STRING host, USHORT port, IEventBus *bus);
    NTSTATUS ConnectToRedirectEndpoints(IEventBus *bus);
    void CloseDownloadConnection();
    void RearmIdleTimer();
    void ThrowDownloadCompletion(IEventBus *bus, LfoDownloadEntry *entry, NTSTATUS status, const std::string &tempPath,
                                 USHORT failureCode, const std::u16string &failureText, ULONG bytesWritten,
                                 ULONG startOffset);

    LfoTimings m_Timings;
    ILfoDownloadNeighbours *m_Neighbours;
    bool m_Disabled = false;

    RwLock m_Lock;
    bool m_LockReady = false;
    std::atomic<bool> m_Ready{false};
    std::list<LfoDownloadEntry *> m_Held;

    MultiClassQueue *m_Queue = nullptr;
    IWorkQueueObject *m_WorkQueue = nullptr;
    WORK_ITEM_HANDLE m_SocketTimeout = nullptr;
    ISystemTagState *m_SystemTags = nullptr;
    QV_EVENT m_Stop{};
    bool m_StopReady = false;

    // The download connection (the worker's; the idle timer's when it fires
    // between attempts).
    ISocket *m_Socket = nullptr;
    std::u16string m_ServerName;
    USHORT m_ServerPort = 0;
    LfoConnection m_Connection;
    LfoRedirectState m_Redirect;
    IEventBus *m_AttemptBus = nullptr; // during an attempt
    LfoDownloadEntry *m_AttemptEntry = nullptr;
    std::atomic<ULONG> m_ConnectionsOpened{0};
};

// Fills fields 57 and 58 of a request thrown without them.
class LFODownloadServerInfoEnhancer final : public EnhancerBase {
public:
    explicit LFODownloadServerInfoEnhancer(ComponentContext *context) : EnhancerBase(context) {}

    NTSTATUS Initialize();
    void EnhanceEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS SetConfiguration(const void *, SIZE_T) override { return STATUS_SUCCESS; }

private:
    bool m_Initialized = false;
};

NTSTATUS CreateLfoDownloadActor(ComponentContext *context, IObject **object);
ILfoDownloadNeighbours *CreateLfoDownloadComponentNeighbours(ComponentContext *context);
