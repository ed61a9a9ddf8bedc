// The configuration manager: the first configuration, building, activating
// and replacing buses, and the current bus for every component. Switching
// on the ConfigLoader thread is in config_switch.cpp.

#include "core/config_manager.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/config_blob.h"
#include "core/content_channels.h"
#include "core/crash_loop_guard.h"
#include "core/event_router.h"
#include "core/populate_event.h"
#include "core/throw_event.h"
#include "runtime/base/holders.h"
#include "runtime/base/pool.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/base/trace.h"
#include "runtime/sync/callbacks.h"
#include "runtime/text/strings.h"
#include "runtime/text/utf.h"

namespace {

std::atomic<ConfigurationManager *> g_Manager{nullptr};
// Callers of GetActiveEventBus and of the loader factory hold it while they
// use the manager, so its destruction waits for them.
RundownProtection g_ManagerRundown;

// Key of the callbacks told that the manager is up.
constexpr ULONG kCallbackKeyConfigurationManager = 7;
// How often a replaced bus's count is checked, and how often the wait is logged.
constexpr ULONG kBusReleasePollMilliseconds = 10;
constexpr ULONG kBusReleaseLogMilliseconds = 15000;

const UNICODE_STRING kNameZero = RTL_CONSTANT_STRING(u"Zero");
const UNICODE_STRING kNameSafemode = RTL_CONSTANT_STRING(u"Safemode");

// Buses left behind at shutdown because something still held them; kept
// reachable and never freed (their holders may still use them).
struct ABANDONED_BUS {
    IEventBus *Bus;
    ComponentContext *Context;
    void *Blob;
};
constexpr ULONG kMaxAbandoned = 16;
ABANDONED_BUS g_Abandoned[kMaxAbandoned];
std::atomic<ULONG> g_AbandonedCount{0};

ULONG64 WallClock1601()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return PopulateEvent::HookTimeStamp(now.tv_sec, now.tv_nsec);
}

void SleepMilliseconds(ULONG milliseconds)
{
    timespec delay{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

NTSTATUS CreatePopulateEventIn(ComponentContext *context, IPopulateEvent **event)
{
    *event = nullptr;
    return CreateEventPopulator(context, event);
}

const ConfigBlobHeader *Header(const void *blob) { return static_cast<const ConfigBlobHeader *>(blob); }

// The fields every configuration event takes from the blob header.
struct HeaderValues {
    ULONG Version;
    USHORT ConfigurationId;
    USHORT Value127;
    ULONG Build;
    ULONG Value129;
};

HeaderValues ReadHeaderValues(const void *blob)
{
    const ConfigBlobHeader *header = Header(blob);
    return {header->Version, header->ConfigurationId, header->HeaderValue127, header->Build, header->HeaderValue129};
}

NTSTATUS PopulateConfigurationLoaded(IPopulateEvent *event, IEventBus *bus, const HeaderValues &values,
                                     PCUNICODE_STRING name, ULONG mode, const UCHAR *requestId, ULONG64 time,
                                     IEvent **completed)
{
    NTSTATUS status = event->InitializeEvent(EVENT_CONFIGURATION_LOADED, bus);
    if (NT_SUCCESS(status)) {
        status = event->FastPopulateField(
            FIELD_CONTEXT_TIME_STAMP, &time, ULONG{FIELD_CONFIGURATION_FORMAT_VERSION}, &values.Version,
            ULONG{FIELD_CONFIGURATION_ID}, &values.ConfigurationId, ULONG{FIELD_CONFIGURATION_HEADER_VALUE},
            &values.Value127, ULONG{FIELD_CONFIGURATION_BUILD}, &values.Build, ULONG{FIELD_CONFIGURATION_HEADER_VALUE2},
            &values.Value129, ULONG{FIELD_CONFIGURATION_NAME}, name, ULONG{FIELD_CONFIG_MODE_VALUE}, &mode, ULONG{0});
    }
    if (NT_SUCCESS(status) && requestId != nullptr) {
        SIZED_BUFFER buffer{CONFIG_REQUEST_ID_SIZE, const_cast<PUCHAR>(requestId)};
        status = event->SetFieldData(FIELD_REQUEST_ID, &buffer);
    }
    if (NT_SUCCESS(status)) {
        status = event->CompleteEvent(completed, COMPLETE_EVENT_REPORT);
    }
    return status;
}

NTSTATUS PopulateUserModeConfigurationLoaded(IPopulateEvent *event, IEventBus *bus, const HeaderValues &values,
                                             PCUNICODE_STRING name, ULONG64 time, IEvent **completed)
{
    NTSTATUS status = event->InitializeEvent(EVENT_USER_MODE_CONFIGURATION_LOADED, bus);
    if (NT_SUCCESS(status)) {
        status = event->FastPopulateField(FIELD_CONTEXT_TIME_STAMP, &time, ULONG{FIELD_CONFIGURATION_FORMAT_VERSION},
                                          &values.Version, ULONG{FIELD_CONFIGURATION_HEADER_VALUE}, &values.Value127,
                                          ULONG{FIELD_CONFIGURATION_BUILD}, &values.Build,
                                          ULONG{FIELD_CONFIGURATION_HEADER_VALUE2}, &values.Value129,
                                          ULONG{FIELD_CONFIGURATION_NAME}, name, ULONG{0});
    }
    if (NT_SUCCESS(status)) {
        status = event->CompleteEvent(completed, COMPLETE_EVENT_REPORT);
    }
    return status;
}

// Deactivates and signals a bus that is being replaced; the private view is
// given back before the slot is marked retired.
void StopRetiringBus(IEventBus *bus)
{
    RefHolder<IEventBusPrivate> busPrivate;
    const NTSTATUS status = bus->QueryInterface(IID_IEventBusPrivate, busPrivate.put_void());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't get EventBus private interface: %!STATUS!", status);
        return;
    }
    busPrivate->Deactivate();
    busPrivate->SignalStop();
}

} // namespace

