#pragma once
// The sensor's cgroups: at start-up the sensor moves itself into a "sensor"
// child of the cgroup it was started in and makes a "sandbox" child for the
// cgroups of the tasks it starts, on cgroup v1, v2 or a mixture. A
// SensorCgroup is one cgroup seen in every hierarchy that serves the cpu and
// memory controllers (and the unified one); it also applies limits, reads
// statistics and holds a sandboxed task to its network allowlist.

#include <sys/types.h>

#include "runtime/base/ntstatus.h"

// Pool tag index of cgroup objects.
inline constexpr ULONG QV_TAG_SENSOR_CGROUP = 2012;

enum CGROUP_CONTROLLER_TYPE : ULONG {
    CGROUP_CONTROLLER_CPU = 0,
    CGROUP_CONTROLLER_MEMORY = 1,
    CGROUP_CONTROLLER_UNIFIED = 2,
    CGROUP_CONTROLLER_TYPE_COUNT = 3,
};

inline constexpr ULONG CGROUP_MAX_DIRECTORIES = 3;
inline constexpr ULONG CGROUP_PATH_SIZE = 4096;
inline constexpr char CGROUP_SUFFIX[] = ".sarnel";

// Modes of child creation.
enum CGROUP_CREATE_MODE : ULONG {
    CGROUP_CREATE_NEW = 0,     // an existing directory is an error
    CGROUP_CREATE_OR_OPEN = 1, // an existing directory is taken
    CGROUP_OPEN_ONLY = 2,
};

struct ControllerDir {
    int Fd;                     // O_PATH
    char Path[CGROUP_PATH_SIZE]; // relative to the hierarchy root, starting with "."
    int Hierarchy;              // 0 unified, else the v1 id of /proc/cgroups
};

// Input of SetLimits; a zero field is not applied.
struct CgroupLimits {
    ULONG64 MemoryMax;
    ULONG64 MemoryHigh;
    ULONG64 MemoryLow;
    ULONG64 MemoryMin;
    ULONG CpuPercent; // of one CPU
};

struct CgroupMemoryLimits {
    ULONG64 Max;
    ULONG64 High;
    ULONG64 Low;
    ULONG64 Min;
};

// The network allowlist of a sandboxed task. Addresses are map keys in the
// byte order given (network order, as in a socket address); the value is
// carried into the allowlist map as it is.
struct CgroupIpv4AllowEntry {
    ULONG Address;
    USHORT Value;
};
struct CgroupIpv6AllowEntry {
    UCHAR Address[16];
    USHORT Value;
    // Must be zero (flow information and scope id of a socket address).
    ULONG FlowInfo;
    ULONG ScopeId;
};
struct CgroupIpAllowlist {
    const CgroupIpv4AllowEntry *Ipv4;
    ULONG Ipv4Count;
    const CgroupIpv6AllowEntry *Ipv6;
    ULONG Ipv6Count;
};

// Links of the six sandbox programs on a cgroup's v2 directory.
inline constexpr ULONG CGROUP_SANDBOX_LINK_CAPACITY = 6;

struct ComponentContext;
class IBpfMaps;

struct CgroupMemoryEvents {
    ULONG64 Low;
    ULONG64 High;
    ULONG64 Max;
    ULONG64 Oom;
    ULONG64 OomKill;
};

class SensorCgroup {
public:
    // The cgroups of a process (0: this one) in every hierarchy; null when
    // none was found (errno set).
    static SensorCgroup *DiscoverForProcess(pid_t pid, bool namespaced);
    // The cgroups at one path below every hierarchy's root (e.g. ".").
    static SensorCgroup *DiscoverAtPath(const char *relativePath, bool namespaced);

    // A child named name + suffix in every directory; null on failure.
    SensorCgroup *CreateChild(const char *name, const char *suffix, CGROUP_CREATE_MODE mode);
    // "+cpu" and "+memory" into the unified directory's subtree control;
    // the ones this call turned on are remembered for the next.
    void EnableControllersForChildren();
    // Turns off again what EnableControllersForChildren turned on, so that
    // the group may hold processes again (v2 keeps processes only in groups
    // that pass no controller down).
    void DisableControllersEnabledForChildren();

    NTSTATUS AddProcess(pid_t pid);
    void WaitEmpty(ULONG milliseconds);
    NTSTATUS Remove();
    // Closes descriptors and frees the object; the cgroups stay.
    void Release();

