#define QV_TRACE_FACILITY 6
#include "sensor/state/namespaced_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/base/trace.h"
#include "runtime/host/namespaces.h"

namespace {

// The inode number the kernel gives the initial PID namespace.
constexpr ino_t kInitPidNamespaceInode = 0xEFFFFFFCu;

std::atomic<bool> g_Namespaced{false};
std::atomic<ULONG> g_JoinedCount{0};
std::atomic<int> g_MountNamespaceFd{-1};

} // namespace

void DetectNamespacedSensor()
{
    struct stat root {};
    if (stat("/", &root) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat root path: %s", strerror(errno));
    }
    const char *value = getenv("SARNEL_NAMESPACED");
    if (value == nullptr || strcmp(value, "True") != 0) {
        return;
    }
    struct stat pidNamespace {};
    if (stat("/proc/self/ns/pid", &pidNamespace) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "failed to determine namespace");
        return;
    }
    if (pidNamespace.st_ino == kInitPidNamespaceInode) {
        QV_TRACE(TRACE_LEVEL_WARNING,
                 "SARNEL_NAMESPACED was set, but sarnel was not started within a non-init namespace");
        return;
    }
    g_Namespaced.store(true);
}

bool IsNamespacedSensor() { return g_Namespaced.load(); }
bool IsInNonInitNamespace() { return g_Namespaced.load(); }

NTSTATUS InitializeNamespaceContext()
{
    const int fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const NTSTATUS status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to cache mount namespace reference due to %!STATUS!", status);
        return status;
    }
    g_MountNamespaceFd.store(fd);
    // The mount namespace last: the others are named through /proc of the
    // container until then.
    static const char *const kNamespaces[] = {"/proc/1/ns/cgroup", "/proc/1/ns/ipc", "/proc/1/ns/uts",
                                              "/proc/1/ns/net", "/proc/1/ns/mnt"};
    NTSTATUS result = STATUS_SUCCESS;
    for (const char *path : kNamespaces) {
        const NTSTATUS status = JoinNamespace(path);
        if (NT_SUCCESS(status)) {
            g_JoinedCount.fetch_add(1);
        } else if (NT_SUCCESS(result)) {
            result = status;
        }
    }
    if (!NT_SUCCESS(result)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to change all namespaces %!STATUS!", result);
    }
    return result;
}

bool IsJoinedNamespaceIndex(ULONG index) { return g_JoinedCount.load() > index; }
bool HostNamespacesJoined() { return IsJoinedNamespaceIndex(0); }

int GetSensorMountNamespaceFd() { return g_MountNamespaceFd.load(); }

void CloseSensorMountNamespaceFd()
{
    const int fd = g_MountNamespaceFd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

void ResetNamespacedModeForTest()
{
    g_Namespaced.store(false);
    g_JoinedCount.store(0);
    CloseSensorMountNamespaceFd();
}
