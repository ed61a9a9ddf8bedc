// libFuzzer program of the exec decoder: the input is one EXEC record (header,
// fixed part, TLVs) as a poll thread hands it over, through the dispatcher
// to the decoder. The probes' pid map is empty, so every procfs repair runs
// and is thrown away; events are built up to the throw, which has no bus.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/testing/fake_bpf_loader.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "core/component_manager.h"
#include "core/testing/manifest_bus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

qv::testing::ManifestBus g_Bus(nullptr);
qv::testing::FakeBpfLoader g_Loader;
qv::testing::FakeProcessMaps g_Maps;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus.AddRef();
    *object = static_cast<IEventBus *>(&g_Bus);
    return STATUS_SUCCESS;
}

const BpfSensorHost kHost = {
    [] { return true; },
    []() -> SfmManager * { return nullptr; },
    [] { return NTSTATUS{STATUS_SUCCESS}; },
    [] { return NTSTATUS{STATUS_SUCCESS}; },
    [](ULONG, ULONG) {},
    [](USHORT, ULONG) { return NTSTATUS{STATUS_SUCCESS}; },
    [](const void *, ULONG64) { return NTSTATUS{STATUS_SUCCESS}; },
    [] { return ULONG64{4}; },
};

BpfSensor *Sensor()
{
    static BpfSensor *sensor = [] {
        QvSetTraceLevel(0);
        InstallBpfSensorHost(&kHost);
        SetActiveEventBusRoutine(ActiveBus);
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) BpfSensor(nullptr);
        made->SetLoaderForTest(&g_Loader, &g_Maps);
        return made;
    }();
    return sensor;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BpfSensor *sensor = Sensor();
    // An exact-size copy with the kind forced to EXEC, so reading past the
    // record is caught and every input reaches the decoder.
    std::vector<uint8_t> record(data, data + size);
    if (record.size() >= 4) {
        memset(record.data(), 0, 4);
    }
    const int result =
        BpfSensor::HandleBpfMessage(0, sensor, record.empty() ? nullptr : record.data(), record.size());
    if (result != 0 && result != -22) {
        __builtin_trap();
    }
    return 0;
}
