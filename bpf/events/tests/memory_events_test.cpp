// The memory, mapping, signal, chroot, capability and environment decoders
// on byte-exact records pushed through the dispatcher of a BpfSensor on a
// bus configured with ConfigZero's own blocks of their events; the no-path
// shared-library rundown over this process's real maps file.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "bpf/events/testing/memory_test_support.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kUpid = 0x300000000003ull;
constexpr ULONG64 kTarget = 0x400000000004ull;
constexpr ULONG64 kNs = 1700000000123456789ull;
constexpr ULONG64 kFileTime = kNs / 100 + 116444736000000000ull;
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class MemoryEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        const std::string source = MemoryBusSource(&m_EventNames);
        ASSERT_GE(m_EventNames.size(), 22u) << "ConfigZero's block of memory events";
        m_Harness = std::make_unique<BusHarness>(source, std::span<const CLASS_TABLE_ENTRY>(ExecClassTable()));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        m_Log.Attach(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        ASSERT_NE(m_Sensor->ThrowEventService(), nullptr);
        m_Sensor->SetLoaderForTest(&m_Loader, &m_Maps);
        m_Log.Clear();
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }
    int Push(const std::vector<UCHAR> &record)
    {
        return BpfSensor::HandleBpfMessage(0, m_Sensor, record.data(), record.size());
    }
    // The handler's own status, the dispatcher's size check skipped.
    NTSTATUS Call(BpfKindHandler handler, const std::vector<UCHAR> &record)
    {
        ULONG kind = 0;
        memcpy(&kind, record.data(), 4);
        return handler(m_Sensor, 0, record.data() + 8, record.size() - 8, kind);
    }
    SeenEvent Only()
    {
        const auto events = m_Log.Events();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? SeenEvent{} : events.back();
    }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    SeenMaps m_Maps;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    MemoryEventLog m_Log;
    std::vector<std::string> m_EventNames;
};

template <typename T> std::vector<UCHAR> Fixed(ULONG kind, const std::function<void(T &)> &fill)
{
    MemoryRecord<T> record(kind);
    fill(record.F());
    return record.Build();
}

// ---- Fixed records ------------------------------------------------------------------

