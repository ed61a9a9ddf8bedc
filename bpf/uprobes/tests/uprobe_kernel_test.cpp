// As root, on this kernel: the eight OpenSSL programs on a real TLS session
// between `openssl s_server` and `openssl s_client` on loopback (a throw-away
// certificate). The marker the client sends appears as FLOW_DATA at the
// loader's record handler: written by the client, read by the server. First
// with the programs loaded and attached directly at ElfFile's offsets, then
// through the uprobe manager from a tags event and an injected mapping event,
// and detached again by the unmap event.
//
// Then Go's crypto/tls: a Go program (built here from fixtures/gotls) whose
// client and server talk TLS on loopback; both its writes appear as
// GOLANG_WRITE and both its reads as GOLANG_READ FLOW_DATA, directly
// attached and through the manager from the untyped mapping event of a main
// executable. Over IPv4, also on the server's dual-stack socket, the records
// carry the connection's tuple and both ends' closes follow; over IPv6 they
// carry none.
//
// Then the C library's environment probes: a child that calls setenv,
// putenv and clearenv gives ENV_CRITICAL records for the variables the
// critical list names (cut to their limits) and an ENV_EMPTY, directly
// attached and through the manager from the mapping event as the eBPF
// events give it (no type: the manager tells the C library by its name).

#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "bpf/uprobes/elf_file.h"
#include "bpf/uprobes/testing/fake_uprobe_backend.h"
#include "core/class_table.h"
#include "core/testing/bus_harness.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/sfm_manager.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

constexpr const char *kLibssl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
constexpr const char *kOpenssl = "/usr/bin/openssl";

class QuietSfm final : public SfmManager {
public:
    void RequestSfmForTrampolines() override {}
    void RequestSfmForLoaderState() override {}
};

struct FlowRecord {
    uint8_t Type;
    uint16_t Family;
    std::string Data;
    std::string Comm;
    connection_tuple_v4_t Tuple;
};

// An ENV_CRITICAL (its text) or ENV_EMPTY record (no text) of a process.
struct EnvRecord {
    uint32_t Kind;
    uint64_t Upid;
    uint32_t Pid;
    std::string Text;
};

std::mutex g_RecordLock;
std::vector<FlowRecord> g_Records;
std::vector<EnvRecord> g_EnvRecords;

// A FLOW_CONTROL record: a tracked socket's close.
struct CloseRecord {
    uint16_t Family;
    connection_tuple_v4_t Tuple;
};
std::vector<CloseRecord> g_Closes;

void RecordClose(const void *record, ULONG64 size)
{
    sarnel_msg_flow_control_t msg{};
    tlv_t tlv{};
    CloseRecord close{};
    if (size < sizeof(msg) + sizeof(tlv) + sizeof(close.Tuple)) {
        return;
    }
    memcpy(&msg, record, sizeof(msg));
    memcpy(&tlv, static_cast<const char *>(record) + sizeof(msg), sizeof(tlv));
    if (msg.header.kind != SARNEL_MSG_FLOW_CONTROL || tlv.type != TLV_NET_TUPLE_V4 ||
        tlv.length != sizeof(close.Tuple)) {
        return;
    }
    close.Family = msg.family;
    memcpy(&close.Tuple, static_cast<const char *>(record) + sizeof(msg) + sizeof(tlv), sizeof(close.Tuple));
    std::lock_guard<std::mutex> lock(g_RecordLock);
    g_Closes.push_back(close);
}

void RecordEnv(const void *record, ULONG64 size)
{
    sarnel_msg_header_t header{};
    memcpy(&header, record, sizeof(header));
    EnvRecord env{header.kind, 0, 0, {}};
    if (header.kind == SARNEL_MSG_ENV_EMPTY && size >= sizeof(sarnel_msg_env_empty_t)) {
        sarnel_msg_env_empty_t msg{};
        memcpy(&msg, record, sizeof(msg));
        env.Upid = msg.upid;
    } else if (header.kind == SARNEL_MSG_ENV_CRITICAL && size >= sizeof(sarnel_msg_env_critical_t) + 4) {
        sarnel_msg_env_critical_t msg{};
        memcpy(&msg, record, sizeof(msg));
        tlv_t tlv{};
        memcpy(&tlv, static_cast<const char *>(record) + sizeof(msg), sizeof(tlv));
        if (tlv.type != TLV_ENV_CRITICAL || sizeof(msg) + 4 + tlv.length > size || msg.tlv_size != tlv.length + 4u) {
            return;
        }
        env.Upid = msg.upid;
        env.Pid = msg.pid;
        // The text with its NUL, as the decoder reads it.
        env.Text.assign(static_cast<const char *>(record) + sizeof(msg) + 4, tlv.length);
    } else {
        return;
    }
    std::lock_guard<std::mutex> lock(g_RecordLock);
    g_EnvRecords.push_back(env);
}

int RecordRing(ULONG, void *, const void *record, ULONG64 size)
{
    if (size < sizeof(sarnel_msg_header_t)) {
        return 0;
    }
    RecordEnv(record, size);
    RecordClose(record, size);
    if (size < sizeof(sarnel_msg_flow_data_t)) {
        return 0;
    }
    sarnel_msg_flow_data_t msg{};
    memcpy(&msg, record, sizeof(msg));
    if (msg.header.kind != SARNEL_MSG_FLOW_DATA) {
        return 0;
    }
    FlowRecord flow{msg.transmission_type, msg.family, {}, {}, {}};
    const auto *bytes = static_cast<const unsigned char *>(record);
    size_t at = sizeof(msg);
    const size_t end = std::min<size_t>(size, sizeof(msg) + msg.tlv_size);
    while (at + 4 <= end) {
        tlv_t tlv{};
        memcpy(&tlv, bytes + at, sizeof(tlv));
        if (at + 4 + tlv.length > end) {
            break;
        }
        std::string value(reinterpret_cast<const char *>(bytes + at + 4), tlv.length);
        if (tlv.type == TLV_NET_TUPLE_V4 && tlv.length == sizeof(flow.Tuple)) {
            memcpy(&flow.Tuple, value.data(), sizeof(flow.Tuple));
        } else if (tlv.type == TLV_NET_DATA) {
            flow.Data = value;
        } else if (tlv.type == TLV_TASK_COMM) {
            flow.Comm = value.substr(0, value.find('\0'));
        }
        at += 4 + tlv.length;
    }
    std::lock_guard<std::mutex> lock(g_RecordLock);
    g_Records.push_back(flow);
    return 0;
}

