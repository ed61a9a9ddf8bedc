// KtxPythonHandler: the interpreter package and the runs of Python scripts.

#define QV_TRACE_FACILITY 13

#include "response/remote/ktx_python_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "core/throw_event.h"
#include "core/work_queue_components.h"
#include "response/remote/ktx_arguments.h"
#include "response/remote/ktx_events.h"
#include "response/remote/remote_response_actor.h"
#include "response/tasks/tar_extract.h"
#include "response/tasks/task.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

constexpr WCHAR kPythonPackage[] = u"KTX_PYTHON";
constexpr char kInterpreter[] = "Python/bin/qvpython";
constexpr WCHAR kUnavailable[] =
    u"The execution of the Python script command failed due to unavailability of python package.";
constexpr WCHAR kGuardrailsSetup[] =
    u"The execution of the custom script command failed due to a guardrails setup error.";
constexpr WCHAR kInvalidGuardrails[] =
    u"The execution of the custom script command failed due to invalid guardrails parameters.";

// Removes a work directory with everything in it.
void RemoveWorkDirectory(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid directory path %s", path);
        return;
    }
    const NTSTATUS status = QvRemoveDirectoryAnsi(path);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to delete python untar directory: %!STATUS!", status);
    }
}

} // namespace

// ---- KtxPythonTask ----------------------------------------------------------

KtxPythonTask::KtxPythonTask(IEvent *request, ULONG maximumOutput, SensorCgroup *cgroup, char **argv,
                             char *workDirectory, ULONG timeoutSeconds)
    : KtxTask(request, maximumOutput, KTX_IDLE_LIMIT_MS, cgroup, argv, nullptr, timeoutSeconds),
      m_WorkDirectory(workDirectory)
{
}

KtxPythonTask::~KtxPythonTask()
{
    // The child first: it may still write into the directory.
    if (m_Task.m_Started && !m_Task.HasExited()) {
        m_Task.Terminate(SIGKILL);
    }
    if (m_WorkDirectory != nullptr) {
        if (m_CreatedWorkDirectory) {
            RemoveWorkDirectory(m_WorkDirectory);
        }
        KtxFreeString(m_WorkDirectory);
    }
}

// ---- KtxPythonHandler -------------------------------------------------------

KtxPythonHandler::KtxPythonHandler(IKtxTaskRunner *runner) : m_Runner(runner) {}

KtxPythonHandler::~KtxPythonHandler()
{
    Shutdown();
    if (m_Queue != nullptr) {
        m_Queue->Release();
    }
    if (m_Digest != nullptr) {
        ExFreePoolWithTag(m_Digest, QV_TAG_KTX_PYTHON);
    }
    m_PackageLock.Destroy();
}

std::string KtxPythonHandler::PackageDirectory() { return QvInstallPath("QvPython/"); }
std::string KtxPythonHandler::PackagePath() { return QvInstallPath("QvPython/qvpython.tar"); }

void KtxPythonHandler::Shutdown()
{
    if (m_Queue != nullptr) {
        m_Queue->ReleaseWorkItem(this);
    }
}

NTSTATUS KtxPythonHandler::Initialize(ComponentContext *context)
{
    if (m_Runner == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid RemoteResponseActor pointer");
        return STATUS_UNSUCCESSFUL;
    }
    m_Context = context;
    // Start-up always begins without a package.
    const std::string directory = PackageDirectory();
    struct stat st;
    if (lstat(directory.c_str(), &st) == 0) {
        QvRemoveDirectoryAnsi(directory.c_str());
    }
    if (IsNamespacedSensor()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Disable Morvik Python support on Linux Daemonset Sensor");
        m_PythonEnabled = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = m_PackageLock.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize package lock: %!STATUS!", status);
        return status;
    }
    void *queue = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_WorkQueuePassive, IID_IWorkQueue, &queue);
    if (NT_SUCCESS(status) && queue == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "CreateInstance(CLID_WorkQueuePassive) failed: %!STATUS!", status);
        return status;
    }
    m_Queue = static_cast<IWorkQueueObject *>(queue);
    m_Digest = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, KTX_PACKAGE_DIGEST_SIZE, QV_TAG_KTX_PYTHON));
    if (m_Digest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't allocate sized buffer for PackageHash!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(m_Digest, 0, KTX_PACKAGE_DIGEST_SIZE);
    m_Initialized = true;
    return STATUS_SUCCESS;
}

