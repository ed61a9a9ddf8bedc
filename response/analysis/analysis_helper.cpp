// The prediction helper's start-up pieces and the opening of the target.

#define QV_TRACE_FACILITY 13

#include "response/analysis/analysis_helper.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

// Allowed calls of the helper, tested in this order.
constexpr ULONG kAllowedCalls[] = {
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn,
    SYS_exit_group,   SYS_exit,           SYS_read,
    SYS_readv,        SYS_preadv,         SYS_pread64,
    SYS_write,        SYS_writev,         SYS_pwritev,
    SYS_pwrite64,     SYS_lseek,          SYS_fcntl,
    SYS_ioctl,        SYS_getrandom,      SYS_brk,
    SYS_mmap,         SYS_munmap,         SYS_mprotect,
    SYS_madvise,      SYS_fadvise64,      SYS_futex,
    SYS_open,         SYS_openat,         SYS_close,
    SYS_execve,       SYS_execveat,       SYS_set_tid_address,
    SYS_uname,        SYS_arch_prctl,     SYS_readlink,
    SYS_readlinkat,   SYS_access,         SYS_faccessat,
    SYS_getcwd,       SYS_fstat,          SYS_newfstatat,
    SYS_stat,         SYS_personality,    SYS_set_robust_list,
    SYS_getrlimit,    SYS_prlimit64,      SYS_sched_getaffinity,
    SYS_prctl,        SYS_clock_gettime,  SYS_statfs,
    SYS_setfsuid,     SYS_setfsgid,       SYS_gettimeofday,
    SYS_getpid,       SYS_gettid,         SYS_getuid,
    SYS_sigaltstack,  SYS_tgkill,         SYS_rseq,
    SYS_mremap,
};
static_assert(sizeof(kAllowedCalls) / sizeof(kAllowedCalls[0]) == 58);

const char *const kArguments[6][4] = {
    {"/opt/Velmonquist/sarnel-fqpredict", "--log-level", "0", nullptr},
    {"/opt/Velmonquist/sarnel-fqpredict", "--log-level", "1", nullptr},
    {"/opt/Velmonquist/sarnel-fqpredict", "--log-level", "2", nullptr},
    {"/opt/Velmonquist/sarnel-fqpredict", "--log-level", "3", nullptr},
    {"/opt/Velmonquist/sarnel-fqpredict", "--log-level", "4", nullptr},
    {"/opt/Velmonquist/sarnel-fqpredict", "--log-level", "5", nullptr},
};

constexpr int kOpenFlags = O_RDONLY | O_NOATIME | O_CLOEXEC;

// Opens path (beneath rootFd when it is not -1); O_NOATIME is dropped when
// the caller does not own the file. -1 with errno on failure.
int OpenTargetFile(int rootFd, const char *path)
{
    for (int flags : {kOpenFlags, kOpenFlags & ~O_NOATIME}) {
        int fd;
        if (rootFd >= 0) {
            open_how how{};
            how.flags = static_cast<ULONG64>(flags);
            how.resolve = RESOLVE_IN_ROOT;
            fd = static_cast<int>(syscall(SYS_openat2, rootFd, path, &how, sizeof(how)));
        } else {
            fd = open(path, flags);
        }
        if (fd >= 0 || errno != EPERM) {
            return fd;
        }
    }
    return -1;
}

// Opens the target in a short-lived child whose fs uid and gid are the
// process's, so the kernel checks its access, not the sensor's; the child
// hands the descriptor back over a socket pair.
int OpenAsCredentials(int rootFd, const char *path, uid_t uid, gid_t gid)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        int saved = errno;
        close(pair[0]);
        close(pair[1]);
        errno = saved;
        return -1;
    }
    if (child == 0) {
        // Raw calls: only this thread of the child exists.
        syscall(SYS_setfsgid, gid);
        syscall(SYS_setfsuid, uid);
        int fd = OpenTargetFile(rootFd, path);
        int error = fd < 0 ? errno : 0;
        msghdr message{};
        iovec part{&error, sizeof(error)};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(header), &fd, sizeof(fd));
        }
        _exit(sendmsg(pair[1], &message, MSG_NOSIGNAL) < 0 ? 1 : 0);
    }
    close(pair[1]);
    int error = EIO;
    int fd = -1;
    msghdr message{};
    iovec part{&error, sizeof(error)};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received == static_cast<ssize_t>(sizeof(error))) {
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(&fd, CMSG_DATA(header), sizeof(fd));
        }
    } else {
        error = EIO;
    }
    close(pair[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        errno = error != 0 ? error : EIO;
    }
    return fd;
}

