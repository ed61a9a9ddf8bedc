// SystemInfo: memory and CPU samples, their windows, the utilisation
// counters and the operating-system strings.

#define QV_TRACE_FACILITY 14

#include "visibility/host/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/class_table.h"
#include "runtime/base/pool.h"
#include "runtime/base/pool_tag_publishing.h"
#include "runtime/base/trace.h"
#include "runtime/host/host_facts.h"
#include "runtime/host/namespace_context.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "visibility/host/disk_info.h"

namespace {

constexpr ULONG kProcStatLine = 8192;

constexpr const char *kReleaseFiles[] = {
    "/etc/PRODUCT",        "/etc/f5-release",     "/etc/centos-release", "/etc/os-release",
    "/etc/redhat-release", "/etc/debian_version", "/etc/SuSE-release",   "/etc/lsb-release",
};

NTSTATUS WidenAnsi(const char *text, size_t length, UNICODE_STRING *out)
{
    *out = {};
    if (length > 0x7FFE) {
        return STATUS_NAME_TOO_LONG;
    }
    ANSI_STRING ansi;
    ansi.Buffer = const_cast<char *>(text);
    ansi.Length = static_cast<USHORT>(length);
    ansi.MaximumLength = static_cast<USHORT>(length);
    return RtlAnsiStringToUnicodeString(out, &ansi, TRUE);
}

// Opens and reads a whole file of at most SYSTEM_INFO_FILE_LIMIT bytes into
// a new buffer; *size the bytes read. Missing files give
// STATUS_OBJECT_NAME_NOT_FOUND without a log line.
NTSTATUS ReadCappedFile(int fd, const char *path, UCHAR **data, ULONG64 *size, bool terminate)
{
    *data = nullptr;
    *size = 0;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const NTSTATUS status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "stat of %s failed:%!STATUS!", path, status);
        return status;
    }
    ULONG64 wanted = info.st_size < 0 ? 0 : static_cast<ULONG64>(info.st_size);
    if (wanted > SYSTEM_INFO_FILE_LIMIT) {
        wanted = SYSTEM_INFO_FILE_LIMIT;
    }
    auto *buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(0, wanted + (terminate ? 1 : 0) + 1, QV_TAG_SYSTEM_INFO));
    if (buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to allocate memory for file data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 done = 0;
    while (done < wanted) {
        const ssize_t got = read(fd, buffer + done, wanted - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<ULONG64>(got);
    }
    if (done != wanted) {
        const NTSTATUS status = STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Only read %lu of %lld bytes: %!STATUS!", static_cast<unsigned long>(done),
                 static_cast<long long>(wanted), status);
        ExFreePoolWithTag(buffer, QV_TAG_SYSTEM_INFO);
        return status;
    }
    if (terminate) {
        buffer[done] = 0;
    }
    *data = buffer;
    *size = done;
    return STATUS_SUCCESS;
}

} // namespace

// ---- Sample windows ------------------------------------------------------------

// A window ends keeping only its last sample (nothing changes with fewer
// than two), so the next one starts where this one stopped.
namespace {

template <typename T>
void KeepLastSample(PoolArray<T> *samples)
{
    const size_t count = samples->Count();
    if (count > 1) {
        (*samples)[0] = (*samples)[count - 1];
        while (samples->Count() > 1) {
            samples->RemoveAt(samples->Count() - 1);
        }
    }
}

} // namespace

// ---- Pure computations -------------------------------------------------------

NTSTATUS ParseProcStatCpuLine(const char *line, CPU_TIMES_SAMPLE *sample)
{
    unsigned long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (sscanf(line, "cpu %lu %lu %lu %lu %lu %lu %lu %lu", &user, &nice, &system, &idle, &iowait, &irq, &softirq,
               &steal) < 8) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to retrieve required values from /proc/stat CPU entry");
        return STATUS_INTERNAL_ERROR;
    }
    ULONG64 userTime, idleTime, kernelTime;
    if (__builtin_add_overflow(static_cast<ULONG64>(user), nice, &userTime)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow in userTime + niceTime calculation");
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_add_overflow(static_cast<ULONG64>(idle), iowait, &idleTime)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow in idleTime + iowtTime calculation");
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_add_overflow(static_cast<ULONG64>(system), irq, &kernelTime)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow in systemTime + irqTime calculation");
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_add_overflow(kernelTime, softirq, &kernelTime)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow in softIrqTime + totalKernelTime calculation");
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_add_overflow(kernelTime, steal, &kernelTime)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Overflow in stealTime + totalKernelTime calculation");
        return STATUS_INTEGER_OVERFLOW;
    }
    *sample = {idleTime, kernelTime, userTime};
    return STATUS_SUCCESS;
}

