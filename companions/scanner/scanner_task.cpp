// The scanner task, its sandbox rules, the scan job queue and the manager
// that runs the jobs.

#include "companions/scanner/scanner_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "companions/scanner/scanner_content.h"
#include "companions/scanner/scanner_results.h"
#include "core/component_manager.h"
#include "core/error_manager.h"
#include "response/tasks/sandbox_provider.h"
#include "response/tasks/seccomp_filter.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/text/strings.h"
#include "runtime/work/work_queue.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

size_t (*g_FindViolations)(char *buffer, size_t size, const char *pattern) = FindSeccompViolations;

// The 15 characters the kernel keeps of the program's name, quoted as the
// audit and kernel logs show it.
constexpr char kAuditPattern[] = " comm=\"sarnel-xvb-scan\"";

// The package manager's owner and mode of the files it links in.
constexpr mode_t kPackageFileMode = 0640;
// The scanner's copies: its group reads them, and only root changes them.
constexpr mode_t kScannerFileMode = 0440;

// The scanner's group (its own, no other user has it) reads the file the
// sensor wrote.
NTSTATUS GiveFileTo(const char *path, ULONG id)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return QvErrnoToStatus(errno);
    }
    const NTSTATUS status = fchown(fd, static_cast<uid_t>(-1), id) == 0 ? STATUS_SUCCESS : QvErrnoToStatus(errno);
    close(fd);
    return status;
}

NTSTATUS CopyBytes(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? STATUS_SUCCESS : QvErrnoToStatus(errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return QvErrnoToStatus(put < 0 ? errno : EIO);
            }
            done += put;
        }
    }
}

// One file of the folder replaced by a copy that the scanner's group reads.
NTSTATUS GiveCopyTo(int dir, const char *name, ULONG id)
{
    const int source = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        return QvErrnoToStatus(errno);
    }
    struct stat st;
    if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(source);
        return STATUS_SUCCESS; // only regular files are the package's
    }
    const std::string temporary = std::string(".") + name + ".scanner";
    (void)unlinkat(dir, temporary.c_str(), 0);
    const int copy = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (copy < 0) {
        const NTSTATUS status = QvErrnoToStatus(errno);
        close(source);
        return status;
    }
    NTSTATUS status = fchown(copy, 0, id) == 0 && fchmod(copy, kScannerFileMode) == 0 ? STATUS_SUCCESS
                                                                                      : QvErrnoToStatus(errno);
    if (NT_SUCCESS(status)) {
        status = CopyBytes(source, copy);
    }
    close(source);
    if (close(copy) != 0 && NT_SUCCESS(status)) {
        status = QvErrnoToStatus(errno);
    }
    if (NT_SUCCESS(status) && renameat(dir, temporary.c_str(), dir, name) != 0) {
        status = QvErrnoToStatus(errno);
    }
    if (!NT_SUCCESS(status)) {
        (void)unlinkat(dir, temporary.c_str(), 0);
    }
    return status;
}

// Calls visit for every entry of the folder that is not hidden (the package
// manager's and our own temporaries begin with '.').
template <typename Visit>
NTSTATUS ForEachFile(const std::string &directory, Visit visit)
{
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return QvErrnoToStatus(errno);
    }
    const int listed = dup(dir);
    DIR *walk = listed >= 0 ? fdopendir(listed) : nullptr;
    if (walk == nullptr) {
        const NTSTATUS status = QvErrnoToStatus(errno);
        if (listed >= 0) {
            close(listed);
        }
        close(dir);
        return status;
    }
    // The names first: the walk itself must not meet the renamed copies.
    std::vector<std::string> names;
    for (const dirent *entry; (entry = readdir(walk)) != nullptr;) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(walk);
    NTSTATUS status = STATUS_SUCCESS;
    for (const std::string &name : names) {
        const NTSTATUS one = visit(dir, name.c_str());
        if (!NT_SUCCESS(one) && NT_SUCCESS(status)) {
            status = one;
        }
    }
    close(dir);
    return status;
}

} // namespace

NTSTATUS GiveWorkingFilesTo(const std::string &directory, ULONG id)
{
    return ForEachFile(directory, [id](int dir, const char *name) { return GiveCopyTo(dir, name, id); });
}

