// As root, on this kernel: the file-system syscalls of the dispatchers write
// the FS_* and critical-file records their decoders expect. The real object
// is loaded once per suite through its skeleton with one ring, the
// dispatchers are attached, every case sets pass-all path filters, triggers
// real calls in a temporary folder and checks the raw record: kind, paths,
// fixed part.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bpf/gpl/tests/records_object.h"
#include "bpf/maps/bpf_maps.h"

namespace {

using namespace qv::bpf_records;

// Fixed part size and tlv_size of an FS record.
size_t FixedSize(uint32_t kind)
{
    switch (kind) {
    case SARNEL_MSG_FS_LINK:
    case SARNEL_MSG_FS_MKDIR:
    case SARNEL_MSG_FS_RMDIR:
    case SARNEL_MSG_FS_STATFS:
    case SARNEL_MSG_FS_UNLINK:
        return sizeof(sarnel_msg_fs_path_t);
    case SARNEL_MSG_FS_MOUNT:
        return sizeof(sarnel_msg_fs_mount_t);
    default:
        return sizeof(sarnel_msg_fs_open_t);
    }
}

uint32_t TlvSize(const Bytes &record, uint32_t kind)
{
    const size_t fixed = FixedSize(kind);
    uint32_t size = 0;
    const size_t at = kind == SARNEL_MSG_FS_MOUNT ? offsetof(sarnel_msg_fs_mount_t, tlv_size) : fixed - 4;
    memcpy(&size, record.data() + at, sizeof(size));
    return size;
}

std::vector<Tlv> FsTlvs(const Bytes &record)
{
    const uint32_t kind = As<sarnel_msg_header_t>(record).kind;
    return ReadTrailingTlvs(record, FixedSize(kind), TlvSize(record, kind));
}

fs_msg_common_t Common(const Bytes &record) { return As<sarnel_msg_fs_open_t>(record).common; }

// The object with one ring, its records kept, and the dispatchers attached.
class FileObject : public ProcessObject {
public:
    bool Load(std::string &error)
    {
        if (!ProcessObject::Load(SarnelObjectOptions{}, error)) {
            return false;
        }
        for (const char *name :
             {"def_sys_enter_raw_tp_9001", "def_sys_exit_raw_tp_9002", "def_sched_process_exit_raw_tp_9003"}) {
            if (!Attach(name)) {
                error = std::string("cannot attach ") + name;
                return false;
            }
        }
        return true;
    }

    // A filter's tables: state 1 accepting and looping on every byte
    // (passAll), or all zero (nothing accepted).
    bool SetFilter(bpf_map *meta, bpf_map *graph, bool passAll)
    {
        std::vector<unsigned char> accept(bpf_map__value_size(meta), 0);
        std::vector<uint16_t> next(bpf_map__value_size(graph) / 2, 0);
        if (passAll) {
            accept[1] = 1;
            std::fill(next.begin() + 256, next.begin() + 512, 1);
        }
        const __u32 zero = 0;
        return bpf_map_update_elem(bpf_map__fd(meta), &zero, accept.data(), BPF_ANY) == 0 &&
               bpf_map_update_elem(bpf_map__fd(graph), &zero, next.data(), BPF_ANY) == 0;
    }

    // A filter keeping the paths that end in last: state 2 accepts, and is
    // where last leads from either state.
    bool SetFilterEndingWith(bpf_map *meta, bpf_map *graph, char last)
    {
        std::vector<unsigned char> accept(bpf_map__value_size(meta), 0);
        std::vector<uint16_t> next(bpf_map__value_size(graph) / 2, 0);
        accept[2] = 1;
        for (int state = 1; state <= 2; ++state) {
            for (int byte = 0; byte < 256; ++byte) {
                next[state * 256 + byte] = byte == static_cast<unsigned char>(last) ? 2 : 1;
            }
        }
        const __u32 zero = 0;
        return bpf_map_update_elem(bpf_map__fd(meta), &zero, accept.data(), BPF_ANY) == 0 &&
               bpf_map_update_elem(bpf_map__fd(graph), &zero, next.data(), BPF_ANY) == 0;
    }

    bool PassAllFilters()
    {
        auto &m = Record().maps;
        return SetFilter(m.fs_open_path_filter_dfa_meta, m.fs_open_path_filter_dfa_graph, true) &&
               SetFilter(m.fs_mkdir_path_filter_dfa_meta, m.fs_mkdir_path_filter_dfa_graph, true) &&
               SetFilter(m.fs_setattr_path_filter_dfa_meta, m.fs_setattr_path_filter_dfa_graph, true) &&
               SetFilter(m.fs_statfs_path_filter_dfa_meta, m.fs_statfs_path_filter_dfa_graph, true) &&
               SetFilter(m.fs_delete_path_filter_dfa_meta, m.fs_delete_path_filter_dfa_graph, true) &&
               SetFilter(m.fim_basepath_prefilter_dfa_meta, m.fim_basepath_prefilter_dfa_graph, true);
    }

    // Records of kind whose first path TLV is path.
    // tgid, when given, keeps the records of that process only: another
    // sensor on the host may open the same file (to type one just written).
    std::vector<Bytes> WithPath(uint32_t kind, const std::string &path, size_t count = 1,
                                std::chrono::milliseconds wait = kRecordWait, uint32_t tgid = 0)
    {
        return WaitFor(
            kind,
            [&](const Bytes &r) {
                const uint32_t size = TlvSize(r, kind);
                const size_t fixed = FixedSize(kind);
                if (r.size() < fixed + 4 || fixed + size != r.size()) {
                    return false;
                }
                if (tgid != 0 && Common(r).proc.tgid != tgid) {
                    return false;
                }
                tlv_t header{};
                memcpy(&header, r.data() + fixed, sizeof(header));
                return header.type == TLV_FS_PATH && fixed + 4 + header.length <= r.size() &&
                       std::string(reinterpret_cast<const char *>(r.data() + fixed + 4), header.length) == Text(path);
            },
            count, wait);
    }
};

class FileRecordsKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs needs root";
        }
        std::string skip, failure;
        s_Suite.Start([](FileObject &object, std::string &reason, std::string &) { object.Load(reason); }, skip,
                      failure);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        ASSERT_TRUE(m_Object.PassAllFilters());
        auto &features = m_Object.Record().bss->g_features;
        for (__u8 *feature : {&features.fs_enabled, &features.fs_open_enabled, &features.fs_mkdir_enabled,
                              &features.fs_setattr_enabled, &features.fs_statfs_enabled, &features.fs_unlink_enabled,
                              &features.fs_write_enabled, &features.fs_mount_enabled, &features.fv_enabled}) {
            *feature = 1;
        }
    }

    static void TearDownTestSuite() { s_Suite.Free(); }

    static inline SuiteObject<FileObject> s_Suite;
    FileObject &m_Object = s_Suite.Get();
};

constexpr uint32_t kBoth = FS_CLIENT | FV_CLIENT;

// One row: the calls (in a child whose cwd is the temp dir), the record
// expected for path and what its fixed part holds.
struct Case {
    const char *name;
    uint32_t kind;
    std::string path; // below the temp dir
    std::function<int(const std::string &dir)> trigger;
    std::function<void(const Bytes &record, const std::vector<Tlv> &tlvs, const std::string &dir)> check;
};

