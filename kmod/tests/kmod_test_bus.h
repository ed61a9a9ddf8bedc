#pragma once
// A bus for the back end's tests: the manifest of a small inline
// configuration, the program's component manager with a context from its
// module, throws recorded under a lock (the read threads throw from their own
// thread) with a wait for a count, and the bus installed as the active one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/collections/cc_format_factory.h"
#include "core/component_manager.h"
#include "core/event.h"
#include "core/event_codec.h"
#include "core/populate_event.h"
#include "core/testing/compiled_configuration.h"
#include "core/testing/manifest_bus.h"

namespace kmod_test {

inline constexpr USHORT kBlobField = 9;
inline constexpr USHORT kCountField = 2;
inline constexpr ULONG kBlobEvent = 0x31000010;
inline constexpr ULONG kCountEvent = 0x31000011;
inline constexpr ULONG kModulesLoaded = 0x30800613;
inline constexpr ULONG kBridgeStatus = 0x30800442;
inline constexpr ULONG kSyntheticLoadImage = 0x310002A2;
inline constexpr ULONG kRundownComplete = 0x308009AA;

inline const char *const kBusSource = R"(
    module "sarnel-sensor" version "1" kind 1 flags 0 {
        class 0x3F9 class 0x40D class 0x448 class 0x44B class 0x487
    }
    filter Pass 0x3F9
    receiver Sink 0x3F9
    field 1 ContextTimeStamp type 1 wire 0
    field 2 Count type 3 wire 0
    field 9 Blob type 0x400F wire 2
    field 1442 BridgeStatus type 11 wire 0
    event 0x30800613 KernelModulesLoaded { }
    event 0x30800442 BusBridgeStatus { BridgeStatus }
    event 0x31000010 KernelBlob { Blob }
    event 0x31000011 KernelCount { Count optional }
    field 13 ImageFileName type 0x2006 wire 2
    field 3510 ModuleName type 0x2006 wire 2
    field 4174 ModuleUseCount type 1 wire 0
    field 4175 ModuleSize type 1 wire 0
    field 4176 ModuleDependencies type 0x2006 wire 2
    field 4177 ModuleLoadAddress type 1 wire 0
    field 4194 ModuleRundownResult type 3 wire 0
    event 0x310002A2 SyntheticLoadImage {
        ContextTimeStamp optional ModuleName ModuleSize ModuleUseCount ModuleLoadAddress ModuleDependencies ImageFileName
    }
    event 0x308009AA KernelImageRundownComplete { ContextTimeStamp optional ModuleRundownResult }
    route KernelCount { node Pass { yes { now Sink } no { } } }
)";

class LockedBus : public qv::testing::ManifestBus {
public:
    using ManifestBus::ManifestBus;
    ~LockedBus() { Clear(); }

    void ThrowEvent(IEvent *event) override { Record(event); }
    void ThrowEventNow(IEvent *event) override { Record(event); }

    // Waits until count events were thrown (10 s at most).
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        return m_Changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_Events.size() >= count; });
    }
    std::vector<ULONG> Ids()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<ULONG> ids;
        for (IEvent *event : m_Events) {
            ids.push_back(event->GetEventId());
        }
        return ids;
    }
    // The n-th event (the bus keeps its reference).
    IEvent *At(size_t n)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return n < m_Events.size() ? m_Events[n] : nullptr;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Events.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        for (IEvent *event : m_Events) {
            event->Release();
        }
        m_Events.clear();
    }

private:
    void Record(IEvent *event)
    {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Events.push_back(event);
        }
        m_Changed.notify_all();
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<IEvent *> m_Events;
};

class KmodBusHarness {
public:
    KmodBusHarness() : m_Configuration(kBusSource), m_Bus(m_Configuration.Manifest())
    {
        if (!m_Configuration.Ok()) {
            m_Error = m_Configuration.Error();
            return;
        }
        InitializeContextCollections();
        ComponentModelInitHook();
        NTSTATUS status = CreateComponentManager(&m_Manager, &m_Handle);
        if (NT_SUCCESS(status)) {
            status = m_Manager->InitializeComponents(m_Configuration.Sub(), &m_Context);
        }
        if (!NT_SUCCESS(status)) {
            m_Error = "set-up failed: " + std::to_string(static_cast<ULONG>(status));
            return;
        }
        m_Bus.SetContext(m_Context);
        s_Active = &m_Bus;
        SetActiveEventBusRoutine(&ActiveBus);
    }
    ~KmodBusHarness()
    {
        SetActiveEventBusRoutine(nullptr);
        s_Active = nullptr;
        m_Bus.Clear();
        if (m_Manager != nullptr) {
            if (m_Context != nullptr) {
                m_Manager->UninitializeComponents(m_Context);
            }
            m_Manager->Release();
        }
        ComponentModelUninitHook();
    }
    KmodBusHarness(const KmodBusHarness &) = delete;
    KmodBusHarness &operator=(const KmodBusHarness &) = delete;

    bool Ok() const { return m_Error.empty(); }
    const std::string &Error() const { return m_Error; }
    LockedBus *Bus() { return &m_Bus; }
    ComponentContext *Context() { return m_Context; }

    // A completed event (one reference) with the blob, or with the count.
    IEvent *BlobEvent(ULONG size, UCHAR fill = 0x5A)
    {
        std::vector<UCHAR> bytes(size, fill);
        SIZED_BUFFER blob{size, bytes.data()};
        return Make(kBlobEvent, kBlobField, &blob);
    }
    IEvent *CountEvent(ULONG count) { return Make(kCountEvent, kCountField, &count); }
    IEvent *EmptyEvent(ULONG eventId) { return Make(eventId, 0, nullptr); }
    IEvent *FieldEvent(ULONG eventId, USHORT field, const void *value) { return Make(eventId, field, value); }

    // The event's encoded fields.
    std::vector<UCHAR> Encode(IEvent *event)
    {
        ULONG size = 0;
        (void)SerializeEvent(&m_Bus, event, nullptr, 0, 0, &size);
        std::vector<UCHAR> bytes(size);
        ULONG written = 0;
        if (!NT_SUCCESS(SerializeEvent(&m_Bus, event, bytes.data(), size, 0, &written))) {
            return {};
        }
        bytes.resize(written);
        return bytes;
    }

private:
    static NTSTATUS ActiveBus(ComponentContext *, ULONG, void **object)
    {
        s_Active->AddRef();
        *object = static_cast<IEventBus *>(s_Active);
        return STATUS_SUCCESS;
    }

    IEvent *Make(ULONG eventId, USHORT field, const void *value)
    {
        void *object = nullptr;
        if (!NT_SUCCESS(
                ComponentContextOps.CreateInstance(m_Context, CLID_PopulateEvent, IID_IPopulateEvent, &object))) {
            return nullptr;
        }
        auto *populate = static_cast<IPopulateEvent *>(object);
        IEvent *event = nullptr;
        if (NT_SUCCESS(populate->InitializeEvent(eventId, &m_Bus)) &&
            (field == 0 || NT_SUCCESS(populate->FastPopulateField(field, value, ULONG{0})))) {
            (void)populate->CompleteEvent(&event, COMPLETE_EVENT_ALLOW_MISSING);
        }
        populate->Release();
        return event;
    }

    static inline LockedBus *s_Active = nullptr;
    qv::testing::CompiledConfiguration m_Configuration;
    LockedBus m_Bus;
    std::string m_Error;
    IComponentManager *m_Manager = nullptr;
    ModuleHandle m_Handle = nullptr;
    ComponentContext *m_Context = nullptr;
};

} // namespace kmod_test
