// The diagnostic trigger runner; see diagnostic_trigger_runner.h.

#include "health/diagnostics/diagnostic_trigger_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/class_table.h"
#include "health/diagnostics/event_source_diagnostic.h"
#include "response/tasks/task.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"

namespace {

struct TriggerRow {
    ULONG Trigger;
    ULONG Kinds[3];
    ULONG KindCount;
};
constexpr TriggerRow kTriggers[] = {
    {DIAGNOSTIC_TRIGGER_PROCESS, {0, 6, 0}, 2},
    {DIAGNOSTIC_TRIGGER_FILE, {2, 1, 3}, 3},
    {DIAGNOSTIC_TRIGGER_CONNECT, {4, 0, 0}, 1},
    {DIAGNOSTIC_TRIGGER_LISTEN, {5, 0, 0}, 1},
};

// The sensor's thread start waits this long for the thread to say its id.
constexpr LONG kThreadStartWaitMs = 5000;

} // namespace

DiagnosticTriggerRunner::DiagnosticTriggerRunner(ComponentContext *context) : ObjectBase(context) {}

DiagnosticTriggerRunner::~DiagnosticTriggerRunner()
{
    m_Running.store(false);
    if (m_Thread != 0) {
        QvSetEvent(&m_Wake);
        QvWaitForThread(&m_Thread, nullptr);
        m_Thread = 0;
        m_ThreadId.store(0);
    }
    QvDestroyEvent(&m_Wake);
    QvDestroyEvent(&m_Started);
    m_Lock.Destroy();
}

NTSTATUS DiagnosticTriggerRunner::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(static_cast<IDiagnosticTriggerRunner *>(this)), object);
    case IID_IDiagnosticTriggerRunner:
        return GiveInterface(static_cast<IDiagnosticTriggerRunner *>(this), object);
    case IID_ISingletonComponent:
        return GiveInterface(static_cast<ISingletonComponent *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

NTSTATUS DiagnosticTriggerRunner::Initialize()
{
    NTSTATUS status = m_Lock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not initialize diagnostic lock: %!STATUS!", status);
        return status;
    }
    status = QvInitializeEvent(&m_Wake, FALSE, FALSE);
    if (NT_SUCCESS(status)) {
        status = QvInitializeEvent(&m_Started, TRUE, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = QvCreateThread(&m_Thread, "diag", nullptr, ThreadMain, this);
    if (!NT_SUCCESS(status)) {
        m_Thread = 0;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create Diagnostic runner thread: %!STATUS!", status);
        return status;
    }
    // The loader asks for the id right after creating the runner: it is
    // there once Initialize returns.
    (void)QvWaitForEvent(&m_Started, kThreadStartWaitMs);
    return STATUS_SUCCESS;
}

void DiagnosticTriggerRunner::ThreadMain(void *context)
{
    auto *self = static_cast<DiagnosticTriggerRunner *>(context);
    self->m_ThreadId.store(static_cast<LONG>(gettid()));
    QvSetEvent(&self->m_Started);
    while (self->m_Running.load()) {
        (void)QvWaitForEvent(&self->m_Wake, -1);
        self->RunTriggers();
        QvResetEvent(&self->m_Wake);
    }
}

NTSTATUS DiagnosticTriggerRunner::GetDiagnosticThreadId(LONG *threadId)
{
    const LONG id = m_ThreadId.load();
    if (id == 0) {
        return STATUS_NOT_FOUND;
    }
    *threadId = id;
    return STATUS_SUCCESS;
}

void DiagnosticTriggerRunner::Trigger() { QvSetEvent(&m_Wake); }

void DiagnosticTriggerRunner::SetEventSourceDiagnostic(EventSourceDiagnostic *source)
{
    m_Lock.AcquireExclusive();
    m_Source = source;
    m_Lock.ReleaseExclusive();
}

void DiagnosticTriggerRunner::SetTestFileFolderForTest(const char *folder)
{
    m_Lock.AcquireExclusive();
    m_Folder = folder;
    m_Lock.ReleaseExclusive();
}

void DiagnosticTriggerRunner::SetHooksForTest(const DiagnosticTriggerHooks &hooks)
{
    m_Lock.AcquireExclusive();
    m_Hooks = hooks;
    m_Lock.ReleaseExclusive();
}

void DiagnosticTriggerRunner::RunTriggers()
{
    if (!m_Running.load()) {
        return;
    }
    m_Lock.AcquireShared();
    if (m_Source == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Triggers failed, invalid EventSourceDiagnostic ref");
        m_Lock.ReleaseShared();
        return;
    }
    for (const TriggerRow &row : kTriggers) {
        if ((m_Hooks.SkipMask & (1u << row.Trigger)) != 0) {
            continue;
        }
        bool needed = false;
        for (ULONG i = 0; i < row.KindCount; ++i) {
            needed = m_Source->MarkTriggered(row.Kinds[i]) || needed;
        }
        if (!needed) {
            continue;
        }
        NTSTATUS status = STATUS_SUCCESS;
        switch (m_Hooks.Perform != nullptr ? DIAGNOSTIC_TRIGGER_COUNT : row.Trigger) {
        case DIAGNOSTIC_TRIGGER_COUNT:
            status = m_Hooks.Perform(row.Trigger, m_Hooks.Context);
            break;
        case DIAGNOSTIC_TRIGGER_PROCESS:
            status = ProcessTrigger();
            break;
        case DIAGNOSTIC_TRIGGER_FILE: {
            UCHAR runId[DIAGNOSTIC_RUN_ID_SIZE] = {};
            (void)m_Source->GetOldestRunId(runId);
            status = FileTrigger(runId);
            break;
        }
        case DIAGNOSTIC_TRIGGER_CONNECT:
            status = NetworkConnectTrigger();
            break;
        case DIAGNOSTIC_TRIGGER_LISTEN:
            status = NetworkListenTrigger();
            break;
        }
        if (!NT_SUCCESS(status)) {
            for (ULONG i = 0; i < row.KindCount; ++i) {
                m_Source->MarkFailed(row.Kinds[i], DIAGNOSTIC_REASON_TRIGGER_FAILURE);
            }
        }
        if (m_Hooks.AfterTrigger != nullptr) {
            m_Hooks.AfterTrigger(row.Trigger, status, m_Hooks.Context);
        }
    }
    m_Lock.ReleaseShared();
    m_Passes.fetch_add(1);
}

NTSTATUS DiagnosticTriggerRunner::NetworkListenTrigger()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network Listen: Unable to bind!");
        return STATUS_NETWORK_BUSY;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network Listen: Unable to bind!");
        status = STATUS_NETWORK_BUSY;
    } else if (listen(fd, 0) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network Listen: Unable to listen!");
        status = STATUS_NETWORK_BUSY;
    } else if (m_Hooks.OnListening != nullptr) {
        m_Hooks.OnListening(fd, m_Hooks.Context);
    }
    if (close(fd) != 0 && NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network Listen: Unable to close!");
        status = STATUS_NETWORK_BUSY;
    }
    return status;
}

