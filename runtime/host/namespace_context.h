#pragma once
// The namespace context: whether the sensor runs namespaced (a container
// started with SARNEL_NAMESPACED "True", outside the host's initial
// namespaces), the join of the host's mount, UTS and cgroup namespaces at
// start-up, and what start-up leaves for later readers: the descriptor of the
// sensor's own mount namespace, the join count and the host path and options
// of the mount that is the container's root. Written on the main thread
// while it is the only thread; read-only afterwards.

#include "runtime/base/ntstatus.h"
#include "runtime/base/types.h"

// A row of the host namespace table.
struct HOST_NAMESPACE_ROW {
    ULONG Type;           // the setns flag
    const char *Name;     // the entry of /proc/<pid>/ns
    const char *HostPath; // the host's namespace file
    BOOLEAN Optional;
};

inline constexpr ULONG HOST_NAMESPACE_ROWS = 3;

// Start-up detection: sets the namespaced and non-init flags.
void DetectNamespacedSensor();
// Keeps the archive handle and the own mount namespace, joins the host's
// namespaces and finds the container root. Also stored as the switch status.
NTSTATUS InitializeNamespaceContext();
// *initial true when every mandatory host namespace file is missing or is
// the caller's own namespace (compared by inode).
NTSTATUS IsInInitNamespaces(BOOLEAN *initial);
// Runs the check again and sets the non-init flag when it answers "not
// initial"; never clears it.
NTSTATUS RefreshNonInitNamespaceFlag();

bool IsNamespacedSensor();
bool IsInNonInitNamespace();
NTSTATUS GetNamespaceDetectionStatus();
int GetNamespaceDetectionErrno();
NTSTATUS GetNamespaceSwitchStatus();
ULONG GetJoinedNamespaceCount();
// index < joined count.
bool IsJoinedNamespaceIndex(ULONG index);
bool HostNamespacesJoined();
// The sensor's own mount namespace, -1 when none.
int GetSensorMountNamespaceFd();
void CloseSensorMountNamespaceFd();
// The host path of the container's root mount, "/" when unknown.
const char *GetContainerRootPath();
// That mount's options, null when unknown.
const char *GetContainerMountOptions();

// The kernel-module archive, opened before the namespaces change so that it
// stays the sensor's own file. The kernel-module build names it at start-up;
// without a name (the eBPF build) caching does nothing and the handle is -1.
void SetModuleArchivePath(const char *path);
NTSTATUS CacheModuleArchiveHandle();
int GetModuleArchiveHandle();
void CloseModuleArchiveHandle();
// Tests of the archive reader: a descriptor to hand out (-1 for none).
void SetModuleArchiveHandle(int fd);

// The control tool inside a container: the log file becomes a link to the
// tool's standard output.
bool LinkCtlLogToStdout();

// Tests: replace the host namespace table (null restores the built-in one)
// and the log link's path, and forget every value but the table.
void SetHostNamespaceTableForTest(const HOST_NAMESPACE_ROW *rows, ULONG count);
bool LinkCtlLogToStdoutForTest(const char *logPath);
void ResetNamespaceContextForTest();
// Tests of the components that run only after the join: the joined flag and
// the descriptor that stands for the sensor's own mount namespace (the
// context takes it over; -1 for none).
void SetHostJoinedForTest(bool joined, int mountNamespaceFd);
