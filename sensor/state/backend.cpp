#define QV_TRACE_FACILITY 6
#include "sensor/state/backend.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/config/event_ids.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/event_throw.h"
#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "runtime/host/namespace_context.h"
#include "sensor/modules/kmod_archive.h"
#include "sensor/state/sfm_manager.h"
#include "sensor/stores/registry_store.h"
#include "sensor/stores/settings_store.h"

namespace {

std::atomic<ULONG> g_RunningBuild{SENSOR_BUILD_BPF};

// The setting, loaded once.
std::atomic<bool> g_BackendLoaded{false};
std::atomic<ULONG> g_Backend{SENSOR_BACKEND_AUTO};
// The eBPF-preferred tag, asked once.
std::atomic<int> g_BpfPreferred{-1};

std::atomic<LONG> g_Sticky{BACKEND_FREE};
std::atomic<ULONG> g_PendingTarget{SENSOR_BUILD_KERNEL};
std::atomic<bool> g_RestartRequested{false};
std::atomic<unsigned long> g_MainThread{0};

bool IsBpfPreferred()
{
    int known = g_BpfPreferred.load();
    if (known < 0) {
        const ULONG64 tag = SYSTEM_TAG_BPF_PREFERRED;
        known = IsSystemTagSet(&tag) ? 1 : 0;
        g_BpfPreferred.store(known);
    }
    return known == 1;
}

ULONG OtherBuild(ULONG build) { return build == SENSOR_BUILD_BPF ? SENSOR_BUILD_KERNEL : SENSOR_BUILD_BPF; }

// Whether the back end of the target build can be used on this host.
bool IsTargetUsable(ULONG target)
{
    if (target == SENSOR_BUILD_KERNEL) {
        ULONG stored = 0;
        ULONG length = sizeof(stored);
        if (!NT_SUCCESS(SimpleStoreRead(&SettingsKey::RestrictedKmOverride, &stored, &length)) ||
            length != sizeof(stored)) {
            stored = 0;
        }
        const ULONG64 tag = SYSTEM_TAG_KERNEL_MODULE_OVERRIDE;
        const bool overrideRestricted = IsSystemTagSet(&tag) || stored != 0;
        return IsKernelModuleAvailable(overrideRestricted);
    }
    // The eBPF build decides for itself, through its blocklist, once it
    // runs: nothing here rules it out.
    return true;
}

} // namespace

void SetRunningSensorBuild(SENSOR_BUILD build) { g_RunningBuild.store(build); }
SENSOR_BUILD GetRunningSensorBuild() { return static_cast<SENSOR_BUILD>(g_RunningBuild.load()); }

const char *SensorBuildName(ULONG build) { return build == SENSOR_BUILD_BPF ? "bpf" : "kernel"; }
const char *SensorBuildFileName(ULONG build)
{
    return build == SENSOR_BUILD_BPF ? "sarnel-sensor-bpf" : "sarnel-sensor";
}

ULONG LoadSensorBackendSetting()
{
    const bool preferred = IsBpfPreferred();
    ULONG value = 0;
    ULONG length = sizeof(value);
    NTSTATUS status = SimpleStoreRead(&SettingsKey::SensorBackend, &value, &length);
    bool absent = !NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL;
    if (!absent && length != sizeof(value)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Invalid data length for --backend.");
        absent = true;
    } else if (!absent && value > SENSOR_BACKEND_BPF) {
        QV_TRACE(TRACE_LEVEL_WARNING, "--backend value is corrupt in config file.");
        absent = true;
    }

    ULONG result = SENSOR_BACKEND_AUTO;
    if (absent) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%s to auto.", "Defaulting");
        if (IsNamespacedSensor() || preferred) {
            QV_TRACE(TRACE_LEVEL_WARNING, "%s to %s backend.", "Defaulting", "bpf");
            result = SENSOR_BACKEND_BPF;
        }
    } else if (value != SENSOR_BACKEND_AUTO) {
        result = value;
    } else if (!IsNamespacedSensor() && preferred) {
        QV_TRACE(TRACE_LEVEL_WARNING, "%s to %s backend.", "Overriding", "bpf");
        result = SENSOR_BACKEND_BPF;
    }
    g_Backend.store(result);
    g_BackendLoaded.store(true);
    return result;
}

