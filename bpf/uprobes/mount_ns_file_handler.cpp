#include "bpf/uprobes/mount_ns_file_handler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpf/maps/bpf_maps.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/uprobes/elf_file.h"
#include "bpf/uprobes/ns_file_ops.h"
#include "core/component_manager.h"
#include "core/ibpf_loader.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"
#include "sensor/state/backend.h"

namespace {

// Map ids: eight times the map's index in the object's map table.
constexpr ULONG64 kDevToMountCounterMap = 240; // dev_to_mnt_ctr: u32 device id -> u32 mount counter
constexpr ULONG64 kMountNamespaceInfoMap = 256; // mnt_ns_info: u64 namespace id -> mnt_ns_entry

constexpr int kReadOnly = O_RDONLY | O_CLOEXEC | O_NOATIME;

// Opens read-only without updating the access time where the caller may
// (EPERM: not the file's owner), never blocking, and checks the type of
// what was opened, so a FIFO cannot hang the caller and a path swapped
// between a check and the open is still caught. -1 with errno.
int OpenReadOnlyChecked(const char *path, mode_t expectedType)
{
    int fd = open(path, kReadOnly | O_NONBLOCK);
    if (fd < 0 && errno == EPERM) {
        fd = open(path, (kReadOnly & ~O_NOATIME) | O_NONBLOCK);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (expectedType != 0 && (st.st_mode & S_IFMT) != (expectedType & S_IFMT)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

using NAMESPACE_ID = MOUNT_NAMESPACE_ID;

NAMESPACE_ID IdOfNamespaceFile(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? NAMESPACE_ID{static_cast<ULONG64>(st.st_dev), static_cast<ULONG64>(st.st_ino)}
                               : NAMESPACE_ID{};
}

// Enters pid's mount namespace on the calling thread: 0xC0000022 when the
// namespace file may not be opened, 0xC0000272 when it cannot be opened
// otherwise, 0xC0000001 when setns fails; errno is kept. The namespace the
// thread is in already (*current) is not entered again: each entry and the
// way back take the kernel's namespace locks, twice per open of a
// container's file.
NTSTATUS EnterMountNamespaceOnce(int pid, NAMESPACE_ID *current)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/mnt", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_NAMESPACE_NOT_FOUND;
    }
    const NAMESPACE_ID id = IdOfNamespaceFile(fd);
    NTSTATUS status = STATUS_SUCCESS;
    if (id.Inode == 0 || !(id == *current)) {
        status = setns(fd, CLONE_NEWNS) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        // Unknown after a failed entry: the next one enters for certain.
        *current = NT_SUCCESS(status) ? id : NAMESPACE_ID{};
    }
    const int error = errno;
    close(fd);
    errno = error;
    return status;
}

// How long the worker stays in the namespace of its last request before it
// goes back to the sensor's: long enough for a burst of one container's
// opens, short enough not to hold the namespace (and its mounts) of a
// container that has ended.
constexpr long kStayInNamespaceNs = 100 * 1000 * 1000;

// The size of an open descriptor, left at the start: -1 on failure (the
// descriptor is closed and the failure logged).
int StoreSize(int fd, ULONG64 *size)
{
    if (size == nullptr) {
        return fd;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't seek end of file: %!ERRNO!", error);
        close(fd);
        errno = error;
        return -1;
    }
    *size = static_cast<ULONG64>(end);
    return fd;
}

} // namespace

struct MountNamespaceFileHandler::OpenFileRequest {
    const char *Path;
    mode_t ExpectedType;
    ULONG64 NamespaceId;
    int Pid;
    ULONG Uid;
    ULONG Gid;
    bool InNamespace;
};

MountNamespaceFileHandler::MountNamespaceFileHandler()
{
    // Events carry the id of every process's namespace, the sensor's own
    // included; that one needs no process alive in it to be reached.
    struct stat own {};
    if (stat("/proc/self/ns/mnt", &own) == 0) {
        m_OwnNamespaceId = static_cast<ULONG64>(own.st_ino);
    }
}

ULONG64 MountNamespaceFileHandler::ForeignNamespace(ULONG64 namespaceId) const
{
    return namespaceId == m_OwnNamespaceId ? 0 : namespaceId;
}

MountNamespaceFileHandler::~MountNamespaceFileHandler()
{
    if (m_WorkerRunning) {
        m_Message = MESSAGE_QUIT;
        sem_post(&m_RequestSemaphore);
        pthread_join(m_Worker, nullptr);
        m_WorkerRunning = false;
    }
    if (m_SemaphoresReady) {
        sem_destroy(&m_RequestSemaphore);
        sem_destroy(&m_ReplySemaphore);
    }
    if (m_Loader != nullptr) {
        m_Loader->Release();
    }
    if (m_Maps != nullptr) {
        m_Maps->Release();
    }
    if (m_LockReady) {
        m_MessageLock.Destroy();
    }
}

NTSTATUS MountNamespaceFileHandler::Initialize(ComponentContext *context)
{
    if (m_WorkerRunning) {
        return STATUS_SUCCESS;
    }
    IBpfMaps *maps = nullptr;
    NTSTATUS status = ComponentContextOps.CreateInstance(context, CLID_BpfLoader, IID_IBpfMaps,
                                                         reinterpret_cast<void **>(&maps));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfMaps instance: %!STATUS!", status);
        return status;
    }
    IBpfLoader *loader = nullptr;
    status = ComponentContextOps.CreateInstance(context, CLID_BpfLoader, IID_IBpfLoader,
                                                reinterpret_cast<void **>(&loader));
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create a IBpfLoader instance: %!STATUS!", status);
        maps->Release();
        return status;
    }
    status = Initialize(loader, maps);
    loader->Release();
    maps->Release();
    return status;
}

