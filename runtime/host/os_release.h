#pragma once
// The operating system's release file and the platform checks built on it:
// Container-Optimized OS recognition and whether its kernel may run the BPF
// map-iteration helper.

#include "runtime/base/ntstatus.h"

inline constexpr size_t QV_OS_RELEASE_VALUE_SIZE = 128; // 127 characters and the terminator
inline constexpr ULONG QV_OS_RELEASE_MAX_FILE_SIZE = 4095;

struct OsRelease {
    char Id[QV_OS_RELEASE_VALUE_SIZE];
    char IdLike[QV_OS_RELEASE_VALUE_SIZE];
    char Name[QV_OS_RELEASE_VALUE_SIZE];
    char VersionId[QV_OS_RELEASE_VALUE_SIZE];
    char BuildId[QV_OS_RELEASE_VALUE_SIZE];
    BOOLEAN IdFound;
    BOOLEAN IdLikeFound;
    BOOLEAN NameFound;
    BOOLEAN VersionIdFound;
    BOOLEAN BuildIdFound;

    // ID "cos" and NAME "Container-Optimized OS".
    bool IsContainerOptimizedOs() const;
};

// Parses a KEY=value release file of at most 4095 bytes. Values may be
// double-quoted (the quotes are removed) and may contain '='. The record is
// zeroed first, also when the file cannot be read.
NTSTATUS ReadOsRelease(const char *Path, OsRelease *Record);
// Reads the system's release file ("/etc/os-release" unless redirected).
NTSTATUS ReadSystemOsRelease(OsRelease *Record);

// Redirects the system release file (tests); the text must outlive its use.
// Null restores "/etc/os-release". Also forgets the cached host answer.
void SetOsReleasePath(const char *Path);
const char *GetOsReleasePath();

// Whether the sensor, started in a container, joined the host's namespaces.
// The host-visibility layer installs its answer at start-up; until then, and
// after a null routine, the answer is false.
using HostNamespacesJoinedRoutine = bool (*)();
void SetHostNamespacesJoinedRoutine(HostNamespacesJoinedRoutine Routine);
bool QueryHostNamespacesJoined();

// Cached after the first call; false unless the host's namespaces were joined.
bool IsHostContainerOptimizedOs();
// Forgets the cached answer of IsHostContainerOptimizedOs.
void ResetHostContainerOptimizedOsCache();

// Exactly three non-empty decimal parts separated by two dots.
NTSTATUS ParseThreePartVersion(const char *Text, ULONG *A, ULONG *B, ULONG *C);

// False only on Container-Optimized OS hosts (seen through joined host
// namespaces) whose milestone and build predate the helper's fix.
bool PlatformAllowsForEachMapElem();
