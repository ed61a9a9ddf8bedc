#define QV_TRACE_FACILITY 13
// What every start of an extension task turns into a confined process: the
// child's standard descriptors and default logs, the namespace, credential
// and capability decisions, the task cgroup with its limits and allowlist;
// the size rotation of the logs; and the task's telemetry counters.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "response/extensions/extension_clock.h"
#include "response/extensions/extension_manager.h"
#include "runtime/base/pool.h"
#include "runtime/base/referenced.h"
#include "runtime/base/status.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespaces.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

char g_LogDirectory[256] = "/var/log/";
std::atomic<int> g_CapSysAdminAnswer{-1};
std::atomic<int> g_UserNamespaceAnswer{-1};
SensorCgroup *g_CgroupParent = nullptr;

constexpr const char *kDescriptorSuffix[EXTENSION_DESCRIPTOR_COUNT] = {"", "-stdout", "-error", "-extension", ""};
constexpr ULONG kMaxPath = 4095;

bool HasCapSysAdmin()
{
    const int answer = g_CapSysAdminAnswer.load();
    return answer >= 0 ? answer != 0 : QueryCapability(CAP_SYS_ADMIN);
}

bool UserNamespaceSupported()
{
    const int answer = g_UserNamespaceAnswer.load();
    return answer >= 0 ? answer != 0 : IsUserNamespaceSupported();
}

char *CopyPath(const char *text)
{
    const size_t length = strlen(text) + 1;
    auto *copy = static_cast<char *>(ExAllocatePoolWithTag(0, length, QV_TAG_EXTENSION_TASK));
    if (copy != nullptr) {
        memcpy(copy, text, length);
    }
    return copy;
}

void RemoveCgroup(SensorCgroup **cgroup)
{
    if (*cgroup != nullptr) {
        (void)(*cgroup)->Remove();
        (*cgroup)->Release();
        *cgroup = nullptr;
    }
}

// The refusal of a task whose network confinement cannot be honoured: it
// would otherwise reach the whole network.
NTSTATUS RefuseUnconfinedNetwork(SarnelExtensionTask *task, const char *reason)
{
    QV_TRACE(TRACE_LEVEL_ERROR, "Not starting %s: %s", task->m_Name, reason);
    IncrementExtensionHealth(&task->m_Telemetry, HEALTH_SANDBOX_REFUSED);
    return STATUS_NOT_SUPPORTED;
}

} // namespace

void SetExtensionLogDirectoryForTest(const char *directory)
{
    snprintf(g_LogDirectory, sizeof(g_LogDirectory), "%s", directory != nullptr ? directory : "/var/log/");
}

void SetExtensionCapSysAdminForTest(int answer) { g_CapSysAdminAnswer = answer; }
void SetExtensionUserNamespaceSupportForTest(int answer) { g_UserNamespaceAnswer = answer; }
void SetExtensionCgroupParentForTest(SensorCgroup *parent) { g_CgroupParent = parent; }

