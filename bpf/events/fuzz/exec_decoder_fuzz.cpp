// libFuzzer program of the exec decoder: the input is one EXEC record (header,
// fixed part, TLVs) as a poll thread hands it over, through the dispatcher
// to the decoder, on a bus configured with ConfigZero's process events. The
// probes' pid map is empty, so every procfs repair runs.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/fuzz/fuzz_sensor.h"
#include "bpf/events/testing/exec_test_support.h"
#include "bpf/events/testing/fake_process_maps.h"

namespace {

qv::fuzzing::FuzzSensor *Get()
{
    static qv::fuzzing::FuzzSensor *setup = [] {
        static qv::testing::FakeProcessMaps maps;
        return qv::fuzzing::StartFuzzSensor(qv::testing::ExecBusSource(),
                                            std::span<const CLASS_TABLE_ENTRY>(qv::testing::ExecClassTable()), &maps);
    }();
    return setup;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::FuzzSensor *setup = Get();
    qv::fuzzing::ForgetEarlierInputs();
    // An exact-size copy with the kind forced to EXEC, so reading past the
    // record is caught and every input reaches the decoder.
    std::vector<uint8_t> record(data, data + size);
    if (record.size() >= 4) {
        memset(record.data(), 0, 4);
    }
    const int result =
        BpfSensor::HandleBpfMessage(0, setup->Sensor, record.empty() ? nullptr : record.data(), record.size());
    if (result != 0 && result != -22) {
        __builtin_trap();
    }
    return 0;
}
