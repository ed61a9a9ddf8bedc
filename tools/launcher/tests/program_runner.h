#pragma once
// Running the built programs as child processes on a temporary product root:
// to completion with their output, or in the background; every wait is
// bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace qv::testing {

struct ProgramResult {
    int Status = -1; // exit status; -1 for a signal or a time-out
    std::string Out;
    std::string Err;
};

// The inherited environment with SARNEL_TEST_ROOT=root and the extra
// NAME=value entries (replacing inherited ones of the same name).
inline std::vector<std::string> ProgramEnvironment(const std::filesystem::path &root,
                                                   const std::vector<std::string> &extra = {})
{
    std::vector<std::string> entries = extra;
    entries.push_back("SARNEL_TEST_ROOT=" + root.string());
    std::vector<std::string> result;
    for (char **item = environ; *item != nullptr; ++item) {
        std::string text(*item);
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string &entry : entries) {
            replaced = replaced || entry.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            result.push_back(text);
        }
    }
    result.insert(result.end(), entries.begin(), entries.end());
    return result;
}

// Forks and executes program; the child's standard output and error go to
// the given descriptors (-1: /dev/null).
inline pid_t SpawnProgram(const std::string &program, const std::vector<std::string> &arguments,
                          const std::vector<std::string> &environment, int out = -1, int err = -1)
{
    std::vector<std::string> args;
    args.push_back(std::filesystem::path(program).filename().string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char *> envp;
    for (std::string &entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out >= 0 ? out : null, STDOUT_FILENO);
        dup2(err >= 0 ? err : null, STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child; -1 when it ended by a signal or did not end in time
// (then it is killed).
inline int WaitProgram(pid_t pid, std::chrono::milliseconds timeout, int *rawStatus = nullptr)
{
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (rawStatus != nullptr) {
                *rawStatus = status;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the program to its end and collects both outputs.
inline ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &arguments,
                                const std::vector<std::string> &environment,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    int outPipe[2];
    int errPipe[2];
    ProgramResult result;
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = SpawnProgram(program, arguments, environment, outPipe[1], errPipe[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.Out, &result.Err};
    const auto end = std::chrono::steady_clock::now() + timeout;
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    result.Status = WaitProgram(pid, left.count() > 0 ? left : std::chrono::milliseconds(1));
    return result;
}

inline std::string ReadWholeFile(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t CountLines(const std::string &text, const std::string &prefix)
{
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return count;
}

// Waits until the file holds at least count lines starting with prefix.
inline bool WaitForLines(const std::filesystem::path &path, const std::string &prefix, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        if (CountLines(ReadWholeFile(path), prefix) >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace qv::testing
