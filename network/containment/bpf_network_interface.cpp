#include "network/containment/bpf_network_interface.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

constexpr LONG64 kMaxNanoseconds = 999999999;

struct Directory {
    DIR *Handle = nullptr;
    ~Directory()
    {
        if (Handle != nullptr) {
            closedir(Handle);
        }
    }
};

bool IsDots(const char *Name) { return strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0; }

} // namespace

BpfNetworkInterface::BpfNetworkInterface(LONG64 TimeoutSeconds, LONG64 TimeoutNanoseconds)
    : m_TimeoutSeconds(TimeoutSeconds < 0 ? 0 : TimeoutSeconds),
      m_TimeoutNanoseconds(
          TimeoutNanoseconds < 0 ? 0 : (TimeoutNanoseconds > kMaxNanoseconds ? kMaxNanoseconds : TimeoutNanoseconds))
{
}

NTSTATUS BpfNetworkInterface::Open()
{
    if (m_EventFd >= 0) {
        return STATUS_SUCCESS;
    }
    m_EventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_EventFd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "eventfd() failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void BpfNetworkInterface::Close()
{
    if (m_EventFd < 0) {
        return;
    }
    eventfd_write(m_EventFd, 1);
    close(m_EventFd);
    m_EventFd = -1;
}

unsigned NetSysfs::NameToIndex(const char *Name) const { return if_nametoindex(Name); }

bool NetSysfs::IndexToName(unsigned Index, char *Name) const { return if_indextoname(Index, Name) != nullptr; }

const NetSysfs &HostNetSysfs()
{
    static const NetSysfs host;
    return host;
}

InterfaceIndexList::~InterfaceIndexList()
{
    if (m_Indexes != nullptr) {
        ExFreePoolWithTag(m_Indexes, QV_TAG_INTERFACE_LIST);
    }
}

NTSTATUS InterfaceIndexList::Append(ULONG Index)
{
    if (m_Count == m_Capacity) {
        ULONG capacity = m_Capacity == 0 ? 1 : m_Capacity * 2;
        auto *indexes =
            static_cast<ULONG *>(ExAllocatePoolWithTag(1, size_t{capacity} * sizeof(ULONG), QV_TAG_INTERFACE_LIST));
        if (indexes == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_Indexes != nullptr) {
            memcpy(indexes, m_Indexes, size_t{m_Count} * sizeof(ULONG));
            ExFreePoolWithTag(m_Indexes, QV_TAG_INTERFACE_LIST);
        }
        m_Indexes = indexes;
        m_Capacity = capacity;
    }
    m_Indexes[m_Count++] = Index;
    return STATUS_SUCCESS;
}

NTSTATUS ResolveInterfaceEntry(const NetSysfs &Sysfs, const char *EntryName, ULONG *Index, BOOLEAN *Virtual)
{
    *Virtual = TRUE;
    char path[PATH_MAX];
    int written = snprintf(path, sizeof(path), "%s/%s", Sysfs.Root(), EntryName);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(path)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to construct interface path for '%s': %!ERRNO!", EntryName,
                 written < 0 ? errno : ENAMETOOLONG);
        return STATUS_FILE_INVALID;
    }
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        return STATUS_FILE_INVALID;
    }
    char target[PATH_MAX];
    ssize_t length = readlink(path, target, sizeof(target) - 1);
    if (length < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "readlink failed for %s: %d", path, errno);
        return STATUS_UNSUCCESSFUL;
    }
    target[length] = '\0';
    *Virtual = strstr(target, "/virtual/") != nullptr ? TRUE : FALSE;
    unsigned index = Sysfs.NameToIndex(EntryName);
    if (index == 0) {
        QV_TRACE(TRACE_LEVEL_WARNING, "if_nametoindex failed for %s: %d", EntryName, errno);
        return STATUS_FILE_INVALID;
    }
    *Index = index;
    return STATUS_SUCCESS;
}

NTSTATUS IsVirtInterface(ULONG Index, BOOLEAN *Virtual, const NetSysfs &Sysfs)
{
    *Virtual = TRUE;
    Directory dir;
    dir.Handle = opendir(Sysfs.Root());
    if (dir.Handle == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %d", Sysfs.Root(), errno);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    while (const dirent *entry = readdir(dir.Handle)) {
        if (IsDots(entry->d_name)) {
            continue;
        }
        ULONG index = 0;
        BOOLEAN isVirtual = TRUE;
        status = ResolveInterfaceEntry(Sysfs, entry->d_name, &index, &isVirtual);
        if (NT_SUCCESS(status) && index == Index) {
            *Virtual = isVirtual;
            return STATUS_SUCCESS;
        }
    }
    return status;
}

