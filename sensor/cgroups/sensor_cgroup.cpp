#define QV_TRACE_FACILITY 7
#include "sensor/cgroups/sensor_cgroup.h"

#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/ibpf_maps.h"
#include "runtime/base/pool.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "sensor/cgroups/cgroup_text.h"

namespace {

constexpr const char *kControllerNames[] = {"cpu", "memory"};

// Process-wide handles, written on the main thread at start-up and exit.
SensorCgroup *g_SensorCgroup = nullptr;
SensorCgroup *g_SandboxCgroup = nullptr;
pid_t g_SensorPid = 0; // the process moved into "sensor.sarnel"
int g_Delegation = -1;
const char *g_UnitPaths[2] = {nullptr, nullptr};

std::mutex g_PrivateMountLock;
int g_PrivateMountFd = -1;

ULONG64 MonotonicRawNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
}

// The whole of a small file (at most size - 1 bytes, terminated); -1 with
// errno on failure.
ssize_t ReadSmallFile(int directory, const char *name, char *buffer, size_t size)
{
    const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t total = 0;
    while (total < size - 1) {
        const ssize_t got = read(fd, buffer + total, size - 1 - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    buffer[total] = 0;
    return static_cast<ssize_t>(total);
}

// One write of the text into a control file; errno on failure.
int WriteControlFile(int directory, const char *name, const char *text)
{
    const int fd = openat(directory, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write '%s' to file %s, DirFd=%d: %!ERRNO!", text, name, directory,
                 error);
        return error;
    }
    const size_t length = strlen(text);
    ssize_t written;
    do {
        written = write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    int error = 0;
    if (written < 0) {
        error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to write file : bytes_written=%ld %!ERRNO!", static_cast<long>(written),
                 error);
    } else if (static_cast<size_t>(written) != length) {
        error = EIO;
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to write file : bytes_written=%ld, expected to write %ul",
                 static_cast<long>(written), static_cast<unsigned>(length));
    }
    close(fd);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write '%s' to file %s, DirFd=%d: %!ERRNO!", text, name, directory,
                 error);
    }
    return error;
}

// The own path of pid in a hierarchy, "." + path; length or -1 with errno.
int ReadProcessCgroupPath(pid_t pid, int hierarchy, char *buffer, size_t size)
{
    char file[64];
    const int n = snprintf(file, sizeof(file), "/proc/%d/cgroup", pid > 0 ? static_cast<int>(pid) : getpid());
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(file)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to construct cgroup proc file: len=%ld, %!STATUS!", static_cast<long>(n),
                 STATUS_BUFFER_TOO_SMALL);
        errno = ENAMETOOLONG;
        return -1;
    }
    static thread_local char text[16384];
    if (ReadSmallFile(AT_FDCWD, file, text, sizeof(text)) < 0) {
        return -1;
    }
    return ParseProcessCgroupPath(text, hierarchy, buffer, size);
}

int GetV1HierarchyId(const char *controller)
{
    char text[4096];
    char path[256];
    if (!NT_SUCCESS(QvHostFactsPath("/proc/cgroups", path, sizeof(path))) ||
        ReadSmallFile(AT_FDCWD, path, text, sizeof(text)) < 0) {
        return -1;
    }
    return ParseV1HierarchyId(text, controller);
}

// The mount point of the first mount of the type (and, for v1, with the
// controller among its options); errno on failure.
int FindMount(const char *type, const char *controller, std::string *mountPoint)
{
    FILE *mounts = setmntent("/proc/mounts", "re");
    if (mounts == nullptr) {
        return errno;
    }
    const int result = FindMountIn(mounts, type, controller, mountPoint);
    endmntent(mounts);
    return result;
}

bool IsOnUnifiedHierarchy(const char *controller)
{
    std::string root;
    if (FindMount("cgroup2", nullptr, &root) != 0) {
        return false;
    }
    const std::string path = root + "/cgroup.controllers";
    char text[1024];
    if (ReadSmallFile(AT_FDCWD, path.c_str(), text, sizeof(text)) < 0) {
        if (errno != ENOENT) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to read %s: %!ERRNO!", path.c_str(), errno);
        }
        return false;
    }
    return ControllerListHas(text, controller);
}

