// The record path's pure parts: sizing, the TLV readers, the consumer's
// sequence numbers, the exec/exit reserve, the dropped-exit delay, the
// allocator's CPU indices and the two works' single runs.

#include <gtest/gtest.h>

#include <bpf/libbpf.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bpf/rings/dropped_exits.h"
#include "bpf/rings/least_used_sorter.h"
#include "bpf/rings/reserve_work.h"
#include "bpf/rings/ring_poller.h"
#include "bpf/rings/ring_setup.h"
#include "bpf/rings/ring_sizing.h"
#include "bpf/rings/tlv_reader.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/text/strings.h"
#include "runtime/work/work_queue.h"

namespace {

constexpr ULONG64 kMiB = 1ull << 20;
constexpr ULONG64 kGiB = 1ull << 30;
constexpr ULONG64 kUnlimited = ~0ull;
constexpr CgroupMemoryLimits kNoLimits{kUnlimited, kUnlimited, 0, 0};

TEST(RingSizingTest, SizeTable)
{
    const struct {
        const char *what;
        ULONG rings;
        ULONG64 memory;
        CgroupMemoryLimits limits;
        ULONG size;
    } cases[] = {
        {"16 GiB, 8 rings", 8, 16 * kGiB, kNoLimits, 16 * kMiB},
        {"2 GiB, 4 rings", 4, 2 * kGiB, kNoLimits, 4 * kMiB},
        {"256 GiB, 24 rings", 24, 256 * kGiB, kNoLimits, 32 * kMiB},
        {"hard limit 300 MiB", 8, 64 * kGiB, {300 * kMiB, kUnlimited, 0, 0}, 8 * kMiB},
        {"soft limit 200 MiB", 8, 64 * kGiB, {kUnlimited, 200 * kMiB, 0, 0}, 8 * kMiB},
        {"hard limit so small the floor wins", 8, 64 * kGiB, {16 * kMiB, kUnlimited, 0, 0}, 4 * kMiB},
        {"minimum protection above the hard share", 8, 64 * kGiB, {48 * kMiB, kUnlimited, 0, 200 * kMiB}, 16 * kMiB},
        {"protection never above the memory bound", 8, 8 * kGiB, {48 * kMiB, kUnlimited, 0, 2 * kGiB}, 8 * kMiB},
        {"protection never above 32 MiB", 1, 256 * kGiB, {48 * kMiB, kUnlimited, 4 * kGiB, 0}, 32 * kMiB},
        {"24 rings on 1 GiB", 24, 1 * kGiB, kNoLimits, 4 * kMiB},
        {"zero rings count as one", 0, 2 * kGiB, kNoLimits, 16 * kMiB},
        {"no memory known", 4, 0, kNoLimits, 4 * kMiB},
    };
    for (const auto &c : cases) {
        const ULONG size = ComputeRingbufSize(c.rings, c.memory, c.limits);
        EXPECT_EQ(size, c.size) << c.what;
        EXPECT_EQ(size & (size - 1), 0u) << c.what;
        EXPECT_EQ(size % RING_BYTES_PER_DROPPED_EXIT, 0u) << c.what;
    }
}

TEST(RingSizingTest, RoundingOfTheShares)
{
    // A = 100 MiB / 3 rounds to nearest; B = 2/5 of 100 MiB rounds likewise.
    const ULONG64 limit = 3 * 12 * kMiB + 2; // hard share 12 MiB + 1 (2/3 rounds up)
    EXPECT_EQ(ComputeRingbufSize(1, 256 * kGiB, {limit, kUnlimited, 0, 0}), 8 * kMiB);
    // Unlimited values do not overflow: both shares stay huge.
    EXPECT_EQ(ComputeRingbufSize(1, 256 * kGiB, {kUnlimited, kUnlimited, kUnlimited, kUnlimited}), 32 * kMiB);
}

TEST(RingSizingTest, RingCountForCpus)
{
    EXPECT_EQ(RingCountForCpus(0), 1u);
    EXPECT_EQ(RingCountForCpus(8), 8u);
    EXPECT_EQ(RingCountForCpus(64), 24u);
}

TEST(RingSizingTest, WriteContextCapacities)
{
    const struct {
        ULONG64 memory;
        ULONG written;
        ULONG handled;
    } cases[] = {
        {1 * kGiB, 16777, 53687},
        {4 * kGiB, 67108, 209715},
        {16 * kGiB, 180224, 209715},
        {11 * kGiB + 512 * kMiB, 180224, 209715},
    };
    for (const auto &c : cases) {
        const WriteContextCapacities caps = ComputeWriteContextCapacities(c.memory, 16 + 48, 16 + 4);
        EXPECT_EQ(caps.WrittenContext, c.written) << c.memory;
        EXPECT_EQ(caps.HandledWrite, c.handled) << c.memory;
    }
    EXPECT_GT(ReadTotalMemory(), 0u);
}

// The entry sizes come from the object's own maps (64 and 20 bytes).
TEST(RingSizingTest, CapacitiesFromTheObject)
{
    bpf_object *object = bpf_object__open_file(QV_RING_PRODUCER_OBJECT, nullptr);
    ASSERT_NE(object, nullptr);
    const WriteContextCapacities caps = ComputeObjectWriteContextCapacities(object, 1 * kGiB);
    EXPECT_EQ(caps.WrittenContext, 16777u);
    EXPECT_EQ(caps.HandledWrite, 53687u);
    bpf_object__close(object);
}

// Without a sensor cgroup the limits are the defaults: the size is the one
// without limits.
TEST(RingSizingTest, HostSizeWithoutSensorCgroup)
{
    if (IsCgroupInitialized()) {
        GTEST_SKIP() << "this process has a sensor cgroup";
    }
    EXPECT_EQ(ComputeHostRingbufSize(4, 16 * kGiB), ComputeRingbufSize(4, 16 * kGiB, kNoLimits));
}

// --- TLV readers -----------------------------------------------------------

std::vector<UCHAR> Tlv(USHORT type, std::vector<UCHAR> value)
{
    const USHORT length = static_cast<USHORT>(value.size());
    std::vector<UCHAR> out(4 + value.size());
    memcpy(out.data(), &type, 2);
    memcpy(out.data() + 2, &length, 2);
    for (size_t i = 0; i < value.size(); ++i) {
        out[4 + i] = value[i];
    }
    return out;
}

TEST(TlvReaderTest, ReadTable)
{
    const struct {
        const char *what;
        std::vector<UCHAR> bytes;
        ULONG64 remaining;
        USHORT type;
        NTSTATUS status;
        ULONG64 length;
        ULONG64 remainingAfter;
    } cases[] = {
        {"exactly 4 bytes, length 0", Tlv(7, {}), 4, 7, STATUS_SUCCESS, 0, 0},
        {"value and more after", Tlv(13, {1, 2, 3}), 10, 13, STATUS_SUCCESS, 3, 3},
        {"3 bytes left", Tlv(7, {}), 3, 7, STATUS_NOT_FOUND, 0, 3},
        {"2 bytes left", Tlv(7, {}), 2, 7, STATUS_NOT_FOUND, 0, 2},
        {"other type", Tlv(14, {1}), 5, 13, STATUS_NOT_FOUND, 0, 5},
        {"one byte too long", Tlv(13, {1, 2, 3}), 6, 13, STATUS_INVALID_BUFFER_SIZE, 99, 6},
        {"too long wins over another type", Tlv(14, {1, 2, 3}), 6, 13, STATUS_INVALID_BUFFER_SIZE, 99, 6},
    };
    for (const auto &c : cases) {
        std::vector<UCHAR> buffer = c.bytes;
        buffer.resize(16, 0xEE);
        const UCHAR *cursor = buffer.data();
        ULONG64 remaining = c.remaining;
        ULONG64 length = 99;
        const void *value = reinterpret_cast<const void *>(1);
        EXPECT_EQ(ReadExpectedTlv(c.type, &cursor, &length, &value, &remaining), c.status) << c.what;
        EXPECT_EQ(remaining, c.remainingAfter) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(value, buffer.data() + 4) << c.what;
            EXPECT_EQ(cursor, buffer.data() + 4 + c.length) << c.what;
        } else {
            EXPECT_EQ(cursor, buffer.data()) << c.what;
            EXPECT_EQ(value, c.status == STATUS_NOT_FOUND ? nullptr : reinterpret_cast<const void *>(1)) << c.what;
        }
        // Skip gives the same answers.
        cursor = buffer.data();
        remaining = c.remaining;
        EXPECT_EQ(SkipExpectedTlv(c.type, &cursor, &remaining), c.status) << c.what;
        EXPECT_EQ(remaining, c.remainingAfter) << c.what;
    }
}

