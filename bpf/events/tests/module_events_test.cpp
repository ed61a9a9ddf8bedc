// The module, eBPF-program, SSH, PHP and inbound-HTTP decoders on
// byte-exact records pushed through the dispatcher of a BpfSensor on a
// real bus, with the probes' pid map faked; program and module images lie
// in this process's own memory or in files of the test.

#include "runtime/testing/fake_hash_services.h" // first: it sets the OpenSSL API it needs

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "bpf/events/module_events.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "bpf/events/testing/module_test_support.h"
#include "bpf/protocols/module_elf.h"
#include "bpf/protocols/ssh_conn.h"
#include "bpf/protocols/testing/module_image.h"
#include "bpf/protocols/testing/ssh_record.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kUpid = 0x300000000003ull;
constexpr ULONG64 kLeader = 0x300000000001ull;
constexpr ULONG64 kNs = 1700000000123456789ull;
constexpr ULONG64 kFileTime = kNs / 100 + 116444736000000000ull;

std::vector<UCHAR> Sha256(const void *data, size_t size)
{
    std::vector<UCHAR> digest(32);
    EVP_Digest(data, size, digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

// An eBPF instruction: opcode, registers (dst low, src high), offset, immediate.
uint64_t Insn(UCHAR opcode, UCHAR regs, int32_t imm)
{
    uint64_t insn = 0;
    auto *bytes = reinterpret_cast<UCHAR *>(&insn);
    bytes[0] = opcode;
    bytes[1] = regs;
    memcpy(bytes + 4, &imm, 4);
    return insn;
}
uint64_t Call(int32_t helper) { return Insn(0x85, 0, helper); }
uint64_t MovR1(int32_t value) { return Insn(0xb7, 1, value); }
const uint64_t kExit = Insn(0x95, 0, 0);

class ModuleEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        m_Harness =
            std::make_unique<BusHarness>(ModuleBusSource(), std::span<const CLASS_TABLE_ENTRY>(ExecClassTable()));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        m_Log.Attach(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        m_Sensor->SetLoaderForTest(&m_Loader, &m_Maps);
        m_Maps.SetUpid(getpid(), kUpid);
        m_Dir = std::filesystem::temp_directory_path() / ("qvmodev." + std::to_string(getpid()));
        std::filesystem::create_directories(m_Dir);
        m_Log.Clear();
    }
    void TearDown() override
    {
        InstallModuleFileOpener(nullptr);
        ReleaseModuleFileHandler();
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
        std::filesystem::remove_all(m_Dir);
    }
    int Push(const std::vector<UCHAR> &record)
    {
        return BpfSensor::HandleBpfMessage(0, m_Sensor, record.data(), record.size());
    }
    NTSTATUS Handle(NTSTATUS (*handler)(IBpfDecoderContext *, ULONG, const void *, ULONG64, ULONG),
                    const std::vector<UCHAR> &record)
    {
        return handler(m_Sensor, 0, record.data() + 8, record.size() - 8, 0);
    }
    std::vector<ModuleSeenEvent> Of(ULONG id) { return m_Log.Of(id); }

    std::vector<UCHAR> ProgLoad(const std::vector<uint64_t> &insns, const char *license, const char *name,
                                LONG ret = 5)
    {
        sarnel_msg_prog_load_t fixed{};
        fixed.header.kind = SARNEL_MSG_PROG_LOAD;
        fixed.upid = kUpid;
        fixed.timestamp = kNs;
        fixed.ret = ret;
        fixed.bpf_cmd = 5;
        fixed.prog_type = 1;
        fixed.attach_btf_id = 77;
        fixed.insns.first_insn = insns.empty() ? 0 : insns[0];
        fixed.insns.insns = reinterpret_cast<ULONG64>(insns.data());
        fixed.insns.insn_cnt = static_cast<__u32>(insns.size());
        fixed.pid = static_cast<__u32>(getpid());
        ModuleRecord record(fixed, offsetof(sarnel_msg_prog_load_t, tlv_size));
        if (license != nullptr) {
            record.Text(TLV_PROG_LOAD_LICENSE, license);
        }
        if (name != nullptr) {
            record.Text(TLV_PROG_LOAD_NAME, name);
        }
        return record.Build();
    }

    FakeHashServices m_Hashes;
    InstalledService<IHashServices> m_Installed{QvInstallHashServices, &m_Hashes};
    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    FakeProcessMaps m_Maps;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    ModuleEventLog m_Log;
    std::filesystem::path m_Dir;
};

// ---- bpf() program loads ---------------------------------------------------------------

TEST_F(ModuleEventsTest, ProgramLoadCarriesTheRecordAndTheImageDigest)
{
    const std::vector<uint64_t> program = {Insn(0xb7, 0, 0), kExit};
    ASSERT_EQ(Push(ProgLoad(program, "GPL", "mk4242", 7)), 0);
    const auto events = Of(EVENT_BPF_COMMAND_ISSUED);
    ASSERT_EQ(events.size(), 1u);
    const ModuleSeenEvent &e = events[0];
    EXPECT_EQ(e.Number(1), kFileTime);
    EXPECT_EQ(e.Number(2), kUpid);
    EXPECT_EQ(e.Number(3516), 7u);
    EXPECT_EQ(e.Number(3824), 5u);
    EXPECT_EQ(e.Number(4554), 1u);
    EXPECT_EQ(e.Number(4556), 77u);
    EXPECT_EQ(e.Text(4553), "GPL");
    EXPECT_EQ(e.Text(4555), "mk4242");
    EXPECT_EQ(e.Buffer(46), Sha256(program.data(), 16));
    EXPECT_FALSE(e.Has(4557));
    EXPECT_FALSE(e.Has(7207));
    EXPECT_FALSE(e.Has(1754));
    EXPECT_EQ(e.Number(6205), 0u);
}

TEST_F(ModuleEventsTest, ProgramLoadWithoutACopyKeepsTheEvent)
{
    const std::vector<uint64_t> program = {MovR1(9), Call(109), kExit};
    struct Case {
        const char *Name;
        std::function<void(std::vector<UCHAR> &)> Change;
        bool Digest;
        const char *Logged;
    };
    auto patch = [](size_t offset, auto value) {
        return [offset, value](std::vector<UCHAR> &r) { memcpy(r.data() + offset, &value, sizeof(value)); };
    };
    const Case cases[] = {
        {"copied", nullptr, true, nullptr},
        {"the first instruction changed", patch(offsetof(sarnel_msg_prog_load_t, insns.first_insn), kExit), false,
         nullptr},
        {"the pid names another process", patch(offsetof(sarnel_msg_prog_load_t, upid), kUpid + 1), false, nullptr},
        {"a process that is gone", patch(offsetof(sarnel_msg_prog_load_t, pid), static_cast<__u32>(0x3FFFFFF0)),
         false, nullptr},
        {"over the kernel's instruction limit",
         patch(offsetof(sarnel_msg_prog_load_t, insns.insn_cnt), static_cast<__u32>(BPF_PROG_MAX_INSNS + 1)), false,
         "over the kernel's limit"},
    };
    m_Maps.SetUpid(0x3FFFFFF0, kUpid);
    for (const Case &c : cases) {
        TraceCapture trace;
        m_Log.Clear();
        auto record = ProgLoad(program, nullptr, nullptr);
        if (c.Change) {
            c.Change(record);
        }
        ASSERT_EQ(Push(record), 0) << c.Name;
        const auto events = Of(EVENT_BPF_COMMAND_ISSUED);
        ASSERT_EQ(events.size(), 1u) << c.Name;
        EXPECT_EQ(events[0].Has(46), c.Digest) << c.Name;
        EXPECT_EQ(events[0].Text(4557), c.Digest ? "109" : "<absent>") << c.Name;
        EXPECT_EQ(events[0].Text(7207), c.Digest ? "9" : "<absent>") << c.Name;
        EXPECT_FALSE(events[0].Has(4553)) << c.Name;
        EXPECT_FALSE(events[0].Has(4555)) << c.Name;
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << c.Name;
        }
    }
}