// The record types that carried the marker, with their command names.
std::vector<FlowRecord> MarkerRecords(const std::string &marker)
{
    std::lock_guard<std::mutex> lock(g_RecordLock);
    std::vector<FlowRecord> found;
    for (const FlowRecord &record : g_Records) {
        if (record.Data.find(marker) != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

pid_t Spawn(const std::vector<std::string> &args, int stdinFd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdinFd, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool WaitFor(const std::function<bool()> &done, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A loopback port nobody holds now: the one the kernel gives a socket bound
// to port 0.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// True once a socket listens on 127.0.0.1:port (its line in /proc/net/tcp,
// state 0A), so a client started after it finds the server ready however
// slowly the server came up.
bool Listening(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", port);
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        std::string remote;
        std::string state;
        if ((fields >> slot >> address >> remote >> state) && address == local && state == "0A") {
            return true;
        }
    }
    return false;
}

constexpr CLASS_TABLE_ENTRY kRealClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_BpfLoader, CreateSingleton<BpfLoader, CLID_BpfLoader, BPF_LOADER_PERIODIC_PERIOD_MS>},
    {CLID_FlowVisibility, CreatePlain<FakeFlowVisibility>},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
};

// An event with fields given as bytes.
class FieldsEvent final : public IEvent {
public:
    explicit FieldsEvent(ULONG id) : m_Id(id) {}
    template <typename T>
    void Set(USHORT field, T value)
    {
        m_Values[field] = std::string(reinterpret_cast<const char *>(&value), sizeof(value));
    }
    void SetText(USHORT field, const std::string &text)
    {
        m_Texts[field] = text + std::string(1, '\0');
        m_Buffers[field] =
            SIZED_BUFFER{static_cast<ULONG>(m_Texts[field].size()), reinterpret_cast<PUCHAR>(m_Texts[field].data())};
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetEventId() override { return m_Id; }
    const void *GetFieldData(USHORT field) override
    {
        if (auto buffer = m_Buffers.find(field); buffer != m_Buffers.end()) {
            return &buffer->second;
        }
        auto value = m_Values.find(field);
        return value != m_Values.end() ? value->second.data() : nullptr;
    }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }

private:
    ULONG m_Id;
    std::map<USHORT, std::string> m_Values;
    std::map<USHORT, std::string> m_Texts;
    std::map<USHORT, SIZED_BUFFER> m_Buffers;
};

// The loader with the whole object loaded, attached and its rings read,
// once for the suite: loading takes seconds. Both cases load the OpenSSL
// programs themselves and leave them unloaded again.
struct LoadedSensor {
    QuietSfm Sfm;
    SfmManager *PreviousSfm = nullptr;
    std::unique_ptr<BusHarness> Harness;
    IBpfLoader *Loader = nullptr;

    LoadedSensor() = default;
    LoadedSensor(const LoadedSensor &) = delete;
    LoadedSensor &operator=(const LoadedSensor &) = delete;
    ~LoadedSensor()
    {
        if (Loader != nullptr) {
            Loader->StopRingBuffers();
            ReleaseInterface(Loader);
        }
        Harness.reset();
        if (PreviousSfm != nullptr) {
            BpfLoader::SetSfmManagerOverride(PreviousSfm);
        }
    }

    // Fills failure with the step that failed.
    void Start(std::string &failure)
    {
        PreviousSfm = BpfLoader::SetSfmManagerOverride(&Sfm);
        Harness = std::make_unique<BusHarness>(
            "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3EC class 0x431 class 0x47A class 0x469 class 0x7E000001 class 0x7E000004 }\n"
            "field 7 Count type 3 wire 0\nevent 0x101 A { Count optional }\n" +
                Filter("F") + Receiver("R") + "route A { node F { yes { now R } } }\n",
            std::span<const CLASS_TABLE_ENTRY>(kRealClassTable));
        if (!Harness->Ok()) {
            failure = Harness->Error();
            return;
        }
        void *object = nullptr;
        if (ComponentContextOps.CreateInstance(Harness->Context(), CLID_BpfLoader, IID_IBpfLoader, &object) !=
            STATUS_SUCCESS) {
            failure = "no loader";
            return;
        }
        Loader = static_cast<IBpfLoader *>(object);
        const struct {
            const char *step;
            std::function<NTSTATUS()> run;
        } steps[] = {
            {"PrepareForLoad", [this] { return Loader->PrepareForLoad(); }},
            {"Load", [this] { return Loader->Load(); }},
            {"PrepareForAttach", [this] { return Loader->PrepareForAttach(); }},
            {"Attach", [this] { return Loader->Attach(); }},
            {"StartRingBuffers", [this] { return Loader->StartRingBuffers(RecordRing, nullptr); }},
        };
        for (const auto &step : steps) {
            const NTSTATUS status = step.run();
            if (status != STATUS_SUCCESS) {
                failure = std::string(step.step) + " failed: " + std::to_string(status);
                return;
            }
        }
    }
};

class UprobeTlsKernelTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        s_Sensor.reset();
        s_Tried = false;
        s_Failure.clear();
    }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs and attaching uprobes needs root";
        }
        if (access(kOpenssl, X_OK) != 0 || access(kLibssl, R_OK) != 0) {
            GTEST_SKIP() << "needs " << kOpenssl << " and " << kLibssl;
        }
        {
            std::lock_guard<std::mutex> lock(g_RecordLock);
            g_Records.clear();
        }
        FlowOn() = true;
        if (!s_Tried) {
            s_Tried = true;
            s_Sensor = std::make_unique<LoadedSensor>();
            s_Sensor->Start(s_Failure);
        }
        ASSERT_TRUE(s_Failure.empty()) << s_Failure;
        m_Harness = s_Sensor->Harness.get();
        m_Loader = s_Sensor->Loader;
        // A case turns it off at its end.
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_FLOW, "flow", 1), STATUS_SUCCESS);
        MakeCertificate();
    }
    void MakeCertificate()
    {
        m_Cert = (m_Root.Path() / "cert.pem").string();
        m_Key = (m_Root.Path() / "key.pem").string();
        const std::string command = std::string(kOpenssl) + " req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost " +
                                    "-days 1 -keyout " + m_Key + " -out " + m_Cert + " >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // One TLS session: the client sends the marker; true when it came back
    // as FLOW_DATA of both sides.
    void RunSession(const std::string &marker)
    {
        int serverIn[2];
        int clientIn[2];
        ASSERT_EQ(pipe(serverIn), 0);
        ASSERT_EQ(pipe(clientIn), 0);
        // A port free a moment ago can be taken before the server binds it
        // (other tests' connections draw from the same range): a server that
        // exits before it listens is started again on another.
        int port = -1;
        pid_t server = -1;
        bool listening = false;
        for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
            port = FreeLoopbackPort();
            ASSERT_GT(port, 0);
            server = Spawn({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", m_Cert,
                            "-key", m_Key, "-quiet"},
                           serverIn[0]);
            bool exited = false;
            listening = WaitFor(
                            [&] {
                                exited = waitpid(server, nullptr, WNOHANG) == server;
                                return exited || Listening(port);
                            },
                            30) &&
                        !exited;
            if (!listening) {
                if (!exited) {
                    Stop(server);
                }
                server = -1;
            }
        }
        const pid_t client =
            listening
                ? Spawn({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}, clientIn[0])
                : -1;
        // The client reads the marker from its pipe once its session is up.
        const std::string line = marker + "\n";
        ASSERT_EQ(write(clientIn[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const bool seen = listening && WaitFor(
                                           [&] {
                                               bool written = false;
                                               bool read = false;
                                               for (const FlowRecord &record : MarkerRecords(marker)) {
                                                   written = written ||
                                                             record.Type == FLOW_TRANSMISSION_TYPE_SSL_WRITE ||
                                                             record.Type == FLOW_TRANSMISSION_TYPE_SSL_WRITE_EX;
                                                   read = read || record.Type == FLOW_TRANSMISSION_TYPE_SSL_READ ||
                                                          record.Type == FLOW_TRANSMISSION_TYPE_SSL_READ_EX;
                                               }
                                               return written && read;
                                           },
                                           // A sanitizer run beside a whole suite took over 15 s.
                                           45);
        Stop(client);
        Stop(server);
        for (int fd : {serverIn[0], serverIn[1], clientIn[0], clientIn[1]}) {
            close(fd);
        }
        ASSERT_TRUE(listening) << "openssl s_server never listened on 127.0.0.1:" << port;
        std::string types;
        for (const FlowRecord &record : MarkerRecords(marker)) {
            types += " " + std::to_string(record.Type);
        }
        EXPECT_TRUE(seen) << "the marker as written and read FLOW_DATA; its records' types:" << types;
        for (const FlowRecord &record : MarkerRecords(marker)) {
            EXPECT_EQ(record.Comm, "openssl");
            // 2 with the tuple when the call itself read or wrote the socket
            // (the dispatchers note it), 0 for data libssl had buffered.
            EXPECT_TRUE(record.Family == 0 || record.Family == 2) << record.Family;
            EXPECT_EQ(record.Data, marker + "\n");
        }
    }

    static inline std::unique_ptr<LoadedSensor> s_Sensor;
    static inline bool s_Tried = false;
    static inline std::string s_Failure;

    TempRoot m_Root;
    BusHarness *m_Harness = nullptr;
    IBpfLoader *m_Loader = nullptr;
    std::string m_Cert;
    std::string m_Key;
};

struct SslProbe {
    const char *Symbol;
    const char *Uprobe;
    const char *Uretprobe;
};
constexpr SslProbe kSslProbes[] = {
    {"SSL_write", "cdp_openssl_write_uprobe", "cdp_openssl_write_uretprobe"},
    {"SSL_write_ex", "cdp_openssl_write_ex_uprobe", "cdp_openssl_write_ex_uretprobe"},
    {"SSL_read", "cdp_openssl_read_uprobe", "cdp_openssl_read_uretprobe"},
    {"SSL_read_ex", "cdp_openssl_read_ex_uprobe", "cdp_openssl_read_ex_uretprobe"},
};

TEST_F(UprobeTlsKernelTest, DirectlyAttachedProgramsReportTheMarker)
{
    std::vector<bpf_link *> links;
    for (const SslProbe &probe : kSslProbes) {
        ElfFile elf(kLibssl);
        ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
        uint64_t offset = 0;
        ASSERT_EQ(elf.FindFunctionOffset(probe.Symbol, false, &offset), STATUS_SUCCESS) << probe.Symbol;
        for (const char *program : {probe.Uprobe, probe.Uretprobe}) {
            const NTSTATUS loaded = m_Loader->LoadProgram(program);
            ASSERT_TRUE(loaded == STATUS_SUCCESS || loaded == STATUS_ALREADY_COMMITTED) << program;
            bpf_link *link = nullptr;
            ASSERT_EQ(m_Loader->AttachUprobe(kLibssl, nullptr, offset, program, program == probe.Uretprobe, &link),
                      STATUS_SUCCESS)
                << program;
            links.push_back(link);
        }
    }
    ASSERT_EQ(links.size(), 8u);
    RunSession("marker-direct-" + std::to_string(getpid()));

    // With "flow" off the programs stay quiet.
    ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_FLOW, "flow", 0), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(g_RecordLock);
        g_Records.clear();
    }
    for (bpf_link *link : links) {
        EXPECT_EQ(m_Loader->DetachUprobe(link), 0);
    }
    for (const SslProbe &probe : kSslProbes) {
        EXPECT_EQ(m_Loader->UnloadProgram(probe.Uprobe), STATUS_SUCCESS);
        EXPECT_EQ(m_Loader->UnloadProgram(probe.Uretprobe), STATUS_SUCCESS);
    }
}

