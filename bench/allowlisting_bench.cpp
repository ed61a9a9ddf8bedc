// The allowlisting enhancer and the template engine at event rates.
//
// BM_Bus/allowlisting and BM_Bus/constant: events thrown with ThrowEventNow
// through one real bus, routed either to the allowlisting enhancer (its
// behaviour builds and publishes a verdict collection) or to a
// ConstantEnhancer at the same place; the ratio of their rates is the
// enhancer's cost on the bus (goal: at least 0.5).
//
// BM_Template/handle and BM_Template/bare: one trigger through the template
// engine's HandleEvent (conversion, lookup, run, deconfliction, encoding,
// telemetry, the result event) beside a bare ProcessBehavior of the same
// template over the same converted collection (goal: within 1.3x).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "core/class_table.h"
#include "core/collections/cc_construct.h"
#include "core/collections/cc_format_factory.h"
#include "core/collections/cc_interfaces.h"
#include "core/populate_event.h"
#include "core/testing/bus_harness.h"
#include "core/testing/recording_bus.h"
#include "detect/rules/allowlisting_enhancer.h"
#include "detect/templates/migo_template_engine.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/dz_source.h"
#include "sim/content/migo_source.h"

namespace {

using namespace qv::testing;

constexpr ULONG kToAllowlisting = 0x101;
constexpr ULONG kToConstant = 0x102;
constexpr ULONG kTrigger = 0x103;
constexpr ULONG64 kInputFormat = 0x933;

std::string BusSource()
{
    return R"(
        module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3EC class 0x3F9 class 0x472 class 0x80003FF class 0x80003EA class 0x40E class 0x41D
            class 0x448 class 0x44B class 0x40D class 0x431 class 0x400044D class 0x40004E1 class 0x4000499
        }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver allow 0x80003FF
        data constant { hex "01 00 0f 00 08 00" ptr constant_1 }
        data constant_1 { utf16 "abcd" }
        receiver constant 0x80003EA config constant
        field 15   Name     type 0xA006 wire 2
        field 1953 KeyThird type 3      wire 0
        field 2166 Verdict  type 0x400  wire 2
        field 2192 KeyFirst type 3      wire 0
        field 2193 Input    type 0x400  wire 2
        field 4    Status   type 3      wire 0
        field 4331 Matches  type 0x400  wire 2
        field 5023 First    type 1      wire 0
        field 5024 Second   type 1      wire 0
        event 0x101 ToAllowlisting { Input KeyFirst KeyThird Verdict optional Name optional }
        event 0x102 ToConstant { Input KeyFirst KeyThird Verdict optional Name optional }
        event 0x103 Trigger { First optional Second optional }
        event 0x30800970 MigoTemplateResult { Status Matches optional First Second optional }
        route ToAllowlisting { node never { no { now allow } } }
        route ToConstant { node never { no { now constant } } }
    )";
}

// Releases what the template engine throws.
class DiscardingBus final : public ManifestBus {
public:
    using ManifestBus::ManifestBus;
    void ThrowEvent(IEvent *event) override { event->Release(); }
    void ThrowEventNow(IEvent *event) override { event->Release(); }
};

constexpr CcLabelConfig kInputLabels[] = {{CcCardinalityZeroOrMore, 5, 0, 0, CcLabelFormatPlain}};
const CcFormatConfig kInputFormats[] = {{kInputFormat, 1, kInputLabels}};
const CcFactoryConfig kInputConfig = {0, 1, kInputFormats, 0, nullptr, 0, nullptr};
constexpr CcLabelConfig kTriggerLabels[] = {
    {CcCardinalityZeroOrOne, 16, 5023, 0, CcLabelFormatPlain},
    {CcCardinalityZeroOrOne, 16, 5024, 0, CcLabelFormatPlain},
};
const CcFormatConfig kTriggerFormat = {(0x80ull << 56) | kTrigger, 2, kTriggerLabels};

