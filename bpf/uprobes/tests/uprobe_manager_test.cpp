// The uprobe manager over working fakes: the registry and inode cache, the
// kernel versions that block the OpenSSL feature, activation by tags, the
// attach and detach paths with their bookkeeping, maps and counters.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "bpf/events/testing/fake_tags_event.h"
#include "bpf/uprobes/testing/fake_uprobe_backend.h"
#include "core/testing/bus_harness.h"
#include "core/testing/bus_test_fixture.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

constexpr ULONG64 kMaster = 0x180000000963;
constexpr ULONG64 kOpenSslTag = 0x180000000B76;
constexpr ULONG64 kEnvTag = 0x180000000A00;
constexpr ULONG64 kPhpTag = 0x180000000858;
constexpr ULONG64 kPhpExtendedOff = 0x1800000008F6;
constexpr ULONG64 kPhpCompileTag = 0x180000000A2A;

TEST(UprobeRegistryTest, TypesListTheirEntriesInTableOrder)
{
    UprobeProgramRegistry registry;
    ASSERT_EQ(registry.Build(), STATUS_SUCCESS);
    struct Case {
        ULONG Type;
        std::vector<std::string> Symbols;
    } cases[] = {
        {UPROBE_TYPE_GO_TLS,
         {"crypto/tls.(*Conn).Write", "crypto/tls.(*Conn).Read.deferwrap1", "crypto/tls.(*Conn).Read.func1",
          "crypto/tls.(*Conn).Read.dwrap."}},
        {UPROBE_TYPE_OPENSSL, {"SSL_write", "SSL_write_ex", "SSL_read", "SSL_read_ex"}},
        {UPROBE_TYPE_LIBC_ENV, {"clearenv", "putenv", "setenv"}},
        {UPROBE_TYPE_PHP,
         {"php_execute_script", "compile_file", "zend_prepare_string_for_scanning", "php_base64_decode_ex",
          "php_base64_decode_ex_default", "php_base64_decode_ex_avx2", "php_base64_decode_ex_avx512",
          "php_base64_decode_ex_avx512_vbmi", "php_base64_decode_ex_ssse3"}},
    };
    for (const Case &c : cases) {
        size_t count = 0;
        const UprobeProgramEntry *entries = registry.Lookup(c.Type, &count);
        ASSERT_NE(entries, nullptr) << c.Type;
        ASSERT_EQ(count, c.Symbols.size()) << c.Type;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(entries[i].Symbol, c.Symbols[i]) << c.Type << " " << i;
        }
    }
    size_t count = 0;
    const UprobeProgramEntry *ssl = registry.Lookup(UPROBE_TYPE_OPENSSL, &count);
    EXPECT_STREQ(ssl[2].UprobeProgram, "cdp_openssl_read_uprobe");
    EXPECT_STREQ(ssl[2].UretprobeProgram, "cdp_openssl_read_uretprobe");
    const UprobeProgramEntry *go = registry.Lookup(UPROBE_TYPE_GO_TLS, &count);
    EXPECT_EQ(go[3].SymbolPrefix, 1);
    EXPECT_EQ(go[0].UretprobeProgram, nullptr);

    const UprobeProgramEntry *env = registry.Lookup(UPROBE_TYPE_LIBC_ENV, &count);
    EXPECT_STREQ(env[2].UprobeProgram, "env_variable_setenv_uprobe");
    EXPECT_EQ(env[2].FeatureId, 2u);
    EXPECT_EQ(env[2].UretprobeProgram, nullptr);

    TraceCapture trace;
    for (ULONG unknown : {1u, 3u, 5u, 6u, 7u, 9u}) {
        EXPECT_EQ(registry.Lookup(unknown, &count), nullptr) << unknown;
    }
    EXPECT_NE(trace.Text().find("Invalid UprobeType = 1"), std::string::npos) << trace.Text();
}

