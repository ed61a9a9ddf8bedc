// The sensor's own resource figures; see sensor_process_info.h.

#include "health/sensor_process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/class_table.h"
#include "runtime/base/pool_tag_publishing.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"
#include "runtime/files/directory.h"
#include "runtime/files/file.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "sensor/cgroups/sensor_cgroup.h"
#include "sensor/state/state_records.h"

namespace {

constexpr char kRollupPath[] = "/proc/self/smaps_rollup";
constexpr char kSmapsPath[] = "/proc/self/smaps";
constexpr ULONG64 kNsPerSecond = 1000000000ull;

// The unsigned decimal at text (leading blanks skipped).
NTSTATUS ParseDecimal(const char *text, ULONG64 *value)
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    if (*text < '0' || *text > '9') {
        return STATUS_INVALID_LOCAL_PORT;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno == ERANGE) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (errno != 0) {
        return STATUS_INTERNAL_ERROR;
    }
    *value = parsed;
    return STATUS_SUCCESS;
}

ULONG64 Difference(const timespec &later, const timespec &earlier)
{
    LONG64 seconds = later.tv_sec - earlier.tv_sec;
    LONG64 nanoseconds = later.tv_nsec - earlier.tv_nsec;
    if (nanoseconds < 0) {
        --seconds;
        nanoseconds += static_cast<LONG64>(kNsPerSecond);
    }
    const LONG64 total = seconds * static_cast<LONG64>(kNsPerSecond) + nanoseconds;
    return total > 0 ? static_cast<ULONG64>(total) : 0;
}