IEventBus *KtxPythonHandler::ActiveBus()
{
    void *active = nullptr;
    const NTSTATUS status = ComponentContextOps.GetActiveEventBus(m_Context, IID_IEventBus, &active);
    if (!NT_SUCCESS(status) || active == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "GetActiveEventBus failed: %!STATUS!", status);
        return nullptr;
    }
    return static_cast<IEventBus *>(active);
}

NTSTATUS KtxPythonHandler::Run(IEventBus *bus, IEvent *request)
{
    errno = 0;
    auto answer = [&](USHORT errorCode, ULONG location, NTSTATUS status, const WCHAR *message) {
        ThrowKtxErrorEvent(bus, request, errorCode, location, status, errno, 1, 0, message, nullptr);
        return status;
    };
    if (!m_PythonEnabled) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Morvik Python script not supported on Daemonset Sensor.");
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_NAMESPACED, STATUS_UNSUCCESSFUL,
                      u"Python execution not supported on deamonset sensor.");
    }
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Ktx python handler not initialized.");
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, STATUS_UNSUCCESSFUL, nullptr);
    }
    m_PackageLock.AcquireShared();
    const bool available = m_PackageAvailable;
    m_PackageLock.ReleaseShared();
    if (!available) {
        m_PackageLock.AcquireExclusive();
        if (!NT_SUCCESS(RequestPackage())) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Requesting python package download failed");
        }
        m_PackageLock.ReleaseExclusive();
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_NO_PACKAGE, STATUS_UNSUCCESSFUL, kUnavailable);
    }
    char *workDirectory = nullptr;
    NTSTATUS status = CreateWorkDirectoryPath(&workDirectory);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unique Guid based directory creation failed: %!STATUS!, %!ERRNO!", status, errno);
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_WORK_DIRECTORY_PATH, status, nullptr);
    }
    char **argv = nullptr;
    Guardrails guardrails{};
    bool guardrailsSet = false;
    status = KtxBuildArguments(request, workDirectory, true, &argv, &guardrails, &guardrailsSet);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize python task arguments: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to get args for python KTX Task: %!STATUS!", status);
        KtxFreeString(workDirectory);
        const bool invalid = status == STATUS_INVALID_LOCAL_PORT;
        return answer(invalid ? KTX_ERROR_INVALID_GUARDRAILS : KTX_ERROR_GENERAL, KTX_LOCATION_ARGUMENTS, status,
                      invalid ? kInvalidGuardrails : nullptr);
    }
    SensorCgroup *cgroup = nullptr;
    int memoryFd = -1;
    ULONG maximumOutput = KTX_DEFAULT_MAXIMUM_OUTPUT;
    if (guardrailsSet) {
        cgroup = KtxCreateGuardrailsCgroup(guardrails, &memoryFd);
        if (cgroup == nullptr) {
            KtxFreeArguments(argv);
            KtxFreeString(workDirectory);
            return answer(KTX_ERROR_GUARDRAILS_SETUP, KTX_LOCATION_TASK_START, STATUS_UNSUCCESSFUL, kGuardrailsSetup);
        }
        maximumOutput = static_cast<ULONG>(guardrails.TaskBufferLimit);
    }
    // The vector holds its own copy of the directory; the task owns this one.
    auto *task = new (std::nothrow) KtxPythonTask(request, maximumOutput, cgroup, argv, workDirectory,
                                                  guardrailsSet ? guardrails.ScriptArgumentValue : 0);
    if (task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to create KTX Task.");
        if (cgroup != nullptr) {
            cgroup->Remove();
            cgroup->Release();
        }
        KtxFreeArguments(argv);
        KtxFreeString(workDirectory);
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, STATUS_INSUFFICIENT_RESOURCES, nullptr);
    }
    task->m_MemoryFd = memoryFd;
    auto *item = static_cast<WorkItem *>(ExAllocatePoolWithTag(0, sizeof(WorkItem), QV_TAG_KTX_PYTHON));
    if (item == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to alloc %u bytes", static_cast<ULONG>(sizeof(WorkItem)));
        delete task;
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, STATUS_INSUFFICIENT_RESOURCES, nullptr);
    }
    item->Task = task;
    item->Handler = this;
    status = m_Queue->CreateAndActivateWorkItem(WorkRoutine, WorkCleanup, item, this, 0);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Schedule Python task failed: %!STATUS!", status);
        delete task;
        ExFreePoolWithTag(item, QV_TAG_KTX_PYTHON);
        return answer(KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, status, nullptr);
    }
    return STATUS_SUCCESS;
}