// The mapping events carry no type: the file's name tells it, and any other
// file (look-alikes included) is none of the probes'.
TEST(UprobeCandidateTest, FileNamesGiveTheirType)
{
    struct Case {
        const char *Path;
        bool Candidate;
        ULONG Type;
    } const cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", true, UPROBE_TYPE_LIBC_ENV},
        {"/lib/x86_64-linux-gnu/libc-2.31.so", true, UPROBE_TYPE_LIBC_ENV},
        {"libc.so.6", true, UPROBE_TYPE_LIBC_ENV},
        {"/usr/lib/x86_64-linux-gnu/libssl.so.3", true, UPROBE_TYPE_OPENSSL},
        {"/usr/bin/php", true, UPROBE_TYPE_PHP},
        {"/usr/bin/php8.2", true, UPROBE_TYPE_PHP},
        {"/usr/sbin/php-fpm8.2", true, UPROBE_TYPE_PHP},
        {"/usr/lib/apache2/modules/libphp8.2.so", true, UPROBE_TYPE_PHP},
        {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", false, 0},
        {"/usr/lib/x86_64-linux-gnu/libcap.so.2", false, 0},
        {"/usr/lib/x86_64-linux-gnu/libc-client.so.2007e", false, 0},
        {"/usr/bin/phpize", false, 0},
        {"/usr/lib/libc.so.6/", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        ULONG type = 99;
        EXPECT_EQ(ClassifyUprobeCandidate(c.Path, &type), c.Candidate) << c.Path;
        if (c.Candidate) {
            EXPECT_EQ(type, c.Type) << c.Path;
        }
    }
    ULONG type = 0;
    EXPECT_FALSE(ClassifyUprobeCandidate(nullptr, &type));
}

// Mapped as the main executable, a file no name tells is a Go TLS candidate
// while that feature is on (its symbols decide at the attach); with the
// feature off or as a library it stays none, and a name that tells a type
// keeps it either way.
TEST(UprobeCandidateTest, MainExecutablesWithoutANamedTypeAreGoCandidates)
{
    struct Case {
        const char *Path;
        ULONG MappingType;
        bool GoTls;
        bool Candidate;
        ULONG Type;
    } const cases[] = {
        {"/usr/local/bin/server", MMAP_BINARY, true, true, UPROBE_TYPE_GO_TLS},
        {"/usr/local/bin/server", MMAP_BINARY, false, false, 0},
        {"/usr/local/bin/server", MMAP_SHARED_LIBRARY, true, false, 0},
        {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", MMAP_SHARED_LIBRARY, true, false, 0},
        {"/usr/bin/php8.2", MMAP_BINARY, true, true, UPROBE_TYPE_PHP},
        {"/usr/bin/php8.2", MMAP_BINARY, false, true, UPROBE_TYPE_PHP},
        {"/usr/lib/x86_64-linux-gnu/libssl.so.3", MMAP_SHARED_LIBRARY, true, true, UPROBE_TYPE_OPENSSL},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", MMAP_BINARY, true, true, UPROBE_TYPE_LIBC_ENV},
        {"/usr/local/bin/server", 7, true, false, 0},
    };
    for (const Case &c : cases) {
        ULONG type = 99;
        EXPECT_EQ(ClassifyUprobeMapping(c.Path, c.MappingType, c.GoTls, &type), c.Candidate)
            << c.Path << " " << c.MappingType << " " << c.GoTls;
        if (c.Candidate) {
            EXPECT_EQ(type, c.Type) << c.Path;
        }
    }
    ULONG type = 0;
    EXPECT_FALSE(ClassifyUprobeMapping(nullptr, MMAP_BINARY, true, &type));
}

TEST(InodeCacheTest, LookupMovesToTheRecentEndAndTheCapacityEvictsTheOldest)
{
    InodeHashTable cache;
    ASSERT_EQ(cache.Initialize(), STATUS_SUCCESS);
    InodeCacheEntry *first = nullptr;
    InodeCacheEntry *again = nullptr;
    ASSERT_EQ(cache.LookupOrInsert(1, 100, 0, 7, UPROBE_TYPE_OPENSSL, &first), STATUS_SUCCESS);
    InodeCacheEntry *second = nullptr;
    ASSERT_EQ(cache.LookupOrInsert(2, 100, 0, 7, UPROBE_TYPE_OPENSSL, &second), STATUS_SUCCESS);
    EXPECT_EQ(cache.Oldest(), first);
    ASSERT_EQ(cache.LookupOrInsert(1, 100, 0, 7, UPROBE_TYPE_OPENSSL, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, first);
    EXPECT_EQ(cache.Oldest(), second);
    InodeCacheEntry *changed = nullptr;
    ASSERT_EQ(cache.LookupOrInsert(1, 101, 0, 7, UPROBE_TYPE_OPENSSL, &changed), STATUS_SUCCESS);
    EXPECT_NE(changed, first) << "a changed ctime is another identity";
    EXPECT_EQ(cache.Count(), 3u);

    // Fill to 1024; the 1025th identity evicts the least recently used one
    // (second), and the count stays at 1024.
    for (ULONG64 inode = 1000; cache.Count() < INODE_CACHE_CAPACITY; ++inode) {
        InodeCacheEntry *entry = nullptr;
        ASSERT_EQ(cache.LookupOrInsert(inode, 1, 0, 7, UPROBE_TYPE_OPENSSL, &entry), STATUS_SUCCESS);
    }
    EXPECT_EQ(cache.Oldest(), second);
    InodeCacheEntry *extra = nullptr;
    ASSERT_EQ(cache.LookupOrInsert(99999, 1, 0, 7, UPROBE_TYPE_OPENSSL, &extra), STATUS_SUCCESS);
    EXPECT_EQ(cache.Count(), INODE_CACHE_CAPACITY);
    EXPECT_EQ(cache.Oldest(), first);
    InodeCacheEntry *back = nullptr;
    ASSERT_EQ(cache.LookupOrInsert(2, 100, 0, 7, UPROBE_TYPE_OPENSSL, &back), STATUS_SUCCESS);
    EXPECT_EQ(back->OffsetCount, 0u) << "the evicted identity comes back empty";

    // The offset cache keeps symbols in strcmp order.
    ASSERT_TRUE(back->InsertOffset("SSL_write", 30));
    ASSERT_TRUE(back->InsertOffset("SSL_read", 10));
    ASSERT_TRUE(back->InsertOffset("SSL_read_ex", 20));
    LONG64 offset = 0;
    EXPECT_TRUE(back->FindOffset("SSL_read_ex", &offset));
    EXPECT_EQ(offset, 20);
    EXPECT_STREQ(back->Offsets[0].Symbol, "SSL_read");
    EXPECT_FALSE(back->FindOffset("SSL_write_ex", &offset));
    cache.Remove(back);
    EXPECT_EQ(cache.Count(), INODE_CACHE_CAPACITY - 1);
}

TEST(InodeCacheTest, HashFollowsTheRotationRule)
{
    InodeCacheKey key{1, 0, 0, 0};
    // Only byte 0 is 1: h = 0 ^ (0 + 1) = 1, then 31 zero bytes rotate it.
    ULONG64 expected = 1;
    for (int i = 1; i < 32; ++i) {
        expected ^= ((expected << 10) | (expected >> 54));
    }
    EXPECT_EQ(InodeCacheHash(key), expected);
}

class UprobeManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FlowOn() = true;
        m_Harness = std::make_unique<BusHarness>(UprobeBusSource(),
                                                 std::span<const CLASS_TABLE_ENTRY>(kUprobeTestClassTable));
        ASSERT_TRUE(m_Harness->Ok()) << m_Harness->Error();
        m_Access.Offsets = {{"SSL_write", 0x100},
                            {"SSL_write_ex", 0x200},
                            {"SSL_read", 0x300},
                            {"SSL_read_ex", 0x400},
                            {"compile_file", 0x500}};
        m_Manager = std::make_unique<UprobeManager>();
        m_Manager->SetFileAccess(&m_Access);
        m_Manager->SetKernelVersion(KernelVersion(6, 18, 0));
        ASSERT_EQ(m_Manager->Initialize(&m_Backend, &m_Backend, 10000, m_Harness->Context()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Manager.reset();
        m_Harness.reset();
    }
    void Tags(std::vector<ULONG64> list)
    {
        FakeTagCollection tags(std::move(list));
        m_Manager->OnTagsChanged(&tags, nullptr);
    }
    NTSTATUS Candidate(ULONG64 inode, ULONG type, ULONG64 timestamp = 10, ULONG mappingType = MMAP_SHARED_LIBRARY,
                       ULONG64 ctime = 500)
    {
        return m_Manager->AttachCandidate(1234, inode, ctime, 3, 9, timestamp, 0, "/lib/libssl.so.3", type,
                                          mappingType, false);
    }
    LONG64 Stat(ULONG index) { return m_Manager->Telemetry().GetStat(index); }

    FakeUprobeBackend m_Backend;
    FakeFileAccess m_Access{&m_Backend};
    std::unique_ptr<BusHarness> m_Harness;
    std::unique_ptr<UprobeManager> m_Manager;
};

TEST_F(UprobeManagerTest, KernelVersionsBlockOnlyTheOpenSslFeature)
{
    struct Case {
        KernelVersion Version;
        bool Blocked;
    } cases[] = {
        {KernelVersion(6, 10, 0), false}, {KernelVersion(6, 11, 0), true}, {KernelVersion(6, 12, 5), true},
        {KernelVersion(6, 13, 99), true}, {KernelVersion(6, 14, 0), false}, {KernelVersion(6, 18, 0), false},
        {KernelVersion(), true},
    };
    for (const Case &c : cases) {
        m_Manager->SetKernelVersion(c.Version);
        EXPECT_EQ(m_Manager->IsFeatureBlocked(1), c.Blocked) << c.Version.Major() << "." << c.Version.Minor();
        for (ULONG feature : {0u, 2u, 3u, 4u, 5u, 6u}) {
            EXPECT_FALSE(m_Manager->IsFeatureBlocked(feature)) << feature;
        }
    }

    // On 6.12 the feature stays off, is marked once and warned at every update.
    m_Manager->SetKernelVersion(KernelVersion(6, 12, 0));
    TraceCapture trace;
    Tags({kMaster, kOpenSslTag});
    Tags({kMaster, kOpenSslTag});
    EXPECT_FALSE(m_Manager->IsFeatureEnabled(1));
    EXPECT_FALSE(m_Manager->IsActive());
    EXPECT_EQ(m_Manager->Telemetry().GetNamed(UprobeArrayFeatureBlocked, "cdp_openssl"), 1);
    const std::string text = trace.Text();
    const std::string warning = "feature = 1, is proactively disabled";
    EXPECT_NE(text.find(warning), text.rfind(warning)) << text;
}

TEST_F(UprobeManagerTest, TagsActivateOnlyWithTheMasterTagAndAFeature)
{
    Tags({kOpenSslTag, kEnvTag});
    EXPECT_FALSE(m_Manager->IsActive()) << "feature tags without the master tag";
    EXPECT_TRUE(m_Manager->IsFeatureEnabled(1));
    EXPECT_TRUE(m_Manager->IsFeatureEnabled(2));
    EXPECT_EQ(Candidate(1, UPROBE_TYPE_OPENSSL), STATUS_UPROBE_NOT_ACTIVE);

    FlowOn() = false;
    Tags({kMaster, kOpenSslTag});
    EXPECT_FALSE(m_Manager->IsFeatureEnabled(1)) << "flow visibility off";
    EXPECT_FALSE(m_Manager->IsActive());
    FlowOn() = true;

    Tags({kMaster, kOpenSslTag});
    EXPECT_TRUE(m_Manager->IsActive());
    EXPECT_TRUE(m_Backend.CoreFeature.load());
    EXPECT_EQ(m_Backend.Rundowns.load(), 1);
    // PHP rows: exec is excluded by its tag, extended by its own.
    Tags({kMaster, kPhpTag, kPhpCompileTag});
    EXPECT_TRUE(m_Manager->IsFeatureEnabled(3));
    EXPECT_TRUE(m_Manager->IsFeatureEnabled(4));
    EXPECT_FALSE(m_Manager->IsFeatureEnabled(5));
    EXPECT_TRUE(m_Manager->IsFeatureEnabled(6));

    Tags({});
    EXPECT_FALSE(m_Manager->IsActive());
    EXPECT_FALSE(m_Backend.CoreFeature.load());
}

TEST_F(UprobeManagerTest, OpenSslCandidateAttachesEightProgramsAndUnmapDetachesThem)
{
    Tags({kMaster, kOpenSslTag});
    m_Backend.PutMapped(42, 9, 500);
    ASSERT_EQ(Candidate(42, UPROBE_TYPE_OPENSSL, 10), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->TotalActive(), 8u);
    EXPECT_EQ(m_Manager->RecordCount(42, 9), 8u);
    EXPECT_EQ(m_Manager->FeatureKeyCount(1), 8u);
    EXPECT_EQ(m_Backend.LoadedCount(), 8u);
    EXPECT_EQ(m_Backend.LinkCount(), 8u);
    EXPECT_EQ(Stat(UPROBE_ACTIVE_COUNT), 8);
    EXPECT_EQ(Stat(UPROBE_HOST_NS_ATTACH_COUNT), 8);
    EXPECT_EQ(Stat(UPROBE_UNIQUE_INODE_ATTACH_COUNT), 1);
    // Offsets are cached by symbol: each return probe finds its entry's.
    EXPECT_EQ(Stat(UPROBE_PROGRAM_OFFSET_CACHE_MISS), 4);
    EXPECT_EQ(Stat(UPROBE_PROGRAM_OFFSET_CACHE_HIT), 4);
    EXPECT_EQ(m_Manager->Telemetry().GetNamespaceAttach(1), 8);
    EXPECT_EQ(m_Manager->Telemetry().GetNamed(UprobeArrayAttachSuccess, "cdp_openssl_read_uretprobe"), 1);

    // A second report of the same file attaches nothing and keeps the newer
    // timestamp; a changed ctime is counted.
    ASSERT_EQ(Candidate(42, UPROBE_TYPE_OPENSSL, 20), STATUS_SUCCESS);
    EXPECT_EQ(m_Backend.LinkCount(), 8u);
    ASSERT_EQ(Candidate(42, UPROBE_TYPE_OPENSSL, 30, MMAP_SHARED_LIBRARY, 501), STATUS_SUCCESS);
    EXPECT_EQ(Stat(UPROBE_ATTACHED_WITH_OLD_CTIME), 8);

    // An unmap older than the mapping keeps the records; an equal one detaches.
    ASSERT_EQ(m_Manager->OnInodeMunmap(42, 9, 19), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->TotalActive(), 8u);
    EXPECT_EQ(Stat(UPROBE_DETACH_SKIP_LOWER_SEQNO_COUNT), 8);
    ASSERT_EQ(m_Manager->OnInodeMunmap(42, 9, 20), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->TotalActive(), 0u);
    EXPECT_EQ(m_Manager->InodeCount(), 0u);
    EXPECT_EQ(m_Manager->FeatureKeyCount(1), 0u);
    EXPECT_EQ(m_Backend.LoadedCount(), 0u) << "each program unloaded at count 0";
    EXPECT_EQ(m_Backend.LinkCount(), 0u);
    for (ULONG index : {UPROBE_ACTIVE_COUNT, UPROBE_HOST_NS_ATTACH_COUNT, UPROBE_MOUNT_NS_ATTACH_COUNT,
                        UPROBE_UNIQUE_INODE_ATTACH_COUNT}) {
        EXPECT_EQ(Stat(index), 0) << index;
    }
    for (ULONG index = 0; index < 2 * UPROBE_FEATURE_COUNT; ++index) {
        EXPECT_EQ(m_Manager->Telemetry().GetNamespaceAttach(index), 0) << index;
    }
    EXPECT_EQ(m_Manager->OnInodeMunmap(42, 9, 20), STATUS_NOT_FOUND);

    // The same identity again takes its offsets from the cache.
    m_Backend.PutMapped(42, 9, 500);
    ASSERT_EQ(Candidate(42, UPROBE_TYPE_OPENSSL, 40), STATUS_SUCCESS);
    EXPECT_EQ(Stat(UPROBE_PROGRAM_OFFSET_CACHE_HIT), 12);
    EXPECT_EQ(m_Access.Resolves, 4);
}

// Unmaps as the ring threads hand them over: one of a file without probes
// is dropped there, one of a probed file detaches on the work queue, and
// one that comes while an attach holds the manager is queued at once and
// runs after the attach.
TEST_F(UprobeManagerTest, HandedOverUnmapsDetachOnTheWorkQueueAndNeverWaitForAnAttach)
{
    Tags({kMaster, kOpenSslTag});
    m_Backend.PutMapped(42, 9, 500);
    ASSERT_EQ(Candidate(42, UPROBE_TYPE_OPENSSL, 10), STATUS_SUCCESS);
    m_Manager->QueueInodeMunmap(7, 9, 20);
    EXPECT_EQ(m_Manager->PendingUnmapCount(), 0u) << "no probe on inode 7";
    EXPECT_EQ(m_Manager->TotalActive(), 8u);
    m_Manager->QueueInodeMunmap(42, 9, 20);
    EXPECT_TRUE(WaitUntil([&] { return m_Manager->TotalActive() == 0; })) << m_Manager->TotalActive();

    m_Backend.PutMapped(43, 9, 500);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    m_Access.DuringAttach = [&] {
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
        }
    };
    std::thread attach([&] { EXPECT_EQ(Candidate(43, UPROBE_TYPE_OPENSSL, 30), STATUS_SUCCESS); });
    entered.get_future().wait();
    auto queued = std::async(std::launch::async, [&] { m_Manager->QueueInodeMunmap(43, 9, 40); });
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the unmap waited for the attach";
    release.set_value();
    attach.join();
    queued.wait();
    EXPECT_TRUE(WaitUntil([&] { return m_Manager->TotalActive() == 0; }))
        << m_Manager->TotalActive() << " probes left after the attach and the queued unmap";
    EXPECT_EQ(m_Manager->PendingUnmapCount(), 0u);
}

TEST_F(UprobeManagerTest, ProgramsStayLoadedWhileAnyFileUsesThem)
{
    Tags({kMaster, kOpenSslTag});
    m_Backend.PutMapped(1, 9, 500);
    m_Backend.PutMapped(2, 9, 500);
    ASSERT_EQ(Candidate(1, UPROBE_TYPE_OPENSSL), STATUS_SUCCESS);
    ASSERT_EQ(Candidate(2, UPROBE_TYPE_OPENSSL), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->ProgramAttachCount("cdp_openssl_write_uprobe"), 2);
    ASSERT_EQ(m_Manager->OnInodeMunmap(1, 9, 100), STATUS_SUCCESS);
    EXPECT_TRUE(m_Backend.IsLoaded("cdp_openssl_write_uprobe"));
    EXPECT_EQ(m_Manager->ProgramAttachCount("cdp_openssl_write_uprobe"), 1);
    ASSERT_EQ(m_Manager->OnInodeMunmap(2, 9, 100), STATUS_SUCCESS);
    EXPECT_FALSE(m_Backend.IsLoaded("cdp_openssl_write_uprobe"));
    EXPECT_EQ(m_Manager->ProgramAttachCount("cdp_openssl_write_uprobe"), 0);
}

TEST_F(UprobeManagerTest, ExclusionsAndFailuresOfCandidates)
{
    Tags({kMaster, kOpenSslTag, kPhpTag, kPhpCompileTag, kPhpExtendedOff});
    // Not mapped: nothing attached, nothing excluded.
    EXPECT_EQ(Candidate(5, UPROBE_TYPE_OPENSSL), STATUS_NOT_FOUND);
    EXPECT_FALSE(m_Backend.HasKey(UPROBE_MAP_INODE_EXCLUDED, 5, 9));

    // A shared library reported as Go TLS, and an unknown type, are excluded.
    m_Backend.PutMapped(6, 9, 500);
    EXPECT_EQ(Candidate(6, UPROBE_TYPE_GO_TLS), STATUS_SUCCESS);
    EXPECT_TRUE(m_Backend.HasKey(UPROBE_MAP_INODE_EXCLUDED, 6, 9));
    EXPECT_FALSE(m_Backend.HasKey(UPROBE_MAP_INODE_MMAPED, 6, 9));
    m_Backend.PutMapped(7, 9, 500);
    EXPECT_EQ(Candidate(7, 3), STATUS_SUCCESS);
    EXPECT_TRUE(m_Backend.HasKey(UPROBE_MAP_INODE_EXCLUDED, 7, 9));
    EXPECT_EQ(Stat(UPROBE_INODE_EXCLUDED_COUNT), 2);

    // Every feature of the type off: excluded as such.
    m_Backend.PutMapped(8, 9, 500);
    EXPECT_EQ(Candidate(8, UPROBE_TYPE_GO_TLS, 10, MMAP_BINARY), STATUS_SUCCESS);
    EXPECT_EQ(Stat(UPROBE_INODE_EXCLUDED_ALL_FEATURES_DISABLED_COUNT), 1);

    // A missing symbol (php_execute_script, the first entry) does not stop
    // the other entries; the PHP features on are 3 and 4.
    m_Backend.PutMapped(9, 9, 500);
    EXPECT_EQ(Candidate(9, UPROBE_TYPE_PHP), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->RecordCount(9, 9), 1u);
    EXPECT_EQ(m_Manager->Telemetry().GetNamed(UprobeArraySymbolNotFound, "php_visibility_php_execute_script_uprobe"),
              1);

    // Any other failure ends the candidate; access denied is counted by kind.
    m_Access.Failures["cdp_openssl_read_uretprobe"] = STATUS_ACCESS_DENIED;
    m_Backend.PutMapped(10, 9, 500);
    EXPECT_EQ(Candidate(10, UPROBE_TYPE_OPENSSL), STATUS_ACCESS_DENIED);
    EXPECT_EQ(m_Manager->RecordCount(10, 9), 5u) << "write, write_ex and the read uprobe";
    EXPECT_EQ(m_Manager->Telemetry().GetNamed(UprobeArrayGlobalFailures, "access_denied"), 1);
    EXPECT_EQ(m_Manager->Telemetry().GetNamed(UprobeArrayAttachSuccess, "cdp_openssl_read_uretprobe"), 0);

    // A program that cannot be loaded is counted and ends the candidate.
    m_Backend.FailLoads.insert("php_visibility_compile_compile_file_uprobe");
    m_Backend.PutMapped(11, 9, 500);
    m_Access.Failures.clear();
    EXPECT_EQ(m_Manager->OnInodeMunmap(9, 9, 1000), STATUS_SUCCESS);
    EXPECT_EQ(Candidate(11, UPROBE_TYPE_PHP), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(Stat(UPROBE_LOAD_PROGRAM_FAIL_COUNT), 1);
}

TEST_F(UprobeManagerTest, GoExecutableIsHandledOnceAndExcluded)
{
    Tags({kMaster, 0x180000000B1D});
    m_Backend.PutMapped(20, 9, 500);
    m_Access.Offsets["crypto/tls.(*Conn).Write"] = 0x700;
    EXPECT_EQ(Candidate(20, UPROBE_TYPE_GO_TLS, 10, MMAP_BINARY), STATUS_SUCCESS);
    EXPECT_EQ(m_Manager->RecordCount(20, 9), 1u) << "the records stay";
    EXPECT_TRUE(m_Backend.HasKey(UPROBE_MAP_INODE_EXCLUDED, 20, 9));
    EXPECT_FALSE(m_Backend.HasKey(UPROBE_MAP_INODE_MMAPED, 20, 9));
    EXPECT_EQ(m_Manager->InodeCache().Count(), 0u);
}

TEST_F(UprobeManagerTest, FeatureSwitchedOffDetachesOnlyItsRecordsAndOnEmptiesExclusions)
{
    Tags({kMaster, kOpenSslTag, kPhpTag, kPhpCompileTag, kPhpExtendedOff});
    m_Backend.PutMapped(30, 9, 500);
    m_Backend.PutMapped(31, 9, 500);
    ASSERT_EQ(Candidate(30, UPROBE_TYPE_OPENSSL), STATUS_SUCCESS);
    ASSERT_EQ(Candidate(31, UPROBE_TYPE_PHP), STATUS_SUCCESS);
    m_Backend.PutMapped(32, 9, 500);
    ASSERT_EQ(Candidate(32, 3), STATUS_SUCCESS); // excluded
    const int rundowns = m_Backend.Rundowns.load();

    Tags({kMaster, kPhpTag, kPhpCompileTag, kPhpExtendedOff});
    EXPECT_EQ(m_Manager->RecordCount(30, 9), 0u);
    EXPECT_FALSE(m_Backend.HasKey(UPROBE_MAP_INODE_MMAPED, 30, 9));
    EXPECT_EQ(m_Manager->RecordCount(31, 9), 1u);
    EXPECT_TRUE(m_Backend.HasKey(UPROBE_MAP_INODE_EXCLUDED, 32, 9));

    Tags({kMaster, kPhpTag, kPhpCompileTag, kPhpExtendedOff, kOpenSslTag});
    EXPECT_FALSE(m_Backend.HasKey(UPROBE_MAP_INODE_EXCLUDED, 32, 9)) << "turning a feature on empties the exclusions";
    EXPECT_EQ(m_Backend.Rundowns.load(), rundowns + 1);

    // Deactivation detaches everything. php_execute_script has no offset
    // here: its program was loaded, never attached, and so is never unloaded.
    Tags({kPhpTag, kPhpCompileTag, kPhpExtendedOff});
    EXPECT_EQ(m_Manager->TotalActive(), 0u);
    EXPECT_EQ(m_Backend.LinkCount(), 0u);
    EXPECT_EQ(m_Backend.LoadedCount(), 1u);
    EXPECT_TRUE(m_Backend.IsLoaded("php_visibility_php_execute_script_uprobe"));
}

TEST_F(UprobeManagerTest, ScanDetachesFilesWhoseMappingIsGoneAndInitializeTwiceIsAnnounced)
{
    Tags({kMaster, kOpenSslTag});
    m_Backend.PutMapped(40, 9, 500);
    m_Backend.PutMapped(41, 9, 500);
    ASSERT_EQ(Candidate(40, UPROBE_TYPE_OPENSSL), STATUS_SUCCESS);
    ASSERT_EQ(Candidate(41, UPROBE_TYPE_OPENSSL), STATUS_SUCCESS);
    const unsigned char key[16] = {40, 0, 0, 0, 0, 0, 0, 0, 9};
    ASSERT_EQ(m_Backend.DeleteElement(UPROBE_MAP_INODE_MMAPED, key, sizeof(key)), STATUS_SUCCESS);
    const ULONG zero = 0;
    const ULONG64 dropped = 7;
    ASSERT_EQ(m_Backend.UpdateElement(UPROBE_MAP_DROPPED_INODE_MUNMAP, &zero, 4, &dropped, 8, 0), STATUS_SUCCESS);
    m_Manager->PeriodicWork();
    EXPECT_EQ(m_Manager->InodeCount(), 1u);
    EXPECT_EQ(m_Manager->RecordCount(41, 9), 8u);
    EXPECT_EQ(Stat(UPROBE_DETACH_WITH_NO_MAP_ENTRIES_COUNT), 1);
    EXPECT_EQ(Stat(UPROBE_SCAN_ATTACHED_INODES_COUNT), 1);
    m_Manager->PeriodicWork();
    EXPECT_EQ(Stat(UPROBE_SCAN_ATTACHED_INODES_COUNT), 1) << "no new drop, no scan";

    EXPECT_EQ(m_Manager->Initialize(&m_Backend, &m_Backend, 10000, m_Harness->Context()), static_cast<NTSTATUS>(0xFF));
}

} // namespace
