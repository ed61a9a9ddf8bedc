#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "inventory/interpreter/host/file_text.h"
#include "inventory/interpreter/host/interface_addresses.h"
#include "inventory/interpreter/host/mount_reader.h"
#include "inventory/interpreter/host/process_reader.h"
#include "inventory/interpreter/path_utils.h"
#include "runtime/testing/temp_root.h"

namespace VCI {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string N(const std::optional<VciWString> &text) { return text ? WideToUtf8(*text).value_or("?") : "<none>"; }

std::string Output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

TEST(FileTextTest, ConversionLimits)
{
    const std::string ascii(65536, 'a');
    struct {
        size_t Count;
        bool Present;
    } const sizes[] = {{0, true}, {32766, true}, {32767, false}, {65536, false}};
    for (const auto &s : sizes) {
        std::optional<VciWString> wide = Utf8ToOptionalWString(s.Count, ascii.data());
        EXPECT_EQ(wide.has_value(), s.Present) << s.Count;
        if (wide) {
            EXPECT_EQ(wide->size(), s.Count);
        }
    }
    EXPECT_FALSE(Utf8ToOptionalWString(1, "\xC3"));
    const VciWString units(0x8000, u'a');
    EXPECT_TRUE(WStringToOptionalUtf8(0x7FFF, units.data()));
    EXPECT_FALSE(WStringToOptionalUtf8(0x8000, units.data()));
    EXPECT_EQ(*WStringToOptionalUtf8(3, u"abc"), VciString("abc"));
    EXPECT_FALSE(WStringToOptionalUtf8(2, u"\u00e9a"));
}

TEST(FileTextTest, ErrorCodesInKeyOrder)
{
    EXPECT_EQ(FormatErrorCodes({{0x4, 7}, {0x1, 2}, {0x10, 10}}), VciWString(u"2,7,10"));
    EXPECT_EQ(FormatErrorCodes({}), VciWString());
}

TEST(FileTextTest, BoundedReadsAndLines)
{
    qv::testing::TempRoot temp;
    Write(temp.Path() / "big", std::string(10000, 'x'));
    EXPECT_EQ(ReadFileToStream((temp.Path() / "big").c_str(), 4096).str().size(), 4096u);
    EXPECT_EQ(ReadFileToStream((temp.Path() / "big").c_str(), 0).str(), "");
    EXPECT_EQ(ReadFileToStream((temp.Path() / "none").c_str(), 100).str(), "");
    struct {
        std::string Bytes;
        NTSTATUS Status;
        std::vector<std::u16string> Lines;
    } const cases[] = {
        {"a\nb\n", 0, {u"a", u"b"}},
        {"a\n\nb", 0, {u"a", u"", u"b"}},
        {"a", 0, {u"a"}},
        {"a\r\n", 0, {u"a\r"}},
        {"a\n\xC3\nb\n", STATUS_UNSUCCESSFUL, {u"a"}},
    };
    for (const auto &c : cases) {
        Write(temp.Path() / "lines", c.Bytes);
        StringList lines{PoolTagAllocator<VciWString>(QV_TAG_VCI_VECTOR)};
        EXPECT_EQ(ReadFileLines((temp.Path() / "lines").c_str(), 4096, lines), c.Status);
        std::vector<std::u16string> got(lines.begin(), lines.end());
        EXPECT_EQ(got, c.Lines);
    }
}

// A process folder written by hand: every reader over its descriptor.
TEST(ProcessReaderTest, ReadersOverAFolder)
{
    qv::testing::TempRoot temp;
    const fs::path p = temp.Path() / "proc/42";
    Write(p / "cmdline", std::string("/bin/x\0-a\0b c\0", 14));
    Write(p / "cgroup", "0::/a\n1:name=b:/c\n");
    Write(p / "loginuid", "  1000\n");
    Write(p / "status", "Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t0\nCapEff:\t000001ffffffffff\n");
    std::string fields;
    for (int i = 3; i <= 52; ++i) {
        fields += " " + std::to_string(i == 41 ? 2 : i);
    }
    Write(p / "stat", "42 (a) b) (c)" + fields + "\n");
    Write(p / "maps", "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/x\n"
                      "7f00-7f10 rwxp 00000000 00:00 0\n");
    fs::create_directories(p / "fd");
    ASSERT_EQ(symlink("/dev/pts/7", (p / "fd/0").c_str()), 0);
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(N(ReadProcessCommandLine(fd)), "/bin/x -a b c");
    EXPECT_EQ(N(ReadProcessCgroup(fd)), "0::/a 1:name=b:/c");
    EXPECT_FALSE(ReadProcessSeLinuxLabel(fd));
    EXPECT_EQ(ReadProcessLoginUid(fd), 1000u);
    EXPECT_EQ(N(ReadProcessTty(fd, readlinkat)), "/dev/pts/7");
    ProcessStatusInfo status = ReadProcessStatus(fd);
    EXPECT_EQ(status.RealUid, 1000u);
    EXPECT_EQ(status.EffectiveUid, 0u);
    EXPECT_EQ(status.EffectiveCapabilities, 0x1FFFFFFFFFFull);
    RawStatInfo stat = ExtractRawStatInfo(fd);
    EXPECT_EQ(stat.ParentPid, 4);
    EXPECT_EQ(stat.SessionId, 6);
    EXPECT_EQ(stat.UserTime, 14u);
    EXPECT_EQ(stat.Priority, 18);
    EXPECT_EQ(stat.StartTicks, 22u);
    EXPECT_EQ(stat.Policy, 2u);
    EXPECT_EQ(ReadProcessExecShield(fd), true);
    close(fd);

    // Cut before field 41, and a character in a number: all empty.
    for (const std::string &text : {std::string("1 (x) S 1 2 3"), "1 (x)" + fields.substr(0, fields.size() - 40),
                                    "1 (x)" + std::string(" 3 4x") + fields.substr(4)}) {
        RawStatInfo empty = ParseRawStatInfo(text);
        EXPECT_FALSE(empty.ParentPid || empty.Policy || empty.StartTicks) << text;
    }
    struct {
        std::string Maps;
        std::optional<bool> Shield;
    } const maps[] = {
        {"7f00-7f10 rwxp 00000000 00:00 0\n", true},
        {"7f00-7f10 rwxp 00001000 00:00 0\n", false},
        {"7f00-7f10 rw-p 00001000 00:00 0\n", true},
        {"7f00-7f10 rw-p 00000000 08:01 12 /lib/x.so\n", std::nullopt},
        {"junk\n7f00-7f10 r--p 00000000 00:00 0\n", std::nullopt},
    };
    for (const auto &m : maps) {
        Write(p / "maps", m.Maps);
        int again = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(ReadProcessExecShield(again), m.Shield) << m.Maps;
        close(again);
    }
    TimeBase base{1000, 100};
    RawStatInfo times;
    times.UserTime = 250;
    times.SystemTime = 150;
    times.StartTicks = 1234;
    times.Policy = 7;
    ProcessItem item = MakeProcessItem(std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, base,
                                       ProcessStatusInfo(), times);
    EXPECT_EQ(item.ExecTime, 4);
    EXPECT_EQ(item.StartTime, 1012);
    EXPECT_FALSE(item.SchedulingClass);
    ProcessItem noTicks = MakeProcessItem(std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          TimeBase{1000, 0}, ProcessStatusInfo(), times);
    EXPECT_FALSE(noTicks.ExecTime || noTicks.StartTime);
}

// Children of this test with known argv, uid and start time, read back
// through one descriptor of each process folder.
// The command line as the kernel gives it: pieces ended by NULs, joined by
// one blank and trimmed; longer texts than one read's buffer, and the limit.
TEST(ProcessReaderTest, CommandLineShapes)
{
    qv::testing::TempRoot temp;
    const std::string longArgument(10000, 'a');
    struct {
        std::string Bytes;
        std::string Expected;
    } const cases[] = {
        {"", "<none>"},
        {std::string("\0", 1), ""},
        {std::string("a\0b", 3), "a b"},
        {std::string("  a\0\0b\0", 7), "a  b"},
        {std::string("sh\0-c\0echo\tx\n\0", 14), "sh -c echo\tx"},
        {"/bin/" + longArgument + std::string("\0z\0", 3), "/bin/" + longArgument + " z"},
        {std::string(40000, 'b'), std::string(31743, 'b')},
    };
    for (const auto &c : cases) {
        Write(temp.Path() / "cmdline", c.Bytes);
        const int fd = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(N(ReadProcessCommandLine(fd)), c.Expected) << c.Bytes.size() << " bytes";
        close(fd);
    }
}

TEST(ProcessReaderTest, ChildrenOfThisHost)
{
    int procRoot = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procRoot, 0);
    TimeBase base = ReadTimeBase(procRoot, sysconf);
    ASSERT_TRUE(base.BootTime);
    std::istringstream stat(Output("grep '^btime ' /proc/stat"));
    std::string key;
    ULONG64 btime = 0;
    stat >> key >> btime;
    EXPECT_EQ(base.BootTime, btime);
    // Process 1's namespace link, or none where it may not be read.
    char link[256] = {};
    std::optional<std::string> expected;
    if (readlink("/proc/1/ns/mnt", link, sizeof(link) - 1) > 0) {
        expected = link;
    }
    EXPECT_EQ(ReadRootMountNamespaceLink(procRoot, readlinkat), expected);
    ASSERT_EQ(base.TicksPerSecond, sysconf(_SC_CLK_TCK));
    const uid_t uids[] = {getuid(), 65534};
    for (uid_t uid : uids) {
        if (uid != getuid() && getuid() != 0) {
            continue;
        }
        const time_t before = time(nullptr);
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (uid != getuid() && setresuid(uid, uid, uid) != 0) {
                _exit(3);
            }
            execl("/bin/sleep", "sleep", "30", "0.5", static_cast<char *>(nullptr));
            _exit(4);
        }
        close(ready[1]);
        // The exec closes the pipe's copy: the child runs the new program.
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        const time_t finished = time(nullptr);
        int fd = openat(procRoot, std::to_string(child).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The argument area is set up a little after the descriptors close.
        ProcessItem item = ReadProcessItem(fd, child, base);
        for (int i = 0; i < 500 && N(item.CommandLine) != "sleep 30 0.5"; ++i) {
            usleep(10000);
            item = ReadProcessItem(fd, child, base);
        }
        // The kernel's own start tick, read apart from the readers.
        std::istringstream raw(Output("cat /proc/" + std::to_string(child) + "/stat"));
        std::string field;
        std::string text = raw.str();
        std::istringstream after(text.substr(text.rfind(')') + 2));
        ULONG64 startTicks = 0;
        for (int number = 3; number <= 22 && after >> field; ++number) {
            if (number == 22) {
                startTicks = std::stoull(field);
            }
        }
        close(fd);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(N(item.CommandLine), "sleep 30 0.5") << uid;
        EXPECT_EQ(item.Pid, child);
        EXPECT_EQ(item.UserId, uid);
        EXPECT_EQ(item.RealUid, uid);
        EXPECT_EQ(item.ParentPid, getpid());
        ASSERT_TRUE(item.StartTime);
        EXPECT_EQ(*item.StartTime, static_cast<LONG64>(btime + startTicks / sysconf(_SC_CLK_TCK)));
        // The boot time drifts from the wall clock over a long uptime.
        EXPECT_GE(*item.StartTime, before - 120);
        EXPECT_LE(*item.StartTime, finished + 120);
        EXPECT_TRUE(item.SchedulingClass);
    }
    close(procRoot);
}

