// libFuzzer program of the message dispatcher's record checks: the input's
// first byte chooses the ring and whether the bus is over its back-pressure
// threshold, the rest is one record as a poll thread hands it over. Every
// kind reaches a handler that reads all the payload bytes it was given, so
// a size the dispatcher let through wrongly shows as an overread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/bpf_sensor.h"
#include "bpf/events/testing/fake_bpf_loader.h"
#include "core/component_manager.h"
#include "core/testing/manifest_bus.h"
#include "runtime/base/pool.h"
#include "runtime/base/trace.h"

namespace {

class DepthBus final : public qv::testing::ManifestBus {
public:
    DepthBus() : ManifestBus(nullptr) {}
    ULONG GetQueueDepth(ULONG) override { return Depth; }
    ULONG Depth = 0;
};

DepthBus g_Bus;
qv::testing::FakeBpfLoader g_Loader;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus.AddRef();
    *object = static_cast<IEventBus *>(&g_Bus);
    return STATUS_SUCCESS;
}

volatile UCHAR g_Sink;

NTSTATUS ReadAll(IBpfDecoderContext *, ULONG, const void *payload, ULONG64 size, ULONG)
{
    const auto *bytes = static_cast<const UCHAR *>(payload);
    UCHAR sum = 0;
    for (ULONG64 i = 0; i < size; ++i) {
        sum = static_cast<UCHAR>(sum + bytes[i]);
    }
    g_Sink = sum;
    return (sum & 1) != 0 ? STATUS_CANCELLED : STATUS_SUCCESS;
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
        SetBpfSensorHostForTest(&kHost);
        SetActiveEventBusRoutine(ActiveBus);
        auto *made = new (QvNonPaged, QV_TAG_OBJECT) BpfSensor(nullptr);
        made->SetLoaderForTest(&g_Loader, &g_Loader);
        for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
            made->SetKindHandler(kind, ReadAll);
        }
        return made;
    }();
    return sensor;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    BpfSensor *sensor = Sensor();
    g_Bus.Depth = (data[0] & 0x80) != 0 ? 1000000 : 0;
    const ULONG ring = data[0] & 0x1F;
    // An exact-size copy, so reading past the record is caught.
    std::vector<uint8_t> record(data + 1, data + size);
    const int result = BpfSensor::HandleBpfMessage(ring, sensor, record.empty() ? nullptr : record.data(),
                                                   record.size());
    if (result != 0 && result != -22) {
        __builtin_trap();
    }
    return 0;
}