// Whether pid is owner or a child of owner.
bool IsOwnProcess(pid_t pid, pid_t owner)
{
    if (pid == owner) {
        return true;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    char text[1024];
    if (ReadSmallFile(AT_FDCWD, path, text, sizeof(text)) < 0) {
        return false;
    }
    pid_t parent = 0;
    return ParseStatParent(text, &parent) && parent == owner;
}

bool HasDelegation()
{
    if (g_Delegation >= 0) {
        return g_Delegation == 1;
    }
    if (IsNamespacedSensor()) {
        g_Delegation = 1;
        return true;
    }
    const char *first = g_UnitPaths[0] != nullptr ? g_UnitPaths[0] : "/lib/systemd/system/sarnel-sensor.service";
    const char *second = g_UnitPaths[1] != nullptr ? g_UnitPaths[1] : "/usr/lib/systemd/system/sarnel-sensor.service";
    static thread_local char text[65536];
    ssize_t length = ReadSmallFile(AT_FDCWD, first, text, sizeof(text));
    if (length < 0) {
        length = ReadSmallFile(AT_FDCWD, second, text, sizeof(text));
    }
    g_Delegation = length >= 0 && strstr(text, "\nDelegate=yes\n") != nullptr ? 1 : 0;
    return g_Delegation == 1;
}

NTSTATUS MapErrno(int error) { return CgroupErrnoToStatus(error); }

} // namespace

NTSTATUS CgroupErrnoToStatus(int error)
{
    switch (error) {
    case ENOENT:
        return STATUS_CGROUP_FILE_NOT_FOUND;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case EACCES:
        return STATUS_ACCESS_DENIED;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case ENOSPC:
        return STATUS_FILE_TOO_LARGE;
    case ERANGE:
        return STATUS_INTEGER_OVERFLOW;
    case ENAMETOOLONG:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// ---- The kernel's tables -----------------------------------------------------------

NTSTATUS GetCgroupV2RootFd(int *fd, bool allowPrivateMount)
{
    std::string root;
    if (FindMount("cgroup2", nullptr, &root) == 0) {
        *fd = open(root.c_str(), O_PATH | O_CLOEXEC);
        return *fd >= 0 ? STATUS_SUCCESS : MapErrno(errno);
    }
    if (!allowPrivateMount) {
        return STATUS_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> guard(g_PrivateMountLock);
    if (g_PrivateMountFd < 0) {
        const std::string directory = QvInstallPath("sandbox");
        int result = -1;
        // A thread of its own: unshare detaches only that thread's mount
        // namespace, and the descriptor outlives it.
        std::thread worker([&] {
            if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create directory at %s: %!ERRNO!", directory.c_str(), errno);
                return;
            }
            if (unshare(CLONE_NEWNS) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to unshare mount ns: %!ERRNO!", errno);
                return;
            }
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "cgroup v2 mount thread failed to make existing mounts private: %!ERRNO!",
                         errno);
                return;
            }
            if (mount("cgroup2", directory.c_str(), "cgroup2", 0, nullptr) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to mount cgroup2fs: %!ERRNO!", errno);
                return;
            }
            result = open(directory.c_str(), O_PATH | O_CLOEXEC);
            if (result < 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open cgroup2fs root: %!ERRNO!", errno);
            }
        });
        worker.join();
        g_PrivateMountFd = result;
    }
    if (g_PrivateMountFd < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *fd = fcntl(g_PrivateMountFd, F_DUPFD_CLOEXEC, 0);
    return *fd >= 0 ? STATUS_SUCCESS : MapErrno(errno);
}

int OpenCgroup2Mount(int hierarchy, const char *controller)
{
    std::string root;
    const int error = hierarchy == 0 ? FindMount("cgroup2", nullptr, &root) : FindMount("cgroup", controller, &root);
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get cgroup v2 mount path: %!ERRNO!", error);
        errno = error;
        return -1;
    }
    const int fd = open(root.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open file %s: %!ERRNO!", root.c_str(), errno);
    }
    return fd;
}

int GetControllerHierarchyId(const char *controller)
{
    return IsOnUnifiedHierarchy(controller) ? 0 : GetV1HierarchyId(controller);
}

int GetOwnCgroupPath(int hierarchy, char *buffer, size_t size)
{
    return ReadProcessCgroupPath(0, hierarchy, buffer, size);
}

// ---- SensorCgroup ----------------------------------------------------------------------