TEST_F(ModuleEventsTest, HelperAndSignalLists)
{
    struct Case {
        const char *Name;
        std::vector<uint64_t> Program;
        std::string Helpers;
        std::string Signals;
        const char *Logged;
    };
    std::vector<uint64_t> longProgram;
    for (int i = 0; i < 300; ++i) {
        longProgram.push_back(Call(1 + i % 23));
    }
    longProgram.push_back(MovR1(15));
    longProgram.push_back(Call(109));
    const Case cases[] = {
        {"helpers 1 and 12 twice", {Call(1), Call(12), Call(12), kExit}, "1,12", "", nullptr},
        {"signal 9", {MovR1(9), Call(109), kExit}, "109", "9", nullptr},
        {"signal 0", {MovR1(0), Call(109), kExit}, "109", "", "Invalid signal number (0), ignoring"},
        {"a call with a source register is no helper call", {Insn(0x85, 0x10, 5), kExit}, "", "", nullptr},
        {"an id past the table", {Call(300), Call(2)}, "2", "", "Found function index out of range (300)"},
        {"300 calls keep both lists", longProgram,
         "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,109", "15", nullptr},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        std::u16string helpers;
        std::u16string signals;
        ASSERT_EQ(ListHelpersAndSignals(reinterpret_cast<const UCHAR *>(c.Program.data()),
                                        static_cast<ULONG>(c.Program.size()), &helpers, &signals),
                  STATUS_SUCCESS)
            << c.Name;
        EXPECT_EQ(std::string(helpers.begin(), helpers.end()), c.Helpers) << c.Name;
        EXPECT_EQ(std::string(signals.begin(), signals.end()), c.Signals) << c.Name;
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << c.Name << "\n" << trace.Text();
        }
    }
    EXPECT_FALSE(IsValidSignalNumber(0));
    EXPECT_TRUE(IsValidSignalNumber(9));
    EXPECT_FALSE(IsValidSignalNumber(static_cast<ULONG>(__libc_current_sigrtmax())));
    UCHAR table[4] = {1, 1, 0, 1};
    std::u16string list;
    EXPECT_EQ(FormatIndexList(table, 4, 5, &list), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(FormatIndexList(table, 4, 3, &list), STATUS_SUCCESS);
    EXPECT_EQ(list, u"1,3"); // index 0 is never listed
}

