// Critical files: the maps filled into real tries and hashes of the
// programs' shapes, over a stand-in host folder; the records' events on the
// test bus (several ids, an invalid one, the hosts content and its limit, a
// rescan); the initial hosts event; the device-name prefixes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "bpf/events/critical_files.h"
#include "bpf/events/testing/file_records.h"
#include "bpf/events/testing/kernel_map_set.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

constexpr ULONG64 kUpid = 0x2222000000000002ull;
constexpr ULONG64 kNs = 1700000000000000000ull;

ULONG KernelDev(dev_t dev) { return (major(dev) << 20) | minor(dev); }
// Devices and inodes are compared in stat's encoding.
ULONG StatDev(dev_t dev) { return static_cast<ULONG>(dev); }

// A stand-in host: some of the files, every folder but /etc/audit.
class HostFolder {
public:
    HostFolder()
    {
        for (const char *dir : {"etc/ssh", "etc/rc.d", "lib"}) {
            fs::create_directories(m_Root.Path() / dir);
        }
        for (const char *file : {"etc/hosts", "etc/passwd", "etc/shadow", "etc/group", "lib/ld.so"}) {
            Write(file, std::string("content of ") + file + "\n");
        }
        SetCriticalFilesHostRootForTest(m_Root.Path().c_str());
    }
    ~HostFolder() { SetCriticalFilesHostRootForTest(nullptr); }
    void Write(const char *file, const std::string &text) const
    {
        std::ofstream(m_Root.Path() / file, std::ios::binary) << text;
    }
    fs::path Path(const char *file) const { return m_Root.Path() / file; }

private:
    TempRoot m_Root;
};

std::vector<KernelMapSet::Spec> CriticalFileMapSpecs()
{
    return {
        {"cf_devino_map", BPF_MAP_TYPE_HASH, sizeof(devino), sizeof(cf_file_info), 40},
        {"cf_active_files", BPF_MAP_TYPE_ARRAY, 4, sizeof(cf_active_files), 2},
        {"cf_path_trie", BPF_MAP_TYPE_LPM_TRIE, sizeof(cf_path_trie_key), sizeof(cf_file_info), 255},
        {"cf_file_name_trie", BPF_MAP_TYPE_LPM_TRIE, sizeof(cf_file_name_trie_key), sizeof(cf_file_name), 255},
        {"dev_to_mnt_ctr", BPF_MAP_TYPE_HASH, 4, 4, 64},
        {"mnt_devname_prefix_trie", BPF_MAP_TYPE_LPM_TRIE, sizeof(mnt_dev_trie_key), sizeof(mnt_dev_trie_value), 6},
    };
}

// The trie's answer for a text as the programs ask: the whole text and its NUL.
bool LookupPath(int fd, const std::string &path, cf_file_info *value)
{
    cf_path_trie_key key{};
    key.prefixlen = static_cast<__u32>(8 * sizeof(key.data));
    memcpy(key.data, path.c_str(), std::min(path.size() + 1, sizeof(key.data)));
    return bpf_map_lookup_elem(fd, &key, value) == 0;
}

TEST(CriticalFilePaths, TheTableNeedsFortyPathEntries)
{
    EXPECT_EQ(CriticalPathsAddEntry(), 40u);
    EXPECT_EQ(CriticalPathsMapEntryCount(), 6u);
    const CriticalFileRow *rows = GetCriticalFileRows();
    EXPECT_STREQ(rows[2].Path, "/etc/hosts");
    EXPECT_TRUE(rows[2].HasContent && rows[2].Initial);
    for (ULONG i = 0; i < CRITICAL_FILE_COUNT; ++i) {
        EXPECT_EQ(rows[i].ReportMask, i >= 7 && i <= 10 ? 3u : 2u) << rows[i].Path;
    }
}

class CriticalFileMapsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Maps.Ok()) {
            GTEST_SKIP() << "BPF maps cannot be created here: " << m_Maps.Error();
        }
        GetCriticalFileState().Reset();
    }
    HostFolder m_Host;
    KernelMapSet m_Maps{CriticalFileMapSpecs()};
};

TEST_F(CriticalFileMapsTest, FillWritesFilesAndParentsIntoRealTries)
{
    // A mount counter for the folder's device shows in every entry on it.
    struct stat hosts {};
    ASSERT_EQ(stat(m_Host.Path("etc/hosts").c_str(), &hosts), 0);
    const __u32 device = KernelDev(hosts.st_dev);
    const __u32 counter = 7;
    ASSERT_EQ(bpf_map_update_elem(m_Maps.Fd("dev_to_mnt_ctr"), &device, &counter, 0), 0);

    ASSERT_EQ(PopulateCriticalFileMaps(&GetCriticalFileState(), &m_Maps), STATUS_SUCCESS);
    EXPECT_EQ(GetCriticalFileState().FilesAdded(), CRITICAL_FILE_COUNT);

    // 14 files and 6 folders, each an exact entry with its NUL.
    EXPECT_EQ(m_Maps.Keys("cf_path_trie").size(), 20u);
    const int trie = m_Maps.Fd("cf_path_trie");
    cf_file_info value{};
    ASSERT_TRUE(LookupPath(trie, "/etc/hosts", &value));
    EXPECT_EQ(value.cfid, 1u << 2);
    EXPECT_EQ(value.modified_mask, 1u << 2);
    EXPECT_EQ(value.accessed_mask, 0u);
    EXPECT_EQ(value.file_flags, 2u);
    EXPECT_EQ(value.mnt_count, counter);
    ASSERT_TRUE(LookupPath(trie, "/etc/shadow", &value));
    EXPECT_EQ(value.accessed_mask, 1u << 10);
    EXPECT_EQ(value.file_flags, 3u);
    // A folder holds every file under it; "/" all of them.
    ASSERT_TRUE(LookupPath(trie, "/etc", &value));
    EXPECT_EQ(value.cfid, 0x1FFFu);
    EXPECT_EQ(value.accessed_mask, 0x780u);
    ASSERT_TRUE(LookupPath(trie, "/", &value));
    EXPECT_EQ(value.cfid, 0x3FFFu);
    ASSERT_TRUE(LookupPath(trie, "/etc/rc.d", &value));
    EXPECT_EQ(value.cfid, 1u << 9);
    // A missing file keeps its path entry; names that are not there match nothing.
    ASSERT_TRUE(LookupPath(trie, "/etc/my.cnf", &value));
    EXPECT_EQ(value.mnt_count, 0u);
    EXPECT_FALSE(LookupPath(trie, "/etc/hostsx", &value));
    EXPECT_FALSE(LookupPath(trie, "/et", &value));
    EXPECT_FALSE(LookupPath(trie, "/etc/host", &value));

    // Names: files and folders, not "/".
    std::set<std::string> names;
    for (const auto &key : m_Maps.Keys("cf_file_name_trie")) {
        cf_file_name_trie_key name{};
        memcpy(&name, key.data(), sizeof(name));
        EXPECT_EQ(name.prefixlen, 8 * (strlen(name.data) + 1)) << name.data;
        names.insert(name.data);
    }
    EXPECT_EQ(names, (std::set<std::string>{"audit", "audit.rules", "etc", "group", "hosts", "ld.so.conf",
                                            "ld.so.preload", "my.cnf", "passwd", "rc.common", "rc.local", "rc.d",
                                            "shadow", "ssh", "sshd_config", "sudoers", "lib", "ld.so"}));

    // Device and inode entries: present files and folders only.
    std::set<std::pair<__u32, __u64>> devinos;
    for (const auto &key : m_Maps.Keys("cf_devino_map")) {
        devino entry{};
        memcpy(&entry, key.data(), sizeof(entry));
        devinos.insert({entry.device, entry.inode_nr});
    }
    std::set<std::pair<__u32, __u64>> expected;
    for (const char *path : {"", "etc", "etc/ssh", "etc/rc.d", "lib", "etc/hosts", "etc/passwd", "etc/shadow",
                             "etc/group", "lib/ld.so"}) {
        struct stat info {};
        ASSERT_EQ(stat(m_Host.Path(path).c_str(), &info), 0) << path;
        expected.insert({StatDev(info.st_dev), info.st_ino});
    }
    EXPECT_EQ(devinos, expected);
    devino hostsKey{};
    hostsKey.device = StatDev(hosts.st_dev);
    hostsKey.inode_nr = hosts.st_ino;
    ASSERT_EQ(bpf_map_lookup_elem(m_Maps.Fd("cf_devino_map"), &hostsKey, &value), 0);
    EXPECT_EQ(value.cfid, 1u << 2);

    // Active files: any device, then the root's device and inode.
    struct stat root {};
    ASSERT_EQ(stat(m_Host.Path("").c_str(), &root), 0);
    for (__u32 index : {0u, 1u}) {
        cf_active_files active{};
        ASSERT_EQ(bpf_map_lookup_elem(m_Maps.Fd("cf_active_files"), &index, &active), 0);
        EXPECT_EQ(active.cfid, 0x3FFFu);
        EXPECT_EQ(active.devino.device, index == 0 ? 0u : StatDev(root.st_dev));
        EXPECT_EQ(active.devino.inode_nr, index == 0 ? 0u : root.st_ino);
    }

    // A refill after a file went forgets its device and inode, not its path.
    fs::remove(m_Host.Path("etc/shadow"));
    ASSERT_EQ(PopulateCriticalFileMaps(&GetCriticalFileState(), &m_Maps), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.Keys("cf_devino_map").size(), expected.size() - 1);
    EXPECT_EQ(m_Maps.Keys("cf_path_trie").size(), 20u);
}