SensorCgroup::SensorCgroup()
    : m_DirectoryCount(0), m_MemoryNotifyFd(-1), m_MemoryUsageFd(-1), m_LinkFds(), m_LinkCount(0),
      m_EnabledForChildren(0), m_AllowlistMaps(nullptr), m_PreviousTime(0), m_PreviousUsage(0), m_HasSample(false)
{
    for (int &fd : m_LinkFds) {
        fd = -1;
    }
    for (int &type : m_Type) {
        type = -1;
    }
    for (ControllerDir &dir : m_Dirs) {
        dir.Fd = -1;
        dir.Path[0] = 0;
        dir.Hierarchy = -1;
    }
}

SensorCgroup *SensorCgroup::Allocate()
{
    void *memory = ExAllocatePoolWithTag(1, sizeof(SensorCgroup), QV_TAG_SENSOR_CGROUP);
    if (memory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to allocate Cgroup");
        errno = ENOMEM;
        return nullptr;
    }
    return new (memory) SensorCgroup();
}

void SensorCgroup::Release()
{
    for (ULONG i = 0; i < m_DirectoryCount; ++i) {
        if (m_Dirs[i].Fd >= 0) {
            close(m_Dirs[i].Fd);
        }
    }
    if (m_MemoryNotifyFd >= 0) {
        close(m_MemoryNotifyFd);
    }
    if (m_MemoryUsageFd >= 0) {
        close(m_MemoryUsageFd);
    }
    // Closing the links detaches the sandbox programs.
    for (ULONG i = 0; i < m_LinkCount; ++i) {
        if (m_LinkFds[i] >= 0) {
            close(m_LinkFds[i]);
        }
    }
    ReleaseInterface(m_AllowlistMaps);
    this->~SensorCgroup();
    ExFreePoolWithTag(this, QV_TAG_SENSOR_CGROUP);
}

NTSTATUS SensorCgroup::AddDirectory(int root, const char *subPath, int hierarchy, ULONG *index)
{
    if (m_DirectoryCount >= CGROUP_MAX_DIRECTORIES) {
        return STATUS_INTERNAL_ERROR;
    }
    if (strlen(subPath) >= CGROUP_PATH_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const int fd = openat(root, subPath, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open cgroup %s in hierarchy %d: %!ERRNO!", subPath, hierarchy, error);
        return MapErrno(error);
    }
    ControllerDir &dir = m_Dirs[m_DirectoryCount];
    dir.Fd = fd;
    strcpy(dir.Path, subPath);
    dir.Hierarchy = hierarchy;
    *index = m_DirectoryCount++;
    return STATUS_SUCCESS;
}

bool SensorCgroup::Discover(pid_t pid, const char *relativePath, bool namespaced)
{
    char subPath[CGROUP_PATH_SIZE];
    int root = -1;
    if (NT_SUCCESS(GetCgroupV2RootFd(&root, namespaced))) {
        if (relativePath == nullptr && ReadProcessCgroupPath(pid, 0, subPath, sizeof(subPath)) < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sub path for hierarchy 0: %!ERRNO!", errno);
        } else {
            ULONG index = 0;
            if (NT_SUCCESS(AddDirectory(root, relativePath != nullptr ? relativePath : subPath, 0, &index))) {
                m_Type[CGROUP_CONTROLLER_UNIFIED] = static_cast<int>(index);
            }
        }
        close(root);
    }
    for (ULONG type = CGROUP_CONTROLLER_CPU; type <= CGROUP_CONTROLLER_MEMORY; ++type) {
        const char *name = kControllerNames[type];
        const int hierarchy = GetControllerHierarchyId(name);
        if (hierarchy < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to get cgroup hierarchy id for %s controller: %!ERRNO!", name, errno);
            continue;
        }
        bool shared = false;
        for (ULONG i = 0; i < m_DirectoryCount; ++i) {
            if (m_Dirs[i].Hierarchy == hierarchy) {
                m_Type[type] = static_cast<int>(i);
                shared = true;
            }
        }
        if (shared) {
            continue;
        }
        const int mount = OpenCgroup2Mount(hierarchy, name);
        if (mount < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to get cgroup root fd for hierarhcy %d, controller %s: %!ERRNO!",
                     hierarchy, name, errno);
            continue;
        }
        if (relativePath == nullptr && ReadProcessCgroupPath(pid, hierarchy, subPath, sizeof(subPath)) < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to get sub path for hierarchy %d: %!ERRNO!", hierarchy, errno);
            close(mount);
            continue;
        }
        ULONG index = 0;
        if (NT_SUCCESS(AddDirectory(mount, relativePath != nullptr ? relativePath : subPath, hierarchy, &index))) {
            m_Type[type] = static_cast<int>(index);
        }
        close(mount);
    }
    return m_DirectoryCount > 0;
}

