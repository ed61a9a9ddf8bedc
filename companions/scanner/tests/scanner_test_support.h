#pragma once
// What the scanner tests share: the fake scanner copied to where the sensor
// runs the scanner from, its script of answers, and sandbox rules that let
// it run (with ptrace as the one system call the filter kills).

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "companions/scanner/scanner_task.h"
#include "runtime/base/product_roots.h"

namespace qv::testing {

inline std::vector<sock_filter> KillPtraceFilter()
{
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
}

inline XvbSandboxRules FakeScannerRules()
{
    XvbSandboxRules rules;
    for (const char *path : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) {
        if (std::filesystem::exists(path)) {
            rules.m_ReadOnlyPaths.emplace_back(path);
        }
    }
    rules.m_Seccomp = KillPtraceFilter();
    rules.Point();
    return rules;
}

// The fake as the scanner program of the current install root, with its
// folders and a script of answers (lines "COMMAND ACTION [TEXT]").
inline void InstallFakeScanner(const std::string &script)
{
    const std::filesystem::path program = QvInstallPath(SCANNER_PROGRAM_NAME);
    std::filesystem::copy_file(QV_FAKE_SCANNER, program, std::filesystem::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    const std::filesystem::path bin = QvInstallPath(SCANNER_BIN_DIRECTORY);
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(QvInstallPath(SCANNER_RESULTS_DIRECTORY));
    std::ofstream(bin / "fake-scanner-script") << script;
}

} // namespace qv::testing