NTSTATUS TakeBackWorkingFiles(const std::string &directory, ULONG id)
{
    return ForEachFile(directory, [id](int dir, const char *name) {
        const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return errno == ENOENT || errno == ELOOP ? STATUS_SUCCESS : QvErrnoToStatus(errno);
        }
        struct stat st;
        NTSTATUS status = STATUS_SUCCESS;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_gid == id &&
            (fchown(fd, 0, 0) != 0 || fchmod(fd, kPackageFileMode) != 0)) {
            status = QvErrnoToStatus(errno);
        }
        close(fd);
        return status;
    });
}

// ---- Rules --------------------------------------------------------------------------------

void XvbSandboxRules::Point()
{
    m_PathPointers.clear();
    for (const std::string &path : m_ReadOnlyPaths) {
        m_PathPointers.push_back(path.c_str());
    }
    m_PathPointers.push_back(nullptr);
}

NTSTATUS BuildXvbSandboxRules(const SandboxInfo &info, XvbSandboxRules *rules)
{
    if (!info.HasPaths) {
        QV_TRACE(TRACE_LEVEL_ERROR, "XVB MountNSPaths not found in channel file");
        return STATUS_INVALID_PARAMETER;
    }
    if (info.Paths.Paths == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "XVB MountNSPaths Paths is null");
        return STATUS_INVALID_PARAMETER;
    }
    if (!info.HasSeccompProgram) {
        QV_TRACE(TRACE_LEVEL_ERROR, "XVB Seccomp rules not found in channel file");
        return STATUS_INVALID_PARAMETER;
    }
    // The record holds at most this many bytes; a longer count would read
    // beyond it.
    if (info.SeccompProgramLength > sizeof(info.SeccompProgram)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "XVB Seccomp rules bad size");
        return STATUS_INVALID_PARAMETER;
    }
    XvbSandboxRules built;
    try {
        for (USHORT i = 0; i + 1 < info.Paths.EntryCount || (i == 0 && info.Paths.EntryCount == 1); ++i) {
            const char *path = info.Paths.Paths[i];
            if (path == nullptr) {
                continue;
            }
            built.m_ReadOnlyPaths.emplace_back(path, strnlen(path, 4096));
        }
        const size_t count = info.SeccompProgramLength / sizeof(sock_filter);
        if (count == 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "No seccomp filter specified - running without syscall restrictions");
        } else {
            built.m_Seccomp.resize(count);
            memcpy(built.m_Seccomp.data(), info.SeccompProgram, count * sizeof(sock_filter));
        }
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (built.m_Seccomp.size() > SCANNER_MAX_SECCOMP_INSTRUCTIONS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp filter too large: %zu rules (maximum %zu)", built.m_Seccomp.size(),
                 static_cast<size_t>(SCANNER_MAX_SECCOMP_INSTRUCTIONS));
        status = STATUS_INVALID_PARAMETER;
    }
    for (size_t i = 0; NT_SUCCESS(status) && i < built.m_ReadOnlyPaths.size(); ++i) {
        const std::string &path = built.m_ReadOnlyPaths[i];
        if (path.empty()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace contains empty path at index %zu", i);
            status = STATUS_INVALID_PARAMETER;
        } else if (path.find("..") != std::string::npos) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace path contains '..': %s", path.c_str());
            status = STATUS_INVALID_PARAMETER;
        } else if (path[0] != '/') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Mount namespace path is not absolute: %s", path.c_str());
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "XVB rules validation failed: %!STATUS!", status);
        return STATUS_INVALID_PARAMETER;
    }
    *rules = std::move(built);
    rules->Point();
    return STATUS_SUCCESS;
}