PartitionProbeSettings SettingsIn(const fs::path &uuids)
{
    PartitionProbeSettings settings;
    settings.UuidDirectory = uuids.string() + "/";
    return settings;
}

TEST(MountReaderTest, LinesToItems)
{
    qv::testing::TempRoot temp;
    const fs::path t = temp.Path();
    Write(t / "dev/disk0", "");
    fs::create_directories(t / "by-uuid");
    ASSERT_EQ(symlink((t / "dev/disk0").c_str(), (t / "by-uuid/1234-ABCD").c_str()), 0);
    PartitionProbeSettings settings = SettingsIn(t / "by-uuid");
    const std::string disk = (t / "dev/disk0").string();
    const std::string point = t.string();
    const std::optional<VciWString> exact = Utf8ToWide(point.data(), point.size());

    PartitionItem item;
    ASSERT_EQ(CollectMount(settings, disk + " " + point + " ext4 rw,,noatime 0 0", exact, std::nullopt, item), 0);
    EXPECT_EQ(N(item.Uuid), "1234-ABCD");
    EXPECT_EQ(N(item.Device), disk);
    EXPECT_EQ(N(item.FsType), "ext4");
    ASSERT_TRUE(item.MountOptions);
    EXPECT_EQ(item.MountOptions->size(), 3u);
    EXPECT_TRUE(item.TotalSpace && item.BlockSize && item.SpaceLeft);

    struct {
        std::string Line;
        NTSTATUS Status;
        bool Uuid;
    } const lines[] = {
        {disk + " " + point + " ext4", STATUS_UNSUCCESSFUL, false},     // no options
        {"tmpfs " + point + " tmpfs rw, 0 0", 0, false},                // device is a word
        {disk + " /elsewhere ext4 rw 0 0", STATUS_UNSUCCESSFUL, false}, // filtered out
        {disk + " " + point + "/none ext4 rw 0 0", STATUS_UNSUCCESSFUL, false},
    };
    for (const auto &l : lines) {
        PartitionItem out;
        EXPECT_EQ(CollectMount(settings, l.Line, exact, std::nullopt, out), l.Status) << l.Line;
        EXPECT_EQ(out.Uuid.has_value(), l.Uuid) << l.Line;
    }
    PartitionItem none;
    EXPECT_EQ(CollectMount(settings, disk + " " + point + " ext4 rw 0 0", std::nullopt, std::nullopt, none),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(DecodeMountEscapes("/a\\040b\\011c\\012d\\134e\\041"), "/a b\tc\nd\\e\\041");

    // The entry limit: 2001 entries are all examined under a limit of
    // 2001; under a limit of 0 none is.
    fs::create_directories(t / "many");
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(symlink("/dev/null", (t / "many" / ("u" + std::to_string(i))).c_str()), 0);
    }
    ASSERT_EQ(symlink(disk.c_str(), (t / "many/last").c_str()), 0);
    PartitionProbeSettings limited = SettingsIn(t / "many");
    for (ULONG limit : {2001u, 0u}) {
        limited.EntryLimit = limit;
        PartitionItem out;
        ASSERT_EQ(CollectMount(limited, disk + " " + point + " ext4 rw 0 0", exact, std::nullopt, out), 0);
        EXPECT_EQ(out.Uuid.has_value(), limit != 0) << limit;
    }
}

