// The namespace context's values and the start-up steps that set them.

#define QV_TRACE_FACILITY 6

#include "runtime/host/namespace_context.h"

#include <fcntl.h>
#include <mntent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/files/file.h"

namespace {

constexpr HOST_NAMESPACE_ROW kHostNamespaceTable[HOST_NAMESPACE_ROWS] = {
    {CLONE_NEWNS, "mnt", "/proc/1/ns/mnt", FALSE},
    {CLONE_NEWUTS, "uts", "/proc/1/ns/uts", FALSE},
    {CLONE_NEWCGROUP, "cgroup", "/proc/1/ns/cgroup", TRUE},
};

constexpr size_t kPathSize = 4096;

struct NAMESPACE_CONTEXT {
    const HOST_NAMESPACE_ROW *Table = kHostNamespaceTable;
    ULONG TableCount = HOST_NAMESPACE_ROWS;
    bool Namespaced = false;
    bool NonInit = false;
    NTSTATUS DetectionStatus = STATUS_SUCCESS;
    int CheckErrno = 0;
    bool RootKnown = false;
    struct stat Root {};
    int MountNamespaceFd = -1;
    ULONG JoinedCount = 0;
    bool HostJoined = false;
    NTSTATUS SwitchStatus = STATUS_SUCCESS;
    char ContainerRoot[kPathSize] = {};
    char ContainerOptions[kPathSize] = {};
    int ArchiveFd = -1;
    char ArchivePath[kPathSize] = {};
};

NAMESPACE_CONTEXT g_Context;

// Only the kernel-module build names an archive.
bool IsKernelModuleBuild() { return g_Context.ArchivePath[0] != 0; }

NTSTATUS CacheMountNamespaceFd()
{
    char path[1024];
    snprintf(path, sizeof(path), "/proc/%d/ns/mnt", static_cast<int>(getpid()));
    int fd = -1;
    const NTSTATUS status = QvOpenFileAnsi(path, QV_FILE_ACCESS_READ, 0, &fd);
    if (NT_SUCCESS(status)) {
        g_Context.MountNamespaceFd = fd;
    }
    return status;
}

void FindContainerRoot()
{
    FILE *mounts = setmntent("/proc/mounts", "re");
    if (mounts == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create mount reader: %s", strerror(errno));
        return;
    }
    struct mntent entry {};
    char strings[3 * kPathSize];
    while (getmntent_r(mounts, &entry, strings, sizeof(strings)) != nullptr) {
        struct stat info {};
        if (!g_Context.RootKnown || lstat(entry.mnt_dir, &info) != 0 || info.st_dev != g_Context.Root.st_dev ||
            info.st_ino != g_Context.Root.st_ino) {
            continue;
        }
        const int length = snprintf(g_Context.ContainerRoot, kPathSize, "%s", entry.mnt_dir);
        if (length < 0 || static_cast<size_t>(length) >= kPathSize) {
            g_Context.ContainerRoot[0] = 0;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy container root path into global.");
        }
        if (entry.mnt_opts != nullptr) {
            const int written = snprintf(g_Context.ContainerOptions, kPathSize, "%s", entry.mnt_opts);
            if (written < 0 || static_cast<size_t>(written) >= kPathSize) {
                g_Context.ContainerOptions[0] = 0;
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to copy container options into global.");
            }
        }
        break;
    }
    endmntent(mounts);
}

NTSTATUS JoinHostNamespaces()
{
    for (ULONG i = 0; i < g_Context.TableCount; ++i) {
        const HOST_NAMESPACE_ROW &row = g_Context.Table[i];
        int fd = -1;
        const NTSTATUS status = QvOpenFileAnsi(row.HostPath, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && row.Optional) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const int result = setns(fd, static_cast<int>(row.Type));
        const int error = errno;
        close(fd);
        if (result != 0) {
            errno = error;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to setns due to %!ERRNO!", error);
            return STATUS_UNSUCCESSFUL;
        }
        ++g_Context.JoinedCount;
    }
    FindContainerRoot();
    return STATUS_SUCCESS;
}

NTSTATUS FinishNamespaceContext(NTSTATUS status)
{
    g_Context.SwitchStatus = status;
    if (g_Context.JoinedCount > 0) {
        // Kept for the back-end switch, which returns to the own mount
        // namespace before it executes the other build.
        g_Context.HostJoined = true;
        return status;
    }
    CloseSensorMountNamespaceFd();
    CloseModuleArchiveHandle();
    return status;
}

} // namespace

NTSTATUS IsInInitNamespaces(BOOLEAN *initial)
{
    *initial = FALSE;
    errno = 0;
    for (ULONG i = 0; i < g_Context.TableCount; ++i) {
        const HOST_NAMESPACE_ROW &row = g_Context.Table[i];
        struct stat host {};
        if (stat(row.HostPath, &host) != 0) {
            const int error = errno;
            if (error != ENOENT) {
                QV_TRACE(TRACE_LEVEL_ERROR, "failed to stat file %s due to %!ERRNO!", row.HostPath, error);
                g_Context.CheckErrno = error;
                return STATUS_UNSUCCESSFUL;
            }
            if (row.Optional) {
                continue;
            }
            break; // a missing mandatory row answers "initial"
        }
        char own[1024];
        snprintf(own, sizeof(own), "/proc/%d/ns/%s", static_cast<int>(getpid()), row.Name);
        struct stat mine {};
        if (stat(own, &mine) != 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to stat file %s due to %!ERRNO!", own, error);
            g_Context.CheckErrno = error;
            return STATUS_UNSUCCESSFUL;
        }
        if (host.st_ino != mine.st_ino) {
            g_Context.CheckErrno = errno;
            return STATUS_SUCCESS;
        }
    }
    *initial = TRUE;
    g_Context.CheckErrno = errno;
    return STATUS_SUCCESS;
}