NTSTATUS GetXvbSandboxRules(ComponentContext *context, const char *useCase, XvbSandboxRules *rules)
{
    if (useCase == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ISandboxProvider *provider = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(context, CLID_SandboxProvider, IID_ISandboxProvider,
                                                         reinterpret_cast<void **>(&provider));
    if (!NT_SUCCESS(status) || provider == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get handle to XVB Sandbox provider component: %!STATUS!", status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    std::unique_ptr<SandboxInfo> info(new (std::nothrow) SandboxInfo());
    if (info == nullptr) {
        ReleaseInterface(provider);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = provider->GetSandboxInfo(info.get(), useCase);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get XVB sandbox info for UseCase: %s: %!STATUS!", useCase, status);
    } else {
        status = BuildXvbSandboxRules(*info, rules);
        provider->FreeSandboxInfo(info.get());
    }
    ReleaseInterface(provider);
    return status;
}

// ---- The task --------------------------------------------------------------------------

void XvbScannerTask::SetViolationFinderForTest(size_t (*finder)(char *, size_t, const char *))
{
    g_FindViolations = finder != nullptr ? finder : FindSeccompViolations;
}

XvbScannerTask::~XvbScannerTask() { End(); }

NTSTATUS XvbScannerTask::Start(const std::string &program, const std::vector<std::string> &arguments,
                               const std::string &workingDirectory, const XvbSandboxRules &rules,
                               const std::vector<std::string> &writable, SensorCgroup *cgroup)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Running.load()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Task already running");
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    // A task that ended is made afresh: its earlier settings do not carry over.
    m_Task.~Task();
    new (&m_Task)::Task();
    m_Task.Initialize();
    m_Audit[0] = '\0';
    m_ExitCode = 0;
    m_TerminateStatus = STATUS_SUCCESS;
    try {
        m_Arguments.clear();
        m_Arguments.push_back(program);
        m_Arguments.insert(m_Arguments.end(), arguments.begin(), arguments.end());
        m_Argv.clear();
        for (std::string &argument : m_Arguments) {
            m_Argv.push_back(argument.data());
        }
        m_Argv.push_back(nullptr);
        // The program is executed inside the private root, so it is one of
        // the paths the root holds.
        m_ReadOnly = rules.m_ReadOnlyPaths;
        m_ReadOnly.push_back(program);
        m_ReadOnlyPointers.clear();
        for (const std::string &path : m_ReadOnly) {
            m_ReadOnlyPointers.push_back(path.c_str());
        }
        m_ReadOnlyPointers.push_back(nullptr);
        m_Writable = writable;
        m_WritablePointers.clear();
        for (const std::string &path : m_Writable) {
            m_WritablePointers.push_back(path.c_str());
        }
        m_WritablePointers.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Insufficient memory for task arguments %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not create the commandline %!STATUS!", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = m_Task.SetArgv(m_Argv.data());
    if (NT_SUCCESS(status)) {
        status = m_Task.SetWorkingDirectory(workingDirectory.c_str());
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsSeccompFilterSupported()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Seccomp is not supported.");
        return STATUS_APP_INIT_FAILURE;
    }
    // A scanner the cloud drives keeps the sensor's network but nothing else
    // of the sensor's: no system-call program, no start.
    if (rules.m_Seccomp.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "No seccomp filter specified - not starting the scanner without syscall restrictions");
        return STATUS_INVALID_PARAMETER;
    }
    m_Task.SetDumpable(false);
    m_Task.SetKillOnParentExit(true);
    m_Task.ResetIsolation();
    m_Task.SetRandomCredentials(true);
    m_Task.SetKeepCapabilities(true);
    m_Task.SetAmbientCapabilities(true);
    const ULONG netRaw = CAP_NET_RAW;
    m_Task.AddKeptCapabilities(&netRaw, 1);
    m_Task.SetProcessLimit(SCANNER_PROCESS_MAX);
    m_Task.SetNewMountNamespace(m_ReadOnlyPointers.data(), m_WritablePointers.data());
    // The package's files are root's: the scanner's user gets its copies
    // before it runs.
    const ULONG id = m_Task.ReserveRandomCredentials();
    if (id == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No free random credentials for the scanner");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_FilesDirectory = workingDirectory;
    m_FilesId = id;
    status = GiveWorkingFilesTo(workingDirectory, id);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to give the scanner its package files: %!STATUS!", status);
        TakeBackFiles();
        return status;
    }
    status = m_Task.SetSeccompFilter(rules.m_Seccomp.data(), static_cast<USHORT>(rules.m_Seccomp.size()));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to set seccomp filter: %!STATUS!", status);
        TakeBackFiles();
        return status;
    }
    status = m_Pipes.Create();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialise Task communication: %!STATUS!", status);
        TakeBackFiles();
        return status;
    }
    int commandRead = -1;
    int responseWrite = -1;
    status = m_Pipes.GetChildDescriptors(&commandRead, &responseWrite);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get task read and write fds: %!STATUS!", status);
        m_Pipes.Close();
        TakeBackFiles();
        return status;
    }
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "open() failed for capturing stdout");
    }
    const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err < 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "open() failed for capturing stderr");
    }
    const int map[] = {-1, out, err, commandRead, responseWrite};
    status = m_Task.Start(map, 5, cgroup);
    const int startErrno = errno;
    if (out >= 0) {
        close(out);
    }
    if (err >= 0) {
        close(err);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start the XVB Scanner Task executable: %!STATUS! errno %!ERRNO!", status,
                 startErrno);
        m_Pipes.Close();
        TakeBackFiles();
        return status;
    }
    m_Pipes.CloseChildDescriptors();
    m_Uid = m_Task.GetRandomId();
    m_Running = true;
    return STATUS_SUCCESS;
}

