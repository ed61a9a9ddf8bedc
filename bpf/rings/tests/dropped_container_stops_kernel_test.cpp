// The pass over dropped_container_stop_entries on a real hash map of the
// object's shape: which entries are handed over, which stay, and that the
// map never fills with entries nobody will take.

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>

#include "bpf/rings/dropped_container_stops.h"
#include "bpf/shared/sarnel_bpf_shared.h"
#include "runtime/testing/trace_capture.h"

namespace {

constexpr ULONG kRings = 4;

struct Handled {
  std::set<ULONG64> Upids;
  NTSTATUS Result = STATUS_SUCCESS;
  static NTSTATUS Handle(const void *entry, void *context) {
    auto *self = static_cast<Handled *>(context);
    dropped_container_stop_entry_t stop{};
    memcpy(&stop, entry, sizeof(stop));
    self->Upids.insert(stop.upid);
    return self->Result;
  }
};

class DroppedContainerStopsKernelTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_Fd = bpf_map_create(BPF_MAP_TYPE_HASH, "dcs_test", sizeof(ULONG64),
                          sizeof(dropped_container_stop_entry_t),
                          DROPPED_CONTAINER_STOP_BATCH, nullptr);
    if (m_Fd < 0) {
      GTEST_SKIP() << "creating a BPF map needs CAP_BPF: " << strerror(errno);
    }
  }
  void TearDown() override {
    if (m_Fd >= 0) {
      close(m_Fd);
    }
  }
  // An entry keyed by a cgroup id, of upid, due at (ring, seqno).
  void Put(ULONG64 key, ULONG64 upid, ULONG ring, ULONG64 seqno) {
    auto entry = std::make_unique<dropped_container_stop_entry_t>();
    memset(entry.get(), 0, sizeof(*entry));
    entry->upid = upid;
    entry->info =
        seqno | (static_cast<ULONG64>(ring) << UPID_INFO_RB_INDEX_SHIFT);
    ASSERT_EQ(bpf_map_update_elem(m_Fd, &key, entry.get(), BPF_ANY), 0)
        << strerror(errno);
  }
  size_t Count() const {
    size_t n = 0;
    ULONG64 key = 0, next = 0;
    for (const ULONG64 *at = nullptr;
         bpf_map_get_next_key(m_Fd, at, &next) == 0; at = &key) {
      key = next;
      ++n;
    }
    return n;
  }
  DroppedExitRings Rings(ULONG64 idle = 0) {
    m_Idle = idle;
    return {m_Consumed, kRings,
            [](void *context) { return *static_cast<ULONG64 *>(context); },
            &m_Idle};
  }

  int m_Fd = -1;
  ULONG64 m_Consumed[kRings] = {100, 200, 300, 400};
  ULONG64 m_Idle = 0;
  Handled m_Handled;
};

// Past 2^38 bytes through a ring, an entry's 38-bit number is compared
// with the consumed position modulo that range.
TEST_F(DroppedContainerStopsKernelTest, NumbersCompareModuloTheirRange)
{
    constexpr ULONG64 kRange = 1ull << 38;
    const struct {
        const char *Name;
        ULONG64 Consumed;
        ULONG64 Seqno;
        bool Due;
    } cases[] = {
        {"ahead past the range", kRange + 100, 150, false},
        {"passed past the range", kRange + 100, 50, true},
        {"the entry past the range, the consumer not yet", kRange - 10, 20, false},
    };
    for (const auto &c : cases) {
        m_Handled = {};
        m_Consumed[0] = c.Consumed;
        Put(1001, 77, 0, c.Seqno);
        DroppedContainerStopPass pass{};
        EXPECT_EQ(ProcessDroppedContainerStops(m_Fd, Rings(), Handled::Handle, &m_Handled, &pass), STATUS_SUCCESS)
            << c.Name;
        EXPECT_EQ(pass.Handled, c.Due ? 1u : 0u) << c.Name;
        EXPECT_EQ(Count(), c.Due ? 0u : 1u) << c.Name;
        ULONG64 key = 1001;
        bpf_map_delete_elem(m_Fd, &key);
    }
}

