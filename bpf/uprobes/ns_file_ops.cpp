#include "bpf/uprobes/ns_file_ops.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/base/trace.h"
#include "sensor/state/shutdown_state.h"

namespace {

constexpr size_t kStatRecordSize = sizeof(struct stat);
static_assert(kStatRecordSize == 144, "the stat record is the platform's 144-byte struct stat");

// The status pipe's write end, in the child only; the crash handler uses it.
volatile int g_CrashPipe = -1;

void FileOperationCrashHandler(int signalNumber)
{
    const FileOperationChildResult record{FILE_OP_CHILD_CRASHED, signalNumber};
    if (g_CrashPipe >= 0) {
        ssize_t ignored = write(g_CrashPipe, &record, sizeof(record));
        (void)ignored;
        close(g_CrashPipe);
        g_CrashPipe = -1;
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

const char *ChildCodeFormat(int code)
{
    switch (code) {
    case FILE_OP_CHILD_CRASHED: return "%s (%d, %d, %d) crashed with signal %d";
    case FILE_OP_OPEN_USER_NS: return "%s (%d, %d, %d) failed to open ns/user: %!ERRNO!";
    case FILE_OP_ENTER_USER_NS: return "%s (%d, %d, %d) failed to enter ns/user: %!ERRNO!";
    case FILE_OP_OPEN_MOUNT_NS: return "%s (%d, %d, %d) failed to open ns/mnt: %!ERRNO!";
    case FILE_OP_ENTER_MOUNT_NS: return "%s (%d, %d, %d) failed to enter ns/mnt: %!ERRNO!";
    case FILE_OP_SETGID: return "%s (%d, %d, %d) failed to setgid: %!ERRNO!";
    case FILE_OP_SETUID: return "%s (%d, %d, %d) failed to setuid: %!ERRNO!";
    case FILE_OP_OPEN_FILE: return "%s (%d, %d, %d) failed to open file: %!ERRNO!";
    case FILE_OP_OPEN_NOT_ALLOWED: return "%s (%d, %d, %d) file open not allowed: %!ERRNO!";
    case FILE_OP_FILE_SIZE: return "%s (%d, %d, %d) failed to get file size: %!ERRNO!";
    case FILE_OP_SEND_FD: return "%s (%d, %d, %d) failed to send fd: %!ERRNO!";
    case FILE_OP_RECV_CREDS: return "%s (%d, %d, %d) failed to recv creds: %!ERRNO!";
    case FILE_OP_FSTAT: return "%s (%d, %d, %d) failed to fstat: %!ERRNO!";
    case FILE_OP_STAT: return "%s (%d, %d, %d) failed to stat: %!ERRNO!";
    case FILE_OP_SEND_STAT: return "%s (%d, %d, %d) failed to send stat: %!ERRNO!";
    default: return "%s (%d, %d, %d) failed with unknown error: %!ERRNO!";
    }
}

// Child side: the namespace of pid of the given kind, entered with the
// system calls alone (no trace lines from a forked child). 0, or the open
// code or the enter code with errno set.
int EnterNamespaceInChild(int pid, const char *kind, int nsType, int openCode, int enterCode)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/%s", pid, kind);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // An opening refused for lack of access is reported as failing to enter.
        return errno == EACCES ? enterCode : openCode;
    }
    if (setns(fd, nsType) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return enterCode;
    }
    close(fd);
    return 0;
}

// Child side: the ids directly through the system calls, so that only this
// process changes, never through the C library's process-wide broadcast.
int SetIdsInChild(const FileOperationRequest &request)
{
    if (syscall(SYS_setgid, request.Gid) != 0) {
        return FILE_OP_SETGID;
    }
    if (syscall(SYS_setuid, request.Uid) != 0) {
        return FILE_OP_SETUID;
    }
    // The kernel clears the capabilities of a uid change only when it leaves
    // the root of the current user namespace. A child that entered another
    // user namespace was never that root, so it would keep every capability
    // there and pass any permission check on the namespace's files. It acts
    // for the user, so it holds no more than the user would.
    if (request.Uid != 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        if (syscall(SYS_capset, &header, none) != 0) {
            return FILE_OP_SETUID;
        }
    }
    return 0;
}

// Child side: the credentials message the sensor queued, translated by the
// kernel into the user namespace the child has entered.
int ReceiveCredentials(int socket, FileOperationRequest *request)
{
    const int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        return FILE_OP_RECV_CREDS;
    }
    char data[8];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec vector = {data, sizeof(data)};
    struct msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return FILE_OP_RECV_CREDS;
    }
    if (received != 4) {
        errno = received == 0 ? ENODATA : EBADE;
        return FILE_OP_RECV_CREDS;
    }
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (message.msg_controllen < sizeof(struct cmsghdr) || header == nullptr) {
        errno = EBADMSG;
        return FILE_OP_RECV_CREDS;
    }
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) {
        errno = EBADR;
        return FILE_OP_RECV_CREDS;
    }
    if (header->cmsg_len != CMSG_LEN(sizeof(struct ucred))) {
        errno = EMSGSIZE;
        return FILE_OP_RECV_CREDS;
    }
    struct ucred credentials;
    memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
    request->Uid = static_cast<int>(credentials.uid);
    request->Gid = static_cast<int>(credentials.gid);
    return 0;
}

