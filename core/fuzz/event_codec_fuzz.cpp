// Event messages decoded by DeserializeEvent as the cloud link and the other
// process boundaries hand them over. The first byte picks the event id, the
// rest is the message. An accepted message must serialize, and its
// serialized form must decode and serialize to the same bytes again; a
// refusal must leave no event, string, buffer or collection behind. ASan
// reports any read beyond the message.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/collections/cc_decode.h"
#include "core/populate_event.h"
#include "core/tests/event_codec_harness.h"
#include "core/wire/protobuf.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/testing/pool_counters.h"

namespace {

const char *const kSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 class 0x40D class 0x448 class 0x44B class 0x487 }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 Count type 3 wire 0
    field 2 Name type 0x2006 wire 2
    field 3 Tags type 0x8817 wire 1
    field 4 Big type 1 wire 0
    field 5 Wide type 1 wire 1
    field 6 Word type 3 wire 5
    field 7 Small type 12 wire 0
    field 8 Short type 11 wire 0
    field 9 Blob type 0x400F wire 2
    field 10 Text type 0xC02A wire 2
    field 11 Nested type 0x0429 wire 2
    field 16 OptTags type 0x8817 wire 1
    field 17 OptName type 0x2006 wire 2
    field 72 Special type 1 wire 0
    field 3504 Reference type 63 wire 1
    event 0x31000001 Example { Count Name Tags }
    event 0x31000002 Everything {
        Count Name Tags Big Wide Word Small Short Blob Text Nested
        OptTags optional OptName optional
    }
    event 0x31000003 Optional { Count optional Special optional Reference optional tag 3504 Nested optional tag 11 }
    route Example { node Pass { yes { now Sink } no { } } }
)";

const ULONG kEvents[] = {0x31000001, 0x31000002, 0x31000003};

CcLabelConfig g_Labels[] = {
    {CcCardinalityZeroOrOne, 17, 0, 0, 0},
    {CcCardinalityZeroOrOne, 5, 0, 0, 0},
    {CcCardinalityZeroOrMore, 13, 0, 0, 0},
    {CcCardinalityZeroOrMore, 4, 0, 0x70, CcLabelFormatCollection},
};
CcFormatConfig g_Format{0x70, 4, g_Labels};
CcFactoryConfig g_Config{0, 1, &g_Format, 0, nullptr, 0, nullptr};

codec_test::CodecHarness *Harness()
{
    static codec_test::CodecHarness *harness = [] {
        qv::fuzzing::QuietTrace();
        auto *created = new codec_test::CodecHarness(kSource);
        QV_FUZZ_CHECK(created->Ok());
        QV_FUZZ_CHECK(NT_SUCCESS(created->Factory()->Initialize(&g_Config)));
        return created;
    }();
    return harness;
}

// SerializeEvent's one walk, with its short ways for a PopulateEvent's
// slots, gives what the separate size and write passes give.
void CheckAgainstSeparatePasses(IEventBus *bus, IEvent *event, ULONG formatFlags)
{
    ULONG size = 0;
    if (SerializeEvent(bus, event, nullptr, 0, formatFlags, &size) != STATUS_BUFFER_TOO_SMALL) {
        return; // nothing to write, or refused
    }
    std::vector<UCHAR> bytes(size);
    ULONG length = 0;
    QV_FUZZ_CHECK(SerializeEvent(bus, event, bytes.data(), size, formatFlags, &length) == STATUS_SUCCESS);
    bytes.resize(length);
    ULONG computed = 0;
    QV_FUZZ_CHECK(ComputeEventSerializedSize(bus, event, formatFlags, &computed) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(computed == size);
    std::vector<UCHAR> separate(size);
    ULONG end = 0;
    QV_FUZZ_CHECK(EventSerializeHelper(bus, event, separate.data(), size, 0, formatFlags, &end) == STATUS_SUCCESS);
    separate.resize(end);
    QV_FUZZ_CHECK(separate == bytes);
    // The sized entry, as the cloud link uses it: a guess too small gives
    // the size and no bytes to keep; the size it gives holds the same bytes.
    for (const ULONG capacity : {size / 2, size}) {
        std::vector<UCHAR> sized(capacity);
        ULONG sizedLength = 0;
        ULONG demanded = 0;
        const NTSTATUS status =
            SerializeEventSized(bus, event, sized.data(), capacity, formatFlags, &sizedLength, &demanded);
        QV_FUZZ_CHECK(demanded == size);
        if (capacity < size) {
            QV_FUZZ_CHECK(status == STATUS_BUFFER_TOO_SMALL);
            continue;
        }
        QV_FUZZ_CHECK(status == STATUS_SUCCESS);
        sized.resize(sizedLength);
        QV_FUZZ_CHECK(sized == bytes);
    }
}

std::vector<UCHAR> Serialize(IEventBus *bus, IEvent *event)
{
    CheckAgainstSeparatePasses(bus, event, EVENT_FORMAT_CLOUD);
    CheckAgainstSeparatePasses(bus, event, EVENT_FORMAT_EXTENSION_TASK);
    ULONG size = 0;
    NTSTATUS status = SerializeEvent(bus, event, nullptr, 0, EVENT_FORMAT_EXTENSION_TASK, &size);
    QV_FUZZ_CHECK(status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> bytes(size);
    ULONG length = 0;
    status = SerializeEvent(bus, event, bytes.data(), size, EVENT_FORMAT_EXTENSION_TASK, &length);
    QV_FUZZ_CHECK(status == STATUS_SUCCESS);
    QV_FUZZ_CHECK(length <= size);
    bytes.resize(length);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    codec_test::CodecHarness *harness = Harness();
    if (size == 0) {
        return 0;
    }
    const ULONG eventId = kEvents[data[0] % (sizeof(kEvents) / sizeof(kEvents[0]))];
    // Installed once: zeroing the counter arrays per input would cost more
    // than the decode.
    static qv::testing::PoolCounters counters;
    const ULONG watched[] = {QV_TAG_OBJECT, QV_TAG_PB_DESERIALIZED, QV_TAG_PB_COLLECTION_LIST,
                             QV_TAG_CC_DECODED_VALUE, QV_TAG_EVENT_SLOTS, QV_TAG_STRING, QV_TAG_SIZED_DATA};
    LONG64 before[sizeof(watched) / sizeof(watched[0])];
    for (size_t i = 0; i < sizeof(watched) / sizeof(watched[0]); ++i) {
        before[i] = counters.Objects(watched[i]);
    }
    IEvent *event = nullptr;
    const NTSTATUS status =
        DeserializeEvent(harness->Bus(), eventId, data + 1, size - 1, &event, COMPLETE_EVENT_SILENT);
    if (NT_SUCCESS(status)) {
        const std::vector<UCHAR> first = Serialize(harness->Bus(), event);
        event->Release();
        IEvent *again = nullptr;
        QV_FUZZ_CHECK(DeserializeEvent(harness->Bus(), eventId, first.data(), first.size(), &again,
                                       COMPLETE_EVENT_SILENT) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(Serialize(harness->Bus(), again) == first);
        again->Release();
    } else {
        QV_FUZZ_CHECK(event == nullptr);
    }
    for (size_t i = 0; i < sizeof(watched) / sizeof(watched[0]); ++i) {
        QV_FUZZ_CHECK(counters.Objects(watched[i]) == before[i]);
    }
    return 0;
}
