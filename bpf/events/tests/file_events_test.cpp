// The file-system decoders on byte-exact records through the dispatcher, on
// a test bus whose receiver records every field: which consumers each kind
// and client mask reach, the fields of each event, container ids, bad and
// lying paths, and the written-file and integrity fakes.

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "bpf/events/file_events.h"
#include "bpf/events/file_paths.h"
#include "bpf/events/testing/file_records.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kUpid = 0x1111000000000001ull;
constexpr ULONG64 kNs = 1700000000123456789ull;
constexpr ULONG kFs = FS_CLIENT_FILE_SYSTEM;
constexpr ULONG kFim = FS_CLIENT_INTEGRITY;
constexpr ULONG kCe = FS_CLIENT_CONTAINER_ESCAPE;
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class FileEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        m_Seen.Install();
        FakeModel::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        m_Harness = std::make_unique<BusHarness>(FileEventBusSource(),
                                                 std::span<const CLASS_TABLE_ENTRY>(kDecoderClassTable));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        ASSERT_TRUE(WaitUntil([] { return BusTestState::Get().Count("R", "event") >= 2; }));
        m_Seen.Clear();
        m_PreviousHashing = SetFileEventHashing(&m_Written);
        PublishFimProcessor(&m_Fim);
    }
    void TearDown() override
    {
        PublishFimProcessor(nullptr);
        SetFileEventHashing(m_PreviousHashing);
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
            m_Sensor = nullptr;
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }
    // The record through the dispatcher, and the handler's own status.
    NTSTATUS Handle(const std::vector<UCHAR> &record)
    {
        EXPECT_EQ(BpfSensor::HandleBpfMessage(0, m_Sensor, record.data(), record.size()), 0);
        ULONG kind = 0;
        memcpy(&kind, record.data(), 4);
        m_Seen.Clear();
        m_Fim.Clear();
        return GetDefaultBpfKindHandlers()[kind](m_Sensor, 0, record.data() + 8, record.size() - 8, kind);
    }
    static FsRecord Base(ULONG kind, ULONG clients)
    {
        FsRecord record(kind);
        record.Clients(clients).Upid(kUpid).Time(kNs).Process(4242, 1000, 1001).Inode(0100644, 10, 20, 777);
        return record;
    }
    SeenEvent Only(ULONG id)
    {
        const auto events = m_Seen.Events();
        EXPECT_EQ(events.size(), 1u);
        if (events.empty()) {
            return SeenEvent{};
        }
        EXPECT_EQ(events[0].Id, id);
        return events[0];
    }

    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    FileEventRecorder m_Seen;
    RecordingFimProcessor m_Fim;
    RecordingFileEvents m_Written;
    FileEventHashing *m_PreviousHashing = nullptr;
};

// ---- Consumers by kind and mask ---------------------------------------------------

