// As root, on this kernel: the module family of the syscall dispatchers
// writes PROG_LOAD for bpf(BPF_PROG_LOAD) and KERN_MOD_LOAD for init_module
// and finit_module, failed calls included; the sensor's own thread group is
// never reported. Records are read raw at the ring of the real object.

#include <linux/bpf.h>

#include "bpf/gpl/tests/records_object.h"
#include "bpf/protocols/testing/module_image.h"

namespace {

using namespace qv::bpf_records;

constexpr uint64_t kSocketFilter[2] = {
    0x00000000000000b7ull, // r0 = 0
    0x0000000000000095ull, // exit
};

int LoadSocketFilter(const std::string &name, const char *license)
{
    union bpf_attr attr {};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insn_cnt = 2;
    attr.insns = reinterpret_cast<uint64_t>(kSocketFilter);
    attr.license = reinterpret_cast<uint64_t>(license);
    strncpy(attr.prog_name, name.c_str(), sizeof(attr.prog_name) - 1);
    return static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof(attr)));
}

class ModuleRecordsKernelTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { s_Suite.Free(); }

    // The suite's object, nothing excluded, loaded once.
    void Start()
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        std::string skip, failure;
        s_Suite.Start([](ProcessObject &object, std::string &, std::string &fault) { Setup(object, 0, fault); },
                      skip, failure);
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // An object of the case's own: the excluded thread group is fixed at
    // load.
    void Start(ProcessObject &object, int32_t excluded)
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        std::string failure;
        Setup(object, excluded, failure);
        ASSERT_TRUE(failure.empty()) << failure;
    }

    static void Setup(ProcessObject &object, int32_t excluded, std::string &failure)
    {
        if (!object.Load(excluded, failure)) {
            return;
        }
        object.Record().bss->g_features.prog_load_enabled = 1;
        object.Record().bss->g_features.kern_mod_load_enabled = 1;
        for (const char *name : {"def_sys_enter_raw_tp_9001", "def_sys_exit_raw_tp_9002"}) {
            if (!object.Attach(name)) {
                failure = std::string("cannot attach ") + name;
                return;
            }
        }
    }
    bool Ours(const Bytes &record, size_t pidOffset)
    {
        int32_t pid = 0;
        memcpy(&pid, record.data() + pidOffset, sizeof(pid));
        return pid == getpid();
    }
    static inline SuiteObject<ProcessObject> s_Suite;
    ProcessObject &m_Object = s_Suite.Get();
};

TEST_F(ModuleRecordsKernelTest, ProgramLoadGivesProgLoadWithItsFacts)
{
    Start();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::string name = "mk" + std::to_string(getpid() % 100000);
    const int fd = LoadSocketFilter(name, "GPL");
    ASSERT_GE(fd, 0) << strerror(errno);
    const auto records = m_Object.WaitFor(SARNEL_MSG_PROG_LOAD, [&](const Bytes &r) {
        return Ours(r, offsetof(sarnel_msg_prog_load_t, pid)) &&
               As<sarnel_msg_prog_load_t>(r).insns.insns == reinterpret_cast<uint64_t>(kSocketFilter);
    });
    close(fd);
    ASSERT_EQ(records.size(), 1u);
    const auto msg = As<sarnel_msg_prog_load_t>(records[0]);
    EXPECT_EQ(msg.ret, fd);
    EXPECT_EQ(msg.bpf_cmd, BPF_PROG_LOAD);
    EXPECT_EQ(msg.prog_type, static_cast<uint32_t>(BPF_PROG_TYPE_SOCKET_FILTER));
    EXPECT_EQ(msg.insns.insn_cnt, 2u);
    EXPECT_EQ(msg.insns.first_insn, kSocketFilter[0]);
    EXPECT_EQ(msg.upid, m_Object.UpidOf(getpid()));
    EXPECT_NE(msg.timestamp, 0u);
    const auto tlvs = ReadTlvs(records[0], sizeof(msg), msg.tlv_size);
    EXPECT_EQ(TlvTypes(tlvs), (std::vector<uint16_t>{TLV_PROG_LOAD_LICENSE, TLV_PROG_LOAD_NAME}));
    EXPECT_EQ(FindTlv(tlvs, TLV_PROG_LOAD_LICENSE), Text("GPL"));
    EXPECT_EQ(FindTlv(tlvs, TLV_PROG_LOAD_NAME), Text(name));

    // A refused load is reported with its result.
    union bpf_attr bad {};
    bad.prog_type = 0xFFFF;
    ASSERT_LT(syscall(SYS_bpf, BPF_PROG_LOAD, &bad, sizeof(bad)), 0);
    const auto refused = m_Object.WaitFor(SARNEL_MSG_PROG_LOAD, [&](const Bytes &r) {
        return Ours(r, offsetof(sarnel_msg_prog_load_t, pid)) && As<sarnel_msg_prog_load_t>(r).prog_type == 0xFFFF;
    });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_LT(As<sarnel_msg_prog_load_t>(refused[0]).ret, 0);
}