int SendCredentials(int socket, const FileOperationRequest &request)
{
    int32_t data = request.Uid;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
    struct iovec vector = {&data, sizeof(data)};
    struct msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    const struct ucred credentials = {request.Pid, static_cast<uid_t>(request.Uid), static_cast<gid_t>(request.Gid)};
    memcpy(CMSG_DATA(header), &credentials, sizeof(credentials));
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, 0);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : 0;
}

[[noreturn]] void RunChild(FileOperation *operation, FileOperationRequest request, int sensorEnd, int childEnd,
                           int pipeRead, int pipeWrite)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    prctl(PR_SET_NAME, "sarnel-fuse");
    close(pipeRead);
    close(sensorEnd);

    g_CrashPipe = pipeWrite;
    struct sigaction action = {};
    action.sa_handler = FileOperationCrashHandler;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGSYS, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        sigaction(signalNumber, &action, nullptr);
    }

    int result = 0;
    // The sensor's supplementary groups must not travel into the target's
    // context: the child would keep access the process it acts for lacks.
    // They go before any namespace is entered, where setgroups may be denied.
    if (syscall(SYS_setgroups, 0, nullptr) != 0) {
        result = FILE_OP_SETGID;
    } else if (request.EnterUserNamespace) {
        result = EnterNamespaceInChild(request.Pid, "user", CLONE_NEWUSER, FILE_OP_OPEN_USER_NS,
                                       FILE_OP_ENTER_USER_NS);
        if (result == 0) {
            result = ReceiveCredentials(childEnd, &request);
        }
        if (result == 0) {
            result = operation->RunInChild(childEnd, request);
        }
    } else {
        result = operation->RunInChild(childEnd, request);
    }
    // A failure always names a cause, so the sensor never reads it as success.
    const FileOperationChildResult record{result, result != 0 ? (errno != 0 ? errno : EIO) : 0};
    g_CrashPipe = -1;
    ssize_t ignored = write(pipeWrite, &record, sizeof(record));
    (void)ignored;
    shutdown(childEnd, SHUT_RDWR);
    close(childEnd);
    close(pipeWrite);
    _exit(0);
}

