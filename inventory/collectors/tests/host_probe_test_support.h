#pragma once
// Test equipment of the probes that read the host: real child processes
// with chosen arguments and environment, and fake process folders.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/collectors/tests/collector_test_support.h"
#include "inventory/interpreter/tests/search_test_support.h"
#include "runtime/testing/exec_ready.h"

namespace VCI::testing {

// A child that runs a program (the first argument unless named apart) with
// exactly the given arguments and environment; the constructor returns once the program has replaced the
// child (its close-on-exec pipe closed, its command line laid out). Killed and reaped on destruction.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                 const std::string &program = std::string())
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char *> argv, envp;
        for (const std::string &a : arguments) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (const std::string &e : environment) {
            envp.push_back(const_cast<char *>(e.c_str()));
        }
        envp.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            close(ready[0]);
            execve(program.empty() ? argv[0] : program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(ready[1]);
        char byte = 0;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        qv::testing::WaitForCommandLine(m_Pid);
    }

    // A child of the test itself (no program run) that first runs the step,
    // then reports and waits to be killed.
    template <class Step>
    static ChildProcess Forked(Step step)
    {
        ChildProcess child;
        int ready[2];
        if (pipe(ready) != 0) {
            return child;
        }
        child.m_Pid = fork();
        if (child.m_Pid == 0) {
            close(ready[0]);
            const char ok = step() ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char ok = 0;
        child.m_StepOk = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        return child;
    }

    ChildProcess(ChildProcess &&other) noexcept : m_Pid(other.m_Pid), m_StepOk(other.m_StepOk) { other.m_Pid = -1; }
    ChildProcess &operator=(ChildProcess &&) = delete;
    ~ChildProcess() { Stop(); }

    void Stop()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
        }
    }
    pid_t Pid() const { return m_Pid; }
    bool StepOk() const { return m_StepOk; }

private:
    ChildProcess() = default;
    pid_t m_Pid = -1;
    bool m_StepOk = false;
};

// Rewrites the process's own environment area (as /proc/<pid>/environ
// shows it) to hold the entries, padded in front by a filler entry to fill
// the area exactly; without the trailing NUL when asked. For a forked child.
inline bool RewriteOwnEnvironment(const std::string &entries, bool trailingNul)
{
    std::ifstream statFile("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> t{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (t.size() < 50) {
        return false;
    }
    // Fields 50 and 51 (counted from 1): the environment area's bounds.
    char *start = reinterpret_cast<char *>(std::stoull(t[50 - 3]));
    char *end = reinterpret_cast<char *>(std::stoull(t[51 - 3]));
    const std::string body = entries + (trailingNul ? std::string(1, '\0') : std::string());
    const size_t area = static_cast<size_t>(end - start);
    if (area < body.size() + 4) {
        return false;
    }
    std::string content = "QF=" + std::string(area - body.size() - 4, 'f') + std::string(1, '\0') + body;
    memcpy(start, content.data(), content.size());
    return true;
}

// A fake process folder: one folder per listed id, each with a stat file.
inline std::string StatLine(long pid, const std::string &name, long parent, unsigned long long startTicks)
{
    std::string line = std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) + " " + std::to_string(pid) +
                       " " + std::to_string(pid) + " 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0 " + std::to_string(startTicks);
    for (int field = 23; field <= 52; ++field) {
        line += field == 41 ? " 0" : " 1";
    }
    return line + "\n";
}

inline void WriteFakeProcess(const std::filesystem::path &root, long pid, unsigned long long startTicks = 100,
                             const std::string &commandLine = std::string("fake\0arg\0", 9))
{
    const std::filesystem::path folder = root / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "stat") << StatLine(pid, "fake", 1, startTicks);
    std::ofstream(folder / "cmdline", std::ios::binary) << commandLine;
}

inline std::vector<LONG> Pids(const Object *object)
{
    std::vector<LONG> pids;
    for (size_t i = 0; object != nullptr && i < object->GetCount(); ++i) {
        pids.push_back(std::get<ProcessItem>(object->Item(i)).Pid.value_or(-1));
    }
    return pids;
}

} // namespace VCI::testing