void KtxPythonHandler::WorkRoutine(void *context)
{
    auto *item = static_cast<WorkItem *>(context);
    if (item == nullptr || item->Task == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid KTX python work");
        return;
    }
    KtxPythonTask *task = item->Task;
    item->Task = nullptr;
    item->Handler->StartPythonTask(task);
}

void KtxPythonHandler::WorkCleanup(void *context)
{
    auto *item = static_cast<WorkItem *>(context);
    if (item == nullptr) {
        return;
    }
    // A withdrawn item's task never ran.
    delete item->Task;
    ExFreePoolWithTag(item, QV_TAG_KTX_PYTHON);
}

void KtxPythonHandler::Answer(KtxPythonTask *task, USHORT errorCode, ULONG location, NTSTATUS status,
                              const WCHAR *message)
{
    IEventBus *bus = ActiveBus();
    if (bus != nullptr) {
        const NTSTATUS thrown =
            ThrowKtxErrorEvent(bus, task->m_Request, errorCode, location, status, errno, 1, 0, message, nullptr);
        if (!NT_SUCCESS(thrown)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Sending error response failed: %!STATUS!", thrown);
        }
        bus->Release();
    }
    delete task;
}

void KtxPythonHandler::StartPythonTask(KtxPythonTask *task)
{
    errno = 0;
    if (!m_Initialized) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Ktx python handler not initialized.");
        Answer(task, KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, STATUS_UNSUCCESSFUL, nullptr);
        return;
    }
    if (task->m_WorkDirectory == nullptr) {
        Answer(task, KTX_ERROR_GENERAL, KTX_LOCATION_NO_WORK_DIRECTORY, STATUS_UNSUCCESSFUL, nullptr);
        return;
    }
    ULONG location = 0;
    const WCHAR *message = nullptr;
    bool created = false;
    NTSTATUS status = PreparePackage(task->m_WorkDirectory, &location, &message, &created);
    task->m_CreatedWorkDirectory = created;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to prepare python package: %!STATUS!", status);
        Answer(task, KTX_ERROR_GENERAL, location, status, message);
        return;
    }
    status = task->Start();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to run KTX Task: %!STATUS!", status);
        Answer(task, KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, status, nullptr);
        return;
    }
    status = m_Runner->AddTask(task);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to enqueue KTX Task: %!STATUS!", status);
        task->Stop();
        Answer(task, KTX_ERROR_GENERAL, KTX_LOCATION_TASK_START, status, nullptr);
    }
}

