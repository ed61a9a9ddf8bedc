#include "detect/enhancers/event_file.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

ScopedFileSystemIds::ScopedFileSystemIds(ULONG uid, ULONG gid)
{
    // The group first: once the uid is no longer 0 the gid may not change.
    m_PreviousGid = setfsgid(static_cast<gid_t>(gid));
    m_PreviousUid = setfsuid(static_cast<uid_t>(uid));
}

ScopedFileSystemIds::~ScopedFileSystemIds()
{
    setfsuid(static_cast<uid_t>(m_PreviousUid));
    setfsgid(static_cast<gid_t>(m_PreviousGid));
}

int OpenEventFile(MountNamespaceFileHandler *handler, const char *path, const EVENT_FILE_OWNER &owner,
                  bool underOwnerIds, ULONG64 *size)
{
    bool byHelper = false;
    int helperPid = -1;
    const int fd = handler->OpenFile(path, owner.NamespaceId, static_cast<int>(owner.ProcessId), owner.Uid, owner.Gid,
                                     S_IFREG, size, &helperPid, &byHelper);
    if (fd < 0 || !underOwnerIds || byHelper) {
        // The helper already opened it with the process's credentials.
        return fd;
    }
    // The descriptor's own link reopens the same file with the permission
    // check of the current file-system ids.
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    int reopened;
    int error;
    {
        ScopedFileSystemIds ids(owner.Uid, owner.Gid);
        reopened = open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        error = errno;
    }
    close(fd);
    if (reopened < 0) {
        errno = error;
        return -1;
    }
    // Reads block again as usual for a regular file.
    const int flags = fcntl(reopened, F_GETFL);
    if (flags >= 0) {
        (void)fcntl(reopened, F_SETFL, flags & ~O_NONBLOCK);
    }
    return reopened;
}
