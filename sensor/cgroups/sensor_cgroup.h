#pragma once
// The sensor's cgroups: at start-up the sensor moves itself into a "sensor"
// child of the cgroup it was started in and makes a "sandbox" child for the
// cgroups of the tasks it starts, on cgroup v1, v2 or a mixture.

#include "runtime/base/ntstatus.h"

NTSTATUS InitializeSensorCgroup();
NTSTATUS InitializeSandboxCgroup();
// Waits for and removes the sandbox cgroup, then the sensor's child, and
// releases both handles.
void RemoveSensorCgroups();
bool IsCgroupInitialized();
