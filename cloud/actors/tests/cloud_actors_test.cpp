// The host-name and linked-AID actors against a bus that records what they
// throw, and GetHostname with a 64-character name in a UTS namespace.

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/actors/cloud_actors.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "runtime/testing/temp_root.h"
#include "sensor/stores/settings_store.h"

namespace {

using qv::testing::CompiledConfiguration;
using qv::testing::ManifestBus;
using qv::testing::ProgramContext;

constexpr ULONG kHostnameTrigger = 0x3080034C; // type 844
constexpr ULONG kAgentConnect = 0x33000139;    // type 313

constexpr const char *kSource = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x400042E class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver hostname 0x400042E
    field 7    Count     type 3      wire 0
    field 56   Hostname  type 0x2006 wire 2
    field 6961 LinkedAid type 0x400F wire 2
    event 0x3080034C HostnameTrigger { Count optional }
    event 0x33000139 AgentConnect { Count optional }
    event 0x3080034D HostnameReport { Hostname }
    event 0x30800FAB LinkedAidReport { LinkedAid }
    route HostnameTrigger { node never { no { now hostname } } }
)";

class CloudActorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
    }

    IEvent *Trigger(ULONG eventId)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        return event;
    }

    void Deliver(ULONG classId, ULONG eventId, int times = 1)
    {
        IEventReceiver *actor = nullptr;
        ASSERT_EQ(m_Program.Create(classId, IID_IEventReceiver, reinterpret_cast<void **>(&actor)), STATUS_SUCCESS);
        EVENT_DISPATCH_INFO info{&m_Bus, 0, nullptr};
        for (int i = 0; i < times; ++i) {
            IEvent *event = Trigger(eventId);
            actor->HandleEvent(&info, event, 0);
            event->Release();
        }
        actor->Release();
    }

    CompiledConfiguration m_Config{kSource};
    ManifestBus m_Bus{&m_Config.Sub()->Manifest};
    ProgramContext m_Program{{CLID_PopulateEvent, CLID_HostnameActor, CLID_LinkedAidActor}};
};

TEST_F(CloudActorsTest, HostnameIsReportedOncePerChange)
{
    Deliver(CLID_HostnameActor, kHostnameTrigger, 2);
    ASSERT_EQ(m_Bus.Thrown().size(), 1u);
    IEvent *report = m_Bus.Thrown()[0];
    EXPECT_EQ(report->GetEventId(), 0x3080034Du);
    const auto *name = static_cast<const UNICODE_STRING *>(report->GetFieldData(FIELD_ID_HOSTNAME));
    ASSERT_NE(name, nullptr);
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), std::u16string(host, host + strlen(host)));
}

TEST_F(CloudActorsTest, OtherTriggersAreRefused)
{
    Deliver(CLID_HostnameActor, kAgentConnect);
    Deliver(CLID_LinkedAidActor, kHostnameTrigger);
    EXPECT_TRUE(m_Bus.Thrown().empty());
}

TEST_F(CloudActorsTest, LinkedAidOnlyWhenStored)
{
    qv::testing::TempRoot root;
    ASSERT_EQ(SimpleStoreInitialize(), STATUS_SUCCESS);
    Deliver(CLID_LinkedAidActor, kAgentConnect);
    EXPECT_TRUE(m_Bus.Thrown().empty());

    UCHAR linked[16];
    for (int i = 0; i < 16; ++i) {
        linked[i] = static_cast<UCHAR>(0x60 + i);
    }
    ASSERT_EQ(SimpleStoreWrite(&SettingsKey::LinkedAgentId, linked, sizeof(linked)), STATUS_SUCCESS);
    Deliver(CLID_LinkedAidActor, kAgentConnect);
    ASSERT_EQ(m_Bus.Thrown().size(), 1u);
    const auto *value = static_cast<const SIZED_BUFFER *>(m_Bus.Thrown()[0]->GetFieldData(FIELD_ID_LINKED_AID));
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->Size, 16u);
    EXPECT_EQ(memcmp(value->Data, linked, 16), 0);
    SimpleStoreClose();
}

TEST(GetHostnameTest, SmallBufferIsRefused)
{
    WCHAR storage[64];
    UNICODE_STRING name{0, sizeof(storage), storage};
    EXPECT_EQ(GetHostname(&name), STATUS_BUFFER_TOO_SMALL);
}

// HOST_NAME_MAX characters, as the kernel allows them, come back whole.
TEST(GetHostnameTest, SixtyFourCharacterNameInAUtsNamespace)
{
    const std::string longName(64, 'h');
    std::string seen;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bool entered = false;
    // The namespace is the thread's own, so the host keeps its name.
    std::thread worker([&] {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(longName.data(), longName.size()) != 0) {
            return;
        }
        entered = true;
        WCHAR storage[HOSTNAME_BUFFER_BYTES / sizeof(WCHAR)];
        UNICODE_STRING name{0, sizeof(storage), storage};
        status = GetHostname(&name);
        seen.assign(name.Buffer, name.Buffer + name.Length / 2);
    });
    worker.join();
    if (!entered) {
        GTEST_SKIP() << "no UTS namespace here (needs root and CLONE_NEWUTS)";
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(seen, longName);
}

} // namespace
