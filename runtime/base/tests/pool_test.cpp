#include "runtime/base/pool.h"

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/lookaside.h"
#include "runtime/testing/pool_counters.h"
#include "runtime/testing/trace_capture.h"

#ifdef QV_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

std::string TagText(ULONG tag) { return std::string(reinterpret_cast<const char *>(&tag), 4); }

using CountedPool = qv::testing::PoolCounters;

// Tags no other code of the test process uses, so counts stay exact.
constexpr ULONG kTestTag = 1999;
constexpr ULONG kOtherTag = 2000;

TEST(PoolTest, HeaderRecordsSizeAlignmentAndTag)
{
    CountedPool counters;
    void *p = ExAllocatePoolWithTag(PagedPool, 0, QV_TAG_STRING);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    const POOL_HEADER *header = QvGetPoolHeader(p);
    EXPECT_EQ(header->SizeWord & 0xFFF, QV_POOL_MARK);
    EXPECT_EQ((header->SizeWord >> 12) & 0xF, 4u);
    EXPECT_EQ(header->SizeWord >> 16, 1u);
    EXPECT_EQ(header->TagIndex, QV_TAG_STRING);
    EXPECT_EQ(TagText(header->Tag), "Strg");
    LONG64 bytes = counters.Bytes(QV_TAG_STRING);
    ExFreePoolWithTag(p, QV_TAG_STRING);
    EXPECT_EQ(counters.Bytes(QV_TAG_STRING), bytes - 1);
}

TEST(PoolTest, LargeAlignmentPadsWithMarkerBytes)
{
    auto *p = static_cast<unsigned char *>(QvAllocatePoolWithTagAligned(NonPagedPool, 100, kTestTag, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ((QvGetPoolHeader(p)->SizeWord >> 12) & 0xF, 6u);
    // The 48 bytes below the 16-byte header are padding.
    for (int i = 17; i <= 64; ++i) {
        EXPECT_EQ(p[-i], 0xAD) << i;
    }
    ExFreePoolWithTag(p, kTestTag);

    void *odd = QvAllocatePoolWithTagAligned(NonPagedPool, 8, kTestTag, 3);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ((QvGetPoolHeader(odd)->SizeWord >> 12) & 0xF, 4u);
    ExFreePoolWithTag(odd, kTestTag);
}

TEST(PoolTest, RefusedRequestsAreTraced)
{
    qv::testing::TraceCapture cap;
    EXPECT_EQ(QvAllocatePoolWithTagAligned(NonPagedPool, 8, kTestTag, 0x10000), nullptr);
    EXPECT_TRUE(cap.Contains("Maximum alignment allowed is 32768, Got request for 65536"));
    EXPECT_EQ(QvAllocatePoolWithTagAligned(NonPagedPool, 8, kTestTag, 0), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, size_t{1} << 48, kTestTag), nullptr);
    EXPECT_TRUE(cap.Contains("Maximum size allowed is 281474976710655, Got request for 281474976710656."));
}

TEST(PoolTest, CountersBalanceAcrossThreads)
{
    CountedPool counters;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::vector<void *> live;
            for (int i = 0; i < kRounds; ++i) {
                live.push_back(ExAllocatePoolWithTag(NonPagedPool, 1 + (i * 7 + t) % 300, kTestTag));
                if (i % 3 == 0) {
                    ExFreePoolWithTag(live.back(), kTestTag);
                    live.pop_back();
                }
            }
            for (void *p : live) {
                ExFreePoolWithTag(p, kTestTag);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counters.Objects(kTestTag), 0);
    EXPECT_EQ(counters.Bytes(kTestTag), 0);
    EXPECT_GT(counters.MaxObjects(kTestTag), 0);
    EXPECT_GT(counters.MaxBytes(kTestTag), counters.MaxObjects(kTestTag));
}

TEST(PoolTest, InvalidTagIsCountedAndStoredAsUnknown)
{
    CountedPool counters;
    qv::testing::TraceCapture cap;
    void *p = ExAllocatePoolWithTag(NonPagedPool, 10, 5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TagText(QvGetPoolHeader(p)->Tag), "????");
    EXPECT_EQ(counters.InvalidAllocs(), 1);
    EXPECT_TRUE(cap.Contains("Invalid tag allocated: 5000"));
    ExFreePoolWithTag(p, 5000);
    EXPECT_EQ(counters.InvalidFrees(), 1);
}

// Tag i counts into cell i * QV_POOL_COUNTER_STRIDE and touches nothing in
// between, so the telemetry cells (one per cache line) can be the record.
TEST(PoolTest, CountersAreOneCachelineApart)
{
    CountedPool counters;
    void *p = ExAllocatePoolWithTag(NonPagedPool, 40, kTestTag);
    const size_t cell = kTestTag * QV_POOL_COUNTER_STRIDE;
    for (int array = 0; array < 4; ++array) {
        EXPECT_EQ(counters.Raw(array, cell), array < 2 ? 1 : 40);
        for (size_t gap = 1; gap < QV_POOL_COUNTER_STRIDE; ++gap) {
            EXPECT_EQ(counters.Raw(array, cell + gap), 0);
        }
    }
    EXPECT_EQ(counters.Raw(0, kTestTag), 0);
    ExFreePoolWithTag(p, kTestTag);
    EXPECT_EQ(counters.Objects(kTestTag), 0);
    EXPECT_EQ(counters.Bytes(kTestTag), 0);
}

TEST(PoolTest, FreeWithWrongTagIsCaught)
{
    CountedPool counters;
    qv::testing::TraceCapture cap;
    void *p = ExAllocatePoolWithTag(NonPagedPool, 32, kTestTag);
    ExFreePoolWithTag(p, kOtherTag);
    EXPECT_TRUE(cap.Contains("Pool block of tag 1999 freed with tag 2000"));
    // Freed by its header: the owning tag's counters balance, the other's are untouched.
    EXPECT_EQ(counters.Objects(kTestTag), 0);
    EXPECT_EQ(counters.Objects(kOtherTag), 0);

    cap.Clear();
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 32, kTestTag), 0); // 0: the caller does not know
    ExFreePoolWithTag(nullptr, kTestTag);
    EXPECT_EQ(cap.Text(), "");
}