NTSTATUS GetCPUUsage(timespec *cpu, timespec *wall)
{
    int result = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, cpu);
    if (result == 0) {
        result = clock_gettime(CLOCK_MONOTONIC, wall);
    }
    if (result != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error from clock_gettime: %d, errno %!ERRNO!", result, errno);
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

// A pointer to a counter cell that is null until its array is published.
void Store(LONG64 *cell, ULONG64 value)
{
    if (cell != nullptr) {
        __atomic_store_n(cell, static_cast<LONG64>(value), __ATOMIC_RELAXED);
    }
}

class SensorProcessInfo : public SharedObjectBase, public ISensorProcessInfo {
public:
    explicit SensorProcessInfo(ComponentContext *context) : SharedObjectBase(context)
    {
        if (IsNamespacedSensor()) {
            m_Cgroup = GetSensorCgroup();
            if (m_Cgroup == nullptr) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sensor cgroup. Continue without cgroup stats");
            }
        }
        m_CgroupEnabled = m_Cgroup != nullptr;
        m_RollupAvailable = access(kRollupPath, R_OK) == 0;
    }

    ~SensorProcessInfo() override
    {
        if (m_Controller != nullptr) {
            m_Controller->Deactivate();
            m_Controller->Release();
        }
    }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(this), object);
        case IID_ISensorProcessInfo:
            return GiveInterface(static_cast<ISensorProcessInfo *>(this), object);
        case IID_ITelemetryController:
            if (m_Controller != nullptr) {
                m_Controller->AddRef();
                *object = static_cast<ITelemetryComponent *>(m_Controller);
                return STATUS_SUCCESS;
            }
            return RefuseInterface(object);
        default:
            return RefuseInterface(object);
        }
    }

    NTSTATUS Initialize() override
    {
        timespec cpu{};
        timespec wall{};
        NTSTATUS status = GetCPUUsage(&cpu, &wall);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in GetCpuUsage: %!STATUS!", status);
            return status;
        }
        status = ChooseBootClock();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error setting clock id: %!STATUS!", status);
            return status;
        }
        InitializeCpuBaseline(cpu, wall, &m_ProcessCpu);
        if (m_CgroupEnabled) {
            ULONG64 usage = 0;
            timespec cgroupWall{};
            status = ReadCgroupCpuUsage(&usage, &cgroupWall);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read cgroup CPU usage sample data: %!STATUS!.", status);
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize sensor cgroup's CPU usage stats: %!STATUS!.", status);
                return status;
            }
            const timespec split{static_cast<time_t>(usage / kNsPerSecond), static_cast<long>(usage % kNsPerSecond)};
            InitializeCpuBaseline(split, cgroupWall, &m_CgroupCpu);
        }
        UNICODE_STRING controller;
        RtlInitUnicodeString(&controller, u"SensorProcess");
        status = Publish(
            &controller, u"Memory and CPU Usage",
            {u"Average Pss", u"Max Pss", u"Current Pss", u"Average CPU Usage", u"Max CPU Usage", u"Current CPU Usage"},
            m_ProcessCells);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry controller %wZ: %!STATUS!", &controller,
                     status);
            return status;
        }
        status = Publish(&controller, u"Uptime and Abnormal Termination",
                         {u"Process Uptime Seconds", u"Host Uptime Seconds", u"Process Abnormally Terminated"},
                         m_UptimeCells);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add crash & uptime telemetry array to controller %wZ: %!STATUS!",
                     &controller, status);
            return status;
        }
        if (m_CgroupEnabled &&
            !NT_SUCCESS(
                status = Publish(&controller, u"Sensor Cgroup Resource Usage Stats",
                                 {u"Average Memory Usage", u"Max Memory Usage", u"Current Memory Usage",
                                  u"Average Working Set Bytes", u"Max Working Set Bytes", u"Current Working Set Bytes",
                                  u"Average CPU Usage", u"Max CPU Usage", u"Current CPU Usage"},
                                 m_CgroupCells))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add sensor cgroup telemetry array to controller %wZ: %!STATUS!",
                     &controller, status);
        }
        // Threads are not among the figures above: an array of their own.
        if (!NT_SUCCESS(status = Publish(&controller, u"Thread Count", {u"Current Threads"}, m_ThreadCells))) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add thread telemetry array to controller %wZ: %!STATUS!",
                     &controller, status);
        }
        return STATUS_SUCCESS;
    }

    void InitializeCpuBaseline(const timespec &cpu, const timespec &wall, CpuUsageAccumulator *out) override
    {
        *out = CpuUsageAccumulator{};
        out->PreviousCpu = cpu;
        out->PreviousWall = wall;
    }

    void RecordProcessSample(ULONG64 pssKb, const timespec &cpu, const timespec &wall) override
    {
        FoldUsageSample(&m_ProcessMemory, pssKb);
        FoldCpuSample(&m_ProcessCpu, cpu, wall);
    }

    void RecordCgroupSample(ULONG64 usage, ULONG64 workingSet, ULONG64 cpuNs, const timespec &wall) override
    {
        FoldUsageSample(&m_CgroupMemory[0], usage);
        FoldUsageSample(&m_CgroupMemory[1], workingSet);
        const timespec split{static_cast<time_t>(cpuNs / kNsPerSecond), static_cast<long>(cpuNs % kNsPerSecond)};
        FoldCpuSample(&m_CgroupCpu, split, wall);
    }

    NTSTATUS CollectSample() override
    {
        ULONG64 pss = 0;
        NTSTATUS status = ReadSensorPss(m_RollupAvailable, &pss);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetProcessPss failed: %!STATUS!.", status);
            return status;
        }
        timespec cpu{};
        timespec wall{};
        status = GetCPUUsage(&cpu, &wall);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "GetCPUUsage failed: %!STATUS!.", status);
            return status;
        }
        RecordProcessSample(pss, cpu, wall);
        ULONG threads = 0;
        if (NT_SUCCESS(GetThreadCount(&threads))) {
            Store(m_ThreadCells[0], threads);
        }
        if (m_CgroupEnabled) {
            ULONG64 usage = 0;
            ULONG64 workingSet = 0;
            ULONG64 cpuNs = 0;
            timespec cgroupWall{};
            status = ReadCgroupMemoryUsage(&usage, &workingSet);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sensor cgroup memory usage sample data: %!STATUS!.", status);
            } else if (!NT_SUCCESS(status = ReadCgroupCpuUsage(&cpuNs, &cgroupWall))) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get sensor cgroup CPU usage sample data: %!STATUS!.", status);
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to collect and record sensor cgroup sample: %!STATUS!.", status);
                return status;
            }
            RecordCgroupSample(usage, workingSet, cpuNs, cgroupWall);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS GetProcessStats(ULONG64 *averagePss, ULONG64 *maxPss, ULONG64 *currentPss, USHORT *averageCpu,
                             USHORT *maxCpu, USHORT *currentCpu) override
    {
        *averagePss = *maxPss = *currentPss = 0;
        *averageCpu = *maxCpu = *currentCpu = 0;
        NTSTATUS status =
            ReadUsageAccumulator(&m_ProcessMemory, "Utils::SensorProcess", averagePss, maxPss, currentPss);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute memory stats for (%s): %!STATUS!.", "Utils::SensorProcess",
                     status);
            return STATUS_NO_DATA_DETECTED;
        }
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        status = ReadCpuAccumulator(&m_ProcessCpu, static_cast<USHORT>(online > 0 ? online : 0), averageCpu, maxCpu,
                                    currentCpu);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute CPU stats for (%s): %!STATUS!.", "Utils::SensorProcess",
                     status);
            return status;
        }
        const ULONG64 values[6] = {*averagePss, *maxPss, *currentPss, *averageCpu, *maxCpu, *currentCpu};
        for (int i = 0; i < 6; ++i) {
            Store(m_ProcessCells[i], values[i]);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS GetCgroupStats(ULONG64 *averageMemory, ULONG64 *maxMemory, ULONG64 *currentMemory,
                            ULONG64 *averageWorkingSet, ULONG64 *maxWorkingSet, ULONG64 *currentWorkingSet,
                            USHORT *averageCpu, USHORT *maxCpu, USHORT *currentCpu) override
    {
        ULONG64 *memory[6] = {averageMemory,     maxMemory,     currentMemory,
                              averageWorkingSet, maxWorkingSet, currentWorkingSet};
        for (ULONG64 *out : memory) {
            *out = 0;
        }
        *averageCpu = *maxCpu = *currentCpu = 0;
        if (!m_CgroupEnabled) {
            return STATUS_SUCCESS;
        }
        const char *const what[2] = {"Failed to compute memory stats for (%s): %!STATUS!.",
                                     "Failed to compute working set bytes stats for (%s): %!STATUS!."};
        for (int k = 0; k < 2; ++k) {
            NTSTATUS status = ReadUsageAccumulator(&m_CgroupMemory[k], "Utils::SensorCgroup", memory[3 * k],
                                                   memory[3 * k + 1], memory[3 * k + 2]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, what[k], "Utils::SensorCgroup", status);
                return STATUS_NO_DATA_DETECTED;
            }
            for (int i = 0; i < 3; ++i) {
                *memory[3 * k + i] /= 1000;
                Store(m_CgroupCells[3 * k + i], *memory[3 * k + i]);
            }
        }
        USHORT cpus = 0;
        NTSTATUS status = GetCgroupCpuCount(&cpus);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read CPU count: %!STATUS!.", status);
            return status;
        }
        status = ReadCpuAccumulator(&m_CgroupCpu, cpus, averageCpu, maxCpu, currentCpu);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute CPU stats for (%s): %!STATUS!.", "Utils::SensorCgroup",
                     status);
            return status;
        }
        Store(m_CgroupCells[6], *averageCpu);
        Store(m_CgroupCells[7], *maxCpu);
        Store(m_CgroupCells[8], *currentCpu);
        return STATUS_SUCCESS;
    }

    NTSTATUS GetOpenFileCount(ULONG *count) override
    {
        *count = 0;
        DIR *directory = nullptr;
        NTSTATUS status = QvOpenDirectoryAnsi("/proc/self/fd", &directory);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open sensor's /proc/self/fd directory: %!STATUS!", status);
            return status;
        }
        ULONG entries = 0;
        for (;;) {
            UNICODE_STRING name{};
            status = QvQueryDirectory(directory, &name);
            RtlFreeUnicodeString(&name);
            if (status == STATUS_NO_MORE_FILES) {
                status = STATUS_SUCCESS;
                break;
            }
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read next directory entry from /proc/self/fd: %!STATUS!",
                         status);
                status = STATUS_INTERNAL_ERROR;
                break;
            }
            ++entries;
        }
        QvCloseDirectory(directory);
        if (NT_SUCCESS(status)) {
            // The directory's own descriptor is among the entries: not the sensor's.
            *count = entries > 0 ? entries - 1 : 0;
        }
        return status;
    }

    NTSTATUS GetDiskIoCounters(ULONG64 *readBytes, ULONG64 *writeBytes, ULONG64 *cancelledWriteBytes) override
    {
        *readBytes = *writeBytes = *cancelledWriteBytes = 0;
        errno = 0;
        FILE *file = fopen("/proc/self/io", "re");
        if (file == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open sensor's /proc/self/io; Error is: %!ERRNO!", errno);
            return STATUS_NO_SUCH_FILE;
        }
        char line[64];
        unsigned long value = 0;
        while (fgets(line, sizeof(line), file) != nullptr) {
            if (strstr(line, "cancelled_write_bytes:") != nullptr) {
                if (sscanf(line, "cancelled_write_bytes: %lu", &value) == 1) {
                    *cancelledWriteBytes = value;
                }
            } else if (strstr(line, "write_bytes:") != nullptr) {
                if (sscanf(line, "write_bytes: %lu", &value) == 1) {
                    *writeBytes = value;
                }
            } else if (strstr(line, "read_bytes:") != nullptr) {
                if (sscanf(line, "read_bytes: %lu", &value) == 1) {
                    *readBytes = value;
                }
            }
        }
        const bool failed = ferror(file) != 0;
        const int error = errno;
        fclose(file);
        if (failed) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read sensor's /proc/self/io, Error is: %!ERRNO!", error);
            *readBytes = *writeBytes = *cancelledWriteBytes = 0;
            return STATUS_UNEXPECTED_IO_ERROR;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS GetUptime(UCHAR *abnormallyTerminated, LONG64 *hostUptime, ULONG64 *sensorUptime) override
    {
        *abnormallyTerminated = 0;
        *hostUptime = 0;
        *sensorUptime = 0;
        if (m_BootClockId == -1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "m_BootClockId not initialized");
            return STATUS_INTERNAL_ERROR;
        }
        if (m_HostSensorStartupOffset == -1) {
            QV_TRACE(TRACE_LEVEL_ERROR, "m_HostSensorStartupOffset not initialized");
            return STATUS_INTERNAL_ERROR;
        }
        timespec now{};
        if (clock_gettime(m_BootClockId, &now) != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "clock_gettime failed: %!ERRNO!", errno);
            return STATUS_INTERNAL_ERROR;
        }
        if (now.tv_sec < m_HostSensorStartupOffset) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Host uptime is less than sensor uptime");
            return STATUS_INTERNAL_ERROR;
        }
        const ULONG state = GetSensorCrashBootState();
        *hostUptime = now.tv_sec;
        *sensorUptime = static_cast<ULONG64>(now.tv_sec - m_HostSensorStartupOffset);
        *abnormallyTerminated = state == 2 || state == 3 ? 1 : 0;
        Store(m_UptimeCells[0], *sensorUptime);
        Store(m_UptimeCells[1], static_cast<ULONG64>(*hostUptime));
        Store(m_UptimeCells[2], *abnormallyTerminated);
        return STATUS_SUCCESS;
    }

    UsageAccumulator *GetProcessMemoryStats() override { return &m_ProcessMemory; }
    CpuUsageAccumulator *GetProcessCpuStats() override { return &m_ProcessCpu; }

    NTSTATUS ReadCgroupMemoryUsage(ULONG64 *usage, ULONG64 *workingSet) override
    {
        *usage = 0;
        *workingSet = 0;
        if (m_Cgroup == nullptr) {
            return STATUS_APP_INIT_FAILURE;
        }
        ULONG64 peak = 0;
        NTSTATUS status = m_Cgroup->GetMemoryUsage(usage, &peak);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read cgroup memory usage: %!STATUS!.", status);
            return status;
        }
        ULONG64 inactive = 0;
        status = m_Cgroup->GetInactiveFile(&inactive);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read cgroup memory inactive page bytes: %!STATUS!.", status);
            return status;
        }
        // Inactive file pages may exceed a usage read a moment earlier.
        *workingSet = *usage > inactive ? *usage - inactive : 0;
        return STATUS_SUCCESS;
    }

    NTSTATUS ReadCgroupCpuUsage(ULONG64 *usageNs, timespec *wall) override
    {
        *usageNs = 0;
        *wall = timespec{};
        if (m_Cgroup == nullptr) {
            return STATUS_APP_INIT_FAILURE;
        }
        NTSTATUS status = m_Cgroup->GetCpuUsage(usageNs);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read raw CPU usage: %!STATUS!.", status);
            return status;
        }
        const int result = clock_gettime(CLOCK_MONOTONIC, wall);
        if (result != 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error from clock_gettime: %d, errno %!ERRNO!", result, errno);
            return STATUS_INTERNAL_ERROR;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS GetCgroupCpuCount(USHORT *count) override
    {
        *count = 0;
        if (m_Cgroup == nullptr) {
            return STATUS_APP_INIT_FAILURE;
        }
        const NTSTATUS status = m_Cgroup->GetEffectiveCpuCount(count);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read CPU count: %!STATUS!.", status);
        }
        return status;
    }

    UsageAccumulator *GetCgroupMemoryStats() override { return m_CgroupMemory; }
    CpuUsageAccumulator *GetCgroupCpuStats() override { return &m_CgroupCpu; }
    bool HasCgroupStats() override { return m_CgroupEnabled; }
    void ClearCgroupStats() override { m_Cgroup = nullptr; }

    NTSTATUS GetThreadCount(ULONG *count) override
    {
        *count = 0;
        FILE *file = fopen("/proc/self/status", "re");
        if (file == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open sensor's /proc/self/status: %!ERRNO!", errno);
            return STATUS_NO_SUCH_FILE;
        }
        char line[256];
        NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
        while (fgets(line, sizeof(line), file) != nullptr) {
            if (strncmp(line, "Threads:", 8) == 0) {
                ULONG64 value = 0;
                status = ParseDecimal(line + 8, &value);
                if (NT_SUCCESS(status)) {
                    *count = static_cast<ULONG>(value);
                }
                break;
            }
        }
        fclose(file);
        return status;
    }