NTSTATUS ComputeCpuUsage(const CPU_TIMES_SAMPLE &previous, const CPU_TIMES_SAMPLE &current, ULONG *percent)
{
    ULONG64 idleTicks, userTicks, kernelTicks, totalTicks;
    if (__builtin_sub_overflow(current.Idle, previous.Idle, &idleTicks)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating idleTicks: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_sub_overflow(current.User, previous.User, &userTicks)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating userTicks: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_sub_overflow(current.Kernel, previous.Kernel, &kernelTicks)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating kernelTicks: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (__builtin_add_overflow(idleTicks, userTicks, &totalTicks) ||
        __builtin_add_overflow(totalTicks, kernelTicks, &totalTicks)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating totalTicks: %!STATUS!", STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (totalTicks == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Invalid totalTicks %lld (idleTicks + userTicks + kernelTicks must be greater than 0)",
                 static_cast<long long>(totalTicks));
        return STATUS_UNSUCCESSFUL;
    }
    if ((idleTicks >> 53) != 0 || (totalTicks >> 53) != 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Losing precision in CPU utilization calculation");
    }
    double idlePercent = std::round(100.0 * static_cast<double>(idleTicks) / static_cast<double>(totalTicks));
    idlePercent = idlePercent < 0 ? 0 : (idlePercent > 100 ? 100 : idlePercent);
    *percent = 100 - static_cast<ULONG>(idlePercent);
    return STATUS_SUCCESS;
}

NTSTATUS ComputeMemoryUsage(const ULONG *samples, size_t count, ULONG *average, ULONG *maximum)
{
    *average = 0;
    *maximum = 0;
    if (count == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Memory samples vector is empty.");
        return STATUS_INTERNAL_ERROR;
    }
    ULONG sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += samples[i];
        if (samples[i] > *maximum) {
            *maximum = samples[i];
        }
    }
    *average = static_cast<ULONG>((static_cast<ULONG64>(sum) + count - 1) / count);
    return STATUS_SUCCESS;
}

NTSTATUS ParseBaseImage(const char *text, size_t length, UNICODE_STRING *baseImage)
{
    *baseImage = {};
    static constexpr char kTag[] = "UBI_TAG=";
    constexpr size_t kTagLength = sizeof(kTag) - 1;
    size_t start = 0;
    while (start < length) {
        const void *newline = memchr(text + start, '\n', length - start);
        const size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - text) : length;
        if (end - start >= kTagLength && memcmp(text + start, kTag, kTagLength) == 0) {
            return WidenAnsi(text + start + kTagLength, end - start - kTagLength, baseImage);
        }
        start = end + 1;
    }
    return STATUS_UNSUCCESSFUL;
}

void FreeSystemInfoBuffer(SYSTEM_INFO_BUFFER *buffer)
{
    if (buffer->Data != nullptr) {
        ExFreePoolWithTag(buffer->Data, QV_TAG_SYSTEM_INFO);
    }
    *buffer = {};
}

// ---- SystemInfo --------------------------------------------------------------

SystemInfo::SystemInfo(ComponentContext *context, const char *root) : SharedObjectBase(context)
{
    snprintf(m_Root, sizeof(m_Root), "%s", root != nullptr ? root : "");
}

SystemInfo::~SystemInfo()
{
    RtlFreeUnicodeString(&m_DiskInfo);
    if (m_Controller != nullptr) {
        m_Controller->Deactivate();
        m_Controller->Release();
        m_Controller = nullptr;
    }
}

void SystemInfo::RootedPath(char *buffer, size_t size, const char *path) const
{
    snprintf(buffer, size, "%s%s", m_Root, path);
}

NTSTATUS SystemInfo::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_ISystemInfo:
        return GiveInterface(static_cast<ISystemInfo *>(this), object);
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