TEST(PoolTest, RetaggedBlockMovesItsCountsAndIsFreedByItsNewTag)
{
    CountedPool counters;
    void *p = ExAllocatePoolWithTag(NonPagedPool, 48, kTestTag);
    ASSERT_NE(p, nullptr);
    ExRetagPool(p, kOtherTag);
    EXPECT_EQ(QvGetPoolHeader(p)->TagIndex, kOtherTag);
    EXPECT_EQ(QvGetPoolHeader(p)->SizeWord >> 16, 48u);
    EXPECT_EQ(counters.Objects(kTestTag), 0);
    EXPECT_EQ(counters.Bytes(kTestTag), 0);
    EXPECT_EQ(counters.Objects(kOtherTag), 1);
    EXPECT_EQ(counters.Bytes(kOtherTag), 48);
    qv::testing::TraceCapture cap;
    ExFreePoolWithTag(p, kOtherTag);
    EXPECT_EQ(cap.Text(), "");
    EXPECT_EQ(counters.Objects(kOtherTag), 0);
    EXPECT_EQ(counters.Bytes(kOtherTag), 0);
}

TEST(PoolTest, TagTableIsDistinctAndNamesKnownRows)
{
    std::set<ULONG> seen;
    for (ULONG i = 0; i < QV_POOL_TAG_COUNT; ++i) {
        ULONG tag = GetPoolTagFromIndex(i);
        EXPECT_TRUE(seen.insert(tag).second) << "duplicate tag at " << i << ": " << TagText(tag);
        for (char c : TagText(tag)) {
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == ' ' || (i == 0 && c == '?')) << i;
        }
    }
    const struct {
        ULONG Index;
        const char *Tag;
    } rows[] = {{0, "????"},    {1, "Se  "},    {2, "Strg"},    {3, "QVOb"},    {22, "CaBu"},  {61, "LocH"},
                {203, "Lmxl"},  {204, "Lexl"},  {414, "CT00"},  {415, "TLSh"},  {416, "TLSm"}, {424, "QVut"},
                {936, "QVBA"},  {937, "QVBu"},  {938, "QVNG"},  {939, "QVTb"},  {1336, "Lg00"}, {1340, "Lg04"},
                {1653, "PtT0"}, {1662, "Rnew"}, {2101, "CLSS"}, {2102, "????"}, {99999, "????"}};
    for (const auto &row : rows) {
        EXPECT_EQ(TagText(GetPoolTagFromIndex(row.Index)), row.Tag) << row.Index;
    }
}

TEST(PoolTest, OperatorNewUsesItsTag)
{
    auto value = std::make_unique<int>(7);
    EXPECT_EQ(QvGetPoolHeader(value.get())->TagIndex, QV_TAG_OPERATOR_NEW);
    struct alignas(128) Wide {
        char bytes[128];
    };
    auto wide = std::make_unique<Wide>();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 128, 0u);
    EXPECT_EQ(QvGetPoolHeader(wide.get())->TagIndex, QV_TAG_OPERATOR_NEW);
    EXPECT_THROW((void)::operator new(size_t{1} << 50), std::bad_alloc);
    EXPECT_EQ(::operator new(size_t{1} << 50, std::nothrow), nullptr);

    int *tagged = new (QvPaged, kTestTag) int(3);
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(QvGetPoolHeader(tagged)->TagIndex, kTestTag);
    ExFreePoolWithTag(tagged, kTestTag);
}