TEST_F(MemoryEventsTest, FixedRecordsGiveTheirEventWithTheTableFields)
{
    struct Case {
        const char *Name;
        std::vector<UCHAR> Record;
        ULONG EventId;
        std::map<USHORT, ULONG64> Fields;
        std::vector<USHORT> Absent;
    };
    const Case cases[] = {
        {"mlock", Fixed<sarnel_msg_mem_locked_t>(SARNEL_MSG_MEM_LOCKED, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.address = 0x7000, r.length = 8192;
         }),
         EVENT_MEMORY_LOCK, {{1, kFileTime}, {2, kUpid}, {508, 0x7000}, {37, 8192}}, {}},
        {"madvise", Fixed<sarnel_msg_mem_madvise_t>(SARNEL_MSG_MEM_MADVISE, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.address = 0x8000, r.length = 4096, r.advice = 4;
         }),
         EVENT_MEMORY_ADVISE, {{508, 0x8000}, {37, 4096}, {6288, 4}}, {}},
        {"mmap live", Fixed<sarnel_msg_mem_map_t>(SARNEL_MSG_MEM_MAP, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.requested_address = 0x1000, r.length = 4096, r.protection = 5,
             r.mapped_address = 0x2000, r.flags = 0x22;
         }),
         EVENT_MEMORY_MAP, {{508, 0x1000}, {3434, 0x2000}, {37, 4096}, {3435, 5}, {3471, 0x22}}, {}},
        {"mmap rundown", Fixed<sarnel_msg_mem_map_t>(SARNEL_MSG_MEM_MAP, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.requested_address = 0x1000, r.length = 4096, r.protection = 5,
             r.mapped_address = 0x2000, r.flags = 0x22, r.rundown = 1;
         }),
         EVENT_MEMORY_MAP_RUNDOWN, {{3434, 0x2000}, {37, 4096}, {3435, 5}}, {508, 3471}},
        {"prctl dumpable", Fixed<sarnel_msg_mem_prctl_t>(SARNEL_MSG_MEM_PRCTL, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.option = 4;
         }),
         EVENT_PROCESS_CONTROL, {{3, 0}, {3752, 4}}, {6006}},
        {"prctl empty name", Fixed<sarnel_msg_mem_prctl_t>(SARNEL_MSG_MEM_PRCTL, [](auto &r) {
             r.upid = kUpid, r.option = 15, r.name_length = 1;
         }),
         EVENT_PROCESS_CONTROL, {{3752, 15}}, {6006}},
        {"mprotect", Fixed<sarnel_msg_mem_protect_t>(SARNEL_MSG_MEM_PROTECT, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.address = 0x5000, r.length = 4096, r.protection = 7;
         }),
         EVENT_MEMORY_PROTECT, {{508, 0x5000}, {37, 4096}, {3435, 7}}, {}},
        {"ptrace live", Fixed<sarnel_msg_mem_ptrace_t>(SARNEL_MSG_MEM_PTRACE, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.request = 16, r.target_upid = kTarget, r.address = 1, r.data = 2;
         }),
         EVENT_PROCESS_TRACE, {{3, 0}, {3750, 16}, {6, kTarget}, {508, 1}, {3751, 2}}, {}},
        {"ptrace rundown", Fixed<sarnel_msg_mem_ptrace_t>(SARNEL_MSG_MEM_PTRACE, [](auto &r) {
             r.upid = kUpid, r.request = 16, r.target_upid = kTarget, r.rundown = 1;
         }),
         EVENT_PROCESS_TRACE_RUNDOWN, {{6, kTarget}}, {3750, 508, 3751}},
        {"rlimit", Fixed<sarnel_msg_mem_rlimit_t>(SARNEL_MSG_MEM_RLIMIT, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.resource = 4, r.soft_limit = 0, r.hard_limit = ~0ull;
         }),
         EVENT_RESOURCE_LIMIT_CHANGE, {{6289, 4}, {6290, 0}, {6291, ~0ull}}, {}},
        {"remote read through procfs", Fixed<sarnel_msg_mem_user_rw_t>(SARNEL_MSG_MEM_USER_RW, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs, r.target_upid = kTarget, r.address = 0x10, r.length = 32, r.read = 1,
             r.method = MEM_METHOD_PROCFS;
         }),
         EVENT_REMOTE_MEMORY_READ, {{6, kTarget}, {508, 0x10}, {37, 32}, {7111, 0}}, {}},
        {"remote write through process_vm", Fixed<sarnel_msg_mem_user_rw_t>(SARNEL_MSG_MEM_USER_RW, [](auto &r) {
             r.upid = kUpid, r.target_upid = kTarget, r.read = 0, r.method = MEM_METHOD_PROCESS_VM;
         }),
         EVENT_REMOTE_MEMORY_WRITE, {{7111, 1}}, {}},
        {"empty environment", Fixed<sarnel_msg_env_empty_t>(SARNEL_MSG_ENV_EMPTY, [](auto &r) {
             r.upid = kUpid, r.time_ns = kNs;
         }),
         EVENT_EMPTY_ENVIRONMENT, {{1, kFileTime}, {2, kUpid}}, {}},
        {"unmap", Fixed<sarnel_msg_inode_munmap_t>(SARNEL_MSG_INODE_MUNMAP, [](auto &r) {
             r.upid = kUpid, r.time_mono_ns = 77, r.inode = 1234, r.dev = 0x801;
         }),
         EVENT_INODE_UNMAPPED, {{2157, 1234}, {6860, 0x801}, {6472, 77}}, {1}},
        {"rundown marker", Fixed<sarnel_msg_rundown_tgid_t>(SARNEL_MSG_RUNDOWN_TGID, [](auto &r) {
             r.upid = kUpid, r.tgid = 4321;
         }),
         EVENT_PROCESS_RUNDOWN, {{44, 4321}, {6, kUpid}}, {}},
        {"signal to an unknown target", Fixed<sarnel_msg_signal_t>(SARNEL_MSG_SIGNAL, [](auto &r) {
             r.time_ns = kNs, r.sender_upid = kUpid, r.target_upid = 0, r.signal = 10;
         }),
         EVENT_SIGNAL_SENT, {{1, kFileTime}, {2, kUpid}, {6, 0}, {3482, 10}}, {}},
    };
    for (const Case &c : cases) {
        m_Log.Clear();
        EXPECT_EQ(Push(c.Record), 0) << c.Name;
        const auto events = m_Log.Events();
        ASSERT_EQ(events.size(), 1u) << c.Name;
        EXPECT_EQ(events[0].EventId, c.EventId) << c.Name;
        for (const auto &[field, value] : c.Fields) {
            EXPECT_EQ(events[0].Number(field), value) << c.Name << " field " << field;
        }
        for (USHORT field : c.Absent) {
            EXPECT_FALSE(events[0].Has(field)) << c.Name << " field " << field;
        }
    }
}