NTSTATUS MountNamespaceFileHandler::Initialize(IBpfLoader *loader, IBpfMaps *maps)
{
    if (m_WorkerRunning) {
        return STATUS_SUCCESS;
    }
    if (m_Loader == nullptr && loader != nullptr) {
        loader->AddRef();
        m_Loader = loader;
    }
    if (m_Maps == nullptr && maps != nullptr) {
        maps->AddRef();
        m_Maps = maps;
    }
    if (!m_SemaphoresReady) {
        if (sem_init(&m_RequestSemaphore, 0, 0) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the thread msg semaphores: %!ERRNO!", errno);
            return STATUS_INTERNAL_ERROR;
        }
        if (sem_init(&m_ReplySemaphore, 0, 0) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the thread msg semaphores: %!ERRNO!", errno);
            sem_destroy(&m_RequestSemaphore);
            return STATUS_INTERNAL_ERROR;
        }
        m_SemaphoresReady = true;
    }
    if (!m_LockReady) {
        const NTSTATUS status = m_MessageLock.Initialize();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to init the thread msg serialize lock: %!STATUS!", status);
            return status;
        }
        m_LockReady = true;
    }
    m_Message = MESSAGE_STARTING;
    // Started directly: this thread alone unshares its file-system context.
    const int error = pthread_create(&m_Worker, nullptr, &MountNamespaceFileHandler::ThreadMain, this);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create the MountNsThread thread: %!ERRNO!", error);
        return STATUS_INTERNAL_ERROR;
    }
    while (sem_wait(&m_ReplySemaphore) != 0 && errno == EINTR) {
    }
    if (m_Message != MESSAGE_READY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Thread init failed");
        pthread_join(m_Worker, nullptr);
        return STATUS_INTERNAL_ERROR;
    }
    m_WorkerRunning = true;
    return STATUS_SUCCESS;
}

void *MountNamespaceFileHandler::ThreadMain(void *context)
{
    pthread_setname_np(pthread_self(), "MountNsThread");
    static_cast<MountNamespaceFileHandler *>(context)->RunWorker();
    return nullptr;
}