TEST_F(UprobeTlsKernelTest, TheManagerAttachesFromTheMappingEventAndDetachesAtUnmap)
{
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) UprobeManagerActor(m_Harness->Context());
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    UprobeManager &manager = actor->Manager();

    FakeTagCollection tags{UPROBE_MASTER_TAG, 0x180000000B76};
    FakeTagsEvent tagsEvent(0x30800208, &tags);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &tagsEvent), STATUS_SUCCESS);
    ASSERT_TRUE(manager.IsActive());
    ASSERT_TRUE(manager.IsFeatureEnabled(1));

    // The identity as the programs see it, from uprobe_core_inode_info.
    const int fd = open(kLibssl, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ULONG64 inode = 0;
    ULONG device = 0;
    ULONG64 ctime = 0;
    const NTSTATUS info = m_Loader->GetUprobeInodeInfo(fd, &inode, &device, &ctime);
    close(fd);
    ASSERT_EQ(info, STATUS_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(kLibssl, &st), 0);
    EXPECT_EQ(inode, static_cast<ULONG64>(st.st_ino));
    EXPECT_EQ(ctime,
              static_cast<ULONG64>(st.st_ctim.tv_sec) * 1000000000ull + static_cast<ULONG64>(st.st_ctim.tv_nsec));

    // The mapping programs' entry, as they would have made it.
    IBpfMaps *maps = nullptr;
    ASSERT_EQ(m_Loader->QueryInterface(IID_IBpfMaps, reinterpret_cast<void **>(&maps)), STATUS_SUCCESS);
    const unsigned char empty[16] = {};
    unsigned char key[16];
    memcpy(key, empty, sizeof(key));
    memcpy(key, &inode, 8);
    memcpy(key + 8, &device, 4);
    ASSERT_EQ(maps->UpdateElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key), &ctime, sizeof(ctime), 0), STATUS_SUCCESS);

    FieldsEvent mapped(0x30800E80);
    mapped.Set<ULONG>(FIELD_RAW_PROCESS_ID, static_cast<ULONG>(getpid()));
    mapped.Set<ULONG64>(FIELD_IMAGE_INODE, inode);
    mapped.Set<ULONG64>(FIELD_IMAGE_CHANGE_TIME_NS, ctime);
    mapped.Set<ULONG>(FIELD_IMAGE_MOUNT_COUNTER, 0);
    mapped.Set<ULONG>(FIELD_MAPPED_DEVICE, device);
    mapped.Set<ULONG64>(FIELD_MONOTONIC_TIME, 100);
    mapped.Set<ULONG64>(FIELD_IMAGE_MOUNT_NAMESPACE, 0);
    mapped.Set<ULONG>(FIELD_UPROBE_TYPE, UPROBE_TYPE_OPENSSL);
    mapped.Set<ULONG>(FIELD_MAPPING_TYPE, MMAP_SHARED_LIBRARY);
    mapped.SetText(FIELD_RAW_IMAGE_FILE_NAME, kLibssl);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &mapped), STATUS_SUCCESS);
    EXPECT_EQ(manager.TotalActive(), 8u);
    EXPECT_EQ(manager.RecordCount(inode, device), 8u);

    RunSession("marker-manager-" + std::to_string(getpid()));

    FieldsEvent unmapped(0x30800E81);
    unmapped.Set<ULONG64>(FIELD_IMAGE_INODE, inode);
    unmapped.Set<ULONG>(FIELD_MAPPED_DEVICE, device);
    unmapped.Set<ULONG64>(FIELD_MONOTONIC_TIME, 100);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &unmapped), STATUS_SUCCESS);
    EXPECT_EQ(manager.TotalActive(), 0u);
    EXPECT_EQ(manager.InodeCount(), 0u);
    for (const SslProbe &probe : kSslProbes) {
        for (const char *program : {probe.Uprobe, probe.Uretprobe}) {
            int programFd = 0;
            ASSERT_EQ(m_Loader->GetProgramFd(program, &programFd), STATUS_SUCCESS);
            EXPECT_LT(programFd, 0) << program << " unloaded at count 0";
        }
    }
    for (ULONG index : {UPROBE_ACTIVE_COUNT, UPROBE_HOST_NS_ATTACH_COUNT, UPROBE_UNIQUE_INODE_ATTACH_COUNT}) {
        EXPECT_EQ(manager.Telemetry().GetStat(index), 0) << index;
    }
    EXPECT_EQ(manager.Telemetry().GetNamespaceAttach(1), 0);
    maps->Release();
    static_cast<IObject *>(actor)->Release();
}