private:
    template <size_t N>
    NTSTATUS Publish(PCUNICODE_STRING controller, const char16_t *array, const char16_t *const (&names)[N],
                     LONG64 *(&cells)[N])
    {
        UNICODE_STRING arrayName;
        RtlInitUnicodeString(&arrayName, array);
        COUNTER_ARRAY_PUBLISH_ENTRY entries[N] = {};
        for (size_t i = 0; i < N; ++i) {
            RtlInitUnicodeString(&entries[i].Name, names[i]);
            entries[i].Value = &cells[i];
        }
        return PublishCounterArray(controller, &arrayName, entries, static_cast<ULONG>(N),
                                   QV_TAG_SENSOR_PROCESS_TELEMETRY, &m_Controller);
    }

    NTSTATUS ChooseBootClock()
    {
        timespec now{};
        clockid_t clock = CLOCK_BOOTTIME;
        if (clock_gettime(clock, &now) != 0) {
            if (errno != EINVAL) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Error from clock_gettime: %!ERRNO!", errno);
                return STATUS_INTERNAL_ERROR;
            }
            QV_TRACE(TRACE_LEVEL_WARNING, "CLOCK_BOOTTIME not available, using CLOCK_MONOTONIC");
            clock = CLOCK_MONOTONIC;
            if (clock_gettime(clock, &now) != 0) {
                QV_TRACE(TRACE_LEVEL_ERROR, "CLOCK_MONOTONIC not available: %!ERRNO!", errno);
                return STATUS_INTERNAL_ERROR;
            }
        }
        m_BootClockId = clock;
        m_HostSensorStartupOffset = now.tv_sec;
        return STATUS_SUCCESS;
    }

    ITelemetryController *m_Controller = nullptr;
    LONG64 *m_ProcessCells[6] = {};
    LONG64 *m_UptimeCells[3] = {};
    LONG64 *m_CgroupCells[9] = {};
    LONG64 *m_ThreadCells[1] = {};
    bool m_RollupAvailable = false;
    UsageAccumulator m_ProcessMemory{};
    CpuUsageAccumulator m_ProcessCpu{};
    bool m_CgroupEnabled = false;
    UsageAccumulator m_CgroupMemory[2] = {}; // usage, working set
    CpuUsageAccumulator m_CgroupCpu{};
    SensorCgroup *m_Cgroup = nullptr;
    LONG64 m_HostSensorStartupOffset = -1;
    int m_BootClockId = -1;
};

} // namespace

