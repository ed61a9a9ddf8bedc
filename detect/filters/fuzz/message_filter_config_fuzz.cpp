// libFuzzer program of MF_CONFIG records: the input is the record with its
// reference slots in front (the writers' fuzz form). Whatever configures is
// evaluated over an event with a few fields of each kind.

#include <cstddef>
#include <cstdint>

#include "detect/filters/testing/filter_world.h"
#include "runtime/testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv::fuzzing::QuietTrace();
    const qv::content::ResolvedRecord record = qv::content::ResolvedRecord::FromFuzzForm(data, size);
    auto *filter = new (QvNonPaged, QV_TAG_OBJECT) MessageFilter(nullptr);
    const MfBounds bounds{record.Data(), record.Data() + record.Size()};
    if (NT_SUCCESS(filter->Configure(record.Data(), record.Size(), bounds, false))) {
        // The fields as the bus types them.
        static qv::testing::MfBus bus;
        qv::testing::MfEvent event;
        event.SetText(0x40, u"/tmp/a.sh");
        event.SetText(0x41, u"");
        event.Set(0x42, 0x42);
        event.Set(0x43, 134000000000000000ull);
        event.SetText(0x44, u"/usr/bin/true");
        event.SetBytes(0x45, {0x7F, 'E', 'L', 'F'});
        NTSTATUS status = STATUS_SUCCESS;
        const EVENT_DISPATCH_INFO info{&bus, 0, nullptr};
        const UCHAR answer = filter->FilterWithStatus(&info, &event, &status);
        QV_FUZZ_CHECK(answer <= 1);
        QV_FUZZ_CHECK(NT_SUCCESS(status) || answer == 0);
    }
    static_cast<IEventFilter *>(filter)->Release();
    return 0;
}