// ---- Kernel modules --------------------------------------------------------------------

std::vector<UCHAR> ModuleLoad(ULONG action, const std::vector<uint8_t> *image, const char *path, const char *args,
                              LONG ret = -38)
{
    sarnel_msg_kern_mod_load_t fixed{};
    fixed.header.kind = SARNEL_MSG_KERN_MOD_LOAD;
    fixed.action = action;
    fixed.pid = getpid();
    fixed.upid = kUpid;
    fixed.session_leader = kLeader;
    fixed.timestamp = kNs;
    fixed.ret = ret;
    if (image != nullptr) {
        fixed.umod = reinterpret_cast<ULONG64>(image->data());
        fixed.len = image->size();
    }
    fixed.flags = path != nullptr ? 3 : 0;
    ModuleRecord record(fixed, offsetof(sarnel_msg_kern_mod_load_t, tlv_size));
    if (args != nullptr) {
        record.Text(TLV_KERN_MOD_LOAD_UARGS, args);
    }
    if (path != nullptr) {
        record.Text(TLV_KERN_MOD_LOAD_FILE, path);
    }
    return record.Build();
}

TEST_F(ModuleEventsTest, MemoryAndFileModuleLoads)
{
    const auto image = BuildModuleImage({});
    ASSERT_EQ(Push(ModuleLoad(KML_ACTION_MEMORY, &image, nullptr, "debug=1")), 0);
    const std::string path = (m_Dir / "crafted.ko").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    ASSERT_EQ(Push(ModuleLoad(KML_ACTION_FILE, nullptr, path.c_str(), nullptr, -17)), 0);
    const auto events = Of(EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE);
    ASSERT_EQ(events.size(), 2u);
    for (const ModuleSeenEvent &e : events) {
        EXPECT_EQ(e.Number(1), kFileTime);
        EXPECT_EQ(e.Number(2), kUpid);
        EXPECT_EQ(e.Number(6), kUpid);
        EXPECT_EQ(e.Number(1401), kLeader);
        EXPECT_EQ(e.Buffer(46), Sha256(image.data(), image.size()));
        EXPECT_EQ(e.Text(3510), "crafted");
        EXPECT_EQ(e.Text(3860), "Sarnel Tests");
        EXPECT_EQ(e.Text(3861), "a crafted module");
        EXPECT_EQ(e.Text(3862), "GPL");
        EXPECT_EQ(e.Text(3863), "1.2");
    }
    EXPECT_EQ(static_cast<LONG>(events[0].Number(3516)), -38);
    EXPECT_EQ(events[0].Text(3506), "debug=1");
    EXPECT_EQ(events[0].Number(3507), 0u);
    EXPECT_FALSE(events[0].Has(13));
    // A file load without parameters still finds its path first.
    EXPECT_EQ(static_cast<LONG>(events[1].Number(3516)), -17);
    EXPECT_EQ(events[1].Text(13), path);
    EXPECT_EQ(events[1].Number(3507), 3u);
    EXPECT_FALSE(events[1].Has(3506));
}

