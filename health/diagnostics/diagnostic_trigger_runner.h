#pragma once
// DiagnosticTriggerRunner (class 0x4F5): the "diag" thread that performs the
// activities a diagnostic run waits to see as events: a program run, a test
// file, a loopback connect and a listen. The eBPF programs let this one
// thread of the sensor through their own-process exclusion.

#include <atomic>
#include <string>

#include "bpf/loader/diagnostic_trigger_runner.h"
#include "core/event_components.h"
#include "core/object.h"
#include "runtime/sync/event.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"

enum : ULONG {
    DIAGNOSTIC_TRIGGER_PROCESS = 0,
    DIAGNOSTIC_TRIGGER_FILE = 1,
    DIAGNOSTIC_TRIGGER_CONNECT = 2,
    DIAGNOSTIC_TRIGGER_LISTEN = 3,
    DIAGNOSTIC_TRIGGER_COUNT = 4,
};

inline constexpr USHORT DIAGNOSTIC_CONNECT_PORT = 61695;
// The control tool's run ends within this, well inside a run's wait.
inline constexpr LONG DIAGNOSTIC_TOOL_TIMEOUT_MS = 10000;

// Test seams: triggers to leave out, one to perform in place of the real
// activity, and calls while the listen socket is listening and after each
// trigger.
struct DiagnosticTriggerHooks {
    ULONG SkipMask = 0; // bit per trigger
    NTSTATUS (*Perform)(ULONG trigger, void *context) = nullptr;
    void (*OnListening)(int fd, void *context) = nullptr;
    void (*AfterTrigger)(ULONG trigger, NTSTATUS status, void *context) = nullptr;
    void *Context = nullptr;
};

class DiagnosticTriggerRunner : public ObjectBase, public IDiagnosticTriggerRunner, public ISingletonComponent {
public:
    explicit DiagnosticTriggerRunner(ComponentContext *context);
    ~DiagnosticTriggerRunner() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize();
    void OnConfigurationCommitted(ComponentContext *context) override { m_Context = context; }
    NTSTATUS GetDiagnosticThreadId(LONG *threadId) override;
    void Trigger() override;
    void SetEventSourceDiagnostic(EventSourceDiagnostic *source) override;

    // The test file's folder ("/var/tmp" unless a test sets another).
    // Both taken under the lock a pass holds.
    void SetTestFileFolderForTest(const char *folder);
    void SetHooksForTest(const DiagnosticTriggerHooks &hooks);
    // The control tool's exit code of the last run (-1 before one ended).
    int GetLastToolExitCodeForTest() const { return m_LastToolExitCode.load(); }
    // Passes made so far.
    ULONG GetPassCountForTest() const { return m_Passes.load(); }

    NTSTATUS ProcessTrigger();
    NTSTATUS FileTrigger(const UCHAR *runId);
    NTSTATUS NetworkConnectTrigger();
    NTSTATUS NetworkListenTrigger();

private:
    static void ThreadMain(void *context);
    void RunTriggers();

    std::atomic<bool> m_Running{true};
    QV_EVENT m_Wake{};
    QV_EVENT m_Started{};
    QV_THREAD m_Thread = 0;
    std::atomic<LONG> m_ThreadId{0};
    RwLock m_Lock;
    EventSourceDiagnostic *m_Source = nullptr;
    std::string m_Folder = "/var/tmp";
    DiagnosticTriggerHooks m_Hooks;
    std::atomic<int> m_LastToolExitCode{-1};
    std::atomic<ULONG> m_Passes{0};
};

NTSTATUS CreateDiagnosticTriggerRunnerInstance(ComponentContext *context, IObject **object);
