#include "core/config_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/tests/config_manager_test_support.h"

#include <openssl/evp.h>

#include <fstream>

#include "cloud/channels/channel_file.h"
#include "cloud/channels/channel_manager.h"
#include "runtime/sync/callbacks.h"
#include "runtime/testing/temp_root.h"
#include "sensor/state/tls_library.h"
#include "sensor/stores/registry_store.h"

namespace {

using namespace qv::testing;

// ---- Start -------------------------------------------------------------------------

TEST_F(ConfigManagerTest, StartsOnConfigZeroAndAnnouncesItWithItsFields)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), 1007);
    EXPECT_EQ(Manager()->CurrentSlot(), 0);
    EXPECT_EQ(Manager()->OccupiedSlots(), 1u);

    // The bus announces itself first, then the configuration, in that order.
    EXPECT_EQ(SeenEvents::Get().Ids("Z"), (std::vector<ULONG>{EVENT_BUS_INITIALIZATION, EVENT_CONFIGURATION_LOADED,
                                                              EVENT_USER_MODE_CONFIGURATION_LOADED}));
    const auto loaded = SeenEvents::Get().Of("Z", EVENT_CONFIGURATION_LOADED);
    ASSERT_EQ(loaded.size(), 1u);
    const SeenEvent &event = loaded[0];
    EXPECT_EQ(event.Scalar(FIELD_CONFIGURATION_FORMAT_VERSION), 11u);
    EXPECT_EQ(event.Scalar(FIELD_CONFIGURATION_ID), 1007u);
    EXPECT_EQ(event.Scalar(FIELD_CONFIGURATION_HEADER_VALUE), 15u);
    EXPECT_EQ(event.Scalar(FIELD_CONFIGURATION_BUILD), 18909u);
    EXPECT_EQ(event.Scalar(FIELD_CONFIGURATION_HEADER_VALUE2), 8u);
    EXPECT_EQ(event.Scalar(FIELD_CONFIG_MODE_VALUE), CONFIG_MODE_NORMAL_START);
    EXPECT_EQ(event.Name, u"Zero");
    EXPECT_FALSE(event.HasRequestId);
    // The wall clock in 100-ns units since 1601, close to now.
    const ULONG64 now = PopulateEvent::HookTimeStamp(time(nullptr), 0);
    EXPECT_NEAR(static_cast<double>(event.Scalar(FIELD_CONTEXT_TIME_STAMP)), static_cast<double>(now), 6e8);

    const auto user = SeenEvents::Get().Of("Z", EVENT_USER_MODE_CONFIGURATION_LOADED);
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].Scalar(FIELD_CONFIGURATION_BUILD), 18909u);
    EXPECT_EQ(user[0].Name, u"Zero");
    EXPECT_FALSE(user[0].Has(FIELD_CONFIG_MODE_VALUE));
    EXPECT_FALSE(user[0].Has(FIELD_CONFIGURATION_ID));
    // No channel is required, so no channel manager is asked for.
    EXPECT_FALSE(m_Trace->Contains("Zephrin")) << m_Trace->Text();
    EXPECT_FALSE(m_Trace->Contains("ActivateChannels error"));
}

TEST_F(ConfigManagerTest, ASwitchRequestedWhileTheFirstConfigurationIsAnnouncedWaitsForTheStart)
{
    SetBothConfigurations();
    // A receiver of the first ConfigurationLoaded asks for Safemode at once:
    // the loader runs while the start thread is still announcing.
    BusTestState::Get().OnEvent("Z", [this](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *event, ULONG64) {
        if (event->GetEventId() == EVENT_CONFIGURATION_LOADED) {
            EXPECT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 4), STATUS_SUCCESS);
        }
    });
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    ASSERT_TRUE(WaitForCurrent(1)) << m_Trace->Text();
    // The start finished its announcements on the bus it built.
    EXPECT_EQ(BusTestState::Get().Count("Z", "event"), 4u);
    EXPECT_EQ(SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOADED).size(), 1u);
}