SensorCgroup *SensorCgroup::DiscoverForProcess(pid_t pid, bool namespaced)
{
    SensorCgroup *cgroup = Allocate();
    if (cgroup != nullptr && !cgroup->Discover(pid, nullptr, namespaced)) {
        cgroup->Release();
        errno = ESRCH;
        return nullptr;
    }
    return cgroup;
}

SensorCgroup *SensorCgroup::DiscoverAtPath(const char *relativePath, bool namespaced)
{
    SensorCgroup *cgroup = Allocate();
    if (cgroup != nullptr && !cgroup->Discover(0, relativePath, namespaced)) {
        cgroup->Release();
        errno = ESRCH;
        return nullptr;
    }
    return cgroup;
}

SensorCgroup *SensorCgroup::CreateChild(const char *name, const char *suffix, CGROUP_CREATE_MODE mode)
{
    char child[256];
    const int n = snprintf(child, sizeof(child), "%s%s", name, suffix);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(child)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    SensorCgroup *result = Allocate();
    if (result == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < m_DirectoryCount; ++i) {
        const ControllerDir &parent = m_Dirs[i];
        if (mode != CGROUP_OPEN_ONLY && mkdirat(parent.Fd, child, 0700) != 0 &&
            !(errno == EEXIST && mode == CGROUP_CREATE_OR_OPEN)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to create cgroup dir: %s, parent=%d, %!ERRNO!", child, parent.Fd,
                     errno);
            result->Release();
            return nullptr;
        }
        std::string path = std::string(parent.Path) + "/" + child;
        const int fd = openat(parent.Fd, child, O_PATH | O_CLOEXEC);
        if (fd < 0 || path.size() >= CGROUP_PATH_SIZE) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to open cgroup %s in hierarchy %d: %!ERRNO!", path.c_str(),
                     parent.Hierarchy, fd < 0 ? errno : ENAMETOOLONG);
            if (fd >= 0) {
                close(fd);
            }
            result->Release();
            return nullptr;
        }
        ControllerDir &dir = result->m_Dirs[result->m_DirectoryCount++];
        dir.Fd = fd;
        strcpy(dir.Path, path.c_str());
        dir.Hierarchy = parent.Hierarchy;
    }
    for (ULONG type = 0; type < CGROUP_CONTROLLER_TYPE_COUNT; ++type) {
        if (m_Type[type] < 0) {
            continue;
        }
        // The child's directories are in the parent's order.
        result->m_Type[type] = m_Type[type];
        if (result->m_Type[type] >= static_cast<int>(result->m_DirectoryCount)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "could not set controller type %d for new cgroup %s", static_cast<int>(type),
                     child);
            result->Release();
            return nullptr;
        }
    }
    return result;
}

