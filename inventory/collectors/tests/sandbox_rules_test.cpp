// The rules of a use case as the sandbox provider gives them from a channel
// file, and a generic command run under them end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inventory/collectors/cmdline_executor.h"
#include "inventory/collectors/tests/collector_test_support.h"
#include "response/tasks/sandbox_provider.h"
#include "runtime/testing/temp_root.h"
#include "sim/content/sandbox_source.h"

namespace VCI {
namespace {

using testing::Narrow;
using testing::Wide;

// The provider's answers over a file, without the component around them.
class FileProvider final : public ISandboxProvider {
public:
    explicit FileProvider(const std::string &source)
    {
        MachineFilter machine{};
        snprintf(machine.Architecture, sizeof(machine.Architecture), "x86_64");
        machine.DistroUnknown = true;
        EXPECT_EQ(m_Helper.InitializeForTest(machine), STATUS_SUCCESS);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(qvsim::BuildSandboxChannel(source, &bytes, &error)) << error;
        EXPECT_EQ(m_Helper.LoadChannelFile(bytes.data(), bytes.size()), STATUS_SUCCESS);
    }
    NTSTATUS GetSandboxInfo(SandboxInfo *out, const char *useCase) override
    {
        return m_Helper.GetSandboxInfo(out, useCase);
    }
    void FreeSandboxInfo(SandboxInfo *info) override { SandboxProviderHelper::FreeSandboxInfo(info); }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }

private:
    SandboxProviderHelper m_Helper;
};

std::string Record(const std::string &useCase, const std::vector<std::string> &paths)
{
    std::string text = "record " + useCase + " 1 - seccomp\n  archcheck\n  ret allow\nend\n";
    if (!paths.empty()) {
        text += "record " + useCase + " 1 - paths\n";
        for (const std::string &path : paths) {
            text += "  path " + path + "\n";
        }
        text += "end\n";
    }
    return text;
}

TEST(ProviderSandboxRulesTest, BothPartsAreNeeded)
{
    FileProvider provider(Record("both", {"/usr"}) + Record("filter-only", {}) +
                          "record paths-only 1 - paths\n  path /usr\nend\n");
    ProviderSandboxRules source(&provider);
    SandboxRules rules{VciVector<VciString>(PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)),
                       VciVector<ULONG64>(PoolTagAllocator<ULONG64>(QV_TAG_VCI_VECTOR))};
    ASSERT_EQ(source.GetSandboxRulesForUseCase(MakeVciString("both"), rules), STATUS_SUCCESS);
    ASSERT_EQ(rules.MountPaths.size(), 1u);
    EXPECT_EQ(std::string(rules.MountPaths[0].c_str()), "/usr");
    EXPECT_GE(rules.SeccompProgram.size(), 2u);
    for (const char *name : {"filter-only", "paths-only", "unknown"}) {
        EXPECT_FALSE(NT_SUCCESS(source.GetSandboxRulesForUseCase(MakeVciString(name), rules))) << name;
    }
    ProviderSandboxRules none(nullptr);
    EXPECT_EQ(none.GetSandboxRulesForUseCase(MakeVciString("both"), rules), STATUS_NOINTERFACE);
}

// The use case of "echo hi" gets a private root of the system folders.
TEST(SandboxedCommandKernelTest, GenericCommandInItsOwnRoot)
{
    if (geteuid() != 0 || !testing::HasSeccomp()) {
        GTEST_SKIP() << "a private root needs root and seccomp";
    }
    qv::testing::TempRoot roots; // the sandbox folder under the install root
    testing::ProbeBench bench;
    ProbeParameterMap parameters = MakeProbeParameterMap();
    parameters.insert_or_assign(USHORT{0}, Wide("echo"));
    parameters.insert_or_assign(USHORT{1}, testing::Strings({"hi"}));
    const VciString useCase = BuildCommandUseCase(parameters);
    std::vector<std::string> paths = {"/usr", "/etc"};
    for (const char *path : {"/lib", "/lib64", "/bin"}) {
        if (access(path, F_OK) == 0) {
            paths.push_back(path);
        }
    }
    FileProvider provider(Record(std::string(useCase.c_str()), paths));
    ProviderSandboxRules rules(&provider);
    bench.Environment.Rules = &rules;
    std::unique_ptr<IProbe> probe = CreateGenericCommandProbe(bench.Core.m_Log, bench.Environment);
    probe->SetStringParameter(0, Wide("echo"));
    probe->SetVariableParameter(1, testing::Strings({"hi"}));
    const Object *object = bench.Collect(*probe);
    ASSERT_EQ(object->GetCount(), 1u) << bench.Log();
    const CommandItem &item = std::get<CommandItem>(object->Item(0));
    ASSERT_EQ(item.CapturedOutput->size(), 1u) << bench.Log();
    EXPECT_EQ(Narrow((*item.CapturedOutput)[0]), "hi");
    EXPECT_EQ(object->GetStatus(), 1) << bench.Log();
}

} // namespace
} // namespace VCI