TEST_F(ConfigManagerTest, EveryComponentGetsItsOwnBusAndNullGetsTheCurrentOne)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *current = CurrentBus();
    ASSERT_NE(current, nullptr);
    // Through the component context operations, as components ask.
    IEventBus *byContext = nullptr;
    ASSERT_EQ(ComponentContextOps.GetActiveEventBus(current->GetContext(), IID_IEventBus,
                                                    reinterpret_cast<void **>(&byContext)),
              STATUS_SUCCESS);
    EXPECT_EQ(byContext, current);
    byContext->Release();
    IEventBusStopState *stop = nullptr;
    EXPECT_EQ(GetActiveEventBus(nullptr, IID_IEventBusStopState, reinterpret_cast<void **>(&stop)), STATUS_SUCCESS);
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stop->IsStopSignalled());
    stop->Release();
    current->Release();

    // A context no bus was built for has none.
    ComponentContext *other = nullptr;
    CompiledConfiguration config(ManagerSource(1007, "X"));
    ASSERT_TRUE(config.Ok()) << config.Error();
    ASSERT_EQ(m_ComponentManager->InitializeComponents(config.Sub(), &other), STATUS_SUCCESS);
    void *none = reinterpret_cast<void *>(1);
    EXPECT_EQ(GetActiveEventBus(other, IID_IEventBus, &none), STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_EQ(none, nullptr);
    m_ComponentManager->UninitializeComponents(other);
}

TEST_F(ConfigManagerTest, WithoutAManagerOrACurrentBusNoBusIsHandedOut)
{
    void *bus = reinterpret_cast<void *>(1);
    EXPECT_EQ(GetActiveEventBus(nullptr, IID_IEventBus, &bus), STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_EQ(bus, nullptr);
    EXPECT_FALSE(m_Trace->Contains("none is active"));

    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    // Finalised but not yet destroyed: a manager without a current bus.
    Manager()->Finalize();
    EXPECT_EQ(GetActiveEventBus(nullptr, IID_IEventBus, &bus), STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_TRUE(m_Trace->Contains("Current EventBus requested but none is active"));
    DestroyConfigurationManager();
    EXPECT_EQ(GetConfigurationManager(), nullptr);
    EXPECT_EQ(GetActiveEventBus(nullptr, IID_IEventBus, &bus), STATUS_EVENT_BUS_NOT_ACTIVE);
}

TEST_F(ConfigManagerTest, TheLoaderActorIsTheManagerItself)
{
    IObject *object = nullptr;
    EXPECT_EQ(CreateConfigurationLoaderActor(nullptr, &object), STATUS_EVENT_BUS_NOT_ACTIVE);
    EXPECT_EQ(object, nullptr);
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    const ULONG before = Manager()->GetRefCount();
    ASSERT_EQ(CreateConfigurationLoaderActor(nullptr, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IObject *>(Manager()));
    EXPECT_EQ(Manager()->GetRefCount(), before + 1);
    void *view = nullptr;
    for (ULONG id : {IID_IEventReceiver, IID_IConfigurationLoader, IID_IConfigurationManagerReserved}) {
        ASSERT_EQ(object->QueryInterface(id, &view), STATUS_SUCCESS) << id;
        Manager()->Release();
    }
    EXPECT_EQ(object->QueryInterface(IID_IEventBus, &view), STATUS_NOINTERFACE);
    object->Release();
    EXPECT_EQ(Manager()->GetRefCount(), before);
}

TEST_F(ConfigManagerTest, ACrashLoopStartsInSafemode)
{
    SetBothConfigurations();
    m_Host.State = CRASH_BOOT_STATE_SAME_BOOT;
    const LONG64 start = GetProcessStartTime();
    m_Host.SetHistory(u"CrashTSB", {0, start - 500, start - 400, start - 300, start - 200, start - 100});
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), 1);
    const auto loaded = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOADED);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].Scalar(FIELD_CONFIG_MODE_VALUE), CONFIG_MODE_CRASH_LOOP);
    EXPECT_EQ(loaded[0].Name, u"Safemode");
    const auto safemode = SeenEvents::Get().Of("S", EVENT_SAFEMODE_ACTIVATED);
    ASSERT_EQ(safemode.size(), 1u);
    EXPECT_EQ(safemode[0].Scalar(FIELD_CONFIG_MODE_VALUE), CONFIG_MODE_CRASH_LOOP);
    EXPECT_EQ(safemode[0].Scalar(FIELD_CONFIGURATION_BUILD), 18909u);
    EXPECT_TRUE(SeenEvents::Get().Ids("Z").empty());
}