TEST_F(FileRecordsKernelTest, EachCallGivesItsRecordWithAnAbsolutePath)
{
    TempDir temp;
    const std::string &dir = temp.Path();
    const uid_t uid = getuid();
    const auto ok = [](bool done) { return done ? 0 : 1; };
    const std::vector<Case> cases = {
        {"open O_CREAT|O_RDWR creates", SARNEL_MSG_FS_OPEN, "/new",
         [&](const std::string &d) {
             const int fd = open((d + "/new").c_str(), O_CREAT | O_RDWR, 0640);
             return ok(fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             const auto open = As<sarnel_msg_fs_open_t>(r);
             EXPECT_TRUE(open.created);
             EXPECT_EQ(open.open_flags & (O_ACCMODE | O_CREAT), O_RDWR | O_CREAT);
             EXPECT_EQ(open.common.file.inode.mode, S_IFREG | 0640u);
             EXPECT_EQ(open.common.file.inode.uid, uid);
             EXPECT_EQ(open.common.clients, kBoth);
         }},
        {"write then close", SARNEL_MSG_FS_CLOSE, "/written",
         [&](const std::string &d) {
             const int fd = open((d + "/written").c_str(), O_CREAT | O_WRONLY, 0600);
             return ok(fd >= 0 && write(fd, "abc", 3) == 3 && close(fd) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &tlvs, const std::string &) {
             EXPECT_EQ(tlvs.size(), 1u) << "no root TLV for a process whose root is /";
             EXPECT_EQ(As<sarnel_msg_fs_close_t>(r).file_value & O_ACCMODE, static_cast<unsigned>(O_WRONLY));
             EXPECT_EQ(Common(r).file.inode.size, 3);
         }},
        {"rename", SARNEL_MSG_FS_RENAME, "/from",
         [&](const std::string &d) {
             const int fd = open((d + "/from").c_str(), O_CREAT | O_WRONLY, 0600);
             close(fd);
             return ok(rename((d + "/from").c_str(), (d + "/to").c_str()) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &tlvs, const std::string &d) {
             ASSERT_EQ(tlvs.size(), 2u);
             EXPECT_EQ(tlvs[1].type, TLV_FS_PATH);
             EXPECT_EQ(tlvs[1].value, Text(d + "/to"));
             EXPECT_EQ(Common(r).file.inode.ino, 0u) << "the moved object's attributes stay 0";
         }},
        {"unlink", SARNEL_MSG_FS_UNLINK, "/gone",
         [&](const std::string &d) {
             close(open((d + "/gone").c_str(), O_CREAT | O_WRONLY, 0600));
             return ok(unlink((d + "/gone").c_str()) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             EXPECT_EQ(Common(r).file.inode.mode, 0u);
             EXPECT_NE(Common(r).file.fs_magic, 0u) << "the file system is the parent's";
         }},
        {"mkdir", SARNEL_MSG_FS_MKDIR, "/sub",
         [&](const std::string &d) { return ok(mkdir((d + "/sub").c_str(), 0750) == 0); },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &d) {
             struct stat info{};
             ASSERT_EQ(stat((d + "/sub").c_str(), &info), 0);
             EXPECT_EQ(Common(r).file.inode.mode, S_IFDIR | 0750u);
             EXPECT_EQ(Common(r).file.inode.ino, info.st_ino);
         }},
        {"rmdir", SARNEL_MSG_FS_RMDIR, "/dead",
         [&](const std::string &d) { return ok(mkdir((d + "/dead").c_str(), 0700) == 0 && rmdir((d + "/dead").c_str()) == 0); },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             EXPECT_EQ(Common(r).file.inode.ino, 0u);
         }},
        {"chmod", SARNEL_MSG_FS_CHMOD, "/mode",
         [&](const std::string &d) {
             close(open((d + "/mode").c_str(), O_CREAT | O_WRONLY, 0600));
             return ok(chmod((d + "/mode").c_str(), 0604) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &tlvs, const std::string &) {
             const auto chmod = As<sarnel_msg_fs_chmod_t>(r);
             EXPECT_EQ(chmod.new_mode, 0604);
             EXPECT_EQ(chmod.acl_type, 0);
             EXPECT_EQ(chmod.common.file.inode.uid, uid);
             EXPECT_EQ(tlvs.size(), 1u);
         }},
        {"chown keeps an unset group", SARNEL_MSG_FS_CHOWN, "/owner",
         [&](const std::string &d) {
             close(open((d + "/owner").c_str(), O_CREAT | O_WRONLY, 0600));
             return ok(chown((d + "/owner").c_str(), 4321, static_cast<gid_t>(-1)) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             const auto chown = As<sarnel_msg_fs_chown_t>(r);
             EXPECT_EQ(chown.new_uid, 4321u);
             EXPECT_EQ(chown.new_gid, getgid());
             EXPECT_EQ(chown.common.file.inode.mode & S_IFMT, static_cast<unsigned>(S_IFREG));
         }},
        {"statfs", SARNEL_MSG_FS_STATFS, "",
         [&](const std::string &d) {
             struct statfs info{};
             return ok(statfs(d.c_str(), &info) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             EXPECT_EQ(Common(r).clients, static_cast<uint32_t>(FS_CLIENT)) << "file monitoring does not read statfs";
         }},
        {"symlink", SARNEL_MSG_FS_LINK, "/alias",
         [&](const std::string &d) { return ok(symlink("target", (d + "/alias").c_str()) == 0); },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             EXPECT_EQ(Common(r).clients, static_cast<uint32_t>(FV_CLIENT));
             EXPECT_EQ(Common(r).file.inode.mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
         }},
        {"dirfd-relative mkdirat with . and ..", SARNEL_MSG_FS_MKDIR, "/sub2",
         [&](const std::string &d) {
             const int dfd = open(d.c_str(), O_DIRECTORY | O_RDONLY);
             return ok(dfd >= 0 && mkdirat(dfd, "sub2", 0700) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             EXPECT_EQ(Common(r).file.inode.mode, S_IFDIR | 0700u);
         }},
        {"cwd-relative unlink", SARNEL_MSG_FS_UNLINK, "/rel",
         [&](const std::string &d) {
             close(open((d + "/rel").c_str(), O_CREAT | O_WRONLY, 0600));
             return ok(chdir(d.c_str()) == 0 && unlink("rel") == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &) {
             EXPECT_EQ(As<sarnel_msg_fs_path_t>(r).flags, 0u);
         }},
        {"fchmod by descriptor", SARNEL_MSG_FS_CHMOD, "/byfd",
         [&](const std::string &d) {
             const int fd = open((d + "/byfd").c_str(), O_CREAT | O_WRONLY, 0600);
             return ok(fd >= 0 && fchmod(fd, 0640) == 0 && close(fd) == 0);
         },
         [&](const Bytes &r, const std::vector<Tlv> &, const std::string &d) {
             struct stat info{};
             ASSERT_EQ(stat((d + "/byfd").c_str(), &info), 0);
             EXPECT_EQ(As<sarnel_msg_fs_chmod_t>(r).new_mode, 0640);
             EXPECT_EQ(Common(r).file.inode.ino, info.st_ino);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int code = -1;
        const pid_t pid = RunChild([&] { return c.trigger(dir); }, &code);
        ASSERT_EQ(code, 0) << "the trigger failed";
        std::vector<Bytes> records =
            m_Object.WithPath(c.kind, dir + c.path, 1, kRecordWait, static_cast<uint32_t>(pid));
        ASSERT_EQ(records.size(), 1u);
        const Bytes &record = records[0];
        const fs_msg_common_t common = Common(record);
        EXPECT_EQ(common.proc.tgid, static_cast<uint32_t>(pid));
        EXPECT_EQ(common.proc.uid, uid);
        EXPECT_NE(common.proc.timestamp, 0u);
        EXPECT_NE(common.file.mnt_ns_id, 0u);
        EXPECT_NE(As<sarnel_msg_fs_open_t>(record).upid, 0u);
        c.check(record, FsTlvs(record), dir);
    }
}

// The first path TLV is made whole from the dirfd's path and a name with
// "." and ".." in it: the probes join, the sensor normalises.
TEST_F(FileRecordsKernelTest, RelativeNameIsJoinedToItsDirfdAsWritten)
{
    TempDir temp;
    const std::string dir = temp.Path();
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
    int code = -1;
    RunChild(
        [&] {
            const int dfd = open((dir + "/a").c_str(), O_DIRECTORY | O_RDONLY);
            return dfd >= 0 && mkdirat(dfd, "./../b", 0700) == 0 ? 0 : 1;
        },
        &code);
    ASSERT_EQ(code, 0);
    std::vector<Bytes> records = m_Object.WithPath(SARNEL_MSG_FS_MKDIR, dir + "/a/./../b");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Common(records[0]).file.inode.mode & S_IFMT, static_cast<unsigned>(S_IFDIR))
        << "the walk follows . and ..";
}

// A folder's cached children hold every name looked up in it, newest first:
// thousands of names missing from it, as other processes leave in /tmp, put
// its older entries far down, and a folder looked up at random for long can
// hold millions. A folder and a file made before them are still found by
// the walk, as a name's last and as a middle component.
TEST_F(FileRecordsKernelTest, AttributesAreFoundBehindManyNewerCachedNames)
{
    for (const int newer : {5000, 2000000}) {
        SCOPED_TRACE(newer);
        TempDir temp;
        const std::string dir = temp.Path();
        ASSERT_EQ(mkdir((dir + "/old").c_str(), 0750), 0);
        struct stat old {};
        ASSERT_EQ(stat((dir + "/old").c_str(), &old), 0);
        const int base = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base, 0);
        char name[32];
        for (int i = 0; i < newer; ++i) {
            snprintf(name, sizeof(name), "missing-%d", i);
            struct stat none {};
            ASSERT_NE(fstatat(base, name, &none, 0), 0);
        }
        close(base);
        int code = -1;
        RunChild(
            [&] {
                return chmod((dir + "/old").c_str(), 0700) == 0 && mkdir((dir + "/old/sub").c_str(), 0700) == 0 ? 0 : 1;
            },
            &code);
        ASSERT_EQ(code, 0);
        std::vector<Bytes> chmods = m_Object.WithPath(SARNEL_MSG_FS_CHMOD, dir + "/old");
        ASSERT_EQ(chmods.size(), 1u);
        EXPECT_EQ(Common(chmods[0]).file.inode.ino, old.st_ino);
        EXPECT_EQ(Common(chmods[0]).file.inode.mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
        std::vector<Bytes> mkdirs = m_Object.WithPath(SARNEL_MSG_FS_MKDIR, dir + "/old/sub");
        ASSERT_EQ(mkdirs.size(), 1u);
        EXPECT_EQ(Common(mkdirs[0]).file.inode.mode, S_IFDIR | 0700u);
    }
}

// mkdir through the ia32 entry, its name in 32-bit addressable memory.
TEST_F(FileRecordsKernelTest, Ia32MkdirIsMappedToItsNativeHandler)
{
    TempDir temp;
    const std::string path = temp.Path() + "/ia32";
    int code = 0;
    RunIa32Child(
        [&] {
            void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            if (low == MAP_FAILED) {
                return 6;
            }
            strcpy(static_cast<char *>(low), path.c_str());
            long ret = 0;
            // ia32 mkdir is 39: ebx path, ecx mode
            asm volatile("int $0x80" : "=a"(ret) : "a"(39L), "b"(low), "c"(0700L) : "memory");
            return ret == -ENOSYS ? kIa32NoSys : ret < 0 ? 4 : 0;
        },
        &code);
    if (const char *why = Ia32Missing(code)) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(code, 0) << "ia32 mkdir failed";
    EXPECT_EQ(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, path).size(), 1u);
}

// An ia32 number no family maps, whose bit a native number watches, is
// counted once at each end of the call: restart_syscall shares read's bit,
// which the enter otherwise leaves at once, and getpid writev's.
TEST_F(FileRecordsKernelTest, Ia32NumberNoFamilyMapsIsCountedAtBothEnds)
{
    const struct {
        long nr;
        const char *name;
    } cases[] = {{0, "restart_syscall"}, {20, "getpid"}};
    constexpr int kCalls = 5;
    // The counter is the host's, and other tests' ia32 children run beside
    // this one: their calls can only add to a try's count, so a try that
    // counts exactly twice per call is enough, while a fault (once per
    // call, or more than twice) misses in every try.
    constexpr int kTries = 4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<__u64> counts;
        for (int t = 0; t < kTries && (counts.empty() || counts.back() != 2u * kCalls); ++t) {
            const __u64 before = m_Object.Record().bss->g_telemetry.stats[BPF_STATS_COUNTER_GENERIC];
            int code = 0;
            RunIa32Child(
                [&] {
                    for (int i = 0; i < kCalls; i++) {
                        long ret = 0;
                        asm volatile("int $0x80" : "=a"(ret) : "a"(c.nr) : "memory");
                        if (ret == -ENOSYS) {
                            return kIa32NoSys;
                        }
                    }
                    return 0;
                },
                &code);
            if (const char *why = Ia32Missing(code)) {
                GTEST_SKIP() << why;
            }
            ASSERT_EQ(code, 0);
            counts.push_back(m_Object.Record().bss->g_telemetry.stats[BPF_STATS_COUNTER_GENERIC] - before);
        }
        EXPECT_EQ(counts.back(), 2u * kCalls) << "counts of the tries: " << ::testing::PrintToString(counts);
    }
}

// While file monitoring is on, the enter of chmod and chown keeps the
// inode's mode and owner, and the record carries them in place of the
// attributes after the call, by name, by descriptor, by dirfd, through
// AT_EMPTY_PATH and on a symlink itself; with it off the record carries the
// attributes after the call, as before. Each file starts as 0600, owned by
// the test's ids. The names live on the child's stack: the enter reads them
// without faulting, and a literal of the binary's that the child has not
// touched yet would be out of memory there (a limit the enter shares with
// the ACL stash).
TEST_F(FileRecordsKernelTest, ModeAndOwnerBeforeTheCallComeFromItsEnter)
{
    struct Row {
        const char *name;
        uint32_t kind;
        const char *file;
        bool monitoring;
        std::function<int(const std::string &path, int dfd)> call;
        mode_t mode; // the permission bits the record's inode carries
        uid_t uid;   // its owner; 0xffffffff: the test's
        gid_t gid;
        mode_t type = S_IFREG;
    };
    const uid_t me = getuid();
    const gid_t group = getgid();
    const uid_t mine = 0xffffffffu;
    const std::vector<Row> rows = {
        {"chmod by name", SARNEL_MSG_FS_CHMOD, "a", true,
         [](const std::string &p, int) { return chmod(p.c_str(), 0644); }, 0600, mine, mine},
        {"fchmod by descriptor", SARNEL_MSG_FS_CHMOD, "b", true,
         [](const std::string &p, int) {
             const int fd = open(p.c_str(), O_RDONLY);
             return fd >= 0 && fchmod(fd, 0640) == 0 && close(fd) == 0 ? 0 : 1;
         },
         0600, mine, mine},
        {"fchmodat by dirfd", SARNEL_MSG_FS_CHMOD, "c", true,
         [](const std::string &, int dfd) {
             const char name[] = {'c', 0};
             return fchmodat(dfd, name, 0604, 0);
         },
         0600, mine, mine},
        {"chown by name", SARNEL_MSG_FS_CHOWN, "d", true,
         [](const std::string &p, int) { return chown(p.c_str(), 4321, 4322); }, 0600, mine, mine},
        {"fchown by descriptor", SARNEL_MSG_FS_CHOWN, "e", true,
         [](const std::string &p, int) {
             const int fd = open(p.c_str(), O_RDONLY);
             return fd >= 0 && fchown(fd, 4321, 4322) == 0 && close(fd) == 0 ? 0 : 1;
         },
         0600, mine, mine},
        {"fchownat with AT_EMPTY_PATH", SARNEL_MSG_FS_CHOWN, "f", true,
         [](const std::string &p, int) {
             const int fd = open(p.c_str(), O_RDONLY);
             const char empty[1] = {0};
             return fd >= 0 && fchownat(fd, empty, 4321, 4322, AT_EMPTY_PATH) == 0 && close(fd) == 0 ? 0 : 1;
         },
         0600, mine, mine},
        {"lchown of a symlink itself", SARNEL_MSG_FS_CHOWN, "g.link", true,
         [](const std::string &p, int) { return lchown(p.c_str(), 4321, 4322); }, 0777, mine, mine, S_IFLNK},
        {"chmod without monitoring", SARNEL_MSG_FS_CHMOD, "h", false,
         [](const std::string &p, int) { return chmod(p.c_str(), 0644); }, 0644, mine, mine},
        {"chown without monitoring", SARNEL_MSG_FS_CHOWN, "i", false,
         [](const std::string &p, int) { return chown(p.c_str(), 4321, 4322); }, 0600, 4321, 4322},
    };
    TempDir temp;
    const std::string &dir = temp.Path();
    const int dfd = open(dir.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(dfd, 0);
    auto &features = m_Object.Record().bss->g_features;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + row.file;
        if (row.type == S_IFLNK) {
            ASSERT_EQ(symlink("target", path.c_str()), 0);
        } else {
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, 0600), 0);
            close(fd);
        }
        // The name is looked up in the dentry cache at the enter.
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        features.fv_enabled = row.monitoring ? 1 : 0;
        int code = -1;
        const pid_t pid = RunChild([&] { return row.call(path, dfd); }, &code);
        features.fv_enabled = 1;
        ASSERT_EQ(code, 0) << "the call failed";
        std::vector<Bytes> records = m_Object.WithPath(row.kind, path, 1, kRecordWait, static_cast<uint32_t>(pid));
        ASSERT_EQ(records.size(), 1u);
        const msg_inode_data_t inode = Common(records[0]).file.inode;
        EXPECT_EQ(inode.ino, info.st_ino);
        EXPECT_EQ(inode.mode, row.type | row.mode);
        EXPECT_EQ(inode.uid, row.uid == mine ? me : row.uid);
        EXPECT_EQ(inode.gid, row.gid == mine ? group : row.gid);
        if (row.kind == SARNEL_MSG_FS_CHOWN) {
            EXPECT_EQ(As<sarnel_msg_fs_chown_t>(records[0]).new_uid, 4321u);
            EXPECT_EQ(As<sarnel_msg_fs_chown_t>(records[0]).new_gid, 4322u);
        }
    }
    close(dfd);
}

// An ia32 chmod takes the enter's stash under its native number, as its
// exit does: the record carries the mode before the call.
TEST_F(FileRecordsKernelTest, Ia32ChmodCarriesTheModeBeforeTheCall)
{
    TempDir temp;
    const std::string path = temp.Path() + "/ia32mode";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0600), 0);
    close(fd);
    int code = 0;
    const pid_t pid = RunIa32Child(
        [&] {
            void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            if (low == MAP_FAILED) {
                return 6;
            }
            strcpy(static_cast<char *>(low), path.c_str());
            long ret = 0;
            // ia32 chmod is 15: ebx path, ecx mode
            asm volatile("int $0x80" : "=a"(ret) : "a"(15L), "b"(low), "c"(0640L) : "memory");
            return ret == -ENOSYS ? kIa32NoSys : ret < 0 ? 4 : 0;
        },
        &code);
    if (const char *why = Ia32Missing(code)) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(code, 0) << "ia32 chmod failed";
    std::vector<Bytes> records =
        m_Object.WithPath(SARNEL_MSG_FS_CHMOD, path, 1, kRecordWait, static_cast<uint32_t>(pid));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(As<sarnel_msg_fs_chmod_t>(records[0]).new_mode, 0640);
    EXPECT_EQ(Common(records[0]).file.inode.mode, S_IFREG | 0600u);
}

// A tmpfs mount in a mount namespace of the test's own.
TEST_F(FileRecordsKernelTest, MountGivesMountPointDeviceAndType)
{
    TempDir temp;
    const std::string point = temp.Path() + "/mnt";
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    int code = -1;
    RunChild(
        [&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return 7;
            }
            return mount("sarnel-test", point.c_str(), "tmpfs", MS_NOSUID, "size=64k") == 0 ? 0 : 1;
        },
        &code);
    if (code == 7) {
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    }
    ASSERT_EQ(code, 0);
    std::vector<Bytes> records = m_Object.WithPath(SARNEL_MSG_FS_MOUNT, point);
    ASSERT_EQ(records.size(), 1u);
    const auto mount = As<sarnel_msg_fs_mount_t>(records[0]);
    EXPECT_EQ(mount.mount_flags & MS_NOSUID, static_cast<uint64_t>(MS_NOSUID));
    const std::vector<Tlv> tlvs = FsTlvs(records[0]);
    ASSERT_GE(tlvs.size(), 3u);
    EXPECT_EQ(tlvs[1].type, TLV_DEV_NAME);
    EXPECT_EQ(tlvs[1].value, Text("sarnel-test"));
    EXPECT_EQ(tlvs[2].type, TLV_FS_TYPE);
    EXPECT_EQ(tlvs[2].value, Text("tmpfs"));
}

// A filter that accepts nothing drops the kind's records and counts them;
// with the feature off nothing is written at all.
TEST_F(FileRecordsKernelTest, FilterAndFeatureDecideWhatIsWritten)
{
    TempDir temp;
    auto &maps = m_Object.Record().maps;
    auto &features = m_Object.Record().bss->g_features;
    features.fv_enabled = 0;
    ASSERT_TRUE(m_Object.SetFilter(maps.fs_mkdir_path_filter_dfa_meta, maps.fs_mkdir_path_filter_dfa_graph, false));
    const __u64 droppedBefore = m_Object.Record().bss->g_telemetry.stats[BPF_STATS_FS_MKDIR_DFA_DROPPED];
    RunChild([&] { return mkdir((temp.Path() + "/filtered").c_str(), 0700); });
    features.fs_statfs_enabled = 0;
    RunChild([&] {
        struct statfs info{};
        return statfs(temp.Path().c_str(), &info);
    });
    // A later record proves the earlier ones would have arrived by now.
    RunChild([&] { return unlink((temp.Path() + "/none").c_str()) == 0 ? 0 : mkdir((temp.Path() + "/x").c_str(), 0); });
    EXPECT_TRUE(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, temp.Path() + "/filtered", 1, std::chrono::milliseconds(300)).empty());
    EXPECT_TRUE(m_Object.WithPath(SARNEL_MSG_FS_STATFS, temp.Path(), 1, std::chrono::milliseconds(300)).empty());
    EXPECT_GT(m_Object.Record().bss->g_telemetry.stats[BPF_STATS_FS_MKDIR_DFA_DROPPED], droppedBefore);
}

