#define QV_TRACE_FACILITY 6
#include "sensor/sensor_main.h"

#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error_manager.h"
#include "files/hash_context.h"
#include "health/telemetry.h"
#include "response/tasks/task.h"
#include "runtime/base/process_hooks.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/services.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/host/os_release.h"
#include "sensor/agent.h"
#include "sensor/blocklist/bpf_blocklist.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/modules/kmod_archive.h"
#include "sensor/state/pid_file.h"
#include "sensor/state/sfm_manager.h"
#include "sensor/state/state_records.h"
#include "sensor/state/tls_library.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"

namespace {

// How far start-up came, for the clean-up of a fatal error and the exit
// handler. Written on the main thread only.
struct StartupState {
    bool Telemetry = false;
    bool Store = false;
    bool Sfm = false;
    bool Registry = false;
    bool Blocklist = false;
    bool Cgroups = false;
};
StartupState g_Started;

// The descriptor limit the sensor found, for the children it starts.
std::atomic<ULONG64> g_InheritedSoft{0};
std::atomic<ULONG64> g_InheritedHard{0};

struct LibraryRow {
    bool Constructed;
    NTSTATUS (*Constructor)();
    void (*Destructor)();
};
// The TLS library, then those the program adds (the kernel-module build's
// netlink libraries).
constexpr size_t kLibraryRows = 4;
LibraryRow g_LibraryTable[kLibraryRows] = {
    {false, LoadTlsLibrary, UnloadTlsLibrary},
};
size_t g_LibraryCount = 1;

void StartupCleanup()
{
    if (g_Started.Cgroups) {
        RemoveSensorCgroups();
    }
    if (g_Started.Sfm) {
        DestroySfmManager();
    }
    RunLibraryDestructors();
    if (g_Started.Blocklist) {
        BpfBlocklistUninitialize();
    }
    if (g_Started.Registry) {
        QvRegistryUninitialize();
    }
    if (g_Started.Store) {
        SimpleStoreClose();
    }
    if (g_Started.Telemetry) {
        ShutdownTelemetry();
    }
}

[[noreturn]] void Fatal(NTSTATUS status)
{
    StartupCleanup();
    _exit(static_cast<int>(status));
}

// The registry store, then the BPF blocklist whose saved rule file name the
// settings store keeps; a blocklist failure closes the registry again.
NTSTATUS InitializeRegistryAndBlocklist()
{
    NTSTATUS status = QvRegistryInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fatal error couldn't initialize QvRegistry: %!STATUS!", status);
        return status;
    }
    g_Started.Registry = true;
    status = BpfBlocklistInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fatal error couldn't initialize BpfBlocklist: %!STATUS!", status);
        QvRegistryUninitialize();
        g_Started.Registry = false;
        return status;
    }
    g_Started.Blocklist = true;
    return STATUS_SUCCESS;
}

void AgentExitHandler()
{
    QV_TRACE(TRACE_LEVEL_VERBOSE, "exit handler: agent");
    WriteSensorCrashData(1);
    BpfBlocklistUninitialize();
    g_Started.Blocklist = false;
    StopAgent(); // the registry store closes with the core
    g_Started.Registry = false;
    RemoveSensorCgroups();
    g_Started.Cgroups = false;
    DestroySfmManager();
    g_Started.Sfm = false;
    DeleteSensorCrashData();
    SimpleStoreClose();
    g_Started.Store = false;
    if (g_Started.Telemetry) {
        ShutdownTelemetry();
        g_Started.Telemetry = false;
    }
    ShutdownHook();
}

void PidFileExitHandler()
{
    QV_TRACE(TRACE_LEVEL_VERBOSE, "exit handler: PID file");
    (void)RemoveSensorPidFile();
}

void BackendExitHandler()
{
    QV_TRACE(TRACE_LEVEL_VERBOSE, "exit handler: back-end execution");
    BackendExecExitHandler();
}

void OnHangup()
{
    ULONG flags = 0;
    const NTSTATUS status = ReadAgentFlags(&flags);
    const ULONG kept = QvGetAgentFlags();
    const char *errorLog = (kept & 1) != 0 ? "ON" : "OFF";
    // The operator line goes to syslog through the error manager and, for
    // whoever reads the sensor's log, into the log as well.
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND) {
        ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, 6, "AFLAGS updated to %x. error_log is now %s", kept,
                                 errorLog);
        QV_TRACE(TRACE_LEVEL_INFORMATION, "AFLAGS updated to %x. error_log is now %s", kept, errorLog);
    } else {
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, 6, "AFLAGS updated with error 0x%08x to %x. error_log is now %s",
                                 static_cast<unsigned>(status), kept, errorLog);
        QV_TRACE(TRACE_LEVEL_ERROR, "AFLAGS updated with error %!STATUS! to %x. error_log is now %s", status, kept,
                 errorLog);
    }
    ReopenTraceLog();
}

