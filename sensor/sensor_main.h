#pragma once
// The main function shared by the two sensor programs: the fixed start-up
// order, the exit handlers and the signal wait on the main thread.

#include "runtime/base/ntstatus.h"
#include "runtime/base/product_roots.h"
#include "sensor/state/backend.h"

// For tests only: when set, the product roots become <value>/opt, <value>/log
// and <value>/run (QvApplyTestRootFromEnvironment). The installed service
// never sets it.
inline constexpr const char *SENSOR_TEST_ROOT_VARIABLE = QV_TEST_ROOT_VARIABLE;

// Does not return: the process ends through exit(15) after SIGTERM, _exit
// with the failing status after a fatal start-up error, or is replaced by the
// other build.
[[noreturn]] void SensorMain(int argc, char **argv, SENSOR_BUILD build);

// Any argument fails with 0xC000000D ("Argument %d not understood"), except
// the single "--sticky" of the kernel-module build.
NTSTATUS CheckCommandLine(int argc, char **argv);
// Closes the descriptors from 3 up to the lowest free one.
void CloseInheritedDescriptors();
int ProbeUtf8Conversion();

// The table of run-time loaded libraries: the TLS library, then those the
// program's main function adds before SensorMain (false when the table is
// full).
bool AddSensorLibrary(NTSTATUS (*load)(), void (*unload)());
NTSTATUS RunLibraryConstructors();
void RunLibraryDestructors();

// Resource limits: core dumps unlimited, descriptors at least 10240; the
// descriptor limit found first is kept for the task runner's children.
void RaiseResourceLimits();
void GetInheritedDescriptorLimit(ULONG64 *soft, ULONG64 *hard);
