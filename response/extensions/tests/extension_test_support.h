#pragma once
// What the extension task tests share: a counted stand-in event, a fixture
// with a manifest bus that knows the status event and a test event, and
// waits on conditions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"
#include "core/testing/recording_bus.h"
#include "runtime/base/pool.h"

namespace qv::testing {

inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An event that only counts its releases; the test owns it.
class CountedEvent final : public IEvent {
public:
    ULONG AddRef() override { return ++m_References; }
    ULONG Release() override
    {
        ++m_Released;
        return --m_References;
    }
    ULONG GetRefCount() override { return m_References; }
    NTSTATUS QueryInterface(ULONG, void **object) override
    {
        *object = nullptr;
        return STATUS_NOINTERFACE;
    }
    ComponentContext *GetContext() override { return nullptr; }
    ULONG GetEventId() override { return 0x30800001; }
    const void *GetFieldData(USHORT) override { return nullptr; }
    NTSTATUS Marshal() override { return STATUS_SUCCESS; }
    LONG GetEventKind() override { return 0; }
    int Released() const { return m_Released.load(); }

private:
    std::atomic<ULONG> m_References{1};
    std::atomic<int> m_Released{0};
};

inline constexpr ULONG kTestEventId = 0x30800E6A;
inline constexpr ULONG kOtherEventId = 0x30800E6B;
inline constexpr USHORT kTestValueField = 9001;
inline constexpr USHORT kTestBlobField = 9002;

inline constexpr const char *kExtensionConfig = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 class 0x80003EE class 0x472 }
    data never_config { u32 0 }
    filter never 0x472 config never_config
    receiver stamp 0x80003EE
    field 1    ContextTimeStamp     type 1 wire 0
    field 2    ContextProcessId     type 1 wire 0
    field 4    Status               type 3 wire 0
    field 44   RawProcessId         type 1 wire 0
    field 226  ExitCode             type 3 wire 0
    field 1826 PolicyComponentId    type 3 wire 0
    field 1827 ServiceState         type 3 wire 0
    field 9001 ExtensionTestValue   type 3 wire 0
    field 9002 ExtensionTestBlob    type 0x400F wire 2
    common ContextTimeStamp optional tag 1001
    common ContextProcessId optional tag 1002
    event 0x30800E6D SarnelLinuxServiceStatus { RawProcessId PolicyComponentId ServiceState Status ExitCode optional }
    event 0x30800E6A ExtensionTestEvent { ExtensionTestValue ExtensionTestBlob optional }
    event 0x30800E6B ExtensionOtherEvent { ExtensionTestValue }
    route ExtensionOtherEvent { node never { no { now stamp } } }
)";

inline ManifestBus *&ActiveExtensionBus()
{
    static ManifestBus *bus = nullptr;
    return bus;
}

inline NTSTATUS ExtensionActiveBus(ComponentContext *, ULONG, void **object)
{
    ManifestBus *bus = ActiveExtensionBus();
    if (bus == nullptr) {
        *object = nullptr;
        return STATUS_EVENT_BUS_NOT_ACTIVE;
    }
    bus->AddRef();
    *object = static_cast<IEventBus *>(bus);
    return STATUS_SUCCESS;
}

class ExtensionBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Config.Ok()) << m_Config.Error();
        ASSERT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.SetContext(m_Program.Context());
        ActiveExtensionBus() = &m_Bus;
        SetActiveEventBusRoutine(&ExtensionActiveBus);
    }
    void TearDown() override
    {
        SetActiveEventBusRoutine(nullptr);
        ActiveExtensionBus() = nullptr;
    }

    ComponentContext *Context() { return m_Program.Context(); }

    // An event of eventId with the value and, when blobBytes is not 0, a blob.
    IEvent *MakeEvent(ULONG eventId, ULONG value, ULONG blobBytes, bool withTimestamp = false)
    {
        IPopulateEvent *populate = nullptr;
        if (!NT_SUCCESS(
                m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)))) {
            return nullptr;
        }
        std::vector<UCHAR> bytes(blobBytes, 0x42);
        SIZED_BUFFER blob = {blobBytes, bytes.data()};
        const ULONG64 stamp = 133000000000000000ull;
        IEvent *event = nullptr;
        NTSTATUS status = populate->InitializeEvent(eventId, &m_Bus);
        if (NT_SUCCESS(status)) {
            status = populate->SetFieldData(kTestValueField, &value);
        }
        if (NT_SUCCESS(status) && blobBytes != 0) {
            status = populate->SetFieldData(kTestBlobField, &blob);
        }
        if (NT_SUCCESS(status) && withTimestamp) {
            status = populate->SetFieldData(1, &stamp);
        }
        if (NT_SUCCESS(status)) {
            status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
        }
        populate->Release();
        return NT_SUCCESS(status) ? event : nullptr;
    }
    IEvent *MakeTestEvent(ULONG value, ULONG blobBytes) { return MakeEvent(kTestEventId, value, blobBytes); }

    CompiledConfiguration m_Config{kExtensionConfig};
    ManifestBus m_Bus{m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr};
    ProgramContext m_Program{{CLID_PopulateEvent}};
};

} // namespace qv::testing