NTSTATUS OpenExtensionTaskDescriptor(SarnelExtensionTask *task, const char *baseName, ULONG descriptor)
{
    ExtensionDescriptor *record = &task->m_Descriptors[descriptor];
    const int option = task->m_Parameters->DescriptorOptions[descriptor];
    int fd = -1;
    if (option == EXTENSION_FD_DEFAULT_LOG) {
        if (descriptor == 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Cannot set default log file option for stdin");
            return STATUS_UNSUCCESSFUL;
        }
        char path[kMaxPath + 2];
        const int length =
            snprintf(path, sizeof(path), "%s%s%s.log", g_LogDirectory, baseName, kDescriptorSuffix[descriptor]);
        if (length < 0 || static_cast<ULONG>(length) > kMaxPath) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Failed to build the log file path for %u", descriptor);
            return STATUS_UNSUCCESSFUL;
        }
        char *copy = CopyPath(path);
        if (copy == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ExFreePoolWithTag(record->LogPath, QV_TAG_EXTENSION_TASK);
        record->LogPath = copy;
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } else if (option == EXTENSION_FD_DEV_NULL) {
        fd = open("/dev/null", (descriptor == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } else if (option == EXTENSION_FD_READ) {
        if (descriptor != 1 && descriptor != 2) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Read option cannot be set for the fd %u", descriptor);
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        fd = option;
    }
    const int error = errno;
    if (record->Fd >= 0 && record->Fd != fd) {
        close(record->Fd);
    }
    record->Fd = -1;
    if (option != EXTENSION_FD_READ && fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open file for %d, %!ERRNO!", static_cast<int>(descriptor), error);
        return STATUS_UNSUCCESSFUL;
    }
    record->Fd = fd;
    return STATUS_SUCCESS;
}

void RotateExtensionLog(ExtensionDescriptor *record)
{
    if (record->Fd < 0 || record->LogPath == nullptr) {
        return;
    }
    struct stat status {};
    if (fstat(record->Fd, &status) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to collect file stats: %!ERRNO!", errno);
        return;
    }
    if (static_cast<ULONG64>(status.st_size) <= EXTENSION_LOG_ROTATE_BYTES) {
        return;
    }
    char rotated[kMaxPath + 2];
    const int length = snprintf(rotated, sizeof(rotated), "%s.1", record->LogPath);
    if (length < 0 || static_cast<ULONG>(length) > kMaxPath) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to generate rotated log filename: len=%ld, %s, %!STATUS!",
                 static_cast<long>(length), record->LogPath, STATUS_NAME_TOO_LONG);
        return;
    }
    int error = 0;
    NTSTATUS copyStatus = STATUS_SUCCESS;
    const int source = open(record->LogPath, O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %!ERRNO!", record->LogPath, error);
        copyStatus = STATUS_UNSUCCESSFUL;
    } else {
        const int target = open(rotated, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (target < 0) {
            error = errno;
            copyStatus = STATUS_UNSUCCESSFUL;
        } else {
            char block[4096];
            for (;;) {
                const ssize_t got = read(source, block, sizeof(block));
                if (got == 0) {
                    break;
                }
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    error = errno;
                    copyStatus = STATUS_UNSUCCESSFUL;
                    break;
                }
                ssize_t written = 0;
                while (written < got) {
                    const ssize_t put = write(target, block + written, static_cast<size_t>(got - written));
                    if (put < 0) {
                        if (errno == EINTR) {
                            continue;
                        }
                        error = errno;
                        break;
                    }
                    written += put;
                }
                if (written < got) {
                    copyStatus = STATUS_UNSUCCESSFUL;
                    break;
                }
            }
            close(target);
        }
        close(source);
    }
    if (!NT_SUCCESS(copyStatus)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failure copying log file: errno=%!ERRNO!, status=%!STATUS!, %s, %s", error,
                 copyStatus, record->LogPath, rotated);
    }
    // Truncated even after a failed copy, so the log never stays above the limit.
    if (ftruncate(record->Fd, 0) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to truncate log file: %!ERRNO!", errno);
    }
    if (lseek(record->Fd, 0, SEEK_SET) < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to seek log file: %!ERRNO!", errno);
    }
}

