#pragma once
// The fake start-up the fuzzers of bpf/events share: a BpfSensor on a test
// bus over the fake host and loader, built once per process, with the
// active-bus routine pointing at that bus.

#include <memory>
#include <span>
#include <string>

#include "bpf/events/testing/decoder_test_bus.h"
#include "runtime/base/trace.h"

namespace qv::fuzzing {

struct FuzzSensor {
  qv::testing::FakeHostState Host;
  qv::testing::FakeBpfLoader Loader;
  std::unique_ptr<qv::testing::BusHarness> Harness;
  BpfSensor *Sensor = nullptr;
};

// The sensor of the bus built from source and classes; traps when the bus
// does not start, since nothing would then be fuzzed.
inline FuzzSensor *StartFuzzSensor(const std::string &source,
                                   std::span<const CLASS_TABLE_ENTRY> classes) {
  QvSetTraceLevel(0);
  auto *made = new FuzzSensor;
  qv::testing::FakeHostState::Current() = &made->Host;
  InstallBpfSensorHost(&qv::testing::kFakeHost);
  qv::testing::TestLoaderSlot() = &made->Loader;
  made->Harness = std::make_unique<qv::testing::BusHarness>(source, classes);
  if (!made->Harness->Ok()) {
    __builtin_trap();
  }
  qv::testing::ActiveBusSlot() = made->Harness->Bus();
  SetActiveEventBusRoutine(qv::testing::ActiveBusRoutine);
  if (!NT_SUCCESS(made->Harness->Start())) {
    __builtin_trap();
  }
  made->Sensor = qv::testing::GetSensor(made->Harness->Context());
  if (made->Sensor == nullptr) {
    __builtin_trap();
  }
  return made;
}

} // namespace qv::fuzzing