TEST_F(MemoryEventsTest, ARenameCarriesItsNameAndShortRecordsAreRefusedBeforeTheHandler)
{
    MemoryRecord<sarnel_msg_mem_prctl_t> rename(SARNEL_MSG_MEM_PRCTL);
    rename.F().upid = kUpid;
    rename.F().option = 15;
    rename.F().name_length = 7;
    memcpy(rename.F().name, "mk-new", 7);
    ASSERT_EQ(Push(rename.Build()), 0);
    EXPECT_EQ(Only().Text(6006), "mk-new");

    // One byte short of each kind's minimum: nothing is decoded.
    m_Log.Clear();
    for (ULONG kind : {SARNEL_MSG_MEM_MAP, SARNEL_MSG_MEM_PTRACE, SARNEL_MSG_MEM_SHARED_LIB, SARNEL_MSG_INODE_MMAP,
                       SARNEL_MSG_SIGNAL, SARNEL_MSG_ENV_EMPTY}) {
        std::vector<UCHAR> record(GetBpfMessageKindInfo(kind)->MinimumSize - 1, 0);
        memcpy(record.data(), &kind, 4);
        EXPECT_EQ(Push(record), 0) << kind;
    }
    EXPECT_TRUE(m_Log.Events().empty());
}

// ---- Shared objects and mapped inodes -------------------------------------------------

TEST_F(MemoryEventsTest, SharedLibraryEventsFollowTheRundownFlagAndKeepAnEmptyPath)
{
    for (UCHAR rundown : {0, 1}) {
        for (const std::string path : {"/usr/lib/libmk.so.1", ""}) {
            m_Log.Clear();
            MemoryRecord<sarnel_msg_mem_shared_lib_t> record(SARNEL_MSG_MEM_SHARED_LIB);
            auto &f = record.F();
            f.upid = kUpid, f.time_ns = kNs, f.address = 0x7f0000001000ull, f.uid = 1000, f.gid = 100, f.pid = -3;
            f.metadata.ctime = {12, 34}, f.metadata.inode = 99, f.metadata.dev_id = 0x803;
            f.metadata.dev_mnt_ctr = 5, f.metadata.mnt_ns_id = 4026531840ull, f.metadata.fs_magic = 0xEF53;
            f.rundown = rundown;
            record.Raw(path.c_str(), path.size() + 1);
            ASSERT_EQ(Push(record.Build()), 0);
            const SeenEvent event = Only();
            EXPECT_EQ(event.EventId, rundown ? EVENT_SYNTHETIC_SHARED_OBJECT_LOAD : EVENT_SHARED_OBJECT_LOAD);
            EXPECT_EQ(event.Text(15), path);
            EXPECT_EQ(event.Number(3434), 0x7f0000001000ull);
            EXPECT_EQ(static_cast<LONG64>(event.Number(44)), -3);
            EXPECT_EQ(event.Number(295), 1000u);
            EXPECT_EQ(event.Number(292), 100u);
            EXPECT_EQ(event.Number(4135), 4026531840ull);
            EXPECT_EQ(event.Number(4674), 0xEF53u);
            EXPECT_EQ(event.Number(4098), 5u);
            EXPECT_EQ(event.Number(640), 0x803u);
            EXPECT_EQ(event.Number(2157), 99u);
            EXPECT_EQ(event.Number(6688), 12000000034ull);
        }
    }
}