namespace {

const struct {
    CGROUP_CONTROLLER_TYPE Type;
    const char *Name;
} kChildControllers[] = {{CGROUP_CONTROLLER_CPU, "cpu"}, {CGROUP_CONTROLLER_MEMORY, "memory"}};

// One write into a control file, for writes the kernel may refuse as an
// ordinary outcome; errno on failure, nothing logged.
int WriteControlFileQuiet(int directory, const char *name, const char *text)
{
    const int fd = openat(directory, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const size_t length = strlen(text);
    ssize_t written;
    do {
        written = write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    const int error = written < 0 ? errno : (static_cast<size_t>(written) != length ? EIO : 0);
    close(fd);
    return error;
}

// Whether the unified directory passes the controller down already.
bool PassesDown(int directory, const char *name)
{
    char text[512];
    if (ReadSmallFile(directory, "cgroup.subtree_control", text, sizeof(text)) < 0) {
        return false;
    }
    const size_t length = strlen(name);
    for (char *save = nullptr, *word = strtok_r(text, " \n", &save); word != nullptr;
         word = strtok_r(nullptr, " \n", &save)) {
        if (strlen(word) == length && memcmp(word, name, length) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void SensorCgroup::EnableControllersForChildren()
{
    const ControllerDir *unified = ForType(CGROUP_CONTROLLER_UNIFIED);
    if (unified == nullptr) {
        return;
    }
    for (const auto &controller : kChildControllers) {
        const ControllerDir *dir = ForType(controller.Type);
        if (dir == nullptr || dir->Hierarchy != 0) {
            continue;
        }
        const bool before = PassesDown(dir->Fd, controller.Name);
        const std::string option = std::string("+") + controller.Name;
        const int fd = openat(dir->Fd, "cgroup.subtree_control", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, option.c_str(), option.size()) < 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "failed to update cgroup.subtree_control with option '%s', fd=%d errno=%!ERRNO!",
                     option.c_str(), dir->Fd, errno);
        } else if (!before) {
            m_EnabledForChildren |= 1u << controller.Type;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
}

void SensorCgroup::DisableControllersEnabledForChildren()
{
    for (const auto &controller : kChildControllers) {
        const ControllerDir *dir = ForType(controller.Type);
        if ((m_EnabledForChildren & (1u << controller.Type)) == 0 || dir == nullptr) {
            continue;
        }
        const std::string option = std::string("-") + controller.Name;
        const int error = WriteControlFileQuiet(dir->Fd, "cgroup.subtree_control", option.c_str());
        if (error != 0) {
            QV_TRACE(TRACE_LEVEL_INFORMATION, "cgroup %s keeps passing %s down: %!ERRNO!", dir->Path, controller.Name,
                     error);
            continue;
        }
        m_EnabledForChildren &= ~(1u << controller.Type);
    }
}

NTSTATUS SensorCgroup::AddProcess(pid_t pid)
{
    if (m_DirectoryCount == 0) {
        return STATUS_INVALID_HANDLE;
    }
    char text[32];
    snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    for (ULONG i = 0; i < m_DirectoryCount; ++i) {
        const int error = WriteControlFile(m_Dirs[i].Fd, "cgroup.procs", text);
        if (error != 0) {
            return MapErrno(error);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SensorCgroup::MoveOwnProcesses(SensorCgroup *from, SensorCgroup *to, pid_t owner)
{
    for (ULONG type = CGROUP_CONTROLLER_CPU; type <= CGROUP_CONTROLLER_MEMORY; ++type) {
        const ControllerDir *source = from->ForType(static_cast<CGROUP_CONTROLLER_TYPE>(type));
        const ControllerDir *target = to->ForType(static_cast<CGROUP_CONTROLLER_TYPE>(type));
        if (source == nullptr || target == nullptr) {
            continue;
        }
        char text[4096];
        if (ReadSmallFile(source->Fd, "cgroup.procs", text, sizeof(text)) < 0) {
            return MapErrno(errno);
        }
        for (char *save = nullptr, *line = strtok_r(text, "\n", &save); line != nullptr;
             line = strtok_r(nullptr, "\n", &save)) {
            const pid_t pid = static_cast<pid_t>(atoi(line));
            // Only the sensor's own processes: the group it was started in
            // may hold processes that are not the sensor's.
            if (pid <= 0 || !IsOwnProcess(pid, owner)) {
                continue;
            }
            const std::string entry = std::string(line) + "\n";
            const int error = WriteControlFile(target->Fd, "cgroup.procs", entry.c_str());
            if (error != 0 && error != ESRCH) {
                return MapErrno(error);
            }
        }
    }
    return STATUS_SUCCESS;
}

void SensorCgroup::WaitEmpty(ULONG milliseconds)
{
    const ULONG64 deadline = MonotonicRawNanoseconds() + static_cast<ULONG64>(milliseconds) * 1000000ull;
    const ControllerDir *unified = ForType(CGROUP_CONTROLLER_UNIFIED);
    if (unified != nullptr) {
        const int fd = openat(unified->Fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            for (;;) {
                char text[32];
                const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
                if (got < 0) {
                    break;
                }
                text[got] = 0;
                if (strstr(text, "populated 0\n") != nullptr) {
                    break;
                }
                const ULONG64 now = MonotonicRawNanoseconds();
                if (now >= deadline) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "timed out waiting for cgroup to unpopulate");
                    break;
                }
                const ULONG64 left = deadline - now;
                timespec timeout = {static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
                pollfd entry = {fd, POLLPRI, 0};
                (void)ppoll(&entry, 1, &timeout, nullptr);
            }
            close(fd);
            return;
        }
    } else {
        QV_TRACE(TRACE_LEVEL_WARNING, "no v2 controller");
    }
    if (m_DirectoryCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "unable to wait for empty cgroups");
        return;
    }
    const int directory = m_Dirs[0].Fd;
    for (;;) {
        char text[64];
        const ssize_t got = ReadSmallFile(directory, "cgroup.procs", text, sizeof(text));
        if (got <= 0 || MonotonicRawNanoseconds() >= deadline) {
            if (got > 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "timed out waiting for cgroup to unpopulate");
            }
            return;
        }
        usleep(100000);
    }
}

NTSTATUS SensorCgroup::Remove()
{
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_DirectoryCount; ++i) {
        const ControllerDir &dir = m_Dirs[i];
        if (dir.Hierarchy == 0 && m_LinkCount > 0) {
            CleanUpIpAllowlist(dir);
        }
        const char *last = strrchr(dir.Path, '/');
        if (last == nullptr) {
            continue; // a hierarchy root is never removed
        }
        const std::string relative = std::string("..") + last;
        if (unlinkat(dir.Fd, relative.c_str(), AT_REMOVEDIR) != 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to remove cgroup %s fd=%d: %!ERRNO!", dir.Path, dir.Fd, error);
            result = MapErrno(error);
        }
    }
    return result;
}

// ---- Start-up and exit ----------------------------------------------------------------------

NTSTATUS InitializeSensorCgroupForProcess(pid_t pid)
{
    if (g_SensorCgroup != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Sensor cgroup have already been initialized");
        return STATUS_PROCESS_OBJECT_EXISTS;
    }
    SensorCgroup *own = SensorCgroup::DiscoverForProcess(pid, IsNamespacedSensor());
    if (own == nullptr) {
        if (errno == ENOMEM) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add any controllers for current process");
        return STATUS_NOT_SUPPORTED;
    }
    // Already in sensor.sarnel (a re-execution): the container is its parent.
    const ControllerDir *first = own->Directory(0);
    const size_t length = strlen(first->Path);
    const size_t suffix = strlen(CGROUP_SUFFIX);
    const bool inside = length > suffix && strcmp(first->Path + length - suffix, CGROUP_SUFFIX) == 0;
    SensorCgroup *container = own->CreateChild(inside ? ".." : ".", "", CGROUP_OPEN_ONLY);
    if (container == nullptr) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open file %s in fd %d: %!ERRNO!", inside ? ".." : ".", first->Fd,
                 error);
        own->Release();
        return MapErrno(error);
    }
    // Keep the paths readable: "<parent>/.." and "<path>/." name the same
    // directories as the container's own paths.
    for (ULONG i = 0; i < container->DirectoryCount(); ++i) {
        auto *dir = const_cast<ControllerDir *>(container->Directory(i));
        const ControllerDir *source = own->Directory(i);
        if (source == nullptr) {
            break; // the container was opened from these directories, one for one
        }
        strcpy(dir->Path, source->Path);
        if (inside) {
            char *slash = strrchr(dir->Path, '/');
            if (slash != nullptr) {
                *slash = 0;
            }
        }
    }
    SensorCgroup *sensor = container->CreateChild("sensor", CGROUP_SUFFIX, CGROUP_CREATE_OR_OPEN);
    NTSTATUS status = sensor != nullptr ? STATUS_SUCCESS : MapErrno(errno);
    if (sensor != nullptr) {
        status = SensorCgroup::MoveOwnProcesses(container, sensor, pid > 0 ? pid : getpid());
        if (NT_SUCCESS(status)) {
            status = sensor->AddProcess(pid > 0 ? pid : getpid());
        }
        sensor->Release();
    }
    own->Release();
    if (!NT_SUCCESS(status)) {
        container->Release();
        return status;
    }
    g_SensorCgroup = container;
    g_SensorPid = pid > 0 ? pid : getpid();
    container->EnableControllersForChildren();
    return STATUS_SUCCESS;
}

NTSTATUS InitializeSensorCgroup() { return InitializeSensorCgroupForProcess(0); }

NTSTATUS InitializeSandboxCgroup()
{
    utsname name{};
    if (uname(&name) == 0 && strstr(name.release, "WSL2") != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "cgroup is not supported on WSL");
        return STATUS_NOT_SUPPORTED;
    }
    if (g_SandboxCgroup != nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "sensor and sandbox cgroup have already been initialized");
        return 255;
    }
    if (g_SensorCgroup == nullptr) {
        const NTSTATUS status = InitializeSensorCgroup();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to initialize sensor cgroup: %!STATUS!.", status);
            return status;
        }
    }
    if (!HasDelegation()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "delegate disabled, unable to initialize sensor cgroup");
        return STATUS_NOT_SUPPORTED;
    }
    SensorCgroup *sandbox = g_SensorCgroup->CreateChild("sandbox", CGROUP_SUFFIX, CGROUP_CREATE_OR_OPEN);
    if (sandbox == nullptr) {
        return MapErrno(errno);
    }
    g_SandboxCgroup = sandbox;
    sandbox->EnableControllersForChildren();
    return STATUS_SUCCESS;
}

