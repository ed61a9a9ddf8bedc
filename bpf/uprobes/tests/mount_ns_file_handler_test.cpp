#include "bpf/uprobes/mount_ns_file_handler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/uprobes/elf_file.h"
#include "bpf/uprobes/tests/mount_ns_fixture.h"
#include "bpf/uprobes/tests/mount_ns_test_loader.h"
#include "runtime/testing/trace_capture.h"
#include "sensor/state/backend.h"

namespace {

using qv::testing::MountNsTestLoader;
using qv::testing::NamespaceTarget;
using qv::testing::WithoutDacOverride;

const std::string kFixtures = QV_ELF_FIXTURE_DIR;

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

class MountNsHandlerKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "entering mount namespaces and loading eBPF need root";
        }
        char pattern[] = "/tmp/qvmntns.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        chmod(m_Dir.c_str(), 0755);
        m_Inner = m_Dir + "/inner";
        ASSERT_EQ(mkdir(m_Inner.c_str(), 0755), 0);
        // The process in the other namespaces: its files exist only on its
        // tmpfs; it maps the fixture library as a program using it would.
        const std::string inner = m_Inner;
        const std::string why = m_Target.Start(inner, [inner] {
            std::ofstream(inner + "/only_here") << "namespace file\n";
            std::ofstream(inner + "/private") << "private\n";
            std::error_code ec;
            for (const char *name : {"libelf_cases.so", "libelf_dep.so"}) {
                std::filesystem::copy_file(kFixtures + "/" + name, inner + "/" + name, ec);
                if (ec) {
                    return false;
                }
            }
            return chown((inner + "/private").c_str(), 1000, 1000) == 0 &&
                   chmod((inner + "/private").c_str(), 0600) == 0 && mkfifo((inner + "/fifo").c_str(), 0644) == 0 &&
                   dlopen((inner + "/libelf_cases.so").c_str(), RTLD_NOW) != nullptr;
        });
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        const int loaded = m_Loader.Setup(QV_MOUNT_NS_FIXTURE_OBJECT);
        if (loaded != 0) {
            GTEST_SKIP() << "the fixture eBPF object does not load here: " << strerror(-loaded);
        }
        m_Namespace = m_Target.MountNamespaceId();
        ASSERT_EQ(m_Loader.FillMountNamespace(m_Namespace, {m_Target.Pid()}), 0);
    }
    void TearDown() override
    {
        m_Handler.reset();
        m_Target.Stop();
        if (!m_Dir.empty()) {
            std::filesystem::remove_all(m_Dir);
        }
    }
    void StartHandler()
    {
        m_Handler = std::make_unique<MountNamespaceFileHandler>();
        ASSERT_EQ(m_Handler->Initialize(&m_Loader, &m_Loader), STATUS_SUCCESS);
    }

    std::string m_Dir;
    std::string m_Inner;
    NamespaceTarget m_Target;
    MountNsTestLoader m_Loader;
    ULONG64 m_Namespace = 0;
    std::unique_ptr<MountNamespaceFileHandler> m_Handler;
};

TEST_F(MountNsHandlerKernelTest, MapsAreFilledByTheProgramNotByUserSpace)
{
    ULONG64 key = 1;
    mnt_ns_entry_t value{};
    EXPECT_NE(bpf_map_update_elem(m_Loader.MountNamespaceMapFd(), &key, &value, BPF_ANY), 0);
    StartHandler();
    EXPECT_EQ(m_Handler->GetPidForMountNamespace(m_Namespace), m_Target.Pid());
    errno = 0;
    EXPECT_EQ(m_Handler->GetPidForMountNamespace(m_Namespace + 1), -1);
    EXPECT_EQ(errno, ENODEV);
    ASSERT_EQ(m_Loader.FillMountNamespace(m_Namespace + 2, {0, 0, 4242}), 0);
    EXPECT_EQ(m_Handler->GetPidForMountNamespace(m_Namespace + 2), 4242);
    ASSERT_EQ(m_Loader.FillMountNamespace(m_Namespace + 3, {}), 0);
    EXPECT_EQ(m_Handler->GetPidForMountNamespace(m_Namespace + 3), 0);
}