// A process whose FS_OPEN bucket is empty: an open refused before its path
// is built is counted as rate-limited only where the path filter would have
// kept its record, whether the filters' verdict on the file is known from
// earlier in the tick (a run of opens of one file) or is not (opens of two
// files taking turns); the opens the filter drops are neither sent nor
// counted. Each open of the kept file is sent or counted, exactly once.
TEST_F(FileRecordsKernelTest, EmptyBucketCountsOnlyWhatTheFiltersKeep)
{
    auto &maps = m_Object.Record().maps;
    auto &features = m_Object.Record().bss->g_features;
    features.fv_enabled = 0;
    features.cf_enabled = 0;
    ASSERT_TRUE(
        m_Object.SetFilterEndingWith(maps.fs_open_path_filter_dfa_meta, maps.fs_open_path_filter_dfa_graph, 'K'));
    TempDir temp;
    const std::string kept = temp.Path() + "/openK";
    const std::string dropped = temp.Path() + "/opend";
    constexpr int kFirst = 12000; // past the bucket's 10,000
    constexpr int kTurns = 1000;  // a dropped and a kept open each
    constexpr int kLast = 2000;   // dropped ones
    constexpr int kKeptOpens = kFirst + kTurns;
    const auto &telemetry = m_Object.Record().bss->g_telemetry;
    const auto counted = [&] {
        return __atomic_load_n(&telemetry.ratelimited[SARNEL_MSG_FS_OPEN], __ATOMIC_RELAXED) +
               __atomic_load_n(&telemetry.drops[SARNEL_MSG_FS_OPEN], __ATOMIC_RELAXED);
    };
    const __u64 before = counted();
    int code = -1;
    const pid_t child = RunChild(
        [&] {
            const auto one = [](const std::string &path) {
                const int fd = open(path.c_str(), O_CREAT | O_RDONLY, 0600);
                return fd >= 0 && close(fd) == 0;
            };
            for (int i = 0; i < kFirst; ++i) {
                if (!one(kept)) {
                    return 1;
                }
            }
            for (int i = 0; i < kTurns; ++i) {
                if (!one(dropped) || !one(kept)) {
                    return 2;
                }
            }
            for (int i = 0; i < kLast; ++i) {
                if (!one(dropped)) {
                    return 3;
                }
            }
            return 0;
        },
        &code);
    ASSERT_EQ(code, 0);
    // The ring hands records over in the order they were written, so once a
    // later mkdir's record is in, every record of the child is: a fixed wait
    // undercounts what was sent when the reader is slow (a loaded sanitizer
    // run). A marker the full ring turned away is followed by another.
    bool drained = false;
    const auto until = std::chrono::steady_clock::now() + kRecordWait;
    for (int i = 0; !drained && std::chrono::steady_clock::now() < until; ++i) {
        const std::string marker = temp.Path() + "/marker" + std::to_string(i);
        RunChild([&] { return mkdir(marker.c_str(), 0700); });
        drained = !m_Object.WithPath(SARNEL_MSG_FS_MKDIR, marker, 1, std::chrono::seconds(2)).empty();
    }
    ASSERT_TRUE(drained) << "no marker's record came after the child's opens";
    const auto ofChild = [&](const std::string &path) {
        // A count of none: what is in, without waiting.
        return m_Object.WithPath(SARNEL_MSG_FS_OPEN, path, 0, std::chrono::milliseconds(0),
                                 static_cast<uint32_t>(child));
    };
    const std::vector<Bytes> sent = ofChild(kept);
    EXPECT_LT(sent.size(), static_cast<size_t>(kKeptOpens));
    EXPECT_TRUE(ofChild(dropped).empty());
    // The counters are the host's: another process's opens count too, one
    // lost before any filter saw it (no free slab on a busy CPU) or one of
    // a name ending in K that the child's full ring turned away; on a loaded
    // host those run to dozens. A third of the 3,000 dropped opens is
    // allowed; counting all of them, or a kept one twice, passes it by far.
    const __u64 total = counted() - before + sent.size();
    EXPECT_GE(total, static_cast<__u64>(kKeptOpens)) << "a kept open neither sent nor counted";
    EXPECT_LE(total, static_cast<__u64>(kKeptOpens + (kTurns + kLast) / 3)) << "opens counted that were not kept";
}

