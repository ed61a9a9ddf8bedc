#pragma once
// Back-end choice: which of the two sensor programs should run, decided at
// start-up from the "SenBackend" setting and again at run time on request.
// A switch replaces the process image with the other program, so the process
// id (and the launcher's supervision) stays.

#include "runtime/base/ntstatus.h"

// The two programs. The values are the ones the pending target and the
// SensorMetadataUpdate event carry.
enum SENSOR_BUILD : ULONG {
    SENSOR_BUILD_KERNEL = 0,
    SENSOR_BUILD_BPF = 1,
};

// Values of the "SenBackend" setting.
enum SENSOR_BACKEND_SETTING : ULONG {
    SENSOR_BACKEND_AUTO = 0,
    SENSOR_BACKEND_KERNEL = 1,
    SENSOR_BACKEND_BPF = 2,
};

// Sticky states: whether an execution of the other build passes "--sticky".
enum : LONG {
    BACKEND_STICKY = 0,  // started with "--sticky": no switch at start-up
    BACKEND_PASS_ON = 1, // pass "--sticky" on
    BACKEND_FREE = 2,    // no argument
};

// Answers of CanSwitchBackend.
enum : ULONG {
    BACKEND_SWITCH_NONE = 0,
    BACKEND_SWITCH_YES = 1,
    BACKEND_SWITCH_STICKY = 2,
    BACKEND_SWITCH_BLOCKED = 3,
};

// Actions of CheckSensorBackend.
enum : ULONG {
    BACKEND_ACTION_NOTHING = 0,
    BACKEND_ACTION_SWITCH = 1,
    BACKEND_ACTION_STICKY = 2,
    BACKEND_ACTION_NOT_USABLE = 4,
};

// System tags of the registry store that steer the choice.
inline constexpr ULONG64 SYSTEM_TAG_BPF_PREFERRED = 0x00001800000004A8ull;
inline constexpr ULONG64 SYSTEM_TAG_KERNEL_MODULE_OVERRIDE = 0x00001800000008F5ull;

// Which program this process is; set once by the program's main function.
void SetRunningSensorBuild(SENSOR_BUILD build);
SENSOR_BUILD GetRunningSensorBuild();
// "bpf" or "kernel".
const char *SensorBuildName(ULONG build);
// The program file in the install folder and its argv[0].
const char *SensorBuildFileName(ULONG build);

ULONG LoadSensorBackendSetting();
ULONG GetSensorBackend();
void OverrideBackendToAuto();
void ClearStickyBackend();
LONG GetStickyBackendState();

ULONG CanSwitchBackend(ULONG target, bool force);
NTSTATUS CheckSensorBackend(ULONG *target, ULONG *action);
NTSTATUS CarryOutBackendSelection(ULONG target, ULONG action);
// Returns only when the execution failed.
void ExecSensorBuild(const char *path, const char *argv0);

NTSTATUS RequestBackendSwitch(ULONG target, bool allowBlocked);
NTSTATUS SwitchToBpfBackend();
NTSTATUS SwitchToKernelBackend();
NTSTATUS RestartForCloudUpdate();
NTSTATUS RequestSensorRestart();
// The atexit handler: executes the pending target when a restart was asked.
void BackendExecExitHandler();
NTSTATUS ThrowSensorMetadataUpdate(USHORT inRfm, ULONG reason);

// Whether the kernel-module back end has a usable module for this kernel:
// IsKernelModuleAvailable of the module archive reader
// (sensor/modules/kmod_archive.h).

// The thread that receives the restart signal (the main thread).
void SetSensorMainThread(unsigned long thread);

// Test support: forget the cached setting, the sticky state, the pending
// target and the restart request.
void ResetBackendStateForTest();
bool IsSensorRestartRequested();
ULONG GetPendingSensorBuild();
// The arguments ExecSensorBuild would pass after argv[0] (null or "--sticky").
const char *GetBackendExecArgument();
