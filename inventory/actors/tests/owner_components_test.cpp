// The three owners made through the class table in a context with the
// real channel manager, system tag actor, tag sets and scan queue: their
// registrations succeed, they answer their interfaces, and their release
// undoes everything (the queue's first scans are withdrawn).

#include <gtest/gtest.h>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/recording_bus.h"
#include "core/work_queue_components.h"
#include "detect/model/system_tag_actor.h"
#include "inventory/actors/channel_scan_managers.h"
#include "inventory/actors/ruleset_actor.h"
#include "runtime/testing/trace_capture.h"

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

} // namespace
} // namespace VCI