TEST_F(ConfigManagerTest, CrashEndsOutsideTheWindowStartOnConfigZero)
{
    SetBothConfigurations();
    m_Host.State = CRASH_BOOT_STATE_SAME_BOOT;
    const LONG64 start = GetProcessStartTime();
    // Seven minutes apart: the oldest no longer fits in the half hour.
    m_Host.SetHistory(u"CrashTSB", {0, start - 2100, start - 1680, start - 1260, start - 840, start - 420});
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), 1007);
    EXPECT_TRUE(SeenEvents::Get().Of("Z", EVENT_SAFEMODE_ACTIVATED).empty());
}

struct StartFailure {
    const char *Name;
    bool Unreadable;         // the reader fails; else the configuration does not build
    const char *Trace;
    const char *OperatorMessage;
};
void PrintTo(const StartFailure &c, std::ostream *out) { *out << c.Name; }

class ConfigManagerStartFailureTest : public ConfigManagerTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ConfigManagerStartFailureTest, AFailedStartLeavesNoManager)
{
    const StartFailure &c = GetParam();
    SetBothConfigurations();
    if (c.Unreadable) {
        TestConfigurations::Get().Fail(EMBEDDED_CONFIG_ZERO, STATUS_BAD_CONFIGURATION);
    } else {
        ASSERT_EQ(TestConfigurations::Get().Set(EMBEDDED_CONFIG_ZERO,
                                                ManagerSource(1007, "Z", "receiver broken 0x7E00000A\n")),
                  "");
    }
    EXPECT_FALSE(NT_SUCCESS(StartManager()));
    EXPECT_EQ(GetConfigurationManager(), nullptr);
    EXPECT_TRUE(m_Trace->Contains(c.Trace)) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("Couldn't initialize ConfigurationManager"));
    EXPECT_TRUE(m_ErrorManager.Said(c.OperatorMessage));
    EXPECT_TRUE(m_ErrorManager.Said("Initilize Configuration failed."));
    // A new manager can be made afterwards.
    SetBothConfigurations();
    EXPECT_EQ(StartManager(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Failures, ConfigManagerStartFailureTest,
                         ::testing::Values(StartFailure{"Unreadable", true, "Initialize failure, calling Finalize",
                                                        "Error reading config 1: e0000002"},
                                           StartFailure{"DoesNotBuild", false, "Error loading config 1:",
                                                        "Error loading config Zero 1:"}),
                         [](const ::testing::TestParamInfo<StartFailure> &param) { return param.param.Name; });

TEST_F(ConfigManagerTest, ASecondManagerIsRefused)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    ConfigurationManager *first = Manager();
    EXPECT_EQ(StartManager(), STATUS_ADDRESS_ALREADY_EXISTS);
    EXPECT_EQ(Manager(), first);
}

// ---- Channels ------------------------------------------------------------------------

