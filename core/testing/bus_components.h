#pragma once
// Components for tests of the event bus: one recording class that answers
// the receiver, filter, source, configuration and push interfaces its class
// id selects, a journal every instance writes to, and hooks through which a
// test decides what a filter answers, what a receiver does with an event and
// what a source's start gives. Each component is named by its configuration
// record (the bytes of `utf8 "name"`); one without a record is "", and
// event sources, which get none, are "S1", "S2", ... in creation order.
//
// Hooks are set before the bus dispatches and read without a lock while it
// does; the journal takes its own lock.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/class_table.h"
#include "core/event.h"
#include "core/event_bus.h"
#include "core/event_components.h"
#include "runtime/base/pool.h"
#include "runtime/base/telemetry_services.h"

namespace qv::testing {

// Class ids of the test components (numbers in a test configuration's module).
inline constexpr ULONG CLID_TestReceiver = 0x7E000001;     // IEventReceiver
inline constexpr ULONG CLID_TestReceiverEx = 0x7E000002;   // IEventReceiverEx
inline constexpr ULONG CLID_TestReceiverBoth = 0x7E000003; // both receiver forms
inline constexpr ULONG CLID_TestFilter = 0x7E000004;       // IEventFilter
inline constexpr ULONG CLID_TestSource = 0x7E000005;       // EventSource
inline constexpr ULONG CLID_TestTransacted = 0x7E000006;   // receiver, IConfigurableTransacted, ISingletonComponent
inline constexpr ULONG CLID_TestSingleton = 0x7E000007;    // receiver, IConfigurable, ISingletonComponent
inline constexpr ULONG CLID_TestBare = 0x7E000008;         // IObject only
inline constexpr ULONG CLID_TestProvider = 0x7E000009;     // answers IID_TestProvided
inline constexpr ULONG CLID_TestFailing = 0x7E00000A;      // its factory fails
inline constexpr ULONG CLID_TestTelemetry = 0x7E00000B;    // receiver that owns a telemetry controller

// What the provider hands out as a restricted interface.
inline constexpr ULONG IID_TestProvided = 52001;
class ITestProvided : public virtual IObject {
public:
    virtual ULONG Answer() = 0;

protected:
    ~ITestProvided() = default;
};

struct BusJournalEntry {
    std::string Component;
    std::string What; // "event", "filter", "start", "stop", "prepare", "commit", "abort", "committed", "push"
    ULONG EventId = 0;
    ULONG64 Cookie = 0;
    bool Deferred = false; // handed over without loop indexes (on an "evdefer" worker)
    bool HasLoopIndexes = false;
    pthread_t Thread = 0;
    std::string ThreadName;
    std::string Detail;
};

inline std::string ThisThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

using ReceiverHook = std::function<void(const std::string &name, const EVENT_DISPATCH_INFO *info, IEvent *event,
                                        ULONG64 cookie)>;
using FilterHook = std::function<bool(const std::string &name, const EVENT_DISPATCH_INFO *info, IEvent *event)>;

// The journal and the hooks, one per test process; Reset between tests.
class BusTestState {
public:
    static BusTestState &Get()
    {
        static BusTestState state;
        return state;
    }

    void Reset()
    {
        std::lock_guard lock(m_Lock);
        m_Entries.clear();
        m_ReceiverHooks.clear();
        m_FilterHooks.clear();
        m_StartResults.clear();
        m_PrepareResults.clear();
        m_ConfigureResults.clear();
        m_RecordFilters = true;
        m_RecordEvents = true;
        Sources.store(0);
    }