// Critical files as the sensor fills their maps: /etc/shadow (index 10,
// accesses and modifications) and /etc/hosts (index 2, modifications).
class CriticalFileRecordsKernelTest : public FileRecordsKernelTest {
protected:
    void SetUp() override
    {
        FileRecordsKernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_Object.Record().bss->g_features.cf_enabled = 1;
        struct stat root{};
        ASSERT_EQ(stat("/", &root), 0);
        auto &maps = m_Object.Record().maps;
        // The entries an earlier case added (or moved) on the shared object.
        for (bpf_map *map : {maps.cf_active_files, maps.cf_path_trie, maps.cf_file_name_trie, maps.cf_devino_map}) {
            ASSERT_TRUE(ProcessObject::ClearMap(map)) << bpf_map__name(map);
        }
        for (__u32 index : {0u, 1u}) {
            cf_active_files active{};
            if (index == 1) {
                active.devino.device = static_cast<__u32>(root.st_dev);
                active.devino.inode_nr = root.st_ino;
            }
            active.cfid = kShadow | kHosts;
            ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(maps.cf_active_files), &index, &active, BPF_ANY), 0);
        }
        Add("/etc/shadow", kShadow, 3);
        Add("/etc/hosts", kHosts, 2);
    }

    void Add(const std::string &path, __u64 id, int reportMask, __u32 mountCount = 0)
    {
        auto &maps = m_Object.Record().maps;
        cf_file_info info{};
        info.mnt_count = mountCount;
        info.cfid = id;
        info.accessed_mask = (reportMask & 1) ? id : 0;
        info.modified_mask = (reportMask & 2) ? id : 0;
        cf_path_trie_key key{};
        key.prefixlen = static_cast<__u32>(8 * (path.size() + 1));
        memcpy(key.data, path.c_str(), path.size());
        ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(maps.cf_path_trie), &key, &info, BPF_ANY), 0);
        const std::string name = path.substr(path.rfind('/') + 1);
        cf_file_name_trie_key nameKey{};
        nameKey.prefixlen = static_cast<__u32>(8 * (name.size() + 1));
        memcpy(nameKey.data, name.c_str(), name.size());
        cf_file_name critical{1};
        ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(maps.cf_file_name_trie), &nameKey, &critical, BPF_ANY), 0);
        struct stat file{};
        ASSERT_EQ(stat(path.c_str(), &file), 0);
        devino devino{};
        devino.device = static_cast<__u32>(file.st_dev);
        devino.inode_nr = file.st_ino;
        ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(maps.cf_devino_map), &devino, &info, BPF_ANY), 0);
    }

    std::vector<Bytes> CriticalOf(uint32_t kind, pid_t pid, size_t count = 1)
    {
        return m_Object.WaitFor(
            kind,
            [&](const Bytes &r) {
                return (As<sarnel_msg_critical_file_t>(r).upid & 0x3FFFFF) == static_cast<uint64_t>(pid);
            },
            count);
    }

    static constexpr __u64 kHosts = 1ull << 2;
    static constexpr __u64 kShadow = 1ull << 10;
};