// ---- The C library's environment functions ------------------------------------------

// The C library this process runs with, from its own mappings.
std::string MappedLibc()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(slash);
        ULONG type = 0;
        if (ClassifyUprobeCandidate(path.c_str(), &type) && type == UPROBE_TYPE_LIBC_ENV) {
            return path;
        }
    }
    return {};
}

struct EnvProbe {
    const char *Symbol;
    const char *Program;
};
constexpr EnvProbe kEnvProbes[] = {
    {"clearenv", "env_variable_clearenv_uprobe"},
    {"putenv", "env_variable_putenv_uprobe"},
    {"setenv", "env_variable_setenv_uprobe"},
};

class UprobeEnvKernelTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        s_Sensor.reset();
        s_Tried = false;
        s_Failure.clear();
    }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs and attaching uprobes needs root";
        }
        m_Libc = MappedLibc();
        if (m_Libc.empty()) {
            GTEST_SKIP() << "this process maps no C library named libc.so";
        }
        {
            std::lock_guard<std::mutex> lock(g_RecordLock);
            g_EnvRecords.clear();
        }
        if (!s_Tried) {
            s_Tried = true;
            s_Sensor = std::make_unique<LoadedSensor>();
            s_Sensor->Start(s_Failure);
        }
        ASSERT_TRUE(s_Failure.empty()) << s_Failure;
        m_Harness = s_Sensor->Harness.get();
        m_Loader = s_Sensor->Loader;
        // The process table: a child forked now gets its UPID.
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_DEF, "def", 1), STATUS_SUCCESS);
    }

    // A child that changes its environment through the C library and waits
    // on its pipe until told to exit (so its UPID is still its own when the
    // records are checked). Returns the child's pid.
    pid_t RunChild(const std::string &marker, int *release)
    {
        int ready[2];
        int hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            // Every text is written here first: a probe cannot fault a page
            // in, and a literal's page of a forked child may not be mapped
            // yet (such a call is counted as a failed copy, not reported).
            char removal[] = "LD_AUDIT";
            static char history[64];
            snprintf(history, sizeof(history), "HISTFILE=/dev/null-%s", marker.c_str());
            const std::string preload = "LD_PRELOAD";
            const std::string preloaded = "/tmp/x-" + marker + ".so";
            const std::string unwatched = "SARNEL_NOT_WATCHED";
            const std::string size = "HISTSIZE";
            // HISTSIZE may take 20 bytes of value.
            const std::string sized = "123456789012345678901234567890";
            setenv(preload.c_str(), preloaded.c_str(), 1);
            setenv(unwatched.c_str(), marker.c_str(), 1);
            putenv(history);
            putenv(removal);
            setenv(size.c_str(), sized.c_str(), 1);
            clearenv();
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        *release = hold[1];
        return pid;
    }

    static std::vector<EnvRecord> RecordsOf(pid_t pid, uint64_t *upid)
    {
        std::lock_guard<std::mutex> lock(g_RecordLock);
        std::vector<EnvRecord> found;
        for (const EnvRecord &record : g_EnvRecords) {
            if (record.Kind == SARNEL_MSG_ENV_CRITICAL && record.Pid == static_cast<uint32_t>(pid)) {
                *upid = record.Upid;
            }
        }
        for (const EnvRecord &record : g_EnvRecords) {
            if (*upid != 0 && record.Upid == *upid) {
                found.push_back(record);
            }
        }
        return found;
    }

    // Runs the child and checks its records: the three critical variables
    // in call order, then the clearenv's ENV_EMPTY; nothing for the
    // variable the list lacks or for a removal.
    void ExpectChildRecords(const std::string &marker)
    {
        int release = -1;
        const pid_t child = RunChild(marker, &release);
        ASSERT_GT(child, 0);
        const std::vector<std::string> expected = {"LD_PRELOAD=/tmp/x-" + marker + ".so" + std::string(1, '\0'),
                                                   "HISTFILE=/dev/null-" + marker + std::string(1, '\0'),
                                                   "HISTSIZE=12345678901234567890" + std::string(1, '\0'), ""};
        uint64_t upid = 0;
        std::vector<EnvRecord> records;
        WaitFor(
            [&] {
                records = RecordsOf(child, &upid);
                return records.size() >= expected.size();
            },
            10);
        close(release);
        waitpid(child, nullptr, 0);
        std::vector<std::string> texts;
        for (const EnvRecord &record : records) {
            texts.push_back(record.Kind == SARNEL_MSG_ENV_EMPTY ? "" : record.Text);
        }
        std::string all;
        {
            std::lock_guard<std::mutex> lock(g_RecordLock);
            for (const EnvRecord &record : g_EnvRecords) {
                all += std::to_string(record.Kind) + "/" + std::to_string(record.Pid) + "/" +
                       std::to_string(record.Upid) + " ";
            }
        }
        EXPECT_EQ(texts, expected) << "child " << child << ", every record (kind/pid/UPID): " << all;
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().Kind, SARNEL_MSG_ENV_EMPTY);
        EXPECT_NE(upid, 0u);
    }

    static inline std::unique_ptr<LoadedSensor> s_Sensor;
    static inline bool s_Tried = false;
    static inline std::string s_Failure;

    std::string m_Libc;
    BusHarness *m_Harness = nullptr;
    IBpfLoader *m_Loader = nullptr;
};