TEST_F(ModuleEventsTest, ModuleLoadsWithoutAnEvent)
{
    ModuleImageSpec noNames;
    noNames.Modinfo = ModinfoOf({"author=x"});
    noNames.ThisModuleName = "";
    const auto nameless = BuildModuleImage(noNames);
    const auto image = BuildModuleImage({});
    const std::string fifo = (m_Dir / "fifo.ko").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<UCHAR> big = ModuleLoad(KML_ACTION_MEMORY, &image, nullptr, nullptr);
    const ULONG64 tooLong = MODULE_ELF_MAX_MEMORY_IMAGE + 1;
    memcpy(big.data() + offsetof(sarnel_msg_kern_mod_load_t, len), &tooLong, 8);
    std::vector<UCHAR> otherUpid = ModuleLoad(KML_ACTION_MEMORY, &image, nullptr, nullptr);
    const ULONG64 other = kUpid + 1;
    memcpy(otherUpid.data() + offsetof(sarnel_msg_kern_mod_load_t, upid), &other, 8);
    struct Case {
        const char *Name;
        std::vector<UCHAR> Record;
        NTSTATUS Status;
        const char *Logged;
    };
    const Case cases[] = {
        {"action 0", ModuleLoad(KML_ACTION_INVALID, &image, nullptr, nullptr), STATUS_NOT_SUPPORTED, nullptr},
        {"an image over 6 MiB", big, STATUS_UNSUCCESSFUL, "Elf buffer length: 6291457 exceeds max limit: 6291456"},
        {"neither a name nor the fallback", ModuleLoad(KML_ACTION_MEMORY, &nameless, nullptr, nullptr),
         STATUS_UNSUCCESSFUL, "Could not get module Name from ELF"},
        {"the pid names another process", otherUpid, STATUS_UNSUCCESSFUL, nullptr},
        {"a FIFO in place of the module", ModuleLoad(KML_ACTION_FILE, nullptr, fifo.c_str(), nullptr),
         STATUS_INVALID_PARAMETER, "Couldn't open input file"},
        {"a file load without its path", ModuleLoad(KML_ACTION_FILE, nullptr, nullptr, "x=1"), STATUS_NOT_FOUND,
         "Retrieving operation filename"},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        EXPECT_EQ(Handle(HandleKernModLoad, c.Record), c.Status) << c.Name;
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << c.Name << "\n" << trace.Text();
        }
    }
    EXPECT_TRUE(Of(EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE).empty());
}

TEST_F(ModuleEventsTest, FailingDigestLeavesFieldOut)
{
    const auto image = BuildModuleImage({});
    m_Hashes.RefuseAlgorithm(HASH_ALGORITHM_SHA256, STATUS_UNSUCCESSFUL);
    TraceCapture trace;
    ASSERT_EQ(Push(ModuleLoad(KML_ACTION_MEMORY, &image, nullptr, nullptr)), 0);
    const auto events = Of(EVENT_LOCAL_KERNEL_MODE_LOAD_IMAGE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].Has(46));
    EXPECT_TRUE(trace.Contains("Failed to compute hash for provided buffer"));
}