TEST_F(MemoryEventsTest, InodeMappedCarriesThePathBytesOnlyWhenThereAreSome)
{
    for (const std::string path : {"/usr/lib/libssl.so.3", ""}) {
        m_Log.Clear();
        MemoryRecord<sarnel_msg_inode_mmap_t> record(SARNEL_MSG_INODE_MMAP);
        auto &f = record.F();
        f.upid = kUpid, f.mnt_ns_id = 7, f.time_mono_ns = 88, f.inode = 555, f.dev = 0x10300000ull;
        f.ctime_sec = 2, f.ctime_nsec = 3, f.dev_mnt_ctr = 9, f.type = 1, f.pid = 42;
        if (path.empty()) {
            record.Tlv(TLV_MMAP_PATH, nullptr, 0);
        } else {
            record.Text(TLV_MMAP_PATH, path);
        }
        f.tlv_size = static_cast<ULONG>(record.TailSize());
        ASSERT_EQ(Push(record.Build()), 0);
        const SeenEvent event = Only();
        EXPECT_EQ(event.EventId, EVENT_INODE_MAPPED);
        EXPECT_EQ(event.Text(15), path);
        EXPECT_EQ(event.Has(2448), !path.empty());
        if (!path.empty()) {
            EXPECT_EQ(event.Buffers.at(2448).size(), path.size() + 1);
        }
        EXPECT_EQ(event.Number(44), 42u);
        EXPECT_EQ(event.Number(4135), 7u);
        EXPECT_EQ(event.Number(2157), 555u);
        EXPECT_EQ(event.Number(6860), 0x10300000ull);
        EXPECT_EQ(event.Number(4098), 9u);
        EXPECT_EQ(event.Number(6688), 2000000003ull);
        EXPECT_EQ(event.Number(6472), 88u);
        EXPECT_EQ(event.Number(6958), 1u);
    }
    // Without its TLV: the status, no event.
    m_Log.Clear();
    MemoryRecord<sarnel_msg_inode_mmap_t> bare(SARNEL_MSG_INODE_MMAP);
    bare.Text(TLV_FS_PATH, "/x");
    bare.F().tlv_size = static_cast<ULONG>(bare.TailSize());
    EXPECT_EQ(Call(HandleInodeMmap, bare.Build()), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Log.Events().empty());
}

// ---- Refused exec, chroot, capabilities, environment ----------------------------------

std::vector<UCHAR> EnoexecRecord(const std::string &path)
{
    MemoryRecord<sarnel_msg_enoexec_t> record(SARNEL_MSG_ENOEXEC);
    auto &f = record.F();
    f.upid = kUpid, f.uid = 1000, f.gid = 100, f.mnt_ns_id = 4026531840ull, f.pid = 77;
    record.Text(TLV_FS_PATH, path);
    f.tlv_size = static_cast<ULONG>(record.TailSize());
    return record.Build();
}

TEST_F(MemoryEventsTest, RefusedExecReportsTheNormalisedPathAndRefusesOneTooLong)
{
    ASSERT_EQ(Call(HandleEnoexecMessage, EnoexecRecord("/tmp/a/../x")), STATUS_SUCCESS);
    const SeenEvent event = Only();
    EXPECT_EQ(event.EventId, EVENT_NON_EXECUTABLE_FILE_RUN);
    EXPECT_EQ(event.Text(15), "/tmp/x");
    EXPECT_EQ(event.Buffers.at(2448), (std::vector<UCHAR>{'/', 't', 'm', 'p', '/', 'x', 0}));
    EXPECT_EQ(event.Number(2), kUpid);
    EXPECT_EQ(event.Number(44), 77u);
    EXPECT_EQ(event.Number(295), 1000u);
    EXPECT_EQ(event.Number(292), 100u);
    EXPECT_EQ(event.Number(4135), 4026531840ull);

    struct Case {
        std::string Path;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"/" + std::string(299, 'a'), STATUS_BUFFER_OVERFLOW},
        {"", STATUS_SUCCESS},
        {"relative/x", STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        m_Log.Clear();
        EXPECT_EQ(Call(HandleEnoexecMessage, EnoexecRecord(c.Path)), c.Status) << c.Path;
        EXPECT_TRUE(m_Log.Events().empty()) << c.Path;
    }
}