// Sensor side: receives one message of up to length bytes (resolve, stat).
int ReceiveBuffer(int socket, void *buffer, size_t length)
{
    ssize_t received;
    do {
        received = recv(socket, buffer, length, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to recv: %!ERRNO!", error);
        return -error;
    }
    if (received == 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to recv: %!ERRNO!", ENODATA);
        errno = ENODATA;
        return -ENODATA;
    }
    return 0;
}

int SendAll(int socket, const void *data, size_t length)
{
    ssize_t sent;
    do {
        sent = send(socket, data, length, 0);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : 0;
}

// ---- The three operations ---------------------------------------------------------------------------------------

class OpenFileOperation final : public FileOperation {
public:
    OpenFileOperation(const char *path, int flags, bool enterMountNamespace, mode_t mode)
        : FileOperation("open"), m_Path(path), m_Flags(flags), m_EnterMountNamespace(enterMountNamespace),
          m_Mode(mode)
    {
    }

    int RunInChild(int socket, const FileOperationRequest &request) override
    {
        if (m_EnterMountNamespace) {
            const int entered = EnterNamespaceInChild(request.Pid, "mnt", CLONE_NEWNS, FILE_OP_OPEN_MOUNT_NS,
                                                      FILE_OP_ENTER_MOUNT_NS);
            if (entered != 0) {
                return entered;
            }
        }
        const int ids = SetIdsInChild(request);
        if (ids != 0) {
            return ids;
        }
        // Never blocking: a FIFO would hold the child, and the sensor waiting
        // for it, until a writer came. The type is checked on what was opened.
        const int fd = open(m_Path, (m_Flags & ~O_NOATIME) | O_NONBLOCK | O_CLOEXEC, m_Mode & ~S_IFMT);
        if (fd < 0) {
            return FILE_OP_OPEN_FILE;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return FILE_OP_OPEN_FILE;
        }
        const mode_t type = m_Mode & S_IFMT;
        if (type != 0 && (st.st_mode & S_IFMT) != type) {
            close(fd);
            errno = EINVAL;
            return FILE_OP_OPEN_NOT_ALLOWED;
        }
        if ((m_Flags & O_NONBLOCK) == 0) {
            const int current = fcntl(fd, F_GETFL);
            if (current < 0 || fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
                const int error = errno;
                close(fd);
                errno = error;
                return FILE_OP_OPEN_FILE;
            }
        }
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return FILE_OP_FILE_SIZE;
        }
        int64_t size = end;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct iovec vector = {&size, sizeof(size)};
        struct msghdr message = {};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof(fd));
        ssize_t sent;
        do {
            sent = sendmsg(socket, &message, 0);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return FILE_OP_SEND_FD;
        }
        close(fd);
        return 0;
    }

    int ReceiveResult(int socket) override
    {
        int64_t size = 0;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct iovec vector = {&size, sizeof(size)};
        struct msghdr message = {};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t received;
        do {
            received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        } while (received < 0 && errno == EINTR);
        if (received < 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to recv fd: %!ERRNO!", error);
            return -error;
        }
        if (received == 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to recv fd: %!ERRNO!", ENODATA);
            return -ENODATA;
        }
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        int fd = -1;
        if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(&fd, CMSG_DATA(header), sizeof(fd));
        }
        int result = fd;
        if (received != sizeof(size)) {
            result = -EBADE;
        } else if (size == -1) {
            result = -ENOMSG;
        } else if (message.msg_controllen < sizeof(struct cmsghdr) || header == nullptr) {
            result = -EBADMSG;
        } else if (header->cmsg_type != SCM_RIGHTS) {
            result = -EBADR;
        } else if (header->cmsg_len != CMSG_LEN(sizeof(int))) {
            result = -EMSGSIZE;
        }
        // A descriptor that came with a refused message is not leaked.
        if (result < 0 && fd >= 0) {
            close(fd);
        }
        if (result >= 0) {
            m_Size = size;
        }
        return result;
    }

    int64_t Size() const { return m_Size; }

private:
    const char *m_Path;
    int m_Flags;
    bool m_EnterMountNamespace;
    mode_t m_Mode;
    int64_t m_Size = 0;
};

class ResolveFileOperation final : public FileOperation {
public:
    ResolveFileOperation(const char *path, bool enterMountNamespace, char *buffer, uint32_t length)
        : FileOperation("resolve"), m_Path(path), m_EnterMountNamespace(enterMountNamespace), m_Buffer(buffer),
          m_Length(length)
    {
    }

