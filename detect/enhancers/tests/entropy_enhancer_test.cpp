// The entropy enhancer over real files opened through the mount-namespace
// handler (entering the sensor's own namespace needs root).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "detect/enhancers/entropy_enhancer.h"
#include "detect/enhancers/tests/enhancer_test_support.h"

namespace {

using qv::testing::EnhancerWorld;
using qv::testing::Wide;

constexpr ULONG kEvent = 0x102;

std::string Source()
{
    return R"(module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
        field 15   FileName      type 0x2006 wire 2
        field 44   ProcessId     type 8      wire 0
        field 292  FsGid         type 8      wire 0
        field 295  FsUid         type 8      wire 0
        field 4135 MountNs       type 1      wire 0
        field 4354 Entropy       type 1      wire 0
        event 0x102 F { FileName optional ProcessId optional FsGid optional FsUid optional MountNs optional
                        Entropy optional }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver none 0x3F9
        route F { node never { no { now none } } }
    )";
}

class EntropyKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "entering a mount namespace needs root";
        }
        ASSERT_TRUE(m_World.Ok()) << m_World.Error();
        struct stat ns;
        ASSERT_EQ(stat("/proc/self/ns/mnt", &ns), 0);
        m_Namespace = ns.st_ino;
        char pattern[] = "/tmp/qventropy.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        chmod(m_Dir.c_str(), 0755);
        m_Enhancer = new (QvPoolMarker{}, 0) EntropyEnhancer(nullptr);
        ASSERT_EQ(m_Enhancer->InitializeFileHandler(nullptr, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (m_Enhancer != nullptr) {
            m_Enhancer->Release();
        }
        if (!m_Dir.empty()) {
            std::string command = "rm -rf " + m_Dir;
            (void)!system(command.c_str());
        }
    }

    std::string Write(const std::string &name, const std::vector<UCHAR> &bytes, mode_t mode = 0644)
    {
        const std::string path = m_Dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        chmod(path.c_str(), mode);
        return path;
    }

    // The entropy the enhancer added for a file read by the given user, or -1.
    long long Entropy(const std::string &path, ULONG uid = 0, ULONG gid = 0)
    {
        const std::u16string wide(path.begin(), path.end());
        UNICODE_STRING name = Wide(wide);
        const ULONG pid = static_cast<ULONG>(getpid());
        IEvent *event = m_World.Event(kEvent, USHORT{15}, &name, USHORT{44}, &pid, USHORT{295}, &uid, USHORT{292}, &gid,
                                      USHORT{4135}, &m_Namespace);
        m_Enhancer->HandleEvent(m_World.Dispatch(), event, 0);
        const auto *value = static_cast<const ULONG64 *>(event->GetFieldData(ENTROPY_FIELD_VALUE));
        const long long result = value != nullptr ? static_cast<long long>(*value) : -1;
        event->Release();
        return result;
    }

    EnhancerWorld m_World{Source(), {}};
    EntropyEnhancer *m_Enhancer = nullptr;
    ULONG64 m_Namespace = 0;
    std::string m_Dir;
};

TEST_F(EntropyKernelTest, ValuesOfTheFirstBlock)
{
    std::vector<UCHAR> spread(4096);
    for (size_t i = 0; i < spread.size(); ++i) {
        spread[i] = static_cast<UCHAR>(i % 256);
    }
    std::vector<UCHAR> large(1 << 20, 0);
    for (size_t i = 4096; i < large.size(); ++i) {
        large[i] = static_cast<UCHAR>((i * 2654435761u) >> 13);
    }
    struct Case {
        const char *Name;
        std::vector<UCHAR> Bytes;
        long long Expected;
    };
    const Case cases[] = {
        {"4096 zeros", std::vector<UCHAR>(4096, 0), 0},
        {"each byte 16 times", spread, 1000},
        {"two values four times each", {1, 1, 1, 1, 2, 2, 2, 2}, 125},
        {"1 MiB judged by its first 4096 bytes", large, 0},
        {"empty file adds nothing", {}, -1},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Entropy(Write("f" + std::to_string(index++), c.Bytes)), c.Expected);
    }
    EXPECT_EQ(Entropy(m_Dir + "/absent"), -1);
}

TEST_F(EntropyKernelTest, FifoFailsAtOnceAndOtherUsersFilesStayUnread)
{
    const std::string fifo = m_Dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    auto pending = std::async(std::launch::async, [&] { return Entropy(fifo); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
    EXPECT_EQ(pending.get(), -1);

    // Root's 0600 file is refused under another user's ids; that user's own
    // 0600 file is read.
    const std::vector<UCHAR> bytes = {1, 1, 1, 1, 2, 2, 2, 2};
    const std::string secret = Write("secret", bytes, 0600);
    EXPECT_EQ(Entropy(secret, 65534, 65534), -1);
    const std::string own = Write("own", bytes, 0600);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Entropy(own, 65534, 65534), 125);
    EXPECT_EQ(Entropy(secret), 125);
}

} // namespace