ULONG GetSensorBackend()
{
    if (!g_BackendLoaded.load()) {
        return LoadSensorBackendSetting();
    }
    return g_Backend.load();
}

void OverrideBackendToAuto()
{
    if (GetSensorBackend() != SENSOR_BACKEND_KERNEL) {
        return;
    }
    const ULONG value = SENSOR_BACKEND_AUTO;
    if (!NT_SUCCESS(SimpleStoreWrite(&SettingsKey::SensorBackend, &value, sizeof(value)))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to switch backend from kernel to auto\n");
        return;
    }
    g_Backend.store(SENSOR_BACKEND_AUTO);
    QV_TRACE(TRACE_LEVEL_WARNING, "Overriding backend to auto.");
}

void ClearStickyBackend()
{
    QV_TRACE(TRACE_LEVEL_WARNING, "Sensor backend is sticky");
    g_Sticky.store(BACKEND_STICKY);
}

LONG GetStickyBackendState() { return g_Sticky.load(); }

ULONG CanSwitchBackend(ULONG target, bool force)
{
    if (target == GetRunningSensorBuild()) {
        return BACKEND_SWITCH_NONE;
    }
    if (g_Sticky.load() == BACKEND_STICKY) {
        QV_TRACE(TRACE_LEVEL_WARNING, "Cannot switch to %s backend because of --sticky", SensorBuildName(target));
        return BACKEND_SWITCH_STICKY;
    }
    if (force) {
        return BACKEND_SWITCH_YES;
    }
    if (IsTargetUsable(target)) {
        return BACKEND_SWITCH_YES;
    }
    QV_TRACE(TRACE_LEVEL_WARNING, "Cannot switch to %s backend because it is blocked or not applicable",
             SensorBuildName(target));
    return BACKEND_SWITCH_BLOCKED;
}

NTSTATUS CheckSensorBackend(ULONG *target, ULONG *action)
{
    const ULONG running = GetRunningSensorBuild();
    const ULONG other = OtherBuild(running);
    const ULONG setting = GetSensorBackend();
    // The setting value that names each build.
    const ULONG runningSetting = running == SENSOR_BUILD_BPF ? SENSOR_BACKEND_BPF : SENSOR_BACKEND_KERNEL;

    if (setting > SENSOR_BACKEND_BPF) {
        *target = running;
        *action = BACKEND_ACTION_NOT_USABLE;
        return STATUS_UNSUCCESSFUL;
    }
    if (setting == SENSOR_BACKEND_AUTO) {
        if (IsNamespacedSensor()) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Backend option 'auto' is not supported for DaemonSet.");
            QvSyslog(LOG_ERR, "Backend option 'auto' is not supported for DaemonSet.  Exiting.");
            *target = running;
            *action = BACKEND_ACTION_NOT_USABLE;
            return STATUS_SUCCESS;
        }
        if (running == SENSOR_BUILD_BPF || IsTargetUsable(SENSOR_BUILD_KERNEL)) {
            *target = running;
            *action = BACKEND_ACTION_NOTHING;
            return STATUS_SUCCESS;
        }
        // The kernel-module build on auto without a usable module: the eBPF
        // build is the one that can run here.
        *target = other;
        const ULONG answer = CanSwitchBackend(other, false);
        *action = answer == BACKEND_SWITCH_STICKY  ? BACKEND_ACTION_STICKY
                  : answer == BACKEND_SWITCH_YES   ? BACKEND_ACTION_SWITCH
                                                   : BACKEND_ACTION_NOT_USABLE;
        return STATUS_SUCCESS;
    }
    if (setting == runningSetting) {
        *target = running;
        *action = BACKEND_ACTION_NOTHING;
        return STATUS_SUCCESS;
    }
    // The setting names the other build: an operator's explicit choice.
    *target = other;
    const ULONG answer = CanSwitchBackend(other, true);
    *action = answer == BACKEND_SWITCH_STICKY ? BACKEND_ACTION_STICKY : BACKEND_ACTION_SWITCH;
    return STATUS_SUCCESS;
}