[[noreturn]] void WaitForSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    QV_TRACE(TRACE_LEVEL_WARNING, "info: BPF agent is ready");
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        switch (signal) {
        case SIGHUP:
            OnHangup();
            break;
        case SIGQUIT:
            ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, 6, "caught SIGQUIT, generating core dump.");
            QV_TRACE(TRACE_LEVEL_ERROR, "caught SIGQUIT, generating core dump.");
            abort();
        case SIGTERM:
            exit(15);
        case SIGPIPE:
            break;
        default:
            QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected signal %d", signal);
            break;
        }
    }
}

} // namespace

NTSTATUS CheckCommandLine(int argc, char **argv)
{
    if (argc <= 1) {
        return STATUS_SUCCESS;
    }
    // The kernel-module build takes "--sticky", as often as it is given; the
    // arguments are checked before any takes effect.
    if (GetRunningSensorBuild() == SENSOR_BUILD_KERNEL) {
        for (int i = 1; i < argc; ++i) {
            if (strcmp(argv[i], "--sticky") != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Argument %d not understood", i);
                return STATUS_INVALID_PARAMETER;
            }
        }
        for (int i = 1; i < argc; ++i) {
            ClearStickyBackend();
        }
        return STATUS_SUCCESS;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Argument %d not understood", 1);
    return STATUS_INVALID_PARAMETER;
}

void CloseInheritedDescriptors()
{
    // Every inherited descriptor, however sparse: stopping at the first free
    // number would leave those beyond a hole open.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    rlimit files{};
    const long last = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(files.rlim_cur) - 1
                          : 65535;
    for (long fd = 3; fd <= last; ++fd) {
        close(static_cast<int>(fd));
    }
}

int ProbeUtf8Conversion()
{
    iconv_t conversion = iconv_open("UTF8", "UTF8");
    if (conversion == reinterpret_cast<iconv_t>(-1)) {
        return errno;
    }
    iconv_close(conversion);
    return 0;
}

bool AddSensorLibrary(NTSTATUS (*load)(), void (*unload)())
{
    if (g_LibraryCount == kLibraryRows) {
        return false;
    }
    g_LibraryTable[g_LibraryCount++] = {false, load, unload};
    return true;
}

NTSTATUS RunLibraryConstructors()
{
    for (size_t i = 0; i < g_LibraryCount; ++i) {
        const NTSTATUS status = g_LibraryTable[i].Constructor();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to initialized library ctor index %lu: %!STATUS!",
                     static_cast<unsigned long>(i), status);
            RunLibraryDestructors();
            return status;
        }
        g_LibraryTable[i].Constructed = true;
    }
    return STATUS_SUCCESS;
}

void RunLibraryDestructors()
{
    // The last loaded first.
    for (size_t i = g_LibraryCount; i-- > 0;) {
        LibraryRow &row = g_LibraryTable[i];
        if (row.Constructed) {
            row.Destructor();
            row.Constructed = false;
        }
    }
}

void RaiseResourceLimits()
{
    const rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
    (void)setrlimit(RLIMIT_CORE, &core);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return;
    }
    g_InheritedSoft.store(files.rlim_cur);
    g_InheritedHard.store(files.rlim_max);
    // Task children get the old limit back before they run their program.
    SetSavedFileDescriptorLimit(files.rlim_cur, files.rlim_max);
    constexpr rlim_t kMinimum = 10240;
    // RLIM_INFINITY is the largest value, so max keeps it.
    const rlimit raised = {files.rlim_cur > kMinimum ? files.rlim_cur : kMinimum,
                           files.rlim_max > kMinimum ? files.rlim_max : kMinimum};
    (void)setrlimit(RLIMIT_NOFILE, &raised);
}

void GetInheritedDescriptorLimit(ULONG64 *soft, ULONG64 *hard)
{
    *soft = g_InheritedSoft.load();
    *hard = g_InheritedHard.load();
}

