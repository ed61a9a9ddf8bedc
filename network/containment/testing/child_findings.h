#pragma once
// The containment kernel tests run their bodies in a forked child: it makes
// namespaces, loads programs and may fork a sensor it kills, none of which
// may touch the test process. The child writes its findings, one line each,
// through a pipe; the test reports them.

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace netcontain_testing {

class Findings {
public:
    void Check(bool ok, const std::string &what)
    {
        if (!ok) {
            m_Text += what + "\n";
        }
    }
    // "SKIP " first means the namespaces could not be made; a skip after
    // failures still reports the failures.
    void Skip(const std::string &why)
    {
        if (m_Text.empty()) {
            m_Text = "SKIP " + why;
        }
    }
    const std::string &Text() const { return m_Text; }

private:
    std::string m_Text;
};

// Root and iproute2 first (every body makes a veth pair), then body in a
// child; its "SKIP " skips the test, any other finding fails it.
inline void RunInChild(const std::function<void(Findings &)> &body)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) {
        GTEST_SKIP() << "needs ip (iproute2) for the veth pair";
    }
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipes[0]);
        libbpf_set_print(nullptr);
        Findings findings;
        body(findings);
        const std::string &text = findings.Text();
        const ssize_t written = write(pipes[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(pipes[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipes[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(pipes[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (text.rfind("SKIP ", 0) == 0) {
        GTEST_SKIP() << text.substr(5);
    }
    EXPECT_EQ(text, "") << "failed in the namespaces:\n" << text;
}

} // namespace netcontain_testing