NTSTATUS SetUpExtensionSandbox(SarnelExtensionTask *task, const char *baseName, ComponentContext *context,
                               SensorCgroup **cgroup)
{
    const ExtensionTaskConfig &config = task->m_Config;
    TaskParameters *spec = task->m_Parameters;
    Task &child = task->m_Task;
    const bool namespaces = !config.CheckNamespaceCapability || HasCapSysAdmin();
    child.m_CloneFlags = TASK_DEFAULT_CLONE_FLAGS;
    child.m_Options &= ~TASK_OPTION_RANDOM_CREDENTIALS;
    child.m_MountNamespaceFd = -1;
    if (spec->MountNamespaceFd != -1) {
        if (namespaces) {
            child.m_MountNamespaceFd = spec->MountNamespaceFd;
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Not using executable mount namespace.");
        }
    }
    if (spec->ReadOnlyPaths != nullptr && namespaces) {
        child.SetNewMountNamespace(spec->ReadOnlyPaths, spec->WritablePaths);
    } else {
        if (spec->ReadOnlyPaths != nullptr) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Not using mount namespace paths.");
        }
        child.SetNewMountNamespace(nullptr, nullptr);
        child.m_WritablePaths = spec->WritablePaths;
    }
    if (spec->KeptCapabilityCount != 0) {
        child.AddKeptCapabilities(spec->KeptCapabilities, spec->KeptCapabilityCount);
    }
    if (spec->DroppedCapabilityCount != 0) {
        child.AddDroppedCapabilities(spec->DroppedCapabilities, spec->DroppedCapabilityCount);
    }
    if (config.ProcessIsolation) {
        if (namespaces) {
            child.SetNewPidNamespace(true);
        } else {
            QV_TRACE(TRACE_LEVEL_WARNING, "Process isolation not enabled.");
        }
    }
    bool userNamespace = false;
    if (config.NetworkMode == EXTENSION_NETWORK_ISOLATED) {
        if (!namespaces) {
            // Without CAP_SYS_ADMIN a network namespace is still had inside a
            // new user namespace; a task that asked for isolation never
            // shares the sensor's network.
            if (!UserNamespaceSupported()) {
                return RefuseUnconfinedNetwork(task, "network isolation needs CAP_SYS_ADMIN or a user namespace");
            }
            QV_TRACE(TRACE_LEVEL_WARNING, "Network isolation through a user namespace.");
            userNamespace = true;
        }
    } else {
        child.SetNewNetworkNamespace(false);
    }
    if (config.UserNamespace) {
        if (UserNamespaceSupported()) {
            userNamespace = true;
        } else if (config.UserNamespaceFallback) {
            child.SetRandomCredentials(true);
        } else {
            QV_TRACE(TRACE_LEVEL_ERROR, "User namespace not available and fallback is not enabled");
            return STATUS_NOT_SUPPORTED;
        }
    }
    if (userNamespace) {
        child.SetNewUserNamespace(true);
        child.SetRandomCredentials(true);
    }
    if (!namespaces) {
        child.SetNewIpcNamespace(false);
    }
    // Cgroup: an earlier run's is gone with its stop.
    RemoveCgroup(&task->m_Cgroup);
    SensorCgroup *group = nullptr;
    if (g_CgroupParent != nullptr) {
        group = g_CgroupParent->CreateChild(baseName, CGROUP_SUFFIX, CGROUP_CREATE_OR_OPEN);
        if (group == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create sandbox cgroup %s", baseName);
            return STATUS_UNSUCCESSFUL;
        }
    } else if (IsCgroupInitialized()) {
        group = CreateTaskCgroup(baseName);
        if (group == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create sandbox cgroup %s", baseName);
            return STATUS_UNSUCCESSFUL;
        }
    } else if (config.ProductRootCgroupFallback) {
        group = OpenSarnelRootCgroup(baseName);
    }
    if (group == nullptr && !config.CgroupOptional) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cgroup required but not available");
        return STATUS_NOT_SUPPORTED;
    }
    if (group != nullptr) {
        const NTSTATUS limits = group->SetLimits(config.Limits);
        if (!NT_SUCCESS(limits)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Setting sandbox cgroup %s resource limits failed: %!STATUS!", baseName,
                     limits);
            RemoveCgroup(&group);
            return limits;
        }
    }
    if (config.NetworkMode == EXTENSION_NETWORK_ALLOWLIST) {
        if (group == nullptr) {
            return RefuseUnconfinedNetwork(task, "an IP allowlist needs a cgroup");
        }
        const NTSTATUS allowlist = BuildExtensionAllowlist(group, config.IpAllowlist, context);
        if (!NT_SUCCESS(allowlist)) {
            // The programs stay attached with no entry for the group: it
            // reaches nothing until it is removed.
            QV_TRACE(TRACE_LEVEL_ERROR, "Setting sandbox cgroup %s IP allowlist failed: %!STATUS!", baseName,
                     allowlist);
            IncrementExtensionHealth(&task->m_Telemetry, HEALTH_SANDBOX_REFUSED);
            RemoveCgroup(&group);
            return allowlist;
        }
    }
    task->m_LastHeartbeat = 0;
    task->m_LastWatchdog = 0;
    *cgroup = group;
    return STATUS_SUCCESS;
}