TEST_F(FileEventsTest, EachKindReachesTheConsumersItsMaskNames)
{
    struct Kind {
        ULONG Kind;
        ULONG Event;           // 0: no file-system event of its own
        const char *Integrity; // the integrity operation
        bool Always;           // the file-system side runs whatever the mask
        bool IntegrityOnly;
    };
    const Kind kinds[] = {
        {SARNEL_MSG_FS_ACL, 0, "acl", false, true},
        {SARNEL_MSG_FS_CHATTR, 0, "chattr", false, true},
        {SARNEL_MSG_FS_CHMOD, EVENT_FILE_ATTRIBUTES_CHANGE_INFO, "chmod", false, false},
        {SARNEL_MSG_FS_CHOWN, EVENT_FILE_ATTRIBUTES_CHANGE_INFO, "chown", false, false},
        {SARNEL_MSG_FS_CLOSE, 0, "close", false, false},
        {SARNEL_MSG_FS_LINK, 0, "create", false, true},
        {SARNEL_MSG_FS_MKDIR, EVENT_DIRECTORY_CREATE_INFO, "create", false, false},
        {SARNEL_MSG_FS_MOUNT, EVENT_FILE_SYSTEM_MOUNT_INFO, nullptr, true, false},
        {SARNEL_MSG_FS_OPEN, EVENT_FILE_OPEN_INFO, "create", false, false},
        {SARNEL_MSG_FS_RENAME, EVENT_FILE_RENAME_INFO, "rename", false, false},
        {SARNEL_MSG_FS_RMDIR, 0, "delete", false, true},
        {SARNEL_MSG_FS_STATFS, EVENT_FILE_SYSTEM_STAT_INFO, nullptr, true, false},
        {SARNEL_MSG_FS_UNLINK, EVENT_FILE_DELETE_INFO, "delete", false, false},
    };
    for (const Kind &k : kinds) {
        for (ULONG mask : {0u, kFs, kFim, kCe, kFs | kFim, 0x100u | kFim}) {
            for (bool withFim : {true, false}) {
                PublishFimProcessor(withFim ? &m_Fim : nullptr);
                FsRecord record = Base(k.Kind, mask);
                record.Path("/tmp/a");
                if (k.Kind == SARNEL_MSG_FS_RENAME) {
                    record.Path("/tmp/b");
                }
                const size_t writtenBefore = m_Written.Payloads().size();
                const std::string name = std::to_string(k.Kind) + " mask " + std::to_string(mask) +
                                         (withFim ? " with" : " without") + " processor";
                EXPECT_EQ(Handle(record.Build()), STATUS_SUCCESS) << name;
                const bool fsSide = k.Always || (!k.IntegrityOnly && (mask & (kFs | kCe)) != 0);
                const bool fimSide = withFim && k.Integrity != nullptr && (k.IntegrityOnly || (mask & kFim) != 0);
                std::vector<ULONG> events;
                if (fsSide && k.Event != 0) {
                    events.push_back(k.Event);
                }
                EXPECT_EQ(m_Seen.Ids(), events) << name;
                EXPECT_EQ(m_Fim.Operations(), fimSide ? std::vector<std::string>{k.Integrity}
                                                      : std::vector<std::string>{})
                    << name;
                // Handle runs each record twice: the dispatcher, then the handler.
                const size_t written = m_Written.Payloads().size() - writtenBefore;
                EXPECT_EQ(written, k.Kind == SARNEL_MSG_FS_CLOSE && fsSide ? 2u : 0u) << name;
            }
        }
    }
}