namespace {

// The back end the settings ask for: this build goes on, or the other one
// is executed in its place (fatal when that fails).
void SelectBackend(const char *program)
{
    ULONG target = 0;
    ULONG action = 0;
    NTSTATUS status = CheckSensorBackend(&target, &action);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fatal error checking sensor backend: %!STATUS!", status);
        QvSyslog(LOG_ERR, "Fatal error checking sensor backend: %x", static_cast<unsigned>(status));
        Fatal(status);
    }
    if (action == BACKEND_ACTION_STICKY) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "Could not switch backends because of --sticky.  Continuing with the current backend (%s).", program);
        QvSyslog(LOG_WARNING, "Could not switch backends.  Continuing with current backend.");
        return;
    }
    if (action == BACKEND_ACTION_SWITCH) {
        g_Started.Store = false; // the selection closes it before the execution
    }
    status = CarryOutBackendSelection(target, action);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Fatal error carrying out backend selection: %!STATUS!", status);
        QvSyslog(LOG_ERR, "Fatal error carrying out backend selection: %x", static_cast<unsigned>(status));
        Fatal(status);
    }
}

// A requested capture provisioning is reset; otherwise the golden
// configuration's metadata must hold (both fatal when they fail).
void CheckCaptureProvisioning()
{
    BOOLEAN captureRequested = FALSE;
    NTSTATUS status = ReadCaptureProvisioning(&captureRequested);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read capture provisioning state: %!STATUS!", status);
        captureRequested = FALSE;
    }
    if (captureRequested) {
        status = ResetCaptureProvisioning();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Failed to reset capture provisioning completion stateor golden sensor metadata: %!STATUS!",
                     status);
            Fatal(status);
        }
        return;
    }
    status = ValidateGoldenConfigMetadata();
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_ERROR, 11, nullptr, nullptr, 0, "Failed to validate golden config metadata: %!STATUS!",
                status);
        Fatal(status);
    }
}

} // namespace

void SensorMain(int argc, char **argv, SENSOR_BUILD build)
{
    // First of all, so that every thread created from here on inherits the
    // full mask and the handled signals reach only the main thread's wait.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    SetRunningSensorBuild(build);

    CloseInheritedDescriptors();
    (void)setlocale(LC_CTYPE, "en_US.UTF-8");
    (void)ProbeUtf8Conversion();
    QvApplyTestRootFromEnvironment();
    InitializeSensorTraceLog(build == SENSOR_BUILD_KERNEL);
    atexit(BackendExitHandler);

    NTSTATUS status = CheckCommandLine(argc, argv);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unable to parse command-line parameters.");
        Fatal(status);
    }

    StartupHook();
    QvInstallTelemetryServices(GetTelemetryServices());
    QvInstallHashServices(GetFileHashServices());
    QvInstallSettingsReader(GetSimpleStoreSettingsReader());
    status = QvCheckRuntimeServices();
    if (!NT_SUCCESS(status)) {
        Fatal(status);
    }
    status = InitializeTelemetryRoot();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot initialize telemetry: %!STATUS!.", status);
    } else {
        g_Started.Telemetry = true;
    }

    status = SimpleStoreInitialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed simple store initialization: %!STATUS!", status);
        Fatal(status);
    }
    g_Started.Store = true;
    LogLevelUpdate();

    status = CreateSfmManager();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "SFM Manager initialization failed: %!STATUS!.", status);
        Fatal(status);
    }
    g_Started.Sfm = true;

    DetectNamespacedSensor();
    SetHostNamespacesJoinedRoutine(&HostNamespacesJoined);
    QV_TRACE(TRACE_LEVEL_WARNING, "info: Running the BPF agent");

    // The BPF blocklist joins the registry store here once it is built.
    if (!IsInNonInitNamespace()) {
        status = InitializeRegistryAndBlocklist();
        if (!NT_SUCCESS(status)) {
            Fatal(status);
        }
    }

    SelectBackend(argc > 0 ? argv[0] : "???");

    RaiseResourceLimits();

    status = RunLibraryConstructors();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unable to initialize dynamic libraries.");
        Fatal(status);
    }

    if (IsInNonInitNamespace()) {
        if (build == SENSOR_BUILD_KERNEL) {
            SetModuleArchivePath(KernelModuleArchivePath().c_str());
        }
        if (!NT_SUCCESS(InitializeNamespaceContext())) {
            QV_TRACE(TRACE_LEVEL_WARNING, "failed switch to init namespace");
        }
        status = InitializeRegistryAndBlocklist();
        if (!NT_SUCCESS(status)) {
            Fatal(status);
        }
    }

    CheckCaptureProvisioning();

    status = AcquireSensorPidFile();
    if (!NT_SUCCESS(status)) {
        Fatal(status);
    }
    atexit(PidFileExitHandler);
    (void)ReadSensorPidFile();

    SensorCrashData();

    g_Started.Cgroups = true;
    (void)InitializeSensorCgroup();
    (void)InitializeSandboxCgroup();

    status = StartAgent();
    if (!NT_SUCCESS(status)) {
        Fatal(status);
    }
    atexit(AgentExitHandler);

    WaitForSignals();
}