TEST(TlvReaderTest, WrongTypeLeavesTheCursorForTheRightOne)
{
    std::vector<UCHAR> bytes = Tlv(14, {9, 9});
    bytes.resize(bytes.size() + 4);
    bytes[6] = 15; // then a 4-byte item of type 15, length 0
    const UCHAR *cursor = bytes.data();
    ULONG64 remaining = bytes.size();
    ULONG64 length = 0;
    const void *value = nullptr;
    EXPECT_EQ(ReadExpectedTlv(13, &cursor, &length, &value, &remaining), STATUS_NOT_FOUND);
    EXPECT_EQ(ReadExpectedTlv(14, &cursor, &length, &value, &remaining), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(SkipExpectedTlv(15, &cursor, &remaining), STATUS_SUCCESS);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(SkipExpectedTlv(15, &cursor, &remaining), STATUS_NOT_FOUND);
}

TEST(TlvReaderTest, TupleAccessors)
{
    connection_tuple_v4_t v4{0x1234, 0x5678, 0x0100007f, 0x0200007f};
    USHORT family = 0, protocol = 0;
    ULONG source = 0, destination = 0;
    ASSERT_EQ(ReadTupleV4(&v4, sizeof(v4), &family, &protocol, &source, &destination), STATUS_SUCCESS);
    EXPECT_EQ(family, 0x1234);
    EXPECT_EQ(protocol, 0x5678);
    EXPECT_EQ(source, 0x0100007fu);
    EXPECT_EQ(destination, 0x0200007fu);
    EXPECT_EQ(ReadTupleV4(&v4, sizeof(v4) - 1, &family, &protocol, &source, &destination),
              STATUS_INVALID_BUFFER_SIZE);
    connection_tuple_v6_t v6{};
    v6.sport = 10;
    v6.saddr[15] = 1;
    v6.daddr[0] = 0xfe;
    TupleAddress from{}, to{};
    ASSERT_EQ(ReadTupleV6(&v6, sizeof(v6), &family, &protocol, &from, &to), STATUS_SUCCESS);
    EXPECT_EQ(family, 10);
    EXPECT_EQ(from.Length, 16u);
    EXPECT_EQ(from.Address[15], 1);
    EXPECT_EQ(to.Address[0], 0xfe);
    EXPECT_EQ(ReadTupleV6(&v6, 39, &family, &protocol, &from, &to), STATUS_INVALID_BUFFER_SIZE);
}

// --- Consumer sequence numbers ---------------------------------------------

TEST(RingSeqnoTest, CheckRingbufSeqno)
{
    ULONG64 seqnos[3] = {5, 0, 0};
    EXPECT_EQ(CheckRingbufSeqno(seqnos, 3, 0, 6), STATUS_SUCCESS);
    EXPECT_EQ(seqnos[0], 6u);
    EXPECT_EQ(CheckRingbufSeqno(seqnos, 3, 0, 6), STATUS_SUCCESS); // equal: warned, kept
    EXPECT_EQ(CheckRingbufSeqno(seqnos, 3, 0, 2), STATUS_SUCCESS); // lower: warned, kept
    EXPECT_EQ(seqnos[0], 6u);
    EXPECT_EQ(CheckRingbufSeqno(seqnos, 3, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(seqnos[2], 1u);
    EXPECT_EQ(CheckRingbufSeqno(seqnos, 3, 3, 9), STATUS_INVALID_PARAMETER); // outside the rings
    EXPECT_EQ(CheckRingbufSeqno(nullptr, 3, 0, 9), STATUS_INVALID_PARAMETER);
}

// --- Exec/exit reserve -----------------------------------------------------

TEST(ReserveRingTest, ReserveTable)
{
    const RingTotals zero{};
    const struct {
        const char *what;
        RingTotals current;
        ULONG rings;
        ULONG ringSize;
        ULONG64 reserve;
    } cases[] = {
        {"consumer lags: exec/exit sent", {100, 90, 0, 10, 0}, 2, 1 << 22, 10 * 2859 / 2},
        {"caught up, exec/exit dropped", {100, 100, 5, 10, 3}, 2, 1 << 22, 3 * 2859 / 2},
        {"caught up, other drops", {100, 100, 5, 10, 0}, 2, 1 << 22, 10 * 2859 / 2},
        {"nothing wrong", {100, 100, 0, 10, 0}, 2, 1 << 22, 0},
        {"at most the ring size", {1000000, 0, 0, 1000000, 0}, 1, 1 << 22, 1 << 22},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ComputeExecExitReserve(zero, c.current, c.rings, c.ringSize), c.reserve) << c.what;
    }
    // Differences between runs, not totals.
    const RingTotals previous{100, 100, 5, 10, 3};
    EXPECT_EQ(ComputeExecExitReserve(previous, {200, 200, 5, 20, 3}, 2, 1 << 22), 0u);
}

TEST(ReserveRingTest, RunsCompareWithThePreviousTotals)
{
    struct Source {
        RingTotals totals{};
        NTSTATUS status = STATUS_SUCCESS;
        static NTSTATUS Read(void *context, RingTotals *out)
        {
            auto *self = static_cast<Source *>(context);
            *out = self->totals;
            return self->status;
        }
    } source;
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"ringres");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    ULONG64 cell = 77;
    ReserveRingWork work;
    ASSERT_EQ(work.Start(&queue, &cell, Source::Read, &source, 4, 1 << 22, 100000), STATUS_SUCCESS);
    source.totals = {40, 20, 0, 8, 0}; // first run: against zero totals
    EXPECT_EQ(work.RunOnce(), 8u * 2859 / 4);
    EXPECT_EQ(cell, 8u * 2859 / 4);
    source.status = STATUS_UNSUCCESSFUL; // failed read: 0, totals kept
    EXPECT_EQ(work.RunOnce(), 0u);
    EXPECT_EQ(cell, 0u);
    source.status = STATUS_SUCCESS;
    source.totals = {60, 40, 0, 12, 0}; // consumer kept up since the first run
    EXPECT_EQ(work.RunOnce(), 0u);
    work.Stop();
    telemetry counters{};
    counters.sent[SARNEL_MSG_EXEC] = 3;
    counters.sent[SARNEL_MSG_EXIT] = 4;
    counters.sent[9] = 10;
    counters.drops[SARNEL_MSG_EXIT] = 2;
    counters.drops[30] = 1;
    RingTotals totals{};
    ASSERT_EQ(ReadRingTotals(&counters, 12, &totals), STATUS_SUCCESS);
    EXPECT_EQ(totals.Sent, 17u);
    EXPECT_EQ(totals.Dropped, 3u);
    EXPECT_EQ(totals.ExecExitSent, 7u);
    EXPECT_EQ(totals.ExecExitDropped, 2u);
    EXPECT_EQ(totals.Consumed, 12u);
    EXPECT_EQ(ReadRingTotals(nullptr, 0, &totals), STATUS_INVALID_HANDLE);
}

// --- Least-used order ------------------------------------------------------

TEST(LeastUsedRingTest, SortsPublishesAndCountsGenerations)
{
    struct Usage {
        std::vector<ULONG64> unread;
        NTSTATUS status = STATUS_SUCCESS;
        static NTSTATUS Read(void *context, RingUsageItem *items, ULONG capacity, ULONG *count)
        {
            auto *self = static_cast<Usage *>(context);
            if (self->unread.size() > capacity) {
                return STATUS_UNSUCCESSFUL;
            }
            for (ULONG k = 0; k < self->unread.size(); ++k) {
                items[k] = {k, self->unread[k]};
            }
            *count = static_cast<ULONG>(self->unread.size());
            return self->status;
        }
    } usage{{500, 0, 900, 100}};
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"ringlu");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    ULONG64 sorted[5] = {9, 9, 9, 9, 0};
    LeastUsedRingSorter sorter;
    ASSERT_EQ(sorter.Start(&queue, 4, sorted, Usage::Read, &usage, 100000), STATUS_SUCCESS);
    EXPECT_EQ(sorted[0], 0u);
    EXPECT_EQ(sorted[3], 3u);
    ASSERT_EQ(sorter.RunOnce(), STATUS_SUCCESS);
    EXPECT_EQ(sorted[0], 1u);
    EXPECT_EQ(sorted[1], 3u);
    EXPECT_EQ(sorted[2], 0u);
    EXPECT_EQ(sorted[3], 2u);
    const ULONG64 generation = sorted[4];
    ASSERT_EQ(sorter.RunOnce(), STATUS_SUCCESS);
    EXPECT_EQ(sorted[4], generation + 1);
    // More rings than items: nothing published.
    usage.unread = {1, 2, 3, 4, 5};
    EXPECT_EQ(sorter.RunOnce(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sorted[4], generation + 1);
    sorter.Stop();
}

// The periodic run really comes around on the queue.
TEST(LeastUsedRingTest, RunsEveryPeriod)
{
    struct Usage {
        std::atomic<int> calls{0};
        static NTSTATUS Read(void *context, RingUsageItem *items, ULONG, ULONG *count)
        {
            static_cast<Usage *>(context)->calls++;
            items[0] = {0, 0};
            *count = 1;
            return STATUS_SUCCESS;
        }
    } usage;
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"ringlu2");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    ULONG64 sorted[2] = {};
    LeastUsedRingSorter sorter;
    ASSERT_EQ(sorter.Start(&queue, 1, sorted, Usage::Read, &usage, 10), STATUS_SUCCESS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (usage.calls < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sorter.Stop();
    EXPECT_GE(usage.calls.load(), 3);
}

// --- Poll pacing -------------------------------------------------------------

// Each row a sequence of consumes (records handed over, milliseconds on the
// clock) and whether the thread gathers before its next consume.
TEST(RingPollPacerTest, QuietRingsConsumeOnWakeupAndBusyOnesGather)
{
    struct Step {
        ULONG records;
        ULONG64 ms;
        bool gather;
    };
    constexpr ULONG kQuick = RING_POLL_QUICK_CONSUMES;
    constexpr ULONG kBusy = RING_POLL_BUSY_RECORDS;
    static_assert(kQuick >= 2 && kBusy >= 2 && RING_POLL_QUICK_WINDOW_NS == 10000000);
    // `count` consumes of one record each, a millisecond apart from `ms` on;
    // the last gathers when `busyAtLast`.
    const auto quick = [](ULONG count, ULONG64 ms, bool busyAtLast) {
        std::vector<Step> steps;
        for (ULONG i = 0; i < count; ++i) {
            steps.push_back({1, ms + i, busyAtLast && i + 1 == count});
        }
        return steps;
    };
    const auto join = [](std::vector<Step> a, const std::vector<Step> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"a process start's records, each its own wakeup", quick(kQuick - 1, 0, false)},
        {"sparse records never gather", {{1, 0, false}, {1, 10, false}, {1, 20, false}, {1, 35, false}}},
        {"one process at rest, its records in three wakeups and four in one, never gathers",
         {{1, 0, false}, {1, 1, false}, {4, 2, false}, {1, 3, false}}},
        {"enough quick consumes make the ring busy", quick(kQuick, 0, true)},
        {"a wakeup without records counts for nothing",
         join({{1, 0, false}, {0, 0, false}, {0, 0, false}}, quick(kQuick - 1, 1, true))},
        {"quick consumes count within the window only", join(quick(kQuick - 1, 0, false), quick(kQuick, 10, true))},
        {"one large consume makes the ring busy at once", {{kBusy, 0, true}}},
        {"busy while each gathering brings enough",
         {{kBusy, 0, true}, {kBusy * 10, 30, true}, {kBusy, 60, true}, {kBusy - 1, 90, false}, {1, 95, false}}},
        {"quiet again, a busy ring starts counting anew",
         join({{kBusy + 1, 0, true}, {kBusy - 1, 30, false}}, quick(kQuick, 31, true))},
        {"an empty gathering ends the busy spell", join(quick(kQuick, 0, true), {{0, 33, false}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RingPollPacer pacer;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            EXPECT_EQ(pacer.GatherNext(step.records, step.ms * 1000000ull), step.gather) << "step " << i;
            EXPECT_EQ(pacer.IsBusy(), step.gather) << "step " << i;
        }
    }
}

TEST(RingPollPacerTest, AGatheringEndsOnceAQuarterOfTheRingWaits)
{
    constexpr ULONG64 kRing = 4 * kMiB;
    EXPECT_FALSE(RingPollPacer::RingFilling(0, kRing));
    EXPECT_FALSE(RingPollPacer::RingFilling(kRing / 4 - 1, kRing));
    EXPECT_TRUE(RingPollPacer::RingFilling(kRing / 4, kRing));
    EXPECT_TRUE(RingPollPacer::RingFilling(kRing, kRing));
    // A ring of unknown size gathers for the whole delay.
    EXPECT_FALSE(RingPollPacer::RingFilling(kRing, 0));
}

// --- Dropped exits ---------------------------------------------------------

TEST(DroppedExitTest, DelayTable)
{
    const struct {
        DroppedExitPass pass;
        ULONG delay;
    } cases[] = {
        {{0, 0, false, 0}, 5000},
        {{100, 99, true, 10}, 100},  // 5000/100 + 10 = 60, raised to 100
        {{1, 0, true, 10}, 5000},    // capped
        {{4, 3, true, 10}, 1260},
        {{10, 10, false, 0}, 500},
        {{2, 1, true, (1ull << 32) + 7}, 2507}, // the low 32 bits of the distance
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ComputeDroppedExitDelay(c.pass), c.delay) << c.pass.Seen << " " << c.pass.MinDistance;
    }
}

// Entries carry the low 38 bits of a ring position; the consumer's number
// is the whole position.
TEST(DroppedExitTest, ShortfallComparesModuloThe38BitRange)
{
    constexpr ULONG64 kRange = 1ull << 38;
    const struct {
        const char *what;
        ULONG64 consumed;
        ULONG64 seqno;
        ULONG64 shortfall;
    } cases[] = {
        {"passed", 100, 90, 0},
        {"reached", 100, 100, 0},
        {"ahead", 100, 110, 10},
        {"ahead past the range", kRange + 100, 150, 50},
        {"passed past the range", kRange + 100, 50, 0},
        {"the entry past the range, the consumer not yet", kRange - 10, 20, 30},
        {"passed, the consumer past the range", 3 * kRange + 5, kRange - 1, 0},
        {"ahead by less than half the range", 0, kRange / 2 - 1, kRange / 2 - 1},
        {"half the range: reached", 0, kRange / 2, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RingNumberShortfall(c.consumed, c.seqno), c.shortfall) << c.what;
    }
}

TEST(DroppedExitTest, RegisterRules)
{
    WorkQueue queue(FALSE, 2);
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"ringdx");
    ASSERT_EQ(queue.Initialize(&name), STATUS_SUCCESS);
    ULONG64 seqnos[1] = {};
    int context = 0;
    const DroppedExitHandler handler = [](const DroppedExitRecord *, void *) { return STATUS_SUCCESS; };
    DroppedExitWork work;
    const DroppedExitRings rings{seqnos, 1, nullptr, nullptr};
    EXPECT_EQ(work.Register(&queue, -1, rings, nullptr, &context), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(work.Register(&queue, -1, rings, handler, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(work.Register(&queue, -1, rings, handler, &context), STATUS_SUCCESS);
    EXPECT_EQ(work.Register(&queue, -1, rings, handler, &context), STATUS_PROCESS_OBJECT_EXISTS);
    work.Unregister();
    EXPECT_EQ(work.Register(&queue, -1, rings, handler, &context), STATUS_SUCCESS);
    // A pass over a map that is not there fails and waits the longest.
    EXPECT_EQ(work.RunOnce(), 5000u);
    work.Unregister();
}

// --- Allocator CPU indices -------------------------------------------------

TEST(AllocatorIndicesTest, Table)
{
    const struct {
        const char *what;
        ULONG possible;
        std::vector<bool> exists;
        ULONG queues;
        NTSTATUS status;
        std::vector<ULONG64> indices;
    } cases[] = {
        {"all present", 4, {true, true, true, true}, 4, STATUS_SUCCESS, {0, 1, 2, 3}},
        {"absent ones take turns", 6, {true, false, true, false, false, true}, 3, STATUS_SUCCESS, {0, 0, 1, 1, 2, 2}},
        {"queue count differs", 3, {true, true, false}, 3, STATUS_INTERNAL_ERROR, {}},
        {"no CPU exists", 2, {false, false}, 0, STATUS_INTERNAL_ERROR, {}},
    };
    for (const auto &c : cases) {
        std::vector<ULONG64> indices(c.possible);
        const CpuExistsFunction exists = [](void *context, ULONG cpu) {
            return (*static_cast<const std::vector<bool> *>(context))[cpu];
        };
        const NTSTATUS status = ComputeAllocatorCpuIndices(c.possible, c.queues, exists,
                                                           const_cast<std::vector<bool> *>(&c.exists), indices.data());
        EXPECT_EQ(status, c.status) << c.what;
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(indices, c.indices) << c.what;
        }
    }
}

} // namespace
