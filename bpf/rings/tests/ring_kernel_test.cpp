// The producer library and the poll threads against this kernel: records
// produced with BPF_PROG_TEST_RUN, drained by the real poll threads, and
// every record accounted for by the programs' own counters.

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bpf/rings/dropped_exits.h"
#include "bpf/rings/least_used_sorter.h"
#include "bpf/rings/reserve_work.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/testing/ring_test_object.h"
#include "runtime/text/strings.h"
#include "runtime/work/work_queue.h"

namespace {

using qv::testing::RingTestCell;
using qv::testing::RingTestMessage;
using qv::testing::RingTestObject;

constexpr ULONG kRings = 4;
constexpr ULONG kRingSize = 1u << 20;

// A record's length in its ring, the ring's 8-byte header included.
constexpr ULONG64 RingLength(ULONG64 size) { return (size + 8 + 7) & ~7ull; }

// Counts what arrives per ring and acknowledges sequence numbers the way
// the dispatcher does; can hold the poll threads back.
struct Receiver {
    std::array<std::atomic<ULONG64>, kRings> Records{};
    // Per ring (each has one poll thread, so these need no lock): the
    // highest number so far, and where the consumer stands after the
    // records so far, which the case sets before the pollers start.
    std::array<ULONG64, kRings> LastSeqno{};
    std::array<ULONG64, kRings> Position{};
    // Numbered records whose number is not above the one before on their
    // ring, and those whose number is not the position right after them.
    std::atomic<ULONG64> OutOfOrder{0};
    std::atomic<ULONG64> Misplaced{0};
    std::atomic<ULONG64> Errors{0};
    std::atomic<ULONG> LastErrorCode{0};
    ULONG64 *Consumer = nullptr;
    std::atomic<int> Result{0};
    std::mutex Mutex;
    std::condition_variable Released;
    bool Blocked = false;

    // Records the handler has finished with, of every ring and kind: equal
    // to the pollers' delivered count when none is in flight.
    std::atomic<ULONG64> Handled{0};

    static int Handle(ULONG ring, void *context, const void *record, ULONG64 size)
    {
        auto *self = static_cast<Receiver *>(context);
        struct Done {
            std::atomic<ULONG64> &Count;
            ~Done() { Count++; }
        } done{self->Handled};
        {
            std::unique_lock<std::mutex> lock(self->Mutex);
            self->Released.wait(lock, [self] { return !self->Blocked; });
        }
        sarnel_msg_header_t header{};
        memcpy(&header, record, sizeof(header));
        if (header.kind == SARNEL_MSG_ERROR) {
            sarnel_msg_error_t error{};
            memcpy(&error, static_cast<const char *>(record) + sizeof(header), sizeof(error));
            self->LastErrorCode = error.kind;
            self->Errors++;
            return self->Result.load();
        }
        if (ring < kRings && size >= sizeof(RingTestMessage)) {
            RingTestMessage message{};
            memcpy(&message, record, sizeof(message));
            self->Position[ring] += RingLength(size);
            // EXIT records carry no number.
            if (message.Seqno != 0) {
                self->OutOfOrder += message.Seqno <= self->LastSeqno[ring] ? 1 : 0;
                self->Misplaced += message.Seqno != self->Position[ring] ? 1 : 0;
                self->LastSeqno[ring] = std::max(self->LastSeqno[ring], message.Seqno);
                CheckRingbufSeqno(self->Consumer, kRings, ring, message.Seqno);
            }
            // Last: a case that sees the count sees all of the above.
            self->Records[ring]++;
        }
        return self->Result.load();
    }
    ULONG64 Total() const
    {
        ULONG64 total = 0;
        for (const auto &r : Records) {
            total += r.load();
        }
        return total;
    }
    void Block()
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Blocked = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Blocked = false;
        }
        Released.notify_all();
    }
};

