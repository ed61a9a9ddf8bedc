// The disk and storage walks over sysfs "block", its "slaves" links and the
// mount table.

#define QV_TRACE_FACILITY 14

#include "visibility/host/disk_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"
#include "runtime/tables/hash_table.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"
#include "visibility/host/system_info.h"

namespace Utils::DiskInfoHelper {

namespace {

constexpr ULONG kAttributeSize = 8192;
constexpr ULONG kLineChunk = 1023;
constexpr ULONG kIndividualLimit = 0x7FFF;
constexpr ULONG64 kTotalBytesLimit = 0x100000000000000ull;

bool Exists(const char *path)
{
    struct stat info {};
    return stat(path, &info) == 0;
}

NTSTATUS CreatePath(const char *directory, const char *name, char **path)
{
    const size_t dirLength = strlen(directory);
    const bool slash = dirLength > 0 && directory[dirLength - 1] == '/';
    const size_t size = dirLength + (slash ? 0 : 1) + strlen(name) + 1;
    *path = static_cast<char *>(ExAllocatePoolWithTag(0, size, QV_TAG_SYSTEM_INFO));
    if (*path == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot allocate memory for full path");
        return STATUS_UNSUCCESSFUL;
    }
    snprintf(*path, size, "%s%s%s", directory, slash ? "" : "/", name);
    return STATUS_SUCCESS;
}

void FreePath(char *path)
{
    if (path != nullptr) {
        ExFreePoolWithTag(path, QV_TAG_SYSTEM_INFO);
    }
}

NTSTATUS ReadDeviceAttribute(const char *directory, const char *name, char *text)
{
    char path[PATH_MAX + 64];
    snprintf(path, sizeof(path), "%s/%s", directory, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not open file %s", path);
        return STATUS_UNSUCCESSFUL;
    }
    const ssize_t got = read(fd, text, kAttributeSize - 1);
    if (got < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not read from file %s", path);
        close(fd);
        return STATUS_UNSUCCESSFUL;
    }
    text[got] = 0;
    if (got > 0 && text[got - 1] == '\n') {
        text[got - 1] = 0;
    }
    if (close(fd) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not close file %s", path);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadDeviceNumber(const char *directory, const char *name, ULONG64 *value)
{
    char text[kAttributeSize];
    NTSTATUS status = ReadDeviceAttribute(directory, name, text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (text[0] < '0' || text[0] > '9') {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is empty or contains non-numeric chars");
        return STATUS_UNSUCCESSFUL;
    }
    char *end = nullptr;
    errno = 0;
    *value = strtoull(text, &end, 10);
    if (errno != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "strtoul failed with errno %d", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (*end != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer is empty or contains non-numeric chars");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

bool HasRemovableAttr(const char *directory)
{
    char path[PATH_MAX + 64];
    snprintf(path, sizeof(path), "%s/removable", directory);
    return Exists(path);
}

bool HasPartitionAttr(const char *directory)
{
    char path[PATH_MAX + 64];
    snprintf(path, sizeof(path), "%s/partition", directory);
    return Exists(path);
}

NTSTATUS IsRemovableDev(const char *directory, bool *removable)
{
    ULONG64 value = 0;
    const NTSTATUS status = ReadDeviceNumber(directory, "removable", &value);
    *removable = NT_SUCCESS(status) && value == 1;
    return status;
}

// Whether "pci" names a part of the resolved path below the root (a root's
// own name never counts).
bool IsOnPci(const char *resolvedRoot, const char *resolved)
{
    const size_t skip =
        resolvedRoot[0] != 0 && strncmp(resolved, resolvedRoot, strlen(resolvedRoot)) == 0 ? strlen(resolvedRoot) : 0;
    return strstr(resolved + skip, "pci") != nullptr;
}

void ResolveRoot(const char *root, char *resolved)
{
    resolved[0] = 0;
    if (root[0] != 0 && realpath(root, resolved) == nullptr) {
        resolved[0] = 0;
    }
}

void DropLastComponent(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash != nullptr && slash != path) {
        *slash = 0;
    }
}

NTSTATUS IsNonremovablePCI(const char *resolvedRoot, const char *device, bool *qualifies)
{
    *qualifies = false;
    char resolved[PATH_MAX];
    if (realpath(device, resolved) == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "realpath() failed (%!ERRNO!)", errno);
        return STATUS_UNSUCCESSFUL;
    }
    if (HasPartitionAttr(resolved)) {
        DropLastComponent(resolved);
    }
    bool removable = false;
    const NTSTATUS status = IsRemovableDev(resolved, &removable);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "IsRemovableDev() failed (%!STATUS!)", status);
        return status;
    }
    *qualifies = IsOnPci(resolvedRoot, resolved) && !removable;
    return STATUS_SUCCESS;
}

// A stack of owned paths, doubling from 1.
class PathStack {
public:
    ~PathStack()
    {
        while (m_Count > 0) {
            FreePath(m_Items[--m_Count]);
        }
        if (m_Items != nullptr) {
            ExFreePoolWithTag(m_Items, QV_TAG_SYSTEM_INFO);
        }
    }
    // Takes the path on success.
    NTSTATUS Push(char *path)
    {
        if (m_Count == m_Capacity) {
            const size_t capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
            auto **items =
                static_cast<char **>(ExAllocatePoolWithTag(0, capacity * sizeof(char *), QV_TAG_SYSTEM_INFO));
            if (items == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (m_Count > 0) {
                memcpy(items, m_Items, m_Count * sizeof(char *));
            }
            if (m_Items != nullptr) {
                ExFreePoolWithTag(m_Items, QV_TAG_SYSTEM_INFO);
            }
            m_Items = items;
            m_Capacity = capacity;
        }
        m_Items[m_Count++] = path;
        return STATUS_SUCCESS;
    }
    char *Pop() { return m_Count > 0 ? m_Items[--m_Count] : nullptr; }
    bool Empty() const { return m_Count == 0; }

private:
    char **m_Items = nullptr;
    size_t m_Count = 0;
    size_t m_Capacity = 0;
};

NTSTATUS InitializePathStack(const char *root, const char *majorMinor, PathStack *stack, bool *exists)
{
    *exists = false;
    char base[PATH_MAX];
    snprintf(base, sizeof(base), "%s/sys/dev/block", root);
    char *device = nullptr;
    NTSTATUS status = CreatePath(base, majorMinor, &device);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "CreatePath() failed to create the block device path for the \"%s\" block device (%!STATUS!)",
                 majorMinor, status);
        return status;
    }
    if (!Exists(device)) {
        FreePath(device);
        return STATUS_SUCCESS;
    }
    *exists = true;
    char *slaves = nullptr;
    status = CreatePath(device, "slaves", &slaves);
    FreePath(device);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "CreatePath() failed to create the block device slaves path for the \"%s\" block device (%!STATUS!)",
                 majorMinor, status);
        return status;
    }
    status = stack->Push(slaves);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add the path \"%s\" to the path stack (%!STATUS!)", slaves, status);
        FreePath(slaves);
    }
    return status;
}

