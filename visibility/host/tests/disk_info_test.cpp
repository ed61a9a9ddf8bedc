// Disks and storage over sysfs fixture trees (PCI disks, LVM over NVMe, a USB
// slave, partitions, bind mounts) and over this machine's own devices.

#include <sys/statfs.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/testing/pool_counters.h"
#include "runtime/testing/temp_root.h"
#include "runtime/text/strings.h"
#include "visibility/host/disk_info.h"
#include "visibility/host/system_info.h"

namespace {

namespace fs = std::filesystem;
using namespace Utils::DiskInfoHelper;

std::string Narrow(const UNICODE_STRING &s)
{
    std::string out;
    for (USHORT i = 0; i < s.Length / 2; ++i) {
        out.push_back(static_cast<char>(s.Buffer[i]));
    }
    return out;
}

void WriteText(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A block device directory below sys/devices.
fs::path Device(const fs::path &root, const std::string &relative, double gib, int removable, bool partition = false)
{
    const fs::path dir = root / "sys/devices" / relative;
    fs::create_directories(dir);
    WriteText(dir / "size", std::to_string(static_cast<unsigned long long>(std::llround(gib * 2097152.0))) + "\n");
    if (removable >= 0) {
        WriteText(dir / "removable", std::to_string(removable) + "\n");
    }
    if (partition) {
        WriteText(dir / "partition", "1\n");
    }
    return dir;
}

void Link(const fs::path &root, const std::string &majorMinor, const fs::path &target)
{
    fs::create_directories(root / "sys/dev/block");
    fs::create_symlink(target, root / "sys/dev/block" / majorMinor);
}

void Slave(const fs::path &holder, const fs::path &slave)
{
    fs::create_directories(holder / "slaves");
    fs::create_symlink(slave, holder / "slaves" / slave.filename());
}

// NVMe and SATA disks on PCI, a USB stick, LVM volumes over them.
class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path r = m_Root.Path();
        m_Nvme = Device(r, "pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1", 953.9, 0);
        m_NvmeP1 = Device(r, "pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1/nvme0n1p1", 100, -1, true);
        m_NvmeP2 = Device(r, "pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1/nvme0n1p2", 800, -1, true);
        m_Sata = Device(r, "pci0000:00/0000:00:05.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", 476.9, 0);
        m_Usb = Device(r, "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb", 14.5, 1);
        m_Lvm = Device(r, "virtual/block/dm-0", 800, 0);
        m_LvmUsb = Device(r, "virtual/block/dm-1", 814, 0);
        Device(r, "virtual/block/loop0", 1, 0);
        Slave(m_Lvm, m_NvmeP2);
        Slave(m_LvmUsb, m_NvmeP2);
        Slave(m_LvmUsb, m_Usb);
        Link(r, "259:0", m_Nvme);
        Link(r, "259:1", m_NvmeP1);
        Link(r, "259:2", m_NvmeP2);
        Link(r, "8:0", m_Sata);
        Link(r, "8:16", m_Usb);
        Link(r, "253:0", m_Lvm);
        Link(r, "253:1", m_LvmUsb);
        Link(r, "7:0", r / "sys/devices/virtual/block/loop0");
        m_RootText = r.string();
    }

    std::string Usage(const std::string &mountPath) const
    {
        struct statfs info {};
        if (statfs((m_Root.Path().string() + mountPath).c_str(), &info) != 0) {
            return "statfs failed";
        }
        const double block = info.f_frsize != 0 ? static_cast<double>(info.f_frsize)
                                                : static_cast<double>(info.f_bsize);
        char text[64];
        snprintf(text, sizeof(text), ",%.1f,%.1f",
                 static_cast<double>(info.f_blocks - info.f_bfree) * block / 1073741824.0,
                 static_cast<double>(info.f_bfree) * block / 1073741824.0);
        return text;
    }

    void TearDown() override
    {
        // The walks' paths, stacks, sets and strings all went back.
        for (ULONG tag :
             std::initializer_list<ULONG>{QV_TAG_SYSTEM_INFO, QV_TAG_STRING, QV_TAG_WIDENED, QV_TAG_OBJECT}) {
            EXPECT_EQ(m_Pool.Objects(tag), 0) << "tag " << tag;
        }
    }

    qv::testing::PoolCounters m_Pool;
    qv::testing::TempRoot m_Root;
    std::string m_RootText;
    fs::path m_Nvme, m_NvmeP1, m_NvmeP2, m_Sata, m_Usb, m_Lvm, m_LvmUsb;
};

