// Interface facts from a fixture class/net tree laid out as sysfs lays it
// out: links into devices/, physical ones under a PCI path, virtual ones
// under devices/virtual/net, "flags" and "master" in each device folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/containment/bpf_network_interface.h"
#include "runtime/testing/trace_capture.h"

namespace fs = std::filesystem;

namespace {

// The fixture's names and indexes stand in for if_nametoindex and
// if_indextoname, which know only this machine's interfaces.
class FixtureSysfs final : public NetSysfs {
public:
    FixtureSysfs(const char *root, std::map<std::string, unsigned> indexes)
        : NetSysfs(root), m_Indexes(std::move(indexes))
    {
    }
    unsigned NameToIndex(const char *name) const override
    {
        auto it = m_Indexes.find(name);
        if (it == m_Indexes.end()) {
            errno = ENODEV;
            return 0;
        }
        return it->second;
    }
    bool IndexToName(unsigned index, char *name) const override
    {
        for (const auto &[n, i] : m_Indexes) {
            if (i == index) {
                snprintf(name, IF_NAMESIZE, "%s", n.c_str());
                return true;
            }
        }
        errno = ENXIO;
        return false;
    }

private:
    std::map<std::string, unsigned> m_Indexes;
};

struct Device {
    const char *Name;
    unsigned Index;
    bool Virtual;
    const char *Flags;  // null: no "flags" file
    const char *Master; // null: none
};

class SysfsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qvnet.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Root = pattern;
        const Device devices[] = {
            {"lo", 1, true, "0x9", nullptr},
            {"eth0", 2, false, "0x1003\n", nullptr},
            {"eth1", 3, false, "0x1803\n", "bond0"}, // bond ports
            {"eth2", 4, false, "0x1803\n", "bond0"},
            {"eth3", 5, false, "0x1003\n", "br0"},  // a bridge port carries no slave flag
            {"eth4", 6, false, "0x1803\n", "eth5"}, // a slave of a physical master
            {"eth5", 7, false, "0x1003\n", nullptr},
            {"eth6", 8, false, "0x0000001003\n", nullptr}, // 13 characters
            {"eth7", 9, false, nullptr, nullptr},
            {"bond0", 10, true, "0x1403\n", nullptr},
            {"br0", 11, true, "0x1003\n", nullptr},
            {"eth0.100", 12, true, "0x1003\n", nullptr}, // VLAN
            {"eth8", 13, false, "0x000001803", "br9"},   // exactly 11 characters; master gone
        };
        for (const auto &d : devices) {
            fs::path dir = d.Virtual ? m_Root / "devices/virtual/net" / d.Name
                                     : m_Root / "devices/pci0000:00/0000:00:03.0/net" / d.Name;
            fs::create_directories(dir);
            if (d.Flags != nullptr) {
                std::ofstream(dir / "flags") << d.Flags;
            }
            std::ofstream(dir / "ifindex") << d.Index << "\n";
            m_Dirs[d.Name] = dir;
            m_Indexes[d.Name] = d.Index;
        }
        for (const auto &d : devices) {
            if (d.Master != nullptr && m_Dirs.count(d.Master) != 0) {
                fs::create_directory_symlink(m_Dirs[d.Master], m_Dirs[d.Name] / "master");
            }
        }
        fs::create_directories(m_Root / "class/net");
        for (const auto &d : devices) {
            fs::create_directory_symlink(fs::relative(m_Dirs[d.Name], m_Root / "class/net"),
                                         m_Root / "class/net" / d.Name);
        }
        std::ofstream(m_Root / "class/net/bonding_masters") << "bond0\n"; // a plain file, as in sysfs
        m_ClassNet = (m_Root / "class/net").string();
        m_Sysfs = std::make_unique<FixtureSysfs>(m_ClassNet.c_str(), m_Indexes);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_Root, ec);
    }

    const NetSysfs &Sysfs() const { return *m_Sysfs; }

    fs::path m_Root;
    std::string m_ClassNet;
    std::map<std::string, fs::path> m_Dirs;
    std::map<std::string, unsigned> m_Indexes;
    std::unique_ptr<FixtureSysfs> m_Sysfs;
};

TEST_F(SysfsFixture, PhysicalInterfacesAreListedWithBondPortsAndWithoutVirtualOnes)
{
    InterfaceIndexList list;
    ASSERT_EQ(ListPhysicalInterfaces(&list, Sysfs()), STATUS_SUCCESS);
    std::vector<ULONG> found;
    for (ULONG i = 0; i < list.Count(); ++i) {
        found.push_back(list[i]);
    }
    std::sort(found.begin(), found.end());
    // eth0, both bond ports, the bridge port, eth5; not lo, bond0, br0, the
    // VLAN, eth4 (master physical), eth6 (flags too long), eth7 (no flags),
    // eth8 (its master is gone).
    EXPECT_EQ(found, (std::vector<ULONG>{2, 3, 4, 5, 7}));
}

