#pragma once
// The event bridge to the kernel modules. BusBridge (class 0x41F, one per
// process) sits on the bus: the events routed to it go to the serviceable
// module as one KernelEventFrame per write of its "bridge/qvevent" file, and
// its read thread takes the modules' events from the bridge kernel port and
// throws them on the bus. Both ends open only once KernelModulesLoaded
// arrives.
//
// KernelEventFrame: the bytes 8F 03 00 01, the big-endian total length at 4,
// eight reserved bytes (zero), the big-endian event id at 16, then the
// event's fields in the event wire codec. A port message's data is a u32 type
// (host order; 3 = event) followed by one frame.

#include <atomic>

#include "core/event_components.h"
#include "core/object.h"
#include "kmod/kernel_port.h"
#include "runtime/sync/event.h"
#include "runtime/sync/thread.h"

class IEventBus;
class IEvent;

inline constexpr ULONG CLID_BusBridge = 0x41F;
inline constexpr ULONG QV_TAG_BUS_BRIDGE_FRAME = 460;

inline constexpr ULONG KERNEL_FRAME_MAGIC = 0x0100038F; // 8F 03 00 01 in memory
inline constexpr ULONG KERNEL_FRAME_HEADER_SIZE = 20;
inline constexpr ULONG KERNEL_FRAME_MAX_SIZE = 0x10000;
inline constexpr ULONG KERNEL_MESSAGE_TYPE_EVENT = 3;
inline constexpr USHORT KERNEL_MODULES_LOADED_NUMBER = 1555;
inline constexpr LONG KERNEL_PORT_POLL_MS = 1000;

inline constexpr char BRIDGE_PROCFS_FILE[] = "sarnel_lsm_serviceable/bridge/qvevent";

// Writes the 20-byte header of a frame of `total` bytes.
void WriteKernelFrameHeader(UCHAR *frame, ULONG total, ULONG eventId);

// The read side, over the bytes of one port message's frame.
NTSTATUS DeserializeKernelEventFrame(IEventBus *bus, const UCHAR *frame, size_t size, IEvent **event);
// Throws the message's event with the bus's queued throw; the bus is the
// context's active one.
NTSTATUS DeserializeAndThrowKernelQvEvent(ComponentContext *context, const QvPortMessage *message);
NTSTATUS DeserializeAndDispatchKernelMessage(ComponentContext *context, const QvPortMessage *message);

class BusBridge : public ObjectBase, public IEventReceiver, public EventSource {
public:
    explicit BusBridge(ComponentContext *context) : ObjectBase(context) {}
    ~BusBridge() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    // 1000, 1004 and 1005.
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // The file-open event, then the stop event.
    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnStart() override { return StartReadThread(); }
    NTSTATUS OnStop() override { return StopReadThread(); }

    NTSTATUS StartReadThread();
    NTSTATUS StopReadThread();

    // What the read thread saw, for the operator's and the tests' sake.
    ULONG64 DispatchedCount() const { return m_Dispatched.load(); }
    ULONG64 RefusedCount() const { return m_Refused.load(); }
    // Set once the read thread holds its open port (or gave up on it).
    QV_EVENT *PortAttemptedEventForTest() { return &m_PortAttempted; }

private:
    static void ReadThread(void *context);
    void RunReadThread();
    void OpenKernelProcfs();
    void SendEventToKernel(IEventBus *bus, IEvent *event);

    std::atomic<int> m_Procfs{-1};
    QV_EVENT m_FileOpen;
    QV_EVENT m_Stop;
    QV_EVENT m_PortAttempted;
    bool m_FileOpenReady = false;
    bool m_StopReady = false;
    bool m_PortAttemptedReady = false;
    QV_THREAD m_Thread = 0;
    bool m_ThreadStarted = false;
    std::atomic<ULONG64> m_Dispatched{0};
    std::atomic<ULONG64> m_Refused{0};
};

NTSTATUS CreateBusBridge(ComponentContext *context, IObject **object);