NTSTATUS ReadBuiltInConfiguration(ULONG index, void **blob)
{
    *blob = nullptr;
    const UCHAR *data = nullptr;
    ULONG length = 0;
    NTSTATUS status = ReadEmbeddedConfiguration(index, &data, &length);
    if (NT_SUCCESS(status)) {
        status = PrepareConfiguration(data, length, blob);
    }
    return status;
}

// ---- Object ------------------------------------------------------------------

ConfigurationManager::ConfigurationManager(IErrorManager *errorManager, IComponentManager *componentManager,
                                           ModuleHandle moduleHandle, const CONFIGURATION_MANAGER_OPTIONS *options)
    : ObjectBase(nullptr),
      m_ErrorManager(errorManager),
      m_ComponentManager(componentManager),
      m_ModuleHandle(moduleHandle),
      m_Slots{},
      m_CurrentSlot(-1),
      m_Pending(nullptr),
      m_LoaderThread(0),
      m_LoaderRunning(FALSE),
      m_Exiting(FALSE),
      m_SwitchPrevented(FALSE),
      m_ReadConfiguration(options != nullptr && options->ReadConfiguration != nullptr ? options->ReadConfiguration
                                                                                       : ReadBuiltInConfiguration),
      m_BusReleaseWaitMilliseconds(options != nullptr && options->BusReleaseWaitMilliseconds != 0
                                       ? options->BusReleaseWaitMilliseconds
                                       : CONFIG_MANAGER_DEFAULT_BUS_RELEASE_WAIT_MS)
{
    if (m_ErrorManager != nullptr) {
        m_ErrorManager->AddRef();
    }
    if (m_ComponentManager != nullptr) {
        m_ComponentManager->AddRef();
    }
}

ConfigurationManager::~ConfigurationManager()
{
    ReleaseInterface(m_ComponentManager);
    ReleaseInterface(m_ErrorManager);
}

NTSTATUS ConfigurationManager::QueryInterface(ULONG interfaceId, void **object)
{
    switch (interfaceId) {
    case IID_IObject:
        return GiveInterface(static_cast<IObject *>(this), object);
    case IID_IEventReceiver:
        return GiveInterface(static_cast<IEventReceiver *>(this), object);
    case IID_IConfigurationLoader:
        return GiveInterface(static_cast<IConfigurationLoader *>(this), object);
    case IID_IConfigurationManagerReserved:
        return GiveInterface(static_cast<IConfigurationManagerReserved *>(this), object);
    default:
        return RefuseInterface(object);
    }
}