TEST_F(SysfsFixture, VirtualAnswers)
{
    struct {
        ULONG Index;
        BOOLEAN Virtual;
    } cases[] = {{2, FALSE}, {3, FALSE}, {1, TRUE}, {10, TRUE}, {11, TRUE}, {12, TRUE}, {99, TRUE}};
    for (const auto &c : cases) {
        BOOLEAN isVirtual = 7;
        EXPECT_EQ(IsVirtInterface(c.Index, &isVirtual, Sysfs()), STATUS_SUCCESS) << c.Index;
        EXPECT_EQ(isVirtual, c.Virtual) << c.Index;
    }
    NetSysfs missing("/nonexistent/class/net");
    qv::testing::TraceCapture trace;
    BOOLEAN isVirtual = FALSE;
    EXPECT_EQ(IsVirtInterface(2, &isVirtual, missing), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(isVirtual);
    EXPECT_TRUE(trace.Contains("Failed to open /nonexistent/class/net: 2"));
}

TEST_F(SysfsFixture, EntriesThatAreNoLinksOrUnknownNamesAreRefused)
{
    ULONG index = 0;
    BOOLEAN isVirtual = FALSE;
    EXPECT_EQ(ResolveInterfaceEntry(Sysfs(), "bonding_masters", &index, &isVirtual), STATUS_FILE_INVALID);
    EXPECT_TRUE(isVirtual);
    fs::create_directory_symlink(m_Dirs["eth0"], m_Root / "class/net/ghost0");
    qv::testing::TraceCapture trace;
    EXPECT_EQ(ResolveInterfaceEntry(Sysfs(), "ghost0", &index, &isVirtual), STATUS_FILE_INVALID);
    EXPECT_TRUE(trace.Contains("if_nametoindex failed for ghost0"));
    ASSERT_EQ(ResolveInterfaceEntry(Sysfs(), "eth0.100", &index, &isVirtual), STATUS_SUCCESS);
    EXPECT_EQ(index, 12u);
    EXPECT_TRUE(isVirtual);
}

TEST_F(SysfsFixture, AttributesAreReadUpToElevenCharacters)
{
    struct {
        const char *Name;
        ULONG Index;
        const char *Attribute;
        NTSTATUS Expected;
        const char *Text;
        const char *Message;
    } cases[] = {
        {"flags", 2, "flags", STATUS_SUCCESS, "0x1003\n", nullptr},
        {"exactly 11", 13, "flags", STATUS_SUCCESS, "0x000001803", nullptr},
        {"13 characters", 8, "flags", STATUS_FILE_TOO_LARGE, "", "content too large"},
        {"master index", 3, "master/ifindex", STATUS_SUCCESS, "10\n", nullptr},
        {"missing file", 9, "flags", STATUS_OBJECT_NAME_NOT_FOUND, "", "Failed to open file"},
        {"unknown index", 77, "flags", STATUS_UNSUCCESSFUL, "", "Failed to get name of interface with index 77"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        qv::testing::TraceCapture trace;
        char text[NET_SYSFS_ATTRIBUTE_MAX + 1];
        memset(text, 'x', sizeof(text));
        ULONG length = 99;
        EXPECT_EQ(ReadInterfaceAttribute(c.Index, c.Attribute, text, &length, Sysfs()), c.Expected);
        EXPECT_STREQ(text, c.Text);
        EXPECT_EQ(length, strlen(c.Text));
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << trace.Text();
        }
    }
}

TEST_F(SysfsFixture, SlaveAndMasterChecks)
{
    std::ofstream(m_Dirs["eth5"] / "flags", std::ios::trunc) << "zz\n";
    struct {
        ULONG Index;
        NTSTATUS SlaveStatus;
        BOOLEAN Slave;
        NTSTATUS MasterStatus;
        BOOLEAN MasterVirtual;
    } cases[] = {
        {3, STATUS_SUCCESS, TRUE, STATUS_SUCCESS, TRUE},                      // bond port
        {6, STATUS_SUCCESS, TRUE, STATUS_SUCCESS, FALSE},                     // physical master
        {2, STATUS_SUCCESS, FALSE, STATUS_OBJECT_NAME_NOT_FOUND, FALSE},      // no master
        {7, STATUS_UNSUCCESSFUL, FALSE, STATUS_OBJECT_NAME_NOT_FOUND, FALSE}, // flags not hexadecimal
        {8, STATUS_FILE_TOO_LARGE, FALSE, STATUS_OBJECT_NAME_NOT_FOUND, FALSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Index);
        qv::testing::TraceCapture trace;
        BOOLEAN slave = 7, masterVirtual = 7;
        EXPECT_EQ(IsSlaveInterface(c.Index, &slave, Sysfs()), c.SlaveStatus);
        EXPECT_EQ(slave, c.Slave);
        EXPECT_EQ(IsMasterVirtual(c.Index, &masterVirtual, Sysfs()), c.MasterStatus);
        EXPECT_EQ(masterVirtual, c.MasterVirtual);
        if (c.MasterStatus != STATUS_SUCCESS) {
            EXPECT_TRUE(trace.Contains("Failed to get master interface index")) << trace.Text();
        }
    }
}

TEST(BpfNetworkInterfaceRecord, TimeoutIsClampedAndTheEventOpensAndCloses)
{
    struct {
        LONG64 Seconds, Nanoseconds, WantSeconds, WantNanoseconds;
    } cases[] = {{10, 0, 10, 0}, {-5, -1, 0, 0}, {1, 1000000000, 1, 999999999}, {0, 999999999, 0, 999999999}};
    for (const auto &c : cases) {
        BpfNetworkInterface record(c.Seconds, c.Nanoseconds);
        EXPECT_EQ(record.TimeoutSeconds(), c.WantSeconds);
        EXPECT_EQ(record.TimeoutNanoseconds(), c.WantNanoseconds);
        EXPECT_EQ(record.EventFd(), -1);
    }
    BpfNetworkInterface record(10, 0);
    ASSERT_EQ(record.Open(), STATUS_SUCCESS);
    int fd = record.EventFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(record.Open(), STATUS_SUCCESS);
    EXPECT_EQ(record.EventFd(), fd);
    record.Close();
    EXPECT_EQ(record.EventFd(), -1);
    record.Close();
}

} // namespace
