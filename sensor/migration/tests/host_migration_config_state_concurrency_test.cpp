// The config-state reporter on the shared passive work queue, ticking on its
// own thread while bus threads change the reported values and the actor
// starts and stops it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/collections/cc_format_factory.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "runtime/testing/temp_root.h"
#include "sensor/migration/host_migration_config_state.h"
#include "sensor/stores/registry_store.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ManifestBus;
using qv::testing::ProgramContext;

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver never_receiver 0x472
    field 5787 HostMigrationId          type 0x2006 wire 2
    field 5817 HostMigrationConfigState type 0x400  wire 2
    event 0x30800CC1 HostMigrationConfigStateUpdate { HostMigrationId HostMigrationConfigState }
    event 0x30800D06 HostMigrationStart { HostMigrationId }
    event 0x30800D07 HostMigrationEnd { HostMigrationId }
    route HostMigrationStart { node never { no { now never_receiver } } }
)";

// Counts what the tick thread and the test throw; keeps nothing.
class CountingBus : public ManifestBus {
public:
    using ManifestBus::ManifestBus;
    void ThrowEvent(IEvent *event) override
    {
        const ULONG id = event->GetEventId();
        event->Release();
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Updates += id == EVENT_HOST_MIGRATION_CONFIG_STATE_UPDATE ? 1 : 0;
        m_Starts += id == EVENT_HOST_MIGRATION_START ? 1 : 0;
        m_Changed.notify_all();
    }
    bool WaitForUpdates(int count, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, limit, [&] { return m_Updates >= count; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Updates = 0;
    int m_Starts = 0;
};

CountingBus *g_Bus = nullptr;

NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
{
    g_Bus->AddRef();
    *object = static_cast<IEventBus *>(g_Bus);
    return STATUS_SUCCESS;
}

TEST(HostMigrationConfigStateConcurrencyTest, ChangesRaceTheTicksOfTheSharedQueue)
{
    qv::testing::TempRoot root;
    ASSERT_EQ(QvRegistryInitialize(), STATUS_SUCCESS);
    InitializeContextCollections();
    CompiledConfiguration config{kSource};
    ASSERT_TRUE(config.Ok()) << config.Error();
    ProgramContext program{{CLID_PopulateEvent, CLID_TagSet, CLID_CcPopulateCollection,
                            CLID_ContextCollectionFormatFactory, CLID_WorkQueuePassive}};
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    CountingBus bus{&config.Sub()->Manifest};
    bus.SetContext(program.Context());
    g_Bus = &bus;
    SetActiveEventBusRoutine(ActiveBus);
    {
        HostMigrationConfigState reporter(program.Context());
        ASSERT_EQ(reporter.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(reporter.SetConfigBuild(u"build-1"), STATUS_SUCCESS);
        ASSERT_EQ(reporter.Start(u"Test-race", "/staging/"), STATUS_SUCCESS);

        // Changes for 1.5 s, across the first tick; each restarts the wait.
        std::thread changer([&] {
            ITagSet *set = nullptr;
            ASSERT_EQ(program.Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)), STATUS_SUCCESS);
            for (ULONG64 i = 0; i < 300; ++i) {
                (void)reporter.SetChannelVersionStaged(static_cast<ULONG>(i % 7), static_cast<ULONG>(i));
                (void)reporter.SetChannelRequired(static_cast<ULONG>(i % 11));
                const ULONG64 tag = 1 + i % 40;
                const ULONG64 *tags[] = {&tag};
                (void)set->Clear();
                (void)set->PopulateByArray(tags, 1);
                ITagCollection *collection = nullptr;
                if (NT_SUCCESS(set->ProduceTagCollection(false, &collection))) {
                    (void)reporter.UpdateSystemTags(collection, nullptr);
                    collection->Release();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            set->Release();
        });
        changer.join();
        // The last change's update goes out 2 ticks later.
        EXPECT_TRUE(bus.WaitForUpdates(1, std::chrono::seconds(30)));
        reporter.Stop();
        EXPECT_FALSE(reporter.IsActive());
    }
    SetActiveEventBusRoutine(nullptr);
    QvRegistryUninitialize();
}

} // namespace
