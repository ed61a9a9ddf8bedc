#pragma once
// Test equipment of the collectors: a rules source that allows every system
// call (or kills one), hash services, a scratch folder the command check
// accepts (root-owned, outside the unsafe folders) and a run's caches.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "inventory/collectors/command_probes.h"
#include "inventory/interpreter/interpreter.h"
#include "runtime/testing/fake_hash_services.h"
#include "runtime/testing/installed_service.h"

namespace VCI::testing {

inline std::string Narrow(const VciWString &text) { return std::string(text.begin(), text.end()); }
inline VciWString Wide(const std::string &text) { return VciWString(std::u16string(text.begin(), text.end())); }

// Allows everything, except that a listed system call kills the process.
class FakeRules final : public ISandboxRulesSource {
public:
    NTSTATUS GetSandboxRulesForUseCase(const VciString &useCase, SandboxRules &rules) override
    {
        LastUseCase.assign(useCase.data(), useCase.size());
        ++Calls;
        if (OnRules) {
            OnRules();
        }
        if (!Known.empty() && LastUseCase != Known) {
            return STATUS_NOT_FOUND;
        }
        rules.MountPaths.clear();
        rules.SeccompProgram.clear();
        const auto add = [&](USHORT code, UCHAR jt, UCHAR jf, ULONG k) {
            sock_filter instruction{code, jt, jf, k};
            ULONG64 word = 0;
            memcpy(&word, &instruction, sizeof(word));
            rules.SeccompProgram.push_back(word);
        };
        add(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr));
        if (KilledSyscall >= 0) {
            add(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<ULONG>(KilledSyscall));
            add(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS);
        }
        add(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
        return STATUS_SUCCESS;
    }

    std::string Known;             // empty: every use case has rules
    std::function<void()> OnRules; // between the command check and the run
    int KilledSyscall = -1;
    std::string LastUseCase;
    int Calls = 0;
};

// A folder the command check accepts: under /opt, root's, mode 0755.
class SafeFolder {
public:
    SafeFolder()
    {
        std::string pattern = "/opt/qvcoll.XXXXXX";
        if (geteuid() == 0 && mkdtemp(pattern.data()) != nullptr) {
            m_Path = pattern;
            chmod(m_Path.c_str(), 0755);
        }
    }
    ~SafeFolder()
    {
        if (!m_Path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_Path, ec);
        }
    }
    bool Ok() const { return !m_Path.empty(); }
    std::string operator/(const std::string &name) const { return m_Path + "/" + name; }
    const std::string &Path() const { return m_Path; }

    std::string Copy(const std::string &from, const std::string &name, mode_t mode) const
    {
        const std::string to = *this / name;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), mode);
        return to;
    }
    std::string Write(const std::string &name, const std::string &bytes, mode_t mode) const
    {
        const std::string to = *this / name;
        std::ofstream(to, std::ios::binary) << bytes;
        chmod(to.c_str(), mode);
        return to;
    }

private:
    std::string m_Path;
};

// A probe's run outside an interpreter: its log and caches.
struct ProbeBench {
    InterpreterCore Core{VCI_FEATURE_LEVEL, 0};
    InstructionRecord Record{};
    FakeRules Rules;
    CommandProbeEnvironment Environment;
    qv::testing::FakeHashServices Hash;
    qv::testing::InstalledService<IHashServices> Installed{QvInstallHashServices, &Hash};

    ProbeBench()
    {
        Environment.Rules = &Rules;
        Environment.Limits = {10000, 30};
        Environment.HostNamespacesJoined = [] { return false; };
        Record.Offset = 12;
        Record.Opcode = 49;
    }
    const Object *Collect(IProbe &probe, ULONG slot = 1)
    {
        probe.SetInstruction(&Record);
        probe.Collect(slot, Core.m_Context);
        probe.SetInstruction(nullptr);
        return Core.m_Context.FindObject(slot);
    }
    std::string Log() const { return Narrow(Core.m_Log.Text()); }
};

inline Variable Strings(const std::vector<std::string> &texts)
{
    Variable variable;
    variable.SetType(VARIABLE_TYPE_STRING);
    for (const std::string &text : texts) {
        variable.AppendString(Wide(text));
    }
    return variable;
}

inline bool HasSeccomp()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Seccomp:", 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace VCI::testing