TEST_F(UprobeEnvKernelTest, DirectlyAttachedProgramsReportTheCriticalVariablesAndTheClearing)
{
    std::vector<bpf_link *> links;
    for (const EnvProbe &probe : kEnvProbes) {
        ElfFile elf(m_Libc.c_str());
        ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
        uint64_t offset = 0;
        ASSERT_EQ(elf.FindFunctionOffset(probe.Symbol, false, &offset), STATUS_SUCCESS) << probe.Symbol;
        const NTSTATUS loaded = m_Loader->LoadProgram(probe.Program);
        ASSERT_TRUE(loaded == STATUS_SUCCESS || loaded == STATUS_ALREADY_COMMITTED) << probe.Program;
        bpf_link *link = nullptr;
        ASSERT_EQ(m_Loader->AttachUprobe(m_Libc.c_str(), nullptr, offset, probe.Program, false, &link), STATUS_SUCCESS)
            << probe.Program;
        links.push_back(link);
    }
    ExpectChildRecords("direct-" + std::to_string(getpid()));
    for (bpf_link *link : links) {
        EXPECT_EQ(m_Loader->DetachUprobe(link), 0);
    }
    for (const EnvProbe &probe : kEnvProbes) {
        EXPECT_EQ(m_Loader->UnloadProgram(probe.Program), STATUS_SUCCESS);
    }
}

TEST_F(UprobeEnvKernelTest, TheManagerAttachesToTheCLibraryFromTheUntypedMappingEvent)
{
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) UprobeManagerActor(m_Harness->Context());
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    UprobeManager &manager = actor->Manager();
    FakeTagCollection tags{UPROBE_MASTER_TAG, 0x180000000A00};
    FakeTagsEvent tagsEvent(0x30800208, &tags);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &tagsEvent), STATUS_SUCCESS);
    ASSERT_TRUE(manager.IsActive());
    ASSERT_TRUE(manager.IsFeatureEnabled(2));

    const int fd = open(m_Libc.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ULONG64 inode = 0;
    ULONG device = 0;
    ULONG64 ctime = 0;
    const NTSTATUS info = m_Loader->GetUprobeInodeInfo(fd, &inode, &device, &ctime);
    close(fd);
    ASSERT_EQ(info, STATUS_SUCCESS);
    IBpfMaps *maps = nullptr;
    ASSERT_EQ(m_Loader->QueryInterface(IID_IBpfMaps, reinterpret_cast<void **>(&maps)), STATUS_SUCCESS);
    unsigned char key[16] = {};
    memcpy(key, &inode, 8);
    memcpy(key + 8, &device, 4);
    ASSERT_EQ(maps->UpdateElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key), &ctime, sizeof(ctime), 0), STATUS_SUCCESS);

    // InodeMapped as the decoder throws it: no UprobeType.
    FieldsEvent mapped(0x30800E7F);
    mapped.Set<LONG64>(FIELD_RAW_PROCESS_ID, getpid());
    mapped.Set<ULONG64>(FIELD_IMAGE_INODE, inode);
    mapped.Set<ULONG64>(FIELD_IMAGE_CHANGE_TIME_NS, ctime);
    mapped.Set<ULONG>(FIELD_IMAGE_MOUNT_COUNTER, 0);
    mapped.Set<ULONG>(FIELD_MAPPED_DEVICE, device);
    mapped.Set<ULONG64>(FIELD_MONOTONIC_TIME, 100);
    mapped.Set<ULONG64>(FIELD_IMAGE_MOUNT_NAMESPACE, 0);
    mapped.Set<ULONG>(FIELD_MAPPING_TYPE, MMAP_SHARED_LIBRARY);
    mapped.SetText(FIELD_RAW_IMAGE_FILE_NAME, m_Libc);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &mapped), STATUS_SUCCESS);
    EXPECT_EQ(manager.TotalActive(), 3u);
    EXPECT_EQ(manager.RecordCount(inode, device), 3u);

    ExpectChildRecords("manager-" + std::to_string(getpid()));

    FieldsEvent unmapped(0x30800E81);
    unmapped.Set<ULONG64>(FIELD_IMAGE_INODE, inode);
    unmapped.Set<ULONG>(FIELD_MAPPED_DEVICE, device);
    unmapped.Set<ULONG64>(FIELD_MONOTONIC_TIME, 100);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &unmapped), STATUS_SUCCESS);
    EXPECT_EQ(manager.TotalActive(), 0u);
    for (const EnvProbe &probe : kEnvProbes) {
        int programFd = 0;
        ASSERT_EQ(m_Loader->GetProgramFd(probe.Program, &programFd), STATUS_SUCCESS);
        EXPECT_LT(programFd, 0) << probe.Program << " unloaded at count 0";
    }
    maps->Release();
    static_cast<IObject *>(actor)->Release();
}

