// The rule store file: its bytes, the checks that tell a store from anything
// else, what a damaged file leaves behind, and a crash in the middle of a
// save.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "network/containment/network_rule.h"
#include "network/containment/rule_store.h"
#include "runtime/base/pool.h"
#include "runtime/testing/temp_root.h"
#include "runtime/testing/trace_capture.h"

namespace {

using Bytes = std::vector<UCHAR>;

void PutWord(Bytes *bytes, ULONG value)
{
    for (int i = 0; i < 4; ++i) {
        bytes->push_back(static_cast<UCHAR>(value >> (8 * i)));
    }
}

NfreIpRule SampleRule(UCHAR seed)
{
    NfreIpRule rule{};
    rule.Family = 2;
    rule.Address2[0] = seed;
    rule.Mask2[0] = 0xFF;
    rule.Port2 = static_cast<USHORT>(seed << 8);
    rule.Direction = NFRE_DIRECTION_OUTBOUND;
    return rule;
}

// A store file with the given words around a block of count rules.
Bytes StoreBytes(ULONG header, ULONG version, ULONG count, ULONG footer, ULONG n = 0xFFFFFFFF)
{
    Bytes block;
    PutWord(&block, 1);
    PutWord(&block, count);
    for (ULONG i = 0; i < count; ++i) {
        const NfreIpRule rule = SampleRule(static_cast<UCHAR>(i + 1));
        const auto *raw = reinterpret_cast<const UCHAR *>(&rule);
        block.insert(block.end(), raw, raw + sizeof(rule));
    }
    Bytes file;
    PutWord(&file, header);
    PutWord(&file, version);
    PutWord(&file, n == 0xFFFFFFFF ? static_cast<ULONG>(block.size()) : n);
    file.insert(file.end(), block.begin(), block.end());
    PutWord(&file, footer);
    return file;
}

Bytes GoodStore(ULONG count)
{
    return StoreBytes(NETWORK_RULE_STORE_HEADER_MAGIC, NETWORK_RULE_STORE_VERSION, count,
                      NETWORK_RULE_STORE_FOOTER_MAGIC);
}

void WriteFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Loaded {
    NTSTATUS Status;
    ULONG N, Count, Version;
};

Loaded Load()
{
    void *block = nullptr;
    Loaded loaded{};
    loaded.Status = LoadNetworkContainmentRuleStore(&block, &loaded.N, &loaded.Count, &loaded.Version);
    if (block != nullptr) {
        ExFreePoolWithTag(block, QV_TAG_NETWORK_RULE_STORE);
    }
    return loaded;
}

class RuleStoreTest : public ::testing::Test {
protected:
    qv::testing::TempRoot m_Root;
    std::string m_Path = NetworkRuleStorePath();
    std::string m_Bad = NetworkRuleStoreBadPath();
};

TEST_F(RuleStoreTest, NoFileIsAnEmptyStore)
{
    const Loaded loaded = Load();
    EXPECT_EQ(loaded.Status, STATUS_SUCCESS);
    EXPECT_EQ(loaded.Count, 0u);
    EXPECT_EQ(loaded.N, 0u);
    EXPECT_EQ(loaded.Version, 1u);
    NfreIpRule *rules = nullptr;
    ULONG count = 5;
    EXPECT_EQ(ReadPersistedNetworkContainmentRules(&rules, &count), STATUS_SUCCESS);
    EXPECT_EQ(rules, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(RuleStoreTest, EmptySetIsTwentyFourBytes)
{
    ASSERT_EQ(PersistNetworkContainmentRules(nullptr, 0), STATUS_SUCCESS);
    Bytes expected;
    for (ULONG word :
         {NETWORK_RULE_STORE_HEADER_MAGIC, NETWORK_RULE_STORE_VERSION, 8u, 1u, 0u, NETWORK_RULE_STORE_FOOTER_MAGIC}) {
        PutWord(&expected, word);
    }
    EXPECT_EQ(ReadFile(m_Path), expected);
    EXPECT_EQ(std::filesystem::status(m_Path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    const Loaded loaded = Load();
    EXPECT_EQ(loaded.Status, STATUS_SUCCESS);
    EXPECT_EQ(loaded.N, 8u);
    EXPECT_EQ(loaded.Count, 0u);
}

TEST_F(RuleStoreTest, RulesRoundTripInOrder)
{
    const NfreIpRule rules[] = {SampleRule(1), SampleRule(2), SampleRule(3)};
    ASSERT_EQ(PersistNetworkContainmentRules(rules, 3), STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(m_Path), GoodStore(3));
    NfreIpRule *read = nullptr;
    ULONG count = 0;
    ASSERT_EQ(ReadPersistedNetworkContainmentRules(&read, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(read, rules, sizeof(rules)), 0);
    ExFreePoolWithTag(read, QV_TAG_NETWORK_RULES);
    EXPECT_FALSE(std::filesystem::exists(QvInstallPath(NETWORK_RULE_STORE_TEMP_NAME)));
}

struct DamagedCase {
    const char *Name;
    Bytes File;
};

// Not a store: moved aside whole, and the load fails so that the caller can
// fail closed.
TEST_F(RuleStoreTest, DamagedFilesAreMovedAsideAndReported)
{
    Bytes fifteen = GoodStore(0);
    fifteen.resize(15);
    Bytes footer = GoodStore(1);
    footer.back() ^= 0x01;
    Bytes truncated = GoodStore(2);
    truncated.resize(truncated.size() - 50);
    const DamagedCase cases[] = {
        {"15 bytes", fifteen},
        {"version 0x00000001", StoreBytes(NETWORK_RULE_STORE_HEADER_MAGIC, 1, 1, NETWORK_RULE_STORE_FOOTER_MAGIC)},
        {"damaged footer", footer},
        {"foreign header", StoreBytes(0x464C457F, NETWORK_RULE_STORE_VERSION, 1, NETWORK_RULE_STORE_FOOTER_MAGIC)},
        {"n beyond the file", StoreBytes(NETWORK_RULE_STORE_HEADER_MAGIC, NETWORK_RULE_STORE_VERSION, 1,
                                         NETWORK_RULE_STORE_FOOTER_MAGIC, 200)},
        {"truncated block", truncated},
    };
    for (const DamagedCase &c : cases) {
        std::filesystem::remove(m_Bad);
        WriteFile(m_Path, c.File);
        qv::testing::TraceCapture trace;
        EXPECT_EQ(Load().Status, STATUS_XZ_FILE_CORRUPT) << c.Name;
        EXPECT_FALSE(std::filesystem::exists(m_Path)) << c.Name;
        EXPECT_EQ(ReadFile(m_Bad), c.File) << c.Name;
        EXPECT_TRUE(trace.Contains("Network containment rule store not found to be sane")) << c.Name;
        NfreIpRule *rules = nullptr;
        ULONG count = 0;
        // Once moved aside the store reads as empty; the caller saw the failure.
        EXPECT_EQ(ReadPersistedNetworkContainmentRules(&rules, &count), STATUS_SUCCESS) << c.Name;
    }
}

TEST_F(RuleStoreTest, VersionWithZeroLowHalfLoads)
{
    WriteFile(m_Path, StoreBytes(NETWORK_RULE_STORE_HEADER_MAGIC, 0x00020000, 2, NETWORK_RULE_STORE_FOOTER_MAGIC));
    const Loaded loaded = Load();
    EXPECT_EQ(loaded.Status, STATUS_SUCCESS);
    EXPECT_EQ(loaded.Count, 2u);
}

// A frame that checks out around a block that disagrees with itself: failed,
// and left where it is.
TEST_F(RuleStoreTest, BlockDisagreeingWithItsSizeStaysOnDisk)
{
    const struct {
        const char *Name;
        Bytes File;
    } cases[] = {
        {"n 8 with count 1", StoreBytes(NETWORK_RULE_STORE_HEADER_MAGIC, NETWORK_RULE_STORE_VERSION, 1,
                                        NETWORK_RULE_STORE_FOOTER_MAGIC, 8)},
        {"n 4", StoreBytes(NETWORK_RULE_STORE_HEADER_MAGIC, NETWORK_RULE_STORE_VERSION, 0,
                           NETWORK_RULE_STORE_FOOTER_MAGIC, 4)},
    };
    for (const auto &c : cases) {
        WriteFile(m_Path, c.File);
        const Loaded loaded = Load();
        EXPECT_EQ(loaded.Status, STATUS_XZ_FILE_CORRUPT) << c.Name;
        EXPECT_EQ(loaded.Count, 0u) << c.Name;
        EXPECT_EQ(ReadFile(m_Path), c.File) << c.Name;
        EXPECT_FALSE(std::filesystem::exists(m_Bad)) << c.Name;
    }
}

TEST_F(RuleStoreTest, FailedSaveKeepsTheFormerFileAndIsReturned)
{
    const NfreIpRule old[] = {SampleRule(9)};
    ASSERT_EQ(PersistNetworkContainmentRules(old, 1), STATUS_SUCCESS);
    const Bytes before = ReadFile(m_Path);
    // The temporary file cannot be opened for writing.
    std::filesystem::create_directory(QvInstallPath(NETWORK_RULE_STORE_TEMP_NAME));
    const NfreIpRule next[] = {SampleRule(1), SampleRule(2)};
    EXPECT_FALSE(NT_SUCCESS(PersistNetworkContainmentRules(next, 2)));
    EXPECT_EQ(ReadFile(m_Path), before);

    EXPECT_EQ(SaveNetworkContainmentRuleStore(nullptr, 0), STATUS_INVALID_PARAMETER);
}

void KillAtSeam(const char *seam)
{
    if (std::strcmp(seam, "temp-written") == 0) {
        raise(SIGKILL);
    }
}

TEST_F(RuleStoreTest, KillBetweenTemporaryWriteAndRenameLeavesTheOldFile)
{
    const NfreIpRule old[] = {SampleRule(7), SampleRule(8)};
    ASSERT_EQ(PersistNetworkContainmentRules(old, 2), STATUS_SUCCESS);
    const Bytes before = ReadFile(m_Path);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetRuleStoreSeamHookForTest(KillAtSeam);
        const NfreIpRule next[] = {SampleRule(1)};
        PersistNetworkContainmentRules(next, 1);
        _exit(3); // the seam was not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(ReadFile(m_Path), before);
    NfreIpRule *rules = nullptr;
    ULONG count = 0;
    ASSERT_EQ(ReadPersistedNetworkContainmentRules(&rules, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::memcmp(rules, old, sizeof(old)), 0);
    ExFreePoolWithTag(rules, QV_TAG_NETWORK_RULES);

    // The next save replaces the temporary file the crash left behind.
    const NfreIpRule next[] = {SampleRule(1)};
    ASSERT_EQ(PersistNetworkContainmentRules(next, 1), STATUS_SUCCESS);
    EXPECT_EQ(Load().Count, 1u);
}

} // namespace