void XvbScannerTask::End()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Pipes.Close();
    // While the id is still the scanner's.
    TakeBackFiles();
    if (m_Task.m_Started && !m_Task.HasExited()) {
        (void)m_Task.Terminate(SIGKILL);
    }
    const bool wasRunning = m_Running.exchange(false);
    if (!m_Task.HasExited() || !wasRunning) {
        return;
    }
    m_TerminateStatus = m_Task.GetStatus();
    m_ExitCode = m_Task.GetExitCode();
    if (m_ExitCode == SIGSYS && m_Audit[0] == '\0') {
        const size_t found = g_FindViolations(m_Audit, SCANNER_AUDIT_SIZE - 1, kAuditPattern);
        if (found >= 1 && found <= SCANNER_AUDIT_SIZE - 1) {
            m_Audit[found - 1] = '\0';
        } else {
            snprintf(m_Audit, sizeof(m_Audit), "%s", SCANNER_NO_AUDIT_TEXT);
        }
    }
    QV_TRACE(TRACE_LEVEL_INFORMATION,
             "Task Final State - IsCompleted: %d, TerminateStatus: %!STATUS!, ExitCode: %d, AuditBuffer: [%s]",
             m_Task.HasExited() ? 1 : 0, m_TerminateStatus, m_ExitCode, m_Audit);
}

void XvbScannerTask::TakeBackFiles()
{
    if (m_FilesId == 0) {
        return;
    }
    const NTSTATUS status = TakeBackWorkingFiles(m_FilesDirectory, m_FilesId);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to take the package files back from the scanner: %!STATUS!", status);
    }
    m_FilesId = 0;
}

NTSTATUS XvbScannerTask::Exchange(const ScannerCommand &command, ScannerResponse *response, LONG timeoutMs)
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_Task.m_Started) {
            m_Task.UpdateStatus();
        }
        if (!m_Task.m_Started || m_Task.HasExited()) {
            TakeBackFiles(); // its id is free again
            QV_TRACE(TRACE_LEVEL_ERROR, "Task exited abnormally");
            return STATUS_REMOTE_DISCONNECT;
        }
    }
    return ExchangeOverPipes(&m_Pipes, command, response, timeoutMs);
}

NTSTATUS XvbScannerTask::Checked(const ScannerCommand &command, LONG timeoutMs, const char *failure)
{
    ScannerResponse response;
    NTSTATUS status = Exchange(command, &response, timeoutMs);
    if (status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
        return status;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, failure, status);
        return status;
    }
    return CheckResponseStatus(command, response);
}

NTSTATUS XvbScannerTask::ScriptsInit(const char *logPath)
{
    if (!m_Running.load() || m_ScanInProgress.load()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Task not running or scan already in progress");
        return STATUS_INVALID_TASK_STATE;
    }
    if (logPath == nullptr || logPath[0] == '\0') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid log path");
        return STATUS_INVALID_PARAMETER;
    }
    return Checked(ScriptsInitCommand(logPath), SCANNER_INIT_TIMEOUT_MS,
                   "scripts-init command sending failed %!STATUS!");
}