NTSTATUS ReadInterfaceAttribute(ULONG Index, const char *Attribute, char *Text, ULONG *Length, const NetSysfs &Sysfs)
{
    *Length = 0;
    Text[0] = '\0';
    char name[IF_NAMESIZE] = {};
    if (!Sysfs.IndexToName(Index, name)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get name of interface with index %u: %!ERRNO!", Index, errno);
        return STATUS_UNSUCCESSFUL;
    }
    char path[PATH_MAX];
    int written = snprintf(path, sizeof(path), "%s/%s/%s", Sysfs.Root(), name, Attribute);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(path)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get path of %s/%s: %!ERRNO!", name, Attribute,
                 written < 0 ? errno : ENAMETOOLONG);
        return STATUS_UNSUCCESSFUL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        NTSTATUS status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file %s: %!STATUS!", path, status);
        return status;
    }
    // One byte more than is kept tells a longer file from a full one.
    char buffer[NET_SYSFS_ATTRIBUTE_MAX + 1];
    size_t total = 0;
    while (total < sizeof(buffer)) {
        ssize_t got = read(fd, buffer + total, sizeof(buffer) - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            close(fd);
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file %s: %!STATUS!", path, STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    if (total > NET_SYSFS_ATTRIBUTE_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read file %s, content too large", path);
        return STATUS_FILE_TOO_LARGE;
    }
    memcpy(Text, buffer, total);
    Text[total] = '\0';
    *Length = static_cast<ULONG>(total);
    return STATUS_SUCCESS;
}

NTSTATUS IsSlaveInterface(ULONG Index, BOOLEAN *Slave, const NetSysfs &Sysfs)
{
    *Slave = FALSE;
    char text[NET_SYSFS_ATTRIBUTE_MAX + 1];
    ULONG length = 0;
    NTSTATUS status = ReadInterfaceAttribute(Index, "flags", text, &length, Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read content of sysfs network interface file: %!STATUS!", status);
        return status;
    }
    unsigned flags = 0;
    if (sscanf(text, "%x", &flags) != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to sscanf flags: %!ERRNO!", EINVAL);
        return STATUS_UNSUCCESSFUL;
    }
    *Slave = (flags & IFF_SLAVE) != 0 ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS IsMasterVirtual(ULONG Index, BOOLEAN *Virtual, const NetSysfs &Sysfs)
{
    *Virtual = FALSE;
    char text[NET_SYSFS_ATTRIBUTE_MAX + 1];
    ULONG length = 0;
    NTSTATUS status = ReadInterfaceAttribute(Index, "master/ifindex", text, &length, Sysfs);
    unsigned master = 0;
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to read content of sysfs network interface file: %!STATUS!", status);
    } else if (sscanf(text, "%u", &master) != 1) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to sscanf master/ifindex: %!ERRNO!", EINVAL);
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get master interface index: %!STATUS!", status);
        return status;
    }
    status = IsVirtInterface(master, Virtual, Sysfs);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to check if master interface is virtual: %!STATUS!", status);
    }
    return status;
}

NTSTATUS ListPhysicalInterfaces(InterfaceIndexList *Interfaces, const NetSysfs &Sysfs)
{
    Directory dir;
    dir.Handle = opendir(Sysfs.Root());
    if (dir.Handle == nullptr) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open %s: %d", Sysfs.Root(), errno);
        return STATUS_UNSUCCESSFUL;
    }
    while (const dirent *entry = readdir(dir.Handle)) {
        if (IsDots(entry->d_name)) {
            continue;
        }
        ULONG index = 0;
        BOOLEAN isVirtual = TRUE;
        if (!NT_SUCCESS(ResolveInterfaceEntry(Sysfs, entry->d_name, &index, &isVirtual)) || isVirtual) {
            continue;
        }
        BOOLEAN slave = FALSE;
        if (!NT_SUCCESS(IsSlaveInterface(index, &slave, Sysfs))) {
            continue;
        }
        if (slave) {
            BOOLEAN masterVirtual = FALSE;
            if (!NT_SUCCESS(IsMasterVirtual(index, &masterVirtual, Sysfs)) || !masterVirtual) {
                continue;
            }
        }
        NTSTATUS status = Interfaces->Append(index);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