TEST_F(CriticalFileRecordsKernelTest, ReadOfShadowIsAnAccessAndChmodOfHostsAModification)
{
    if (access("/etc/shadow", R_OK) != 0 || access("/etc/hosts", F_OK) != 0) {
        GTEST_SKIP() << "/etc/shadow or /etc/hosts is missing";
    }
    const pid_t reader = RunChild([] {
        const int fd = open("/etc/shadow", O_RDONLY);
        return fd >= 0 && close(fd) == 0 ? 0 : 1;
    });
    std::vector<Bytes> accessed = CriticalOf(SARNEL_MSG_CRITICAL_FILE_ACCESSED, reader);
    ASSERT_EQ(accessed.size(), 1u);
    struct stat shadow{};
    ASSERT_EQ(stat("/etc/shadow", &shadow), 0);
    const auto access = As<sarnel_msg_critical_file_t>(accessed[0]);
    EXPECT_EQ(access.ids, kShadow);
    EXPECT_EQ(access.rescan, 0);
    EXPECT_EQ(access.mode, static_cast<__u16>(shadow.st_mode));
    EXPECT_EQ(access.gid, shadow.st_gid);

    struct stat hosts{};
    ASSERT_EQ(stat("/etc/hosts", &hosts), 0);
    const pid_t changer = RunChild([&] { return chmod("/etc/hosts", hosts.st_mode & 07777) == 0 ? 0 : 1; });
    std::vector<Bytes> modified = CriticalOf(SARNEL_MSG_CRITICAL_FILE_MODIFIED, changer);
    ASSERT_EQ(modified.size(), 1u);
    const auto change = As<sarnel_msg_critical_file_t>(modified[0]);
    EXPECT_EQ(change.ids, kHosts);
    EXPECT_EQ(change.uid, hosts.st_uid);
    EXPECT_EQ(change.mode, static_cast<__u16>(hosts.st_mode));
    // hosts is not watched for reads
    const pid_t hostsReader = RunChild([] { return close(open("/etc/hosts", O_RDONLY)); });
    EXPECT_TRUE(CriticalOf(SARNEL_MSG_CRITICAL_FILE_ACCESSED, hostsReader).empty());
}

// Once the device's mount counter moved past the one the entry was filled
// with, the entries may name other files: the record asks the sensor to fill
// the maps again instead. (The counters are the programs' own; the entry
// here holds one the device never had.)
TEST_F(CriticalFileRecordsKernelTest, MovedMountCounterAsksForARescan)
{
    if (access("/etc/shadow", F_OK) != 0) {
        GTEST_SKIP() << "/etc/shadow is missing";
    }
    Add("/etc/shadow", kShadow, 3, 7);
    const pid_t reader = RunChild([] { return close(open("/etc/shadow", O_RDONLY)); });
    std::vector<Bytes> records = CriticalOf(SARNEL_MSG_CRITICAL_FILE_MODIFIED, reader);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(As<sarnel_msg_critical_file_t>(records[0]).rescan, 1);
    EXPECT_EQ(As<sarnel_msg_critical_file_t>(records[0]).ids, 0u);
    EXPECT_TRUE(CriticalOf(SARNEL_MSG_CRITICAL_FILE_ACCESSED, reader).empty());
}

// ThreadSanitizer aborts a child that starts a thread after the fork of a
// multi-threaded process, which some cases below do on purpose.
#if defined(__SANITIZE_THREAD__)
#define QV_THREADS_AFTER_FORK 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREADS_AFTER_FORK 0
#endif
#endif
#ifndef QV_THREADS_AFTER_FORK
#define QV_THREADS_AFTER_FORK 1
#endif