TEST(PoolTest, CacheAlignedBuffer)
{
    void *p = QvAllocateCacheAlignedBuffer(NonPagedPool, 200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(QvGetPoolHeader(p)->TagIndex, QV_TAG_CACHE_ALIGNED);
    QvFreeCacheAlignedBuffer(p);
}

class ScopedPoolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ScopedPool::Initialize(&m_Pool, nullptr, 4096, FALSE), STATUS_SUCCESS); }
    void TearDown() override { ScopedPool::Destroy(&m_Pool); }

    bool InBlock(void *p) const
    {
        auto *at = static_cast<char *>(p);
        return at > reinterpret_cast<char *>(m_Pool.m_Start) && at < reinterpret_cast<char *>(m_Pool.m_End);
    }
    char *Start() const { return reinterpret_cast<char *>(m_Pool.m_Start); }

    ScopedPool m_Pool{};
};

TEST_F(ScopedPoolTest, CarvesFirstFitAndCoalesces)
{
    EXPECT_EQ(m_Pool.m_Length, 4096u);
    auto *a = static_cast<char *>(ScopedPool::Allocate(&m_Pool, NonPagedPool, 100, kTestTag));
    auto *b = static_cast<char *>(ScopedPool::Allocate(&m_Pool, NonPagedPool, 100, kTestTag));
    auto *c = static_cast<char *>(ScopedPool::Allocate(&m_Pool, NonPagedPool, 100, kTestTag));
    ASSERT_TRUE(InBlock(a) && InBlock(b) && InBlock(c));
    EXPECT_EQ(a, Start() + 16);
    EXPECT_EQ(b - a, 128);
    EXPECT_EQ(c - b, 128);
    memset(a, 1, 100);
    memset(b, 2, 100);
    memset(c, 3, 100);

    ScopedPool::Free(&m_Pool, b);
    ScopedPool::Free(&m_Pool, a);
    // One free chunk of 256 bytes at the start: a 240-byte request fits it exactly.
    auto *d = static_cast<char *>(ScopedPool::Allocate(&m_Pool, NonPagedPool, 240, kTestTag));
    EXPECT_EQ(d, Start() + 16);
    EXPECT_EQ(c[0], 3);
    ScopedPool::Free(&m_Pool, d);
    ScopedPool::Free(&m_Pool, c);
    // Everything merged back: the largest request still served from the block.
    void *all = ScopedPool::Allocate(&m_Pool, NonPagedPool, 4063, kTestTag);
    EXPECT_TRUE(InBlock(all));
    ScopedPool::Free(&m_Pool, all);
}

TEST_F(ScopedPoolTest, OversizedAndOverflowGoToThePool)
{
    void *big = ScopedPool::Allocate(&m_Pool, NonPagedPool, 4064, kTestTag);
    EXPECT_FALSE(InBlock(big));
    EXPECT_EQ(QvGetPoolHeader(big)->TagIndex, kTestTag);
    ScopedPool::Free(&m_Pool, big);

    std::vector<void *> taken;
    void *p;
    while (InBlock(p = ScopedPool::Allocate(&m_Pool, NonPagedPool, 1000, kTestTag))) {
        taken.push_back(p);
    }
    EXPECT_EQ(taken.size(), 3u); // 1024 bytes each out of 4080
    ScopedPool::Free(&m_Pool, p);
    for (void *q : taken) {
        ScopedPool::Free(&m_Pool, q);
    }
}

TEST(ScopedPoolLookaside, TakesItsBlockFromTheList)
{
    LOOKASIDE_LIST list;
    InitializeLookasideList(&list, nullptr, nullptr, NonPagedPool, 0, 2048, kTestTag, 0);
    ScopedPool pool{};
    ASSERT_EQ(ScopedPool::Initialize(&pool, &list, 2048, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(QvGetPoolHeader(pool.m_Start)->TagIndex, kTestTag);
    void *p = ScopedPool::Allocate(&pool, NonPagedPool, 64, kTestTag);
    ScopedPool::Free(&pool, p);
    ScopedPool::Destroy(&pool);

    ScopedPool huge{};
    EXPECT_EQ(ScopedPool::Initialize(&huge, nullptr, ~size_t{0} - 100, FALSE), STATUS_INTEGER_OVERFLOW);
}

#ifdef QV_WITH_JEMALLOC
TEST(PoolTest, JemallocCarriesTheBuiltInOptions)
{
    bool abortConf = false;
    ssize_t dirty = 0;
    ssize_t muzzy = -1;
    size_t size = sizeof(abortConf);
    ASSERT_EQ(mallctl("opt.abort_conf", &abortConf, &size, nullptr, 0), 0);
    size = sizeof(dirty);
    ASSERT_EQ(mallctl("opt.dirty_decay_ms", &dirty, &size, nullptr, 0), 0);
    ASSERT_EQ(mallctl("opt.muzzy_decay_ms", &muzzy, &size, nullptr, 0), 0);
    EXPECT_TRUE(abortConf);
    EXPECT_EQ(dirty, 10000);
    EXPECT_EQ(muzzy, 0);
}
#endif

} // namespace
