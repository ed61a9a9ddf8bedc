#pragma once
// The communications component's kernel path in the kernel-module build: the
// frames of the communications kernel port (kind 1) are complete cloud-link
// frames, added to the communications log unchanged. KernelCommsPath holds
// the port and its read thread; the port opens on KernelModulesLoaded.

#include <atomic>

#include "cloud/link/comms_kernel_path.h"
#include "cloud/link/communications_log.h"
#include "core/object.h"
#include "kmod/kernel_port.h"
#include "runtime/sync/event.h"
#include "runtime/sync/thread.h"

NTSTATUS AddKernelFrameToCommunicationsLog(ComponentContext *context, ICommunicationsLog *log,
                                           const QvPortMessage *message);
NTSTATUS DispatchKernelCommsMessage(ComponentContext *context, ICommunicationsLog *log, const QvPortMessage *message);

class KernelCommsPath final : public ICommsKernelPath {
public:
    KernelCommsPath() = default;
    ~KernelCommsPath() override;
    KernelCommsPath(const KernelCommsPath &) = delete;
    KernelCommsPath &operator=(const KernelCommsPath &) = delete;

    // The port-ready and stop events.
    NTSTATUS Initialize(ComponentContext *context, ICommunicationsLog *log) override;
    // On KernelModulesLoaded: opens the port; the thread is told either way.
    void OpenKernelCommsPort() override;
    // STATUS_UNSUCCESSFUL when the thread cannot be created.
    NTSTATUS StartReadThread() override;
    void StopReadThread() override;

    ULONG64 AddedCount() const { return m_Added.load(); }

private:
    static void ReadThread(void *context);
    void RunReadThread();

    ComponentContext *m_Context = nullptr;
    ICommunicationsLog *m_Log = nullptr;
    std::atomic<int> m_Port{-1};
    QV_EVENT m_PortReady;
    QV_EVENT m_Stop;
    bool m_Ready = false;
    QV_THREAD m_Thread = 0;
    bool m_ThreadStarted = false;
    std::atomic<ULONG64> m_Added{0};
};

// The kernel path of this build's cloud link: the factory its class-table
// row of the link gives Comms (sensor/class_table.cpp).
ICommsKernelPath *MakeKernelCommsPath();