NTSTATUS ReadSensorPss(bool rollup, ULONG64 *kb)
{
    *kb = 0;
    if (rollup) {
        const int fd = open(kRollupPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to open file %s: %!ERRNO!", kRollupPath, errno);
            return STATUS_NO_DATA_DETECTED;
        }
        char text[1024];
        ULONG count = 0;
        const NTSTATUS status = QvReadFileFully(fd, text, ULONG{sizeof(text) - 1}, &count);
        close(fd);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read %s: %!STATUS!", kRollupPath, status);
            return STATUS_NO_DATA_DETECTED;
        }
        text[count] = '\0';
        const char *line = strstr(text, "\nPss: ");
        if (line == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return ParseDecimal(line + 6, kb);
    }
    FILE *file = fopen(kSmapsPath, "re");
    if (file == nullptr) {
        return STATUS_NO_SUCH_FILE;
    }
    char line[1024];
    bool found = false;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG64 total = 0;
    while (NT_SUCCESS(status) && fgets(line, sizeof(line), file) != nullptr) {
        if (strncmp(line, "Pss:", 4) == 0 && (line[4] == ' ' || line[4] == '\t')) {
            ULONG64 value = 0;
            status = ParseDecimal(line + 5, &value);
            total += value;
            found = true;
        }
    }
    fclose(file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!found) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *kb = total;
    return STATUS_SUCCESS;
}