    void Record(BusJournalEntry entry)
    {
        std::lock_guard lock(m_Lock);
        m_Entries.push_back(std::move(entry));
    }
    std::vector<BusJournalEntry> Entries() const
    {
        std::lock_guard lock(m_Lock);
        return m_Entries;
    }
    void ClearJournal()
    {
        std::lock_guard lock(m_Lock);
        m_Entries.clear();
    }
    // "name" for each event handed to a receiver, in order ("name~" when deferred).
    std::vector<std::string> Deliveries() const
    {
        std::vector<std::string> out;
        for (const BusJournalEntry &entry : Entries()) {
            if (entry.What == "event") {
                out.push_back(entry.Component + (entry.Deferred ? "~" : ""));
            }
        }
        return out;
    }
    size_t Count(const std::string &component, const std::string &what) const
    {
        const auto entries = Entries();
        return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const BusJournalEntry &e) {
            return e.Component == component && e.What == what;
        }));
    }
    // Journal steps other than events and filters, "name:what" in order.
    std::vector<std::string> Steps() const
    {
        std::vector<std::string> out;
        for (const BusJournalEntry &entry : Entries()) {
            if (entry.What != "event" && entry.What != "filter") {
                out.push_back(entry.Component + ":" + entry.What + (entry.Detail.empty() ? "" : ":" + entry.Detail));
            }
        }
        return out;
    }

    // Hooks by component name; a filter without one answers true. The bus's
    // workers look them up while a test sets or resets them, so both sides
    // take the lock and a lookup hands out a copy.
    void OnEvent(const std::string &name, ReceiverHook hook)
    {
        std::lock_guard lock(m_Lock);
        m_ReceiverHooks[name] = std::move(hook);
    }
    void OnFilter(const std::string &name, FilterHook hook)
    {
        std::lock_guard lock(m_Lock);
        m_FilterHooks[name] = std::move(hook);
    }
    void SetFilterResult(const std::string &name, bool result)
    {
        OnFilter(name, [result](const std::string &, const EVENT_DISPATCH_INFO *, IEvent *) { return result; });
    }
    void SetStartResult(const std::string &name, NTSTATUS status) { m_StartResults[name] = status; }
    void SetPrepareResult(const std::string &name, NTSTATUS status) { m_PrepareResults[name] = status; }
    void SetConfigureResult(const std::string &name, NTSTATUS status) { m_ConfigureResults[name] = status; }
    // Benchmarks turn off the journal's filter entries, and those that count
    // deliveries in their own hooks its event entries: an entry per event
    // (with the thread's name, a system call) is the harness's cost, not the
    // bus's, and the journal would grow for the whole run. Hooks still run.
    void RecordFilters(bool on) { m_RecordFilters = on; }
    bool RecordsFilters() const { return m_RecordFilters; }
    void RecordEvents(bool on) { m_RecordEvents = on; }
    bool RecordsEvents() const { return m_RecordEvents; }

    ReceiverHook ReceiverHookFor(const std::string &name) const
    {
        std::lock_guard lock(m_Lock);
        const auto found = m_ReceiverHooks.find(name);
        return found != m_ReceiverHooks.end() ? found->second : ReceiverHook{};
    }
    FilterHook FilterHookFor(const std::string &name) const
    {
        std::lock_guard lock(m_Lock);
        const auto found = m_FilterHooks.find(name);
        return found != m_FilterHooks.end() ? found->second : FilterHook{};
    }
    NTSTATUS StartResult(const std::string &name) const
    {
        const auto found = m_StartResults.find(name);
        return found != m_StartResults.end() ? found->second : STATUS_SUCCESS;
    }
    NTSTATUS PrepareResult(const std::string &name) const
    {
        const auto found = m_PrepareResults.find(name);
        return found != m_PrepareResults.end() ? found->second : STATUS_SUCCESS;
    }
    NTSTATUS ConfigureResult(const std::string &name) const
    {
        const auto found = m_ConfigureResults.find(name);
        return found != m_ConfigureResults.end() ? found->second : STATUS_SUCCESS;
    }

    std::atomic<LONG> LiveComponents{0};
    std::atomic<ULONG> Sources{0};

private:
    mutable std::mutex m_Lock;
    std::vector<BusJournalEntry> m_Entries;
    std::map<std::string, ReceiverHook> m_ReceiverHooks;
    std::map<std::string, FilterHook> m_FilterHooks;
    std::map<std::string, NTSTATUS> m_StartResults;
    std::map<std::string, NTSTATUS> m_PrepareResults;
    std::map<std::string, NTSTATUS> m_ConfigureResults;
    bool m_RecordFilters = true;
    bool m_RecordEvents = true;
};