NTSTATUS XvbScannerTask::ScriptsInitSigned(const char *logPath, ScannerBytes signature, ScannerBytes certificate,
                                           const char *rootCaIndex, const std::vector<std::string> &scripts)
{
    if (!m_Running.load() || m_ScanInProgress.load()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Task not running or scan already in progress");
        return STATUS_INVALID_TASK_STATE;
    }
    const struct {
        bool empty;
        const char *message;
    } checks[] = {
        {logPath == nullptr || logPath[0] == '\0', "Invalid log path"},
        {signature.Data == nullptr || signature.Length == 0, "Invalid signature"},
        {certificate.Data == nullptr || certificate.Length == 0, "Invalid certificate"},
        {rootCaIndex == nullptr || rootCaIndex[0] == '\0', "Invalid root CA index"},
    };
    for (const auto &check : checks) {
        if (check.empty) {
            QV_TRACE(TRACE_LEVEL_ERROR, "%s", check.message);
            return STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS status = Checked(ScriptsInitCommand(logPath, rootCaIndex, signature, certificate), SCANNER_INIT_TIMEOUT_MS,
                              "scripts-init command sending failed %!STATUS!");
    if (status != STATUS_SUCCESS || scripts.empty()) {
        return status;
    }
    return Checked(ScriptsSelectCommand(&scripts), SCANNER_INIT_TIMEOUT_MS,
                   "scripts-select command sending failed %!STATUS!");
}

NTSTATUS XvbScannerTask::RunScan(const char *outputPath, const char *argumentLine)
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!m_Running.load() || m_ScanInProgress.load()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Task not running or scan already in progress");
            return STATUS_INVALID_TASK_STATE;
        }
        if (outputPath == nullptr || outputPath[0] == '\0') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid output path");
            return STATUS_INVALID_PARAMETER;
        }
        if (argumentLine == nullptr || argumentLine[0] == '\0') {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid nmap arguments");
            return STATUS_INVALID_PARAMETER;
        }
        m_ScanInProgress = true;
    }
    const NTSTATUS status = Checked(RunScanCommand(outputPath, argumentLine), SCANNER_NO_TIMEOUT,
                                    "runscan command sending failed %!STATUS!");
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_ScanInProgress = false;
    }
    m_ScanEnded.notify_all();
    return status;
}

NTSTATUS XvbScannerTask::Quit()
{
    if (!m_ScanInProgress.load() && !m_Running.load()) {
        return STATUS_PROCESS_NOT_SIGNALLED;
    }
    ScannerResponse response;
    const NTSTATUS status = Exchange(QuitCommand(), &response, SCANNER_QUIT_TIMEOUT_MS);
    if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_WARNING, "quit command sending failed %!STATUS!", status);
    }
    // A scan waiting on the worker is woken, and the pipes are closed only
    // once it has left them.
    m_Pipes.CancelWait();
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_ScanEnded.wait_for(guard, std::chrono::seconds(30), [this] { return !m_ScanInProgress.load(); });
    }
    End();
    return STATUS_SUCCESS;
}

// ---- The job queue -------------------------------------------------------------------------

struct ScanJob {
    ULONG Kind;
    SandboxManager *Manager;
    ScanCompletion Completion;
    UCHAR RequestId[16];
    XvbChannelFile *Content = nullptr;
    ResultFilesParams *Files = nullptr;
    std::string ScanCommand;

    ~ScanJob()
    {
        if (Content != nullptr) {
            Content->Release();
        }
        if (Files != nullptr) {
            Files->Release();
        }
    }
};

namespace {

void RunJob(void *context)
{
    auto *job = static_cast<ScanJob *>(context);
    const NTSTATUS status = job->Kind == 1 ? job->Manager->RunStartJob()
                                           : job->Manager->RunScanJob(job->ScanCommand, job->Files, job->Content);
    if (!job->Manager->Stopping() && job->Completion) {
        job->Completion(job->RequestId, status);
    }
}

void DeleteJob(void *context) { delete static_cast<ScanJob *>(context); }

} // namespace

