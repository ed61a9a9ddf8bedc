// The three owners made through the class table in a context with the
// real channel manager, system tag actor, tag sets and scan queue: their
// registrations succeed, they answer their interfaces, and their release
// undoes everything (the queue's first scans are withdrawn). The ruleset
// owner then takes a channel-602 file as the content pack writes it from the
// channel manager's download completion, whichever comes first of the file
// and its enabling tag, and asks for the ruleset with a download request of
// ConfigZero's layout; the file's completion makes the ruleset usable.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "bpf/events/testing/config_zero_fields.h"
#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "files/hash_context.h"
#include "inventory/actors/channel_scan_managers.h"
#include "inventory/actors/ruleset_actor.h"
#include "inventory/actors/tests/actor_test_support.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/trace_capture.h"
#include "sim/content/inventory_source.h"

namespace VCI {
namespace {

using namespace qv::testing;

TEST(OwnerComponentTest, MadeByTheClassTableTheyRegisterAndAnswer)
{
    // The channel manager's callbacks and registry under a temporary root.
    ChannelRoot root;
    if (!root.Ready()) {
        GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
    }
    ProgramContext program({CLID_PopulateEvent, CLID_TagSet, CLID_ChannelManager, CLID_SystemTagActor,
                            CLID_VCIWorkQueue, CLID_GlintwardVCIActor, CLID_VciChannelScanManager905,
                            CLID_VciChannelScanManager1311});
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    for (ULONG classId : {CLID_GlintwardVCIActor, CLID_VciChannelScanManager905, CLID_VciChannelScanManager1311}) {
        SCOPED_TRACE(classId);
        void *object = nullptr;
        TraceCapture trace;
        ASSERT_EQ(program.Create(classId, IID_IObject, &object), STATUS_SUCCESS) << trace.Text();
        auto *component = static_cast<IObject *>(object);
        for (ULONG id : {1000u, 1004u, 2202u, 37600u, 54002u}) {
            void *view = nullptr;
            ASSERT_EQ(component->QueryInterface(id, &view), STATUS_SUCCESS) << id;
            // Each view is a different base of the one object: its
            // reference is given back through the object.
            component->Release();
        }
        void *none = nullptr;
        EXPECT_EQ(component->QueryInterface(2203, &none), STATUS_NOINTERFACE);
        void *owner = nullptr;
        ASSERT_EQ(component->QueryInterface(IID_IScanOwner, &owner), STATUS_SUCCESS);
        // No tags and no ruleset yet: the source does not run.
        EXPECT_FALSE(static_cast<IScanOwner *>(owner)->IsEnabled());
        static_cast<IScanOwner *>(owner)->Release();
        component->Release();
    }
}

// ConfigZero's declarations of the download, channel and ruleset events, and a
// receiver so that they compile alone.
std::string DownloadManifestSource()
{
    const std::string events = ConfigZeroEvents(
        {"LfoDownloadRequest", "ChannelVersionRequired", "ChannelDownloadComplete", "GlintwardVCIDownloadComplete"});
    return std::string(R"(
        module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x472 }
        data never_config { u32 0 }
        filter never 0x472 config never_config
        receiver sink 0x3F9
    )") + ConfigZeroFieldsMissingFrom(events) +
           events + "route LfoDownloadRequest { node never { no { now sink } } }\n";
}

IEventBus *g_ActiveBus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    if (g_ActiveBus == nullptr) {
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    g_ActiveBus->AddRef();
    *object = g_ActiveBus;
    return STATUS_SUCCESS;
}

std::u16string Text(IEvent *event, USHORT field)
{
    const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
    return text == nullptr ? u"<none>" : std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

std::vector<UCHAR> Buffer(IEvent *event, USHORT field)
{
    const auto *buffer = static_cast<const SIZED_BUFFER *>(event->GetFieldData(field));
    return buffer == nullptr ? std::vector<UCHAR>{} : std::vector<UCHAR>(buffer->Data, buffer->Data + buffer->Size);
}

TEST(OwnerComponentTest, ThePacksManifestFromADownloadAsksForTheRulesetInEitherOrder)
{
    const std::string rulesetName = "GlintwardVCI-00000001.bin";
    const std::vector<uint8_t> ruleset{7, 1, 2, 9};
    std::vector<uint8_t> hash(SHA256_DIGEST_LENGTH);
    SHA256(ruleset.data(), ruleset.size(), hash.data());
    qvsim::InventoryManifestOptions options;
    options.RulesetName = rulesetName;
    options.Sha256 = hash;
    options.Server = "localhost";
    options.Port = 28443;
    std::vector<uint8_t> manifest;
    std::string error;
    ASSERT_TRUE(qvsim::BuildInventoryManifest(options, &manifest, &error)) << error;
    CompiledConfiguration config(DownloadManifestSource());
    ASSERT_TRUE(config.Ok()) << config.Error();

    for (const bool tagsFirst : {true, false}) {
        SCOPED_TRACE(tagsFirst ? "tags, then the channel file" : "the channel file, then tags");
        ChannelRoot root;
        if (!root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        // The sensor's digests: the channel manager's and the ruleset's checks.
        InstalledService<IHashServices> digests{QvInstallHashServices, GetFileHashServices()};
        ProgramContext program({CLID_PopulateEvent, CLID_TagSet, CLID_ChannelManager, CLID_SystemTagActor,
                                CLID_VCIWorkQueue, CLID_GlintwardVCIActor});
        ASSERT_EQ(program.Status(), STATUS_SUCCESS);
        RecordingBus bus(&config.Sub()->Manifest);
        bus.SetContext(program.Context());
        g_ActiveBus = &bus;
        SetActiveEventBusRoutine(ActiveBus);
        struct Restore {
            ~Restore()
            {
                SetActiveEventBusRoutine(nullptr);
                g_ActiveBus = nullptr;
            }
        } restore;

        void *object = nullptr;
        ASSERT_EQ(program.Create(CLID_ChannelManager, IID_IObject, &object), STATUS_SUCCESS);
        auto *channels = static_cast<IObject *>(object);
        auto *manager = dynamic_cast<ChannelManager *>(channels);
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(program.Create(CLID_GlintwardVCIActor, IID_IObject, &object), STATUS_SUCCESS);
        auto *actor = static_cast<IObject *>(object);
        void *view = nullptr;
        ASSERT_EQ(actor->QueryInterface(IID_ISystemTagReceiver, &view), STATUS_SUCCESS);
        auto *tags = static_cast<ISystemTagReceiver *>(view);
        ASSERT_EQ(actor->QueryInterface(IID_IEventReceiver, &view), STATUS_SUCCESS);
        auto *receiver = static_cast<IEventReceiver *>(view);
        ASSERT_EQ(actor->QueryInterface(IID_IScanOwner, &view), STATUS_SUCCESS);
        auto *owner = static_cast<IScanOwner *>(view);

        // The files as the download actor leaves them, and its completion.
        auto complete = [&](ULONG eventId, const std::string &name, const std::vector<uint8_t> &bytes) {
            root.Write(name, bytes);
            std::u16string wide(name.begin(), name.end());
            UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                                wide.data()};
            std::vector<UCHAR> digest(SHA256_DIGEST_LENGTH);
            SHA256(bytes.data(), bytes.size(), digest.data());
            SIZED_BUFFER sha{static_cast<ULONG>(digest.size()), digest.data()};
            const ULONG ok = 0;
            const USHORT noFailure = 0;
            UNICODE_STRING noText{0, 0, nullptr};
            IPopulateEvent *populate = nullptr;
            EXPECT_EQ(program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                      STATUS_SUCCESS);
            IEvent *event = nullptr;
            EXPECT_EQ(populate->FastPopulate(eventId, &bus, &event, ULONG{FIELD_STATUS}, &ok,
                                             ULONG{FIELD_CONFIGURATION_NAME}, &text, ULONG{FIELD_SHA256_DIGEST}, &sha,
                                             ULONG{FIELD_DOWNLOAD_FAILURE_TEXT}, &noText,
                                             ULONG{FIELD_DOWNLOAD_FAILURE_CODE}, &noFailure, ULONG{0}),
                      STATUS_SUCCESS);
            populate->Release();
            return event;
        };
        auto enable = [&] {
            testing::Tags on{VCI_TAG_ENABLE};
            tags->OnSystemTagsChanged(&on);
        };
        auto channelFile = [&] {
            IEvent *event = complete(EVENT_CHANNEL_DOWNLOAD_COMPLETE, "C-00000602-00000000-00000001.sys", manifest);
            USHORT code = 0;
            EXPECT_EQ(manager->ProcessDownloadComplete(&bus, event, &code), STATUS_SUCCESS);
            event->Release();
        };
        TraceCapture trace;
        if (tagsFirst) {
            enable();
            channelFile();
        } else {
            channelFile();
            enable();
        }
        ASSERT_TRUE(owner->IsEnabled());

        std::vector<IEvent *> requests;
        for (const RecordingBus::Throw &thrown : bus.Throws()) {
            if (thrown.Event->GetEventId() == EVENT_LFO_DOWNLOAD_REQUEST) {
                requests.push_back(thrown.Event);
            }
        }
        ASSERT_EQ(requests.size(), 1u) << trace.Text();
        IEvent *request = requests[0];
        EXPECT_EQ(Text(request, FIELD_DOWNLOAD_SERVER), u"localhost");
        const auto *port = static_cast<const USHORT *>(request->GetFieldData(FIELD_DOWNLOAD_PORT));
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(*port, 28443);
        EXPECT_EQ(Text(request, FIELD_DOWNLOAD_PATH), u"/GlintwardVCI-00000001.bin");
        EXPECT_EQ(Text(request, FIELD_CONFIGURATION_NAME), u"GlintwardVCI-00000001.bin");
        const auto *completion = static_cast<const ULONG *>(request->GetFieldData(FIELD_COMPLETION_EVENT_ID));
        ASSERT_NE(completion, nullptr);
        EXPECT_EQ(*completion, EVENT_GLINTWARD_VCI_DOWNLOAD_COMPLETE);
        EXPECT_EQ(Buffer(request, FIELD_PLAINTEXT_SHA256), hash);

        // The download's completion: the checked ruleset is the scan's.
        RulesetData data;
        EXPECT_EQ(owner->GetRulesetData(data), STATUS_RESOURCE_DATA_NOT_FOUND);
        IEvent *done = complete(EVENT_GLINTWARD_VCI_DOWNLOAD_COMPLETE, rulesetName, ruleset);
        receiver->HandleEvent(nullptr, done, 0);
        done->Release();
        ASSERT_EQ(owner->GetRulesetData(data), STATUS_SUCCESS) << trace.Text();
        EXPECT_EQ(data.Version, 1u);
        EXPECT_EQ(std::vector<uint8_t>(data.Image.begin(), data.Image.end()), ruleset);

        bus.ReleaseThrown();
        owner->Release();
        receiver->Release();
        tags->Release();
        actor->Release();
        channels->Release();
    }
}

} // namespace
} // namespace VCI