LONG ConfigurationManager::CurrentSlot()
{
    m_SlotsLock.AcquireShared();
    const LONG current = m_CurrentSlot;
    m_SlotsLock.ReleaseShared();
    return current;
}

ULONG ConfigurationManager::OccupiedSlots()
{
    ULONG count = 0;
    m_SlotsLock.AcquireShared();
    for (const BUS_SLOT &slot : m_Slots) {
        count += slot.Bus != nullptr ? 1 : 0;
    }
    m_SlotsLock.ReleaseShared();
    return count;
}

// ---- Start and stop ------------------------------------------------------------

NTSTATUS ConfigurationManager::Setup()
{
    NTSTATUS status = m_SlotsLock.Initialize();
    if (NT_SUCCESS(status)) {
        status = m_LoaderLock.Initialize();
    }
    if (NT_SUCCESS(status)) {
        status = m_ActivationLock.Initialize();
    }
    return NT_SUCCESS(status) ? Initialize() : status;
}

NTSTATUS ConfigurationManager::Initialize()
{
    ULONG index = EMBEDDED_CONFIG_ZERO;
    PCUNICODE_STRING name = &kNameZero;
    ULONG mode = CONFIG_MODE_NORMAL_START;
    if (IsCrashLoopDetected()) {
        index = EMBEDDED_CONFIG_SAFEMODE;
        name = &kNameSafemode;
        mode = CONFIG_MODE_CRASH_LOOP;
    }

    ANSI_STRING ansiName{};
    NTSTATUS status = RtlUnicodeStringToAnsiString(&ansiName, name, TRUE);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Could not convert to ansi string %!STATUS!", status);
    }
    const char *printable = NT_SUCCESS(status) ? ansiName.Buffer : "<err>";

    void *blob = nullptr;
    status = m_ReadConfiguration(index, &blob);
    if (!NT_SUCCESS(status)) {
        ErrorManagerPrintMessage(TRACE_LEVEL_INFORMATION, CLID_ConfigurationLoaderActor,
                                 "Error reading config %d: %x", static_cast<int>(index),
                                 static_cast<unsigned>(status));
    } else {
        status = LoadNewConfiguration(blob, name, mode, nullptr);
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Error loading config %d: %!STATUS!", static_cast<int>(index), status);
            ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_ConfigurationLoaderActor,
                                     "Error loading config %s %d: %x", printable,
                                     static_cast<int>(index), static_cast<unsigned>(status));
        }
    }
    if (ansiName.Buffer != nullptr) {
        RtlFreeAnsiString(&ansiName);
    }
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Initialize failure, calling Finalize: %!STATUS!", status);
        ErrorManagerPrintMessage(TRACE_LEVEL_ERROR, CLID_ConfigurationLoaderActor,
                                 "Initilize Configuration failed. %x",
                                 static_cast<unsigned>(status));
        Finalize();
    }
    return status;
}

void ConfigurationManager::Finalize()
{
    NewConfiguration *pending = nullptr;
    if (m_LoaderLock.m_State == STATUS_SUCCESS) {
        m_LoaderLock.AcquireExclusive();
        m_Exiting = TRUE;
        pending = m_Pending;
        m_Pending = nullptr;
        m_LoaderLock.ReleaseExclusive();
    }
    if (pending != nullptr) {
        FreeNewConfiguration(pending);
    }
    // No new loader starts once exiting is set, so the handle is stable.
    QvWaitForThread(&m_LoaderThread, nullptr);

    if (m_SlotsLock.m_State == STATUS_SUCCESS && m_ActivationLock.m_State == STATUS_SUCCESS) {
        RecursiveMutexGuard activation(m_ActivationLock);
        for (;;) {
            LONG found = -1;
            m_SlotsLock.AcquireShared();
            for (ULONG i = 0; i < CONFIG_MANAGER_BUS_SLOTS; ++i) {
                if (m_Slots[i].Bus != nullptr) {
                    found = static_cast<LONG>(i);
                    break;
                }
            }
            m_SlotsLock.ReleaseShared();
            if (found < 0) {
                break;
            }
            const NTSTATUS status = FinalizeBus(static_cast<ULONG>(found), true);
            if (status != STATUS_SUCCESS) {
                QV_TRACE(TRACE_LEVEL_ERROR, "FinalizeBus error: %!STATUS!", status);
                AbandonSlot(static_cast<ULONG>(found));
            }
        }
    }
    ReleaseInterface(m_ComponentManager);
}

