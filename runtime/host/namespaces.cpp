#include "runtime/host/namespaces.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <linux/capability.h>
#include <pthread.h>
#include <resolv.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/pool.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

// ---- Namespaces -------------------------------------------------------------------

NTSTATUS JoinNamespace(const char *Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open namespace %s: %!ERRNO!", Path, error);
        errno = error;
        return error == EACCES ? STATUS_ACCESS_DENIED : STATUS_NAMESPACE_NOT_FOUND;
    }
    NTSTATUS status = STATUS_SUCCESS;
    int error = 0;
    if (setns(fd, 0) != 0) {
        error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to join namespace %s: %!ERRNO!", Path, error);
        status = STATUS_UNSUCCESSFUL;
    }
    close(fd);
    if (!NT_SUCCESS(status)) {
        errno = error;
    }
    return status;
}

namespace {

// Room for any int, not only for process ids up to pid_max.
NTSTATUS JoinProcessNamespace(int pid, const char *kind)
{
    char path[40];
    ULONG count = 0;
    NTSTATUS status = QvSnprintf(&count, path, sizeof(path), "/proc/%d/ns/%s", pid, kind);
    if (status != STATUS_SUCCESS) {
        return STATUS_NAME_TOO_LONG;
    }
    return JoinNamespace(path);
}

} // namespace

NTSTATUS JoinMountNamespace(int Pid)
{
    return JoinProcessNamespace(Pid, "mnt");
}

NTSTATUS JoinUserNamespace(int Pid)
{
    return JoinProcessNamespace(Pid, "user");
}

bool IsInInitNamespaces()
{
    static const char *const kKinds[] = {"mnt", "uts", "cgroup"};
    for (const char *kind : kKinds) {
        const std::string mine = std::string("/proc/self/ns/") + kind;
        const std::string init = std::string("/proc/1/ns/") + kind;
        struct stat self {};
        struct stat first {};
        if (stat(mine.c_str(), &self) != 0) {
            if (errno == ENOENT && strcmp(kind, "cgroup") == 0) {
                continue; // a kernel without cgroup namespaces
            }
            return false;
        }
        if (stat(init.c_str(), &first) != 0) {
            // Process 1's namespaces are closed to this process: none could
            // be joined either, so the caller counts as at home.
            if (errno == EACCES || errno == EPERM) {
                return true;
            }
            return false;
        }
        if (self.st_dev != first.st_dev || self.st_ino != first.st_ino) {
            return false;
        }
    }
    return true;
}

// ---- Child environment ------------------------------------------------------------

namespace {

char *const g_EmptyEnvironment[1] = {nullptr};

} // namespace

NTSTATUS EnvironmentBlock::Append(char *entry)
{
    if (m_Used == m_Capacity) {
        const ULONG64 capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        auto *entries =
            static_cast<char **>(ExAllocatePoolWithTag(PagedPool, capacity * sizeof(char *), QV_TAG_ENVIRONMENT));
        if (entries == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Entries != nullptr) {
            memcpy(entries, m_Entries, m_Used * sizeof(char *));
            ExFreePoolWithTag(m_Entries, QV_TAG_ENVIRONMENT);
        }
        m_Entries = entries;
        m_Capacity = capacity;
    }
    m_Entries[m_Used++] = entry;
    return STATUS_SUCCESS;
}

// Puts text in place of the terminator entry and appends a new terminator.
NTSTATUS EnvironmentBlock::Insert(char *text)
{
    m_Entries[m_Used - 1] = text;
    NTSTATUS status = Append(nullptr);
    if (!NT_SUCCESS(status)) {
        m_Entries[m_Used - 1] = nullptr;
    }
    return status;
}

