#pragma once
// Small readers of facts about the host: random UUIDs, the boot id, the agent
// feature flags, the kernel command line, CPU counts, the kernel build
// configuration, the lowest ephemeral port, and time conversions.

#include <sys/utsname.h>

#include "runtime/base/ntstatus.h"
#include "runtime/base/settings_reader.h"
#include "runtime/base/trace.h"

// Pool tag index of the text ReadLocalPortRange hands out.
inline constexpr ULONG QV_TAG_LOCAL_PORT_RANGE = 1562;

inline constexpr ULONG QV_KERNEL_COMMAND_LINE_SIZE = 4096;
inline constexpr ULONG QV_UUID_TEXT_LENGTH = 36;

// ---- Where the facts are read -------------------------------------------------

// Every absolute path these readers open (/proc, /sys, /boot, /usr/lib,
// /dev/urandom) is taken below this root; empty or null means the real host.
// Changing it drops the cached command line and boot id, so it is for tests
// and start-up only.
void QvSetHostFactsRoot(const char *Root);
// Root + Path into Buffer; 0xC0000106 when it does not fit.
NTSTATUS QvHostFactsPath(const char *Path, char *Buffer, ULONG Size);

// ---- UUIDs and the boot id ----------------------------------------------------------

// 16 random bytes from /dev/urandom with the version 4 and RFC 4122 variant
// bits set (Windows GUID layout: version in Data3, variant in Data4[0]).
NTSTATUS QvCreateUuid(GUID *Uuid);

// Fills the process's boot id once, from /proc/sys/kernel/random/boot_id or
// else random bytes; later calls change nothing. Always succeeds.
NTSTATUS GetBootId();
// The boot id as filled by GetBootId (zero before).
void QvGetBootId(GUID *BootId);

// Exactly 36 bytes of the file into Text (not terminated).
NTSTATUS ReadUuidFile(const char *Path, char *Text);
// A braced GUID text ("{...}", NUL-terminated) into a GUID.
NTSTATUS UuidFromString(const char *Text, GUID *Uuid);
// A file holding an unbraced 36-character UUID.
NTSTATUS ReadUuidFromFile(const char *Path, GUID *Uuid);

// ---- Agent flags ------------------------------------------------------------------------

// Reads the 4-byte store value "AFLAGS": *Flags and the process's record get
// its low 16 bits, or 0 when it is missing, unreadable or of another length.
// Returns the store's status.
NTSTATUS ReadAgentFlags(ULONG *Flags);
// The same from a given store (null: none).
NTSTATUS ReadAgentFlagsFrom(ISettingsReader *Store, ULONG *Flags);
// The flags of the last ReadAgentFlags.
ULONG QvGetAgentFlags();

// ---- Kernel command line --------------------------------------------------------------

// /proc/cmdline into Buffer (at most Size - 1 bytes, terminated, one trailing
// newline removed).
NTSTATUS ReadKernelCommandLine(char *Buffer, ULONG Size);
// The command line, read on first use and cached for the process; a failed
// read is retried on the next call.
NTSTATUS GetKernelCommandLine(const char **Text);

// ---- CPUs ------------------------------------------------------------------------------------

// Number of CPUs in a list such as "0-3,8,10-11\n"; -EINVAL or -ERANGE for bad
// input, 0 for an empty list.
int ParseCpuList(const char *Text);
// ParseCpuList of the file's first 10239 bytes, or -errno.
int ReadCpuListFile(const char *Path);
// CPUs present on the host; the online count when the list cannot be read.
ULONG ReadCpuPresentCount();

ULONG64 GetMonotonicMilliseconds();

// ---- Kernel build configuration ----------------------------------------------------

// 1 when the kernel's build configuration (/boot/config-<release>,
// /proc/config.gz or /usr/lib/modules/<release>/config: the first that opens,
// plain or gzip) holds one of the lines exactly, else 0. A null Uname stands
// for the running kernel's.
int KernelConfigHasAny(const char *const *Lines, ULONG Count, const struct utsname *Uname);

// ---- Ephemeral ports ----------------------------------------------------------------------

// /proc/sys/net/ipv4/ip_local_port_range, at most 12 bytes, terminated, in a
// new block of tag QV_TAG_LOCAL_PORT_RANGE that the caller frees.
NTSTATUS ReadLocalPortRange(char **Text);
NTSTATUS ParseMinimumLocalPort(const char *Text, USHORT *Port);
NTSTATUS GetMinimumLocalPort(USHORT *Port);

// ---- Time and small text helpers ----------------------------------------------------

struct UTC_TIME_FIELDS {
    int Year;
    int Month; // 1-12
    int Day;
    int Hour;
    int Minute;
    int Second;
    int Milliseconds; // always 0
};

// 100-ns units since 1601-01-01 UTC into calendar fields; all 0 when the time
// cannot be broken down.
void TimeToUtcFields(ULONG64 Time, UTC_TIME_FIELDS *Fields);

// Copies a NUL-terminated Source; when it does not fit, Size - 1 bytes are
// copied, terminated, and 0xC0000023 is returned.
NTSTATUS CopyStringBounded(char *Destination, const char *Source, size_t Size);

// The text after the last '/', the whole path without one, null for null.
const char *GetPathFileNameAnsi(const char *Path);

// Decimal u32; *End (optional) gets where the conversion stopped, which must
// be ExpectedEnd when that is given. 0xC0000001 on any failure.
NTSTATUS ParseUint32(const char *Text, char **End, const char *ExpectedEnd, ULONG *Value);