    int RunInChild(int socket, const FileOperationRequest &request) override
    {
        if (m_EnterMountNamespace) {
            const int entered = EnterNamespaceInChild(request.Pid, "mnt", CLONE_NEWNS, FILE_OP_OPEN_MOUNT_NS,
                                                      FILE_OP_ENTER_MOUNT_NS);
            if (entered != 0) {
                return entered;
            }
        }
        if (m_Length < FILE_OP_RESOLVE_MIN_BUFFER) {
            errno = ENAMETOOLONG;
            return FILE_OP_RESOLVE;
        }
        if (SetIdsInChild(request) != 0 || realpath(m_Path, m_Buffer) == nullptr) {
            return FILE_OP_RESOLVE;
        }
        return SendAll(socket, m_Buffer, m_Length) == 0 ? 0 : FILE_OP_SEND_PATH;
    }

    int ReceiveResult(int socket) override { return ReceiveBuffer(socket, m_Buffer, m_Length); }

private:
    const char *m_Path;
    bool m_EnterMountNamespace;
    char *m_Buffer;
    uint32_t m_Length;
};

class StatFileOperation final : public FileOperation {
public:
    StatFileOperation(int descriptor, struct stat *out) : FileOperation("stat"), m_Descriptor(descriptor), m_Out(out)
    {
    }

    int RunInChild(int socket, const FileOperationRequest &request) override
    {
        const int ids = SetIdsInChild(request);
        if (ids != 0) {
            return ids;
        }
        struct stat st;
        if (fstat(m_Descriptor, &st) != 0) {
            return FILE_OP_FSTAT;
        }
        if (SendAll(socket, &st, sizeof(st)) != 0) {
            return FILE_OP_SEND_STAT;
        }
        close(m_Descriptor);
        return 0;
    }

    int ReceiveResult(int socket) override { return ReceiveBuffer(socket, m_Out, sizeof(*m_Out)); }

private:
    int m_Descriptor;
    struct stat *m_Out;
};

// The wrappers' choice of the user namespace: 0 with *enter set, or -1 with
// errno.
int ChooseUserNamespace(int pid, bool enterMountNamespace, bool *enter)
{
    bool same = true;
    const int result = IsSameUserNamespace(pid, &same);
    if (result == -ENOENT) {
        // The target or its namespace file is gone.
        if (enterMountNamespace) {
            errno = ENOENT;
            return -1;
        }
        same = true;
    } else if (result < 0) {
        errno = -result;
        return -1;
    }
    *enter = !same;
    return 0;
}

int WrapperResult(int result)
{
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

} // namespace

int IsSameUserNamespace(int pid, bool *same)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/ns/user", static_cast<int>(getpid()));
    struct stat own;
    if (stat(path, &own) != 0) {
        const int error = errno;
        *same = true;
        if (error == ENOENT || error == ESRCH) {
            errno = ENOENT;
            return 0;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat '%s': %!ERRNO!", path, error);
        return -error;
    }
    snprintf(path, sizeof(path), "/proc/%d/ns/user", pid);
    struct stat target;
    if (stat(path, &target) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat '%s': %!ERRNO!", path, error);
        *same = false;
        return -error;
    }
    *same = own.st_ino == target.st_ino && own.st_dev == target.st_dev;
    return 0;
}