TEST_F(CriticalFileMapsTest, DeviceNamePrefixesOfContainerEngines)
{
    ASSERT_EQ(InitializeContainerEnginePrefixMap(nullptr, &m_Maps), STATUS_SUCCESS);
    EXPECT_EQ(m_Maps.Keys("mnt_devname_prefix_trie").size(), 6u);
    const struct {
        const char *Device;
        int Found;
        UCHAR FilterOut;
    } cases[] = {
        {"/var/lib/docker/overlay2/abc/merged", 0, 1}, {"/var/lib/docker/volumes/v/_data", 0, 0},
        {"/run/containerd/io.containerd", 0, 1},     {"/dev/pts/3", 0, 1},
        {"/var/lib/containers/storage", 0, 1},       {"/dev/sda1", -1, 0},
        {"/var/lib/docker", -1, 0},
    };
    for (const auto &c : cases) {
        mnt_dev_trie_key key{};
        key.prefixlen = 8 * sizeof(key.data);
        memcpy(key.data, c.Device, std::min(strlen(c.Device), sizeof(key.data)));
        mnt_dev_trie_value value{};
        const int found = bpf_map_lookup_elem(m_Maps.Fd("mnt_devname_prefix_trie"), &key, &value);
        EXPECT_EQ(found == 0 ? 0 : -1, c.Found) << c.Device;
        if (found == 0) {
            EXPECT_EQ(value.filter_out, c.FilterOut) << c.Device;
        }
    }
}

// ---- Records on the test bus ---------------------------------------------------------

class CriticalFileRecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BusTestState::Get().Reset();
        m_Seen.Install();
        FakeModel::Get().Reset();
        TestLoaderSlot() = &m_Loader;
        GetCriticalFileState().Reset();
        m_Harness = std::make_unique<BusHarness>(FileEventBusSource(),
                                                 std::span<const CLASS_TABLE_ENTRY>(kDecoderClassTable));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Active.Set(m_Harness->Bus());
        ASSERT_EQ(m_Harness->Start(), STATUS_SUCCESS);
        m_Sensor = GetSensor(m_Harness->Context());
        ASSERT_NE(m_Sensor, nullptr);
        ASSERT_TRUE(WaitUntil([] { return BusTestState::Get().Count("R", "event") >= 2; }));
        m_Seen.Clear();
    }
    void TearDown() override
    {
        if (m_Sensor != nullptr) {
            m_Sensor->Release();
        }
        m_Harness.reset();
        TestLoaderSlot() = nullptr;
    }
    NTSTATUS Handle(const std::vector<UCHAR> &record)
    {
        ULONG kind = 0;
        memcpy(&kind, record.data(), 4);
        return HandleCriticalFile(m_Sensor, 0, record.data() + 8, record.size() - 8, kind);
    }

    HostFolder m_HostFolder;
    FakeHostState m_HostState;
    ScopedFakeHost m_Host{m_HostState};
    FakeBpfLoader m_Loader;
    ScopedActiveBus m_Active{nullptr};
    std::unique_ptr<BusHarness> m_Harness;
    BpfSensor *m_Sensor = nullptr;
    FileEventRecorder m_Seen;
};

TEST_F(CriticalFileRecordsTest, OneIdStoresTheOwnerSeveralUseWhatIsStored)
{
    // One id: its event with the record's owner, which the row keeps.
    ASSERT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_ACCESSED, kUpid, kNs, 1u << 7, 5, 6, 0100600)),
              STATUS_SUCCESS);
    auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Id, EVENT_CRITICAL_FILE_ACCESSED);
    EXPECT_EQ(events[0].Text(15), "/etc/rc.common");
    EXPECT_EQ(events[0].Number(107), 5u);
    EXPECT_EQ(events[0].Number(108), 6u);
    EXPECT_EQ(events[0].Number(106), 0100600u);
    EXPECT_EQ(events[0].Number(1), kNs / 100 + 116444736000000000ull);
    EXPECT_EQ(events[0].Number(2), kUpid);
    EXPECT_EQ(events[0].Number(3), 0u);
    m_Seen.Clear();

    // 0x84: the hosts content event and rc.common, each with the stored
    // values, and nothing stored.
    ASSERT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_MODIFIED, kUpid, kNs, 0x84, 99, 98, 0100777)),
              STATUS_SUCCESS);
    events = m_Seen.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Id, EVENT_HOSTS_FILE_CONTENT);
    EXPECT_EQ(events[0].Text(15), "/etc/hosts");
    EXPECT_EQ(events[0].Text(6771), "content of etc/hosts\n");
    EXPECT_EQ(events[0].Number(107), 0u);
    EXPECT_EQ(events[1].Id, EVENT_CRITICAL_FILE_MODIFIED);
    EXPECT_EQ(events[1].Text(15), "/etc/rc.common");
    EXPECT_EQ(events[1].Number(107), 5u);
    ULONG uid = 0, gid = 0, mode = 0;
    GetCriticalFileState().StoredOwner(2, &uid, &gid, &mode);
    EXPECT_EQ(uid, 0u);
}

TEST_F(CriticalFileRecordsTest, RefusedRecords)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_ACCESSED, kUpid, kNs, 1ull << 14, 0, 0, 0)),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_NE(trace.Text().find("Invalid critical file ID 0x4000"), std::string::npos) << trace.Text();
    EXPECT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_ACCESSED, kUpid, kNs, 0, 0, 0, 0)),
              STATUS_FILE_INVALID);
    // A valid id beside an invalid one still gets its event; the result is the failure.
    EXPECT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_ACCESSED, kUpid, kNs, (1ull << 20) | 1, 0, 0, 0)),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_Seen.Ids(), std::vector<ULONG>{EVENT_CRITICAL_FILE_ACCESSED});
    std::vector<UCHAR> other = CriticalFileRecord(SARNEL_MSG_FS_OPEN, kUpid, kNs, 1, 0, 0, 0);
    EXPECT_EQ(Handle(other), STATUS_NOT_SUPPORTED);
}