namespace {

// Whether a cgroup directory lists no process.
bool HoldsNoProcess(const ControllerDir &dir)
{
    char text[64];
    return ReadSmallFile(dir.Fd, "cgroup.procs", text, sizeof(text)) == 0;
}

// Moves the sensor from "sensor.sarnel" back into the container and removes
// the child in every hierarchy. The child stays, with an informational line,
// when the container cannot take processes (it passes controllers down that
// the sensor did not turn on) or when something else is still inside.
void LeaveSensorChild(SensorCgroup *container, pid_t pid)
{
    SensorCgroup *child = container->CreateChild("sensor", CGROUP_SUFFIX, CGROUP_OPEN_ONLY);
    if (child == nullptr) {
        return;
    }
    container->DisableControllersEnabledForChildren();
    char text[32];
    snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    int error = 0;
    for (ULONG i = 0; i < container->DirectoryCount() && error == 0; ++i) {
        error = WriteControlFileQuiet(container->Directory(i)->Fd, "cgroup.procs", text);
    }
    bool empty = error == 0;
    for (ULONG i = 0; i < child->DirectoryCount() && empty; ++i) {
        empty = HoldsNoProcess(*child->Directory(i));
    }
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "sensor cgroup %s kept: its parent takes no process: %!ERRNO!",
                 child->Directory(0)->Path, error);
    } else if (!empty) {
        QV_TRACE(TRACE_LEVEL_INFORMATION, "sensor cgroup %s kept: other processes are still in it",
                 child->Directory(0)->Path);
    } else {
        (void)child->Remove();
    }
    child->Release();
}

} // namespace