struct World {
    World()
        : Trace(std::make_unique<TraceCapture>(TRACE_LEVEL_ERROR)), Harness(BusSource(), GetClassTable()),
          Bus(Harness.Config().Ok() ? &Harness.Config().Sub()->Manifest : nullptr)
    {
        QvInstallHashServices(GetFileHashServices());
        const NTSTATUS started = Root.Ready() && Harness.Ok() ? Harness.Start() : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(started)) {
            fprintf(stderr, "bench bus: %s (root %d, 0x%08x)\n", Harness.Error().c_str(), Root.Ready() ? 1 : 0,
                    static_cast<unsigned>(started));
            fprintf(stderr, "%s\n", Trace->Text().c_str());
            std::abort();
        }
        Bus.SetContext(Harness.Context());
        InitializeContextCollections();
        Check(GetContextCollectionFormatFactory(Harness.Context(), &Factory));
        Check(Factory->Initialize(&kInputConfig));
        Check(Factory->Initialize(GetAllowlistingFormatConfig()));
        Check(Factory->Initialize(GetMigoFormatConfig()));
        Check(Factory->AddEventFormat(&kTriggerFormat));
        Input = MakeInput();
        // The allowlisting behaviour: builds a verdict and publishes it.
        std::vector<uint8_t> file;
        std::string error;
        const std::string format = std::to_string(kInputFormat);
        if (!qvsim::AssembleDzText("channel 125\nengine 6 0\nfmap 7 " + format +
                                       " 9 1\nconfig 6\nregisters 4\nstack 2\nbehavior 0 1 100\nbehavior 1 0 "
                                       "1000\nlist ConstructCC:0 Publish:0 Finish:0\nlist Finish:0\nconstruct 34 1 "
                                       "0=2:1 1=2:0 2=3:0\npublish 0 8:1\n",
                                   &file, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        // The bus's own enhancer takes the file from the channel manager
        // it registered with.
        void *view = nullptr;
        Check(ComponentContextOps.CreateInstance(Harness.Context(), CLID_ChannelManager, IID_IObject, &view));
        ManagerObject = static_cast<IObject *>(view);
        Deliver(125, file);
        // The template: three matches, one of them a NoAction.
        qvsim::MigoAssembly migo;
        const std::string trigger = std::to_string((0x80ull << 56) | kTrigger);
        std::string program = "config 5\nregisters 4\nstack 2\nbehavior 1 0\nlist";
        std::string records;
        for (int i = 0; i < 3; ++i) {
            program += " ConstructCC:" + std::to_string(2 * i) + " ConstructCC:" + std::to_string(2 * i + 1) +
                       " Publish:" + std::to_string(i);
            records += std::string(i == 1 ? "construct 163 2 0=2:0\n" : "construct 200 2 0=2:1\n") +
                       "construct 172 1 0=2:" + std::to_string(10 + i) + " 1=2:1 2=2:" + std::to_string(100 + i % 2) +
                       " 3=8:2\npublish 0 8:1\n";
        }
        const std::string text = "migo 1012\nengine 2\nscope 100 0\nbbid 0 " + trigger +
                                 " 1\ntrigger 259 1\nscope 101 -\n" + program + " Finish:0\n" + records;
        static constexpr CcLabelConfig kOther[] = {{CcCardinalityZeroOrMore, 5, 0, 0, CcLabelFormatPlain}};
        static const CcFormatConfig kOtherFormat[] = {{200, 1, kOther}};
        static const CcFactoryConfig kOtherConfig = {0, 1, kOtherFormat, 0, nullptr, 0, nullptr};
        Check(Factory->Initialize(&kOtherConfig));
        if (!qvsim::AssembleMigoText(text, {}, &migo, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        view = nullptr;
        Check(ComponentContextOps.CreateInstance(Harness.Context(), CLID_MigoTemplateEngine, IID_IObject, &view));
        EngineObject = static_cast<IObject *>(view);
        Engine = dynamic_cast<MigoTemplateEngine *>(EngineObject);
        Engine->OnChannelData(&Bus, 1012, migo.Bytes.data(), migo.Bytes.size());
        MigoConfigObject *config = nullptr;
        Check(LoadMigoChannelFile(migo.Bytes.data(), migo.Bytes.size(), &config));
        Bare = std::make_unique<MigoComputeEngine>(config, MigoPublish);
        Check(Bare->Initialize(Harness.Context()));
    }
    ~World()
    {
        Bare.reset();
        ReleaseInterface(EngineObject);
        ReleaseInterface(ManagerObject);
        ReleaseInterface(Input);
        ReleaseInterface(Factory);
    }
    void Deliver(ULONG channel, std::vector<uint8_t> file)
    {
        // The header's versions: the first complete file, 0 to 1.
        const uint32_t first = 0, last = 1;
        memcpy(&file[12], &first, 4);
        memcpy(&file[16], &last, 4);
        auto *manager = dynamic_cast<ChannelManager *>(ManagerObject);
        if (manager == nullptr) {
            std::abort();
        }
        Root.Write(ChannelFileName(channel, 0, 1), file);
        CHANNEL_RECORD record{channel, 0, 1, {}};
        const auto hash = Sha256Of(file);
        memcpy(record.Sha256, hash.data(), 32);
        Check(manager->Store().WriteRecord(&record));
        ULONG active = 0;
        const NTSTATUS status = manager->ActivateChannel(&Bus, channel, &active);
        if (!NT_SUCCESS(status) || active != 1) {
            fprintf(stderr, "%s\n", Trace->Text().c_str());
            fprintf(stderr, "bench setup: channel %u active %u: 0x%08x\n", static_cast<unsigned>(channel),
                    static_cast<unsigned>(active), static_cast<unsigned>(status));
            std::abort();
        }
    }
    static void Check(NTSTATUS status)
    {
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "bench setup: 0x%08x\n", static_cast<unsigned>(status));
            std::abort();
        }
    }
    IContextCollection *MakeInput()
    {
        IContextCollectionFormat *format = nullptr;
        Check(Factory->GetFormat(kInputFormat, &format));
        void *object = nullptr;
        Check(ComponentContextOps.CreateInstance(Harness.Context(), CLID_CcPopulateCollection, IID_IPopulateCollection,
                                                 &object));
        auto *populate = static_cast<IPopulateCollection *>(object);
        Check(populate->SetFormat(format));
        format->Release();
        const CC_ELEMENT element = CcMakeElement(CcElementUInt32, 5);
        Check(populate->AppendElement(0, &element));
        IContextCollection *done = nullptr;
        Check(populate->CollectionCompleted(&done));
        populate->Release();
        return done;
    }
    IEvent *Event(ULONG eventId, IEventBus *bus)
    {
        void *view = nullptr;
        Check(ComponentContextOps.CreateInstance(Harness.Context(), CLID_PopulateEvent, IID_IPopulateEvent, &view));
        auto *populate = static_cast<IPopulateEvent *>(view);
        IEvent *event = nullptr;
        const ULONG first = 7, third = 9;
        const ULONG64 a = 1, b = 2;
        if (eventId == kTrigger) {
            Check(populate->FastPopulate(eventId, bus, &event, ULONG{5023}, &a, ULONG{5024}, &b, ULONG{0}));
        } else {
            Check(populate->FastPopulate(eventId, bus, &event, ULONG{2193}, &Input, ULONG{2192}, &first, ULONG{1953},
                                         &third, ULONG{0}));
        }
        populate->Release();
        return event;
    }

    std::unique_ptr<TraceCapture> Trace;
    ChannelRoot Root;
    BusHarness Harness;
    DiscardingBus Bus;
    IContextCollectionFormatFactory *Factory = nullptr;
    IContextCollection *Input = nullptr;
    IObject *ManagerObject = nullptr;
    IObject *EngineObject = nullptr;
    MigoTemplateEngine *Engine = nullptr;
    std::unique_ptr<MigoComputeEngine> Bare;
};

World &Shared()
{
    static World *world = new World;
    return *world;
}

// Argument 0: to the allowlisting enhancer; 1: to the ConstantEnhancer.
void BM_Bus(benchmark::State &state)
{
    World &w = Shared();
    const ULONG id = state.range(0) == 0 ? kToAllowlisting : kToConstant;
    IEventBus *bus = w.Harness.Bus();
    {
        // Every event must leave the allowlisting route with its verdict.
        IEvent *probe = w.Event(id, bus);
        probe->AddRef();
        bus->ThrowEventNow(probe);
        // The behaviour's own verdict (format 34), not the default result.
        const auto *verdict = static_cast<IContextCollection *const *>(probe->GetFieldData(ALLOWLISTING_FIELD_RESULT));
        if (id == kToAllowlisting &&
            (verdict == nullptr || *verdict == nullptr || (*verdict)->GetFormatId() != ALLOWLISTING_FORMAT_COUNTS)) {
            state.SkipWithError("no verdict of the behaviour");
        }
        probe->Release();
    }
    for (auto _ : state) {
        bus->ThrowEventNow(w.Event(id, bus));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(id == kToAllowlisting ? "allowlisting" : "constant");
}
BENCHMARK(BM_Bus)->Arg(0)->Arg(1)->UseRealTime();

// Argument 0: HandleEvent; 1: the bare ProcessBehavior of the same template.
void BM_Template(benchmark::State &state)
{
    World &w = Shared();
    IEvent *trigger = w.Event(kTrigger, &w.Bus);
    IContextCollection *converted = nullptr;
    World::Check(EventToContextCollection(static_cast<IObject *>(trigger), trigger, &converted));
    const MigoBehaviorKey key{MIGO_KEY_TEMPLATE, converted->GetFormatId()};
    const EVENT_DISPATCH_INFO dispatch{&w.Bus, 0, nullptr};
    for (auto _ : state) {
        if (state.range(0) == 0) {
            w.Engine->HandleEvent(&dispatch, trigger, 312);
        } else {
            MigoExecutionContext execution(w.Harness.Context(), 312);
            execution.Set(1, w.Bare.get());
            MigoCallbackData data{MigoCallbackData::Template, &execution, nullptr};
            benchmark::DoNotOptimize(
                ProcessBehavior(w.Bare.get(), w.Harness.Context(), &key, converted, &data, nullptr));
        }
    }
    converted->Release();
    trigger->Release();
    state.SetLabel(state.range(0) == 0 ? "HandleEvent" : "bare ProcessBehavior");
}
BENCHMARK(BM_Template)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
