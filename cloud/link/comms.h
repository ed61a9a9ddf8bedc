#pragma once
// Comms (class 0x3EE): the sensor's link to the cloud. The bus hands it every
// event bound for the cloud; each becomes an event frame in the process-wide
// communications log until the cloud acknowledges it. Two threads share one
// TLS connection: the send thread packs acknowledgements and due frames into
// one buffer per send, the receive thread throws the cloud's events on the
// active bus and takes its acknowledgements. Whichever finds the connection
// gone reconnects under the connection lock while the other waits.
//
// One object per component context: the configuration lists the class as a
// receiver (configured with the CommsConfigurations record) and as a source
// (started and stopped with the bus), and the factory hands both the same
// object. The TLS socket reaches it the same way for pin checks and fallback
// addresses.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/link/cloud_frames.h"
#include "cloud/link/comms_configurations.h"
#include "cloud/link/comms_kernel_path.h"
#include "cloud/link/comms_timings.h"
#include "cloud/link/communications_log.h"
#include "cloud/link/link_settings.h"
#include "cloud/link/redirect_protocol.h"
#include "cloud/link/sensor_restart.h"
#include "cloud/net/comms_checks.h"
#include "cloud/net/net_policy.h"
#include "cloud/net/socket.h"
#include "core/config/event_ids.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "runtime/base/holders.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/sync/callbacks.h"
#include "runtime/sync/event.h"

inline constexpr ULONG IID_IEndpointInfo = 4007;

// Pool tags of the component.
inline constexpr ULONG QV_TAG_COMMS = 1483;     // the send and receive buffers, telemetry names
inline constexpr ULONG QV_TAG_COMMS_ACK = 1484; // queued acknowledgements

// Events the link throws and reads.
inline constexpr USHORT EVENT_TYPE_CONFIGURATION_LOADED = QvEventNumber(EVENT_CONFIGURATION_LOADED);
inline constexpr USHORT EVENT_TYPE_ALLOW_LOCAL_PORT = 655;
inline constexpr USHORT EVENT_TYPE_REVERT_LOCAL_PORT = 656;

// The system tag that allows the DNS fallback of the redirect protocol.
inline constexpr ULONG64 COMMS_FALLBACK_SYSTEM_TAG = 0x0000181000000981ull;

// Where the large-file transfers learn the active endpoint.
class IEndpointInfo : public virtual IObject {
public:
    // host: a new NUL-terminated copy, freed with RtlFreeUnicodeString.
    virtual NTSTATUS GetEndpointInfo(PUNICODE_STRING host, USHORT *port) = 0;
    virtual NTSTATUS GetLfoDownloadServerInfo(PUNICODE_STRING host, USHORT *port) = 0;

protected:
    ~IEndpointInfo() = default;
};