NTSTATUS FailWithErrno(int error)
{
    NTSTATUS status = QvErrnoToStatus(error);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

} // namespace

const unsigned char AnalysisTestSample[ANALYSIS_TEST_SAMPLE_LENGTH] = {
    0x7F, 0x45, 0x4C, 0x46, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x3E,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x38, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x4A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xBF, 0x01, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x35,
    0x10, 0x00, 0x00, 0x00, 0xBA, 0x37, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xB8, 0x3C, 0x00, 0x00, 0x00, 0x31, 0xFF, 0x0F,
    0x05, 0x53, 0x74, 0x61, 0x74, 0x69, 0x63, 0x20, 0x61, 0x6E, 0x61, 0x6C, 0x79, 0x73, 0x69, 0x73, 0x20, 0x74, 0x65,
    0x73, 0x74, 0x20, 0x73, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x3A, 0x20, 0x74, 0x68, 0x69, 0x73, 0x20, 0x70, 0x72, 0x6F,
    0x67, 0x72, 0x61, 0x6D, 0x20, 0x69, 0x73, 0x20, 0x68, 0x61, 0x72, 0x6D, 0x6C, 0x65, 0x73, 0x73, 0x2E, 0x0A, 0x53,
    0x74, 0x61, 0x74, 0x69, 0x63, 0x20, 0x61, 0x6E, 0x61, 0x6C, 0x79, 0x73, 0x69, 0x73, 0x20, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x73, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x3A, 0x20, 0x74, 0x68, 0x69, 0x73, 0x20, 0x70, 0x72, 0x6F, 0x67, 0x72,
    0x61, 0x6D, 0x20, 0x69, 0x73, 0x20, 0x68, 0x61, 0x72, 0x6D, 0x6C, 0x65, 0x73, 0x73, 0x2E, 0x0A, 0x53, 0x74, 0x61,
    0x74, 0x69, 0x63, 0x20, 0x61, 0x6E, 0x61, 0x6C, 0x79, 0x73, 0x69, 0x73, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x73,
    0x61, 0x6D, 0x70, 0x6C, 0x65, 0x3A, 0x20, 0x74, 0x68, 0x69, 0x73, 0x20, 0x70, 0x72, 0x6F, 0x67, 0x72, 0x61, 0x6D,
    0x20, 0x69, 0x73, 0x20, 0x68, 0x61, 0x72, 0x6D, 0x6C, 0x65, 0x73, 0x73, 0x2E, 0x0A, 0x53, 0x74, 0x61, 0x74, 0x69,
    0x63, 0x20, 0x61, 0x6E, 0x61, 0x6C, 0x79,
};

void BuildAnalysisHelperFilter(SeccompFilter *filter)
{
    filter->Reset();
    // Without the x32 check: x32 numbers match no allowed call and are
    // killed by the last instruction.
    filter->LoadArch();
    filter->m_Instructions[filter->m_Count++] = {SECCOMP_OP_JUMP_EQUAL, 1, 0, SECCOMP_ARCH_X86_64};
    filter->AppendKillProcess();
    filter->AllowSyscalls(kAllowedCalls, sizeof(kAllowedCalls) / sizeof(kAllowedCalls[0]));
    filter->AppendKillProcess();
}