NTSTATUS CarryOutBackendSelection(ULONG target, ULONG action)
{
    switch (action) {
    case BACKEND_ACTION_NOTHING:
        return STATUS_SUCCESS;
    case BACKEND_ACTION_SWITCH: {
        SimpleStoreClose();
        const std::string path = QvInstallPath(SensorBuildFileName(target));
        ExecSensorBuild(path.c_str(), SensorBuildFileName(target));
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not exec %s backend", SensorBuildName(target));
        return STATUS_UNSUCCESSFUL;
    }
    case BACKEND_ACTION_NOT_USABLE:
        QV_TRACE(TRACE_LEVEL_ERROR, "The current sensor backend is not usable, and I can't switch to another one.");
        return STATUS_CANCELLED;
    default:
        QV_TRACE(TRACE_LEVEL_WARNING, "Switching sensor backend is not allowed");
        return STATUS_UNSUCCESSFUL;
    }
}

const char *GetBackendExecArgument() { return g_Sticky.load() == BACKEND_FREE ? nullptr : "--sticky"; }

void ExecSensorBuild(const char *path, const char *argv0)
{
    const char *extra = GetBackendExecArgument();
    if (IsJoinedNamespaceIndex(0)) {
        const int fd = GetSensorMountNamespaceFd();
        if (fd < 0) {
            QvSyslog(LOG_ERR, "Mount namespace of Sarnel sensor unavailable at re-exec");
        } else {
            if (setns(fd, CLONE_NEWNS) != 0) {
                QvSyslog(LOG_ERR, "Sarnel sensor failed to return to mount namespace at re-exec");
            }
            CloseSensorMountNamespaceFd();
        }
        CloseModuleArchiveHandle();
    }
    const char *separator = extra != nullptr ? " " : "";
    const char *argument = extra != nullptr ? extra : "";
    QvSyslog(LOG_INFO, "Running %s%s%s", path, separator, argument);
    const int result = extra != nullptr ? execl(path, argv0, extra, static_cast<char *>(nullptr))
                                        : execl(path, argv0, static_cast<char *>(nullptr));
    const int error = errno;
    QvSyslog(LOG_ERR, "Failed to exec %s%s%s: ret %d errno %d %s", path, separator, argument, result, error,
             strerror(error));
}

NTSTATUS RequestBackendSwitch(ULONG target, bool allowBlocked)
{
    const ULONG setting = GetSensorBackend();
    if (setting != SENSOR_BACKEND_AUTO) {
        const bool opposite = (target == SENSOR_BUILD_BPF && setting != SENSOR_BACKEND_BPF) ||
                              (target == SENSOR_BUILD_KERNEL && setting != SENSOR_BACKEND_KERNEL);
        if (opposite) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Not able to switch to %s backend because of %s", SensorBuildName(target),
                     "opposite --backend setting");
            return STATUS_ALREADY_COMMITTED;
        }
    }
    const ULONG answer = CanSwitchBackend(target, false);
    if (answer == BACKEND_SWITCH_STICKY) {
        return STATUS_ALREADY_COMMITTED;
    }
    if (answer == BACKEND_SWITCH_BLOCKED && !(target == SENSOR_BUILD_KERNEL && allowBlocked)) {
        return STATUS_DRIVER_BLOCKED;
    }
    g_PendingTarget.store(target);
    return RequestSensorRestart();
}

