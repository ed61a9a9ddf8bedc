// libFuzzer program of a dynamic message filter's channel callback: the
// input is a channel file. A refused file keeps the automaton in force; an
// accepted one is run over a string.

#include <cstddef>
#include <cstdint>

#include "detect/filters/testing/filter_world.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    static auto *filter = [] {
        auto *f = new qv::testing::FilterUnderTest();
        qv::content::MfConfigSpec spec;
        spec.Operation = 17;
        spec.Values = {qv::content::MfField(0x44, 0x2006), qv::content::MfChannel(5100)};
        QV_FUZZ_CHECK(NT_SUCCESS(f->Configure(spec)));
        return f;
    }();
    const ULONG before = (*filter)->AutomatonLengthForTest();
    const NTSTATUS status = (*filter)->AcceptChannelFile(5100, data, size);
    if (!NT_SUCCESS(status)) {
        QV_FUZZ_CHECK((*filter)->AutomatonLengthForTest() == before);
    }
    qv::testing::MfEvent event;
    event.SetText(0x44, u"/tmp/alpha beta");
    QV_FUZZ_CHECK(filter->Filter(&event) <= 1);
    return 0;
}