// Every mount of this process, as findmnt lists it.
TEST(MountReaderTest, AgreesWithFindmnt)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::multiset<std::string> ours;
    PartitionProbeSettings settings;
    while (std::getline(mounts, line)) {
        std::istringstream split(line);
        std::string device, point, type, options;
        split >> device >> point >> type >> options;
        PartitionItem item;
        std::optional<VciWString> exact = Utf8ToWide(point.data(), point.size());
        NTSTATUS status = CollectMount(settings, line, exact, std::nullopt, item);
        if (status != 0) {
            // Only a point that cannot be asked about (gone, or hidden).
            struct statvfs64 stats {};
            EXPECT_NE(statvfs64(DecodeMountEscapes(point).c_str(), &stats), 0) << line;
            continue;
        }
        ours.insert(DecodeMountEscapes(point) + " " + type + " " + options);
    }
    std::multiset<std::string> theirs;
    std::istringstream listed(Output("findmnt -rn -o TARGET,FSTYPE,OPTIONS"));
    while (std::getline(listed, line)) {
        // findmnt writes blanks in names as \x20.
        std::string decoded;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line.compare(i, 4, "\\x20") == 0) {
                decoded.push_back(' ');
                i += 3;
            } else {
                decoded.push_back(line[i]);
            }
        }
        theirs.insert(decoded);
    }
    // Other tests mount and unmount beside this one: an entry the mount
    // table no longer lists once findmnt has run is not compared.
    std::multiset<std::string> after;
    std::ifstream again("/proc/self/mounts");
    while (std::getline(again, line)) {
        std::istringstream split(line);
        std::string device, point, type, options;
        split >> device >> point >> type >> options;
        after.insert(DecodeMountEscapes(point) + " " + type + " " + options);
    }
    for (const std::string &entry : ours) {
        if (after.count(entry) != ours.count(entry)) {
            continue;
        }
        EXPECT_EQ(theirs.count(entry), ours.count(entry)) << entry;
    }
    EXPECT_FALSE(ours.empty());
}

