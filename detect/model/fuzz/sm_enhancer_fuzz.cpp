// libFuzzer program of the SMEnhancer's record: the input is a linked
// record (its chain from the first reference slot, offset 16, 24, 32, 48 or
// 56 by the input's first byte), resolved in place and set with its own
// bounds; a taken record enhances a fixed event against a model holding one
// process, with collection formats 0x931 (text, u32, u64s, a buffer) and
// 0x932 (u32, nested 0x931 collections, a buffer).
//
// The event's source collection (field 0x32) is read by element entries
// through the bounding manager, configured once on channel 51 (slot 1):
// id 0 is an event-id list; id 1 + 21 * p + t is path p of kPaths read as
// onto type t of kOntoTypes (one onto type of each storage class, and 0),
// so the record's selector ids pick every pairing of element and reading.
// A refused record leaves the enhancer unconfigured.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/collections/cc_construct.h"
#include "detect/bounding/bounding_manager.h"
#include "detect/model/tests/sm_test_support.h"
#include "runtime/base/holders.h"
#include "runtime/testing/fuzz_support.h"
#include "sim/content/bounding_source.h"

namespace {

constexpr ULONG64 kBuiltFormat = 0x931;
constexpr ULONG64 kOuterFormat = 0x932;
constexpr CcLabelConfig kLabels[] = {
    {CcCardinalityZeroOrOne, eWTUNICODE_STRING, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 5, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, 16, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 11, 0, 0, CcLabelFormatPlain},
};
constexpr CcLabelConfig kOuterLabels[] = {
    {CcCardinalityZeroOrOne, 5, 0, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrMore, eWTCONTEXT_COLLECTION, 0, kBuiltFormat, CcLabelFormatCollection},
    {CcCardinalityZeroOrOne, 11, 0, 0, CcLabelFormatPlain},
};
const CcFormatConfig kFormats[] = {{kBuiltFormat, 4, kLabels}, {kOuterFormat, 3, kOuterLabels}};
const CcFactoryConfig kFormatConfig = {0, 2, kFormats, 0, nullptr, 0, nullptr};

// Paths into the source collection (label, index steps): its u32, the
// second nested collection's text, its buffer, the first nested collection,
// that one's second u64, an element it lacks.
const std::vector<std::pair<uint16_t, uint32_t>> kPaths[] = {
    {{0, 0}}, {{1, 1}, {0, 0}}, {{2, 0}}, {{1, 0}}, {{1, 0}, {2, 1}}, {{0, 5}},
};
// One onto type of each storage class (bounding_types.cpp), and none.
constexpr uint16_t kOntoTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 12, 13, 14, 15, 16, 21, 23, 32, 41, 42, 72};
static_assert(sizeof(kOntoTypes) / sizeof(kOntoTypes[0]) == 21);
constexpr USHORT kSlotOne = 0x4000;
constexpr USHORT Selector(USHORT path, USHORT onto) { return kSlotOne | (1 + 21 * path + onto); }

struct World {
    qv::testing::SmWorld Sm;
    SMEnhancer *Enhancer = nullptr;
    IEventReceiver *Receiver = nullptr;
    RefHolder<IContextCollectionFormatFactory> Factory; // keeps the formats
    RefHolder<IBoundingManager> Bounding;
    RefHolder<IContextCollection> Source;
    World()
    {
        qv::content::SmConfigSpec config = qv::testing::TestSchema();
        config.EventDispositions.resize(2);
        config.EventDispositions[1].Records.push_back(
            qv::testing::ByUpid(1, {{qv::testing::kImage, qv::testing::kFieldImage, 0, false, 0, {}, {}}}));
        config.Identities.push_back({0x3A000001, {{qv::testing::kFieldTreeId, 0}}});
        if (!Sm.Ready || !NT_SUCCESS(Sm.Configure(config))) {
            return;
        }
        qv::testing::TestEvent parent;
        parent.Set<ULONG64>(qv::testing::kFieldUpid, 10);
        parent.SetBuffer(qv::testing::kFieldImage, {'/', 's', 'h'});
        (void)Sm.Actor()->Apply(&Sm.Bus, &parent, 1);
        if (NT_SUCCESS(
                Sm.Program().Create(CLID_SMEnhancer, IID_IEventReceiver, reinterpret_cast<void **>(&Receiver)))) {
            Enhancer = static_cast<SMEnhancer *>(static_cast<EnhancerBase *>(Receiver));
        }
        if (Enhancer == nullptr ||
            !NT_SUCCESS(GetContextCollectionFormatFactory(Enhancer->GetContext(), Factory.put())) ||
            !NT_SUCCESS(Factory->Initialize(&kFormatConfig))) {
            Enhancer = nullptr;
            return;
        }
        ConfigureBounding();
        Source.reset(BuildSource(Enhancer->GetContext()));
        // The harness reaches element entries only when the selectors find
        // what they name.
        BoundingSelectedElement found{};
        QV_FUZZ_CHECK(
            Source &&
            NT_SUCCESS(Bounding->SelectElement(Selector(0, 7), Source.get(), Enhancer->GetContext(), &found)) &&
            found.Value == 77);
    }