NTSTATUS KtxPythonHandler::CreateWorkDirectoryPath(char **path)
{
    *path = nullptr;
    GUID uuid{};
    NTSTATUS status = QvCreateUuid(&uuid);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unique GUID creation failed, %!STATUS!", status);
        return status;
    }
    UCHAR b[16];
    static_assert(sizeof(uuid) == sizeof(b));
    memcpy(b, &uuid, sizeof(b));
    const std::string directory = PackageDirectory();
    const size_t capacity = directory.size() + 40;
    auto *text = static_cast<char *>(ExAllocatePoolWithTag(0, capacity, QV_TAG_KTX_STRING));
    if (text == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Ansi string memory allocation failed, %!STATUS!", STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    const int length = snprintf(
        text, capacity, "%s{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}%s", directory.c_str(),
        b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15], "/");
    if (length < 0 || static_cast<size_t>(length) >= capacity) {
        status = length < 0 ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_OVERFLOW;
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSnprintf failed: %!STATUS!", status);
        KtxFreeString(text);
        return status;
    }
    *path = text;
    return STATUS_SUCCESS;
}

NTSTATUS KtxPythonHandler::PreparePackage(const char *workDirectory, ULONG *location, const WCHAR **message,
                                          bool *created)
{
    *created = false;
    *location = 0;
    *message = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (strnlen(workDirectory, KTX_MAX_PATH + 1) + 20 > KTX_MAX_PATH) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid path length.");
        *location = KTX_LOCATION_PATH_LENGTH;
        return STATUS_INVALID_PARAMETER;
    }
    char interpreter[KTX_MAX_PATH + 1];
    if (snprintf(interpreter, sizeof(interpreter), "%s%s", workDirectory, kInterpreter) >=
        static_cast<int>(sizeof(interpreter))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "QvSprintf failed: %!STATUS!", STATUS_BUFFER_OVERFLOW);
        *location = KTX_LOCATION_PATH_LENGTH;
        return STATUS_BUFFER_OVERFLOW;
    }
    // An existing directory is not ours to fill or remove.
    if (mkdir(workDirectory, 0750) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Creating unarchive package directory failed: %!STATUS!", STATUS_UNSUCCESSFUL);
        *location = KTX_LOCATION_EXTRACT;
        return STATUS_UNSUCCESSFUL;
    }
    *created = true;
    bool packageFailed = false;
    m_PackageLock.AcquireShared();
    if (!m_PackageAvailable) {
        *location = KTX_LOCATION_NO_PACKAGE;
        *message = kUnavailable;
        status = STATUS_UNSUCCESSFUL;
    } else {
        // One descriptor for the digest and the extraction, so the archive
        // that is unpacked is the one that was checked.
        const std::string package = PackagePath();
        const int fd = open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not open python package file %s: %!STATUS!", package.c_str(),
                     STATUS_UNSUCCESSFUL);
        }
        if (fd < 0 || !ValidatePackage(fd)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Invalid Python package.");
            *location = KTX_LOCATION_VALIDATION;
            *message = u"The execution of the Python script command failed due to validation error of python "
                       u"package.";
            status = STATUS_UNSUCCESSFUL;
            packageFailed = true;
        } else {
            status = lseek(fd, 0, SEEK_SET) == 0 ? ExtractTarArchiveFromDescriptor(fd, workDirectory)
                                                 : STATUS_UNSUCCESSFUL;
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to untar python package: %!STATUS!", status);
                *location = KTX_LOCATION_EXTRACT;
                *message = u"The execution of the Python script command failed due to error extracting package.";
                packageFailed = true;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        if (NT_SUCCESS(status)) {
            struct stat st;
            if (lstat(interpreter, &st) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "stat failed for %s: %d", interpreter, errno);
                status = STATUS_UNSUCCESSFUL;
            } else if (!S_ISREG(st.st_mode)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "%s is not a regular file: %d", interpreter, static_cast<int>(st.st_mode));
                status = STATUS_UNSUCCESSFUL;
            } else if (st.st_size == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "%s is empty file", interpreter);
                status = STATUS_UNSUCCESSFUL;
            } else if ((st.st_mode & S_IXUSR) == 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Python binary %s does not have execution permission for user",
                         interpreter);
                status = STATUS_UNSUCCESSFUL;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Unable to verify permissions for Python executable: %!STATUS!", status);
                *location = KTX_LOCATION_INTERPRETER;
            }
        }
    }
    m_PackageLock.ReleaseShared();
    if (*location != 0) {
        m_PackageLock.AcquireExclusive();
        // A package that failed is fetched again.
        if (packageFailed) {
            m_PackageAvailable = false;
        }
        if (!NT_SUCCESS(RequestPackage())) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Requesting python package download failed");
        }
        m_PackageLock.ReleaseExclusive();
    }
    return status;
}

