#pragma once
// The sensor's PID file "sarnel-sensor.pid" in the run folder: it names the
// running sensor and, through the flock held on it, keeps a second one out.

#include "runtime/base/ntstatus.h"

// Probes an existing file's lock (held: STATUS_LOCK_NOT_GRANTED), removes a
// stale file, then creates the file anew (mode 0600), locks it and writes
// "<pid>\n". The lock is kept until RemoveSensorPidFile or the process ends.
NTSTATUS CreateSensorPidFile();
// The PID in the file, or a negative errno value (-ERANGE for a PID of 0 or
// less, or one that does not fit).
int ReadSensorPidFile();
// The PID in the file when the file's lock is held, as the running sensor
// holds it; -ESRCH when no process holds it (a file a dead sensor left),
// otherwise a negative errno value as ReadSensorPidFile gives. The lock is
// looked up in /proc/locks, never taken: a probe lock could make a starting
// sensor take itself for a second instance.
int ReadLockedSensorPidFile();
// Unlinks the file this process created, then closes it (releasing the lock);
// 0 or an errno value.
int RemoveSensorPidFile();
// Whether a PID file existed when CreateSensorPidFile probed.
bool PidFileExistedAtStart();

// The start-up step around CreateSensorPidFile: creates the file and logs the
// outcome ("Failed to acquire lock; is another sensor instance running?" when
// another instance holds it, "PID file exists on sensor startup" when a stale
// file was reclaimed). Failure is fatal to the caller.
NTSTATUS AcquireSensorPidFile();