NTSTATUS EnvironmentBlock::Add(const char *Text, size_t MaximumLength)
{
    if (m_Used == 0) {
        NTSTATUS status = Append(nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (Text == nullptr) {
        return STATUS_SUCCESS;
    }
    const size_t length = strnlen(Text, MaximumLength);
    if (length >= MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    auto *copy = static_cast<char *>(ExAllocatePoolWithTag(PagedPool, length + 1, QV_TAG_ENVIRONMENT));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, Text, length + 1);
    NTSTATUS status = Insert(copy);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, QV_TAG_ENVIRONMENT);
        return status;
    }
    m_TotalBytes += length + 1;
    return STATUS_SUCCESS;
}

NTSTATUS EnvironmentBlock::AddOwned(char *Text, size_t Length)
{
    if (m_Used == 0) {
        NTSTATUS status = Append(nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (Text == nullptr) {
        return STATUS_SUCCESS;
    }
    const size_t length = strnlen(Text, Length);
    if (length >= Length) {
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = Insert(Text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_TotalBytes += length + 1;
    return STATUS_SUCCESS;
}

char *const *EnvironmentBlock::Items() const
{
    return m_Used == 0 ? g_EmptyEnvironment : m_Entries;
}

void EnvironmentBlock::Free()
{
    for (ULONG64 i = 0; i < m_Used; ++i) {
        if (m_Entries[i] != nullptr) {
            ExFreePoolWithTag(m_Entries[i], QV_TAG_ENVIRONMENT);
        }
    }
    if (m_Entries != nullptr) {
        ExFreePoolWithTag(m_Entries, QV_TAG_ENVIRONMENT);
    }
    m_Used = 0;
    m_Capacity = 0;
    m_Entries = nullptr;
    m_TotalBytes = 0;
}

NTSTATUS BuildDefaultChildEnvironment(EnvironmentBlock *Block)
{
    if (Block == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    constexpr size_t LIMIT = 1024;
    static const char *const inherited[] = {"HOME", "PATH", "SHELL", "USER"};
    for (const char *name : inherited) {
        const char *value = getenv(name);
        if (value == nullptr) {
            continue;
        }
        char entry[LIMIT];
        ULONG count = 0;
        NTSTATUS status = QvSnprintf(&count, entry, sizeof(entry), "%.*s=%.*s", static_cast<int>(strnlen(name, LIMIT)),
                                     name, static_cast<int>(strnlen(value, LIMIT)), value);
        if (status == STATUS_SUCCESS) {
            status = Block->Add(entry, LIMIT);
        } else if (NT_SUCCESS(status)) {
            status = STATUS_BUFFER_OVERFLOW;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not add environment variable %s: %!STATUS!", name, status);
            return status;
        }
    }
    static const char *const locale[] = {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8", "LC_CTYPE=en_US.UTF-8"};
    for (const char *entry : locale) {
        NTSTATUS status = Block->Add(entry, LIMIT);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not add default environment variable: %!STATUS!", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---- Capabilities -------------------------------------------------------------------

static_assert(sizeof(CAPABILITY_RECORD) == sizeof(__user_cap_data_struct));
static_assert(offsetof(CAPABILITY_RECORD, Effective) == offsetof(__user_cap_data_struct, effective));
static_assert(offsetof(CAPABILITY_RECORD, Permitted) == offsetof(__user_cap_data_struct, permitted));
static_assert(offsetof(CAPABILITY_RECORD, Inheritable) == offsetof(__user_cap_data_struct, inheritable));

int GetCapabilities(CAPABILITY_DATA *Capabilities)
{
    if (Capabilities == nullptr) {
        errno = EINVAL;
        return -1;
    }
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    int result = static_cast<int>(syscall(SYS_capget, &header, Capabilities->Data));
    if (result != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get capabilities: %!ERRNO!%%", errno);
    }
    return result;
}

bool QueryCapability(ULONG Capability)
{
    if (Capability > QV_LAST_CAPABILITY) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid capability: %u", Capability);
        return false;
    }
    CAPABILITY_DATA data;
    if (GetCapabilities(&data) != 0) {
        return false;
    }
    return ((data.Data[Capability / 32].Effective >> (Capability % 32)) & 1) != 0;
}

// ---- Fork-safe resolver ----------------------------------------------------------

namespace {

// Plain C library primitives: they must be usable from the fork handlers and
// be valid before any initialisation. The lock prefers its writer so that a
// fork waits only for the calls already in progress, not for a stream of
// overlapping ones.
pthread_rwlock_t g_ResolverLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_mutex_t g_ResInitMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_OnceMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_GetAddrInfoGuard{false};
std::atomic<bool> g_ResInitGuard{false};
std::atomic<bool> g_ResolverInitialized{false};

void ResolverPrepare()
{
    pthread_rwlock_wrlock(&g_ResolverLock);
}
void ResolverParent()
{
    pthread_rwlock_unlock(&g_ResolverLock);
}
void ResolverChild()
{
    // The child has only the forking thread; start it with a fresh lock.
    pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    memcpy(&g_ResolverLock, &fresh, sizeof(fresh));
}

void ResInitPrepare()
{
    pthread_mutex_lock(&g_ResInitMutex);
}
void ResInitParent()
{
    pthread_mutex_unlock(&g_ResInitMutex);
}
void ResInitChild()
{
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&g_ResInitMutex, &fresh, sizeof(fresh));
}

} // namespace

bool ForkSafeResolverGuardsForVersion(const char *Version, bool *GetAddrInfoGuard, bool *ResInitGuard)
{
    *GetAddrInfoGuard = false;
    *ResInitGuard = false;
    int major = 0;
    int minor = 0;
    if (Version == nullptr || sscanf(Version, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    *GetAddrInfoGuard = major < 2 || (major == 2 && minor < 28);
    *ResInitGuard = major < 2 || (major == 2 && minor <= 14);
    return true;
}

void InitializeForkSafeResolverForVersion(const char *Version)
{
    if (g_ResolverInitialized.load(std::memory_order_acquire)) {
        return;
    }
    pthread_mutex_lock(&g_OnceMutex);
    if (!g_ResolverInitialized.load(std::memory_order_relaxed)) {
        bool getAddrInfoGuard = false;
        bool resInitGuard = false;
        if (!ForkSafeResolverGuardsForVersion(Version, &getAddrInfoGuard, &resInitGuard)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not parse C library version %s", Version != nullptr ? Version : "");
        }
        if (getAddrInfoGuard) {
            int error = pthread_atfork(ResolverPrepare, ResolverParent, ResolverChild);
            if (error == 0) {
                g_GetAddrInfoGuard.store(true);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not register resolver fork handlers: %!ERRNO!", error);
            }
        }
        if (resInitGuard) {
            int error = pthread_atfork(ResInitPrepare, ResInitParent, ResInitChild);
            if (error == 0) {
                g_ResInitGuard.store(true);
            } else {
                QV_TRACE(TRACE_LEVEL_ERROR, "Could not register res_init fork handlers: %!ERRNO!", error);
            }
        }
        g_ResolverInitialized.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_OnceMutex);
}

void InitializeForkSafeResolver()
{
    InitializeForkSafeResolverForVersion(gnu_get_libc_version());
}

bool IsGetAddrInfoGuardOn()
{
    return g_GetAddrInfoGuard.load();
}

bool IsResInitGuardOn()
{
    return g_ResInitGuard.load();
}

int SafeGetAddrInfo(const char *Host, const char *Service, const struct addrinfo *Hints, struct addrinfo **Result)
{
    if (!g_GetAddrInfoGuard.load(std::memory_order_acquire)) {
        return getaddrinfo(Host, Service, Hints, Result);
    }
    pthread_rwlock_rdlock(&g_ResolverLock);
    int result = getaddrinfo(Host, Service, Hints, Result);
    pthread_rwlock_unlock(&g_ResolverLock);
    return result;
}

int SafeResInit()
{
    if (!g_ResInitGuard.load(std::memory_order_acquire)) {
        return res_init();
    }
    pthread_mutex_lock(&g_ResInitMutex);
    int result = res_init();
    pthread_mutex_unlock(&g_ResInitMutex);
    return result;
}