TEST_F(MemoryEventsTest, PathNormalisationTable)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/a//b/./c/../d", "/a/b/d"}, {"/", "/"}, {"/..", "/"}, {"/a/b/", "/a/b"}, {"//x/../../y", "/y"},
        {"/a/./", "/a"},
    };
    for (const auto &[in, want] : cases) {
        char out[64];
        ULONG n = 0;
        ASSERT_EQ(NormalizeAbsolutePath(in.c_str(), static_cast<ULONG>(in.size()), out, sizeof(out), &n),
                  STATUS_SUCCESS)
            << in;
        EXPECT_EQ(std::string(out, n), want) << in;
    }
    char small[4];
    ULONG n = 0;
    EXPECT_EQ(NormalizeAbsolutePath("/abcdef", 7, small, sizeof(small), &n), STATUS_BUFFER_OVERFLOW);
}

std::vector<UCHAR> ChrootRecord(const std::string &path, USHORT secondType, const std::string &second)
{
    MemoryRecord<sarnel_msg_chroot_t> record(SARNEL_MSG_CHROOT);
    record.F().upid = kUpid;
    record.F().time_ns = kNs;
    record.Text(TLV_FS_PATH, path);
    if (!second.empty()) {
        record.Text(secondType, second);
    }
    record.F().tlv_size = static_cast<ULONG>(record.TailSize());
    return record.Build();
}

TEST_F(MemoryEventsTest, ChrootDropsTrailingSlashesAndTakesOnlyAContainerIdAfterThePath)
{
    struct Case {
        std::string Path;
        std::string Container;
        std::string Root;
    };
    const Case cases[] = {{"/srv/jail/", "", "/srv/jail"}, {"/", "", ""}, {"/srv/c", kHex, "/srv/c"}};
    for (const Case &c : cases) {
        m_Log.Clear();
        ASSERT_EQ(Call(HandleChrootMessage, ChrootRecord(c.Path, TLV_CONTAINER_ID, c.Container)), STATUS_SUCCESS);
        const SeenEvent event = Only();
        EXPECT_EQ(event.EventId, EVENT_CONTAINER_ROOT_CHANGED);
        EXPECT_EQ(event.Text(4147), c.Root) << c.Path;
        EXPECT_EQ(event.Number(1), kFileTime);
        EXPECT_EQ(event.Has(1754), !c.Container.empty()) << c.Path;
        if (!c.Container.empty()) {
            EXPECT_EQ(event.Buffers.at(1754)[0], 0x00);
            EXPECT_EQ(event.Buffers.at(1754)[1], 0x11);
        }
    }
    m_Log.Clear();
    EXPECT_EQ(Call(HandleChrootMessage, ChrootRecord("/srv/jail", TLV_POD_ID, "pod")), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Log.Events().empty());
}

std::vector<UCHAR> CapRecord(const std::string &container)
{
    MemoryRecord<sarnel_msg_cap_change_t> record(SARNEL_MSG_CAP_CHANGE);
    auto &f = record.F();
    f.upid = kUpid, f.time_ns = kNs, f.cap_permitted = 1ull << 21, f.cap_effective = 1ull << 21;
    f.cap_inheritable = 1;
    if (!container.empty()) {
        record.Text(TLV_CONTAINER_ID, container);
    }
    f.tlv_size = static_cast<ULONG>(record.TailSize());
    return record.Build();
}

TEST_F(MemoryEventsTest, CapabilityGainNeedsAContainerIdOfValidLength)
{
    ASSERT_EQ(Call(HandleCapChangeMessage, CapRecord(kHex)), STATUS_SUCCESS);
    const SeenEvent event = Only();
    EXPECT_EQ(event.EventId, EVENT_CONTAINER_CAPABILITIES_GAINED);
    EXPECT_EQ(event.Number(5816), 1ull << 21);
    EXPECT_EQ(event.Number(6029), 1ull << 21);
    EXPECT_EQ(event.Number(6030), 1u);
    EXPECT_EQ(event.Buffers.at(1754).size(), 32u);

    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    m_Log.Clear();
    EXPECT_EQ(Call(HandleCapChangeMessage, CapRecord("0123456")), STATUS_INVALID_PARAMETER);
    EXPECT_NE(trace.Text().find("TLV_CONTAINER_ID data has invalid length 8"), std::string::npos) << trace.Text();
    EXPECT_EQ(Call(HandleCapChangeMessage, CapRecord("")), STATUS_NOT_FOUND);
    EXPECT_NE(trace.Text().find("Failed to get TLV_CONTAINER_ID TLV from BPF message, len 0"), std::string::npos);
    EXPECT_TRUE(m_Log.Events().empty());
}