NTSTATUS ScanJobQueue::Initialize()
{
    auto *queue = new (std::nothrow) WorkQueue(FALSE, 1);
    if (queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create a WorkQueue instance");
        return STATUS_NO_MEMORY;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"NetworkScanWorkQueue");
    const NTSTATUS status = queue->Initialize(&name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init sync workqueue instance. Status=%!STATUS!", status);
        delete queue;
        return status;
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Queue = queue;
    m_ShuttingDown = false;
    return STATUS_SUCCESS;
}

NTSTATUS ScanJobQueue::Schedule(ScanJob *job)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_ShuttingDown || m_Queue == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule the job. Shutdown in progress");
        delete job;
        return STATUS_SHUTDOWN_IN_PROGRESS;
    }
    const NTSTATUS status = m_Queue->CreateAndActivateWorkItem(RunJob, DeleteJob, job, this, 100);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule the job. Status=%!STATUS!", status);
        delete job;
    }
    return status;
}

void ScanJobQueue::Shutdown()
{
    IWorkQueue *queue = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_ShuttingDown = true;
        queue = m_Queue;
        m_Queue = nullptr;
    }
    if (queue != nullptr) {
        queue->ReleaseWorkItem(this);
        delete static_cast<WorkQueue *>(queue);
    }
}

// ---- The manager ----------------------------------------------------------------------------

SandboxManager::~SandboxManager()
{
    StopScanner();
    if (m_Cgroup != nullptr) {
        (void)m_Cgroup->Remove();
        m_Cgroup->Release();
    }
}

NTSTATUS SandboxManager::Initialize()
{
    m_WorkingDirectory = QvInstallPath(SCANNER_BIN_DIRECTORY);
    std::error_code error;
    std::filesystem::create_directories(m_WorkingDirectory, error);
    if (error) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create binary directory: %!STATUS!", QvErrnoToStatus(error.value()));
        return QvErrnoToStatus(error.value());
    }
    m_ResultsDirectory = QvInstallPath(SCANNER_RESULTS_DIRECTORY);
    std::filesystem::create_directories(m_ResultsDirectory, error);
    if (error) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create results directory: %!STATUS!", QvErrnoToStatus(error.value()));
        return QvErrnoToStatus(error.value());
    }
    NTSTATUS status = m_Queue.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "WorkQ init failed: %!STATUS!", status);
        return status;
    }
    m_Program = QvInstallPath(SCANNER_PROGRAM_NAME);
    m_ArchivePath = QvInstallPath(SCANNER_ARCHIVE_PATH);
    if (!m_RulesSource) {
        m_RulesSource = [this](const char *useCase, XvbSandboxRules *rules) {
            return GetXvbSandboxRules(m_Context, useCase, rules);
        };
    }
    return STATUS_SUCCESS;
}

NTSTATUS SandboxManager::StartScanner(const UCHAR requestId[16], XvbChannelFile *content, ScanCompletion completion)
{
    auto *job = new (std::nothrow) ScanJob();
    if (job == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate job");
        return STATUS_NO_MEMORY;
    }
    job->Kind = 1;
    job->Manager = this;
    job->Completion = std::move(completion);
    memcpy(job->RequestId, requestId, 16);
    if (content != nullptr) {
        content->AddRef();
        job->Content = content;
    }
    const NTSTATUS status = m_Queue.Schedule(job);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule start scanner job: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SandboxManager::RunScanner(const UCHAR requestId[16], const std::string &scanCommand, ResultFilesParams *files,
                                    XvbChannelFile *content, ScanCompletion completion)
{
    auto *job = new (std::nothrow) ScanJob();
    if (job == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate job");
        return STATUS_NO_MEMORY;
    }
    job->Kind = 2;
    job->Manager = this;
    job->Completion = std::move(completion);
    memcpy(job->RequestId, requestId, 16);
    try {
        job->ScanCommand = scanCommand;
    } catch (const std::bad_alloc &) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to duplicate scan command. Status=%!STATUS!", STATUS_NO_MEMORY);
        delete job;
        return STATUS_NO_MEMORY;
    }
    if (content != nullptr) {
        content->AddRef();
        job->Content = content;
    }
    if (files != nullptr) {
        files->AddRef();
        job->Files = files;
    }
    const NTSTATUS status = m_Queue.Schedule(job);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to schedule run scan job: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SandboxManager::StopScan()
{
    const NTSTATUS status = m_Task.Quit();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Stop scan failed: %!STATUS!", status);
    }
    const char *audit = m_Task.AuditText();
    if (audit[0] != '\0') {
        if (IErrorManager *errors = GetErrorManager(IID_IErrorManager)) {
            const SIZED_BUFFER text{static_cast<ULONG>(strlen(audit)),
                                    reinterpret_cast<PUCHAR>(const_cast<char *>(audit))};
            errors->ReportError(SCANNER_REPORT_FACILITY, STATUS_REPORT_NETWORK_SCAN, 0, SCANNER_AUDIT_REPORT_LINE, 3, 0,
                                0, &text);
        }
    }
    return status;
}

