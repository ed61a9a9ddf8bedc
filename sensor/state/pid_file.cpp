// The sensor's PID file. The exclusive flock on it, not its existence, says
// that a sensor runs: a file whose lock can be taken was left by a sensor that
// died and is replaced.

#define QV_TRACE_FACILITY 6

#include "sensor/state/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/base/product_roots.h"
#include "runtime/base/status.h"
#include "runtime/base/trace.h"

namespace {

std::mutex g_PidLock;
int g_PidFd = -1; // the created file, locked while open
bool g_PidFileExisted = false;

std::string PidFilePath() { return QvRunPath("sarnel-sensor.pid"); }

// Whether the path still names the open file fd.
bool PathNamesFile(int fd, const std::string &path)
{
    struct stat held {};
    struct stat current {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
           held.st_ino == current.st_ino;
}

// Unlinks the path when it still names fd's file, whose lock the caller holds:
// a file another instance created in the meantime is never removed.
int UnlinkPidFile(int fd, const std::string &path)
{
    struct stat held {};
    struct stat current {};
    int error = 0;
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &current) != 0) {
        error = errno;
    } else if (held.st_dev != current.st_dev || held.st_ino != current.st_ino) {
        return 0;
    } else if (unlink(path.c_str()) != 0) {
        error = errno;
    }
    if (error == ENOENT) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PID file doesn't exist, not removing");
    } else if (error != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "failed to remove PID file: %!ERRNO!", error);
    }
    return error;
}

// Takes the lock of an existing file to learn whether its sensor still runs;
// a stale file is removed while the probe lock is held. Closes probe.
NTSTATUS ProbeExistingPidFile(int probe, const std::string &path)
{
    for (int attempt = 1;; attempt++) {
        if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
            g_PidFileExisted = true;
            UnlinkPidFile(probe, path);
            close(probe);
            return STATUS_SUCCESS;
        }
        int error = errno;
        if (error == EWOULDBLOCK) {
            g_PidFileExisted = true;
            close(probe);
            return STATUS_LOCK_NOT_GRANTED;
        }
        if (error != EINTR) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Fatal error when checking for sensor pidfile : %!ERRNO!", error);
            close(probe);
            return STATUS_UNSUCCESSFUL;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "EINTR when checking for sensor pidfile. Attempt %d.", attempt);
        if (attempt == 3) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Reached retry limit checking for sensor pidfile");
            close(probe);
            return STATUS_UNSUCCESSFUL;
        }
    }
}

} // namespace

NTSTATUS CreateSensorPidFile()
{
    std::lock_guard<std::mutex> guard(g_PidLock);
    std::string path = PidFilePath();

    g_PidFileExisted = false;
    int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        NTSTATUS status = ProbeExistingPidFile(probe, path);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        if (error == EEXIST) {
            QV_TRACE(TRACE_LEVEL_ERROR, "PID file already exists, not writing: %!ERRNO!", error);
            return STATUS_PROCESS_OBJECT_EXISTS;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating PID file: %!ERRNO!", error);
        return STATUS_UNSUCCESSFUL;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PID file cannot be locked: %!ERRNO!", errno);
        close(fd);
        return STATUS_LOCK_NOT_GRANTED;
    }
    // Between the creation and the lock, another starting instance may have
    // taken the new file for stale and removed it; that instance goes on.
    if (!PathNamesFile(fd, path)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PID file was replaced before it could be locked");
        close(fd);
        return STATUS_LOCK_NOT_GRANTED;
    }

    char text[14];
    ULONG length = 0;
    NTSTATUS status = QvSnprintf(&length, text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        if (NT_SUCCESS(status)) {
            status = STATUS_BUFFER_OVERFLOW;
        }
        QV_TRACE(TRACE_LEVEL_ERROR, "Error converting PID: %!STATUS!", status);
        unlink(path.c_str());
        close(fd);
        return status;
    }

    g_PidFd = fd;
    ULONG written = 0;
    while (written < length) {
        ssize_t n = write(fd, text + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error writing PID file: %!ERRNO!", n < 0 ? errno : EIO);
            return STATUS_UNSUCCESSFUL;
        }
        written += static_cast<ULONG>(n);
    }
    return STATUS_SUCCESS;
}

