#define QV_TRACE_FACILITY 7
#include "sensor/cgroups/sensor_cgroup.h"

NTSTATUS InitializeSensorCgroup() { return STATUS_NOT_SUPPORTED; }
NTSTATUS InitializeSandboxCgroup() { return STATUS_NOT_SUPPORTED; }
void RemoveSensorCgroups() {}
bool IsCgroupInitialized() { return false; }
