// The full plugin pass over the embedded sarnel_bpf on this kernel, with the
// real kernel facts: on a machine whose kernel refuses trampolines and has no
// kprobes, every kernel-function program drops out quietly and the
// tracepoint fallbacks and native programs carry the load, so the eBPF back
// end never has to give way to the kernel-module build.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bpf/probes/plugins/system_dependency.h"
#include "bpf/probes/plugins/testing/selection_pass.h"
#include "bpf/programs/dynamic_programs.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/program_table.h"
#include "bpf/skeleton/skeleton.h"
#include "runtime/base/trace.h"
#include "runtime/testing/trace_capture.h"

namespace {

int QuietLibbpf(enum libbpf_print_level, const char *, va_list) { return 0; }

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

// The embedded object opened as the loader opens it: through the skeleton,
// with its bytes registered for dynamic programs, and a selection pass over
// the real kernel facts ready to run on it.
class EmbeddedSelectionKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the attach facts are measured by loading test programs";
        }
        if (access("/sys/bus/event_source/devices/kprobe/type", F_OK) == 0 ||
            access("/sys/kernel/tracing/kprobe_events", F_OK) == 0) {
            GTEST_SKIP() << "this kernel offers kprobes; the pass here is that of a kernel without them";
        }
        ASSERT_EQ(m_Pass.Initialize(), STATUS_SUCCESS) << m_Trace.Text();
        libbpf_set_print(QuietLibbpf);
        ASSERT_EQ(SkeletonCreate(&m_Record), 0);
        ASSERT_EQ(bpf_object__open_skeleton(m_Record.skeleton, nullptr), 0);
        ASSERT_EQ(BpfObjectRegisterSource(m_Record.obj, SarnelBpfObjectData(), SarnelBpfObjectSize()), 0);
    }

    void TearDown() override
    {
        m_Pass.Holder().Reset();
        if (m_Record.obj != nullptr) {
            BpfObjectForgetSource(m_Record.obj);
        }
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
        for (int fd : m_Templates) {
            if (fd >= 0) {
                close(fd);
            }
        }
        libbpf_set_print(nullptr);
    }

    qv::testing::TraceCapture m_Trace{TRACE_LEVEL_VERBOSE};
    qv::testing::SelectionPass m_Pass;
    sarnel_bpf m_Record{};
    int m_Templates[2] = {-1, -1};
};

TEST_F(EmbeddedSelectionKernelTest, PassOnThisKernel)
{
    qv::testing::TraceCapture &trace = m_Trace;
    qv::testing::SelectionPass &pass = m_Pass;
    const NTSTATUS status = pass.Run(m_Record.obj);
    const std::string dump = qv::testing::Dump(pass.Holder());
    // One log line per probe: a line holds at most 2047 characters.
    QV_TRACE(TRACE_LEVEL_VERBOSE, "Probe selection on this kernel (name, loader type, load type, reason):");
    for (size_t start = 0; start < dump.size();) {
        const size_t end = dump.find('\n', start);
        QV_TRACE(TRACE_LEVEL_VERBOSE, "%s", dump.substr(start, end - start).c_str());
        start = end == std::string::npos ? dump.size() : end + 1;
    }
    EXPECT_EQ(status, STATUS_SUCCESS) << trace.Text();
    EXPECT_FALSE(trace.Contains("is required but can't be loaded")) << trace.Text();
    EXPECT_FALSE(trace.Contains("No loadable group found")) << trace.Text();
    EXPECT_FALSE(pass.Holder().AreKernelFunctionHooksUsable());
    EXPECT_TRUE(trace.Contains("def_sys_enter_raw_tp_9001\tautoload\tAUTO\t-"));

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
    // The same version in another build (after the '-') offers the same
    // program types: the dump holds for it.
    const std::string release = name.release;
    const std::string version = "# kernel " + release.substr(0, release.find('-'));
    const std::string committed = expected.substr(0, expected.find('\n'));
    if (committed.compare(0, version.size(), version) != 0 ||
        (committed.size() > version.size() && committed[version.size()] != '-')) {
        GTEST_SKIP() << "the committed dump is of another kernel release (" << committed << "), this is "
                     << name.release;
    }
    if (dump != expected.substr(committed.size() + 1)) {
        const std::string actual = std::string(QV_EMBEDDED_SELECTION_ACTUAL);
        std::ofstream(actual) << header << dump;
        ADD_FAILURE() << "the selection differs from the committed dump; this kernel's is in " << actual
                      << " (diff it against " << QV_EMBEDDED_SELECTION_DUMP << ")";
    }
}

// Then the object loads with those load types: the autoload programs are in
// the kernel, and no kernel-function program is.
TEST_F(EmbeddedSelectionKernelTest, ObjectLoadsWithTheChosenTypes)
{
    qv::testing::TraceCapture &trace = m_Trace;
    qv::testing::SelectionPass &pass = m_Pass;
    sarnel_bpf &record = m_Record;
    ASSERT_EQ(pass.Run(record.obj), STATUS_SUCCESS) << trace.Text();

    // Sized as the loader sizes it: per-CPU slab queues, one ring per CPU up
    // to 24, dropped exits by ring size.
    const unsigned cpus = static_cast<unsigned>(libbpf_num_possible_cpus());
    const unsigned rings = std::min(cpus, 24u);
    const unsigned ringSize = 256 * 1024;
    const struct {
        size_t Index;
        unsigned Entries;
    } sizes[] = {{0, cpus}, {1, 8 * cpus}, {56, ringSize / 256}, {66, rings + 1}, {67, rings}, {68, rings},
                 {70, rings}};
    for (const auto &size : sizes) {
        ASSERT_EQ(bpf_map__set_max_entries(SarnelBpfMapAt(record, size.Index), size.Entries), 0) << size.Index;
    }
    m_Templates[0] = bpf_map_create(BPF_MAP_TYPE_QUEUE, "slab_q_0", 0, sizeof(__u32), 8, nullptr);
    m_Templates[1] = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "rb_0", 0, 0, ringSize, nullptr);
    ASSERT_GE(m_Templates[0], 0);
    ASSERT_GE(m_Templates[1], 0);
    ASSERT_EQ(bpf_map__set_inner_map_fd(record.maps.alloc_per_cpu_queues, m_Templates[0]), 0);
    ASSERT_EQ(bpf_map__set_inner_map_fd(record.maps.ringbuf_array, m_Templates[1]), 0);
    ASSERT_EQ(bpf_object__load_skeleton(record.skeleton), 0) << "the object does not load with these load types";

    const BpfProbeList probes = pass.Holder().GetProbes();
    size_t autoloaded = 0;
    for (size_t i = 0; i < probes.Count; ++i) {
        const BpfProbe &probe = *probes.Probes[i];
        SCOPED_TRACE(probe.GetName());
        const int fd = BpfProgramFd(probe.GetProgram());
        if (probe.NeedsKernelFunctionHooks()) {
            EXPECT_LT(fd, 0) << "a kernel-function program was loaded";
        }
        if (probe.IsEnabled() && probe.GetLoaderType() == ProbeLoaderTypeAutoload) {
            EXPECT_GE(fd, 0);
            ++autoloaded;
        } else {
            EXPECT_LT(fd, 0);
        }
    }
    EXPECT_GT(autoloaded, 0U);
}

} // namespace