    NTSTATUS SetLimits(const CgroupLimits &limits);
    int OpenMemoryController();

    // Statistics (the CgroupStats operations).
    NTSTATUS GetCpuUsage(ULONG64 *nanoseconds);
    NTSTATUS Sample(ULONG *percent);
    NTSTATUS GetEffectiveCpuCount(USHORT *count);
    NTSTATUS GetInactiveFile(ULONG64 *bytes);
    NTSTATUS GetMemoryUsage(ULONG64 *usage, ULONG64 *peak);
    CgroupMemoryEvents ReadMemoryEvents();
    CgroupMemoryLimits GetMemoryLimits();

    // Attaches the sandbox network programs to the v2 directory (once) and
    // installs the allowlist for this cgroup, through the BpfLoader of the
    // context. A cgroup with the programs attached and no complete allowlist
    // reaches nothing; Remove deletes the entries again.
    NTSTATUS BuildIpAllowlistMap(const CgroupIpAllowlist &allowlist, ComponentContext *context);
    ULONG SandboxLinkCount() const { return m_LinkCount; }

    ULONG DirectoryCount() const { return m_DirectoryCount; }
    const ControllerDir *Directory(ULONG index) const { return index < m_DirectoryCount ? &m_Dirs[index] : nullptr; }
    // The directory that serves a controller type, or null.
    const ControllerDir *ForType(CGROUP_CONTROLLER_TYPE type) const
    {
        return m_Type[type] >= 0 ? &m_Dirs[m_Type[type]] : nullptr;
    }
    // Moves the processes of from that are this process or its children
    // into to (cpu and memory types).
    static NTSTATUS MoveOwnProcesses(SensorCgroup *from, SensorCgroup *to, pid_t owner);

private:
    SensorCgroup();
    ~SensorCgroup() = default;
    static SensorCgroup *Allocate();
    NTSTATUS AddDirectory(int root, const char *subPath, int hierarchy, ULONG *index);
    bool Discover(pid_t pid, const char *relativePath, bool namespaced);
    void CleanUpIpAllowlist(const ControllerDir &unified);

    ControllerDir m_Dirs[CGROUP_MAX_DIRECTORIES];
    ULONG m_DirectoryCount;
    int m_Type[CGROUP_CONTROLLER_TYPE_COUNT];
    int m_MemoryNotifyFd;
    int m_MemoryUsageFd;
    // The v1 soft limit last written: newer kernels accept the write but
    // keep nothing, so the usage threshold comes from this value.
    ULONG64 m_SoftLimitWritten = 0;
    int m_LinkFds[CGROUP_SANDBOX_LINK_CAPACITY];
    ULONG m_LinkCount;
    ULONG m_EnabledForChildren; // bits of CGROUP_CONTROLLER_TYPE
    IBpfMaps *m_AllowlistMaps; // kept for the clean-up in Remove
    ULONG64 m_PreviousTime;
    ULONG64 m_PreviousUsage;
    bool m_HasSample;
};

NTSTATUS InitializeSensorCgroup();
NTSTATUS InitializeSandboxCgroup();
// Removes the sandbox cgroup once it is empty; then takes the sensor back
// into the group it was started in and removes "sensor.sarnel" once nothing
// else is in it (a start takes an existing one again); releases both handles.
void RemoveSensorCgroups();
bool IsCgroupInitialized();
SensorCgroup *GetSensorCgroup();
SensorCgroup *GetSandboxCgroup();
SensorCgroup *CreateTaskCgroup(const char *name);
SensorCgroup *OpenSarnelRootCgroup(const char *name);
CgroupMemoryLimits GetSensorCgroupStats();

// The kernel's tables.
NTSTATUS GetCgroupV2RootFd(int *fd, bool allowPrivateMount);
int OpenCgroup2Mount(int hierarchy, const char *controller);
int GetControllerHierarchyId(const char *controller);
int GetOwnCgroupPath(int hierarchy, char *buffer, size_t size);
// errno to status as this module reports it.
NTSTATUS CgroupErrnoToStatus(int error);

// The start-up work for a given process (InitializeSensorCgroup passes its
// own): tests run it on a child placed in a cgroup of their own.
NTSTATUS InitializeSensorCgroupForProcess(pid_t pid);
// Tests: the service unit files that grant delegation (null restores the
// installed ones).
void SetCgroupServiceUnitPathsForTest(const char *first, const char *second);
