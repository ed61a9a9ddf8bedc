// libFuzzer program of the exit, SETID, container, pod and shell-pipeline
// decoders on a test bus that routes their events to a receiver. The
// input's first byte picks the decoder (low 3 bits) and the container
// reporting switches (bits 4 and 5); the rest is the payload, copied to an
// exact-size buffer so a read past it is caught.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/container_events.h"
#include "bpf/events/fuzz/fuzz_sensor.h"
#include "bpf/events/container_ids.h"
#include "bpf/events/process_exit.h"
#include "bpf/events/shell_pipeline.h"
#include "bpf/events/testing/decoder_test_bus.h"
#include "runtime/base/trace.h"

namespace {

using namespace qv::testing;

struct Setup {
    qv::fuzzing::FuzzSensor *Fuzz;
    BpfSensor *Sensor;
    RecordingUidState Uids;
};

Setup *Get()
{
    static Setup *setup = [] {
        auto *made = new Setup;
        made->Fuzz = qv::fuzzing::StartFuzzSensor(DecoderBusSource("class 0x3F4 class 0x47E"),
                                                  std::span<const CLASS_TABLE_ENTRY>(kDecoderClassTable));
        made->Sensor = made->Fuzz->Sensor;
        made->Sensor->PushInterface(CLID_UidState, IID_IUidState, static_cast<IUidState *>(&made->Uids));
        return made;
    }();
    return setup;
}

void Ids(const std::vector<uint8_t> &bytes)
{
    const char *text = reinterpret_cast<const char *>(bytes.data());
    const ULONG length = static_cast<ULONG>(bytes.size());
    const ContainerCgroupMatch match = ParseContainerCgroupPath(text, length);
    if (match.Engine != ContainerEngineNone) {
        if (match.IdOffset + match.IdLength > length) {
            __builtin_trap();
        }
        UCHAR out[CONTAINER_ID_BYTES];
        (void)ConvertContainerIdToBytes(text + match.IdOffset, match.IdLength, out);
        UNICODE_STRING id{};
        if (NT_SUCCESS(ConvertContainerIdToText(text + match.IdOffset, match.IdLength, match.Form, &id))) {
            RtlFreeUnicodeString(&id);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Setup *setup = Get();
    qv::fuzzing::ForgetEarlierInputs();
    BpfSensor *sensor = setup->Sensor;
    sensor->SetContainerReporting((data[0] & 0x10) != 0, (data[0] & 0x20) != 0);
    std::vector<uint8_t> payload(data + 1, data + size);
    const void *bytes = payload.empty() ? nullptr : payload.data();
    const ULONG64 length = payload.size();
    switch (data[0] & 0x7) {
    case 0:
        if (length >= sizeof(DroppedExitRecord)) {
            (void)HandleExitMessage(sensor, 0, bytes, length, SARNEL_MSG_EXIT);
        }
        break;
    case 1:
        if (length >= 24) {
            (void)HandleSetIdMessage(sensor, 0, bytes, length, SARNEL_MSG_SETID);
        }
        break;
    case 2:
        if (length >= 24) {
            (void)HandleContainerCgroup(sensor, 0, bytes, length, SARNEL_MSG_CONTAINER_CGROUP);
        }
        break;
    case 3:
        if (length >= 48) {
            (void)HandlePod(sensor, 0, bytes, length, SARNEL_MSG_POD);
        }
        break;
    case 4:
        if (length >= sizeof(ShellForkOnlyPayload)) {
            (void)HandleShellForkOnlyPipeline(sensor, bytes, length);
        }
        break;
    case 5:
        Ids(payload);
        break;
    case 6: {
        std::vector<uint8_t> entry(sizeof(dropped_container_stop_entry_t), 0);
        if (!payload.empty()) {
            memcpy(entry.data(), payload.data(), std::min(entry.size(), payload.size()));
        }
        (void)HandleDroppedContainerStop(entry.data(), sensor);
        break;
    }
    default: {
        // Through the dispatcher: the payload is a whole record.
        (void)BpfSensor::HandleBpfMessage(0, sensor, bytes, length);
        break;
    }
    }
    return 0;
}