TEST_F(FileEventsTest, FailuresOfEitherSideAreReportedAndTheOtherStillRuns)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    // A relative path ends the file-system side; the integrity side runs.
    FsRecord bad = Base(SARNEL_MSG_FS_UNLINK, kFs | kFim);
    bad.Path("tmp/a");
    EXPECT_EQ(Handle(bad.Build()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Seen.Ids().empty());
    EXPECT_EQ(m_Fim.Operations(), std::vector<std::string>{"delete"});
    EXPECT_NE(trace.Text().find("Error while handling the FileSystemEvents. STATUS=0xC000090B"), std::string::npos)
        << trace.Text();

    // The integrity side failing alone.
    m_Fim.Result = STATUS_INSUFFICIENT_RESOURCES;
    FsRecord good = Base(SARNEL_MSG_FS_UNLINK, kFs | kFim);
    good.Path("/tmp/a");
    EXPECT_EQ(Handle(good.Build()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Seen.Ids(), std::vector<ULONG>{EVENT_FILE_DELETE_INFO});
    EXPECT_NE(trace.Text().find("Error while handling the Fim events."), std::string::npos);
    // The integrity-only kinds hand its status on as it is.
    FsRecord acl = Base(SARNEL_MSG_FS_ACL, 0);
    EXPECT_EQ(Handle(acl.Build()), STATUS_INSUFFICIENT_RESOURCES);

    // Mount and statfs return the builder's status.
    FsRecord statfs = Base(SARNEL_MSG_FS_STATFS, 0);
    EXPECT_EQ(Handle(statfs.Build()), STATUS_NOT_FOUND);
    FsRecord mount = Base(SARNEL_MSG_FS_MOUNT, 0);
    EXPECT_EQ(Handle(mount.Build()), STATUS_NOT_FOUND);
    EXPECT_NE(trace.Text().find("Failed to get FS path TLV"), std::string::npos);
}

TEST_F(FileEventsTest, TheWrittenFileSideIsNotBuiltAndSaysSoOnce)
{
    SetFileEventHashing(nullptr);
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    // A record the integrity side takes is handled, not dropped.
    FsRecord close = Base(SARNEL_MSG_FS_CLOSE, kFs | kFim);
    close.Path("/tmp/a").Path("/");
    const ULONG64 dropped = m_Loader.Dropped(SARNEL_MSG_FS_CLOSE);
    EXPECT_EQ(Handle(close.Build()), STATUS_SUCCESS);
    EXPECT_EQ(Handle(close.Build()), STATUS_SUCCESS);
    EXPECT_EQ(m_Fim.Operations(), std::vector<std::string>{"close"});
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_FS_CLOSE), dropped);
    // One that nothing in this build takes (no integrity client, or no
    // processor yet) is counted as dropped and said once, as a kind
    // without a decoder is.
    FsRecord only = Base(SARNEL_MSG_FS_CLOSE, kFs);
    only.Path("/tmp/a").Path("/");
    EXPECT_EQ(Handle(only.Build()), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Handle(only.Build()), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(m_Fim.Operations().empty());
    PublishFimProcessor(nullptr);
    EXPECT_EQ(Handle(close.Build()), STATUS_NOT_IMPLEMENTED);
    PublishFimProcessor(&m_Fim);
    EXPECT_EQ(m_Loader.Dropped(SARNEL_MSG_FS_CLOSE), dropped + 3);
    const std::string text = trace.Text();
    for (const std::string line :
         {"The file-written event is not built in this sensor", "No decoder for message 'SARNEL_MSG_FS_CLOSE' [30]"}) {
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    }
    EXPECT_EQ(text.find("Error while handling the FileSystemEvents"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to handle message"), std::string::npos) << text;
    // An integrity failure beside it is still an error.
    m_Fim.Result = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Handle(close.Build()), STATUS_UNSUCCESSFUL);
    m_Fim.Result = STATUS_SUCCESS;
    close = Base(SARNEL_MSG_FS_CLOSE, kFs);
    close.Path("/tmp/a").Path("/");
    SetFileEventHashing(&m_Written);
    // The fake keeps the payload as it came.
    const std::vector<UCHAR> record = close.Build();
    EXPECT_EQ(Handle(record), STATUS_SUCCESS);
    EXPECT_EQ(m_Written.Payloads().back(), std::vector<UCHAR>(record.begin() + 8, record.end()));
}

// ---- Fields ----------------------------------------------------------------------------

TEST_F(FileEventsTest, DirectoryCreateAndDeleteFields)
{
    FsRecord mkdir = Base(SARNEL_MSG_FS_MKDIR, kFs);
    mkdir.Inode(040755, 10, 20, 5).Path("/tmp//d/");
    EXPECT_EQ(Handle(mkdir.Build()), STATUS_SUCCESS);
    SeenEvent event = Only(EVENT_DIRECTORY_CREATE_INFO);
    EXPECT_EQ(event.Text(104), "/tmp/d");
    EXPECT_EQ(event.Text(15), "/tmp/d");
    EXPECT_EQ(event.Number(905), 2u);
    EXPECT_EQ(event.Number(106), 0755u);
    EXPECT_EQ(event.Number(107), 10u);
    EXPECT_EQ(event.Number(108), 20u);
    EXPECT_EQ(event.Number(5), 0u);
    EXPECT_EQ(event.Number(1), kNs / 100 + 116444736000000000ull);
    EXPECT_EQ(event.Number(2), kUpid);
    EXPECT_EQ(event.Number(3), 0u);

    // A deleted path gets no suffix; a truncated one does.
    const struct {
        ULONG Flags;
        const char *Path;
    } cases[] = {{FS_PATH_TARGET_DELETED, "/tmp/f"},
                 {FS_PATH_TARGET_TRUNCATED, "/tmp/f (truncated)"},
                 {FS_PATH_SOURCE_TRUNCATED, "/tmp/f"}};
    for (const auto &c : cases) {
        FsRecord unlink = Base(SARNEL_MSG_FS_UNLINK, kFs);
        unlink.Inode(0, 0, 0, 0).PathFlags(c.Flags).Path("/tmp/f");
        EXPECT_EQ(Handle(unlink.Build()), STATUS_SUCCESS);
        event = Only(EVENT_FILE_DELETE_INFO);
        EXPECT_EQ(event.Text(15), c.Path) << c.Flags;
        for (USHORT id : {106, 107, 108, 1528, 1529, 5416}) {
            EXPECT_EQ(event.Number(id), 0u) << id;
        }
    }
}

TEST_F(FileEventsTest, OpenThrowsCreateFirstWhenTheFileWasCreated)
{
    const struct {
        LONG Flags;
        UCHAR Created;
        std::vector<ULONG> Events;
        ULONG Access;
    } cases[] = {
        {O_RDWR | O_CREAT, 1, {EVENT_FILE_CREATE_INFO, EVENT_FILE_OPEN_INFO}, 2},
        {O_RDONLY, 0, {EVENT_FILE_OPEN_INFO}, 0},
        {O_WRONLY | O_APPEND | static_cast<LONG>(0x80000000), 0, {EVENT_FILE_OPEN_INFO}, 1},
    };
    for (const auto &c : cases) {
        FsRecord open = Base(SARNEL_MSG_FS_OPEN, kFs);
        open.Set<LONG>(128, c.Flags).Set<UCHAR>(136, c.Created).Inode(0100640, 10, 20, 9).Path("/tmp/./n");
        EXPECT_EQ(Handle(open.Build()), STATUS_SUCCESS);
        const auto events = m_Seen.Events();
        ASSERT_EQ(m_Seen.Ids(), c.Events);
        const SeenEvent &opened = events.back();
        EXPECT_EQ(opened.Text(15), "/tmp/n");
        EXPECT_EQ(opened.Number(116), c.Access);
        EXPECT_EQ(opened.Number(4861), static_cast<ULONG64>(static_cast<LONG64>(c.Flags)));
        EXPECT_EQ(opened.Number(106), 0640u);
        EXPECT_EQ(opened.Number(2410), 1u);
        if (c.Created != 0) {
            EXPECT_EQ(events[0].Text(15), "/tmp/n");
            EXPECT_EQ(events[0].Number(106), 0640u);
            EXPECT_EQ(events[0].Number(107), 10u);
        }
    }
    // A name that is not UTF-8 still gets its event, as hexadecimal text.
    FsRecord odd = Base(SARNEL_MSG_FS_OPEN, kFs);
    const UCHAR name[] = {'/', 't', 0xFF, 0};
    odd.Tlv(TLV_FS_PATH, name, 4);
    EXPECT_EQ(Handle(odd.Build()), STATUS_SUCCESS);
    EXPECT_EQ(Only(EVENT_FILE_OPEN_INFO).Text(15), "2F74FF");
    // File type codes from the mode.
    const std::pair<ULONG, ULONG> types[] = {{0100000, 1}, {040000, 2}, {060000, 3}, {020000, 4},
                                             {0120000, 5}, {0140000, 6}, {010000, 7}, {0, 0}};
    for (const auto &[mode, code] : types) {
        FsRecord open = Base(SARNEL_MSG_FS_OPEN, kFs);
        open.Inode(mode | 0600, 0, 0, 1).Path("/x");
        EXPECT_EQ(Handle(open.Build()), STATUS_SUCCESS);
        EXPECT_EQ(Only(EVENT_FILE_OPEN_INFO).Number(2410), code) << mode;
    }
}

TEST_F(FileEventsTest, RenameCarriesBothPathsAndTheMovedObject)
{
    FsRecord rename = Base(SARNEL_MSG_FS_RENAME, kFs);
    const ULONG kernelDev = (259u << 20) | 3u; // major 259, minor 3
    rename.Set<ULONG>(128, 0xABCD)
        .Set<ULONG64>(32, 0xF0000001ull)
        .Set<ULONG64>(40, 0xEF53)
        .Set<ULONG>(52, kernelDev)
        .Set<LONG64>(96, 1700000000)
        .Set<LONG64>(104, 5)
        .PathFlags(FS_PATH_SOURCE_TRUNCATED)
        .Path("/tmp/old")
        .Path("/tmp/new/../n2");
    EXPECT_EQ(Handle(rename.Build()), STATUS_SUCCESS);
    const SeenEvent event = Only(EVENT_FILE_RENAME_INFO);
    EXPECT_EQ(event.Text(16), "/tmp/old (truncated)");
    EXPECT_EQ(event.Text(15), "/tmp/n2");
    EXPECT_EQ(event.Number(295), 1000u);
    EXPECT_EQ(event.Number(292), 1001u);
    EXPECT_EQ(event.Number(4135), 0xF0000001ull);
    EXPECT_EQ(event.Number(4674), 0xEF53u);
    EXPECT_EQ(event.Number(4098), 0xABCDu);
    EXPECT_EQ(event.Number(640), static_cast<ULONG>(makedev(259, 3)));
    EXPECT_EQ(event.Number(2157), 777u);
    EXPECT_EQ(event.Number(6688), 1700000000000000005ull);
    EXPECT_EQ(event.Number(114), 1700000000000000005ull / 100 + 116444736000000000ull);
    EXPECT_EQ(event.Number(44), 4242u);
    EXPECT_EQ(event.Number(106), 0644u);
}

TEST_F(FileEventsTest, AttributeChangesWithAclsAndContainerIds)
{
    std::vector<UCHAR> acl(8, 0x11);
    struct Case {
        const char *Name;
        ULONG Kind;
        ULONG Clients;
        bool Acls;
        std::string ContainerTlv; // empty: none; "fs": another TLV
        NTSTATUS Status;
        size_t IdBytes; // ~0: field absent
    };
    const Case cases[] = {
        {"chmod", SARNEL_MSG_FS_CHMOD, kFs, false, "", STATUS_SUCCESS, ~size_t{0}},
        {"chmod with ACLs", SARNEL_MSG_FS_CHMOD, kFs, true, "", STATUS_SUCCESS, ~size_t{0}},
        {"chmod for CE", SARNEL_MSG_FS_CHMOD, kCe, true, kHex, STATUS_SUCCESS, 32},
        {"chown for CE", SARNEL_MSG_FS_CHOWN, kCe, false, kHex, STATUS_SUCCESS, 32},
        {"63 digits", SARNEL_MSG_FS_CHMOD, kCe, false, kHex.substr(1), STATUS_SUCCESS, 0},
        {"not hex", SARNEL_MSG_FS_CHOWN, kCe, false, std::string(64, 'g'), STATUS_SUCCESS, 0},
        {"CE without id", SARNEL_MSG_FS_CHMOD, kCe, false, "", STATUS_SUCCESS, ~size_t{0}},
        {"CE, another TLV", SARNEL_MSG_FS_CHMOD, kCe, false, "fs", STATUS_UNSUCCESSFUL, ~size_t{0}},
        {"FS ignores the id", SARNEL_MSG_FS_CHOWN, kFs, false, kHex, STATUS_SUCCESS, ~size_t{0}},
    };
    for (const Case &c : cases) {
        TraceCapture trace(TRACE_LEVEL_VERBOSE);
        FsRecord record = Base(c.Kind, c.Clients);
        record.Inode(0100751, 10, 20, 1);
        if (c.Kind == SARNEL_MSG_FS_CHMOD) {
            record.Set<USHORT>(128, 0600).Set<LONG>(136, c.Acls ? 0x8000 : 0);
        } else {
            record.Set<ULONG>(128, 33).Set<ULONG>(132, 44);
        }
        record.Path("/etc/x");
        if (c.Acls) {
            record.Tlv(TLV_FS_ACL_NEW, acl.data(), 8).Tlv(TLV_FS_ACL_OLD, acl.data(), 8);
        }
        if (c.ContainerTlv == "fs") {
            record.Text(TLV_FS_TYPE, "ext4");
        } else if (!c.ContainerTlv.empty()) {
            record.Text(TLV_CONTAINER_ID, c.ContainerTlv);
        }
        EXPECT_EQ(Handle(record.Build()), c.Status) << c.Name;
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(m_Seen.Ids().empty()) << c.Name;
            EXPECT_NE(trace.Text().find("Error reading container id from tlv: STATUS=0xC0000225"), std::string::npos)
                << c.Name << trace.Text();
            continue;
        }
        const SeenEvent event = Only(EVENT_FILE_ATTRIBUTES_CHANGE_INFO);
        EXPECT_EQ(event.Text(15), "/etc/x") << c.Name;
        EXPECT_EQ(event.Number(6596), c.Clients) << c.Name;
        if (c.Kind == SARNEL_MSG_FS_CHMOD) {
            EXPECT_EQ(event.Number(5116), 0u);
            EXPECT_EQ(event.Number(106), 0600u);
            EXPECT_EQ(event.Number(107), 10u);
            EXPECT_EQ(event.Number(108), 20u);
        } else {
            EXPECT_EQ(event.Number(5116), 1u);
            EXPECT_EQ(event.Number(106), 0751u);
            EXPECT_EQ(event.Number(107), 33u);
            EXPECT_EQ(event.Number(108), 44u);
        }
        if (c.IdBytes == ~size_t{0}) {
            EXPECT_FALSE(event.Has(1754)) << c.Name;
        } else {
            ASSERT_TRUE(event.Has(1754)) << c.Name;
            const auto &bytes = event.Bytes.at(1754);
            ASSERT_EQ(bytes.size(), c.IdBytes) << c.Name;
            if (c.IdBytes == 32) {
                EXPECT_EQ(bytes[0], 0x00);
                EXPECT_EQ(bytes[1], 0x11);
                EXPECT_EQ(bytes[31], 0xFF);
            }
        }
    }
}

