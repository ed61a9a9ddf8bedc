// The full plugin pass over the embedded sarnel_bpf on this kernel, with the
// real kernel facts: on a machine whose kernel refuses trampolines and has no
// kprobes, every kernel-function program drops out quietly and the
// tracepoint fallbacks and native programs carry the load, so the eBPF back
// end never has to give way to the kernel-module build.

#include <bpf/libbpf.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bpf/probes/plugins/system_dependency.h"
#include "bpf/probes/plugins/testing/selection_pass.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/program_table.h"
#include "runtime/base/trace.h"
#include "runtime/testing/trace_capture.h"

namespace {

bool HasTag(const SarnelBpfInventoryRow &Row, const char *Key)
{
    const std::string tags = std::string(";") + Row.Tags + ";";
    return tags.find(std::string(";") + Key + ":") != std::string::npos;
}

std::string ReadFile(const char *Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EmbeddedSelectionKernelTest, PassOnThisKernel)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the attach facts are measured by loading test programs";
    }
    if (access("/sys/bus/event_source/devices/kprobe/type", F_OK) == 0 ||
        access("/sys/kernel/tracing/kprobe_events", F_OK) == 0) {
        GTEST_SKIP() << "this kernel offers kprobes; the pass below is that of a kernel without them";
    }
    qv::testing::TraceCapture trace(TRACE_LEVEL_VERBOSE);
    qv::testing::SelectionPass pass;
    ASSERT_EQ(pass.Initialize(), STATUS_SUCCESS) << trace.Text();

    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = kSarnelBpfObjectName);
    struct bpf_object *object = bpf_object__open_mem(SarnelBpfObjectData(), SarnelBpfObjectSize(), &options);
    ASSERT_NE(object, nullptr);
    struct CloseObject {
        qv::testing::SelectionPass &Pass;
        struct bpf_object *Object;
        ~CloseObject()
        {
            Pass.Holder().Reset();
            bpf_object__close(Object);
        }
    } closer{pass, object};
    const NTSTATUS status = pass.Run(object);
    const std::string dump = qv::testing::Dump(pass.Holder());
    QV_TRACE(TRACE_LEVEL_VERBOSE, "Probe selection on this kernel (name, loader type, load type, reason):\n%s",
             dump.c_str());
    EXPECT_EQ(status, STATUS_SUCCESS) << trace.Text();
    EXPECT_FALSE(trace.Contains("is required but can't be loaded")) << trace.Text();
    EXPECT_FALSE(trace.Contains("No loadable group found")) << trace.Text();
    EXPECT_FALSE(pass.Holder().AreKernelFunctionHooksUsable());

    size_t fallbacks = 0;
    for (const SarnelBpfInventoryRow &row : kSarnelBpfPrograms) {
        SCOPED_TRACE(row.Name);
        BpfProbe *probe = pass.Probe(row.Name);
        ASSERT_NE(probe, nullptr);
        EXPECT_FALSE(probe->NeedsKernelFunctionHooks() && probe->IsEnabled()) << "a kernel-function program stays on";
        if (!row.Real) {
            EXPECT_FALSE(probe->IsEnabled());
            continue;
        }
        if (HasTag(row, "tracepoint_fallback")) {
            ++fallbacks;
        }
        // Native programs load unless the host lacks what their tag asks for.
        if (!HasTag(row, "enable_with_ipv6") || access("/proc/sys/net/ipv6", F_OK) == 0) {
            EXPECT_TRUE(probe->IsEnabled()) << probe->GetDisableReason();
        }
    }
    EXPECT_EQ(fallbacks, 3U);

    // The committed dump of this kernel release.
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    const std::string header = std::string("# kernel ") + name.release + "\n";
    // QV_WRITE_SELECTION_DUMP=<file> writes this kernel's dump, to commit.
    if (getenv("QV_WRITE_SELECTION_DUMP") != nullptr) {
        std::ofstream(getenv("QV_WRITE_SELECTION_DUMP")) << header << dump;
    }
    const std::string expected = ReadFile(QV_EMBEDDED_SELECTION_DUMP);
    if (expected.compare(0, header.size(), header) != 0) {
        GTEST_SKIP() << "the committed dump is of another kernel release (" << expected.substr(0, expected.find('\n'))
                     << "), this is " << name.release;
    }
    EXPECT_EQ(header + dump, expected);
}

} // namespace