NTSTATUS SystemInfo::Initialize()
{
    UNICODE_STRING controller;
    RtlInitUnicodeString(&controller, u"HostResourceUtilization");
    UNICODE_STRING description;
    RtlInitUnicodeString(&description, u"Host Memory and CPU Usage");
    COUNTER_ARRAY_PUBLISH_ENTRY entries[4] = {};
    const char16_t *names[4] = {u"Average RAM Usage", u"Max RAM Usage", u"Average CPU Usage", u"Max CPU Usage"};
    for (ULONG i = 0; i < 4; ++i) {
        RtlInitUnicodeString(&entries[i].Name, names[i]);
        entries[i].Value = &m_Counters[i];
    }
    const NTSTATUS status =
        PublishCounterArray(&controller, &description, entries, 4, QV_TAG_SYSTEM_INFO, &m_Controller);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize telemetry controller %wZ: %!STATUS!", &controller, status);
    }
    return status;
}

void SystemInfo::UpdateUsageCounters(ULONG averageMemory, ULONG maximumMemory, ULONG averageCpu, ULONG maximumCpu)
{
    const ULONG values[4] = {averageMemory, maximumMemory, averageCpu, maximumCpu};
    for (ULONG i = 0; i < 4; ++i) {
        if (m_Counters[i] != nullptr) {
            *m_Counters[i] = values[i];
        }
    }
}

NTSTATUS SystemInfo::SampleMemoryUsage()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in sysinfo() call");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 total = static_cast<ULONG64>(info.totalram) * info.mem_unit;
    const ULONG64 free = static_cast<ULONG64>(info.freeram) * info.mem_unit;
    ULONG64 used;
    if (__builtin_sub_overflow(total, free, &used)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error calculating used memory using RtlULongLongSub: %!STATUS!",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    return AppendMemorySampleForTest(static_cast<ULONG>(used >> 20));
}

NTSTATUS SystemInfo::AppendMemorySampleForTest(ULONG mebibytes)
{
    const NTSTATUS status = m_MemorySamples.Append(mebibytes);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error while pushing sample into memory samples vector %!STATUS!", status);
    }
    return status;
}

NTSTATUS SystemInfo::SampleCPUUsage()
{
    char path[1200];
    RootedPath(path, sizeof(path), "/proc/stat");
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to open %s", path);
        return STATUS_INTERNAL_ERROR;
    }
    char line[kProcStatLine];
    const bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    if (!read) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read from %s", path);
        return STATUS_INTERNAL_ERROR;
    }
    CPU_TIMES_SAMPLE sample{};
    NTSTATUS status = ParseProcStatCpuLine(line, &sample);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_CpuSamples.Append(sample);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to save CPU usage sample: %!STATUS!", status);
    }
    return status;
}

NTSTATUS SystemInfo::GetAverageAndMaxCPUUsage(ULONG *average, ULONG *maximum)
{
    *average = 0;
    *maximum = 0;
    if (m_CpuSamples.Count() < 2) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Not enough CPU samples");
        return STATUS_INTERNAL_ERROR;
    }
    for (size_t i = 1; i < m_CpuSamples.Count(); ++i) {
        ULONG percent = 0;
        const NTSTATUS status = ComputeCpuUsage(m_CpuSamples[i - 1], m_CpuSamples[i], &percent);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain intermediate CPU usage from samples: %!STATUS!", status);
            continue;
        }
        if (percent > *maximum) {
            *maximum = percent;
        }
    }
    const NTSTATUS status = ComputeCpuUsage(m_CpuSamples[0], m_CpuSamples[m_CpuSamples.Count() - 1], average);
    KeepLastSample(&m_CpuSamples);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to obtain average CPU usage from samples: %!STATUS!", status);
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to compute average and max CPU usage: %!STATUS!", status);
        *average = 0;
        *maximum = 0;
    }
    return status;
}

NTSTATUS SystemInfo::GetAverageAndMaxMemoryUsage(ULONG *average, ULONG *maximum)
{
    const NTSTATUS status = ComputeMemoryUsage(m_MemorySamples.Data(), m_MemorySamples.Count(), average, maximum);
    KeepLastSample(&m_MemorySamples);
    return status;
}

NTSTATUS SystemInfo::GetUsageReserved(ULONG *first, ULONG *second)
{
    *first = 0;
    *second = 0;
    return STATUS_NOT_IMPLEMENTED;
}