bool WaitUntil(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct KindCounts {
    ULONG64 Sent, Drops, Ratelimited;
};

// Loading the producer object takes seconds, so the cases share one per
// suite and find it as loaded: rings read empty, every consumed number at
// its ring's producer position, the test maps and the config cells cleared.
// A case whose state lives where user space cannot write (producer_seqnos,
// msg_ratelimit) loads an object of its own.
class SharedRingObject {
public:
    // 0 or the negative errno of the load, which runs once.
    int Get(RingTestObject *&object)
    {
        if (!m_Tried) {
            m_Tried = true;
            m_Object = std::make_unique<RingTestObject>(QV_RING_PRODUCER_OBJECT, kRings, kRingSize);
            m_Result = m_Object->Prepare();
            if (m_Result == 0) {
                m_Config = *m_Object->Config();
            }
        }
        object = m_Object.get();
        return m_Result;
    }

    // What earlier cases left; false when a ring would not read empty.
    bool Restore()
    {
        RingPollerList drain;
        if (drain.Start(m_Object->ErrorRingFd(), m_Object->RingFds(), kRings, Discard, nullptr) != STATUS_SUCCESS) {
            return false;
        }
        const ULONG64 all = (ULONG64{1} << kRings) - 1;
        const bool idle = WaitUntil([&] { return (drain.IdleRings() & all) == all; });
        drain.Stop();
        for (ULONG i = 0; i < kRings; ++i) {
            __atomic_store_n(&m_Object->ConsumerSeqnos()[i], m_Object->ProducerPosition(i), __ATOMIC_RELAXED);
        }
        *m_Object->Config() = m_Config;
        const RingTestCell empty{};
        const ULONG zero = 0;
        return idle && Clear("ring_test_procs") && Clear("dropped_exits") &&
               bpf_map_update_elem(m_Object->MapFd("ring_test_cells"), &zero, &empty, BPF_ANY) == 0;
    }

    void Free()
    {
        m_Object.reset();
        m_Tried = false;
    }

private:
    static int Discard(ULONG, void *, const void *, ULONG64) { return 0; }

    bool Clear(const char *name)
    {
        const int fd = m_Object->MapFd(name);
        std::vector<unsigned char> key(bpf_map__key_size(m_Object->Map(name)));
        while (bpf_map_get_next_key(fd, nullptr, key.data()) == 0) {
            if (bpf_map_delete_elem(fd, key.data()) != 0) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<RingTestObject> m_Object;
    bool m_Tried = false;
    int m_Result = 0;
    bpf_config m_Config{};
};

class RingKernelTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { s_Shared.Free(); }

    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to load eBPF programs";
        }
        int err = 0;
        if (OwnObject()) {
            m_Own = std::make_unique<RingTestObject>(QV_RING_PRODUCER_OBJECT, kRings, kRingSize);
            err = m_Own->Prepare();
            m_Object = m_Own.get();
        } else {
            err = s_Shared.Get(m_Object);
        }
        if (err == -EPERM) {
            GTEST_SKIP() << "the kernel refuses to load the producer programs here (EPERM)";
        }
        ASSERT_EQ(err, 0) << QV_RING_PRODUCER_OBJECT;
        if (!OwnObject()) {
            ASSERT_TRUE(s_Shared.Restore()) << "the shared object was not put back";
        }
        m_Receiver.Consumer = m_Object->ConsumerSeqnos();
        for (ULONG i = 0; i < kRings; ++i) {
            m_Object->Sorted()[i] = i;
            // Read empty: the consumer stands where the producer does.
            m_Receiver.Position[i] = m_Object->ProducerPosition(i);
            m_Receiver.LastSeqno[i] = m_Receiver.Position[i];
        }
    }

    // The cases that read an absolute producer number or the rate limits of
    // a first report.
    static bool OwnObject()
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return name == "RingChoiceTable" || name == "ErrorRecordsOncePerSecondPerCode" ||
               name == "TokenBucketLetsTenThousandThrough";
    }

    void TearDown() override { m_Pollers.Stop(); }

    void StartPollers()
    {
        ASSERT_EQ(m_Pollers.Start(m_Object->ErrorRingFd(), m_Object->RingFds(), kRings, Receiver::Handle, &m_Receiver),
                  STATUS_SUCCESS);
    }
    KindCounts Counts(ULONG kind) const
    {
        const telemetry *t = m_Object->Telemetry();
        return {t->sent[kind], t->drops[kind], t->ratelimited[kind]};
    }
    // The records written to each ring.
    std::array<ULONG64, kRings> Producers() const
    {
        std::array<ULONG64, kRings> values{};
        for (ULONG i = 0; i < kRings; ++i) {
            values[i] = m_Object->RecordsWritten(i);
        }
        return values;
    }
    // Waits until every ring's received count reached its written growth.
    bool Drained(const std::array<ULONG64, kRings> &before, const std::array<ULONG64, kRings> &received)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto after = Producers();
            bool done = true;
            for (ULONG i = 0; i < kRings; ++i) {
                done = done && m_Receiver.Records[i] - received[i] == after[i] - before[i];
            }
            if (done) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::array<ULONG64, kRings> Received() const
    {
        std::array<ULONG64, kRings> values{};
        for (ULONG i = 0; i < kRings; ++i) {
            values[i] = m_Receiver.Records[i].load();
        }
        return values;
    }

    static inline SharedRingObject s_Shared;
    std::unique_ptr<RingTestObject> m_Own;
    // The shared object or the case's own, from SetUp on.
    RingTestObject *m_Object = nullptr;
    Receiver m_Receiver;
    RingPollerList m_Pollers;
};