TEST_F(FileEventsTest, MountTakesItsTlvsAsTheyStand)
{
    struct Case {
        const char *Name;
        bool Device;
        bool FsType;
        std::string Container;
        ULONG64 ContainerTime;
        UCHAR Late;
    };
    const Case cases[] = {
        {"all", true, true, kHex, 200000000, 1},
        {"young container", true, true, kHex, 50000000, 0},
        {"path only", false, false, "", 0, 0},
        {"type only", false, true, "", 0, 0},
    };
    for (const Case &c : cases) {
        FsRecord mount = Base(SARNEL_MSG_FS_MOUNT, kFs);
        mount.Set<ULONG64>(128, 0x8000000000000001ull).Set<ULONG64>(136, c.ContainerTime);
        // Taken as it stands: no normalisation.
        mount.Path("/mnt//x/");
        if (c.Device) {
            mount.Text(TLV_DEV_NAME, "tmpfs");
        }
        if (c.FsType) {
            mount.Text(TLV_FS_TYPE, "tmpfs");
        }
        if (!c.Container.empty()) {
            mount.Text(TLV_CONTAINER_ID, c.Container);
        }
        EXPECT_EQ(Handle(mount.Build()), STATUS_SUCCESS) << c.Name;
        const SeenEvent event = Only(EVENT_FILE_SYSTEM_MOUNT_INFO);
        EXPECT_EQ(event.Text(388), "/mnt//x/") << c.Name;
        EXPECT_EQ(event.Has(925), c.Device) << c.Name;
        EXPECT_EQ(event.Has(939), c.FsType) << c.Name;
        EXPECT_EQ(event.Number(5), 0x8000000000000001ull) << c.Name;
        EXPECT_EQ(event.Number(938), 0u) << c.Name;
        EXPECT_EQ(event.Number(6596), kFs) << c.Name;
        EXPECT_EQ(event.Has(1754), !c.Container.empty()) << c.Name;
        if (!c.Container.empty()) {
            EXPECT_EQ(event.Bytes.at(1754).size(), 32u) << c.Name;
            EXPECT_EQ(event.Number(6025), c.Late) << c.Name;
        } else {
            EXPECT_FALSE(event.Has(6025)) << c.Name;
        }
    }
    // A path that is not UTF-8 becomes hexadecimal text.
    FsRecord odd = Base(SARNEL_MSG_FS_MOUNT, 0);
    const UCHAR bytes[] = {'/', 0xFF, 0};
    odd.Tlv(TLV_FS_PATH, bytes, 3);
    EXPECT_EQ(Handle(odd.Build()), STATUS_SUCCESS);
    EXPECT_EQ(Only(EVENT_FILE_SYSTEM_MOUNT_INFO).Text(388), "2FFF00");
}