NTSTATUS BuildExtensionAllowlist(SensorCgroup *cgroup, const TaskNetworkAllowList &list, ComponentContext *context)
{
    const ULONG64 v4 = list.Ipv4.Count;
    const ULONG64 v6 = list.Ipv6.Count;
    auto *ipv4 = static_cast<CgroupIpv4AllowEntry *>(
        ExAllocatePoolWithTag(0, sizeof(CgroupIpv4AllowEntry) * (v4 + 1), QV_TAG_EXTENSION_TASK));
    auto *ipv6 = static_cast<CgroupIpv6AllowEntry *>(
        ExAllocatePoolWithTag(0, sizeof(CgroupIpv6AllowEntry) * (v6 + 1), QV_TAG_EXTENSION_TASK));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (ipv4 != nullptr && ipv6 != nullptr) {
        for (ULONG64 i = 0; i < v4; ++i) {
            ipv4[i] = {list.Ipv4.Entries[i].sin_addr.s_addr, list.Ipv4.Entries[i].sin_port};
        }
        for (ULONG64 i = 0; i < v6; ++i) {
            memset(&ipv6[i], 0, sizeof(ipv6[i]));
            memcpy(ipv6[i].Address, &list.Ipv6.Entries[i].sin6_addr, sizeof(ipv6[i].Address));
            ipv6[i].Value = list.Ipv6.Entries[i].sin6_port;
        }
        const CgroupIpAllowlist allowlist = {ipv4, static_cast<ULONG>(v4), ipv6, static_cast<ULONG>(v6)};
        status = cgroup->BuildIpAllowlistMap(allowlist, context);
    }
    ExFreePoolWithTag(ipv4, QV_TAG_EXTENSION_TASK);
    ExFreePoolWithTag(ipv6, QV_TAG_EXTENSION_TASK);
    return status;
}

// ---- Telemetry ----------------------------------------------------------------------

namespace {

struct ArraySpec {
    const char *Name;
    const char *const *Counters;
    ULONG Count;
};

constexpr const char *kUsage[] = {"CpuPercentCurrent", "CpuPercentPeak", "CpuPercentAvg", "MemoryCurrent",
                                  "MemoryPeak"};
constexpr const char *kHealth[] = {"Starts",        "UptimeMs",          "Exits",          "Crashes",
                                   "OomKills",      "HeartbeatTimeouts", "HeartbeatEarly", "WatchdogTimeouts",
                                   "WatchdogEarly", "DataFailures",      "DataErrors",     "ControlFailures",
                                   "Disabled",      "SandboxRefused"};
constexpr const char *kIpc[] = {"Received", "ReceiveError", "ReceiveDropped", "Sent", "SendError", "SendDropped"};
constexpr ArraySpec kArrays[EXTENSION_ARRAY_COUNT] = {
    {"Memory and CPU usage", kUsage, 5},
    {"Health", kHealth, HEALTH_COUNTER_COUNT},
    {"IpcCtrl", kIpc, 6},
    {"IpcData", kIpc, 6},
    {"KilledBySignal", nullptr, 0},
};
constexpr ULONG kSignalColumns = 65;

ReferencedUnicodeString *MakeName(const char *text)
{
    UNICODE_STRING wide{};
    if (!NT_SUCCESS(RtlUTF8StringToUnicodeString(&wide, text, static_cast<ULONG>(strlen(text))))) {
        return nullptr;
    }
    ReferencedUnicodeString *name = nullptr;
    if (!NT_SUCCESS(ReferencedUnicodeString::CreateVariant(&wide, NonPagedPool, QV_TAG_EXTENSION_TASK, &name))) {
        name = nullptr;
    }
    RtlFreeUnicodeString(&wide);
    return name;
}

void SetCounter(ExtensionTelemetry *telemetry, ULONG array, ULONG counter, LONG64 value, const char *what)
{
    ITelemetryCounterArray *target = telemetry->Arrays[array];
    if (target == nullptr) {
        return;
    }
    if (!NT_SUCCESS(target->Set(telemetry->Index[array][counter], value))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update %s counter %d", what, static_cast<int>(counter));
    }
}

} // namespace