// The real channel manager over a temporary install root and registry store;
// a sink on each channel sees the activations in order, with the new bus.
class VersionSink final : public IChannelNotificationSink {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG GetRefCount() override { return 1; }
    NTSTATUS QueryInterface(ULONG, void **object) override { return RefuseInterface(object); }
    ComponentContext *GetContext() override { return nullptr; }
    void OnChannelNotification(IEventBus *bus, ULONG channel, ULONG version) override
    {
        Seen.push_back({channel, version, bus});
    }
    struct Notification {
        ULONG Channel, Version;
        IEventBus *Bus;
    };
    std::vector<Notification> Seen;
};

class ChannelRootScope {
public:
    ChannelRootScope() : m_Registry(QvRegistryInitialize()) {}
    ~ChannelRootScope()
    {
        QvRegistryUninitialize();
    }
    bool Ready() const { return NT_SUCCESS(m_Registry); }
    // A format-5 file of the channel and its record.
    void Store(ChannelManager *manager, ULONG channel, ULONG last, bool writeFile = true)
    {
        std::vector<UCHAR> bytes(24, 0);
        const ULONG magic = 0xAAAAAAAA;
        const USHORT format = 5;
        const ULONG first = 0;
        memcpy(&bytes[0], &magic, 4);
        memcpy(&bytes[6], &channel, 4);
        memcpy(&bytes[10], &format, 2);
        memcpy(&bytes[12], &first, 4);
        memcpy(&bytes[16], &last, 4);
        char name[64];
        snprintf(name, sizeof(name), "C-%08u-%08u-%08u.sys", channel, first, last);
        if (writeFile) {
            std::ofstream(m_Root.Path() / "opt" / name, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        CHANNEL_RECORD record{channel, first, last, {}};
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), record.Sha256, &length, EVP_sha256(), nullptr);
        EXPECT_EQ(manager->Store().WriteRecord(&record), STATUS_SUCCESS);
    }

private:
    qv::testing::TempRoot m_Root;
    NTSTATUS m_Registry;
};

// The crypto library and the callback lists live for the process: bound
// before the fixture counts pool blocks.
class ConfigManagerChannelTest : public ConfigManagerTest {
protected:
    void SetUp() override
    {
        static const bool bound = [] {
            if (!NT_SUCCESS(LoadTlsLibrary()) || !NT_SUCCESS(QvInitializeCallbacks())) {
                return false;
            }
            // The library's own state for SHA-256 is made at its first use.
            UCHAR digest[32];
            unsigned int length = 0;
            EVP_Digest("x", 1, digest, &length, EVP_sha256(), nullptr);
            return ChannelContentMatchesSha256("x", 1, digest) != FALSE;
        }();
        m_Bound = bound;
        ConfigManagerTest::SetUp();
    }
    bool m_Bound = false;
};

TEST_F(ConfigManagerChannelTest, RequiredChannelsAreActivatedForTheNewBus)
{
    ChannelRootScope root;
    if (!m_Bound || !root.Ready()) {
        GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
    }
    IObject *object = nullptr;
    // The one instance, which the configuration manager is then handed too.
    ASSERT_EQ(CreateChannelManagerInstance(nullptr, &object), STATUS_SUCCESS);
    auto *channels = dynamic_cast<ChannelManager *>(object);
    ASSERT_NE(channels, nullptr);
    root.Store(channels, 5, 2);
    root.Store(channels, 6, 4, false); // its file is missing: activation fails
    root.Store(channels, 9, 7);
    VersionSink sink;
    CHANNEL_REGISTRATION *handles[3] = {};
    const ULONG ids[3] = {5, 6, 9};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(channels->RegisterChannelNotification(ids[i], &sink, &handles[i]), STATUS_SUCCESS);
    }
    SetBothConfigurations("channel 5 minimum 3\nchannel 6 minimum 1\nchannel 9\n");
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    IEventBus *bus = CurrentBus();
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(sink.Seen.size(), 3u);
    const ULONG versions[3] = {2, 0, 7};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.Seen[i].Channel, ids[i]) << i;
        EXPECT_EQ(sink.Seen[i].Version, versions[i]) << i;
        EXPECT_EQ(sink.Seen[i].Bus, bus) << i;
    }
    bus->Release();
    for (CHANNEL_REGISTRATION *handle : handles) {
        channels->UnregisterChannelNotification(handle);
    }
    object->Release();
    EXPECT_TRUE(m_Trace->Contains("Channel 5 version 2 / 3 (too low)")) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("Required channel 6, err activating"));
    EXPECT_TRUE(m_Trace->Contains("Channel 6 version 0 / 1 (too low)"));
    EXPECT_FALSE(m_Trace->Contains("Channel 9 version"));
    // The last activation succeeded: no overall warning, and the bus runs.
    EXPECT_FALSE(m_Trace->Contains("ActivateChannels error"));
    // The channels come between the bus's own announcement and the configuration's.
    EXPECT_EQ(SeenEvents::Get().Ids("Z").front(), EVENT_BUS_INITIALIZATION);
}