void DetectNamespacedSensor()
{
    g_Context.RootKnown = lstat("/", &g_Context.Root) == 0;
    if (!g_Context.RootKnown) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat root path: %s", strerror(errno));
    }
    const char *value = getenv("SARNEL_NAMESPACED");
    if (value == nullptr || strcmp(value, "True") != 0) {
        g_Context.DetectionStatus = STATUS_SUCCESS;
        return;
    }
    g_Context.Namespaced = true;
    BOOLEAN initial = FALSE;
    const NTSTATUS status = IsInInitNamespaces(&initial);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "failed to determine namespace");
        g_Context.DetectionStatus = status;
        return;
    }
    g_Context.DetectionStatus = STATUS_SUCCESS;
    if (!initial) {
        g_Context.NonInit = true;
        return;
    }
    g_Context.Namespaced = false;
    QV_TRACE(TRACE_LEVEL_WARNING, "SARNEL_NAMESPACED was set, but sarnel was not started within a non-init namespace");
}

NTSTATUS RefreshNonInitNamespaceFlag()
{
    BOOLEAN initial = FALSE;
    const NTSTATUS status = IsInInitNamespaces(&initial);
    if (NT_SUCCESS(status) && !initial) {
        g_Context.NonInit = true;
    }
    return status;
}

NTSTATUS InitializeNamespaceContext()
{
    NTSTATUS status = CacheModuleArchiveHandle();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to cache KernelModuleArchive handle due to %!STATUS!", status);
        return FinishNamespaceContext(status);
    }
    status = CacheMountNamespaceFd();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to cache mount namespace reference due to %!STATUS!", status);
        return FinishNamespaceContext(status);
    }
    status = JoinHostNamespaces();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to change all namespaces %!STATUS!", status);
        return FinishNamespaceContext(status);
    }
    g_Context.HostJoined = g_Context.JoinedCount > 0;
    g_Context.SwitchStatus = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

bool IsNamespacedSensor() { return g_Context.Namespaced; }
bool IsInNonInitNamespace() { return g_Context.NonInit; }
NTSTATUS GetNamespaceDetectionStatus() { return g_Context.DetectionStatus; }
int GetNamespaceDetectionErrno() { return g_Context.CheckErrno; }
NTSTATUS GetNamespaceSwitchStatus() { return g_Context.SwitchStatus; }
ULONG GetJoinedNamespaceCount() { return g_Context.JoinedCount; }
bool IsJoinedNamespaceIndex(ULONG index) { return index < g_Context.JoinedCount; }
bool HostNamespacesJoined() { return g_Context.HostJoined; }
int GetSensorMountNamespaceFd() { return g_Context.MountNamespaceFd; }

void CloseSensorMountNamespaceFd()
{
    if (g_Context.MountNamespaceFd != -1) {
        close(g_Context.MountNamespaceFd);
        g_Context.MountNamespaceFd = -1;
    }
}

const char *GetContainerRootPath() { return g_Context.ContainerRoot[0] != 0 ? g_Context.ContainerRoot : "/"; }

const char *GetContainerMountOptions()
{
    return g_Context.ContainerOptions[0] != 0 ? g_Context.ContainerOptions : nullptr;
}

NTSTATUS CacheModuleArchiveHandle()
{
    if (!IsKernelModuleBuild()) {
        return STATUS_SUCCESS;
    }
    int fd = -1;
    const NTSTATUS status = QvOpenFileAnsi(g_Context.ArchivePath, QV_FILE_ACCESS_READ, 0, &fd);
    if (NT_SUCCESS(status)) {
        g_Context.ArchiveFd = fd;
    }
    return status;
}

// Always -1 in the eBPF build, which never opens it.
int GetModuleArchiveHandle() { return g_Context.ArchiveFd; }

void SetModuleArchiveHandle(int fd) { g_Context.ArchiveFd = fd; }

void CloseModuleArchiveHandle()
{
    if (g_Context.ArchiveFd != -1) {
        close(g_Context.ArchiveFd);
        g_Context.ArchiveFd = -1;
    }
}

bool LinkCtlLogToStdoutForTest(const char *logPath)
{
    if (unlink(logPath) != 0 && errno != ENOENT) {
        return false;
    }
    return symlink("/dev/stdout", logPath) == 0;
}

bool LinkCtlLogToStdout() { return LinkCtlLogToStdoutForTest(QvLogPath("sarnelctl.log").c_str()); }

void SetHostNamespaceTableForTest(const HOST_NAMESPACE_ROW *rows, ULONG count)
{
    g_Context.Table = rows != nullptr ? rows : kHostNamespaceTable;
    g_Context.TableCount = rows != nullptr ? count : HOST_NAMESPACE_ROWS;
}

void SetModuleArchivePath(const char *path)
{
    snprintf(g_Context.ArchivePath, sizeof(g_Context.ArchivePath), "%s", path != nullptr ? path : "");
}

void SetHostJoinedForTest(bool joined, int mountNamespaceFd)
{
    CloseSensorMountNamespaceFd();
    g_Context.HostJoined = joined;
    g_Context.MountNamespaceFd = mountNamespaceFd;
}

void ResetNamespaceContextForTest()
{
    CloseSensorMountNamespaceFd();
    CloseModuleArchiveHandle();
    const HOST_NAMESPACE_ROW *table = g_Context.Table;
    const ULONG count = g_Context.TableCount;
    g_Context = NAMESPACE_CONTEXT{};
    g_Context.Table = table;
    g_Context.TableCount = count;
}