    void ConfigureBounding()
    {
        QV_FUZZ_CHECK(NT_SUCCESS(Sm.Program().Create(CLID_BoundingManager, IID_IBoundingManager, Bounding.put_void())));
        qv::content::BmConfigSpec bounding;
        bounding.IdList.push_back(qv::content::UShorts({0x10}));
        for (const auto &path : kPaths) {
            for (const uint16_t onto : kOntoTypes) {
                qv::content::BmArgSpec arg;
                arg.ArgType = 13;
                arg.OntoType = onto;
                arg.Path = path;
                bounding.IdList.push_back(arg);
            }
        }
        const std::vector<uint8_t> file = qv::content::WriteBoundingChannelFile(bounding);
        QV_FUZZ_CHECK(NT_SUCCESS(
            static_cast<BoundingManager *>(Bounding.get())->OnChannelData(&Sm.Bus, 51, file.data(), file.size())));
    }

    // 77 under label 0; {u64 5, 6} and {text "/bin/x"} under label 1; "abc"
    // under label 2.
    static IContextCollection *BuildSource(ComponentContext *context)
    {
        auto complete = [](IPopulateCollection *populate) {
            IContextCollection *done = nullptr;
            if (!NT_SUCCESS(populate->CollectionCompleted(&done))) {
                done = nullptr;
            }
            return RefHolder<IContextCollection>(done);
        };
        RefHolder<IPopulateCollection> numbers;
        RefHolder<IPopulateCollection> text;
        RefHolder<IPopulateCollection> outer;
        if (!NT_SUCCESS(CreateContextCollectionWithFormat(context, kBuiltFormat, numbers.put())) ||
            !NT_SUCCESS(CreateContextCollectionWithFormat(context, kBuiltFormat, text.put())) ||
            !NT_SUCCESS(CreateContextCollectionWithFormat(context, kOuterFormat, outer.put()))) {
            return nullptr;
        }
        for (const ULONG64 n : {5ull, 6ull}) {
            (void)numbers->AppendElementWinType(context, 16, 2, &n);
        }
        RefHolder<IContextCollection> first = complete(numbers.get());
        std::u16string path = u"/bin/x";
        UNICODE_STRING string{12, 12, reinterpret_cast<PWSTR>(path.data())};
        (void)text->AppendElementWinType(context, eWTUNICODE_STRING, 0, &string);
        RefHolder<IContextCollection> second = complete(text.get());
        const ULONG number = 77;
        (void)outer->AppendElementWinType(context, 5, 0, &number);
        for (IContextCollection *nested : {first.get(), second.get()}) {
            if (nested != nullptr) {
                (void)outer->AppendElementWinType(context, eWTCONTEXT_COLLECTION, 1, &nested);
            }
        }
        UCHAR abc[] = {'a', 'b', 'c'};
        const SIZED_BUFFER bytes{3, abc};
        (void)outer->AppendElementWinType(context, 11, 2, &bytes);
        return complete(outer.get()).release();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto *world = new World;
    if (world->Enhancer == nullptr || size < 1) {
        return 0;
    }
    static constexpr size_t kStarts[] = {16, 24, 32, 48, 56};
    const size_t chainStart = kStarts[data[0] % 5];
    std::vector<uint8_t> record(data + 1, data + size);
    if (!qv::content::ResolveLinkedBlob(&record, chainStart)) {
        return 0;
    }
    const SmBounds bounds{record.data(), record.data() + record.size()};
    const NTSTATUS status = world->Enhancer->SetConfigurationBounded(record.data(), record.size(), bounds);
    QV_FUZZ_CHECK(NT_SUCCESS(status) == world->Enhancer->IsConfigured());
    if (NT_SUCCESS(status)) {
        qv::testing::TestEvent event;
        event.Set<ULONG64>(qv::testing::kFieldUpid, 10);
        event.Set<ULONG64>(qv::testing::kFieldParent, 10);
        event.SetText(qv::testing::kFieldText, u"/bin/sh -c x");
        event.SetBuffer(qv::testing::kFieldImage, {'/', 's', 'h'});
        IContextCollection *source = world->Source.get();
        (void)event.EnhanceFieldData(&world->Sm.Bus, qv::testing::kFieldSourceCollection, &source);
        (void)world->Enhancer->Enhance(&world->Sm.Bus, &event);
    }
    // The record goes with this input.
    const UCHAR none[1] = {0};
    (void)world->Enhancer->SetConfiguration(none, 0);
    return 0;
}
