#pragma once
// What the task and seccomp tests share: argument vectors, running a task to
// its end and collecting its output, and a forked helper process for cases
// that rearrange the descriptors of their own process.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "response/tasks/task.h"

namespace qv::testing {

class ArgumentVector {
public:
    ArgumentVector(std::initializer_list<std::string> items) : m_Items(items)
    {
        for (std::string &item : m_Items) {
            m_Pointers.push_back(item.data());
        }
        m_Pointers.push_back(nullptr);
    }
    char *const *Get() const { return const_cast<char *const *>(m_Pointers.data()); }

private:
    std::vector<std::string> m_Items;
    std::vector<char *> m_Pointers;
};

struct TaskOutput {
    std::string Stdout;
    std::string Stderr;
    NTSTATUS PollResult = STATUS_SUCCESS;
};

// Drains both pipes until they close (or 30 s pass), then reaps the task.
inline TaskOutput RunToEnd(Task &task)
{
    TaskOutput output;
    char buffer[4096];
    for (;;) {
        bool outReady = false;
        bool errReady = false;
        const NTSTATUS status = task.WaitForOutput(-1, 30000, &outReady, &errReady);
        if (status != STATUS_PENDING) {
            output.PollResult = status;
            break;
        }
        ULONG length = 0;
        if (outReady) {
            while (NT_SUCCESS(task.ReadStdout(buffer, sizeof(buffer), &length)) && length != 0) {
                output.Stdout.append(buffer, length);
            }
        }
        if (errReady) {
            while (NT_SUCCESS(task.ReadStderr(buffer, sizeof(buffer), &length)) && length != 0) {
                output.Stderr.append(buffer, length);
            }
        }
    }
    task.WaitForExit(0);
    return output;
}

// Reads one line of the task's stdout, waiting up to 30 s.
inline std::string ReadLine(Task &task)
{
    std::string line;
    char byte = 0;
    while (task.WaitForStdout(-1, 30000) == STATUS_PENDING) {
        ULONG length = 0;
        while (task.ReadStdout(&byte, 1, &length) == STATUS_MORE_ENTRIES && length == 1) {
            if (byte == '\n') {
                return line;
            }
            line += byte;
        }
    }
    return line;
}

// Runs body in a forked process; its exit status, or -1 for a signal.
inline int InChild(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace qv::testing