// A tmpfs at a path with a blank, in a mount namespace of its own.
TEST(MountReaderTest, BlankInAMountPoint)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    qv::testing::TempRoot temp;
    const fs::path point = temp.Path() / "with blank";
    fs::create_directories(point);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        long total = -1;
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m") == 0) {
            std::ifstream mounts("/proc/self/mounts");
            std::string line;
            std::string escaped = point.string();
            escaped.replace(escaped.find(' '), 1, "\\040");
            while (std::getline(mounts, line)) {
                PartitionItem item;
                // Asked for by its real path; the item keeps the table's text.
                std::optional<VciWString> exact = Utf8ToWide(point.c_str(), point.string().size());
                if (CollectMount(PartitionProbeSettings(), line, exact, std::nullopt, item) == 0 &&
                    N(item.MountPoint) == escaped) {
                    total = static_cast<long>(*item.TotalSpace * *item.BlockSize);
                }
            }
        }
        (void)!write(result[1], &total, sizeof(total));
        _exit(0);
    }
    close(result[1]);
    long total = 0;
    ASSERT_EQ(read(result[0], &total, sizeof(total)), static_cast<ssize_t>(sizeof(total)));
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(total, 4L << 20);
}

TEST(InterfaceAddressesTest, ValidTexts)
{
    struct {
        const char *Text;
        bool Valid;
    } const cases[] = {
        {"10.0.0.1", true},   {"fe80::1", true},           {"fe80::1%eth0", true},
        {"fe80::1%", false},  {"2001:db8::1%eth0", false}, {"", false},
        {"10.0.0", false},    {"fe80::zz%eth0", false},    {"::1", true},
        {"256.1.1.1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsValidIpAddress(VciString(c.Text)), c.Valid) << c.Text;
    }
}

// A network namespace with a veth pair: its v4 and link-local v6 addresses
// are listed and valid, the loopback ones are not.
TEST(InterfaceAddressesTest, VethPairInANamespace)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        std::string out;
        if (unshare(CLONE_NEWNET) == 0 &&
            system("ip link set lo up && ip link add qv0 type veth peer name qv1 && "
                   "ip addr add 10.87.0.1/24 dev qv0 && ip -6 addr add fe80::87/64 dev qv0 nodad && "
                   "ip link set qv0 up && ip link set qv1 up") == 0) {
            VciVector<VciString> addresses{PoolTagAllocator<VciString>(QV_TAG_VCI_VECTOR)};
            if (GetInterfaceIpAddresses(addresses) == 0) {
                for (const VciString &a : addresses) {
                    out += std::string(a.c_str()) + (IsValidIpAddress(a) ? "" : "!") + "\n";
                }
            }
        } else {
            out = "setup failed\n";
        }
        (void)!write(result[1], out.data(), out.size());
        _exit(0);
    }
    close(result[1]);
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(result[0], buffer, sizeof(buffer))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(result[0]);
    waitpid(child, nullptr, 0);
    if (out == "setup failed\n") {
        GTEST_SKIP() << "no veth pair here";
    }
    EXPECT_NE(out.find("10.87.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fe80::87%qv0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("127."), std::string::npos) << out;
    EXPECT_EQ(out.find("::1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('!'), std::string::npos) << out;
}

} // namespace
} // namespace VCI