void RemoveSensorCgroups()
{
    if (g_SandboxCgroup != nullptr) {
        g_SandboxCgroup->WaitEmpty(1000);
        const NTSTATUS status = g_SandboxCgroup->Remove();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "failed to remove sandbox cgroup: %!STATUS!", status);
        }
        g_SandboxCgroup->Release();
        g_SandboxCgroup = nullptr;
    }
    // The sensor cgroup is the group the sensor was started in, which the
    // service manager owns: it is released, not removed. Its "sensor.sarnel"
    // child goes once the sensor has left it.
    if (g_SensorCgroup != nullptr) {
        LeaveSensorChild(g_SensorCgroup, g_SensorPid);
        g_SensorCgroup->Release();
        g_SensorCgroup = nullptr;
        g_SensorPid = 0;
    }
    std::lock_guard<std::mutex> guard(g_PrivateMountLock);
    if (g_PrivateMountFd >= 0) {
        close(g_PrivateMountFd);
        g_PrivateMountFd = -1;
    }
}

bool IsCgroupInitialized() { return g_SandboxCgroup != nullptr; }
SensorCgroup *GetSensorCgroup() { return g_SensorCgroup; }
SensorCgroup *GetSandboxCgroup() { return g_SandboxCgroup; }

namespace {

SensorCgroup *CreateTaskChild(SensorCgroup *parent, const char *name)
{
    GUID random[2] = {};
    (void)QvCreateUuid(&random[0]);
    (void)QvCreateUuid(&random[1]);
    ULONG64 high = 0;
    ULONG64 low = 0;
    memcpy(&high, &random[0], sizeof(high));
    memcpy(&low, &random[1], sizeof(low));
    char child[256];
    const int n = snprintf(child, sizeof(child), "%s-%016" PRIx64 "%016" PRIx64, name, static_cast<uint64_t>(high),
                           static_cast<uint64_t>(low));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(child)) {
        return nullptr;
    }
    return parent->CreateChild(child, CGROUP_SUFFIX, CGROUP_CREATE_NEW);
}

} // namespace

SensorCgroup *CreateTaskCgroup(const char *name)
{
    if (g_SandboxCgroup == nullptr) {
        QV_TRACE(TRACE_LEVEL_WARNING, "sensor cgroup has not been initialized");
        return nullptr;
    }
    return CreateTaskChild(g_SandboxCgroup, name);
}

