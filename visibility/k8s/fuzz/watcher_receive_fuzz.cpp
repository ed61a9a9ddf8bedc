// The watcher's receive dispatch over outside bytes. The first byte picks the
// form: 0, an event id and its format-9 payload decoded by the extension
// codec against a manifest of the watcher's events, then dispatched; 1, the
// entries of a resource-information event (key, value and format per entry)
// from which IPv4 events are derived; 2, a metrics list (key, accum, value)
// folded into the telemetry. Every event ends thrown or released.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/ibpf_loader.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "health/telemetry.h"
#include "runtime/base/referenced.h"
#include "runtime/testing/fuzz_support.h"
#include "visibility/k8s/k8s_resource_watcher_actor.h"
#include "visibility/k8s/testing/pod_map_fakes.h"
#include "visibility/k8s/testing/watcher_fakes.h"

namespace {

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver sink 0x3F9
    field 4    Status type 3 wire 0
    field 44   RawProcessId type 1 wire 0
    field 226  ExitCode type 3 wire 0
    field 1826 PolicyComponentId type 3 wire 0
    field 1827 ServiceState type 3 wire 0
    field 2398 PodId type 0x2006 wire 2
    field 4787 K8SResourceUid type 0x2006 wire 2
    field 7389 K8SResourceIpv4Address type 3 wire 0
    event 0x30800E6D SarnelLinuxServiceStatus { RawProcessId PolicyComponentId ServiceState Status ExitCode optional }
    event 0x3080103B PodEventA { PodId optional }
    event 0x3080103C PodEventB { PodId optional }
    event 0x30801044 PodEventC { PodId optional }
    event 0x308010B8 LocalK8SResourceInfo { K8SResourceUid optional }
    event 0x308010B9 ResourceEventA { K8SResourceUid optional }
    event 0x308010C1 ResourceEventB { K8SResourceUid optional }
    event 0x308010BB LocalK8SResourceIpv4Address { K8SResourceIpv4Address K8SResourceUid }
    route LocalK8SResourceIpv4Address { node never { no { now sink } } }
)";

// Releases what is thrown at once.
class DroppingBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    void ThrowEvent(IEvent *event) override { event->Release(); }
    void ThrowEventNow(IEvent *event) override { event->Release(); }
};

qv::testing::FakeExtensionManager *g_Manager = nullptr;
qv::testing::PodMapFake *g_Maps = nullptr;
DroppingBus *g_Bus = nullptr;

NTSTATUS CreateFakeManager(ComponentContext *, IObject **object)
{
    g_Manager->AddRef();
    *object = static_cast<ISarnelExtensionManager *>(g_Manager);
    return STATUS_SUCCESS;
}

NTSTATUS CreateFakeMaps(ComponentContext *, IObject **object)
{
    g_Maps->AddRef();
    *object = static_cast<IBpfMaps *>(g_Maps);
    return STATUS_SUCCESS;
}

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

struct World {
    World()
    {
        QvInstallTelemetryServices(GetTelemetryServices());
        g_Manager = &Manager;
        g_Maps = &Maps;
        if (!Config.Ok() || !NT_SUCCESS(Program.Status())) {
            return;
        }
        g_Bus = &Bus;
        Bus.SetContext(Program.Context());
        SetActiveEventBusRoutine(&ActiveBus);
        Actor = new (QvNonPaged, QV_TAG_OBJECT) K8sResourceWatcherActor(Program.Context());
        Ready = NT_SUCCESS(Actor->Initialize());
    }
    qv::testing::FakeExtensionManager Manager;
    qv::testing::PodMapFake Maps;
    qv::testing::CompiledConfiguration Config{kSource};
    DroppingBus Bus{Config.Ok() ? &Config.Sub()->Manifest : nullptr};
    qv::testing::ProgramContext Program{
        {CLID_PopulateEvent, CLID_WorkQueuePassive, CLID_SarnelExtensionManager, CLID_BpfLoader}};
    ExtensionEventCodec Codec{Program.Context()};
    K8sResourceWatcherActor *Actor = nullptr;
    bool Ready = false;
};

