#pragma once
// Fixtures of the namespace tests: a process in its own user and mount
// namespaces (uids and gids 0..65535 inside are 100000.. outside) with a
// tmpfs that only it sees, and a guard that takes the DAC-override
// capabilities out of the calling thread's effective set, so that root gets
// EACCES like any other user.

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace qv::testing {

inline constexpr int kNamespaceIdBase = 100000;

inline bool WriteText(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return done;
}

class NamespaceTarget {
public:
    NamespaceTarget() = default;
    ~NamespaceTarget() { Stop(); }
    NamespaceTarget(const NamespaceTarget &) = delete;
    NamespaceTarget &operator=(const NamespaceTarget &) = delete;

    // Starts the process; inside runs in it, as uid 0 of the new user
    // namespace, after a tmpfs was mounted on mountPoint, and returns false
    // to fail the start. Returns an empty text or why it failed.
    std::string Start(const std::string &mountPoint, const std::function<bool()> &inside)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            return "pipe failed";
        }
        m_Pid = fork();
        if (m_Pid < 0) {
            return "fork failed";
        }
        if (m_Pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char step = 'f';
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                // EINVAL: the child has more than one thread (a sanitizer's
                // runtime may start one after fork).
                const char code = static_cast<char>(errno);
                if (write(fromChild[1], &code, 1) != 1) {
                }
                Report(fromChild[1], 'n');
            }
            Report(fromChild[1], 'u');
            if (read(toChild[0], &step, 1) != 1 || step != 'g') {
                _exit(1);
            }
            // Dumpable again after the id change, as a process started in
            // the namespace would be: its namespace files stay open to
            // helpers that act inside its user namespace.
            if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0 || !inside()) {
                Report(fromChild[1], 'f');
            }
            Report(fromChild[1], 'r');
            // Lives until the test closes its end.
            while (read(toChild[0], &step, 1) > 0) {
            }
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_Control = toChild[1];
        char step = 0;
        if (read(fromChild[0], &step, 1) != 1 || step != 'u') {
            const int code = static_cast<unsigned char>(step);
            close(fromChild[0]);
            if (code > 0 && code < 'A') {
                return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS) is refused here: ") + strerror(code);
            }
            return "the child did not start";
        }
        const std::string map = "0 " + std::to_string(kNamespaceIdBase) + " 65536\n";
        const std::string proc = "/proc/" + std::to_string(m_Pid);
        if (!WriteText(proc + "/uid_map", map) || !WriteText(proc + "/gid_map", map)) {
            close(fromChild[0]);
            return "writing the uid and gid maps failed";
        }
        step = 'g';
        if (write(m_Control, &step, 1) != 1 || read(fromChild[0], &step, 1) != 1 || step != 'r') {
            close(fromChild[0]);
            return "the namespace set-up failed";
        }
        close(fromChild[0]);
        struct stat st;
        if (stat((proc + "/ns/mnt").c_str(), &st) != 0) {
            return "no mount namespace file";
        }
        m_MountNamespaceId = st.st_ino;
        return "";
    }

    void Stop()
    {
        if (m_Control >= 0) {
            close(m_Control);
            m_Control = -1;
        }
        if (m_Pid > 0) {
            int status = 0;
            waitpid(m_Pid, &status, 0);
            m_Pid = -1;
        }
    }

    pid_t Pid() const { return m_Pid; }
    unsigned long long MountNamespaceId() const { return m_MountNamespaceId; }
    // A path inside the process's namespace as the sensor reaches it.
    std::string ThroughRoot(const std::string &path) const { return "/proc/" + std::to_string(m_Pid) + "/root" + path; }

private:
    static void Report(int fd, char step)
    {
        if (write(fd, &step, 1) != 1 || step == 'n' || step == 'f') {
            _exit(1);
        }
    }

    pid_t m_Pid = -1;
    int m_Control = -1;
    unsigned long long m_MountNamespaceId = 0;
};

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of the calling
// thread's effective set (threads it starts afterwards inherit that) and
// puts them back at the end.
class WithoutDacOverride {
public:
    WithoutDacOverride()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, m_Saved) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2];
        memcpy(reduced, m_Saved, sizeof(reduced));
        reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        m_Active = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutDacOverride()
    {
        if (m_Active) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            syscall(SYS_capset, &header, m_Saved);
        }
    }
    bool Active() const { return m_Active; }

private:
    __user_cap_data_struct m_Saved[2]{};
    bool m_Active = false;
};

} // namespace qv::testing
