#pragma once
// The BPF blocklist: whether the eBPF back end may be used on this host,
// decided by rules on the running kernel (version and flavour, build
// configuration, file contents, preemption model). The built-in rules are
// replaced by newer rule files of content channel 1039; the name of the file
// in force is kept under "BPF_CF" so that the next start loads it again.

#include <sys/utsname.h>

#include "runtime/base/ntstatus.h"
#include "runtime/host/kernel_version.h"
#include "sensor/blocklist/rule_file.h"

// Pool tag indexes of the rule blobs and of the lock.
inline constexpr ULONG QV_TAG_BPF_BLOCKLIST = 2040;
inline constexpr ULONG QV_TAG_BPF_BLOCKLIST_LOCK = 2041;

// The saved file name, NUL included.
inline constexpr ULONG BPF_BLOCKLIST_NAME_SIZE = 64;
// Rule files come from outside and a composite may refer to any condition,
// itself included: nesting is bounded, and so is the number of conditions
// one validation may visit (a condition shared by many composites is
// visited once per reference).
inline constexpr ULONG BPF_BLOCKLIST_MAX_NESTING = 16;
// Bytes of a file that the file-content condition reads.
inline constexpr ULONG BPF_BLOCKLIST_FILE_READ_SIZE = 4095;
// The inode of the initial pid namespace.
inline constexpr ULONG64 BPF_BLOCKLIST_INITIAL_PID_NS_INODE = 0xEFFFFFFC;

// Loads the saved rule file, or the built-in rules when there is none or it
// cannot be read. A saved file that fails validation is the caller's fatal
// error.
NTSTATUS BpfBlocklistInitialize();
void BpfBlocklistUninitialize();
// Makes a rule file current when its version is higher than the current
// one's; 0 without change otherwise.
NTSTATUS BpfBlocklistUpdateChannelFile(const void *File, ULONG64 Size);
// False outside the initial pid namespace and when a rule blocks this kernel.
bool IsBpfAllowedOnKernel();

// ---- One rule blob on its own ------------------------------------------------------

struct BPF_BLOCKLIST_RULES {
    const UCHAR *SensorBlocks; // fixed-up BPF_SENSOR_BLOCK array
    USHORT SensorBlockCount;
};

// Fix-up and validation of a blob in place. On failure the blob is partly
// rewritten and must be discarded.
NTSTATUS BpfBlocklistFixupAndValidate(UCHAR *Blob, ULONG64 Size, BPF_BLOCKLIST_RULES *Rules);
// The result of the first true condition that applies (BPF_RULE_BLOCK or
// BPF_RULE_ALLOW), BPF_RULE_ALLOW when none is true.
UCHAR BpfBlocklistEvaluate(const BPF_BLOCKLIST_RULES *Rules, const struct utsname *Uname,
                           const KernelVersion &Kernel);

// Whether this process sees the initial pid namespace ("/proc/self/ns/pid"
// below the host facts root; a missing file counts as initial).
bool IsInInitialPidNamespace();

// The sensor's own version as the rules compare it (major, minor, build).
BPF_RULE_VERSION BpfBlocklistSensorVersion();

// ---- Tests ------------------------------------------------------------------------------

// The uname record the rules see instead of the running kernel's; null
// restores the real one. The record is copied.
void BpfBlocklistSetUnameForTest(const struct utsname *Uname);
// The sensor version the rules compare against; null restores the build's.
void BpfBlocklistSetSensorVersionForTest(const BPF_RULE_VERSION *Version);
// The version of the rules in force, 0 when there are none.
USHORT BpfBlocklistCurrentVersion();
