#pragma once
// A world for the correlator's tests, fuzzers and benchmark: a manifest of
// test fields and events, a bus over it in a program context that can make
// events and tag sets, events built field by field, and a manager of its own
// (not the process singleton) on a chosen clock.

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/class_table.h"
#include "core/populate_event.h"
#include "core/tag_collection.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/recording_bus.h"
#include "core/throw_event.h"
#include "detect/correlator/correlator_manager.h"
#include "sim/content/correlator_source.h"

namespace qv::testing {

enum : USHORT {
    kCmPid = 0x20,      // u32 key
    kCmImage = 0x21,    // buffer
    kCmCount = 0x22,    // u64
    kCmRemote = 0x23,   // u32
    kCmTags = 0x24,     // tag collection
    kCmOutPid = 0x25,   // u32
    kCmOutImage = 0x26, // buffer
    kCmOutCount = 0x27, // u64
    kCmOutState = 0x28, // u64
    kCmOutTags = 0x29,  // tag collection
    kCmOptional = 0x2A, // u32, optional
};
inline constexpr ULONG kCmInput = 0x31000101;
inline constexpr ULONG kCmRolled = 0x31000102;

inline constexpr const char *kCmManifest = R"(
    module "sarnel-sensor" version "" kind 1 flags 0 { class 0x3F9 }
    field 0x20 CmPid      type 3      wire 0
    field 0x21 CmImage    type 0x400F wire 2
    field 0x22 CmCount    type 1      wire 0
    field 0x23 CmRemote   type 3      wire 0
    field 0x24 CmTags     type 0x8817 wire 1
    field 0x25 CmOutPid   type 3      wire 0
    field 0x26 CmOutImage type 0x400F wire 2
    field 0x27 CmOutCount type 1      wire 0
    field 0x28 CmOutState type 1      wire 0
    field 0x29 CmOutTags  type 0x8817 wire 1
    field 0x2A CmOptional type 3      wire 0
    event 0x31000101 CmInput { CmPid optional CmImage optional CmCount optional CmRemote optional CmTags optional
        CmOptional optional }
    event 0x31000102 CmRolled { CmOutPid optional CmOutImage optional CmOutCount optional CmOutState optional
        CmOutTags optional }
    receiver sink 0x3F9
    data never_config { u32 0 }
    filter never 0x3F9 config never_config
    route CmInput { node never { no { now sink } } }
)";

// A bus that records throws and takes events from its owner thread-safely.
class CmBus final : public RecordingBus {
public:
    using RecordingBus::RecordingBus;
    void ThrowEvent(IEvent *event) override
    {
        std::lock_guard lock(m_Mutex);
        RecordingBus::ThrowEvent(event);
    }
    size_t ThrownCount()
    {
        std::lock_guard lock(m_Mutex);
        return Throws().size();
    }
    // Passes of other threads may throw meanwhile.
    void ReleaseThrown()
    {
        std::lock_guard lock(m_Mutex);
        RecordingBus::ReleaseThrown();
    }
    IEvent *ThrownAt(size_t i)
    {
        std::lock_guard lock(m_Mutex);
        return Throws()[i].Event;
    }

private:
    std::mutex m_Mutex;
};

class CmWorld {
public:
    explicit CmWorld(IWorkQueueClock *clock = nullptr, std::vector<ULONG> classes = {CLID_PopulateEvent, CLID_TagSet})
        : m_Config(kCmManifest), m_Program(std::move(classes)), m_Bus(m_Config.Manifest())
    {
        m_Bus.SetContext(m_Program.Context());
        s_Bus = &m_Bus;
        SetActiveEventBusRoutine(ActiveBus);
        m_Manager = new (QvNonPaged, QV_TAG_OBJECT) CorrelatorManager(m_Program.Context(), clock);
        m_Status = m_Manager->Initialize();
    }
    ~CmWorld()
    {
        static_cast<IObject *>(static_cast<SharedObjectBase *>(m_Manager))->Release();
        SetActiveEventBusRoutine(nullptr);
        s_Bus = nullptr;
    }
    CmWorld(const CmWorld &) = delete;
    CmWorld &operator=(const CmWorld &) = delete;

    bool Ok() const { return m_Config.Ok() && NT_SUCCESS(m_Program.Status()) && NT_SUCCESS(m_Status); }
    std::string Why() const
    {
        return m_Config.Error() + " program " + std::to_string(static_cast<ULONG>(m_Program.Status())) + " manager " +
               std::to_string(static_cast<ULONG>(m_Status));
    }
    CorrelatorManager *Manager() { return m_Manager; }
    CmBus &Bus() { return m_Bus; }
    ComponentContext *Context() { return m_Program.Context(); }
    ProgramContext &Program() { return m_Program; }