bool KtxPythonHandler::ValidatePackage(int fd)
{
    if (m_Digest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid stored hash for python package");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid python package path");
        return false;
    }
    PSIZED_BUFFER digest = nullptr;
    const NTSTATUS status = ReadFileDigest(fd, &digest);
    if (!NT_SUCCESS(status) || digest == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not calculate python package hash for %s: %!STATUS!", PackagePath().c_str(),
                 status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not get package hash for python package");
        if (digest != nullptr) {
            ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
        }
        return false;
    }
    const bool same = digest->Size == KTX_PACKAGE_DIGEST_SIZE &&
                      memcmp(digest->Data, m_Digest, KTX_PACKAGE_DIGEST_SIZE) == 0;
    ExFreePoolWithTag(digest, QV_TAG_INLINE_SIZED);
    if (!same) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Python package hash validation failed");
    }
    return same;
}

void KtxPythonHandler::ThrowInternalAction(UCHAR action)
{
    IEventBus *bus = ActiveBus();
    NTSTATUS status = STATUS_EVENT_BUS_NOT_ACTIVE;
    if (bus != nullptr) {
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_REMOTE_RESPONSE_PYTHON_INTERNAL_ACTION, bus,
                                           ULONG{FIELD_REMOTE_RESPONSE_PYTHON_ACTION}, &action, ULONG{0});
        bus->Release();
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to throw internal action event for disabling timer, status: %!STATUS!",
                 status);
    }
}

NTSTATUS KtxPythonHandler::RequestPackage()
{
    if (!m_PythonEnabled) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Don't request python package on Daemonset Sensor");
        return STATUS_SUCCESS;
    }
    if (m_DisabledByAction) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = m_PackageAvailable ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    const std::string directory = PackageDirectory();
    if (!m_PackageAvailable) {
        if (mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in creating directory path '%s': %!ERRNO!", directory.c_str(), errno);
            status = STATUS_UNSUCCESSFUL;
            QV_TRACE(TRACE_LEVEL_ERROR, "Creating package directory failed: %!STATUS!", status);
        }
    }
    const ULONG64 now = GetMonotonicMilliseconds();
    if (m_RequestPending && (m_RequestTime == 0 || now - m_RequestTime > KTX_PACKAGE_REQUEST_RETRY_MS)) {
        m_RequestPending = false;
    }
    if (m_RequestPending) {
        return status;
    }
    UNICODE_STRING directoryText{};
    NTSTATUS converted =
        RtlUTF8StringToUnicodeString(&directoryText, directory.c_str(), static_cast<ULONG>(directory.size()));
    if (!NT_SUCCESS(converted)) {
        return converted;
    }
    UNICODE_STRING package;
    RtlInitUnicodeString(&package, kPythonPackage);
    IEventBus *bus = ActiveBus();
    status = STATUS_EVENT_BUS_NOT_ACTIVE;
    if (bus != nullptr) {
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_PACKAGE_REQUIRED, bus, ULONG{FIELD_DIRECTORY_PATH},
                                           &directoryText, ULONG{FIELD_PACKAGE_IDENTIFIER}, &package, ULONG{0});
        bus->Release();
    }
    RtlFreeUnicodeString(&directoryText);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PopulateAndThrowEventToActiveBus failed: %!STATUS!", status);
        return status;
    }
    m_RequestPending = true;
    m_RequestTime = now;
    return status;
}

