#pragma once
// Switches the calling thread's file-system ids for reads of a file the
// namespace helper opened (so they run with the owner's rights, not the
// sensor's), and back on every path out. The raw calls act on this thread
// only.

#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/base/ntstatus.h"

class FsIdScope {
public:
    FsIdScope(bool active, ULONG uid, ULONG gid) : m_Active(active)
    {
        if (m_Active) {
            m_OldUid = static_cast<long>(syscall(SYS_setfsuid, uid));
            m_OldGid = static_cast<long>(syscall(SYS_setfsgid, gid));
        }
    }
    ~FsIdScope()
    {
        if (m_Active) {
            syscall(SYS_setfsgid, m_OldGid);
            syscall(SYS_setfsuid, m_OldUid);
        }
    }
    FsIdScope(const FsIdScope &) = delete;
    FsIdScope &operator=(const FsIdScope &) = delete;

private:
    bool m_Active;
    long m_OldUid = 0;
    long m_OldGid = 0;
};
