// libFuzzer program of the network, flow, host-firewall, critical-file,
// eBPF-program and kernel-module decoders through the dispatcher, with the
// build's own handlers. The input's first byte picks the kind; the rest is
// the record behind the kind, copied to an exact-size buffer so a read past
// it is caught.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bpf/events/fuzz/fuzz_sensor.h"
#include "bpf/events/testing/decoder_test_bus.h"

namespace {

constexpr ULONG kKinds[] = {
    SARNEL_MSG_NET_ACCEPT,
    SARNEL_MSG_NET_BIND,
    SARNEL_MSG_NET_CONNECT,
    SARNEL_MSG_NET_DATA,
    SARNEL_MSG_NET_LISTEN,
    SARNEL_MSG_CREATE_SOCKET,
    SARNEL_MSG_NETLINK_SEND,
    SARNEL_MSG_PKT_FILTER_ATTACH,
    SARNEL_MSG_FLOW_CONTROL,
    SARNEL_MSG_FLOW_DATA,
    SARNEL_MSG_HBFW_MATCH,
    SARNEL_MSG_CRITICAL_FILE_ACCESSED,
    SARNEL_MSG_CRITICAL_FILE_MODIFIED,
    SARNEL_MSG_PROG_LOAD,
    SARNEL_MSG_KERN_MOD_LOAD,
};

qv::fuzzing::FuzzSensor *Get() {
  static qv::fuzzing::FuzzSensor *setup = [] {
    auto *made = qv::fuzzing::StartFuzzSensor(
        qv::testing::DecoderBusSource("class 0x3F4 class 0x47E"),
        std::span<const CLASS_TABLE_ENTRY>(qv::testing::kDecoderClassTable));
    // The decoders under test, as the build registers them.
    for (const ULONG kind : kKinds) {
      made->Sensor->SetKindHandler(kind, GetDefaultBpfKindHandlers()[kind]);
    }
    return made;
  }();
  return setup;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  qv::fuzzing::FuzzSensor *setup = Get();
  qv::fuzzing::ForgetEarlierInputs();
  const ULONG kind = kKinds[data[0] % (sizeof(kKinds) / sizeof(kKinds[0]))];
  std::vector<uint8_t> record(sizeof(ULONG) + (size - 1));
  memcpy(record.data(), &kind, sizeof(kind));
  memcpy(record.data() + sizeof(kind), data + 1, size - 1);
  const int result = BpfSensor::HandleBpfMessage(data[0] >> 5, setup->Sensor,
                                                 record.data(), record.size());
  if (result != 0 && result != -22) {
    __builtin_trap();
  }
  return 0;
}
