#pragma once
// File operations run in a short-lived child process ("sarnel-fuse") that
// takes another process's user namespace, optionally its mount namespace,
// and a uid and gid, so that files the sensor itself may not open (or cannot
// see) are reached as that process would. The result comes back over a
// socket pair (a descriptor, a path or a stat record); a pipe carries the
// child's status. Each call has its own child, socket pair and pipe.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

// Who the child acts for. Uid and gid are given as the sensor sees them;
// inside another user namespace the kernel translates them on the way.
struct FileOperationRequest {
    int Pid;
    int Uid;
    int Gid;
    bool EnterUserNamespace;
};

// What the child writes to the status pipe: result 0 (the data waits on the
// socket), -1 (crashed; Errno holds the signal) or a child code below.
struct FileOperationChildResult {
    int32_t Result;
    int32_t Errno;
};
static_assert(sizeof(FileOperationChildResult) == 8);

// Child codes.
enum : int {
    FILE_OP_CHILD_CRASHED = -1,
    FILE_OP_OPEN_USER_NS = -2,
    FILE_OP_ENTER_USER_NS = -3,
    FILE_OP_OPEN_MOUNT_NS = -4,
    FILE_OP_ENTER_MOUNT_NS = -5,
    FILE_OP_SETGID = -6,
    FILE_OP_SETUID = -7,
    FILE_OP_OPEN_FILE = -8,
    FILE_OP_OPEN_NOT_ALLOWED = -9,
    FILE_OP_FILE_SIZE = -10,
    FILE_OP_SEND_FD = -11,
    FILE_OP_RECV_CREDS = -12,
    FILE_OP_FSTAT = -13,
    FILE_OP_STAT = -14,
    FILE_OP_SEND_STAT = -15,
    FILE_OP_RESOLVE = -16,
    FILE_OP_SEND_PATH = -18,
};

// The smallest buffer a resolve accepts.
inline constexpr uint32_t FILE_OP_RESOLVE_MIN_BUFFER = 4096;

class FileOperation {
public:
    explicit FileOperation(const char *name) : m_Name(name) {}
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation &) = delete;
    FileOperation &operator=(const FileOperation &) = delete;

    // In the child, after the namespaces were entered as asked: 0 or a
    // negative child code, errno telling why.
    virtual int RunInChild(int socket, const FileOperationRequest &request) = 0;
    // In the sensor after the child reported 0: 0 or a descriptor, or a
    // negative errno.
    virtual int ReceiveResult(int socket) = 0;

    const char *Name() const { return m_Name; }

private:
    const char *m_Name;
};

// Forks the child, runs the operation there and returns the operation's
// ReceiveResult value, or a negative errno: -10 when the child crashed
// (errno ECHILD) or stopped (it is killed), -108 when it was ended by the
// sensor's shutdown.
int RunFileOperationAsProcess(FileOperation *operation, const FileOperationRequest &request);

// Whether pid shares the sensor's user namespace: 0 or a negative errno. A
// system without user-namespace files counts as one namespace (errno ENOENT).
int IsSameUserNamespace(int pid, bool *same);

// Opens path as pid (with uid and gid) sees it. mode may carry a file type
// (S_IFMT bits); a file of another type is refused. The open never blocks on
// a FIFO. Returns the descriptor (the caller's, close-on-exec) or -1 with
// errno; *enteredUserNamespace tells whether pid's user namespace was used.
int FileOperationOpen(const char *path, int flags, int pid, int uid, int gid, mode_t mode,
                      bool enterMountNamespace, int64_t *size, bool *enteredUserNamespace);

// realpath of path as pid sees it, into buffer (at least 4096 bytes): 0 or
// -1 with errno.
int FileOperationResolve(const char *path, int pid, int uid, int gid, bool enterMountNamespace, uint32_t bufferLength,
                         char *buffer);

// fstat of descriptor with uid and gid, in pid's user namespace unless pid
// is -1: 0 or -1 with errno.
int FileOperationStat(int descriptor, int pid, int uid, int gid, struct stat *out);
