#pragma once
// The texts the cgroup code reads from the kernel's tables and control files,
// parsed from a terminated buffer: the readers open and read the files, these
// take what was read (and the fuzz programs take any bytes).

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "sensor/cgroups/sensor_cgroup.h"

// /proc/<pid>/cgroup: the path of a hierarchy's line as "." + path; its
// length, or -1 with errno (ESRCH no line, EINVAL no path, ENAMETOOLONG).
int ParseProcessCgroupPath(const char *text, int hierarchy, char *buffer, size_t size);
// /proc/cgroups: the v1 hierarchy id of an enabled controller in use, or -1
// with errno (ESRCH no line, ERANGE short line, ENODATA unused or disabled,
// ENAMETOOLONG name too long).
int ParseV1HierarchyId(const char *text, const char *controller);
// /proc/mounts: the mount point of the first mount of the type (and, given a
// controller, with it among the options); 0 or ESRCH.
int FindMountIn(FILE *mounts, const char *type, const char *controller, std::string *mountPoint);
// cgroup.controllers: whether the blank- or line-separated list names the
// controller.
bool ControllerListHas(const char *text, const char *controller);
// /proc/<pid>/stat: the parent process id (the fourth field).
bool ParseStatParent(const char *text, pid_t *parent);
// A memory or cpu value file: a number or "max" (all ones).
bool ParseCgroupValue(const char *text, ULONG64 *value);
// cpu.stat of the unified hierarchy: usage_usec in nanoseconds.
bool ParseCpuStatUsage(const char *text, ULONG64 *nanoseconds);
// memory.stat: the value of the line named key.
bool ParseMemoryStatValue(const char *text, const char *key, ULONG64 *value);
// memory.events: the counters in their fixed order; how many were read (-1
// for a text without any).
int ParseMemoryEvents(const char *text, CgroupMemoryEvents *events);
