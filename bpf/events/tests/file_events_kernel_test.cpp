// As root, on this kernel: the real programs' file-system and critical-file
// records through the rings, the dispatcher and the decoders of a BpfSensor
// on a test bus with the real loader and pass-all path filters, one trigger
// per row: file operations in a temp dir (a tmpfs mount in a mount namespace
// of the test's own, dirfd- and cwd-relative names, an ia32 open), a
// read-only open of /etc/shadow, a chmod of /etc/hosts to its own mode, and
// the initial hosts event; then a path filter that drops a path; and POSIX
// ACLs set and removed through their xattrs, as the integrity side gets them.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "bpf/dfa/default_dfa_filters.h"
#include "bpf/dfa/tools/dfa_patterns.h"
#include "bpf/events/critical_files.h"
#include "bpf/events/file_events.h"
#include "bpf/events/testing/file_records.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "core/work_queue_components.h"
#include "runtime/host/host_facts.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

const std::vector<CLASS_TABLE_ENTRY> &RealClassTable()
{
    static const std::vector<CLASS_TABLE_ENTRY> table = {
        {CLID_EventBus, CreateEventBus},
        {CLID_PopulateEvent, CreatePopulateEvent},
        {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
        {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
        {CLID_BpfSensor, CreateSingleton<BpfSensor, CLID_BpfSensor>},
        {CLID_ThrowEvent, CreateThrowEventInstance},
        {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
        {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
    };
    return table;
}

// The file-system features and critical files.
constexpr ULONG kFeatures[] = {0, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr const char *kPathFilters[] = {"fs_open_path_filter", "fs_delete_path_filter", "fs_mkdir_path_filter",
                                        "fs_setattr_path_filter", "fs_statfs_path_filter"};

std::vector<UCHAR> PatternBlob(const std::string &patterns)
{
    qv::dfa::PatternDfa dfa;
    std::string error;
    std::vector<UCHAR> blob;
    if (!qv::dfa::BuildPatternDfa(patterns, &dfa, &error) ||
        !qv::dfa::EncodeDfaBlob(dfa, qv::dfa::ByteClasses::Merged, &blob, &error)) {
        ADD_FAILURE() << "patterns: " << error;
    }
    return blob;
}

// Runs body in a child and waits; its exit status. The child's pid goes to
// *child when given.
int InChild(const std::function<int()> &body, pid_t *child = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    if (child != nullptr) {
        *child = pid;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// open(2) through int $0x80, the ia32 entry, its path in 32-bit addressable
// memory. Without ia32 emulation the call faults or gives ENOSYS.
long Ia32Open(const std::string &path, int flags, int mode)
{
    void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED || path.size() >= 4096) {
        return -1;
    }
    memcpy(low, path.c_str(), path.size() + 1);
    long result = 0;
    // ia32 open is 5: ebx path, ecx flags, edx mode.
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(5L), "b"(low), "c"(static_cast<long>(flags)), "d"(static_cast<long>(mode))
                 : "memory");
    munmap(low, 4096);
    return result;
}

// The sensor is loaded once for the suite (SharedSensorKernel). Each case
// gets a folder of its own and pass-all path filters; the integrity switch
// it turns on is put back, the integrity processor taken away and the
// event logs emptied.
class FileEventsKernelTest : public ::testing::Test {
protected:
    // What lives as long as one load. The recorders outlive the sensor: a
    // poll thread may hand one a record until it stops.
    struct Suite {
        TempRoot Root;
        FileEventRecorder Seen;
        RecordingFileEvents Written;
        RecordingFimProcessor Fim;
        SharedSensorKernel Sensor;

        ~Suite()
        {
            Sensor.Stop();
            // Only once no poll thread can still be handing it a record.
            PublishFimProcessor(nullptr);
        }
    };
    static Suite *Shared() { return SuiteState<Suite>::Get(); }
    static void SetUpTestSuite() { SuiteState<Suite>::Make(); }
    static void TearDownTestSuite() { SuiteState<Suite>::Drop(); }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading and attaching eBPF programs needs root";
        }
        Suite &suite = *Shared();
        if (!suite.Sensor.Running()) {
            ASSERT_NO_FATAL_FAILURE(Load());
        } else {
            suite.Sensor.BeginCase();
        }
        m_Sensor = suite.Sensor.Kernel().Sensor();
        suite.Seen.Clear();
        suite.Written.Clear();
        suite.Fim.Clear();
        UploadFilters("/**");
        std::string folder = (suite.Root.Path() / "case.XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr) << strerror(errno);
        m_Dir = fs::canonical(folder).string();
        m_PreviousHashing = SetFileEventHashing(&suite.Written);
    }
    void TearDown() override
    {
        if (m_PreviousHashing != nullptr) {
            SetFileEventHashing(m_PreviousHashing);
        }
        if (Shared() == nullptr) {
            return;
        }
        PublishFimProcessor(nullptr);
        Shared()->Sensor.EndCase(HasFailure());
        if (!m_Dir.empty()) {
            std::error_code error;
            fs::remove_all(m_Dir, error);
        }
    }
    void Load()
    {
        Suite &suite = *Shared();
        SensorKernelHarness &kernel = suite.Sensor.Begin();
        std::string source = FileEventBusSource();
        source.replace(source.find("class 0x47A"), 11, "class 0x47A class 0x431");
        // No situational model here: no process counts as excluded.
        source.replace(source.find(" class 0x3F4 class 0x47E"), 24, "");
        std::string why;
        ASSERT_EQ(kernel.Create(source, RealClassTable(), &why), STATUS_SUCCESS) << why;
        suite.Seen.Install();
        ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why;
        ASSERT_NE(kernel.Sensor()->Maps(), nullptr);
        std::vector<FeatureUpdate> updates;
        for (ULONG id : kFeatures) {
            updates.push_back({id, "file test", 1});
        }
        const FeatureUpdateList list{updates.data(), static_cast<ULONG>(updates.size())};
        ASSERT_EQ(kernel.Sensor()->Loader()->UpdateFeatureStates(&list), STATUS_SUCCESS);
        suite.Sensor.MarkStarted();
    }
    void UploadFilters(const std::string &patterns)
    {
        const std::vector<UCHAR> blob = PatternBlob(patterns);
        // In place of the built-in filters, each with its own capacity.
        ULONG uploaded = 0;
        for (const DefaultDfaFilter *filter = GetDefaultDfaFilterA(); filter != GetDefaultDfaFilterB(); ++filter) {
            for (const char *name : kPathFilters) {
                if (strcmp(filter->Name, name) == 0) {
                    ASSERT_EQ(m_Sensor->Maps()->UploadDfa(name, blob.data(), static_cast<LONG>(blob.size()),
                                                          filter->StateCapacity),
                              STATUS_SUCCESS)
                        << name;
                    ++uploaded;
                }
            }
        }
        ASSERT_EQ(uploaded, std::size(kPathFilters));
    }
    // The first event of the id whose path field is path, waited for.
    bool WaitFor(ULONG eventId, USHORT field, const std::string &path, SeenEvent *found,
                 std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return WaitUntil(
            [&] {
                for (const SeenEvent &seen : m_Seen.Events()) {
                    if (seen.Id == eventId && seen.Text(field) == path && FromChild(seen)) {
                        *found = seen;
                        return true;
                    }
                }
                return false;
            },
            limit);
    }
    // Records of the kind the programs dropped or rate-limited, or the bus
    // turned away.
    ULONG64 LostRecords(ULONG kind) const
    {
        const auto *loader = static_cast<BpfLoader *>(m_Sensor->Loader());
        const sarnel_bpf *skeleton = loader->GetSkeleton();
        if (skeleton == nullptr) {
            return 0;
        }
        const telemetry &counters = skeleton->bss->g_telemetry;
        return __atomic_load_n(&counters.drops[kind], __ATOMIC_RELAXED) +
               __atomic_load_n(&counters.ratelimited[kind], __ATOMIC_RELAXED) +
               static_cast<ULONG64>(loader->GetTelemetry().Get(BPF_COUNTER_UM_MESSAGES_DROPPED, kind));
    }
    // Whether path's file system takes a POSIX ACL: value set and removed
    // here, where the programs do not look; the mode is put back.
    bool AclsWork(const std::string &path, const std::vector<UCHAR> &value)
    {
        struct stat before {};
        if (stat(path.c_str(), &before) != 0 ||
            setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
            return false;
        }
        return removexattr(path.c_str(), "system.posix_acl_access") == 0 &&
               chmod(path.c_str(), before.st_mode & 07777) == 0;
    }
    // Integrity records on, for this test's folder only, into m_Fim.
    void RecordAclChanges()
    {
        ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(15, "fv", 1), STATUS_SUCCESS);
        const std::vector<UCHAR> monitored = PatternBlob(m_Dir + "/**\n");
        ASSERT_EQ(m_Sensor->Maps()->UploadDfa("fim_basepath_prefilter", monitored.data(),
                                              static_cast<LONG>(monitored.size()), 4096),
                  STATUS_SUCCESS);
        PublishFimProcessor(&m_Fim);
    }
    // The first count ACL records, waited for; skips the test when the
    // host outran the sensor and that loss was counted.
    void WaitForAclRecords(size_t count, std::vector<std::vector<UCHAR>> *records)
    {
        const bool all = WaitUntil(
            [&] {
                *records = m_Fim.Payloads("acl");
                return records->size() >= count;
            },
            std::chrono::seconds(60));
        if (all) {
            return;
        }
        // Every loaded sensor sees the whole host: a busy one can fill this
        // one's rings.
        const ULONG64 lost = LostRecords(SARNEL_MSG_FS_ACL);
        ASSERT_NE(lost, 0u) << records->size() << " ACL records, none counted lost";
        GTEST_SKIP() << "the host outran this sensor: " << lost << " ACL records dropped and counted";
    }
    // Whether seen counts: with m_From set, only the events of that process
    // (the low 22 bits of the context's upid are the pid). Other programs on
    // the host, another sensor hashing a written file among them, may open
    // the same paths.
    bool FromChild(const SeenEvent &seen) const
    {
        return m_From == 0 || (seen.Number(2) & 0x3FFFFF) == static_cast<ULONG64>(m_From);
    }
    // Ids of the events about path, in order.
    std::vector<ULONG> IdsFor(const std::string &path)
    {
        std::vector<ULONG> ids;
        for (const SeenEvent &seen : m_Seen.Events()) {
            if (seen.Text(15) == path && FromChild(seen)) {
                ids.push_back(seen.Id);
            }
        }
        return ids;
    }

    BpfSensor *m_Sensor = nullptr;
    FileEventRecorder &m_Seen = Shared()->Seen;
    RecordingFileEvents &m_Written = Shared()->Written;
    RecordingFimProcessor &m_Fim = Shared()->Fim;
    FileEventHashing *m_PreviousHashing = nullptr;
    std::string m_Dir;
    pid_t m_From = 0;
};

TEST_F(FileEventsKernelTest, FileOperationsBecomeFileSystemEvents)
{
    // Each trigger runs in a child: the programs leave the sensor's own
    // process (this one) out. A child's result 0 is success.
    struct Row {
        const char *Trigger;
        std::function<int()> Run;
        std::function<void()> Check;
    };
    const std::string created = m_Dir + "/created";
    const std::string renamed = m_Dir + "/renamed";
    const std::string folder = m_Dir + "/folder";
    const std::string relative = m_Dir + "/by-dirfd";
    const std::string cwdRelative = m_Dir + "/by-cwd";
    const std::string mountPoint = m_Dir + "/mnt";
    SeenEvent event;
    const Row rows[] = {
        {"open(O_CREAT|O_RDWR), write, close",
         [&] {
             const int fd = open(created.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0640);
             const bool written = fd >= 0 && write(fd, "x", 1) == 1;
             return written && close(fd) == 0 ? 0 : 1;
         },
         [&] {
             ASSERT_TRUE(WaitFor(EVENT_FILE_OPEN_INFO, 15, created, &event));
             EXPECT_EQ(event.Number(116), 2u);
             EXPECT_EQ(event.Number(4861) & (O_CREAT | O_RDWR), ULONG64(O_CREAT | O_RDWR));
             EXPECT_EQ(event.Number(106), 0640u);
             const std::vector<ULONG> ids = IdsFor(created);
             ASSERT_GE(ids.size(), 2u);
             EXPECT_EQ(ids[0], EVENT_FILE_CREATE_INFO);
             EXPECT_EQ(ids[1], EVENT_FILE_OPEN_INFO);
             // The close of the written file reaches the written-file side.
             ASSERT_TRUE(WaitUntil([&] {
                 for (const std::vector<UCHAR> &payload : m_Written.Payloads()) {
                     const std::string bytes(payload.begin(), payload.end());
                     if (bytes.find(created + '\0') != std::string::npos) {
                         return true;
                     }
                 }
                 return false;
             }));
         }},
        {"rename",
         [&] { return rename(created.c_str(), renamed.c_str()); },
         [&] {
             ASSERT_TRUE(WaitFor(EVENT_FILE_RENAME_INFO, 15, renamed, &event));
             EXPECT_EQ(event.Text(16), created);
             struct stat info {};
             ASSERT_EQ(stat(renamed.c_str(), &info), 0);
             // The acting process is the row's child, not the harness.
             EXPECT_NE(event.Number(44), 0u);
             EXPECT_NE(event.Number(44), ULONG64(getpid()));
             // The probes leave the moved object's inode attributes at 0.
             EXPECT_EQ(event.Number(2157), 0u);
         }},
        {"chmod",
         [&] { return chmod(renamed.c_str(), 0600); },
         [&] {
             ASSERT_TRUE(WaitFor(EVENT_FILE_ATTRIBUTES_CHANGE_INFO, 15, renamed, &event));
             EXPECT_EQ(event.Number(5116), 0u);
             EXPECT_EQ(event.Number(106), 0600u);
         }},
        {"chown",
         [&] { return chown(renamed.c_str(), 12, 34); },
         [&] {
             ASSERT_TRUE(WaitUntil([&] {
                 for (const SeenEvent &seen : m_Seen.Events()) {
                     if (seen.Id == EVENT_FILE_ATTRIBUTES_CHANGE_INFO && seen.Text(15) == renamed &&
                         seen.Number(5116) == 1) {
                         event = seen;
                         return true;
                     }
                 }
                 return false;
             }));
             EXPECT_EQ(event.Number(107), 12u);
             EXPECT_EQ(event.Number(108), 34u);
         }},
        {"unlink",
         [&] { return unlink(renamed.c_str()); },
         [&] { ASSERT_TRUE(WaitFor(EVENT_FILE_DELETE_INFO, 15, renamed, &event)); }},
        {"mkdir",
         [&] { return mkdir(folder.c_str(), 0750); },
         [&] {
             ASSERT_TRUE(WaitFor(EVENT_DIRECTORY_CREATE_INFO, 15, folder, &event));
             EXPECT_EQ(event.Text(104), folder);
             EXPECT_EQ(event.Number(905), 2u);
         }},
        {"statfs",
         [&] {
             struct statfs info {};
             return statfs(folder.c_str(), &info);
         },
         [&] { ASSERT_TRUE(WaitFor(EVENT_FILE_SYSTEM_STAT_INFO, 15, folder, &event)); }},
        {"rmdir (integrity only: no event)", [&] { return rmdir(folder.c_str()); }, [] {}},
        {"dirfd-relative openat",
         [&] {
             const int dir = open(m_Dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
             return dir >= 0 && openat(dir, "./by-dirfd", O_CREAT | O_WRONLY | O_CLOEXEC, 0600) >= 0 ? 0 : 1;
         },
         [&] { ASSERT_TRUE(WaitFor(EVENT_FILE_CREATE_INFO, 15, relative, &event)); }},
        {"cwd-relative open",
         [&] {
             if (chdir(m_Dir.c_str()) != 0) {
                 return 1;
             }
             return open("by-cwd", O_CREAT | O_WRONLY, 0600) >= 0 ? 0 : 2;
         },
         [&] { ASSERT_TRUE(WaitFor(EVENT_FILE_CREATE_INFO, 15, cwdRelative, &event)); }},
        {"tmpfs mount in a mount namespace of the test's own",
         [&] {
             if (mkdir(mountPoint.c_str(), 0700) != 0 || unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                 return 1;
             }
             return mount("sarneltmp", mountPoint.c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : 2;
         },
         [&] {
             ASSERT_TRUE(WaitFor(EVENT_FILE_SYSTEM_MOUNT_INFO, 388, mountPoint, &event));
             EXPECT_EQ(event.Text(939), "tmpfs");
             EXPECT_EQ(event.Text(925), "sarneltmp");
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Trigger);
        ASSERT_EQ(InChild(row.Run, &m_From), 0);
        row.Check();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    // Every path reported is absolute and normalised.
    for (const SeenEvent &seen : m_Seen.Events()) {
        for (const auto &[field, text] : seen.Texts) {
            if (field == 15 || field == 16 || field == 104) {
                const std::string path = seen.Text(field);
                EXPECT_EQ(path[0], '/') << path;
                EXPECT_EQ(path.find("//"), std::string::npos) << path;
                EXPECT_EQ(path.find("/./"), std::string::npos) << path;
                EXPECT_EQ(path.find("/../"), std::string::npos) << path;
            }
        }
    }
}

TEST_F(FileEventsKernelTest, AnIa32OpenIsReportedLikeAnyOther)
{
    const std::string path = m_Dir + "/by-ia32";
    const int code = InChild([&] {
        // A fault must end the child as a signal, also under a sanitizer.
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        const long fd = Ia32Open(path, O_CREAT | O_WRONLY, 0600);
        return fd >= 0 ? 0 : (fd == -ENOSYS ? 3 : 4);
    });
    if (code == 3 || code == 128) {
        GTEST_SKIP() << "int 0x80 " << (code == 3 ? "gives ENOSYS" : "faults")
                     << ": ia32 emulation is off on this kernel";
    }
    ASSERT_EQ(code, 0) << "ia32 open failed";
    SeenEvent event;
    ASSERT_TRUE(WaitFor(EVENT_FILE_CREATE_INFO, 15, path, &event));
    ASSERT_TRUE(WaitFor(EVENT_FILE_OPEN_INFO, 15, path, &event));
    EXPECT_EQ(event.Number(116), ULONG64(O_WRONLY));
}

TEST_F(FileEventsKernelTest, CriticalFilesAccessChangeAndTheInitialHostsEvent)
{
    // A read-only open of /etc/shadow: accessed; the hosts file reports
    // only changes.
    ASSERT_EQ(InChild([] {
                  const int fd = open("/etc/shadow", O_RDONLY);
                  const int hosts = open("/etc/hosts", O_RDONLY);
                  return fd >= 0 && hosts >= 0 ? 0 : 1;
              }),
              0);
    SeenEvent event;
    ASSERT_TRUE(WaitFor(EVENT_CRITICAL_FILE_ACCESSED, 15, "/etc/shadow", &event));
    struct stat shadow {};
    ASSERT_EQ(stat("/etc/shadow", &shadow), 0);
    EXPECT_EQ(event.Number(107), shadow.st_uid);
    // A chmod of /etc/hosts to its own mode: modified, with the content.
    struct stat hosts {};
    ASSERT_EQ(stat("/etc/hosts", &hosts), 0);
    ASSERT_EQ(InChild([&] { return chmod("/etc/hosts", hosts.st_mode & 07777); }), 0);
    ASSERT_TRUE(WaitFor(EVENT_HOSTS_FILE_CONTENT, 15, "/etc/hosts", &event));
    std::ifstream in("/etc/hosts");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(event.Text(6771), content.substr(0, 32766));
    EXPECT_NE(event.Number(2), 0u);
    for (const SeenEvent &seen : m_Seen.Events()) {
        EXPECT_FALSE(seen.Id == EVENT_CRITICAL_FILE_ACCESSED && seen.Text(15) == "/etc/hosts");
    }
    // The load's initial hosts event (the critical-files switch is off until
    // the tags say otherwise): no process, the file's own owner.
    m_Seen.Clear();
    ASSERT_EQ(ThrowInitialCriticalFileEvents(&GetCriticalFileState(), m_Sensor), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(EVENT_HOSTS_FILE_CONTENT, 15, "/etc/hosts", &event));
    EXPECT_EQ(event.Number(2), 0u);
    EXPECT_EQ(event.Number(106), hosts.st_mode);
}

TEST_F(FileEventsKernelTest, APathFilterDropsWhatItDoesNotAccept)
{
    UploadFilters(m_Dir + "/kept*\n");
    const std::string kept = m_Dir + "/kept";
    const std::string dropped = m_Dir + "/dropped";
    ASSERT_EQ(InChild([&] {
                  for (const std::string &path : {dropped, kept}) {
                      if (open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600) < 0) {
                          return 1;
                      }
                  }
                  return 0;
              }),
              0);
    SeenEvent event;
    // The kept one comes after the dropped one: once it is here, the other
    // would be too.
    ASSERT_TRUE(WaitFor(EVENT_FILE_OPEN_INFO, 15, kept, &event));
    EXPECT_TRUE(IdsFor(dropped).empty());
}

// The xattr form of an access ACL: version 2, then {tag, permissions, id}
// entries in the kernel's order.
std::vector<UCHAR> AclXattr(const std::vector<fs_acl_entry_t> &entries)
{
    std::vector<UCHAR> value(4 + entries.size() * sizeof(fs_acl_entry_t));
    const ULONG version = 2;
    memcpy(value.data(), &version, 4);
    memcpy(value.data() + 4, entries.data(), entries.size() * sizeof(fs_acl_entry_t));
    return value;
}

// Each entry as tag, permissions and (named entries only) id.
std::vector<std::tuple<int, int, ULONG>> Entries(const FsAclView &acl)
{
    std::vector<std::tuple<int, int, ULONG>> out;
    for (ULONG i = 0; i < acl.Count; ++i) {
        const FsAclEntry entry = acl.Entry(i);
        out.emplace_back(entry.Tag, entry.Permissions, entry.Id);
    }
    return out;
}
std::vector<std::tuple<int, int, ULONG>> Entries(const std::vector<fs_acl_entry_t> &acl)
{
    std::vector<std::tuple<int, int, ULONG>> out;
    for (const fs_acl_entry_t &entry : acl) {
        out.emplace_back(entry.tag, entry.perm, entry.tag == 2 || entry.tag == 8 ? entry.id : 0);
    }
    return out;
}

// One FS_ACL record as the integrity side should see it.
struct ExpectedAcl {
    const char *Call;
    std::string Path;
    LONG Type;
    ULONG OldMode;
    ULONG NewMode;
    std::vector<fs_acl_entry_t> Old;
    std::vector<fs_acl_entry_t> New;
};

void ExpectAclRecords(const std::vector<std::vector<UCHAR>> &records, const std::vector<ExpectedAcl> &expected)
{
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].Call);
        FsAclChange change;
        ASSERT_EQ(ReadFsAclChange(records[i].data(), records[i].size(), &change), STATUS_SUCCESS);
        EXPECT_EQ(std::string(change.Path), expected[i].Path);
        EXPECT_EQ(change.AclType, expected[i].Type);
        EXPECT_EQ(change.OldMode, expected[i].OldMode);
        EXPECT_EQ(change.NewMode, expected[i].NewMode);
        EXPECT_FALSE(change.NewAcl.Uncached);
        EXPECT_EQ(Entries(change.NewAcl), Entries(expected[i].New));
        // A file or folder without an ACL before: none, or one the kernel
        // never read; the others replace the one the call before set.
        if (expected[i].Old.empty()) {
            EXPECT_EQ(change.OldAcl.Count, 0u);
        } else {
            EXPECT_FALSE(change.OldAcl.Uncached);
            EXPECT_EQ(Entries(change.OldAcl), Entries(expected[i].Old));
        }
    }
}

const std::vector<fs_acl_entry_t> kFirstAcl = {{1, 6, 0}, {2, 4, 1234}, {4, 4, 0}, {16, 4, 0}, {32, 0, 0}};
const std::vector<fs_acl_entry_t> kSecondAcl = {{1, 7, 0}, {2, 6, 1234}, {4, 4, 0}, {8, 4, 4321}, {16, 6, 0},
                                                {32, 0, 0}};

// x86-64 numbers of the xattr calls by dirfd (both ABIs share them).
constexpr long kSetxattrat = 463;
constexpr long kRemovexattrat = 466;
struct XattrArgs {
    ULONG64 Value;
    ULONG Size;
    ULONG Flags;
};

TEST_F(FileEventsKernelTest, AclXattrsCarryTheAclBeforeAndAfter)
{
    const std::string path = m_Dir + "/acl";
    {
        std::ofstream(path) << "x";
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }
    const std::vector<fs_acl_entry_t> inherited = {{1, 7, 0}, {4, 5, 0}, {32, 0, 0}};
    const std::string folder = m_Dir + "/acl-dir";
    ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
    const std::vector<UCHAR> inheritedValue = AclXattr(inherited);
    const std::vector<UCHAR> firstValue = AclXattr(kFirstAcl);
    const std::vector<UCHAR> secondValue = AclXattr(kSecondAcl);
    if (!AclsWork(path, firstValue)) {
        GTEST_SKIP() << "the temp dir's file system takes no POSIX ACLs: " << strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(RecordAclChanges());
    // In a child: the programs leave this process out. By name, by
    // descriptor, then removed; a user xattr in between is no ACL; then a
    // folder's default ACL, by name without following.
    ASSERT_EQ(InChild([&] {
                  if (setxattr(path.c_str(), "system.posix_acl_access", firstValue.data(), firstValue.size(), 0) != 0 ||
                      setxattr(path.c_str(), "user.mk", "v", 1, 0) != 0) {
                      return 1;
                  }
                  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd < 0 ||
                      fsetxattr(fd, "system.posix_acl_access", secondValue.data(), secondValue.size(), 0) != 0) {
                      return 2;
                  }
                  close(fd);
                  if (removexattr(path.c_str(), "system.posix_acl_access") != 0) {
                      return 3;
                  }
                  return lsetxattr(folder.c_str(), "system.posix_acl_default", inheritedValue.data(),
                                   inheritedValue.size(), 0) == 0
                             ? 0
                             : 4;
              }),
              0);
    std::vector<std::vector<UCHAR>> records;
    WaitForAclRecords(4, &records);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // The mode's group bits follow the ACL's mask.
    const LONG access = SARNEL_FS_ACL_TYPE_ACCESS;
    ExpectAclRecords(records, {
                                  {"setxattr", path, access, 0640, 0640, {}, kFirstAcl},
                                  {"fsetxattr", path, access, 0640, 0760, kFirstAcl, kSecondAcl},
                                  {"removexattr", path, access, 0760, 0760, kSecondAcl, {}},
                                  {"lsetxattr of a default ACL", folder, SARNEL_FS_ACL_TYPE_DEFAULT, 0750, 0750, {},
                                   inherited},
                              });
}

TEST_F(FileEventsKernelTest, AclXattrsByDirfdCarryTheAclBeforeAndAfter)
{
    const std::string path = m_Dir + "/acl-at";
    {
        std::ofstream(path) << "x";
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    }
    // Everything the calls hand the kernel lives in memory written here:
    // the programs read names and values without faulting pages in.
    const std::string name = "system.posix_acl_access";
    const std::string relative = "acl-at";
    const std::string otherName = "user.none";
    char empty[1] = {0};
    errno = 0;
    if (syscall(kRemovexattrat, AT_FDCWD, path.c_str(), 0, otherName.c_str()) != 0 && errno == ENOSYS) {
        GTEST_SKIP() << "the kernel has no setxattrat/removexattrat (ENOSYS)";
    }
    const std::vector<UCHAR> firstValue = AclXattr(kFirstAcl);
    if (!AclsWork(path, firstValue)) {
        GTEST_SKIP() << "the temp dir's file system takes no POSIX ACLs: " << strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(RecordAclChanges());
    // setxattrat by the folder's descriptor and a relative name, not
    // following; removexattrat on the file's own descriptor (AT_EMPTY_PATH).
    ASSERT_EQ(InChild([&] {
                  const int dir = open(m_Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                  XattrArgs args{reinterpret_cast<ULONG64>(firstValue.data()), static_cast<ULONG>(firstValue.size()),
                                 0};
                  if (dir < 0 || syscall(kSetxattrat, dir, relative.c_str(), AT_SYMLINK_NOFOLLOW, name.c_str(),
                                         &args, sizeof(args)) != 0) {
                      return 1;
                  }
                  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  return fd >= 0 && syscall(kRemovexattrat, fd, empty, AT_EMPTY_PATH, name.c_str()) == 0 ? 0 : 2;
              }),
              0);
    std::vector<std::vector<UCHAR>> records;
    WaitForAclRecords(2, &records);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const LONG access = SARNEL_FS_ACL_TYPE_ACCESS;
    ExpectAclRecords(records, {
                                  {"setxattrat", path, access, 0640, 0640, {}, kFirstAcl},
                                  {"removexattrat", path, access, 0640, 0640, kFirstAcl, {}},
                              });
}

} // namespace