TEST_F(StorageFixture, FixedPciDisksAreCountedAndRoundedUp)
{
    SystemInfo *info = new (QvNonPaged, QV_TAG_OBJECT) SystemInfo(nullptr, m_RootText.c_str());
    UNICODE_STRING text{};
    EXPECT_EQ(info->GetIndividualDiskInfo(&text), STATUS_UNSUCCESSFUL);
    ULONG total = 0, count = 0;
    ASSERT_EQ(info->GetDiskInformation(&total, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(total, 1431u);
    ASSERT_EQ(info->GetIndividualDiskInfo(&text), STATUS_SUCCESS);
    const std::string disks = Narrow(text);
    EXPECT_TRUE(disks == "1,nvme0n1|953.9,sda|476.9" || disks == "1,sda|476.9,nvme0n1|953.9") << disks;
    RtlFreeUnicodeString(&text);
    info->Release();
}

TEST_F(StorageFixture, WhichDevicesQualify)
{
    struct Case {
        const char *MajorMinor;
        BOOLEAN Qualifies;
    };
    const Case cases[] = {
        {"259:0", TRUE},  // NVMe disk
        {"259:1", TRUE},  // its partition, judged by the disk
        {"8:0", TRUE},    // SATA disk
        {"8:16", FALSE},  // USB stick
        {"253:0", TRUE},  // LVM over an NVMe partition
        {"253:1", FALSE}, // LVM with a USB slave
        {"7:0", FALSE},   // loop device, not on PCI
        {"0:45", FALSE},  // tmpfs: sysfs does not know it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.MajorMinor);
        BOOLEAN qualifies = !c.Qualifies;
        EXPECT_EQ(IsNonRemovablePCIBlockDevice(m_RootText.c_str(), c.MajorMinor, &qualifies), STATUS_SUCCESS);
        EXPECT_EQ(qualifies, c.Qualifies);
    }
}

TEST_F(StorageFixture, StorageOfQualifyingMountsInMountOrder)
{
    const fs::path r = m_Root.Path();
    for (const char *dir : {"data,x|y", "boot", "with space", "bind", "usb", "tmp", "lvm100%"}) {
        fs::create_directories(r / dir);
    }
    WriteText(r / "proc/self/mountinfo", "21 1 253:0 / /data,x|y rw,relatime shared:1 - ext4 /dev/mapper/vg-data rw\n"
                                         "22 1 259:1 / /boot rw shared:2 - vfat /dev/nvme0n1p1 rw\n"
                                         "23 1 8:0 / /with\\040space rw shared:3 - ext4 /dev/sda rw\n"
                                         "24 1 259:1 /sub /bind rw shared:2 - vfat /dev/nvme0n1p1 rw\n"
                                         "25 1 253:1 / /usb rw shared:4 - ext4 /dev/mapper/vg-usb rw\n"
                                         "26 1 0:45 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
                                         "27 1 8:0 / /lvm100% rw shared:3 - ext4 /dev/sda rw");
    UNICODE_STRING usage{};
    ASSERT_EQ(CollectStorageUsage(m_RootText.c_str(), &usage), STATUS_SUCCESS);
    const std::string expected =
        "/data%2cx%7cy" + Usage("/data,x|y") + "|/boot" + Usage("/boot") + "|/with space" + Usage("/with space");
    EXPECT_EQ(Narrow(usage), expected);
    ExFreePoolWithTag(usage.Buffer, QV_TAG_SYSTEM_INFO);

    // Without a mount table the result is an empty string.
    fs::remove(r / "proc/self/mountinfo");
    ASSERT_EQ(CollectStorageUsage(m_RootText.c_str(), &usage), STATUS_SUCCESS);
    EXPECT_EQ(usage.Length, 0);
    ExFreePoolWithTag(usage.Buffer, QV_TAG_SYSTEM_INFO);
}

TEST(DiskInfoTest, NoPciDisksGiveTheVersionAlone)
{
    qv::testing::TempRoot root;
    const fs::path loop = root.Path() / "sys/devices/virtual/block/loop0";
    WriteText(loop / "size", "2048\n");
    WriteText(loop / "removable", "0\n");
    fs::create_directories(root.Path() / "sys/dev/block");
    fs::create_symlink(loop, root.Path() / "sys/dev/block/7:0");
    const std::string rootText = root.Path().string();
    SystemInfo *info = new (QvNonPaged, QV_TAG_OBJECT) SystemInfo(nullptr, rootText.c_str());
    ULONG total = 9, count = 9;
    ASSERT_EQ(info->GetDiskInformation(&total, &count), STATUS_SUCCESS);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(count, 0u);
    UNICODE_STRING text{};
    ASSERT_EQ(info->GetIndividualDiskInfo(&text), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(text), "1");
    RtlFreeUnicodeString(&text);
    info->Release();
}

TEST(DiskInfoTest, ThisMachinesDisks)
{
    std::error_code ec;
    if (!fs::exists("/sys/dev/block", ec)) {
        GTEST_SKIP() << "no /sys/dev/block here";
    }
    SystemInfo *info = new (QvNonPaged, QV_TAG_OBJECT) SystemInfo(nullptr, "");
    ULONG total = 0, count = 0;
    ASSERT_EQ(info->GetDiskInformation(&total, &count), STATUS_SUCCESS);
    UNICODE_STRING text{};
    ASSERT_EQ(info->GetIndividualDiskInfo(&text), STATUS_SUCCESS);
    const std::string disks = Narrow(text);
    RtlFreeUnicodeString(&text);
    UNICODE_STRING usage{};
    ASSERT_EQ(info->GetStorageUsageInfo(&usage), STATUS_SUCCESS);
    const std::string storage = Narrow(usage);
    ExFreePoolWithTag(usage.Buffer, QV_TAG_SYSTEM_INFO);
    info->Release();
    if (!fs::exists("/sys/block/vda", ec)) {
        GTEST_SKIP() << "this machine has no vda disk; found: " << disks;
    }
    EXPECT_GE(count, 1u);
    EXPECT_NE(disks.find(",vda|"), std::string::npos) << disks;
    // The root file system lives on it.
    EXPECT_TRUE(storage.rfind("/,", 0) == 0 || storage.find("|/,") != std::string::npos) << storage;
}

TEST(MountInfoTest, LinesAndEscapes)
{
    struct Case {
        const char *Name;
        std::string Line;
        NTSTATUS Status;
        const char *MajorMinor;
        const char *Mount;
    };
    const std::string longPath(5000, 'a');
    const Case cases[] = {
        {"plain", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw\n", STATUS_SUCCESS, "98:0", "/mnt2"},
        {"octal space and tab", "1 2 8:1 / /a\\040b\\011c rw - x y z\n", STATUS_SUCCESS, "8:1", "/a b\tc"},
        {"backslash escape", "1 2 8:1 / /a\\134b rw - x y z\n", STATUS_SUCCESS, "8:1", "/a\\b"},
        {"bad escape digit", "1 2 8:1 / /a\\400 rw - x y z\n", STATUS_INVALID_LOCAL_PORT, "", ""},
        {"backslash near the end", "1 2 8:1 / /a\\04 rw - x y z\n", STATUS_INVALID_LOCAL_PORT, "", ""},
        {"four fields", "1 2 8:1 /\n", STATUS_INVALID_LOCAL_PORT, "", ""},
        {"mount path too long", "1 2 8:1 / /" + longPath + " rw\n", STATUS_BUFFER_TOO_SMALL, "", ""},
        {"major:minor too long", "1 2 " + std::string(30, '9') + " / /m rw\n", STATUS_BUFFER_TOO_SMALL, "", ""},
        {"no newline at the end", "1 2 8:2 / /last rw", STATUS_SUCCESS, "8:2", "/last"},
        {"empty", "", STATUS_END_OF_FILE, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text = c.Line + "9 9 1:1 / /next rw\n";
        if (c.Line.empty()) {
            text.clear();
        }
        FILE *file = fmemopen(text.data(), text.size() == 0 ? 1 : text.size(), "r");
        if (text.empty()) {
            fclose(file);
            file = fopen("/dev/null", "re");
        }
        ASSERT_NE(file, nullptr);
        char majorMinor[MAJOR_MINOR_SIZE];
        std::string mount(MOUNT_PATH_SIZE, '\0');
        EXPECT_EQ(GetNextMajorMinorAndMountPath(file, majorMinor, mount.data()), c.Status);
        EXPECT_STREQ(majorMinor, c.MajorMinor);
        EXPECT_STREQ(mount.c_str(), c.Mount);
        if (!text.empty() && c.Line.back() == '\n') {
            // The whole line was consumed: the next one reads cleanly.
            EXPECT_EQ(GetNextMajorMinorAndMountPath(file, majorMinor, mount.data()), STATUS_SUCCESS);
            EXPECT_STREQ(mount.c_str(), "/next");
        }
        fclose(file);
    }
    char escaped[64];
    EXPECT_EQ(EscapeMountPath("/a,b|c%d", escaped, sizeof(escaped)), STATUS_SUCCESS);
    EXPECT_STREQ(escaped, "/a%2cb%7cc%25d");
    EXPECT_EQ(EscapeMountPath("/a,b", escaped, 6), STATUS_BUFFER_TOO_SMALL);
}

} // namespace
