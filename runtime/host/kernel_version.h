#pragma once
// Kernel versions as eight numbers (major, minor, patch and up to five
// distribution ABI and build numbers), read from the running kernel with the
// distribution's own numbering preferred, and their ordering.

#include <sys/utsname.h>

#include "runtime/base/ntstatus.h"

inline constexpr ULONG QV_KERNEL_VERSION_COMPONENTS = 8;

// Where Ubuntu-style kernels publish their distribution version.
inline constexpr const char *QV_KERNEL_VERSION_SIGNATURE_PATH = "/proc/version_signature";

struct KernelVersion {
    // All components 0, not valid.
    KernelVersion();
    // A valid record of the given components.
    KernelVersion(ULONG Major, ULONG Minor, ULONG Patch, ULONG Build1 = 0, ULONG Build2 = 0, ULONG Build3 = 0,
                  ULONG Build4 = 0, ULONG Build5 = 0);

    // Text of the form "%u.%u.%u-%u.%u.%u.%u.%u" with scanf rules: the first
    // mismatch ends the parse and the rest stays 0. At least major and minor
    // must be read; returns the valid flag.
    BOOLEAN Parse(const char *Text);
    // The eight components only; the valid flag stays.
    void Copy(const KernelVersion &Other);

    ULONG Major() const { return m_Components[0]; }
    ULONG Minor() const { return m_Components[1]; }
    ULONG Patch() const { return m_Components[2]; }

    ULONG m_Components[QV_KERNEL_VERSION_COMPONENTS];
    BOOLEAN m_Valid;
};

// The version after the last blank of the file (at most 4095 bytes read). A
// missing or unreadable file gives an invalid record silently.
KernelVersion ReadVersionSignature(const char *Path);

// The first valid of: the signature file, the text after "Debian " in the
// uname version, the uname release.
KernelVersion GetDistributionKernelVersion(const struct utsname *Uname, const char *SignaturePath);

// The running kernel's version (the signature file is taken below the host
// facts root); 0xC0000001 when none can be determined.
NTSTATUS GetKernelVersion(KernelVersion *Version);
// The name the loader and probe selection call it by.
inline NTSTATUS GetKernelVersionString(KernelVersion *Version) { return GetKernelVersion(Version); }

// Lexicographic over the eight components; the valid flag is not compared.
bool Equals(const KernelVersion &A, const KernelVersion &B);
bool IsLess(const KernelVersion &A, const KernelVersion &B);
bool IsGreater(const KernelVersion &A, const KernelVersion &B);
bool IsLessOrEqual(const KernelVersion &A, const KernelVersion &B);
bool IsGreaterOrEqual(const KernelVersion &A, const KernelVersion &B);