NTSTATUS SwitchToBpfBackend()
{
    const NTSTATUS status = RequestBackendSwitch(SENSOR_BUILD_BPF, false);
    if (NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_WARNING, "info: Switching to bpf backend");
    }
    return status;
}

NTSTATUS SwitchToKernelBackend()
{
    const NTSTATUS status = RequestBackendSwitch(SENSOR_BUILD_KERNEL, true);
    if (NT_SUCCESS(status)) {
        LONG expected = BACKEND_FREE;
        g_Sticky.compare_exchange_strong(expected, BACKEND_PASS_ON);
        QV_TRACE(TRACE_LEVEL_WARNING, "info: Switching to kernel backend after BPF-load failure");
    }
    return status;
}

NTSTATUS RestartForCloudUpdate()
{
    g_PendingTarget.store(SENSOR_BUILD_KERNEL);
    g_Sticky.store(BACKEND_FREE);
    QV_TRACE(TRACE_LEVEL_WARNING, "info: Restarting to apply cloud update");
    return RequestSensorRestart();
}

void SetSensorMainThread(unsigned long thread) { g_MainThread.store(thread); }

NTSTATUS RequestSensorRestart()
{
    g_RestartRequested.store(true);
    // Before StartAgent recorded the main thread there is nobody to ask.
    const unsigned long thread = g_MainThread.load();
    const int error = thread != 0 ? pthread_kill(static_cast<pthread_t>(thread), SIGTERM) : ESRCH;
    if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "could not ask sensor to restart using SIGTERM: %!ERRNO!", error);
        g_RestartRequested.store(false);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void BackendExecExitHandler()
{
    if (!g_RestartRequested.load()) {
        return;
    }
    const ULONG target = g_PendingTarget.load() == SENSOR_BUILD_BPF ? SENSOR_BUILD_BPF : SENSOR_BUILD_KERNEL;
    const std::string path = QvInstallPath(SensorBuildFileName(target));
    ExecSensorBuild(path.c_str(), SensorBuildFileName(target));
}

NTSTATUS ThrowSensorMetadataUpdate(USHORT inRfm, ULONG reason)
{
    SfmManager *sfm = GetSfmManager();
    const USHORT sfmActive = sfm != nullptr && sfm->IsSfmActive() ? 1 : 0;
    const UCHAR backend = GetRunningSensorBuild() == SENSOR_BUILD_BPF ? 1 : 0;
    IEventBus *bus = nullptr;
    NTSTATUS status = GetActiveEventBus(nullptr, IID_IEventBus, reinterpret_cast<void **>(&bus));
    if (NT_SUCCESS(status)) {
        status = FastPopulateAndThrowEvent(THROW_EVENT_QUEUED, EVENT_SENSOR_METADATA_UPDATE, bus,
                                           ULONG{FIELD_SENSOR_BACKEND}, &backend, ULONG{FIELD_RFM_REASON}, &reason,
                                           ULONG{FIELD_RFM_STATE}, &inRfm, ULONG{FIELD_SFM_ACTIVE}, &sfmActive,
                                           ULONG{0});
        bus->Release();
    }
    if (!NT_SUCCESS(status)) {
        QvTrace(TRACE_LEVEL_WARNING, 2, nullptr, nullptr, 0, "Unable to throw SensorMetadataUpdate: %!STATUS!", status);
    }
    return status;
}

void ResetBackendStateForTest()
{
    g_BackendLoaded.store(false);
    g_Backend.store(SENSOR_BACKEND_AUTO);
    g_BpfPreferred.store(-1);
    g_Sticky.store(BACKEND_FREE);
    g_PendingTarget.store(SENSOR_BUILD_KERNEL);
    g_RestartRequested.store(false);
}

bool IsSensorRestartRequested() { return g_RestartRequested.load(); }
ULONG GetPendingSensorBuild() { return g_PendingTarget.load(); }