void SandboxManager::StopScanner()
{
    m_Stop = true;
    const NTSTATUS status = StopScan();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StopScanner failed: %!STATUS!", status);
    }
    m_Queue.Shutdown();
}

NTSTATUS SandboxManager::RunStartJob()
{
    XvbSandboxRules rules;
    NTSTATUS status = m_RulesSource(SCANNER_USE_CASE, &rules);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get XVB scanner security rules: %!STATUS!", status);
        return status;
    }
    if (m_Cgroup == nullptr && IsCgroupInitialized()) {
        m_Cgroup = CreateTaskCgroup(SCANNER_USE_CASE);
        if (m_Cgroup != nullptr) {
            CgroupLimits limits{};
            limits.MemoryMax = SCANNER_MEMORY_MAX;
            const NTSTATUS limited = m_Cgroup->SetLimits(limits);
            if (!NT_SUCCESS(limited)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Setting the scanner cgroup's limits failed: %!STATUS!", limited);
                (void)m_Cgroup->Remove();
                m_Cgroup->Release();
                m_Cgroup = nullptr;
                return limited;
            }
        }
    }
    const std::vector<std::string> arguments = {"--work-dir", m_WorkingDirectory, "--work-dir-ro-remount"};
    status = m_Task.Start(m_Program, arguments, m_WorkingDirectory, rules, {m_WorkingDirectory, m_ResultsDirectory},
                          m_Cgroup);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to start the sarnel-xvb-scanner executable: %!STATUS!", status);
        return status;
    }
    // The scanner runs as its own user: the results folder becomes its to
    // write (the sensor reads back from it without following links).
    if (fchownat(AT_FDCWD, m_ResultsDirectory.c_str(), m_Task.Uid(), m_Task.Uid(), AT_SYMLINK_NOFOLLOW) != 0) {
        status = QvErrnoToStatus(errno);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to give the results directory to the scanner: %!STATUS!", status);
        (void)m_Task.Quit();
    }
    return status;
}

NTSTATUS SandboxManager::RunScanJob(const std::string &scanCommand, const ResultFilesParams *files,
                                    const XvbChannelFile *content)
{
    if (files == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid OutputParams");
        return STATUS_INVALID_PARAMETER;
    }
    if (files->m_Protected) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Authenticated scanning not supported currently");
        return STATUS_NOT_SUPPORTED;
    }
    if (files->m_ScanLog.m_FilePath.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid log file path");
        return STATUS_INVALID_PARAMETER;
    }
    if (files->m_Results.m_FilePath.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid result file path");
        return STATUS_INVALID_PARAMETER;
    }
    if (scanCommand.empty()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid scan command");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (content != nullptr) {
        status = WriteContentArchive(m_ArchivePath.c_str(), content->m_ContentArchive.data(),
                                     content->m_ContentArchive.size());
        if (NT_SUCCESS(status)) {
            status = GiveFileTo(m_ArchivePath.c_str(), m_Task.Uid());
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write content archive: %!STATUS!", status);
            (void)unlink(m_ArchivePath.c_str());
        } else {
            SignatureBlock block(content->m_MetadataSignature);
            const char *signature = nullptr;
            const char *certificate = nullptr;
            const char *index = nullptr;
            USHORT signatureLength = 0;
            USHORT certificateLength = 0;
            std::vector<std::string> scripts;
            status = block.GetValidationData(&signature, &signatureLength, &certificate, &certificateLength, &index);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain signature validation data: %!STATUS!", status);
            } else if (status = BuildScriptList(content, &scripts); !NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain scripts list: %!STATUS!", status);
            } else {
                status = m_Task.ScriptsInitSigned(files->m_ScanLog.m_FilePath.c_str(), {signature, signatureLength},
                                                  {certificate, certificateLength}, index, scripts);
            }
            (void)unlink(m_ArchivePath.c_str());
        }
    } else {
        status = m_Task.ScriptsInit(files->m_ScanLog.m_FilePath.c_str());
    }
    if (status != STATUS_SUCCESS) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the scanning: %!STATUS!", status);
        return status == STATUS_TIMEOUT ? STATUS_UNSUCCESSFUL : status;
    }
    status = m_Task.RunScan(files->m_Results.m_FilePath.c_str(), scanCommand.c_str());
    if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Run scan failed: %!STATUS!", status);
    }
    return status;
}

