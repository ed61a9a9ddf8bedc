// Sandbox channel files from outside: the header, the fix-up chain, every
// record and the delivered programs. The input is copied into a block of its
// own size so that a read past it is caught. A file that is accepted is then
// asked for its use cases: every program handed out must pass the checker
// and begin with the architecture check.

#include <cstdint>
#include <cstring>
#include <memory>

#include "response/tasks/sandbox_provider.h"
#include "runtime/testing/fuzz_support.h"

namespace {

void CheckAnswer(SandboxProviderHelper &helper, const char *useCase)
{
    auto info = std::make_unique<SandboxInfo>();
    const NTSTATUS status = helper.GetSandboxInfo(info.get(), useCase);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(info->HasPaths && info->Paths.Paths != nullptr);
        QV_FUZZ_CHECK(info->Paths.Paths[info->Paths.EntryCount - 1] == nullptr);
        if (info->HasSeccompProgram) {
            QV_FUZZ_CHECK(CheckSeccompProgram(info->SeccompProgram, info->SeccompProgramLength) == STATUS_SUCCESS);
            QV_FUZZ_CHECK(SeccompProgramChecksArch(info->SeccompProgram, info->SeccompProgramLength));
        }
    } else {
        QV_FUZZ_CHECK(!info->HasPaths && !info->HasSeccompProgram);
    }
    SandboxProviderHelper::FreeSandboxInfo(info.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qv::fuzzing::QuietTrace(), true);
    (void)quiet;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    memcpy(copy.get(), data, size);

    MachineFilter machine{};
    strcpy(machine.Architecture, "x86_64");
    strcpy(machine.DistroId, "ubuntu");
    machine.HasDistroId = true;
    machine.DistroVersion = 22.04;
    SandboxProviderHelper helper;
    QV_FUZZ_CHECK(helper.InitializeForTest(machine) == STATUS_SUCCESS);
    if (!NT_SUCCESS(helper.LoadChannelFile(copy.get(), size))) {
        QV_FUZZ_CHECK(!helper.HasFile());
        return 0;
    }
    for (const char *useCase : {"ls", "crictl", "podman", "a"}) {
        CheckAnswer(helper, useCase);
    }
    return 0;
}