// received + Δdrops + Δratelimited = produced, and after the drain every
// ring's received count is its Δproducer_seqnos, each record numbered by
// its place, and consumer_seqnos caught up to the producer's positions.
TEST_F(RingKernelTest, LossAccountingIsExact)
{
    StartPollers();
    const KindCounts before = Counts(SARNEL_MSG_NET_DATA);
    const auto producers = Producers();
    const auto received = Received();
    ULONG64 produced = 0;
    for (ULONG64 upid = 101; upid <= 108; ++upid) {
        // 12,000 records of one (UPID, kind) overrun its bucket.
        const long long sent = m_Object->Run("ring_test_produce", {upid, SARNEL_MSG_NET_DATA, 12000, 64, 0});
        ASSERT_GE(sent, 0);
        produced += 12000;
    }
    ASSERT_TRUE(Drained(producers, received));
    const KindCounts after = Counts(SARNEL_MSG_NET_DATA);
    const ULONG64 got = m_Receiver.Total() - (received[0] + received[1] + received[2] + received[3]);
    EXPECT_EQ(got + (after.Drops - before.Drops) + (after.Ratelimited - before.Ratelimited), produced);
    EXPECT_EQ(got, after.Sent - before.Sent);
    EXPECT_GT(after.Ratelimited - before.Ratelimited, 0u);
    EXPECT_EQ(m_Receiver.Misplaced.load(), 0u);
    for (ULONG i = 0; i < kRings; ++i) {
        const ULONG64 position = m_Object->ProducerPosition(i);
        EXPECT_EQ(m_Receiver.Position[i], position) << "ring " << i;
        EXPECT_EQ(__atomic_load_n(&m_Object->ConsumerSeqnos()[i], __ATOMIC_RELAXED), position) << "ring " << i;
    }
}

// A fresh bucket lets its first record through, so EXIT (a process's one
// last record) and an EXEC before the process's first has gone out take no
// token: even a flood of them under one UPID, which no process can make, is
// never rate-limited. Once an EXEC has gone out, the next ones are, as every
// other kind is.
TEST_F(RingKernelTest, KindsThatTakeNoToken)
{
    struct Case {
        const char *Name;
        ULONG64 Upid;
        ULONG Kind;
        bool ExecSent;
        bool Limited;
    };
    const Case cases[] = {
        {"EXIT", 201, SARNEL_MSG_EXIT, false, false},
        {"EXIT after an EXEC went out", 202, SARNEL_MSG_EXIT, true, false},
        {"EXEC before the first went out", 203, SARNEL_MSG_EXEC, false, false},
        {"EXEC after the first went out", 204, SARNEL_MSG_EXEC, true, true},
        {"another kind", 205, SARNEL_MSG_NET_DATA, false, true},
    };
    StartPollers();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // The process's info word, its ring out of range so the send places it.
        const ULONG64 info = (c.ExecSent ? UPID_INFO_WAS_EXEC_SENT : 0) |
                             (ULONG64{UPID_INFO_RB_INDEX_MASK} << UPID_INFO_RB_INDEX_SHIFT);
        ASSERT_EQ(bpf_map_update_elem(m_Object->MapFd("ring_test_procs"), &c.Upid, &info, BPF_ANY), 0);
        const KindCounts before = Counts(c.Kind);
        const auto producers = Producers();
        const auto received = Received();
        ASSERT_GE(m_Object->Run("ring_test_produce", {c.Upid, c.Kind, 12000, 32, 0}), 0);
        ASSERT_TRUE(Drained(producers, received));
        const KindCounts after = Counts(c.Kind);
        EXPECT_EQ(after.Ratelimited - before.Ratelimited > 0, c.Limited);
        EXPECT_EQ((after.Sent - before.Sent) + (after.Drops - before.Drops) + (after.Ratelimited - before.Ratelimited),
                  12000u);
    }
}

// Numbers follow the order the ring hands records over in, exactly, and
// leave no gap, however the producers interleave: twice as many producers
// as CPUs, released together, all on one ring, with records of four sizes.
// Each record's number is where the consumer stands once it has taken it.
// A round is what the ring holds, drained before the next.
TEST_F(RingKernelTest, NumbersAreRingPositionsWithProducersOnEveryCpu)
{
    StartPollers();
    // Twice the processors this run may use (CI may pin it to fewer than
    // the machine has); they start together at a latch: spinning producers
    // that outnumber the processors starve the pollers.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cpus = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                              ? static_cast<unsigned>(CPU_COUNT(&allowed))
                              : std::thread::hardware_concurrency();
    const unsigned producers = 2 * std::max(2u, cpus);
    constexpr ULONG64 kSizes[] = {40, 64, 200, 520};
    constexpr ULONG64 kPerRound = 100;
    const KindCounts counts = Counts(SARNEL_MSG_NET_DATA);
    const auto received = Received();
    for (int round = 0; round < 20; ++round) {
        const auto written = Producers();
        const auto before = Received();
        std::latch go(1);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < producers; ++t) {
            // New processes land on the least-used ring, ring 0 here.
            const ULONG64 size = kSizes[t % 4];
            threads.emplace_back([this, &go, t, size] {
                go.wait();
                m_Object->Run("ring_test_produce", {5000 + t, SARNEL_MSG_NET_DATA, kPerRound, size, t});
            });
        }
        go.count_down();
        for (std::thread &thread : threads) {
            thread.join();
        }
        ASSERT_TRUE(Drained(written, before)) << "round " << round;
    }
    const ULONG64 arrived = m_Receiver.Records[0] - received[0];
    EXPECT_EQ(Counts(SARNEL_MSG_NET_DATA).Drops - counts.Drops, 0u);
    EXPECT_EQ(arrived, 20 * producers * kPerRound);
    EXPECT_EQ(m_Receiver.OutOfOrder.load(), 0u) << "of " << arrived << " records";
    EXPECT_EQ(m_Receiver.Misplaced.load(), 0u) << "of " << arrived << " records";
    EXPECT_EQ(m_Receiver.Position[0], m_Object->ProducerPosition(0));
}