TEST_F(ModuleRecordsKernelTest, ModuleLoadsAreReportedEvenWhenRefused)
{
    Start();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const auto image = qv::testing::BuildModuleImage({});
    // The programs read the parameters without faulting pages in, and a
    // kernel that refuses the call never touches them: keep them in memory
    // this test has written, not in a read-only page that may not be mapped.
    const std::string params = "verbose=1";
    const std::string noParams;
    const long memoryResult = syscall(SYS_init_module, image.data(), image.size(), params.c_str());
    const int memoryErrno = errno;
    TempDir dir;
    const std::string path = dir.Path() + "/crafted.ko";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const long fileResult = syscall(SYS_finit_module, fd, noParams.c_str(), 0);
    const int fileErrno = errno;
    close(fd);
    // Nothing here loads a module; both calls fail (ENOSYS without module support).
    ASSERT_LT(memoryResult, 0);
    ASSERT_LT(fileResult, 0);

    auto ours = [&](uint32_t action) {
        return m_Object.WaitFor(SARNEL_MSG_KERN_MOD_LOAD, [&, action](const Bytes &r) {
            return Ours(r, offsetof(sarnel_msg_kern_mod_load_t, pid)) &&
                   As<sarnel_msg_kern_mod_load_t>(r).action == action;
        });
    };
    const auto memory = ours(KML_ACTION_MEMORY);
    ASSERT_EQ(memory.size(), 1u);
    const auto m = As<sarnel_msg_kern_mod_load_t>(memory[0]);
    EXPECT_EQ(m.ret, -memoryErrno);
    EXPECT_EQ(m.umod, reinterpret_cast<uint64_t>(image.data()));
    EXPECT_EQ(m.len, image.size());
    EXPECT_EQ(m.upid, m_Object.UpidOf(getpid()));
    auto tlvs = ReadTlvs(memory[0], sizeof(m), m.tlv_size);
    EXPECT_EQ(FindTlv(tlvs, TLV_KERN_MOD_LOAD_UARGS), Text(params));

    const auto file = ours(KML_ACTION_FILE);
    ASSERT_EQ(file.size(), 1u);
    const auto f = As<sarnel_msg_kern_mod_load_t>(file[0]);
    EXPECT_EQ(f.ret, -fileErrno);
    tlvs = ReadTlvs(file[0], sizeof(f), f.tlv_size);
    EXPECT_EQ(TlvTypes(tlvs), (std::vector<uint16_t>{TLV_KERN_MOD_LOAD_UARGS, TLV_KERN_MOD_LOAD_FILE}));
    EXPECT_EQ(FindTlv(tlvs, TLV_KERN_MOD_LOAD_FILE), Text(fs::canonical(path).string()));
}

TEST_F(ModuleRecordsKernelTest, TheSensorsOwnLoadsAreNeverReported)
{
    ProcessObject own;
    Start(own, getpid());
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const int fd = LoadSocketFilter("mkself", "GPL");
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(own
                    .WaitFor(SARNEL_MSG_PROG_LOAD,
                             [&](const Bytes &r) { return Ours(r, offsetof(sarnel_msg_prog_load_t, pid)); }, 1,
                             std::chrono::milliseconds(500))
                    .empty());
}

} // namespace