void MountNamespaceFileHandler::RunWorker()
{
    m_SensorNamespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (m_SensorNamespace < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Open sensor mount NS link failed: %!ERRNO!", error);
        if (error != ENOENT) {
            m_Message = MESSAGE_START_FAILED;
            sem_post(&m_ReplySemaphore);
            return;
        }
    }
    // Without its own file-system context the thread could not enter another
    // mount namespace (and must not take the whole process there).
    if (unshare(CLONE_FS) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unshare(CLONE_FS) failed: %!ERRNO!", errno);
        if (m_SensorNamespace >= 0) {
            close(m_SensorNamespace);
            m_SensorNamespace = -1;
        }
        m_Message = MESSAGE_START_FAILED;
        sem_post(&m_ReplySemaphore);
        return;
    }
    m_Current = m_SensorNamespace >= 0 ? IdOfNamespaceFile(m_SensorNamespace) : NAMESPACE_ID{};
    const NAMESPACE_ID sensor = m_Current;
    m_Message = MESSAGE_READY;
    sem_post(&m_ReplySemaphore);

    // Set when the way back failed: the worker then waits for its next
    // request (which enters its namespace anew) instead of retrying.
    bool parked = false;
    for (;;) {
        if (m_Current == sensor || parked) {
            while (sem_wait(&m_RequestSemaphore) != 0 && errno == EINTR) {
            }
        } else {
            // In another namespace: back to the sensor's when no request
            // comes for a while.
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += kStayInNamespaceNs;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            int waited;
            while ((waited = sem_timedwait(&m_RequestSemaphore, &until)) != 0 && errno == EINTR) {
            }
            if (waited != 0) {
                parked = !RestoreSensorNamespace(sensor);
                continue;
            }
        }
        parked = false;
        const int message = m_Message;
        if (message == MESSAGE_QUIT) {
            break;
        }
        bool entered = false;
        if (message == MESSAGE_OPEN) {
            entered = EnterNamespaceOnWorker(m_Open.Pid, m_Open.Path, false);
            if (entered) {
                ServeOpen();
            }
        } else if (message == MESSAGE_REALPATH) {
            entered = EnterNamespaceOnWorker(m_Realpath.Pid, m_Realpath.Path, false);
            if (entered) {
                ServeRealpath();
            }
        } else if (message == MESSAGE_ATTACH_UPROBE) {
            entered = EnterNamespaceOnWorker(m_Attach.Pid, m_Attach.Path, true);
            if (entered) {
                ServeAttach();
            }
        }
        if (!entered) {
            continue; // the reply went out already
        }
        sem_post(&m_ReplySemaphore);
    }
    RestoreSensorNamespace(sensor);
    if (m_SensorNamespace >= 0) {
        close(m_SensorNamespace);
        m_SensorNamespace = -1;
    }
}

bool MountNamespaceFileHandler::RestoreSensorNamespace(const MOUNT_NAMESPACE_ID &sensor)
{
    if (m_Current == sensor) {
        return true;
    }
    if (m_SensorNamespace < 0) {
        m_Current = sensor; // no way back known: the next entry enters anew
        return true;
    }
    if (setns(m_SensorNamespace, CLONE_NEWNS) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "setns (restore) failed: %!ERRNO!", errno);
        m_Current = NAMESPACE_ID{};
        return false;
    }
    m_Current = sensor;
    return true;
}

bool MountNamespaceFileHandler::EnterNamespaceOnWorker(int pid, const char *path, bool forAttach)
{
    const NTSTATUS status = EnterMountNamespaceOnce(pid, &m_Current);
    if (NT_SUCCESS(status)) {
        return true;
    }
    const int error = errno;
    if (forAttach) {
        QV_TRACE(TRACE_LEVEL_ERROR, "uprobe attach on %s, failed to enter the mount NS via PID %d: %!STATUS! %!ERRNO!",
                 path, pid, status, error);
        m_Attach.Link = nullptr;
        m_Attach.Status = status;
    } else {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to enter the mount NS via PID %d: %!STATUS! [%d]", pid, status, error);
        if (m_Message == MESSAGE_OPEN) {
            m_Open.Result = -error;
        } else {
            m_Realpath.Result = -error;
            m_Realpath.Buffer = nullptr;
        }
    }
    sem_post(&m_ReplySemaphore);
    return false;
}

void MountNamespaceFileHandler::ServeOpen()
{
    const int fd = OpenReadOnlyChecked(m_Open.Path, static_cast<mode_t>(m_Open.ExpectedType));
    m_Open.Result = fd >= 0 ? fd : -errno;
}

void MountNamespaceFileHandler::ServeRealpath()
{
    m_Realpath.Result = realpath(m_Realpath.Path, m_Realpath.Buffer) != nullptr ? 0 : -errno;
}

