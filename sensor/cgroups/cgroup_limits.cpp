#define QV_TRACE_FACILITY 7
// Limits, memory notifications and statistics of a SensorCgroup; the files
// are chosen by the hierarchy of the controller's directory (v1 when it is
// not the unified one).

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "sensor/cgroups/cgroup_text.h"
#include "sensor/cgroups/sensor_cgroup.h"

namespace {

int WriteValue(int directory, const char *name, const char *text)
{
    const int fd = openat(directory, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        const size_t length = strlen(text);
        ssize_t written;
        do {
            written = write(fd, text, length);
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to write file : bytes_written=%ld %!ERRNO!",
                     static_cast<long>(written), error);
        } else if (static_cast<size_t>(written) != length) {
            error = EIO;
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to write file : bytes_written=%ld, expected to write %ul",
                     static_cast<long>(written), static_cast<unsigned>(length));
        }
        close(fd);
    }
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to write '%s' to file %s, DirFd=%d: %!ERRNO!", text, name, directory,
                 error);
    }
    return error;
}

// One read of at most size - 1 bytes, terminated; -1 with errno.
ssize_t ReadValue(int directory, const char *name, char *buffer, size_t size)
{
    const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, buffer, size - 1);
    const int error = errno;
    close(fd);
    if (got < 0) {
        errno = error;
        return -1;
    }
    buffer[got] = 0;
    return got;
}

bool ReadU64(int directory, const char *name, ULONG64 *value)
{
    char text[64];
    if (ReadValue(directory, name, text, sizeof(text)) < 0) {
        return false;
    }
    if (!ParseCgroupValue(text, value)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to parse: %s, ret=%d", text, 0);
        return false;
    }
    return true;
}

ULONG64 MonotonicRawNanoseconds(bool *ok)
{
    timespec now{};
    *ok = clock_gettime(CLOCK_MONOTONIC_RAW, &now) == 0;
    return static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
}

} // namespace