TEST_F(FileEventsTest, RecordsThatLieAboutTheirTlvsEndWithoutAnEvent)
{
    FsRecord open = Base(SARNEL_MSG_FS_OPEN, kFs);
    open.Path("/tmp/a");
    // tlv_size beyond the record: only the bytes present are read.
    const std::vector<UCHAR> record = open.Build(0xFFFFFF);
    std::vector<UCHAR> cut(record.begin(), record.end() - 3);
    EXPECT_EQ(Handle(cut), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Seen.Ids().empty());
    // tlv_size smaller than the path TLV.
    EXPECT_EQ(Handle(open.Build(6)), STATUS_UNSUCCESSFUL);
    // A minimum-size record with no TLVs at all.
    EXPECT_EQ(Handle(Base(SARNEL_MSG_FS_UNLINK, kFs).Build()), STATUS_UNSUCCESSFUL);
    // The same record, honest, is decoded.
    EXPECT_EQ(Handle(record.size() > 0 ? open.Build() : record), STATUS_SUCCESS);
    EXPECT_EQ(m_Seen.Ids(), std::vector<ULONG>{EVENT_FILE_OPEN_INFO});
    // Below the kind's minimum size the dispatcher refuses it.
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    const std::vector<UCHAR> shorter(record.begin(), record.begin() + 100);
    EXPECT_EQ(BpfSensor::HandleBpfMessage(0, m_Sensor, shorter.data(), shorter.size()), 0);
    EXPECT_NE(trace.Text().find("smaller than the minimum expected entry size"), std::string::npos);
}