// Reads a length-prefixed piece; empty at the end of the input.
std::string Piece(const uint8_t *&at, const uint8_t *end)
{
    if (at == end) {
        return {};
    }
    const size_t wanted = *at++;
    const size_t length = std::min<size_t>(wanted, static_cast<size_t>(end - at));
    std::string text(reinterpret_cast<const char *>(at), length);
    at += length;
    return text;
}

struct Strings {
    std::deque<std::u16string> Texts;
    std::vector<ReferencedUnicodeString *> Made;
    ~Strings()
    {
        for (ReferencedUnicodeString *string : Made) {
            ReferencedUnicodeString::Release(string);
        }
    }
    CC_ELEMENT Of(const std::string &bytes)
    {
        std::u16string &wide = Texts.emplace_back(bytes.begin(), bytes.end());
        UNICODE_STRING source{};
        source.Buffer = reinterpret_cast<PWSTR>(wide.data());
        source.Length = static_cast<USHORT>(wide.size() * 2);
        source.MaximumLength = source.Length;
        ReferencedUnicodeString *string = nullptr;
        if (!NT_SUCCESS(ReferencedUnicodeString::CreateVariant(&source, 0, 0, &string))) {
            return CcMakeElement(CcElementEmpty, 0);
        }
        Made.push_back(string);
        return CcMakePointerElement(CcElementUnicodeString, string);
    }
};

} // namespace

constexpr CLASS_TABLE_ENTRY kFuzzClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
    {CLID_WorkQueuePassive, CreateSingleton<GlobalPassiveQueue, CLID_WorkQueuePassive>},
    {CLID_SarnelExtensionManager, CreateFakeManager},
    {CLID_BpfLoader, CreateFakeMaps},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kFuzzClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (qv::fuzzing::QuietTrace(), true);
    static World *world = new World;
    (void)quiet;
    if (!world->Ready || size < 1) {
        return 0;
    }
    const uint8_t *at = data + 1;
    const uint8_t *end = data + size;
    if (data[0] % 3 == 0) {
        if (size < 5) {
            return 0;
        }
        ULONG eventId;
        memcpy(&eventId, at, sizeof(eventId));
        at += sizeof(eventId);
        IEvent *event = nullptr;
        if (NT_SUCCESS(world->Codec.Deserialize(eventId, at, static_cast<ULONG>(end - at), &event)) &&
            event != nullptr) {
            (void)world->Actor->DispatchReceived(&world->Bus, event);
        }
        return 0;
    }
    Strings strings;
    std::vector<std::unique_ptr<qv::testing::LabelCollection>> items;
    qv::testing::LabelCollection list(0x501);
    while (at < end) {
        auto item = std::make_unique<qv::testing::LabelCollection>(*at++ % 2 == 0 ? K8S_KEY_VALUE_FORMAT : 0x502);
        item->Add(0, strings.Of(Piece(at, end)));
        if (data[0] % 3 == 1) {
            item->Add(1, strings.Of(Piece(at, end)));
        } else {
            ULONG64 value = 0;
            const uint8_t accum = at < end ? *at++ : 0;
            const size_t count = std::min<size_t>(sizeof(value), static_cast<size_t>(end - at));
            memcpy(&value, at, count);
            at += count;
            item->Add(1, CcMakeElement(CcElementUInt8, accum & 1))->Add(2, CcMakeElement(CcElementUInt64, value));
        }
        list.Add(0, CcMakePointerElement(CcElementCollection, static_cast<IContextCollection *>(item.get())));
        items.push_back(std::move(item));
    }
    IContextCollection *field = &list;
    UNICODE_STRING uid = RTL_CONSTANT_STRING(u"uid-1");
    qv::testing::FieldEvent event(data[0] % 3 == 1 ? 0x308010B8 : 0x308010D9);
    event.Set(K8S_FIELD_RESOURCE_UID, &uid)->Set(K8S_FIELD_RESOURCE_ENTRIES, &field)->Set(K8S_FIELD_METRICS, &field);
    event.AddRef(); // the dispatch takes one
    QV_FUZZ_CHECK(world->Actor->DispatchReceived(&world->Bus, &event));
    return 0;
}
