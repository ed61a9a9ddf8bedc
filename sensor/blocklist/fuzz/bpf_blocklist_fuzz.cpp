// The blocklist's fix-up and validator over arbitrary rule files, and the
// evaluation of every file it accepts against a fixed fake kernel whose files
// (configuration, preemption model, a FIFO a rule may name) live in a scratch
// folder. The file is copied into an allocation of exactly its size, so a
// read past it is caught; an accepted file must evaluate without blocking.

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/host/host_facts.h"
#include "runtime/testing/fuzz_support.h"
#include "sensor/blocklist/bpf_blocklist.h"

namespace {

struct utsname g_Uname;

void SetUpFakeKernel()
{
    namespace fs = std::filesystem;
    const fs::path &root = qv::fuzzing::ScratchDirectory();
    snprintf(g_Uname.sysname, sizeof(g_Uname.sysname), "Linux");
    snprintf(g_Uname.release, sizeof(g_Uname.release), "5.15.60-1-azure");
    snprintf(g_Uname.machine, sizeof(g_Uname.machine), "x86_64");
    qv::fuzzing::WriteWholeFile(root / "boot/config-5.15.60-1-azure",
                                std::string_view("CONFIG_PREEMPT_DYNAMIC=y\nCONFIG_X=y\nCONFIG_PREEMPT=y\n"));
    qv::fuzzing::WriteWholeFile(root / "sys/kernel/debug/sched/preempt", std::string_view("none voluntary (full)\n"));
    qv::fuzzing::WriteWholeFile(root / "proc/cmdline", std::string_view("quiet preempt=full\n"));
    qv::fuzzing::WriteWholeFile(root / "etc/fact", std::string_view("mode=full\n"));
    std::error_code ec;
    fs::create_directories(root / "run", ec);
    mkfifo((root / "run/fifo").c_str(), 0600);
    QvSetHostFactsRoot(root.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    SetUpFakeKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<UCHAR> blob(data, data + size);
    BPF_BLOCKLIST_RULES rules{};
    if (!NT_SUCCESS(BpfBlocklistFixupAndValidate(blob.data(), blob.size(), &rules))) {
        return 0;
    }
    QV_FUZZ_CHECK(rules.SensorBlocks == blob.data() + sizeof(BPF_BLOCKLIST_HEADER));
    KernelVersion kernel(5, 15, 60, 1);
    (void)BpfBlocklistEvaluate(&rules, &g_Uname, kernel);
    return 0;
}
