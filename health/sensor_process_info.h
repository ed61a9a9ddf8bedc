#pragma once
// SensorProcessInfo (class 0x4F0): the sensor's own use of the host. Samples
// of Pss, CPU time and (in namespaced mode) the sensor cgroup's figures are
// folded into accumulators; a statistics request turns them into average,
// maximum and current values, empties them and writes the results into the
// counters under "QVT/EventBus/SensorProcess/". Everything is read through
// /proc/self, which names this process in every PID namespace.

#include <time.h>

#include "core/object.h"
#include "runtime/base/telemetry_services.h"

inline constexpr ULONG CLID_SensorProcessInfo = 0x4F0;
inline constexpr ULONG IID_ISensorProcessInfo = 40001;

// Pool tag of the published arrays ("Te19").
inline constexpr ULONG QV_TAG_SENSOR_PROCESS_TELEMETRY = 1649;

struct UsageAccumulator {
    ULONG64 Total;
    ULONG64 Max;
    ULONG64 Current;
    ULONG Count;
};

struct CpuUsageAccumulator {
    timespec PreviousCpu;
    timespec PreviousWall;
    ULONG64 TotalCpu;  // ns since the last reset
    ULONG64 TotalWall; // ns since the last reset
    USHORT MaxPercent;
    USHORT CurrentPercent;
    ULONG Count;
};

class SensorCgroup;

class ISensorProcessInfo : public virtual IObject {
public:
    virtual NTSTATUS Initialize() = 0;
    virtual void InitializeCpuBaseline(const timespec &cpu, const timespec &wall, CpuUsageAccumulator *out) = 0;
    virtual void RecordProcessSample(ULONG64 pssKb, const timespec &cpu, const timespec &wall) = 0;
    virtual void RecordCgroupSample(ULONG64 usage, ULONG64 workingSet, ULONG64 cpuNs, const timespec &wall) = 0;
    virtual NTSTATUS CollectSample() = 0;
    virtual NTSTATUS GetProcessStats(ULONG64 *averagePss, ULONG64 *maxPss, ULONG64 *currentPss, USHORT *averageCpu,
                                     USHORT *maxCpu, USHORT *currentCpu) = 0;
    virtual NTSTATUS GetCgroupStats(ULONG64 *averageMemory, ULONG64 *maxMemory, ULONG64 *currentMemory,
                                    ULONG64 *averageWorkingSet, ULONG64 *maxWorkingSet, ULONG64 *currentWorkingSet,
                                    USHORT *averageCpu, USHORT *maxCpu, USHORT *currentCpu) = 0;
    virtual NTSTATUS GetOpenFileCount(ULONG *count) = 0;
    virtual NTSTATUS GetDiskIoCounters(ULONG64 *readBytes, ULONG64 *writeBytes, ULONG64 *cancelledWriteBytes) = 0;
    virtual NTSTATUS GetUptime(UCHAR *abnormallyTerminated, LONG64 *hostUptime, ULONG64 *sensorUptime) = 0;
    virtual UsageAccumulator *GetProcessMemoryStats() = 0;
    virtual CpuUsageAccumulator *GetProcessCpuStats() = 0;
    virtual NTSTATUS ReadCgroupMemoryUsage(ULONG64 *usage, ULONG64 *workingSet) = 0;
    virtual NTSTATUS ReadCgroupCpuUsage(ULONG64 *usageNs, timespec *wall) = 0;
    virtual NTSTATUS GetCgroupCpuCount(USHORT *count) = 0;
    virtual UsageAccumulator *GetCgroupMemoryStats() = 0; // the working-set accumulator follows it
    virtual CpuUsageAccumulator *GetCgroupCpuStats() = 0;
    virtual bool HasCgroupStats() = 0;
    virtual void ClearCgroupStats() = 0;
    // The "Threads:" figure of /proc/self/status, also kept in the array
    // "Thread Count" (its own array, so the arrays the cloud reads stay as
    // they are).
    virtual NTSTATUS GetThreadCount(ULONG *count) = 0;

protected:
    ~ISensorProcessInfo() = default;
};

// Pss of the sensor in kB: from smaps_rollup, or (rollup false) the sum of
// the "Pss:" lines of smaps. 0xC0000034 without a Pss line, 0xC000090B for
// a line without digits.
NTSTATUS ReadSensorPss(bool rollup, ULONG64 *kb);

// Folding and reading the accumulators (exposed for the tests of the rules).
void FoldUsageSample(UsageAccumulator *accumulator, ULONG64 sample);
void FoldCpuSample(CpuUsageAccumulator *accumulator, const timespec &cpu, const timespec &wall);
NTSTATUS ReadUsageAccumulator(UsageAccumulator *accumulator, const char *what, ULONG64 *average, ULONG64 *max,
                              ULONG64 *current);
NTSTATUS ReadCpuAccumulator(CpuUsageAccumulator *accumulator, USHORT cpuCount, USHORT *average, USHORT *max,
                            USHORT *current);

// The class-table factory (one instance per process).
NTSTATUS CreateSensorProcessInfoInstance(ComponentContext *context, IObject **object);

class InstanceSlot;
// The instance slot of the class, whose lock lives for the process once made
// (tests make it before they take their pool baseline).
InstanceSlot &GetSensorProcessInfoSlotForTest();