void MountNamespaceFileHandler::ServeAttach()
{
    m_Attach.Status = AttachAndVerify(m_Attach.Identity, m_Attach.Pid, m_Attach.Path, m_Attach.Symbol,
                                      m_Attach.Offset, m_Attach.ProgramName, m_Attach.Retprobe,
                                      m_Attach.SymbolPrefix, &m_Attach.Link);
}

void MountNamespaceFileHandler::Exchange(int message)
{
    m_Message = message;
    sem_post(&m_RequestSemaphore);
    while (sem_wait(&m_ReplySemaphore) != 0 && errno == EINTR) {
    }
}

int MountNamespaceFileHandler::GetPidForMountNamespace(ULONG64 namespaceId)
{
    // The kernel-module build has no namespace map: the given process is
    // always the one whose namespace is used.
    if (GetRunningSensorBuild() == SENSOR_BUILD_KERNEL) {
        return 0;
    }
    if (m_Maps == nullptr) {
        errno = ENODEV;
        return -1;
    }
    mnt_ns_entry_t entry{};
    const NTSTATUS status =
        m_Maps->LookupElement(kMountNamespaceInfoMap, &namespaceId, sizeof(namespaceId), &entry, sizeof(entry));
    if (status == STATUS_NOT_FOUND) {
        errno = ENODEV;
        return -1;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "BPF map lookup failed: %!STATUS!", status);
        errno = EINVAL;
        return -1;
    }
    for (const __s32 &slot : entry.tgids) {
        const int tgid = __atomic_load_n(&slot, __ATOMIC_RELAXED);
        if (tgid != 0) {
            return tgid;
        }
    }
    return 0;
}

int MountNamespaceFileHandler::OpenInNamespace(const char *path, mode_t expectedType, int pid)
{
    if (!m_WorkerRunning) {
        errno = ENODEV;
        return -1;
    }
    m_MessageLock.Acquire();
    m_Open.Path = path;
    m_Open.Pid = pid;
    m_Open.ExpectedType = static_cast<int>(expectedType & S_IFMT);
    m_Open.Result = -EINVAL;
    Exchange(MESSAGE_OPEN);
    const int result = m_Open.Result;
    m_MessageLock.Release();
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

char *MountNamespaceFileHandler::RealpathInNamespace(const char *path, int pid, char *buffer)
{
    if (!m_WorkerRunning) {
        errno = ENODEV;
        return nullptr;
    }
    m_MessageLock.Acquire();
    m_Realpath.Path = path;
    m_Realpath.Pid = pid;
    m_Realpath.Buffer = buffer;
    m_Realpath.Result = -EINVAL;
    Exchange(MESSAGE_REALPATH);
    const int result = m_Realpath.Result;
    char *out = m_Realpath.Buffer;
    m_MessageLock.Release();
    if (result < 0) {
        errno = -result;
        return nullptr;
    }
    return out;
}

int MountNamespaceFileHandler::OpenFileCore(const OpenFileRequest &request, int targetPid, ULONG64 *size,
                                            int *helperPid, bool *openedByHelper)
{
    *openedByHelper = false;
    if (helperPid != nullptr) {
        *helperPid = -1;
    }
    int fd;
    if (request.InNamespace) {
        fd = OpenInNamespace(request.Path, request.ExpectedType, targetPid);
    } else {
        fd = OpenReadOnlyChecked(request.Path, request.ExpectedType);
    }
    if (fd < 0 && errno == EACCES) {
        const int helperTarget = targetPid > 0 ? targetPid : request.Pid;
        int64_t helperSize = 0;
        bool usedNamespaces = false;
        fd = FileOperationOpen(request.Path, 0, helperTarget, static_cast<int>(request.Uid),
                               static_cast<int>(request.Gid), request.ExpectedType, request.InNamespace,
                               &helperSize, &usedNamespaces);
        if (fd < 0) {
            return -1;
        }
        if (size != nullptr) {
            *size = static_cast<ULONG64>(helperSize);
        }
        if (helperPid != nullptr) {
            *helperPid = usedNamespaces ? helperTarget : -1;
        }
        *openedByHelper = true;
        return fd;
    }
    if (fd < 0) {
        return -1;
    }
    return StoreSize(fd, size);
}

int MountNamespaceFileHandler::OpenFile(const char *path, ULONG64 namespaceId, int pid, ULONG uid, ULONG gid,
                                        mode_t expectedType, ULONG64 *size, int *helperPid, bool *openedByHelper)
{
    namespaceId = ForeignNamespace(namespaceId);
    bool byHelper = false;
    bool *flag = openedByHelper != nullptr ? openedByHelper : &byHelper;
    *flag = false;
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    int target = -1;
    if (namespaceId != 0) {
        target = GetPidForMountNamespace(namespaceId);
        if (target < 0) {
            if (errno != ENODEV) {
                return -1;
            }
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "No mount NS entry found for NSID %" PRIu64 " while opening '%s', falling back to /proc/pid/ns/mnt",
                     namespaceId, path);
            target = pid;
        } else if (target == 0) {
            target = pid;
        }
    }
    const OpenFileRequest request{path, expectedType, namespaceId, pid, uid, gid, namespaceId != 0};
    const int fd = OpenFileCore(request, target, size, helperPid, flag);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s' %!ERRNO!", path, error);
        errno = error;
    }
    return fd;
}

