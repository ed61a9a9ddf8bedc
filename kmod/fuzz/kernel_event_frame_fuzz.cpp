// KernelEventFrames as the bridge read thread takes them from a port
// message: type word, frame header and codec body, against a small manifest.
// Checks that at most one event is thrown, of the frame's declared id, and
// only when the dispatch reports success.

#include <cstdint>
#include <cstring>
#include <vector>

#include "kmod/bus_bridge.h"
#include "kmod/tests/kmod_test_bus.h"
#include "runtime/testing/fuzz_support.h"

namespace {
kmod_test::KmodBusHarness *g_Harness = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qv::fuzzing::QuietTrace();
    g_Harness = new kmod_test::KmodBusHarness();
    QV_FUZZ_CHECK(g_Harness->Ok());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > KERNEL_PORT_DATA_SIZE) {
        return 0;
    }
    std::vector<UCHAR> bytes(data, data + size);
    QvPortMessage message{static_cast<ULONG>(size), bytes.data()};
    const NTSTATUS status = DeserializeAndDispatchKernelMessage(g_Harness->Context(), &message);
    const size_t thrown = g_Harness->Bus()->Count();
    QV_FUZZ_CHECK(thrown <= 1);
    QV_FUZZ_CHECK((thrown == 1) == NT_SUCCESS(status));
    if (thrown == 1) {
        const ULONG id = (ULONG{bytes[20]} << 24) | (ULONG{bytes[21]} << 16) | (ULONG{bytes[22]} << 8) | bytes[23];
        QV_FUZZ_CHECK(g_Harness->Bus()->At(0)->GetEventId() == id);
    }
    g_Harness->Bus()->Clear();
    return 0;
}