// A process whose FS_OPEN (or FS_CLOSE) bucket is empty: its records are
// refused before their path is built and counted as rate-limited, and the
// critical-file check, which does not depend on that bucket, still reports
// its read of /etc/shadow. Without the early refusal the same records
// arrive: at most the bucket's start plus one per 6-ms tick. The bucket is
// the process's: a burst that a second thread finishes meets the tokens
// the leader's part left, and a burst from a thread alone takes from the
// same bucket as one from the leader would.
TEST_F(CriticalFileRecordsKernelTest, EmptyOpenBucketStillReportsCriticalFiles)
{
    if (access("/etc/shadow", R_OK) != 0) {
        GTEST_SKIP() << "/etc/shadow is missing";
    }
    constexpr int kBurst = 12000;
    struct Burst {
        const char *name;
        uint32_t kind;
        // Of the burst, how many the leader runs before a second thread runs the rest.
        int byLeader;
    };
    const Burst cases[] = {
        {"opens by the leader", SARNEL_MSG_FS_OPEN, kBurst},
        {"opens finished by a second thread", SARNEL_MSG_FS_OPEN, kBurst / 2},
        {"opens by a second thread alone", SARNEL_MSG_FS_OPEN, 0},
        {"written closes finished by a second thread", SARNEL_MSG_FS_CLOSE, kBurst / 2},
    };
    for (const Burst &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.byLeader < kBurst && !QV_THREADS_AFTER_FORK) {
            continue;
        }
        TempDir temp;
        const std::string file = temp.Path() + "/burst";
        const auto limitedOf = [&] {
            return __atomic_load_n(&m_Object.Record().bss->g_telemetry.ratelimited[c.kind], __ATOMIC_RELAXED);
        };
        const __u64 limitedBefore = limitedOf();
        const auto start = std::chrono::steady_clock::now();
        int code = -1;
        const pid_t burst = RunChild(
            [&] {
                // One operation of the burst: 0 when it went through.
                const auto one = [&] {
                    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
                    if (fd < 0) {
                        return 1;
                    }
                    if (c.kind == SARNEL_MSG_FS_CLOSE && pwrite(fd, "x", 1, 0) != 1) {
                        return 1;
                    }
                    return close(fd) == 0 ? 0 : 1;
                };
                for (int i = 0; i < c.byLeader; ++i) {
                    if (one() != 0) {
                        return 1;
                    }
                }
                int failed = 0;
                if (c.byLeader < kBurst) {
                    std::thread rest([&] {
                        for (int i = c.byLeader; i < kBurst && failed == 0; ++i) {
                            failed = one();
                        }
                    });
                    rest.join();
                }
                if (failed != 0) {
                    return 1;
                }
                const int fd = open("/etc/shadow", O_RDONLY);
                return fd >= 0 && close(fd) == 0 ? 0 : 2;
            },
            &code);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(code, 0);
        std::vector<Bytes> accessed = CriticalOf(SARNEL_MSG_CRITICAL_FILE_ACCESSED, burst);
        ASSERT_EQ(accessed.size(), 1u);
        EXPECT_EQ(As<sarnel_msg_critical_file_t>(accessed[0]).ids, kShadow);

        // 10,000 at once (the first record and the 9,999 a new bucket holds).
        const uint64_t allowed = 10000 + static_cast<uint64_t>(elapsed.count()) / 6 + 1;
        const std::vector<Bytes> records = m_Object.WaitFor(
            c.kind, [&](const Bytes &r) { return Common(r).proc.tgid == static_cast<__u32>(burst); }, kBurst + 1,
            std::chrono::milliseconds(500));
        EXPECT_LE(records.size(), allowed);
        // The opens of /etc/shadow and of the burst are all FS_OPENs.
        const __u64 operations = c.kind == SARNEL_MSG_FS_OPEN ? kBurst + 1 : kBurst;
        EXPECT_GE(limitedOf() - limitedBefore + records.size(), operations);
    }
}

// A child that runs its steps one at a time, each when the test asks (a
// byte on a pipe), and answers with the step's result; it leaves when the
// test closes the pipe, and after a minute whatever happens.
class SteppedChild {
public:
    explicit SteppedChild(std::vector<std::function<int()>> steps)
    {
        int down[2] = {-1, -1};
        int up[2] = {-1, -1};
        if (pipe(down) != 0 || pipe(up) != 0) {
            return;
        }
        m_Pid = fork();
        if (m_Pid == 0) {
            close(down[1]);
            close(up[0]);
            alarm(60);
            for (const auto &step : steps) {
                char go = 0;
                if (read(down[0], &go, 1) != 1) {
                    _exit(0);
                }
                const char result = static_cast<char>(step());
                if (write(up[1], &result, 1) != 1) {
                    _exit(1);
                }
            }
            char end = 0;
            while (read(down[0], &end, 1) == 1) {
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        m_Down = down[1];
        m_Up = up[0];
    }
    ~SteppedChild() { Finish(); }

    pid_t Pid() const { return m_Pid; }

    // Runs the next step: its result, -1 when the child did not answer.
    int Step()
    {
        char go = 1;
        char result = 0;
        if (m_Pid <= 0 || write(m_Down, &go, 1) != 1) {
            return -1;
        }
        pollfd ready{m_Up, POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1 || read(m_Up, &result, 1) != 1) {
            return -1;
        }
        return result;
    }

    // Ends the child and reaps it.
    void Finish()
    {
        if (m_Pid <= 0) {
            return;
        }
        close(m_Down);
        close(m_Up);
        int status = 0;
        waitpid(m_Pid, &status, 0);
        m_Pid = -1;
    }

private:
    pid_t m_Pid = -1;
    int m_Down = -1;
    int m_Up = -1;
};

// What user space does when a state the programs cache goes stale.
void AdvanceGeneration(FileObject &object, __u32 cell)
{
    const int fd = bpf_map__fd(object.Record().maps.tpfb_generations);
    __u64 value = 0;
    ASSERT_EQ(bpf_map_lookup_elem(fd, &cell, &value), 0);
    ++value;
    ASSERT_EQ(bpf_map_update_elem(fd, &cell, &value, BPF_ANY), 0);
}

// The dispatchers keep a task's UPID and verdict once seen: an exclusion
// the sensor adds later (entry, then generation) still silences the
// process from its next call on.
TEST_F(FileRecordsKernelTest, ExclusionAddedAfterTheProcessWasSeenSilencesIt)
{
    TempDir temp;
    const std::string dir = temp.Path();
    SteppedChild child({[&] { return mkdir((dir + "/before").c_str(), 0700); },
                        [&] { return mkdir((dir + "/after").c_str(), 0700); }});
    ASSERT_EQ(child.Step(), 0);
    const std::vector<Bytes> before = m_Object.WithPath(SARNEL_MSG_FS_MKDIR, dir + "/before");
    ASSERT_EQ(before.size(), 1u);
    const __u64 upid = As<sarnel_msg_fs_path_t>(before[0]).upid;
    const __s32 pid = child.Pid();
    ASSERT_EQ(bpf_map_update_elem(bpf_map__fd(m_Object.Record().maps.excluded_upids), &upid, &pid, BPF_NOEXIST), 0);
    AdvanceGeneration(m_Object, BPF_GENERATION_EXCLUSION);
    ASSERT_EQ(child.Step(), 0);
    child.Finish();
    // A later record of another process proves the excluded one's would be in.
    RunChild([&] { return mkdir((dir + "/marker").c_str(), 0700); });
    ASSERT_EQ(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, dir + "/marker").size(), 1u);
    EXPECT_TRUE(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, dir + "/after", 1, std::chrono::milliseconds(300)).empty());
}