// Without the registry store no channel record can be read: the first
// refused request ends the walk, and the configuration still runs.
TEST_F(ConfigManagerTest, ARefusedChannelVersionEndsTheWalkButNotTheActivation)
{
    SetBothConfigurations("channel 5\nchannel 6\nchannel 7\n");
    ASSERT_EQ(StartManager(), STATUS_SUCCESS) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("SetRequestedChannelVersion failed for 5")) << m_Trace->Text();
    EXPECT_FALSE(m_Trace->Contains("SetRequestedChannelVersion failed for 6"));
    EXPECT_TRUE(m_Trace->Contains("ActivateChannels error"));
    EXPECT_EQ(CurrentConfigurationId(), 1007);
}

// ---- Switching --------------------------------------------------------------------------

TEST_F(ConfigManagerTest, ASwitchLoadsSafemodeOnTheLoaderThreadAndFreesTheOldBus)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 7, kRequestId), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(1)) << m_Trace->Text();
    EXPECT_EQ(Manager()->CurrentSlot(), 1);

    const auto loaded = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOADED);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].Scalar(FIELD_CONFIG_MODE_VALUE), 7u);
    EXPECT_EQ(loaded[0].Scalar(FIELD_CONFIGURATION_ID), 1u);
    EXPECT_EQ(loaded[0].Name, u"Safemode");
    EXPECT_EQ(loaded[0].RequestId, kRequestId);
    const auto safemode = SeenEvents::Get().Of("S", EVENT_SAFEMODE_ACTIVATED);
    ASSERT_EQ(safemode.size(), 1u);
    EXPECT_EQ(safemode[0].Scalar(FIELD_CONFIG_MODE_VALUE), 7u);
    EXPECT_EQ(BusTestState::Get().Count("Z", "event"), 4u); // three announcements and the request
    EXPECT_TRUE(m_Trace->Contains("Loading Config at index 4"));
    EXPECT_TRUE(m_ErrorManager.Said("LoadConfiguration: setting NewConfig to be activated with size"));
    EXPECT_TRUE(m_ErrorManager.Said("Loading embedded configuration 1"));

    // And back: slots are used in turn.
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_ZERO, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(1007)) << m_Trace->Text();
    EXPECT_EQ(Manager()->CurrentSlot(), 2);
    EXPECT_EQ(SeenEvents::Get().Of("Z", EVENT_CONFIGURATION_LOADED).size(), 2u);
}

TEST_F(ConfigManagerTest, AHeldBusKeepsItsSlotWhileTheNewOneIsAlreadyCurrent)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return CurrentConfigurationId() == 1; }));
    // The loader waits for the old bus; it is stopped but not gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Manager()->OccupiedSlots(), 2u);
    EXPECT_TRUE(Manager()->IsLoaderRunning());
    EXPECT_TRUE(held->IsStopSignalled());
    EXPECT_EQ(held->GetConfigurationId(), 1007);
    // Its components still reach their own bus.
    IEventBus *own = nullptr;
    ASSERT_EQ(GetActiveEventBus(held->GetContext(), IID_IEventBus, reinterpret_cast<void **>(&own)), STATUS_SUCCESS);
    EXPECT_EQ(own, held);
    own->Release();
    held->Release();
    ASSERT_TRUE(WaitForCurrent(1)) << m_Trace->Text();
}

