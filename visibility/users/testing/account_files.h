#pragma once
// Fixture account databases seen through the real name service: a child
// process in a mount namespace of its own with fixture files bound over
// "/etc/passwd", "/etc/group", "/etc/shadow" and "/etc/nsswitch.conf" (files
// only), so getpwnam_r and getpwent_r read them.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qv::testing {

struct AccountFiles {
    std::string Passwd;
    std::string Group;
    std::string Shadow;
};

// How a child ended: Ran (exit 0), Failed (assertions failed), or Unavailable
// (no mount namespace here, with the reason in *why).
enum class AccountRun { Ran, Failed, Unavailable };

class AccountNamespace {
public:
    AccountNamespace()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvaccounts.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_Dir = pattern;
    }
    ~AccountNamespace()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    AccountNamespace(const AccountNamespace &) = delete;
    AccountNamespace &operator=(const AccountNamespace &) = delete;

    const std::filesystem::path &Dir() const { return m_Dir; }
    std::filesystem::path File(const char *name) const { return m_Dir / name; }

    // Writes the files (the fixture may rewrite them between steps of body,
    // through File()) and runs body in the child. A body that records a
    // gtest failure makes the child exit 1; the failure text is the child's.
    AccountRun Run(const AccountFiles &files, const std::function<void(AccountNamespace &)> &body, std::string *why)
    {
        Write("passwd", files.Passwd);
        Write("group", files.Group);
        Write("shadow", files.Shadow);
        Write("nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            *why = "pipe failed";
            return AccountRun::Unavailable;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            const char *failure = Enter();
            if (failure != nullptr) {
                (void)!write(pipeFds[1], failure, strlen(failure));
                _exit(3);
            }
            close(pipeFds[1]);
            body(*this);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        close(pipeFds[1]);
        char reason[256] = {};
        (void)!read(pipeFds[0], reason, sizeof(reason) - 1);
        close(pipeFds[0]);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) {
            *why = "fork or wait failed";
            return AccountRun::Unavailable;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
            *why = reason;
            return AccountRun::Unavailable;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? AccountRun::Ran : AccountRun::Failed;
    }

    // Replaces one bound file's content in place (the bind stays on the inode).
    void Rewrite(const char *name, const std::string &text) const
    {
        std::ofstream out(File(name), std::ios::trunc);
        out << text;
    }

private:
    void Write(const char *name, const std::string &text) const
    {
        std::ofstream out(File(name), std::ios::trunc);
        out << text;
    }

    const char *Enter() const
    {
        if (unshare(CLONE_NEWNS) != 0) {
            return "unshare(CLONE_NEWNS) failed (needs CAP_SYS_ADMIN)";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "making / private failed";
        }
        for (const char *name : {"passwd", "group", "shadow", "nsswitch.conf"}) {
            const std::string target = std::string("/etc/") + name;
            if (mount(File(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return "bind mount over /etc failed";
            }
        }
        return nullptr;
    }

    std::filesystem::path m_Dir;
};

// Runs body with the fixture files; skips the calling test when the machine
// has no mount namespaces, and fails it when the child failed.
#define QV_RUN_WITH_ACCOUNTS(files, ...)                                                                               \
    do {                                                                                                               \
        ::qv::testing::AccountNamespace accounts_;                                                                     \
        std::string why_;                                                                                              \
        const ::qv::testing::AccountRun run_ = accounts_.Run((files), (__VA_ARGS__), &why_);                           \
        if (run_ == ::qv::testing::AccountRun::Unavailable) {                                                          \
            GTEST_SKIP() << why_;                                                                                      \
        }                                                                                                              \
        EXPECT_EQ(run_, ::qv::testing::AccountRun::Ran) << "the child's assertions failed (see its output)";           \
    } while (0)

} // namespace qv::testing