SensorCgroup *OpenSarnelRootCgroup(const char *name)
{
    if (IsNamespacedSensor()) {
        QV_TRACE(TRACE_LEVEL_WARNING, "creating cgroup at root in daemonset configuration");
        return nullptr;
    }
    SensorCgroup *roots = SensorCgroup::DiscoverAtPath(".", false);
    if (roots == nullptr) {
        return nullptr;
    }
    SensorCgroup *sarnel = roots->CreateChild("sarnel", "", CGROUP_CREATE_OR_OPEN);
    roots->Release();
    if (sarnel == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to open the sarnel root cgroup");
        return nullptr;
    }
    sarnel->EnableControllersForChildren();
    SensorCgroup *task = CreateTaskChild(sarnel, name);
    sarnel->Release();
    return task;
}

void SetCgroupServiceUnitPathsForTest(const char *first, const char *second)
{
    g_UnitPaths[0] = first;
    g_UnitPaths[1] = second;
    g_Delegation = -1;
}

// ---- The texts of the kernel's tables ------------------------------------------------

int ParseProcessCgroupPath(const char *text, int hierarchy, char *buffer, size_t size)
{
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "%d:", hierarchy);
    const size_t prefixLength = strlen(prefix);
    for (const char *line = text; *line != 0;) {
        const char *end = strchr(line, '\n');
        const size_t lineLength = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        if (strncmp(line, prefix, prefixLength) == 0) {
            const char *second = static_cast<const char *>(memchr(line + prefixLength, ':', lineLength - prefixLength));
            if (second == nullptr) {
                errno = EINVAL;
                return -1;
            }
            const size_t pathLength = lineLength - static_cast<size_t>(second + 1 - line);
            if (pathLength + 2 > size) {
                errno = ENAMETOOLONG;
                return -1;
            }
            buffer[0] = '.';
            memcpy(buffer + 1, second + 1, pathLength);
            buffer[pathLength + 1] = 0;
            return static_cast<int>(pathLength + 1);
        }
        if (end == nullptr) {
            break;
        }
        line = end + 1;
    }
    errno = ESRCH;
    return -1;
}

int ParseV1HierarchyId(const char *text, const char *controller)
{
    char match[64];
    const int n = snprintf(match, sizeof(match), "%s\t", controller);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(match)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to get controller match string : len=%ld, %s, %!ERRNO!",
                 static_cast<long>(n), controller, ENAMETOOLONG);
        errno = ENAMETOOLONG;
        return -1;
    }
    for (const char *line = text; line != nullptr && *line != 0;) {
        if (strncmp(line, match, static_cast<size_t>(n)) == 0) {
            int hierarchy = 0;
            int count = 0;
            int enabled = 0;
            if (sscanf(line + n, "%d %d %d", &hierarchy, &count, &enabled) < 3) {
                errno = ERANGE;
                return -1;
            }
            if (count == 0 || enabled == 0) {
                errno = ENODATA;
                return -1;
            }
            return hierarchy;
        }
        line = strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    errno = ESRCH;
    return -1;
}

int FindMountIn(FILE *mounts, const char *type, const char *controller, std::string *mountPoint)
{
    int result = ESRCH;
    mntent entry{};
    char buffer[4096];
    while (getmntent_r(mounts, &entry, buffer, sizeof(buffer)) != nullptr) {
        if (strcmp(entry.mnt_type, type) != 0) {
            continue;
        }
        if (controller != nullptr && hasmntopt(&entry, controller) == nullptr) {
            continue;
        }
        *mountPoint = entry.mnt_dir;
        result = 0;
        break;
    }
    return result;
}

bool ControllerListHas(const char *text, const char *controller)
{
    const size_t length = strlen(controller);
    for (const char *word = text; *word != 0;) {
        word += strspn(word, " \n");
        const size_t wordLength = strcspn(word, " \n");
        if (wordLength != 0 && wordLength == length && memcmp(word, controller, length) == 0) {
            return true;
        }
        word += wordLength;
    }
    return false;
}

bool ParseStatParent(const char *text, pid_t *parent)
{
    // The command name may hold blanks and parentheses: the fields resume
    // after the last ')'.
    const char *close = strrchr(text, ')');
    char state = 0;
    int value = 0;
    if (close == nullptr || sscanf(close + 1, " %c %d", &state, &value) != 2) {
        return false;
    }
    *parent = static_cast<pid_t>(value);
    return true;
}
