#pragma once
// Process-level operations for starting children and entering other
// processes' contexts: joining namespaces, the default child environment,
// the calling thread's capabilities, and getaddrinfo/res_init kept safe
// against fork on old C libraries.

#include <netdb.h>

#include "runtime/base/ntstatus.h"

// Environment strings and their array.
inline constexpr ULONG QV_TAG_ENVIRONMENT = 429;

// Opens Path (close-on-exec) and joins the namespace with setns(fd, 0).
// EACCES on open gives 0xC0000022, any other open failure 0xC0000272; a
// failed setns gives 0xC0000001 with errno preserved.
NTSTATUS JoinNamespace(const char *Path);
NTSTATUS JoinMountNamespace(int Pid);
NTSTATUS JoinUserNamespace(int Pid);
// Whether the caller shares the mount, UTS and (where the kernel has one)
// cgroup namespace of process 1: false when any of them differs or cannot be
// compared, true when process 1's are not open to the caller (then none of
// them could be joined).
bool IsInInitNamespaces();

// ---- Child environment ----------------------------------------------------------

// A null-terminated array of NAME=value strings for execve. Not shared between
// threads.
class EnvironmentBlock {
public:
    EnvironmentBlock() = default;
    EnvironmentBlock(const EnvironmentBlock &) = delete;
    EnvironmentBlock &operator=(const EnvironmentBlock &) = delete;
    ~EnvironmentBlock() { Free(); }

    // Copies Text; a null Text adds nothing. Text with its terminator longer
    // than MaximumLength gives 0x80000005.
    NTSTATUS Add(const char *Text, size_t MaximumLength);
    // Takes Text, allocated from the pool with QV_TAG_ENVIRONMENT and Length
    // bytes long; the block owns it only on success.
    NTSTATUS AddOwned(char *Text, size_t Length);
    // Never null; an empty block gives a list holding only the terminator.
    char *const *Items() const;
    // Strings, not counting the terminator entry.
    ULONG64 Count() const { return m_Used > 0 ? m_Used - 1 : 0; }
    ULONG64 TotalBytes() const { return m_TotalBytes; }
    void Free();

private:
    NTSTATUS Append(char *entry);
    NTSTATUS Insert(char *text);

    ULONG64 m_Used = 0; // the terminator entry included
    ULONG64 m_Capacity = 0;
    char **m_Entries = nullptr;
    ULONG64 m_TotalBytes = 0;
};

// HOME, PATH, SHELL and USER as the sensor has them, then the three locale
// variables set to en_US.UTF-8.
NTSTATUS BuildDefaultChildEnvironment(EnvironmentBlock *Block);

// ---- Capabilities ------------------------------------------------------------------

struct CAPABILITY_RECORD {
    ULONG Effective;
    ULONG Permitted;
    ULONG Inheritable;
};

// Capabilities 0..31 in Data[0], 32..63 in Data[1].
struct CAPABILITY_DATA {
    CAPABILITY_RECORD Data[2];
};

inline constexpr ULONG QV_LAST_CAPABILITY = 40;

// capget for the calling thread; returns its result (0 or -1 with errno).
int GetCapabilities(CAPABILITY_DATA *Capabilities);
// Whether the capability is in the calling thread's effective set.
bool QueryCapability(ULONG Capability);

// ---- Fork-safe resolver ---------------------------------------------------------

// Once per process, before the first SafeGetAddrInfo or SafeResInit: installs
// the fork guards that the running C library needs.
void InitializeForkSafeResolver();
int SafeGetAddrInfo(const char *Host, const char *Service, const struct addrinfo *Hints, struct addrinfo **Result);
int SafeResInit();

// Which guards a C library version ("major.minor...") needs: getaddrinfo before
// 2.28, res_init up to 2.14. False when the version does not parse.
bool ForkSafeResolverGuardsForVersion(const char *Version, bool *GetAddrInfoGuard, bool *ResInitGuard);
// InitializeForkSafeResolver for a given version (tests run it in a child).
void InitializeForkSafeResolverForVersion(const char *Version);
bool IsGetAddrInfoGuardOn();
bool IsResInitGuardOn();