int RunFileOperationAsProcess(FileOperation *operation, const FileOperationRequest &request)
{
    const char *name = operation->Name();
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Create socket for file operation '%s' (%d, %d, %d) failed: %!ERRNO!", name,
                 request.Pid, request.Uid, request.Gid, error);
        return -error;
    }
    const int sensorEnd = sockets[0];
    const int childEnd = sockets[1];
    if (request.EnterUserNamespace) {
        if (SendCredentials(sensorEnd, request) != 0) {
            const int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to send creds for pid %d, uid %d, gid %d: %!ERRNO!", request.Pid,
                     request.Uid, request.Gid, error);
            close(sensorEnd);
            close(childEnd);
            return -error;
        }
        shutdown(sensorEnd, SHUT_WR);
    } else {
        shutdown(sensorEnd, SHUT_WR);
        shutdown(childEnd, SHUT_RD);
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        const int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Create pipe for file operation '%s' (%d, %d, %d) failed: %!ERRNO!", name,
                 request.Pid, request.Uid, request.Gid, error);
        close(sensorEnd);
        close(childEnd);
        return -error;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        close(sensorEnd);
        close(childEnd);
        return -error;
    }
    if (child == 0) {
        RunChild(operation, request, sensorEnd, childEnd, pipeEnds[0], pipeEnds[1]);
    }

    close(pipeEnds[1]);
    close(childEnd);
    int status = 0;
    while (waitpid(child, &status, WUNTRACED | WCONTINUED) < 0 && errno == EINTR) {
    }
    int result = 0;
    if (IsShutdownSignalled() && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
        close(pipeEnds[0]);
        close(sensorEnd);
        return -ESHUTDOWN;
    }
    if (WIFSTOPPED(status) || WIFCONTINUED(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s (%d) failed: child stopped", name, static_cast<int>(child));
        close(pipeEnds[0]);
        close(sensorEnd);
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        errno = ECHILD;
        return -ECHILD;
    }
    FileOperationChildResult record{};
    ssize_t got;
    do {
        got = read(pipeEnds[0], &record, sizeof(record));
    } while (got < 0 && errno == EINTR);
    close(pipeEnds[0]);
    if (got <= 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s (%d, %d, %d) failed: terminated unexpectedly", name, request.Pid,
                 request.Uid, request.Gid);
        result = -EPIPE;
    } else if (got != static_cast<ssize_t>(sizeof(record))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "%s (%d, %d, %d) unexpected data from pipe", name, request.Pid, request.Uid,
                 request.Gid);
        result = -EIO;
    } else if (record.Result == 0) {
        result = operation->ReceiveResult(sensorEnd);
    } else if (record.Result == FILE_OP_CHILD_CRASHED) {
        QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, ChildCodeFormat(FILE_OP_CHILD_CRASHED),
                name, request.Pid, request.Uid, request.Gid, record.Errno);
        errno = ECHILD;
        result = -ECHILD;
    } else {
        // A child that named no cause still failed.
        const int error = record.Errno > 0 ? record.Errno : EIO;
        QvTrace(TRACE_LEVEL_ERROR, QV_TRACE_FACILITY, nullptr, nullptr, 0, ChildCodeFormat(record.Result), name,
                request.Pid, request.Uid, request.Gid, error);
        errno = error;
        result = -error;
    }
    close(sensorEnd);
    return result;
}

int FileOperationOpen(const char *path, int flags, int pid, int uid, int gid, mode_t mode, bool enterMountNamespace,
                      int64_t *size, bool *enteredUserNamespace)
{
    if (enteredUserNamespace != nullptr) {
        *enteredUserNamespace = false;
    }
    bool enter = false;
    if (ChooseUserNamespace(pid, enterMountNamespace, &enter) != 0) {
        return -1;
    }
    if (enteredUserNamespace != nullptr) {
        *enteredUserNamespace = enter;
    }
    OpenFileOperation operation(path, flags, enterMountNamespace, mode);
    const int result = WrapperResult(RunFileOperationAsProcess(&operation, {pid, uid, gid, enter}));
    if (result >= 0 && size != nullptr) {
        *size = operation.Size();
    }
    return result;
}

int FileOperationResolve(const char *path, int pid, int uid, int gid, bool enterMountNamespace, uint32_t bufferLength,
                         char *buffer)
{
    bool enter = false;
    if (ChooseUserNamespace(pid, enterMountNamespace, &enter) != 0) {
        return -1;
    }
    ResolveFileOperation operation(path, enterMountNamespace, buffer, bufferLength);
    return WrapperResult(RunFileOperationAsProcess(&operation, {pid, uid, gid, enter})) < 0 ? -1 : 0;
}

int FileOperationStat(int descriptor, int pid, int uid, int gid, struct stat *out)
{
    StatFileOperation operation(descriptor, out);
    return WrapperResult(RunFileOperationAsProcess(&operation, {pid, uid, gid, pid != -1})) < 0 ? -1 : 0;
}
