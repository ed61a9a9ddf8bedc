#pragma once
// Test doubles for code that throws events: a ManifestBus that records how
// each event was handed over, and the sensor's component manager with one
// context enabling chosen classes, so objects are created by class id the way
// components create them.

#include <vector>

#include "core/component_manager.h"
#include "core/testing/manifest_bus.h"

namespace qv::testing {

class RecordingBus : public ManifestBus {
public:
    enum class Kind { Queued, Now, Marshalled };
    struct Throw {
        IEvent *Event; // the reference the bus took over
        Kind How;
        USHORT QueueIndex; // MarshalEvent only
    };

    using ManifestBus::ManifestBus;
    ~RecordingBus() { ReleaseThrown(); }
    RecordingBus(const RecordingBus &) = delete;
    RecordingBus &operator=(const RecordingBus &) = delete;

    // What was thrown, in order (ManifestBus::Thrown stays empty).
    const std::vector<Throw> &Throws() const { return m_Throws; }
    // Gives back the references the bus holds.
    void ReleaseThrown()
    {
        for (const Throw &thrown : m_Throws) {
            thrown.Event->Release();
        }
        m_Throws.clear();
    }

    void ThrowEvent(IEvent *event) override { m_Throws.push_back({event, Kind::Queued, 0}); }
    void ThrowEventNow(IEvent *event) override { m_Throws.push_back({event, Kind::Now, 0}); }
    NTSTATUS MarshalEvent(IEvent *event, USHORT queueIndex) override
    {
        m_Throws.push_back({event, Kind::Marshalled, queueIndex});
        return STATUS_SUCCESS;
    }

private:
    std::vector<Throw> m_Throws;
};

// The sensor's component manager (published while this lives) and one
// context enabling the listed classes of the program's class table.
class ProgramContext {
public:
    explicit ProgramContext(std::vector<ULONG> classes) : m_Classes(std::move(classes))
    {
        ComponentModelInitHook();
        m_Status = CreateComponentManager(&m_Manager, &m_Handle);
        if (!NT_SUCCESS(m_Status)) {
            return;
        }
        m_Entry = COMPONENT_MODULE_ENTRY{14, "sarnel-sensor", 1, "", 0, 0, static_cast<USHORT>(m_Classes.size()),
                                         m_Classes.data()};
        m_Modules = SUB_CONFIG_MODULES{0, 1, &m_Entry};
        m_Status = m_Manager->InitializeComponents(reinterpret_cast<const SubConfig *>(&m_Modules), &m_Context);
    }
    ~ProgramContext()
    {
        if (m_Manager != nullptr) {
            if (m_Context != nullptr) {
                m_Manager->UninitializeComponents(m_Context);
            }
            m_Manager->Release();
        }
        ComponentModelUninitHook();
    }
    ProgramContext(const ProgramContext &) = delete;
    ProgramContext &operator=(const ProgramContext &) = delete;

    NTSTATUS Status() const { return m_Status; }
    ComponentContext *Context() const { return m_Context; }
    NTSTATUS Create(ULONG classId, ULONG interfaceId, void **object)
    {
        return m_Manager->CreateInstance(m_Handle, m_Context, classId, interfaceId, object);
    }

private:
    std::vector<ULONG> m_Classes;
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    COMPONENT_MODULE_ENTRY m_Entry{};
    SUB_CONFIG_MODULES m_Modules{};
    ComponentContext *m_Context = nullptr;
};

} // namespace qv::testing