NTSTATUS InitializeExtensionTelemetry(ExtensionTelemetry *telemetry, const char *baseName)
{
    if (telemetry->Controller != nullptr) {
        ITelemetryCounterArray *health = telemetry->Arrays[EXTENSION_ARRAY_HEALTH];
        const NTSTATUS status = health != nullptr
                                    ? health->Reset(telemetry->Index[EXTENSION_ARRAY_HEALTH][HEALTH_UPTIME_MS])
                                    : STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to reset uptime counter, %!STATUS!", status);
        }
        return status;
    }
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"QVT/System/Extensibility/Extensions/");
    ITelemetryController *extensions = nullptr;
    NTSTATUS status = QvFindTelemetryController(&path, &extensions);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Did not find extensions controller: %wZ, %!STATUS!", &path, status);
        return status;
    }
    UNICODE_STRING name{};
    status = RtlUTF8StringToUnicodeString(&name, baseName, static_cast<ULONG>(strlen(baseName)));
    if (NT_SUCCESS(status)) {
        status = QvMakeTelemetryController(&name, &telemetry->Controller);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create extension controller: %wZ, %!STATUS!", &name, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = extensions->AttachChild(telemetry->Controller);
    }
    extensions->Release();
    RtlFreeUnicodeString(&name);
    for (ULONG array = 0; NT_SUCCESS(status) && array < EXTENSION_ARRAY_COUNT; ++array) {
        const ArraySpec &spec = kArrays[array];
        UNICODE_STRING arrayNameText{};
        status = RtlUTF8StringToUnicodeString(&arrayNameText, spec.Name, static_cast<ULONG>(strlen(spec.Name)));
        if (!NT_SUCCESS(status)) {
            break;
        }
        UNICODE_STRING *arrayName = &arrayNameText;
        status = QvCreateCounterArrayByUnicodeString(COUNTER_ARRAY_GROWABLE, QV_TAG_TELEMETRY_CHUNK, arrayName, 1,
                                                     spec.Counters != nullptr ? spec.Count : kSignalColumns,
                                                     &telemetry->Arrays[array]);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreateCounterArrayByUnicodeString failed. QueueName: %wZ, %!STATUS!",
                     arrayName, status);
        }
        for (ULONG counter = 0; NT_SUCCESS(status) && counter < spec.Count; ++counter) {
            ReferencedUnicodeString *counterName = MakeName(spec.Counters[counter]);
            if (counterName == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                QV_TRACE(TRACE_LEVEL_ERROR, "ReferencedUnicodeString::Create failed. CounterName: %s, %!STATUS!",
                         spec.Counters[counter], status);
                break;
            }
            const ReferencedValue key = ReferencedValueString(counterName);
            status = telemetry->Arrays[array]->AddCounter(&key, &telemetry->Index[array][counter]);
            ReferencedUnicodeString::Release(counterName);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "AddCounter failed. Name: %wZ, CounterName: %s, %!STATUS!", arrayName,
                         spec.Counters[counter], status);
            }
        }
        if (NT_SUCCESS(status)) {
            status = telemetry->Controller->Publish(telemetry->Arrays[array]);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Publish failed. Name: %wZ, %!STATUS!", arrayName, status);
            }
        }
        RtlFreeUnicodeString(&arrayNameText);
    }
    return status;
}