// ---- The current bus ---------------------------------------------------------------

NTSTATUS ConfigurationManager::GetEventBus(ComponentContext *context, ULONG interfaceId, void **object)
{
    m_SlotsLock.AcquireShared();
    IEventBus *bus = nullptr;
    if (context != nullptr) {
        for (const BUS_SLOT &slot : m_Slots) {
            if (slot.Bus != nullptr && slot.Context == context) {
                bus = slot.Bus;
                break;
            }
        }
    } else if (m_CurrentSlot >= 0) {
        bus = m_Slots[m_CurrentSlot].Bus;
    }
    if (bus != nullptr) {
        const NTSTATUS status = bus->QueryInterface(interfaceId, object);
        m_SlotsLock.ReleaseShared();
        return status;
    }
    m_SlotsLock.ReleaseShared();
    QV_TRACE(TRACE_LEVEL_WARNING, "Current EventBus requested but none is active");
    if (object != nullptr) {
        *object = nullptr;
    }
    return STATUS_EVENT_BUS_NOT_ACTIVE;
}

// ---- Building and activating a bus ---------------------------------------------------

NTSTATUS ConfigurationManager::LoadNewConfiguration(void *blob, PCUNICODE_STRING name, ULONG mode,
                                                    const UCHAR *requestId)
{
    // The blob is this call's until the activation takes it with the bus.
    PoolHolder<void> owned(blob, QV_TAG_CONFIG);
    IEventBus *bus = nullptr;
    ComponentContext *context = nullptr;
    NTSTATUS status = CreateEventBus(blob, &bus, &context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Freeing Configuration buffer because CreateEventBus returned %!STATUS!", status);
        return status;
    }
    m_ActivationLock.Acquire();
    status = ActivateEventBus(bus, context, owned.release(), name, mode, requestId);
    m_ActivationLock.Release();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "ActivateEventBus returned %!STATUS!", status);
    }
    return status;
}

NTSTATUS ConfigurationManager::CreateEventBus(void *blob, IEventBus **bus, ComponentContext **context)
{
    *bus = nullptr;
    *context = nullptr;
    if (m_ComponentManager == nullptr) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Error initializing components: %!STATUS!", STATUS_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    const SubConfig *sub = GetSubConfig(blob);
    if (sub == nullptr) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Error initializing components: %!STATUS!", STATUS_BAD_CONFIGURATION);
        return STATUS_BAD_CONFIGURATION;
    }
    NTSTATUS status = m_ComponentManager->InitializeComponents(sub, context);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Error initializing components: %!STATUS!", status);
        *context = nullptr;
        return status;
    }
    {
        // The private view goes before a failed bus's components are.
        RefHolder<IEventBusPrivate> busPrivate;
        status = m_ComponentManager->CreateInstance(m_ModuleHandle, *context, CLID_EventBus, IID_IEventBusPrivate,
                                                    busPrivate.put_void());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_CRITICAL, "Error creating EventBus: %!STATUS!", status);
        } else {
            status = busPrivate->InitializeEventBus(m_ComponentManager, m_ModuleHandle, *context,
                                                    GetEventBusSection(sub), sub->EarlyComponentCount,
                                                    sub->EarlyComponents, &sub->Manifest, blob);
            if (!NT_SUCCESS(status)) {
                QV_TRACE(TRACE_LEVEL_CRITICAL, "Error initializing EventBus: %!STATUS!", status);
            } else {
                status = busPrivate->QueryInterface(IID_IEventBus, reinterpret_cast<void **>(bus));
                if (!NT_SUCCESS(status)) {
                    *bus = nullptr;
                }
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        m_ComponentManager->UninitializeComponents(*context);
        *context = nullptr;
    }
    return status;
}

void ConfigurationManager::DisposeBus(IEventBus *bus, ComponentContext *context, void *blob)
{
    bus->SignalStop();
    bus->Release();
    m_ComponentManager->UninitializeComponents(context);
    ExFreePoolWithTag(blob, QV_TAG_CONFIG);
}

