#pragma once
// RemoteResponseActor (class 0x43A, one per process): carries out the
// cloud's remote-response requests (956). A request is acknowledged, then
// answered at once, run as a bash script, or handed to the Python handler;
// the output of running scripts is read on the actor's one task thread and
// sent back in portions as response events.

#include "core/event_components.h"
#include "core/object.h"
#include "response/remote/ktx_task.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"

class IEventBus;
class KtxPythonHandler;

inline constexpr ULONG CLID_RemoteResponseActor = 0x43A;

// Bytes of standard output and standard error read per pass of a task.
inline constexpr ULONG KTX_STDOUT_PORTION = 16383;
inline constexpr ULONG KTX_STDERR_PORTION = 4095;
inline constexpr LONG KTX_EPOLL_TIMEOUT_MS = 500;
inline constexpr ULONG KTX_BASH_CHECK_LIMIT_MS = 29999;

// What the Python handler reaches of the actor: the task list.
class IKtxTaskRunner {
public:
    virtual ~IKtxTaskRunner() = default;
    virtual void RemoveAndDestroyTask(KtxTask *task) = 0;
    virtual NTSTATUS AddTask(KtxTask *task) = 0;
    virtual void RemoveTask(KtxTask *task) = 0;
};

class RemoteResponseActor : public Actor, public IKtxTaskRunner {
public:
    explicit RemoteResponseActor(ComponentContext *context);
    ~RemoteResponseActor() override;

    NTSTATUS Initialize();
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;

    void RemoveAndDestroyTask(KtxTask *task) override;
    NTSTATUS AddTask(KtxTask *task) override;
    void RemoveTask(KtxTask *task) override;

    NTSTATUS HandleRemoteResponse(IEventBus *bus, IEvent *request);
    // One pass of reading and reporting; 255 when the last event was sent.
    NTSTATUS ProcessTaskOutput(IEventBus *bus, KtxTask *task);
    NTSTATUS CheckBash();

    // Tests: how many tasks are in the list, and whether the task event is
    // set (it is while the list is not empty).
    ULONG TaskCountForTest();
    bool IsTaskEventSetForTest() { return QvIsEventExSet(&m_TaskEvent) != FALSE; }
    KtxPythonHandler *PythonHandlerForTest() { return m_Python; }

private:
    static void TaskThreadRoutine(void *context);
    void TaskThread();
    void ReplyWorkingDirectory(IEventBus *bus, IEvent *request);
    NTSTATUS RunBashCommand(IEventBus *bus, IEvent *request);
    NTSTATUS RunPythonCommand(IEventBus *bus, IEvent *request);
    NTSTATUS CreateAndRunTask(IEvent *request, char **argv, char *workingDirectory, const Guardrails *guardrails,
                              bool *guardrailsFailed);

    Mutex m_Mutex; // the task list and the epoll descriptor
    LONG m_ThreadState = -1;
    QV_THREAD m_Thread = 0;
    int m_Epoll = -1;
    KtxTask *m_First = nullptr;
    KtxTask *m_Last = nullptr;
    QV_EVENT_EX m_TaskEvent;
    QV_EVENT_EX m_CancelEvent;
    KtxPythonHandler *m_Python = nullptr;
};

// The class-table factory (one instance per process).
NTSTATUS CreateRemoteResponseActor(ComponentContext *context, IObject **object);
