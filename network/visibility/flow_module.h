#pragma once
// FlowModule (class 0x429, one per process): the sensor's side of flow
// visibility. It runs the flow helper as an extension task while flow
// visibility is enabled for the host and the bus has started it, passes the
// helper the flow events and a configuration event derived from the system
// tags, throws the helper's transmission entries on the bus and keeps its
// metrics as telemetry counters.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/event_components.h"
#include "core/object.h"
#include "network/visibility/flow_metrics.h"
#include "network/visibility/flow_task.h"
#include "runtime/base/holders.h"
#include "runtime/sync/locks.h"

class IFlowVisibility;
class ITagCollection;
class ITelemetryController;
class ITelemetryCounterArray;

inline constexpr ULONG CLID_FlowModule = 0x429;

inline constexpr USHORT FLOW_EVENT_SYSTEM_TAGS = 520;
inline constexpr USHORT FLOW_EVENT_DATA_IP4 = 3651;
inline constexpr USHORT FLOW_EVENT_CONTROL_IP4 = 3652;
inline constexpr USHORT FLOW_EVENT_INSTANCE_METADATA = 3682;
inline constexpr USHORT FLOW_EVENT_OTHER_INPUT = 3742;
inline constexpr USHORT FLOW_EVENT_SERVICE_STATUS = 3693;
inline constexpr ULONG FLOW_EVENT_CONFIG_ID = 0x30800E94;
inline constexpr ULONG FLOW_FEATURE_FLAG_COUNT = 10;
inline constexpr ULONG64 FLOW_TAG_NO_K8S_ORCHESTRATION = 0x180000000B97ULL;
inline constexpr ULONG64 FLOW_FEATURE_TAGS[FLOW_FEATURE_FLAG_COUNT] = {
    0x1800000007E0ULL, 0x1800000007E1ULL, 0x1800000007E2ULL, 0x1800000007E3ULL, 0x1800000007E4ULL,
    0x1800000007E5ULL, 0x1800000007E6ULL, 0x1800000007E7ULL, 0x1800000007EBULL, 0x18000000083DULL,
};
inline constexpr USHORT FLOW_CONFIG_FLAG_FIELDS[FLOW_FEATURE_FLAG_COUNT] = {6504, 6505, 6506, 6507, 6508,
                                                                            6509, 6510, 6511, 6512, 6643};
inline constexpr USHORT FLOW_CONFIG_FIELD_MIN_PORT = 6598;
inline constexpr USHORT FLOW_CONFIG_FIELD_AZURE_JSON = 7102;
inline constexpr USHORT FLOW_CONFIG_FIELD_VISIBILITY = 7110;

// Statuses of the helper's service-status events.
inline constexpr NTSTATUS FLOW_STATUS_FIRST_START = static_cast<NTSTATUS>(0x20140001u);
inline constexpr NTSTATUS FLOW_STATUS_RESTART = static_cast<NTSTATUS>(0xC000022Du);
inline constexpr NTSTATUS FLOW_STATUS_EXITED = static_cast<NTSTATUS>(0x60140016u);
inline constexpr NTSTATUS FLOW_STATUS_KILLED = static_cast<NTSTATUS>(0xE0000027u);
inline constexpr ULONG FLOW_HELPER_FATAL_EXIT_CODE = 31;

// The "Module" counters.
enum FlowModuleCounter : ULONG {
    FLOW_COUNTER_ACTIVATE_ERR = 0,
    FLOW_COUNTER_ACTIVATE_OK = 1,
    FLOW_COUNTER_DEACTIVATE_ERR = 2,
    FLOW_COUNTER_DEACTIVATE_OK = 3,
    FLOW_COUNTER_KILL_BY_SENSOR = 4,
    FLOW_COUNTER_RESTART = 5,
    FLOW_COUNTER_NETWORK_SANDBOX_FULL = 6,
    FLOW_MODULE_COUNTER_COUNT = 7,
};

// What the helper is configured with: ten feature flags (1 while the tag of
// their row is absent), the azure.json text, the low end of the local port
// range and the visibility value (16 bits, as the decision gives it).
struct FlowConfig {
    std::atomic<UCHAR> Flags[FLOW_FEATURE_FLAG_COUNT];
    std::u16string AzureJson;
    USHORT MinLocalPort = 32768;
    std::atomic<USHORT> VisibilityValue{0};

