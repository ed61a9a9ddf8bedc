#pragma once
// FlowVisibility (class 0x469, one per process): decides from the system
// tags, the namespaced flag and whether the host runs Ubuntu 24.04 if network
// flow visibility is on, picks the tag-dependent value the eBPF programs take,
// and keeps the "Unsupported Installation - VM" metric under "FlowVisibility".

#include <atomic>

#include "core/event_components.h"
#include "core/flow_visibility.h"
#include "core/object.h"
#include "runtime/base/telemetry_services.h"
#include "runtime/sync/locks.h"

// Tags the decision reads.
inline constexpr ULONG64 TAG_FLOW_WANTED = 0x1800000009F7ull;
inline constexpr ULONG64 TAG_FLOW_REQUIRED_A = 0x1800000009EEull;
inline constexpr ULONG64 TAG_FLOW_REQUIRED_B = 0x180000000A01ull;
inline constexpr ULONG64 TAG_FLOW_INSTALLATION_A = 0x18000000082Cull;
inline constexpr ULONG64 TAG_FLOW_INSTALLATION_B = 0x180000000B5Eull;
inline constexpr ULONG64 TAG_FLOW_SUPPORTED = 0x180000000B81ull;
inline constexpr ULONG64 TAG_FLOW_VALUE_HIGH = 0x1800000007EFull;
inline constexpr ULONG64 TAG_FLOW_VALUE_LOW = 0x1800000007F0ull;

inline constexpr USHORT FLOW_SETTING_HIGH = 9950;
inline constexpr USHORT FLOW_SETTING_LOW = 9850;

class FlowVisibility : public SharedObjectBase, public IFlowVisibility, public ISingletonComponent {
public:
    explicit FlowVisibility(ComponentContext *context) : SharedObjectBase(context) {}
    ~FlowVisibility() override;

    NTSTATUS QueryInterface(ULONG interfaceId, void **object) override;
    NTSTATUS Initialize();
    // The context the bus hands over when it attaches the component.
    void OnConfigurationCommitted(ComponentContext *context) override;

    bool IsFlowVisibilityEnabled(ITagCollection *tags) override;
    bool UpdateFlowVisibility(ITagCollection *tags, IEventBus *bus) override;
    // The flow module's name for GetFlowTagValue.
    USHORT GetFlowSettingValue(ITagCollection *tags) override { return GetFlowTagValue(tags); }
    void SetUnsupportedInstallationMetric(LONG value, IEventBus *bus) override;

    USHORT GetFlowTagValue(ITagCollection *tags);
    bool Evaluate(ITagCollection *tags, bool namespaced) const;
    bool Decide(ITagCollection *tags, bool namespaced, IEventBus *bus);

    bool IsUbuntu2404() const { return m_Ubuntu2404; }
    // The metric's current value (-1 when it cannot be read).
    LONG64 GetUnsupportedInstallationMetricForTest();

private:
    NTSTATUS InitializeTelemetry();

    bool m_Ubuntu2404 = false;
    Mutex m_TelemetryLock;
    bool m_TelemetryLockReady = false;
    std::atomic<bool> m_TelemetryRegistered{false};
    ITelemetryController *m_Controller = nullptr;
    ULONG m_FirstIndex = 0;
    ULONG m_LastIndex = 0;
    ITelemetryCounterArray *m_Metric = nullptr;
};

// Whether an os-release file says Ubuntu 24.04 (ID and VERSION_ID exact).
bool IsUbuntu2404Release(const char *path);

NTSTATUS CreateFlowVisibilityInstance(ComponentContext *context, IObject **object);