NTSTATUS AppendSlavePaths(const char *slavesDirectory, PathStack *stack, ULONG *pushed)
{
    *pushed = 0;
    DIR *dir = opendir(slavesDirectory);
    if (dir == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to opendir() failed on \"%s\" (%!ERRNO!)", slavesDirectory, errno);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char *slave = nullptr;
        status = CreatePath(slavesDirectory, entry->d_name, &slave);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreatePath() failed to create slave device path (%!STATUS!)", status);
            break;
        }
        char *next = nullptr;
        status = CreatePath(slave, "slaves", &next);
        FreePath(slave);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "CreatePath() failed to create slave device slaves path (%!STATUS!)", status);
            break;
        }
        status = stack->Push(next);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add slave device slaves path to path stack (%!STATUS!)", status);
            FreePath(next);
            break;
        }
        ++*pushed;
    }
    if (closedir(dir) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Call to closedir() failed (%!ERRNO!)", errno);
    }
    return status;
}

NTSTATUS GetMountBlockInfo(const char *path, ULONG64 *blockSize, ULONG64 *used, ULONG64 *free)
{
    struct statfs info {};
    if (statfs(path, &info) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "statfs() failed (%!ERRNO!)", errno);
        return STATUS_UNSUCCESSFUL;
    }
    *blockSize = info.f_frsize != 0 ? static_cast<ULONG64>(info.f_frsize) : static_cast<ULONG64>(info.f_bsize);
    if (*blockSize == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "statfs() failed to retreve the block size for the path \"%s\" (%!ERRNO!)", path,
                 errno);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 total = info.f_blocks;
    if (total == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "statfs() failed to retreve the total number of blocks for the path \"%s\" (%!ERRNO!)", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 product;
    if (__builtin_mul_overflow(total, *blockSize, &product)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Multiplying the number of total blocks (%#lX) with block size (%#lX) results in an overflow "
                 "condition statfs() f_type (%#lX) (%!STATUS!)",
                 static_cast<unsigned long>(total), static_cast<unsigned long>(*blockSize),
                 static_cast<unsigned long>(info.f_type), STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    if (info.f_bfree > total) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Subtracting the number of free blocks from the number of total blocks results in an overflow "
                 "condition (%!STATUS!)",
                 STATUS_INTEGER_OVERFLOW);
        return STATUS_INTEGER_OVERFLOW;
    }
    *free = info.f_bfree;
    *used = total - info.f_bfree;
    return STATUS_SUCCESS;
}