    FlowConfig();
    // Whether a flag or the visibility value changed.
    bool UpdateFromTags(IFlowVisibility *visibility, ITagCollection *tags);
};

// The counters by array and name (tests read them; the telemetry arrays get
// the same values when telemetry is installed).
class FlowTelemetry {
public:
    enum Array : ULONG { Stats = 0, DataBytes = 1, CachesSize = 2, Protocols = 3, Module = 4, ArrayCount = 5 };

    ~FlowTelemetry();
    NTSTATUS Initialize();
    NTSTATUS MakeHelperController();
    void DropHelperController();
    bool HasHelperController() const { return m_HelperController != nullptr; }
    NTSTATUS AttachToBus(IEventBus *bus);

    NTSTATUS Change(Array array, const std::u16string &name, bool add, LONG64 value);
    NTSTATUS ChangeModule(ULONG index, bool add, LONG64 value);
    LONG64 Value(Array array, const std::u16string &name);
    bool Has(Array array, const std::u16string &name);
    LONG64 ModuleValue(ULONG index);

private:
    NTSTATUS CreateArray(Array array);

    ITelemetryController *m_HelperController = nullptr;
    ITelemetryController *m_ModuleController = nullptr;
    ITelemetryCounterArray *m_Arrays[ArrayCount] = {};
    std::mutex m_Lock;
    std::map<std::u16string, LONG64> m_Values[ArrayCount];
};

class FlowModule : public ObjectBase,
                   public EventSource,
                   public IEventReceiver,
                   public ISingletonComponent,
                   private IFlowTaskEventSink,
                   private IFlowMetricsSink {
public:
    explicit FlowModule(ComponentContext *context);
    ~FlowModule() override;

    ULONG AddRef() override { return ObjectBase::AddRef(); }
    ULONG Release() override { return ObjectBase::Release(); }
    ULONG GetRefCount() override { return ObjectBase::GetRefCount(); }
    ComponentContext *GetContext() override { return ObjectBase::GetContext(); }
    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    void OnConfigurationCommitted(ComponentContext *) override {}

    NTSTATUS Initialize();
    NTSTATUS OnStart() override;
    NTSTATUS OnStop() override;
    void HandleEvent(const EVENT_DISPATCH_INFO *dispatchInfo, IEvent *event, ULONG cookie) override;
    NTSTATUS OnTaskEvent(IEvent *event) override;

    // Tests.
    bool IsEnabled() const { return m_Enabled; }
    bool IsHelperReady() const { return m_HelperReady.load(); }
    ULONG MaxSegments() const { return m_MaxSegments.load(); }
    FlowTelemetry &Telemetry() { return m_Telemetry; }
    FlowConfig &Config() { return m_FlowConfig; }
    FlowTask &Task() { return m_Task; }
    void UpdateMaxSegments(ULONG segments);
    // Tests: the flow-visibility decision to use instead of class 0x469 (set
    // before Initialize; a reference is taken), and whether the sensor runs
    // namespaced (-1 asks the namespace context).
    void UseFlowVisibility(IFlowVisibility *visibility);
    static void SetNamespacedForTest(int namespaced);

private:
    NTSTATUS Activate();
    NTSTATUS Deactivate();
    void SetEnabled(bool enabled, IEventBus *bus);
    bool SetK8sOrchestration(bool value);
    void Restart();
    void SendToHelper(IEvent *event);
    void SendFlowConfig();
    void HandleTags(IEvent *event, IEventBus *bus);
    NTSTATUS HandleServiceStatus(IEvent *event);
    NTSTATUS OnMetric(ULONG array, const std::u16string &name, bool accumulate, ULONG64 value) override;

    Mutex m_Lock;
    FlowTask m_Task;
    bool m_Enabled = false;
    bool m_Started = false;
    std::atomic<bool> m_HelperReady{false};
    bool m_K8sOrchestration = false;
    FlowTelemetry m_Telemetry;
    FlowConfig m_FlowConfig;
    std::atomic<ULONG> m_MaxSegments{0};
    IFlowVisibility *m_FlowVisibility = nullptr;
    RefHolder<IContextCollectionFormatFactory> m_Formats;
};

NTSTATUS CreateFlowModuleInstance(ComponentContext *context, IObject **object);
