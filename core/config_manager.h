#pragma once
// The configuration manager: turns configuration blobs into running event
// buses (at most four alive, one of them current), hands every component the
// current bus, announces each activation with events, and switches
// configurations on its ConfigLoader thread when a ConfigModeSwitch event
// asks for one. One manager per process; the start chain creates it after
// the component manager and the compress object and destroys it first.

#include "core/component_manager.h"
#include "core/config/event_ids.h"
#include "core/error_manager.h"
#include "core/event_bus.h"
#include "runtime/sync/locks.h"
#include "runtime/sync/thread.h"

inline constexpr ULONG CLID_ConfigurationLoaderActor = 0x3EB;
inline constexpr ULONG IID_IConfigurationLoader = 1007;
inline constexpr ULONG IID_IConfigurationManagerReserved = 1014;

// Pool tag of the manager and its pending configurations ("MClG").
inline constexpr ULONG QV_TAG_CONFIGURATION_MANAGER = 1993;

// Events the manager throws and the switch request it handles.
inline constexpr ULONG EVENT_NUMBER_CONFIG_MODE_SWITCH = QvEventNumber(EVENT_CONFIG_MODE_SWITCH);

// Mode values carried by the configuration events; a switch request carries
// its own.
inline constexpr ULONG CONFIG_MODE_NORMAL_START = 0;
inline constexpr ULONG CONFIG_MODE_FALLBACK = 3;
inline constexpr ULONG CONFIG_MODE_CRASH_LOOP = 10;
// The configuration id reported when a blob could not be read.
inline constexpr USHORT CONFIGURATION_ID_UNREADABLE = 9999;

inline constexpr ULONG CONFIG_MANAGER_BUS_SLOTS = 4;
inline constexpr ULONG CONFIG_REQUEST_ID_SIZE = 16;
// How long a replaced bus may stay referenced before the wait for it gives
// up. A stop waits at most for the bus being replaced and the current one,
// which keeps it inside a service manager's usual stop time-out.
inline constexpr ULONG CONFIG_MANAGER_DEFAULT_BUS_RELEASE_WAIT_MS = 30000;

// Reads a configuration by built-in index (1 ConfigZero, 4 Safemode) into a
// new fixed-up blob of tag QV_TAG_CONFIG, which the caller then owns.
using CONFIGURATION_READER = NTSTATUS (*)(ULONG index, void **blob);
// The built-in configurations: ReadEmbeddedConfiguration, then PrepareConfiguration.
NTSTATUS ReadBuiltInConfiguration(ULONG index, void **blob);

struct CONFIGURATION_MANAGER_OPTIONS {
    CONFIGURATION_READER ReadConfiguration; // null: ReadBuiltInConfiguration
    ULONG BusReleaseWaitMilliseconds;       // 0: the default
};

// Interface 1007.
class IConfigurationLoader : public virtual IObject {
public:
    // Builds a bus from the blob (taken over: kept with the bus, or freed on
    // failure), makes it current and replaces the previous one. requestId
    // is 16 bytes or null.
    virtual NTSTATUS LoadNewConfiguration(void *blob, PCUNICODE_STRING name, ULONG mode, const UCHAR *requestId) = 0;

protected:
    ~IConfigurationLoader() = default;
};

// Interface 1014: one operation that does nothing.
class IConfigurationManagerReserved : public virtual IObject {
public:
    virtual void Reserved() = 0;

protected:
    ~IConfigurationManagerReserved() = default;
};

// A configuration queued for the ConfigLoader thread (pool tag MClG).
struct NewConfiguration {
    UCHAR RequestId[CONFIG_REQUEST_ID_SIZE]; // all zero: none
    ULONG Mode;
    UNICODE_STRING Name; // empty for the built-in configurations
    void *Blob;          // owned
};