NTSTATUS KtxPythonHandler::DeletePackage()
{
    if (m_PythonEnabled) {
        const std::string package = PackagePath();
        struct stat st;
        if (lstat(package.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (unlink(package.c_str()) != 0) {
                const NTSTATUS status = STATUS_UNSUCCESSFUL;
                QV_TRACE(TRACE_LEVEL_ERROR, "Python package deletion failed: %!STATUS!", status);
                return status;
            }
            if (m_Digest != nullptr) {
                memset(m_Digest, 0, KTX_PACKAGE_DIGEST_SIZE);
            }
            m_PackageAvailable = false;
        }
    }
    ThrowInternalAction(KTX_PYTHON_PACKAGE_DELETED);
    return STATUS_SUCCESS;
}

void KtxPythonHandler::OnPackageStatus(IEvent *event)
{
    if (!m_PythonEnabled) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "Ignore python package status event processing on Daemonset sensor.");
        return;
    }
    m_PackageLock.AcquireExclusive();
    m_RequestPending = false;
    const auto *status = static_cast<const ULONG *>(event->GetFieldData(FIELD_STATUS));
    if (status != nullptr && NT_SUCCESS(static_cast<NTSTATUS>(*status))) {
        if (m_DisabledByAction) {
            DeletePackage();
        } else {
            const auto *hash = static_cast<const SIZED_BUFFER *>(event->GetFieldData(FIELD_PACKAGE_VERSION_HASH));
            if (hash == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Did not receive PackageVersionHash");
            }
            // A digest of any other length names no package we can check.
            if (hash != nullptr && hash->Size == KTX_PACKAGE_DIGEST_SIZE && hash->Data != nullptr &&
                m_Digest != nullptr) {
                memcpy(m_Digest, hash->Data, KTX_PACKAGE_DIGEST_SIZE);
                m_PackageAvailable = true;
            } else {
                if (hash != nullptr) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "PackageVersionHash of %u bytes refused: %!STATUS!", hash->Size,
                             STATUS_INVALID_PARAMETER);
                }
                QV_TRACE(TRACE_LEVEL_ERROR, "Python package hash could not be prepared.");
                m_PackageAvailable = false;
                DeletePackage();
            }
        }
    } else {
        m_PackageAvailable = false;
        QV_TRACE(TRACE_LEVEL_ERROR, "PackageStatus event received with status %!STATUS!",
                 status != nullptr ? static_cast<NTSTATUS>(*status) : STATUS_NOT_FOUND);
        DeletePackage();
    }
    m_PackageLock.ReleaseExclusive();
}

void KtxPythonHandler::OnInternalAction(IEvent *event)
{
    const auto *action = static_cast<const UCHAR *>(event->GetFieldData(FIELD_REMOTE_RESPONSE_PYTHON_ACTION));
    if (action == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "KTX python action is null");
        return;
    }
    if (!m_Initialized && *action != KTX_PYTHON_PACKAGE_DELETED) {
        return;
    }
    switch (*action) {
    case KTX_PYTHON_ENABLE: {
        m_PackageLock.AcquireExclusive();
        m_DisabledByAction = false;
        const NTSTATUS status = RequestPackage();
        m_PackageLock.ReleaseExclusive();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Requesting package failed with status: %!STATUS!", status);
        }
        return;
    }
    case KTX_PYTHON_DISABLE:
        m_PackageLock.AcquireExclusive();
        m_DisabledByAction = true;
        DeletePackage();
        m_PackageLock.ReleaseExclusive();
        return;
    default:
        QV_TRACE(TRACE_LEVEL_ERROR, "Unhandled internal action request received: %u.", ULONG{*action});
        return;
    }
}
