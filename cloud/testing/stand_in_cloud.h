#pragma once
// Spawns the stand-in cloud (python3 -m sim.cloud serve) for one test, reads
// its ready line and collects its JSON-lines notifications. Only its own
// child is ever signalled; closing the control input ends it.
//
//     StandInCloud cloud({"--listener", "name=a,chain=leaf1+ca1"});
//     if (!cloud.Ready()) GTEST_SKIP() << cloud.Reason();
//     cloud.Port("a");
//     cloud.WaitFor([](const std::string &line) { return line.find("\"connect\"") != npos; }, 5s);
//     cloud.Command(R"({"command": "download_clear"})");

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// Where the source tree and the build's PKI are (set by the build).
#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR "."
#endif
#ifndef QV_STANDIN_PKI_DIR
#define QV_STANDIN_PKI_DIR "build/sim/pki"
#endif

class StandInCloud {
public:
    using Predicate = std::function<bool(const std::string &line)>;

    // Whether a program is on the PATH.
    static bool OnPath(const char *program)
    {
        const char *path = getenv("PATH");
        std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            if (access((folder + "/" + program).c_str(), X_OK) == 0) {
                return true;
            }
        }
        return false;
    }

    static std::string PkiDir() { return QV_STANDIN_PKI_DIR; }

    // Empty when the stand-in can run here, else why not.
    static std::string Missing()
    {
        if (!OnPath("python3")) {
            return "python3 is not installed (package python3)";
        }
        if (!OnPath("openssl")) {
            return "openssl is not installed (package openssl)";
        }
        if (!std::filesystem::exists(PkiDir() + "/ca1.crt")) {
            return "the stand-in PKI is missing in " + PkiDir() + " (the build makes it with sim/cloud/make-pki.sh)";
        }
        return {};
    }

    // The DER bytes of a certificate of the PKI ("ca1", "leaf1", ...).
    static std::vector<unsigned char> Der(const std::string &name)
    {
        std::ifstream in(PkiDir() + "/" + name + ".crt");
        std::string line;
        std::string base64;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line.rfind("-----BEGIN", 0) == 0) {
                inside = true;
            } else if (line.rfind("-----END", 0) == 0) {
                break;
            } else if (inside) {
                base64 += line;
            }
        }
        std::vector<unsigned char> der;
        unsigned value = 0;
        int bits = 0;
        for (char c : base64) {
            int digit;
            if (c >= 'A' && c <= 'Z') {
                digit = c - 'A';
            } else if (c >= 'a' && c <= 'z') {
                digit = c - 'a' + 26;
            } else if (c >= '0' && c <= '9') {
                digit = c - '0' + 52;
            } else if (c == '+') {
                digit = 62;
            } else if (c == '/') {
                digit = 63;
            } else {
                continue;
            }
            value = (value << 6) | static_cast<unsigned>(digit);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                der.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
            }
        }
        return der;
    }

    // The name leaf3 is issued for.
    static std::string Leaf3Name()
    {
        std::ifstream in(PkiDir() + "/leaf3.name");
        std::string name;
        std::getline(in, name);
        return name;
    }

    explicit StandInCloud(const std::vector<std::string> &arguments,
                          std::chrono::milliseconds readyTimeout = std::chrono::seconds(20))
    {
        m_Reason = Missing();
        if (!m_Reason.empty()) {
            return;
        }
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            m_Reason = "pipe failed";
            return;
        }
        std::vector<std::string> argv = {"python3", "-m", "sim.cloud", "serve", "--control", "stdio",
                                         "--pki", PkiDir()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> pointers;
        for (std::string &argument : argv) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(input[0], 0);
            dup2(output[1], 1);
            if (chdir(QV_SOURCE_DIR) != 0) {
                _exit(126);
            }
            execvp("python3", pointers.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        m_Control = input[1];
        m_Output = output[0];
        if (m_Pid < 0) {
            m_Reason = "fork failed";
            return;
        }
        m_Reader = std::thread([this] { ReadLines(); });
        const bool ready = WaitForText("\"event\": \"ready\"", readyTimeout);
        if (!ready) {
            m_Reason = "the stand-in did not get ready";
            return;
        }
        std::lock_guard lock(m_Mutex);
        for (const std::string &line : m_Lines) {
            if (line.find("\"event\": \"ready\"") != std::string::npos) {
                m_ReadyLine = line;
            }
        }
        m_Ready = true;
    }

    ~StandInCloud()
    {
        if (m_Control >= 0) {
            close(m_Control); // the stand-in ends at the end of its input
        }
        if (m_Pid > 0) {
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = waitpid(m_Pid, &status, WNOHANG) == m_Pid;
                if (!ended) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!ended) {
                kill(m_Pid, SIGTERM);
                waitpid(m_Pid, &status, 0);
            }
        }
        if (m_Reader.joinable()) {
            m_Reader.join();
        }
        if (m_Output >= 0) {
            close(m_Output);
        }
    }
    StandInCloud(const StandInCloud &) = delete;
    StandInCloud &operator=(const StandInCloud &) = delete;

    bool Ready() const { return m_Ready; }
    const std::string &Reason() const { return m_Reason; }
    const std::string &ReadyLine() const { return m_ReadyLine; }

    // The port of a listener or proxy by name; 0 when unknown.
    unsigned short Port(const std::string &name) const
    {
        const std::string key = "\"" + name + "\": ";
        const size_t ports = m_ReadyLine.find("\"ports\": {");
        if (ports == std::string::npos) {
            return 0;
        }
        const size_t at = m_ReadyLine.find(key, ports);
        const size_t end = m_ReadyLine.find('}', ports);
        if (at == std::string::npos || at > end) {
            return 0;
        }
        return static_cast<unsigned short>(std::stoul(m_ReadyLine.substr(at + key.size())));
    }

    // Sends one control command, a JSON object ("{\"command\": ...}"), and
    // waits for its result; true when the stand-in answered ok. Policies
    // that name a listener's port are set this way once the ports are known.
    bool Command(const std::string &json, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const size_t brace = json.find('{');
        if (!m_Ready || brace == std::string::npos) {
            return false;
        }
        const std::string id = "\"id\": \"command-" + std::to_string(++m_Commands) + "\"";
        std::string line = json;
        line.insert(brace + 1, id + (json.find(':') != std::string::npos ? ", " : ""));
        line += "\n";
        for (size_t written = 0; written < line.size();) {
            const ssize_t n = write(m_Control, line.data() + written, line.size() - written);
            if (n <= 0) {
                return false;
            }
            written += static_cast<size_t>(n);
        }
        const auto answered = [&id](const std::string &text) {
            return text.find("\"event\": \"result\"") != std::string::npos && text.find(id) != std::string::npos;
        };
        return WaitFor(answered, timeout) &&
               Count({"\"event\": \"result\"", id, "\"ok\": true"}) == 1;
    }

    // Waits until a notification line satisfies the predicate (lines seen
    // before the call count).
    bool WaitFor(const Predicate &predicate, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] {
            for (const std::string &line : m_Lines) {
                if (predicate(line)) {
                    return true;
                }
            }
            return m_Ended;
        }) && AnyLocked(predicate);
    }
    bool WaitForText(const std::string &text, std::chrono::milliseconds timeout)
    {
        return WaitFor([&text](const std::string &line) { return line.find(text) != std::string::npos; }, timeout);
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_Mutex);
        return m_Lines;
    }
    // Lines holding every one of the texts.
    size_t Count(const std::vector<std::string> &texts)
    {
        std::lock_guard lock(m_Mutex);
        size_t count = 0;
        for (const std::string &line : m_Lines) {
            bool all = true;
            for (const std::string &text : texts) {
                all = all && line.find(text) != std::string::npos;
            }
            count += all ? 1 : 0;
        }
        return count;
    }

private:
    bool AnyLocked(const Predicate &predicate) const
    {
        for (const std::string &line : m_Lines) {
            if (predicate(line)) {
                return true;
            }
        }
        return false;
    }

    void ReadLines()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_Output, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(m_Mutex);
                m_Lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                m_Changed.notify_all();
            }
        }
        std::lock_guard lock(m_Mutex);
        m_Ended = true;
        m_Changed.notify_all();
    }

    std::string m_Reason;
    std::string m_ReadyLine;
    bool m_Ready = false;
    pid_t m_Pid = -1;
    int m_Control = -1;
    int m_Output = -1;
    std::thread m_Reader;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Lines;
    bool m_Ended = false;
    unsigned m_Commands = 0;
};

} // namespace qv::testing