NTSTATUS ConfigurationManager::ActivateEventBus(IEventBus *bus, ComponentContext *context, void *blob,
                                                PCUNICODE_STRING name, ULONG mode, const UCHAR *requestId)
{
    const HeaderValues values = ReadHeaderValues(blob);
    const SubConfig *sub = GetSubConfig(blob);
    const ULONG64 time = WallClock1601();
    LONG previous = -1;
    ULONG slot = 0;
    NTSTATUS status = STATUS_SUCCESS;
    {
        // Declared last to first: leaving the block gives back the
        // populators, the events, the private view and this call's own bus
        // reference in that order, and all of them before a failed bus is
        // disposed of.
        RefHolder<IEventBus> ownReference;
        RefHolder<IEventBusPrivate> busPrivate;
        RefHolder<IEvent> busInitialization;
        RefHolder<IEvent> userLoaded;
        RefHolder<IEvent> loaded;
        RefHolder<IPopulateEvent> populate[3];

        // The announcements, ready before anything is switched: failing here
        // leaves the current bus as it is.
        for (RefHolder<IPopulateEvent> &event : populate) {
            const NTSTATUS created = CreatePopulateEventIn(context, event.put());
            if (!NT_SUCCESS(created) && NT_SUCCESS(status)) {
                status = created;
            }
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Could not create PopulateEvent -- likely out of memory");
            goto Failed;
        }
        status = PopulateConfigurationLoaded(populate[0].get(), bus, values, name, mode, requestId, time, loaded.put());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate ConfigurationLoaded event");
            goto Failed;
        }
        status = PopulateUserModeConfigurationLoaded(populate[1].get(), bus, values, name, time, userLoaded.put());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate UserModeConfigurationLoaded event");
            goto Failed;
        }

        // The next slot, which must be free.
        status = bus->QueryInterface(IID_IEventBusPrivate, busPrivate.put_void());
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_CRITICAL, "Couldn't query private EventBus interface, returned %!STATUS!", status);
            goto Failed;
        }
        previous = CurrentSlot();
        slot = previous < 0 ? 0 : static_cast<ULONG>(previous + 1) % CONFIG_MANAGER_BUS_SLOTS;
        ReclaimRetiredSlot(slot);
        m_SlotsLock.AcquireShared();
        if (m_Slots[slot].Bus != nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        m_SlotsLock.ReleaseShared();
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_CRITICAL, "No room in bus array!");
            goto Failed;
        }

        // The new bus's first event, built while a failure still leaves the
        // slots untouched.
        status = populate[2]->InitializeEvent(EVENT_BUS_INITIALIZATION, bus);
        if (NT_SUCCESS(status)) {
            status = populate[2]->CompleteEvent(busInitialization.put(), COMPLETE_EVENT_REPORT);
        }
        if (!NT_SUCCESS(status)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't populate BusInitialization event");
            goto Failed;
        }
        for (RefHolder<IPopulateEvent> &event : populate) {
            event.reset();
        }

        // The slot owns the bus, its context and its blob from here; this
        // call keeps a reference of its own while it still uses the bus, so
        // that a replacement on the loader thread waits for it.
        bus->AddRef();
        ownReference.reset(bus);
        m_SlotsLock.AcquireExclusive();
        m_Slots[slot] = BUS_SLOT{bus, context, blob, FALSE, FALSE};
        m_SlotsLock.ReleaseExclusive();

        // The configuration committed, and the telemetry verbosity applied
        // again for the components it made.
        busPrivate->CommitConfiguration(1);
        {
            RefHolder<ITelemetryNamespace> root;
            if (QvTelemetryServices() != nullptr && NT_SUCCESS(QvGetTelemetryRootNamespace(root.put())) && root) {
                const USHORT verbosity = root->GetVerbosity();
                const NTSTATUS verbosityStatus = root->SetVerbosity(verbosity);
                if (!NT_SUCCESS(verbosityStatus)) {
                    QV_TRACE(TRACE_LEVEL_ERROR, "Verbosity (%d) failed: %!STATUS!", static_cast<int>(verbosity),
                             verbosityStatus);
                }
            }
        }

        // Its first event, then the channels it requires.
        bus->ThrowEventNow(busInitialization.release());
        // Without required channels there is nothing to activate (and the
        // channel manager need not exist).
        if (sub->ChannelCount != 0) {
            const NTSTATUS channels = ActivateChannels(bus, context, sub->ChannelCount, sub->Channels);
            if (!NT_SUCCESS(channels)) {
                QV_TRACE(TRACE_LEVEL_WARNING, "ActivateChannels error %!STATUS!", channels);
            }
        }

        // Current under the lock, then dispatching.
        m_SlotsLock.AcquireExclusive();
        m_CurrentSlot = static_cast<LONG>(slot);
        busPrivate->SetStopping();
        m_SlotsLock.ReleaseExclusive();
        busPrivate->Activate();

        // The load announced on the new bus (safe mode first).
        if (values.ConfigurationId == CONFIGURATION_ID_SAFEMODE) {
            ThrowSafemodeEvent(bus, context, blob, mode);
        }
        bus->ThrowEvent(loaded.release());
        bus->ThrowEvent(userLoaded.release());
    }

    // The previous bus goes only once the new one is current.
    if (previous >= 0) {
        const NTSTATUS finalized = FinalizeBus(static_cast<ULONG>(previous), false);
        if (finalized != STATUS_SUCCESS) {
            QV_TRACE(TRACE_LEVEL_ERROR, "FinalizeBus returned %!STATUS!", finalized);
        }
    }
    return STATUS_SUCCESS;