    // Installs a written configuration, kept alive by the world.
    NTSTATUS Install(const content::CmConfigSpec &spec)
    {
        m_Records.push_back(std::make_unique<content::ResolvedRecord>(content::WriteCorrelatorConfig(spec)));
        const content::ResolvedRecord &record = *m_Records.back();
        return m_Manager->SetSpecifications(record.Data(), record.Size());
    }

    struct Value {
        USHORT Field;
        ULONG64 Number = 0;
        std::vector<UCHAR> Bytes = {};
        ITagCollection *Tags = nullptr;
    };
    // An event of kCmInput with the values (one reference for the caller).
    IEvent *Event(std::initializer_list<Value> values, ULONG eventId = kCmInput)
    {
        IPopulateEvent *populate = nullptr;
        if (!NT_SUCCESS(CreateEventPopulator(Context(), &populate))) {
            return nullptr;
        }
        (void)populate->InitializeEvent(eventId, &m_Bus);
        for (const Value &value : values) {
            if (value.Tags != nullptr) {
                (void)populate->SetFieldData(value.Field, &value.Tags);
            } else if (!value.Bytes.empty()) {
                SIZED_BUFFER buffer{static_cast<ULONG>(value.Bytes.size()), const_cast<PUCHAR>(value.Bytes.data())};
                (void)populate->SetFieldData(value.Field, &buffer);
            } else {
                (void)populate->SetFieldData(value.Field, &value.Number);
            }
        }
        IEvent *event = nullptr;
        (void)populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING);
        populate->Release();
        return event;
    }
    NTSTATUS Deliver(IEvent *event, ULONG64 routing)
    {
        const NTSTATUS status = m_Manager->ProcessEvent(&m_Bus, event, routing);
        event->Release();
        return status;
    }
    // A tag collection of the tags (one reference).
    ITagCollection *Tags(std::vector<ULONG64> tags)
    {
        ITagSet *set = nullptr;
        if (!NT_SUCCESS(m_Program.Create(CLID_TagSet, IID_ITagSet, reinterpret_cast<void **>(&set)))) {
            return nullptr;
        }
        std::vector<const ULONG64 *> refs;
        for (const ULONG64 &tag : tags) {
            refs.push_back(&tag);
        }
        (void)set->PopulateByArray(refs.data(), static_cast<ULONG>(refs.size()));
        ITagCollection *collection = nullptr;
        (void)set->ProduceTagCollection(false, &collection);
        set->Release();
        return collection;
    }
    CORRELATOR_STATISTICS Statistics()
    {
        CORRELATOR_STATISTICS statistics{};
        m_Manager->GetStatistics(&statistics);
        return statistics;
    }
    // The state of the instance keyed by one u32 (lookup 0), or the status.
    NTSTATUS State(ULONG64 correlator, ULONG key, SHORT *state, USHORT lookup = 0)
    {
        const CORRELATOR_BUS_CONTEXT bus{&m_Bus};
        const CORRELATOR_KEY_VALUE value{3, &key, sizeof(key)};
        return m_Manager->QueryState(&bus, correlator, lookup, 1, &value, state);
    }

private:
    static NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
    {
        if (s_Bus == nullptr) {
            *object = nullptr;
            return STATUS_EVENT_BUS_NOT_ACTIVE;
        }
        s_Bus->AddRef();
        *object = static_cast<IEventBus *>(s_Bus);
        return STATUS_SUCCESS;
    }
    static inline CmBus *s_Bus = nullptr;

    CompiledConfiguration m_Config;
    ProgramContext m_Program;
    CmBus m_Bus;
    CorrelatorManager *m_Manager = nullptr;
    NTSTATUS m_Status = STATUS_UNSUCCESSFUL;
    std::vector<std::unique_ptr<content::ResolvedRecord>> m_Records;
};

// A correlator keyed by the pid (lookup 0, instance table 0), two
// accumulators and one data slot capturing the image; states x columns
// transitions, all {0, none} until set.
inline content::CmCorrelatorSpec KeyedByPid(uint64_t id, uint16_t states, uint16_t columns)
{
    content::CmCorrelatorSpec c;
    c.Id = id;
    content::CmLookupSpec lookup;
    lookup.IndexFields = {kCmPid};
    lookup.InstanceTable = 0;
    lookup.Accumulators = 2;
    lookup.DataSlots = 1;
    lookup.DataFields = {kCmImage};
    c.Lookups.push_back(lookup);
    c.Size(states, columns);
    return c;
}

inline content::CmActionSpec Action(uint16_t code, uint64_t value, uint16_t accumulator = 0)
{
    content::CmActionSpec action;
    action.Code = code;
    action.Value = value;
    action.Accumulator = accumulator;
    return action;
}

} // namespace qv::testing