TEST_F(MemoryEventsTest, CriticalVariableSplitsAtTheFirstEqualsSign)
{
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"LD_PRELOAD=/tmp/x.so", "LD_PRELOAD", "/tmp/x.so"},
        {"HISTFILE", "HISTFILE", ""},
        {"A=b=c", "A", "b=c"},
        // A credential is reported as present, its value left out.
        {"AWS_ACCESS_KEY_ID=AKIAEXAMPLE", "AWS_ACCESS_KEY_ID", "<redacted>"},
    };
    for (const auto &[text, name, value] : cases) {
        m_Log.Clear();
        MemoryRecord<sarnel_msg_env_critical_t> record(SARNEL_MSG_ENV_CRITICAL);
        record.F().timestamp = kNs;
        record.F().upid = kUpid;
        record.F().pid = 5;
        record.Text(TLV_ENV_CRITICAL, text);
        record.F().tlv_size = static_cast<ULONG>(record.TailSize());
        ASSERT_EQ(Push(record.Build()), 0) << text;
        const SeenEvent event = Only();
        EXPECT_EQ(event.EventId, EVENT_CRITICAL_ENVIRONMENT_VARIABLE);
        EXPECT_EQ(event.Text(1039), name);
        EXPECT_EQ(event.Text(1040), value);
        EXPECT_EQ(event.Number(2), kUpid);
        EXPECT_EQ(event.Number(3), 0u);
        EXPECT_EQ(event.Number(1), kFileTime);
    }
}

// ---- The no-path shared-library rundown -------------------------------------------------

struct SelfMapping {
    ULONG64 Start;
    std::string Permissions;
    std::string Path;
};

std::vector<SelfMapping> FileMappingsOfThisProcess()
{
    std::vector<SelfMapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        MapsLine parsed;
        int conversions = 0;
        ParseMapsLine(line.c_str(), static_cast<ULONG>(line.size()), &parsed, &conversions);
        if (conversions == 8 && parsed.Path[0] == '/') {
            out.push_back({parsed.Start, parsed.Permissions, std::string(parsed.Path, parsed.PathLength)});
        }
    }
    return out;
}

class NoPathRecord {
public:
    explicit NoPathRecord(LONG pid) : m_Record(SARNEL_MSG_MEM_SHARED_LIB_NOPATH)
    {
        auto &f = m_Record.F();
        f.upid = kUpid, f.time_ns = kNs, f.uid = 1, f.gid = 2, f.pid = pid, f.exe_dev = 0x803, f.exe_inode = 11;
    }
    NoPathRecord &Entry(ULONG64 start, ULONG64 inode)
    {
        sarnel_mem_shlib_entry_t entry{};
        entry.start = start;
        entry.metadata.inode = inode;
        entry.metadata.dev_id = 0x804;
        entry.metadata.mtime = {1000, static_cast<__s64>(inode)};
        entry.seen_mtime = entry.metadata.mtime;
        m_Record.Raw(&entry, sizeof(entry));
        ++m_Record.F().entry_count;
        return *this;
    }
    std::vector<UCHAR> Build() const { return m_Record.Build(); }

private:
    MemoryRecord<sarnel_msg_mem_shared_lib_nopath_t> m_Record;
};

