// As root, on this kernel: the real programs' PROG_LOAD, KERN_MOD_LOAD,
// SURFACE_EXTRACTION and PHP records through the rings, the dispatcher and the
// decoders of a BpfSensor on a test bus with the real loader, one trigger
// per row. The triggers run
// in children (the sensor's own thread group is never reported) that stay
// alive until their event arrived, so their memory can still be read.

#include "runtime/testing/fake_hash_services.h" // first: it sets the OpenSSL API it needs

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "bpf/events/module_events.h"
#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/events/testing/module_test_support.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/loader/feature_loading.h"
#include "bpf/protocols/testing/module_image.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/skeleton/skeleton.h"
#include "bpf/uprobes/uprobe_manager.h"
#include "bpf/uprobes/uprobe_registry.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/temp_root.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

// surface_context_map: eight times its place in the object's map list.
constexpr ULONG64 kSurfaceContextMap = 520;
// The system tags of PHP visibility and of its compile variant.
constexpr ULONG64 kPhpTag = 0x180000000858;
constexpr ULONG64 kPhpCompileTag = 0x180000000A2A;

std::vector<UCHAR> Sha256(const void *data, size_t size)
{
    std::vector<UCHAR> digest(32);
    EVP_Digest(data, size, digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

std::string Base64(const std::string &text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                       reinterpret_cast<const unsigned char *>(text.data()),
                                       static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

struct ActorRelease {
    void operator()(UprobeManagerActor *actor) const { static_cast<IObject *>(actor)->Release(); }
};

long LoadProgram(uint32_t type, const uint64_t *insns, uint32_t count, const std::string &name)
{
    union bpf_attr attr {};
    attr.prog_type = type;
    attr.insn_cnt = count;
    attr.insns = reinterpret_cast<uint64_t>(insns);
    attr.license = reinterpret_cast<uint64_t>("GPL");
    strncpy(attr.prog_name, name.c_str(), sizeof(attr.prog_name) - 1);
    return syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof(attr));
}

// The sensor is loaded once for the suite (SharedSensorKernel); the
// features a case switches are put back, the attack-surface context it
// writes too, and each case begins with an empty log.
class ModuleEventsKernelTest : public ::testing::Test {
protected:
    // What lives as long as one load.
    struct Suite {
        FakeHashServices Hashes;
        InstalledService<IHashServices> Installed{QvInstallHashServices, &Hashes};
        ModuleEventLog Log;
        SharedSensorKernel Sensor;
        surface_context_t Surface{};
    };
    static Suite *Shared() { return SuiteState<Suite>::Get(); }
    static void SetUpTestSuite() { SuiteState<Suite>::Make(); }
    static void TearDownTestSuite() { SuiteState<Suite>::Drop(); }

    void SetUp() override
    {
        if (const char *why = SensorKernelSkipReason()) {
            GTEST_SKIP() << why;
        }
        if (!Shared()->Sensor.Running()) {
            ASSERT_NO_FATAL_FAILURE(Load());
        } else {
            Shared()->Sensor.BeginCase();
            m_Log.Clear();
        }
        m_Sensor = Shared()->Sensor.Kernel().Sensor();
    }
    void TearDown() override
    {
        Suite &suite = *Shared();
        bool restored = true;
        if (suite.Sensor.Running()) {
            const ULONG key = 0;
            restored = NT_SUCCESS(suite.Sensor.Kernel().Sensor()->Maps()->UpdateElement(
                kSurfaceContextMap, &key, sizeof(key), &suite.Surface, sizeof(suite.Surface), 0));
        }
        suite.Sensor.EndCase(HasFailure() || !restored);
    }
    void Load()
    {
        Suite &suite = *Shared();
        SensorKernelHarness &kernel = suite.Sensor.Begin();
        m_Log.Clear();
        std::string source = ModuleBusSource();
        source.replace(source.find("class 0x47A"), 11, "class 0x47A class 0x431");
        std::string why;
        ASSERT_EQ(kernel.Create(source, RealSensorClassTable(), &why), STATUS_SUCCESS) << why;
        m_Log.Attach(kernel.Bus());
        ASSERT_EQ(kernel.Start(&why), STATUS_SUCCESS) << why;
        IBpfLoader *loader = kernel.Sensor()->Loader();
        ASSERT_NE(loader, nullptr);
        ASSERT_EQ(loader->UpdateFeatureState(BPF_FEATURE_PROG_LOAD, "prog_load", 1), STATUS_SUCCESS);
        ASSERT_EQ(loader->UpdateFeatureState(BPF_FEATURE_KERN_MOD_LOAD, "kern_mod_load", 1), STATUS_SUCCESS);
        // The attack-surface context as the load left it, for the cases to
        // go back to.
        const ULONG key = 0;
        ASSERT_EQ(kernel.Sensor()->Maps()->LookupElement(kSurfaceContextMap, &key, sizeof(key), &suite.Surface,
                                                         sizeof(suite.Surface)),
                  STATUS_SUCCESS);
        suite.Sensor.MarkStarted();
    }
    // What the sensor reported since its load is needed: a load for this
    // case unless SetUp made one.
    void LoadForThisCase()
    {
        if (!Shared()->Sensor.LoadedForThisCase()) {
            ASSERT_NO_FATAL_FAILURE(Load());
            m_Sensor = Shared()->Sensor.Kernel().Sensor();
        }
    }
    ULONG64 PhpLost() const
    {
        return LostRecords(m_Sensor,
                           {SARNEL_MSG_PHP_BASE64_DECODE, SARNEL_MSG_PHP_EXECUTE_SCRIPT, SARNEL_MSG_PHP_EVAL_STRING});
    }
    bool WaitFor(ULONG eventId, const std::function<bool(const ModuleSeenEvent &)> &match, ModuleSeenEvent *found)
    {
        return WaitUntil(
            [&] {
                for (const ModuleSeenEvent &seen : m_Log.Of(eventId)) {
                    if (match(seen)) {
                        *found = seen;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20));
    }

    BpfSensor *m_Sensor = nullptr;
    ModuleEventLog &m_Log = Shared()->Log;
};

TEST_F(ModuleEventsKernelTest, LoadSequenceEndsTheModuleRundown)
{
    // First in the suite, so that SetUp's load is this case's; this kernel
    // may have no modules list.
    ASSERT_NO_FATAL_FAILURE(LoadForThisCase());
    const bool listed = fs::exists("/proc/modules");
    const auto done = m_Log.Of(EVENT_KERNEL_IMAGE_RUNDOWN_COMPLETE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Number(4194), listed ? MODULE_RUNDOWN_COMPLETE : MODULE_RUNDOWN_NOTHING);
}

TEST_F(ModuleEventsKernelTest, RecordsBecomeModuleFamilyEvents)
{
    std::random_device random;
    const std::string name = "mk" + std::to_string(random() % 1000000);
    static const uint64_t kFilter[2] = {0x00000000000000b7ull, 0x0000000000000095ull};
    // r1 = 9; call bpf_send_signal (109); r0 = 0; exit
    static const uint64_t kSignaller[4] = {0x00000009000001b7ull, 0x0000006d00000085ull, 0x00000000000000b7ull,
                                           0x0000000000000095ull};
    const auto image = BuildModuleImage({});
    TempRoot temp;
    const std::string path = fs::canonical(temp.Path()).string() + "/crafted.ko";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    struct Row {
        const char *Trigger;
        std::function<long()> Start;
        ULONG Event;
        std::function<bool(const ModuleSeenEvent &, pid_t)> Match;
        std::function<void(const ModuleSeenEvent &, const TriggerChild &)> Check;
    };
    // The attack-surface probe on a port of the test's own, every field
    // selected, as the enable record has them.
    uint16_t port = 0;
    const int listener = LoopbackListener(&port);
    ASSERT_GE(listener, 0) << strerror(errno);
    surface_context_t surface{};
    surface.max_requests_processed = 500;
    surface.extraction_flags = SURFACE_EXTRACT_HTTP_REQUEST_START_LINE | SURFACE_EXTRACT_HTTP_HOST_HEADER |
                               SURFACE_EXTRACT_HTTP_FORWARDED_HEADER;
    surface.monitored_ports[0] = port;
    const ULONG key = 0;
    ASSERT_EQ(m_Sensor->Maps()->UpdateElement(kSurfaceContextMap, &key, sizeof(key), &surface, sizeof(surface), 0),
              STATUS_SUCCESS);
    ASSERT_EQ(m_Sensor->Loader()->UpdateFeatureState(BPF_FEATURE_SURFACE, "surface", 1), STATUS_SUCCESS);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string request = "GET /" + name + " HTTP/1.1\r\n" + host + "User-Agent: t\r\n\r\n";
    const Row rows[] = {
        {"a socket filter of 2 instructions",
         [&] { return LoadProgram(BPF_PROG_TYPE_SOCKET_FILTER, kFilter, 2, name); }, EVENT_BPF_COMMAND_ISSUED,
         [&](const ModuleSeenEvent &e, pid_t) { return e.Text(4555) == name; },
         [&](const ModuleSeenEvent &e, const TriggerChild &c) {
             EXPECT_EQ(static_cast<LONG>(e.Number(3516)), c.Result);
             EXPECT_EQ(e.Number(4554), static_cast<ULONG64>(BPF_PROG_TYPE_SOCKET_FILTER));
             EXPECT_EQ(e.Text(4553), "GPL");
             EXPECT_EQ(e.Buffer(46), Sha256(kFilter, 16));
             EXPECT_FALSE(e.Has(4557));
         }},
        {"a tracing program sending signal 9",
         [&] { return LoadProgram(BPF_PROG_TYPE_KPROBE, kSignaller, 4, name + "s"); }, EVENT_BPF_COMMAND_ISSUED,
         [&](const ModuleSeenEvent &e, pid_t) { return e.Text(4555) == name + "s"; },
         [&](const ModuleSeenEvent &e, const TriggerChild &) {
             EXPECT_EQ(e.Text(4557), "109");
             EXPECT_EQ(e.Text(7207), "9");
         }},
        {"init_module of an image in memory",
         [&] {
             // On the stack: a call refused before it reads its arguments
             // leaves a literal's page unmapped in a fresh child.
             char params[] = "p=1";
             return syscall(SYS_init_module, image.data(), image.size(), params);
         },
         EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE, [](const ModuleSeenEvent &e, pid_t) { return !e.Has(13); },
         [&](const ModuleSeenEvent &e, const TriggerChild &c) {
             EXPECT_EQ(static_cast<LONG>(e.Number(3516)), -c.Errno);
             EXPECT_EQ(e.Buffer(46), Sha256(image.data(), image.size()));
             EXPECT_EQ(e.Text(3506), "p=1");
             EXPECT_EQ(e.Text(3510), "crafted");
             EXPECT_EQ(e.Text(3860), "Sarnel Tests");
             EXPECT_EQ(e.Text(3861), "a crafted module");
             EXPECT_EQ(e.Text(3862), "GPL");
             EXPECT_EQ(e.Text(3863), "1.2");
         }},
        {"finit_module of a crafted file",
         [&] {
             const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
             return syscall(SYS_finit_module, fd, "", 0);
         },
         EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE, [](const ModuleSeenEvent &e, pid_t) { return e.Has(13); },
         [&](const ModuleSeenEvent &e, const TriggerChild &c) {
             EXPECT_EQ(static_cast<LONG>(e.Number(3516)), -c.Errno);
             EXPECT_EQ(e.Text(13), path);
             EXPECT_EQ(e.Buffer(46), Sha256(image.data(), image.size()));
             EXPECT_EQ(e.Text(3510), "crafted");
         }},
        {"a GET with Host to a server on a monitored port", [&] { return ServeOneRequest(listener, port, request); },
         EVENT_INBOUND_HTTP_REQUEST_SEEN, [&](const ModuleSeenEvent &e, pid_t) { return e.Text(1610) == host; },
         [&](const ModuleSeenEvent &e, const TriggerChild &c) {
             EXPECT_EQ(c.Result, static_cast<long>(request.size()));
             const std::string line = "GET /" + name + " HTTP/1.1\r\n" + std::string(1, '\0');
             EXPECT_EQ(e.Buffer(6563), std::vector<UCHAR>(line.begin(), line.end()));
             EXPECT_NE(e.Number(2), 0u);
             surface_context_t now{};
             ASSERT_EQ(m_Sensor->Maps()->LookupElement(kSurfaceContextMap, &key, sizeof(key), &now, sizeof(now)),
                       STATUS_SUCCESS);
             EXPECT_EQ(now.num_requests_processed, 1u);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Trigger);
        m_Log.Clear();
        TriggerChild child;
        RunTrigger(row.Start, &child);
        ModuleSeenEvent seen;
        ASSERT_TRUE(WaitFor(row.Event, [&](const ModuleSeenEvent &e) { return row.Match(e, child.Pid); }, &seen))
            << "no event; the trigger answered " << child.Result << " errno " << child.Errno;
        row.Check(seen, child);
    }
    close(listener);
}

// The PHP interpreter's programs through the uprobe manager, as it attaches
// them when the interpreter's file is reported mapped: a script that
// includes a second file, evaluates a string and decodes base64 (once past
// the programs' bound), first with the exec variant of the features (no
// compile probe), then with the compile probe, which also reports the
// included file. Each run's php stays alive until the parent lets it go.
TEST_F(ModuleEventsKernelTest, PhpInterpreterProbes)
{
    std::string php;
    for (const char *candidate : {"/usr/bin/php", "/usr/local/bin/php"}) {
        std::error_code error;
        const fs::path real = fs::canonical(candidate, error);
        if (!error && access(real.c_str(), X_OK) == 0) {
            php = real.string();
            break;
        }
    }
    if (php.empty()) {
        GTEST_SKIP() << "no PHP interpreter (php-cli) on this host for the PHP uprobes to attach to";
    }
    std::unique_ptr<UprobeManagerActor, ActorRelease> actor(new (QvNonPaged, QV_TAG_OBJECT)
                                                                UprobeManagerActor(Shared()->Sensor.Kernel().Context()));
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    UprobeManager &manager = actor->Manager();

    ULONG64 inode = 0;
    ULONG device = 0;
    ULONG64 ctime = 0;
    UCHAR key[16] = {};
    std::random_device random;
    TempRoot temp;
    const std::string folder = fs::canonical(temp.Path()).string();
    const std::string script = folder + "/visible.php";
    const std::string included = folder + "/included.php";
    std::ofstream(included) << "<?php\n$unused = 1;\n";
    struct stat nsInfo {};
    ASSERT_EQ(stat("/proc/self/ns/mnt", &nsInfo), 0);

    struct Phase {
        const char *Name;
        std::vector<ULONG64> Tags;
        bool IncludeReported;
    };
    const Phase phases[] = {
        {"exec variant", {UPROBE_MASTER_TAG, kPhpTag}, false},
        {"compile variant", {UPROBE_MASTER_TAG, kPhpTag, kPhpCompileTag}, true},
    };
    for (const Phase &phase : phases) {
        SCOPED_TRACE(phase.Name);
        FakeTagCollection tags(phase.Tags);
        FakeTagsEvent tagsEvent(0x30800208, &tags);
        ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &tagsEvent), STATUS_SUCCESS);
        if (inode == 0) {
            // The interpreter's identity as the mapping programs see it, once
            // the manager turned them on.
            const int fd = open(php.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const NTSTATUS info = m_Sensor->Loader()->GetUprobeInodeInfo(fd, &inode, &device, &ctime);
            close(fd);
            ASSERT_EQ(info, STATUS_SUCCESS);
            memcpy(key, &inode, 8);
            memcpy(key + 8, &device, 4);
        }
        ASSERT_EQ(m_Sensor->Maps()->UpdateElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key), &ctime, sizeof(ctime), 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(manager.AttachCandidate(static_cast<LONG>(getpid()), inode, ctime, 0, device, 100, 0, php.c_str(),
                                          UPROBE_TYPE_PHP, MMAP_BINARY, false),
                  STATUS_SUCCESS);
        // php_execute_script, the extended pair and, in the compile variant, compile_file, plus the
        // base64 variants this interpreter exports as functions.
        ASSERT_GE(manager.TotalActive(), 4u);

        const std::string mark = std::to_string(random() % 100000000);
        const std::string evaluated = "return \"ev-" + mark + "\";";
        const std::string decoded = "b64-" + mark;
        std::ofstream(script, std::ios::trunc)
            << "<?php\ninclude '" << included << "';\n$r = eval('" << evaluated << "');\n$d = base64_decode('"
            << Base64(decoded) << "');\n$long = base64_decode(base64_encode(str_repeat('" << mark
            << "', 20000)));\necho $r, $d;\nfgets(STDIN);\n";

        m_Log.Clear();
        const ULONG64 lostBefore = PhpLost();
        int release[2];
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(release[0], 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(php.c_str(), php.c_str(), script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(release[0]);
        ASSERT_GT(child, 0);

        ModuleSeenEvent executed;
        ModuleSeenEvent evaluation;
        ModuleSeenEvent decoding;
        ModuleSeenEvent longDecoding;
        ULONG64 lost = 0;
        const bool seen = WaitSeenOrLost(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                int found = 0;
                for (const ModuleSeenEvent &e : m_Log.Of(EVENT_PHP_SCRIPT_EXECUTED)) {
                    if (e.Text(15) == script) {
                        executed = e;
                        found |= 1;
                    }
                }
                for (const ModuleSeenEvent &e : m_Log.Of(EVENT_PHP_STRING_EVALUATED)) {
                    if (e.Text(6873) == evaluated) {
                        evaluation = e;
                        found |= 2;
                    }
                }
                for (const ModuleSeenEvent &e : m_Log.Of(EVENT_PHP_BASE64_DECODED)) {
                    if (e.Text(6909) == decoded) {
                        decoding = e;
                        found |= 4;
                    } else if (e.Text(6909).starts_with(mark + mark)) {
                        longDecoding = e;
                        found |= 8;
                    }
                }
                return found == 15;
            },
            [this] { return PhpLost(); }, lostBefore, &lost, std::chrono::seconds(60));
        // What else this run reported, now that its records are in.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t scriptReports = 0;
        size_t includeReports = 0;
        for (const ModuleSeenEvent &e : m_Log.Of(EVENT_PHP_SCRIPT_EXECUTED)) {
            scriptReports += e.Text(15) == script && e.Number(44) == static_cast<ULONG64>(child);
            includeReports += e.Text(15) == included && e.Number(44) == static_cast<ULONG64>(child);
        }
        close(release[1]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "php did not run the script";
        if (!seen) {
            ASSERT_GT(lost, 0u) << "the script, the evaluated string or the decoded string did not come back as "
                                   "an event, and no PHP record was counted lost";
            GTEST_SKIP() << "the host outran this sensor: " << lost << " PHP records dropped and counted";
        }

        EXPECT_EQ(executed.Number(44), static_cast<ULONG64>(child));
        EXPECT_EQ(executed.Number(295), static_cast<ULONG64>(getuid()));
        EXPECT_EQ(executed.Number(292), static_cast<ULONG64>(getgid()));
        EXPECT_EQ(executed.Number(4135), static_cast<ULONG64>(nsInfo.st_ino));
        std::vector<UCHAR> raw(script.begin(), script.end());
        raw.push_back(0);
        EXPECT_EQ(executed.Buffer(2448), raw);
        EXPECT_NE(executed.Number(1), ~0ull);
        EXPECT_EQ(scriptReports, 1u) << "the running script is reported once, whichever probe sees it first";
        EXPECT_EQ(includeReports, phase.IncludeReported ? 1u : 0u);
        // A string past the programs' 16 KiB keeps its first 16,383 bytes.
        std::string repeated;
        while (repeated.size() < 16383) {
            repeated += mark;
        }
        EXPECT_EQ(longDecoding.Text(6909), repeated.substr(0, 16383));
        for (const ModuleSeenEvent *e : {&evaluation, &decoding, &longDecoding}) {
            EXPECT_EQ(e->Text(15), script);
            EXPECT_EQ(e->Number(2), executed.Number(2));
        }
    }

    // Code given on the command line runs no script file: the code is named
    // as the interpreter names it, and a decoding there names no file, so it
    // is not reported.
    const std::string mark = std::to_string(random() % 100000000);
    const std::string inner = "return 'cl-" + mark + "';";
    const std::string code = "eval(\"" + inner + "\"); base64_decode('" + Base64("cl-" + mark) + "'); fgets(STDIN);";
    m_Log.Clear();
    const ULONG64 lostBefore = PhpLost();
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(release[0], 0);
        execl(php.c_str(), php.c_str(), "-r", code.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(release[0]);
    ModuleSeenEvent outer;
    ModuleSeenEvent evaluation;
    WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const ModuleSeenEvent &e : m_Log.Of(EVENT_PHP_STRING_EVALUATED)) {
                if (e.Text(6873) == code) {
                    outer = e;
                } else if (e.Text(6873) == inner) {
                    evaluation = e;
                }
            }
            return (outer.EventId != 0 && evaluation.EventId != 0) || PhpLost() != lostBefore;
        },
        std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(release[1]);
    waitpid(child, nullptr, 0);
    if (outer.EventId == 0 || evaluation.EventId == 0) {
        const ULONG64 lost = PhpLost() - lostBefore;
        ASSERT_GT(lost, 0u) << "the code of php -r did not come back as evaluated strings, and no PHP record was "
                               "counted lost";
        GTEST_SKIP() << "the host outran this sensor: " << lost << " PHP records dropped and counted";
    }
    EXPECT_EQ(outer.Text(15), "Command line code");
    EXPECT_EQ(evaluation.Text(15), "Command line code(1) : eval()'d code");
    EXPECT_TRUE(m_Log.Of(EVENT_PHP_BASE64_DECODED).empty());
    actor.reset();
}

} // namespace