// A process's written files are kept in its leader's task state, up to a
// few, and beyond them in file_written_context: each close of a written
// file is reported once, whichever thread wrote or closed it and however
// often it was written; starting write tracking over forgets the marks
// made before, and a write after that marks the file anew.
TEST_F(FileRecordsKernelTest, WrittenFilesAreReportedAtTheirClose)
{
    if (!QV_THREADS_AFTER_FORK) {
        GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
    }
    struct WrittenCase {
        const char *name;
        int files;
        bool write;       // the files are written, not only opened
        bool otherThread; // a second thread writes, the first closes
        bool restart;     // write tracking starts over between write and close
        bool reported;
        int writes = 1;          // writes of each file before the restart point
        bool writeAgain = false; // each file is written once more just before its close
    };
    const WrittenCase cases[] = {
        {"one file", 1, true, false, false, true},
        {"more files open at once than the task state keeps", 12, true, false, false, true},
        {"written by one thread, closed by another", 2, true, true, false, true},
        {"opened and closed, never written", 2, false, false, false, false},
        {"tracking started over before the close", 2, true, false, true, false},
        {"written again and again", 2, true, false, false, true, 3},
        {"written again after tracking started over", 2, true, false, true, true, 2, true},
    };
    for (const WrittenCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string dir = temp.Path();
        std::vector<int> fds;
        const auto path = [&](int i) { return dir + "/w" + std::to_string(i); };
        const auto writeAll = [&] {
            for (int n = 0; n < c.writes; ++n) {
                for (int i = 0; i < c.files; ++i) {
                    if (c.write && write(fds[static_cast<size_t>(i)], "data", 4) != 4) {
                        return 1;
                    }
                }
            }
            return 0;
        };
        SteppedChild child({[&] {
                                for (int i = 0; i < c.files; ++i) {
                                    fds.push_back(open(path(i).c_str(), O_CREAT | O_WRONLY, 0600));
                                    if (fds.back() < 0) {
                                        return 1;
                                    }
                                }
                                if (!c.otherThread) {
                                    return writeAll();
                                }
                                int result = 1;
                                std::thread writer([&] { result = writeAll(); });
                                writer.join();
                                return result;
                            },
                            [&] {
                                for (int fd : fds) {
                                    if ((c.writeAgain && write(fd, "more", 4) != 4) || close(fd) != 0) {
                                        return 1;
                                    }
                                }
                                return 0;
                            }});
        ASSERT_EQ(child.Step(), 0);
        if (c.restart) {
            // As the loader starts write tracking over.
            ASSERT_TRUE(ProcessObject::ClearMap(m_Object.Record().maps.file_written_context));
            AdvanceGeneration(m_Object, BPF_GENERATION_WRITTEN);
        }
        ASSERT_EQ(child.Step(), 0);
        const pid_t pid = child.Pid();
        child.Finish();
        const auto closesOf = [&](int i, std::chrono::milliseconds wait) {
            return m_Object.WithPath(SARNEL_MSG_FS_CLOSE, path(i), 1, wait, static_cast<uint32_t>(pid)).size();
        };
        if (c.reported) {
            for (int i = 0; i < c.files; ++i) {
                EXPECT_EQ(closesOf(i, kRecordWait), 1u) << path(i);
            }
            continue;
        }
        RunChild([&] { return mkdir((dir + "/marker").c_str(), 0700); });
        ASSERT_EQ(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, dir + "/marker").size(), 1u);
        for (int i = 0; i < c.files; ++i) {
            EXPECT_EQ(closesOf(i, std::chrono::milliseconds(100)), 0u) << path(i);
        }
    }
}

// A file written before an exec and closed by the new image is reported
// at that close, whichever thread execs: an exec by a thread other than
// the main one makes it the leader and ends the old leader's task state,
// where the process's written files were kept. A failed exec leaves the
// mark to the close all the same.
TEST_F(FileRecordsKernelTest, FileWrittenBeforeAnExecIsReportedAtItsCloseAfterIt)
{
    if (!QV_THREADS_AFTER_FORK) {
        GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
    }
    struct ExecCase {
        const char *name;
        bool otherThread; // a second thread execs, not the main one
        bool fails;       // the exec fails and the process closes the file itself
    };
    const ExecCase cases[] = {
        {"exec by the main thread", false, false},
        {"exec by another thread", true, false},
        {"failed exec by another thread", true, true},
    };
    const std::string shell = fs::canonical("/bin/sh").string();
    for (const ExecCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string path = temp.Path() + "/written";
        const std::string missing = temp.Path() + "/missing";
        int exitCode = -1;
        const pid_t pid = RunChild(
            [&] {
                alarm(60);
                // Written through descriptor 9, without O_CLOEXEC: the
                // shell's "exec 9>&-" closes it after the exec.
                const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0 || dup2(fd, 9) != 9 || close(fd) != 0 || write(9, "data", 4) != 4) {
                    return 1;
                }
                const auto exec = [&] {
                    const char *image = c.fails ? missing.c_str() : shell.c_str();
                    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                          const_cast<char *>("exec 9>&-"), nullptr};
                    char *const envp[] = {nullptr};
                    execve(image, argv, envp);
                    return c.fails && close(9) == 0 ? 0 : 2;
                };
                if (!c.otherThread) {
                    return exec();
                }
                int result = 3;
                std::thread execer([&] { result = exec(); });
                execer.join();
                return result;
            },
            &exitCode);
        ASSERT_EQ(exitCode, 0);
        EXPECT_EQ(m_Object.WithPath(SARNEL_MSG_FS_CLOSE, path, 1, kRecordWait, static_cast<uint32_t>(pid)).size(), 1u);
    }
}

// Reads one byte from fd within 30 s: whether it came (orEnd: or the
// other end was closed).
bool AwaitByte(int fd, bool orEnd = false)
{
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&ready, 1, 30000) != 1) {
        return false;
    }
    const ssize_t got = read(fd, &byte, 1);
    return got == 1 || (orEnd && got == 0);
}

// Most written files are never closed by close(2): the process's exit lets
// go of them (a shell's redirection, a program killed after writing), or a
// dup2 over the descriptor does (a shell restoring its output), or an exec
// (close-on-exec). Each is reported once, as its close would be, by the
// writer; a file closed before the exit is not reported again.
TEST_F(FileRecordsKernelTest, WrittenFileLetGoOfByTheExitIsReportedOnce)
{
    const std::string shell = fs::canonical("/bin/sh").string();
    const std::string dd = fs::canonical("/bin/dd").string();
    struct ExitCase {
        const char *name;
        int files;
        // Runs as the child (pid 0 on return: the child is still to end,
        // kill it) or starts it: the writer's pid.
        std::function<pid_t(const std::vector<std::string> &paths)> run;
    };
    const auto writeAndExit = [](const std::vector<std::string> &paths, bool closeFirst) {
        return RunChild([&] {
            for (const std::string &path : paths) {
                const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0 || write(fd, "data", 4) != 4 || (closeFirst && close(fd) != 0)) {
                    return 1;
                }
            }
            return 0;
        });
    };
    const ExitCase cases[] = {
        {"shell redirection", 1,
         [&](const std::vector<std::string> &paths) {
             return RunExec(shell, {"sh", "-c", "echo hello > " + paths[0]});
         }},
        {"shell descriptor left open to the exit", 1,
         [&](const std::vector<std::string> &paths) {
             return RunExec(shell, {"sh", "-c", "exec 3>" + paths[0] + "; echo hello >&3"});
         }},
        {"dd of=", 1,
         [&](const std::vector<std::string> &paths) {
             return RunExec(dd, {"dd", "if=/dev/zero", "of=" + paths[0], "bs=512", "count=4", "status=none"});
         }},
        {"exit without a close", 1, [&](const std::vector<std::string> &paths) { return writeAndExit(paths, false); }},
        {"more files than the task state keeps", 40,
         [&](const std::vector<std::string> &paths) { return writeAndExit(paths, false); }},
        {"closed before the exit", 2, [&](const std::vector<std::string> &paths) { return writeAndExit(paths, true); }},
        {"killed by SIGKILL after writing", 1,
         [&](const std::vector<std::string> &paths) {
             int ready[2] = {-1, -1};
             if (pipe(ready) != 0) {
                 return pid_t{-1};
             }
             const pid_t pid = fork();
             if (pid == 0) {
                 alarm(60);
                 const int fd = open(paths[0].c_str(), O_CREAT | O_WRONLY, 0600);
                 if (fd < 0 || write(fd, "data", 4) != 4 || write(ready[1], "r", 1) != 1) {
                     _exit(1);
                 }
                 for (;;) {
                     pause();
                 }
             }
             close(ready[1]);
             const bool written = AwaitByte(ready[0]);
             close(ready[0]);
             kill(pid, SIGKILL);
             int status = 0;
             waitpid(pid, &status, 0);
             return written && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? pid : pid_t{-1};
         }},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        std::vector<std::string> paths;
        for (int i = 0; i < c.files; ++i) {
            paths.push_back(temp.Path() + "/w" + std::to_string(i));
        }
        const pid_t pid = c.run(paths);
        ASSERT_GT(pid, 0);
        for (const std::string &path : paths) {
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(m_Object.WithPath(SARNEL_MSG_FS_CLOSE, path, 1, kRecordWait, static_cast<uint32_t>(pid)).size(),
                      1u)
                << path;
        }
        // Nothing more: a marker's record is in after any second one.
        RunChild([&] { return mkdir((temp.Path() + "/marker").c_str(), 0700); });
        ASSERT_EQ(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, temp.Path() + "/marker").size(), 1u);
        for (const std::string &path : paths) {
            EXPECT_EQ(
                m_Object
                    .WithPath(SARNEL_MSG_FS_CLOSE, path, 2, std::chrono::milliseconds(50), static_cast<uint32_t>(pid))
                    .size(),
                1u)
                << path;
        }
    }
}