TEST_F(CriticalFileRecordsTest, RescanFillsTheMapsAgainAndIgnoresTheIds)
{
    const ULONG64 before = GetCriticalFileState().FillCount();
    EXPECT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_MODIFIED, kUpid, kNs, 0x4, 0, 0, 0, 1)),
              STATUS_SUCCESS);
    EXPECT_EQ(GetCriticalFileState().FillCount(), before + 1);
    EXPECT_TRUE(m_Seen.Ids().empty());
    // Through the dispatcher as well.
    const auto record = CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_MODIFIED, kUpid, kNs, 0, 0, 0, 0, 1);
    EXPECT_EQ(BpfSensor::HandleBpfMessage(0, m_Sensor, record.data(), record.size()), 0);
    EXPECT_EQ(GetCriticalFileState().FillCount(), before + 2);
}

TEST_F(CriticalFileRecordsTest, HostsContentIsLimited)
{
    TraceCapture trace(TRACE_LEVEL_VERBOSE);
    m_HostFolder.Write("etc/hosts", std::string(40000, 'h'));
    ASSERT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_MODIFIED, kUpid, kNs, 0x4, 0, 0, 0)),
              STATUS_SUCCESS);
    EXPECT_NE(trace.Text().find("Truncate read of '/etc/hosts' from 40000 to 32768"), std::string::npos)
        << trace.Text();
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 1u);
    // A UTF-16 text field holds 32,766 characters and its terminator.
    EXPECT_EQ(events[0].Texts.at(6771).size(), 32766u);
    // Not UTF-8: hexadecimal text.
    m_Seen.Clear();
    m_HostFolder.Write("etc/hosts", std::string("\xff\xfe", 2));
    ASSERT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_MODIFIED, kUpid, kNs, 0x4, 0, 0, 0)),
              STATUS_SUCCESS);
    EXPECT_EQ(m_Seen.Events().at(0).Text(6771), "FFFE");
    // Missing: the plain modified event.
    m_Seen.Clear();
    fs::remove(m_HostFolder.Path("etc/hosts"));
    ASSERT_EQ(Handle(CriticalFileRecord(SARNEL_MSG_CRITICAL_FILE_MODIFIED, kUpid, kNs, 0x4, 0, 0, 0)),
              STATUS_SUCCESS);
    EXPECT_EQ(m_Seen.Ids(), std::vector<ULONG>{EVENT_CRITICAL_FILE_MODIFIED});
}

TEST_F(CriticalFileRecordsTest, InitialHostsEventCarriesTheFilesOwner)
{
    struct stat info {};
    ASSERT_EQ(stat(m_HostFolder.Path("etc/hosts").c_str(), &info), 0);
    ASSERT_EQ(ThrowInitialCriticalFileEvents(&GetCriticalFileState(), m_Sensor), STATUS_SUCCESS);
    EXPECT_TRUE(GetCriticalFileState().InitialEventsSent());
    const auto events = m_Seen.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Id, EVENT_HOSTS_FILE_CONTENT);
    EXPECT_EQ(events[0].Number(2), 0u);
    EXPECT_EQ(events[0].Number(107), info.st_uid);
    EXPECT_EQ(events[0].Number(106), info.st_mode);
    EXPECT_EQ(events[0].Text(6771), "content of etc/hosts\n");
    // Without the file the pass sends nothing and still succeeds.
    m_Seen.Clear();
    fs::remove(m_HostFolder.Path("etc/hosts"));
    EXPECT_EQ(ThrowInitialCriticalFileEvents(&GetCriticalFileState(), m_Sensor), STATUS_SUCCESS);
    EXPECT_TRUE(m_Seen.Ids().empty());
}

} // namespace