// ---- Go's crypto/tls ------------------------------------------------------------------

constexpr const char *kGoWriteSymbol = "crypto/tls.(*Conn).Write";
constexpr const char *kGoWriteProgram = "cdp_golang_tls_write_uprobe";
constexpr const char *kGoReadProgram = "cdp_golang_tls_read_uprobe";
// Read's deferred unlock closure as Go releases name it, the last a prefix.
constexpr const char *kGoReadSymbols[] = {"crypto/tls.(*Conn).Read.deferwrap1", "crypto/tls.(*Conn).Read.func1",
                                          "crypto/tls.(*Conn).Read.dwrap."};

// The Go toolchain on PATH, or "".
std::string FindGo()
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string go = (dir.empty() ? std::string(".") : dir) + "/go";
        if (access(go.c_str(), X_OK) == 0) {
            return go;
        }
    }
    return {};
}

// Builds the loopback TLS program (fixtures/gotls) into out, with the
// compiler flags gcflags when not empty: standard library only, no network,
// the toolchain's cache and module folders in the build tree. "" on success,
// else go's output.
std::string BuildGoProgram(const std::string &go, const std::string &out, const std::string &gcflags = {})
{
    const std::string work = QV_GOTLS_WORK_DIR;
    std::error_code error;
    fs::create_directories(work, error);
    const std::string log = out + ".log";
    const std::string pathVariable = std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin");
    std::vector<std::string> environment = {pathVariable,
                                            "HOME=" + work,
                                            "GOCACHE=" + work + "/cache",
                                            "GOPATH=" + work + "/gopath",
                                            "GOFLAGS=",
                                            "GO111MODULE=on",
                                            "GOPROXY=off",
                                            "GOTOOLCHAIN=local",
                                            "CGO_ENABLED=0"};
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(QV_GOTLS_SOURCE_DIR) != 0) {
            _exit(126);
        }
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> envp;
        for (std::string &entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = {go, "build", "-o", out};
        if (!gcflags.empty()) {
            args.push_back("-gcflags=" + gcflags);
        }
        args.push_back(".");
        std::vector<char *> argv;
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execve(go.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return "could not run " + go;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && access(out.c_str(), X_OK) == 0) {
        return {};
    }
    std::ifstream output(log);
    std::stringstream text;
    text << output.rdbuf();
    return "go build failed (" + std::to_string(status) + "): " + text.str();
}

// How the Go program connects (its third argument), and the family its
// records carry: flow records are IPv4 only, so an IPv6 connection's come
// without a tuple (family 0), while an IPv4 connection on a dual-stack
// socket (IPv4-mapped addresses) is IPv4 like any other.
struct GoConnection {
    const char *Mode;
    const char *Name;
    uint16_t Family;
};
constexpr GoConnection kGoIpv4{"4", "IPv4 on both ends", AF_INET};
constexpr GoConnection kGoConnections[] = {
    kGoIpv4, {"mapped", "an IPv4 client of a dual-stack listener", AF_INET}, {"6", "IPv6 on both ends", 0}};

class UprobeGoTlsKernelTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        s_Sensor.reset();
        s_Tried = false;
        s_Failure.clear();
        s_Program.clear();
        s_BuildFailure.clear();
        s_Root.reset();
    }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "loading eBPF programs and attaching uprobes needs root";
        }
        const std::string go = FindGo();
        m_Go = go;
        if (go.empty()) {
            GTEST_SKIP() << "no Go toolchain on PATH (Debian package golang-go) to build the Go TLS program";
        }
        {
            std::lock_guard<std::mutex> lock(g_RecordLock);
            g_Records.clear();
        }
        FlowOn() = true;
        if (!s_Tried) {
            s_Tried = true;
            s_Root = std::make_unique<TempRoot>();
            // Its name is the processes' command name.
            s_Program = (s_Root->Path() / "gotls").string();
            s_BuildFailure = BuildGoProgram(go, s_Program);
            if (s_BuildFailure.empty()) {
                s_Sensor = std::make_unique<LoadedSensor>();
                s_Sensor->Start(s_Failure);
            }
        }
        ASSERT_TRUE(s_BuildFailure.empty()) << s_BuildFailure;
        ASSERT_TRUE(s_Failure.empty()) << s_Failure;
        m_Harness = s_Sensor->Harness.get();
        m_Loader = s_Sensor->Loader;
        ASSERT_EQ(m_Loader->UpdateFeatureState(BPF_FEATURE_FLOW, "flow", 1), STATUS_SUCCESS);
    }

    // Links of the two programs attached directly to program: Write and
    // Read's deferred closure, at ElfFile's offsets.
    void AttachDirectly(const std::string &program, std::vector<bpf_link *> *links)
    {
        ElfFile elf(program.c_str());
        ASSERT_EQ(elf.Open(), STATUS_SUCCESS);
        uint64_t writeOffset = 0;
        ASSERT_EQ(elf.FindFunctionOffset(kGoWriteSymbol, false, &writeOffset), STATUS_SUCCESS);
        uint64_t readOffset = 0;
        for (const char *symbol : kGoReadSymbols) {
            const bool prefix = symbol == kGoReadSymbols[std::size(kGoReadSymbols) - 1];
            if (readOffset == 0 && elf.FindFunctionOffset(symbol, prefix, &readOffset) != STATUS_SUCCESS) {
                readOffset = 0;
            }
        }
        ASSERT_NE(readOffset, 0u) << "no deferred closure of crypto/tls.(*Conn).Read";
        for (const auto &[name, offset] :
             {std::pair{kGoWriteProgram, writeOffset}, std::pair{kGoReadProgram, readOffset}}) {
            const NTSTATUS loaded = m_Loader->LoadProgram(name);
            ASSERT_TRUE(loaded == STATUS_SUCCESS || loaded == STATUS_ALREADY_COMMITTED) << name;
            bpf_link *link = nullptr;
            ASSERT_EQ(m_Loader->AttachUprobe(program.c_str(), nullptr, offset, name, false, &link), STATUS_SUCCESS)
                << name;
            links->push_back(link);
        }
    }
    void DetachDirectly(const std::vector<bpf_link *> &links)
    {
        for (bpf_link *link : links) {
            EXPECT_EQ(m_Loader->DetachUprobe(link), 0);
        }
        EXPECT_EQ(m_Loader->UnloadProgram(kGoWriteProgram), STATUS_SUCCESS);
        EXPECT_EQ(m_Loader->UnloadProgram(kGoReadProgram), STATUS_SUCCESS);
    }

    // Runs program over connection: its client writes the request, its
    // server reads it and writes the reply back, which the client reads.
    // Each text is expected as GOLANG_WRITE and, with reads, as GOLANG_READ
    // FLOW_DATA, exactly, of the program's command name; no record of the
    // program carries anything else.
    void RunSession(const std::string &marker, const GoConnection &connection = kGoIpv4,
                    const std::string &program = s_Program, bool reads = true)
    {
        {
            std::lock_guard<std::mutex> lock(g_RecordLock);
            g_Records.clear();
            g_Closes.clear();
        }
        const std::string request = "request-" + marker;
        const std::string reply = "reply-" + marker;
        const int null = open("/dev/null", O_RDONLY);
        ASSERT_GE(null, 0);
        const pid_t pid = Spawn({program, request, reply, connection.Mode}, null);
        close(null);
        ASSERT_GT(pid, 0);
        int status = -1;
        const bool exited = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
        if (!exited) {
            Stop(pid);
        }
        ASSERT_TRUE(exited) << "the Go TLS program did not finish";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the Go TLS program failed: " << status;
        const auto seen = [](const std::string &text, uint8_t type) {
            for (const FlowRecord &record : MarkerRecords(text)) {
                if (record.Type == type) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(WaitFor(
            [&] {
                return seen(request, FLOW_TRANSMISSION_TYPE_GOLANG_WRITE) &&
                       seen(reply, FLOW_TRANSMISSION_TYPE_GOLANG_WRITE) &&
                       (!reads || (seen(request, FLOW_TRANSMISSION_TYPE_GOLANG_READ) &&
                                   seen(reply, FLOW_TRANSMISSION_TYPE_GOLANG_READ)));
            },
            15))
            << "the request and the reply, each written" << (reads ? " and read" : "") << ", as FLOW_DATA";
        // The program's sockets also give their ciphertext (SENDMSG and
        // RECVMSG); every Go TLS record is one of the texts, with the
        // connection's family, and over IPv4 on the loopback connection,
        // whose two ends see one tuple mirrored.
        std::map<std::pair<uint8_t, std::string>, connection_tuple_v4_t> tuples;
        {
            std::lock_guard<std::mutex> lock(g_RecordLock);
            for (const FlowRecord &record : g_Records) {
                const bool go = record.Type == FLOW_TRANSMISSION_TYPE_GOLANG_WRITE ||
                                record.Type == FLOW_TRANSMISSION_TYPE_GOLANG_READ;
                if (record.Data.find(marker) != std::string::npos) {
                    EXPECT_TRUE(go) << static_cast<int>(record.Type);
                    EXPECT_EQ(record.Comm, "gotls");
                }
                if (!go || record.Comm != "gotls") {
                    continue;
                }
                EXPECT_TRUE(record.Data == request || record.Data == reply) << record.Data;
                EXPECT_EQ(record.Family, connection.Family) << record.Data;
                if (connection.Family == AF_INET) {
                    // The loopback connection's socket, found from the Conn.
                    EXPECT_EQ(record.Tuple.saddr, htonl(INADDR_LOOPBACK));
                    EXPECT_EQ(record.Tuple.daddr, htonl(INADDR_LOOPBACK));
                    EXPECT_NE(record.Tuple.sport, 0);
                    EXPECT_NE(record.Tuple.dport, 0);
                } else {
                    EXPECT_EQ(record.Tuple.saddr | record.Tuple.daddr | record.Tuple.sport | record.Tuple.dport, 0u);
                }
                tuples[{record.Type, record.Data}] = record.Tuple;
            }
        }
        if (connection.Family != AF_INET) {
            return;
        }
        for (const std::string &text : {request, reply}) {
            const auto written = tuples.find({FLOW_TRANSMISSION_TYPE_GOLANG_WRITE, text});
            const auto read = tuples.find({FLOW_TRANSMISSION_TYPE_GOLANG_READ, text});
            if (written != tuples.end() && read != tuples.end()) {
                EXPECT_EQ(written->second.sport, read->second.dport) << text;
                EXPECT_EQ(written->second.dport, read->second.sport) << text;
            }
        }
        // Both ends were tracked: the client's socket (which wrote the
        // request) and the server's (which wrote the reply) each give their
        // close with the tuple of their records.
        for (const std::string &text : {request, reply}) {
            const auto written = tuples.find({FLOW_TRANSMISSION_TYPE_GOLANG_WRITE, text});
            if (written == tuples.end()) {
                continue;
            }
            const connection_tuple_v4_t tuple = written->second;
            EXPECT_TRUE(WaitFor(
                [&] {
                    std::lock_guard<std::mutex> lock(g_RecordLock);
                    for (const CloseRecord &close : g_Closes) {
                        if (close.Family == AF_INET && close.Tuple.sport == tuple.sport &&
                            close.Tuple.dport == tuple.dport && close.Tuple.saddr == tuple.saddr &&
                            close.Tuple.daddr == tuple.daddr) {
                            return true;
                        }
                    }
                    return false;
                },
                15))
                << "the close of the socket that wrote " << text;
        }
    }

    static inline std::unique_ptr<LoadedSensor> s_Sensor;
    static inline bool s_Tried = false;
    static inline std::string s_Failure;
    static inline std::unique_ptr<TempRoot> s_Root;
    static inline std::string s_Program;
    static inline std::string s_BuildFailure;

    std::string m_Go;
    BusHarness *m_Harness = nullptr;
    IBpfLoader *m_Loader = nullptr;
};

TEST_F(UprobeGoTlsKernelTest, DirectlyAttachedProgramsReportBothDirectionsOfEachFamily)
{
    std::vector<bpf_link *> links;
    AttachDirectly(s_Program, &links);
    for (const GoConnection &connection : kGoConnections) {
        SCOPED_TRACE(connection.Name);
        RunSession(std::string("direct-") + connection.Mode + "-" + std::to_string(getpid()), connection);
    }
    DetachDirectly(links);
}

// crypto/tls compiled without optimisations runs Read's deferred closure
// from the runtime (deferreturn), not from Read's frame: the read program's
// checks find no Read there and give nothing, not bytes from a guessed
// place; the writes are reported all the same.
TEST_F(UprobeGoTlsKernelTest, AnUnoptimisedBuildGivesItsWritesAndNoGuessedReads)
{
    const fs::path folder = s_Root->Path() / "unoptimised";
    fs::create_directories(folder);
    const std::string program = (folder / "gotls").string();
    const std::string failure = BuildGoProgram(m_Go, program, "crypto/tls=-N -l");
    ASSERT_TRUE(failure.empty()) << failure;
    std::vector<bpf_link *> links;
    AttachDirectly(program, &links);
    RunSession("unoptimised-" + std::to_string(getpid()), kGoIpv4, program, false);
    DetachDirectly(links);
}

// The mapping event as the eBPF side gives it for a main executable (no
// type): the manager takes it as a Go candidate, finds Write and the read
// closure in the static symbol table, attaches both and excludes the file.
TEST_F(UprobeGoTlsKernelTest, TheManagerAttachesToTheMainExecutableFromTheUntypedMappingEvent)
{
    auto *actor = new (QvNonPaged, QV_TAG_OBJECT) UprobeManagerActor(m_Harness->Context());
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->Initialize(), STATUS_SUCCESS);
    UprobeManager &manager = actor->Manager();
    FakeTagCollection tags{UPROBE_MASTER_TAG, 0x180000000B1D};
    FakeTagsEvent tagsEvent(0x30800208, &tags);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &tagsEvent), STATUS_SUCCESS);
    ASSERT_TRUE(manager.IsActive());
    ASSERT_TRUE(manager.IsFeatureEnabled(0));

    const int fd = open(s_Program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ULONG64 inode = 0;
    ULONG device = 0;
    ULONG64 ctime = 0;
    const NTSTATUS info = m_Loader->GetUprobeInodeInfo(fd, &inode, &device, &ctime);
    close(fd);
    ASSERT_EQ(info, STATUS_SUCCESS);
    IBpfMaps *maps = nullptr;
    ASSERT_EQ(m_Loader->QueryInterface(IID_IBpfMaps, reinterpret_cast<void **>(&maps)), STATUS_SUCCESS);
    unsigned char key[16] = {};
    memcpy(key, &inode, 8);
    memcpy(key + 8, &device, 4);
    ASSERT_EQ(maps->UpdateElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key), &ctime, sizeof(ctime), 0), STATUS_SUCCESS);

    FieldsEvent mapped(0x30800E7F);
    mapped.Set<LONG64>(FIELD_RAW_PROCESS_ID, getpid());
    mapped.Set<ULONG64>(FIELD_IMAGE_INODE, inode);
    mapped.Set<ULONG64>(FIELD_IMAGE_CHANGE_TIME_NS, ctime);
    mapped.Set<ULONG>(FIELD_IMAGE_MOUNT_COUNTER, 0);
    mapped.Set<ULONG>(FIELD_MAPPED_DEVICE, device);
    mapped.Set<ULONG64>(FIELD_MONOTONIC_TIME, 100);
    mapped.Set<ULONG64>(FIELD_IMAGE_MOUNT_NAMESPACE, 0);
    mapped.Set<ULONG>(FIELD_MAPPING_TYPE, MMAP_BINARY);
    mapped.SetText(FIELD_RAW_IMAGE_FILE_NAME, s_Program);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &mapped), STATUS_SUCCESS);
    // Write, and the deferred closure of Read under the name this Go release
    // gives it (the others are absent).
    EXPECT_EQ(manager.TotalActive(), 2u);
    EXPECT_EQ(manager.RecordCount(inode, device), 2u);
    // Handled once: out of the mapped files, into the excluded ones.
    ULONG64 value = 0;
    EXPECT_NE(maps->LookupElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key), &value, sizeof(value)), STATUS_SUCCESS);
    int excluded = -1;
    EXPECT_EQ(maps->LookupElement(UPROBE_MAP_INODE_EXCLUDED, key, sizeof(key), &excluded, sizeof(excluded)),
              STATUS_SUCCESS);

    RunSession("manager-" + std::to_string(getpid()));

    FieldsEvent unmapped(0x30800E81);
    unmapped.Set<ULONG64>(FIELD_IMAGE_INODE, inode);
    unmapped.Set<ULONG>(FIELD_MAPPED_DEVICE, device);
    unmapped.Set<ULONG64>(FIELD_MONOTONIC_TIME, 100);
    ASSERT_EQ(actor->HandleUprobeEvent(nullptr, &unmapped), STATUS_SUCCESS);
    EXPECT_EQ(manager.TotalActive(), 0u);
    for (const char *program : {kGoWriteProgram, kGoReadProgram}) {
        int programFd = 0;
        ASSERT_EQ(m_Loader->GetProgramFd(program, &programFd), STATUS_SUCCESS);
        EXPECT_LT(programFd, 0) << program << " unloaded at count 0";
    }
    (void)maps->DeleteElement(UPROBE_MAP_INODE_EXCLUDED, key, sizeof(key));
    maps->Release();
    static_cast<IObject *>(actor)->Release();
}

} // namespace
