// The package manager as the class table builds it: its interfaces, its
// registration for the package channel with the channel manager, and a
// package channel file delivered by an activation of channel 1036.

#include <cstring>

#include "cloud/channels/channel_manager.h"
#include "cloud/channels/channels_classes.h"
#include "cloud/channels/tests/channel_test_support.h"
#include "companions/packages/tests/package_test_support.h"
#include "core/populate_event.h"
#include "core/tag_set.h"
#include "core/testing/recording_bus.h"
#include "files/hash_context.h"
#include "runtime/base/services.h"
#include "runtime/testing/installed_service.h"
#include "runtime/testing/wide.h"

namespace {

using namespace qv::testing;

class PackageComponentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Root.Ready()) {
            GTEST_SKIP() << "libcrypto could not be bound or the registry store not loaded";
        }
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActivePackageBus() = &m_Bus;
        SetActiveEventBusRoutine(ActivePackageBusRoutine);
        ASSERT_EQ(m_Program.Create(CLID_PackageManagerActor, IID_IObject, reinterpret_cast<void **>(&m_Actor)),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Program.Create(CLID_ChannelManager, IID_IObject, reinterpret_cast<void **>(&m_ManagerObject)),
                  STATUS_SUCCESS);
        m_Manager = dynamic_cast<ChannelManager *>(m_ManagerObject);
        ASSERT_NE(m_Manager, nullptr);
    }
    void TearDown() override
    {
        ReleaseInterface(m_Actor);
        ReleaseInterface(m_ManagerObject);
        SetActiveEventBusRoutine(nullptr);
        ActivePackageBus() = nullptr;
        m_Bus.Clear();
    }

    InstalledService<IHashServices> m_InstalledHash{QvInstallHashServices, GetFileHashServices()};
    ChannelRoot m_Root;
    CompiledConfiguration m_Config{kPackagesSource};
    PackageBus m_Bus{&m_Config.Sub()->Manifest};
    ProgramContext m_Program{
        {CLID_PopulateEvent, CLID_TagSet, CLID_ChannelManager, CLID_ChannelStatusActor, CLID_PackageManagerActor}};
    IObject *m_Actor = nullptr;
    IObject *m_ManagerObject = nullptr;
    ChannelManager *m_Manager = nullptr;
};

TEST_F(PackageComponentTest, AnswersItsInterfacesAndTakesChannelFilesFromTheChannelManager)
{
    struct Case {
        ULONG Id;
        NTSTATUS Status;
    };
    for (const Case &c : {Case{1000, STATUS_SUCCESS}, Case{1004, STATUS_SUCCESS}, Case{2202, STATUS_SUCCESS},
                          Case{2203, STATUS_NOINTERFACE}, Case{44000, STATUS_NOINTERFACE}}) {
        void *view = nullptr;
        EXPECT_EQ(m_Actor->QueryInterface(c.Id, &view), c.Status) << c.Id;
        if (view != nullptr) {
            // Read back as the interface that was asked for.
            if (c.Id == IID_IEventReceiver) {
                static_cast<IEventReceiver *>(view)->Release();
            } else if (c.Id == IID_IChannelNotificationSink) {
                static_cast<IChannelNotificationSink *>(view)->Release();
            } else {
                static_cast<IObject *>(view)->Release();
            }
        } else {
            EXPECT_EQ(c.Status, STATUS_NOINTERFACE);
        }
    }
    void *sinkView = nullptr;
    ASSERT_EQ(m_Actor->QueryInterface(IID_IChannelNotificationSink, &sinkView), STATUS_SUCCESS);
    auto *sink = static_cast<IChannelNotificationSink *>(sinkView);
    // The content goes to OnChannelData.
    EXPECT_EQ(sink->OnChannelFile(&m_Bus, PACKAGE_CHANNEL_ID, nullptr, 0), STATUS_NOT_IMPLEMENTED);
    sink->Release();

    const std::string hex = PackageHex(PackageSha256("content"));
    const Bytes file = PackageChannelFile("package Delivered\nfile d " + hex + "\n");
    m_Root.Write(ChannelFileName(PACKAGE_CHANNEL_ID, 0, 1), file);
    CHANNEL_RECORD record{PACKAGE_CHANNEL_ID, 0, 1, {}};
    const auto hash = Sha256Of(file);
    memcpy(record.Sha256, hash.data(), 32);
    ASSERT_EQ(m_Manager->Store().WriteRecord(&record), STATUS_SUCCESS);
    ULONG version = 0;
    ASSERT_EQ(m_Manager->ActivateChannel(&m_Bus, PACKAGE_CHANNEL_ID, &version), STATUS_SUCCESS);
    ASSERT_EQ(m_Bus.Of(kManifestUpdated).size(), 1u);

    // The delivered package is known: its version request is answered.
    IPopulateEvent *populate = nullptr;
    ASSERT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
              STATUS_SUCCESS);
    Wide id("DELIVERED");
    IEvent *event = nullptr;
    ASSERT_EQ(populate->FastPopulate(kPackageVersionRequest, &m_Bus, &event, ULONG{5398}, &id.String, ULONG{0}),
              STATUS_SUCCESS);
    populate->Release();
    void *receiverView = nullptr;
    ASSERT_EQ(m_Actor->QueryInterface(IID_IEventReceiver, &receiverView), STATUS_SUCCESS);
    auto *receiver = static_cast<IEventReceiver *>(receiverView);
    EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
    receiver->HandleEvent(&info, event, 0);
    receiver->Release();
    event->Release();
    const auto responses = m_Bus.Of(kPackageVersionResponse);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(EventBytes(responses[0], 5420), PackageSha256(PackageSha256("content")));
}

} // namespace