Failed:
    DisposeBus(bus, context, blob);
    return status;
}

NTSTATUS ConfigurationManager::ActivateChannels(IEventBus *bus, ComponentContext *context, USHORT count,
                                                const void *requirements)
{
    RefHolder<IZephrin> channels;
    NTSTATUS status =
        ComponentContextOps.CreateInstance(context, CLID_ChannelManager, IID_IZephrin, channels.put_void());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't create Zephrin interface: %!STATUS!", status);
        return status;
    }
    const auto *entries = static_cast<const ChannelRequirement *>(requirements);
    status = STATUS_SUCCESS;
    for (USHORT i = 0; i < count; ++i) {
        ChannelRequirement requirement;
        memcpy(&requirement, &entries[i], sizeof(requirement));
        NTSTATUS step = channels->SetRequestedChannelVersion(requirement.Channel, requirement.MinimumVersion);
        if (!NT_SUCCESS(step)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "SetRequestedChannelVersion failed for %u: %!STATUS!", requirement.Channel,
                     step);
            status = step;
            break;
        }
        ULONG active = 0;
        step = channels->ActivateChannel(bus, requirement.Channel, &active);
        if (!NT_SUCCESS(step)) {
            QV_TRACE(TRACE_LEVEL_ERROR, "Required channel %d, err activating = %!STATUS!",
                     static_cast<int>(requirement.Channel), step);
            active = 0;
        }
        if (requirement.MinimumVersion != 0 && (!NT_SUCCESS(step) || active < requirement.MinimumVersion)) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Channel %d version %d / %d (too low)",
                     static_cast<int>(requirement.Channel), static_cast<int>(active),
                     static_cast<int>(requirement.MinimumVersion));
        }
        status = step;
    }
    return status;
}

void ConfigurationManager::ThrowSafemodeEvent(IEventBus *bus, ComponentContext *context, const void *blob, ULONG mode)
{
    RefHolder<IPopulateEvent> populate;
    NTSTATUS status = CreatePopulateEventIn(context, populate.put());
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Failed to create PopulateEvent for safemode : %!STATUS!", status);
        return;
    }
    status = populate->InitializeEvent(EVENT_SAFEMODE_ACTIVATED, bus);
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Couldn't set event type: %!STATUS!", status);
        return;
    }
    const HeaderValues values = ReadHeaderValues(blob);
    const ULONG64 time = WallClock1601();
    IEvent *event = nullptr;
    status = populate->FastPopulateField(FIELD_CONTEXT_TIME_STAMP, &time, ULONG{FIELD_CONFIG_MODE_VALUE}, &mode,
                                         ULONG{FIELD_CONFIGURATION_HEADER_VALUE}, &values.Value127,
                                         ULONG{FIELD_CONFIGURATION_BUILD}, &values.Build,
                                         ULONG{FIELD_CONFIGURATION_HEADER_VALUE2}, &values.Value129, ULONG{0});
    if (NT_SUCCESS(status)) {
        status = populate->CompleteEvent(&event, COMPLETE_EVENT_REPORT);
    }
    // Gone before the event is thrown.
    populate.reset();
    if (!NT_SUCCESS(status)) {
        QV_TRACE(TRACE_LEVEL_ERROR, "Event completion failed: %!STATUS!", status);
        return;
    }
    bus->ThrowEventNow(event);
}

