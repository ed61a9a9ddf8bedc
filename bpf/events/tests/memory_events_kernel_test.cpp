// As root, on this kernel: the real programs' memory, signal and environment
// records through the rings, the dispatcher and the decoders of a BpfSensor
// on a test bus with the real loader, one trigger per row, each done by a
// child process the row then finds its event by.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/process_exit.h"
#include "bpf/events/testing/memory_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/skeleton/skeleton.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

// A child that runs body and exits with its result, reaped.
pid_t RunChild(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    return pid;
}

// In a child that waits to be killed: it goes with the test's process, so
// a case that fails before killing it leaves nothing holding the runner's
// output open (the runner would wait for it to its time-out).
void DieWithTheTest(pid_t test)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != test) {
        _exit(0);
    }
}

// A child that only waits to be killed.
pid_t StartSleeper()
{
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        DieWithTheTest(test);
        for (;;) {
            pause();
        }
    }
    return pid;
}

void Stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The sensor is loaded once for the suite (SharedSensorKernel), without the
// memory features; each case's Start switches those it wants on and they,
// and any other a case switches, are put back at its end. Each case begins
// with an empty log.
class MemoryEventsKernelTest : public ::testing::Test {
protected:
    // What lives as long as one load.
    struct Suite {
        MemoryEventLog Log;
        SharedSensorKernel Sensor;
    };
    static Suite *Shared() { return SuiteState<Suite>::Get(); }
    static void SetUpTestSuite() { SuiteState<Suite>::Make(); }
    static void TearDownTestSuite() { SuiteState<Suite>::Drop(); }

    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        if (Shared()->Sensor.Running()) {
            Shared()->Sensor.BeginCase();
            m_Log.Clear();
        }
    }
    // Starts the sensor with the memory features on; without them only the
    // programs every feature needs run, which keeps a busy host's mappings
    // out of the rings. The suite's sensor is loaded by the first case that
    // starts it, or again when this case needs to see its load.
    void Start(bool memoryFeatures = true, bool loadForThisCase = false)
    {
        SharedSensorKernel &shared = Shared()->Sensor;
        if (!shared.Running() || (loadForThisCase && !shared.LoadedForThisCase())) {
            ASSERT_NO_FATAL_FAILURE(Load());
        }
        m_Sensor = shared.Kernel().Sensor();
        ASSERT_NE(m_Sensor->Loader(), nullptr);
        if (!memoryFeatures) {
            return;
        }
        for (const auto &[id, name] : std::vector<std::pair<ULONG, const char *>>{
                 {5, "exec_enoexec"}, {18, "mem_ad"}, {19, "mem_pi"}, {20, "mem_shlib"}, {21, "mem_vma"},
                 {39, "sig"}}) {
            ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(id, name, 1), STATUS_SUCCESS) << name;
        }
        // The uprobe view of mappings, where this kernel lets it on.
        m_UprobeCore = NT_SUCCESS(m_Sensor->Loader()->UpdateFeatureState(47, "uprobe_core", 1));
        if (!m_UprobeCore) {
            std::cerr << "uprobe_core does not switch on here: the InodeMapped checks are left out\n";
        }
    }
    void Load()
    {
        SensorKernelHarness &kernel = Shared()->Sensor.Begin();
        m_Log.Clear();
        std::vector<std::string> names;
        std::string source = MemoryBusSource(&names);
        source.replace(source.find("class 0x47A"), 11, "class 0x47A class 0x431");
        std::string why;
        ASSERT_EQ(kernel.Create(source, RealSensorClassTable(), &why), STATUS_SUCCESS) << why;
        m_Log.Attach(kernel.Bus());
        ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why;
        Shared()->Sensor.MarkStarted();
    }
    void TearDown() override { Shared()->Sensor.EndCase(HasFailure()); }
    ULONG64 Lost(std::initializer_list<ULONG> kinds) const { return LostRecords(m_Sensor, kinds); }
    // Waits for seen; on a host busier than this sensor, until records of
    // the kinds are counted lost past lostBefore (after a grace period, as
    // others' are lost too) or the backlog outlasts the deadline. Returns
    // whether seen held; *lost is the count past lostBefore.
    bool WaitSeenOrLost(const std::function<bool()> &seen, std::initializer_list<ULONG> kinds, ULONG64 lostBefore,
                        ULONG64 *lost)
    {
        return qv::testing::WaitSeenOrLost(
            seen, [&] { return Lost(kinds); }, lostBefore, lost, std::chrono::seconds(180));
    }
    ULONG64 UpidOf(pid_t pid)
    {
        ULONG64 upid = 0;
        m_Sensor->Maps()->GetUpidOfPid(pid, &upid);
        return upid;
    }
    // A child that moves 16 bytes at address of a sleeper's memory through
    // /proc/<sleeper>/mem: written or read, by pwrite/pread or by lseek and
    // write/read. The sleeper, forked from this process, has the same layout.
    pid_t ProcMemTrigger(char *address, bool write, bool positioned, ULONG64 *target)
    {
        const pid_t sleeper = StartSleeper();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *target = UpidOf(sleeper);
        const pid_t actor = RunChild([=] {
            const std::string path = "/proc/" + std::to_string(sleeper) + "/mem";
            const int fd = open(path.c_str(), write ? O_RDWR : O_RDONLY);
            if (fd < 0) {
                return 1;
            }
            char data[16] = "mk-proc-mem";
            const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address));
            ssize_t moved = -1;
            if (positioned) {
                moved = write ? pwrite(fd, data, sizeof(data), at) : pread(fd, data, sizeof(data), at);
            } else if (lseek(fd, at, SEEK_SET) == at) {
                moved = write ? ::write(fd, data, sizeof(data)) : ::read(fd, data, sizeof(data));
            }
            close(fd);
            return moved == static_cast<ssize_t>(sizeof(data)) ? 0 : 2;
        });
        Stop(sleeper);
        return actor;
    }
    static void CheckProcMem(const SeenEvent &e, ULONG64 target, const char *address)
    {
        EXPECT_NE(target, 0u);
        EXPECT_EQ(e.Number(6), target);
        EXPECT_EQ(e.Number(508), reinterpret_cast<ULONG64>(address));
        EXPECT_EQ(e.Number(37), 16u);
        EXPECT_EQ(e.Number(7111), 0u) << "method PROCFS";
    }
    static bool HasKernelSymbol(const std::string &name)
    {
        std::ifstream in("/proc/kallsyms");
        std::string address, type, symbol;
        while (in >> address >> type >> symbol) {
            if (symbol == name) {
                return true;
            }
            in.ignore(1024, '\n');
        }
        return false;
    }
    // The first event of the id whose acting process is upid and that
    // passes the check, waited for.
    bool WaitFor(ULONG eventId, ULONG64 upid, const std::function<bool(const SeenEvent &)> &match, SeenEvent *found)
    {
        return WaitUntil(
            [&] {
                for (const SeenEvent &seen : m_Log.Of(eventId)) {
                    if (seen.Number(2) == upid && match(seen)) {
                        *found = seen;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
    }

    BpfSensor *m_Sensor = nullptr;
    MemoryEventLog &m_Log = Shared()->Log;
    bool m_UprobeCore = false;
};

// A copy of a library this test does not map, so its identity is new; empty
// when the machine has none of the candidates.
std::string CopyLibrary(const std::string &dir)
{
    for (const char *candidate : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                                  "/lib/x86_64-linux-gnu/libm.so.6"}) {
        if (fs::exists(candidate)) {
            const std::string library = dir + "/libmk.so";
            fs::copy_file(candidate, library);
            return library;
        }
    }
    return "";
}

TEST_F(MemoryEventsKernelTest, RundownsReportWhatRanBeforeTheLoad)
{
    TempRoot temp;
    const std::string library = CopyLibrary(fs::canonical(temp.Path()).string());
    if (library.empty()) {
        GTEST_SKIP() << "no library to dlopen on this machine";
    }
    // A process that loaded the library before the programs were there.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t test = getpid();
    const pid_t holder = fork();
    if (holder == 0) {
        DieWithTheTest(test);
        const char loaded = dlopen(library.c_str(), RTLD_NOW) != nullptr ? 1 : 0;
        (void)!write(ready[1], &loaded, 1);
        for (;;) {
            pause();
        }
    }
    char loaded = 0;
    ASSERT_EQ(read(ready[0], &loaded, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(loaded, 1);
    // The holder must predate the load: the suite's sensor is loaded again
    // unless this case loads it first (it comes first in the suite).
    ASSERT_NO_FATAL_FAILURE(Start(true, true));
    const ULONG64 upid = UpidOf(holder);
    ASSERT_NE(upid, 0u) << "the process rundown gives the holder its UPID";

    auto ofLibrary = [&] {
        std::vector<SeenEvent> found;
        for (const SeenEvent &e : m_Log.Of(EVENT_SYNTHETIC_SHARED_OBJECT_LOAD)) {
            if (e.Number(2) == upid && e.Text(15) == library) {
                found.push_back(e);
            }
        }
        return found;
    };
    // On a busy host the sensor drains a backlog of the whole host's mappings
    // first, or drops under backpressure.
    ULONG64 lost = 0;
    if (!WaitSeenOrLost([&] { return !ofLibrary().empty(); },
                        {SARNEL_MSG_MEM_SHARED_LIB, SARNEL_MSG_MEM_SHARED_LIB_NOPATH, SARNEL_MSG_INODE_MMAP}, 0, &lost)) {
        Stop(holder);
        ASSERT_GT(lost, 0u) << "no synthetic load of " << library << ", and no library record counted as lost";
        GTEST_SKIP() << "the host outran this sensor: " << lost
                     << " library records dropped and counted, the holder's among them";
    }
    struct stat info {};
    ASSERT_EQ(stat(library.c_str(), &info), 0);
    const auto events = ofLibrary();
    ASSERT_EQ(events.size(), 1u) << "one report for the library's one executable mapping";
    EXPECT_EQ(events[0].Number(2157), info.st_ino);
    EXPECT_EQ(events[0].Number(44), static_cast<ULONG64>(holder));

    // The tgid rundown: one marker per process, the holder's among them.
    auto *loader = dynamic_cast<BpfLoader *>(m_Sensor->Loader());
    ASSERT_NE(loader, nullptr);
    if (loader->GetIterator(BpfLoader::IteratorUprobeRundown) == nullptr) {
        Stop(holder);
        GTEST_SKIP() << "the loader keeps no tgid iterator on this kernel";
    }
    const ULONG64 markersLost = Lost({SARNEL_MSG_RUNDOWN_TGID});
    ASSERT_EQ(loader->RunUprobeRundown(), STATUS_SUCCESS);
    const bool marked = WaitSeenOrLost(
        [&] {
            for (const SeenEvent &e : m_Log.Of(EVENT_PROCESS_RUNDOWN)) {
                if (e.Number(6) == upid && e.Number(44) == static_cast<ULONG64>(holder)) {
                    return true;
                }
            }
            return false;
        },
        {SARNEL_MSG_RUNDOWN_TGID}, markersLost, &lost);
    Stop(holder);
    if (!marked) {
        ASSERT_GT(lost, 0u) << "no rundown marker for the holder, and none counted as lost";
        GTEST_SKIP() << "the host outran this sensor: " << lost << " rundown markers dropped and counted";
    }
}

TEST_F(MemoryEventsKernelTest, ProcessActionsBecomeEvents)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TempRoot temp;
    const std::string dir = fs::canonical(temp.Path()).string();
    const std::string text = dir + "/not-a-program";
    {
        FILE *out = fopen(text.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("just text\n", out);
        fclose(out);
        chmod(text.c_str(), 0755);
    }
    const std::string library = CopyLibrary(dir);

    struct Row {
        const char *Trigger;
        ULONG EventId;
        // Runs the trigger; gives the acting pid and whatever the check needs.
        std::function<pid_t(ULONG64 *expected)> Start;
        std::function<void(const SeenEvent &, ULONG64 expected)> Check;
        // A kernel symbol the programs need for the trigger, or null.
        const char *Symbol = nullptr;
    };
    static char page[4096] __attribute__((aligned(4096)));
    const Row rows[] = {
        {"mprotect(PROT_EXEC)", EVENT_MEMORY_PROTECT,
         [](ULONG64 *address) {
             void *memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *address = reinterpret_cast<ULONG64>(memory);
             return RunChild([memory] { return mprotect(memory, 4096, PROT_READ | PROT_EXEC); });
         },
         [](const SeenEvent &e, ULONG64 address) {
             EXPECT_EQ(e.Number(508), address);
             EXPECT_EQ(e.Number(37), 4096u);
             EXPECT_EQ(e.Number(3435), ULONG64(PROT_READ | PROT_EXEC));
         }},
        {"mlock", EVENT_MEMORY_LOCK,
         [](ULONG64 *address) {
             *address = reinterpret_cast<ULONG64>(page);
             // The syscall itself: a sanitizer's mlock does not reach the kernel.
             return RunChild([] { return static_cast<int>(syscall(SYS_mlock, page, sizeof(page))); });
         },
         [](const SeenEvent &e, ULONG64 address) {
             EXPECT_EQ(e.Number(508), address);
             EXPECT_EQ(e.Number(37), 4096u);
         }},
        {"madvise", EVENT_MEMORY_ADVISE,
         [](ULONG64 *) { return RunChild([] { return madvise(page, sizeof(page), MADV_WILLNEED); }); },
         [](const SeenEvent &e, ULONG64) { EXPECT_EQ(e.Number(6288), ULONG64(MADV_WILLNEED)); }},
        {"ptrace attach", EVENT_PROCESS_TRACE,
         [this](ULONG64 *target) {
             const pid_t sleeper = StartSleeper();
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             *target = UpidOf(sleeper);
             const pid_t tracer = RunChild([sleeper] {
                 return ptrace(PTRACE_ATTACH, sleeper, nullptr, nullptr) == 0 ? 0 : 1;
             });
             Stop(sleeper);
             return tracer;
         },
         [](const SeenEvent &e, ULONG64 target) {
             EXPECT_EQ(e.Number(3750), ULONG64(PTRACE_ATTACH));
             EXPECT_NE(target, 0u);
             EXPECT_EQ(e.Number(6), target);
         }},
        {"process_vm_readv", EVENT_REMOTE_MEMORY_READ,
         [this](ULONG64 *target) {
             const pid_t sleeper = StartSleeper();
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             *target = UpidOf(sleeper);
             const pid_t reader = RunChild([sleeper] {
                 char buffer[64];
                 iovec local{buffer, sizeof(buffer)};
                 iovec remote{page, sizeof(buffer)};
                 return process_vm_readv(sleeper, &local, 1, &remote, 1, 0) == 64 ? 0 : 1;
             });
             Stop(sleeper);
             return reader;
         },
         [](const SeenEvent &e, ULONG64 target) {
             EXPECT_EQ(e.Number(6), target);
             EXPECT_EQ(e.Number(508), reinterpret_cast<ULONG64>(page));
             EXPECT_EQ(e.Number(37), 64u);
             EXPECT_EQ(e.Number(7111), 1u);
         }},
        {"a /proc/N/mem pwrite", EVENT_REMOTE_MEMORY_WRITE,
         [this](ULONG64 *target) { return ProcMemTrigger(page, true, true, target); },
         [](const SeenEvent &e, ULONG64 target) { CheckProcMem(e, target, page); }, "mem_write"},
        {"a /proc/N/mem write after lseek", EVENT_REMOTE_MEMORY_WRITE,
         [this](ULONG64 *target) { return ProcMemTrigger(page + 64, true, false, target); },
         [](const SeenEvent &e, ULONG64 target) { CheckProcMem(e, target, page + 64); }, "mem_write"},
        {"a /proc/N/mem pread", EVENT_REMOTE_MEMORY_READ,
         [this](ULONG64 *target) { return ProcMemTrigger(page + 128, false, true, target); },
         [](const SeenEvent &e, ULONG64 target) { CheckProcMem(e, target, page + 128); }, "mem_read"},
        {"a /proc/N/mem read after lseek", EVENT_REMOTE_MEMORY_READ,
         [this](ULONG64 *target) { return ProcMemTrigger(page + 192, false, false, target); },
         [](const SeenEvent &e, ULONG64 target) { CheckProcMem(e, target, page + 192); }, "mem_read"},
        {"prctl(PR_SET_NAME)", EVENT_PROCESS_CONTROL,
         [](ULONG64 *) { return RunChild([] { return prctl(PR_SET_NAME, "mk-renamed", 0, 0, 0); }); },
         [](const SeenEvent &e, ULONG64) {
             EXPECT_EQ(e.Number(3752), ULONG64(PR_SET_NAME));
             EXPECT_EQ(e.Text(6006), "mk-renamed");
         }},
        {"setrlimit(RLIMIT_CORE)", EVENT_RESOURCE_LIMIT_CHANGE,
         [](ULONG64 *) {
             return RunChild([] {
                 rlimit none{0, 0};
                 return setrlimit(RLIMIT_CORE, &none);
             });
         },
         [](const SeenEvent &e, ULONG64) {
             EXPECT_EQ(e.Number(6289), ULONG64(RLIMIT_CORE));
             EXPECT_EQ(e.Number(6290), 0u);
             EXPECT_EQ(e.Number(6291), 0u);
         }},
        {"dlopen", EVENT_SHARED_OBJECT_LOAD,
         [&library](ULONG64 *) {
             return RunChild([&library] { return library.empty() || dlopen(library.c_str(), RTLD_NOW) != nullptr ? 0 : 1; });
         },
         [&library, this](const SeenEvent &e, ULONG64) {
             struct stat info {};
             ASSERT_EQ(stat(library.c_str(), &info), 0);
             EXPECT_EQ(e.Text(15), library);
             EXPECT_EQ(e.Number(2157), info.st_ino);
             EXPECT_EQ(e.Number(640), static_cast<ULONG>(info.st_dev));
             if (!m_UprobeCore) {
                 return;
             }
             // The same mapping as the uprobe manager sees it.
             const ULONG64 pid = e.Number(44);
             SeenEvent mapped;
             EXPECT_TRUE(WaitUntil(
                 [&] {
                     for (const SeenEvent &m : m_Log.Of(EVENT_INODE_MAPPED)) {
                         if (m.Number(44) == pid && m.Number(2157) == info.st_ino) {
                             mapped = m;
                             return true;
                         }
                     }
                     return false;
                 },
                 std::chrono::seconds(30)));
             EXPECT_EQ(mapped.Number(6860), static_cast<ULONG>(info.st_dev));
             EXPECT_EQ(mapped.Text(15), library);
             EXPECT_EQ(mapped.Number(6958), 1u);
         }},
        {"kill SIGUSR1", EVENT_SIGNAL_SENT,
         [this](ULONG64 *target) {
             const pid_t sleeper = StartSleeper();
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             *target = UpidOf(sleeper);
             const pid_t sender = RunChild([sleeper] { return kill(sleeper, SIGUSR1); });
             Stop(sleeper);
             return sender;
         },
         [](const SeenEvent &e, ULONG64 target) {
             EXPECT_EQ(e.Number(6), target);
             EXPECT_EQ(e.Number(3482), 10u);
         }},
        {"a text file with the exec bit", EVENT_NON_EXECUTABLE_FILE_RUN,
         [&text](ULONG64 *) {
             return RunChild([&text] {
                 char *argv[] = {const_cast<char *>(text.c_str()), nullptr};
                 execv(text.c_str(), argv);
                 return errno == ENOEXEC ? 0 : 1;
             });
         },
         [&text](const SeenEvent &e, ULONG64) {
             EXPECT_EQ(e.Text(15), text);
             const auto &raw = e.Buffers.at(2448);
             EXPECT_EQ(std::string(raw.begin(), raw.end()), text + std::string(1, '\0'));
         }},
        {"env -i HISTFILE=/tmp/mk true", EVENT_CRITICAL_ENVIRONMENT_VARIABLE,
         [](ULONG64 *) {
             return RunChild([] {
                 char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
                 char *env[] = {const_cast<char *>("HISTFILE=/tmp/mk"), nullptr};
                 execve("/bin/true", argv, env);
                 return 127;
             });
         },
         [](const SeenEvent &e, ULONG64) {
             EXPECT_EQ(e.Text(1039), "HISTFILE");
             EXPECT_EQ(e.Text(1040), "/tmp/mk");
         }},
        {"env -i true", EVENT_EMPTY_ENVIRONMENT,
         [](ULONG64 *) {
             return RunChild([] {
                 char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
                 char *env[] = {nullptr};
                 execve("/bin/true", argv, env);
                 return 127;
             });
         },
         [](const SeenEvent &, ULONG64) {}},
    };
    for (const Row &row : rows) {
        if (row.EventId == EVENT_SHARED_OBJECT_LOAD && library.empty()) {
            ADD_FAILURE() << "no library to dlopen on this machine";
            continue;
        }
        if (row.Symbol != nullptr && !HasKernelSymbol(row.Symbol)) {
            std::cerr << row.Trigger << ": skipped, the kernel has no " << row.Symbol << " in /proc/kallsyms\n";
            continue;
        }
        ULONG64 expected = 0;
        const pid_t pid = row.Start(&expected);
        ASSERT_GT(pid, 0) << row.Trigger;
        // The child's UPID: it exited, so take it from any of its events.
        SeenEvent found;
        const bool seen = WaitUntil(
            [&] {
                for (const SeenEvent &event : m_Log.Of(row.EventId)) {
                    const ULONG64 actor = event.Number(2);
                    if ((actor & 0x3FFFFF) == static_cast<ULONG64>(pid)) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(seen) << row.Trigger << ": no event " << std::hex << row.EventId;
        row.Check(found, expected);
    }
    // The refused exec is no program start.
    for (const SeenEvent &event : m_Log.Of(0x3A000001)) {
        EXPECT_NE(event.Text(13), text);
    }
}

// read (3) or pread64 (180) through int $0x80, the ia32 entry, into a buffer
// in 32-bit addressable memory: ebx fd, ecx buffer, edx count, and for
// pread64 the position's halves in esi and edi. Without ia32 emulation the
// call faults or gives ENOSYS.
long Ia32Read(int fd, size_t count, bool positioned, ULONG64 position)
{
    void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED || count > 4096) {
        return -1;
    }
    long result = 0;
    if (positioned) {
        asm volatile("int $0x80"
                     : "=a"(result)
                     : "a"(180L), "b"(static_cast<long>(fd)), "c"(low), "d"(static_cast<long>(count)),
                       "S"(static_cast<long>(position & 0xFFFFFFFFu)), "D"(static_cast<long>(position >> 32))
                     : "memory");
    } else {
        asm volatile("int $0x80"
                     : "=a"(result)
                     : "a"(3L), "b"(static_cast<long>(fd)), "c"(low), "d"(static_cast<long>(count))
                     : "memory");
    }
    munmap(low, 4096);
    return result;
}

TEST_F(MemoryEventsKernelTest, Ia32ReadsOfProcMemAreReportedLikeNativeOnes)
{
    if (!HasKernelSymbol("mem_read")) {
        GTEST_SKIP() << "the kernel has no mem_read in /proc/kallsyms";
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    static char data[4096] __attribute__((aligned(4096))) = "mk-ia32-proc-mem";
    for (const bool positioned : {true, false}) {
        SCOPED_TRACE(positioned ? "pread64" : "read after lseek");
        char *address = data + (positioned ? 0 : 256);
        const pid_t sleeper = StartSleeper();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const ULONG64 target = UpidOf(sleeper);
        const ULONG64 lostBefore = Lost({SARNEL_MSG_MEM_USER_RW});
        int status = 0;
        const pid_t reader = fork();
        if (reader == 0) {
            // A fault must end the child as a signal, also under a sanitizer.
            signal(SIGSEGV, SIG_DFL);
            signal(SIGBUS, SIG_DFL);
            const std::string path = "/proc/" + std::to_string(sleeper) + "/mem";
            const int fd = open(path.c_str(), O_RDONLY);
            const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address));
            if (fd < 0 || (!positioned && lseek(fd, at, SEEK_SET) != at)) {
                _exit(1);
            }
            const long moved = Ia32Read(fd, 16, positioned, static_cast<ULONG64>(at));
            _exit(moved == 16 ? 0 : (moved == -ENOSYS ? 3 : 4));
        }
        ASSERT_GT(reader, 0);
        waitpid(reader, &status, 0);
        Stop(sleeper);
        if ((WIFEXITED(status) && WEXITSTATUS(status) == 3) || WIFSIGNALED(status)) {
            GTEST_SKIP() << "int 0x80 " << (WIFSIGNALED(status) ? "faults" : "gives ENOSYS")
                         << ": ia32 emulation is off on this kernel";
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the ia32 read failed: " << status;
        SeenEvent found;
        ULONG64 lost = 0;
        const bool seen = WaitSeenOrLost(
            [&] {
                for (const SeenEvent &event : m_Log.Of(EVENT_REMOTE_MEMORY_READ)) {
                    if ((event.Number(2) & 0x3FFFFF) == static_cast<ULONG64>(reader)) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            {SARNEL_MSG_MEM_USER_RW}, lostBefore, &lost);
        if (!seen) {
            ASSERT_GT(lost, 0u) << "no RemoteMemoryRead of the ia32 reader, and no record counted as lost";
            GTEST_SKIP() << "the host outran this sensor: " << lost << " records dropped and counted";
        }
        CheckProcMem(found, target, address);
    }
}

std::string RandomHex(size_t count)
{
    std::random_device device;
    std::mt19937_64 random(device());
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back("0123456789abcdef"[random() % 16]);
    }
    return text;
}

// Drops CAP_NET_RAW from the effective set, then takes it back: a gain.
int RegainCapability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return 1;
    }
    data[0].effective &= ~(1u << CAP_NET_RAW);
    if (syscall(SYS_capset, &header, data) != 0) {
        return 2;
    }
    data[0].effective |= 1u << CAP_NET_RAW;
    return syscall(SYS_capset, &header, data) == 0 ? 0 : 3;
}

TEST_F(MemoryEventsKernelTest, ChrootAndCapabilityGainInsideAContainer)
{
    const fs::path mount = "/sys/fs/cgroup/cpu";
    struct stat info {};
    if (stat((mount / "cgroup.procs").c_str(), &info) != 0) {
        GTEST_SKIP() << "the v1 cpu hierarchy the programs watch is not mounted at " << mount;
    }
    ASSERT_NO_FATAL_FAILURE(Start(false));
    for (const auto &[id, name] :
         std::vector<std::pair<ULONG, const char *>>{{3, "container_support"}, {2, "container_escape"}}) {
        const NTSTATUS status = m_Sensor->Loader()->UpdateFeatureState(id, name, 1);
        if (!NT_SUCCESS(status)) {
            GTEST_SKIP() << "the " << name << " programs do not load here: " << std::hex << status;
        }
    }
    TempRoot jail;
    const std::string root = fs::canonical(jail.Path()).string();
    const std::string hex = RandomHex(64);
    const fs::path parent = mount / ("sarnel-test-" + RandomHex(8));
    const fs::path container = parent / ("libpod-" + hex + ".scope");
    std::error_code error;
    ASSERT_TRUE(fs::create_directory(parent, error)) << error.message();
    ASSERT_TRUE(fs::create_directory(container, error)) << error.message();
    const std::string procs = (container / "cgroup.procs").string();
    const pid_t child = RunChild([&] {
        FILE *out = fopen(procs.c_str(), "w");
        if (out == nullptr || fprintf(out, "%d\n", getpid()) < 0 || fclose(out) != 0) {
            return 10;
        }
        if (chroot(root.c_str()) != 0) {
            return 11;
        }
        return RegainCapability();
    });
    rmdir(container.c_str());
    rmdir(parent.c_str());

    const UCHAR first = static_cast<UCHAR>(std::stoi(hex.substr(0, 2), nullptr, 16));
    for (const ULONG id : {EVENT_CONTAINER_ROOT_CHANGED, EVENT_CONTAINER_CAPABILITIES_GAINED}) {
        SeenEvent found;
        ULONG64 lost = 0;
        const bool seen = WaitSeenOrLost(
            [&] {
                for (const SeenEvent &e : m_Log.Of(id)) {
                    if ((e.Number(2) & 0x3FFFFF) == static_cast<ULONG64>(child)) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            {SARNEL_MSG_CHROOT, SARNEL_MSG_CAP_CHANGE, SARNEL_MSG_CONTAINER_CGROUP}, 0, &lost);
        if (!seen) {
            ASSERT_GT(lost, 0u) << std::hex << id << " not reported, and no record counted as lost";
            GTEST_SKIP() << "the host outran this sensor: " << lost << " container records dropped and counted";
        }
        ASSERT_TRUE(found.Buffers.count(1754)) << std::hex << id;
        EXPECT_EQ(found.Buffers.at(1754).size(), 32u);
        EXPECT_EQ(found.Buffers.at(1754)[0], first);
        if (id == EVENT_CONTAINER_ROOT_CHANGED) {
            EXPECT_EQ(found.Text(4147), root);
        } else {
            EXPECT_NE(found.Number(6029) & (1ull << CAP_NET_RAW), 0u);
            EXPECT_NE(found.Number(5816), 0u);
        }
    }
}

// INODE_MUNMAP: the last recorded mapper of a watched file reports its unmap
// when it exits or execs and no other process maps the file (reserved map
// 72 keeps the mappers); a forked child
// is a mapper of what its parent maps; a process past its 64 slots gives the
// file up for the uprobe manager (out of uprobe_inode_mmaped, a new
// dropped_inode_munmap time).
class InodeUnmapKernelTest : public MemoryEventsKernelTest {
protected:
    void SetUp() override
    {
        MemoryEventsKernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(Start());
        if (!m_UprobeCore) {
            GTEST_SKIP() << "uprobe_core does not switch on here: no file is watched for unmapping";
        }
        m_Temp = std::make_unique<TempRoot>();
        m_Dir = fs::canonical(m_Temp->Path()).string();
    }
    void TearDown() override
    {
        if (m_Keeper > 0) {
            kill(m_Keeper, SIGKILL);
            Reap(m_Keeper);
        }
        m_Temp.reset();
        MemoryEventsKernelTest::TearDown();
    }
    struct File {
        std::string Path;
        ULONG64 Inode = 0;
        ULONG Device = 0;
    };
    // A new regular file with an identity of its own. The file system may
    // hand out the inode number of a file an earlier test mapped and
    // removed; its mapping within the second would go unreported, so such
    // a file is kept aside and another made.
    File MakeFile(const std::string &name)
    {
        for (int attempt = 0;; ++attempt) {
            File file;
            file.Path = m_Dir + "/" + name + (attempt == 0 ? "" : "." + std::to_string(attempt));
            std::ofstream(file.Path) << "mapped executable by a test: " << name << "\n";
            struct stat info {};
            EXPECT_EQ(stat(file.Path.c_str(), &info), 0);
            file.Inode = info.st_ino;
            file.Device = static_cast<ULONG>(info.st_dev);
            if (attempt == 16 || !RecentlyReported(file)) {
                return file;
            }
        }
    }
    bool RecentlyReported(const File &file)
    {
        uprobe_inode_t key{};
        key.inode = file.Inode;
        key.real_dev_id = file.Device;
        ULONG64 last = 0;
        if (!NT_SUCCESS(m_Sensor->Maps()->LookupElement(MapId("uprobe_inode_ratelimit"), &key, sizeof(key), &last,
                                                        sizeof(last)))) {
            return false;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const ULONG64 nowNs = static_cast<ULONG64>(now.tv_sec) * 1000000000ull + static_cast<ULONG64>(now.tv_nsec);
        return nowNs - last < 3000000000ull;
    }
    // A child that maps each file executable, reports on ready, then waits
    // for a byte on go (or, with forkKeeper, forks a child that keeps the
    // mappings, reports its pid and exits) and exits or execs /bin/sleep.
    struct Mapper {
        pid_t Pid = -1;
        int Go = -1;
        int Ready = -1;
    };
    enum class Then { Exit, ForkKeeperAndExit, ExecSleep };
    static Mapper StartMapper(const std::vector<File> &files, Then then)
    {
        int go[2], ready[2];
        if (pipe(go) != 0 || pipe(ready) != 0) {
            return {};
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(ready[0]);
            char mapped = 1;
            for (const File &file : files) {
                const int fd = open(file.Path.c_str(), O_RDONLY);
                void *at = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
                mapped = at == MAP_FAILED ? 0 : mapped;
                if (fd >= 0) {
                    close(fd);
                }
            }
            (void)!::write(ready[1], &mapped, 1);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) {
                _exit(0); // the test ended without releasing it
            }
            if (then == Then::ForkKeeperAndExit) {
                const pid_t keeper = fork();
                if (keeper == 0) {
                    // Orphaned if the test fails before killing it: it must
                    // not hold the runner's output open.
                    const int null = open("/dev/null", O_WRONLY);
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                    for (;;) {
                        pause();
                    }
                }
                (void)!::write(ready[1], &keeper, sizeof(keeper));
            } else if (then == Then::ExecSleep) {
                char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("30"), nullptr};
                execv("/bin/sleep", argv);
            }
            _exit(0);
        }
        close(go[0]);
        close(ready[1]);
        Mapper mapper{pid, go[1], ready[0]};
        char mapped = 0;
        if (pid < 0 || ::read(mapper.Ready, &mapped, 1) != 1 || mapped != 1) {
            mapper.Pid = -1;
        }
        return mapper;
    }
    static void Release(const Mapper &mapper)
    {
        const char byte = 1;
        (void)!::write(mapper.Go, &byte, 1);
    }
    static void Close(const Mapper &mapper)
    {
        close(mapper.Go);
        close(mapper.Ready);
    }
    std::vector<SeenEvent> UnmapsOf(const File &file)
    {
        std::vector<SeenEvent> found;
        for (const SeenEvent &e : m_Log.Of(EVENT_INODE_UNMAPPED)) {
            if (e.Number(2157) == file.Inode && e.Number(6860) == file.Device) {
                found.push_back(e);
            }
        }
        return found;
    }
    bool MappedBy(const File &file, pid_t pid, SeenEvent *found)
    {
        return WaitUntil(
            [&] {
                for (const SeenEvent &e : m_Log.Of(EVENT_INODE_MAPPED)) {
                    if (e.Number(2157) == file.Inode && e.Number(44) == static_cast<ULONG64>(pid)) {
                        *found = e;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
    }
    // The process's EXIT went through: whatever it unmapped came before it
    // on its ring.
    bool Terminated(ULONG64 upid)
    {
        return WaitUntil(
            [&] {
                for (const SeenEvent &e : m_Log.Of(EVENT_PROCESS_TERMINATED)) {
                    if (e.Number(6) == upid) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
    }
    ULONG64 MapId(const char *name)
    {
        ULONG64 id = 0;
        EXPECT_EQ(m_Sensor->Maps()->GetMapIdByName(name, &id), STATUS_SUCCESS) << name;
        return id;
    }
    bool InMmaped(const File &file)
    {
        uprobe_inode_t key{};
        key.inode = file.Inode;
        key.real_dev_id = file.Device;
        ULONG64 ctime = 0;
        return NT_SUCCESS(
            m_Sensor->Maps()->LookupElement(MapId("uprobe_inode_mmaped"), &key, sizeof(key), &ctime, sizeof(ctime)));
    }
    ULONG64 DroppedTime()
    {
        const ULONG zero = 0;
        ULONG64 time = 0;
        m_Sensor->Maps()->LookupElement(MapId("dropped_inode_munmap"), &zero, sizeof(zero), &time, sizeof(time));
        return time;
    }
    // The keys of map 72 that belong to the process (its slots and its
    // count), as {tgid, dev, inode}.
    struct MapperKey {
        ULONG Tgid;
        ULONG Dev;
        ULONG64 Inode;
    };
    std::vector<MapperKey> MapperKeysOf(pid_t pid)
    {
        struct Context {
            pid_t Pid;
            std::vector<MapperKey> Keys;
        } context{pid, {}};
        m_Sensor->Maps()->ForEachKey(MapId("tpfb_mmap_inodes"), sizeof(MapperKey), &context,
                                     [](void *raw, ULONG64, const void *key) -> NTSTATUS {
                                         auto *c = static_cast<Context *>(raw);
                                         MapperKey k{};
                                         memcpy(&k, key, sizeof(k));
                                         if (k.Tgid == static_cast<ULONG>(c->Pid)) {
                                             c->Keys.push_back(k);
                                         }
                                         return STATUS_SUCCESS;
                                     });
        return context.Keys;
    }
    // The process's slots: all of them, or those holding the file.
    size_t SlotsOf(pid_t pid, const File *file = nullptr)
    {
        size_t count = 0;
        for (const MapperKey &key : MapperKeysOf(pid)) {
            if (key.Dev != 0xFFFFFFFFu || key.Inode == ~0ull) {
                continue;
            }
            struct {
                ULONG64 Inode;
                ULONG64 Dev;
            } value{};
            if (!NT_SUCCESS(m_Sensor->Maps()->LookupElement(MapId("tpfb_mmap_inodes"), &key, sizeof(key), &value,
                                                            sizeof(value)))) {
                continue;
            }
            if (file == nullptr || (value.Inode == file->Inode && static_cast<ULONG>(value.Dev) == file->Device)) {
                ++count;
            }
        }
        return count;
    }
    static void Reap(pid_t pid) { waitpid(pid, nullptr, 0); }

    std::unique_ptr<TempRoot> m_Temp;
    std::string m_Dir;
    pid_t m_Keeper = -1; // killed at the end if a failed test left it
};

TEST_F(InodeUnmapKernelTest, TheLastMapperExitReportsTheUnmap)
{
    const File file = MakeFile("exit");
    const Mapper mapper = StartMapper({file}, Then::Exit);
    ASSERT_GT(mapper.Pid, 0);
    SeenEvent mapped;
    ASSERT_TRUE(MappedBy(file, mapper.Pid, &mapped)) << "no InodeMapped for the child's mapping";
    EXPECT_TRUE(InMmaped(file));
    EXPECT_EQ(SlotsOf(mapper.Pid, &file), 1u);
    const ULONG64 upid = UpidOf(mapper.Pid);
    EXPECT_TRUE(UnmapsOf(file).empty()) << "unmapped while still mapped";
    Release(mapper);
    Reap(mapper.Pid);
    Close(mapper);
    ASSERT_TRUE(WaitUntil([&] { return !UnmapsOf(file).empty(); }, std::chrono::seconds(30)))
        << "no InodeUnmapped after the last mapper's exit";
    const auto unmaps = UnmapsOf(file);
    EXPECT_EQ(unmaps.size(), 1u);
    EXPECT_GE(unmaps[0].Number(6472), mapped.Number(6472)) << "monotonic time of the unmap after the mapping's";
    EXPECT_FALSE(InMmaped(file)) << "the kernel side removes the entry when it reports the unmap";
    EXPECT_TRUE(MapperKeysOf(mapper.Pid).empty());
    EXPECT_TRUE(Terminated(upid));
}

TEST_F(InodeUnmapKernelTest, AnExecReportsTheOldImagesFiles)
{
    const File file = MakeFile("exec");
    const Mapper mapper = StartMapper({file}, Then::ExecSleep);
    ASSERT_GT(mapper.Pid, 0);
    SeenEvent mapped;
    ASSERT_TRUE(MappedBy(file, mapper.Pid, &mapped));
    Release(mapper);
    EXPECT_TRUE(WaitUntil([&] { return !UnmapsOf(file).empty(); }, std::chrono::seconds(30)))
        << "no InodeUnmapped at the exec";
    EXPECT_EQ(waitpid(mapper.Pid, nullptr, WNOHANG), 0) << "the new image still runs";
    EXPECT_FALSE(InMmaped(file));
    kill(mapper.Pid, SIGKILL);
    Reap(mapper.Pid);
    Close(mapper);
    EXPECT_EQ(UnmapsOf(file).size(), 1u);
}

TEST_F(InodeUnmapKernelTest, AForkedChildKeepsTheFileMapped)
{
    const File file = MakeFile("fork");
    const Mapper mapper = StartMapper({file}, Then::ForkKeeperAndExit);
    ASSERT_GT(mapper.Pid, 0);
    SeenEvent mapped;
    ASSERT_TRUE(MappedBy(file, mapper.Pid, &mapped));
    const ULONG64 upid = UpidOf(mapper.Pid);
    Release(mapper);
    pid_t keeper = -1;
    ASSERT_EQ(::read(mapper.Ready, &keeper, sizeof(keeper)), static_cast<ssize_t>(sizeof(keeper)));
    m_Keeper = keeper;
    Reap(mapper.Pid);
    Close(mapper);
    ASSERT_TRUE(Terminated(upid));
    EXPECT_TRUE(UnmapsOf(file).empty()) << "the child that inherited the mapping still runs";
    EXPECT_TRUE(InMmaped(file));
    EXPECT_EQ(SlotsOf(keeper, &file), 1u) << "the inherited slot";
    kill(keeper, SIGKILL);
    Reap(keeper);
    m_Keeper = -1;
    EXPECT_TRUE(WaitUntil([&] { return !UnmapsOf(file).empty(); }, std::chrono::seconds(30)))
        << "no InodeUnmapped after the inheriting child's exit";
    EXPECT_FALSE(InMmaped(file));
}

TEST_F(InodeUnmapKernelTest, OnlyTheLastOfTwoMappersReports)
{
    const File file = MakeFile("shared");
    const Mapper first = StartMapper({file}, Then::Exit);
    const Mapper second = StartMapper({file}, Then::Exit);
    ASSERT_GT(first.Pid, 0);
    ASSERT_GT(second.Pid, 0);
    SeenEvent mapped;
    ASSERT_TRUE(MappedBy(file, first.Pid, &mapped));
    const ULONG64 upid = UpidOf(first.Pid);
    // The second mapping within the second is rate-limited: not reported,
    // still recorded.
    EXPECT_EQ(SlotsOf(second.Pid, &file), 1u);
    Release(first);
    Reap(first.Pid);
    Close(first);
    ASSERT_TRUE(Terminated(upid));
    EXPECT_TRUE(UnmapsOf(file).empty()) << "another process still maps the file";
    EXPECT_TRUE(InMmaped(file));
    Release(second);
    Reap(second.Pid);
    Close(second);
    EXPECT_TRUE(WaitUntil([&] { return !UnmapsOf(file).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(UnmapsOf(file).size(), 1u);
}

// A process that mapped the file while nothing watched (before the load,
// as every process does with the C library) is no recorded mapper: the
// last recorded one's exit leaves the file watched while that process
// still maps it, and once it is gone the next recorded mapper reports.
TEST_F(InodeUnmapKernelTest, AProcessMappingFromBeforeTheWatchKeepsTheFileMapped)
{
    const File file = MakeFile("older");
    ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(47, "uprobe_core", 0), STATUS_SUCCESS);
    const Mapper older = StartMapper({file}, Then::Exit);
    ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(47, "uprobe_core", 1), STATUS_SUCCESS);
    ASSERT_GT(older.Pid, 0);
    EXPECT_EQ(SlotsOf(older.Pid, &file), 0u) << "mapped while nothing watched";
    const Mapper newer = StartMapper({file}, Then::Exit);
    ASSERT_GT(newer.Pid, 0);
    SeenEvent mapped;
    ASSERT_TRUE(MappedBy(file, newer.Pid, &mapped));
    const ULONG64 upid = UpidOf(newer.Pid);
    Release(newer);
    Reap(newer.Pid);
    Close(newer);
    ASSERT_TRUE(Terminated(upid));
    EXPECT_TRUE(UnmapsOf(file).empty()) << "the older process still maps the file";
    EXPECT_TRUE(InMmaped(file)) << "the file stays watched for the uprobe manager";
    Release(older);
    Reap(older.Pid);
    Close(older);
    const Mapper last = StartMapper({file}, Then::Exit);
    ASSERT_GT(last.Pid, 0);
    // Its mapping may fall within the report's second; it is recorded all the same.
    ASSERT_TRUE(WaitUntil([&] { return SlotsOf(last.Pid, &file) == 1; }, std::chrono::seconds(30)));
    Release(last);
    Reap(last.Pid);
    Close(last);
    EXPECT_TRUE(WaitUntil([&] { return !UnmapsOf(file).empty(); }, std::chrono::seconds(30)))
        << "no InodeUnmapped once no process maps the file";
    EXPECT_EQ(UnmapsOf(file).size(), 1u);
    EXPECT_FALSE(InMmaped(file));
}

// Recorded mappers coming and going at once beside a process older than
// the load: no exit reports the file unmapped. Its entry once went with the
// last recorded mapper of the moment, and a mapper that had just found it
// counted into the deleted entry; that mapper's exit then found none and
// reported the file unmapped (the C library, on a busy host). The mappers
// are execs of /bin/true that preload a copy of a small library, as a
// host's short-lived processes map the C library.
TEST_F(InodeUnmapKernelTest, MappersComingAndGoingBesideAnOlderProcessNeverReportTheFileUnmapped)
{
    File file;
    file.Path = m_Dir + "/libbusy.so";
    std::error_code copied;
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libdl.so.2", file.Path, copied);
    if (copied) {
        GTEST_SKIP() << "no small library to preload: " << copied.message();
    }
    struct stat info {};
    ASSERT_EQ(stat(file.Path.c_str(), &info), 0);
    file.Inode = info.st_ino;
    file.Device = static_cast<ULONG>(info.st_dev);
    // The older process maps it 16 times, as a host's older processes map
    // the C library: the file's mapping tree then always holds another
    // memory's mapping among the nodes the last mapper's exit looks at.
    // (Read without the kernel's lock, a tree of a few nodes that a mapper
    // reshapes meanwhile can hide its one foreign node: an early report,
    // rare, and not this fault.)
    ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(47, "uprobe_core", 0), STATUS_SUCCESS);
    const Mapper older = StartMapper(std::vector<File>(16, file), Then::Exit);
    ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(47, "uprobe_core", 1), STATUS_SUCCESS);
    ASSERT_GT(older.Pid, 0);
    constexpr int kThreads = 8;
    constexpr size_t kMappers = 30000; // about 20 of the old reports at this host's rate
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string preload = "LD_PRELOAD=" + file.Path;
    std::mutex lock;
    std::vector<pid_t> pids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
            char *envp[] = {const_cast<char *>(preload.c_str()), nullptr};
            for (size_t n = 0; n < kMappers / kThreads && std::chrono::steady_clock::now() < until; ++n) {
                // posix_spawn: no copy of this process's page tables per mapper.
                pid_t pid = -1;
                if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) {
                    continue;
                }
                Reap(pid);
                std::lock_guard<std::mutex> guard(lock);
                pids.push_back(pid);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    ASSERT_GT(pids.size(), 500u);
    // Each exit's unmap would come ahead of its EXIT on its ring.
    size_t terminated = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::set<ULONG64> seen;
            for (const SeenEvent &e : m_Log.Of(EVENT_PROCESS_TERMINATED)) {
                seen.insert(e.Number(44));
            }
            terminated = static_cast<size_t>(std::count_if(
                pids.begin(), pids.end(), [&](pid_t pid) { return seen.count(static_cast<ULONG64>(pid)) != 0; }));
            return terminated == pids.size();
        },
        std::chrono::seconds(60)))
        << terminated << " of " << pids.size() << " mappers' exits seen";
    EXPECT_TRUE(UnmapsOf(file).empty()) << UnmapsOf(file).size() << " unmaps reported among " << pids.size()
                                        << " mappers while the older process maps the file";
    EXPECT_TRUE(InMmaped(file)) << "the file stays watched for the uprobe manager";
    Release(older);
    Reap(older.Pid);
    Close(older);
}

TEST_F(InodeUnmapKernelTest, AProcessPastItsSlotsGivesTheFileUp)
{
    constexpr size_t kSlots = 64;
    std::vector<File> files;
    for (size_t i = 0; i < kSlots + 3; ++i) {
        files.push_back(MakeFile("slot-" + std::to_string(i)));
    }
    // The child inherits this process's slots (libraries it loaded since
    // the load), which leave it fewer of its own.
    const size_t inherited = SlotsOf(getpid());
    ASSERT_LT(inherited, kSlots);
    const size_t own = kSlots - inherited;
    const ULONG64 droppedBefore = DroppedTime();
    const Mapper mapper = StartMapper(files, Then::Exit);
    ASSERT_GT(mapper.Pid, 0);
    SeenEvent mapped;
    ASSERT_TRUE(MappedBy(files.back(), mapper.Pid, &mapped)) << "the mapping is reported all the same";
    EXPECT_EQ(SlotsOf(mapper.Pid), kSlots);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(InMmaped(files[i]), i < own) << files[i].Path;
    }
    EXPECT_NE(DroppedTime(), droppedBefore) << "the uprobe manager is told to rescan";
    const ULONG64 upid = UpidOf(mapper.Pid);
    Release(mapper);
    Reap(mapper.Pid);
    Close(mapper);
    ASSERT_TRUE(Terminated(upid));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(UnmapsOf(files[i]).size(), i < own ? 1u : 0u) << files[i].Path;
    }
    EXPECT_TRUE(MapperKeysOf(mapper.Pid).empty());
}

} // namespace