TEST_F(MountNsHandlerKernelTest, FileOnlyInTheOtherNamespaceOpens)
{
    StartHandler();
    const std::string path = m_Inner + "/only_here";
    ULONG64 size = 0;
    int helperPid = 0;
    bool byHelper = true;
    const int fd = m_Handler->OpenFile(path.c_str(), m_Namespace, m_Target.Pid(), 0, 0, S_IFREG, &size, &helperPid,
                                       &byHelper);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_FALSE(byHelper);
    EXPECT_EQ(size, 15U);
    EXPECT_EQ(ReadAll(fd), "namespace file\n");
    close(fd);

    // The sensor's own namespace does not have it.
    errno = 0;
    EXPECT_EQ(m_Handler->OpenFile(path.c_str(), 0, m_Target.Pid(), 0, 0, S_IFREG, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // An unknown namespace id goes through the given process's namespace.
    {
        qv::testing::TraceCapture trace;
        const int again = m_Handler->OpenFile(path.c_str(), m_Namespace + 1, m_Target.Pid(), 0, 0, 0, nullptr,
                                              nullptr, nullptr);
        EXPECT_GE(again, 0);
        close(again);
        EXPECT_TRUE(trace.Contains("No mount NS entry found for NSID " + std::to_string(m_Namespace + 1) +
                                   " while opening '" + path + "', falling back to /proc/pid/ns/mnt"))
            << trace.Text();
    }
    // The kernel-module build asks no map and says nothing: the given
    // process's namespace is used.
    {
        qv::testing::TraceCapture trace;
        SetRunningSensorBuild(SENSOR_BUILD_KERNEL);
        const int again =
            m_Handler->OpenFile(path.c_str(), m_Namespace + 1, m_Target.Pid(), 0, 0, 0, nullptr, nullptr, nullptr);
        SetRunningSensorBuild(SENSOR_BUILD_BPF);
        EXPECT_GE(again, 0);
        close(again);
        EXPECT_FALSE(trace.Contains("No mount NS entry found")) << trace.Text();
    }

    char resolved[PATH_MAX];
    ASSERT_EQ(m_Handler->ResolvePath((m_Inner + "/./only_here").c_str(), m_Namespace, m_Target.Pid(), 0, 0,
                                     sizeof(resolved), resolved),
              0);
    EXPECT_EQ(std::string(resolved), path);

    // A directory where a regular file is expected; empty paths.
    EXPECT_EQ(m_Handler->OpenFile(m_Inner.c_str(), m_Namespace, m_Target.Pid(), 0, 0, S_IFREG, nullptr, nullptr,
                                  nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_Handler->OpenFile("", m_Namespace, m_Target.Pid(), 0, 0, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(m_Handler->ResolvePath("", 0, 1, 0, 0, sizeof(resolved), resolved), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The inode of a thread's (or, with tid 0, the process's) mount namespace.
ino_t MountNamespaceInode(pid_t tid)
{
    struct stat st {};
    const std::string path = tid == 0 ? "/proc/self/ns/mnt" : "/proc/self/task/" + std::to_string(tid) + "/ns/mnt";
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

pid_t WorkerTid()
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "MountNsThread") {
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
    }
    return 0;
}

TEST_F(MountNsHandlerKernelTest, RepeatedOpensStayInTheNamespaceUntilTheWorkerIsIdle)
{
    StartHandler();
    const pid_t worker = WorkerTid();
    ASSERT_NE(worker, 0);
    const ino_t own = MountNamespaceInode(0);
    EXPECT_EQ(MountNamespaceInode(worker), own);
    // Opens in a row, each in the namespace: the first enters it, the
    // others find the worker there.
    const std::string path = m_Inner + "/only_here";
    for (int i = 0; i < 3; ++i) {
        const int fd =
            m_Handler->OpenFile(path.c_str(), m_Namespace, m_Target.Pid(), 0, 0, S_IFREG, nullptr, nullptr, nullptr);
        ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
        EXPECT_EQ(ReadAll(fd), "namespace file\n") << i;
        close(fd);
    }
    // Idle, it goes back to the sensor's own namespace: an ended
    // container's namespace is not held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (MountNamespaceInode(worker) != own && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(MountNamespaceInode(worker), own) << "the worker stayed in the other namespace";
    // And enters it again for the next open.
    const int fd =
        m_Handler->OpenFile(path.c_str(), m_Namespace, m_Target.Pid(), 0, 0, S_IFREG, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(ReadAll(fd), "namespace file\n");
    close(fd);
}

TEST_F(MountNsHandlerKernelTest, MissingFileFallsBackToTheProcessExecutable)
{
    StartHandler();
    struct stat own;
    ASSERT_EQ(stat("/proc/self/exe", &own), 0);
    // The namespace's first process is the target, the file's user is this
    // process: the namespace is searched first, then procfs.
    qv::testing::TraceCapture trace;
    const std::string missing = m_Inner + "/not_there";
    const int fd = m_Handler->OpenFileOrProcfs(missing.c_str(), m_Namespace, getpid(), 0, 0, S_IFREG, nullptr,
                                               nullptr, nullptr);
    ASSERT_GE(fd, 0);
    struct stat opened;
    ASSERT_EQ(fstat(fd, &opened), 0);
    EXPECT_EQ(opened.st_ino, own.st_ino);
    close(fd);
    EXPECT_TRUE(trace.Contains("Failed to open file '" + missing + "', falling back to procfs (mount NS: 1)"))
        << trace.Text();
}

TEST_F(MountNsHandlerKernelTest, PermissionDeniedOpensThroughTheForkedHelper)
{
    WithoutDacOverride guard;
    if (!guard.Active()) {
        GTEST_SKIP() << "the DAC-override capabilities cannot be dropped here";
    }
    StartHandler(); // the worker inherits the reduced capabilities
    const std::string path = m_Inner + "/private";
    const ULONG owner = qv::testing::kNamespaceIdBase + 1000;
    ULONG64 size = 0;
    int helperPid = 0;
    bool byHelper = false;
    const int fd = m_Handler->OpenFile(path.c_str(), m_Namespace, m_Target.Pid(), owner, owner, S_IFREG, &size,
                                       &helperPid, &byHelper);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(byHelper);
    EXPECT_EQ(helperPid, m_Target.Pid());
    EXPECT_EQ(size, 8U);
    EXPECT_EQ(ReadAll(fd), "private\n");
    struct stat st;
    ASSERT_EQ(m_Handler->StatFileInNamespace(fd, byHelper, owner, owner, helperPid, &st), 0);
    EXPECT_EQ(st.st_size, 8);
    close(fd);
}

TEST_F(MountNsHandlerKernelTest, FifoInTheNamespaceReturnsAtOnce)
{
    StartHandler();
    const std::string fifo = m_Inner + "/fifo";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Handler->OpenFile(fifo.c_str(), m_Namespace, m_Target.Pid(), 0, 0, S_IFREG, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
    // Any type: the FIFO is opened without waiting for a writer, then blocks as usual.
    const int fd = m_Handler->OpenFile(fifo.c_str(), m_Namespace, m_Target.Pid(), 0, 0, 0, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(MountNsHandlerKernelTest, UprobeAttachAcrossNamespacesAndTheIdentityCheck)
{
    StartHandler();
    const std::string library = m_Inner + "/libelf_cases.so";
    struct stat st;
    ASSERT_EQ(stat(m_Target.ThroughRoot(library).c_str(), &st), 0);
    UprobeIdentity identity{};
    MountNsTestLoader::IdentityOf(st, 7, &identity);
    ASSERT_EQ(m_Loader.FillDeviceCounter(identity.DeviceId, 7), 0);
    uint64_t expected = 0;
    {
        ElfFile file(m_Target.ThroughRoot(library).c_str());
        ASSERT_EQ(file.Open(), STATUS_SUCCESS);
        ASSERT_EQ(file.FindFunctionOffset("plain_func", false, &expected), STATUS_SUCCESS);
    }

    // Attached in the namespace: calling the function from any process hits it.
    LONG64 offset = -1;
    bpf_link *link = nullptr;
    ASSERT_EQ(m_Handler->AttachUprobeInNamespace(&identity, m_Namespace, m_Target.Pid(), library.c_str(),
                                                 "plain_func", &offset, "count_uprobe_hit", false, false, &link),
              STATUS_SUCCESS);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(offset, static_cast<LONG64>(expected));
    void *loaded = dlopen(m_Target.ThroughRoot(library).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(loaded, nullptr) << dlerror();
    auto plainFunc = reinterpret_cast<int (*)(int)>(dlsym(loaded, "plain_func"));
    ASSERT_NE(plainFunc, nullptr);
    const ULONG64 before = m_Loader.Hits();
    EXPECT_EQ(plainFunc(1), 2);
    EXPECT_EQ(m_Loader.Hits(), before + 1);
    m_Loader.DetachUprobe(link);

    // A namespace the eBPF side does not know: the process's mapping is used.
    offset = -1;
    ASSERT_EQ(m_Handler->AttachUprobeInNamespace(&identity, m_Namespace + 1, m_Target.Pid(), library.c_str(),
                                                 "plain_func", &offset, "count_uprobe_hit", false, false, &link),
              STATUS_SUCCESS);
    EXPECT_EQ(plainFunc(1), 2);
    EXPECT_EQ(m_Loader.Hits(), before + 2);
    m_Loader.DetachUprobe(link);

    // The device was remounted since the event: in the namespace and through
    // the mapping the file is not the one described; no link is left.
    ASSERT_EQ(m_Loader.FillDeviceCounter(identity.DeviceId, 8), 0);
    const int detaches = m_Loader.Detaches.load();
    {
        qv::testing::TraceCapture trace;
        offset = -1;
        EXPECT_EQ(m_Handler->AttachUprobeInNamespace(&identity, m_Namespace, m_Target.Pid(), library.c_str(),
                                                     "plain_func", &offset, "count_uprobe_hit", false, false, &link),
                  STATUS_REVISION_MISMATCH);
        EXPECT_EQ(link, nullptr);
        EXPECT_EQ(offset, -1);
        EXPECT_EQ(m_Loader.Detaches.load(), detaches + 2);
        EXPECT_TRUE(trace.Contains("expected mount ctr = 7, actual mount ctr = 8")) << trace.Text();
    }
    EXPECT_EQ(plainFunc(1), 2);
    EXPECT_EQ(m_Loader.Hits(), before + 2);
    dlclose(loaded);

    // A symbol the file lacks.
    offset = -1;
    EXPECT_EQ(m_Handler->AttachUprobeInNamespace(&identity, 0, getpid(), (kFixtures + "/libelf_cases.so").c_str(),
                                                 "no_such_function", &offset, "count_uprobe_hit", false, false, &link),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountNsHandlerKernelTest, TheSensorsOwnNamespaceNeedsNoLivingProcess)
{
    // Events name the sensor's own namespace by its id, which the eBPF side
    // never recorded (no fork entered it), and short-lived processes are
    // gone by the time their event is handled.
    StartHandler();
    struct stat ns;
    ASSERT_EQ(stat("/proc/self/ns/mnt", &ns), 0);
    const ULONG64 own = ns.st_ino;
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    const std::string path = m_Dir + "/own_file";
    std::ofstream(path) << "own\n";
    qv::testing::TraceCapture trace;
    const int fd = m_Handler->OpenFile(path.c_str(), own, gone, 0, 0, S_IFREG, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(ReadAll(fd), "own\n");
    close(fd);
    char resolved[PATH_MAX];
    ASSERT_EQ(m_Handler->ResolvePath((m_Dir + "/./own_file").c_str(), own, gone, 0, 0, sizeof(resolved), resolved), 0);
    EXPECT_EQ(std::string(resolved), path);

    const std::string library = kFixtures + "/libelf_cases.so";
    struct stat st;
    ASSERT_EQ(stat(library.c_str(), &st), 0);
    UprobeIdentity identity{};
    MountNsTestLoader::IdentityOf(st, 0, &identity);
    LONG64 offset = -1;
    bpf_link *link = nullptr;
    ASSERT_EQ(m_Handler->AttachUprobeInNamespace(&identity, own, gone, library.c_str(), "plain_func", &offset,
                                                 "count_uprobe_hit", false, false, &link),
              STATUS_SUCCESS);
    void *loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(loaded, nullptr) << dlerror();
    auto plainFunc = reinterpret_cast<int (*)(int)>(dlsym(loaded, "plain_func"));
    ASSERT_NE(plainFunc, nullptr);
    const ULONG64 before = m_Loader.Hits();
    EXPECT_EQ(plainFunc(1), 2);
    EXPECT_EQ(m_Loader.Hits(), before + 1);
    m_Loader.DetachUprobe(link);
    dlclose(loaded);
    EXPECT_FALSE(trace.Contains("No mount NS entry found")) << trace.Text();
}

TEST_F(MountNsHandlerKernelTest, ReplacedFileGivesRevisionMismatch)
{
    StartHandler();
    const std::string path = m_Dir + "/replaced.so";
    std::filesystem::copy_file(kFixtures + "/libelf_cases.so", path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    UprobeIdentity identity{};
    MountNsTestLoader::IdentityOf(st, 0, &identity);
    // Replaced after the event: same content, another inode.
    std::filesystem::copy_file(kFixtures + "/libelf_cases.so", path + ".new");
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);

    qv::testing::TraceCapture trace;
    LONG64 offset = -1;
    bpf_link *link = reinterpret_cast<bpf_link *>(1);
    const int detaches = m_Loader.Detaches.load();
    EXPECT_EQ(m_Handler->AttachUprobeInNamespace(&identity, 0, getpid(), path.c_str(), "plain_func", &offset,
                                                 "count_uprobe_hit", false, false, &link),
              STATUS_REVISION_MISMATCH);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(m_Loader.Detaches.load(), detaches + 1);
    EXPECT_TRUE(trace.Contains("mismatch inode after uprobe attach, path: " + path + ", expected inode = " +
                               std::to_string(identity.Inode)))
        << trace.Text();

    // The file as it is now attaches.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    MountNsTestLoader::IdentityOf(st, 0, &identity);
    ASSERT_EQ(m_Handler->AttachUprobeInNamespace(&identity, 0, getpid(), path.c_str(), "plain_func", &offset,
                                                 "count_uprobe_hit", false, false, &link),
              STATUS_SUCCESS);
    m_Loader.DetachUprobe(link);
}

} // namespace

namespace {

// The maps scan reads line by line: a mapping without a path (anonymous
// memory) must not end it before the file that comes later.
TEST(FindMapFilesPathTest, MappingAfterAnonymousMemoryIsFound)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool anonymousSeen = false;
    std::string wanted;
    std::string range;
    while (std::getline(maps, line)) {
        char permissions[5] = {};
        char name[4097] = {};
        unsigned long start = 0;
        unsigned long end = 0;
        const int items = sscanf(line.c_str(), "%lx-%lx %4c %*x %*s %*d %4096[^\n]", &start, &end, permissions, name);
        if (items == 3) {
            anonymousSeen = true;
        } else if (items == 4 && anonymousSeen && permissions[2] == 'x' && name[0] == '/') {
            wanted = name;
            char text[64];
            snprintf(text, sizeof(text), "%lx-%lx", start, end);
            range = text;
            break;
        }
    }
    if (wanted.empty()) {
        GTEST_SKIP() << "no executable file mapping follows anonymous memory in this process";
    }
    // The first executable mapping of that file is the one reported.
    std::ifstream again("/proc/self/maps");
    while (std::getline(again, line)) {
        char permissions[5] = {};
        char name[4097] = {};
        unsigned long start = 0;
        unsigned long end = 0;
        if (sscanf(line.c_str(), "%lx-%lx %4c %*x %*s %*d %4096[^\n]", &start, &end, permissions, name) == 4 &&
            permissions[2] == 'x' && wanted == name) {
            char text[64];
            snprintf(text, sizeof(text), "%lx-%lx", start, end);
            range = text;
            break;
        }
    }
    char buffer[4096];
    ASSERT_EQ(FindMapFilesPath(getpid(), wanted.c_str(), buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer), "/proc/" + std::to_string(getpid()) + "/map_files/" + range);
    EXPECT_EQ(FindMapFilesPath(getpid(), "/no/such/library.so", buffer, sizeof(buffer)), STATUS_NOT_FOUND);
}

} // namespace

namespace {

// Requests from several threads at once go one at a time through the one
// worker; here into the sensor's own mount namespace, which needs no other
// namespaces (and so runs under every sanitizer).
TEST(MountNsWorkerKernelTest, ConcurrentRequestsAreServedOneAtATime)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "entering a mount namespace and loading eBPF need root";
    }
    MountNsTestLoader loader;
    const int loaded = loader.Setup(QV_MOUNT_NS_FIXTURE_OBJECT);
    if (loaded != 0) {
        GTEST_SKIP() << "the fixture eBPF object does not load here: " << strerror(-loaded);
    }
    struct stat ns;
    ASSERT_EQ(stat("/proc/self/ns/mnt", &ns), 0);
    ASSERT_EQ(loader.FillMountNamespace(ns.st_ino, {getpid()}), 0);
    char pattern[] = "/tmp/qvmntworker.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    MountNamespaceFileHandler handler;
    ASSERT_EQ(handler.Initialize(&loader, &loader), STATUS_SUCCESS);
    EXPECT_EQ(handler.Initialize(&loader, &loader), STATUS_SUCCESS); // running: nothing else

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = dir + "/file" + std::to_string(t);
            std::ofstream(path) << std::string(static_cast<size_t>(t + 1), 'x');
            for (int i = 0; i < 25; ++i) {
                ULONG64 size = 0;
                const int fd = handler.OpenFile(path.c_str(), ns.st_ino, getpid(), 0, 0, S_IFREG, &size, nullptr,
                                                nullptr);
                if (fd < 0 || size != static_cast<ULONG64>(t + 1)) {
                    ++failures;
                }
                if (fd >= 0) {
                    close(fd);
                }
                char resolved[PATH_MAX];
                if (handler.RealpathInNamespace((dir + "/./file" + std::to_string(t)).c_str(), getpid(), resolved) ==
                        nullptr ||
                    path != resolved) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