TEST_F(ConfigManagerTest, ABusHeldPastTheLimitIsLeftInItsSlotAndReclaimedLater)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(200), STATUS_SUCCESS);
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    // The wait gives up with a clear error instead of hanging the loader.
    ASSERT_TRUE(WaitUntil([&] { return !Manager()->IsLoaderRunning(); })) << m_Trace->Text();
    EXPECT_EQ(CurrentConfigurationId(), 1);
    EXPECT_EQ(Manager()->OccupiedSlots(), 2u);
    EXPECT_TRUE(m_Trace->Contains("giving up the wait, slot 0 stays taken")) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("FinalizeBus returned"));
    // Further switches go on while it is held.
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_ZERO, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(1007, 2)) << m_Trace->Text();
    EXPECT_EQ(Manager()->CurrentSlot(), 2);
    held->Release();
    // Its holder gone, shutdown empties every slot (checked by the fixture).
}

TEST_F(ConfigManagerTest, ARetiredBusIsReclaimedWhenItsSlotComesRoundAgain)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(100), STATUS_SUCCESS);
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !Manager()->IsLoaderRunning(); }));
    held->Release();
    // Slots 1, 2, 3, then 0 again: the retired bus there is gone by then.
    for (USHORT index : {EMBEDDED_CONFIG_ZERO, EMBEDDED_CONFIG_SAFEMODE, EMBEDDED_CONFIG_ZERO}) {
        ASSERT_EQ(ThrowSwitch(index, 0), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return !Manager()->IsLoaderRunning(); }));
    }
    EXPECT_EQ(Manager()->CurrentSlot(), 0);
    EXPECT_EQ(Manager()->OccupiedSlots(), 1u);
    EXPECT_FALSE(m_Trace->Contains("No room in bus array!"));
}

TEST_F(ConfigManagerTest, FiveBusesCannotBeHeldAtOnce)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(50), STATUS_SUCCESS);
    std::vector<IEventBus *> held;
    for (USHORT index : {EMBEDDED_CONFIG_SAFEMODE, EMBEDDED_CONFIG_ZERO, EMBEDDED_CONFIG_SAFEMODE}) {
        held.push_back(CurrentBus());
        ASSERT_EQ(ThrowSwitch(index, 0), STATUS_SUCCESS);
        ASSERT_TRUE(WaitUntil([&] { return !Manager()->IsLoaderRunning(); }));
    }
    held.push_back(CurrentBus());
    EXPECT_EQ(Manager()->OccupiedSlots(), 4u);
    // The fifth activation finds no slot: the current bus stays, the failure
    // falls back once (no room either) and is reported.
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_ZERO, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !Manager()->IsLoaderRunning(); }));
    EXPECT_TRUE(m_Trace->Contains("No room in bus array!")) << m_Trace->Text();
    EXPECT_EQ(Manager()->CurrentSlot(), 3);
    EXPECT_TRUE(Manager()->IsSwitchPrevented());
    const auto failed = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOAD_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(static_cast<NTSTATUS>(failed[0].Scalar(FIELD_STATUS)), STATUS_INSUFFICIENT_RESOURCES);
    for (IEventBus *bus : held) {
        bus->Release();
    }
}