NTSTATUS BuildAnalysisHelperPaths(const char *installDirectory, AnalysisHelperPaths *paths)
{
    static const char *const kNames[4] = {"sarnel-fq", "sarnel-predict", "sarnel-fqpredict", "libsarnelfqp.so.3"};
    paths->Paths[0] = "/proc/self";
    paths->Paths[1] = "/usr/lib";
    paths->Paths[2] = "/usr/lib64";
    paths->Paths[3] = "/lib";
    paths->Paths[4] = "/lib64";
    for (ULONG i = 0; i < 4; ++i) {
        int n = snprintf(paths->Storage[i], sizeof(paths->Storage[i]), "%s/%s", installDirectory, kNames[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(paths->Storage[i])) {
            return STATUS_NAME_TOO_LONG;
        }
        paths->Paths[5 + i] = paths->Storage[i];
    }
    paths->Paths[ANALYSIS_HELPER_PATH_COUNT] = nullptr;
    return STATUS_SUCCESS;
}

const char *const *AnalysisHelperArguments(LONG traceLevel)
{
    return kArguments[traceLevel >= 0 && traceLevel <= 5 ? traceLevel : 2];
}

bool MatchTestSample(const unsigned char *bytes, size_t length, LONG *verdictClass, UCHAR *disposition)
{
    // Verdict by byte 330 (A-G), disposition by byte 333 (H-X: none).
    static const LONG kClasses[7] = {6, 5, 4, 3, 0, 2, 1};
    static const UCHAR kDispositions[7] = {8, 7, 6, 5, 2, 4, 3};
    if (length != ANALYSIS_TEST_TARGET_LENGTH || memcmp(bytes, AnalysisTestSample, sizeof(AnalysisTestSample)) != 0) {
        return false;
    }
    const unsigned char verdict = bytes[330];
    const unsigned char forced = bytes[333];
    if (verdict < 'A' || verdict > 'G') {
        return false;
    }
    UCHAR value;
    if (forced >= 'A' && forced <= 'G') {
        value = kDispositions[forced - 'A'];
    } else if (forced == 'Y') {
        value = 1;
    } else if (forced == 'Z') {
        value = 0;
    } else {
        return false;
    }
    *verdictClass = kClasses[verdict - 'A'];
    *disposition = value;
    return true;
}

NTSTATUS OpenAnalysisTarget(const char *path, pid_t pid, bool inProcessRoot, AnalysisTarget *target)
{
    *target = {-1, 0, false, 0, 0};
    int rootFd = -1;
    if (inProcessRoot) {
        // The process's root as a directory; the path is resolved beneath it
        // as that root, so a container's absolute link stays in the container.
        char root[64];
        snprintf(root, sizeof(root), "/proc/%d/root", static_cast<int>(pid));
        rootFd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) {
            int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s' for StaticAnalysis: %!ERRNO!", path, error);
            return FailWithErrno(error);
        }
    }
    int fd = OpenTargetFile(rootFd, path);
    if (fd < 0 && errno == EACCES) {
        if (pid <= 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Pid not available for StaticAnalysis");
            if (rootFd >= 0) {
                close(rootFd);
            }
            return FailWithErrno(EACCES);
        }
        char procDir[64];
        snprintf(procDir, sizeof(procDir), "/proc/%d/", static_cast<int>(pid));
        struct stat st {};
        if (lstat(procDir, &st) != 0) {
            int error = errno;
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to stat proc dir '%s': %!ERRNO!", procDir, error);
            if (rootFd >= 0) {
                close(rootFd);
            }
            return FailWithErrno(error);
        }
        fd = OpenAsCredentials(rootFd, path, st.st_uid, st.st_gid);
        if (fd >= 0) {
            target->WithCredentials = true;
            target->Uid = st.st_uid;
            target->Gid = st.st_gid;
        }
    }
    int error = errno;
    if (rootFd >= 0) {
        close(rootFd);
    }
    if (fd < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to open file '%s' for StaticAnalysis: %!ERRNO!", path, error);
        return FailWithErrno(error);
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to get file size of '%s' for StaticAnalysis: %!ERRNO!", path, error);
        close(fd);
        return FailWithErrno(error);
    }
    target->Fd = fd;
    target->Size = static_cast<ULONG64>(end);
    return STATUS_SUCCESS;
}
