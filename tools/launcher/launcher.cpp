// sarneld: holds its lock file, clears the state values of the previous
// sensor run, then starts the kernel-module sensor as its child, forwards
// the stop and reload signals to it and starts it again, within a limit of
// quick restarts in a row. One thread; the signals of interest are blocked
// and taken with sigwait.

#define QV_TRACE_FACILITY 25

#include "tools/launcher/launcher.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/product_roots.h"
#include "runtime/base/trace.h"
#include "sensor/stores/settings_store.h"

extern char **environ;

namespace launcher {

namespace {

constexpr char kSensorName[] = "sarnel-sensor";

struct Options {
    bool Foreground = false;
    ULONG MaxQuickRestarts = 10;
    ULONG QuickSeconds = 10;
};

struct Supervision {
    pid_t Child = -1;
    ULONG64 Start = 0; // 100-ns units of the raw monotonic clock
    ULONG QuickRestarts = 0;
    bool Stopping = false;
    int LockFd = -1;
};

ULONG64 MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<ULONG64>(now.tv_sec) * 10000000ull + static_cast<ULONG64>(now.tv_nsec) / 100;
}

[[noreturn]] void Exit(Supervision *state, int status)
{
    QvSyslog(LOG_INFO, "exiting");
    if (state != nullptr && state->LockFd >= 0) {
        lockf(state->LockFd, F_ULOCK, 0);
        close(state->LockFd);
        state->LockFd = -1;
    }
    exit(status);
}

bool ParseCount(const char *text, ULONG *value)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long parsed = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFul) {
        return false;
    }
    *value = static_cast<ULONG>(parsed);
    return true;
}

void ReadOptions(int argc, char **argv, Options *options)
{
    optind = 1;
    opterr = 0;
    for (;;) {
        const int c = getopt(argc, argv, ":fn:t:");
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'f':
            options->Foreground = true;
            break;
        case 'n':
        case 't':
            if (!ParseCount(optarg, c == 'n' ? &options->MaxQuickRestarts : &options->QuickSeconds)) {
                QvSyslog(LOG_ERR, "option -%c requires a numeric argument", c);
                Exit(nullptr, 1);
            }
            break;
        case ':':
            QvSyslog(LOG_ERR, "option -%c requires an argument", optopt);
            Exit(nullptr, 1);
        default:
            QvSyslog(LOG_ERR, "invalid option -%c", optopt);
            Exit(nullptr, 1);
        }
    }
}

void TakeLock(Supervision *state)
{
    const std::string path = QvRunPath("sarneld.pid");
    state->LockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state->LockFd < 0) {
        QvSyslog(LOG_ERR, "Couldn't open PID/lock file: %m");
        Exit(nullptr, 1);
    }
    if (lockf(state->LockFd, F_TLOCK, 0) != 0) {
        QvSyslog(LOG_ERR, "Couldn't lock PID/lock file: %m");
        Exit(state, 1);
    }
    if (ftruncate(state->LockFd, 0) != 0) {
        QvSyslog(LOG_ERR, "Couldn't truncate PID file: %m");
        Exit(state, 1);
    }
    const std::string text = std::to_string(getpid()) + "\n";
    if (pwrite(state->LockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        QvSyslog(LOG_ERR, "Couldn't write PID file: %m");
    }
}

// The values that describe the previous sensor run.
void ClearSensorState()
{
    if (!NT_SUCCESS(SimpleStoreInitialize())) {
        QvSyslog(LOG_INFO, "WARNING: unable to clear --rfm-history (init)");
        return;
    }
    NTSTATUS status = SimpleStoreDelete(&SettingsKey::RfmHistory);
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND) {
        QvSyslog(LOG_DEBUG, "Cleared --rfm-history");
    } else {
        QvSyslog(LOG_INFO, "WARNING: unable to clear --rfm-history: 0x%x", static_cast<unsigned>(status));
    }
    status = SimpleStoreDelete(&SettingsKey::SfmNextState);
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND) {
        QvSyslog(LOG_DEBUG, "Cleared SFM next state");
    } else {
        QvSyslog(LOG_INFO, "WARNING: unable to clear SFM next state: 0x%x", static_cast<unsigned>(status));
    }
    status = SimpleStoreDelete(&SettingsKey::SfmCurrentState);
    if (NT_SUCCESS(status) || status == STATUS_NOT_FOUND) {
        QvSyslog(LOG_DEBUG, "Cleared --sfm-state");
    } else {
        QvSyslog(LOG_INFO, "WARNING: unable to clear --sfm-state: 0x%x", static_cast<unsigned>(status));
    }
    SimpleStoreClose();
}