// A dup2 or dup3 over a written file's descriptor, or an exec that closes
// it (O_CLOEXEC), reports it then, while the process lives on; its exit
// later does not report it again. A dup2 that fails (oldfd not open) or
// names the descriptor twice closes nothing and reports nothing, and a file
// without close-on-exec stays open across the exec, to be reported when
// the new image lets go of it.
TEST_F(FileRecordsKernelTest, WrittenFileLetGoOfByDupOrExecIsReportedThen)
{
    struct LiveCase {
        const char *name;
        // After the file was written through fd: lets go of it (or not), in
        // the child; spare is a descriptor of /dev/null. Whether the calls
        // did as the case wants (an exec that works does not return).
        std::function<bool(int fd, int spare)> letGo;
        bool reported; // while the child lives on
    };
    static const char *const kSleep[] = {"sleep", "30", nullptr};
    const std::string sleeper = fs::canonical("/bin/sleep").string();
    const auto execSleep = [&] {
        execv(sleeper.c_str(), const_cast<char *const *>(kSleep));
        return false;
    };
    const LiveCase cases[] = {
        {"dup2 over the descriptor", [](int fd, int spare) { return dup2(spare, fd) == fd; }, true},
        {"dup3 over the descriptor", [](int fd, int spare) { return syscall(SYS_dup3, spare, fd, 0) == fd; }, true},
        {"dup2 from a descriptor not open", [](int fd, int) { return dup2(900, fd) == -1; }, false},
        {"dup2 of the descriptor onto itself", [](int fd, int) { return dup2(fd, fd) == fd; }, false},
        {"exec closing it", [&](int fd, int) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && execSleep(); }, true},
        {"exec keeping it open", [&](int, int) { return execSleep(); }, false},
    };
    for (const LiveCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string path = temp.Path() + "/written";
        int ready[2] = {-1, -1};
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            const int spare = open("/dev/null", O_WRONLY);
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            if (spare < 0 || fd < 0 || write(fd, "data", 4) != 4) {
                _exit(1);
            }
            // The pipe's end goes with an exec, after the first byte.
            if (write(ready[1], "w", 1) != 1 || !c.letGo(fd, spare) || write(ready[1], "g", 1) != 1) {
                _exit(2);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        // Written, then let go of (or exec'd: the pipe's end closed).
        const bool done = AwaitByte(ready[0]) && AwaitByte(ready[0], true);
        close(ready[0]);
        ASSERT_TRUE(done);
        const auto closes = [&](size_t count, std::chrono::milliseconds wait) {
            return m_Object.WithPath(SARNEL_MSG_FS_CLOSE, path, count, wait, static_cast<uint32_t>(pid)).size();
        };
        if (c.reported) {
            EXPECT_EQ(closes(1, kRecordWait), 1u);
        } else {
            RunChild([&] { return mkdir((temp.Path() + "/marker").c_str(), 0700); });
            ASSERT_EQ(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, temp.Path() + "/marker").size(), 1u);
            EXPECT_EQ(closes(1, std::chrono::milliseconds(100)), 0u);
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child failed with " << WEXITSTATUS(status);
        // The exit reports what is still marked, and only that: one record
        // in all.
        EXPECT_EQ(closes(1, kRecordWait), 1u);
        RunChild([&] { return mkdir((temp.Path() + "/end").c_str(), 0700); });
        ASSERT_EQ(m_Object.WithPath(SARNEL_MSG_FS_MKDIR, temp.Path() + "/end").size(), 1u);
        EXPECT_EQ(closes(2, std::chrono::milliseconds(50)), 1u);
    }
}

// Marks the exit cannot report (their file_written_context entries gone,
// as an LRU eviction takes them) are counted as FS_CLOSE drops, not lost
// in silence; the ones in the task state are reported all the same.
TEST_F(FileRecordsKernelTest, WrittenFilesTheExitCannotReportAreCountedAsDrops)
{
    constexpr int kFiles = 12;
    constexpr int kKept = 8; // the task state's slots
    TempDir temp;
    const auto path = [&](int i) { return temp.Path() + "/w" + std::to_string(i); };
    SteppedChild child({[&] {
        for (int i = 0; i < kFiles; ++i) {
            const int fd = open(path(i).c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd < 0 || write(fd, "data", 4) != 4) {
                return 1;
            }
        }
        return 0;
    }});
    ASSERT_EQ(child.Step(), 0);
    const auto dropsOf = [&] {
        return __atomic_load_n(&m_Object.Record().bss->g_telemetry.drops[SARNEL_MSG_FS_CLOSE], __ATOMIC_RELAXED);
    };
    const __u64 before = dropsOf();
    ASSERT_TRUE(ProcessObject::ClearMap(m_Object.Record().maps.file_written_context));
    const pid_t pid = child.Pid();
    child.Finish();
    for (int i = 0; i < kKept; ++i) {
        EXPECT_EQ(m_Object.WithPath(SARNEL_MSG_FS_CLOSE, path(i), 1, kRecordWait, static_cast<uint32_t>(pid)).size(),
                  1u)
            << path(i);
    }
    EXPECT_GE(dropsOf() - before, static_cast<__u64>(kFiles - kKept));
}

// A tmpfs mounted over a folder that holds a name of its own: a chmod of
// the name through the mount changes the tmpfs file. The dentry walk stops
// at the mount point (its attributes then stay 0) and never reports the
// hidden file below it.
TEST_F(FileRecordsKernelTest, NameBelowAMountPointIsNotTheHiddenFile)
{
    TempDir temp;
    const std::string point = temp.Path() + "/mnt";
    const std::string name = point + "/name";
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    const int hiddenFd = open(name.c_str(), O_CREAT | O_WRONLY, 0751);
    ASSERT_GE(hiddenFd, 0);
    ASSERT_EQ(fchmod(hiddenFd, 0751), 0);
    ASSERT_EQ(close(hiddenFd), 0);
    struct stat hidden{};
    ASSERT_EQ(stat(name.c_str(), &hidden), 0); // its dentry stays cached
    int code = -1;
    const pid_t child = RunChild(
        [&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return 7;
            }
            if (mount("sarnel-test", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
                return 1;
            }
            const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
            return fd >= 0 && close(fd) == 0 && chmod(name.c_str(), 0604) == 0 ? 0 : 2;
        },
        &code);
    if (code == 7) {
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    }
    ASSERT_EQ(code, 0);
    // The child's own: the fchmod above is the test's, and its record may
    // be in before the child's.
    std::vector<Bytes> chmods =
        m_Object.WithPath(SARNEL_MSG_FS_CHMOD, name, 1, kRecordWait, static_cast<uint32_t>(child));
    ASSERT_EQ(chmods.size(), 1u);
    EXPECT_EQ(As<sarnel_msg_fs_chmod_t>(chmods[0]).new_mode, 0604);
    const auto &inode = Common(chmods[0]).file.inode;
    EXPECT_NE(inode.ino, hidden.st_ino) << "the record carries the file hidden below the mount";
    EXPECT_NE(inode.mode, hidden.st_mode);
}

} // namespace