// The processed major:minor texts: widened copies owned here, members of a
// case-folding string set.
class StringSet {
public:
    ~StringSet()
    {
        if (m_Initialized) {
            UnicodeHashSet::Destroy(&m_Set);
        }
        for (size_t i = 0; i < m_Count; ++i) {
            RtlFreeUnicodeString(&m_Strings[i]);
        }
        if (m_Strings != nullptr) {
            ExFreePoolWithTag(m_Strings, QV_TAG_SYSTEM_INFO);
        }
    }
    NTSTATUS Initialize()
    {
        const NTSTATUS status = UnicodeHashSet::Create(&m_Set, 32, FALSE, FALSE);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to initialize the UnicodeHashSet backing the StringSet (%!STATUS!)",
                     status);
            return status;
        }
        m_Initialized = true;
        return STATUS_SUCCESS;
    }
    // STATUS_ALREADY_COMPLETE when the text is a member.
    NTSTATUS Insert(const char *text)
    {
        if (m_Count == m_Capacity) {
            const size_t capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
            auto *strings = static_cast<UNICODE_STRING *>(
                ExAllocatePoolWithTag(0, capacity * sizeof(UNICODE_STRING), QV_TAG_SYSTEM_INFO));
            if (strings == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (m_Count > 0) {
                memcpy(strings, m_Strings, m_Count * sizeof(UNICODE_STRING));
                // The set points at the records: move its members along.
                UnicodeHashSet::Destroy(&m_Set);
                m_Initialized = false;
                NTSTATUS status = UnicodeHashSet::Create(&m_Set, 32, FALSE, FALSE);
                if (!NT_SUCCESS(status)) {
                    ExFreePoolWithTag(strings, QV_TAG_SYSTEM_INFO);
                    return status;
                }
                m_Initialized = true;
                for (size_t i = 0; i < m_Count; ++i) {
                    status = UnicodeHashSet::Insert(&m_Set, &strings[i]);
                    if (!NT_SUCCESS(status)) {
                        ExFreePoolWithTag(strings, QV_TAG_SYSTEM_INFO);
                        return status;
                    }
                }
            }
            if (m_Strings != nullptr) {
                ExFreePoolWithTag(m_Strings, QV_TAG_SYSTEM_INFO);
            }
            m_Strings = strings;
            m_Capacity = capacity;
        }
        ANSI_STRING ansi;
        RtlInitString(&ansi, text);
        UNICODE_STRING *slot = &m_Strings[m_Count];
        *slot = {};
        NTSTATUS status = RtlAnsiStringToUnicodeString(slot, &ansi, TRUE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = UnicodeHashSet::Insert(&m_Set, slot);
        if (status != STATUS_SUCCESS) {
            RtlFreeUnicodeString(slot);
            return status;
        }
        ++m_Count;
        return STATUS_SUCCESS;
    }

private:
    UnicodeHashSet m_Set;
    bool m_Initialized = false;
    UNICODE_STRING *m_Strings = nullptr;
    size_t m_Count = 0;
    size_t m_Capacity = 0;
};

NTSTATUS CreateStorageUsageSubstring(const char *mountPath, bool separator, double usedGiB, double freeGiB,
                                     UNICODE_STRING *substring)
{
    *substring = {};
    const size_t escapedSize = strlen(mountPath) * 3 + 1;
    char *escaped = static_cast<char *>(ExAllocatePoolWithTag(0, escapedSize, QV_TAG_SYSTEM_INFO));
    if (escaped == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to escape invalid path characters (%!STATUS!)",
                 STATUS_MEMORY_NOT_ALLOCATED);
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    NTSTATUS status = EscapeMountPath(mountPath, escaped, escapedSize);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to escape invalid path characters (%!STATUS!)", status);
        ExFreePoolWithTag(escaped, QV_TAG_SYSTEM_INFO);
        return status;
    }
    UNICODE_STRING path{};
    status = Utf8ToUnicodeStringOrHex(&path, escaped, static_cast<ULONG>(strlen(escaped)));
    ExFreePoolWithTag(escaped, QV_TAG_SYSTEM_INFO);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to convert path to UNICODE_STRING (%!STATUS!)", status);
        return status;
    }
    char usageText[96];
    snprintf(usageText, sizeof(usageText), ",%.1f,%.1f", usedGiB, freeGiB);
    UNICODE_STRING usage{};
    ANSI_STRING usageAnsi;
    RtlInitString(&usageAnsi, usageText);
    status = RtlAnsiStringToUnicodeString(&usage, &usageAnsi, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "RtlUnicodeStringPrintf() failed to write used and available space into buffer (%!STATUS!)", status);
        RtlFreeUnicodeString(&path);
        return status;
    }
    const size_t bytes = (separator ? 2u : 0u) + path.Length + usage.Length + 2u;
    if (bytes > 0xFFFE) {
        RtlFreeUnicodeString(&path);
        RtlFreeUnicodeString(&usage);
        return STATUS_BUFFER_TOO_SMALL;
    }
    substring->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, bytes, QV_TAG_SYSTEM_INFO));
    if (substring->Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PoolAlloc() failed to allocate memory for output buffer");
        RtlFreeUnicodeString(&path);
        RtlFreeUnicodeString(&usage);
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    substring->Length = 0;
    substring->MaximumLength = static_cast<USHORT>(bytes);
    UNICODE_STRING pipe;
    RtlInitUnicodeString(&pipe, u"|");
    status = STATUS_SUCCESS;
    if (separator) {
        status = RtlAppendUnicodeStringToString(substring, &pipe);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "RtlAppendUnicodeStringToString() failed to add pipe separator to output string (%!STATUS!)",
                     status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(substring, &path);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "RtlAppendUnicodeStringToString() failed to add path to output string (%!STATUS!)", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeStringToString(substring, &usage);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "RtlAppendUnicodeStringToString() failed to add the usage string to the output string (%!STATUS!)",
                     status);
        }
    }
    RtlFreeUnicodeString(&path);
    RtlFreeUnicodeString(&usage);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(substring->Buffer, QV_TAG_SYSTEM_INFO);
        *substring = {};
    }
    return status;
}

} // namespace