void ReleaseExtensionTelemetry(ExtensionTelemetry *telemetry)
{
    for (ITelemetryCounterArray *&array : telemetry->Arrays) {
        if (array != nullptr) {
            if (telemetry->Controller != nullptr) {
                (void)telemetry->Controller->Unpublish(array);
            }
            array->Release();
            array = nullptr;
        }
    }
    if (telemetry->Controller != nullptr) {
        telemetry->Controller->Deactivate();
        telemetry->Controller->Release();
        telemetry->Controller = nullptr;
    }
}

void IncrementExtensionHealth(ExtensionTelemetry *telemetry, ULONG counter)
{
    ITelemetryCounterArray *health = telemetry->Arrays[EXTENSION_ARRAY_HEALTH];
    if (health == nullptr || counter >= HEALTH_COUNTER_COUNT) {
        return;
    }
    if (!NT_SUCCESS(health->Add(telemetry->Index[EXTENSION_ARRAY_HEALTH][counter], 1))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to update health counter %d", static_cast<int>(counter));
    }
}

void CountKilledBySignal(ExtensionTelemetry *telemetry, int signal)
{
    ITelemetryCounterArray *signals = telemetry->Arrays[EXTENSION_ARRAY_SIGNALS];
    if (signals == nullptr) {
        return;
    }
    if (signal < 0 || signal >= static_cast<int>(kSignalColumns)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid signal %d", signal);
        return;
    }
    char text[128];
    const char *description = strsignal(signal);
    snprintf(text, sizeof(text), "%s (%d)", description != nullptr ? description : "Unknown signal", signal);
    ReferencedUnicodeString *name = MakeName(text);
    if (name == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ReferencedUnicodeString::Create failed. CounterName: %s, %!STATUS!", text,
                 STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    const ReferencedValue key = ReferencedValueString(name);
    ULONG index = 0;
    NTSTATUS status = signals->AddCounter(&key, &index);
    ReferencedUnicodeString::Release(name);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add counter for signal %d, %!STATUS!", signal, status);
        return;
    }
    status = signals->Add(index, 1);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to increment counter for signal %d, %!STATUS!", signal, status);
    }
}

void AccumulateExtensionChannelTotals(SarnelExtensionTask *task)
{
    ExtensionChannelTotals &t = task->m_Totals;
    const ExtensionIpcChannel &c = task->m_ControlChannel;
    const ExtensionIpcChannel &d = task->m_DataChannel.m_Channel;
    t.ControlReceived += c.m_MessagesReceived;
    t.ControlReceiveErrors += c.m_ReceiveErrors;
    t.ControlReceiveFailures += c.m_ReceiveFailures;
    t.ControlSent += c.m_MessagesSent;
    t.ControlSendErrors += c.m_SendErrors;
    t.ControlSendFailures += c.m_SendFailures;
    t.DataReceived += d.m_MessagesReceived;
    t.DataReceiveErrors += d.m_ReceiveErrors;
    t.DataReceiveFailures += d.m_ReceiveFailures;
    t.DataDecodeFailures += task->m_DataChannel.m_DecodeFailures;
    t.DataSent += d.m_MessagesSent;
    t.DataSendErrors += d.m_SendErrors;
    t.DataSendFailures += d.m_SendFailures;
    t.DataEncodeFailures += task->m_DataChannel.m_EncodeFailures;
}

