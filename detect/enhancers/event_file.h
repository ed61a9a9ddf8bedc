#pragma once
// Opening a file that an event names, as the event's process sees it: in
// the process's mount namespace through the handler, as a regular file only
// (the handler opens without blocking and checks the type first, so a FIFO
// or a device fails at once), and then, when asked, reopened under the
// process's file-system uid and gid so that the sensor reads nothing the
// process could not.

#include "bpf/uprobes/mount_ns_file_handler.h"

struct EVENT_FILE_OWNER {
    ULONG64 NamespaceId;
    ULONG ProcessId;
    ULONG Uid;
    ULONG Gid;
};

// The descriptor (close-on-exec, read-only) or -1 with errno; *size the
// file's size.
int OpenEventFile(MountNamespaceFileHandler *handler, const char *path, const EVENT_FILE_OWNER &owner,
                  bool underOwnerIds, ULONG64 *size);

// Runs work between setfsuid/setfsgid to the owner's ids and back, on this
// thread; the previous ids are restored on every path.
class ScopedFileSystemIds {
public:
    ScopedFileSystemIds(ULONG uid, ULONG gid);
    ~ScopedFileSystemIds();
    ScopedFileSystemIds(const ScopedFileSystemIds &) = delete;
    ScopedFileSystemIds &operator=(const ScopedFileSystemIds &) = delete;

private:
    int m_PreviousUid;
    int m_PreviousGid;
};
