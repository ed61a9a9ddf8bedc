// The watcher's pod events as the sensor decodes them: each payload read by
// the event codec against ConfigZero's own manifest, so that the watcher's
// wire tags and ConfigZero's layouts cannot drift apart.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/class_table.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "runtime/testing/test_paths.h"
#include "sim/k8s/watch_stream.h"

constexpr CLASS_TABLE_ENTRY kCodecTestClasses[] = {
    {CLID_PopulateEvent, CreatePopulateEvent},
};
std::span<const CLASS_TABLE_ENTRY> GetClassTable() { return kCodecTestClasses; }
NTSTATUS CreateComponentManager(IComponentManager **manager, ModuleHandle *handle)
{
    return CreateComponentManager(GetClassTable(), manager, handle);
}

namespace {

std::string ReadConfigZero()
{
    std::ifstream in(QV_CONFIGZERO_SOURCE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Narrow(const void *data)
{
    const auto *text = static_cast<const UNICODE_STRING *>(data);
    if (text == nullptr) {
        return "<absent>";
    }
    std::string out;
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        out.push_back(static_cast<char>(text->Buffer[i]));
    }
    return out;
}

TEST(PodEventsCodecTest, ConfigZeroDecodesEveryEventTheWatcherSends)
{
    qv::testing::CompiledConfiguration config{ReadConfigZero()};
    ASSERT_TRUE(config.Ok()) << config.Error();
    qv::testing::ManifestBus bus{&config.Sub()->Manifest};
    qv::testing::ProgramContext program{{CLID_PopulateEvent}};
    ASSERT_EQ(program.Status(), STATUS_SUCCESS);
    bus.SetContext(program.Context());

    kubewatch::Pod pod;
    pod.Uid = "6f1c2a4e-8b1d-4c3e-9f00-1a2b3c4d5e6f";
    pod.Name = "web-1";
    pod.Namespace = "shop";
    pod.Phase = "Running";
    struct Case {
        ULONG EventId;
        const char *Phase; // "<absent>" where the event has no phase
    };
    for (const Case &c : {Case{kubewatch::kPodInfoEvent, "Running"}, Case{kubewatch::kPodDeletedEvent, "<absent>"},
                          Case{kubewatch::kPodHeartbeatEvent, "<absent>"}}) {
        const std::string payload = kubewatch::EncodePodEvent(c.EventId, pod);
        IEvent *event = nullptr;
        ASSERT_EQ(DeserializeEvent(&bus, c.EventId, reinterpret_cast<const UCHAR *>(payload.data()), payload.size(),
                                   &event, COMPLETE_EVENT_SILENT),
                  STATUS_SUCCESS)
            << std::hex << c.EventId;
        EXPECT_EQ(Narrow(event->GetFieldData(2398)), pod.Uid) << std::hex << c.EventId;
        const bool heartbeat = c.EventId == kubewatch::kPodHeartbeatEvent;
        EXPECT_EQ(Narrow(event->GetFieldData(7426)), heartbeat ? "<absent>" : "web-1") << std::hex << c.EventId;
        EXPECT_EQ(Narrow(event->GetFieldData(7427)), heartbeat ? "<absent>" : "shop") << std::hex << c.EventId;
        EXPECT_EQ(Narrow(event->GetFieldData(7428)), c.Phase) << std::hex << c.EventId;
        event->Release();
    }
    // A pod known by its uid alone still makes a complete event.
    kubewatch::Pod bare;
    bare.Uid = "u";
    const std::string payload = kubewatch::EncodePodEvent(kubewatch::kPodInfoEvent, bare);
    IEvent *event = nullptr;
    ASSERT_EQ(DeserializeEvent(&bus, kubewatch::kPodInfoEvent, reinterpret_cast<const UCHAR *>(payload.data()),
                               payload.size(), &event, COMPLETE_EVENT_SILENT),
              STATUS_SUCCESS);
    event->Release();
}

} // namespace