TEST_F(ModuleEventsTest, ModuleRundownFromTheModulesList)
{
    const std::string list = (m_Dir / "modules").string();
    std::ofstream(list) << "nf_tables 311296 5 nft_chain_nat,nft_compat, Live 0xffffffffc0a00000\n"
                           "vboxdrv 696320 2 - Live 0x0000000000000000 (OE)\n"
                           "short 1 2\n"
                           "gone 4096 0 - Dead 0xffffffffc0100000\n"
                           "loading 8192 1 - Loading 0xffffffffc0200000 (P)\n";
    TraceCapture trace;
    EXPECT_EQ(KernelModuleRundown(m_Sensor, list.c_str()), MODULE_RUNDOWN_COMPLETE);
    const auto modules = Of(EVENT_SYNTHETIC_LOAD_IMAGE);
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0].Text(3510), "nf_tables");
    EXPECT_EQ(modules[0].Number(4175), 311296u);
    EXPECT_EQ(modules[0].Number(4174), 5u);
    EXPECT_EQ(modules[0].Number(4177), 0xffffffffc0a00000ull);
    EXPECT_EQ(modules[0].Text(4176), "nft_chain_nat,nft_compat,");
    EXPECT_EQ(modules[0].Text(13), "");
    EXPECT_EQ(modules[1].Text(3510), "vboxdrv");
    EXPECT_EQ(modules[1].Number(4177), 0u);
    EXPECT_EQ(modules[2].Text(3510), "loading");
    EXPECT_TRUE(trace.Contains("Insufficient module arguments, line 3"));
    EXPECT_TRUE(trace.Contains("Invalid load state 'Dead', line 4"));
    const auto done = Of(EVENT_KERNEL_IMAGE_RUNDOWN_COMPLETE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Number(4194), MODULE_RUNDOWN_COMPLETE);
    // No list: nothing reported.
    m_Log.Clear();
    EXPECT_EQ(KernelModuleRundown(m_Sensor, (m_Dir / "none").c_str()), MODULE_RUNDOWN_NOTHING);
    ASSERT_EQ(Of(EVENT_KERNEL_IMAGE_RUNDOWN_COMPLETE).size(), 1u);
    EXPECT_EQ(Of(EVENT_KERNEL_IMAGE_RUNDOWN_COMPLETE)[0].Number(4194), MODULE_RUNDOWN_NOTHING);
}

// ---- PHP and inbound HTTP -------------------------------------------------------------

std::vector<UCHAR> PhpScript(const std::string &path, bool withNul = true)
{
    sarnel_msg_php_execute_script_t fixed{};
    fixed.header.kind = SARNEL_MSG_PHP_EXECUTE_SCRIPT;
    fixed.upid = kUpid;
    fixed.tgid = 4242;
    fixed.uid = 33;
    fixed.gid = 34;
    fixed.mnt_ns_id = 4026531840ull;
    fixed.timestamp = kNs;
    fixed.path_size = path.empty() ? 0 : path.size() + (withNul ? 1 : 0);
    ModuleRecord record(fixed, 0);
    record.Raw(path.c_str(), path.size() + 1);
    return record.Build();
}

std::vector<UCHAR> PhpString(ULONG kind, USHORT tlv, const std::string &value, const std::string &file)
{
    sarnel_msg_php_string_t fixed{};
    fixed.header.kind = kind;
    fixed.upid = kUpid;
    fixed.timestamp = kNs;
    ModuleRecord record(fixed, offsetof(sarnel_msg_php_string_t, tlv_size));
    record.Tlv(tlv, value.c_str(), value.empty() ? 0 : value.size() + 1);
    record.Tlv(TLV_FS_PATH, file.c_str(), file.empty() ? 0 : file.size() + 1);
    return record.Build();
}