void FoldUsageSample(UsageAccumulator *accumulator, ULONG64 sample)
{
    accumulator->Total += sample;
    accumulator->Current = sample;
    accumulator->Count += 1;
    if (sample > accumulator->Max) {
        accumulator->Max = sample;
    }
}

void FoldCpuSample(CpuUsageAccumulator *accumulator, const timespec &cpu, const timespec &wall)
{
    const ULONG64 dc = Difference(cpu, accumulator->PreviousCpu);
    const ULONG64 dw = Difference(wall, accumulator->PreviousWall);
    accumulator->TotalCpu += dc;
    accumulator->TotalWall += dw;
    const ULONG64 d = dw != 0 ? dw : 1;
    const auto percent = static_cast<USHORT>((dc * 100 + d - 1) / d);
    accumulator->CurrentPercent = percent;
    if (percent > accumulator->MaxPercent) {
        accumulator->MaxPercent = percent;
    }
    accumulator->PreviousCpu = cpu;
    accumulator->PreviousWall = wall;
    accumulator->Count += 1;
}

NTSTATUS ReadUsageAccumulator(UsageAccumulator *accumulator, const char *what, ULONG64 *average, ULONG64 *max,
                              ULONG64 *current)
{
    if (accumulator->Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute memory usage stats for (%s)", what);
        return STATUS_NO_DATA_DETECTED;
    }
    *average = (accumulator->Total + accumulator->Count - 1) / accumulator->Count;
    *max = accumulator->Max;
    *current = accumulator->Current;
    *accumulator = UsageAccumulator{};
    return STATUS_SUCCESS;
}