class Comms final : public ObjectBase,
                    public IConfigurable,
                    public IEventReceiver,
                    public EventSource,
                    public IInterfaceReceiver,
                    public ICertificateCheck,
                    public IDnsBypass,
                    public IEndpointInfo {
public:
    // Null settings are the settings store's, a null restart the process's.
    Comms(ComponentContext *context, const CommsTimings &timings = kCommsTimings,
          ICloudLinkSettings *settings = nullptr, ISensorRestart *restart = nullptr);
    ~Comms() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    NTSTATUS SetConfiguration(const void *config, SIZE_T size) override;
    // ReceiveEvent: the cookie carries the delivery flags.
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    // Starts the two threads when an endpoint is active; success without them
    // otherwise.
    NTSTATUS Start();
    // Ends both threads, also out of a blocked connect, wait or TLS read.
    void Stop();
    NTSTATUS OnStart() override { return Start(); }
    NTSTATUS OnStop() override
    {
        Stop();
        return STATUS_SUCCESS;
    }
    // ReceiveInterface: keeps UidState (1021, 2000), refuses everything else.
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *interfacePointer) override;
    NTSTATUS CheckCertificate(const SIZED_BUFFER *certificate, USHORT chainIndex, PSIZED_BUFFER *result) override;
    NTSTATUS ResolveHostName(PCUNICODE_STRING host, DNS_BYPASS_LIST *list) override;
    NTSTATUS GetEndpointInfo(PUNICODE_STRING host, USHORT *port) override;
    NTSTATUS GetLfoDownloadServerInfo(PUNICODE_STRING host, USHORT *port) override;
    // The fallback permission follows the fallback system tag.
    void SystemTagsChanged(ITagCollection *tags);

    NTSTATUS SendEventToCloud(IEventBus *bus, IEvent *event, ULONG deliveryFlags);

    // The factory of class 0x3EE: the live object of the context, or a new
    // one, which runs the kernel path the factory makes when one is given.
    static NTSTATUS CreateInstance(ComponentContext *context, IObject **object,
                                   CommsKernelPathFactory kernelPath = nullptr);
    // The same with other time constants, settings and restart (tests).
    static NTSTATUS CreateWith(ComponentContext *context, const CommsTimings &timings, ICloudLinkSettings *settings,
                               Comms **comms, ISensorRestart *restart = nullptr,
                               CommsKernelPathFactory kernelPath = nullptr);

    // For tests.
    RedirectProtocol *GetRedirectProtocol() { return &m_Redirect; }
    ULONG64 GetDroppedEventCount() const { return m_DroppedEvents.load(); }
    // Refused frames by the priority their flags chose first.
    ULONG64 GetDroppedEventCount(ULONG priority) const
    {
        return priority < COMMS_LOG_PRIORITY_COUNT ? m_DroppedByPriority[priority].load() : 0;
    }
    // Frames given up as never acknowledged.
    ULONG64 GetLostFrameCount() const { return m_LostFrames.load(); }
    const CLOUD_LINK_TUNABLES &GetTunables() const { return m_Tunables; }
    // The "Comms Counters" array while telemetry runs, else null.
    ITelemetryCounterArray *GetTelemetryCounters() const { return m_Counters.get(); }
    LONG64 GetRetransmitTimeout();
    bool IsStarted() const { return m_Started.load(); }
    const UCHAR *GetAgentId() const { return m_Identity.AgentId; }
    // The process-wide log while any Comms lives.
    static ICommunicationsLog *GetCommunicationsLog();