// 20,000 back-to-back records of one new (UPID, kind): 9,999 + 1 plus one
// per 6 ms that passed.
TEST_F(RingKernelTest, TokenBucketLetsTenThousandThrough)
{
    const auto start = std::chrono::steady_clock::now();
    const long long allowed = m_Object->Run("ring_test_allow", {777, SARNEL_MSG_FS_OPEN, 20000});
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(allowed, 10000);
    EXPECT_LE(allowed, 10000 + elapsedMs / 6 + 1);
    // Another kind of the same process has its own bucket.
    EXPECT_GE(m_Object->Run("ring_test_allow", {777, SARNEL_MSG_FS_CLOSE, 100}), 100);
}

TEST_F(RingKernelTest, TokenBucketTable)
{
    const struct {
        ULONG64 tick;
        LONG64 tokens;
        ULONG64 now;
        ULONG64 allowed;
        LONG64 tokensAfter;
        ULONG64 tickAfter;
    } cases[] = {
        {100, 5, 100, 1, 4, 100},          // a token, no tick
        {100, 0, 100, 0, 0, 100},          // empty and no tick passed: refused
        {100, 0, 101, 1, 0, 101},          // one tick adds one token, taken at once
        {100, 0, 200, 1, 99, 200},         // 100 ticks
        {100, 9990, 200, 1, 9999, 200},    // refill stops at the capacity
        {100, 10000, 100, 1, 9999, 100},   // full bucket
        {100, 3, 50, 1, 2, 100},           // a clock behind the bucket adds nothing
        {100, 0, 100 + 20000, 1, 9999, 20100},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(m_Object->Run("ring_test_bucket", {c.tick, static_cast<ULONG64>(c.tokens), c.now}), 0);
        const RingTestCell cell = m_Object->Cell();
        EXPECT_EQ(cell.Result, c.allowed) << c.tick << " " << c.tokens << " " << c.now;
        EXPECT_EQ(cell.Tokens, c.tokensAfter) << c.tick << " " << c.tokens << " " << c.now;
        EXPECT_EQ(cell.Tick, c.tickAfter) << c.tick << " " << c.tokens << " " << c.now;
    }
}

TEST_F(RingKernelTest, RingChoiceTable)
{
    const auto info = [](ULONG index, ULONG64 seqno, ULONG64 flags = 0) {
        return flags | (seqno & UPID_INFO_RB_SEQNO_MASK) | (static_cast<ULONG64>(index) << UPID_INFO_RB_INDEX_SHIFT);
    };
    // Some records on ring 2, so a move there takes its current number.
    m_Object->Sorted()[0] = 2;
    ASSERT_EQ(m_Object->Run("ring_test_produce", {900, SARNEL_MSG_NET_DATA, 3, 40, 0}), 3);
    ASSERT_EQ(m_Object->RecordsWritten(2), 3u);
    ASSERT_EQ(m_Object->ProducerPosition(2), 3 * RingLength(40));
    const ULONG64 errorsBefore = m_Object->Telemetry()->errors[BPF_ERR_LEASTUSED_RB_INDEX];
    const struct {
        const char *what;
        ULONG64 sorted0;
        ULONG64 consumed1;
        ULONG64 infoIn;
        ULONG64 ring;
        ULONG64 infoOut;
    } cases[] = {
        {"not consumed yet: stays", 2, 5, info(1, 10, UPID_INFO_IS_FORK), 1, info(1, 10, UPID_INFO_IS_FORK)},
        {"consumed: moves to the least used", 2, 10, info(1, 10, UPID_INFO_IS_FORK), 2,
         info(2, 0, UPID_INFO_IS_FORK)},
        {"consumed beyond: moves", 3, 11, info(1, 10), 3, info(3, 0)},
        {"already on the least used: unchanged", 1, 10, info(1, 10), 1, info(1, 10)},
        {"ring out of range: placed", 2, 0, info(31, 10), 2, info(2, 0)},
        {"least-used entry out of range: ring 0", 7, 10, info(1, 10), 0, info(0, 0)},
    };
    for (const auto &c : cases) {
        m_Object->Sorted()[0] = c.sorted0;
        m_Object->ConsumerSeqnos()[1] = c.consumed1;
        ASSERT_EQ(m_Object->Run("ring_test_choose", {c.infoIn}), 0) << c.what;
        const RingTestCell cell = m_Object->Cell();
        const ULONG64 producer = m_Object->ProducerPosition(static_cast<ULONG>(c.ring));
        ULONG64 expected = c.infoOut;
        if (c.ring != ((c.infoIn >> UPID_INFO_RB_INDEX_SHIFT) & UPID_INFO_RB_INDEX_MASK)) {
            expected |= producer; // a move takes the ring's producer position
        }
        EXPECT_EQ(cell.Result, c.ring) << c.what;
        EXPECT_EQ(cell.Info, expected) << c.what;
        // A dropped exit waits for a number past the ring's producer position.
        EXPECT_EQ(cell.Extra & UPID_INFO_RB_SEQNO_MASK, producer + 1) << c.what;
    }
    EXPECT_EQ(m_Object->Telemetry()->errors[BPF_ERR_LEASTUSED_RB_INDEX], errorsBefore + 1);
}