namespace {

// Reads and parses the PID text of an open PID file; fd stays open.
int ReadPidFromFile(int fd)
{
    char text[15] = {};
    ssize_t n;
    do {
        n = read(fd, text, sizeof(text) - 1);
    } while (n < 0 && errno == EINTR);
    int error = errno;
    if (n < 0) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error reading PID file: %!STATUS!", QvErrnoToStatus(error));
        return -error;
    }

    errno = 0;
    long pid = strtol(text, nullptr, 10);
    if (errno != 0) {
        error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "strtol error: %!ERRNO!", error);
        return -error;
    }
    if (pid <= 0 || pid > INT_MAX) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Invalid PID: %ld", pid);
        return -ERANGE;
    }
    return static_cast<int>(pid);
}

// Whether /proc/locks lists a granted flock on the file: lines of the form
// "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
// waiter's line carries "->" after the number and is not a holder.
bool IsFileFlocked(const struct stat &file)
{
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return false;
    }
    bool held = false;
    char line[256];
    while (!held && fgets(line, sizeof(line), locks) != nullptr) {
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        long long holder = 0;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        const char *colon = strchr(line, ':');
        if (colon == nullptr ||
            sscanf(colon + 1, " %15s %15s %15s %lld %x:%x:%llu", kind, mode, access, &holder, &major, &minor,
                   &inode) != 7) {
            continue;
        }
        held = strcmp(kind, "FLOCK") == 0 && strcmp(access, "WRITE") == 0 && major == gnu_dev_major(file.st_dev) &&
               minor == gnu_dev_minor(file.st_dev) && inode == static_cast<unsigned long long>(file.st_ino);
    }
    fclose(locks);
    return held;
}

} // namespace

int ReadSensorPidFile()
{
    std::string path = PidFilePath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Error opening PID file: %!ERRNO!", error);
        return -error;
    }
    int pid = ReadPidFromFile(fd);
    close(fd);
    return pid;
}

int ReadLockedSensorPidFile()
{
    std::string path = PidFilePath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        QV_TRACE(TRACE_LEVEL_ERROR, "Error opening PID file: %!ERRNO!", error);
        return -error;
    }
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        close(fd);
        QV_TRACE(TRACE_LEVEL_ERROR, "PID file is not a regular file");
        return -EINVAL;
    }
    int pid = ReadPidFromFile(fd);
    close(fd);
    if (pid > 0 && !IsFileFlocked(file)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PID file is not locked: no sensor runs");
        return -ESRCH;
    }
    return pid;
}

int RemoveSensorPidFile()
{
    std::lock_guard<std::mutex> guard(g_PidLock);
    // Without a file of its own the process must not remove another
    // instance's. Unlinking before closing keeps the file locked until it is
    // gone, so a starting instance never takes it for stale.
    if (g_PidFd < 0) {
        return 0;
    }
    int error = UnlinkPidFile(g_PidFd, PidFilePath());
    close(g_PidFd);
    g_PidFd = -1;
    return error;
}

bool PidFileExistedAtStart()
{
    std::lock_guard<std::mutex> guard(g_PidLock);
    return g_PidFileExisted;
}

NTSTATUS AcquireSensorPidFile()
{
    NTSTATUS status = CreateSensorPidFile();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Error creating PID file: %!STATUS!.", status);
        if (status == STATUS_LOCK_NOT_GRANTED) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Failed to acquire lock; is another sensor instance running?");
        }
        return status;
    }
    if (PidFileExistedAtStart()) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PID file exists on sensor startup");
    }
    return STATUS_SUCCESS;
}