private:
    struct ACK_NODE {
        ACK_NODE *Next;
        UCHAR Frame[CLOUD_ACK_SIZE];
    };

    NTSTATUS WaitForStop(int descriptor, const LONG64 *timeout);
    NTSTATUS GetCloudConnection(ISocket **socket);
    NTSTATUS ConnectToCloud();
    NTSTATUS Handshake(ISocket *socket);
    NTSTATUS ProcessConfigurationLoadedEvent(IEventBus *bus, IEvent *event);
    void SetConnectionState(bool connected);
    NTSTATUS SendConnectionStateEvent(ULONG eventId);
    void DropConnection(RefHolder<ISocket> &socket);
    void ReplaceCertificateResult(PSIZED_BUFFER result);

    static void SendThreadMain(Comms *comms) { comms->SendWorkerThread(); }
    static void RecvThreadMain(Comms *comms) { comms->RecvWorkerThread(); }
    void SendWorkerThread();
    void RecvWorkerThread();
    ULONG FillWithAcks(ULONG fill);
    NTSTATUS FillWithFrames(ULONG *fill);
    NTSTATUS QueueAck(ULONG64 transactionId);
    NTSTATUS AckCloudRequest(IEventBus *bus, const SIZED_BUFFER *requestId);
    // The acknowledgements the cloud sent in one piece: the time-out and
    // the last acknowledgement's time are set once for all of them.
    void HandleAcks(const ULONG64 *transactionIds, ULONG count);
    void FreeAckQueue();
    NTSTATUS InitializeTelemetry();
    void ReleaseTelemetry();
    void CountDroppedEvent(ULONG priority, NTSTATUS status);
    // Logs the refusals since the last report once the interval has passed
    // (always with force); a burst of refusals makes one line per interval.
    void ReportDroppedEvents(NTSTATUS status, bool force);
    void CountLostFrame();
    // Frames sent at least once were acknowledged or given up.
    void FramesOffWire(ULONG frames);
    // Whether frames sent earlier still await their acknowledgement.
    bool FramesOnWire();
    bool AcksQueued();
    // Holds a send of frames alone while they stream, to gather more into
    // it; false when Stop ended the wait.
    bool CoalesceSend(ICommunicationsLog *log, ULONG fill, LONG64 lastFramesSent);
    // Applies the latest local-port request of the bus on the send thread's
    // connection.
    void ApplyLocalPortRequest(ISocket *socket);

    CommsTimings m_Timings;
    ICloudLinkSettings *m_Settings;
    ISensorRestart *m_Restart;
    int m_StopEvent = -1;
    CommsConfigurations m_Configurations;
    BackoffTimeCalculator m_Backoff;
    EndpointSelector m_Selector;
    RedirectProtocol m_Redirect;
    bool m_DontConnect = false;
    CONNECT_IDENTITY m_Identity{};
    bool m_ProvisioningTokenPresent = false;
    std::atomic<bool> m_FirstAttempt{true};

    // Guards the socket and the retransmit state.
    std::recursive_mutex m_ConnectionLock;
    RefHolder<ISocket> m_Socket;
    ULONG m_Route = 0;
    PoolHolder<SIZED_BUFFER> m_CertificateResult;

    QV_EVENT m_ConfigurationLoadedEvent{};
    bool m_EventReady = false;
    std::mutex m_LoadedLock;
    bool m_LoadedPresent = false;
    ULONG64 m_LoadedValues[4]{}; // fields 49, 127, 128, 129

    bool m_LastState = false;
    bool m_StatePending = false;
    ULONG64 m_ConnectTime = 0;
    ULONG64 m_PreviousConnectTime = 0;

    RefHolder<INetPolicyManager> m_NetPolicy;
    RefHolder<IObject> m_UidState;
    std::atomic<ULONG64> m_DroppedEvents{0};
    std::atomic<ULONG64> m_LostFrames{0};
    ULONG m_LostIndex = 0;
    CLOUD_LINK_TUNABLES m_Tunables;
    // The latest AllowLocalPort (1) or RevertLocalPort (2) not yet applied.
    std::atomic<ULONG> m_PortRequest{0};
    RefHolder<ITelemetryController> m_Telemetry;
    RefHolder<ITelemetryCounterArray> m_Counters;
    ULONG m_DroppedIndex = 0;
    std::atomic<ULONG64> m_DroppedByPriority[COMMS_LOG_PRIORITY_COUNT]{};
    ULONG m_DroppedPriorityIndex[COMMS_LOG_PRIORITY_COUNT]{};
    std::atomic<ULONG64> m_DropsSinceReport{0};
    std::atomic<LONG64> m_LastDropReport{-1}; // -1: none yet
    std::atomic<NTSTATUS> m_LastDropStatus{STATUS_SUCCESS};

    std::thread m_RecvThread;
    std::thread m_SendThread;
    // The kernel-module build's third thread; null in the eBPF build.
    CommsKernelPathFactory m_KernelPathFactory = nullptr;
    std::unique_ptr<ICommsKernelPath> m_KernelPath;
    std::atomic<bool> m_Started{false};

    // Data path.
    std::atomic<LONG64> m_RetransmitTimeout;
    LONG64 m_LastAckTime = 0;
    LONG64 m_LastSendTime = 0;
    PoolHolder<UCHAR> m_SendBuffer;
    bool m_FillPending = false;
    bool m_FillUrgent = false; // the buffer holds an urgent frame
    std::mutex m_AckLock;
    ACK_NODE *m_AckHead = nullptr;
    ACK_NODE *m_AckTail = nullptr;
    WAIT_TABLE_WITH_SLOTS<4> m_AckPending{};
    WAIT_TABLE_WITH_SLOTS<4> m_StopWait{};
    // Frames sent at least once and not yet acknowledged (or given up), and
    // those of them still in the send buffer, not on the wire yet. A send
    // that is not worth making waits for the ones on the wire.
    std::atomic<LONG64> m_FramesAwaitingAck{0};
    std::atomic<LONG64> m_FramesInBuffer{0};
    // Ends the coalescing wait early: signalled when acknowledgements wait to
    // be sent, by Stop and, while the wait is past the stream interval, when
    // the frames on the wire are all acknowledged.
    WAIT_TABLE_WITH_SLOTS<4> m_CoalescingCut{};
    std::atomic<bool> m_CoalescingForWire{false};
    bool m_WaitTablesReady = false;

    bool m_InList = false;
};