// At most one ERROR record per code per second; every report is counted.
TEST_F(RingKernelTest, ErrorRecordsOncePerSecondPerCode)
{
    StartPollers();
    const ULONG64 before12 = m_Object->Telemetry()->errors[BPF_ERR_CANT_READ_PATH];
    EXPECT_EQ(m_Object->Run("ring_test_error", {BPF_ERR_CANT_READ_PATH, 3}), 1);
    EXPECT_EQ(m_Object->Run("ring_test_error", {BPF_ERR_CANT_READ_PATH, 2}), 0);
    EXPECT_EQ(m_Object->Run("ring_test_error", {BPF_ERR_CANT_READ_ENV, 1}), 1);
    EXPECT_EQ(m_Object->Telemetry()->errors[BPF_ERR_CANT_READ_PATH], before12 + 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_Receiver.Errors < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(m_Receiver.Errors.load(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(m_Object->Run("ring_test_error", {BPF_ERR_CANT_READ_PATH, 1}), 1);
}

TEST_F(RingKernelTest, SlabsComeFromTheCpuQueueAndGoBack)
{
    // Eight slabs per queue, the ninth refused; all back, then one again.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(m_Object->Run("ring_test_slabs", {}), 81);
    }
    EXPECT_GE(m_Object->Telemetry()->errors[BPF_ERR_ALLOC_NEW], 3u);
}

// A handler that blocks: the rings fill up, the rest is dropped and counted,
// and once released every written record still arrives.
TEST_F(RingKernelTest, BlockedHandlerGivesExactDrops)
{
    m_Receiver.Block();
    StartPollers();
    const KindCounts before = Counts(SARNEL_MSG_FS_OPEN);
    const auto producers = Producers();
    const auto received = Received();
    // Three rings' worth of 4 KiB records for one process on one ring.
    const ULONG64 produced = 3 * kRingSize / 4096;
    const long long sent = m_Object->Run("ring_test_produce", {555, SARNEL_MSG_FS_OPEN, produced, 4096, 0});
    ASSERT_GE(sent, 0);
    const KindCounts blocked = Counts(SARNEL_MSG_FS_OPEN);
    EXPECT_GT(blocked.Drops - before.Drops, 0u);
    m_Receiver.Release();
    ASSERT_TRUE(Drained(producers, received));
    const ULONG64 got = m_Receiver.Total() - (received[0] + received[1] + received[2] + received[3]);
    EXPECT_EQ(got, static_cast<ULONG64>(sent));
    EXPECT_EQ(got + (blocked.Drops - before.Drops) + (blocked.Ratelimited - before.Ratelimited), produced);
}

// With the exec/exit reserve set, other records that would eat into it are
// dropped while exec and exit records still go out.
TEST_F(RingKernelTest, ReserveKeepsRoomForExecAndExit)
{
    m_Object->Config()->cells[1] = kRingSize - 1024;
    const KindCounts data = Counts(SARNEL_MSG_NET_DATA);
    const KindCounts exec = Counts(SARNEL_MSG_EXEC);
    EXPECT_EQ(m_Object->Run("ring_test_produce", {611, SARNEL_MSG_NET_DATA, 5, 2048, 0}), 0);
    EXPECT_EQ(m_Object->Run("ring_test_produce", {611, SARNEL_MSG_EXEC, 5, 2048, 0}), 5);
    EXPECT_EQ(Counts(SARNEL_MSG_NET_DATA).Drops - data.Drops, 5u);
    EXPECT_EQ(Counts(SARNEL_MSG_EXEC).Sent - exec.Sent, 5u);
    m_Object->Config()->cells[1] = 0;
    EXPECT_EQ(m_Object->Run("ring_test_produce", {611, SARNEL_MSG_NET_DATA, 5, 2048, 0}), 5);
}

// The reserve work over the real counters and pollers.
TEST_F(RingKernelTest, ReserveWorkReadsTheObjectCounters)
{
    StartPollers();
    // Records an earlier case left in the shared rings count as consumed
    // when the new pollers read them: the figures start once every record
    // ring is read empty and no delivered record is still in the handler.
    // The error ring is not among the idle ones: an error record an earlier
    // case left may still arrive, and counts as consumed beside the 20.
    const ULONG64 everyRing = (1ull << kRings) - 1;
    const auto settled = [&](bool rings) {
        return (!rings || m_Pollers.IdleRings() == everyRing) && m_Pollers.Delivered() == m_Receiver.Handled.load();
    };
    const auto waitSettled = [&](bool rings) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!settled(rings) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return settled(rings);
    };
    ASSERT_TRUE(waitSettled(true)) << "the rings were not read empty";
    RingTotalsSource source{m_Object->Telemetry(), &m_Pollers};
    RingTotals before{};
    ASSERT_EQ(RingTotalsSource::Read(&source, &before), STATUS_SUCCESS);
    const ULONG64 errors = m_Receiver.Errors.load();
    const auto producers = Producers();
    const auto received = Received();
    ASSERT_EQ(m_Object->Run("ring_test_produce", {612, SARNEL_MSG_EXIT, 20, 40, 0}), 20);
    ASSERT_TRUE(Drained(producers, received));
    ASSERT_TRUE(waitSettled(false)) << "a delivered record did not reach the handler";
    RingTotals after{};
    ASSERT_EQ(RingTotalsSource::Read(&source, &after), STATUS_SUCCESS);
    EXPECT_EQ(after.ExecExitSent - before.ExecExitSent, 20u);
    EXPECT_EQ(after.Consumed - before.Consumed, 20u + (m_Receiver.Errors.load() - errors));
    // The consumer kept up and nothing dropped: no reserve.
    EXPECT_EQ(ComputeExecExitReserve(before, after, kRings, kRingSize), 0u);
    RingTotalsSource none{nullptr, &m_Pollers};
    EXPECT_EQ(RingTotalsSource::Read(&none, &after), STATUS_INVALID_HANDLE);
}

TEST_F(RingKernelTest, StartTwiceKeepsTheRunningThreads)
{
    StartPollers();
    EXPECT_EQ(m_Pollers.Count(), kRings + 1);
    EXPECT_EQ(m_Pollers.Start(m_Object->ErrorRingFd(), m_Object->RingFds(), kRings, Receiver::Handle, &m_Receiver),
              STATUS_PROCESS_OBJECT_EXISTS);
    EXPECT_EQ(m_Pollers.Count(), kRings + 1);
    const auto producers = Producers();
    const auto received = Received();
    ASSERT_GE(m_Object->Run("ring_test_produce", {321, SARNEL_MSG_NET_DATA, 10, 40, 0}), 10);
    EXPECT_TRUE(Drained(producers, received));
    m_Pollers.Stop();
    EXPECT_EQ(m_Pollers.Count(), 0u);
    EXPECT_EQ(m_Pollers.Start(-1, m_Object->RingFds(), kRings, Receiver::Handle, &m_Receiver), STATUS_INVALID_HANDLE);
}

// -108 ends the poll thread (nothing more is delivered); -22 only ends the
// round, and the thread goes on.
TEST_F(RingKernelTest, HandlerResultsShapeThePollLoop)
{
    for (const int result : {-22, RING_HANDLER_SHUTDOWN}) {
        m_Pollers.Stop();
        m_Receiver.Result = result;
        StartPollers();
        const ULONG64 first = m_Receiver.Total();
        ASSERT_EQ(m_Object->Run("ring_test_produce", {4000 + static_cast<ULONG64>(-result), SARNEL_MSG_NET_DATA, 1,
                                                     40, 0}),
                  1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_Receiver.Total() == first && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(m_Receiver.Total(), first + 1);
        // Same process, same ring: a second record.
        ASSERT_EQ(m_Object->Run("ring_test_produce", {4000 + static_cast<ULONG64>(-result), SARNEL_MSG_NET_DATA, 1,
                                                     40, 0}),
                  1);
        if (result == RING_HANDLER_SHUTDOWN) {
            // Nothing more is delivered: only a while without it shows that.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            const auto second = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (m_Receiver.Total() < first + 2 && std::chrono::steady_clock::now() < second) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        EXPECT_EQ(m_Receiver.Total(), first + (result == RING_HANDLER_SHUTDOWN ? 1 : 2)) << result;
    }
}

// The sorter over the real rings: a ring with unread bytes goes last.
TEST_F(RingKernelTest, LeastUsedOrderFollowsUnreadBytes)
{
    m_Receiver.Block();
    StartPollers();
    m_Object->Sorted()[0] = 2;
    m_Object->ConsumerSeqnos()[2] = 0;
    ASSERT_EQ(m_Object->Run("ring_test_produce", {4242, SARNEL_MSG_NET_DATA, 50, 200, 0}), 50);
    WorkQueue queue(FALSE, 4);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"ringsort");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    LeastUsedRingSorter sorter;
    ASSERT_EQ(sorter.Start(&queue, kRings, m_Object->Sorted(), RingPollerList::CollectUsage, &m_Pollers, 100000),
              STATUS_SUCCESS);
    // The records behind the one the blocked handler holds are ring 2's
    // unread bytes.
    ASSERT_EQ(sorter.RunOnce(), STATUS_SUCCESS);
    const ULONG64 generation = m_Object->Sorted()[kRings];
    EXPECT_EQ(m_Object->Sorted()[kRings - 1], 2u);
    ASSERT_EQ(sorter.RunOnce(), STATUS_SUCCESS);
    EXPECT_EQ(m_Object->Sorted()[kRings], generation + 1);
    sorter.Stop();
    m_Receiver.Release();
}

// Dropped exits on the real map: settled once consumed, kept while ahead.
TEST_F(RingKernelTest, DroppedExitsSettleBehindTheConsumer)
{
    const int fd = m_Object->MapFd("dropped_exits");
    const auto put = [fd](ULONG64 upid, ULONG ring, ULONG64 seqno) {
        dropped_exit_entry entry{};
        entry.pid = static_cast<__s32>(upid);
        entry.flags = 1;
        entry.leader = upid + 1000;
        entry.info = seqno | (static_cast<ULONG64>(ring) << UPID_INFO_RB_INDEX_SHIFT);
        entry.end_time_real_ns = 42;
        ASSERT_EQ(bpf_map_update_elem(fd, &upid, &entry, BPF_ANY), 0);
    };
    const DroppedExitRings rings{m_Object->ConsumerSeqnos(), kRings, nullptr, nullptr};
    m_Object->ConsumerSeqnos()[1] = 100;
    put(1, 1, 90);  // passed
    put(2, 1, 100); // exactly reached
    put(3, 1, 110); // 10 ahead: stays
    put(4, 30, 5);  // ring out of range: settled
    struct Seen {
        std::vector<DroppedExitRecord> records;
        static NTSTATUS Handle(const DroppedExitRecord *record, void *context)
        {
            static_cast<Seen *>(context)->records.push_back(*record);
            return STATUS_SUCCESS;
        }
    } seen;
    DroppedExitPass pass{};
    ASSERT_EQ(ProcessDroppedExits(fd, rings, Seen::Handle, &seen, &pass), STATUS_SUCCESS);
    EXPECT_EQ(pass.Seen, 4u);
    EXPECT_EQ(pass.Recovered, 3u);
    EXPECT_TRUE(pass.Pending);
    EXPECT_EQ(pass.MinDistance, 10u);
    EXPECT_EQ(ComputeDroppedExitDelay(pass), 5000u / 4 + 10);
    ASSERT_EQ(seen.records.size(), 3u);
    for (const auto &record : seen.records) {
        EXPECT_EQ(record.LeaderUpid, record.Upid + 1000);
        EXPECT_EQ(record.EndTimeRealNs, 42u);
    }
    ULONG64 key = 3;
    dropped_exit_entry entry{};
    EXPECT_EQ(bpf_map_lookup_elem(fd, &key, &entry), 0);
    key = 1;
    EXPECT_NE(bpf_map_lookup_elem(fd, &key, &entry), 0);
    // Without a handler the entry is still settled and deleted.
    m_Object->ConsumerSeqnos()[1] = 110;
    ASSERT_EQ(ProcessDroppedExits(fd, rings, nullptr, nullptr, &pass), STATUS_SUCCESS);
    EXPECT_EQ(pass.Seen, 1u);
    EXPECT_EQ(pass.Recovered, 0u);
    key = 3;
    EXPECT_NE(bpf_map_lookup_elem(fd, &key, &entry), 0);
    ASSERT_EQ(ProcessDroppedExits(fd, rings, nullptr, nullptr, &pass), STATUS_SUCCESS);
    EXPECT_EQ(ComputeDroppedExitDelay(pass), 5000u);
}

// Past 2^38 bytes through a ring, an entry's 38-bit number is compared
// with the consumed position modulo that range: one just ahead stays.
TEST_F(RingKernelTest, DroppedExitsCompareNumbersModuloTheirRange)
{
    const int fd = m_Object->MapFd("dropped_exits");
    const ULONG64 consumed = (1ull << 38) + 100;
    m_Object->ConsumerSeqnos()[1] = consumed;
    for (const auto &[upid, seqno] : {std::pair<ULONG64, ULONG64>{11, 150}, {12, 50}}) {
        dropped_exit_entry entry{};
        entry.pid = static_cast<__s32>(upid);
        entry.info = seqno | (ULONG64{1} << UPID_INFO_RB_INDEX_SHIFT);
        ASSERT_EQ(bpf_map_update_elem(fd, &upid, &entry, BPF_ANY), 0);
    }
    const DroppedExitRings rings{m_Object->ConsumerSeqnos(), kRings, nullptr, nullptr};
    DroppedExitPass pass{};
    ASSERT_EQ(ProcessDroppedExits(fd, rings, nullptr, nullptr, &pass), STATUS_SUCCESS);
    EXPECT_EQ(pass.Seen, 2u);
    EXPECT_TRUE(pass.Pending);
    EXPECT_EQ(pass.MinDistance, 50u);
    ULONG64 key = 11;
    dropped_exit_entry left{};
    EXPECT_EQ(bpf_map_lookup_elem(fd, &key, &left), 0) << "ahead: kept";
    key = 12;
    EXPECT_NE(bpf_map_lookup_elem(fd, &key, &left), 0) << "passed: settled";
}

// A dropped exit behind the last record of a ring that then goes quiet: no
// later acknowledgement reaches its number, so it settles once the poller
// has read the ring empty, and not while a record is still unread or no
// poller reads the ring.
TEST_F(RingKernelTest, DroppedExitsOfAQuietRingSettleOnceItIsRead)
{
    const int fd = m_Object->MapFd("dropped_exits");
    const DroppedExitRings rings{m_Object->ConsumerSeqnos(), kRings, RingPollerList::IdleRings, &m_Pollers};
    struct Seen {
        std::atomic<ULONG> Count{0};
        static NTSTATUS Handle(const DroppedExitRecord *, void *context)
        {
            static_cast<Seen *>(context)->Count++;
            return STATUS_SUCCESS;
        }
    } seen;
    constexpr ULONG kRing = 2;
    m_Object->Sorted()[0] = kRing;
    const ULONG64 upid = 777;
    const auto putBehindTheProducer = [&] {
        dropped_exit_entry entry{};
        entry.pid = 777;
        entry.flags = BPF_EXIT_PROCESS;
        entry.info = (m_Object->ProducerPosition(kRing) + 1) |
                     (static_cast<ULONG64>(kRing) << UPID_INFO_RB_INDEX_SHIFT);
        ASSERT_EQ(bpf_map_update_elem(fd, &upid, &entry, BPF_ANY), 0);
    };
    DroppedExitPass pass{};
    // No poller: the ring is not read, so nothing counts as passed.
    putBehindTheProducer();
    ASSERT_EQ(ProcessDroppedExits(fd, rings, Seen::Handle, &seen, &pass), STATUS_SUCCESS);
    EXPECT_TRUE(pass.Pending);
    EXPECT_EQ(seen.Count.load(), 0u);

    m_Receiver.Block();
    StartPollers();
    ASSERT_EQ(m_Object->Run("ring_test_produce", {4343, SARNEL_MSG_NET_DATA, 1, 200, 0}), 1);
    putBehindTheProducer();
    // The record before the exit's place is still unread.
    ASSERT_EQ(ProcessDroppedExits(fd, rings, Seen::Handle, &seen, &pass), STATUS_SUCCESS);
    EXPECT_TRUE(pass.Pending);
    EXPECT_EQ(seen.Count.load(), 0u);

    m_Receiver.Release();
    ASSERT_TRUE(WaitUntil([&] { return m_Receiver.Records[kRing].load() == 1; }));
    // Acknowledged up to the record, one short of the exit's number.
    EXPECT_LT(__atomic_load_n(&m_Object->ConsumerSeqnos()[kRing], __ATOMIC_RELAXED),
              m_Object->ProducerPosition(kRing) + 1);
    ASSERT_TRUE(WaitUntil([&] { return (RingPollerList::IdleRings(&m_Pollers) >> kRing & 1) != 0; }));
    ASSERT_EQ(ProcessDroppedExits(fd, rings, Seen::Handle, &seen, &pass), STATUS_SUCCESS);
    EXPECT_FALSE(pass.Pending);
    EXPECT_EQ(pass.Recovered, 1u);
    EXPECT_EQ(seen.Count.load(), 1u);
    dropped_exit_entry left{};
    EXPECT_NE(bpf_map_lookup_elem(fd, &upid, &left), 0);
}

// alloc_queue_index is write-only for user space: the slab test shows the
// indices work; here only the refusal.
TEST_F(RingKernelTest, AllocatorIndicesRefuseAWrongQueueCount)
{
    const ULONG cpus = ReadCpuPresentCount();
    EXPECT_EQ(SetupAllocatorCpuIndices(m_Object->MapFd("alloc_queue_index"), cpus), STATUS_SUCCESS);
    // A queue count that is not the number of existing CPUs is refused.
    EXPECT_EQ(SetupAllocatorCpuIndices(m_Object->MapFd("alloc_queue_index"), cpus + 1), STATUS_INTERNAL_ERROR);
}

} // namespace