NTSTATUS UnescapeOctal(char *path)
{
    char *out = path;
    for (const char *in = path; *in != 0;) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        if (in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
            in += 4;
            continue;
        }
        *out = 0;
        return STATUS_INVALID_LOCAL_PORT;
    }
    *out = 0;
    return STATUS_SUCCESS;
}

NTSTATUS EscapeMountPath(const char *path, char *escaped, size_t size)
{
    size_t used = 0;
    for (const char *p = path; *p != 0; ++p) {
        const char *replacement = *p == ',' ? "%2c" : (*p == '|' ? "%7c" : (*p == '%' ? "%25" : nullptr));
        const size_t length = replacement != nullptr ? 3 : 1;
        if (used + length + 1 > size) {
            if (size > 0) {
                escaped[0] = 0;
            }
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (replacement != nullptr) {
            memcpy(escaped + used, replacement, 3);
        } else {
            escaped[used] = *p;
        }
        used += length;
    }
    escaped[used] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS GetNextMajorMinorAndMountPath(FILE *file, char *majorMinor, char *mountPath)
{
    majorMinor[0] = 0;
    mountPath[0] = 0;
    char chunk[kLineChunk + 1];
    ULONG field = 0;
    size_t majorLength = 0;
    size_t mountLength = 0;
    bool tooLong = false;
    bool readAny = false;
    bool sawNewline = false;
    while (!sawNewline) {
        errno = 0;
        if (fgets(chunk, sizeof(chunk), file) == nullptr) {
            if (ferror(file)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Call to fgets() failed (%!ERRNO!)", errno);
                majorMinor[0] = mountPath[0] = 0;
                return STATUS_INTERNAL_ERROR;
            }
            if (!feof(file)) {
                QV_TRACE(TRACE_LEVEL_ERROR, "Call to fgets() returned nullptr but no error occurred and the end of "
                                            "the file was not reached");
                majorMinor[0] = mountPath[0] = 0;
                return STATUS_INTERNAL_ERROR;
            }
            if (!readAny) {
                return STATUS_END_OF_FILE;
            }
            break; // a last line without a newline
        }
        readAny = true;
        for (const char *p = chunk; *p != 0; ++p) {
            if (*p == '\n') {
                sawNewline = true;
                break;
            }
            if (*p == ' ') {
                ++field;
                continue;
            }
            if (field == 2) {
                if (majorLength + 1 >= MAJOR_MINOR_SIZE) {
                    tooLong = true;
                } else {
                    majorMinor[majorLength++] = *p;
                }
            } else if (field == 4) {
                if (mountLength + 1 >= MOUNT_PATH_SIZE) {
                    tooLong = true;
                } else {
                    mountPath[mountLength++] = *p;
                }
            }
        }
    }
    majorMinor[majorLength] = 0;
    mountPath[mountLength] = 0;
    if (tooLong) {
        majorMinor[0] = mountPath[0] = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (field < 4) {
        majorMinor[0] = mountPath[0] = 0;
        return STATUS_INVALID_LOCAL_PORT;
    }
    const NTSTATUS status = UnescapeOctal(mountPath);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR,
                 "Failed to unescape octal escape sequences in the mount point path '%s' (%!STATUS!)", mountPath,
                 status);
        majorMinor[0] = mountPath[0] = 0;
    }
    return status;
}

NTSTATUS IsNonRemovablePCIBlockDevice(const char *root, const char *majorMinor, BOOLEAN *qualifies)
{
    *qualifies = FALSE;
    char resolvedRoot[PATH_MAX];
    ResolveRoot(root, resolvedRoot);
    PathStack stack;
    bool exists = false;
    NTSTATUS status = InitializePathStack(root, majorMinor, &stack, &exists);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "InitializePathStack() failed for \"%s\" (%!STATUS!)", majorMinor, status);
        return status;
    }
    if (!exists) {
        return STATUS_SUCCESS;
    }
    while (char *path = stack.Pop()) {
        if (Exists(path)) {
            ULONG pushed = 0;
            status = AppendSlavePaths(path, &stack, &pushed);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_ERROR,
                         "Failed to add the slave device slaves paths to the the path stack (%!STATUS!)", status);
                FreePath(path);
                return status;
            }
            if (pushed > 0) {
                FreePath(path);
                continue;
            }
        }
        // A leaf: the device directory above its "slaves".
        DropLastComponent(path);
        bool leafQualifies = false;
        status = IsNonremovablePCI(resolvedRoot, path, &leafQualifies);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "IsNonremovablePCI() failed while processing the path \"%s\" (%!STATUS!)", path,
                     status);
            FreePath(path);
            return status;
        }
        FreePath(path);
        if (!leafQualifies) {
            return STATUS_SUCCESS;
        }
    }
    *qualifies = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CollectDisks(const char *root, ULONG *totalGiB, ULONG *diskCount, char **individual)
{
    *totalGiB = 0;
    *diskCount = 0;
    *individual = nullptr;
    char resolvedRoot[PATH_MAX];
    ResolveRoot(root, resolvedRoot);
    char base[PATH_MAX];
    snprintf(base, sizeof(base), "%s/sys/dev/block", root);
    DIR *dir = opendir(base);
    if (dir == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Cannot open %s", base);
        return STATUS_UNSUCCESSFUL;
    }
    // The entries in order, each ",name|GiB".
    const size_t limit = kIndividualLimit + 1;
    char *text = static_cast<char *>(ExAllocatePoolWithTag(0, limit, QV_TAG_SYSTEM_INFO));
    if (text == nullptr) {
        closedir(dir);
        QV_TRACE(TRACE_LEVEL_ERROR, "Buffer allocation failed for Individual disk information");
        return STATUS_UNSUCCESSFUL;
    }
    text[0] = '1';
    text[1] = 0;
    size_t characters = 0;
    double total = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char *path = nullptr;
        status = CreatePath(base, entry->d_name, &path);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create path of the directory entry %s", entry->d_name);
            break;
        }
        char resolved[PATH_MAX];
        if (realpath(path, resolved) == nullptr) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not resolve the absolute path for %s, errno %d", path, errno);
            FreePath(path);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        FreePath(path);
        if (!IsOnPci(resolvedRoot, resolved) || !HasRemovableAttr(resolved)) {
            continue; // not on PCI, or a partition
        }
        bool removable = false;
        status = IsRemovableDev(resolved, &removable);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in determining device %s removable or not", resolved);
            break;
        }
        if (removable) {
            continue;
        }
        ULONG64 sectors = 0;
        status = ReadDeviceNumber(resolved, "size", &sectors);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read size of the block device %s", resolved);
            break;
        }
        const double gib = static_cast<double>(sectors >> 1) / (1024.0 * 1024.0);
        const char *name = strrchr(resolved, '/');
        if (name == nullptr || name[1] == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not find the path separator in %s", resolved);
            QV_TRACE(TRACE_LEVEL_ERROR, "Unable to read device name from %s", resolved);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        char formatted[16384];
        const int length = snprintf(formatted, sizeof(formatted), ",%s|%.1f", name + 1, gib);
        if (length < 0 || static_cast<size_t>(length) >= sizeof(formatted)) {
            status = STATUS_UNSUCCESSFUL;
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in creating formatted unicode string %!STATUS!", status);
            break;
        }
        if (1 + characters + static_cast<size_t>(length) + 2 > kIndividualLimit) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Individual disk records data size too long to fit in unicode string");
            QV_TRACE(TRACE_LEVEL_ERROR, "Error in creating Individual Disk Information data");
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        memcpy(text + 1 + characters, formatted, static_cast<size_t>(length) + 1);
        characters += static_cast<size_t>(length);
        total += gib;
        ++*diskCount;
    }
    closedir(dir);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(text, QV_TAG_SYSTEM_INFO);
        return status;
    }
    *totalGiB = static_cast<ULONG>(std::ceil(total));
    *individual = text;
    return STATUS_SUCCESS;
}

