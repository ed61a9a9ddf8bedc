// Dynamic programs of the main eBPF object sarnel_bpf on the running kernel:
// its map-of-maps, .kconfig and global-data maps are reused by the companion.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bpf/loader/dynamic_programs.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/skeleton.h"

namespace {

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

class MainObjectKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        libbpf_set_print(QuietLibbpf);
        ASSERT_EQ(SkeletonCreate(&m_Record), 0);
        ASSERT_EQ(bpf_object__open_skeleton(m_Record.skeleton, nullptr), 0);
        ASSERT_EQ(BpfObjectRegisterSource(m_Record.obj, SarnelBpfObjectData(), SarnelBpfObjectSize()), 0);

        // The inner-map templates the loader gives the two map-of-maps.
        const unsigned cpus = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF)));
        const unsigned ringSize = 256 * 1024;
        ASSERT_EQ(bpf_map__set_max_entries(m_Record.maps.alloc_per_cpu_queues, cpus), 0);
        m_QueueTemplate = bpf_map_create(BPF_MAP_TYPE_QUEUE, "slab_q_0", 0, sizeof(__u32), 8, nullptr);
        m_RingTemplate = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "rb_0", 0, 0, ringSize, nullptr);
        ASSERT_GE(m_QueueTemplate, 0) << strerror(errno);
        ASSERT_GE(m_RingTemplate, 0) << strerror(errno);
        ASSERT_EQ(bpf_map__set_inner_map_fd(m_Record.maps.alloc_per_cpu_queues, m_QueueTemplate), 0);
        ASSERT_EQ(bpf_map__set_inner_map_fd(m_Record.maps.ringbuf_array, m_RingTemplate), 0);

        m_Program = bpf_object__find_program_by_name(m_Record.obj, "def_sys_enter_raw_tp_9001");
        ASSERT_NE(m_Program, nullptr);
        ASSERT_EQ(BpfProgramSetLoadType(m_Program, BPF_PROG_LOAD_TYPE_DYNAMIC), 0);
        const int err = bpf_object__load_skeleton(m_Record.skeleton);
        if (err == -EPERM || err == -EACCES) {
            GTEST_SKIP() << "the kernel refuses to load sarnel_bpf: " << err;
        }
        ASSERT_EQ(err, 0);
    }

    void TearDown() override
    {
        if (m_Record.obj != nullptr) {
            BpfObjectForgetSource(m_Record.obj);
        }
        if (m_Record.skeleton != nullptr) {
            bpf_object__destroy_skeleton(m_Record.skeleton);
        }
        for (int fd : {m_QueueTemplate, m_RingTemplate}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    sarnel_bpf m_Record{};
    bpf_program *m_Program = nullptr;
    int m_QueueTemplate = -1;
    int m_RingTemplate = -1;
};

TEST_F(MainObjectKernelTest, SyscallDispatcherLoadsAttachesAndUnloadsAlone)
{
    EXPECT_LT(BpfProgramFd(m_Program), 0);
    EXPECT_GE(bpf_program__fd(bpf_object__find_program_by_name(m_Record.obj, "def_sys_exit_raw_tp_9002")), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(BpfProgramLoadDynamic(m_Program), 0);
        EXPECT_GE(BpfProgramFd(m_Program), 0);
        bpf_link *link = BpfProgramAttach(m_Program);
        ASSERT_EQ(libbpf_get_error(link), 0);
        syscall(SYS_getppid);
        EXPECT_EQ(bpf_link__destroy(link), 0);
        ASSERT_EQ(BpfProgramUnloadDynamic(m_Program), 0);
        EXPECT_LT(BpfProgramFd(m_Program), 0);
    }
}

} // namespace
