#pragma once
// The host actors' tests: ConfigZero's declarations of the events they take
// and throw compiled into a manifest, a recording bus made the active one, the
// component model with the populate and throw classes, and helpers that make
// request events and read the thrown ones.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bpf/events/testing/config_zero_fields.h"
#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/event_components.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/throw_event.h"

namespace qv::testing {

// extra: declarations of the test's own, after ConfigZero's.
inline std::string HostActorSource(const std::vector<std::string> &events, const std::string &extra = "")
{
    std::string source = "module \"sarnel-sensor\" version \"\" kind 1 flags 0 { class 0x3F9 class 0x4F1 }\n"
                         "field 1 ContextTimeStamp type 1 wire 0\n"
                         "field 2 ContextProcessId type 1 wire 0\n"
                         "field 3 ContextReserved type 1 wire 0\n"
                         "common ContextTimeStamp optional tag 1001\n"
                         "common ContextProcessId optional tag 1002\n"
                         "common ContextReserved optional tag 1003\n";
    const std::string declared = ConfigZeroEvents(events) + extra;
    source += ConfigZeroFieldsMissingFrom(source + declared);
    // One route, which the bus asks for; nothing is dispatched through it.
    return source + declared + "filter Pass 0x3F9\nreceiver Sink 0x3F9\nroute " + events.front() +
           " { node Pass { yes { now Sink } no { } } }\n";
}

// Final, so the optional below may destroy it.
class HostRecordingBus final : public RecordingBus {
public:
    using RecordingBus::RecordingBus;
};

class HostActorBus {
public:
    // extraClasses: more classes of the test's class table for the context.
    explicit HostActorBus(const std::vector<std::string> &events, std::vector<ULONG> extraClasses = {},
                          const std::string &extraSource = "")
        : m_Config(HostActorSource(events, extraSource)), m_Program(Classes(extraClasses))
    {
        EXPECT_TRUE(m_Config.Ok()) << m_Config.Error();
        EXPECT_EQ(m_Program.Status(), STATUS_SUCCESS);
        m_Bus.emplace(m_Config.Manifest());
        m_Bus->SetContext(m_Program.Context());
        Active() = &*m_Bus;
        SetActiveEventBusRoutine(&ActiveBus);
        m_Dispatch.Bus = &*m_Bus;
    }
    ~HostActorBus()
    {
        SetActiveEventBusRoutine(nullptr);
        Active() = nullptr;
        for (IEvent *event : m_Requests) {
            event->Release();
        }
        m_Bus.reset();
    }

    RecordingBus &Bus() { return *m_Bus; }
    ProgramContext &Program() { return m_Program; }
    const EVENT_DISPATCH_INFO *Dispatch() const { return &m_Dispatch; }

    // An event of the manifest with the given fields (the bus keeps it until
    // the end of the test); list: field id, value pointer, ..., 0.
    template <typename... Fields>
    IEvent *Make(ULONG eventId, Fields... fields)
    {
        void *object = nullptr;
        EXPECT_EQ(m_Program.Create(CLID_PopulateEvent, IID_IPopulateEvent, &object), STATUS_SUCCESS);
        auto *populate = static_cast<IPopulateEvent *>(object);
        IEvent *event = nullptr;
        EXPECT_EQ(populate->FastPopulate(eventId, &*m_Bus, &event, fields..., ULONG{0}), STATUS_SUCCESS);
        populate->Release();
        if (event != nullptr) {
            m_Requests.push_back(event);
        }
        return event;
    }

    // A ConfigurationLoaded event with each of its mandatory fields.
    IEvent *MakeConfigurationLoaded()
    {
        static const ULONG version = 3;
        static const USHORT id = 1007;
        static const USHORT header = 15;
        static const ULONG build = 18909;
        static const ULONG header2 = 8;
        static const UNICODE_STRING name = RTL_CONSTANT_STRING(u"ConfigZero");
        static const ULONG mode = 0;
        return Make(EVENT_CONFIGURATION_LOADED, ULONG{FIELD_CONFIGURATION_FORMAT_VERSION}, &version,
                    ULONG{FIELD_CONFIGURATION_ID}, &id, ULONG{FIELD_CONFIGURATION_HEADER_VALUE}, &header,
                    ULONG{FIELD_CONFIGURATION_BUILD}, &build, ULONG{FIELD_CONFIGURATION_HEADER_VALUE2}, &header2,
                    ULONG{FIELD_CONFIGURATION_NAME}, &name, ULONG{FIELD_CONFIG_MODE_VALUE}, &mode);
    }

    // The thrown events of one id.
    std::vector<IEvent *> Of(ULONG eventId) const
    {
        std::vector<IEvent *> out;
        for (const RecordingBus::Throw &thrown : m_Bus->Throws()) {
            if (thrown.Event->GetEventId() == eventId) {
                out.push_back(thrown.Event);
            }
        }
        return out;
    }

    static std::string Text(IEvent *event, USHORT field)
    {
        const auto *text = static_cast<const UNICODE_STRING *>(event->GetFieldData(field));
        if (text == nullptr) {
            return "<absent>";
        }
        std::string out;
        for (USHORT i = 0; i < text->Length / 2; ++i) {
            out.push_back(static_cast<char>(text->Buffer[i]));
        }
        return out;
    }
    template <typename T>
    static bool Value(IEvent *event, USHORT field, T *value)
    {
        const void *data = event->GetFieldData(field);
        if (data == nullptr) {
            return false;
        }
        *value = *static_cast<const T *>(data);
        return true;
    }

private:
    static std::vector<ULONG> Classes(std::vector<ULONG> extra)
    {
        extra.insert(extra.begin(), {CLID_PopulateEvent, CLID_ThrowEvent});
        return extra;
    }
    static IEventBus *&Active()
    {
        static IEventBus *bus = nullptr;
        return bus;
    }
    static NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
    {
        if (Active() == nullptr) {
            *object = nullptr;
            return STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        Active()->AddRef();
        *object = Active();
        return STATUS_SUCCESS;
    }

    CompiledConfiguration m_Config;
    ProgramContext m_Program;
    // Optional: made once the manifest is compiled, gone before it.
    std::optional<HostRecordingBus> m_Bus;
    EVENT_DISPATCH_INFO m_Dispatch{};
    std::vector<IEvent *> m_Requests;
};

} // namespace qv::testing