// ---- Replacing a bus ---------------------------------------------------------------

NTSTATUS ConfigurationManager::FinalizeBus(ULONG slot, bool shuttingDown)
{
    m_SlotsLock.AcquireShared();
    IEventBus *bus = m_Slots[slot].Bus;
    const bool retired = m_Slots[slot].Retired != FALSE;
    const bool timedOut = m_Slots[slot].TimedOut != FALSE;
    m_SlotsLock.ReleaseShared();
    if (bus == nullptr) {
        return STATUS_SUCCESS;
    }

    // Stop it once; its own Finalize runs with its last reference.
    if (!retired) {
        StopRetiringBus(bus);
        m_SlotsLock.AcquireExclusive();
        m_Slots[slot].Retired = TRUE;
        m_SlotsLock.ReleaseExclusive();
    }

    // Wait until only the slot holds it, then empty the slot. The wait
    // is bounded: a holder that never lets go must not hang a switch or the
    // shutdown.
    BUS_SLOT taken{};
    ULONG waited = 0;
    const ULONG limit = shuttingDown && timedOut ? 0 : m_BusReleaseWaitMilliseconds;
    for (;;) {
        const ULONG count = bus->GetRefCount();
        if (count == 1) {
            m_SlotsLock.AcquireExclusive();
            if (bus->GetRefCount() == 1) {
                taken = m_Slots[slot];
                m_Slots[slot] = BUS_SLOT{};
                if (m_CurrentSlot == static_cast<LONG>(slot)) {
                    m_CurrentSlot = -1;
                }
                m_SlotsLock.ReleaseExclusive();
                break;
            }
            m_SlotsLock.ReleaseExclusive();
            continue;
        }
        if (waited >= limit) {
            QV_TRACE(TRACE_LEVEL_ERROR,
                     "Bus ref count is still %d after %u ms; giving up the wait, slot %u stays taken%s",
                     static_cast<int>(count), waited, slot, shuttingDown ? " (shutting down)" : "");
            m_SlotsLock.AcquireExclusive();
            m_Slots[slot].TimedOut = TRUE;
            m_SlotsLock.ReleaseExclusive();
            return STATUS_TIMEOUT;
        }
        if (!shuttingDown && IsExiting()) {
            // The stop waits for this bus itself; the loader must not hold it up.
            QV_TRACE(TRACE_LEVEL_WARNING, "Stopped waiting for bus ref count %d in slot %u: shutting down",
                     static_cast<int>(count), slot);
            return STATUS_TIMEOUT;
        }
        SleepMilliseconds(kBusReleasePollMilliseconds);
        waited += kBusReleasePollMilliseconds;
        if (waited % kBusReleaseLogMilliseconds == 0) {
            QV_TRACE(TRACE_LEVEL_WARNING, "Bus ref count is still %d (waited %d seconds!)",
                     static_cast<int>(bus->GetRefCount()), static_cast<int>(waited / 1000));
        }
    }

    // The slot's reference last, then the components of its context.
    taken.Bus->Release();
    m_ComponentManager->UninitializeComponents(taken.Context);
    ExFreePoolWithTag(taken.Blob, QV_TAG_CONFIG);
    return STATUS_SUCCESS;
}

void ConfigurationManager::ReclaimRetiredSlot(ULONG slot)
{
    m_SlotsLock.AcquireShared();
    const bool reclaimable = m_Slots[slot].Bus != nullptr && m_Slots[slot].Retired != FALSE &&
                             m_Slots[slot].Bus->GetRefCount() == 1;
    m_SlotsLock.ReleaseShared();
    if (reclaimable) {
        FinalizeBus(slot, false);
    }
}

