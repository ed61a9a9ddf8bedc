// Dynamic programs of the main eBPF object sarnel_bpf on the running kernel:
// its map-of-maps, .kconfig and global-data maps are reused by the companion.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bpf/programs/dynamic_programs.h"
#include "bpf/skeleton/embedded_object.h"
#include "bpf/skeleton/skeleton.h"

namespace {

__attribute__((format(printf, 2, 0))) int QuietLibbpf(libbpf_print_level level, const char *format, va_list args)
{
    return level == LIBBPF_WARN ? vfprintf(stderr, format, args) : 0;
}

struct DescriptorCount {
    int All = 0;
    int Maps = 0;
    int Btf = 0;
};

// This process's descriptors, and how many are eBPF maps and BTF objects (by
// their fdinfo).
DescriptorCount CountDescriptors()
{
    DescriptorCount count;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return count;
    }
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        ++count.All;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        bool map = false;
        bool btf = false;
        bool program = false;
        for (std::string line; std::getline(info, line);) {
            map = map || line.rfind("map_type:", 0) == 0;
            program = program || line.rfind("prog_type:", 0) == 0;
            btf = btf || line.rfind("btf_id:", 0) == 0;
        }
        count.Maps += map ? 1 : 0;
        count.Btf += btf && !map && !program ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// How many maps the loaded program holds, by the kernel.
__u32 ProgramMapCount(int fd)
{
    bpf_prog_info info = {};
    __u32 length = sizeof(info);
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0 ? info.nr_map_ids : ~0u;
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

// A dynamic program holds descriptors for itself, its BTF and the maps it
// uses, not for every map of the object; reloads stay as lean and unloads give
// every descriptor back.
TEST_F(MainObjectKernelTest, DynamicProgramHoldsDescriptorsOnlyForTheMapsItUses)
{
    const DescriptorCount before = CountDescriptors();
    ASSERT_GT(before.Maps, 50) << "the main object's maps";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(BpfProgramLoadDynamic(m_Program), 0);
        const __u32 used = ProgramMapCount(BpfProgramFd(m_Program));
        ASSERT_NE(used, ~0u);
        const DescriptorCount loaded = CountDescriptors();
        std::printf("descriptors: %d -> %d, maps %d -> %d, BTF %d -> %d, the program uses %u maps\n", before.All,
                    loaded.All, before.Maps, loaded.Maps, before.Btf, loaded.Btf, used);
        EXPECT_EQ(loaded.Maps - before.Maps, static_cast<int>(used)) << "one descriptor per map the program uses";
        EXPECT_LE(loaded.Btf - before.Btf, 1);
        EXPECT_LE(loaded.All - before.All, static_cast<int>(used) + 2) << "and the program and its BTF";

        bpf_link *link = BpfProgramAttach(m_Program);
        ASSERT_EQ(libbpf_get_error(link), 0);
        syscall(SYS_getppid);
        EXPECT_EQ(bpf_link__destroy(link), 0);
        ASSERT_EQ(BpfProgramUnloadDynamic(m_Program), 0);
        const DescriptorCount unloaded = CountDescriptors();
        EXPECT_EQ(unloaded.All, before.All);
        EXPECT_EQ(unloaded.Maps, before.Maps);
        EXPECT_EQ(unloaded.Btf, before.Btf);
    }
}

} // namespace
