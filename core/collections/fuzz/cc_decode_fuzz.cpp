// Context collections decoded from the input by the decoder the event codec
// uses for collections from outside. Whatever it accepts must serialize, and
// the serialized form must decode and serialize to the same bytes again; a
// refusal must leave nothing allocated. ASan reports any read beyond the
// input, UBSan any overflow, the stack any unbounded recursion.
//
// Formats: every encodable win type as a single and as a repeated label,
// nested collections and interface views of both cardinalities, a format
// that nests itself, one of unsupported win types and an event format.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/collections/cc_decode.h"
#include "core/collections/cc_serialize.h"
#include "core/tests/event_codec_harness.h"
#include "runtime/testing/fuzz_support.h"
#include "runtime/testing/pool_counters.h"

namespace {

const char *const kSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 { class 0x3F9 class 0x40D class 0x448 class 0x44B class 0x487 }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 Count type 3 wire 0
    event 0x31000001 Sample { Count }
    route Sample { node Pass { yes { now Sink } no { } } }
)";

const USHORT kWinTypes[] = {1, 2, 5, 6, 7, 8, 9, 10, 14, 15, 16, 18, 21, 22, 23, 11, 17, 20, 13};

CcLabelConfig Label(USHORT winType, USHORT cardinality, USHORT kind = 0, ULONG64 value = 0, USHORT fieldId = 0)
{
    return CcLabelConfig{cardinality, winType, fieldId, value, kind};
}

struct Formats {
    std::vector<CcLabelConfig> All;
    std::vector<CcLabelConfig> Inner;
    std::vector<CcLabelConfig> Chain;
    std::vector<CcLabelConfig> Odd;
    std::vector<CcLabelConfig> Event;
    std::vector<CcFormatConfig> Records;
    CcInterfaceLabelConfig InterfaceLabel{0, 17, 0};
    CcInterfaceConfig Interface{0x800, 1, &InterfaceLabel};
    USHORT Path = 0;
    CcLabelFulfillmentConfig FulfilledLabel{1, &Path, 0, nullptr};
    CcFormatFulfillmentConfig FulfillingFormat{0x30, {}, &FulfilledLabel};
    CcInterfaceFulfillmentConfig Fulfillment{0x800, 1, &FulfillingFormat};
    CcFactoryConfig Config{};

    Formats()
    {
        for (const USHORT winType : kWinTypes) {
            All.push_back(Label(winType, CcCardinalityZeroOrOne));
        }
        for (const USHORT winType : kWinTypes) {
            All.push_back(Label(winType, CcCardinalityZeroOrMore));
        }
        All.push_back(Label(4, CcCardinalityZeroOrOne, CcLabelFormatCollection, 0x30));
        All.push_back(Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, 0x30));
        All.push_back(Label(4, CcCardinalityZeroOrOne, CcLabelFormatInterface, 0x800));
        All.push_back(Label(4, CcCardinalityZeroOrMore, CcLabelFormatInterface, 0x800));
        Inner = {Label(17, CcCardinalityZeroOrOne), Label(5, CcCardinalityZeroOrOne)};
        Chain = {Label(4, CcCardinalityZeroOrMore, CcLabelFormatCollection, 0x40), Label(13, CcCardinalityZeroOrMore)};
        for (const USHORT winType : {3, 0, 12, 19, 24, 2}) {
            Odd.push_back(Label(winType, CcCardinalityZeroOrOne));
        }
        Event = {Label(5, CcCardinalityZeroOrOne, 0, 0, 7), Label(17, CcCardinalityZeroOrMore, 0, 0, 0)};
        Records = {CcFormatConfig{0x31, static_cast<USHORT>(All.size()), All.data()},
                   CcFormatConfig{0x30, static_cast<USHORT>(Inner.size()), Inner.data()},
                   CcFormatConfig{0x40, static_cast<USHORT>(Chain.size()), Chain.data()},
                   CcFormatConfig{0x60, static_cast<USHORT>(Odd.size()), Odd.data()}};
        Config = CcFactoryConfig{0, static_cast<ULONG>(Records.size()), Records.data(), 1, &Interface, 1, &Fulfillment};
    }
};

codec_test::CodecHarness *Harness()
{
    static Formats *formats = new Formats();
    static codec_test::CodecHarness *harness = [] {
        qv::fuzzing::QuietTrace();
        auto *created = new codec_test::CodecHarness(kSource);
        QV_FUZZ_CHECK(created->Ok());
        QV_FUZZ_CHECK(NT_SUCCESS(created->Factory()->Initialize(&formats->Config)));
        const CcFormatConfig event{CcEventFormatId(0x31000001), static_cast<USHORT>(formats->Event.size()),
                                   formats->Event.data()};
        QV_FUZZ_CHECK(NT_SUCCESS(created->Factory()->AddEventFormat(&event)));
        return created;
    }();
    return harness;
}

std::vector<UCHAR> Serialize(IContextCollection *collection)
{
    ULONG size = 0;
    QV_FUZZ_CHECK(collection->Serialize(nullptr, 0, &size) == STATUS_SUCCESS);
    std::vector<UCHAR> bytes(size);
    ULONG written = 0;
    QV_FUZZ_CHECK(collection->Serialize(bytes.data(), size, &written) == STATUS_SUCCESS);
    QV_FUZZ_CHECK(written == size);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    codec_test::CodecHarness *harness = Harness();
    if (size > 0xFFFFFFFF) {
        return 0;
    }
    // Installed once: zeroing the counter arrays per input would cost more
    // than the decode.
    static qv::testing::PoolCounters counters;
    LONG64 before[QV_TAG_CC_DEFAULT_VALUE + 1];
    for (ULONG tag = 0; tag <= QV_TAG_CC_DEFAULT_VALUE; ++tag) {
        before[tag] = counters.Objects(tag);
    }
    IContextCollection *collection = nullptr;
    ULONG consumed = 0;
    const NTSTATUS status = ContextCollectionFromProtobuf(&collection, harness->Factory(), harness->Context(), data,
                                                          static_cast<ULONG>(size), &consumed);
    QV_FUZZ_CHECK(consumed <= size);
    if (NT_SUCCESS(status)) {
        QV_FUZZ_CHECK(consumed == size);
        const std::vector<UCHAR> first = Serialize(collection);
        collection->Release();
        IContextCollection *again = nullptr;
        QV_FUZZ_CHECK(ContextCollectionFromProtobuf(&again, harness->Factory(), harness->Context(), first.data(),
                                                    static_cast<ULONG>(first.size()), &consumed) == STATUS_SUCCESS);
        QV_FUZZ_CHECK(Serialize(again) == first);
        again->Release();
    } else {
        QV_FUZZ_CHECK(collection == nullptr);
    }
    // Everything the decode built is released again.
    for (ULONG tag = 0; tag <= QV_TAG_CC_DEFAULT_VALUE; ++tag) {
        QV_FUZZ_CHECK(counters.Objects(tag) == before[tag]);
    }
    return 0;
}
