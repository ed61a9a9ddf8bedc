// The reload request to the running sensor. The PID file names a process
// only while its lock is held; before the signal the process is pinned by a
// pidfd and its program checked to be one of the installed sensor programs,
// so a stale file or a reused PID never earns another process a SIGHUP.

#define QV_TRACE_FACILITY 25

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "sensor/state/pid_file.h"
#include "tools/ctl/ctl_tool.h"

namespace ctl {

namespace {

constexpr const char *kSensorPrograms[] = {"sarnel-sensor", "sarnel-sensor-bpf"};

// The process's number as this process's /proc sees it: after joining the
// host's mount namespace that /proc may belong to another PID namespace, and
// the pidfd's fdinfo gives the number there.
int ProcPidOf(int pidfd, int pid)
{
    if (pidfd < 0) {
        return pid;
    }
    const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    FILE *info = fopen(path.c_str(), "re");
    if (info == nullptr) {
        return pid;
    }
    int procPid = pid;
    char line[128];
    while (fgets(line, sizeof(line), info) != nullptr) {
        if (strncmp(line, "Pid:", 4) == 0) {
            procPid = atoi(line + 4);
            break;
        }
    }
    fclose(info);
    return procPid;
}

// Whether the process runs one of the installed sensor programs: its
// executable is the file installed under that name, or the text of its link
// is that file's path marked " (deleted)" after an in-place upgrade.
bool IsSensorProgram(int procPid)
{
    if (procPid <= 0) {
        return false;
    }
    const std::string exe = "/proc/" + std::to_string(procPid) + "/exe";
    struct stat running {};
    const bool haveRunning = stat(exe.c_str(), &running) == 0;
    char target[PATH_MAX + 16];
    const ssize_t length = readlink(exe.c_str(), target, sizeof(target) - 1);
    const std::string linkText = length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
    for (const char *name : kSensorPrograms) {
        const std::string installed = QvInstallPath(name);
        struct stat program {};
        if (haveRunning && stat(installed.c_str(), &program) == 0 && program.st_dev == running.st_dev &&
            program.st_ino == running.st_ino) {
            return true;
        }
        char resolved[PATH_MAX];
        std::string path = realpath(installed.c_str(), resolved) != nullptr ? resolved : installed;
        if (!linkText.empty() && linkText == path + " (deleted)") {
            return true;
        }
    }
    return false;
}

} // namespace

void SignalSensorReload()
{
    const int pid = ReadLockedSensorPidFile();
    if (pid < 0) {
        fprintf(stderr, "Failed to get sarnel PID from PID file %s: %s\n", QvRunPath("sarnel-sensor.pid").c_str(),
                strerror(-pid));
        return;
    }
    // Pin the process first: whatever the checks below see stays the process
    // the signal reaches.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno != ENOSYS) {
        fprintf(stderr, "Failed to send SIGHUP to sarnel process (PID %d): %s\n", pid, strerror(errno));
        return;
    }
    if (!IsSensorProgram(ProcPidOf(pidfd, pid))) {
        QV_TRACE(TRACE_LEVEL_ERROR, "PID %d of the PID file does not run a sensor program", pid);
        fprintf(stderr, "Failed to send SIGHUP to sarnel process (PID %d): %s\n", pid,
                "the process is not a sensor program");
        if (pidfd >= 0) {
            close(pidfd);
        }
        return;
    }
    const long result = pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, SIGHUP, nullptr, 0) : kill(pid, SIGHUP);
    const int error = errno;
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (result != 0) {
        fprintf(stderr, "Failed to send SIGHUP to sarnel process (PID %d): %s\n", pid, strerror(error));
    }
}

} // namespace ctl