void StartSensor(Supervision *state)
{
    const std::string path = QvInstallPath(kSensorName);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        QvSyslog(LOG_ERR, "Couldn't fork: %m");
        Exit(state, 1);
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The launcher may have died before the request took effect.
        if (getppid() != parent) {
            _exit(1);
        }
        QvSyslog(LOG_NOTICE, "Running %s", path.c_str());
        char *const argv[] = {const_cast<char *>(kSensorName), nullptr};
        execve(path.c_str(), argv, environ);
        QvSyslog(LOG_ERR, "Could not exec %s: %m", path.c_str());
        _exit(1);
    }
    state->Child = child;
    state->Start = MonotonicNow();
    state->Stopping = false;
}

void Restart(Supervision *state, const Options &options)
{
    const ULONG64 seconds = (MonotonicNow() - state->Start) / 10000000ull;
    if (seconds < options.QuickSeconds) {
        state->QuickRestarts++;
    } else {
        state->QuickRestarts = 1;
    }
    sleep(1);
    if (state->QuickRestarts > options.MaxQuickRestarts) {
        QvSyslog(LOG_INFO, "Respawn count exceeded maximum");
        Exit(state, 1);
    }
    StartSensor(state);
}

// Handles one SIGCHLD; returns whether the launcher goes on.
bool ReapSensor(Supervision *state, const Options &options)
{
    int status = 0;
    const pid_t pid = state->Child;
    // SIGCHLDs merge, and one can come for a change an earlier wait already
    // reported (a stop and a continue in quick succession): while running,
    // the wait must not block, or the signals behind it would never be taken.
    const pid_t done = waitpid(pid, &status, state->Stopping ? 0 : WNOHANG | WUNTRACED | WCONTINUED);
    if (done < 0) {
        QvSyslog(LOG_ERR, "waitpid on sarnel-sensor[%d] failed: %m", pid);
        Exit(state, 1);
    }
    if (done == 0) {
        return true;
    }
    if (WIFSTOPPED(status)) {
        QvSyslog(LOG_INFO, "sarnel-sensor[%d] stopped by signal %s", pid, strsignal(WSTOPSIG(status)));
        return true;
    }
    if (WIFCONTINUED(status)) {
        QvSyslog(LOG_INFO, "sarnel-sensor[%d] resumed", pid);
        return true;
    }
    if (WIFSIGNALED(status)) {
        QvSyslog(LOG_INFO, "sarnel-sensor [%d] terminated by signal %d %s", pid, WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
        if (state->Stopping) {
            return false;
        }
    } else {
        QvSyslog(LOG_INFO, "sarnel-sensor[%d] exited with status %d", pid, WEXITSTATUS(status));
        if (WEXITSTATUS(status) == 0 || state->Stopping) {
            return false;
        }
    }
    Restart(state, options);
    return true;
}

} // namespace

int LauncherMain(int argc, char **argv)
{
    QvApplyTestRootFromEnvironment();
    InitializeLauncherTraceLog();

    Options options;
    ReadOptions(argc, argv, &options);
    if (!options.Foreground && daemon(0, 0) != 0) {
        QvSyslog(LOG_ERR, "unable to daemonize: %m");
        Exit(nullptr, 1);
    }
    QvSyslog(LOG_INFO, "starting");

    Supervision state;
    TakeLock(&state);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGQUIT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    ClearSensorState();
    StartSensor(&state);

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            Exit(&state, 1);
        }
        if (signal == SIGCHLD) {
            if (!ReapSensor(&state, options)) {
                break;
            }
            continue;
        }
        QvSyslog(LOG_DEBUG, "forwarding signal %d %s to sarnel-sensor[%d]", signal, strsignal(signal), state.Child);
        const int sent = kill(state.Child, signal);
        if (signal == SIGTERM) {
            state.Stopping = true;
            if (sent == 0) {
                QvSyslog(LOG_DEBUG, "sending SIGCONT to sarnel-sensor[%d]", state.Child);
                kill(state.Child, SIGCONT);
            }
        } else {
            state.Stopping = false;
        }
    }
    Exit(&state, 0);
}

} // namespace launcher