TEST_F(MemoryEventsTest, NoPathRundownNamesExecutableMappingsFromTheMapsFileOncePerLibrary)
{
    const LONG self = getpid();
    m_Maps.Pids.SetUpid(self, kUpid);
    const auto mappings = FileMappingsOfThisProcess();
    std::vector<SelfMapping> executable;
    const SelfMapping *readOnly = nullptr;
    for (const SelfMapping &m : mappings) {
        if (m.Permissions[2] == 'x') {
            executable.push_back(m);
        } else if (readOnly == nullptr) {
            readOnly = &m;
        }
    }
    if (executable.size() < 2 || readOnly == nullptr) {
        GTEST_SKIP() << "this process maps fewer than two executable files";
    }
    // Two executable mappings, one without 'x', one address nobody maps.
    NoPathRecord record(self);
    record.Entry(executable[0].Start, 100).Entry(readOnly->Start, 101).Entry(executable[1].Start, 102).Entry(1, 103);
    ASSERT_EQ(Push(record.Build()), 0);
    auto events = m_Log.Of(EVENT_SYNTHETIC_SHARED_OBJECT_LOAD);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Text(15), executable[0].Path);
    EXPECT_EQ(events[0].Number(3434), executable[0].Start);
    EXPECT_EQ(events[0].Number(2157), 100u);
    EXPECT_EQ(events[0].Number(44), static_cast<ULONG64>(self));
    EXPECT_EQ(events[0].Number(295), 1u);
    EXPECT_EQ(events[1].Text(15), executable[1].Path);
    EXPECT_EQ(events[1].Number(2157), 102u);

    // The keys carry the mtime the probe copied: the same rundown again
    // reports nothing, a library rebuilt in place (a new mtime) again.
    sarnel_mem_shlib_seen_key_t key{};
    key.exe_dev = 0x803, key.exe_inode = 11, key.lib_dev = 0x804, key.lib_inode = 100, key.lib_mtime = {1000, 100};
    int value = -1;
    EXPECT_EQ(m_Maps.LookupElement(MEM_SEEN_FILES_MAP_ID, &key, sizeof(key), &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(m_Maps.Size(MEM_SEEN_FILES_MAP_ID), 2u);
    m_Log.Clear();
    ASSERT_EQ(Push(record.Build()), 0);
    EXPECT_TRUE(m_Log.Events().empty());
    m_Log.Clear();
    ASSERT_EQ(Push(NoPathRecord(self).Entry(executable[0].Start, 100 + (1ull << 32)).Build()), 0);
    EXPECT_EQ(m_Log.Of(EVENT_SYNTHETIC_SHARED_OBJECT_LOAD).size(), 1u);
}

TEST_F(MemoryEventsTest, NoPathRundownOfAGoneOrReusedPidReportsNothing)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    const LONG self = getpid();
    // The pid now names another process.
    m_Maps.Pids.SetUpid(self, kUpid + 1);
    EXPECT_EQ(Call(HandleSharedLibNoPath, NoPathRecord(self).Entry(1, 1).Build()), STATUS_SUCCESS);
    EXPECT_NE(trace.Text().find("Mismatched {pid, upid} pair during shlib rundown: pid=" + std::to_string(self)),
              std::string::npos)
        << trace.Text();
    // The pid is in the map but its process is gone.
    const LONG gone = 0x3FFFFF;
    m_Maps.Pids.SetUpid(gone, kUpid);
    EXPECT_EQ(Call(HandleSharedLibNoPath, NoPathRecord(gone).Entry(1, 1).Build()), STATUS_SUCCESS);
    EXPECT_NE(trace.Text().find("Failed to find proc entry, pid=" + std::to_string(gone)), std::string::npos);
    // Unknown to the probes: the lookup's status.
    EXPECT_EQ(Call(HandleSharedLibNoPath, NoPathRecord(12345678).Entry(1, 1).Build()), STATUS_NOT_FOUND);
    EXPECT_TRUE(m_Log.Events().empty());
}

TEST(MapsLineTest, ConversionsCountLikeTheReader)
{
    struct Case {
        std::string Line;
        int Conversions;
        std::string Path;
    };
    const Case cases[] = {
        {"7f00-7f10 r-xp 00001000 08:03 1234   /usr/lib/libc.so.6\n", 8, "/usr/lib/libc.so.6"},
        {"7f00-7f10 rw-p 00000000 00:00 0\n", 7, ""},
        {"7f00-7f10 r-xp 00000000 08:03 99 /tmp/lib.so (deleted)", 8, "/tmp/lib.so (deleted)"},
        {"7f00-7f10 r-xp", 3, ""},
        {"garbage", 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        MapsLine parsed;
        int conversions = -1;
        ParseMapsLine(c.Line.c_str(), static_cast<ULONG>(c.Line.size()), &parsed, &conversions);
        EXPECT_EQ(conversions, c.Conversions) << c.Line;
        if (conversions == 8) {
            EXPECT_EQ(std::string(parsed.Path, parsed.PathLength), c.Path);
            EXPECT_EQ(parsed.Start, 0x7f00u);
            EXPECT_EQ(parsed.Major, 8u);
            EXPECT_EQ(parsed.Minor, 3u);
        }
    }
}

} // namespace