NTSTATUS SensorCgroup::SetLimits(const CgroupLimits &limits)
{
    NTSTATUS cpuStatus = STATUS_SUCCESS;
    if (limits.CpuPercent != 0) {
        const ControllerDir *cpu = ForType(CGROUP_CONTROLLER_CPU);
        if (cpu == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Cgroup wasn't properly initialized");
            cpuStatus = STATUS_NOT_SUPPORTED;
        } else {
            char text[64];
            const bool v2 = cpu->Hierarchy == 0;
            const char *tail = v2 ? "000 100000" : "000";
            const int n = snprintf(text, sizeof(text), "%d%s", static_cast<int>(limits.CpuPercent), tail);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "failed to get cpu ratio : len=%ld, %d%s, %!STATUS!", static_cast<long>(n),
                         static_cast<int>(limits.CpuPercent), tail, STATUS_BUFFER_TOO_SMALL);
                cpuStatus = STATUS_UNSUCCESSFUL;
            } else if (WriteValue(cpu->Fd, v2 ? "cpu.max" : "cpu.cfs_quota_us", text) != 0) {
                cpuStatus = STATUS_UNSUCCESSFUL;
            }
        }
    }

    const bool anyMemory = limits.MemoryHigh != 0 || limits.MemoryMax != 0 || limits.MemoryLow != 0 ||
                           limits.MemoryMin != 0;
    if (!anyMemory) {
        return cpuStatus;
    }
    const ControllerDir *memory = ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cgroup wasn't properly initialized");
        return STATUS_NOT_SUPPORTED;
    }
    const bool v2 = memory->Hierarchy == 0;
    struct Step {
        ULONG64 Value;
        const char *Files[2];
    };
    const Step steps[] = {
        {limits.MemoryHigh, {v2 ? "memory.high" : "memory.soft_limit_in_bytes", v2 ? "memory.swap.high" : nullptr}},
        {limits.MemoryMax, {v2 ? "memory.max" : "memory.limit_in_bytes", v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes"}},
        {limits.MemoryLow, {v2 ? "memory.low" : nullptr, nullptr}},
        {limits.MemoryMin, {v2 ? "memory.min" : nullptr, nullptr}},
    };
    for (const Step &step : steps) {
        if (step.Value == 0) {
            continue;
        }
        char text[32];
        snprintf(text, sizeof(text), "%" PRIu64, static_cast<uint64_t>(step.Value));
        for (const char *file : step.Files) {
            if (file != nullptr && WriteValue(memory->Fd, file, text) != 0) {
                return STATUS_FILE_INVALID;
            }
        }
        if (!v2 && &step == &steps[0]) {
            m_SoftLimitWritten = step.Value;
        }
    }
    return cpuStatus;
}

int SensorCgroup::OpenMemoryController()
{
    if (m_MemoryNotifyFd >= 0) {
        return m_MemoryNotifyFd;
    }
    const ControllerDir *memory = ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cgroup wasn't properly initialized");
        return -1;
    }
    if (memory->Hierarchy != 0) {
        const int usage = openat(memory->Fd, "memory.usage_in_bytes", O_RDONLY | O_CLOEXEC);
        if (usage < 0) {
            return -1;
        }
        char limit[64];
        if (m_SoftLimitWritten != 0) {
            snprintf(limit, sizeof(limit), "%" PRIu64, static_cast<uint64_t>(m_SoftLimitWritten));
        } else if (ReadValue(memory->Fd, "memory.soft_limit_in_bytes", limit, sizeof(limit)) < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to read memory.soft_limit_in_bytes : len=%ld, %!ERRNO!", 0L, errno);
            close(usage);
            return -1;
        }
        limit[strcspn(limit, "\n")] = 0;
        const int event = eventfd(0, EFD_CLOEXEC);
        if (event < 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to init notification fd, %!ERRNO!", errno);
            close(usage);
            return -1;
        }
        char text[128];
        const int n = snprintf(text, sizeof(text), "%d %d %s", event, usage, limit);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "failed to create string for memory usage event, %d, %d, %s, %!STATUS!", event,
                     usage, limit, STATUS_BUFFER_TOO_SMALL);
            close(event);
            close(usage);
            return -1;
        }
        if (WriteValue(memory->Fd, "cgroup.event_control", text) != 0) {
            close(event);
            close(usage);
            return -1;
        }
        m_MemoryNotifyFd = event;
        m_MemoryUsageFd = usage;
        return event;
    }
    const int mount = OpenCgroup2Mount(0, nullptr);
    if (mount < 0) {
        return -1;
    }
    char root[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(mount);
    const ssize_t rootLength = readlink(link.c_str(), root, sizeof(root) - 1);
    close(mount);
    if (rootLength < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to build controller path : len=%ld, %!ERRNO!", static_cast<long>(rootLength),
                 errno);
        return -1;
    }
    root[rootLength] = 0;
    const std::string path = std::string(root) + "/" + memory->Path + "/memory.events";
    const int notify = inotify_init1(IN_CLOEXEC);
    if (notify < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to init notification fd, %!ERRNO!", errno);
        return -1;
    }
    if (inotify_add_watch(notify, path.c_str(), IN_MODIFY) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to add inotify watch to memory events path: %s, errno=%!ERRNO!",
                 path.c_str(), errno);
        close(notify);
        return -1;
    }
    m_MemoryNotifyFd = notify;
    return notify;
}

