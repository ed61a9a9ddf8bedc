// Container stops the programs could not send, recovered through the real
// loader: entries put in the object's dropped_container_stop_entries are
// read back by the loader's periodic work, handed to the sensor and thrown
// as container-stopped events, and the map is emptied.

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "bpf/events/container_events.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "bpf/events/testing/sensor_kernel_harness.h"
#include "bpf/loader/bpf_loader.h"
#include "bpf/skeleton/skeleton.h"
#include "runtime/testing/trace_capture.h"

namespace {

using namespace qv::testing;

const std::string kHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr ULONG64 kNs = 1700000000123456789ull;

size_t EntryCount(int fd) {
  size_t n = 0;
  ULONG64 key = 0, next = 0;
  for (const ULONG64 *at = nullptr; bpf_map_get_next_key(fd, at, &next) == 0;
       at = &key) {
    key = next;
    ++n;
  }
  return n;
}

TEST(DroppedContainerStopsSensorKernelTest,
     PeriodicWorkRecoversTheStopsThroughTheSensor) {
  if (const char *why = SensorKernelSkipReason()) {
    GTEST_SKIP() << why;
  }
  TraceCapture trace(TRACE_LEVEL_ERROR);
  SensorKernelHarness kernel;
  RecordingUidState uids;
  EventRecorder seen;
  std::string why;
  ASSERT_EQ(kernel.Create(DecoderBusSource("class 0x431"),
                          RealSensorClassTable(), &why),
            STATUS_SUCCESS)
      << why;
  seen.Install();
  ASSERT_EQ(kernel.Start(&why,
                         [&](BpfSensor *sensor) {
                           sensor->PushInterface(
                               CLID_UidState, IID_IUidState,
                               static_cast<IUidState *>(&uids));
                           sensor->SetContainerReporting(true, true);
                         }),
            STATUS_SUCCESS)
      << why << "\n"
      << trace.Text();
  const sarnel_bpf *skeleton = kernel.Loader()->GetSkeleton();
  ASSERT_NE(skeleton, nullptr);
  const int fd = bpf_map__fd(skeleton->maps.dropped_container_stop_entries);
  ASSERT_GE(fd, 0);

  struct Case {
    ULONG64 Key; // the cgroup's id
    std::string Id;
    std::string Path;
    bool Thrown;
  };
  const Case cases[] = {
      {0x5001, kHex, "/machine.slice/libpod-" + kHex + ".scope", true},
      // Removed by the same process: its own entry, its own event.
      {0x5002, "ab" + kHex.substr(2),
       "/machine.slice/libpod-ab" + kHex.substr(2) + ".scope", true},
      // Docker removals are not reported, and leave the map all the same.
      {0x5003, kHex, "/docker/" + kHex, false},
      // A path no engine matches fails the handler and still leaves.
      {0x5004, kHex, "", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto entry = std::make_unique<dropped_container_stop_entry_t>();
    memset(entry.get(), 0, sizeof(*entry));
    entry->upid = 0x4242;
    // Ring 0, number 0: the consumer is past it from the start.
    entry->info = 0;
    entry->stop_time_real_ns = kNs + i * 100;
    memcpy(entry->container_id, cases[i].Id.data(), 64);
    memcpy(entry->cgroup_path, cases[i].Path.c_str(), cases[i].Path.size() + 1);
    ASSERT_EQ(bpf_map_update_elem(fd, &cases[i].Key, entry.get(), BPF_ANY), 0)
        << strerror(errno);
  }
  // The periodic work runs every 5 s.
  ASSERT_TRUE(
      WaitUntil([&] { return EntryCount(fd) == 0; }, std::chrono::seconds(30)))
      << trace.Text();
  size_t thrown = 0;
  for (const Case &c : cases) {
    thrown += c.Thrown ? 1 : 0;
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return seen.OfId(EVENT_CONTAINER_STOPPED).size() == thrown; },
      std::chrono::seconds(10)));
  const auto stopped = seen.OfId(EVENT_CONTAINER_STOPPED);
  std::set<ULONG64> times;
  for (const SeenEvent &e : stopped) {
    times.insert(e.Number(1758));
  }
  EXPECT_EQ(times,
            (std::set<ULONG64>{kNs / 100 + 116444736000000000ull,
                               (kNs + 100) / 100 + 116444736000000000ull}));
  EXPECT_TRUE(trace.Contains("Failed to process dropped container stop:"))
      << trace.Text();
  EXPECT_EQ(HandleDroppedContainerStop(nullptr, kernel.Sensor()),
            STATUS_INVALID_PARAMETER);
  kernel.Stop();
}

} // namespace
