// libFuzzer program of the message dispatcher with the build's own handlers:
// the input's first byte chooses the ring and whether the bus is over its
// back-pressure threshold, the rest is one record as a poll thread hands it
// over, copied to an exact size. Every kind reaches its real decoder
// (process, container, shell, file-system, critical-file, network, flow,
// firewall, module, probe and memory kinds alike), so a size the dispatcher
// let through wrongly, or a decoder reading past what it was given, shows
// as an overread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/fuzz/fuzz_sensor.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "bpf/events/testing/fake_process_maps.h"
#include "core/testing/manifest_bus.h"

namespace {

// The bus a full queue is seen on: decoders asking it for events find no
// manifest, as under load they find the events shed.
class DepthBus final : public qv::testing::ManifestBus {
public:
    DepthBus() : ManifestBus(nullptr) {}
    ULONG GetQueueDepth(ULONG) override { return 1000000; }
};

DepthBus g_FullBus;

NTSTATUS FullBus(ComponentContext *, ULONG, void **object)
{
    g_FullBus.AddRef();
    *object = static_cast<IEventBus *>(&g_FullBus);
    return STATUS_SUCCESS;
}

qv::fuzzing::FuzzSensor *Get()
{
    static qv::fuzzing::FuzzSensor *setup = [] {
        static qv::testing::FakeProcessMaps maps;
        auto *made = qv::fuzzing::StartFuzzSensor(qv::testing::DecoderBusSource("class 0x3F4 class 0x47E"),
                                                  std::span<const CLASS_TABLE_ENTRY>(qv::testing::kDecoderClassTable),
                                                  &maps);
        // Every kind's decoder, as the build registers them.
        for (ULONG kind = 0; kind < SARNEL_MSG_MAX; ++kind) {
            made->Sensor->SetKindHandler(kind, GetDefaultBpfKindHandlers()[kind]);
        }
        return made;
    }();
    return setup;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    qv::fuzzing::FuzzSensor *setup = Get();
    qv::fuzzing::ForgetEarlierInputs();
    SetActiveEventBusRoutine((data[0] & 0x80) != 0 ? FullBus : qv::testing::ActiveBusRoutine);
    const ULONG ring = data[0] & 0x1F;
    // An exact-size copy, so reading past the record is caught.
    std::vector<uint8_t> record(data + 1, data + size);
    const int result =
        BpfSensor::HandleBpfMessage(ring, setup->Sensor, record.empty() ? nullptr : record.data(), record.size());
    if (result != 0 && result != -22) {
        __builtin_trap();
    }
    return 0;
}