class ConfigurationManager final : public ObjectBase,
                                   public IEventReceiver,
                                   public IConfigurationLoader,
                                   public IConfigurationManagerReserved {
public:
    ConfigurationManager(IErrorManager *errorManager, IComponentManager *componentManager, ModuleHandle moduleHandle,
                         const CONFIGURATION_MANAGER_OPTIONS *options);
    ~ConfigurationManager() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;

    // ConfigModeSwitch requests (event number 0x18B).
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS LoadNewConfiguration(void *blob, PCUNICODE_STRING name, ULONG mode, const UCHAR *requestId) override;
    void Reserved() override {}

    // Makes the locks; then the first configuration: ConfigZero, or Safemode
    // when the crash-loop guard fires. A failure has already finalised.
    NTSTATUS Setup();
    NTSTATUS Initialize();
    // Stops the loader and finalises every bus (waiting a bounded time for
    // each); may run more than once.
    void Finalize();

    // With a context, the bus built for it; with null, the current one.
    NTSTATUS GetEventBus(ComponentContext *context, ULONG interfaceId, void **object);

    // Queues a built-in configuration for the ConfigLoader thread. requestId
    // is used when it holds exactly 16 bytes.
    NTSTATUS LoadConfiguration(ULONG index, ULONG mode, const SIZED_BUFFER *requestId);
    // The checks of a ConfigModeSwitch request, then LoadConfiguration.
    NTSTATUS LoadConfigZeroFromEvent(IEvent *event);
    // ConfigurationLoadFailed on the current bus; nothing without one.
    void ReportConfigurationLoadFailure(USHORT configurationId, NTSTATUS status, const UCHAR *requestId, ULONG mode);

    // Diagnostics and tests: the current slot (-1: none), the slots holding a
    // bus, whether the loader thread is at work or a failed load has
    // refused further switches.
    LONG CurrentSlot();
    ULONG OccupiedSlots();
    bool IsLoaderRunning();
    bool IsSwitchPrevented();
    bool IsExiting();

private:
    struct BUS_SLOT {
        IEventBus *Bus; // null: empty
        ComponentContext *Context;
        void *Blob;
        BOOLEAN Retired;  // replaced: deactivated and stopped, waiting for its holders
        BOOLEAN TimedOut; // a full wait for its holders has already run out
    };

    NTSTATUS CreateEventBus(void *blob, IEventBus **bus, ComponentContext **context);
    NTSTATUS ActivateEventBus(IEventBus *bus, ComponentContext *context, void *blob, PCUNICODE_STRING name, ULONG mode,
                              const UCHAR *requestId);
    NTSTATUS ActivateChannels(IEventBus *bus, ComponentContext *context, USHORT count, const void *requirements);
    void ThrowSafemodeEvent(IEventBus *bus, ComponentContext *context, const void *blob, ULONG mode);
    // Waits for the slot's bus to lose its other holders, at most the
    // configured time (STATUS_TIMEOUT then, the slot stays taken), and empties
    // it. A switch's wait ends early when the manager is being finalised; at
    // shutdown a bus whose full wait already ran out is checked only once.
    NTSTATUS FinalizeBus(ULONG slot, bool shuttingDown);
    // A retired bus in the slot whose holders have let go since is finalised.
    void ReclaimRetiredSlot(ULONG slot);
    // A bus left behind at shutdown: kept whole, never freed.
    void AbandonSlot(ULONG slot);
    void DisposeBus(IEventBus *bus, ComponentContext *context, void *blob);

    static void LoaderThreadRoutine(void *context);
    void RunLoader();
    void FreeNewConfiguration(NewConfiguration *configuration);

    IErrorManager *m_ErrorManager;
    IComponentManager *m_ComponentManager;
    ModuleHandle m_ModuleHandle;
    BUS_SLOT m_Slots[CONFIG_MANAGER_BUS_SLOTS];
    LONG m_CurrentSlot;
    RwLock m_SlotsLock;
    NewConfiguration *m_Pending;
    QV_THREAD m_LoaderThread;
    BOOLEAN m_LoaderRunning;
    BOOLEAN m_Exiting;
    BOOLEAN m_SwitchPrevented;
    RwLock m_LoaderLock;
    // Held by whoever activates or finalises buses: the start and the loader
    // thread may overlap when a request arrives during the first activation.
    RecursiveMutex m_ActivationLock;
    CONFIGURATION_READER m_ReadConfiguration;
    ULONG m_BusReleaseWaitMilliseconds;
};

// Creates, publishes and initialises the process-wide manager; the manager
// takes its own references to the error and component managers. On success
// the callbacks of key 7 are notified. STATUS_ADDRESS_ALREADY_EXISTS while
// another manager exists.
NTSTATUS CreateConfigurationManager(IErrorManager *errorManager, IComponentManager *componentManager,
                                    ModuleHandle moduleHandle, const CONFIGURATION_MANAGER_OPTIONS *options = nullptr);
// Finalises and releases the manager; nothing without one.
void DestroyConfigurationManager();
// The GetActiveEventBus entry of the component context operations: without
// a manager STATUS_EVENT_BUS_NOT_ACTIVE (untraced).
NTSTATUS GetActiveEventBus(ComponentContext *context, ULONG interfaceId, void **object);
// The process-wide manager without a reference, or null (diagnostics, tests).
ConfigurationManager *GetConfigurationManager();
// The class-table factory of ConfigurationLoaderActor: the manager itself,
// with a new reference (STATUS_EVENT_BUS_NOT_ACTIVE without one).
NTSTATUS CreateConfigurationLoaderActor(ComponentContext *context, IObject **object);