TEST_F(DroppedContainerStopsKernelTest, DueEntriesAreHandedOverOnceAndDeleted) {
  struct Case {
    const char *Name;
    ULONG Ring;
    ULONG64 Seqno;
    ULONG64 IdleRings;
    bool Due;
  };
  const Case cases[] = {
      {"behind the consumer", 1, 150, 0, true},
      {"at the consumer", 2, 300, 0, true},
      {"ahead of the consumer", 3, 401, 0, false},
      {"ahead on a ring that is idle", 3, 401, 1u << 3, true},
      {"ahead, another ring idle", 0, 101, 1u << 1, false},
      {"ring index out of range", 7, 1ull << 30, 0, true},
  };
  for (const Case &c : cases) {
    m_Handled = {};
    // Two containers removed by one process: both kept, both recovered.
    Put(1001, 77, c.Ring, c.Seqno);
    Put(1002, 77, c.Ring, c.Seqno);
    DroppedContainerStopPass pass{};
    EXPECT_EQ(ProcessDroppedContainerStops(m_Fd, Rings(c.IdleRings),
                                           Handled::Handle, &m_Handled, &pass),
              STATUS_SUCCESS)
        << c.Name;
    EXPECT_EQ(pass.Seen, 2u) << c.Name;
    EXPECT_EQ(pass.Handled, c.Due ? 2u : 0u) << c.Name;
    EXPECT_EQ(pass.Pending, c.Due ? 0u : 2u) << c.Name;
    EXPECT_EQ(Count(), c.Due ? 0u : 2u) << c.Name;
    EXPECT_EQ(m_Handled.Upids.size(), c.Due ? 1u : 0u) << c.Name;
    // Once the consumer passes, a pending entry goes.
    m_Consumed[c.Ring % kRings] += 1000;
    EXPECT_EQ(ProcessDroppedContainerStops(m_Fd, Rings(), Handled::Handle,
                                           &m_Handled, &pass),
              STATUS_SUCCESS);
    EXPECT_EQ(Count(), 0u) << c.Name;
    EXPECT_EQ(pass.Handled, c.Due ? 0u : 2u) << c.Name << ": handed over once";
    m_Consumed[c.Ring % kRings] -= 1000;
  }
}

// A full map of entries the handler refuses is emptied all the same, so the
// programs find room for the next stops; without a handler they stay.
TEST_F(DroppedContainerStopsKernelTest,
       AFullMapOfRefusedEntriesEmptiesAndNoHandlerKeepsThem) {
  for (ULONG64 key = 1; key <= DROPPED_CONTAINER_STOP_BATCH; ++key) {
    Put(key, key, 0, 1);
  }
  const ULONG64 extra = DROPPED_CONTAINER_STOP_BATCH + 1;
  auto entry = std::make_unique<dropped_container_stop_entry_t>();
  memset(entry.get(), 0, sizeof(*entry));
  EXPECT_NE(bpf_map_update_elem(m_Fd, &extra, entry.get(), BPF_ANY), 0)
      << "the map is full";

  DroppedContainerStopPass pass{};
  {
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(
        ProcessDroppedContainerStops(m_Fd, Rings(), nullptr, nullptr, &pass),
        STATUS_SUCCESS);
    EXPECT_TRUE(
        trace.Contains("Dropped container stop handler is not registered"))
        << trace.Text();
  }
  EXPECT_EQ(pass.Seen, DROPPED_CONTAINER_STOP_BATCH);
  EXPECT_EQ(pass.Pending, DROPPED_CONTAINER_STOP_BATCH);
  EXPECT_EQ(Count(), DROPPED_CONTAINER_STOP_BATCH);

  m_Handled.Result = STATUS_UNSUCCESSFUL;
  {
    qv::testing::TraceCapture trace(TRACE_LEVEL_ERROR);
    EXPECT_EQ(ProcessDroppedContainerStops(m_Fd, Rings(), Handled::Handle,
                                           &m_Handled, &pass),
              STATUS_SUCCESS);
    EXPECT_TRUE(trace.Contains("Failed to process dropped container stop:"))
        << trace.Text();
  }
  EXPECT_EQ(pass.Failed, DROPPED_CONTAINER_STOP_BATCH);
  EXPECT_EQ(m_Handled.Upids.size(), DROPPED_CONTAINER_STOP_BATCH);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(bpf_map_update_elem(m_Fd, &extra, entry.get(), BPF_ANY), 0)
      << "room again";
}

} // namespace