// ---- The scan command line ---------------------------------------------------------------

namespace {

enum class FileOption { None, InResults, ScriptName };

struct OptionRule {
    const char *name;
    FileOption kind;
};

// Options of the scan command line that name a file or a script.
constexpr OptionRule kFileOptions[] = {
    {"-iL", FileOption::InResults},         {"--excludefile", FileOption::InResults},
    {"--resume", FileOption::InResults},    {"--script-args-file", FileOption::InResults},
    {"-oN", FileOption::InResults},         {"-oX", FileOption::InResults},
    {"-oS", FileOption::InResults},         {"-oG", FileOption::InResults},
    {"-oA", FileOption::InResults},         {"-oM", FileOption::InResults},
    {"-oH", FileOption::InResults},         {"--stylesheet", FileOption::InResults},
    {"--datadir", FileOption::InResults},   {"--servicedb", FileOption::InResults},
    {"--versiondb", FileOption::InResults}, {"--script", FileOption::ScriptName},
};

bool InsideResults(const std::string &path, const std::string &results)
{
    return path.rfind(results, 0) == 0 && path.size() > results.size() && path.find("/..") == std::string::npos;
}

bool CheckOptionValue(FileOption kind, const std::string &value, const std::string &results)
{
    switch (kind) {
    case FileOption::InResults:
        return InsideResults(value, results);
    case FileOption::ScriptName:
        // Names and categories of the scanner's own scripts, comma-joined;
        // a path (or a file in the working folder) is refused.
        return !value.empty() && value.find('/') == std::string::npos && value.find("..") == std::string::npos &&
               value.find('.') == std::string::npos;
    case FileOption::None:
        return true;
    }
    return false;
}

} // namespace

NTSTATUS CheckScanArguments(const std::string &line, const std::string &resultsDirectory)
{
    std::string results = resultsDirectory;
    if (results.empty() || results.back() != '/') {
        results += '/';
    }
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Scan command line holds a control character");
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') {
            ++at;
        }
        const size_t end = line.find(' ', at);
        if (at < line.size()) {
            words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        }
        at = end == std::string::npos ? line.size() : end;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        for (const OptionRule &rule : kFileOptions) {
            const size_t length = strlen(rule.name);
            std::string value;
            bool matched = false;
            if (word == rule.name) {
                matched = true;
                if (rule.kind != FileOption::None) {
                    if (i + 1 >= words.size()) {
                        QV_TRACE(TRACE_LEVEL_ERROR, "Scan option %s without its value", rule.name);
                        return STATUS_INVALID_PARAMETER;
                    }
                    value = words[++i];
                }
            } else if (word.compare(0, length, rule.name) == 0 && word.size() > length &&
                       (word[length] == '=' || rule.name[1] != '-')) {
                // --option=value, or -oXvalue.
                matched = true;
                value = word.substr(length + (word[length] == '=' ? 1 : 0));
            }
            if (matched) {
                if (!CheckOptionValue(rule.kind, value, results)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Scan option %s refused: %s", rule.name, value.c_str());
                    return STATUS_INVALID_PARAMETER;
                }
                break;
            }
        }
    }
    return STATUS_SUCCESS;
}