TEST_F(ModuleEventsTest, PhpRecords)
{
    ASSERT_EQ(Push(PhpScript("/var/www/index.php")), 0);
    const auto scripts = Of(EVENT_PHP_SCRIPT_EXECUTED);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].Text(15), "/var/www/index.php");
    const std::string raw("/var/www/index.php", 19);
    EXPECT_EQ(scripts[0].Buffer(2448), std::vector<UCHAR>(raw.begin(), raw.end()));
    EXPECT_EQ(scripts[0].Number(4135), 4026531840ull);
    EXPECT_EQ(scripts[0].Number(44), 4242u);
    EXPECT_EQ(scripts[0].Number(295), 33u);
    EXPECT_EQ(scripts[0].Number(292), 34u);
    EXPECT_EQ(scripts[0].Number(1), kFileTime);
    EXPECT_EQ(scripts[0].Number(2), kUpid);

    ASSERT_EQ(Push(PhpString(SARNEL_MSG_PHP_EVAL_STRING, TLV_PHP_EVAL_STRING, "echo 1;", "/var/www/a.php")), 0);
    ASSERT_EQ(Push(PhpString(SARNEL_MSG_PHP_BASE64_DECODE, TLV_PHP_BASE64_DECODE_STRING, "\x01\xff", "/b.php")), 0);
    ASSERT_EQ(Of(EVENT_PHP_STRING_EVALUATED).size(), 1u);
    EXPECT_EQ(Of(EVENT_PHP_STRING_EVALUATED)[0].Text(6873), "echo 1;");
    EXPECT_EQ(Of(EVENT_PHP_STRING_EVALUATED)[0].Text(15), "/var/www/a.php");
    ASSERT_EQ(Of(EVENT_PHP_BASE64_DECODED).size(), 1u);
    EXPECT_EQ(Of(EVENT_PHP_BASE64_DECODED)[0].Text(6909), "01FF"); // bytes that are not UTF-8 as hex
    EXPECT_EQ(Of(EVENT_PHP_BASE64_DECODED)[0].Text(15), "/b.php");
}

TEST_F(ModuleEventsTest, PhpAndSurfaceEdgeCases)
{
    auto surface = [](const char *start, const char *headers) {
        sarnel_msg_surface_probe_t fixed{};
        fixed.header.kind = SARNEL_MSG_SURFACE_EXTRACTION;
        fixed.upid = kUpid;
        fixed.time_ns = kNs;
        ModuleRecord record(fixed, offsetof(sarnel_msg_surface_probe_t, tlv_size));
        if (start != nullptr) {
            record.Tlv(TLV_HTTP_REQUEST_START_LINE, start, strlen(start));
        }
        if (headers != nullptr) {
            record.Tlv(TLV_HTTP_HEADERS, headers, strlen(headers));
        }
        return record.Build();
    };
    std::vector<UCHAR> pastRecord = PhpScript("/x.php");
    const ULONG64 huge = 5000;
    memcpy(pastRecord.data() + offsetof(sarnel_msg_php_execute_script_t, path_size), &huge, 8);
    struct Case {
        const char *Name;
        NTSTATUS (*Handler)(IBpfDecoderContext *, ULONG, const void *, ULONG64, ULONG);
        std::vector<UCHAR> Record;
        NTSTATUS Status;
        ULONG Event; // 0: none
        const char *Logged;
    };
    const Case cases[] = {
        {"script path_size 0", HandlePhpExecuteScriptMessage, PhpScript(""), STATUS_SUCCESS, 0, nullptr},
        {"script path past the record", HandlePhpExecuteScriptMessage, pastRecord, STATUS_INVALID_BUFFER_SIZE, 0,
         nullptr},
        {"eval string of length 0", HandlePhpEvalStringMessage,
         PhpString(SARNEL_MSG_PHP_EVAL_STRING, TLV_PHP_EVAL_STRING, "", "/a.php"), STATUS_SUCCESS, 0, nullptr},
        {"eval file path of length 0", HandlePhpEvalStringMessage,
         PhpString(SARNEL_MSG_PHP_EVAL_STRING, TLV_PHP_EVAL_STRING, "x", ""), STATUS_UNSUCCESSFUL, 0,
         "Unable to get PHP file path from TLV: STATUS=0xC0000001"},
        {"decode record with the eval TLV", HandlePhpBase64DecodeMessage,
         PhpString(SARNEL_MSG_PHP_BASE64_DECODE, TLV_PHP_EVAL_STRING, "x", "/a.php"), STATUS_NOT_FOUND, 0,
         "Unable to get php base64 decode string from TLV"},
        {"request without a start line", HandleSurfaceExtractionMessage, surface(nullptr, "Host: a\r\n"),
         STATUS_SUCCESS, EVENT_INBOUND_HTTP_REQUEST_SEEN, nullptr},
        {"request without headers", HandleSurfaceExtractionMessage, surface("GET / HTTP/1.1", nullptr),
         STATUS_NOT_FOUND, 0, "No TLV_HTTP_HEADERS TLV in BPF message"},
    };
    for (const Case &c : cases) {
        TraceCapture trace;
        m_Log.Clear();
        EXPECT_EQ(Handle(c.Handler, c.Record), c.Status) << c.Name;
        EXPECT_EQ(m_Log.Count(), c.Event != 0 ? 1u : 0u) << c.Name;
        if (c.Logged != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Logged)) << c.Name << "\n" << trace.Text();
        }
    }
    // Without a start line: an empty field 6563.
    m_Log.Clear();
    ASSERT_EQ(Push(surface(nullptr, "Host: a\r\n")), 0);
    const auto seen = Of(EVENT_INBOUND_HTTP_REQUEST_SEEN);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].Buffer(6563).empty());
    EXPECT_EQ(seen[0].Text(1610), "Host: a\r\n");
    // With a start line, as received.
    m_Log.Clear();
    ASSERT_EQ(Push(surface("GET /index.html HTTP/1.1", "Host: example.test\r\n")), 0);
    const auto full = Of(EVENT_INBOUND_HTTP_REQUEST_SEEN);
    ASSERT_EQ(full.size(), 1u);
    const std::string start = "GET /index.html HTTP/1.1";
    EXPECT_EQ(full[0].Buffer(6563), std::vector<UCHAR>(start.begin(), start.end()));
    EXPECT_EQ(full[0].Text(1610), "Host: example.test\r\n");
}

