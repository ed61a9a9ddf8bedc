#pragma once
// A private dbus-daemon for one test (in a temporary folder, its own
// configuration) and the stand-in systemd on it, driven by JSON lines.
// Both are child processes; the destructors end and reap them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace qv::testing {

inline const char *MissingDbusTool()
{
    for (const char *tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
        if (access(tool, X_OK) != 0) {
            return tool;
        }
    }
    if (system("/usr/bin/python3 -c 'import dbus; from gi.repository import GLib' 2>/dev/null") != 0) {
        return "python3-dbus or python3-gi";
    }
    return nullptr;
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { Stop(SIGTERM); }

    // With pipes for standard input and output when asked.
    bool Start(const std::vector<std::string> &argv, bool pipes)
    {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipes) {
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
                return false;
            }
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        int failed = posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (pipes) {
            close(in[0]);
            close(out[1]);
            m_In = in[1];
            m_Out = out[0];
        }
        if (failed != 0) {
            m_Pid = -1;
        }
        return failed == 0;
    }
    void Stop(int signal)
    {
        if (m_In >= 0) {
            close(m_In);
            m_In = -1;
        }
        if (m_Pid > 0) {
            kill(m_Pid, signal);
            waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
        }
        if (m_Out >= 0) {
            close(m_Out);
            m_Out = -1;
        }
    }
    // One line of output, or "" after the time-out.
    std::string ReadLine(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end = m_Pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_Pending.substr(0, end);
                m_Pending.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            pollfd entry{m_Out, POLLIN, 0};
            if (poll(&entry, 1, int(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(m_Out, buffer, sizeof(buffer));
            if (got <= 0) {
                return "";
            }
            m_Pending.append(buffer, size_t(got));
        }
    }
    bool WriteLine(const std::string &line)
    {
        std::string text = line + "\n";
        return write(m_In, text.data(), text.size()) == ssize_t(text.size());
    }
    pid_t Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
    int m_In = -1;
    int m_Out = -1;
    std::string m_Pending;
};

class PrivateBus {
public:
    PrivateBus()
    {
        char folder[] = "/tmp/qv-dbus-bus-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        m_Folder = folder;
        m_Socket = m_Folder + "/bus";
        std::ofstream(m_Folder + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << m_Socket
            << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow receive_sender=\"*\" eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>"
               "</busconfig>\n";
    }
    ~PrivateBus()
    {
        m_Daemon.Stop(SIGTERM);
        std::error_code ignored;
        std::filesystem::remove_all(m_Folder, ignored);
    }
    // Starts (or restarts) the daemon and waits for its socket.
    bool Start()
    {
        m_Daemon.Stop(SIGKILL);
        unlink(m_Socket.c_str());
        if (!m_Daemon.Start(
                {"/usr/bin/dbus-daemon", "--config-file=" + m_Folder + "/bus.conf", "--nofork", "--nosyslog"}, false)) {
            return false;
        }
        // The socket's name appears at bind, before the daemon listens:
        // ready is when a connection is taken.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un address {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", m_Socket.c_str());
            const bool taken = fd >= 0 &&
                               connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
            if (fd >= 0) {
                close(fd);
            }
            if (taken) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void Kill() { m_Daemon.Stop(SIGKILL); }
    std::string Parameters() const { return "path=" + m_Socket; }
    std::string Address() const { return "unix:path=" + m_Socket; }
    const std::string &Folder() const { return m_Folder; }

private:
    std::string m_Folder;
    std::string m_Socket;
    ChildProcess m_Daemon;
};

// The stand-in systemd; Command sends one control line and returns its answer.
class SystemdStandin {
public:
    bool Start(const PrivateBus &bus, const std::string &script, int units = 0)
    {
        std::vector<std::string> argv{"/usr/bin/python3", script, bus.Address()};
        if (units > 0) {
            argv.push_back("--units");
            argv.push_back(std::to_string(units));
        }
        if (!m_Process.Start(argv, true)) {
            return false;
        }
        m_Ready = m_Process.ReadLine(60000);
        return m_Ready.find("\"ready\"") != std::string::npos;
    }
    std::string Command(const std::string &json) { return m_Process.WriteLine(json) ? m_Process.ReadLine(30000) : ""; }
    // Reads output lines until one holds the text; false after the time-out.
    bool WaitFor(const std::string &text, int timeoutMs = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string line = m_Process.ReadLine(timeoutMs);
            if (line.find(text) != std::string::npos) {
                return true;
            }
            if (line.empty()) {
                return false;
            }
        }
        return false;
    }
    void Stop() { m_Process.Stop(SIGTERM); }
    const std::string &Ready() const { return m_Ready; }

private:
    ChildProcess m_Process;
    std::string m_Ready;
};

} // namespace qv::testing