// An FS_ACL record decoded into what the integrity side takes from it: the
// path, both modes, the type and both ACLs; malformed ACL TLVs refused.
TEST(FsAclRecords, TheChangeIsReadWithBothAcls)
{
    const std::vector<fs_acl_entry_t> before = {{1, 6, 0}, {4, 4, 0}, {32, 4, 0}};
    const std::vector<fs_acl_entry_t> after = {{1, 6, 0}, {2, 7, 1234}, {4, 4, 0}, {16, 7, 0}, {32, 0, 0}};
    const std::vector<UCHAR> oldAcl = AclValue(before);
    const std::vector<UCHAR> newAcl = AclValue(after);
    const std::vector<UCHAR> unknown = AclValue({}, true);
    std::vector<UCHAR> overrun = AclValue(after);
    overrun.resize(overrun.size() - 8); // its count says 5 entries, 4 follow
    const std::vector<UCHAR> shortHead(6, 0);
    struct Case {
        const char *Name;
        std::string Path;
        const std::vector<UCHAR> *New; // null: no TLV
        const std::vector<UCHAR> *Old;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {"both ACLs", "/srv//data/./f", &newAcl, &oldAcl, STATUS_SUCCESS},
        {"old one unknown", "/srv/data/f", &newAcl, &unknown, STATUS_SUCCESS},
        {"no old ACL TLV", "/srv/data/f", &newAcl, nullptr, STATUS_UNSUCCESSFUL},
        {"no ACL TLVs", "/srv/data/f", nullptr, nullptr, STATUS_UNSUCCESSFUL},
        {"count past the TLV", "/srv/data/f", &overrun, &oldAcl, STATUS_UNSUCCESSFUL},
        {"head cut short", "/srv/data/f", &newAcl, &shortHead, STATUS_UNSUCCESSFUL},
        {"relative path", "srv/data/f", &newAcl, &oldAcl, STATUS_INVALID_LOCAL_PORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        FsRecord record(SARNEL_MSG_FS_ACL);
        record.Inode(0100770, 10, 20, 7).Set<USHORT>(128, 0640).Set<LONG>(136, SARNEL_FS_ACL_TYPE_ACCESS);
        record.Path(c.Path);
        for (const auto &[type, value] : {std::pair{TLV_FS_ACL_NEW, c.New}, std::pair{TLV_FS_ACL_OLD, c.Old}}) {
            if (value != nullptr) {
                record.Tlv(static_cast<USHORT>(type), value->data(), static_cast<USHORT>(value->size()));
            }
        }
        const std::vector<UCHAR> bytes = record.Build();
        FsAclChange change;
        ASSERT_EQ(ReadFsAclChange(bytes.data() + 8, bytes.size() - 8, &change), c.Status);
        if (!NT_SUCCESS(c.Status)) {
            continue;
        }
        EXPECT_STREQ(change.Path, "/srv/data/f");
        EXPECT_EQ(change.OldMode, 0640u);
        EXPECT_EQ(change.NewMode, 0770u);
        EXPECT_EQ(change.AclType, SARNEL_FS_ACL_TYPE_ACCESS);
        EXPECT_FALSE(change.NewAcl.Uncached);
        ASSERT_EQ(change.NewAcl.Count, after.size());
        for (ULONG i = 0; i < change.NewAcl.Count; ++i) {
            const FsAclEntry entry = change.NewAcl.Entry(i);
            EXPECT_EQ(entry.Tag, after[i].tag);
            EXPECT_EQ(entry.Permissions, after[i].perm);
            EXPECT_EQ(entry.Id, after[i].id);
        }
        if (c.Old == &unknown) {
            EXPECT_TRUE(change.OldAcl.Uncached);
            EXPECT_EQ(change.OldAcl.Count, 0u);
            continue;
        }
        EXPECT_FALSE(change.OldAcl.Uncached);
        ASSERT_EQ(change.OldAcl.Count, before.size());
        EXPECT_EQ(change.OldAcl.Entry(2).Tag, 32);
        EXPECT_EQ(change.OldAcl.Entry(2).Permissions, 4);
    }
    // Shorter than the fixed part: nothing is read.
    FsRecord whole(SARNEL_MSG_FS_ACL);
    const std::vector<UCHAR> bytes = whole.Path("/a").Build();
    FsAclChange change;
    EXPECT_EQ(ReadFsAclChange(bytes.data() + 8, 143, &change), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(change.Path, nullptr);
}

} // namespace

namespace {

// The test bus declares each field as the built-in configurations do, so
// the widths the builders supply are the ones the sensor runs with.
TEST(FileEventSchema, TheBuiltInConfigurationsDeclareTheFieldsAsTheTestBusDoes)
{
    for (const char *name : {"configzero.qvconf", "safemode.qvconf"}) {
        std::ifstream in(std::string(QV_CONFIG_SOURCE_DIR) + "/" + name);
        ASSERT_TRUE(in.good()) << name;
        std::map<int, std::string> types;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string keyword, fieldName, typeWord, type;
            int id = 0;
            if (words >> keyword >> id >> fieldName >> typeWord >> type && keyword == "field" && typeWord == "type") {
                EXPECT_EQ(types.count(id), 0u) << name << ": field " << id << " declared twice";
                types[id] = type;
            }
        }
        for (const FileEventField &field : FileEventFields()) {
            ASSERT_EQ(types.count(field.Id), 1u) << name << ": field " << field.Id << " (" << field.Name << ")";
            EXPECT_EQ(types[field.Id], field.Type) << name << ": field " << field.Id << " (" << field.Name << ")";
        }
    }
}

} // namespace