TEST_F(ConfigManagerTest, AFailedLoadFallsBackToSafemodeOnceAndRefusesLaterSwitches)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    // ConfigZero no longer builds.
    ASSERT_EQ(TestConfigurations::Get().Set(EMBEDDED_CONFIG_ZERO,
                                            ManagerSource(1007, "Z", "receiver broken 0x7E00000A\n")),
              "");
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_ZERO, 5, kRequestId), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(1)) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("LoadNewConfiguration failed:"));

    const auto loaded = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOADED);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].Scalar(FIELD_CONFIG_MODE_VALUE), CONFIG_MODE_FALLBACK);
    // The failure is reported on the bus that is current now.
    const auto failed = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOAD_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIGURATION_ID), 1007u);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIG_MODE_VALUE), 5u);
    EXPECT_FALSE(NT_SUCCESS(static_cast<NTSTATUS>(failed[0].Scalar(FIELD_STATUS))));
    EXPECT_EQ(failed[0].RequestId, kRequestId);

    // No second fallback: further requests are refused for good.
    EXPECT_TRUE(Manager()->IsSwitchPrevented());
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    EXPECT_TRUE(m_Trace->Contains("Prevented a config switch for:0, 4")) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("Failure handling event 395:"));
    EXPECT_FALSE(Manager()->IsLoaderRunning());
    EXPECT_EQ(SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOADED).size(), 1u);
}

TEST_F(ConfigManagerTest, WhenSafemodeItselfFailsTheCurrentBusStays)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    ASSERT_EQ(TestConfigurations::Get().Set(EMBEDDED_CONFIG_SAFEMODE,
                                            ManagerSource(1, "S", "receiver broken 0x7E00000A\n")),
              "");
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 2), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(1007)) << m_Trace->Text();
    const auto failed = SeenEvents::Get().Of("Z", EVENT_CONFIGURATION_LOAD_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIGURATION_ID), 1u);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIG_MODE_VALUE), 2u);
    EXPECT_TRUE(Manager()->IsSwitchPrevented());
}

TEST_F(ConfigManagerTest, AnUnreadableFallbackStopsTheLoaderAndReportsTheFailure)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    ASSERT_EQ(TestConfigurations::Get().Set(EMBEDDED_CONFIG_ZERO,
                                            ManagerSource(1007, "Z", "receiver broken 0x7E00000A\n")),
              "");
    // The fallback cannot be read either.
    TestConfigurations::Get().Fail(EMBEDDED_CONFIG_SAFEMODE, STATUS_DATA_ERROR);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_ZERO, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCurrent(1007)) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("Couldn't read fallback config")) << m_Trace->Text();
    EXPECT_EQ(SeenEvents::Get().Of("Z", EVENT_CONFIGURATION_LOAD_FAILED).size(), 1u);
}

TEST_F(ConfigManagerTest, AnUnreadableRequestedConfigurationIsReportedAsNineThousandNineHundredNinetyNine)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    TestConfigurations::Get().Fail(EMBEDDED_CONFIG_SAFEMODE, STATUS_DATA_ERROR);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 9, kRequestId), STATUS_SUCCESS);
    const auto failed = SeenEvents::Get().Of("Z", EVENT_CONFIGURATION_LOAD_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIGURATION_ID), CONFIGURATION_ID_UNREADABLE);
    EXPECT_EQ(static_cast<NTSTATUS>(failed[0].Scalar(FIELD_STATUS)), STATUS_DATA_ERROR);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIG_MODE_VALUE), 9u);
    EXPECT_EQ(failed[0].RequestId, kRequestId);
    EXPECT_TRUE(m_ErrorManager.Said("LoadConfiguration: Couldn't read config at index 4: c000003e"));
    // A read failure is not a failed load: switching stays allowed.
    EXPECT_FALSE(Manager()->IsSwitchPrevented());
    EXPECT_FALSE(Manager()->IsLoaderRunning());
}

