#include "runtime/host/kernel_version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/files/file.h"
#include "runtime/host/host_facts.h"
#include "runtime/base/trace.h"

namespace {

constexpr ULONG kSignatureBytes = 4095;

int Compare(const KernelVersion &a, const KernelVersion &b)
{
    for (ULONG i = 0; i < QV_KERNEL_VERSION_COMPONENTS; ++i) {
        if (a.m_Components[i] != b.m_Components[i]) {
            return a.m_Components[i] < b.m_Components[i] ? -1 : 1;
        }
    }
    return 0;
}

} // namespace

KernelVersion::KernelVersion() : m_Components{}, m_Valid(FALSE) {}

KernelVersion::KernelVersion(ULONG Major, ULONG Minor, ULONG Patch, ULONG Build1, ULONG Build2, ULONG Build3,
                             ULONG Build4, ULONG Build5)
    : m_Components{Major, Minor, Patch, Build1, Build2, Build3, Build4, Build5}, m_Valid(TRUE)
{
}

BOOLEAN KernelVersion::Parse(const char *Text)
{
    for (ULONG &component : m_Components) {
        component = 0;
    }
    m_Valid = FALSE;
    if (Text == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not parse kernel-version from string: '%s', nItems: %d, errno: %!ERRNO!",
                 "(null)", 0, EINVAL);
        return FALSE;
    }
    errno = 0;
    ULONG *c = m_Components;
    int items = sscanf(Text, "%u.%u.%u-%u.%u.%u.%u.%u", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
    if (items < 2) {
        int error = errno;
        for (ULONG &component : m_Components) {
            component = 0;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not parse kernel-version from string: '%s', nItems: %d, errno: %!ERRNO!",
                 Text, items, error);
        return FALSE;
    }
    m_Valid = TRUE;
    return TRUE;
}

void KernelVersion::Copy(const KernelVersion &Other)
{
    memcpy(m_Components, Other.m_Components, sizeof(m_Components));
}

KernelVersion ReadVersionSignature(const char *Path)
{
    KernelVersion version;
    int fd = -1;
    if (!NT_SUCCESS(QvOpenFileAnsi(Path, QV_FILE_ACCESS_READ, QV_FILE_QUIET_NOT_FOUND, &fd))) {
        return version;
    }
    char text[kSignatureBytes + 1];
    ULONG count = 0;
    NTSTATUS status = QvReadFileFully(fd, text, kSignatureBytes, &count);
    QvCloseFile(fd);
    if (!NT_SUCCESS(status)) {
        return version;
    }
    text[count] = 0;
    const char *space = strrchr(text, ' ');
    if (space == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Unexpected version signature file content");
        return version;
    }
    version.Parse(space + 1);
    return version;
}

KernelVersion GetDistributionKernelVersion(const struct utsname *Uname, const char *SignaturePath)
{
    KernelVersion version;
    if (SignaturePath != nullptr) {
        version = ReadVersionSignature(SignaturePath);
        if (version.m_Valid) {
            return version;
        }
    }
    if (Uname == nullptr) {
        return version;
    }
    static constexpr char kDebian[] = "Debian ";
    const char *debian = strstr(Uname->version, kDebian);
    if (debian != nullptr && version.Parse(debian + sizeof(kDebian) - 1)) {
        return version;
    }
    version.Parse(Uname->release);
    return version;
}

NTSTATUS GetKernelVersion(KernelVersion *Version)
{
    if (Version == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    struct utsname name {};
    if (uname(&name) != 0) {
        char text[256];
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to uname failed: %s", strerror_r(errno, text, sizeof(text)));
        *Version = KernelVersion();
        return STATUS_UNSUCCESSFUL;
    }
    char signature[4096];
    bool rooted = NT_SUCCESS(QvHostFactsPath(QV_KERNEL_VERSION_SIGNATURE_PATH, signature, sizeof(signature)));
    *Version = GetDistributionKernelVersion(&name, rooted ? signature : nullptr);
    if (!Version->m_Valid) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get kernel version");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

bool Equals(const KernelVersion &A, const KernelVersion &B) { return Compare(A, B) == 0; }
bool IsLess(const KernelVersion &A, const KernelVersion &B) { return Compare(A, B) < 0; }
bool IsGreater(const KernelVersion &A, const KernelVersion &B) { return Compare(A, B) > 0; }
bool IsLessOrEqual(const KernelVersion &A, const KernelVersion &B) { return Compare(A, B) <= 0; }
bool IsGreaterOrEqual(const KernelVersion &A, const KernelVersion &B) { return Compare(A, B) >= 0; }