int MountNamespaceFileHandler::OpenProcessExe(const OpenFileRequest &request, ULONG64 *size, int *helperPid,
                                              bool *openedByHelper)
{
    *openedByHelper = false;
    if (helperPid != nullptr) {
        *helperPid = -1;
    }
    char exe[64];
    snprintf(exe, sizeof(exe), "/proc/%d/exe", request.Pid);
    int fd = OpenReadOnlyChecked(exe, request.ExpectedType);
    if (fd < 0 && errno == EACCES) {
        int64_t helperSize = 0;
        bool usedNamespaces = false;
        fd = FileOperationOpen(exe, 0, request.Pid, static_cast<int>(request.Uid), static_cast<int>(request.Gid),
                               request.ExpectedType, false, &helperSize, &usedNamespaces);
        if (fd >= 0) {
            if (size != nullptr) {
                *size = static_cast<ULONG64>(helperSize);
            }
            if (helperPid != nullptr) {
                *helperPid = usedNamespaces ? request.Pid : -1;
            }
            *openedByHelper = true;
            return fd;
        }
    } else if (fd >= 0) {
        fd = StoreSize(fd, size);
    }
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s' %!ERRNO!",
                 request.Path != nullptr ? request.Path : "<null>", error);
        errno = error;
    }
    return fd;
}

int MountNamespaceFileHandler::OpenFileOrProcfs(const char *path, ULONG64 namespaceId, int pid, ULONG uid,
                                                ULONG gid, mode_t expectedType, ULONG64 *size, int *helperPid,
                                                bool *openedByHelper)
{
    namespaceId = ForeignNamespace(namespaceId);
    bool byHelper = false;
    bool *flag = openedByHelper != nullptr ? openedByHelper : &byHelper;
    *flag = false;
    OpenFileRequest request{path, expectedType, namespaceId, pid, uid, gid, namespaceId != 0};
    if (path == nullptr || path[0] == '\0') {
        return OpenProcessExe(request, size, helperPid, flag);
    }
    int target = -1;
    if (namespaceId != 0) {
        target = GetPidForMountNamespace(namespaceId);
        if (target < 0) {
            if (errno != ENODEV) {
                return -1;
            }
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "No mount NS entry found for NSID %" PRIu64 " while opening '%s', falling back to procfs",
                     namespaceId, path);
            return OpenProcessExe(request, size, helperPid, flag);
        }
        if (target == 0 || target == pid) {
            return OpenProcessExe(request, size, helperPid, flag);
        }
    }
    const int fd = OpenFileCore(request, target, size, helperPid, flag);
    if (fd >= 0) {
        return fd;
    }
    const int error = errno;
    if (error != ENOENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s' %!ERRNO!", path, error);
        errno = error;
        return -1;
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s', falling back to procfs (mount NS: %d): %!ERRNO!", path,
             namespaceId != 0 ? 1 : 0, ENOENT);
    return OpenProcessExe(request, size, helperPid, flag);
}