NTSTATUS SensorCgroup::GetCpuUsage(ULONG64 *nanoseconds)
{
    *nanoseconds = 0;
    const ControllerDir *cpu = ForType(CGROUP_CONTROLLER_CPU);
    if (cpu == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "no controllers");
        return STATUS_NOT_SUPPORTED;
    }
    char text[4096];
    if (cpu->Hierarchy == 0) {
        if (ReadValue(cpu->Fd, "cpu.stat", text, sizeof(text)) < 0) {
            return CgroupErrnoToStatus(errno);
        }
        if (!ParseCpuStatUsage(text, nanoseconds)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to parse cpu.stat: %s", text);
            return STATUS_RESOURCE_DATA_NOT_FOUND;
        }
        return STATUS_SUCCESS;
    }
    // cpuacct keeps the usage; on v1 it may share the cpu hierarchy or
    // have its own.
    int directory = cpu->Fd;
    int own = -1;
    if (faccessat(directory, "cpuacct.usage", F_OK, 0) != 0) {
        const int hierarchy = GetControllerHierarchyId("cpuacct");
        const int mount = hierarchy > 0 ? OpenCgroup2Mount(hierarchy, "cpuacct") : -1;
        if (mount >= 0) {
            own = openat(mount, cpu->Path, O_PATH | O_CLOEXEC);
            close(mount);
        }
        if (own >= 0) {
            directory = own;
        }
    }
    const ssize_t got = ReadValue(directory, "cpuacct.usage", text, sizeof(text));
    const int error = errno;
    if (own >= 0) {
        close(own);
    }
    if (got < 0) {
        return CgroupErrnoToStatus(error);
    }
    unsigned long long value = 0;
    if (sscanf(text, "%llu", &value) != 1) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to parse cpuacct.usage: %s", text);
        return STATUS_RESOURCE_DATA_NOT_FOUND;
    }
    *nanoseconds = value;
    return STATUS_SUCCESS;
}

NTSTATUS SensorCgroup::Sample(ULONG *percent)
{
    *percent = 0;
    bool ok = false;
    const ULONG64 now = MonotonicRawNanoseconds(&ok);
    if (!ok) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get time: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 usage = 0;
    const NTSTATUS status = GetCpuUsage(&usage);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Failed to get raw cpu usage: %!STATUS!.", status);
        return status;
    }
    if (m_HasSample && now > m_PreviousTime && usage >= m_PreviousUsage) {
        const double ratio = static_cast<double>(usage - m_PreviousUsage) / static_cast<double>(now - m_PreviousTime);
        *percent = static_cast<ULONG>(ratio * 100.0 + 0.5);
    }
    m_PreviousTime = now;
    m_PreviousUsage = usage;
    m_HasSample = true;
    return STATUS_SUCCESS;
}

NTSTATUS SensorCgroup::GetEffectiveCpuCount(USHORT *count)
{
    *count = 0;
    const ControllerDir *cpu = ForType(CGROUP_CONTROLLER_CPU);
    if (cpu == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "no controllers");
        return STATUS_NOT_SUPPORTED;
    }
    if (cpu->Hierarchy != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    char text[4096];
    if (ReadValue(cpu->Fd, "cpuset.cpus.effective", text, sizeof(text)) < 0) {
        return CgroupErrnoToStatus(errno);
    }
    const int cpus = ParseCpuList(text);
    if (cpus < 0) {
        return STATUS_RESOURCE_DATA_NOT_FOUND;
    }
    *count = static_cast<USHORT>(cpus);
    return STATUS_SUCCESS;
}

NTSTATUS SensorCgroup::GetInactiveFile(ULONG64 *bytes)
{
    *bytes = 0;
    const ControllerDir *memory = ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "no controllers");
        return STATUS_NOT_SUPPORTED;
    }
    static thread_local char text[16384];
    if (ReadValue(memory->Fd, "memory.stat", text, sizeof(text)) < 0) {
        return CgroupErrnoToStatus(errno);
    }
    const char *key = memory->Hierarchy == 0 ? "inactive_file" : "total_inactive_file";
    return ParseMemoryStatValue(text, key, bytes) ? STATUS_SUCCESS : STATUS_RESOURCE_DATA_NOT_FOUND;
}

