#pragma once
// A real event bus over a configuration compiled from inline source, the way
// the configuration manager builds one: a component manager with the bus
// test class table, a components context from the blob's modules, the bus
// created by class id and initialised from the blob's directory.
//
//     BusHarness harness(BusTestSource() + R"(
//         receiver A 0x7E000001 config A
//         ...
//     )");
//     ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS) << harness.Error();
//     harness.Bus()->ThrowEventNow(MakeTestEvent(kEventA));
//
// Telemetry must be running (InstallBusTelemetry) before a bus is set up.

#include <span>
#include <string>
#include <string_view>

#include "core/component_manager.h"
#include "core/event_bus.h"
#include "core/event_router.h"
#include "core/testing/bus_components.h"
#include "core/testing/compiled_configuration.h"
#include "health/telemetry.h"
#include "runtime/base/services.h"
#include "runtime/text/strings.h"

namespace qv::testing {

// The real telemetry services and root, once per test process.
inline void InstallBusTelemetry()
{
    static const bool installed = [] {
        QvInstallTelemetryServices(GetTelemetryServices());
        return NT_SUCCESS(InitializeTelemetryRoot());
    }();
    (void)installed;
}

// Events of the test configurations (class 0: no common fields).
inline constexpr ULONG kTestEventA = 0x00000101;
inline constexpr ULONG kTestEventB = 0x00000102;
inline constexpr ULONG kTestEventC = 0x00000103;
inline constexpr ULONG kTestEventD = 0x00000104;
inline constexpr ULONG kTestEventUnrouted = 0x00000105; // declared, no route
inline constexpr ULONG kTestEventMissing = 0x00000777;  // not in the manifest at all

// The module with every test class, one field and the test events.
inline std::string BusTestSource()
{
    return R"(
        module "sarnel-sensor" version "" kind 1 flags 0 {
            class 0x3EC class 0x7E000001 class 0x7E000002 class 0x7E000003 class 0x7E000004
            class 0x7E000005 class 0x7E000006 class 0x7E000007 class 0x7E000008 class 0x7E000009
            class 0x7E00000A class 0x7E00000B
        }
        field 7 Count type 3 wire 0
        event 0x101 A { Count optional }
        event 0x102 B { }
        event 0x103 C { }
        event 0x104 D { }
        event 0x105 Unrouted { }
    )";
}

// A named component of a test class: its name is also its configuration.
inline std::string Component(const char *kind, const std::string &name, ULONG classId, const std::string &more = "")
{
    char id[16];
    snprintf(id, sizeof(id), "0x%X", classId);
    return "data " + name + " { utf8 \"" + name + "\" }\n" + kind + " " + name + " " + id + " " + more + " config " +
           name + "\n";
}
inline std::string Receiver(const std::string &name, ULONG classId = CLID_TestReceiver, const std::string &more = "")
{
    return Component("receiver", name, classId, more);
}
inline std::string Filter(const std::string &name, const std::string &more = "")
{
    return Component("filter", name, CLID_TestFilter, more);
}

class BusHarness {
public:
    // The class table defaults to the bus test components'; the table must
    // outlive the harness.
    explicit BusHarness(std::string_view source,
                        std::span<const CLASS_TABLE_ENTRY> classes = {
                            kBusTestClassTable, sizeof(kBusTestClassTable) / sizeof(kBusTestClassTable[0])})
        : m_Config(source)
    {
        InstallBusTelemetry();
        if (!m_Config.Ok()) {
            m_Error = m_Config.Error();
            return;
        }
        ModuleDescription description{};
        RtlInitString(&description.EcbModuleName, "sarnel-sensor");
        description.MaxModuleNameLength = 64;
        description.ClassTable = classes;
        NTSTATUS status = ComponentManager::Create(&description, &m_Manager, &m_Handle);
        if (!NT_SUCCESS(status)) {
            m_Error = "component manager: " + std::to_string(static_cast<ULONG>(status));
            return;
        }
        CreateBus();
    }
    // A second bus of its own configuration, made by another harness's
    // component manager (a process has one), which must outlive this one.
    BusHarness(std::string_view source, const BusHarness &manager) : m_Config(source)
    {
        if (!m_Config.Ok()) {
            m_Error = m_Config.Error();
            return;
        }
        if (manager.m_Manager == nullptr) {
            m_Error = "no component manager to share";
            return;
        }
        m_Manager = manager.m_Manager;
        m_Manager->AddRef();
        m_Handle = manager.m_Handle;
        CreateBus();
    }
    ~BusHarness()
    {
        ReleaseBus();
        if (m_Context != nullptr) {
            m_Manager->UninitializeComponents(m_Context);
        }
        if (m_Manager != nullptr) {
            m_Manager->Release();
        }
    }
    BusHarness(const BusHarness &) = delete;
    BusHarness &operator=(const BusHarness &) = delete;

    // InitializeEventBus with the blob's directory, as the configuration
    // manager passes it.
    NTSTATUS Initialize()
    {
        if (m_Bus == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        const SubConfig *sub = m_Config.Sub();
        return m_Bus->InitializeEventBus(m_Manager, m_Handle, m_Context, GetEventBusSection(sub),
                                         sub->EarlyComponentCount, sub->EarlyComponents, &sub->Manifest,
                                         m_Config.Blob());
    }
    // Initialize, commit and activate.
    NTSTATUS Start()
    {
        NTSTATUS status = Initialize();
        if (NT_SUCCESS(status)) {
            m_Bus->CommitConfiguration(1);
            status = m_Bus->Activate();
        }
        return status;
    }
    // The bus's last reference from the harness: Finalize runs in the destructor.
    void ReleaseBus()
    {
        if (m_Bus != nullptr) {
            m_Bus->Release();
            m_Bus = nullptr;
        }
    }
    // Hands the harness's reference to the caller.
    IEventBus *TakeBus()
    {
        IEventBus *bus = m_Bus;
        m_Bus = nullptr;
        return bus;
    }

    IEventBus *Bus() const { return m_Bus; }
    const std::string &Error() const { return m_Error; }
    bool Ok() const { return m_Bus != nullptr; }
    CompiledConfiguration &Config() { return m_Config; }
    // The fixed-up directory, writable: tests damage it to see the bus refuse it.
    SubConfig *MutableSub() { return const_cast<SubConfig *>(m_Config.Sub()); }
    IComponentManager *Manager() const { return m_Manager; }
    ComponentContext *Context() const { return m_Context; }

private:
    void CreateBus()
    {
        NTSTATUS status = m_Manager->InitializeComponents(m_Config.Sub(), &m_Context);
        if (!NT_SUCCESS(status)) {
            m_Error = "components context: " + std::to_string(static_cast<ULONG>(status));
            return;
        }
        status = m_Manager->CreateInstance(m_Handle, m_Context, CLID_EventBus, IID_IEventBus,
                                           reinterpret_cast<void **>(&m_Bus));
        if (!NT_SUCCESS(status)) {
            m_Error = "bus: " + std::to_string(static_cast<ULONG>(status));
            m_Bus = nullptr;
        }
    }

    CompiledConfiguration m_Config;
    std::string m_Error;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    ComponentContext *m_Context = nullptr;
    IEventBus *m_Bus = nullptr;
};

} // namespace qv::testing