int MountNamespaceFileHandler::ResolvePath(const char *path, ULONG64 namespaceId, int pid, ULONG uid, ULONG gid,
                                           ULONG bufferSize, char *buffer)
{
    namespaceId = ForeignNamespace(namespaceId);
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    char *resolved;
    if (namespaceId != 0) {
        int target = GetPidForMountNamespace(namespaceId);
        if (target < 0) {
            if (errno != ENODEV) {
                return -1;
            }
            QV_TRACE(TRACE_LEVEL_WARNING,
                     "No mount NS entry found for NSID %" PRIu64 " while resolving '%s', falling back to /proc/pid/ns/mnt",
                     namespaceId, path);
            target = pid;
        } else if (target == 0) {
            target = pid;
        }
        resolved = RealpathInNamespace(path, target, buffer);
    } else {
        resolved = realpath(path, buffer);
    }
    if (resolved != nullptr) {
        return 0;
    }
    if (errno != EACCES) {
        return -1;
    }
    return FileOperationResolve(path, pid, static_cast<int>(uid), static_cast<int>(gid), namespaceId != 0,
                                bufferSize, buffer);
}

int MountNamespaceFileHandler::StatFileInNamespace(int descriptor, bool openedByHelper, ULONG uid, ULONG gid,
                                                   int helperPid, struct stat *out)
{
    if (openedByHelper) {
        return FileOperationStat(descriptor, helperPid, static_cast<int>(uid), static_cast<int>(gid), out);
    }
    return fstat(descriptor, out);
}

// ---- Uprobe attach ---------------------------------------------------------------------------------------------

NTSTATUS MountNamespaceFileHandler::AttachUprobeInNamespace(const UprobeIdentity *identity, ULONG64 namespaceId,
                                                            int pid, const char *path, const char *symbol,
                                                            LONG64 *offset, const char *programName, bool retprobe,
                                                            bool symbolPrefix, bpf_link **link)
{
    *link = nullptr;
    namespaceId = ForeignNamespace(namespaceId);
    int target = 0;
    const char *attachPath = path;
    char mapFiles[4096];
    if (namespaceId != 0) {
        target = GetPidForMountNamespace(namespaceId);
        if (target >= 0 && m_WorkerRunning) {
            m_MessageLock.Acquire();
            m_Attach.Identity = identity;
            m_Attach.Path = path;
            m_Attach.Pid = target;
            m_Attach.Symbol = symbol;
            m_Attach.Offset = offset;
            m_Attach.ProgramName = programName;
            m_Attach.Retprobe = retprobe;
            m_Attach.SymbolPrefix = symbolPrefix;
            m_Attach.Link = nullptr;
            m_Attach.Status = STATUS_INTERNAL_ERROR;
            Exchange(MESSAGE_ATTACH_UPROBE);
            const NTSTATUS status = m_Attach.Status;
            bpf_link *made = m_Attach.Link;
            m_MessageLock.Release();
            if (NT_SUCCESS(status)) {
                *link = made;
                return status;
            }
        } else if (target < 0 && errno != ENODEV) {
            return STATUS_INTERNAL_ERROR;
        }
        // The namespace could not be used: reach the file through the
        // process's own mapping of it.
        const NTSTATUS status = FindMapFilesPath(pid, path, mapFiles, sizeof(mapFiles));
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to populate mmaped path for pid %d, path = %s", pid, path);
            return status;
        }
        attachPath = mapFiles;
    }
    NTSTATUS status = AttachAndVerify(identity, target, attachPath, symbol, offset, programName, retprobe,
                                      symbolPrefix, link);
    return status > 0 ? STATUS_SUCCESS : status;
}