NTSTATUS SensorCgroup::GetMemoryUsage(ULONG64 *usage, ULONG64 *peak)
{
    *usage = 0;
    *peak = 0;
    const ControllerDir *memory = ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "no controllers");
        return STATUS_NOT_SUPPORTED;
    }
    if (memory->Hierarchy != 0) {
        return ReadU64(memory->Fd, "memory.usage_in_bytes", usage) ? STATUS_SUCCESS : CgroupErrnoToStatus(errno);
    }
    if (!ReadU64(memory->Fd, "memory.current", usage)) {
        return CgroupErrnoToStatus(errno);
    }
    if (!ReadU64(memory->Fd, "memory.peak", peak)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Did not read memory.peak");
        *peak = 0;
    }
    return STATUS_SUCCESS;
}

CgroupMemoryEvents SensorCgroup::ReadMemoryEvents()
{
    CgroupMemoryEvents events{};
    const ControllerDir *memory = ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr || memory->Hierarchy != 0) {
        return events;
    }
    char text[512];
    if (ReadValue(memory->Fd, "memory.events", text, sizeof(text)) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to parse: %s, errno=%!ERRNO!%", "memory.events", errno);
        return events;
    }
    const int got = ParseMemoryEvents(text, &events);
    if (got < 5) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Unexpected number of fields parsed: %s, ret=%d", text, got);
    }
    return events;
}

CgroupMemoryLimits SensorCgroup::GetMemoryLimits()
{
    CgroupMemoryLimits limits = {~0ull, ~0ull, 0, 0};
    const ControllerDir *memory = ForType(CGROUP_CONTROLLER_MEMORY);
    if (memory == nullptr) {
        return limits;
    }
    if (memory->Hierarchy == 0) {
        (void)ReadU64(memory->Fd, "memory.max", &limits.Max);
        (void)ReadU64(memory->Fd, "memory.high", &limits.High);
        (void)ReadU64(memory->Fd, "memory.low", &limits.Low);
        (void)ReadU64(memory->Fd, "memory.min", &limits.Min);
    } else {
        (void)ReadU64(memory->Fd, "memory.limit_in_bytes", &limits.Max);
        (void)ReadU64(memory->Fd, "memory.soft_limit_in_bytes", &limits.High);
    }
    return limits;
}

CgroupMemoryLimits GetSensorCgroupStats()
{
    SensorCgroup *sensor = GetSensorCgroup();
    if (sensor == nullptr) {
        return {~0ull, ~0ull, 0, 0};
    }
    return sensor->GetMemoryLimits();
}

// ---- The texts of the control files ------------------------------------------------

bool ParseCgroupValue(const char *text, ULONG64 *value)
{
    if (strncmp(text, "max", 3) == 0) {
        *value = ~0ull;
        return true;
    }
    unsigned long long parsed = 0;
    if (sscanf(text, "%llu", &parsed) != 1) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseCpuStatUsage(const char *text, ULONG64 *nanoseconds)
{
    unsigned long long usec = 0;
    if (sscanf(text, "usage_usec %llu", &usec) != 1) {
        return false;
    }
    *nanoseconds = usec * 1000ull;
    return true;
}

bool ParseMemoryStatValue(const char *text, const char *key, ULONG64 *value)
{
    const size_t keyLength = strlen(key);
    for (const char *line = text; line != nullptr && *line != 0;) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ' ') {
            unsigned long long parsed = 0;
            if (sscanf(line + keyLength + 1, "%llu", &parsed) == 1) {
                *value = parsed;
                return true;
            }
        }
        line = strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return false;
}

int ParseMemoryEvents(const char *text, CgroupMemoryEvents *events)
{
    unsigned long long values[5] = {};
    const int got = sscanf(text, "low %llu\nhigh %llu\nmax %llu\noom %llu\noom_kill %llu\n", &values[0], &values[1],
                           &values[2], &values[3], &values[4]);
    *events = {values[0], values[1], values[2], values[3], values[4]};
    return got;
}