void ConfigurationManager::AbandonSlot(ULONG slot)
{
    m_SlotsLock.AcquireExclusive();
    const BUS_SLOT left = m_Slots[slot];
    m_Slots[slot] = BUS_SLOT{};
    if (m_CurrentSlot == static_cast<LONG>(slot)) {
        m_CurrentSlot = -1;
    }
    m_SlotsLock.ReleaseExclusive();
    const ULONG index = g_AbandonedCount.fetch_add(1);
    if (index < kMaxAbandoned) {
        g_Abandoned[index] = ABANDONED_BUS{left.Bus, left.Context, left.Blob};
    }
    QV_TRACE(TRACE_LEVEL_ERROR, "Leaving bus %p behind with %d references; its components context and blob stay",
             static_cast<void *>(left.Bus), static_cast<int>(left.Bus->GetRefCount()));
}

// ---- Process-wide manager ----------------------------------------------------------

NTSTATUS CreateConfigurationManager(IErrorManager *errorManager, IComponentManager *componentManager,
                                    ModuleHandle moduleHandle, const CONFIGURATION_MANAGER_OPTIONS *options)
{
    if (g_Manager.load(std::memory_order_acquire) != nullptr) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Couldn't initialize ConfigurationManager: %!STATUS!",
                 STATUS_ADDRESS_ALREADY_EXISTS);
        return STATUS_ADDRESS_ALREADY_EXISTS;
    }
    RefHolder<ConfigurationManager> manager(new (QvNonPaged, QV_TAG_CONFIGURATION_MANAGER) ConfigurationManager(
        errorManager, componentManager, moduleHandle, options));
    if (!manager) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Couldn't allocate ConfigurationManager");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_Manager.store(manager.get(), std::memory_order_release);
    SetActiveEventBusRoutine(GetActiveEventBus);
    const NTSTATUS status = manager->Setup();
    if (NT_SUCCESS(status)) {
        // The published pointer keeps the reference until the manager is destroyed.
        static_cast<void>(manager.release());
        QvNotifyCallbacks(kCallbackKeyConfigurationManager, nullptr);
        return status;
    }
    QV_TRACE(TRACE_LEVEL_CRITICAL, "Couldn't initialize ConfigurationManager: %!STATUS!", status);
    manager->Finalize();
    g_Manager.store(nullptr, std::memory_order_release);
    g_ManagerRundown.WaitForRundown();
    g_ManagerRundown.Initialize();
    return status;
}

void DestroyConfigurationManager()
{
    ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        return;
    }
    manager->Finalize();
    // Nobody reaches the manager once the pointer is gone and the callers
    // that already had it have left.
    g_Manager.store(nullptr, std::memory_order_release);
    g_ManagerRundown.WaitForRundown();
    g_ManagerRundown.Initialize();
    const ULONG count = manager->Release();
    if (count != 0) {
        QV_TRACE(TRACE_LEVEL_CRITICAL, "Bad refcount: %d", static_cast<int>(count));
    }
}

NTSTATUS GetActiveEventBus(ComponentContext *context, ULONG interfaceId, void **object)
{
    NTSTATUS status = STATUS_EVENT_BUS_NOT_ACTIVE;
    if (g_ManagerRundown.Acquire()) {
        if (ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire)) {
            status = manager->GetEventBus(context, interfaceId, object);
            g_ManagerRundown.Release();
            return status;
        }
        g_ManagerRundown.Release();
    }
    if (object != nullptr) {
        *object = nullptr;
    }
    return status;
}

ConfigurationManager *GetConfigurationManager() { return g_Manager.load(std::memory_order_acquire); }

NTSTATUS CreateConfigurationLoaderActor(ComponentContext *, IObject **object)
{
    *object = nullptr;
    if (g_ManagerRundown.Acquire()) {
        ConfigurationManager *manager = g_Manager.load(std::memory_order_acquire);
        if (manager != nullptr && manager->TryAddRef()) {
            *object = static_cast<IObject *>(manager);
        }
        g_ManagerRundown.Release();
    }
    return *object != nullptr ? STATUS_SUCCESS : STATUS_EVENT_BUS_NOT_ACTIVE;
}