NTSTATUS MountNamespaceFileHandler::AttachAndVerify(const UprobeIdentity *identity, int namespacePid, const char *path,
                                                    const char *symbol, LONG64 *offset, const char *programName,
                                                    bool retprobe, bool symbolPrefix, bpf_link **link)
{
    *link = nullptr;
    if (m_Loader == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    ElfFile file(path);
    NTSTATUS status = file.Open();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    uint64_t functionOffset = static_cast<uint64_t>(*offset);
    if (*offset == -1) {
        status = file.FindFunctionOffset(symbol, symbolPrefix, &functionOffset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    bpf_link *made = nullptr;
    status = m_Loader->AttachUprobe(path, nullptr, functionOffset, programName, retprobe, &made);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!VerifyAttachedFile(file.GetDescriptor(), identity, path, namespacePid)) {
        m_Loader->DetachUprobe(made);
        return STATUS_REVISION_MISMATCH;
    }
    *offset = static_cast<LONG64>(functionOffset);
    *link = made;
    return STATUS_SUCCESS;
}

bool MountNamespaceFileHandler::VerifyAttachedFile(int descriptor, const UprobeIdentity *identity, const char *path,
                                                   int namespacePid)
{
    ULONG64 inode = 0;
    ULONG deviceId = 0;
    ULONG64 ctime = 0;
    NTSTATUS status = m_Loader->GetUprobeInodeInfo(descriptor, &inode, &deviceId, &ctime);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to retrieve real device information from BPF for inode = %" PRIu64
                 ", Path = %s, NS tgid: %d %!STATUS!",
                 identity->Inode, path, namespacePid, status);
        return false;
    }
    ULONG mountCounter = 0;
    if (m_Maps != nullptr) {
        ULONG key = identity->DeviceId;
        status = m_Maps->LookupElement(kDevToMountCounterMap, &key, sizeof(key), &mountCounter, sizeof(mountCounter));
        if (status == STATUS_NOT_FOUND) {
            mountCounter = 0;
        } else if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "BPF map lookup failed: %!STATUS!", status);
            return false;
        }
    }
    if (inode == identity->Inode && deviceId == identity->DeviceId && ctime == identity->CtimeNs &&
        mountCounter == identity->MountCounter) {
        return true;
    }
    QV_TRACE(TRACE_LEVEL_ERROR,
             "mismatch inode after uprobe attach, path: %s, expected inode = %" PRIu64 ", actual inode = %" PRIu64
             ", expected devid = %u, actual dev id = %u, expected ctime = %" PRIu64 ", actual ctime = %" PRIu64
             ", expected mount ctr = %u, actual mount ctr = %u",
             path, identity->Inode, inode, identity->DeviceId, deviceId, identity->CtimeNs, ctime,
             identity->MountCounter, mountCounter);
    return false;
}

NTSTATUS FindMapFilesPath(int pid, const char *path, char *buffer, size_t bufferSize)
{
    char mapsPath[64];
    const int length = snprintf(mapsPath, sizeof(mapsPath), "/proc/%d/maps", pid);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(mapsPath)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create procMapsPath for pid = %d", pid);
        return STATUS_INTERNAL_ERROR;
    }
    FILE *maps = fopen(mapsPath, "re");
    if (maps == nullptr) {
        return errno == ENOENT ? STATUS_NOT_FOUND : STATUS_INTERNAL_ERROR;
    }
    // Line by line: a mapping without a path (anonymous memory) ends a
    // single scan over the whole stream, and what is mapped after it would
    // never be found.
    NTSTATUS status = STATUS_NOT_FOUND;
    char *line = nullptr;
    size_t capacity = 0;
    char *name = static_cast<char *>(malloc(4097));
    if (name == nullptr) {
        fclose(maps);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (;;) {
        errno = 0;
        const ssize_t got = getline(&line, &capacity, maps);
        if (got < 0) {
            if (errno == EINTR) {
                clearerr(maps);
                continue;
            }
            break;
        }
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        name[0] = '\0';
        if (sscanf(line, "%lx-%lx %4c %*x %*s %*d%4096[^\n]", &start, &end, permissions, name) != 4) {
            continue;
        }
        const char *mapped = name;
        while (*mapped == ' ' || *mapped == '\t') {
            ++mapped;
        }
        if (permissions[2] != 'x' || mapped[0] != '/' || strcmp(mapped, path) != 0) {
            continue;
        }
        const int written = snprintf(buffer, bufferSize, "/proc/%d/map_files/%lx-%lx", pid, start, end);
        if (written < 0 || static_cast<size_t>(written) >= bufferSize) {
            status = STATUS_BUFFER_OVERFLOW;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create mmapedFileName for %s, %!STATUS!", path, status);
            break;
        }
        status = STATUS_SUCCESS;
        break;
    }
    free(line);
    free(name);
    fclose(maps);
    return status;
}
