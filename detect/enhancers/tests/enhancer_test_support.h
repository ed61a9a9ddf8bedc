#pragma once
// The enhancer tests' world: a manifest compiled from inline source, a
// program context with the populate-event class, a recording bus over the
// manifest, events built field by field and the text of their fields.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "detect/enhancers/event_enhancer.h"

namespace qv::testing {

inline std::u16string TextOf(const void *field)
{
    if (field == nullptr) {
        return u"<absent>";
    }
    const auto *text = static_cast<const UNICODE_STRING *>(field);
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

inline std::u16string LargeTextOf(const void *field)
{
    if (field == nullptr) {
        return u"<absent>";
    }
    const auto *text = static_cast<const SIZED_WIDE_BUFFER *>(field);
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

inline std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// A view of text that must outlive the string (literals do).
inline UNICODE_STRING Wide(std::u16string_view text)
{
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(reinterpret_cast<const WCHAR *>(text.data()))};
}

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

    // A completed event of the id with (field id, value pointer) pairs.
    template <typename... Fields>
    IEvent *Event(ULONG eventId, Fields... fields)
    {
        IPopulateEvent *populate = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, reinterpret_cast<void **>(&populate)),
                  STATUS_SUCCESS);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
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