NTSTATUS CollectStorageUsage(const char *root, UNICODE_STRING *usage)
{
    *usage = {};
    StringSet processed;
    NTSTATUS status = processed.Initialize();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "StringSet::Initialize() failed (%!STATUS!)", status);
        return status;
    }
    UNICODE_STRING output{};
    output.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(0, STORAGE_USAGE_BYTES, QV_TAG_SYSTEM_INFO));
    if (output.Buffer == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PoolAlloc() failed to allocate memory for output buffer");
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    output.MaximumLength = static_cast<USHORT>(STORAGE_USAGE_BYTES);
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/proc/self/mountinfo", root);
    FILE *mounts = fopen(path, "re");
    if (mounts == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open /proc/self/mountinfo in \"re\" mode");
        *usage = output;
        return STATUS_SUCCESS;
    }
    char majorMinor[MAJOR_MINOR_SIZE];
    char *mountPath = static_cast<char *>(ExAllocatePoolWithTag(0, MOUNT_PATH_SIZE, QV_TAG_SYSTEM_INFO));
    if (mountPath == nullptr) {
        fclose(mounts);
        ExFreePoolWithTag(output.Buffer, QV_TAG_SYSTEM_INFO);
        return STATUS_MEMORY_NOT_ALLOCATED;
    }
    ULONG appended = 0;
    for (;;) {
        status = GetNextMajorMinorAndMountPath(mounts, majorMinor, mountPath);
        if (status == STATUS_END_OF_FILE) {
            status = STATUS_SUCCESS;
            break;
        }
        if (status == STATUS_BUFFER_TOO_SMALL) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Utils::DiskInfoHelper::GetNextMajorMinorAndMountPath() failed due to insufficient output buffer "
                     "size (%!STATUS!); output will not include information for current mount point",
                     status);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Utils::DiskInfoHelper::GetNextMajorMinorAndMountPath() failed with unrecoverable error "
                     "(%!STATUS!)",
                     status);
            break;
        }
        status = processed.Insert(majorMinor);
        if (status == STATUS_ALREADY_COMPLETE) {
            continue; // the first mount of a device wins
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to add\"%s\" to the set of already processed block devices (%!STATUS!)",
                     majorMinor, status);
            break;
        }
        BOOLEAN qualifies = FALSE;
        status = IsNonRemovablePCIBlockDevice(root, majorMinor, &qualifies);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Utils::DiskInfoHelper::IsNonRemovablePCIBlockDevice() failed (%!STATUS!); output will not "
                     "include information for the \"%s\" mount point",
                     status, mountPath);
            continue;
        }
        if (!qualifies) {
            continue;
        }
        char rooted[PATH_MAX + MOUNT_PATH_SIZE];
        snprintf(rooted, sizeof(rooted), "%s%s", root, mountPath);
        ULONG64 blockSize = 0, used = 0, free = 0;
        status = GetMountBlockInfo(rooted, &blockSize, &used, &free);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Utils::DiskInfoHelper::GetMountBlockInfo() failed (%!STATUS!); output will not include "
                     "information for the \"%s\" mount point",
                     status, mountPath);
            continue;
        }
        ULONG64 blocks = 0, totalBytes = 0;
        const bool overflow = __builtin_add_overflow(used, free, &blocks) ||
                              __builtin_mul_overflow(blocks, blockSize, &totalBytes);
        if (overflow || totalBytes > kTotalBytesLimit) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Total bytes (%#lX) for the mount \"%s\" exceeds limit (%#lX)",
                     static_cast<unsigned long>(overflow ? ~0ull : totalBytes), mountPath,
                     static_cast<unsigned long>(kTotalBytesLimit));
            continue;
        }
        const double gib = 1024.0 * 1024.0 * 1024.0;
        UNICODE_STRING substring{};
        status = CreateStorageUsageSubstring(mountPath, appended > 0, static_cast<double>(used * blockSize) / gib,
                                             static_cast<double>(free * blockSize) / gib, &substring);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "CreateStorageUsageSubstring() failed (%!STATUS!); output will not include information for the "
                     "\"%s\" mount point",
                     status, mountPath);
            continue;
        }
        status = RtlAppendUnicodeStringToString(&output, &substring);
        ExFreePoolWithTag(substring.Buffer, QV_TAG_SYSTEM_INFO);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "RtlAppendUnicodeStringToString() failed to append storage usage substring to output string "
                     "(%!STATUS!)",
                     status);
            break;
        }
        ++appended;
    }
    fclose(mounts);
    ExFreePoolWithTag(mountPath, QV_TAG_SYSTEM_INFO);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(output.Buffer, QV_TAG_SYSTEM_INFO);
        return status;
    }
    *usage = output;
    return STATUS_SUCCESS;
}

} // namespace Utils::DiskInfoHelper
