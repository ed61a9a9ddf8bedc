#pragma once
// The enhancers' world for tests and fuzzers: a manifest compiled from
// inline source, a program context with the populate-event class, a
// recording bus over the manifest, and events built field by field.

#include <string>
#include <vector>

#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"

namespace qv::testing {

class EnhancerWorld {
public:
    EnhancerWorld(const std::string &source, std::vector<ULONG> classes)
        : m_Config(source), m_Program(WithPopulate(std::move(classes))),
          m_Bus(m_Config.Ok() ? &m_Config.Sub()->Manifest : nullptr)
    {
        m_Bus.SetContext(m_Program.Context());
        m_Dispatch.Bus = &m_Bus;
    }
    ~EnhancerWorld() { m_Bus.ReleaseThrown(); }

    bool Ok() const { return m_Config.Ok() && NT_SUCCESS(m_Program.Status()); }
    std::string Error() const { return m_Config.Ok() ? "program context" : m_Config.Error(); }
    RecordingBus &Bus() { return m_Bus; }
    ProgramContext &Program() { return m_Program; }
    const EVENT_DISPATCH_INFO *Dispatch() const { return &m_Dispatch; }

    // A completed event of the id with (field id, value pointer) pairs, or
    // null when the fields do not make one.
    template <typename... Fields>
    IEvent *Event(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        if (!NT_SUCCESS(
                m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)))) {
            return nullptr;
        }
        IEvent *event = nullptr;
        if (!NT_SUCCESS(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}))) {
            event = nullptr;
        }
        populate->Release();
        return event;
    }

private:
    static std::vector<ULONG> WithPopulate(std::vector<ULONG> classes)
    {
        classes.push_back(CLID_PopulateEvent);
        return classes;
    }

    CompiledConfiguration m_Config;
    ProgramContext m_Program;
    RecordingBus m_Bus;
    EVENT_DISPATCH_INFO m_Dispatch{};
};

} // namespace qv::testing