void UpdateExtensionTelemetry(SarnelExtensionTask *task)
{
    ExtensionTelemetry *telemetry = &task->m_Telemetry;
    const ExtensionChannelTotals &t = task->m_Totals;
    const ExtensionIpcChannel &c = task->m_ControlChannel;
    const ExtensionIpcChannel &d = task->m_DataChannel.m_Channel;
    const LONG64 control[6] = {
        static_cast<LONG64>(c.m_MessagesReceived + t.ControlReceived),
        static_cast<LONG64>(c.m_ReceiveFailures + t.ControlReceiveFailures),
        static_cast<LONG64>(c.m_ReceiveErrors + t.ControlReceiveErrors),
        static_cast<LONG64>(c.m_MessagesSent + t.ControlSent),
        static_cast<LONG64>(c.m_SendFailures + t.ControlSendFailures),
        static_cast<LONG64>(c.m_SendErrors + t.ControlSendErrors),
    };
    const LONG64 data[6] = {
        static_cast<LONG64>(d.m_MessagesReceived + t.DataReceived),
        static_cast<LONG64>(d.m_ReceiveFailures + d.m_ReceiveErrors + task->m_DataChannel.m_DecodeFailures +
                            t.DataReceiveFailures + t.DataReceiveErrors + t.DataDecodeFailures),
        static_cast<LONG64>(task->m_ReceivedDropped.load()),
        static_cast<LONG64>(d.m_MessagesSent + t.DataSent),
        static_cast<LONG64>(d.m_SendFailures + d.m_SendErrors + task->m_DataChannel.m_EncodeFailures +
                            t.DataSendFailures + t.DataSendErrors + t.DataEncodeFailures),
        static_cast<LONG64>(task->m_SentDropped.load()),
    };
    for (ULONG i = 0; i < 6; ++i) {
        SetCounter(telemetry, EXTENSION_ARRAY_IPC_CONTROL, i, control[i], "IPC control");
        SetCounter(telemetry, EXTENSION_ARRAY_IPC_DATA, i, data[i], "IPC data");
    }
    SetCounter(telemetry, EXTENSION_ARRAY_HEALTH, HEALTH_UPTIME_MS,
               static_cast<LONG64>(ExtensionClockNowMs() - task->m_LastStartMs), "health");
    SensorCgroup *cgroup = task->m_Cgroup;
    if (cgroup == nullptr) {
        return;
    }
    ULONG sample = 0;
    if (NT_SUCCESS(cgroup->Sample(&sample))) {
        if (sample > telemetry->CpuPeak) {
            telemetry->CpuPeak = sample;
        }
        const float n = static_cast<float>(telemetry->CpuSamples);
        telemetry->CpuMean = (static_cast<float>(sample) + n * telemetry->CpuMean) / (n + 1.0f);
        ++telemetry->CpuSamples;
        SetCounter(telemetry, EXTENSION_ARRAY_USAGE, 0, sample, "usage");
        SetCounter(telemetry, EXTENSION_ARRAY_USAGE, 1, telemetry->CpuPeak, "usage");
        SetCounter(telemetry, EXTENSION_ARRAY_USAGE, 2, static_cast<LONG64>(telemetry->CpuMean + 0.5f), "usage");
    }
    ULONG64 current = 0;
    ULONG64 peak = 0;
    if (NT_SUCCESS(cgroup->GetMemoryUsage(&current, &peak))) {
        const ULONG64 highest = peak != 0 ? peak : current;
        if (highest > telemetry->MemoryPeak) {
            telemetry->MemoryPeak = highest;
        }
        SetCounter(telemetry, EXTENSION_ARRAY_USAGE, 3, static_cast<LONG64>(current), "usage");
        SetCounter(telemetry, EXTENSION_ARRAY_USAGE, 4, static_cast<LONG64>(telemetry->MemoryPeak), "usage");
    }
    const CgroupMemoryEvents events = cgroup->ReadMemoryEvents();
    if (events.OomKill != 0) {
        IncrementExtensionHealth(telemetry, HEALTH_OOM_KILLS);
        QV_TRACE(TRACE_LEVEL_WARNING, "Oom: %d", static_cast<int>(events.OomKill));
    }
}
