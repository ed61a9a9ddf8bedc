#pragma once
// SystemInfo (class 0x45D): the process-wide measurer of the host. It samples
// memory and CPU use on request and turns the samples into average and
// maximum figures, publishes them as the "HostResourceUtilization" counters,
// describes the host's fixed PCI disks and their mounted storage, and hands
// out the operating-system strings. Every file is read below a root ("" for
// the host), so fixture trees stand in for /proc, /sys and /etc.

#include <sys/utsname.h>

#include "core/object.h"
#include "runtime/base/pool_array.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/types.h"

inline constexpr ULONG CLID_SystemInfo = 0x45D;
inline constexpr ULONG IID_ISystemInfo = 40000;

inline constexpr ULONG QV_TAG_SYSTEM_INFO = 1117;
inline constexpr ULONG SYSTEM_INFO_FILE_LIMIT = 4096;

struct CPU_TIMES_SAMPLE {
    ULONG64 Idle;
    ULONG64 Kernel;
    ULONG64 User;
};

// A buffer handed out by GetOsReleaseFile (pool tag QV_TAG_SYSTEM_INFO).
struct SYSTEM_INFO_BUFFER {
    ULONG64 Size;
    UCHAR *Data;
};

class ISystemInfo : public virtual IObject {
public:
    virtual NTSTATUS Initialize() = 0;
    virtual NTSTATUS SampleMemoryUsage() = 0;
    virtual NTSTATUS SampleCPUUsage() = 0;
    virtual NTSTATUS GetAverageAndMaxCPUUsage(ULONG *average, ULONG *maximum) = 0;
    virtual NTSTATUS GetAverageAndMaxMemoryUsage(ULONG *average, ULONG *maximum) = 0;
    // Not implemented: both outputs 0, STATUS_NOT_IMPLEMENTED.
    virtual NTSTATUS GetUsageReserved(ULONG *first, ULONG *second) = 0;
    virtual NTSTATUS GetDiskInformation(ULONG *totalGiB, ULONG *diskCount) = 0;
    virtual NTSTATUS GetIndividualDiskInfo(UNICODE_STRING *info) = 0;
    virtual NTSTATUS GetStorageUsageInfo(UNICODE_STRING *info) = 0;
    virtual void UpdateUsageCounters(ULONG averageMemory, ULONG maximumMemory, ULONG averageCpu, ULONG maximumCpu) = 0;
    virtual void GetOsReleaseFile(UNICODE_STRING *fileName, SYSTEM_INFO_BUFFER *contents) = 0;
    virtual NTSTATUS GetBootArgs(UNICODE_STRING *bootArgs) = 0;
    virtual void GetBaseImage(UNICODE_STRING *baseImage) = 0;
    virtual NTSTATUS GetVersionString(const struct utsname *name, UNICODE_STRING *version) = 0;

protected:
    ~ISystemInfo() = default;
};

// Busy percent between two samples (0-100).
NTSTATUS ComputeCpuUsage(const CPU_TIMES_SAMPLE &previous, const CPU_TIMES_SAMPLE &current, ULONG *percent);
// The first line of /proc/stat into a sample.
NTSTATUS ParseProcStatCpuLine(const char *line, CPU_TIMES_SAMPLE *sample);
// Average (rounded up) and maximum of memory samples in MiB.
NTSTATUS ComputeMemoryUsage(const ULONG *samples, size_t count, ULONG *average, ULONG *maximum);
// The text after "UBI_TAG=" on the first line that starts with it.
NTSTATUS ParseBaseImage(const char *text, size_t length, UNICODE_STRING *baseImage);
// Frees what the string operations of ISystemInfo hand out.
void FreeSystemInfoBuffer(SYSTEM_INFO_BUFFER *buffer);

// QueryInterface answers 1000, 40000 and 41000 (its telemetry controller).
class SystemInfo : public SharedObjectBase, public ISystemInfo {
public:
    explicit SystemInfo(ComponentContext *context) : SystemInfo(context, "") {}
    // root prefixes every absolute path the component reads.
    SystemInfo(ComponentContext *context, const char *root);
    ~SystemInfo() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    NTSTATUS Initialize() override;
    NTSTATUS SampleMemoryUsage() override;
    NTSTATUS SampleCPUUsage() override;
    NTSTATUS GetAverageAndMaxCPUUsage(ULONG *average, ULONG *maximum) override;
    NTSTATUS GetAverageAndMaxMemoryUsage(ULONG *average, ULONG *maximum) override;
    NTSTATUS GetUsageReserved(ULONG *first, ULONG *second) override;
    NTSTATUS GetDiskInformation(ULONG *totalGiB, ULONG *diskCount) override;
    NTSTATUS GetIndividualDiskInfo(UNICODE_STRING *info) override;
    NTSTATUS GetStorageUsageInfo(UNICODE_STRING *info) override;
    void UpdateUsageCounters(ULONG averageMemory, ULONG maximumMemory, ULONG averageCpu, ULONG maximumCpu) override;
    void GetOsReleaseFile(UNICODE_STRING *fileName, SYSTEM_INFO_BUFFER *contents) override;
    NTSTATUS GetBootArgs(UNICODE_STRING *bootArgs) override;
    void GetBaseImage(UNICODE_STRING *baseImage) override;
    NTSTATUS GetVersionString(const struct utsname *name, UNICODE_STRING *version) override;

    // Memory samples as SampleMemoryUsage appends them.
    NTSTATUS AppendMemorySampleForTest(ULONG mebibytes);

private:
    void RootedPath(char *buffer, size_t size, const char *path) const;

    char m_Root[1024];
    PoolArray<CPU_TIMES_SAMPLE> m_CpuSamples{QV_TAG_SYSTEM_INFO};
    PoolArray<ULONG> m_MemorySamples{QV_TAG_SYSTEM_INFO};
    UNICODE_STRING m_DiskInfo{};
    ITelemetryController *m_Controller = nullptr;
    LONG64 *m_Counters[4] = {};
};

// The class-table factory of 0x45D (one instance per process).
NTSTATUS CreateSystemInfoInstance(ComponentContext *context, IObject **object);