void SystemInfo::GetOsReleaseFile(UNICODE_STRING *fileName, SYSTEM_INFO_BUFFER *contents)
{
    *fileName = {};
    *contents = {};
    for (const char *name : kReleaseFiles) {
        char path[1200];
        RootedPath(path, sizeof(path), name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The first file that opens is the only one used.
        UCHAR *data = nullptr;
        ULONG64 size = 0;
        NTSTATUS status = ReadCappedFile(fd, path, &data, &size, false);
        close(fd);
        if (!NT_SUCCESS(status)) {
            return;
        }
        status = WidenAnsi(name, strlen(name), fileName);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Could not convert %s to Unicode: %!STATUS!", name, status);
            ExFreePoolWithTag(data, QV_TAG_SYSTEM_INFO);
            *fileName = {};
            return;
        }
        contents->Size = size;
        contents->Data = data;
        return;
    }
}

NTSTATUS SystemInfo::GetBootArgs(UNICODE_STRING *bootArgs)
{
    *bootArgs = {};
    const char *text = nullptr;
    NTSTATUS status = GetKernelCommandLine(&text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WidenAnsi(text, strlen(text), bootArgs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not convert %s to Unicode: %!STATUS!", text, status);
    }
    return status;
}

void SystemInfo::GetBaseImage(UNICODE_STRING *baseImage)
{
    *baseImage = {};
    if (!HostNamespacesJoined()) {
        return;
    }
    char relative[128];
    snprintf(relative, sizeof(relative), "/proc/%d/root/etc/ubi-release", static_cast<int>(getppid()));
    char path[1200];
    RootedPath(path, sizeof(path), relative);
    NTSTATUS status = STATUS_SUCCESS;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file %s :%!STATUS!", path, status);
    } else {
        UCHAR *data = nullptr;
        ULONG64 size = 0;
        status = ReadCappedFile(fd, path, &data, &size, true);
        close(fd);
        if (NT_SUCCESS(status)) {
            status = ParseBaseImage(reinterpret_cast<const char *>(data), size, baseImage);
            ExFreePoolWithTag(data, QV_TAG_SYSTEM_INFO);
        }
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unable to parse base image file: %!STATUS!", status);
        *baseImage = {};
    }
}

NTSTATUS SystemInfo::GetVersionString(const struct utsname *name, UNICODE_STRING *version)
{
    *version = {};
    char text[5 * sizeof(name->sysname) + 8];
    const int length = snprintf(text, sizeof(text), "%s %s %s %s %s", name->sysname, name->nodename, name->release,
                                name->version, name->machine);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(text)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "error constructing version string");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = WidenAnsi(text, static_cast<size_t>(length), version);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Could not convert %s to Unicode: %!STATUS!", text, status);
        *version = {};
    }
    return status;
}

NTSTATUS SystemInfo::GetDiskInformation(ULONG *totalGiB, ULONG *diskCount)
{
    char *individual = nullptr;
    const NTSTATUS status = Utils::DiskInfoHelper::CollectDisks(m_Root, totalGiB, diskCount, &individual);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING text{};
    const NTSTATUS widened = WidenAnsi(individual, strlen(individual), &text);
    ExFreePoolWithTag(individual, QV_TAG_SYSTEM_INFO);
    if (!NT_SUCCESS(widened)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not add version to Individual disk information");
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in creating Individual Disk Information data");
        return widened;
    }
    RtlFreeUnicodeString(&m_DiskInfo);
    m_DiskInfo = text;
    return STATUS_SUCCESS;
}

NTSTATUS SystemInfo::GetIndividualDiskInfo(UNICODE_STRING *info)
{
    *info = {};
    if (m_DiskInfo.Buffer == nullptr || m_DiskInfo.Length == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "String empty");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = RtlDuplicateUnicodeString(1, &m_DiskInfo, info);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error in copying the formatted disk information string %!STATUS!", status);
        *info = {};
    }
    return status;
}

NTSTATUS SystemInfo::GetStorageUsageInfo(UNICODE_STRING *info)
{
    return Utils::DiskInfoHelper::CollectStorageUsage(m_Root, info);
}

NTSTATUS CreateSystemInfoInstance(ComponentContext *context, IObject **object)
{
    return CreateSingleton<SystemInfo, CLID_SystemInfo>(context, object);
}