NTSTATUS DiagnosticTriggerRunner::NetworkConnectTrigger()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        // The attempt is the activity; without a socket there is none, so
        // the trigger fails rather than reporting an unseen connect.
        QV_TRACE(TRACE_LEVEL_ERROR, "Network Connect: Unable to create socket! %d", errno);
        return STATUS_NETWORK_BUSY;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(DIAGNOSTIC_CONNECT_PORT);
    // Nothing needs to listen there: the attempt is what is seen.
    (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    if (close(fd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Network Connect: Unable to close!");
        return STATUS_NETWORK_BUSY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DiagnosticTriggerRunner::FileTrigger(const UCHAR *runId)
{
    // The folder is world-writable: a name of this run's own, created only
    // when absent and never through a link, so no planted name is followed.
    char name[64];
    int length = snprintf(name, sizeof(name), "QVDiag_TEST.");
    for (ULONG i = 0; i < DIAGNOSTIC_RUN_ID_SIZE; ++i) {
        length += snprintf(name + length, sizeof(name) - static_cast<size_t>(length), "%02x", runId[i]);
    }
    snprintf(name + length, sizeof(name) - static_cast<size_t>(length), ".txt");
    const int folder = open(m_Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        const NTSTATUS status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "FileCreate Trigger: Could not Open File: %!STATUS!", status);
        return status;
    }
    const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const NTSTATUS status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "FileCreate Trigger: Could not Open File: %!STATUS!", status);
        close(folder);
        return status;
    }
    static const char kText[] = "Qv Diagnostic";
    static_assert(sizeof(kText) == 14);
    if (write(fd, kText, sizeof(kText)) != static_cast<ssize_t>(sizeof(kText))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileCreate Trigger: Could not Write File %!STATUS!", QvErrnoToStatus(errno));
    }
    if (close(fd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "FileCreate Trigger: Could not Close file %!STATUS!", QvErrnoToStatus(errno));
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (unlinkat(folder, name, 0) != 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "FileOpen Trigger: failed to delete file %!STATUS!", status);
    }
    close(folder);
    return status;
}

NTSTATUS DiagnosticTriggerRunner::ProcessTrigger()
{
    std::string path = QvInstallPath("sarnelctl");
    char option[] = "-g";
    char version[] = "--version";
    char *argv[] = {path.data(), option, version, nullptr};
    // One descriptor each: the child moves and closes them one by one.
    int null[3] = {-1, -1, -1};
    for (int &fd : null) {
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            const NTSTATUS status = QvErrnoToStatus(errno);
            QV_TRACE(TRACE_LEVEL_ERROR, "Process Trigger: Could not run Process: %!STATUS!", status);
            for (int opened : null) {
                if (opened >= 0) {
                    close(opened);
                }
            }
            return status;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        Task task;
        task.Initialize(argv);
        if (HostNamespacesJoined()) {
            task.m_MountNamespaceFd = GetSensorMountNamespaceFd();
        }
        task.SetKeepCapabilities(true);
        task.SetDumpable(false);
        task.ResetIsolation();
        // Its output goes nowhere: nothing of it is kept.
        status = task.Start(null[0], null[1], null[2]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Process Trigger: Could not run Process: %!STATUS!", status);
        } else {
            // Given its time to exit (so its end is seen too); the task's
            // destruction kills it after that.
            if (NT_SUCCESS(task.WaitForExitWithTimeout(DIAGNOSTIC_TOOL_TIMEOUT_MS, nullptr)) && task.HasExited()) {
                m_LastToolExitCode.store(task.GetExitCode());
            }
        }
    }
    for (int fd : null) {
        close(fd);
    }
    return status;
}

NTSTATUS CreateDiagnosticTriggerRunnerInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<DiagnosticTriggerRunner, CLID_DiagnosticTriggerRunner>(context, object);
}
