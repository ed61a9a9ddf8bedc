#pragma once
// The fake start-up every fuzzer of bpf/events shares: a BpfSensor started
// on a test bus over the fake host and loader, built once per process, with
// the active-bus routine pointing at that bus and, when given, the fuzzer's
// maps in place of the fake loader's.

#include <memory>
#include <span>
#include <string>

#include "bpf/events/testing/sensor_test_bus.h"
#include "runtime/base/trace.h"

namespace qv::fuzzing {

struct FuzzSensor {
  qv::testing::FakeHostState Host;
  qv::testing::FakeBpfLoader Loader;
  std::unique_ptr<qv::testing::BusHarness> Harness;
  BpfSensor *Sensor = nullptr;
};

// The sensor of the bus built from source and classes (the table must live
// as long as the process); traps when the bus does not start, since nothing
// would then be fuzzed. maps, when not null, must too.
inline FuzzSensor *StartFuzzSensor(const std::string &source, std::span<const CLASS_TABLE_ENTRY> classes,
                                   IBpfMaps *maps = nullptr)
{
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
    if (maps != nullptr) {
        made->Sensor->SetLoaderForTest(&made->Loader, maps);
    }
    return made;
}

// Empties the test bus's journal of what its components saw: called for
// each input, so a long run holds one input's entries, not all of them.
inline void ForgetEarlierInputs() { qv::testing::BusTestState::Get().ClearJournal(); }

} // namespace qv::fuzzing