TEST_F(ConfigManagerTest, ARequestNotYetTakenIsReplacedAndReported)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    // Holding ConfigZero's bus keeps the loader busy after its first switch.
    IEventBus *held = CurrentBus();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return CurrentConfigurationId() == 1; }));
    const std::vector<UCHAR> first(16, 0xAA);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_ZERO, 21, first), STATUS_SUCCESS);
    ASSERT_EQ(ThrowSwitch(EMBEDDED_CONFIG_SAFEMODE, 22, kRequestId), STATUS_SUCCESS);
    const auto failed = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOAD_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(static_cast<NTSTATUS>(failed[0].Scalar(FIELD_STATUS)), STATUS_DATA_LOST);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIGURATION_ID), 1007u);
    EXPECT_EQ(failed[0].Scalar(FIELD_CONFIG_MODE_VALUE), 21u);
    EXPECT_EQ(failed[0].RequestId, first);

    held->Release();
    ASSERT_TRUE(WaitForCurrent(1)) << m_Trace->Text();
    const auto loaded = SeenEvents::Get().Of("S", EVENT_CONFIGURATION_LOADED);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].Scalar(FIELD_CONFIG_MODE_VALUE), 22u);
    EXPECT_EQ(loaded[1].RequestId, kRequestId);
    EXPECT_TRUE(SeenEvents::Get().Of("Z", EVENT_CONFIGURATION_LOADED).size() == 1u);
}

struct RefusedRequest {
    const char *Name;
    USHORT Location;
    USHORT Index;
    const char *Trace;
};
void PrintTo(const RefusedRequest &c, std::ostream *out) { *out << c.Name; }

class ConfigManagerRefusedRequestTest : public ConfigManagerTest,
                                        public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(ConfigManagerRefusedRequestTest, ABadRequestIsRefusedWithoutLoadingAnything)
{
    const RefusedRequest &c = GetParam();
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    ASSERT_EQ(ThrowSwitch(c.Index, 0, {}, c.Location), STATUS_SUCCESS);
    EXPECT_TRUE(m_Trace->Contains(c.Trace)) << m_Trace->Text();
    EXPECT_TRUE(m_Trace->Contains("Failure handling event 395"));
    EXPECT_FALSE(Manager()->IsLoaderRunning());
    EXPECT_FALSE(m_Trace->Contains("Loading Config at index"));
    EXPECT_EQ(CurrentConfigurationId(), 1007);
}

INSTANTIATE_TEST_SUITE_P(Requests, ConfigManagerRefusedRequestTest,
                         ::testing::Values(RefusedRequest{"IndexTwo", 0, 2, "Bad config index: 2"},
                                           RefusedRequest{"IndexThree", 0, 3, "Bad config index: 3"},
                                           RefusedRequest{"NotBuiltIn", 1, 1, "Unknown config location: 1"}),
                         [](const ::testing::TestParamInfo<RefusedRequest> &param) { return param.param.Name; });

TEST_F(ConfigManagerTest, RequestsWithoutTheirFieldsOrOfAnotherKindAreRefused)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    IEvent *bare = MakeTestEvent(EVENT_CONFIG_MODE_SWITCH);
    EXPECT_EQ(Manager()->LoadConfigZeroFromEvent(bare), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_Trace->Contains("ConfigLocation field not present"));
    bare->Release();

    IEvent *other = MakeTestEvent(0x31000101);
    Manager()->HandleEvent(nullptr, other, 0);
    EXPECT_TRUE(m_Trace->Contains("Bad event type: 257")) << m_Trace->Text();
    other->Release();
    EXPECT_FALSE(Manager()->IsLoaderRunning());
}

TEST_F(ConfigManagerTest, ShutdownDuringASwitchStopsTheLoaderCleanly)
{
    SetBothConfigurations();
    ASSERT_EQ(StartManager(), STATUS_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(ThrowSwitch(i % 2 == 0 ? EMBEDDED_CONFIG_SAFEMODE : EMBEDDED_CONFIG_ZERO, 0), STATUS_SUCCESS);
    }
    // Whatever is still queued or loading is dropped or finished by the
    // fixture's teardown, which checks every pool tag.
}

} // namespace