NTSTATUS ReadCpuAccumulator(CpuUsageAccumulator *accumulator, USHORT cpuCount, USHORT *average, USHORT *max,
                            USHORT *current)
{
    if (cpuCount == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update CPU stats as CurrentCpuCount is zero.");
        return STATUS_INVALID_PARAMETER;
    }
    if (accumulator->Count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "No CPU usage data exists for the sensor process");
        return STATUS_NO_DATA_DETECTED;
    }
    const ULONG64 d = accumulator->TotalWall != 0 ? accumulator->TotalWall : 1;
    const ULONG64 p = (accumulator->TotalCpu * 100 + d - 1) / d;
    *average = static_cast<USHORT>(((p + cpuCount - 1) % 65536) / cpuCount);
    *max = static_cast<USHORT>((accumulator->MaxPercent + cpuCount - 1) / cpuCount);
    *current = static_cast<USHORT>((accumulator->CurrentPercent + cpuCount - 1) / cpuCount);
    accumulator->TotalCpu = 0;
    accumulator->TotalWall = 0;
    accumulator->MaxPercent = 0;
    accumulator->CurrentPercent = 0;
    accumulator->Count = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CreateSensorProcessInfoInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SensorProcessInfo, CLID_SensorProcessInfo>(context, object);
}

InstanceSlot &GetSensorProcessInfoSlotForTest() { return SingletonSlot<SensorProcessInfo, CLID_SensorProcessInfo>(); }
