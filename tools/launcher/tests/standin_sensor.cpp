// A stand-in of the sensor program for the launcher's and the control tool's
// tests. It takes its roots from SARNEL_TEST_ROOT and records what happens to
// it, one line per event, in "<log root>/standin.record":
//   start <pid>        at every start
//   ready <pid>        once it holds the sensor's PID file
//   signal <NAME>      for each SIGHUP, SIGQUIT, SIGTERM and SIGCONT
// SARNEL_STANDIN_PLAN is a comma-separated list of what each start does, the
// last entry for all later ones:
//   exit:<n>  ends at once with status n
//   kill:<n>  ends by signal n
//   run       holds the PID file and records signals; SIGTERM (followed by
//             the SIGCONT a launcher sends, waited for up to 2 s) ends it
//             with status 15
//   hold      like run, but SIGTERM does not end it; SIGHUP ends it with
//             status 9

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/base/product_roots.h"
#include "sensor/state/pid_file.h"

namespace {

std::string RecordPath() { return QvLogPath("standin.record"); }

void Record(const std::string &line)
{
    const int fd = open(RecordPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// Starts recorded before this one.
size_t EarlierStarts()
{
    FILE *file = fopen(RecordPath().c_str(), "re");
    if (file == nullptr) {
        return 0;
    }
    size_t count = 0;
    char line[128];
    while (fgets(line, sizeof(line), file) != nullptr) {
        count += strncmp(line, "start ", 6) == 0 ? 1 : 0;
    }
    fclose(file);
    return count;
}

std::string PlanEntry(size_t index)
{
    const char *plan = getenv("SARNEL_STANDIN_PLAN");
    std::vector<std::string> entries;
    std::string text = plan != nullptr ? plan : "run";
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        entries.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return entries[index < entries.size() ? index : entries.size() - 1];
}

const char *SignalName(int signal)
{
    switch (signal) {
    case SIGHUP:
        return "HUP";
    case SIGQUIT:
        return "QUIT";
    case SIGTERM:
        return "TERM";
    case SIGCONT:
        return "CONT";
    default:
        return "OTHER";
    }
}

[[noreturn]] void Run(bool hold)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGHUP, SIGQUIT, SIGTERM, SIGCONT}) {
        sigaddset(&signals, signal);
    }
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    if (!NT_SUCCESS(CreateSensorPidFile())) {
        Record("pidfile-failed");
        _exit(2);
    }
    Record("ready " + std::to_string(getpid()));
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            _exit(3);
        }
        Record(std::string("signal ") + SignalName(signal));
        if (hold && signal == SIGHUP) {
            RemoveSensorPidFile();
            _exit(9);
        }
        if (signal == SIGTERM) {
            sigset_t cont;
            sigemptyset(&cont);
            sigaddset(&cont, SIGCONT);
            const timespec wait = {2, 0};
            if (sigtimedwait(&cont, nullptr, &wait) == SIGCONT) {
                Record("signal CONT");
            }
            if (!hold) {
                RemoveSensorPidFile();
                _exit(15);
            }
        }
    }
}

} // namespace

int main()
{
    QvApplyTestRootFromEnvironment();
    const size_t index = EarlierStarts();
    Record("start " + std::to_string(getpid()));
    const std::string action = PlanEntry(index);
    if (action.rfind("exit:", 0) == 0) {
        _exit(atoi(action.c_str() + 5));
    }
    if (action.rfind("kill:", 0) == 0) {
        const int signal = atoi(action.c_str() + 5);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        ::signal(signal, SIG_DFL);
        raise(signal);
        _exit(4);
    }
    Run(action == "hold");
}