// ---- SSH -------------------------------------------------------------------------------

TEST_F(ModuleEventsTest, SshConnectionEvent)
{
    SshRecordSpec spec;
    spec.Keys = {SshKeyBlobOf("ssh-ed25519", 32)};
    spec.KeysOffered = 3;
    spec.Flags = SSH_FLAG_TRIED_PASSWORD;
    ASSERT_EQ(Push(BuildSshRecord(spec)), 0);
    auto events = Of(EVENT_SSH_CLIENT_AUTHENTICATED);
    ASSERT_EQ(events.size(), 1u);
    const ModuleSeenEvent &e = events[0];
    EXPECT_EQ(e.Number(2), 0x5555000000000001ull);
    EXPECT_EQ(e.Number(785), 2u);
    EXPECT_EQ(e.Number(171), 0x0A000001u);
    EXPECT_EQ(e.Number(172), 0xC0A80102u);
    EXPECT_EQ(e.Number(168), 22u);
    EXPECT_EQ(e.Number(169), 50000u);
    EXPECT_EQ(e.Text(78), "root");
    EXPECT_EQ(e.Number(7069), SSH_FLAG_TRIED_PASSWORD);
    EXPECT_EQ(e.Buffer(7071).size(), 16u);
    EXPECT_EQ(e.Text(7019), "OpenSSH_9.2p1");
    EXPECT_EQ(e.Text(7020), "SarnelCapture_1.0");
    EXPECT_EQ(e.Number(7070), 77u);
    EXPECT_EQ(e.Number(7072), 3u);
    EXPECT_EQ(e.Number(7273), 0x5555000000000002ull);
    // The crypto library is not bound in this test: an empty list.
    EXPECT_EQ(e.Text(7068), "");
    // No user resolver in this build.
    EXPECT_FALSE(e.Has(107));
    EXPECT_FALSE(e.Has(108));

    m_Log.Clear();
    SshRecordSpec v6;
    v6.Family = 10;
    v6.Saddr[15] = 1;
    v6.Daddr[0] = 0xfe;
    ASSERT_EQ(Push(BuildSshRecord(v6)), 0);
    events = Of(EVENT_SSH_CLIENT_AUTHENTICATED);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Buffer(173), std::vector<UCHAR>(v6.Saddr, v6.Saddr + 16));
    EXPECT_EQ(events[0].Buffer(174), std::vector<UCHAR>(v6.Daddr, v6.Daddr + 16));
    EXPECT_FALSE(events[0].Has(171));
    EXPECT_FALSE(events[0].Has(7068));

    // A malformed record: no event, the dispatcher logs it.
    m_Log.Clear();
    SshRecordSpec bad;
    bad.ExtraDataLength = 10;
    EXPECT_EQ(Handle(HandleSshConnMessage, BuildSshRecord(bad)), STATUS_SSH_RECORD_MALFORMED);
    EXPECT_EQ(m_Log.Count(), 0u);
}

} // namespace