// One class for every test component; the class id picks the interfaces.
class TestBusComponent final : public ObjectBase,
                               public IEventReceiver,
                               public IEventReceiverEx,
                               public IEventFilter,
                               public EventSource,
                               public IConfigurable,
                               public IConfigurableTransacted,
                               public ISingletonComponent,
                               public IInterfaceReceiver,
                               public ITestProvided {
public:
    TestBusComponent(ComponentContext *context, ULONG classId) : ObjectBase(context), m_ClassId(classId)
    {
        BusTestState::Get().LiveComponents.fetch_add(1);
        if (classId == CLID_TestSource) {
            // Sources get no configuration: named in creation order.
            m_Name = "S" + std::to_string(BusTestState::Get().Sources.fetch_add(1) + 1);
        }
        if (classId == CLID_TestTelemetry) {
            static constexpr UNICODE_STRING kName = RTL_CONSTANT_STRING(u"TestComponent");
            if (!NT_SUCCESS(QvMakeTelemetryController(&kName, &m_Telemetry))) {
                m_Telemetry = nullptr;
            }
        }
    }
    ~TestBusComponent() override
    {
        if (m_Telemetry != nullptr) {
            m_Telemetry->Deactivate();
            m_Telemetry->Release();
        }
        BusTestState::Get().LiveComponents.fetch_sub(1);
    }

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override
    {
        const bool receiver = m_ClassId == CLID_TestReceiver || m_ClassId == CLID_TestReceiverBoth ||
                              m_ClassId == CLID_TestTransacted || m_ClassId == CLID_TestSingleton ||
                              m_ClassId == CLID_TestTelemetry;
        const bool transacted = m_ClassId == CLID_TestTransacted;
        switch (interfaceId) {
        case IID_IObject:
            return GiveInterface(static_cast<IObject *>(static_cast<IEventReceiver *>(this)), object);
        case IID_IEventReceiver:
            if (receiver) {
                return GiveInterface(static_cast<IEventReceiver *>(this), object);
            }
            break;
        case IID_IEventReceiverEx:
            if (m_ClassId == CLID_TestReceiverEx || m_ClassId == CLID_TestReceiverBoth) {
                return GiveInterface(static_cast<IEventReceiverEx *>(this), object);
            }
            break;
        case IID_IEventFilter:
            if (m_ClassId == CLID_TestFilter) {
                return GiveInterface(static_cast<IEventFilter *>(this), object);
            }
            break;
        case IID_IEventSource:
            if (m_ClassId == CLID_TestSource) {
                return GiveInterface(static_cast<EventSource *>(this), object);
            }
            break;
        case IID_IConfigurable:
            if (!transacted && m_ClassId != CLID_TestBare) {
                return GiveInterface(static_cast<IConfigurable *>(this), object);
            }
            break;
        case IID_IConfigurableTransacted:
            if (transacted) {
                return GiveInterface(static_cast<IConfigurableTransacted *>(this), object);
            }
            break;
        case IID_ISingletonComponent:
            if (transacted || m_ClassId == CLID_TestSingleton) {
                return GiveInterface(static_cast<ISingletonComponent *>(this), object);
            }
            break;
        case IID_IInterfaceReceiver:
            if (m_ClassId != CLID_TestBare) {
                return GiveInterface(static_cast<IInterfaceReceiver *>(this), object);
            }
            break;
        case IID_TestProvided:
            if (m_ClassId == CLID_TestProvider) {
                return GiveInterface(static_cast<ITestProvided *>(this), object);
            }
            break;
        case IID_ITelemetryController:
            if (m_Telemetry != nullptr) {
                m_Telemetry->AddRef();
                *object = static_cast<ITelemetryComponent *>(m_Telemetry);
                return STATUS_SUCCESS;
            }
            break;
        default:
            break;
        }
        return RefuseInterface(object);
    }

    void HandleEvent(const EVENT_DISPATCH_INFO *info, IEvent *event, ULONG cookie) override
    {
        Handle(info, event, cookie);
    }
    void HandleEvent(const EVENT_DISPATCH_INFO *info, IEvent *event, ULONG64 cookie) override
    {
        Handle(info, event, cookie);
    }

    UCHAR Filter(const EVENT_DISPATCH_INFO *info, IEvent *event) override
    {
        BusTestState &state = BusTestState::Get();
        const FilterHook hook = state.FilterHookFor(m_Name);
        const bool result = hook ? hook(m_Name, info, event) : true;
        if (state.RecordsFilters()) {
            BusJournalEntry entry;
            entry.Component = m_Name;
            entry.What = "filter";
            entry.EventId = event->GetEventId();
            entry.HasLoopIndexes = info->LoopIndexes != nullptr;
            entry.Thread = pthread_self();
        entry.ThreadName = ThisThreadName();
            entry.Detail = result ? "yes" : "no";
            state.Record(std::move(entry));
        }
        return result ? 1 : 0;
    }

    NTSTATUS OnStart() override
    {
        Step("start");
        return BusTestState::Get().StartResult(m_Name);
    }
    NTSTATUS OnStop() override
    {
        Step("stop");
        return STATUS_SUCCESS;
    }

    NTSTATUS SetConfiguration(const void *configuration, SIZE_T size) override
    {
        m_Name.assign(static_cast<const char *>(configuration), size);
        return BusTestState::Get().ConfigureResult(m_Name);
    }
    NTSTATUS PrepareSetConfiguration(const void *configuration, SIZE_T size, ComponentContext *,
                                     IEventBus *bus) override
    {
        m_Name.assign(static_cast<const char *>(configuration), size);
        Step("prepare", bus != nullptr ? "bus" : "");
        return BusTestState::Get().PrepareResult(m_Name);
    }
    void CommitSetConfiguration(const void *configuration, SIZE_T size, ComponentContext *) override
    {
        Step("commit", std::string(static_cast<const char *>(configuration), size));
    }
    void AbortSetConfiguration() override { Step("abort"); }
    void OnConfigurationCommitted(ComponentContext *) override { Step("committed"); }
    NTSTATUS PushInterface(ULONG classId, ULONG interfaceId, void *pointer) override
    {
        char detail[64];
        snprintf(detail, sizeof(detail), "%08x/%u/%u", classId, interfaceId,
                 pointer != nullptr && interfaceId == IID_TestProvided
                     ? static_cast<ITestProvided *>(pointer)->Answer()
                     : 0u);
        Step("push", detail);
        return STATUS_SUCCESS;
    }
    ULONG Answer() override { return 42; }

    const std::string &Name() const { return m_Name; }

private:
    void Handle(const EVENT_DISPATCH_INFO *info, IEvent *event, ULONG64 cookie)
    {
        BusTestState &state = BusTestState::Get();
        if (state.RecordsEvents()) {
            BusJournalEntry entry;
            entry.Component = m_Name;
            entry.What = "event";
            entry.EventId = event->GetEventId();
            entry.Cookie = cookie;
            entry.Deferred = info->LoopIndexes == nullptr;
            entry.HasLoopIndexes = info->LoopIndexes != nullptr;
            entry.Thread = pthread_self();
            entry.ThreadName = ThisThreadName();
            state.Record(std::move(entry));
        }
        if (const ReceiverHook hook = state.ReceiverHookFor(m_Name)) {
            hook(m_Name, info, event, cookie);
        }
    }
    void Step(const char *what, std::string detail = {})
    {
        BusJournalEntry entry;
        entry.Component = m_Name;
        entry.What = what;
        entry.Thread = pthread_self();
        entry.ThreadName = ThisThreadName();
        entry.Detail = std::move(detail);
        BusTestState::Get().Record(std::move(entry));
    }

    ULONG m_ClassId;
    std::string m_Name;
    ITelemetryController *m_Telemetry = nullptr;
};

