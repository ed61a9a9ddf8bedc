#include "runtime/host/host_facts.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/testing/fake_settings_reader.h"
#include "runtime/testing/trace_capture.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fake host: a temporary folder that the readers take as their root.
class HostRoot {
public:
    HostRoot()
    {
        std::string pattern = (fs::temp_directory_path() / "qvhost.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_Path = pattern;
        QvSetHostFactsRoot(m_Path.c_str());
    }
    ~HostRoot()
    {
        QvSetHostFactsRoot(nullptr);
        fs::remove_all(m_Path);
    }
    HostRoot(const HostRoot &) = delete;
    HostRoot &operator=(const HostRoot &) = delete;

    std::string Put(const std::string &relative, const std::string &content) const
    {
        fs::path path = m_Path / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string PutGzip(const std::string &relative, const std::string &content) const
    {
        fs::path path = m_Path / relative;
        fs::create_directories(path.parent_path());
        gzFile file = gzopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(gzwrite(file, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
        gzclose(file);
        return path.string();
    }
    void Remove(const std::string &relative) const { fs::remove(m_Path / relative); }
    const fs::path &Path() const { return m_Path; }

private:
    fs::path m_Path;
};

std::string GuidText(const GUID &g)
{
    char text[40];
    snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

constexpr char kBootIdText[] = "1d9ebb58-0c58-4d98-bed9-100429f5290a";

} // namespace

TEST(HostFactsTest, RandomUuidsCarryVersion4AndTheVariant)
{
    GUID previous{};
    for (int i = 0; i < 64; ++i) {
        GUID uuid{};
        ASSERT_EQ(QvCreateUuid(&uuid), STATUS_SUCCESS);
        EXPECT_EQ(uuid.Data3 >> 12, 4) << GuidText(uuid);
        EXPECT_EQ(uuid.Data4[0] >> 6, 2) << GuidText(uuid);
        EXPECT_NE(memcmp(&uuid, &previous, sizeof(uuid)), 0);
        previous = uuid;
    }
}

TEST(HostFactsTest, RandomUuidFromAFakeSource)
{
    HostRoot host;
    {
        qv::testing::TraceCapture trace;
        GUID uuid{};
        EXPECT_EQ(QvCreateUuid(&uuid), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Couldn't open /dev/urandom, ERRNO=2"));
    }
    {
        host.Put("dev/urandom", "short");
        qv::testing::TraceCapture trace;
        GUID uuid{1, 2, 3, {4}};
        EXPECT_EQ(QvCreateUuid(&uuid), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace.Contains("Couldn't read 16 bytes from /dev/urandom"));
        EXPECT_EQ(GuidText(uuid), "00000000-0000-0000-0000-000000000000");
    }
    host.Put("dev/urandom", std::string(16, '\xFF'));
    GUID uuid{};
    ASSERT_EQ(QvCreateUuid(&uuid), STATUS_SUCCESS);
    EXPECT_EQ(GuidText(uuid), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    host.Put("dev/urandom", std::string(16, '\0'));
    ASSERT_EQ(QvCreateUuid(&uuid), STATUS_SUCCESS);
    EXPECT_EQ(GuidText(uuid), "00000000-0000-4000-8000-000000000000");
}

TEST(HostFactsTest, UuidFilesAndTexts)
{
    HostRoot host;
    GUID uuid{};
    ASSERT_EQ(ReadUuidFromFile(host.Put("id", std::string(kBootIdText) + "\n").c_str(), &uuid), STATUS_SUCCESS);
    EXPECT_EQ(GuidText(uuid), kBootIdText);

    char text[QV_UUID_TEXT_LENGTH];
    ASSERT_EQ(ReadUuidFile(host.Put("exact", kBootIdText).c_str(), text), STATUS_SUCCESS);
    EXPECT_EQ(std::string(text, sizeof(text)), kBootIdText);

    struct Case {
        const char *Name;
        std::string Content;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"short", "1d9ebb58-0c58-4d98", "Failed to read Uuid from"},
        {"garbled", "1d9ebb58-0c58-4d98-bed9-100429f5290z", "Unable to get GUID from"},
        {"dashless", "1d9ebb580c584d98bed9100429f5290a0000", "Unable to convert Unicode to GUID"},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        EXPECT_FALSE(NT_SUCCESS(ReadUuidFromFile(host.Put(c.Name, c.Content).c_str(), &uuid))) << c.Name;
        EXPECT_TRUE(trace.Contains(c.Message)) << c.Name << "\n" << trace.Text();
    }
    {
        qv::testing::TraceCapture trace;
        EXPECT_FALSE(NT_SUCCESS(ReadUuidFromFile((host.Path() / "missing").c_str(), &uuid)));
        EXPECT_TRUE(trace.Contains("to read Uuid"));
    }

    ASSERT_EQ(UuidFromString("{1D9EBB58-0C58-4D98-BED9-100429F5290A}", &uuid), STATUS_SUCCESS);
    EXPECT_EQ(GuidText(uuid), kBootIdText);
    EXPECT_FALSE(NT_SUCCESS(UuidFromString(kBootIdText, &uuid))); // braces are required
    EXPECT_FALSE(NT_SUCCESS(UuidFromString("{1d9ebb58-0c58-4d98-bed9-100429f5290a}x", &uuid)));
}

TEST(HostFactsTest, BootIdOfThisHost)
{
    std::string text = ReadText("/proc/sys/kernel/random/boot_id");
    if (text.size() < QV_UUID_TEXT_LENGTH) {
        GTEST_SKIP() << "no boot id on this host";
    }
    QvSetHostFactsRoot(nullptr);
    ASSERT_EQ(GetBootId(), STATUS_SUCCESS);
    GUID id{};
    QvGetBootId(&id);
    EXPECT_EQ(GuidText(id), text.substr(0, QV_UUID_TEXT_LENGTH));
}

TEST(HostFactsTest, BootIdIsReadOnceAndFallsBackToRandomBytes)
{
    {
        HostRoot host;
        host.Put("proc/sys/kernel/random/boot_id", std::string(kBootIdText) + "\n");
        ASSERT_EQ(GetBootId(), STATUS_SUCCESS);
        host.Put("proc/sys/kernel/random/boot_id", "00000000-1111-2222-3333-444444444444\n");
        ASSERT_EQ(GetBootId(), STATUS_SUCCESS);
        GUID id{};
        QvGetBootId(&id);
        EXPECT_EQ(GuidText(id), kBootIdText);
    }
    {
        HostRoot host;
        host.Put("dev/urandom", "\x01\x02\x03\x04\x05\x06\x07\x08rest");
        ASSERT_EQ(GetBootId(), STATUS_SUCCESS);
        GUID id{};
        QvGetBootId(&id);
        EXPECT_EQ(GuidText(id), "04030201-0605-0807-0000-000000000000");
    }
    {
        HostRoot host; // neither a boot id nor /dev/urandom: the time-stamp counter
        qv::testing::TraceCapture trace;
        ASSERT_EQ(GetBootId(), STATUS_SUCCESS);
        EXPECT_TRUE(trace.Contains("Couldn't open /dev/urandom: ERRNO=2"));
        GUID id{};
        QvGetBootId(&id);
        const UCHAR *bytes = reinterpret_cast<const UCHAR *>(&id);
        EXPECT_NE(std::vector<UCHAR>(bytes, bytes + 8), std::vector<UCHAR>(8, 0));
        EXPECT_EQ(std::vector<UCHAR>(bytes + 8, bytes + 16), std::vector<UCHAR>(8, 0));
    }
}

TEST(HostFactsTest, AgentFlagsComeFromTheStore)
{
    qv::testing::FakeSettingsReader store;
    struct Case {
        const char *Name;
        std::vector<UCHAR> Value; // empty: no value
        NTSTATUS Status;
        ULONG Flags;
    };
    const std::vector<Case> cases = {
        {"four bytes", {0x01, 0x00, 0x03, 0x00}, STATUS_SUCCESS, 0x0001},
        {"low 16 bits", {0xFF, 0xFF, 0xFF, 0xFF}, STATUS_SUCCESS, 0xFFFF},
        {"two bytes", {0x01, 0x00}, STATUS_SUCCESS, 0},
        {"eight bytes", {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_BUFFER_TOO_SMALL, 0},
        {"missing", {}, STATUS_NOT_FOUND, 0},
    };
    for (const Case &c : cases) {
        store.Clear();
        if (!c.Value.empty()) {
            store.Set(u"AFLAGS", c.Value);
        }
        ULONG flags = 0xDEAD;
        EXPECT_EQ(ReadAgentFlagsFrom(&store, &flags), c.Status) << c.Name;
        EXPECT_EQ(flags, c.Flags) << c.Name;
        EXPECT_EQ(QvGetAgentFlags(), c.Flags) << c.Name;
    }

    store.Set(u"AFLAGS", {0x22, 0x00, 0x00, 0x00});
    ULONG flags = 0;
    EXPECT_EQ(ReadAgentFlags(&flags), STATUS_NOT_FOUND); // no store installed
    EXPECT_EQ(flags, 0u);
    QvInstallSettingsReader(&store);
    EXPECT_EQ(ReadAgentFlags(&flags), STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x22u);
    EXPECT_EQ(QvGetAgentFlags(), 0x22u);
    QvInstallSettingsReader(nullptr);
}

TEST(HostFactsTest, KernelCommandLine)
{
    {
        std::string real = ReadText("/proc/cmdline");
        if (!real.empty() && real.back() == '\n') {
            real.pop_back();
        }
        char buffer[QV_KERNEL_COMMAND_LINE_SIZE];
        ASSERT_EQ(ReadKernelCommandLine(buffer, sizeof(buffer)), STATUS_SUCCESS);
        EXPECT_EQ(std::string(buffer), real.substr(0, sizeof(buffer) - 1));
    }

    HostRoot host;
    char buffer[8];
    host.Put("proc/cmdline", "ro quiet\n\n");
    char large[64];
    ASSERT_EQ(ReadKernelCommandLine(large, sizeof(large)), STATUS_SUCCESS);
    EXPECT_STREQ(large, "ro quiet\n"); // one newline only
    ASSERT_EQ(ReadKernelCommandLine(buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "ro quie");
    EXPECT_EQ(ReadKernelCommandLine(buffer, 0), STATUS_INVALID_PARAMETER);

    host.Remove("proc/cmdline");
    {
        qv::testing::TraceCapture trace;
        const char *text = "unchanged";
        EXPECT_FALSE(NT_SUCCESS(GetKernelCommandLine(&text)));
        EXPECT_EQ(text, nullptr);
        EXPECT_TRUE(trace.Contains("Couldn't open " + (host.Path() / "proc/cmdline").string()));
    }
    // The failure was not cached; the first success is.
    host.Put("proc/cmdline", "root=/dev/vda1 console=ttyS0\n");
    const char *text = nullptr;
    ASSERT_EQ(GetKernelCommandLine(&text), STATUS_SUCCESS);
    EXPECT_STREQ(text, "root=/dev/vda1 console=ttyS0");
    host.Put("proc/cmdline", "changed\n");
    const char *again = nullptr;
    ASSERT_EQ(GetKernelCommandLine(&again), STATUS_SUCCESS);
    EXPECT_EQ(again, text);
    EXPECT_STREQ(again, "root=/dev/vda1 console=ttyS0");
}

TEST(HostFactsTest, CachedFactsAreFilledOnceUnderConcurrentCallers)
{
    HostRoot host;
    host.Put("proc/cmdline", "quiet splash\n");
    host.Put("proc/sys/kernel/random/boot_id", std::string(kBootIdText) + "\n");
    constexpr int kThreads = 4;
    const char *texts[kThreads] = {};
    GUID ids[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&texts, &ids, i] {
            for (int round = 0; round < 50; ++round) {
                EXPECT_EQ(GetKernelCommandLine(&texts[i]), STATUS_SUCCESS);
                EXPECT_EQ(GetBootId(), STATUS_SUCCESS);
                QvGetBootId(&ids[i]);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(texts[i], texts[0]);
        EXPECT_STREQ(texts[i], "quiet splash");
        EXPECT_EQ(GuidText(ids[i]), kBootIdText);
    }
}

TEST(HostFactsTest, ParseCpuList)
{
    struct Case {
        const char *Text;
        int Expected;
    };
    const std::vector<Case> cases = {
        {"0-3,8,10-11\n", 7},
        {"0", 1},
        {"0\n", 1},
        {"", 0},
        {"\n", 0},
        {"0-7", 8},
        {"3-3", 1},
        {"0,2,4,6", 4},
        {"0-3x", -EINVAL},
        {"0-3,8x", -EINVAL},
        {"5-2", -ERANGE},
        {"x", -EINVAL},
        {"0,", -EINVAL},
        {"0-", -EINVAL},
        {"-1", -EINVAL},
        {"99999999999999999999999", -ERANGE},
        {"0-4294967295", -ERANGE},
        {"0-2147483647,0-2147483647", -ERANGE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseCpuList(c.Text), c.Expected) << c.Text;
    }
}

TEST(HostFactsTest, CpuListFilesAndThePresentCount)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    std::string real = ReadText("/sys/devices/system/cpu/present");
    if (!real.empty()) {
        EXPECT_EQ(ReadCpuPresentCount(), static_cast<ULONG>(ParseCpuList(real.c_str())));
        EXPECT_GE(ReadCpuPresentCount(), static_cast<ULONG>(online));
    }

    HostRoot host;
    std::string present = host.Put("sys/devices/system/cpu/present", "0-3,8,10-11\n");
    EXPECT_EQ(ReadCpuListFile(present.c_str()), 7);
    EXPECT_EQ(ReadCpuPresentCount(), 7u);

    host.Put("sys/devices/system/cpu/present", "garbage\n");
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(ReadCpuPresentCount(), static_cast<ULONG>(online));
        EXPECT_TRUE(trace.Contains("Error reading/parsing " + present + ": ERRNO=22")) << trace.Text();
    }
    host.Remove("sys/devices/system/cpu/present");
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(ReadCpuListFile(present.c_str()), -ENOENT);
        EXPECT_EQ(ReadCpuPresentCount(), static_cast<ULONG>(online));
        EXPECT_TRUE(trace.Contains("Could not open " + present));
    }
}

TEST(HostFactsTest, MonotonicMilliseconds)
{
    struct timespec before {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    ULONG64 first = GetMonotonicMilliseconds();
    ULONG64 second = GetMonotonicMilliseconds();
    EXPECT_LE(first, second);
    EXPECT_GE(first, static_cast<ULONG64>(before.tv_sec) * 1000 + static_cast<ULONG64>(before.tv_nsec) / 1000000);
}

TEST(HostFactsTest, KernelConfigOfThisHost)
{
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    // The first candidate that opens decides, as it does for the reader.
    const std::string candidates[] = {std::string("/boot/config-") + name.release, "/proc/config.gz",
                                      std::string("/usr/lib/modules/") + name.release + "/config"};
    std::string wanted;
    for (const std::string &path : candidates) {
        gzFile file = gzopen(path.c_str(), "rb");
        if (file == nullptr) {
            continue;
        }
        char line[4096];
        while (wanted.empty() && gzgets(file, line, sizeof(line)) != nullptr) {
            if (strncmp(line, "CONFIG_", 7) == 0) {
                wanted.assign(line, strcspn(line, "\n"));
            }
        }
        gzclose(file);
        break;
    }
    if (wanted.empty()) {
        GTEST_SKIP() << "no kernel build configuration on this host";
    }
    const char *lines[] = {"CONFIG_NOT_A_REAL_OPTION=y", wanted.c_str()};
    EXPECT_EQ(KernelConfigHasAny(lines, 2, &name), 1) << wanted;
    EXPECT_EQ(KernelConfigHasAny(lines, 1, &name), 0);
    EXPECT_EQ(KernelConfigHasAny(lines + 1, 1, nullptr), 1);
}

TEST(HostFactsTest, KernelConfigCandidatesInOrder)
{
    struct utsname name {};
    strcpy(name.release, "5.4.0-42-generic");
    const char *lines[] = {"CONFIG_MODULE_SIG=y", "CONFIG_LAST=m"};
    const std::string config = "# comment\nCONFIG_A=y\nCONFIG_MODULE_SIG=y\n";

    {
        HostRoot host;
        host.PutGzip("proc/config.gz", config);
        EXPECT_EQ(KernelConfigHasAny(lines, 1, &name), 1);
        // A plain /boot file comes first, and the first one that opens decides.
        host.Put("boot/config-5.4.0-42-generic", "CONFIG_A=y\n");
        qv::testing::TraceCapture trace;
        EXPECT_EQ(KernelConfigHasAny(lines, 1, &name), 0);
        EXPECT_EQ(trace.Text(), "");
    }
    {
        HostRoot host;
        host.Put("usr/lib/modules/5.4.0-42-generic/config", config);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(KernelConfigHasAny(lines, 2, &name), 1);
        EXPECT_TRUE(trace.Contains("Failed to open kconfig " + (host.Path() / "boot/config-5.4.0-42-generic").string() +
                                   " (errno: ERRNO=2"));
        EXPECT_TRUE(trace.Contains("Failed to open kconfig " + (host.Path() / "proc/config.gz").string()));
    }
    {
        HostRoot host;
        // Neither a prefix nor a longer line matches; a last line without its
        // newline still does.
        host.Put("boot/config-5.4.0-42-generic", "CONFIG_MODULE_SIG=yes\nCONFIG_MODULE_SIG\nCONFIG_LAST=m");
        EXPECT_EQ(KernelConfigHasAny(lines, 1, &name), 0);
        EXPECT_EQ(KernelConfigHasAny(lines + 1, 1, &name), 1);
    }
    {
        HostRoot host;
        qv::testing::TraceCapture trace;
        EXPECT_EQ(KernelConfigHasAny(lines, 2, &name), 0);
        EXPECT_TRUE(trace.Contains("All kconfig paths exhausted; kernel will not be blocked."));
    }
}

TEST(HostFactsTest, MinimumLocalPort)
{
    std::string real = ReadText("/proc/sys/net/ipv4/ip_local_port_range");
    if (!real.empty()) {
        USHORT port = 0;
        ASSERT_EQ(GetMinimumLocalPort(&port), STATUS_SUCCESS);
        EXPECT_EQ(port, strtoul(real.c_str(), nullptr, 10));
    }

    struct Case {
        const char *Text;
        NTSTATUS Status;
        USHORT Port;
    };
    const std::vector<Case> cases = {
        {"32768\t60999\n", STATUS_SUCCESS, 32768}, {"1 2", STATUS_SUCCESS, 1},
        {"65535", STATUS_SUCCESS, 65535},          {"0\t60999\n", STATUS_INVALID_LOCAL_PORT, 0},
        {"65536\t65537", STATUS_INVALID_LOCAL_PORT, 0}, {"ports", STATUS_INVALID_LOCAL_PORT, 0},
        {"", STATUS_INVALID_LOCAL_PORT, 0},        {"99999999999999999999999", STATUS_INVALID_LOCAL_PORT, 0},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        USHORT port = 0;
        EXPECT_EQ(ParseMinimumLocalPort(c.Text, &port), c.Status) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
        EXPECT_EQ(trace.Contains("Invalid minimum local port"), !NT_SUCCESS(c.Status)) << c.Text;
    }

    HostRoot host;
    host.Put("proc/sys/net/ipv4/ip_local_port_range", "1024\t65535 and more\n");
    char *text = nullptr;
    ASSERT_EQ(ReadLocalPortRange(&text), STATUS_SUCCESS);
    EXPECT_STREQ(text, "1024\t65535 a"); // at most 12 bytes
    EXPECT_EQ(QvGetPoolHeader(text)->TagIndex, QV_TAG_LOCAL_PORT_RANGE);
    ExFreePoolWithTag(text, QV_TAG_LOCAL_PORT_RANGE);
    USHORT port = 0;
    ASSERT_EQ(GetMinimumLocalPort(&port), STATUS_SUCCESS);
    EXPECT_EQ(port, 1024);

    host.Put("proc/sys/net/ipv4/ip_local_port_range", "0\t0\n");
    {
        qv::testing::TraceCapture trace;
        EXPECT_EQ(GetMinimumLocalPort(&port), STATUS_INVALID_LOCAL_PORT);
        EXPECT_TRUE(trace.Contains("Couldn't parse port range file: STATUS=0xC000090B"));
    }
    host.Remove("proc/sys/net/ipv4/ip_local_port_range");
    {
        qv::testing::TraceCapture trace;
        EXPECT_FALSE(NT_SUCCESS(GetMinimumLocalPort(&port)));
        EXPECT_TRUE(trace.Contains("Couldn't open file '"));
        EXPECT_TRUE(trace.Contains("Couldn't read port range file"));
    }
}

TEST(HostFactsTest, TimeToUtcFields)
{
    struct Case {
        ULONG64 Time;
        UTC_TIME_FIELDS Expected;
    };
    const std::vector<Case> cases = {
        {116444736000000000ull, {1970, 1, 1, 0, 0, 0, 0}},
        {0, {1601, 1, 1, 0, 0, 0, 0}},
        {(1709210096ull + 11644473600ull) * 10000000ull + 9999999, {2024, 2, 29, 12, 34, 56, 0}},
    };
    for (const Case &c : cases) {
        UTC_TIME_FIELDS f{-1, -1, -1, -1, -1, -1, -1};
        TimeToUtcFields(c.Time, &f);
        EXPECT_EQ(f.Year, c.Expected.Year) << c.Time;
        EXPECT_EQ(f.Month, c.Expected.Month) << c.Time;
        EXPECT_EQ(f.Day, c.Expected.Day) << c.Time;
        EXPECT_EQ(f.Hour, c.Expected.Hour) << c.Time;
        EXPECT_EQ(f.Minute, c.Expected.Minute) << c.Time;
        EXPECT_EQ(f.Second, c.Expected.Second) << c.Time;
        EXPECT_EQ(f.Milliseconds, 0) << c.Time;
    }
}

TEST(HostFactsTest, SmallTextHelpers)
{
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(CopyStringBounded(buffer, "abcdef", 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(CopyStringBounded(buffer, "abc", 4), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(CopyStringBounded(buffer, "abcd", 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(CopyStringBounded(buffer, "", 1), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(CopyStringBounded(buffer, "a", 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CopyStringBounded(nullptr, "a", 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CopyStringBounded(buffer, nullptr, 4), STATUS_INVALID_PARAMETER);

    EXPECT_STREQ(GetPathFileNameAnsi("/usr/bin/bash"), "bash");
    EXPECT_STREQ(GetPathFileNameAnsi("bash"), "bash");
    EXPECT_STREQ(GetPathFileNameAnsi("/usr/bin/"), "");
    EXPECT_EQ(GetPathFileNameAnsi(nullptr), nullptr);

    struct Case {
        const char *Text;
        bool ExpectEnd; // the whole text must convert
        NTSTATUS Status;
        ULONG Value;
        const char *Message;
    };
    const std::vector<Case> cases = {
        {"4294967295", true, STATUS_SUCCESS, 4294967295u, nullptr},
        {"42 rest", false, STATUS_SUCCESS, 42, nullptr},
        {"42 rest", true, STATUS_UNSUCCESSFUL, 0, "Parsing stopped at unexpected position"},
        {"4294967296", true, STATUS_UNSUCCESSFUL, 0, "Parsed value exceeds maximum uint32_t value"},
        {"-1", true, STATUS_UNSUCCESSFUL, 0, "Parsed value exceeds maximum uint32_t value"},
        {"99999999999999999999999", true, STATUS_UNSUCCESSFUL, 0, "Value out of range during string conversion"},
    };
    for (const Case &c : cases) {
        qv::testing::TraceCapture trace;
        ULONG value = 0;
        char *end = nullptr;
        const char *expected = c.ExpectEnd ? c.Text + strlen(c.Text) : nullptr;
        EXPECT_EQ(ParseUint32(c.Text, &end, expected, &value), c.Status) << c.Text;
        EXPECT_EQ(value, c.Value) << c.Text;
        if (c.Message != nullptr) {
            EXPECT_TRUE(trace.Contains(c.Message)) << c.Text;
        }
    }
    ULONG value = 0;
    char *end = nullptr;
    ASSERT_EQ(ParseUint32("17,18", &end, nullptr, &value), STATUS_SUCCESS);
    EXPECT_STREQ(end, ",18");
}