inline NTSTATUS CreateFailingTestComponent(ComponentContext *, IObject **object)
{
    *object = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
}

// The class table of bus tests: the bus itself, populate events and the
// test components.
inline const CLASS_TABLE_ENTRY kBusTestClassTable[] = {
    {CLID_EventBus, CreateEventBus},
    {CLID_TestReceiver, CreatePlain<TestBusComponent, CLID_TestReceiver>},
    {CLID_TestReceiverEx, CreatePlain<TestBusComponent, CLID_TestReceiverEx>},
    {CLID_TestReceiverBoth, CreatePlain<TestBusComponent, CLID_TestReceiverBoth>},
    {CLID_TestFilter, CreatePlain<TestBusComponent, CLID_TestFilter>},
    {CLID_TestSource, CreatePlain<TestBusComponent, CLID_TestSource>},
    {CLID_TestTransacted, CreatePlain<TestBusComponent, CLID_TestTransacted>},
    {CLID_TestSingleton, CreatePlain<TestBusComponent, CLID_TestSingleton>},
    {CLID_TestBare, CreatePlain<TestBusComponent, CLID_TestBare>},
    {CLID_TestProvider, CreatePlain<TestBusComponent, CLID_TestProvider>},
    {CLID_TestFailing, CreateFailingTestComponent},
    {CLID_TestTelemetry, CreatePlain<TestBusComponent, CLID_TestTelemetry>},
};

// An event of a given id whose Marshal gives a chosen status; its fields are
// those of EventFieldList.
class TestEvent final : public EventFieldList {
public:
    TestEvent(ULONG eventId, NTSTATUS marshalResult) : SharedObjectBase(nullptr), EventFieldList(nullptr, eventId),
                                                       m_MarshalResult(marshalResult)
    {
    }
    NTSTATUS Marshal() override
    {
        m_MarshalCount.fetch_add(1);
        return m_MarshalResult;
    }
    ULONG MarshalCount() const { return m_MarshalCount.load(); }

private:
    NTSTATUS m_MarshalResult;
    std::atomic<ULONG> m_MarshalCount{0};
};

// A new event with one reference, in a pool block of the object tag.
inline IEvent *MakeTestEvent(ULONG eventId, NTSTATUS marshalResult = STATUS_SUCCESS)
{
    TestEvent *event = new (QvNonPaged, QV_TAG_OBJECT) TestEvent(eventId, marshalResult);
    return event != nullptr ? static_cast<IEvent *>(event) : nullptr;
}

} // namespace qv::testing
